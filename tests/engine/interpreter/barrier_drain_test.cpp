// The barrier drain: the order in which held groups are released, what each
// release answers, and the empty seed of reducing steps nothing reached.

#include <gtest/gtest.h>

#include "tests/engine/interpreter/test_steps.h"
#include "tests/support/gremlin_runner.h"

namespace ostrel::test {
namespace {

struct Case {
  std::string_view script;
  std::string_view json;
};

class BarrierDrainTest : public ::testing::Test {
 protected:
  BarrierDrainTest() { options_.config.stepTable = &testStepTable(); }
  void expectAll(std::span<const Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(gremlin_.run(c.script, options_), c.json) << c.script;
  }

  GremlinRunner gremlin_;
  GremlinOptions options_;
};

TEST_F(BarrierDrainTest, AFixedBarrierBeforeTheFirstHeldListGoesFirst) {
  constexpr Case kCases[] = {
      // count at 3, held traversers at 5: the count is released first, and
      // its answer joins the held list, behind 'a', before that is released.
      {"g.inject('a').fork(3, 5).identity().count().identity().barrier().identity()", R"(["a",1])"},
      // count at 7, held traversers at 5: the held list goes first, so
      // both traversers are counted together.
      {"g.inject('a').fork(7, 5).identity().identity().identity().barrier().identity().count()", "[2]"},
      // Two fixed barriers: the test order decides (fold before count),
      // whatever their indices.
      {"g.inject('a').fork(3, 5).identity().count().identity().fold()", R"([["a"],[1]])"},
  };
  expectAll(kCases);
}

TEST_F(BarrierDrainTest, HeldTraversersAreReleasedInArrivalOrder) {
  // Held 1, 2, 3 as injected, and released in that order, through any
  // number of barriers.
  constexpr Case kCases[] = {
      {"g.inject(1, 2, 3).barrier()", "[1,2,3]"},
      {"g.inject(1, 2, 3).barrier().barrier()", "[1,2,3]"},
      {"g.inject().barrier()", "[]"},
  };
  expectAll(kCases);
}

TEST_F(BarrierDrainTest, AReducingStepNothingReachedStillAnswers) {
  constexpr Case kCases[] = {
      {"g.inject().count()", "[0]"},
      {"g.inject().sum()", "[0]"},
      {"g.inject().mean()", "[]"},
      {"g.inject().max()", "[]"},
      {"g.inject().min()", "[]"},
      {"g.inject().fold()", "[[]]"},
      {"g.inject(1).none().count().fold()", "[[0]]"},
      {"g.inject().count().inject(5).count()", "[2]"},
  };
  expectAll(kCases);
  EXPECT_EQ(gremlin_.kinds("g.inject().count()"), "long");
  EXPECT_EQ(gremlin_.kinds("g.inject().sum()"), "double");
  EXPECT_EQ(gremlin_.kinds("g.inject().mean()"), "");
  EXPECT_EQ(gremlin_.run("g.V().count()"), "[0]");
}

TEST_F(BarrierDrainTest, OnlyTopLevelStepsMoveTheEmptySeedSearch) {
  // The body's steps reach index 4 of their own list; the count at index 3
  // of the top-level list is still seeded.
  EXPECT_EQ(gremlin_.run("g.inject(1).loopOnce(__.identity().identity().identity().identity()).none().count()",
                         options_),
            "[0]");
}

TEST_F(BarrierDrainTest, ABarrierIsClearedByItsRelease) {
  EXPECT_EQ(gremlin_.run("g.inject(1, 2).count().inject(5, 6, 7).count()"), "[4]");
  EXPECT_EQ(gremlin_.run("g.inject(1, 2).fold().inject(5).fold()"), "[[5,[1,2]]]");
}

TEST_F(BarrierDrainTest, SampleReleasesAtMostItsSize) {
  EXPECT_EQ(gremlin_.run("g.inject(1, 2, 3).holdSample(0).fold()", options_), "[[]]");
  EXPECT_EQ(gremlin_.run("g.inject(1, 2, 3).holdSample(5).count()", options_), "[3]");
  std::string two = gremlin_.run("g.inject(1, 2, 3).holdSample(2).fold()", options_);
  ASSERT_EQ(two.size(), std::string("[[1,2]]").size()) << two;
  EXPECT_NE(two[2], two[4]) << two;
}

TEST_F(BarrierDrainTest, TailReleasesTheLastHeldInHeldOrder) {
  constexpr Case kCases[] = {
      // Held 1, 2, 3; the last two, 2 and 3, go on in that order.
      {"g.inject(1, 2, 3).holdTail(2)", "[2,3]"},
      {"g.inject(1, 2, 3).holdTail(10)", "[1,2,3]"},
      {"g.inject(1, 2, 3).holdTail()", "[1,2,3]"},
  };
  expectAll(kCases);
}

TEST_F(BarrierDrainTest, GroupsAnswerOneMap) {
  constexpr Case kCases[] = {
      {"g.inject('a', 'b', 'a').groupCountIt()", R"([{"a":2,"b":1}])"},
      {"g.inject().groupCountIt().fold()", "[[]]"},
      {"g.inject('a', 'b', 'a').groupIt()", R"([{"a":["a","a"],"b":["b"]}])"},
      {"g.inject('a', 'b', 'a').groupIt('count')", R"([{"a":2,"b":1}])"},
      {"g.inject(1, 2, 1).groupIt('sum')", R"([{"1":2,"2":2}])"},
      // A value traversal runs once per key over all of its members; a key
      // it yields nothing for is left out.
      {"g.inject('a', 'b', 'a').groupIt(__.identity().count())", R"([{"a":2,"b":1}])"},
      {"g.inject('a', 'b', 'a').groupIt(__.identity().none())", "[{}]"},
      {"g.inject('a', 'b').groupIt(__.identity().identity())", R"([{"a":"a","b":"b"}])"},
      {"g.inject('a', 'a').groupIt(__.identity().identity())", R"([{"a":["a","a"]}])"},
      {"g.inject('a', 'b').treeIt()", R"([{"a":{},"b":{}}])"},
  };
  expectAll(kCases);
}

TEST_F(BarrierDrainTest, CapAnswersNamedSideEffects) {
  constexpr Case kCases[] = {
      {"g.inject(1, 2).storeIt('x').capIt('x')", "[[1,2]]"},
      {"g.inject(1, 2).storeIt('x').capIt('nothing')", "[[]]"},
      {"g.inject(1, 2).storeIt('x').capIt('x', 'nothing')", R"([{"x":[1,2]}])"},
      {"g.inject(1, 2).storeIt('x').storeIt('y').capIt('y', 'x')", R"([{"y":[1,2],"x":[1,2]}])"},
      {"g.inject(1).capIt()", "[[]]"},
  };
  expectAll(kCases);
}

TEST_F(BarrierDrainTest, PerStepStateBelongsToTheInstruction) {
  // perStep at index 1 of the top-level list and at index 1 of the body are
  // two steps: each counts its own arrivals.
  EXPECT_EQ(gremlin_.run("g.inject('x', 'y').perStep().loopOnce(__.perStep()).fold()", options_), "[[1,2]]");
  EXPECT_EQ(gremlin_.run("g.inject('x', 'y').perStep().perStep().fold()", options_), "[[1,2]]");
}

}  // namespace
}  // namespace ostrel::test
