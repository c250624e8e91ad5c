// EngineModel's graph completion, neighbourhood reads and vertex refresh.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/models/engine_model.h"
#include "tests/app/app_test_support.h"

namespace ostrel::app {
namespace {

using testing::FakeOpener;
using testing::waitUntil;

// A query function over a table of answers that records what it was sent.
struct TableQuery {
  // A statement not listed here is answered with an empty list. An entry holding nullopt stands
  // for a statement that failed, which is a different case for the code under test.
  std::map<std::string, std::optional<std::string>> answers;
  std::vector<std::string> sent;

  // Calls back before it returns and captures this object by pointer, so the table must live as
  // long as the function is used.
  EngineModel::GraphQuery function() {
    return [this](QString statement, std::function<void(std::optional<std::string>)> done) {
      sent.push_back(statement.toStdString());
      const auto it = answers.find(statement.toStdString());
      done(it == answers.end() ? std::optional<std::string>("[]") : it->second);
    };
  }
  // The outer optional tells that the completion ran, the inner one whether there was a graph. No
  // event loop is needed because the table answers inside the call.
  std::optional<kit::GraphData> complete(const std::string& json) {
    std::optional<std::optional<kit::GraphData>> out;
    EngineModel::completeGraph(json, function(), [&](auto graph) { out = std::move(graph); });
    EXPECT_TRUE(out.has_value()) << "the table answers at once";
    return *out;
  }
};

// Builds a chain of edges without properties, with ids from 10000 up. Three edges link 1-2, 2-3
// and 3-4, so a count of n names n + 1 vertices.
std::string bareEdges(std::int64_t count, std::int64_t firstVertex = 1) {
  std::vector<std::string> edges;
  for (std::int64_t i = 0; i < count; ++i)
    edges.push_back(fmt::format(R"({{"id":{},"label":"e","outV":{},"inV":{}}})", 10000 + i, firstVertex + i,
                                firstVertex + i + 1));
  return "[" + fmt::format("{}", fmt::join(edges, ",")) + "]";
}

// Both ends are included: 1 to 3 gives 1,2,3, in the form the statements use.
std::string idRange(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> ids;
  for (auto id = from; id <= to; ++id) ids.push_back(id);
  return fmt::format("{}", fmt::join(ids, ","));
}

TEST(EngineModelGraph, NoGraphNoStatement) {
  for (const char* text : {"not json", "[]"}) {
    TableQuery q;
    EXPECT_FALSE(q.complete(text).has_value()) << text;
    EXPECT_TRUE(q.sent.empty());
  }
}

TEST(EngineModelGraph, IncompleteVerticesAreReadInChunksOfTheLowest500) {
  TableQuery q;
  // 1,234 edges in a chain name 1,235 vertices, none of them described.
  const auto graph = q.complete(bareEdges(1234));
  ASSERT_TRUE(graph.has_value());
  // Guards the three indexed reads below, which would otherwise run past the end if fewer
  // statements were sent.
  ASSERT_GE(q.sent.size(), 3u);
  // Of 1,235 vertices the lowest 500 are read, at most 200 in a statement, hence chunks of 200,
  // 200 and 100.
  EXPECT_EQ(q.sent[0], "g.V(" + idRange(1, 200) + ").elementMap()");
  EXPECT_EQ(q.sent[1], "g.V(" + idRange(201, 400) + ").elementMap()");
  EXPECT_EQ(q.sent[2], "g.V(" + idRange(401, 500) + ").elementMap()");
  EXPECT_EQ(graph->incompleteVertexIds().size(), 1235u) << "the empty answers described nothing";
  // No bothE for a graph with edges; then five chunks of bare edges.
  ASSERT_EQ(q.sent.size(), 8u);
  EXPECT_EQ(q.sent[3].substr(0, 10), "g.E(10000,");
  // Edges have a limit of their own: 1,000 of the 1,234, in five chunks of 200, so the last one
  // runs from 10800 to 10999.
  EXPECT_TRUE(q.sent[7].starts_with("g.E(10800,"));
  EXPECT_TRUE(q.sent[7].ends_with(",10999).elementMap()"));
}

TEST(EngineModelGraph, ChunkEdgesAt200And201) {
  // 199 edges name 200 vertices, which just fit one chunk; 200 edges name 201, and the extra one
  // needs a second statement.
  for (const auto& [edges, statements] : std::vector<std::pair<int, std::size_t>>{{199, 1}, {200, 2}}) {
    TableQuery q;
    q.complete(bareEdges(edges));  // edges + 1 incomplete vertices
    std::size_t vertexReads = 0;
    // Adds one for each statement that reads vertices; edge reads start with g.E( and are left
    // out.
    for (const auto& s : q.sent) vertexReads += s.starts_with("g.V(");
    EXPECT_EQ(vertexReads, statements) << edges + 1 << " incomplete vertices";
  }
}

TEST(EngineModelGraph, EdgelessGraphsAskForEdgesBetweenTheirVertices) {
  TableQuery q;
  // Edge 8 leads to vertex 99, which is not in the graph. It must be dropped before the next
  // statement, which therefore asks for edge 7 alone.
  q.answers["g.V(1,2).bothE()"] =
      R"([{"id":7,"label":"knows","outV":1,"inV":2},{"id":8,"label":"knows","outV":1,"inV":99}])";
  q.answers["g.E(7).elementMap()"] =
      R"([{"id":7,"label":"knows","OUT":{"id":1,"label":"p"},"IN":{"id":2,"label":"p"},"since":2001}])";
  // Both vertices come with a name, so they count as described and no vertex statement is sent.
  const auto graph = q.complete(R"([{"id":1,"label":"p","name":"a"},{"id":2,"label":"p","name":"b"}])");
  ASSERT_TRUE(graph.has_value());
  EXPECT_EQ(q.sent, (std::vector<std::string>{"g.V(1,2).bothE()", "g.E(7).elementMap()"}));
  ASSERT_EQ(graph->edges().size(), 1u) << "an edge leaving the graph is not added";
  EXPECT_FALSE(graph->edges().front().properties.empty());
}

TEST(EngineModelGraph, AFailedChunkLeavesItsVerticesWhileLaterChunksAreRead) {
  TableQuery q;
  // 201 edges name 202 vertices, split into 1 to 200 and 201 to 202. The first chunk fails; the
  // second must still be sent and used.
  q.answers["g.V(" + idRange(1, 200) + ").elementMap()"] = std::nullopt;
  q.answers["g.V(" + idRange(201, 202) + ").elementMap()"] = R"([{"id":201,"label":"p","n":"x"}])";
  const auto graph = q.complete(bareEdges(201));
  ASSERT_TRUE(graph.has_value());
  const auto& incomplete = graph->incompleteVertexIds();
  EXPECT_EQ(std::ranges::count(incomplete, 201), 0);
  EXPECT_EQ(std::ranges::count(incomplete, 1), 1);
}

// The model comes last, so it is destroyed before what it was built over, and the calls made by
// opening are dropped so that tests can compare whole call lists.
struct GraphFixture {
  kit::MemorySettingsStore settings;
  ManualClock clock;
  FakeOpener opener;
  std::unique_ptr<EngineModel> model;

