// outE() and inE() answering the steps after them themselves (edge_walk.h)
// against the general way, on a seeded random graph in both layouts: for
// each case of a table of traversal shapes, a few starts, far ends and
// labels drawn from the graph; the answer, the bulks of what finishes, and
// (for traversals that write) what the graph holds afterwards must equal
// what the general way gives. The general way is taken twice: with
// profiling on (every step on its general way) and with an identity()
// after the edge step, which no shortcut reads past.

#include <gtest/gtest.h>
#include <lmdb.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/base/log.h"
#include "engine/storage/graph_store.h"
#include "engine/storage/layout_a_keys.h"
#include "engine/storage/layout_a_store.h"
#include "tests/support/gremlin_runner.h"
#include "tests/support/modern_graph.h"

namespace ostrel::test {
namespace {

// The modern graph with six more vertices and edges drawn from a fixed
// seed over all twelve: self-loops, parallel edges, three edge labels and
// three vertex labels; about half the edges carry a whole-number "w".
struct RandomGraph {
  std::vector<VertexId> vertices;
  VertexId missing = 0;  // an id no vertex has
};

Result<RandomGraph> buildRandomGraph(GraphStore& graph, const ModernGraph& modern) {
  RandomGraph built;
  built.vertices = {modern.marko, modern.vadas, modern.lop, modern.josh, modern.ripple, modern.peter};
  std::mt19937 draw(71);
  auto txn = graph.beginWriteTxn();
  if (!txn) return fail(txn.error());
  constexpr std::string_view kVertexLabels[] = {"person", "software", "place"};
  for (int i = 0; i < 6; ++i) {
    auto id = graph.addVertex(*txn, kVertexLabels[draw() % 3]);
    if (!id) return fail(id.error());
    built.vertices.push_back(*id);
  }
  constexpr std::string_view kEdgeLabels[] = {"knows", "created", "likes"};
  auto link = [&](VertexId out, VertexId in, std::string_view label) -> Result<void> {
    PropertyValue weight = PropertyValue::integer(static_cast<std::int64_t>(draw() % 100));
    const PropertyEntry properties[] = {{"w", &weight}};
    auto added = draw() % 2 == 0 ? graph.addEdge(*txn, out, in, label, properties)
                                 : graph.addEdge(*txn, out, in, label, {});
    if (!added) return fail(added.error());
    return {};
  };
  for (int i = 0; i < 40; ++i) {
    const VertexId out = built.vertices[draw() % built.vertices.size()];
    const VertexId in = built.vertices[draw() % built.vertices.size()];
    if (auto linked = link(out, in, kEdgeLabels[draw() % 3]); !linked) return fail(linked.error());
  }
  // The shapes a draw may miss: two self-loops of one label, three
  // parallel edges of one label, and both labels between one pair.
  for (auto [out, in, label] : {std::tuple{modern.marko, modern.marko, "knows"},
                                std::tuple{modern.marko, modern.marko, "knows"},
                                std::tuple{modern.marko, modern.josh, "knows"},
                                std::tuple{modern.marko, modern.josh, "knows"},
                                std::tuple{modern.josh, modern.marko, "likes"},
                                std::tuple{modern.josh, modern.marko, "knows"}}) {
    if (auto linked = link(out, in, label); !linked) return fail(linked.error());
  }
  if (auto committed = graph.commitTxn(*txn); !committed) return fail(committed.error());
  for (VertexId id : built.vertices) built.missing = std::max(built.missing, id);
  built.missing += 1000;
  return built;
}

// A database of the parameter's layout holding the random graph.
struct RandomGraphDatabase {
  explicit RandomGraphDatabase(StorageFormat format) : modern(format) {
    if (!modern.ok()) return;
    auto built = buildRandomGraph(modern.graph(), modern.ids());
    if (!built) {
      ADD_FAILURE() << "building the random graph failed: " << errorName(built.error());
      return;
    }
    graph = *built;
    for (VertexId vertex : graph.vertices) {
      auto& ends = neighbours[vertex];
      const std::string listed = GremlinRunner::runOn(store(), "g.V(" + std::to_string(vertex) + ").both().id()");
      for (std::size_t at = listed.find_first_of("0123456789"); at != std::string::npos;) {
        const std::size_t end = listed.find_first_not_of("0123456789", at);
        ends.push_back(std::stoull(listed.substr(at, end - at)));
        at = listed.find_first_of("0123456789", end);
      }
    }
  }
  GraphStore& store() { return modern.graph(); }

