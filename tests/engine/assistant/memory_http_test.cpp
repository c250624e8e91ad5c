// The memory tools through tools/call over the assistant server's HTTP
// transport, on loopback.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <set>
#include <vector>

#include "engine/documents/document_json.h"
#include "engine/host/include/ostreldb.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"
#include "tests/engine/assistant/tool_call_fixture.h"

namespace ostrel {
namespace {

using MemoryHttpTest = test::ToolCallTest;

TEST_F(MemoryHttpTest, SaveSearchContextListHottestRoundTrip) {
  std::string big(2u << 20, 'z');
  for (std::size_t i = 0; i < big.size(); i += 4099) big[i] = '\n';
  big.replace(100, 14, " 日本語 \"'");
  const std::string quoted = "O'Brien ünï";

  auto saved = call("memory_save", {{"name", "big note"}, {"type", "Doc"}, {"body", big}});
  EXPECT_EQ(jsonText(saved.first), R"({"message":"Entity saved."})");
  EXPECT_FALSE(saved.second);
  saved = call("memory_save", {{"name", quoted}, {"type", "Person"}, {"body", "hello"}});
  EXPECT_FALSE(saved.second);
  EXPECT_FALSE(call("memory_relate", {{"source", quoted}, {"target", "big note"}, {"relation", "wrote"}}).second);

  // Found by a word of the name, and by a word of the body, with previews.
  auto [found, searchError] = call("memory_search", {{"query", "BIG"}});
  EXPECT_FALSE(searchError);
  ASSERT_EQ(found["results"].size(), 1u);
  EXPECT_EQ(found["results"][0]["name"], "big note");
  EXPECT_LT(found["results"][0]["preview"].get<std::string>().size(), 300u);
  auto [byBody, byBodyError] = call("memory_search", {{"query", "日本語"}});
  EXPECT_FALSE(byBodyError);
  ASSERT_EQ(byBody["results"].size(), 1u);
  EXPECT_EQ(byBody["results"][0]["match"], "text");

  auto [context, contextError] = call("memory_context", {{"name", quoted}});
  EXPECT_FALSE(contextError);
  EXPECT_EQ(context["entity"]["name"], quoted);
  EXPECT_EQ(context["entity"]["type"], "Person");
  EXPECT_EQ(context["entity"]["body"], "hello");
  ASSERT_EQ(context["edges"].size(), 1u);
  EXPECT_EQ(context["edges"][0]["relation"], "wrote");
  EXPECT_EQ(context["edges"][0]["name"], "big note");
  ASSERT_EQ(context["neighbors"].size(), 1u);
  EXPECT_EQ(context["neighbors"][0]["name"], "big note");

  // The big body comes in parts that join to the whole.
  std::string joined;
  Json offset = 0;
  for (int part = 0; part < 20 && !offset.is_null(); ++part) {
    auto [piece, pieceError] = call("memory_context", {{"name", "big note"}, {"body_offset", offset}});
    ASSERT_FALSE(pieceError);
    EXPECT_EQ(piece["entity"]["body_bytes"], big.size());
    joined += piece["entity"]["body"].get<std::string>();
    offset = piece["entity"]["body_next_offset"];
  }
  EXPECT_TRUE(joined == big);

  auto [listed, listError] = call("memory_list", {{"type", "Person"}});
  EXPECT_FALSE(listError);
  ASSERT_EQ(listed["results"].size(), 1u);
  EXPECT_EQ(listed["results"][0]["preview"], "hello");

  // The context reads counted: the quoted entity is the hottest.
  auto [hottest, hottestError] = call("memory_hottest", {{"n", 1}});
  EXPECT_FALSE(hottestError);
  ASSERT_EQ(hottest["results"].size(), 1u);
  EXPECT_EQ(hottest["results"][0]["name"], "big note");

  auto refused = call("memory_relate", {{"source", quoted}, {"target", "big note"}, {"relation", "CONTINUES"}});
  EXPECT_TRUE(refused.second);
  EXPECT_EQ(call("memory_forget", {{"name", "big note"}}).first["message"], "Entity forgotten.");
  EXPECT_EQ(call("memory_list", Json::object()).first["results"].size(), 1u);

  // The C readers see the same memory.
  char* text = ostreldb_memory_search(engine_, "brain", "brien");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(readJson(text)->at("results")[0]["body"][0], "hello");
  ostreldb_free(text);
}

// Body leaves that no memory links, as a save or a forget cut short by a
// kill left them, go when the server starts again; a forget takes its
// memory's body with it.
TEST_F(MemoryHttpTest, BodyLeavesNoMemoryLinksGoAtTheNextStart) {
  auto leaves = [&] {
    char* answer = ostreldb_query(engine_, "brain", "g.V().hasLabel('_rope_leaf').count()");
    std::string text = answer != nullptr ? answer : "(failed)";
    ostreldb_free(answer);
    return text;
  };
  std::string body(9000, 'b');  // three chunks: two leaves
  body.replace(4500, 6, "middle");
  ASSERT_FALSE(call("memory_save", {{"name", "kept"}, {"type", "Note"}, {"body", body}}).second);
  ASSERT_FALSE(call("memory_save", {{"name", "gone"}, {"type", "Note"}, {"body", body}}).second);
  EXPECT_EQ(leaves(), "4");
  EXPECT_EQ(call("memory_forget", {{"name", "gone"}}).first["message"], "Entity forgotten.");
  EXPECT_EQ(leaves(), "2");

  // A new chain written but never linked, and an old chain its Root had
  // already let go of.
  ASSERT_TRUE(ostreldb_execute(engine_, "brain",
                               "g.addV('_rope_leaf').property('body', 'QUFB')"
                               ".addE('CONTINUES').to(addV('_rope_leaf').property('body', 'QkJC'))"
                               ".inV().addE('CONTINUES').to(addV('_rope_leaf').property('body', 'Q0ND'))"));
  ASSERT_TRUE(ostreldb_execute(engine_, "brain", "g.addV('_rope_leaf').property('body', 'REVF')"));
  EXPECT_EQ(leaves(), "6");

  ASSERT_TRUE(ostreldb_mcp_stop(engine_));
  ASSERT_EQ(ostreldb_mcp_start(engine_, "brain", "", "", port_, kToken), 0);
  // The server answers its first request once the leaves are gone.
  auto [context, contextError] = call("memory_context", {{"name", "kept"}, {"body_offset", 0}});
  ASSERT_FALSE(contextError);
  EXPECT_EQ(context["entity"]["body"], body);
  EXPECT_EQ(leaves(), "2");

  // A save over the body replaces its leaves in the same run.
  ASSERT_FALSE(call("memory_save", {{"name", "kept"}, {"type", "Note"}, {"body", std::string(5000, 'c')}}).second);
  EXPECT_EQ(leaves(), "1");
}

// The listings answer from what the server keeps of the memories; a write
// the tools did not make (here straight through the engine) is seen by the
// next read all the same.
TEST_F(MemoryHttpTest, ReadsSeeWritesMadeOutsideTheTools) {
  auto names = [&](std::string_view tool, const Json& arguments) {
    auto [answer, isError] = call(tool, arguments);
    EXPECT_FALSE(isError) << jsonText(answer);
    std::vector<std::string> found;
    for (const Json& result : answer["results"]) found.push_back(result["name"]);
    return found;
  };
  ASSERT_FALSE(call("memory_save", {{"name", "alpha"}, {"type", "Note"}, {"body", "harbour crane"}}).second);
  EXPECT_EQ(names("memory_list", Json::object()), std::vector<std::string>{"alpha"});
  EXPECT_EQ(names("memory_search", {{"query", "crane"}}), std::vector<std::string>{"alpha"});

  // "beta" (body "lantern crane", base64) and a new body for "alpha".
  ASSERT_TRUE(ostreldb_execute(engine_, "brain",
                               "g.addV('Root').property('name', 'beta').property('type', 'Note')"
                               ".property('body', 'bGFudGVybiBjcmFuZQ==').property('chunk_count', 1)"
                               ".property('access_count', 9).property('last_accessed', 1)"));
  ASSERT_TRUE(ostreldb_execute(engine_, "brain",
                               "g.V().has('name', 'alpha').property('body', 'cXVheQ==')"));  // "quay"
  EXPECT_EQ(names("memory_list", Json::object()), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(names("memory_search", {{"query", "crane"}}), std::vector<std::string>{"beta"});
  EXPECT_EQ(names("memory_search", {{"query", "quay"}}), std::vector<std::string>{"alpha"});
  EXPECT_EQ(names("memory_list", {{"type", "Note"}, {"offset", 1}}), std::vector<std::string>{"beta"});

  // The tools' own writes are read back at once.
  ASSERT_FALSE(call("memory_save", {{"name", "gamma"}, {"type", "Idea"}, {"body", "crane again"}}).second);
  EXPECT_EQ(names("memory_search", {{"query", "crane"}}), (std::vector<std::string>{"beta", "gamma"}));
  EXPECT_EQ(names("memory_list", {{"type", "Idea"}}), std::vector<std::string>{"gamma"});
  ASSERT_FALSE(call("memory_forget", {{"name", "beta"}}).second);
  EXPECT_EQ(names("memory_search", {{"query", "crane"}}), std::vector<std::string>{"gamma"});
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(call("memory_context", {{"name", "alpha"}}).second);
  EXPECT_EQ(names("memory_hottest", {{"n", 1}}), std::vector<std::string>{"alpha"});
}

// memory_context counts every read: memory_hottest shows the counts at
// once, also after something else wrote to the brain; the brain itself
// holds them after the next save and after the server stops.
TEST_F(MemoryHttpTest, ContextReadsAreCountedInTheBrain) {
  auto stored = [&](std::string_view name) -> Json {
    char* answer = ostreldb_query(engine_, "brain",
                                  fmt::format("g.V().has('name', '{}').values('access_count')", name).c_str());
    EXPECT_NE(answer, nullptr);
    Json values = answer != nullptr ? readJson(answer).value_or(Json()) : Json();
    ostreldb_free(answer);
    return values;
  };
  auto hottest = [&](std::string_view name) -> Json {
    const Json answer = call("memory_hottest", {{"n", 10}}).first;
    for (const Json& result : answer["results"]) {
      if (result["name"] == name) return result["access_count"];
    }
    return Json();
  };
  auto read = [&](std::string_view name, int times) {
    for (int i = 0; i < times; ++i) ASSERT_FALSE(call("memory_context", {{"name", name}}).second) << name;
  };
  ASSERT_FALSE(call("memory_save", {{"name", "alpha"}, {"type", "Note"}, {"body", "a"}}).second);  // counts one
  read("alpha", 3);
  EXPECT_EQ(hottest("alpha"), 4);
  ASSERT_FALSE(call("memory_save", {{"name", "beta"}, {"type", "Note"}, {"body", "b"}}).second);
  EXPECT_EQ(stored("alpha"), Json::array({4}));
  EXPECT_EQ(stored("beta"), Json::array({1}));

  read("beta", 2);
  ASSERT_TRUE(ostreldb_execute(engine_, "brain", "g.addV('Place').property('name', 'quay')"));
  EXPECT_EQ(hottest("beta"), 3);
  read("alpha", 1);
  EXPECT_EQ(hottest("alpha"), 5);
  ASSERT_TRUE(ostreldb_mcp_stop(engine_));
  EXPECT_EQ(stored("alpha"), Json::array({5}));
  EXPECT_EQ(stored("beta"), Json::array({3}));
}

// memory_context reads a memory's body, type, neighbours and edges, in
// both directions, also where a Root at the far end was written by someone
// else (no type) or two Roots share one name.
TEST_F(MemoryHttpTest, ContextShowsEdgesBothWays) {
  ASSERT_FALSE(call("memory_save", {{"name", "anchor"}, {"type", "Thing"}, {"body", "heavy"}}).second);
  ASSERT_FALSE(call("memory_save", {{"name", "boat"}, {"type", "Vessel"}, {"body", "small"}}).second);
  ASSERT_FALSE(call("memory_save", {{"name", "chain"}, {"type", "Thing"}}).second);
  ASSERT_FALSE(call("memory_relate", {{"source", "boat"}, {"target", "anchor"}, {"relation", "carries"},
                                      {"properties", {{"weight", 2}}}}).second);
  ASSERT_FALSE(call("memory_relate", {{"source", "anchor"}, {"target", "chain"}, {"relation", "holds"}}).second);
  ASSERT_TRUE(ostreldb_execute(engine_, "brain",
                               "g.addV('Root').property('name', 'buoy').as('b').V().has('name', 'anchor')"
                               ".addE('marks').from('b')"));
  struct Case {
    std::string_view relation, direction, name, type;
  };
  const Case kEdges[] = {
      {"holds", "out", "chain", "Thing"},  // outgoing first, then incoming in the engine's order
      {"carries", "in", "boat", "Vessel"},
      {"marks", "in", "buoy", ""},
  };
  auto [context, isError] = call("memory_context", {{"name", "anchor"}});
  ASSERT_FALSE(isError) << jsonText(context);
  EXPECT_EQ(context["entity"]["body"], "heavy");
  EXPECT_EQ(context["entity"]["type"], "Thing");
  ASSERT_EQ(context["edges"].size(), std::size(kEdges)) << jsonText(context);
  for (std::size_t i = 0; i < std::size(kEdges); ++i) {
    const Json& edge = context["edges"][i];
    EXPECT_EQ(edge["relation"], kEdges[i].relation) << i;
    EXPECT_EQ(edge["direction"], kEdges[i].direction) << i;
    EXPECT_EQ(edge["name"], kEdges[i].name) << i;
    EXPECT_EQ(edge["type"], kEdges[i].type) << i;
  }
  EXPECT_EQ(context["edges"][1]["edge_properties"]["weight"], 2);
  auto neighbours = [](const Json& answer) {
    std::map<std::string, std::pair<std::string, std::string>> found;  // name: type, preview
    for (const Json& neighbour : answer["neighbors"]) found[neighbour["name"]] = {neighbour["type"], neighbour["preview"]};
    return found;
  };
  const std::map<std::string, std::pair<std::string, std::string>> kNeighbours = {
      {"boat", {"Vessel", "small"}}, {"buoy", {"", ""}}, {"chain", {"Thing", ""}}};
  EXPECT_EQ(neighbours(context), kNeighbours);

  // A second Root named "boat", written by someone else: the edge still
  // names the end it reaches.
  ASSERT_TRUE(ostreldb_execute(engine_, "brain", "g.addV('Root').property('name', 'boat').property('type', 'Wreck')"));
  auto [again, againError] = call("memory_context", {{"name", "anchor"}});
  ASSERT_FALSE(againError);
  ASSERT_EQ(again["edges"].size(), std::size(kEdges));
  EXPECT_EQ(again["edges"][1]["name"], "boat");
  EXPECT_EQ(again["edges"][1]["type"], "Vessel");
  EXPECT_EQ(neighbours(again), kNeighbours);

  // A memory vertex that is no Root ahead of a Root of the same name: the
  // context is of the first memory vertex, as a lookup in the brain finds.
  ASSERT_TRUE(ostreldb_execute(engine_, "brain",
                               "g.addV('Person').property('name', 'ghost').property('access_count', 0)"));
  ASSERT_TRUE(ostreldb_execute(engine_, "brain",
                               "g.addV('Root').property('name', 'ghost').property('type', 'Spirit')"
                               ".property('body', 'Ym9v').property('chunk_count', 1)"));  // "boo"
  char* first = ostreldb_query(engine_, "brain",
                               "g.V().has('name', 'ghost').or(hasLabel('Root'), has('access_count')).limit(1).label()");
  ASSERT_NE(first, nullptr);
  const bool personFirst = std::string_view(first) == R"(["Person"])";
  ostreldb_free(first);
  auto [ghost, ghostError] = call("memory_context", {{"name", "ghost"}});
  ASSERT_FALSE(ghostError) << jsonText(ghost);
  EXPECT_EQ(ghost["entity"]["type"], personFirst ? "unknown" : "Spirit");
  EXPECT_EQ(ghost["entity"]["body"], personFirst ? "" : "boo");
}

// memory_hottest scores a memory last read in the future as read now, and
// one read long ago near zero, whatever the catalogue orders them by.
TEST_F(MemoryHttpTest, HottestScoresFutureAndOldReads) {
  ASSERT_FALSE(call("memory_save", {{"name", "recent"}, {"type", "Note"}}).second);  // one access, now
  ASSERT_TRUE(ostreldb_execute(engine_, "brain",
                               "g.addV('Root').property('name', 'future').property('type', 'Note')"
                               ".property('access_count', 0).property('last_accessed', 4102444800)"));
  ASSERT_TRUE(ostreldb_execute(engine_, "brain",
                               "g.addV('Root').property('name', 'old').property('type', 'Note')"
                               ".property('access_count', 5).property('last_accessed', 1)"));
  struct Case {
    int n;
    std::vector<std::string> names;
  };
  const Case kCases[] = {{3, {"recent", "future", "old"}}, {1, {"recent"}}, {2, {"recent", "future"}}};
  for (const Case& c : kCases) {
    auto [answer, isError] = call("memory_hottest", {{"n", c.n}});
    ASSERT_FALSE(isError) << jsonText(answer);
    std::vector<std::string> names;
    for (const Json& result : answer["results"]) names.push_back(result["name"]);
    EXPECT_EQ(names, c.names) << c.n;
  }
  auto [all, allError] = call("memory_hottest", {{"n", 3}});
  EXPECT_EQ(all["results"][1]["score"], 1.0);  // access_count 0, age 0
}

// The memory tools log nothing per call, not even at the info level.
TEST_F(MemoryHttpTest, CallsLogNothingAtInfoLevel) {
  ASSERT_FALSE(call("memory_save", {{"name", "first"}, {"type", "Note"}, {"body", "the first"}}).second);
  static std::vector<std::string> lines;
  lines.clear();
  ASSERT_TRUE(ostreldb_set_log(
      OSTRELDB_LOG_INFO, [](int, const char* line, void*) { lines.emplace_back(line); }, nullptr, -1));
  Json entities = Json::array();
  for (int i = 0; i < 5; ++i) entities.push_back({{"name", fmt::format("m{}", i)}, {"type", "Note"}, {"body", "b"}});
  Json relations = {{{"source", "m0"}, {"target", "m1"}, {"relation", "next"}}};
  const std::pair<std::string_view, Json> kCalls[] = {
      {"memory_save", {{"name", "second"}, {"type", "Note"}, {"body", "the second"}}},
      {"memory_save_batch", {{"entities", entities}, {"relations", relations}}},
      {"memory_relate", {{"source", "first"}, {"target", "second"}, {"relation", "before"}}},
      {"memory_context", {{"name", "first"}}},
      {"memory_search", {{"query", "second"}}},
      {"memory_list", Json::object()},
      {"memory_hottest", {{"n", 3}}},
      {"memory_edges", {{"name", "first"}}},
      {"memory_supersede", {{"name", "second"}, {"type", "Fact"}, {"body", "changed"}}},
      {"memory_forget", {{"name", "second"}}},
  };
  for (const auto& [tool, arguments] : kCalls) EXPECT_FALSE(call(tool, arguments).second) << tool;
  ASSERT_TRUE(ostreldb_set_log(OSTRELDB_LOG_WARNING, nullptr, nullptr, -1));
  EXPECT_EQ(lines, std::vector<std::string>{});
}

// Calls an assistant gets wrong, each answered with an error that names
// what is wrong; nothing is written.
TEST_F(MemoryHttpTest, WrongCallsAreRefusedByName) {
  ASSERT_FALSE(call("memory_save", {{"name", "kept"}, {"type", "Note"}, {"body", "old"}}).second);
  struct Case {
    std::string_view tool;
    std::string_view arguments;
    std::string_view error;
  };
  const Case kCases[] = {
      {"memory_save", R"({"name":"kept","type":"Note","body":["x"]})", "'body' must be a string"},
      {"memory_save", R"({"name":"kept","type":3})", "'name' and 'type' must be strings"},
      {"memory_hottest", R"({"n":"5"})", "'n' must be an integer"},
      {"memory_search", R"({"query":"kept","limit":"5"})", "'limit' must be an integer"},
      {"memory_search", R"({"query":"kept","limit":0})", "'limit' must be an integer from 1 to 100"},
      {"memory_search", R"({"query":" - "})", "'query' holds no word to search for; memory_list lists every memory"},
      {"memory_edges", R"({"name":"kept","relation":5})", "'relation' must be a string"},
      {"memory_relate", R"({"source":"kept","target":"kept","relation":"r","properties":"x"})",
       "'properties' must be an object"},
      {"memory_save_batch", R"({"entities":[{"name":"n","type":"T","body":1}]})", "'entities[0].body' must be a string"},
      {"note_add", R"({"text":"t","about":{"section":{"path":"p","index":"0"}}})",
       "'about.section.index' must be an integer"},
      {"memory_forget", R"({"name":"nobody"})", "No memory is named 'nobody'; nothing was changed."},
      {"memory_supersede", R"({"name":"nobody","type":"T"})", "No memory is named 'nobody'; nothing was changed."},
      {"memory_relabel", R"({"name":"nobody","label":"L"})", "No memory is named 'nobody'; nothing was changed."},
      {"memory_unrelate", R"({"source":"kept","target":"nobody","relation":"r"})",
       "No memory is named 'nobody'; nothing was changed."},
      {"memory_relate", R"({"source":"nobody","target":"kept","relation":"r"})",
       "No memory is named 'nobody'; nothing was changed."},
      {"memory_context", R"({"name":"nobody"})", "No memory is named 'nobody'."},
      {"memory_save", R"({"name":"O'Brien \"x\"","type":"Person"})",
       "'name' holds both an apostrophe (') and a double quote (\"): the memory cannot store such a text whole; "
       "nothing was written. Leave one of them out."},
      {"memory_query", R"j({"query":"g.V()"})j", "memory_query is currently disabled"},
  };
  for (const Case& c : kCases) {
    auto [answer, isError] = call(c.tool, readJson(c.arguments).value());
    EXPECT_TRUE(isError) << c.tool << " " << c.arguments;
    EXPECT_EQ(answer["error"], c.error) << c.tool << " " << c.arguments;
  }
  auto [context, contextError] = call("memory_context", {{"name", "kept"}});
  EXPECT_EQ(context["entity"]["body"], "old");
  EXPECT_EQ(context["entity"]["type"], "Note");
  EXPECT_EQ(call("memory_search", {{"query", "obrien"}}).first["total"], 0);

  // A relabel either happens or says why not; a supersede applies its body.
  auto [relabel, relabelError] = call("memory_relabel", {{"name", "kept"}, {"label", "Entity"}});
  if (relabelError) {
    EXPECT_EQ(relabel["error"],
              "Entity 'kept' keeps its label: this database fixes a vertex's label when it is created "
              "(LabelsAreFinal). Nothing was changed; use memory_supersede to change its type.");
  } else {
    EXPECT_EQ(relabel["message"], "Entity relabeled.");
  }
  EXPECT_EQ(call("memory_supersede", {{"name", "kept"}, {"type", "Fact"}, {"body", "new"}}).first["message"],
            "Entity superseded: new type and body.");
  auto [after, afterError] = call("memory_context", {{"name", "kept"}});
  EXPECT_EQ(after["entity"]["body"], "new");
  EXPECT_EQ(after["entity"]["type"], "Fact");
}

// memory_search over many memories: the exact name first, then names with
// every word, then bodies; pages of `limit` that together give every hit.
TEST_F(MemoryHttpTest, SearchRanksAndPages) {
  Json entities = Json::array();
  for (int i = 0; i < 30; ++i) {
    entities.push_back({{"name", fmt::format("grow-{}", i)}, {"type", "Step"}, {"body", "a step"}});
  }
  entities.push_back({{"name", "Tomás Ortega"}, {"type", "Person"}, {"body", "went on the storage trip"}});
  entities.push_back({{"name", "trip storage"}, {"type", "Place"}, {"body", "boxes"}});
  entities.push_back({{"name", "ÉCOLE"}, {"type", "Place"}, {"body", "grow-1 was planned here"}});
  ASSERT_FALSE(call("memory_save_batch", {{"entities", entities}}).second);

  struct Case {
    std::string_view arguments;
    std::vector<std::string> names;
    int total;
  };
  const Case kCases[] = {
      {R"({"query":"grow-1","limit":3})", {"grow-1", "grow-10", "grow-11"}, 12},
      {R"({"query":"TOMÁS"})", {"Tomás Ortega"}, 1},
      {R"({"query":"école"})", {"ÉCOLE"}, 1},
      {R"({"query":"storage trip"})", {"trip storage", "Tomás Ortega"}, 2},
      {R"({"query":"planned"})", {"ÉCOLE"}, 1},
  };
  for (const Case& c : kCases) {
    auto [answer, isError] = call("memory_search", readJson(c.arguments).value());
    ASSERT_FALSE(isError) << jsonText(answer);
    std::vector<std::string> names;
    for (const Json& result : answer["results"]) names.push_back(result["name"]);
    EXPECT_EQ(names, c.names) << c.arguments;
    EXPECT_EQ(answer["total"], c.total) << c.arguments;
  }

  // Pages of 7 walk every "grow" memory once.
  std::set<std::string> seen;
  Json offset = 0;
  for (int page = 0; page < 10 && !offset.is_null(); ++page) {
    auto [answer, isError] = call("memory_search", {{"query", "grow"}, {"limit", 7}, {"offset", offset}});
    ASSERT_FALSE(isError);
    EXPECT_LE(answer["results"].size(), 7u);
    for (const Json& result : answer["results"]) EXPECT_TRUE(seen.insert(result["name"]).second);
    offset = answer["next_offset"];
  }
  EXPECT_EQ(seen.size(), 31u);  // 30 names and one body
  auto [listed, listError] = call("memory_list", {{"limit", 5}, {"offset", 30}});
  ASSERT_FALSE(listError);
  EXPECT_EQ(listed["total"], 33);
  EXPECT_EQ(listed["results"].size(), 3u);
  EXPECT_TRUE(listed["next_offset"].is_null());
}

// memory_search finds a query word as a word of a name, type or body or as
// the beginning of one, and only in what each memory holds now: after its body is
// rewritten, after it is forgotten, and after many memories were rewritten
// over and over.
TEST_F(MemoryHttpTest, SearchFollowsRewritesExactly) {
  auto batch = [&](int round) {
    Json entities = Json::array();
    for (int i = 0; i < 1100; ++i) {
      entities.push_back({{"name", fmt::format("pier-{}", i)},
                          {"type", i % 2 == 0 ? "Harbourmaster" : "Note"},
                          {"body", fmt::format("round{} {}", round, i % 3 == 0 ? "lighthouse" : "breakwater")}});
    }
    return call("memory_save_batch", {{"entities", entities}});
  };
  struct Case {
    std::string_view query;
    int total;
    std::string_view first;  // the first result's name, when any
  };
  auto check = [&](std::initializer_list<Case> cases, int round) {
    for (const Case& c : cases) {
      auto [answer, isError] = call("memory_search", {{"query", c.query}, {"limit", 1}});
      ASSERT_FALSE(isError) << jsonText(answer);
      EXPECT_EQ(answer["total"], c.total) << c.query << " after round " << round;
      if (!c.first.empty()) {
        ASSERT_EQ(answer["results"].size(), 1u) << c.query;
        EXPECT_EQ(answer["results"][0]["name"], c.first) << c.query;
      }
    }
  };
  for (int round = 0; round < 3; ++round) {
    ASSERT_FALSE(batch(round).second);
    const std::string now = fmt::format("round{}", round), before = fmt::format("round{}", round + 2);
    check({{now, 1100, "pier-0"},
           {before, 0, ""},
           {"lighthou", 367, "pier-0"},          // the beginning of a body word
           {"lighthouse pier", 367, "pier-0"},  // and of a name word
           {"breakwat", 733, "pier-1"},
           {"akwat", 0, ""},                    // inside a word is no match
           {"HARBOUR", 550, "pier-0"},          // the beginning of a type word
           {"MASTER", 0, ""},
           {"pier-10", 111, "pier-10"},         // the name itself first, then the names it begins
           {"pier-10 lighthou pier-10", 36, "pier-102"},  // words in any order, one twice
           {"10", 111, "pier-10"},              // a part of a hyphenated word, the whole part first
           {"lighthouses", 0, ""},
           {"r", 1100, "pier-0"}},
          round);
  }
  ASSERT_FALSE(call("memory_save", {{"name", "pier-10"}, {"type", "Note"}, {"body", "a quay crane"}}).second);
  ASSERT_FALSE(call("memory_forget", {{"name", "pier-0"}}).second);
  check({{"round2", 1098, "pier-1"}, {"quay", 1, "pier-10"}, {"pier-10", 111, "pier-10"}, {"lighthou", 366, "pier-3"}},
        3);
  // A query of more words than the ranking packs: still in order.
  std::string manyWords;
  for (int i = 0; i < 1100; ++i) manyWords += "pier-10 ";
  check({{manyWords, 111, "pier-10"}, {manyWords + "lighthou", 36, "pier-102"}}, 4);
}

}  // namespace
}  // namespace ostrel
