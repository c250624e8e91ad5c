// count, sum, mean, max, min, fold, order with its by modulators and a
// fused limit, barrier and unfold, end to end on a stored graph.

#include <gtest/gtest.h>

#include <string>

#include "tests/engine/interpreter/test_steps.h"
#include "tests/support/gremlin_runner.h"

namespace ostrel::test {
namespace {

struct Case {
  std::string_view script;
  std::string_view json;
};

class ReducingStepsTest : public ::testing::Test {
 protected:
  void expectAll(std::span<const Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(gremlin_.run(c.script), c.json) << c.script;
  }
  // "[id,id,...]" of the ids given.
  static std::string ids(std::initializer_list<VertexId> vertices) {
    std::string text = "[";
    for (VertexId id : vertices) {
      if (text.size() > 1) text += ',';
      text += std::to_string(id);
    }
    return text + "]";
  }
  // The ids of the vertices a script answers, in order.
  std::string idsOf(std::string_view script) {
    std::string json = gremlin_.run(script);
    std::string text = "[";
    for (std::size_t at = json.find("\"id\":"); at != std::string::npos; at = json.find("\"id\":", at + 1)) {
      if (text.size() > 1) text += ',';
      text += json.substr(at + 5, json.find(',', at) - at - 5);
    }
    return text + "]";
  }

