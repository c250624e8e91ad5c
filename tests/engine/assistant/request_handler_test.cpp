/*
 * Feeds JSON-RPC bodies straight to the request handler, with no transport, and compares whole
 * replies. The fixture opens an engine in a temporary directory, seeds one readable source
 * database and wires two hook contexts, one for the brain and a read-only one for the sources,
 * into the request context. An activity observer gathers the scripts reported during a test in a
 * global list, which shows what ran, for which tool and whether it wrote. The catalogue tests put
 * their own functions in place of the engine hooks, to record scripts or to slip in a write
 * between two runs, and must set both the request's and the document layer's hooks before the
 * first call.
 */
#include "engine/assistant/request_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "engine/assistant/mcp_replies.h"
#include "engine/assistant/memory_catalogue.h"
#include "engine/host/engine_handle.h"
#include "engine/host/query_entry.h"
#include "engine/query/gremlin_parser.h"
#include "engine/query/step_analysis.h"
#include "engine/storage/registry.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

// Holds its own copies of the observer's C strings, so a test can read them after the request has
// returned.
struct Report {
  std::string tool, database, script;
  bool writes;
};
// Global because the observer is a plain function that is handed no context; SetUp empties it for
// each test.
std::vector<Report> gReports;

void recordActivity(const char* tool, const char* database, const char* script, bool writes) {
  gReports.push_back({tool, database, script, writes});
}

class RequestHandlerTest : public ::testing::Test {
 protected:
  // The source database is seeded and the reports cleared before the observer is set, so a test
  // sees only its own activity.
  void SetUp() override {
    auto opened = EngineHandle::open(dir_ / "data", 64ull << 20);
    ASSERT_TRUE(opened.has_value());
    engine_ = std::move(*opened);
    ASSERT_TRUE(runQueryScript(*engine_, "people", "g.addV('person').property('name','ann')", false).has_value());
    // The two contexts share one engine and differ in the second field: true makes the sources
    // read-only, which is why a writing query_source call ends in ReadOnlySession.
    brainContext_ = HookContext{engine_.get(), false, true};
    sourceContext_ = HookContext{engine_.get(), true, true};
    rag_.brain = BrainHooks{&brainContext_, &kEngineHooks};
    rag_.brainDatabase = "brain";
    rag_.workspaceName = "Research";
    // "absent" is listed as a source but not created, for the case of a listed database that does
    // not exist.
    desktop_.sources = {"people", "absent"};
    desktop_.sourceHooks = BrainHooks{&sourceContext_, &kEngineHooks};
    desktop_.rag = &rag_;
    desktop_.desktopMode = true;
    desktop_.hostName = "OstrelDB Desktop";
    // The brain hooks are set twice, here and in rag_, so a test that swaps them has to change
    // both. desktop_ and rag_ are reached by pointer, so changes to them count from the next
    // request on.
    context_.brain = BrainHooks{&brainContext_, &kEngineHooks};
    context_.brainDatabase = "brain";
    context_.desktop = &desktop_;
    gReports.clear();
    ostreldb_mcp_set_activity_observer(recordActivity);
  }
  // The observer outlives the fixture unless it is taken off here.
  void TearDown() override { ostreldb_mcp_set_activity_observer(nullptr); }

  // The reply, "(none)" for no reply, "(error:<name>)" for a failure.
  std::string handle(std::string_view body, bool desktop = true) {
    // A copy, so that leaving out the desktop layer affects this one request only.
    McpRequestContext context = context_;
    if (!desktop) context.desktop = nullptr;
    auto reply = handleMcpRequest(context, body);
    // The result has two layers: an error, or an optional that is empty when the request gets no
    // reply. Each becomes a distinct string, so a table can expect either.
    if (!reply) return "(error:" + std::string(errorName(reply.error())) + ")";
    return *reply ? **reply : "(none)";
  }

  // The arguments are pasted in as raw JSON, so a test can send a string or an array where an
  // object belongs. The id is always 1, which toolResult() relies on.
  std::string call(std::string_view tool, std::string_view arguments, bool desktop = true) {
    return handle(fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})",
                              tool, arguments),
                  desktop);
  }

  // Wraps the expected text with the server's own writer, so a comparison covers the text and the
  // error flag under id 1.
  static std::string toolResult(std::string_view text, bool isError) { return writeToolResult(1, text, isError); }

  // Members are destroyed in reverse order, so the engine goes before the directory that holds its
  // data.
  test::TempDir dir_;
  std::unique_ptr<EngineHandle> engine_;
  HookContext brainContext_, sourceContext_;
  RagContext rag_;
  DesktopContext desktop_;
  McpRequestContext context_;
};

struct Case {
  std::string_view body;
  std::string_view reply;
};

