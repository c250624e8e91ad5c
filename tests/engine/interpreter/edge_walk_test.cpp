// outE() and inE() answering the far-end test, the stretch and the count
// after them: which step lists they take, that the answers equal the
// general way's (profiling forces the general way), and that a stretch
// builds only the edges it hands on.

#include "engine/interpreter/edge_walk.h"

#include <gtest/gtest.h>

#include <memory_resource>
#include <string>
#include <vector>

#include "engine/query/gremlin_parser.h"
#include "engine/query/step_analysis.h"
#include "tests/support/gremlin_runner.h"

namespace ostrel::test {
namespace {

// The shape matchEdgeWalk finds at step 1 of a script, written
// "<far end>/<stretch or count>/<pass at>", or "none".
std::string shapeOf(std::string_view script, bool soleStart = true, bool topLevel = true) {
  std::pmr::monotonic_buffer_resource arena;
  auto bytecode = parseTraversal(script, &arena);
  if (!bytecode) return "(unparsed)";
  auto steps = rewriteStepList(&arena, bytecode->steps, true);
  if (!steps) return "(unrewritten)";
  auto shape = matchEdgeWalk(*steps, 1, soleStart, topLevel);
  if (!shape) return "none";
  std::string text = shape->farEnd == EdgeWalkShape::FarEnd::ids      ? "ids"
                     : shape->farEnd == EdgeWalkShape::FarEnd::labels ? "labels"
                                                                      : "any";
  if (shape->stretch) {
    text += "/" + std::to_string(shape->low) + ".." + (shape->high ? std::to_string(*shape->high) : "");
  } else if (shape->countAt) {
    text += "/count";
  } else {
    text += "/-";
  }
  return text + "/" + std::to_string(shape->passAt);
}

TEST(EdgeWalk, Shapes) {
  struct Case {
    std::string_view script;
    bool soleStart;
    std::string_view shape;
  };
  const Case kCases[] = {
      {"g.V(1).outE('a').where(inV().hasId(7)).id()", true, "ids/-/3"},
      {"g.V(1).inE().where(outV().hasLabel('x', 'y')).elementMap()", true, "labels/-/3"},
      {"g.V(1).outE().where(inV().hasLabel('x')).range(2, 5).elementMap()", true, "labels/2..5/4"},
      {"g.V(1).outE().range(3, -1)", true, "any/3../3"},
      {"g.V(1).outE('a').limit(4).elementMap()", true, "any/0..4/3"},
      {"g.V(1).outE().where(inV().hasLabel('x')).count()", true, "labels/count/4"},
      {"g.V(1).outE().count()", true, "any/count/3"},
      // A stretch only where no other traverser reaches it.
      {"g.V(1).outE().range(3, 5)", false, "none"},
      {"g.V(1).outE().where(inV().hasId(7)).limit(2)", false, "ids/-/3"},
      // Tests the step cannot answer itself.
      {"g.V(1).outE().where(outV().hasId(7))", true, "none"},
      {"g.V(1).outE().where(inV().has('name', 'x'))", true, "none"},
      {"g.V(1).outE().where(inV().hasId(7).hasLabel('x'))", true, "none"},
      {"g.V(1).outE().count().is(1)", true, "none"},
      {"g.V(1).outE().range(local, 1, 2)", true, "none"},
      {"g.V(1).bothE().count()", true, "none"},
      {"g.V(1).outE().values('w')", true, "none"},
  };
  for (const Case& c : kCases) EXPECT_EQ(shapeOf(c.script, c.soleStart), c.shape) << c.script;
  EXPECT_EQ(shapeOf("g.V(1).outE().count()", true, false), "none");
}

// A hub with edges of two labels to vertices of two labels, a doubled edge,
// edges with properties, and one leaf reached by both labels.
class EdgeWalkGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    hub = gremlin.addVertex("hub");
    for (int i = 0; i < 12; ++i) ends.push_back(gremlin.addVertex(i % 3 == 0 ? "other" : "end"));
    for (int i = 0; i < 12; ++i) {
      gremlin.addEdge(hub, ends[i], i % 2 == 0 ? "a" : "b", {{"w", PropertyValue::integer(i)}});
    }
    gremlin.addEdge(hub, ends[4], "a", {{"w", PropertyValue::integer(40)}});  // a second edge to one end
    gremlin.addEdge(hub, ends[5], "a");                                       // and one of the other label
    gremlin.addEdge(ends[7], hub, "b");
    gremlin.addEdge(ends[0], hub, "a");
  }
  std::string fast(const std::string& script) { return gremlin.run(script); }
  std::string general(const std::string& script) {
    GremlinRunner::Options options;
    options.profiling = true;
    return gremlin.run(script, options);
  }
  std::string id(VertexId vertex) { return std::to_string(vertex); }
  std::string from() { return "g.V(" + id(hub) + ")"; }