  ModernGraphDatabase modern;
  RandomGraph graph;
  std::map<VertexId, std::vector<VertexId>> neighbours;  // by each edge, in or out
};

// One shape of traversal. In `script`, {s} is a start vertex, {t} and {u}
// far ends (one of them may be the start, or an id no vertex has), {L}
// the edge step's label arguments, {VL} a vertex label test's arguments,
// and {E} where the identity() of the general way goes: right after the
// edge step.
struct Shape {
  std::string_view script;
};

constexpr Shape kReadingShapes[] = {
    // The far end by id, one or several, in both directions.
    {"g.V({s}).outE({L}){E}.where(inV().hasId({t}))"},
    {"g.V({s}).inE({L}){E}.where(outV().hasId({t}))"},
    {"g.V({s}).outE({L}){E}.where(inV().hasId({t}, {u}))"},
    {"g.V({s}).outE({L}){E}.where(inV().hasId({t})).path()"},
    {"g.V({s}).outE({L}){E}.where(inV().hasId({t})).values('w')"},
    {"g.V({s}).outE({L}){E}.where(inV().hasId(-1))"},
    // The far end by label.
    {"g.V({s}).outE({L}){E}.where(inV().hasLabel({VL}))"},
    {"g.V({s}).inE({L}){E}.where(outV().hasLabel({VL})).path()"},
    {"g.V({s}).bothE({L}){E}.where(otherV().hasLabel({VL}))"},
    // A stretch from one start, with and without a test before it, and a
    // hop after it.
    {"g.V({s}).outE({L}){E}.limit(3)"},
    {"g.V({s}).outE({L}){E}.limit(0)"},
    {"g.V({s}).inE({L}){E}.range(1, 4).path()"},
    {"g.V({s}).outE({L}){E}.range(2, -1)"},
    {"g.V({s}).outE({L}){E}.range(3, 1)"},
    {"g.V({s}).outE({L}){E}.where(inV().hasLabel({VL})).range(1, 3).inV().values('name')"},
    {"g.V({s}).outE({L}){E}.where(inV().hasId({t}, {u})).limit(2).inV().outE().count()"},
    {"g.V({s}).outE({L}){E}.limit(2).as('e').inV().as('v').select('e', 'v')"},
    {"g.V({s}).outE({L}){E}.skip(1)"},
    {"g.V({t}, {s}).outE({L}){E}.limit(2)"},
    {"g.V({t}).outE({L}){E}.range(1, 3).inV().id()"},
    {"g.V({s}).outE({L}){E}.limit(local, 1)"},
    // Counts, from one start and from many, with bulks above 1.
    {"g.V({s}).outE({L}){E}.count()"},
    {"g.V().outE({L}){E}.where(inV().hasLabel({VL})).count()"},
    {"g.V().both().both().outE({L}){E}.count()"},
    {"g.V().out().in().inE({L}){E}.count()"},
    {"g.V().both().both().outE({L}){E}.where(inV().hasId({t})).count()"},
    {"g.V().both().both().outE({L}){E}.where(inV().hasId({t}))"},
    {"g.V().both().both().outE({L}){E}.where(inV().hasLabel({VL})).inV().groupCount().by(id)"},
    {"g.V({s}).outE({L}){E}.where(inV().hasId({t})).count().is(gt(0))"},
    // Labels, side effects and paths around the step.
    {"g.V({s}).as('a').outE({L}){E}.where(inV().hasId({t})).as('b').select('a', 'b')"},
    {"g.V({s}).outE({L}){E}.where(inV().hasLabel({VL})).aggregate('x').limit(2).cap('x')"},
    {"g.V({s}).outE({L}){E}.limit(2).aggregate('x').cap('x')"},
    {"g.V({s}).outE({L}){E}.where(inV().hasLabel({VL})).sideEffect(inV().aggregate('x')).cap('x')"},
    // Nested: where, local, map, union, repeat, not.
    {"g.V().where(outE({L}){E}.where(inV().hasId({t}))).id()"},
    {"g.V().local(outE({L}){E}.where(inV().hasLabel({VL})).limit(2)).path()"},
    {"g.V().local(V({s}).outE({L}){E}.limit(1))"},
    {"g.V().union(V({s}).outE({L}){E}.limit(1))"},
    {"g.V().flatMap(V({s}).outE({L}){E}.range(1, 3))"},
    {"g.V().map(V({s}).outE({L}){E}.count())"},
    {"g.V().union(outE({L}){E}.count())"},
    {"g.V().union(outE({L}){E}.where(inV().hasLabel({VL})).count(), inE({L}){E}.count())"},
    {"g.V().local(inE({L}){E}.where(outV().hasId({t}, {u})).count())"},
    {"g.V({s}).repeat(outE({L}){E}.where(inV().hasLabel({VL})).inV()).times(2).path()"},
    {"g.V({s}).repeat(outE({L}){E}.limit(1).inV()).times(2).path()"},
    {"g.V({s}).emit().repeat(outE({L}){E}.where(inV().hasId({t}, {u})).inV()).times(2).id()"},
    {"g.V().not(outE({L}){E}.where(inV().hasLabel({VL}))).id()"},
    {"g.V({s}).optional(outE({L}){E}.where(inV().hasId({t})))"},
    {"g.V({s}).outE({L}){E}.where(inV().hasId({t})).fold()"},
};

// Traversals that write, each on a fresh copy of the graph.
constexpr Shape kWritingShapes[] = {
    {"g.V({s}).sideEffect(outE({L}){E}.where(inV().hasId({t})).drop()).outE({L}){E}.where(inV().hasId({t})).count()"},
    {"g.V({s}).sideEffect(addE('knows').to(V({t}))).outE({L}){E}.where(inV().hasId({t})).values('w')"},
    {"g.V({s}).sideEffect(addE('knows').to(V({t}))).outE('knows'){E}.where(inV().hasId({t})).count()"},
    {"g.V({s}).outE({L}){E}.where(inV().hasId({t})).drop()"},
    {"g.V({s}).outE({L}){E}.where(inV().hasLabel({VL})).limit(2).inV().addE('likes').from(V({s}))"},
    {"g.V({s}).outE({L}){E}.where(inV().hasLabel({VL})).sideEffect(inV().drop()).values('w')"},
    {"g.V({s}).outE({L}){E}.where(inV().hasId({t}, {u})).sideEffect(inV().drop()).id()"},
    {"g.V({s}).outE({L}){E}.limit(3).sideEffect(inV().drop()).id()"},
    {"g.V({s}).outE({L}){E}.where(inV().hasLabel({VL})).sideEffect(otherV().outE().drop()).id()"},
    {"g.V({s}).outE({L}){E}.where(inV().hasLabel({VL})).fold().sideEffect(unfold().inV().drop()).unfold().id()"},
    {"g.V({s}).outE({L}){E}.where(inV().hasId({t}, {u})).barrier().sideEffect(inV().drop()).id()"},
    {"g.V({s}).sideEffect(outE({L}){E}.where(inV().hasId({t})).sideEffect(constant(7).aggregate('r')).drop())"
     ".addE('knows').to(V({t})).cap('r')"},
    {"g.V({s}).outE({L}){E}.where(inV().hasLabel({VL})).sideEffect(inV().aggregate('r')).drop().cap('r')"},
    {"g.V({s}).outE({L}){E}.where(inV().hasLabel({VL})).sideEffect(values('w').aggregate('r')).sideEffect(identity())"
     ".drop().cap('r')"},
    {"g.V({s}).outE({L}){E}.where(inV().hasLabel({VL})).sideEffect(inV().drop()).drop()"},
};

constexpr std::string_view kLabelArguments[] = {"", "'knows'", "'knows', 'likes'", "'likes', 'likes'", "'none'"};
constexpr std::string_view kVertexLabelArguments[] = {"'person'", "'software', 'place'", "'none'"};

std::string replaced(std::string text, std::string_view hole, std::string_view with) {
  for (std::size_t at = text.find(hole); at != std::string::npos; at = text.find(hole, at + with.size())) {
    text.replace(at, hole.size(), with);
  }
  return text;
}

class EdgeWalkDifferential : public ::testing::TestWithParam<StorageFormat> {
 protected:
  // The scripts of one shape, as the shortcut takes them and as the
  // general way does: eight draws of start, far ends and labels.
  std::vector<std::pair<std::string, std::string>> draws(const Shape& shape, const RandomGraphDatabase& database) {
    std::vector<std::pair<std::string, std::string>> scripts;
    const std::vector<VertexId>& v = database.graph.vertices;
    // Starts with many edges, few and none; far ends among its neighbours
    // (one of a pair of vertices joined by edges of several labels, or by
    // several edges), any vertex, the start itself and a missing vertex.
    const VertexId starts[] = {v[0], v[3], v[2], v[6], v[9]};
    for (int i = 0; i < 8; ++i) {
      const VertexId start = starts[draw_() % std::size(starts)];
      const std::vector<VertexId>& near = database.neighbours.at(start);
      auto end = [&] {
        if (!near.empty() && draw_() % 2 == 0) return near[draw_() % near.size()];
        const std::uint32_t pick = draw_() % (v.size() + 2);
        return pick < v.size() ? v[pick] : pick == v.size() ? start : database.graph.missing;
      };
      std::string script(shape.script);
      script = replaced(script, "{s}", std::to_string(start));
      script = replaced(script, "{t}", std::to_string(end()));
      script = replaced(script, "{u}", std::to_string(end()));
      script = replaced(script, "{L}", kLabelArguments[draw_() % std::size(kLabelArguments)]);
      script = replaced(script, "{VL}", kVertexLabelArguments[draw_() % std::size(kVertexLabelArguments)]);
      scripts.emplace_back(replaced(script, "{E}", ""), replaced(script, "{E}", ".identity()"));
    }
    return scripts;
  }

