#include "engine/host/query_entry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "engine/host/engine_hooks.h"
#include "engine/query/symbolic_codec.h"
#include "engine/storage/service.h"
#include "tests/support/symbolic_terms.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

class QueryEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = EngineHandle::open(dir_.path() + "/data", 64ull << 20);
    ASSERT_TRUE(opened.has_value());
    engine_ = std::move(*opened);
  }

  std::string run(std::string_view script, bool readOnly = false) {
    auto answer = runQueryScript(*engine_, "graph", script, readOnly);
    return answer ? *answer : "(none:" + std::string(errorName(answer.error())) + ")";
  }

  // Two people, one dog; ann knows bob, ann owns rex.
  void buildGraph() {
    ASSERT_EQ(run("g.V().count()"), "0");  // creates the database
    auto service = engine_->registry().findService("graph");
    ASSERT_NE(service, nullptr);
    GraphStore& store = service->graph();
    auto txn = store.beginWriteTxn();
    ASSERT_TRUE(txn.has_value());
    auto ann = store.addVertex(*txn, "person");
    auto bob = store.addVertex(*txn, "person");
    auto rex = store.addVertex(*txn, "dog");
    ASSERT_TRUE(ann && bob && rex);
    ASSERT_TRUE(store.addEdge(*txn, *ann, *bob, "knows", {}).has_value());
    ASSERT_TRUE(store.addEdge(*txn, *ann, *rex, "owns", {}).has_value());
    ASSERT_TRUE(txn->commit().has_value());
  }

  test::TempDir dir_;
  std::unique_ptr<EngineHandle> engine_;
};

struct Case {
  std::string_view script;
  std::string_view json;
};

TEST_F(QueryEntryTest, AnswersScriptsAsJson) {
  buildGraph();
  constexpr Case kCases[] = {
      {"g.V().count()", "3"},
      {"g.E().count()", "2"},
      {"g.count()", "3"},
      {"g.inject(1, 2).count()", "2"},
      {"g.inject(2, 1).order()", "[1,2]"},
      {"g.inject()", "[]"},
      {"g.V(", R"j(["ERROR:UnexpectedToken"])j"},
      {"g.inject(1).noSuchStep()", R"j(["ERROR:UnrecognizedGremlinStep"])j"},
      {"g.V().count().explain()",
       R"j(["0: V()","1: count()","engine: planner (ID pull)","logical 0: vertices none->vertex_id source-step=0",)j"
       R"j("logical 1: count vertex_id->scalar source-step=1","rewrite: count_source_metadata",)j"
       R"j("physical: pull vertex IDs -> count"])j"},
      {"g.inject('a', 1).explain()",
       R"j(["0: inject('a', 1)","engine: legacy (fallback)","logical 0: unsupported_step none->unknown source-step=0",)j"
       R"j("fallback: unsupported step: inject"])j"},
  };
  for (const Case& c : kCases) EXPECT_EQ(run(c.script), c.json) << c.script;
}

// The storage shortcuts answer what the interpreter answers for the same
// question asked in a shape no shortcut takes.
TEST_F(QueryEntryTest, StorageShortcutsAgreeWithTheInterpreter) {
  buildGraph();
  std::string all = run("g.V()");
  EXPECT_EQ(run("g.V().fold()"), all);
  EXPECT_EQ(run("g.V().groupCount().by(label)"), R"({"person":2,"dog":1})");
  EXPECT_EQ(run("g.E().groupCount().by(label)"), R"({"knows":1,"owns":1})");
  EXPECT_EQ(run("g.E().hasLabel('knows').count()"), "1");
  EXPECT_EQ(run("g.E().hasLabel('nobody').count()"), "0");
}

TEST_F(QueryEntryTest, ReadOnlyCallsNeitherWriteNorCreate) {
  EXPECT_EQ(run("g.V().count()", true), "(none:DatabaseNotFound)");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/data/graph"));
  EXPECT_EQ(run("g.V().count()"), "0");
  EXPECT_EQ(run("g.addV('person')", true), R"j(["ERROR:ReadOnlySession"])j");
  EXPECT_EQ(run("g.inject(1).fold().addV('x')", true), R"j(["ERROR:ReadOnlySession"])j");
}

TEST_F(QueryEntryTest, RefusesDatabaseNamesThatLeaveTheDataDirectory) {
  for (std::string_view name : {"../x", "a/b", "", ".."}) {
    auto answer = runQueryScript(*engine_, name, "g.V().count()", false);
    EXPECT_FALSE(answer.has_value()) << name;
    EXPECT_FALSE(executeScript(*engine_, name, "g.V().count()").has_value()) << name;
  }
}

