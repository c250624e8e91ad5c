// Step-list analysis: the rewrite the executor applies before a run, the
// mutation check behind read-only refusals, range bounds and predicate
// names.

#include "engine/query/step_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory_resource>

#include "engine/query/gremlin_parser.h"
#include "engine/query/gremlin_printer.h"

namespace ostrel {
namespace {

// Shares one arena among all helpers. It releases nothing until the fixture is destroyed, so
// lists, Values and borrowed steps stay valid for the whole test, and each test starts with a
// fresh arena.
class StepAnalysisTest : public ::testing::Test {
 protected:
  InstructionList parse(std::string_view script) {
    auto bytecode = parseTraversal(script, &arena_);
    EXPECT_TRUE(bytecode) << script;
    // A script that does not parse is recorded as a failure and yields an empty list, so the test
    // can go on. Only the steps are kept from the bytecode.
    return bytecode ? std::move(bytecode->steps) : InstructionList(&arena_);
  }
  InstructionList rewritten(std::string_view script, bool topLevel = true) {
    // The parsed input and the rewritten result share the arena here, so this helper cannot show
    // whether the rewrite still borrows from its input. RewriteCopiesSurviveTheirSource covers
    // that.
    auto steps = rewriteStepList(&arena_, parse(script), topLevel);
    EXPECT_TRUE(steps) << script;
    return steps ? std::move(*steps) : InstructionList(&arena_);
  }
  std::string text(std::span<const Instruction> steps) {
    auto printed = formatGremlinSteps(&arena_, steps);
    // The fallback text matches no expected script, so a list that cannot be printed fails the
    // comparison instead of passing as empty.
    return printed ? std::string(*printed) : "(unprintable)";
  }
  std::string rewrittenText(std::string_view script, bool topLevel = true) { return text(rewritten(script, topLevel)); }
  // The element type of the braces picks the overload. A plain int literal would fit both equally
  // well and not compile, which is why callers write std::int64_t{3} or 2.9.
  Instruction step(std::string_view name, std::initializer_list<double> numbers) {
    ValueList arguments(&arena_);
    for (double number : numbers) arguments.push_back(Value::makeDouble(number));
    return Instruction(name, std::move(arguments));
  }
  Instruction step(std::string_view name, std::initializer_list<std::int64_t> numbers) {
    ValueList arguments(&arena_);
    for (std::int64_t number : numbers) arguments.push_back(Value::makeLong(number));
    return Instruction(name, std::move(arguments));
  }

  // Builds a string Value, unlike the overload above, which prints steps.
  Value text(std::string_view bytes) { return Value::makeString(bytes, &arena_); }