  GremlinRunner gremlin_;
};

TEST_F(ReducingStepsTest, NumbersAreAccumulatedAsDoubles) {
  constexpr Case kCases[] = {
      {"g.inject(1, 2, 0.5).sum()", "[3.5]"},
      {"g.inject(1, 2).mean()", "[1.5]"},
      {"g.inject(3, 7, 5.5).max()", "[7]"},
      {"g.inject(3, 7, 5.5).min()", "[3]"},
      {"g.inject(1, 2, 3).count()", "[3]"},
      // Other kinds mark the barrier reached and add nothing; max and min over
      // strings alone answer the greatest or least string.
      {"g.inject('a', 'b').sum()", "[0]"},
      {"g.inject('a', 'b').mean()", "[]"},
      {"g.inject('a', 'b').max()", R"(["b"])"},
      {"g.inject('a', 2).min()", "[2]"},
      {"g.inject('a', [1]).count()", "[2]"},
      {"g.inject(1, 'a', [2]).fold()", R"([[1,"a",[2]]])"},
  };
  expectAll(kCases);
  EXPECT_EQ(gremlin_.kinds("g.inject(1, 2).count()"), "long");
  EXPECT_EQ(gremlin_.kinds("g.inject(1, 2).sum()"), "double");
  EXPECT_EQ(gremlin_.kinds("g.inject(1, 2).mean()"), "double");
  EXPECT_EQ(gremlin_.kinds("g.inject(1, 2).max()"), "double");
  EXPECT_EQ(gremlin_.kinds("g.inject(1, 2).min()"), "double");
}

TEST_F(ReducingStepsTest, CountLocalCountsTheElementsMembers) {
  VertexId v = gremlin_.addVertex("thing");
  constexpr Case kCases[] = {
      {"g.inject([1, 2, 3]).count(local)", "[3]"},
      {"g.inject(['a': 1, 'b': 2]).count(local)", "[2]"},
      {"g.inject([]).count(local)", "[0]"},
      {"g.inject('text').count(local)", "[1]"},
      {"g.count(local)", "[0]"},  // the null start
      {"g.inject([1], [1, 2]).count(local)", "[1,2]"},
      {"g.inject([1, 2, 3]).count(local, 'ignored')", "[3]"},
      // No traverser reaches it: nothing to count, no answer (also inside a
      // nested test, which would otherwise always pass).
      {"g.inject(1).filter(gt(5)).count(local)", "[]"},
      {"g.inject(1, 7).where(__.filter(gt(5)).count(local))", "[7]"},
  };
  expectAll(kCases);
  EXPECT_EQ(gremlin_.run("g.V(" + std::to_string(v) + ").count(local)"), "[1]");
  EXPECT_EQ(gremlin_.kinds("g.inject([1]).count(local)"), "long");
}

TEST_F(ReducingStepsTest, OrderSortsMixedKindsByRank) {
  constexpr Case kCases[] = {
      {"g.inject('b', 2, 'a', 1.5).order()", R"([1.5,2,"a","b"])"},
      {"g.inject('b', 2, 'a', 1.5).order().by(desc)", R"(["b","a",2,1.5])"},
      {"g.inject(3, 1, 2).order().by(Order.decr)", "[3,2,1]"},
      {"g.inject(3, 1, 2).order().by(shuffle)", "[1,2,3]"},
      {"g.inject(3, 1, 2).order().by()", "[1,2,3]"},
      // Arguments of order itself have no effect.
      {"g.inject(3, 1, 2).order(desc)", "[1,2,3]"},
      {"g.inject(true, false, 'x', 10000000000).order()", R"([10000000000,"x",false,true])"},
      {"g.inject().order()", "[]"},
  };
  expectAll(kCases);
}

TEST_F(ReducingStepsTest, OrderFusesTheLimitAfterIt) {
  constexpr Case kCases[] = {
      {"g.inject(3, 1, 2).order().limit(2)", "[1,2]"},
      {"g.inject(3, 1, 2).order().by(desc).limit(1)", "[3]"},
      {"g.inject(3, 1, 2).order().limit(0)", "[]"},
      {"g.inject(3, 1, 2).order().limit(1.9)", "[1]"},
      {"g.inject(3, 1, 2).order().limit(10)", "[1,2,3]"},
      // A limit without a number is consumed and limits nothing.
      {"g.inject(3, 1, 2).order().limit('x')", "[1,2,3]"},
      {"g.inject(3, 1, 2).order().limit()", "[1,2,3]"},
      // A count out of range is refused.
      {"g.inject(3, 1, 2).order().limit(100000000000000000000000.0)", R"(["ERROR:UnsupportedGremlinArgument"])"},
  };
  expectAll(kCases);
}

TEST_F(ReducingStepsTest, OrderByKeysOfStoredElements) {
  VertexId a = gremlin_.addVertex("person", {{"name", PropertyValue::string("ann")}, {"age", PropertyValue::integer(30)}});
  VertexId b = gremlin_.addVertex("person", {{"name", PropertyValue::string("bob")}, {"age", PropertyValue::integer(20)}});
  VertexId c = gremlin_.addVertex("person", {{"name", PropertyValue::string("cid")}, {"age", PropertyValue::doubleValue(30.0)}});
  VertexId d = gremlin_.addVertex("robot", {{"name", PropertyValue::string("\x01\x00\x00\x00" "ace", {})}});

  // Arrival at order is a, b, c, d (the scan hands on in storage order).
  // A vertex without the key is left out; equal keys keep arrival order.
  EXPECT_EQ(idsOf("g.V().order().by('age', desc)"), ids({a, c, b}));
  EXPECT_EQ(idsOf("g.V().order().by('age')"), ids({b, a, c}));
  EXPECT_EQ(idsOf("g.V().order().by('age', desc).by('name', desc)"), ids({c, a, b}));
  EXPECT_EQ(idsOf("g.V().order().by('age').limit(2)"), ids({b, a}));
  // Stored strings lose their header before they are compared.
  EXPECT_EQ(idsOf("g.V().order().by('name')"), ids({d, a, b, c}));
  EXPECT_EQ(idsOf("g.V().order().by('label', desc)"), ids({d, a, b, c}));
  EXPECT_EQ(idsOf("g.V().order().by(label).by('id', desc)"), ids({c, b, a, d}));
  EXPECT_EQ(idsOf("g.V().order().by(T.id, Order.desc)"), ids({d, c, b, a}));
  EXPECT_EQ(idsOf("g.V().order().by(__.identity(), desc)"), ids({d, c, b, a}));
  EXPECT_EQ(idsOf("g.V().order().by(__.none().identity())"), "[]");
  EXPECT_EQ(idsOf("g.V().order().by(3)"), "[]");
  // A key of something that is no element is nothing.
  EXPECT_EQ(gremlin_.run("g.inject(2, 1).order().by('age')"), "[]");
  EXPECT_EQ(gremlin_.run("g.inject(2, 1).order().by('id')"), "[]");
}

TEST_F(ReducingStepsTest, TheVertexSourceStartsOrExtendsThePath) {
  VertexId a = gremlin_.addVertex("a");
  VertexId b = gremlin_.addVertex("b");
  GremlinOptions options;
  options.config.stepTable = &testStepTable();
  std::string ids = std::to_string(a) + ", " + std::to_string(b);
  // An injected value starts its path.
  EXPECT_EQ(gremlin_.run("g.inject(1).pathLength()", options), "[1]");
  EXPECT_EQ(gremlin_.run("g.V(" + std::to_string(a) + ").pathLength()", options), "[1]");
  EXPECT_EQ(gremlin_.run("g.V(" + std::to_string(a) + ").V(" + ids + ").pathLength()", options), "[2,2]");
  EXPECT_EQ(gremlin_.run("g.V(" + ids + ", 999).count()"), "[2]");
  EXPECT_EQ(gremlin_.run("g.V([" + ids + "]).count()"), "[2]");
}

TEST_F(ReducingStepsTest, UnfoldSpreadsCollections) {
  constexpr Case kCases[] = {
      {"g.inject([1, 2, 3]).unfold()", "[1,2,3]"},
      {"g.inject(['a': 1, 'b': 2]).unfold()", R"([{"a":1},{"b":2}])"},
      {"g.inject('text').unfold()", R"(["text"])"},
      {"g.inject([]).unfold()", "[]"},
      {"g.inject([:]).unfold()", "[]"},
      {"g.inject([[1, 2], 3]).unfold()", "[[1,2],3]"},
      {"g.inject([1, 2], [3]).unfold().fold()", "[[1,2,3]]"},
      {"g.inject([1, 2, 3]).unfold().sum()", "[6]"},
  };
  expectAll(kCases);
}

TEST_F(ReducingStepsTest, ToListEndsTheTraversalThere) {
  constexpr Case kCases[] = {
      {"g.inject(1, 2).toList().identity().fail('never')", "[1,2]"},
      // No traverser reaches the count, so it answers its empty value too.
      {"g.inject(1, 2).toList().count()", "[1,2,0]"},
      {"g.inject(1, 2).toList().fold()", "[1,2,[]]"},
  };
  expectAll(kCases);
}

}  // namespace
}  // namespace ostrel::test
