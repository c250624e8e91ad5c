// Path, projection, side-effect and grouping steps, and the math and sack
// arithmetic, end to end on the modern graph (out() and values() are the
// test stand-ins of navigation_stand_ins.h until their families land).

#include <gtest/gtest.h>

#include <string>

#include "engine/query/math_expression.h"
#include "engine/query/value_equality.h"
#include "tests/engine/interpreter/navigation_stand_ins.h"
#include "tests/support/gremlin_runner.h"
#include "tests/support/modern_graph.h"

namespace ostrel::test {
namespace {

struct Case {
  // Owned, because scripts that start at marko are concatenated at run time; json can stay a view
  // since the cases give it as string literals.
  std::string script;
  std::string_view json;
};

// googletest constructs a new fixture for each test, so tests don't share a graph, but the cases
// within one test run on the same store.
class ProjectionSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = buildModernGraph(gremlin_.store());
    // A fatal failure here leaves SetUp before the dereference below, and googletest then skips
    // the test body.
    ASSERT_TRUE(built.has_value());
    ids_ = *built;
    options_.config.stepTable = &standInStepTable();
  }
  std::string marko() const { return "g.V(" + std::to_string(ids_.marko) + ")"; }
  void expectAll(const std::vector<Case>& cases) {
    // EXPECT rather than ASSERT, so one wrong answer doesn't hide the cases after it; the script
    // identifies the failing case.
    for (const Case& c : cases) EXPECT_EQ(gremlin_.run(c.script, options_), c.json) << c.script;
  }

  GremlinRunner gremlin_;
  ModernGraph ids_;
  GremlinRunner::Options options_;
};

// Marko's first hop reaches vadas, josh and lop, and only josh leads on, to lop and ripple. So
// out().out() gives two paths, neither with a repeated vertex: simplePath keeps 2, cyclicPath 0. A
// select with an unbound label drops the traverser, even when its other label is bound.
TEST_F(ProjectionSteps, PathsAndLabels) {
  std::string m = marko();
  expectAll({
      {m + ".out().out().local(__.path().by('name').unfold().fold())", R"([["marko","josh","lop"],["marko","josh","ripple"]])"},
      {m + ".as('a').out('knows').as('b').select('a', 'b').count()", "[2]"},
      {m + ".as('a').out('knows').select('a').values('name').dedup()", R"(["marko"])"},
      {m + ".as('a').out('knows').select(last, 'a').values('name').dedup()", R"(["marko"])"},
      {m + ".as('a').select('x')", "[]"},
      {m + ".as('a').out('knows').as('b').select('a', 'x')", "[]"},
      {m + ".out().out().simplePath().count()", "[2]"},
      {m + ".out().out().cyclicPath().count()", "[0]"},
      {m + ".as('a').map(__.identity()).as('b').select('a', 'b').count()", "[1]"},
  });
}

// A project key whose by finds nothing stays in the map as null, while project without by gives an
// empty map. The emit case answers five zeros: three vertices from the first round and two from
// the second. Division by zero yields no answer, whereas an unbound name or bad syntax is an
// error.
TEST_F(ProjectionSteps, ProjectIndexLoopsMath) {
  std::string m = marko();
  expectAll({
      {m + ".project('name', 'n').by('name').by(__.out().count())", R"([{"name":"marko","n":3}])"},
      {m + ".project('a', 'b').by('missing').by(label)", R"([{"a":null,"b":"person"}])"},
      {m + ".project('a')", "[{}]"},
      {"g.inject(['a', 'b']).index()", R"([[["a",0],["b",1]]])"},
      {"g.inject(5).index()", "[[[5,0]]]"},
      {"g.inject(1).loops()", "[0]"},
      // Out of the repeat its counter is gone; inside it counts from 0.
      {m + ".repeat(__.out()).times(2).loops()", "[0,0]"},
      {m + ".repeat(__.out()).emit().times(2).map(__.loops())", "[0,0,0,0,0]"},
      {m + ".repeat(__.out().filter(__.loops().is(0))).times(1).values('name').order()", R"(["josh","lop","vadas"])"},
      {m + ".repeat(__.filter(__.loops().is(1)).out()).times(2).count()", "[0]"},
      {"g.inject(41).math('_ + 1')", "[42]"},
      {"g.inject('x').math('_ + 1')", R"(["ERROR:InvalidType"])"},
      {"g.inject(1).math('_ + nowhere')", R"(["ERROR:UnresolvedStepLabel"])"},
      {"g.inject(1).math('1 / 0')", "[]"},
      {"g.inject(1).math('1 +')", R"(["ERROR:MathSyntaxError"])"},
      {"g.inject(1).math('2 3')", R"(["ERROR:MathSyntaxError"])"},
      {"g.inject(21).as('x').math('x * 2')", "[42]"},
      {"g.inject(1).constant('c')", R"(["c"])"},
      {m + ".label()", R"(["person"])"},
  });
}

