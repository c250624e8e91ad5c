// The property and label filters with the predicate table, and the
// property access steps: values, properties, key / value / element,
// propertyMap, valueMap and elementMap.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/gremlin_runner.h"

namespace ostrel::test {
namespace {

// Runs short traversal scripts against two small graphs and compares each answer with the expected
// JSON character by character. A fixture's SetUp fills the graph and keeps the ids, the tests
// splice those ids into script text, and expectAll runs the pairs one after another. As the
// comparison is textual, a case with several results sorts them, counts them or relies on an order
// the step itself gives. Errors arrive as text in the same array form, so a failing script is a
// case like the others.
struct Case {
  std::string script;
  std::string json;
};

// The key x is an integer on one vertex, a double on the second, text on the third and absent from
// the fourth. The expected counts rest on that spread, so a vertex added here changes many of
// them.
class FilterStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    one_ = gremlin_.addVertex("n", {{"name", PropertyValue::string("one")}, {"x", PropertyValue::integer(1)}});
    // The double 2.0 is found by has('x', 2), so numbers match across kinds. The capital M is
    // found by containing('AR'), so text predicates ignore case.
    two_ = gremlin_.addVertex("n", {{"name", PropertyValue::string("Marko")}, {"x", PropertyValue::doubleValue(2.0)}});
    // As text, this x fails gt(1) and gte(1) but passes neq(1) and without(1).
    three_ = gremlin_.addVertex("m", {{"name", PropertyValue::string("three")}, {"x", PropertyValue::string("3")}});
    // Without x this vertex fails negated predicates too: without() counts 3 vertices, not 4.
    four_ = gremlin_.addVertex("m", {{"name", PropertyValue::string("four")}});
  }
  void expectAll(std::initializer_list<Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(gremlin_.run(c.script), c.json) << c.script;
  }
  std::string v(VertexId id) { return std::to_string(id); }

  GremlinRunner gremlin_;
  VertexId one_ = 0, two_ = 0, three_ = 0, four_ = 0;
};

// The range predicates differ at their bounds. With x at 1 and 2.0, inside(0, 2) drops the 2.0,
// between(1, 2) keeps its low bound and drops its high one, and outside(1, 1.5) keeps only 2.0. A
// lone bound, as in inside(1), matches nothing.
TEST_F(FilterStepsTest, PredicateTable) {
  expectAll({
      {"g.V().has('x', 1).values('name')", R"(["one"])"},
      {"g.V().has('x', 2).values('name')", R"(["Marko"])"},
      {"g.V().has('x', 2.5).count()", "[0]"},
      {"g.V().has('x', eq(1)).values('name')", R"(["one"])"},
      {"g.V().has('x', neq(1)).values('name').order()", R"(["Marko","three"])"},
      {"g.V().has('x', gt(1)).values('name')", R"(["Marko"])"},
      {"g.V().has('x', gte(1)).count()", "[2]"},
      {"g.V().has('x', lt(2)).values('name')", R"(["one"])"},
      {"g.V().has('x', lte(2)).count()", "[2]"},
      {"g.V().has('x', within([1, 2], 3)).count()", "[2]"},
      {"g.V().has('x', within('3')).values('name')", R"(["three"])"},
      {"g.V().has('x', without()).count()", "[3]"},
      {"g.V().has('x', without(1)).count()", "[2]"},
      {"g.V().has('x', inside(0, 2)).values('name')", R"(["one"])"},
      {"g.V().has('x', inside(1)).count()", "[0]"},
      {"g.V().has('x', outside(1, 1.5)).values('name')", R"(["Marko"])"},
      {"g.V().has('x', between(1, 2)).values('name')", R"(["one"])"},
      {"g.V().has('x', between(5, 5)).count()", "[0]"},
      {"g.V().has('name', containing('AR')).values('name')", R"(["Marko"])"},
      {"g.V().has('name', startingWith('t')).values('name')", R"(["three"])"},
      {"g.V().has('name', startingWith('')).count()", "[4]"},
      {"g.V().has('name', endingWith('E')).values('name').order()", R"(["one","three"])"},
      {"g.V().has('name', notContaining('o')).values('name')", R"(["three"])"},
      {"g.V().has('name', notStartingWith('o')).count()", "[3]"},
      {"g.V().has('name', notEndingWith('e')).count()", "[2]"},
      {"g.V().has('x', not(eq(1))).count()", "[2]"},
      {"g.V().has('x', gt(0).and(lt(2))).values('name')", R"(["one"])"},
      {"g.V().has('x', lt(0).or(eq(2))).values('name')", R"(["Marko"])"},
      {"g.V().has('x', gt(30)).count()", "[0]"},
      {"g.V().has('x').count()", "[3]"},
      {"g.V().has('nothing').count()", "[0]"},
  });
}

