// Sources and navigation end to end: V and E with their arguments and the
// fused limit, out / in / both with every label, the edge and vertex steps,
// dangling edges, otherV, and the classic questions of the modern graph on
// both layouts.

#include <gtest/gtest.h>

#include <string>

#include "engine/base/log.h"
#include "engine/storage/graph_store.h"
#include "tests/support/gremlin_runner.h"
#include "tests/support/modern_graph.h"

namespace ostrel::test {
namespace {

struct Case {
  std::string script;
  std::string json;
};

class SourceStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = gremlin_.addVertex("person", {{"name", PropertyValue::string("a")}});
    b_ = gremlin_.addVertex("person", {{"name", PropertyValue::string("b")}});
    c_ = gremlin_.addVertex("thing", {{"name", PropertyValue::string("c")}});
    ab_ = gremlin_.addEdge(a_, b_, "knows");
    bc_ = gremlin_.addEdge(b_, c_, "likes");
    ac_ = gremlin_.addEdge(a_, c_, "owns");
  }
  std::string v(VertexId id) { return std::to_string(id); }
  std::string e(EdgeId id) { return std::to_string(id); }
  void expectAll(std::initializer_list<Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(gremlin_.run(c.script), c.json) << c.script;
  }

  GremlinRunner gremlin_;
  VertexId a_ = 0, b_ = 0, c_ = 0;
  EdgeId ab_ = 0, bc_ = 0, ac_ = 0;
};

TEST_F(SourceStepsTest, VertexIdsLabelsAndDoubles) {
  std::string missing = v(c_ + 100);
  expectAll({
      {"g.V(" + v(a_) + "," + missing + ").values('name')", R"(["a"])"},
      {"g.V([]).count()", "[0]"},
      {"g.V(" + v(a_) + ".5).values('name')", "[]"},
      {"g.V(" + v(b_) + ", 1.5).values('name')", "[]"},
      {"g.V(" + v(c_) + ".0).values('name')", R"(["c"])"},
      {"g.V([" + v(a_) + "," + v(c_) + "]).values('name')", R"(["c","a"])"},
      {"g.V('person').values('name').order()", R"(["a","b"])"},
      {"g.V(" + v(c_) + ", 'person').count()", "[0]"},
      {"g.V().count()", "[3]"},
  });
}

TEST_F(SourceStepsTest, LimitAfterTheFirstVertexStepBoundsTheScan) {
  expectAll({
      {"g.V().limit(2).values('name').order()", R"(["a","b"])"},
      {"g.V().range(1, 3).values('name').order()", R"(["b","c"])"},
  });
}

TEST_F(SourceStepsTest, FoldedFiltersAndCountAnswerLikeTheSteps) {
  expectAll({
      {"g.V().hasLabel('person').has('name', 'b').count()", "[1]"},
      {"g.V().hasLabel('person').count()", "[2]"},
      {"g.V().has('name', 'c').hasLabel('thing').count()", "[1]"},
      {"g.V().has('name', neq('a')).has('name', neq('c')).values('name')", R"(["b"])"},
      {"g.V().has('name', startingWith('A')).count()", "[1]"},
      {"g.V().hasLabel('person').hasLabel('thing').count()", "[0]"},
      {"g.V().hasLabel('person', 'thing').count()", "[3]"},
      {"g.V().has('name', within('a', 'c')).count()", "[2]"},
      {"g.V('thing').hasLabel('person').count()", "[0]"},
      {"g.V('person').has('name', 'a').values('name')", R"(["a"])"},
      {"g.V().hasLabel('person').limit(1).count()", "[1]"},
      {"g.V().hasLabel('person').values('name').order()", R"(["a","b"])"},
      {"g.V().has('name', 'a').out().has('name', 'b').count()", "[1]"},
  });
}

