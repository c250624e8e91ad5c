// Sources and navigation end to end: V and E with their arguments and the
// fused limit, out / in / both with every label, the edge and vertex steps,
// dangling edges, otherV, and the classic questions of the modern graph on
// both layouts.

#include <gtest/gtest.h>
#include <lmdb.h>

#include <cstdlib>
#include <string>

#include "engine/base/log.h"
#include "engine/storage/graph_store.h"
#include "engine/storage/layout_a_keys.h"
#include "engine/storage/layout_a_store.h"
#include "engine/storage/layout_b_keys.h"
#include "engine/storage/layout_b_store.h"
#include "tests/support/gremlin_runner.h"
#include "tests/support/modern_graph.h"

namespace ostrel::test {
namespace {

// One script and the exact JSON text it must answer. The comparison is on the whole string, so the
// order of results counts; scripts whose order is not part of the question end in order().
struct Case {
  std::string script;
  std::string json;
};

// A triangle small enough to count by hand: a knows b, b likes c, a owns c. So a has two outgoing
// edges, b one in and one out, and c two incoming. GoogleTest builds the fixture anew for each
// test, so a test may add a loop or drop a vertex without disturbing the others.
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
  // The cases run in order on the same store. A mismatch is reported with its script and the
  // remaining cases still run.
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
      {"g.V([" + v(a_) + "," + v(c_) + "]).values('name')", R"(["a","c"])"},
      {"g.V('person').values('name').order()", R"(["a","b"])"},
      {"g.V(" + v(c_) + ", 'person').count()", "[0]"},
      {"g.V().count()", "[3]"},
  });
}

// The order() comes after the limit, so it settles the printed order but not which vertices were
// picked. The expected names therefore rely on the scan meeting a, b and c in the order they were
// added. range(1, 3) skips the first and stops before position 3, leaving b and c.
TEST_F(SourceStepsTest, LimitAfterTheFirstVertexStepBoundsTheScan) {
  expectAll({
      {"g.V().limit(2).values('name').order()", R"(["a","b"])"},
      {"g.V().range(1, 3).values('name').order()", R"(["b","c"])"},
  });
}

// Chained label filters must all hold, so person followed by thing leaves nothing, while two
// labels in one hasLabel are alternatives and find all three vertices. The same goes for
// V('thing') followed by hasLabel('person'). startingWith('A') finds the vertex named a, so the
// prefix test ignores case.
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

// The paged run checks the answer, and the profiled run, which has no paging state, checks the
// folding of the two filters.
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
  // Profile entries follow the order of the steps: 0 is V, 1 is hasLabel and 2 is has. A count of
  // zero means the scan did that step's work.
  EXPECT_EQ(profile[1].count, 0u);
  EXPECT_EQ(profile[2].count, 0u);
}

// Which steps saw a traverser shows what the scan took over: a step folded
// into it is never called.
TEST_F(SourceStepsTest, FusionShowsInTheProfile) {
  // Hides the outer Case within this test. called is matched with the profile by position, so it
  // needs one entry for each top-level step of the script.
  struct Case {
    std::string script;
    bool paged;
    std::vector<bool> called;  // per top-level step
    std::string json;
  };
  // Two contrasts matter here. A limit is folded into a leading V, but the count behind it is
  // still called, because it has to count what the limit let through. After inject the V is no
  // longer the source of the traversal, so nothing is folded and all four steps are called.
  const Case kCases[] = {
      {"g.V().hasLabel('person').count()", false, {true, false, false}, "[2]"},
      // Paging keeps the label in the scan but hands the count to its step.
      {"g.V().hasLabel('person').count()", true, {true, false, true}, "[2]"},
      {"g.V().limit(2).count()", false, {true, false, true}, "[2]"},
      {"g.inject(1).V().limit(2).count()", false, {true, true, true, true}, "[2]"},
      {"g.V().hasLabel('person').limit(1).count()", false, {true, false, false, true}, "[1]"},
  };
  for (const Case& c : kCases) {
    // Declared inside the loop so that each run starts with fresh paging state and an empty
    // profile.
    PagingState paging;
    std::vector<ProfileEntry> profile;
    GremlinRunner::Options options;
    options.profiling = true;
    options.profile = &profile;
    if (c.paged) options.config.paging = &paging;
    EXPECT_EQ(gremlin_.run(c.script, options), c.json) << c.script;
    // Must stop the test on a mismatch, since the loop below uses the profile's index on c.called.
    ASSERT_EQ(profile.size(), c.called.size()) << c.script;
    for (std::size_t i = 0; i < profile.size(); ++i) {
      EXPECT_EQ(profile[i].count > 0, c.called[i]) << c.script << " step " << i;
    }
  }
}