  GremlinRunner gremlin;
  VertexId hub = 0;
  std::vector<VertexId> ends;
};

TEST_F(EdgeWalkGraph, AnswersEqualTheGeneralWay) {
  const std::string scripts[] = {
      from() + ".outE('a').where(inV().hasId(" + id(ends[4]) + ")).values('w')",
      from() + ".outE('a', 'b').where(inV().hasId(" + id(ends[5]) + ")).values('w')",
      from() + ".outE().where(inV().hasId(" + id(ends[4]) + ", " + id(ends[1]) + ")).values('w')",
      from() + ".outE('a').where(inV().hasId(" + id(hub) + ")).count()",
      from() + ".inE().where(outV().hasId(" + id(ends[7]) + ")).label()",
      from() + ".outE().where(inV().hasLabel('end')).values('w')",
      from() + ".outE('b').where(inV().hasLabel('other', 'end')).values('w')",
      from() + ".outE().where(inV().hasLabel('end')).range(2, 5).values('w')",
      from() + ".outE().where(inV().hasLabel('end')).range(5, 2).values('w')",
      from() + ".outE().where(inV().hasLabel('end')).range(4, -1).values('w')",
      from() + ".outE().where(inV().hasLabel('end')).range(40, 50).values('w')",
      from() + ".outE().limit(3).values('w')",
      from() + ".outE().limit(0).values('w')",
      from() + ".outE('a').range(1, 3).inV().id()",
      from() + ".outE().where(inV().hasLabel('end')).count()",
      from() + ".inE().where(outV().hasLabel('end')).count()",
      from() + ".outE().count()",
      from() + ".outE('none').where(inV().hasLabel('end')).count()",
      from() + ".outE().where(inV().hasLabel('end')).range(1, 3).path().count(local)",
      from() + ".outE().as('e').where(inV().hasLabel('other')).select('e').values('w')",
      "g.V().outE().where(inV().hasLabel('end')).range(2, 4).values('w')",
      "g.V().outE().where(inV().hasId(" + id(hub) + ")).label()",
      "g.V().outE().where(inV().hasLabel('hub')).count()",
      "g.V(" + id(ends[7]) + ", " + id(hub) + ").outE().limit(2).label()",
  };
  for (const std::string& script : scripts) EXPECT_EQ(fast(script), general(script)) << script;
  // By label, then by the far end: a's edges to ends 2, 4 (twice) and 5
  // (no weight), 8 and 10, then b's.
  EXPECT_EQ(fast(from() + ".outE().where(inV().hasLabel('end')).range(2, 5).values('w')"), "[40,8]");
  EXPECT_EQ(fast(from() + ".outE('a').where(inV().hasId(" + id(ends[4]) + ")).values('w')"), "[4,40]");
}

// A stretch of a vertex's edges builds only the edges it hands on: with
// room for few waiting traversers, a page far into many edges is answered,
// where the general way, which hands every edge on, runs out of room.
TEST_F(EdgeWalkGraph, AStretchBuildsOnlyItsEdges) {
  const VertexId many = gremlin.addVertex("hub");
  for (int i = 0; i < 200; ++i) gremlin.addEdge(many, ends[i % 12], "a", {{"w", PropertyValue::integer(i)}});
  GremlinRunner::Options tight;
  tight.config.maxPendingStates = 20;
  const std::string page = "g.V(" + id(many) + ").outE().where(inV().hasLabel('end', 'other')).range(150, 153).values('w')";
  GremlinRunner::Options general;
  general.profiling = true;
  const std::string answer = gremlin.run(page, general);
  ASSERT_TRUE(answer.starts_with("[") && !answer.starts_with("[\"")) << answer;
  EXPECT_EQ(gremlin.run(page, tight), answer);
  tight.profiling = true;
  EXPECT_EQ(gremlin.run(page, tight), R"(["ERROR:QueryResultTooLarge"])");
}

}  // namespace
}  // namespace ostrel::test
