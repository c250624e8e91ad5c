// The writing steps end to end: addV, addE with to / from in every order,
// property with its cardinality token, increment, drop and relabel; a
// query that fails after writing leaves nothing behind; and the modern
// graph built by a script answers like the one built through storage.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/gremlin_runner.h"

namespace ostrel::test {
namespace {

// The expected text is the whole JSON answer; a failing query answers with a list holding one
// ERROR text.
struct Case {
  std::string script;
  std::string json;
};

class WriteStepsTest : public ::testing::Test {
 protected:
  // The cases run in order on one graph, and what a case writes is there for the next. Moving or
  // removing a line can therefore change the answers after it.
  void expectAll(std::initializer_list<Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(gremlin_.run(c.script), c.json) << c.script;
  }
  std::string v(VertexId id) { return std::to_string(id); }
  GremlinRunner gremlin_;
};

// Both addV() and addV(123) give the label 'vertex', so a number as label falls back to the
// default. The count of 3 takes in the vertices written by the first three cases.
TEST_F(WriteStepsTest, AddVertexLabels) {
  expectAll({
      {"g.addV().hasLabel('vertex').count()", "[1]"},
      {"g.addV(123).hasLabel('vertex').count()", "[1]"},
      {"g.addV('person').property('name', 'ann').values('name')", R"(["ann"])"},
      {"g.V().count()", "[3]"},
      {"g.V().hasLabel('person').values('name')", R"(["ann"])"},
  });
}

// Each edge gets a label of its own, so that a later case can look up exactly that edge and check
// its direction. An addE without a usable other end, as with no to() or with to(true), passes
// vertex a on and writes nothing, which the count of 0 for 'pending' confirms. A number as the
// current element is passed on in the same way.
TEST_F(WriteStepsTest, AddEdgeFromToMatrix) {
  VertexId a = gremlin_.addVertex("n", {{"name", PropertyValue::string("a")}});
  // The id of b is also written as a decimal: with .0 it is a whole number and accepted, while 2.5
  // is refused as imprecise.
  VertexId b = gremlin_.addVertex("n", {{"name", PropertyValue::string("b")}});
  // The id of c plus 100 serves below as an endpoint that does not exist.
  VertexId c = gremlin_.addVertex("n", {{"name", PropertyValue::string("c")}});
  std::string atA = "g.V(" + v(a) + ")";
  // On a: to(w) writes a -> w; from(u) writes u -> a; from and to in either
  // order write one edge between the two given.
  expectAll({
      {atA + ".addE('to').to(" + v(b) + ").hasLabel('to').count()", "[1]"},
      {"g.V(" + v(a) + ").out('to').values('name')", R"(["b"])"},
      {atA + ".addE('from').from(" + v(c) + ").outV().values('name')", R"(["c"])"},
      {"g.V(" + v(c) + ").out('from').values('name')", R"(["a"])"},
      {atA + ".addE('both').from(" + v(b) + ").to(" + v(c) + ").inV().values('name')", R"(["c"])"},
      {atA + ".addE('both2').to(" + v(c) + ").from(" + v(b) + ").outV().values('name')", R"(["b"])"},
      {"g.V(" + v(b) + ").out('both', 'both2').values('name')", R"(["c","c"])"},
      {atA + ".addE('dbl').to(" + v(b) + ".0).count()", "[1]"},
      {atA + ".addE('bad').to(2.5)", R"(["ERROR:ImpreciseGraphId"])"},
      {atA + ".addE('bad').to('nobody')", R"(["ERROR:UnresolvedStepLabel"])"},
      {atA + ".addE('nested').to(__.V(" + v(c) + ")).inV().values('name')", R"(["c"])"},
      {atA + ".addE('pending').values('name')", R"(["a"])"},
      {atA + ".addE('pending').to(true).values('name')", R"(["a"])"},
      {"g.E().hasLabel('pending').count()", "[0]"},
      {"g.inject(1).addE('x').to(" + v(b) + ").count()", "[1]"},
      {"g.E().hasLabel('x').count()", "[0]"},
      {atA + ".addE('gone').to(" + v(c + 100) + ")", R"(["ERROR:EndpointNotFound"])"},
  });
}

// Only single is taken as cardinality; list and set are refused. In quotes, 'single' is an
// ordinary key. A second key and value in one call do not become a property, so 'b' counts 0, and
// null or a list as value is an InvalidType error.
TEST_F(WriteStepsTest, PropertyCardinalityAndKinds) {
  VertexId a = gremlin_.addVertex("n");
  std::string atA = "g.V(" + v(a) + ")";
  expectAll({
      {atA + ".property(single, 'k', 5).values('k')", "[5]"},
      {atA + ".property(list, 'k', 6)", R"(["ERROR:UnsupportedGremlinArgument"])"},
      {atA + ".property(set, 'k', 6)", R"(["ERROR:UnsupportedGremlinArgument"])"},
      {atA + ".property('a', 1, 'b', 2).values('b').count()", "[0]"},
      {atA + ".property('d', 1.5).values('d')", "[1.5]"},
      {atA + ".property(single, 'single', 2).values('single')", "[2]"},
      {atA + ".property('n', null)", R"(["ERROR:InvalidType"])"},
      {atA + ".property('n', [1])", R"(["ERROR:InvalidType"])"},
  });
}

// A missing property counts from zero, so adding 2 and then 3 gives 2 and 5. The text "7" is not
// read as a number: adding 2 gives 2, not 9. A decimal amount is refused even when whole.
TEST_F(WriteStepsTest, IncrementChecksItsSum) {
  // One below the largest 64-bit integer leaves room for a single increment. The second overflows,
  // and the last case checks that the stored value stayed at the maximum.
  VertexId a = gremlin_.addVertex("n", {{"s", PropertyValue::string("7")},
                                        {"big", PropertyValue::integer(INT64_MAX - 1)}});
  std::string atA = "g.V(" + v(a) + ")";
  expectAll({
      {atA + ".increment('n', 2).values('n')", "[2]"},
      {atA + ".increment('n', 3).values('n')", "[5]"},
      {atA + ".increment('s', 2).values('s')", "[2]"},
      {atA + ".increment('n', 1.0)", R"(["ERROR:InvalidType"])"},
      {atA + ".increment('big', 1).values('big')", "[9223372036854775807]"},
      {atA + ".increment('big', 1)", R"(["ERROR:Overflow"])"},
      {atA + ".values('big')", "[9223372036854775807]"},
  });
}

TEST_F(WriteStepsTest, DropAndRelabel) {
  VertexId a = gremlin_.addVertex("n", {{"k", PropertyValue::integer(1)}});
  VertexId b = gremlin_.addVertex("n");
  // The only edge is dropped by a case of its own before b is, so b has no edges left when its
  // turn comes and one vertex remains at the end.
  gremlin_.addEdge(a, b, "e");
  expectAll({
      {"g.V(" + v(a) + ").properties('k').drop()", "[]"},
      {"g.V(" + v(a) + ").values('k')", "[]"},
      {"g.E().drop()", "[]"},
      {"g.E().count()", "[0]"},
      // This layout keeps labels fixed; the store's refusal is the answer.
      {"g.V(" + v(b) + ").relabel('m')", R"(["ERROR:LabelsAreFinal"])"},
      {"g.inject(1).relabel('m')", "[]"},
      {"g.inject(1).relabel()", R"(["ERROR:RelabelMissingLabel"])"},
      {"g.V(" + v(b) + ").drop()", "[]"},
      {"g.V().count()", "[1]"},
  });
}

// The first vertex and its property are valid, and the error comes only with the null at the end
// of the same query. A count of 0 shows that the earlier writes went with it.
TEST_F(WriteStepsTest, FailureAfterWritesCommitsNothing) {
  expectAll({
      {"g.addV('x').property('k', 1).addV('y').property('k', null)", R"(["ERROR:InvalidType"])"},
      {"g.V().count()", "[0]"},
  });
}

TEST_F(WriteStepsTest, ModernGraphBuiltByScript) {
  // The vertices come first because the edge scripts find both ends by name. The first script
  // makes six vertices in one chain, yet count() sees only the single traverser at its end, so
  // every script answers 1. The edge from josh to lop is written from lop with from(), the others
  // with to().
  const char* build[] = {
      "g.addV('person').property('name','marko').property('age',29)"
      ".addV('person').property('name','vadas').property('age',27)"
      ".addV('software').property('name','lop').property('lang','java')"
      ".addV('person').property('name','josh').property('age',32)"
      ".addV('software').property('name','ripple').property('lang','java')"
      ".addV('person').property('name','peter').property('age',35).count()",
      "g.V().has('name','marko').addE('knows').to(__.V().has('name','vadas')).property('weight',0.5).count()",
      "g.V().has('name','marko').addE('knows').to(__.V().has('name','josh')).property('weight',1.0).count()",
      "g.V().has('name','marko').addE('created').to(__.V().has('name','lop')).property('weight',0.4).count()",
      "g.V().has('name','josh').addE('created').to(__.V().has('name','ripple')).property('weight',1.0).count()",
      "g.V().has('name','lop').addE('created').from(__.V().has('name','josh')).property('weight',0.4).count()",
      "g.V().has('name','peter').addE('created').to(__.V().has('name','lop')).property('weight',0.2).count()",
  };
  // Stops at the first script that fails, since the checks below need the complete graph.
  for (const char* script : build) ASSERT_EQ(gremlin_.run(script), "[1]") << script;
  expectAll({
      {"g.V().count()", "[6]"},
      {"g.E().count()", "[6]"},
      {"g.V().has('name','marko').out('knows').values('name').order()", R"(["josh","vadas"])"},
      {"g.V().has('name','josh').out('created').values('name').order()", R"(["lop","ripple"])"},
      {"g.V().has('name','lop').in('created').values('name').order()", R"(["josh","marko","peter"])"},
      {"g.V().has('name','marko').outE('knows').has('weight', 1.0).inV().values('name')", R"(["josh"])"},
  });
}

}  // namespace
}  // namespace ostrel::test