TEST_F(SourceStepsTest, CountIsNotFoldedUnderPaging) {
  PagingState paging;
  GremlinRunner::Options options;
  options.config.paging = &paging;
  EXPECT_EQ(gremlin_.run("g.V().hasLabel('person').count()", options), "[2]");
  std::vector<ProfileEntry> profile;
  GremlinRunner::Options profiled;
  profiled.profiling = true;
  profiled.profile = &profile;
  EXPECT_EQ(gremlin_.run("g.V().hasLabel('person').has('name', 'a').count()", profiled), "[1]");
  // The folded steps and the count never saw a traverser.
  ASSERT_GE(profile.size(), 3u);
  EXPECT_EQ(profile[1].count, 0u);
  EXPECT_EQ(profile[2].count, 0u);
}

TEST_F(SourceStepsTest, UnindexedFilterWarnsOncePerKeyPerRun) {
  std::vector<std::string> lines;
  setLogSink([&](LogLevel, std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(gremlin_.run("g.inject(1, 2, 3).V().has('name', 'a').count()"), "[3]");
  setLogSink(nullptr);
  std::size_t warnings = 0;
  for (const std::string& line : lines) warnings += line.find("has('name', ...): no index") != std::string::npos;
  EXPECT_EQ(warnings, 1u);
}

TEST_F(SourceStepsTest, EdgesByIdAndLabel) {
  expectAll({
      {"g.E([" + e(ab_) + "," + e(ac_) + "]).inV().values('name').order()", R"(["b","c"])"},
      {"g.E(" + e(bc_) + ").hasLabel('likes').count()", "[1]"},
      {"g.E(" + e(bc_) + ", " + e(bc_) + ".0).count()", "[1]"},
      {"g.E(" + e(bc_) + ".5).count()", "[0]"},
      {"g.E(" + e(ac_ + 100) + ").count()", "[0]"},
      {"g.E().hasLabel('likes').count()", "[1]"},
      {"g.E('owns').count()", "[1]"},
      {"g.E().count()", "[3]"},
  });
}

TEST_F(SourceStepsTest, AdjacencyFollowsEveryLabelGiven) {
  expectAll({
      {"g.V(" + v(a_) + ").out().values('name').order()", R"(["b","c"])"},
      {"g.V(" + v(a_) + ").out('knows').values('name')", R"(["b"])"},
      {"g.V(" + v(a_) + ").out('knows', 'owns').count()", "[2]"},
      {"g.V(" + v(a_) + ").outE('knows', 'owns').count()", "[2]"},
      {"g.V(" + v(c_) + ").in('likes', 'owns').values('name').order()", R"(["a","b"])"},
      {"g.V(" + v(b_) + ").both().values('name').order()", R"(["a","c"])"},
      {"g.V(" + v(b_) + ").bothE().otherV().values('name').order()", R"(["a","c"])"},
      {"g.V(" + v(b_) + ").bothE().count()", "[2]"},
      {"g.V(" + v(a_) + ").out(1).count()", "[2]"},
      {"g.V(" + v(a_) + ").values('name').out().count()", "[0]"},
  });
}

TEST_F(SourceStepsTest, EdgeEndsAndOtherV) {
  expectAll({
      {"g.E(" + e(ab_) + ").bothV().values('name')", R"(["b","a"])"},
      {"g.E(" + e(ab_) + ").outV().values('name')", R"(["a"])"},
      {"g.E(" + e(ab_) + ").inV().values('name')", R"(["b"])"},
      {"g.V(" + v(a_) + ").outE('knows').otherV().values('name')", R"(["b"])"},
      {"g.V(" + v(b_) + ").inE().otherV().values('name')", R"(["a"])"},
      {"g.V(" + v(a_) + ").outV().count()", "[0]"},
      {"g.E(" + e(ab_) + ").otherV()", R"(["ERROR:OtherVMissingPathHistory"])"},
  });
}

TEST_F(SourceStepsTest, SelfLoopComesBackFromBothDirections) {
  EdgeId loop = gremlin_.addEdge(c_, c_, "self");
  expectAll({
      {"g.V(" + v(c_) + ").both('self').count()", "[2]"},
      {"g.V(" + v(c_) + ").bothE('self').count()", "[2]"},
      {"g.E(" + e(loop) + ").otherV().count()", R"(["ERROR:OtherVMissingPathHistory"])"},
      {"g.V(" + v(c_) + ").outE('self').otherV().values('name')", R"(["c"])"},
  });
}

TEST_F(SourceStepsTest, DroppedNeighbourIsNoLongerReached) {
  // The store drops a vertex's edges with it, so no edge dangles here; the
  // skip of a dangling edge itself needs a store that lets one remain.
  {
    auto txn = gremlin_.store().beginWriteTxn();
    ASSERT_TRUE(txn);
    ASSERT_TRUE(gremlin_.store().dropVertex(*txn, b_));
    ASSERT_TRUE(gremlin_.store().commitTxn(*txn));
  }
  expectAll({
      {"g.V(" + v(a_) + ").out().values('name')", R"(["c"])"},
      {"g.V(" + v(a_) + ").out().count()", "[1]"},
  });
}

// --- The modern graph, on both layouts -----------------------------------------------

class ModernNavigationTest : public ModernGraphTest {
 protected:
  std::string run(const std::string& script) { return GremlinRunner::runOn(graph(), script); }
  std::string v(VertexId id) { return std::to_string(id); }
};

TEST_P(ModernNavigationTest, ClassicQuestions) {
  const ModernGraph& g = ids();
  EXPECT_EQ(run("g.V(" + v(g.marko) + ").out('knows').values('name').order()"), R"(["josh","vadas"])");
  EXPECT_EQ(run("g.V(" + v(g.josh) + ").out('created').values('name').order()"), R"(["lop","ripple"])");
  EXPECT_EQ(run("g.V(" + v(g.lop) + ").in('created').values('name').order()"), R"(["josh","marko","peter"])");
  EXPECT_EQ(run("g.V(" + v(g.marko) + ").out('created').in('created').values('name').order()"),
            R"(["josh","marko","peter"])");
  EXPECT_EQ(run("g.V().hasLabel('person').count()"), "[4]");
  EXPECT_EQ(run("g.V().has('name', 'marko').out('knows').has('age', gt(30)).values('name')"), R"(["josh"])");
  EXPECT_EQ(run("g.V(" + v(g.marko) + ").outE('knows').has('weight', gte(1.0)).inV().values('name')"),
            R"(["josh"])");
  EXPECT_EQ(run("g.V(" + v(g.marko) + ").out().count()"), "[3]");
  EXPECT_EQ(run("g.V(" + v(g.marko) + ").out().out().count()"), "[2]");
  EXPECT_EQ(run("g.V(" + v(g.lop) + ").both().count()"), "[3]");
  EXPECT_EQ(run("g.E().count()"), "[6]");
  EXPECT_EQ(run("g.V(" + v(g.marko) + ").outE().otherV().values('name').order()"), R"(["josh","lop","vadas"])");
}

TEST_P(ModernNavigationTest, IdWalkCountsLikeTheGeneralWay) {
  const ModernGraph& g = ids();
  GremlinRunner::Options general;
  general.profiling = true;  // profiling keeps every step on the general way
  for (std::string chain : {".out()", ".out().out()", ".both()", ".both().both()", ".in('created')",
                            ".out('knows', 'created').in()", ".identity().both('knows')", ".out().in().out()"}) {
    for (VertexId start : {g.marko, g.josh, g.lop}) {
      std::string script = "g.V(" + v(start) + ")" + chain + ".count()";
      EXPECT_EQ(run(script), GremlinRunner::runOn(graph(), script, general)) << script;
    }
  }
  EXPECT_EQ(run("g.V(" + v(g.marko) + ").out().out().count()"), "[2]");
  EXPECT_EQ(run("g.V().out().count()"), "[6]");
}

INSTANTIATE_TEST_SUITE_P(BothLayouts, ModernNavigationTest, kBothLayouts, layoutName);

}  // namespace
}  // namespace ostrel::test