  std::pmr::monotonic_buffer_resource arena_;
};

// Each script is parsed, rewritten as a top-level list and printed again. The expected text has no
// leading g because only the steps are printed.
TEST_F(StepAnalysisTest, RewritesArgumentFormsAndShorthands) {
  struct Case {
    std::string_view script;
    std::string_view rewritten;
  };
  constexpr Case kCases[] = {
      // has(label, key, value) becomes hasLabel then has; two arguments stay.
      {"g.V().has('person', 'name', 'marko')", "V().hasLabel('person').has('name', 'marko')"},
      {"g.V().has('name', 'marko')", "V().has('name', 'marko')"},
      // A trailing next of a top-level list becomes limit.
      {"g.V().next()", "V().limit(1)"},
      {"g.V().next(3)", "V().limit(3)"},
      {"g.V().next().count()", "V().next().count()"},
      // Bare tokens and enumeration chains become strings.
      {"g.V().order().by('age', desc)", "V().order().by('age', 'desc')"},
      {"g.V().order().by('age', Order.desc)", "V().order().by('age', 'desc')"},
      {"g.V().order().by(T.id, Order.asc)", "V().order().by('id', 'asc')"},
      {"g.V().count(local)", "V().count('local')"},
      {"g.V().count(Scope.local)", "V().count('local')"},
      // hasLabel's arguments are flattened.
      {"g.V().hasLabel(within('a', 'b'), ['c'])", "V().hasLabel('a', 'b', 'c')"},
      {"g.V().hasLabel(eq('a'))", "V().hasLabel('a')"},
      // Inside arguments: a call has(label, key, value) becomes the two steps.
      {"g.V().where(has('person', 'name', 'x'))", "V().where(__.hasLabel('person').has('name', 'x'))"},
      {"g.V().map(__.order().by(desc))", "V().map(__.order().by('desc'))"},
      // A token name with arguments is an ordinary call.
      {"g.V().is(gt(3))", "V().is(gt(3))"},
  };
  for (const Case& c : kCases) EXPECT_EQ(rewrittenText(c.script), c.rewritten) << c.script;
}

// Two separate reasons to keep next: in the first script it ends a list inside an argument, and in
// the second the caller says the list is not top level.
TEST_F(StepAnalysisTest, NextInsideANestedOrNonTopLevelListStays) {
  EXPECT_EQ(rewrittenText("g.V().map(__.out().next())"), "V().map(__.out().next())");
  EXPECT_EQ(rewrittenText("g.V().next()", false), "V().next()");
}

TEST_F(StepAnalysisTest, RepeatGetsItsBody) {
  InstructionList steps = rewritten("g.V().repeat(__.out('a')).times(2)");
  ASSERT_EQ(steps.size(), 3u);
  // Index 1 is repeat, after V. An anonymous traversal keeps its leading `__` step in the body,
  // while a bare call such as out('a') below becomes a single step without it.
  EXPECT_EQ(text(steps[1].nested), "__().out('a')");

  steps = rewritten("g.V().repeat(out('a'))");
  EXPECT_EQ(text(steps[1].nested), "out('a')");

  steps = rewritten("g.V().repeat(3)");
  // A number is no traversal, so the body stays empty, and the rewrite still succeeds.
  EXPECT_TRUE(steps[1].nested.empty());
}

TEST_F(StepAnalysisTest, UntilGetsItsConditionList) {
  InstructionList steps = rewritten("g.V().repeat(out()).until(__.has('name', 'x'))");
  ASSERT_EQ(steps.size(), 3u);
  // The two flags and the list move together in these cases: a condition that is a traversal sets
  // both flags and fills the list, and a predicate leaves all three unset.
  EXPECT_TRUE(steps[2].hasUntil);
  EXPECT_TRUE(steps[2].untilResolved);
  EXPECT_EQ(text(steps[2].until), "__().has('name', 'x')");

  // A call that is not a predicate name is a one-step traversal.
  steps = rewritten("g.V().repeat(out()).until(has('name', 'x'))");
  EXPECT_TRUE(steps[2].untilResolved);
  EXPECT_EQ(text(steps[2].until), "has('name', 'x')");

  // A predicate stays an argument: no list, not resolved.
  steps = rewritten("g.V().repeat(out()).until(gt(3))");
  EXPECT_FALSE(steps[2].hasUntil);
  EXPECT_FALSE(steps[2].untilResolved);
  EXPECT_TRUE(steps[2].until.empty());
}

TEST_F(StepAnalysisTest, RewriteCopiesSurviveTheirSource) {
  InstructionList steps(&arena_);
  {
    // This arena dies at the end of the block. The rewritten steps are read only afterwards, so a
    // name or argument still borrowed from the parsed list would point to released memory.
    std::pmr::monotonic_buffer_resource scratch;
    auto parsed = parseTraversal("g.V().has('person', 'name', 'a long name that is not inline').repeat(out('x'))",
                                 &scratch);
    ASSERT_TRUE(parsed);
    auto copy = rewriteStepList(&arena_, parsed->steps, true);
    ASSERT_TRUE(copy);
    steps = std::move(*copy);
  }
  EXPECT_EQ(text(steps), "V().hasLabel('person').has('name', 'a long name that is not inline').repeat(out('x'))");
  // The three-argument has became two steps, which moves repeat from index 2 to index 3.
  EXPECT_EQ(text(steps[3].nested), "out('x')");
}

TEST_F(StepAnalysisTest, MutationIsFoundWhereverAStepCanHide) {
  struct Case {
    std::string_view script;
    bool mutating;
  };
  constexpr Case kCases[] = {
      {"g.V().out().count()", false},
      {"g.addV('x')", true},
      {"g.V().map(__.addV('x'))", true},
      {"g.V().values('property')", false},  // an argument string is no step
      // Call-shaped arguments are traversals too.
      {"g.inject(1).union(addV('x'))", true},
      {"g.V().coalesce(drop())", true},
      {"g.V().sideEffect(properties('a').drop())", true},
      {"g.V().choose(identity()).option('a', mergeV([:]))", true},
      {"g.V().local(map(property('k', 1)))", true},
      {"g.V().where(and(has('a'), increment('x')))", true},
      {"g.V().union(out(), in())", false},
      {"g.V().has('drop', 1)", false},
  };
  // The check runs on the list as parsed, without the rewrite, so it must find writing steps
  // inside call-shaped arguments on its own, also several levels down as in
  // local(map(property('k', 1))).
  for (const Case& c : kCases) EXPECT_EQ(containsMutatingStep(parse(c.script)), c.mutating) << c.script;

  // A repeat body holding drop, as the rewrite leaves it.
  EXPECT_TRUE(containsMutatingStep(rewritten("g.V().repeat(drop())")));
}

TEST_F(StepAnalysisTest, NamesOfWritingReducingAndPathSteps) {
  for (std::string_view name : {"addV", "addE", "property", "increment", "drop", "relabel", "mergeV", "mergeE",
                                "explodeSymbolic"}) {
    EXPECT_TRUE(isMutatingStepName(name)) << name;
  }
  // Names must match in full: properties only reads, although it looks much like property.
  EXPECT_FALSE(isMutatingStepName("properties"));
  for (std::string_view name : {"count", "sum", "mean", "max", "min", "fold", "groupCount", "group", "cap", "tree"}) {
    EXPECT_TRUE(isReducingStepName(name)) << name;
  }
  EXPECT_FALSE(isReducingStepName("order"));
  // The groups are not exclusive. The name tree is in this list and in the reducing one above.
  for (std::string_view name : {"path", "as", "select", "simplePath", "cyclicPath", "where", "sack", "profile",
                                "tree"}) {
    EXPECT_TRUE(needsPathHistory(name)) << name;
  }
  EXPECT_FALSE(needsPathHistory("out"));
}

TEST_F(StepAnalysisTest, LimitAndRangeBounds) {
  struct Case {
    Instruction step;
    RangeBounds bounds;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Expected bounds are low, high and a flag that is true for usable bounds. Wrong argument
  // counts, other step names and ranges that can hold nothing all give the default bounds.
  // Fractions are cut toward zero, so range(1.5, 4.9) becomes 1 to 4, and a negative low bound is
  // kept as it is.
  Case cases[] = {
      {step("limit", {std::int64_t{3}}), {0, 3, true}},
      {step("limit", {std::int64_t{0}}), {}},
      {step("limit", {std::int64_t{-1}}), {}},
      {step("limit", {2.9}), {0, 2, true}},
      {step("range", {std::int64_t{5}, std::int64_t{5}}), {}},
      {step("range", {std::int64_t{-2}, std::int64_t{3}}), {-2, 3, true}},
      {step("range", {std::int64_t{3}}), {}},
      {step("range", {1.5, 4.9}), {1, 4, true}},
      {step("skip", {std::int64_t{3}}), {}},
      {step("limit", {std::int64_t{1}, std::int64_t{2}}), {}},
  };
  for (const Case& c : cases) {
    auto bounds = limitRangeBounds(c.step);
    // Steps without usable bounds still succeed and return the default. Errors are kept for
    // numbers that cannot be converted, tested below.
    ASSERT_TRUE(bounds) << c.step.name.view();
    EXPECT_EQ(*bounds, c.bounds) << c.step.name.view();
  }
  // A double without an integer value is refused, not converted.
  for (double bad : {nan, 1e300, -1e300, 9223372036854775808.0, std::numeric_limits<double>::infinity()}) {
    auto bounds = limitRangeBounds(step("limit", {bad}));
    ASSERT_FALSE(bounds) << bad;
    EXPECT_EQ(bounds.error(), Error::UnsupportedGremlinArgument);
    // The first bound is fine here, so the refusal must come from checking the second one too.
    EXPECT_FALSE(limitRangeBounds(step("range", {0.0, bad})));
  }
  // This is 2^63 - 1024, the largest double below 2^63, as doubles of that size lie 1024 apart. It
  // must convert exactly.
  auto largest = limitRangeBounds(step("limit", {9223372036854774784.0}));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->hi, 9223372036854774784);
}

// Several spellings lead to one kind, such as gte and greaterThanEqual, or and and and_op.
// Matching is case-sensitive, so GT is unknown, and an unknown name gives an empty result, not an
// error.
TEST_F(StepAnalysisTest, PredicateKindsByName) {
  EXPECT_EQ(predicateKindByName("gte"), PredicateKind::gte);
  EXPECT_EQ(predicateKindByName("greaterThanEqual"), PredicateKind::gte);
  EXPECT_EQ(predicateKindByName("equal"), PredicateKind::eq);
  EXPECT_EQ(predicateKindByName("notEqual"), PredicateKind::neq);
  EXPECT_EQ(predicateKindByName("and"), PredicateKind::and_op);
  EXPECT_EQ(predicateKindByName("and_op"), PredicateKind::and_op);
  EXPECT_EQ(predicateKindByName("not_op"), PredicateKind::not_op);
  EXPECT_EQ(predicateKindByName("notContaining"), PredicateKind::notContaining);
  EXPECT_EQ(predicateKindByName("GT"), std::nullopt);
  EXPECT_EQ(predicateKindByName("has"), std::nullopt);
  // Pins the numeric value, so adding or moving an enumerator ahead of not_op fails here.
  EXPECT_EQ(static_cast<int>(PredicateKind::not_op), 19);
}

TEST_F(StepAnalysisTest, ArgumentsAsTraversals) {
  InstructionList steps = parse("g.V().union(__.out('a').in(), out('b'), 'c')");
  // A reference into `steps`, which must stay alive and unchanged while the arguments are used.
  const ValueList& arguments = steps[1].arguments;

  auto nested = stepsOfArgument(&arena_, arguments[0]);
  ASSERT_TRUE(nested && nested->present());
  // Equal data pointers show that the steps were not copied. The result therefore depends on the
  // argument it came from and must not outlive it.
  EXPECT_EQ(nested->steps().data(), arguments[0].bytecode().steps.data());  // borrowed
  EXPECT_EQ(text(nested->steps()), "__().out('a').in()");

  auto call = stepsOfArgument(&arena_, arguments[1]);
  // A bare call holds no step list of its own, yet it is presented as a traversal of one step.
  ASSERT_TRUE(call && call->present());
  EXPECT_EQ(text(call->steps()), "out('b')");

  auto none = stepsOfArgument(&arena_, arguments[2]);
  // A plain string is not an error: the call succeeds, reports nothing present and offers an empty
  // list.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->present());
  EXPECT_TRUE(none->steps().empty());
}

// There are three outcomes: a number, an empty optional for a kind that is not numeric, and an
// error for a double without an integer value. The cut is toward zero, so -2.7 gives -2, where
// rounding down would give -3.
TEST_F(StepAnalysisTest, IntegerArguments) {
  EXPECT_EQ(*integerArgument(Value::makeInt(-4)), -4);
  EXPECT_EQ(*integerArgument(Value::makeDouble(-2.7)), -2);
  EXPECT_EQ(*integerArgument(Value::makeBoolean(true)), std::nullopt);
  EXPECT_FALSE(integerArgument(Value::makeDouble(std::nan(""))));
}

TEST_F(StepAnalysisTest, CountArguments) {
  EXPECT_EQ(*countArgument(Value::makeInt(0)), 0u);
  EXPECT_EQ(*countArgument(Value::makeLong(INT64_MAX)), static_cast<std::uint64_t>(INT64_MAX));
  // The fraction is cut before the sign matters: -0.5 becomes 0 and is accepted, while -1.0 below
  // is refused.
  EXPECT_EQ(*countArgument(Value::makeDouble(-0.5)), 0u);
  // This is 2^64 - 2048, the largest double below 2^64. The next one, 2^64 itself, is among the
  // refused values below.
  EXPECT_EQ(*countArgument(Value::makeDouble(18446744073709549568.0)), 18446744073709549568u);
  // The optional second argument is the highest count allowed. It applies after the cut, so
  // 4294967295.9 becomes 4294967295 and just fits.
  EXPECT_EQ(*countArgument(Value::makeDouble(4294967295.9), 4294967295u), 4294967295u);
  // Text is not read as a number, even if it holds digits; the result is empty, not an error.
  EXPECT_EQ(*countArgument(text("3")), std::nullopt);
  for (const Value& bad : {Value::makeInt(-1), Value::makeLong(-5), Value::makeDouble(-1.0),
                           Value::makeDouble(18446744073709551616.0), Value::makeDouble(std::nan(""))}) {
    auto count = countArgument(bad);
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error(), Error::UnsupportedGremlinArgument);
  }
  // One above the given maximum is an error for longs and doubles alike, and is not lowered to the
  // maximum.
  EXPECT_FALSE(countArgument(Value::makeLong(4294967296), 4294967295u));
  EXPECT_FALSE(countArgument(Value::makeDouble(4294967296.0), 4294967295u));
}

}  // namespace
}  // namespace ostrel
