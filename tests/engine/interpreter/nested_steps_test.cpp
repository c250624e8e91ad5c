// where/filter/and/or/not, map/flatMap/local/union/coalesce/optional/
// sideEffect/choose/branch, repeat, and the range, sampling and dedup
// steps, end to end on the modern graph. out() and values() are the test
// stand-ins until the navigation and property families land
// (navigation_stand_ins.h).

#include <gtest/gtest.h>

#include <string>

#include "tests/engine/interpreter/navigation_stand_ins.h"
#include "tests/support/gremlin_runner.h"
#include "tests/support/modern_graph.h"

namespace ostrel::test {
namespace {

struct Case {
  std::string script;
  std::string_view json;
};

class NestedSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = buildModernGraph(gremlin_.store());
    ASSERT_TRUE(built.has_value());
    ids_ = *built;
    options_.config.stepTable = &standInStepTable();
  }

  std::string run(const std::string& script) { return gremlin_.run(script, options_); }
  std::string marko() const { return "g.V(" + std::to_string(ids_.marko) + ")"; }
  std::string vadas() const { return "g.V(" + std::to_string(ids_.vadas) + ")"; }

  void expectAll(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(run(c.script), c.json) << c.script;
  }

  GremlinRunner gremlin_;
  ModernGraph ids_;
  GremlinRunner::Options options_;
};

TEST_F(NestedSteps, FiltersRunNestedTraversalsPerTraverser) {
  expectAll({
      {"g.V().where(out('knows')).values('name')", R"(["marko"])"},
      {"g.V().where(__.out('knows')).values('name')", R"(["marko"])"},
      {"g.V().filter(__.out('knows')).values('name')", R"(["marko"])"},
      {"g.V().where(not(__.out())).values('name').order()", R"(["lop","ripple","vadas"])"},
      {"g.V().filter(not(__.out())).count()", "[3]"},
      {"g.V().not(__.out()).values('name').order()", R"(["lop","ripple","vadas"])"},
      {"g.V().and(__.out('knows'), __.out('created')).values('name')", R"(["marko"])"},
      // An and() without arguments is infix: and(the steps before it, the
      // steps after it), here two empty traversals that keep everything.
      {"g.V().where(__.and()).count()", "[6]"},
      {"g.V().or(__.out('knows'), __.out('created')).values('name').order()", R"(["josh","marko","peter"])"},
      {"g.V().or(__.out('x'), 'y').count()", "[0]"},
      // A limit inside the test counts from zero for every traverser.
      {"g.V().where(__.out().limit(1)).count()", "[3]"},
      {"g.inject(40, 25).where(gt(30))", "[40]"},
      {"g.V().where(gt(30)).count()", "[0]"},
      {"g.inject(1).or(eq(1))", R"(["ERROR:UnrecognizedGremlinStep"])"},
      {"g.V().or(has('age'), __.out('x')).count()", "[4]"},
      // A one-step test runs in a context of its own, like every nested
      // test: the barriers of the outer run are never drained inside it,
      // and its counts start afresh for each traverser.
      {"g.V().where(out('knows')).count()", "[1]"},
      {"g.inject(1, 2, 3).where(limit(1))", "[1,2,3]"},
  });
}

TEST_F(NestedSteps, AllAndAnyTestTheMembersOfAList) {
  expectAll({
      {"g.inject([3, 4]).all(gt(2))", "[[3,4]]"},
      {"g.inject([3, 1]).all(gt(2))", "[]"},
      {"g.inject([]).all(gt(2))", "[[]]"},
      {"g.inject([3, 1]).any(gt(2))", "[[3,1]]"},
      {"g.inject([0, 1]).any(gt(2))", "[]"},
      {"g.inject([]).any(gt(2))", "[]"},
      // Not a list: both drop.
      {"g.inject(3).all(gt(2))", "[]"},
      {"g.inject(3).any(gt(2))", "[]"},
      {"g.inject([a: 3]).all(gt(2))", "[]"},
      // No usable predicate: all passes, any drops.
      {"g.inject([1]).all()", "[[1]]"},
      {"g.inject([1]).any()", "[]"},
      {"g.inject([1]).all('x')", "[[1]]"},
      {"g.inject([1]).any(out())", "[]"},
      // Elements satisfy no ordering, and differ from every number.
      {"g.V().fold().any(gt(0))", "[]"},
      {"g.V().fold().all(neq(0)).count()", "[1]"},
  });
}

