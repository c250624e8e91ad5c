// A repeat run pass by pass: a repeat followed by a limit that every
// leaving traverser reaches answers from the first passes that yield
// enough (a nearest-match search finds the shortest way first), a repeat
// followed by dedup() over a traversal that reads only elements goes on
// with one traverser per element in each pass, and a loop whose
// traversers multiply stops with QueryResultTooLarge instead of growing
// without end: its waiting traversers, and a collected answer, are
// bounded.
//
// The planner takes no repeat: the interpreter answers every case.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/gremlin_runner.h"

namespace ostrel::test {
namespace {

struct Case {
  std::string script;
  std::string json;
};

// A hub with a long way round and a short way to its goal: the long way's
// first vertex is added last, so a walk that goes deep first along the
// newest edge meets the long way before the short one. Beside it a pair
// of vertices joined three times over, where every pass triples the
// traversers.
class RepeatPasses : public ::testing::Test {
 protected:
  RepeatPasses() {
    start_ = gremlin_.addVertex("place", {{"name", PropertyValue::string("start")}});
    goal_ = gremlin_.addVertex("place", {{"name", PropertyValue::string("goal")}});
    VertexId near = gremlin_.addVertex("place", {{"name", PropertyValue::string("near")}});
    gremlin_.addEdge(start_, near, "road");
    gremlin_.addEdge(near, goal_, "road");
    VertexId previous = start_;
    for (int step = 0; step < 6; ++step) {
      VertexId next = gremlin_.addVertex("place", {{"name", PropertyValue::string("far" + std::to_string(step))}});
      gremlin_.addEdge(previous, next, "road");
      previous = next;
    }
    gremlin_.addEdge(previous, goal_, "road");
    left_ = gremlin_.addVertex("side", {{"name", PropertyValue::string("left")}});
    VertexId right = gremlin_.addVertex("side", {{"name", PropertyValue::string("right")}});
    for (int bond = 0; bond < 3; ++bond) gremlin_.addEdge(left_, right, "bond");
  }

  std::string at(VertexId id) const { return "g.V(" + std::to_string(id) + ")"; }
  void expectAll(const std::vector<Case>& cases, const GremlinOptions& options = GremlinOptions()) {
    for (const Case& c : cases) EXPECT_EQ(gremlin_.run(c.script, options), c.json) << c.script;
  }

  GremlinRunner gremlin_;
  VertexId start_ = 0;
  VertexId goal_ = 0;
  VertexId left_ = 0;
};

TEST_F(RepeatPasses, ALimitAfterTheLoopTakesTheNearestFirst) {
  std::string start = at(start_);
  std::string goal = std::to_string(goal_);
  expectAll({
      {start + ".repeat(out().simplePath()).until(hasId(" + goal + ")).path().limit(1).unfold()"
                 ".values('name').fold()",
       R"([["start","near","goal"]])"},
      {start + ".repeat(out()).until(hasId(" + goal + ")).path().limit(1).count(local)", "[3]"},
      {start + ".repeat(out()).until(hasId(" + goal + ")).limit(2).values('name')", R"(["goal","goal"])"},
      {start + ".repeat(out()).until(hasId(" + goal + ")).id().limit(5).count()", "[2]"},
      // A condition on the way walked so far, not only on where it stands.
      {start + ".repeat(out()).until(path().count(local).is(5)).path().limit(1).unfold().values('name').fold()",
       R"([["start","far0","far1","far2","far3"]])"},
      {start + ".repeat(out().simplePath()).until(hasLabel('place').and().has('name', 'goal')).limit(1).values('name')",
       R"(["goal"])"},
      // A count of passes, or a condition on it, still holds.
      {start + ".repeat(out()).times(3).limit(1).values('name')", R"(["far2"])"},
      {start + ".repeat(out()).until(loops().is(4)).limit(1).values('name')", R"(["far3"])"},
      // With emit every pass leaves what it reached: the nearest ones.
      {start + ".repeat(out()).emit().limit(3).values('name').order().fold()", R"([["far0","goal","near"]])"},
      // Without a limit every way is walked.
      {start + ".repeat(out()).until(hasId(" + goal + ")).path().count(local).order()", "[3,8]"},
      // A filter between the loop and the limit may drop what left: the
      // loop then runs to its end.
      {start + ".repeat(out()).until(hasId(" + goal + ")).path().where(count(local).is(8)).limit(1).count(local)",
       "[8]"},
      // A limit already full lets nothing more through.
      {"g.V().hasLabel('place').repeat(out()).until(hasId(" + goal + ")).limit(1).values('name')", R"(["goal"])"},
  });
}

TEST_F(RepeatPasses, DedupAfterAMultiplyingLoopMergesEachPass) {
  std::string left = at(left_);
  expectAll({
      // Forty passes of a loop that triples its traversers each time.
      {left + ".repeat(both('bond')).times(40).dedup().values('name')", R"(["left"])"},
      {left + ".repeat(both('bond')).until(loops().is(41)).dedup().values('name')", R"(["right"])"},
      {left + ".repeat(__.both('bond')).until(__.loops().is(41)).dedup().values('name')", R"(["right"])"},
      {left + ".repeat(both('bond')).until(loops().is(40)).emit().dedup().values('name').order()",
       R"(["left","right"])"},
      // Through the worklist each element is walked from once per pass.
      {left + ".repeat(both('bond')).times(41).dedup().values('name')", R"(["right"])"},
      {"g.V().hasLabel('side').repeat(both('bond')).times(30).dedup().count()", "[2]"},
      {left + ".repeat(both()).until(loops().is(40)).emit(repeat(in('bond')).emit(loops().is(1))).dedup()"
              ".values('name')",
       R"(["right","left"])"},
  });
}

TEST_F(RepeatPasses, AMultiplyingLoopIsBoundedNotGrown) {
  std::string left = at(left_);
  GremlinOptions options;
  options.config.maxPendingStates = 1000;
  options.config.maxResults = 1000;
  expectAll(
      {
          // The traversers waiting in one pass are bounded.
          {left + ".repeat(both('bond')).times(40).limit(1)", R"(["ERROR:QueryResultTooLarge"])"},
          {left + ".repeat(both('bond')).times(40).path().limit(1)", R"(["ERROR:QueryResultTooLarge"])"},
          // A collected answer is bounded.
          {left + ".repeat(both('bond')).until(loops().is(40)).emit().values('name')",
           R"(["ERROR:QueryResultTooLarge"])"},
          // Small loops still answer, also with a limit.
          {left + ".repeat(both('bond')).times(5).limit(1).values('name')", R"(["right"])"},
          {left + ".repeat(both('bond')).times(4).count()", "[81]"},
          {left + ".repeat(both('bond')).times(4).limit(2).values('name')", R"(["left","left"])"},
      },
      options);
}

}  // namespace
}  // namespace ostrel::test
