// Replies that say what was stored, at the edges of what the tools take:
// a relation given twice in one batch, a relation related again, an empty
// body in a batch, and numbers outside the range a tool describes. Each
// call goes through tools/call over the assistant server's HTTP transport,
// and its reply is set beside what the brain holds afterwards.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "engine/assistant/memory_store.h"
#include "engine/documents/document_json.h"
#include "engine/host/include/ostreldb.h"
#include "tests/engine/assistant/tool_call_fixture.h"

namespace ostrel {
namespace {

using MemoryRepliesHttpTest = test::ToolCallTest;

// One call, the reply it gets (the "message", or the "error" when
// `refused`), and what a read-back of the brain shows after it.
struct Case {
  std::string_view tool;
  std::string_view arguments;
  std::string reply;
  bool refused;
  std::string readBack;  // a script on the brain
  std::string stored;    // its answer, as JSON
};

std::string base64Body(std::string_view body) { return fmt::format(R"(["{}"])", encodeBase64(body)); }

TEST_F(MemoryRepliesHttpTest, RepliesSayWhatTheBrainHolds) {
  ASSERT_FALSE(call("memory_save", {{"name", "a"}, {"type", "Note"}, {"body", "old a"}}).second);
  ASSERT_FALSE(call("memory_save", {{"name", "b"}, {"type", "Note"}, {"body", "old b"}}).second);
  // Each property of an edge as the engine's valueMap() lists it.
  const std::string knows = "g.V().has('name', 'a').outE('knows').valueMap()";
  const Case kCases[] = {
      // The same relation twice in one batch: one edge, created once, with
      // the last entry's properties, and the answer says so.
      {"memory_save_batch",
       R"({"entities":[],"relations":[{"source":"a","target":"b","relation":"knows","properties":{"weight":2,"note":"first"}},)"
       R"({"source":"a","target":"b","relation":"knows","properties":{"weight":5}}]})",
       "0 of 0 entities saved, 1 of 2 relations created; the same relation given more than once, so the last entry of "
       "each replaced the earlier ones: 'a' -knows-> 'b' (2 times) (1 relation stored).",
       false, knows, R"([{"weight":[5]}])"},
      // Relating a related pair again replaces the edge with one of the
      // properties given, and says what went.
      {"memory_relate", R"({"source":"a","target":"b","relation":"knows","properties":{"weight":2,"note":"met twice"}})",
       "Relationship updated: it already existed, and its properties were replaced by those given.", false, knows,
       R"([{"weight":[2],"note":["met twice"]}])"},
      {"memory_relate", R"({"source":"a","target":"b","relation":"knows","properties":{"weight":5}})",
       "Relationship updated: it already existed, and its properties were replaced by those given; not given again, "
       "so dropped: 'note'.",
       false, knows, R"([{"weight":[5]}])"},
      {"memory_relate", R"({"source":"a","target":"b","relation":"knows"})",
       "Relationship updated: it already existed, and its properties were replaced by those given; 'weight' was not "
       "given, so it is 1.0 again (it was 5).",
       false, knows, R"([{"weight":[1]}])"},
      {"memory_relate", R"({"source":"b","target":"a","relation":"knows"})", "Relationship created.", false,
       "g.E().hasLabel('knows').count()", "2"},
      // A batch relating a related pair replaces it too, and says so: the
      // relation was updated, not created.
      {"memory_save_batch",
       R"({"entities":[],"relations":[{"source":"a","target":"b","relation":"knows","properties":{"weight":3}},)"
       R"({"source":"a","target":"b","relation":"likes"}]})",
       "0 of 0 entities saved, 1 of 2 relations created, 1 updated; 'a' -knows-> 'b' already existed, so it was "
       "replaced with the properties given.",
       false, "g.V().has('name', 'a').outE().order().by(label).project('l', 'w').by(label).by(values('weight'))",
       R"([{"l":"knows","w":3},{"l":"likes","w":1.0}])"},
      // Given twice as well: the first entry replaced what stood, the last
      // the first. Both relations stood before, so none was created.
      {"memory_save_batch",
       R"({"entities":[],"relations":[{"source":"a","target":"b","relation":"likes","properties":{"weight":4}},)"
       R"({"source":"a","target":"b","relation":"likes","properties":{"weight":6}},)"
       R"({"source":"b","target":"a","relation":"knows"}]})",
       "0 of 0 entities saved, 0 of 3 relations created, 2 updated; 'a' -likes-> 'b', 'b' -knows-> 'a' already "
       "existed, so they were replaced with the properties given; the same relation given more than once, so the "
       "last entry of each replaced the earlier ones: 'a' -likes-> 'b' (2 times) (2 relations stored).",
       false, "g.V().has('name', 'a').outE('likes').values('weight').fold()", "[6]"},
      // An empty body in a batch keeps the stored body, as memory_save does.
      {"memory_save_batch", R"({"entities":[{"name":"a","type":"Note","body":""}]})",
       "1 of 1 entities saved; the empty body of 'a' was not stored, so its body stays as it was.", false,
       "g.V().has('name', 'a').values('body')", base64Body("old a")},
      {"memory_save_batch",
       R"({"entities":[{"name":"a","type":"Note","body":""},{"name":"b","type":"Note","body":""},)"
       R"({"name":"c","type":"Note","body":"new c"}]})",
       "3 of 3 entities saved; the empty bodies of 'a', 'b' were not stored, so their bodies stay as they were.", false,
       "g.V().has('name', 'b').values('body')", base64Body("old b")},
      // A later entry with a body replaces it: nothing was kept.
      {"memory_save_batch",
       R"({"entities":[{"name":"a","type":"Note","body":""},{"name":"a","type":"Note","body":"new a"}]})",
       "2 of 2 entities saved; named more than once, so the last entry of each replaced the earlier ones: 'a' (2 "
       "times) (1 memories written).",
       false, "g.V().has('name', 'a').values('body')", base64Body("new a")},
      // Names that hold quotes and backslashes stay JSON in the answer.
      {"memory_save_batch",
       R"({"entities":[{"name":"say \"hi\" \\ now","type":"T"}],"relations":[)"
       R"({"source":"say \"hi\" \\ now","target":"a","relation":"greets"},)"
       R"({"source":"say \"hi\" \\ now","target":"a","relation":"greets"},)"
       R"({"source":"say \"hi\" \\ now","target":"a","relation":"greets"},)"
       R"({"source":"a","target":"b","relation":"greets"}]})",
       "1 of 1 entities saved, 2 of 4 relations created; the same relation given more than once, so the last entry of "
       "each replaced the earlier ones: 'say \"hi\" \\ now' -greets-> 'a' (3 times) (2 relations stored).",
       false, "g.E().hasLabel('greets').count()", "2"},
      // Numbers outside the range a tool describes are refused by name, as
      // memory_hottest refuses n 0.
      {"memory_hottest", R"({"n":0})", "'n' must be an integer of at least 1", true,
       "g.V().hasLabel('Root').count()", "4"},
      {"note_list", R"({"limit":0})", "'limit' must be an integer from 1 to 200", true,
       "g.V().hasLabel('Note').count()", "2"},
      {"note_list", R"({"limit":-1})", "'limit' must be an integer from 1 to 200", true,
       "g.V().hasLabel('Note').count()", "2"},
      {"note_list", R"({"limit":201})", "'limit' must be an integer from 1 to 200", true,
       "g.V().hasLabel('Note').count()", "2"},
      {"rag_search", R"({"query":"garden","limit":0})", "'limit' must be an integer from 1 to 20", true,
       "g.V().hasLabel('Concept').count()", "0"},
      {"rag_search", R"({"query":"garden","limit":-1})", "'limit' must be an integer from 1 to 20", true,
       "g.V().hasLabel('Concept').count()", "0"},
      {"rag_search", R"({"query":"garden","limit":21})", "'limit' must be an integer from 1 to 20", true,
       "g.V().hasLabel('Concept').count()", "0"},
      {"rag_search", R"({"query":"garden","limit":1000})", "'limit' must be an integer from 1 to 20", true,
       "g.V().hasLabel('Concept').count()", "0"},
      {"rag_read_sections", R"({"path":"guide.md","count":0})", "'count' must be an integer from 1 to 20", true,
       "g.V().hasLabel('Document').count()", "0"},
      {"rag_read_sections", R"({"path":"guide.md","count":21})", "'count' must be an integer from 1 to 20", true,
       "g.V().hasLabel('Document').count()", "0"},
      {"rag_read_sections", R"({"path":"guide.md","from":-1})", "'from' must be an integer of at least 0", true,
       "g.V().hasLabel('Document').count()", "0"},
      {"memory_edges", R"({"name":"a","limit":0})", "'limit' must be an integer from 1 to 1000", true,
       "g.V().has('name', 'a').bothE().count()", "5"},
  };
  ASSERT_FALSE(call("note_add", {{"text", "first"}}).second);
  ASSERT_FALSE(call("note_add", {{"text", "second"}}).second);
  for (const Case& c : kCases) {
    auto [answer, isError] = call(c.tool, readJson(c.arguments).value());
    EXPECT_EQ(isError, c.refused) << c.tool << " " << c.arguments << ": " << jsonText(answer);
    EXPECT_EQ(answer[c.refused ? "error" : "message"], c.reply) << c.tool << " " << c.arguments;
    EXPECT_EQ(readBack(c.readBack), readJson(c.stored).value()) << c.tool << " " << c.arguments << ": " << c.readBack;
  }
  // Many relations that stood are counted, not named; the batch that
  // first made them (with their endpoints) created them all.
  std::string entities, relations;
  for (int i = 0; i < 11; ++i) {
    entities += fmt::format(R"({}{{"name":"m{}","type":"T"}})", i == 0 ? "" : ",", i);
    relations += fmt::format(R"({}{{"source":"a","target":"m{}","relation":"links"}})", i == 0 ? "" : ",", i);
  }
  const Json made = readJson(fmt::format(R"({{"entities":[{}],"relations":[{}]}})", entities, relations)).value();
  EXPECT_EQ(call("memory_save_batch", made).first["message"], "11 of 11 entities saved, 11 of 11 relations created.");
  const Json again = readJson(fmt::format(R"({{"entities":[],"relations":[{}]}})", relations)).value();
  EXPECT_EQ(call("memory_save_batch", again).first["message"],
            "0 of 0 entities saved, 0 of 11 relations created, 11 updated; 11 relations already existed, so they "
            "were replaced with the properties given.");
  EXPECT_EQ(readBack("g.V().has('name', 'a').outE('links').count()"), 11);

  // Inside the ranges, the same tools answer.
  EXPECT_EQ(call("note_list", {{"limit", 1}}).first["count"], 1);
  EXPECT_EQ(call("note_list", {{"limit", 200}}).first["count"], 2);
  EXPECT_FALSE(call("rag_search", {{"query", "garden"}, {"limit", 1}}).second);
  EXPECT_FALSE(call("rag_search", {{"query", "garden"}, {"limit", 20}}).second);
}

