// The memory tools against a real engine: bodies and their rope, the write
// tools, the read tools and the C memory readers.
#include "engine/assistant/memory_tools.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/assistant/mcp_replies.h"
#include "engine/assistant/catalogue_keeper.h"
#include "engine/assistant/memory_catalogue.h"
#include "engine/assistant/request_handler.h"
#include "engine/host/engine_handle.h"
#include "engine/host/include/ostreldb.h"
#include "engine/host/query_entry.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

// Hooks that fail the n-th write (counting from 1), for the fault tests.
int gWritesLeft = -1;
// The test on the sign comes first, so at -1 the counter is left alone and writes go straight
// through. From 0 up, each write takes one off, and the write that finds 0 fails. That leaves -1,
// so just one write fails: with 2, two writes pass, the third fails and the fourth passes again.
Result<void> failingExecute(const HookContext& context, std::string_view database, std::string_view script) {
  if (gWritesLeft >= 0 && gWritesLeft-- == 0) return fail(Error::GraphError);
  return hookExecute(context, database, script);
}
// Only the write hook is replaced. Reads go through the engine's own query hook, so they neither
// fail nor use up the counter.
constexpr EngineHooks kFailingHooks{&hookQuery, &failingExecute};

// GoogleTest builds a new fixture for each test, so each starts with an empty engine in its own
// directory. The tools run through hooks_, while query() asks the engine directly, so what a tool
// claims can be set beside what is stored.
class MemoryToolsTest : public ::testing::Test {
 protected:
  // The order matters: context_ takes a plain pointer to the engine, and hooks_ a pointer to
  // context_. A fatal failure here keeps the test body from running, so no test sees an engine
  // that did not open.
  void SetUp() override {
    auto opened = EngineHandle::open(dir_ / "data", 256ull << 20);
    ASSERT_TRUE(opened.has_value());
    engine_ = std::move(*opened);
    context_ = HookContext{engine_.get(), false, false};
    hooks_ = BrainHooks{&context_, &kEngineHooks};
    // The tools take their time from this clock, which a test can move on itself, as the read test
    // does by one day.
    clock_.advanceMillis(1'000'000'000'000);
  }

