// The loop: start traversers, order of results, unknown steps, fail,
// limits, read-only refusals, paging, profiling, allocation failures.

#include "engine/interpreter/interpreter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory_resource>
#include <vector>

#include "engine/base/log.h"
#include "engine/query/gremlin_parser.h"
#include "engine/query/step_analysis.h"
#include "tests/engine/interpreter/test_steps.h"
#include "tests/support/counting_resource.h"
#include "tests/support/gremlin_runner.h"

namespace ostrel::test {
namespace {

// Captures the warning lines of a scope.
class LogCapture {
 public:
  LogCapture() {
    setLogSink([this](LogLevel, std::string_view line) { lines.emplace_back(line); });
  }
  ~LogCapture() { setLogSink(nullptr); }
  std::vector<std::string> lines;
};

GremlinOptions withTestSteps() {
  GremlinOptions options;
  options.config.stepTable = &testStepTable();
  options.config.clock = &testClock();
  return options;
}

class InterpreterLoopTest : public ::testing::Test {
 protected:
  // Runs `script` directly with the given start elements; the elements of
  // the results, as text.
  std::vector<std::string> runWithStarts(std::string_view script, std::initializer_list<std::string_view> starts) {
    auto bytecode = parseTraversal(script, &arena_);
    EXPECT_TRUE(bytecode);
    auto steps = rewriteStepList(&arena_, bytecode->steps, true);
    EXPECT_TRUE(steps);
    TraverserList traversers(&arena_);
    for (std::string_view start : starts) traversers.push_back(Traverser::make(&arena_, Value::makeString(start, &arena_)));
    auto txn = gremlin_.store().beginReadTxn();
    EXPECT_TRUE(txn);
    InterpreterConfig config;
    config.store = &gremlin_.store();
    TraversalContext context(&arena_);
    auto ran = interpretTraversal(config, &arena_, *steps, traversers, config.clock->monotonicNanos(), *txn, context);
    EXPECT_TRUE(ran) << errorName(ran.error());
    std::vector<std::string> elements;
    for (const Traverser& traverser : traversers) {
      elements.emplace_back(traverser.element.isNull() ? "null" : traverser.element.asString());
    }
    return elements;
  }