TEST_F(NestedSteps, WhereComparesLabelledElementsByIdentity) {
  expectAll({
      {marko() + ".as('a').out('knows').as('b').where('a', neq('b')).values('name').order()", R"(["josh","vadas"])"},
      {marko() + ".as('a').out('knows').as('b').where('a', eq('b')).count()", "[0]"},
      {marko() + ".as('a').map(__.identity()).as('b').where('a', eq('b')).values('name')", R"(["marko"])"},
      {marko() + ".as('a').out().where(eq('a')).count()", "[0]"},
      {marko() + ".as('a').out().where(neq('a')).count()", "[3]"},
  });
}

TEST_F(NestedSteps, MapFlatMapAndLocalKeepTheEnteringHistory) {
  expectAll({
      {marko() + ".map(__.out().values('name').order())", R"(["josh"])"},
      {marko() + ".flatMap(__.out('knows')).values('name').order()", R"(["josh","vadas"])"},
      {"g.inject([1, 2], [3]).local(__.unfold().count())", "[2,1]"},
      {"g.V().local(count())", "[1,1,1,1,1,1]"},
      {"g.inject(1, 2).local(__.fold())", "[[1],[2]]"},
      {"g.inject(1, 2).map(__.fold())", "[[1],[2]]"},
      {marko() + ".map(__.out('none'))", "[]"},
  });
}

TEST_F(NestedSteps, UnionCoalesceOptionalSideEffect) {
  expectAll({
      {marko() + ".union(__.out('knows'), __.out('created')).values('name').order()", R"(["josh","lop","vadas"])"},
      {marko() + ".union()", "[]"},
      {"g.inject(1).union(__.identity(), __.map(__.fold()))", "[1,[1]]"},
      {"g.inject(1).coalesce(__.filter(gt(5)), __.map(__.fold()))", "[[1]]"},
      {"g.inject(7).coalesce(__.filter(gt(5)), __.map(__.fold()))", "[7]"},
      {vadas() + ".optional(__.out()).values('name')", R"(["vadas"])"},
      {marko() + ".optional(__.out('knows')).values('name').order()", R"(["josh","vadas"])"},
      {"g.inject(1, 2).sideEffect(__.count())", "[1,2]"},
      {"g.inject(1).sideEffect('x')", "[1]"},
  });
}

TEST_F(NestedSteps, ChooseAndBranch) {
  expectAll({
      // Bodies holding a barrier run once over every traverser routed to them.
      {"g.inject(40, 25).choose(gt(30), __.fold(), __.map(__.fold()).fold())", "[[40],[[25]]]"},
      {"g.inject(25).choose(gt(30), __.fold())", "[25]"},
      {"g.inject(40).choose(gt(30), 'x')", "[]"},
      {"g.V().choose(__.out('knows'), __.fold(), __.count()).count()", "[2]"},
      // The first matching key runs; none only without a match; any always.
      {"g.inject(29).choose(__.identity()).option(29, __.fold()).option(29, __.count()).option(none, __.map(__.fold()).fold())",
       "[[29]]"},
      {"g.inject(5).choose(__.identity()).option(29, __.fold()).option(none, __.count())", "[1]"},
      {"g.inject(29).branch(__.identity()).option(29, __.fold()).option(any, __.count())", "[[29],1]"},
      {"g.inject(3).branch(__.identity()).option(gt(2), __.fold()).option(lt(2), __.count())", "[[3]]"},
      // A branch traversal without results compares the keys with null.
      {"g.inject(3).branch(__.filter(gt(5))).option(none, __.fold())", "[[3]]"},
  });
}

TEST_F(NestedSteps, RepeatLoops) {
  std::string m = marko();
  expectAll({
      {m + ".repeat(out()).values('name').order()", "[]"},
      {m + ".repeat(__.out()).times(0).values('name').order()", R"(["josh","lop","vadas"])"},
      {m + ".repeat(__.out()).times(2).values('name').order()", R"(["lop","ripple"])"},
      // The last pass's traversers are handed on once, not twice.
      {m + ".repeat(__.out()).times(2).emit().values('name').order()",
       R"(["josh","lop","lop","ripple","vadas"])"},
      {m + ".repeat(__.out()).until(__.not(__.out())).values('name').order()", R"(["lop","lop","ripple","vadas"])"},
      // until after the repeat is tested after the first pass, before it on
      // arrival.
      {m + ".repeat(__.out()).until(__.values('name').filter(eq('marko'))).count()", "[0]"},
      {m + ".until(__.values('name').filter(eq('marko'))).repeat(__.out()).values('name')", R"(["marko"])"},
      {m + ".repeat(__.out()).times(1).until(__.values('name').filter(eq('nobody'))).count()", "[3]"},
      {"g.inject(1).repeat(__.identity()).times(3)", "[1]"},
      {"g.inject(1).repeat(__.identity()).times(4294967296)", R"(["ERROR:UnsupportedGremlinArgument"])"},
      // A repeat inside a repeat's body returns to its own loop.
      {m + ".repeat(__.repeat(__.out()).times(1)).times(2).values('name').order()", R"(["lop","ripple"])"},
      {m + ".repeat(__.out().repeat(__.out()).times(1)).times(1).values('name').order()", R"(["lop","ripple"])"},
      {m + ".repeat(__.repeat(__.out()).times(2)).times(1).values('name').order()", R"(["lop","ripple"])"},
  });
}