  // The tool's answer as "<text>" or "error:<text>"; "(failed:<name>)".
  std::string tool(std::string_view name, std::string_view arguments) {
    auto parsed = readJson(arguments);
    EXPECT_TRUE(parsed.has_value()) << arguments;
    auto answer = runMemoryTool(clock_, hooks_, "brain", name, *parsed);
    // A call that fails outright is kept apart from a refusal that the tool words itself. The
    // first gives "(failed:...)", the second starts with "error:", so a test for one cannot pass
    // on the other.
    if (!answer) return fmt::format("(failed:{})", errorName(answer.error()));
    EXPECT_TRUE(answer->has_value());
    return ((*answer)->isError ? "error:" : "") + (*answer)->text;
  }
  // This also checks that the tool did not refuse: a refusal starts with "error:", which is not
  // JSON, so parsing fails and the text is shown in the failure.
  Json toolJson(std::string_view name, std::string_view arguments) {
    const std::string text = tool(name, arguments);
    auto parsed = readJson(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed ? *parsed : Json();
  }
  // This bypasses the tools and hooks_, so it shows the graph itself, whatever hooks are set. A
  // script the engine rejects may still come back as text that starts with ["ERROR, which is why
  // some tests look for that prefix.
  std::string query(std::string_view script) {
    auto answer = runQueryScript(*engine_, "brain", script, false);
    return answer ? *answer : "(failed)";
  }
  // The name is resolved to an id first, then the body is read by that id. A missing memory, a
  // missing body and a failed read all give nullopt, so a test that expects nullopt does not tell
  // them apart.
  std::optional<std::string> body(std::string_view name) {
    auto id = findMemoryId(hooks_, "brain", name);
    if (!id || !*id) return std::nullopt;
    auto read = readMemoryBody(hooks_, "brain", **id);
    return read ? *read : std::nullopt;
  }
  // The type is always Note, so saving over a memory of another type brings the notice about a
  // replaced type into the reply. Building the arguments as Json escapes quotes in names and
  // bodies.
  std::string save(std::string_view name, std::string_view text) {
    Json arguments = {{"name", std::string(name)}, {"type", "Note"}, {"body", std::string(text)}};
    return tool("memory_save", jsonText(arguments));
  }

  // Members are destroyed in reverse order, so with dir_ first the engine is gone before the
  // directory that holds its data.
  test::TempDir dir_;
  std::unique_ptr<EngineHandle> engine_;
  HookContext context_;
  BrainHooks hooks_;
  ManualClock clock_;
};

// This is the reply with nothing to add. A replaced type or an empty body that was not stored
// makes it longer, so comparing with it also checks that neither happened.
constexpr std::string_view kSaved = R"({"message": "Entity saved."})";

TEST_F(MemoryToolsTest, Base64RoundTrips) {
  // Lengths 0 to 4 cover each remainder by three, and so each amount of padding. The last value
  // holds a zero byte and bytes above 0x7f; its length is given because a plain literal would end
  // at the zero.
  for (std::string_view bytes : {std::string_view(""), std::string_view("a"), std::string_view("ab"),
                                 std::string_view("abc"), std::string_view("\0\xff\x80z", 4)}) {
    EXPECT_EQ(decodeBase64Text(encodeBase64(bytes)), std::string(bytes));
  }
  EXPECT_EQ(encodeBase64("hello"), "aGVsbG8=");
  // Three kinds of bad input give nullopt, not a partial result: seven characters where groups of
  // four are needed, padding in the middle, and a character outside the alphabet.
  EXPECT_EQ(decodeBase64Text("aGVsbG8"), std::nullopt);
  EXPECT_EQ(decodeBase64Text("aGV=bG8="), std::nullopt);
  EXPECT_EQ(decodeBase64Text("aGVsbG8*"), std::nullopt);
}

TEST_F(MemoryToolsTest, BodiesLiveInARopeOfChunks) {
  struct Case {
    std::size_t bytes;
    std::int64_t chunks;
  };
  // A chunk holds 3072 bytes, so 3072 fits in one and 3073 needs two. 9000 bytes need three, and
  // 2u << 20 is 2097152 bytes, which makes 682 full chunks and a part of one, so 683.
  for (const Case c : {Case{3, 1}, Case{3072, 1}, Case{3073, 2}, Case{9000, 3}, Case{2u << 20, 683}}) {
    std::string text(c.bytes, 'x');
    // Every seventh byte gets a letter that depends on its position. Chunks joined in the wrong
    // order, or one read twice, then differ from the text, which a body of plain 'x' would hide.
    for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(save("rope", text), kSaved) << c.bytes;
    EXPECT_EQ(query("g.V().hasLabel('Root').values('chunk_count')"), fmt::format("[{}]", c.chunks));
    // The first chunk is kept on the Root vertex itself, so there is one leaf fewer than chunks:
    // 9000 bytes give two leaves, and 3 bytes give none. All passes save the same name, so leaves
    // left over from an earlier pass would raise the count.
    EXPECT_EQ(query("g.V().hasLabel('_rope_leaf').count()"), fmt::format("{}", c.chunks - 1));
    EXPECT_EQ(body("rope"), text) << c.bytes;
  }
  // A save without a body, or with an empty one, keeps it; a body that is
  // not a string is refused. A new type is named with the old one.
  EXPECT_EQ(tool("memory_save", R"({"name":"rope","type":"T"})"),
            R"({"message": "Entity saved; its type was replaced: it was 'Note', it is now 'T'."})");
  // The type is already 'T' here, so the reply speaks of the empty body alone.
  EXPECT_EQ(tool("memory_save", R"({"name":"rope","type":"T","body":""})"),
            R"({"message": "Entity saved; the empty body was not stored, so its body stays as it was."})");
  // The refused call also asks for type 'U'. The type read back below is still 'T', so a bad body
  // stops the whole save, not just the body.
  EXPECT_EQ(tool("memory_save", R"({"name":"rope","type":"U","body":5})"),
            R"(error:{"error": "'body' must be a string"})");
  EXPECT_EQ(body("rope")->size(), 2u << 20);
  // Seven accesses are the five saves of the loop and the two saves without a new body. The
  // refused save is not counted.
  EXPECT_EQ(query("g.V().hasLabel('Root').values('type', 'access_count')"), R"(["T",7])");
  // Back to one chunk: every old leaf goes.
  ASSERT_EQ(save("rope", "short"), R"({"message": "Entity saved; its type was replaced: it was 'T', it is now 'Note'."})");
  EXPECT_EQ(query("g.V().hasLabel('_rope_leaf').count()"), "0");
  EXPECT_EQ(body("rope"), "short");
}

TEST_F(MemoryToolsTest, ABodyRewriteThatFailsKeepsABodyReadable) {
  const std::string oldBody(10000, 'o'), newBody(7000, 'n');
  // Each pass lets one more write succeed before the failure. If a rewrite made three writes,
  // passes 0, 1 and 2 would each fail one of them, and pass 3 would run through and end the loop.
  for (int failAt = 0;; ++failAt) {
    // The old body is put back through the working hooks, so each pass starts from the same state
    // whatever the last one left behind.
    ASSERT_EQ(save("fragile", oldBody), kSaved);
    hooks_.hooks = &kFailingHooks;
    gWritesLeft = failAt;
    const std::string answer = save("fragile", newBody);
    // Below zero means the failing write was reached. A save with no more than failAt writes
    // leaves the counter at zero or above, so it ran without a fault.
    const bool failed = gWritesLeft < 0;
    // The counter and the hooks are reset before anything else runs; otherwise the next pass's
    // save of the old body would still go through the failing hook.
    gWritesLeft = -1;
    hooks_.hooks = &kEngineHooks;
    const auto read = body("fragile");
    ASSERT_TRUE(read.has_value()) << failAt;
    // A failed rewrite may leave either body, but it must be whole: a mix of 'o' and 'n', or a
    // shortened text, equals neither.
    EXPECT_TRUE(*read == oldBody || *read == newBody) << failAt;
    if (!failed) {
      EXPECT_EQ(answer, kSaved);
      EXPECT_EQ(*read, newBody);
      break;
    }
    // Both answers are allowed when a write failed, but an outright "(failed:...)" is not: the
    // fault has to come back as a reply of the tool.
    EXPECT_TRUE(answer.starts_with("error:") || answer == kSaved) << answer;
    // The bound ends the test if the rewrite never gets through without reaching the failing
    // write.
    ASSERT_LT(failAt, 20);
  }
}

TEST_F(MemoryToolsTest, NamesWithQuotesAndUnicodeAndUserVertices) {
  // This vertex is made by a script, with the label 'person' and not the 'Root' that memories
  // carry. The check on the prefix makes sure it really exists, since the later steps would prove
  // little without it.
  ASSERT_FALSE(query("g.addV('person').property('name', 'ann').property('type', 'user')").starts_with("[\"ERROR"));
  EXPECT_EQ(tool("memory_save", R"({"name":"O'Brien","type":"Person","body":"apostrophe"})"), kSaved);
  // One kind of quote in a name is stored as it is; both kinds together are refused. The reads
  // below look for the full name and for one with its quotes dropped, so a name stored in altered
  // form would show.
  EXPECT_EQ(tool("memory_save", R"({"name":"O'Brien \"x\"","type":"Person","body":"both"})"),
            R"(error:{"error": "'name' holds both an apostrophe (') and a double quote (\"): the memory cannot store )"
            R"(such a text whole; nothing was written. Leave one of them out."})");
  EXPECT_EQ(tool("memory_save", R"({"name":"Zoë 東京","type":"Place","body":"ünïcode"})"), kSaved);
  EXPECT_EQ(body("O'Brien"), "apostrophe");
  EXPECT_EQ(body("O'Brien \"x\""), std::nullopt);
  EXPECT_EQ(query("g.V().has('name', 'OBrien x').count()"), "0");
  EXPECT_EQ(body("Zoë 東京"), "ünïcode");
  const Json context = toolJson("memory_context", R"({"name":"O'Brien"})");
  EXPECT_EQ(context["entity"]["name"], "O'Brien");
  EXPECT_EQ(context["entity"]["body"], "apostrophe");

  // A user's vertex that shares a name is no memory: saving, superseding
  // and forgetting that name leave it alone.
  EXPECT_EQ(tool("memory_save", R"({"name":"ann","type":"Friend"})"), kSaved);
  // The memory 'ann' and the user's vertex now share a name. Only the memory may take the new
  // type, so the person still has 'user'.
  EXPECT_EQ(tool("memory_supersede", R"({"name":"ann","type":"Enemy"})"), R"({"message": "Entity superseded."})");
  EXPECT_EQ(query("g.V().hasLabel('person').values('type')"), R"(["user"])");
  EXPECT_EQ(tool("memory_forget", R"({"name":"ann"})"), R"({"message": "Entity forgotten."})");
  // Forgetting removes the memory and leaves one vertex of that name, the user's. The search after
  // it finds nothing, because a user's vertex is not a memory.
  EXPECT_EQ(query("g.V().has('name', 'ann').label()"), R"(["person"])");
  EXPECT_EQ(tool("memory_search", R"({"query":"ann"})"), R"({"results":[],"total":0,"offset":0,"next_offset":null})");
}

TEST_F(MemoryToolsTest, RelationsRelateUnrelateSupersedeForget) {
  ASSERT_EQ(save("a", "body a"), kSaved);
  ASSERT_EQ(save("b", "body b"), kSaved);
  EXPECT_EQ(tool("memory_relate", R"({"source":"a","target":"b","relation":"knows"})"),
            R"({"message": "Relationship created."})");
  // The edge had the default weight, and a weight is given here, so the reply has no dropped
  // property to name. The values cover a fraction, a whole number and a text with an apostrophe.
  EXPECT_EQ(tool("memory_relate", R"({"source":"a","target":"b","relation":"knows","properties":{"weight":0.5,"since":3,"x":1.25,"note":"it's"}})"),
            R"({"message": "Relationship updated: it already existed, and its properties were replaced by those given."})");
  EXPECT_EQ(query("g.V().outE('knows').count()"), "1");
  const Json edges = toolJson("memory_edges", R"({"name":"a"})");
  // Comparing the whole text also fixes the order of the fields and the form of the numbers: 3
  // stays a whole number and 1.25 a fraction.
  EXPECT_EQ(jsonText(edges),
            R"({"entity":"a","found":true,"edges":[{"relation":"knows","direction":"out","name":"b","type":"Note","edge_properties":{"weight":0.5,"since":3,"x":1.25,"note":"it's"}}],"total":1,"offset":0,"next_offset":null})");
  // Seen from 'b', the same edge is incoming, and "name" gives the memory at the other end, here
  // 'a'.
  const Json incoming = toolJson("memory_edges", R"({"name":"b","direction":"in"})");
  EXPECT_EQ(incoming["edges"][0]["name"], "a");
  EXPECT_EQ(incoming["edges"][0]["edge_properties"]["weight"], 0.5);
  EXPECT_EQ(jsonText(toolJson("memory_edges", R"({"name":"a","relation":"likes"})")["edges"]), "[]");
  // An unknown name is no error for memory_edges: it answers with "found" false and an empty page.
  // memory_context refuses such a name.
  EXPECT_EQ(jsonText(toolJson("memory_edges", R"({"name":"nobody"})")),
            R"({"entity":"nobody","found":false,"edges":[],"total":0,"offset":0,"next_offset":null})");
  // Directions in any case, both the default.
  for (std::string_view direction : {"both", "IN", "Out"}) {
    // The one edge of 'b' comes in, so 'both' and 'IN' find it and 'Out' finds none.
    EXPECT_EQ(toolJson("memory_edges", fmt::format(R"({{"name":"b","direction":"{}"}})", direction))["total"],
              direction == "Out" ? 0 : 1)
        << direction;
  }

  // Each refusal names the key or value and the rule it breaks.
  struct Refused {
    std::string_view properties, reason;
  };
  // Each row gives the properties as raw JSON and the start of the refusal. A null is refused too
  // and does not count as "no properties". The last number is one more than the largest signed
  // 64-bit value.
  constexpr Refused kRefused[] = {
      {R"({"weight":"high"})", "'properties.weight' must be a number of at least 0; it is the text 'high'"},
      {R"({"timestamp":1})", "'properties.timestamp' is a reserved key: id, label, IN, OUT, inV, outV and timestamp "
                             "name what every edge has of its own (its id, label, ends and time) and cannot be set"},
      {R"(null)", "'properties' must be an object of edge properties; it is null"},
      {R"({"a-b":1})", "'properties' has the key 'a-b', which is not a plain key: a key is 1 to 64 ASCII letters, "
                       "digits or underscores"},
      {R"({"k":true})", "'properties.k' must be a string or a number; it is true"},
      {R"({"k":[1]})", "'properties.k' must be a string or a number; it is a list"},
      {R"({"weight":-1})", "'properties.weight' must be a number of at least 0; it is -1"},
      {R"({"k":-0.5})", "'properties.k' is -0.5: the numbers of edge properties are 0 or more"},
      {R"({"k":9223372036854775808})", "'properties.k' is 9223372036854775808, past the largest whole number an "
                                       "edge property holds (9223372036854775807)"},
  };
  for (const Refused& refused : kRefused) {
    EXPECT_EQ(tool("memory_relate",
                   fmt::format(R"({{"source":"a","target":"b","relation":"r","properties":{}}})", refused.properties)),
              fmt::format(R"(error:{{"error": "{}; nothing was written."}})", refused.reason))
        << refused.properties;
  }
  // A refused relation leaves the one that stood.
  EXPECT_EQ(query("g.V().outE('knows').values('weight')"), "[0.5]");
  EXPECT_EQ(tool("memory_relate", R"({"source":"a","target":"nobody","relation":"r"})"),
            R"(error:{"error": "No memory is named 'nobody'; nothing was changed."})");
  // Removing a relation that is not there is a plain answer without the "error:" prefix, unlike
  // naming a memory that does not exist.
  EXPECT_EQ(tool("memory_unrelate", R"({"source":"a","target":"b","relation":"likes"})"),
            R"({"message": "No such relationship."})");
  EXPECT_EQ(tool("memory_unrelate", R"({"source":"a","target":"b","relation":"knows"})"),
            R"({"message": "Relationship removed."})");
  EXPECT_EQ(query("g.E().hasLabel('knows').count()"), "0");

  EXPECT_EQ(tool("memory_supersede", R"({"name":"a","type":"Fact"})"), R"({"message": "Entity superseded."})");
  EXPECT_EQ(toolJson("memory_context", R"({"name":"a"})")["entity"]["type"], "Fact");

  // 10000 bytes take four chunks, so 'big' has three leaves. Forgetting it must remove those as
  // well as the vertex and its edge; the bodies of 'a' and 'b' fit in one chunk, so the leaf count
  // must be 0.
  ASSERT_EQ(save("big", std::string(10000, 'q')), kSaved);
  EXPECT_EQ(tool("memory_relate", R"({"source":"big","target":"b","relation":"knows"})"),
            R"({"message": "Relationship created."})");
  EXPECT_EQ(tool("memory_forget", R"({"name":"big"})"), R"({"message": "Entity forgotten."})");
  EXPECT_EQ(query("g.V().hasLabel('_rope_leaf').count()"), "0");
  EXPECT_EQ(query("g.V().hasLabel('Root').values('name')"), R"(["a","b"])");
  EXPECT_EQ(tool("memory_forget", R"({"name":"big"})"),
            R"(error:{"error": "No memory is named 'big'; nothing was changed."})");
}

// An edge larger than one answer alone: the page at it is empty, parses,
// says so, and the next page goes on past it.
TEST_F(MemoryToolsTest, AnEdgeLargerThanOneAnswerIsNamedAndSkipped) {
  ASSERT_EQ(save("a", "body a"), kSaved);
  ASSERT_EQ(save("b", "body b"), kSaved);
  // The note is 1000 bytes longer than a whole answer may be, so this edge cannot fit on a page
  // however few others are there. Storing it still works, as the limit holds for answers and not
  // for what is written.
  const Json large = {{"source", "a"}, {"target", "b"}, {"relation", "knows"},
                      {"properties", {{"note", std::string(kToolAnswerBytes + 1000, 'n')}}}};
  ASSERT_EQ(tool("memory_relate", jsonText(large)), R"({"message": "Relationship created."})");
  const Json edges = toolJson("memory_edges", R"({"name":"a"})");
  EXPECT_EQ(edges["edges"].size(), 0u);
  // The total counts the edge although the page leaves it out. It is the only edge, so nothing
  // follows and next_offset is null.
  EXPECT_EQ(edges["total"], 1);
  EXPECT_TRUE(edges["next_offset"].is_null());
  EXPECT_EQ(edges["more"],
            "The item at offset 0 alone is larger than one answer; ask for less of it, or skip past it with offset 1.");
}

// A save by the catalogue's vertex id writes only while that vertex still
// carries the name: a memory renamed by a write the catalogue took for its
// own keeps its body, and the save goes to a memory of the name.
TEST_F(MemoryToolsTest, ASaveByIdLeavesARenamedMemoryAlone) {
  MemoryCatalogue catalogue;
  // From here on the tools use this catalogue; the other tests run without one set.
  hooks_.catalogue = &catalogue;
  ASSERT_EQ(save("old", "one"), kSaved);
  EXPECT_EQ(toolJson("memory_search", R"({"query":"one"})")["total"], 1);
  {
    // The rename runs as a call's own write that the catalogue is kept across.
    CatalogueKeeper keeper(hooks_, "brain");
    ASSERT_TRUE(runMemoryQuery(keeper.hooks(), "brain", "g.V().has('name', 'old').property('name', 'new').count()"));
    keeper.finish();
  }
  // This must not write to the vertex that is now called 'new'. It makes a second memory instead,
  // so both bodies stand and two Root vertices are counted.
  ASSERT_EQ(save("old", "two"), kSaved);
  EXPECT_EQ(body("new"), "one");
  EXPECT_EQ(body("old"), "two");
  EXPECT_EQ(query("g.V().hasLabel('Root').count()"), "2");
}

TEST_F(MemoryToolsTest, InternalRelationNamesAreRefused) {
  ASSERT_EQ(save("a", "x"), kSaved);
  // 5000 bytes take two chunks, so the body of 'b' has a link between chunks that a relation under
  // a reserved name could disturb.
  ASSERT_EQ(save("b", std::string(5000, 'y')), kSaved);
  for (std::string_view relation : {"CONTINUES", "about", "annotates", "has_section", "mentions", "rag_related"}) {
    const std::string refusal =
        fmt::format(R"(error:{{"error": "The relation name '{}' is reserved for the memory's own edges (reserved: )"
                    R"(mentions, about, annotates, has_section, rag_related, CONTINUES); nothing was written"}})",
                    relation);
    EXPECT_EQ(tool("memory_relate", fmt::format(R"({{"source":"a","target":"b","relation":"{}"}})", relation)), refusal);
    EXPECT_EQ(tool("memory_unrelate", fmt::format(R"({{"source":"b","target":"a","relation":"{}"}})", relation)), refusal);
    // The entity in this batch is valid, yet it must not be written either: the relation is
    // refused before anything is stored, and the count of 'c' below stays 0.
    EXPECT_EQ(tool("memory_save_batch",
                   fmt::format(R"({{"entities":[{{"name":"c","type":"T"}}],"relations":[{{"source":"a","target":"b","relation":"{}"}}]}})",
                               relation)),
              refusal);
  }
  // b's body chain is intact and "a" links to nothing.
  EXPECT_EQ(body("b"), std::string(5000, 'y'));
  EXPECT_EQ(query("g.V().has('name', 'c').count()"), "0");
  EXPECT_EQ(jsonText(toolJson("memory_edges", R"({"name":"a"})")["edges"]), "[]");
}

// Empty or blank names, types and relations name nothing: each is refused
// by name and nothing is written.
TEST_F(MemoryToolsTest, BlankNamesTypesAndRelationsAreRefused) {
  ASSERT_EQ(save("a", "x"), kSaved);
  struct Case {
    std::string_view tool, arguments, refused;
  };
  // The last field is the path that the refusal names, with indexes from 0, so entities[1].name is
  // the second entity's. In that row the first entity is valid and is still not written. The \t
  // stands in a raw string, so it is the JSON parser that turns it into a tab.
  const Case kCases[] = {
      {"memory_save", R"({"name":"","type":"T"})", "name"},
      {"memory_save", R"({"name":"   ","type":"T"})", "name"},
      {"memory_save", R"({"name":"b","type":""})", "type"},
      {"memory_save", R"({"name":"b","type":" \t"})", "type"},
      {"memory_supersede", R"({"name":"a","type":""})", "type"},
      {"memory_relate", R"({"source":"a","target":"a","relation":""})", "relation"},
      {"memory_relate", R"({"source":"a","target":"a","relation":"  "})", "relation"},
      {"memory_unrelate", R"({"source":"a","target":"a","relation":""})", "relation"},
      {"memory_save_batch", R"({"entities":[{"name":"b","type":"T"},{"name":" ","type":"T"}]})", "entities[1].name"},
      {"memory_save_batch", R"({"entities":[{"name":"b","type":""}]})", "entities[0].type"},
      {"memory_save_batch", R"({"entities":[{"name":"b","type":"T"}],"relations":[{"source":"a","target":"b","relation":""}]})",
       "relations[0].relation"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(tool(c.tool, c.arguments),
              fmt::format(R"(error:{{"error": "'{}' must not be empty or blank; nothing was written."}})", c.refused))
        << c.tool << " " << c.arguments;
  }
  // After all the refusals only 'a' is left, with its old type, so the refused supersede changed
  // nothing. Its body fits in one chunk, so a graph without edges also means that no relation was
  // made.
  EXPECT_EQ(query("g.V().hasLabel('Root').values('name')"), R"(["a"])");
  EXPECT_EQ(query("g.V().has('name', 'a').values('type')"), R"(["Note"])");
  EXPECT_EQ(query("g.E().count()"), "0");
}

TEST_F(MemoryToolsTest, SaveBatch) {
  // An entry that is no entity refuses the whole batch, by its index.
  EXPECT_EQ(tool("memory_save_batch", R"({"entities":[{"name":"a","type":"T"},{"name":"b"},"{\"name\":\"c\",\"type\":\"T\",\"body\":\"cc\"}"]})"),
            R"(error:{"error": "'entities[1]' ('b') has no 'type'; every entity needs a string name and type. )"
            R"(Nothing was written."})");
  EXPECT_EQ(query("g.V().hasLabel('Root').count()"), "0");
  // An entity may be an object or a string that holds the object as JSON text. Both are saved
  // alike.
  EXPECT_EQ(tool("memory_save_batch", R"({"entities":[{"name":"a","type":"T"},"{\"name\":\"c\",\"type\":\"T\",\"body\":\"cc\"}"]})"),
            R"({"message": "2 of 2 entities saved."})");
  EXPECT_EQ(body("c"), "cc");
  // With a "relations" list given, even an empty one, the reply counts relations; the batch before
  // had none and spoke of entities alone.
  EXPECT_EQ(tool("memory_save_batch", R"({"entities":[],"relations":[]})"),
            R"({"message": "0 of 0 entities saved, 0 of 0 relations created."})");
  // An unknown endpoint refuses the whole batch, so the valid entity 'd' is not stored. The quotes
  // in the name stay escaped, which keeps the error valid JSON.
  EXPECT_EQ(tool("memory_save_batch", R"({"entities":[{"name":"d","type":"T"}],"relations":[{"source":"d","target":"no \"one\"","relation":"r"}]})"),
            R"(error:{"error": "Relation endpoint 'no \"one\"' is not in this batch or in memory; nothing was written."})");
  EXPECT_EQ(query("g.V().has('name', 'd').count()"), "0");
  // The endpoints may come from either side: 'd' is new in this batch, and 'a' was stored by an
  // earlier one.
  EXPECT_EQ(tool("memory_save_batch", R"({"entities":[{"name":"d","type":"T"}],"relations":[{"source":"d","target":"a","relation":"r","properties":{"w":2}}]})"),
            R"({"message": "1 of 1 entities saved, 1 of 1 relations created."})");
  // An entity given as JSON text is a relation's endpoint in the batch.
  EXPECT_EQ(tool("memory_save_batch", R"({"entities":[{"name":"A"}],"relations":[{"source":"A","target":"a","relation":"r"}]})"),
            R"(error:{"error": "'entities[0]' ('A') has no 'type'; every entity needs a string name and type. )"
            R"(Nothing was written."})");
  EXPECT_EQ(query("g.V().has('name', 'A').count()"), "0");
  EXPECT_EQ(tool("memory_save_batch", R"({"entities":["{\"name\":\"f\",\"type\":\"T\"}"],"relations":[{"source":"f","target":"a","relation":"r"}]})"),
            R"({"message": "1 of 1 entities saved, 1 of 1 relations created."})");
  EXPECT_EQ(query("g.V().has('name', 'f').outE('r').inV().values('name')"), R"(["a"])");
  // A null is refused here as in memory_relate, and the path names the relation by its index in
  // the batch.
  EXPECT_EQ(tool("memory_save_batch", R"({"entities":[],"relations":[{"source":"d","target":"a","relation":"r","properties":null}]})"),
            R"(error:{"error": "'relations[0].properties' must be an object of edge properties; it is null; )"
            R"(nothing was written."})");
  EXPECT_EQ(tool("memory_save_batch", R"({"entities":5})"), R"(error:{"error": "'entities' must be an array"})");
  EXPECT_EQ(tool("memory_save", R"({"type":"T"})"), R"(error:{"error": "Missing 'name' argument"})");
  // A name given twice is one memory, and the answer says which.
  EXPECT_EQ(tool("memory_save_batch",
                 R"({"entities":[{"name":"twice","type":"T","body":"one"},{"name":"twice","type":"T","body":"two"},{"name":"e","type":"T"}]})"),
            R"({"message": "3 of 3 entities saved; named more than once, so the last entry of each replaced the )"
            R"(earlier ones: 'twice' (2 times) (2 memories written)."})");
  EXPECT_EQ(body("twice"), "two");
  // The reply counts entries, three of three, and then the memories written, two. A single vertex
  // carries the repeated name, with the body of the last entry.
  EXPECT_EQ(query("g.V().has('name', 'twice').count()"), "1");
  EXPECT_EQ(tool("memory_save", R"({"name":"x","type":1})"), R"(error:{"error": "'name' and 'type' must be strings"})");
}