  std::pmr::monotonic_buffer_resource arena_;
  GremlinRunner gremlin_;
};

TEST_F(InterpreterLoopTest, AnEmptyListReturnsItsStartTraversers) {
  EXPECT_EQ(runWithStarts("g.", {"A", "B", "C"}), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(runWithStarts("g.", {}), std::vector<std::string>{"null"});
  EXPECT_EQ(gremlin_.run("g."), "[null]");
}

TEST_F(InterpreterLoopTest, PureFiltersAnswerInTheOrderOfTheStarts) {
  EXPECT_EQ(runWithStarts("g.identity().__().identity()", {"A", "B", "C"}), (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(InterpreterLoopTest, AnUnknownStepFailsOnlyWhenReached) {
  LogCapture log;
  EXPECT_EQ(gremlin_.run("g.inject(1).outt()"), R"(["ERROR:UnrecognizedGremlinStep"])");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "warning (interpreter): Unrecognized Gremlin step 'outt'");
  // Every traverser is dropped before the misspelt step: no error.
  EXPECT_EQ(gremlin_.run("g.inject(1).none().outt()"), "[]");
  EXPECT_EQ(gremlin_.run("g.inject().outt()"), "[]");
  EXPECT_EQ(log.lines.size(), 1u);
  // Modulators are steps only before a repeat.
  EXPECT_EQ(gremlin_.run("g.inject(1).times(2)"), R"(["ERROR:UnrecognizedGremlinStep"])");
  EXPECT_EQ(gremlin_.run("g.inject(1).emit()"), R"(["ERROR:UnrecognizedGremlinStep"])");
  // Before a repeat they pass the traverser on to it: an until before the
  // repeat holds on arrival.
  EXPECT_EQ(gremlin_.run("g.inject(1).until(__.identity()).repeat(__.identity())"), "[1]");
}

TEST_F(InterpreterLoopTest, FailEndsTheRunWithItsMessage) {
  LogCapture log;
  EXPECT_EQ(gremlin_.run("g.inject(1).fail('boom')"), R"(["ERROR:GremlinFail"])");
  EXPECT_EQ(gremlin_.run("g.inject(1).fail()"), R"(["ERROR:GremlinFail"])");
  EXPECT_EQ(gremlin_.run("g.inject(1).fail(3)"), R"(["ERROR:GremlinFail"])");
  EXPECT_EQ(gremlin_.run("g.inject().fail('never')"), "[]");
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_EQ(log.lines[0], "warning (interpreter): fail() step deliberately aborted the traversal: boom");
  EXPECT_EQ(log.lines[1], "warning (interpreter): fail() step deliberately aborted the traversal: (no message)");
  EXPECT_EQ(log.lines[2], "warning (interpreter): fail() step deliberately aborted the traversal: (no message)");
}

TEST_F(InterpreterLoopTest, TimeIsMeasuredOnTheRunsClock) {
  EXPECT_EQ(InterpreterConfig().clock, &systemClock());
  GremlinOptions options = withTestSteps();
  options.config.timeoutMs = 0;
  // Less than a millisecond has passed: every turn runs.
  EXPECT_EQ(gremlin_.run("g.inject(1, 2, 3)", options), "[1,2,3]");
  // The first turn after more than 0 ms fails.
  EXPECT_EQ(gremlin_.run("g.inject(1).tick().identity()", options), R"(["ERROR:TraversalTimeout"])");
  options.config.timeoutMs = 1;
  EXPECT_EQ(gremlin_.run("g.inject(1).tick().identity()", options), "[1]");
  EXPECT_EQ(gremlin_.run("g.inject(1).tick(2).identity()", options), R"(["ERROR:TraversalTimeout"])");
}

TEST_F(InterpreterLoopTest, AStepThatNeverEndsTimesOut) {
  GremlinOptions options = withTestSteps();
  options.config.timeoutMs = 30;
  EXPECT_EQ(gremlin_.run("g.inject(1).spin()", options), R"(["ERROR:TraversalTimeout"])");
  // Also inside a nested run, which shares the parent's window.
  EXPECT_EQ(gremlin_.run("g.inject(1).nest(__.spin())", options), R"(["ERROR:TraversalTimeout"])");
}

TEST_F(InterpreterLoopTest, ShutdownStopsTheNextTurn) {
  std::atomic<std::uint8_t> flag{1};
  GremlinOptions options;
  options.config.shutdownFlag = &flag;
  EXPECT_EQ(gremlin_.run("g.inject(1)", options), R"(["ERROR:ShuttingDown"])");
  flag = 2;  // only bit 0 counts
  EXPECT_EQ(gremlin_.run("g.inject(1)", options), "[1]");
}

TEST_F(InterpreterLoopTest, TheWorklistIsBoundedAtEveryTurn) {
  GremlinOptions options;
  options.config.maxPendingStates = 2;
  EXPECT_EQ(gremlin_.run("g.inject(1, 2, 3)", options), "[1,2,3]");
  options.config.maxPendingStates = 1;
  EXPECT_EQ(gremlin_.run("g.inject(1, 2, 3)", options), R"(["ERROR:QueryResultTooLarge"])");
  options.config.maxPendingStates = 0;
  EXPECT_EQ(gremlin_.run("g.inject(1)", options), "[1]");
  EXPECT_EQ(gremlin_.run("g.inject(1, 2)", options), R"(["ERROR:QueryResultTooLarge"])");
}

TEST_F(InterpreterLoopTest, AVertexScanChecksBeforeEachVertex) {
  gremlin_.addVertex("a");
  gremlin_.addVertex("a");
  GremlinOptions options;
  options.config.maxPendingStates = 0;
  // The second vertex finds the first one's state waiting.
  EXPECT_EQ(gremlin_.run("g.V()", options), R"(["ERROR:QueryResultTooLarge"])");
  options.config.maxPendingStates = 1;
  EXPECT_EQ(gremlin_.kinds("g.V()", options), "vertex,vertex");
}

TEST_F(InterpreterLoopTest, WritesAreRefusedWhereverTheyHide) {
  GremlinOptions readOnly;
  readOnly.readOnlySession = true;
  for (std::string_view script : {"g.addV('x')", "g.inject(1).union(addV('x'))", "g.V().coalesce(drop())",
                                  "g.inject(1).nest(addV('x'))", "g.inject(1).local(map(property('k', 1)))"}) {
    EXPECT_EQ(gremlin_.run(script, readOnly), R"(["ERROR:ReadOnlySession"])") << script;
  }
  // Run in a read transaction anyway, a writing step refuses by itself,
  // also inside a nested run.
  GremlinOptions readTransaction = withTestSteps();
  readTransaction.forceReadTransaction = true;
  EXPECT_EQ(gremlin_.run("g.addV('x')", readTransaction), R"(["ERROR:ReadOnlySession"])");
  EXPECT_EQ(gremlin_.run("g.inject(1).nest(addV('x'))", readTransaction), R"(["ERROR:ReadOnlySession"])");
  EXPECT_EQ(gremlin_.run("g.inject(1).nest(__.identity().drop())", readTransaction), R"(["ERROR:ReadOnlySession"])");
  // A configuration marked read-only refuses even in a write transaction.
  GremlinOptions readOnlyConfig = withTestSteps();
  readOnlyConfig.config.readOnly = true;
  EXPECT_EQ(gremlin_.run("g.inject(1).nest(property('k', 1))", readOnlyConfig), R"(["ERROR:ReadOnlySession"])");
  // A writing step nothing reaches refuses nothing.
  EXPECT_EQ(gremlin_.run("g.inject().drop()", readTransaction), "[]");
}

TEST_F(InterpreterLoopTest, APageEndsWithABookmark) {
  std::vector<VertexId> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(gremlin_.addVertex("item"));
  PagingState paging;
  GremlinOptions options;
  options.config.paging = &paging;
  options.config.pageSize = 2;
  // The scan hands the vertices on in storage order.
  std::string json = gremlin_.run("g.V()", options);
  EXPECT_EQ(json, R"([{"id":)" + std::to_string(ids[0]) + R"(,"label":"item","properties":{}},{"id":)" +
                      std::to_string(ids[1]) + R"(,"label":"item","properties":{}}])");
  EXPECT_EQ(paging.hasMore, 1);
  ASSERT_EQ(paging.bookmarkLength, 10);
  std::string expected = "vb";
  for (int shift = 56; shift >= 0; shift -= 8) expected += static_cast<char>((ids[1] >> shift) & 0xFF);
  EXPECT_EQ(paging.bookmarkBytes(), expected);

  // A page of values leaves the bookmark as it was.
  PagingState values;
  options.config.paging = &values;
  EXPECT_EQ(gremlin_.run("g.inject(1, 2, 3)", options), "[1,2]");
  EXPECT_EQ(values.hasMore, 1);
  EXPECT_EQ(values.bookmarkLength, 0);
  // Nested runs never page.
  PagingState nested;
  GremlinOptions nestedOptions = withTestSteps();
  nestedOptions.config.paging = &nested;
  nestedOptions.config.pageSize = 2;
  // inside a traversal, inject adds to what arrives: the arriving 1
  // finishes first, then 1, 2, 3; nest hands them on in that order.
  EXPECT_EQ(gremlin_.run("g.inject(1).nest(__.inject(1, 2, 3)).fold()", nestedOptions), "[[1,1,2,3]]");
  EXPECT_EQ(nested.hasMore, 0);
}

TEST_F(InterpreterLoopTest, ProfilingCountsTopLevelSteps) {
  GremlinOptions options = withTestSteps();
  options.profiling = true;
  std::vector<ProfileEntry> profile;
  options.profile = &profile;
  EXPECT_EQ(gremlin_.run("g.inject(1, 2).identity().loopOnce(__.identity().identity()).count()", options), "[2]");
  ASSERT_EQ(profile.size(), 4u);
  EXPECT_EQ(profile[0].count, 1u);  // inject ran once, on the null start
  EXPECT_EQ(profile[1].count, 2u);
  EXPECT_EQ(profile[2].count, 4u);  // arrival and return of each; body steps not counted
  EXPECT_EQ(profile[3].count, 2u);
  // Without profiling nothing is recorded.
  options.profiling = false;
  gremlin_.run("g.inject(1)", options);
  EXPECT_TRUE(profile.empty());
}

TEST_F(InterpreterLoopTest, EveryAllocationFailureIsOutOfMemoryAndLeaksNothing) {
  constexpr std::string_view kScripts[] = {
      "g.inject(1, 'a long string that is not inline', [1, 2]).fold()",
      "g.inject(3, 1, 2).order().by(desc).limit(2)",
      "g.inject([1, 2, 3], ['k': 'v']).unfold().barrier().count()",
      "g.inject(1).nest(__.inject(2, 3).sum())",
  };
  for (std::string_view script : kScripts) {
    std::pmr::monotonic_buffer_resource parseArena;
    auto bytecode = parseTraversal(script, &parseArena);
    ASSERT_TRUE(bytecode);
    auto steps = rewriteStepList(&parseArena, bytecode->steps, true);
    ASSERT_TRUE(steps);
    bool succeeded = false;
    for (std::size_t budget = 0; budget < 2000 && !succeeded; ++budget) {
      CountingResource counting;
      {
        auto txn = gremlin_.store().beginReadTxn();
        ASSERT_TRUE(txn);
        InterpreterConfig config;
        config.store = &gremlin_.store();
        config.stepTable = &testStepTable();
        TraversalContext context(&counting);
        TraverserList traversers(&counting);
        counting.failAfter(budget);
        auto ran = interpretTraversal(config, &counting, *steps, traversers, config.clock->monotonicNanos(), *txn, context);
        counting.neverFail();
        if (ran) {
          succeeded = true;
        } else {
          EXPECT_EQ(ran.error(), Error::OutOfMemory) << script << " budget " << budget;
        }
      }
      EXPECT_EQ(counting.outstanding(), 0u) << script << " budget " << budget;
    }
    EXPECT_TRUE(succeeded) << script;
  }
}

}  // namespace
}  // namespace ostrel::test