// A by that doesn't reduce collects a list per key, in scan order. The first sack('sum') finds no
// sack and takes 5; sack('mult') then makes it 5 * 5 = 25. Capping an unknown name gives an empty
// list, not an error.
TEST_F(ProjectionSteps, GroupingAndSideEffects) {
  std::string m = marko();
  expectAll({
      {"g.V().groupCount().by(label)", R"([{"person":4,"software":2}])"},
      {"g.inject('a', 'b', 'a').groupCount()", R"([{"a":2,"b":1}])"},
      {"g.V().group().by(label).by(__.count())", R"([{"person":4,"software":2}])"},
      {"g.V().group().by(label).by('name')",
       R"([{"person":["marko","vadas","josh","peter"],"software":["lop","ripple"]}])"},
      // A one-step value traversal that is no reducer runs as the value
      // traversal: names, not vertices.
      {"g.V().group().by(label).by(__.values('name'))",
       R"([{"person":["marko","vadas","josh","peter"],"software":["lop","ripple"]}])"},
      {"g.inject(1, 2).aggregate('x').cap('x').unfold().order()", "[1,2]"},
      {"g.inject(1, 2).store('x').cap('x').unfold().order()", "[1,2]"},
      {"g.inject(1).aggregate('x').select('x')", "[[1]]"},
      {"g.inject(1).aggregate(3)", "[]"},
      {"g.inject(1).cap('none')", "[[]]"},
      {"g.inject(5).sack('sum').sack()", "[5]"},
      {"g.inject(5).sack('sum').sack('mult').sack()", "[25]"},
      {"g.inject(1).sack()", "[]"},
      {"g.inject(1).profile()", "[1]"},
  });
}