TEST_F(RequestHandlerTest, EnvelopeChecks) {
  // Until the jsonrpc field is accepted the reply's id is null, even where the request had one;
  // after that the id comes back just as sent, be it an array or a number too large for 64 bits. A
  // request without an id gets no reply even when it is faulty, and notifications/initialized gets
  // none even with an id.
  const Case kCases[] = {
      {"not json", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"[1]", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: root must be an object"}})"},
      {R"({"id":4,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: missing 'jsonrpc' field"}})"},
      {R"({"jsonrpc":2,"id":4,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: 'jsonrpc' must be '2.0'"}})"},
      {R"({"jsonrpc":"2.0","id":"abc"})",
       R"({"jsonrpc":"2.0","id":"abc","error":{"code":-32600,"message":"Invalid Request: missing 'method' field"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":7})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"Invalid Request: 'method' must be a string"}})"},
      {R"({"jsonrpc":"2.0"})", "(none)"},
      {R"({"jsonrpc":"2.0","method":"nothing/here"})", "(none)"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "(none)"},
      {R"({"jsonrpc":"2.0","id":9,"method":"notifications/initialized"})", "(none)"},
      {R"({"jsonrpc":"2.0","id":12,"method":"nothing/here"})",
       R"({"jsonrpc":"2.0","id":12,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","id":12,"method":"ping"})", R"({"jsonrpc":"2.0","id":12,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":[1,{"a":null}],"method":"ping"})", R"({"jsonrpc":"2.0","id":[1,{"a":null}],"result":{}})"},
      {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Params missing"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":[]})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Params must be object"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{}})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Tool name missing"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":3}})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Tool name must be string"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"memory_list"}})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Arguments missing"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"memory_list","arguments":1}})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Arguments must be object"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"memory_lists","arguments":{}}})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Unknown tool: memory_lists"}})"},
  };
  // Each envelope must be answered alike with and without the desktop layer.
  for (bool desktop : {true, false}) {
    for (const Case& c : kCases) EXPECT_EQ(handle(c.body, desktop), c.reply) << c.body;
  }
}

TEST_F(RequestHandlerTest, InitializeAddsTheDocumentGuideOnTheDesktop) {
  const std::string plain = handle(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})", false);
  // Without the desktop layer no host has named itself.
  EXPECT_EQ(plain, namingHost(writeInitializeResult(1), ""));
  // With an empty host name the texts fall back on "the host program".
  EXPECT_NE(plain.find("it appears in the host program beside"), std::string::npos);
  auto desktop = readJson(handle(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"));
  ASSERT_TRUE(desktop.has_value());
  EXPECT_EQ((*desktop)["result"]["protocolVersion"], "2024-11-05");
  // On the desktop the general guide comes first and the document guide, which names the
  // workspace, follows it.
  EXPECT_EQ((*desktop)["result"]["instructions"],
            std::string(usageGuide()) + desktopInstructions("Research"));
}

TEST_F(RequestHandlerTest, DesktopTools) {
  const Case kCases[] = {
      {"list_sources", R"({"sources":["people","absent"]})"},
      {"query_source", "{\"error\": \"Arguments missing\"}"},
  };
  EXPECT_EQ(call("list_sources", "{}"), toolResult(kCases[0].reply, false));
  // Written out whole because call() always sends arguments. For query_source their absence is a
  // failed tool result, not the -32602 protocol error that memory_list gives.
  const std::string noArguments =
      handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"query_source"}})");
  EXPECT_EQ(noArguments, toolResult(kCases[1].reply, true));

  struct Refusal {
    std::string_view arguments;
    std::string_view message;
  };
  const Refusal kRefusals[] = {
      {R"("text")", "Arguments must be object"},
      {R"J({"query":"g.V()"})J", "Missing 'database' argument"},
      {R"({"database":"people"})", "Missing 'query' argument"},
      {R"J({"database":7,"query":"g.V()"})J", "'database' and 'query' must be strings"},
      {R"J({"database":"People","query":"g.V().count()"})J", "That database is not a listed data source"},
      {R"J({"database":"brain","query":"g.V().count()"})J", "That database is not a listed data source"},
      {R"J({"database":"people","query":"g.V()\u0000.drop()"})J", "Arguments must not contain NUL bytes"},
  };
  for (const Refusal& r : kRefusals) {
    EXPECT_EQ(call("query_source", r.arguments), toolResult(fmt::format("{{\"error\": \"{}\"}}", r.message), true))
        << r.arguments;
  }
  // The refusal comes before any look at the arguments: logic_prove with an empty object would
  // otherwise complain of a missing script.
  for (std::string_view tool : {"memory_share", "logic_prove", "federation_save", "federation_search", "memory_fetch"}) {
    EXPECT_EQ(call(tool, "{}"), toolResult("{\"error\": \"That tool is not available in OstrelDB Desktop\"}", true));
  }
  // Arguments of the wrong type are refused, but rag_status may be called with none at all, as the
  // next check shows.
  EXPECT_EQ(call("rag_status", "[]"), toolResult("{\"error\": \"Arguments must be an object\"}", true));
  EXPECT_EQ(handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"rag_status"}})"),
            toolResult(R"({"database":"brain","memory_documents":null,"folders":[],"light_folders":[],)"
                       R"("workspace":"Research","schema":2,"documents":0,"documents_complete":0,)"
                       R"("documents_in_progress":0,"sections":0,"concepts":0,"relations":0})",
                       false));
  // A name that matches no concept does not stop the save; it is reported as unresolved.
  EXPECT_EQ(call("memory_save", R"({"name":"a","type":"b","about":["x"]})"),
            toolResult(R"({"message":"Entity saved.","about":{"linked":[],"unresolved":["x"]}})", false));
  EXPECT_EQ(call("memory_save", R"({"name":"a","type":"b","about":"x"})"),
            toolResult("{\"error\": \"'about' must be an array\"}", true));
  // The message gives the position of the bad element, counted from zero.
  EXPECT_EQ(call("memory_save", R"({"name":"a","type":"b","about":["x",5]})"),
            toolResult("{\"error\": \"'about[1]' must be a string\"}", true));
}