  GraphFixture() {
    settings.setValue("serveOnLaunch", false);
    model = std::make_unique<EngineModel>(settings, opener.opener(), clock);
    bool opened = false;
    model->open("/data", true, [&] { opened = true; });
    EXPECT_TRUE(waitUntil([&] { return opened; }));
    opener.engine->calls.clear();
  }
  // The readOnly flag shows up in the fake's record: a call starts with readonly when it is set
  // and with query when it is not.
  std::optional<kit::GraphData> expand(std::int64_t vertex, bool readOnly) {
    std::optional<std::optional<kit::GraphData>> out;
    model->expand(vertex, "default", readOnly, [&](auto g) { out = std::move(g); });
    EXPECT_TRUE(waitUntil([&] { return out.has_value(); }));
    return *out;
  }
};

TEST(EngineModelGraph, ExpandReadsEdgesThenVerticesThenEdgeProperties) {
  GraphFixture f;
  auto& answers = f.opener.engine->answers;
  answers["g.V(5).bothE()"] = std::string(R"([{"id":7,"label":"knows","outV":5,"inV":3}])");
  // The ids are asked for in ascending order, 3 before 5, although 5 is the vertex being expanded.
  // An answer under 5,3 would not be found.
  answers["g.V(3,5).elementMap()"] = std::string(R"([{"id":3,"label":"p","n":"a"},{"id":5,"label":"p","n":"b"}])");
  answers["g.E(7).elementMap()"] =
      std::string(R"([{"id":7,"label":"knows","OUT":{"id":5,"label":"p"},"IN":{"id":3,"label":"p"},"w":1}])");
  const auto graph = f.expand(5, false);
  ASSERT_TRUE(graph.has_value());
  EXPECT_EQ(graph->nodes().size(), 2u);
  ASSERT_EQ(graph->edges().size(), 1u);
  EXPECT_FALSE(graph->edges().front().properties.empty());
  EXPECT_EQ(f.opener.engine->calls,
            (std::vector<std::string>{"query default g.V(5).bothE()", "query default g.V(3,5).elementMap()",
                                      "query default g.E(7).elementMap()"}));

  f.opener.engine->calls.clear();
  // With no edges to name it, the vertex itself is still read, and there is no third statement
  // because there are no edge properties to fetch.
  const auto lonely = f.expand(9, true);
  ASSERT_TRUE(lonely.has_value()) << "no edges and no vertex: an empty graph, not nothing";
  EXPECT_TRUE(lonely->nodes().empty());
  EXPECT_EQ(f.opener.engine->calls,
            (std::vector<std::string>{"readonly default g.V(9).bothE()", "readonly default g.V(9).elementMap()"}));

  // A failed edge read gives no graph at all, unlike the empty one above, so a caller can tell
  // failure from a vertex without neighbours.
  answers["g.V(4).bothE()"] = std::unexpected(kit::Error::closed());
  EXPECT_FALSE(f.expand(4, false).has_value());
}

TEST(EngineModelGraph, RefreshNamesTheMissingIds) {
  GraphFixture f;
  using Refreshed = std::optional<EngineModel::RefreshedVertices>;
  // Returns nothing when there was nothing to refresh; otherwise the vertices found, together with
  // the ids the answer left out.
  auto refresh = [&](std::vector<std::int64_t> ids) {
    std::optional<Refreshed> out;
    f.model->refreshVertices(ids, "default", [&](auto r) { out = std::move(r); });
    EXPECT_TRUE(waitUntil([&] { return out.has_value(); }));
    return *out;
  };
  EXPECT_FALSE(refresh({}).has_value());
  EXPECT_TRUE(f.opener.engine->calls.empty());
  // The ids go out in the order given, 4 before 2. The answer describes 2 alone, so 4 is reported
  // as missing.
  f.opener.engine->answers["g.V(4,2).elementMap()"] = std::string(R"([{"id":2,"label":"p","n":"a"}])");
  const auto some = refresh({4, 2});
  ASSERT_TRUE(some.has_value());
  ASSERT_TRUE(some->graph.has_value());
  EXPECT_EQ(some->missing, (std::set<std::int64_t>{4}));
  // No vertex came back, so there is no graph, yet there is still a result: the missing ids are
  // what the caller needs to know.
  const auto none = refresh({8});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->graph.has_value());
  EXPECT_EQ(none->missing, (std::set<std::int64_t>{8}));
}

TEST(EngineModelGraph, GraphFromAnAnswerNeedsAConnection) {
  kit::MemorySettingsStore settings;
  ManualClock clock;
  FakeOpener opener;
  EngineModel model(settings, opener.opener(), clock);
  std::optional<std::optional<kit::GraphData>> out;
  // The answer could be drawn as it is, but completing a graph needs statements, so without an
  // open engine the result is nothing, given inside the call.
  model.graph(R"([{"id":1,"label":"p","n":"a"}])", "default", [&](auto g) { out = std::move(g); });
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->has_value());
}

}  // namespace
}  // namespace ostrel::app