TEST_F(MemoryToolsTest, ReadsSearchListHottestContext) {
  EXPECT_EQ(tool("memory_list", "{}"), R"({"results":[],"total":0,"offset":0,"next_offset":null})");
  ASSERT_EQ(save("project alpha", "first"), kSaved);
  // One day passes, so 'project alpha' was last used a day before the others.
  clock_.advanceMillis(86'400'000);
  ASSERT_EQ(save("project beta", std::string(5000, 'b')), kSaved);
  // The second save of the same text counts as another access, which puts 'project beta' ahead in
  // the hottest list.
  ASSERT_EQ(save("project beta", std::string(5000, 'b')), kSaved);
  ASSERT_EQ(tool("memory_save", R"({"name":"gamma","type":"Person"})"), kSaved);
  ASSERT_EQ(tool("memory_relate", R"({"source":"gamma","target":"project alpha","relation":"owns"})"),
            R"({"message": "Relationship created."})");

  const Json found = toolJson("memory_search", R"({"query":"PROJECT"})");
  ASSERT_EQ(found["results"].size(), 2u);
  EXPECT_EQ(found["results"][0]["name"], "project beta");  // the shorter name first
  EXPECT_EQ(found["results"][0]["match"], "name words");
  // A preview is cut after 240 characters and ends in an ellipsis; a body as short as "first" is
  // shown whole and without one.
  EXPECT_EQ(found["results"][0]["preview"], std::string(240, 'b') + "\u2026");
  EXPECT_EQ(found["results"][1]["preview"], "first");
  EXPECT_EQ(toolJson("memory_list", R"({"type":"Person"})")["results"].size(), 1u);
  // An empty type means no filter, so all three memories are listed.
  EXPECT_EQ(toolJson("memory_list", R"({"type":""})")["results"].size(), 3u);

  const Json hottest = toolJson("memory_hottest", R"({"n":2})");
  ASSERT_EQ(hottest["results"].size(), 2u);
  EXPECT_EQ(hottest["results"][0]["name"], "project beta");
  EXPECT_EQ(hottest["results"][0]["score"], 3.0);
  // Pages: from an offset, the same order.
  const Json all = toolJson("memory_hottest", R"({"n":3})");
  // Offset 1 with two results must give the second and third entries of the full list. That
  // reaches the end, so next_offset is null, while a page of one from the start points on to 1.
  const Json rest = toolJson("memory_hottest", R"({"n":2,"offset":1})");
  ASSERT_EQ(rest["results"].size(), 2u);
  EXPECT_EQ(rest["results"][0]["name"], all["results"][1]["name"]);
  EXPECT_EQ(rest["results"][1]["name"], all["results"][2]["name"]);
  EXPECT_EQ(jsonText(toolJson("memory_hottest", R"({"n":1})")["next_offset"]), "1");
  EXPECT_TRUE(rest["next_offset"].is_null());
  for (std::string_view n : {"0", "-1"}) {
    EXPECT_EQ(tool("memory_hottest", fmt::format(R"({{"n":{}}})", n)),
              R"(error:{"error": "'n' must be an integer of at least 1"})");
  }

  // Counts at the ends of the 64-bit range saturate.
  const std::string extremeWrite = query(
      "g.V().has('name', 'gamma').property('access_count', 9223372036854775807)"
      ".property('last_accessed', 9223372036854775807)");
  ASSERT_FALSE(extremeWrite.starts_with("[\"ERROR")) << extremeWrite;
  const Json extreme = toolJson("memory_hottest", R"({"n":10})");
  ASSERT_EQ(extreme["results"].size(), 3u);
  EXPECT_EQ(extreme["results"][0]["name"], "gamma");
  // The largest 64-bit integer, 9223372036854775807, has no exact double; the nearest is
  // 9223372036854775808. An overflow would have turned the score negative and dropped 'gamma' from
  // first place.
  EXPECT_EQ(extreme["results"][0]["score"], 9223372036854775808.0);

  const Json context = toolJson("memory_context", R"({"name":"project alpha"})");
  EXPECT_EQ(jsonText(context["entity"]), R"({"name":"project alpha","type":"Note","body":"first","body_bytes":5})");
  EXPECT_EQ(context["neighbors"].size(), 1u);
  // No weight was given when this relation was made, so it has the default of 1. The direction is
  // seen from 'project alpha', to which the edge leads.
  EXPECT_EQ(jsonText(context["edges"]),
            R"([{"relation":"owns","direction":"in","name":"gamma","type":"Person","edge_properties":{"weight":1}}])");
  EXPECT_EQ(jsonText(context["neighbors"][0]), R"({"name":"gamma","type":"Person","preview":""})");
  // A save counts as one access, as the rope test shows, so all the reads above, the context call
  // among them, may add only one. Being listed or found does not raise the count each time.
  EXPECT_EQ(query("g.V().has('name', 'project alpha').values('access_count')"), "[2]");
  EXPECT_EQ(tool("memory_context", R"({"name":"nobody"})"), R"(error:{"error": "No memory is named 'nobody'."})");
}