TEST_F(RequestHandlerTest, MemoryAboutLinksCompareConceptKeysDecoded) {
  // Keys as the knowledge writes store them: escaped once, "|" in an alias
  // as %7C.
  for (std::string_view script : {
           "g.addV('Concept').property('ckey','o%27brien').property('cname','O%27Brien')",
           "g.addV('Concept').property('ckey','100%25').property('cname','100%25')",
           "g.addV('Concept').property('ckey','pipes').property('cname','Pipes').property('aliases','|a%7Cb|')",
           "g.addV('Document').property('dpath','/d/it%27s.md').property('pid','p1')",
           "g.addV('Section').property('pid','p1').property('sidx',3).property('stitle','Intro').as('s')"
           ".V().hasLabel('Concept').has('ckey','pipes').addE('mentions').from('s')",
       }) {
    // The scripts run in the order listed, and the last one needs it: it draws its mentions edge
    // to the pipes concept added before it.
    ASSERT_TRUE(runQueryScript(*engine_, "brain", script, false).has_value()) << script;
  }
  // Of the six entries three are linked. "  O'Brien " is trimmed, "A|B" finds Pipes through its
  // alias, and "the o'brien" is the first concept again, so it is not listed twice. "nowhere" is
  // unresolved, and the empty string appears in neither list.
  const auto saved = call(
      "memory_save",
      R"({"name":"O'Brien's note","type":"t","about":["  O'Brien ","100%","A|B","the o'brien","nowhere",""]})");
  EXPECT_EQ(saved, toolResult(R"({"message":"Entity saved.","about":{"linked":["O'Brien","100%","Pipes"],)"
                              R"("unresolved":["nowhere"]}})",
                              false));
  const auto context = readJson(handle(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"memory_context","arguments":{"name":"O'Brien's note"}}})"));
  ASSERT_TRUE(context.has_value());
  // The tool's answer is itself JSON carried as a string inside the reply, so it takes a second
  // parse.
  const auto text = readJson((*context)["result"]["content"][0]["text"].get<std::string>());
  ASSERT_TRUE(text.has_value());
  // Only Pipes is mentioned by a section. That section was stored without summary, start or end,
  // which read as an empty text and zeros, and its path comes from the document with the same pid.
  EXPECT_EQ(jsonText((*text)["about"]),
            R"([{"concept":"O'Brien","sections":[]},{"concept":"100%","sections":[]},)"
            R"({"concept":"Pipes","sections":[{"path":"/d/it's.md","index":3,"title":"Intro","summary":"","start":0,"end":0}]}])");
  // An empty list removes every link.
  EXPECT_EQ(call("memory_save", R"({"name":"O'Brien's note","type":"t","about":[]})"),
            toolResult(R"({"message":"Entity saved.","about":{"linked":[],"unresolved":[]}})", false));
}