// An argument of the wrong kind is treated differently by step: hasLabel('m', 7) still finds both
// m vertices, while hasId(2.5) is an error. That error does not arise when an earlier argument has
// already matched, as in hasId(one_, 2.5).
TEST_F(FilterStepsTest, LabelIdKeyAndValueFilters) {
  expectAll({
      {"g.V().hasLabel('m').values('name').order()", R"(["four","three"])"},
      {"g.V().hasLabel('n', 'm').count()", "[4]"},
      {"g.V().hasLabel('m', 7).count()", "[2]"},
      {"g.V().hasLabel(within('n')).count()", "[2]"},
      {"g.V().hasId(" + v(one_) + ").values('name')", R"(["one"])"},
      {"g.V().hasId(" + v(one_) + ", " + v(three_) + ").count()", "[2]"},
      {"g.V().hasId(within(" + v(one_) + ", " + v(two_) + ")).count()", "[2]"},
      {"g.V().hasId([" + v(two_) + ", " + v(four_) + "]).count()", "[2]"},
      {"g.V(" + v(one_) + ").hasId(" + v(one_) + ", 2.5).count()", "[1]"},
      {"g.V(" + v(two_) + ").hasId(2.5)", R"(["ERROR:ImpreciseGraphId"])"},
      {"g.V().hasKey('x').count()", "[3]"},
      {"g.V().hasKey('nothing', 'x').count()", "[3]"},
      {"g.V().hasNot('x').values('name')", R"(["four"])"},
      {"g.V().hasValue('one').count()", "[1]"},
      {"g.V().hasValue('four', 'one').count()", "[2]"},
      {"g.V().hasValue(gt(1)).values('name')", R"(["Marko"])"},
      {"g.V().hasValue().count()", "[0]"},
  });
}

// On a plain value has('name') lets the traverser through, while hasKey, hasNot, hasLabel and
// hasValue drop it. is() compares numbers by value, so 2.0 equals 2, but the text '2' does not.
TEST_F(FilterStepsTest, FiltersOnPlainValues) {
  expectAll({
      {"g.V(" + v(one_) + ").values('name').has('name')", R"(["one"])"},
      {"g.V(" + v(one_) + ").values('name').hasKey('name')", "[]"},
      {"g.V(" + v(one_) + ").values('name').hasNot('name')", "[]"},
      {"g.V(" + v(one_) + ").values('name').hasLabel('n')", "[]"},
      {"g.V(" + v(one_) + ").values('name').hasValue('one')", "[]"},
      {"g.inject(2).is(2)", "[2]"},
      {"g.inject(2.0).is(2).count()", "[1]"},
      {"g.inject(2).is('2')", "[]"},
      {"g.inject(5).is(gt(3))", "[5]"},
      {"g.inject(1).is()", "[]"},
  });
}

class PropertyStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ann_ = gremlin_.addVertex("person", {{"name", PropertyValue::string("ann")}, {"age", PropertyValue::integer(31)}});
    bob_ = gremlin_.addVertex("person", {{"name", PropertyValue::string("bob")}});
    // The edge runs from ann to bob, so the scripts reach it by outE() from ann and by inE() from
    // bob.
    knows_ = gremlin_.addEdge(ann_, bob_, "knows", {{"since", PropertyValue::integer(2001)}});
  }
  void expectAll(std::initializer_list<Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(gremlin_.run(c.script), c.json) << c.script;
  }
  std::string v(VertexId id) { return std::to_string(id); }

  GremlinRunner gremlin_;
  VertexId ann_ = 0, bob_ = 0;
  EdgeId knows_ = 0;
};

// Results follow the arguments, not the stored order, and a repeated key is answered twice. Only
// the call without arguments has no such order, so that case counts.
TEST_F(PropertyStepsTest, ValuesInArgumentOrder) {
  std::string ann = "g.V(" + v(ann_) + ")";
  expectAll({
      {ann + ".values('name', 'age')", R"(["ann",31])"},
      {ann + ".values('age', 'name')", R"([31,"ann"])"},
      {ann + ".values('name', 'name')", R"(["ann","ann"])"},
      {ann + ".values('missing')", "[]"},
      {ann + ".values(1)", "[]"},
      {ann + ".values().count()", "[2]"},
      {ann + ".values('name').values('name')", "[]"},
      {ann + ".outE().values('since')", "[2001]"},
  });
  // The JSON text 31 does not tell which kind of number it is, so the kind is checked apart.
  EXPECT_EQ(gremlin_.kinds(ann + ".values('age')"), "long");
}

// element() leads back to the owner, vertex or edge, and the walk can go on from there: from the
// edge's property to bob by inV(). propertyMap() of an absent key yields an empty map and keeps
// the traverser.
TEST_F(PropertyStepsTest, PropertiesKeyValueElement) {
  std::string ann = "g.V(" + v(ann_) + ")";
  expectAll({
      {ann + ".properties('age').value()", "[31]"},
      {ann + ".properties('age').key()", R"(["age"])"},
      {ann + ".properties('name', 'age').count()", "[2]"},
      {ann + ".properties().key().order()", R"(["age","name"])"},
      {ann + ".properties('age').element().values('name')", R"(["ann"])"},
      {ann + ".outE().properties('since').element().hasLabel('knows').count()", "[1]"},
      {ann + ".outE().properties('since').element().inV().values('name')", R"(["bob"])"},
      {ann + ".key()", "[]"},
      {ann + ".propertyMap('age').count()", "[1]"},
      {ann + ".propertyMap('missing')", "[{}]"},
  });
  EXPECT_EQ(gremlin_.kinds(ann + ".outE().properties('since').element()"), "edge");
}

TEST_F(PropertyStepsTest, StoredEdgeIdReadsAsItsId) {
  {
    // The values are written through the store itself, and the commit has to come before the
    // scripts below can read them.
    auto txn = gremlin_.store().beginWriteTxn();
    ASSERT_TRUE(txn);
    ASSERT_TRUE(gremlin_.store().setEdgeProperty(*txn, knows_, "via", PropertyValue::edgeId(knows_)));
    ASSERT_TRUE(gremlin_.store().setProperty(*txn, bob_, "friend", PropertyValue::vertexId(ann_)));
    // The length 5 must be given, since a string_view built from the bare literal would stop at
    // its first zero byte.
    ASSERT_TRUE(gremlin_.store().setProperty(*txn, bob_, "marked",
                                             PropertyValue::string(std::string_view("\x01\x00\x00\x00x", 5))));
    ASSERT_TRUE(gremlin_.store().commitTxn(*txn));
  }
  std::string bob = "g.V(" + v(bob_) + ")";
  // Layout B keeps one tag for both id kinds and hands an edge's id
  // property back as an edge id.
  EXPECT_EQ(gremlin_.run(bob + ".inE().values('via')"), "[" + std::to_string(knows_) + "]");
  // The kind shows that the script receives a number here, not an edge it could walk on from.
  EXPECT_EQ(gremlin_.kinds(bob + ".inE().values('via')"), "long");
  // A stored vertex id, by contrast, reads as the vertex, so the second values() finds ann's name.
  EXPECT_EQ(gremlin_.run(bob + ".values('friend').values('name')"), R"(["ann"])");
  EXPECT_EQ(gremlin_.run(bob + ".values('marked')"), R"(["x"])");
  // The three are name, friend and marked; via sits on the edge.
  EXPECT_EQ(gremlin_.run(bob + ".values().count()"), "[3]");
}