TEST_F(QueryEntryTest, EnvironmentSelectsTheExecutor) {
  ::setenv("OSTRELDB_PLANNER_MODE", "planner", 1);
  EXPECT_EQ(run("g.V().count()"), "0");
  EXPECT_EQ(run("g.inject(1)"), R"j(["ERROR:PlannerOperatorUnsupported"])j");
  // explain reports the fallback even when running would be refused.
  EXPECT_EQ(run("g.inject(1).explain()"),
            R"j(["0: inject(1)","engine: legacy (fallback)","logical 0: unsupported_step none->unknown source-step=0",)j"
            R"j("fallback: unsupported step: inject"])j");
  ::setenv("OSTRELDB_PLANNER_MODE", "old", 1);
  EXPECT_EQ(run("g.V().count()"), "0");
  EXPECT_EQ(run("g.V().count().explain()"),
            R"j(["0: V()","1: count()","engine: legacy (forced)","logical 0: vertices none->vertex_id source-step=0",)j"
            R"j("logical 1: count vertex_id->scalar source-step=1","rewrite: count_source_metadata"])j");
  ::unsetenv("OSTRELDB_PLANNER_MODE");
}

TEST_F(QueryEntryTest, HookQueryNamesEveryFailure) {
  std::pmr::monotonic_buffer_resource arena;
  HookContext context{engine_.get(), true, false};
  auto missing = hookQuery(context, &arena, "graph", "g.V().count()");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, R"j(["ERROR:DatabaseNotFound"])j");
  EXPECT_EQ(run("g.V().count()"), "0");
  auto counted = hookQuery(context, &arena, "graph", "g.V().count()");
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(*counted, "0");
  auto refused = hookQuery(context, &arena, "graph", "g.addV('x')");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, R"j(["ERROR:ReadOnlySession"])j");
}

std::vector<std::string> gObserved;
void observe(const char* tool, const char* database, const char* script, bool writes) {
  gObserved.push_back(std::string(tool) + "|" + database + "|" + script + "|" + (writes ? "w" : "r"));
}

TEST_F(QueryEntryTest, HooksReportToTheActivityObserver) {
  gObserved.clear();
  ostreldb_mcp_set_activity_observer(observe);
  std::pmr::monotonic_buffer_resource arena;
  HookContext context{engine_.get(), false, true};
  setCurrentToolName("run_query");
  ASSERT_TRUE(hookQuery(context, &arena, "graph", "g.inject(1)").has_value());
  clearCurrentToolName();
  ASSERT_TRUE(hookExecute(context, "graph", "g.inject(2)").has_value());
  context.reportActivity = false;
  ASSERT_TRUE(hookQuery(context, &arena, "graph", "g.inject(3)").has_value());
  ostreldb_mcp_set_activity_observer(nullptr);
  EXPECT_EQ(gObserved, (std::vector<std::string>{"run_query|graph|g.inject(1)|r", "|graph|g.inject(2)|w"}));
}

TEST(FormatErrorJson, FallsBackForOverlongNames) {
  EXPECT_EQ(formatErrorJson("ReadOnlySession"), R"j(["ERROR:ReadOnlySession"])j");
  EXPECT_EQ(formatErrorJson(std::string(200, 'x')), R"j(["ERROR:unknown"])j");
}


// The C entries start no processes: a claim to prove fails the query, a
// traverser without one is dropped as anywhere.
TEST_F(QueryEntryTest, SmtProveIsUnsupportedThroughTheCEntries) {
  buildGraph();
  std::pmr::string claim;
  ASSERT_TRUE(encodeSymbolicTerm(test::provableClaim(), claim));
  GraphStore& store = engine_->registry().findService("graph")->graph();
  auto txn = store.beginWriteTxn();
  ASSERT_TRUE(txn.has_value());
  auto vertex = store.addVertex(*txn, "claim");
  ASSERT_TRUE(vertex);
  ASSERT_TRUE(store.setProperty(*txn, *vertex, "require", PropertyValue::symbolic(claim)));
  ASSERT_TRUE(txn->commit().has_value());
  EXPECT_EQ(run("g.V().hasLabel('claim').smtProve()"), R"j(["ERROR:OperationUnsupported"])j");
  EXPECT_EQ(run("g.V().hasLabel('person').smtProve()"), "[]");
}

}  // namespace
}  // namespace ostrel