// The server's own texts name the program that hosts it, or none.
TEST_F(RequestHandlerTest, TextsNameTheHostOnlyWhenItGaveItsName) {
  // The third host name holds quotes. Its expected form is escaped, because the searches below run
  // over the raw JSON reply, where a quote appears with a backslash.
  const struct {
    std::string_view host;
    std::string_view named;
  } kCases[] = {{"OstrelDB Desktop", "OstrelDB Desktop"}, {"", "the host program"}, {"Field \"Notes\"", R"(Field \"Notes\")"}};
  for (const auto& c : kCases) {
    desktop_.hostName = c.host;
    const std::string initialized = handle(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
    EXPECT_NE(initialized.find(fmt::format("it appears in {} beside what it is about", c.named)), std::string::npos)
        << c.host;
    const std::string listed = handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    EXPECT_NE(listed.find(fmt::format("It appears in {} beside what it is about", c.named)), std::string::npos)
        << c.host;
    EXPECT_NE(listed.find(fmt::format("the user sees it ticked in {}.", c.named)), std::string::npos) << c.host;
    EXPECT_EQ(call("memory_share", "{}"),
              toolResult(fmt::format("{{\"error\": \"That tool is not available in {}\"}}", c.named), true));
    // The desktop's name must not show up in the server's texts under any other host. The first
    // case is left out, since there it is the right name.
    if (c.host != "OstrelDB Desktop") {
      EXPECT_EQ(initialized.find("OstrelDB Desktop"), std::string::npos);
      EXPECT_EQ(listed.find("OstrelDB Desktop"), std::string::npos);
    }
  }
  // A memory holding the name keeps it.
  desktop_.hostName = "";
  // Only the server's own texts are adapted to the host. What a user stored comes back unchanged,
  // even when it contains that same name.
  ASSERT_EQ(call("memory_save", R"({"name":"app","type":"Note","body":"runs in OstrelDB Desktop"})"),
            toolResult(R"({"message": "Entity saved."})", false));
  EXPECT_NE(call("memory_context", R"({"name":"app"})").find("runs in OstrelDB Desktop"), std::string::npos);
}

// Each call here is checked by its exact answer. Positions in script errors count from zero: in
// g.V().outt() the characters before "outt" are 0 to 5, so the unknown step is at 6.
TEST_F(RequestHandlerTest, QuerySourceReadsListedDatabasesOnly) {
  EXPECT_EQ(call("query_source", R"J({"database":"people","query":"g.V().values('name')"})J"),
            toolResult(R"({"results": ["ann"]})", false));
  // A writing query fails in the engine and changes nothing.
  EXPECT_EQ(call("query_source", R"J({"database":"people","query":"g.addV('person')"})J"),
            toolResult(R"({"results": ["ERROR:ReadOnlySession"]})", true));
  // Still the one person from SetUp, so the refused addV left nothing behind.
  EXPECT_EQ(call("query_source", R"J({"database":"people","query":"g.V().count()"})J"),
            toolResult(R"({"results": 1})", false));
  // A listed database that does not exist is reported, never created.
  EXPECT_EQ(call("query_source", R"J({"database":"absent","query":"g.V().count()"})J"),
            toolResult(R"({"results": ["ERROR:DatabaseNotFound"]})", true));
  // Checked both in the registry and on disk, as opening a missing database for a query could
  // leave traces in either.
  EXPECT_EQ(engine_->registry().findService("absent"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data/absent"));
  // A script the engine cannot read: the answer says where and what.
  EXPECT_EQ(call("query_source", R"J({"database":"people","query":"g.V().outt()"})J"),
            toolResult(R"({"results": ["ERROR:UnrecognizedGremlinStep"], )"
                       R"("error": "UnrecognizedGremlinStep at position 6: no step named 'outt'"})",
                       true));

  // One report for each of the five calls, the three failed ones included.
  ASSERT_EQ(gReports.size(), 5u);
  EXPECT_EQ(gReports[0].tool, "query_source");
  EXPECT_EQ(gReports[0].database, "people");
  EXPECT_EQ(gReports[0].script, "g.V().values('name')");
  EXPECT_FALSE(gReports[0].writes);
}

// The scripts run through the recording query hook.
std::vector<std::string> gQueries;
Result<std::pmr::string> recordingQuery(const HookContext& context, std::pmr::memory_resource* resource,
                                        std::string_view database, std::string_view script) {
  // Noted before it runs, so a script that fails is recorded too.
  gQueries.emplace_back(script);
  return hookQuery(context, resource, database, script);
}

// The memory catalogue is read whole once; note and document writes keep
// it current, a write from elsewhere makes the next read read it again.
TEST_F(RequestHandlerTest, NoteAndDocumentWritesKeepTheMemoryCatalogue) {
  // The hooks keep pointers to the catalogue and to the hook table below, so both must live until
  // the test's last call.
  MemoryCatalogue catalogue;
  EngineHooks recording = kEngineHooks;
  recording.query = &recordingQuery;
  // The document tools take their hooks from rag_, so both get the same catalogue; otherwise their
  // writes would go past the one that memory_search reads.
  context_.brain = BrainHooks{&brainContext_, &recording, &catalogue};
  rag_.brain = context_.brain;
  auto readsWhole = [] {
    // A whole read is recognised by the start of its script. If that script changes this must
    // follow; the expectation of one read below then fails, where the expectations of zero would
    // go on passing.
    return std::ranges::count_if(gQueries, [](const std::string& script) {
      return script.starts_with("g.V().hasLabel('Root').elementMap(");
    });
  };
  const std::string saved = call("memory_save", R"({"name":"gate","type":"Place","body":"the green gate"})");
  ASSERT_NE(saved.find(R"("isError":false)"), std::string::npos) << saved;
  // Forgets the scripts of the save, so that the count covers the search alone.
  gQueries.clear();
  call("memory_search", R"({"query":"gate"})");
  EXPECT_EQ(readsWhole(), 1);
  const std::string_view kWrites[][2] = {
      {"note_add", R"({"text":"paint the gate","about":{"memory":"gate"}})"},
      {"note_done", R"({"id":1})"},
      {"rag_status", "{}"},
      {"memory_save", R"({"name":"wall","type":"Place","body":"stone"})"},
      {"memory_context", R"({"name":"gate"})"},
  };
  for (const auto& [tool, arguments] : kWrites) {
    call(tool, arguments);
    // Cleared between the tool and the search, so any read in the count was made by the search.
    // Zero then means the catalogue was still held current after that tool.
    gQueries.clear();
    const std::string found = call("memory_search", R"({"query":"gate"})");
    EXPECT_EQ(readsWhole(), 0) << tool;
    EXPECT_NE(found.find("the green gate"), std::string::npos) << tool << found;
  }
  // Goes straight into the engine, past the hooks and the catalogue, so the next search has to
  // notice the foreign write by itself and read everything once.
  ASSERT_TRUE(runQueryScript(*engine_, "brain", "g.addV('Root').property('name', 'gate keeper')", false).has_value());
  gQueries.clear();
  EXPECT_NE(call("memory_search", R"({"query":"gate"})").find("gate keeper"), std::string::npos);
  EXPECT_EQ(readsWhole(), 1);
}

// The brain's hooks, with a write from elsewhere (straight into the engine,
// as another connection or process writes) landing during the run
// numbered gWriteBeside of a tool call. Not beside a run that writes and
// changes nothing (a drop that matched nothing): the one commit then seen
// cannot be told from the run's own (catalogue_keeper.h).
EngineHandle* gElsewhere = nullptr;
// gRuns counts hook runs since it was last reset, and -1 in gWriteBeside matches none of them,
// which turns the extra write off. gWrittenBeside makes each name unique and is also the total the
// searches must find.
int gRuns = 0, gWriteBeside = -1, gWrittenBeside = 0;
void writeElsewhere(const HookContext& context, std::string_view database, std::optional<std::uint64_t> before,
                    bool writes) {
  // Counts every run, whether or not it writes beside it, and compares the number before adding,
  // so the first run is 0.
  if (gRuns++ != gWriteBeside) return;
  auto after = hookLastWriteId(context, database);
  ASSERT_TRUE(after.has_value());
  // An unchanged write id after a writing script means that it changed nothing, so the extra write
  // is left out and gWrittenBeside stays as it was.
  if (writes && *after == before) return;
  const std::string script = fmt::format("g.addV('Root').property('name', 'elsewhere {}')", gWrittenBeside++);
  // Uses the engine directly rather than the hooks, so this write is not counted as a run and
  // cannot call back into this function.
  ASSERT_TRUE(runQueryScript(*gElsewhere, "brain", script, false).has_value());
}
// The query hook carries writes as well as reads, so the script is parsed to tell them apart. One
// that does not parse counts as no write.
bool mutates(std::string_view script) {
  std::pmr::monotonic_buffer_resource arena;
  auto bytecode = parseTraversal(script, &arena);
  return bytecode && containsMutatingStep(bytecode->steps);
}
Result<std::pmr::string> queryBesideElsewhere(const HookContext& context, std::pmr::memory_resource* resource,
                                              std::string_view database, std::string_view script) {
  // The write id has to be read before the script runs, since writeElsewhere() compares it with
  // the one afterwards. The foreign write then lands after this run and before the tool's next
  // one.
  auto before = hookLastWriteId(context, database);
  auto answer = hookQuery(context, resource, database, script);
  writeElsewhere(context, database, before.value_or(std::nullopt), mutates(script));
  return answer;
}
Result<void> executeBesideElsewhere(const HookContext& context, std::string_view database, std::string_view script) {
  auto before = hookLastWriteId(context, database);
  auto done = hookExecute(context, database, script);
  // Everything sent through the execute hook is treated as a write, so there is no need to parse
  // it.
  writeElsewhere(context, database, before.value_or(std::nullopt), true);
  return done;
}

// A memory written elsewhere while a note or document tool runs, in any
// of its runs, or between two calls, is found by the next memory_search:
// the catalogue is kept across such a call only when the call's own runs
// are all that was written.
TEST_F(RequestHandlerTest, AMemoryWrittenElsewhereDuringANoteOrDocumentCallIsFound) {
  MemoryCatalogue catalogue;
  EngineHooks elsewhere = kEngineHooks;
  elsewhere.query = &queryBesideElsewhere;
  elsewhere.execute = &executeBesideElsewhere;
  // Both hooks are replaced, because a tool may write through either, and a run that went past
  // them would not be counted.
  context_.brain = BrainHooks{&brainContext_, &elsewhere, &catalogue};
  rag_.brain = context_.brain;
  gElsewhere = engine_.get();
  gWrittenBeside = 0;
  const std::filesystem::path folder = dir_ / "documents";
  std::filesystem::create_directories(folder);
  {
    std::FILE* file = std::fopen((folder / "guide.md").c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("# Guide\n\nThe harbour and its lanterns.\n\n## Gate\n\nThe green gate.\n", file);
    std::fclose(file);
  }
  const std::string folderText = folder.string();
  rag_.folders = {folderText};
  // Already quoted and escaped as JSON, which is why the format string below puts no quotes around
  // it.
  const std::string guide = jsonText(Json((folder / "guide.md").string()));
  ASSERT_NE(call("memory_save", R"({"name":"gate","type":"Place","body":"the green gate"})").find(R"("isError":false)"),
            std::string::npos);
  // Every foreign memory has "elsewhere" in its name, so the total must equal gWrittenBeside. An
  // unreadable reply gives null, which equals no count and fails the check.
  auto foundElsewhere = [&] {
    auto reply = readJson(call("memory_search", R"({"query":"elsewhere"})"));
    if (!reply) return Json();
    auto answer = readJson((*reply)["result"]["content"][0]["text"].get<std::string>());
    return answer ? (*answer)["total"] : Json();
  };
  // The document call sets force because it is made again and again on the same unchanged file.
  const std::string calls[][2] = {
      {"note_add", R"({"text":"paint the gate","about":{"memory":"gate"}})"},
      {"note_list", "{}"},
      {"rag_begin_document", fmt::format(R"({{"path":{},"force":true}})", guide)},
  };
  for (const auto& [tool, arguments] : calls) {
    // Every run of the call in turn, until one past its last.
    for (int run = 0;; ++run) {
      // Brings the catalogue up to date first, so that only the call below can leave it stale.
      EXPECT_EQ(foundElsewhere(), gWrittenBeside) << tool << " run " << run;  // the catalogue is current
      // Reset after the search, whose own runs pass through the same hooks and would shift the
      // numbering.
      gRuns = 0;
      gWriteBeside = run;
      const std::string reply = call(tool, arguments);
      // Switched off at once, or the next search could trigger a write of its own.
      gWriteBeside = -1;
      EXPECT_NE(reply.find(R"("isError":false)"), std::string::npos) << tool << reply;
      // Runs are numbered from 0, so a call that made three of them has been tried with 0, 1 and
      // 2. At 3 no run matched, nothing was written beside it, and the loop is done.
      if (gRuns <= run) break;
      EXPECT_EQ(foundElsewhere(), gWrittenBeside) << tool << " run " << run;
    }
    // Between two calls.
    ASSERT_TRUE(runQueryScript(*engine_, "brain",
                               fmt::format("g.addV('Root').property('name', 'elsewhere {}')", gWrittenBeside++), false)
                    .has_value());
    // The foreign write is now older than this call. The call's own writes must not make the
    // catalogue pass for current and so hide that memory.
    call(tool, arguments);
    EXPECT_EQ(foundElsewhere(), gWrittenBeside) << tool << " between calls";
  }
}

// A write is reported as one whichever hook it went through: note_add
// writes its note through the query hook, to read the new note back.
TEST_F(RequestHandlerTest, ReportsWritesThroughTheQueryHookAsWrites) {
  // Only the hook that reads an answer back can give the new note's id, so the report has to judge
  // the script and not the hook.
  const std::string added = call("note_add", R"({"text":"check the gate"})");
  ASSERT_NE(added.find("\"isError\":false"), std::string::npos) << added;
  std::size_t writes = 0, reads = 0;
  for (const Report& report : gReports) {
    EXPECT_EQ(report.tool, "note_add");
    (report.writes ? writes : reads) += 1;
  }
  // The note and its links go in as a single write; the number of reads around it is left open.
  EXPECT_EQ(writes, 1u);
  gReports.clear();
  call("note_list", "{}");
  // Without this an empty list would pass the loop below unchecked.
  ASSERT_FALSE(gReports.empty());
  for (const Report& report : gReports) EXPECT_FALSE(report.writes) << report.script;
}

// Results too large for one answer end at a result, parse, and page on
// with offset.
TEST_F(RequestHandlerTest, QuerySourcePagesResultsTooLargeForOneAnswer) {
  std::string query = "g.inject(";
  // Thirty strings of some 40,000 characters make about 1.2 million, too much for one answer. Each
  // starts with its own number.
  for (int i = 0; i < 30; ++i) query += fmt::format("{}'{}{}'", i ? ", " : "", i, std::string(40000, 'x'));
  query += ')';
  std::size_t seen = 0, pages = 0;
  std::set<std::string> distinct;
  // The offset is passed on as JSON just as the answer gave it, and null ends the loop. The limit
  // of five pages stops the test if the offset does not advance.
  for (Json offset = 0; !offset.is_null() && pages < 5; ++pages) {
    const Json arguments = {{"database", "people"}, {"query", query}, {"offset", offset}};
    auto reply = readJson(call("query_source", jsonText(arguments)));
    ASSERT_TRUE(reply.has_value());
    auto answer = readJson((*reply)["result"]["content"][0]["text"].get<std::string>());
    ASSERT_TRUE(answer.has_value()) << "page " << pages;
    // The total covers the whole result on every page, not just the part shown.
    EXPECT_EQ((*answer)["total"], 30);
    for (const Json& result : (*answer)["results"]) {
      // Two characters tell all thirty apart: "0x" to "9x", then "10" to "29". A failed insert
      // means a result was given twice.
      EXPECT_TRUE(distinct.insert(result.get<std::string>().substr(0, 2)).second);
    }
    seen += (*answer)["results"].size();
    if (!(*answer)["next_offset"].is_null()) {
      EXPECT_TRUE(answer->contains("more"));
    }
    offset = (*answer)["next_offset"];
  }
  // Together with the distinct check above, this shows that no result was lost or repeated at the
  // page break.
  EXPECT_EQ(seen, 30u);
  EXPECT_EQ(pages, 2u);
}

// A result larger than one answer alone is named and skipped: the page
// before it ends there, the page at it is empty and parses, and the next
// one goes on past it.
TEST_F(RequestHandlerTest, QuerySourceSkipsAResultLargerThanOneAnswer) {
  // The middle string alone is 1000 bytes over the limit of an answer, with a small neighbour on
  // each side.
  const std::string query = fmt::format("g.inject('a', '{}', 'b')", std::string(kToolAnswerBytes + 1000, 'x'));
  struct Case {
    int offset;
    std::size_t results;
    Json next;
    std::string_view more;
  };
  // From 0 the page holds 'a' and stops before the large item, with 1 as next offset. From 1 it is
  // empty but still moves on to 2. From 2 it holds 'b' and ends with null.
  const Case kCases[] = {
      {0, 1, 1, "Only 1 results fit"},
      {1, 0, 2, "The item at offset 1 alone is larger than one answer; ask for less of it, or skip past it with offset 2."},
      {2, 1, nullptr, ""},
  };
  for (const Case& c : kCases) {
    const Json arguments = {{"database", "people"}, {"query", query}, {"offset", c.offset}};
    auto reply = readJson(call("query_source", jsonText(arguments)));
    ASSERT_TRUE(reply.has_value());
    auto answer = readJson((*reply)["result"]["content"][0]["text"].get<std::string>());
    ASSERT_TRUE(answer.has_value()) << c.offset;
    EXPECT_EQ((*answer)["results"].size(), c.results) << c.offset;
    EXPECT_EQ((*answer)["next_offset"], c.next) << c.offset;
    // Only the beginning of the message is compared, up to the length of the expected text; an
    // answer without the field counts as an empty one.
    EXPECT_EQ(answer->value("more", "").substr(0, c.more.size()), c.more) << c.offset;
  }
}

TEST_F(RequestHandlerTest, ReportsToolNamesCutOnCharacterBoundaries) {
  // 63 letters and a two-byte letter: 65 bytes, cut to the 63 letters.
  const std::string name = std::string(63, 'q') + "\xC3\xA9";
  handle(fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"{}","arguments":{{}}}}}})", name));
  // The name is held only while a request runs and is empty again afterwards, also when the tool
  // was unknown.
  EXPECT_EQ(currentToolName(), "");
  call("query_source", R"J({"database":"people","query":"g.V().count()"})J");
  // The single report is that of query_source; the unknown tool ran no script.
  ASSERT_EQ(gReports.size(), 1u);
  EXPECT_EQ(currentToolName(), "");
}