  // The answer and the bulks of what finished.
  static std::string outcome(GraphStore& store, const std::string& script, bool profiling) {
    GremlinRunner::Options options;
    options.profiling = profiling;
    const std::string answer = GremlinRunner::runOn(store, script, options);
    if (answer.starts_with("[\"ERROR:")) return answer;
    return answer + " bulks " + GremlinRunner::bulksOn(store, script, options);
  }

  // What the graph holds, read the general way.
  static std::string contents(GraphStore& store) {
    GremlinRunner::Options general;
    general.profiling = true;
    return GremlinRunner::runOn(store, "g.V().id().fold()", general) +
           GremlinRunner::runOn(store, "g.E().project('id', 'out', 'label', 'in', 'w').by(id).by(outV().id())"
                                       ".by(label).by(inV().id()).by(coalesce(values('w'), constant(-1)))",
                                general);
  }

  std::mt19937 draw_{1071};
};

TEST_P(EdgeWalkDifferential, ReadingTraversalsAnswerAsTheGeneralWay) {
  RandomGraphDatabase database(GetParam());
  ASSERT_TRUE(database.modern.ok());
  for (const Shape& shape : kReadingShapes) {
    for (const auto& [fast, plain] : draws(shape, database)) {
      const std::string answer = outcome(database.store(), fast, false);
      EXPECT_EQ(answer, outcome(database.store(), fast, true)) << fast;
      EXPECT_EQ(answer, outcome(database.store(), plain, false)) << plain;
    }
  }
}

// A store that does not vouch for its adjacency (layout A) can hold edges
// whose far end is gone: the general way skips them at inV() and outV().
TEST_P(EdgeWalkDifferential, ReadingTraversalsOverDanglingEdgesAnswerAsTheGeneralWay) {
  RandomGraphDatabase database(GetParam());
  ASSERT_TRUE(database.modern.ok());
  auto* layoutA = dynamic_cast<LayoutAStore*>(&database.store());
  if (layoutA == nullptr) GTEST_SKIP() << "this layout's adjacency names only vertices that exist";
  for (VertexId gone : {database.graph.vertices[1], database.graph.vertices[3], database.graph.vertices[7]}) {
    auto txn = layoutA->beginWriteTxn();
    ASSERT_TRUE(txn);
    const std::string key(VertexBlobKeyA(gone).view());
    MDB_val row{key.size(), const_cast<char*>(key.data())};
    ASSERT_EQ(mdb_del(txn->handle(), layoutA->dbi(LayoutATable::main), &row, nullptr), 0);
    ASSERT_TRUE(layoutA->commitTxn(*txn));
  }
  setLogSink([](LogLevel, std::string_view) {});  // a warning per dangling edge met
  for (const Shape& shape : kReadingShapes) {
    for (const auto& [fast, plain] : draws(shape, database)) {
      const std::string answer = outcome(database.store(), fast, false);
      EXPECT_EQ(answer, outcome(database.store(), fast, true)) << fast;
      EXPECT_EQ(answer, outcome(database.store(), plain, false)) << plain;
    }
  }
  setLogSink(nullptr);
}

TEST_P(EdgeWalkDifferential, WritingTraversalsAnswerAndWriteAsTheGeneralWay) {
  for (const Shape& shape : kWritingShapes) {
    RandomGraphDatabase probe(GetParam());
    ASSERT_TRUE(probe.modern.ok());
    for (const auto& [fast, plain] : draws(shape, probe)) {
      // One fresh copy per way: the shortcut, profiling, identity().
      std::string answers[3], held[3];
      const std::pair<const std::string*, bool> ways[] = {{&fast, false}, {&fast, true}, {&plain, false}};
      for (int way = 0; way < 3; ++way) {
        RandomGraphDatabase database(GetParam());
        ASSERT_TRUE(database.modern.ok());
        answers[way] = GremlinRunner::runOn(database.store(), *ways[way].first, [&] {
          GremlinRunner::Options options;
          options.profiling = ways[way].second;
          return options;
        }());
        held[way] = contents(database.store());
      }
      EXPECT_EQ(answers[0], answers[1]) << fast;
      EXPECT_EQ(answers[0], answers[2]) << plain;
      EXPECT_EQ(held[0], held[1]) << fast;
      EXPECT_EQ(held[0], held[2]) << plain;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothLayouts, EdgeWalkDifferential, kBothLayouts, layoutName);

}  // namespace
}  // namespace ostrel::test