TEST_F(NestedSteps, RangeAndSampling) {
  expectAll({
      {"g.inject(1, 2, 3, 4, 5).limit(2)", "[1,2]"},
      {"g.inject(1, 2, 3).limit()", "[1,2,3]"},
      {"g.inject(1, 2, 3).limit('x')", "[]"},
      {"g.inject(1, 2, 3).limit(2.9)", "[1,2]"},
      {"g.inject(1, 2, 3, 4, 5).range(1, 3)", "[2,3]"},
      {"g.inject(1, 2, 3, 4, 5).skip(2)", "[3,4,5]"},
      {"g.inject(1, 2, 3, 4, 5).range(3, 3)", "[]"},
      {"g.inject(1, 2, 3, 4, 5).tail(2)", "[4,5]"},
      {"g.inject(1, 2, 3).tail()", "[3]"},
      // Two tails are released one at a time, the lower step first.
      {"g.inject(1, 2, 3, 4, 5).tail(3).tail(1)", "[5]"},
      {"g.inject(1, 2, 3).sample(0)", "[]"},
      {"g.inject(1, 2, 3).sample(10).count()", "[3]"},
      {"g.inject(['a', 'b', 'c']).sample(local, 2).count(local)", "[2]"},
      {"g.inject(['a']).sample(local, 2)", R"([["a"]])"},
      {"g.inject('abc').sample(local, 2)", R"(["abc"])"},
      {"g.inject(1, 2, 3).coin(1.0)", "[1,2,3]"},
      {"g.inject(1, 2, 3).coin(0.0)", "[]"},
      {"g.inject(1, 2, 3).coin('x')", "[1,2,3]"},
      {"g.inject(1, 2, 3).timeLimit(0)", "[]"},
  });
}

TEST_F(NestedSteps, TimeLimitCountsFromTheFirstArrival) {
  ManualClock clock;  // always reads 0: no time passes
  GremlinRunner::Options options = options_;
  options.config.clock = &clock;
  EXPECT_EQ(gremlin_.run("g.inject(1, 2, 3).timeLimit(1)", options), "[1,2,3]");
  EXPECT_EQ(gremlin_.run("g.inject(1, 2, 3).timeLimit(0)", options), "[]");
}

TEST_F(NestedSteps, CoinDrawsPerTraverser) {
  // Every traverser of one millisecond gets its own draw: out of 400, some
  // are kept and some dropped (all or none has odds of 2^-399).
  std::string script = "g.inject(";
  for (int i = 0; i < 400; ++i) script += (i == 0 ? "" : ",") + std::to_string(i);
  script += ").coin(0.5).count()";
  ManualClock clock;
  GremlinRunner::Options options = options_;
  options.config.clock = &clock;
  std::string answer = gremlin_.run(script, options);
  ASSERT_GE(answer.size(), 3u);
  int kept = std::stoi(answer.substr(1));
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, 400);
}

TEST_F(NestedSteps, DedupComparesTypedValues) {
  expectAll({
      {"g.inject([1, 2], [1, 3], [1, 2]).dedup()", "[[1,2],[1,3]]"},
      {"g.inject(1, 1.0, '1').dedup()", R"([1,"1"])"},
      {"g.inject(2, 1, 2, 1).dedup()", "[2,1]"},
      {"g.inject([a: 1], [a: 1], [a: 2]).dedup().count()", "[2]"},
      {"g.V().out().dedup().count()", "[4]"},
      {"g.V().out().dedup().by('name').count()", "[4]"},
      {"g.V().dedup().by('age').count()", "[4]"},
  });
}

}  // namespace
}  // namespace ostrel::test