TEST_F(RequestHandlerTest, MemoryServerTools) {
  struct ToolCase {
    std::string_view tool;
    std::string_view arguments;
    std::string_view answer;
  };
  // All of these run without the desktop layer, so memory_share and memory_fetch speak of the
  // central server here. The solver's file commands are refused in any letter case, after blanks,
  // and between bars, since SMT-LIB reads |include| and include as the same symbol. The space
  // after "error": is part of the memory tools' answers and absent from the note tools', and the
  // comparison is exact.
  const ToolCase kCases[] = {
      {"memory_query", R"J({"query":"g.V().drop()"})J", "{\"error\": \"memory_query is currently disabled\"}"},
      {"memory_share", "{}", "{\"error\": \"No central server configured; start with --central tcp://host:port\"}"},
      {"memory_fetch", "{}", "{\"error\": \"No central server configured; start with --central tcp://host:port\"}"},
      {"memory_edges", "{}", "{\"error\": \"Missing 'name' argument\"}"},
      {"memory_edges", R"({"name":1})", "{\"error\": \"'name' must be a string\"}"},
      {"memory_edges", R"({"name":"a","direction":"sideways"})", "{\"error\": \"'direction' must be out, in or both\"}"},
      {"memory_search", "{}", "{\"error\": \"Missing 'query' argument\"}"},
      {"logic_prove", "{}", "{\"error\": \"Missing 'script' argument\"}"},
      {"logic_prove", R"({"script":5})", "{\"error\": \"'script' must be a string\"}"},
      {"logic_prove", R"J({"script":"(include \"/etc/passwd\")"})J",
       "{\"error\": \"Scripts may not use include, output channels or file options\"}"},
      {"logic_prove", R"J({"script":"(set-option :regular-output-channel \"x.txt\")(check-sat)"})J",
       "{\"error\": \"Scripts may not use include, output channels or file options\"}"},
      {"logic_prove", R"J({"script":"(set-option :trace_file_name \"x\")(check-sat)"})J",
       "{\"error\": \"Scripts may not use include, output channels or file options\"}"},
      {"logic_prove", R"J({"script":"(set-option :proof.log \"x\")(check-sat)"})J",
       "{\"error\": \"Scripts may not use include, output channels or file options\"}"},
      {"logic_prove", R"J({"script":"( INCLUDE \"x\")"})J",
       "{\"error\": \"Scripts may not use include, output channels or file options\"}"},
      {"logic_prove", R"J({"script":"(|include| \"/etc/passwd\")"})J",
       "{\"error\": \"Scripts may not use include, output channels or file options\"}"},
      {"logic_prove", R"J({"script":"( |InClude| \"x\")"})J",
       "{\"error\": \"Scripts may not use include, output channels or file options\"}"},
      {"logic_prove", R"J({"script":"(set-option :|trace_file_name| \"x\")(check-sat)"})J",
       "{\"error\": \"Scripts may not use include, output channels or file options\"}"},
      {"logic_prove", R"J({"script":"(set-option |:regular-output-channel| \"x.txt\")(check-sat)"})J",
       "{\"error\": \"Scripts may not use include, output channels or file options\"}"},
      {"note_add", "{}", "{\"error\":\"Missing 'text' argument\"}"},
      {"note_list", R"({"status":"Open"})", "{\"error\":\"'status' must be open, done or all\"}"},
      {"memory_save", R"({"name":"a\u0000b","type":"t"})", "{\"error\": \"Arguments must not contain NUL bytes\"}"},
  };
  for (const ToolCase& c : kCases) {
    EXPECT_EQ(call(c.tool, c.arguments, false), toolResult(c.answer, true)) << c.tool << " " << c.arguments;
  }
  // Nothing ran on the brain database.
  EXPECT_TRUE(gReports.empty());
}