TEST_F(MemoryToolsTest, RelabelKeepsTheEntityFindable) {
  ASSERT_EQ(save("moved", "still here"), kSaved);
  EXPECT_EQ(tool("memory_relabel", R"({"name":"nobody","label":"Entity"})"),
            R"(error:{"error": "No memory is named 'nobody'; nothing was changed."})");
  EXPECT_EQ(tool("memory_relabel", R"({"name":"moved"})"), R"(error:{"error": "Missing 'label' argument"})");
  // Both outcomes are accepted, since it depends on the store whether a label can change. What
  // must hold in either case is checked after the branch.
  const std::string relabeled = tool("memory_relabel", R"({"name":"moved","label":"Entity"})");
  if (relabeled.starts_with("error:")) {
    // A store that keeps labels in its vertex ids refuses, saying so;
    // nothing changed.
    EXPECT_NE(relabeled.find("(LabelsAreFinal)"), std::string::npos) << relabeled;
    EXPECT_EQ(query("g.V().has('name', 'moved').label()"), R"(["Root"])");
  } else {
    EXPECT_EQ(relabeled, R"({"message": "Entity relabeled."})");
    // memory_list goes by the label, so a relabelled memory leaves the list even though it is
    // still found by its name.
    EXPECT_EQ(tool("memory_list", "{}"), R"({"results":[],"total":0,"offset":0,"next_offset":null})");
  }
  // Either way the memory is still found by name, and only it.
  EXPECT_EQ(body("moved"), "still here");
  EXPECT_EQ(toolJson("memory_context", R"({"name":"moved"})")["entity"]["body"], "still here");
}