// The three injected traversers each run their own scan and each find a, which gives the count of
// 3. The warning belongs to the key and the run, not to the scan, so it appears once.
TEST_F(SourceStepsTest, UnindexedFilterWarnsOncePerKeyPerRun) {
  std::vector<std::string> lines;
  // The sink holds a reference to lines. It has to be removed before lines goes out of scope, or a
  // later log call would write to a dead vector.
  setLogSink([&](LogLevel, std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(gremlin_.run("g.inject(1, 2, 3).V().has('name', 'a').count()"), "[3]");
  setLogSink(nullptr);
  std::size_t warnings = 0;
  // The comparison adds 1 for a line that contains the text and 0 otherwise.
  for (const std::string& line : lines) warnings += line.find("has('name', ...): no index") != std::string::npos;
  EXPECT_EQ(warnings, 1u);
}

// The answer of a traced run and the lines it logs, without their elapsed
// time.
struct TracedLines {
  std::string script;
  std::string json;
  // The complete log in order; an empty list means that the run must log nothing.
  std::vector<std::string> lines;
};

TEST(SourceScanTracing, FilteredScansReportWhatTheyChecked) {
  GremlinRunner gremlin;
  {
    // The index is committed in a transaction of its own before the first vertex is added, so all
    // three vertices are stored with the name index already registered. age stays without an index
    // on purpose, to provoke the scans.
    auto txn = gremlin.store().beginWriteTxn();
    ASSERT_TRUE(txn);
    ASSERT_TRUE(gremlin.store().registerIndex(*txn, "vertex", "", "name"));
    ASSERT_TRUE(gremlin.store().commitTxn(*txn));
  }
  gremlin.addVertex("person", {{"name", PropertyValue::string("a")}, {"age", PropertyValue::integer(1)}});
  gremlin.addVertex("person", {{"name", PropertyValue::string("b")}, {"age", PropertyValue::integer(2)}});
  gremlin.addVertex("thing", {{"name", PropertyValue::string("c")}, {"age", PropertyValue::integer(3)}});
  const std::string kWarning =
      "warning (interpreter): has('age', ...): no index on this property -- falling back to a label/full scan. "
      "Register an index if it's queried often.";
  // The ages 1, 2 and 3 belong to a, b and c. With V('person').has('age', 2) the label leaves a
  // and b as candidates, both have their age read, and b matches: 2, 2, 1. With name b and age 2
  // the name index narrows the candidates to one, so one age is read. With name gte('b') and label
  // thing the index yields b and c, and the label decides between them, which is no property
  // check: 2, 0, 1.
  const TracedLines kCases[] = {
      // One unindexed filter: the single path warns, then scans.
      {"g.V().has('age', 1).count()", "[1]",
       {kWarning, "info (interpreter): source_scan path=single label= candidates=3 property_checks=3 matched=1"}},
      {"g.V('person').has('age', 2).values('name')", R"(["b"])",
       {kWarning, "info (interpreter): source_scan path=single label=person candidates=2 property_checks=2 matched=1"}},
      // An index answers alone: nothing to report.
      {"g.V().has('name', 'a').count()", "[1]", {}},
      {"g.V().has('name', gt('a')).count()", "[2]", {}},
      {"g.V('thing').has('name', gt('a')).count()", "[1]", {}},
      {"g.V().hasLabel('person').count()", "[2]", {}},
      {"g.V().hasLabel('person').has('name', 'a').count()", "[1]", {}},
      {"g.V().hasLabel('thing').has('name', 'a').count()", "[0]", {}},
      // Several filters or a folded label: the multi path, without a warning.
      {"g.V().hasLabel('person').has('age', gt(0)).count()", "[2]",
       {"info (interpreter): source_scan path=multi label=person candidates=2 property_checks=2 matched=2"}},
      {"g.V().has('name', 'b').has('age', 2).values('name')", R"(["b"])",
       {"info (interpreter): source_scan path=multi label= candidates=1 property_checks=1 matched=1"}},
      {"g.V().has('name', gte('b')).hasLabel('thing').values('name')", R"(["c"])",
       {"info (interpreter): source_scan path=multi label=thing candidates=2 property_checks=0 matched=1"}},
      // The multi path counts its unindexed keys as warned for the run.
      {"g.V().hasLabel('person').has('age', 1).V().has('age', 1).count()", "[1]",
       {"info (interpreter): source_scan path=multi label=person candidates=2 property_checks=2 matched=1",
        "info (interpreter): source_scan path=single label= candidates=3 property_checks=3 matched=1"}},
  };
  ::setenv("OSTRELDB_TRACE_SOURCE_SCAN", "", 1);
  for (const TracedLines& c : kCases) {
    std::vector<std::string> lines;
    setLogSink([&](LogLevel, std::string_view line) {
      std::string text(line);
      // The elapsed time differs from run to run, so the line is cut before it. In a line without
      // that field find() returns npos and substr() keeps the whole text, as for the warning.
      text = text.substr(0, text.find(" elapsed_ms="));
      lines.push_back(text);
    });
    EXPECT_EQ(gremlin.run(c.script), c.json) << c.script;
    // Removed before the comparison, and before the next case replaces the vector that the sink
    // refers to.
    setLogSink(nullptr);
    EXPECT_EQ(lines, c.lines) << c.script;
  }
  ::unsetenv("OSTRELDB_TRACE_SOURCE_SCAN");
  // Untraced: the warning only.
  std::vector<std::string> lines;
  setLogSink([&](LogLevel, std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(gremlin.run("g.V().has('age', 3).values('name')"), R"(["c"])");
  setLogSink(nullptr);
  EXPECT_EQ(lines, std::vector<std::string>{kWarning});
}

// The same edge asked for twice, once as an integer and once as an exact double, is answered once.
// A fractional or unknown id finds no edge and is not an error.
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

// Each edge of b leads to a different vertex, so both() must follow the incoming edge to a and the
// outgoing one to c. A label argument that is not a string is ignored: out(1) from a still reaches
// two vertices. A traverser that holds a name instead of a vertex has no neighbours and drops out.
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

// bothV answers the outgoing end before the incoming one, which is why its result is compared
// without order(). otherV needs the vertex the edge was reached from and takes it from the path.
// An edge that came straight from E() has none, so this is an error, while outV on a vertex merely
// yields nothing.
TEST_F(SourceStepsTest, EdgeEndsAndOtherV) {
  expectAll({
      {"g.E(" + e(ab_) + ").bothV().values('name')", R"(["a","b"])"},
      {"g.E(" + e(ab_) + ").outV().values('name')", R"(["a"])"},
      {"g.E(" + e(ab_) + ").inV().values('name')", R"(["b"])"},
      {"g.V(" + v(a_) + ").outE('knows').otherV().values('name')", R"(["b"])"},
      {"g.V(" + v(b_) + ").inE().otherV().values('name')", R"(["a"])"},
      {"g.V(" + v(a_) + ").outV().count()", "[0]"},
      {"g.E(" + e(ab_) + ").otherV()", R"(["ERROR:OtherVMissingPathHistory"])"},
  });
}

// A loop is both an outgoing and an incoming edge of c, so it is met once in each direction and
// counts twice. Leaving c by it, the other end is c again. The otherV error replaces the whole
// answer, even with a count() behind it.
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
    // Takes the knows and likes edges along with b, which leaves a with its owns edge to c.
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
  // Leaves profiling off, so the shortcuts may answer. general() runs the same script without
  // them, and comparing the two shows whether a shortcut changes the result.
  std::string run(const std::string& script) { return GremlinRunner::runOn(graph(), script); }
  std::string general(const std::string& script) {
    GremlinRunner::Options options;
    options.profiling = true;  // profiling keeps every step on the general way
    return GremlinRunner::runOn(graph(), script, options);
  }
  std::string v(VertexId id) { return std::to_string(id); }

  // Removes the vertex's own row behind the store's back, leaving its
  // edges in place: the damage a dangling edge comes from.
  void removeVertexRowOnly(VertexId vertex) {
    // The two layouts keep the vertex row in different tables under different keys, so the
    // concrete store decides both. The ASSERT macros return from this helper alone; the calling
    // test goes on after a failure.
    auto txn = graph().beginWriteTxn();
    ASSERT_TRUE(txn);
    MDB_dbi table = 0;
    // Owns the key bytes. The key objects below are temporaries that end with their statement, so
    // a view into them could not be used for the delete.
    std::string key;
    if (auto* a = dynamic_cast<LayoutAStore*>(&graph())) {
      table = a->dbi(LayoutATable::main);
      key = VertexBlobKeyA(vertex).view();
    } else if (auto* b = dynamic_cast<LayoutBStore*>(&graph())) {
      table = b->dbi(LayoutBTable::vertices);
      key = IdKey(vertex).view();
    } else {
      FAIL() << "unknown layout";
    }
    MDB_val row{key.size(), key.data()};
    // LMDB reports a missing key as an error, so 0 also proves that the row was there and that the
    // key was built correctly.
    ASSERT_EQ(mdb_del(txn->handle(), table, &row, nullptr), 0);
    ASSERT_TRUE(graph().commitTxn(*txn));
  }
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

// The three starts cover the shapes that matter: marko has outgoing edges only, lop incoming only,
// and josh both. Chains that run dry, such as out() from lop, must therefore agree on zero as
// well.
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
  // Fixed numbers besides the comparison, so that both ways being wrong alike would still show. Of
  // marko's neighbours only josh has outgoing edges, two of them, and V().out() reaches one vertex
  // for each of the six edges.
  EXPECT_EQ(run("g.V(" + v(g.marko) + ").out().out().count()"), "[2]");
  EXPECT_EQ(run("g.V().out().count()"), "[6]");
}

TEST_P(ModernNavigationTest, DanglingEdgesAreSkippedWithAWarning) {
  const ModernGraph& g = ids();
  // Done before the sink is set, so that the log holds only what the traversals below write.
  removeVertexRowOnly(g.vadas);
  std::vector<std::string> lines;
  setLogSink([&](LogLevel, std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(general("g.V(" + v(g.marko) + ").out('knows').values('name')"), R"(["josh"])");
  EXPECT_EQ(general("g.V(" + v(g.marko) + ").out().values('name').order()"), R"(["josh","lop"])");
  // The edge itself is still there; its missing end is skipped silently.
  EXPECT_EQ(run("g.V(" + v(g.marko) + ").outE('knows').count()"), "[2]");
  EXPECT_EQ(run("g.V(" + v(g.marko) + ").outE('knows').inV().values('name')"), R"(["josh"])");
  setLogSink(nullptr);
  const std::string warning = "skipping dangling edge " + std::to_string(g.markoKnowsVadas) + ": target vertex " +
                              v(g.vadas) + " does not exist";
  std::size_t warnings = 0;
  for (const std::string& line : lines) warnings += line.find(warning) != std::string::npos;
  // One from each of the two out() runs on the general way. The outE() runs add none, even where
  // inV() misses the vertex.
  EXPECT_EQ(warnings, 2u);
  // A store that does not vouch for its adjacency has every reached vertex
  // checked by the id walk, so the shortcut skips the same ends.
  if (!graph().capabilities().trustedAdjacency) {
    for (std::string chain : {".out().count()", ".out('knows').count()", ".out().values('age').sum()",
                              ".both().both().count()"}) {
      const std::string script = "g.V(" + v(g.marko) + ")" + chain;
      EXPECT_EQ(run(script), general(script)) << script;
    }
    // The missing end is scanned but not counted.
    std::vector<std::string> traced;
    setLogSink([&](LogLevel, std::string_view line) { traced.emplace_back(line); });
    ::setenv("OSTRELDB_TRACE_SOURCE_SCAN", "", 1);
    // All three of marko's outgoing edges are scanned, and vadas's missing row leaves 2 in the
    // result.
    EXPECT_EQ(run("g.V(" + v(g.marko) + ").out().count()"), "[2]");
    ::unsetenv("OSTRELDB_TRACE_SOURCE_SCAN");
    setLogSink(nullptr);
    // A single line in all: the shortcut leaves the missing end out without logging the warning
    // that the general way gives.
    ASSERT_EQ(traced.size(), 1u);
    EXPECT_NE(traced[0].find("id_adjacency kind=count scanned=3 result=2 "), std::string::npos) << traced[0];
  }
}

// The two ways are compared on whatever JSON they produce, so runs with nothing to aggregate count
// too: marko has no incoming edge, and min() over his in() neighbours must still answer alike.
TEST_P(ModernNavigationTest, AggregateShortcutAnswersLikeTheGeneralWay) {
  const ModernGraph& g = ids();
  for (std::string chain : {".out().values('age').sum()", ".out().out().values('age').sum()",
                            ".both().values('age').mean()", ".in().values('age').min()",
                            ".out('knows').values('age').max()", ".out().values('lang').sum()",
                            ".out().out().count()", ".out().in().dedup().count()"}) {
    for (VertexId start : {g.marko, g.josh, g.lop}) {
      const std::string script = "g.V(" + v(start) + ")" + chain;
      EXPECT_EQ(run(script), general(script)) << script;
    }
  }
  // vadas is 27 and josh 32, which makes 59; lop is reached as well but has no age and adds
  // nothing. Below, lop's creators are 29, 32 and 35, whose mean is 32.
  EXPECT_EQ(run("g.V(" + v(g.marko) + ").out().values('age').sum()"), "[59]");
  EXPECT_EQ(run("g.V(" + v(g.lop) + ").in('created').values('age').mean()"), "[32]");
}

// Four runs, two lines: the shortcut must report itself when it is taken and stay silent when
// profiling or paging rules it out.
TEST_P(ModernNavigationTest, ShortcutsTraceWhenAsked) {
  const ModernGraph& g = ids();
  std::vector<std::string> lines;
  setLogSink([&](LogLevel, std::string_view line) { lines.emplace_back(line); });
  ::setenv("OSTRELDB_TRACE_SOURCE_SCAN", "1", 1);
  EXPECT_EQ(run("g.V(" + v(g.marko) + ").out().out().count()"), "[2]");
  EXPECT_EQ(run("g.V(" + v(g.marko) + ").out().values('age').sum()"), "[59]");
  // The general way logs no shortcut line; a paged run takes it too.
  EXPECT_EQ(general("g.V(" + v(g.marko) + ").out().out().count()"), "[2]");
  PagingState paging;
  GremlinRunner::Options paged;
  paged.config.paging = &paging;
  EXPECT_EQ(GremlinRunner::runOn(graph(), "g.V(" + v(g.marko) + ").out().out().count()", paged), "[2]");
  ::unsetenv("OSTRELDB_TRACE_SOURCE_SCAN");
  // Comes before the ASSERT below, which would otherwise leave the test early with the sink still
  // pointing at lines.
  setLogSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  // scanned adds up the edges of both steps: three out of marko and two out of josh make 5, and
  // the second step's two ends are the result.
  EXPECT_NE(lines[0].find("(interpreter): id_adjacency kind=count scanned=5 result=2 elapsed_ms="), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("(interpreter): id_adjacency kind=sum scanned=3 elapsed_ms="), std::string::npos)
      << lines[1];
}

// Runs each TEST_P of this class once for each layout, with layoutName supplying the suffix that
// tells the runs apart.
INSTANTIATE_TEST_SUITE_P(BothLayouts, ModernNavigationTest, kBothLayouts, layoutName);

}  // namespace
}  // namespace ostrel::test