TEST(MathExpression, EvaluatesAndRefuses) {
  std::pmr::monotonic_buffer_resource arena;
  ValueMap labeled(&arena);
  labeled.put("x", Value::makeLong(21));
  struct MathCase {
    std::string_view text;
    std::optional<double> value;
    // Needed beside value because an empty value is also a valid outcome: the text parsed but has
    // no number, as with 1 / 0 or the unbound y.
    bool syntaxError = false;
  };
  // The underscore is 2 throughout. Power groups from the right, 2 ^ (3 ^ 2) = 512, and unary
  // minus binds tighter, (-2) ^ 2 = 4. The remainder is not negative for either sign: -7 = 3 * -3
  // + 2 and 7 = -3 * -2 + 1. A function without parentheses takes just the next operand, so sqrt
  // 16 + 9 is 4 + 9.
  const MathCase cases[] = {
      {"_ + 1", 3.0},     {"2 ^ 3 ^ 2", 512.0}, {"-2 ^ 2", 4.0},      {"2 ^ -1", 0.5},
      {"-7 % 3", 2.0},    {"7 % -3", 1.0},      {"1 / 0", std::nullopt}, {"1 / 0 + 5", std::nullopt},
      {"sqrt 16 + 9", 13.0}, {"abs(-3)", 3.0},  {"signum(-0.5)", -1.0}, {"  4  ", 4.0},
      {"x * 2", 42.0},    {"y * 2", std::nullopt},
      {"1e5", std::nullopt, true}, {"2(3)", std::nullopt, true}, {"abs", std::nullopt, true},
      {"1.2.3", std::nullopt, true}, {"( 1 + 2", std::nullopt, true}, {"", std::nullopt, true},
  };
  for (const MathCase& c : cases) {
    auto result = evalMathExpression(c.text, Value::makeInt(2), labeled);
    if (c.syntaxError) {
      EXPECT_FALSE(result.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(result.has_value()) << c.text;
    EXPECT_EQ(*result, c.value) << c.text;
  }
  // Never closed, so it must be refused; at this depth a parser recursing once per parenthesis
  // without a bound could exhaust the stack first.
  std::string deep(100000, '(');
  EXPECT_FALSE(evalMathExpression(deep, Value(), labeled).has_value());
}

TEST(ValueEquality, TypedStructuralEqualityAndHash) {
  std::pmr::monotonic_buffer_resource arena;
  auto list = [&](std::initializer_list<std::int64_t> members) {
    ValueList items(&arena);
    for (std::int64_t member : members) items.push_back(Value::makeLong(member));
    return Value::makeList(std::move(items));
  };
  Value one = Value::makeInt(1);
  Value oneLong = Value::makeLong(1);
  Value oneDouble = Value::makeDouble(1.0);
  Value oneText = Value::makeString("1", &arena);
  EXPECT_TRUE(sameValue(one, oneLong));
  EXPECT_TRUE(sameValue(one, oneDouble));
  // Values that compare equal must hash equal, or a hash lookup could miss 1.0 stored under 1.
  EXPECT_EQ(hashValue(one), hashValue(oneDouble));
  EXPECT_FALSE(sameValue(one, oneText));
  EXPECT_FALSE(sameValue(Value::makeBoolean(true), one));
  EXPECT_TRUE(sameValue(list({1, 2}), list({1, 2})));
  EXPECT_EQ(hashValue(list({1, 2})), hashValue(list({1, 2})));
  EXPECT_FALSE(sameValue(list({1, 2}), list({1, 3})));
  EXPECT_FALSE(sameValue(list({1, 2}), Value()));
  EXPECT_TRUE(sameValue(Value(), Value()));
  // 2^53 + 1 has no exact double and rounds to 2^53, so comparing both sides as doubles would
  // wrongly find them equal.
  EXPECT_FALSE(sameValue(Value::makeLong((1LL << 53) + 1), Value::makeDouble(9007199254740992.0)));
  // The loose equality of bindings: true equals 1, containers nothing.
  EXPECT_TRUE(valuesEqual(Value::makeBoolean(true), one));
  EXPECT_FALSE(valuesEqual(list({1}), list({1})));
}

TEST(SackOperators, CombineAndSaturate) {
  std::pmr::monotonic_buffer_resource arena;
  Value seven = Value::makeLong(7);
  Value two = Value::makeInt(2);
  // The sack is the left operand; with two integers the quotient loses its fraction, 7 / 2 = 3,
  // while a double operand below keeps 3.5.
  EXPECT_EQ(applySackOperator("div", &seven, two, &arena).asLong(), 3);
  Value sevenInt = Value::makeInt(7);
  EXPECT_EQ(applySackOperator("div", &sevenInt, Value::makeDouble(2.0), &arena).asDouble(), 3.5);
  Value four = Value::makeDouble(4.0);
  // A zero divisor leaves the sack as it was.
  EXPECT_EQ(applySackOperator("div", &four, Value::makeInt(0), &arena).asDouble(), 4.0);
  // A null sack means none is set yet, so the incoming value becomes the sack and keeps its int
  // kind.
  EXPECT_EQ(applySackOperator("sum", nullptr, Value::makeInt(5), &arena).asInt(), 5);
  Value largest = Value::makeLong(std::numeric_limits<std::int64_t>::max());
  // Integer results stop at the ends of the long range instead of wrapping: max + 1 stays max, and
  // max * -2 becomes min.
  EXPECT_EQ(applySackOperator("sum", &largest, Value::makeLong(1), &arena).asLong(),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(applySackOperator("mult", &largest, Value::makeLong(-2), &arena).asLong(),
            std::numeric_limits<std::int64_t>::min());
  Value half = Value::makeDouble(1.5);
  // sumLong answers a long even for doubles: 1.5 + 1.0 = 2.5 becomes 2.
  EXPECT_EQ(applySackOperator("sumLong", &half, Value::makeDouble(1.0), &arena).asLong(), 2);
  Value huge = Value::makeDouble(1e300);
  // Converting an out-of-range double to an integer is undefined in C++, so the sum has to be
  // clamped before the conversion.
  EXPECT_EQ(applySackOperator("sumLong", &huge, Value::makeDouble(1.0), &arena).asLong(),
            std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace ostrel::test