// memory_relate over a pair the engine already relates, however it came
// to: the reply names what the old edges held and the new one does not.
TEST_F(MemoryRepliesHttpTest, RelatingAgainNamesWhatWentAndWhatWeightsWere) {
  ASSERT_FALSE(call("memory_save", {{"name", "a"}, {"type", "Note"}}).second);
  ASSERT_FALSE(call("memory_save", {{"name", "b"}, {"type", "Note"}}).second);
  struct Relating {
    std::string_view edges;  // the edges a -<relation>-> b before, as property steps
    std::string_view arguments;
    std::string reply;
    std::string stored;  // the edges' property maps after
  };
  const Relating kCases[] = {
      // Two edges of other weights, one with a note.
      {".property('weight', 2).property('note', 'n')|.property('weight', 3)", R"({"relation":"r1"})",
       "Relationship updated: 2 such relationships existed and are now one, with the properties given; not given "
       "again, so dropped: 'note'; 'weight' was not given, so it is 1.0 again (they were 2 and 3).",
       R"([{"weight":1.0}])"},
      // One of them already 1.
      {".property('weight', 1.0)|.property('weight', 0.5)", R"({"relation":"r2"})",
       "Relationship updated: 2 such relationships existed and are now one, with the properties given; 'weight' was "
       "not given, so it is 1.0 again (they were 1 and 0.5).",
       R"([{"weight":1.0}])"},
      // Both 1: nothing went.
      {".property('weight', 1.0)|.property('weight', 1)", R"({"relation":"r3","properties":{"note":"x"}})",
       "Relationship updated: 2 such relationships existed and are now one, with the properties given.",
       R"([{"weight":1.0,"note":"x"}])"},
      // An edge with no property at all, not even a weight.
      {"", R"({"relation":"r4","properties":{"note":"x"}})",
       "Relationship updated: it already existed, and its properties were replaced by those given.",
       R"([{"weight":1.0,"note":"x"}])"},
      // A weight given keeps nothing else; a key the tools never write is
      // named too.
      {".property('weight', 7).property('timestamp', 5).property('kind', 'k')",
       R"({"relation":"r5","properties":{"weight":7}})",
       "Relationship updated: it already existed, and its properties were replaced by those given; not given again, "
       "so dropped: 'timestamp', 'kind'.",
       R"([{"weight":7}])"},
  };
  for (const Relating& c : kCases) {
    const Json arguments = readJson(c.arguments).value();
    const std::string relation = arguments["relation"];
    std::string_view edges = c.edges;
    while (true) {
      const std::size_t bar = edges.find('|');
      readBack(fmt::format("g.V().has('name', 'a').addE('{}').to(V().has('name', 'b')){}", relation,
                           edges.substr(0, bar)));
      if (bar == std::string_view::npos) break;
      edges.remove_prefix(bar + 1);
    }
    Json given = arguments;
    given["source"] = "a";
    given["target"] = "b";
    auto [answer, isError] = call("memory_relate", given);
    EXPECT_FALSE(isError) << c.arguments;
    EXPECT_EQ(answer["message"], c.reply) << c.arguments;
    EXPECT_EQ(readBack(fmt::format("g.V().has('name', 'a').outE('{}').valueMap().by(unfold())", relation)),
              readJson(c.stored).value())
        << c.arguments;
  }
}

}  // namespace
}  // namespace ostrel
