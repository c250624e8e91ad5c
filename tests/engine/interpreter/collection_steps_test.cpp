// combine, conjoin, difference, disjunct, intersect, product and merge,
// end to end on a fresh store. Sets answer as JSON arrays.

#include <gtest/gtest.h>

#include "tests/support/gremlin_runner.h"

namespace ostrel::test {
namespace {

// Runs pairs of script and expected JSON through one shared runner and compares the answers as
// exact text. The order of elements in a set's array therefore counts as much as its members:
// intersecting [1, 2] with [2, 2, 1] must answer [2,1], in the argument's order. A refused input
// comes back as an ERROR string inside the answer array, so failures sit in the same table as
// values.
struct Case {
  std::string_view script;
  std::string_view json;
};

TEST(CollectionSteps, ValueCases) {
  // A traversal argument is run on the incoming list and its result is the other operand. For [1,
  // 2], identity() gives back [1, 2] and difference leaves nothing, while fold() gives [[1, 2]],
  // whose one member equals neither 1 nor 2, so both stay.
  constexpr Case kCases[] = {
      {"g.inject([1, 2, 2, 3]).difference([2])", "[[1,3]]"},
      {"g.inject([1, 2]).intersect([2, 2, 1])", "[[2,1]]"},
      {"g.inject([1]).combine([1])", "[[1,1]]"},
      {"g.inject([1, 2]).combine([3]).count(local)", "[3]"},
      {"g.inject([1, '1', 1.0]).difference([])", "[[1]]"},
      {"g.inject([[1], [2]]).difference([[3]])", "[[]]"},
      {"g.inject([[1]]).disjunct([])", "[[[1]]]"},
      {"g.inject([1, 2, 3]).disjunct([3, 4, 4])", "[[1,2,4]]"},
      {"g.inject([1, 'a']).conjoin('-')", R"(["1-a"])"},
      {"g.inject([]).conjoin('-')", R"([""])"},
      {"g.inject([[1, 2]]).conjoin('-')", R"(["null"])"},
      {"g.inject([1, 2]).conjoin(1)", R"(["ERROR:InvalidType"])"},
      {"g.inject([1, 2]).product(['x'])", R"([[[1,"x"],[2,"x"]]])"},
      {"g.inject([1, 2]).product([])", "[[]]"},
      {"g.inject([['a': 1, 'b': 2]]).unfold().merge(['b': 3, 'c': 4])", R"([{"a":1,"b":3,"c":4}])"},
      {"g.inject([1, 2, 2]).merge([3, 1])", "[[1,2,3]]"},
      {"g.inject([['a': 1]]).unfold().merge([1])", R"(["ERROR:InvalidType"])"},
      {"g.inject([1]).merge(['a': 1])", R"(["ERROR:InvalidType"])"},
      {"g.inject([1, 2]).difference('side')", R"(["ERROR:InvalidType"])"},
      {"g.inject('ab').difference([1])", R"(["ERROR:InvalidType"])"},
      {"g.inject(3).combine([1])", R"(["ERROR:InvalidType"])"},
      {"g.inject([1, 2]).difference(gt(1))", R"(["ERROR:InvalidType"])"},
      {"g.inject([1, 2]).difference()", R"(["ERROR:InvalidType"])"},
      {"g.inject([1, 2]).difference(__.identity())", "[[]]"},
      {"g.inject([1, 2]).difference(__.fold())", "[[1,2]]"},
      {"g.inject([1, 2]).combine(__.none())", R"(["ERROR:InvalidType"])"},
      {"g.inject([1, 2]).combine(__.fail('x'))", R"(["ERROR:GremlinFail"])"},
  };
  GremlinRunner gremlin;
  for (const Case& c : kCases) EXPECT_EQ(gremlin.run(c.script), c.json) << c.script;
}

}  // namespace
}  // namespace ostrel::test