TEST_F(RequestHandlerTest, LogicProveRunsTheSolverOutsideTheDesktop) {
  // Looks for the solver at this one path and skips the test where it is not installed.
  if (!std::filesystem::exists("/usr/bin/z3")) GTEST_SKIP() << "z3 is not installed";
  // The solver's output is passed on as plain text with its line end, not wrapped in JSON.
  EXPECT_EQ(call("logic_prove", R"J({"script":"(declare-const x Int)(assert (> x 1))(check-sat)"})J", false),
            toolResult("sat\n", false));
  // The letters of a file option inside a name, a string or a comment are
  // no file option.
  const Json script = {{"script", "; include a file\n(declare-const profile Int)(declare-const |file| Int)"
                                  "(assert (> profile |file|))(echo \"include\")(check-sat)"}};
  // Here "include" stands in a comment and in an echoed string, and "file" inside profile and as a
  // quoted name. The script must run, print the echo and then find that profile can be greater
  // than file.
  EXPECT_EQ(call("logic_prove", jsonText(script), false),
            toolResult("include\nsat\n", false));
}

TEST_F(RequestHandlerTest, WriteHookRefusesReadOnlyContextsAndNamesFailuresGraphError) {
  // Refused before anything reaches the engine, so no activity is reported either.
  EXPECT_EQ(kEngineHooks.execute(sourceContext_, "people", "g.addV('person')"), fail(Error::ReadOnlySession));
  EXPECT_TRUE(gReports.empty());
  // The script does not parse, yet the hook gives the general GraphError and not the parser's own
  // error. The failed attempt is still reported as a write.
  EXPECT_EQ(kEngineHooks.execute(brainContext_, "brain", "g.V(("), fail(Error::GraphError));
  ASSERT_EQ(gReports.size(), 1u);
  // The hook is called directly, outside any request, so there is no tool name to report.
  EXPECT_EQ(gReports[0].tool, "");
  EXPECT_TRUE(gReports[0].writes);
  EXPECT_TRUE(kEngineHooks.execute(brainContext_, "brain", "g.addV('Root')").has_value());
  // Exactly one vertex: the good script wrote and the broken one before it left nothing.
  EXPECT_EQ(runQueryScript(*engine_, "brain", "g.V().count()", true), std::string("1"));
}