// The keys of the first JSON object in `json`, at its top level, in order.
std::string keysOf(const std::string& json) {
  // Expects an object inside an array, as the runner answers: the array is depth 1 and the
  // object's own keys are at depth 2.
  std::string keys;
  int depth = 0;
  bool inString = false;
  std::string current;
  for (std::size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (inString) {
      if (c == '\\') {
        // Takes the escaped character and steps over it, so that an escaped quote does not end the
        // string.
        current += json[++i];
      } else if (c == '"') {
        inString = false;
        // A string is a key only if a colon follows at once, so this relies on JSON written
        // without spaces. The id and label inside an edge's IN and OUT are at depth 3 and are left
        // out.
        if (depth == 2 && i + 1 < json.size() && json[i + 1] == ':') keys += (keys.empty() ? "" : ",") + current;
      } else {
        current += c;
      }
    } else if (c == '"') {
      inString = true;
      current.clear();
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // Back at depth 1 the first object is complete; stopping here keeps the keys of later
      // objects out.
      if (--depth == 1) break;
    }
  }
  return keys;
}

// valueMap() wraps each value in a list, and only the literal true adds the id and label, ahead of
// the properties; false and 1 add nothing.
TEST_F(PropertyStepsTest, ValueMapAndElementMapKeyOrder) {
  std::string ann = "g.V(" + v(ann_) + ")";
  std::string id = std::to_string(ann_);
  expectAll({
      {ann + ".valueMap('name')", R"([{"name":["ann"]}])"},
      {ann + ".valueMap('name', true)", R"([{"t.id":)" + id + R"(,"t.label":"person","name":["ann"]}])"},
      {ann + ".valueMap('name', false)", R"([{"name":["ann"]}])"},
      {ann + ".valueMap('name', 1)", R"([{"name":["ann"]}])"},
      {ann + ".valueMap('missing')", "[{}]"},
      {ann + ".values('name').valueMap()", "[]"},
      {ann + ".values('name').elementMap()", "[]"},
  });
  std::string vertexKeys = keysOf(gremlin_.run(ann + ".elementMap()"));
  // The order of the stored keys is left open, so either order passes.
  EXPECT_TRUE(vertexKeys == "t.id,t.label,name,age" || vertexKeys == "t.id,t.label,age,name") << vertexKeys;
  EXPECT_EQ(keysOf(gremlin_.run(ann + ".elementMap('name')")), "t.id,t.label,name");
  // The 13 characters cut off are "t.id,t.label,", 5 and 8 long. What remains is the stored keys,
  // which valueMap(true) must list in the same order as elementMap().
  EXPECT_EQ(keysOf(gremlin_.run(ann + ".valueMap(true)")), "t.id,t.label," + vertexKeys.substr(13));
  // The runner's store keeps no weight or timestamp in its edge records, so
  // an edge shows its stored properties only.
  EXPECT_EQ(keysOf(gremlin_.run(ann + ".outE().elementMap()")), "t.id,t.label,IN,OUT,since");
  std::string edge = gremlin_.run(ann + ".outE().elementMap()");
  // Each end with its id and label, the label read from the store.
  EXPECT_NE(edge.find(R"("IN":{"id":)" + std::to_string(bob_) + R"(,"label":"person"})"), std::string::npos) << edge;
  // keysOf skips nested objects, so both ends are looked for in the raw text.
  EXPECT_NE(edge.find(R"("OUT":{"id":)" + id + R"(,"label":"person"})"), std::string::npos) << edge;
  EXPECT_NE(edge.find(R"("since":2001)"), std::string::npos) << edge;
}

}  // namespace
}  // namespace ostrel::test