TEST_F(MemoryToolsTest, CMemoryReadersAnswerThroughTheTools) {
  // The C handle stands for the same engine, so the C readers see what the tool has saved.
  ostreldb_engine* engine = engine_->toC();
  ASSERT_EQ(save("quote \"q\"", "body"), kSaved);
  // The caller has to release each returned text with ostreldb_free, so the text is copied first
  // and then freed. A null is replaced before the copy, as a std::string cannot be built from one.
  auto take = [](char* text) {
    std::string copy = text != nullptr ? text : "(null)";
    ostreldb_free(text);
    return copy;
  };
  // The search here gives the body as a list, hence the index, while the context call below gives
  // it as a plain string.
  EXPECT_EQ(readJson(take(ostreldb_memory_search(engine, "brain", "QUOTE")))->at("results")[0]["body"][0], "body");
  EXPECT_EQ(readJson(take(ostreldb_memory_list(engine, "brain")))->at("results").size(), 1u);
  EXPECT_EQ(readJson(take(ostreldb_memory_hottest(engine, "brain", 5)))->at("results")[0]["name"], "quote \"q\"");
  EXPECT_EQ(readJson(take(ostreldb_memory_context(engine, "brain", "quote \"q\"")))->at("entity")["body"], "body");
  // A null query or a null brain name gives a null pointer back, not a JSON text with an error.
  EXPECT_EQ(ostreldb_memory_search(engine, "brain", nullptr), nullptr);
  EXPECT_EQ(ostreldb_memory_list(engine, nullptr), nullptr);
}

}  // namespace
}  // namespace ostrel