TEST_F(RequestHandlerTest, FallbackAnswers) {
  // The fallback reads the body again to choose the form of its answer. An unreadable body or one
  // that is no object gets a protocol error with a null id, and the given error is not mentioned.
  EXPECT_EQ(handleHttpJsonRpc("{", Error::OutOfMemory),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  EXPECT_EQ(handleHttpJsonRpc("[]", Error::OutOfMemory),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})");
  EXPECT_EQ(handleHttpJsonRpc(R"({"jsonrpc":"2.0","method":"tools/call"})", Error::OutOfMemory), "");
  // A failed tools/call becomes a tool result marked as an error and carrying the error's name,
  // while other methods get a -32603 protocol error. A body without an id gets an empty string, as
  // the check above shows.
  EXPECT_EQ(handleHttpJsonRpc(R"({"jsonrpc":"2.0","id":3,"method":"tools/call"})", Error::GraphError),
            writeToolResult(3, R"({"error":"GraphError"})", true));
  EXPECT_EQ(handleHttpJsonRpc(R"({"jsonrpc":"2.0","id":"x","method":"tools/list"})", Error::OutOfMemory),
            R"({"jsonrpc":"2.0","id":"x","error":{"code":-32603,"message":"OutOfMemory"}})");
}

}  // namespace
}  // namespace ostrel
