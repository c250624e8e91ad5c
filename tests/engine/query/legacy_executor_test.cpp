// The legacy executor on real databases of both layouts: its storage
// shortcuts against the interpreter, paging, profile rows and streamed
// result frames.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory_resource>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "engine/base/endian.h"
#include "engine/base/log.h"
#include "engine/query/execute_query.h"
#include "engine/query/gremlin_parser.h"
#include "engine/query/result_sink.h"
#include "engine/query/value_json.h"
#include "engine/query/wire_value.h"
#include "engine/storage/layout_a_store.h"
#include "engine/storage/layout_b_store.h"
#include "engine/storage/registry.h"
#include "engine/storage/service.h"
#include "tests/support/buffer_frame_sink.h"
#include "tests/support/modern_graph.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

// One stored vertex: its label and, when set, the value of "x".
struct Row {
  std::string_view label;
  std::optional<PropertyValue> x;
};

class LegacyExecutorTest : public ::testing::TestWithParam<StorageFormat> {
 protected:
  void SetUp() override {
    RegistrySettings settings;
    settings.rootPath = dir_ / "data";
    settings.defaultMapSize = 64ull << 20;
    settings.layoutAOpener = openLayoutA;
    settings.layoutBOpener = openLayoutB;
    settings.defaultFormat = GetParam();
    registry_ = Registry::init(settings);
    useDatabase("graph");
  }

  // Later queries and writes go to this database (created when new).
  void useDatabase(std::string_view name) {
    auto service = registry_->openService(name);
    ASSERT_TRUE(service.has_value()) << errorName(service.error());
    service_ = std::move(*service);
  }

  GraphStore& graph() { return service_->graph(); }

  std::vector<VertexId> addRows(std::span<const Row> rows) {
    std::vector<VertexId> ids;
    auto txn = graph().beginWriteTxn();
    EXPECT_TRUE(txn.has_value());
    if (!txn) return ids;
    for (const Row& row : rows) {
      auto id = graph().addVertex(*txn, row.label);
      EXPECT_TRUE(id.has_value());
      if (!id) return ids;
      if (row.x) {
        EXPECT_TRUE(graph().setProperty(*txn, *id, "x", *row.x).has_value());
      }
      ids.push_back(*id);
    }
    EXPECT_TRUE(txn->commit().has_value());
    return ids;
  }

  // The executor's answer as JSON, or "(ErrorName)".
  std::string run(std::string_view script, QueryConfig config = QueryConfig()) {
    std::pmr::monotonic_buffer_resource arena;
    auto bytecode = parseTraversal(script, &arena);
    if (!bytecode) return "(" + std::string(errorName(bytecode.error())) + ")";
    config.registry = registry_.get();
    config.service = service_.get();
    config.allocator = &arena;
    config.plannerMode = PlannerMode::legacy;
    auto answer = runLegacyExecutor(config, *bytecode, &arena);
    lastSingleValue_ = config.singleValue;
    if (!answer) return "(" + std::string(errorName(answer.error())) + ")";
    std::string json;
    EXPECT_TRUE(writeValueJson(*answer, json).has_value());
    return json;
  }

  // The answer of the planner's executor alone, as JSON, or "(ErrorName)".
  std::string runPlanned(std::string_view script) {
    std::pmr::monotonic_buffer_resource arena;
    auto bytecode = parseTraversal(script, &arena);
    if (!bytecode) return "(" + std::string(errorName(bytecode.error())) + ")";
    QueryConfig config;
    config.registry = registry_.get();
    config.service = service_.get();
    config.allocator = &arena;
    config.plannerMode = PlannerMode::forcePlanner;
    auto answer = executeQuery(config, *bytecode, &arena);
    if (!answer) return "(" + std::string(errorName(answer.error())) + ")";
    std::string json;
    EXPECT_TRUE(writeValueJson(*answer, json).has_value());
    return json;
  }

  // With the shutdown flag raised: the interpreter stops at once, so only a
  // storage shortcut can answer.
  std::string runShortcutOnly(std::string_view script) {
    std::atomic<std::uint8_t> stop{1};
    QueryConfig config;
    config.shutdownFlag = &stop;
    return run(script, config);
  }

  test::TempDir dir_;
  std::unique_ptr<Registry> registry_;
  std::shared_ptr<Service> service_;
  bool lastSingleValue_ = false;
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The graphs the shortcut table runs on.
struct Graph {
  std::string_view name;
  std::vector<Row> rows;
};

std::vector<Graph> shortcutGraphs() {
  return {
      {"empty", {}},
      {"mixed kinds",
       {
           {"item", PropertyValue::integer(3)},
           {"item", PropertyValue::longValue(4)},
           {"item", PropertyValue::doubleValue(2.5)},
           {"item", PropertyValue::floatValue(0.5)},
           {"item", PropertyValue::string("100")},
           {"item", PropertyValue::boolean(true)},
           {"item", PropertyValue::null()},
           {"item", std::nullopt},
           {"item", PropertyValue::edgeId(11)},   // values() gives the id as a long
           {"item", PropertyValue::vertexId(1)},  // values() gives the vertex
           {"other", PropertyValue::integer(-7)},
           {"other", std::nullopt},
       }},
      {"no numbers",
       {
           {"item", PropertyValue::string("a")},
           {"item", std::nullopt},
           {"other", PropertyValue::boolean(false)},
       }},
      // Values met again: group counts keep the order the interpreter meets them in.
      {"repeats",
       {
           {"item", PropertyValue::integer(1)},
           {"item", PropertyValue::integer(2)},
           {"other", PropertyValue::integer(1)},
           {"item", PropertyValue::string("1")},
           {"item", PropertyValue::integer(3)},
           {"item", PropertyValue::integer(2)},
           {"other", std::nullopt},
       }},
      // Sums and extremes that depend on the order the values arrive in.
      {"order sensitive",
       {
           {"item", PropertyValue::doubleValue(1.0)},
           {"item", PropertyValue::doubleValue(1e16)},
           {"item", PropertyValue::doubleValue(-1e16)},
           {"item", PropertyValue::doubleValue(kNaN)},
           {"item", PropertyValue::doubleValue(5.0)},
           {"other", PropertyValue::doubleValue(-0.0)},
           {"other", PropertyValue::doubleValue(0.0)},
       }},
  };
}

// Each shortcut shape beside a form that means the same but that no
// shortcut takes (an identity step after the scan), so the interpreter
// answers it.
struct ShortcutCase {
  std::string_view script;
  std::string_view interpreted;
  bool scans = true;  // false: answered from storage counters, no scan
};

constexpr ShortcutCase kShortcutCases[] = {
    {"g.V().values('x').sum()", "g.V().identity().values('x').sum()"},
    {"g.V().values('x').mean()", "g.V().identity().values('x').mean()"},
    {"g.V().values('x').max()", "g.V().identity().values('x').max()"},
    {"g.V().values('x').min()", "g.V().identity().values('x').min()"},
    {"g.V().hasLabel('item').values('x').sum()", "g.V().hasLabel('item').identity().values('x').sum()"},
    {"g.V().hasLabel('item').values('x').mean()", "g.V().hasLabel('item').identity().values('x').mean()"},
    {"g.V().hasLabel('item').values('x').max()", "g.V().hasLabel('item').identity().values('x').max()"},
    {"g.V().hasLabel('item').values('x').min()", "g.V().hasLabel('item').identity().values('x').min()"},
    {"g.V().hasLabel('other').values('x').max()", "g.V().hasLabel('other').identity().values('x').max()"},
    {"g.V().hasLabel('nobody').values('x').min()", "g.V().hasLabel('nobody').identity().values('x').min()"},
    {"g.V().values('missing').sum()", "g.V().identity().values('missing').sum()"},
    {"g.V().values('missing').max()", "g.V().identity().values('missing').max()"},
    {"g.V().fold()", "g.V().identity().fold()"},
    {"g.V().hasLabel('item').fold()", "g.V().hasLabel('item').identity().fold()"},
    {"g.V().hasLabel('nobody').fold()", "g.V().hasLabel('nobody').identity().fold()"},
    {"g.E().values('x').sum()", "g.E().identity().values('x').sum()"},
    {"g.E().values('x').mean()", "g.E().identity().values('x').mean()"},
    {"g.E().values('x').max()", "g.E().identity().values('x').max()"},
    {"g.E().values('x').min()", "g.E().identity().values('x').min()"},
    {"g.E().hasLabel('item').values('x').sum()", "g.E().hasLabel('item').identity().values('x').sum()"},
    {"g.E().hasLabel('other').values('x').max()", "g.E().hasLabel('other').identity().values('x').max()"},
    {"g.E().hasLabel('nobody').values('x').min()", "g.E().hasLabel('nobody').identity().values('x').min()"},
    {"g.E().values('missing').sum()", "g.E().identity().values('missing').sum()"},
    {"g.V().groupCount().by('x')", "g.V().identity().groupCount().by('x')"},
    {"g.V().groupCount(by('x'))", "g.V().identity().groupCount().by('x')"},
    {"g.V().hasLabel('item').groupCount().by('x')", "g.V().hasLabel('item').identity().groupCount().by('x')"},
    {"g.V().hasLabel('nobody').groupCount().by('x')", "g.V().hasLabel('nobody').identity().groupCount().by('x')"},
    {"g.V().groupCount().by('missing')", "g.V().identity().groupCount().by('missing')"},
    {"g.V().order().by(outE().count(), desc).limit(3)", "g.V().identity().order().by(outE().count(), desc).limit(3)"},
    {"g.V().order().by(outE('item').count()).limit(2).values('x')",
     "g.V().identity().order().by(outE('item').count()).limit(2).values('x')"},
    {"g.V().hasLabel('item').order().by(inE('knows').count(), asc).limit(10)",
     "g.V().hasLabel('item').identity().order().by(inE('knows').count(), asc).limit(10)"},
    {"g.V().order().by(inE().count(), decr).limit(20).values('x')",
     "g.V().identity().order().by(inE().count(), decr).limit(20).values('x')"},
    {"g.V().order().by(outE().count(), desc).limit(0)", "g.V().identity().order().by(outE().count(), desc).limit(0)"},
    {"g.V().order().by(outE().count(), desc).limit(1)", "g.V().identity().order().by(outE().count(), desc).limit(1)"},
    {"g.V().order().by(outE('knows').count(), desc).limit(2)",
     "g.V().identity().order().by(outE('knows').count(), desc).limit(2)"},
    {"g.V().order().by(inE('knows').count(), desc).limit(1).values('x')",
     "g.V().identity().order().by(inE('knows').count(), desc).limit(1).values('x')"},
    {"g.V().order().by(outE('nobody').count(), desc).limit(2)",
     "g.V().identity().order().by(outE('nobody').count(), desc).limit(2)"},
    {"g.V().order().by('x', desc).limit(4)", "g.V().identity().order().by('x', desc).limit(4)"},
    {"g.V().order().by('x').limit(20)", "g.V().identity().order().by('x').limit(20)"},
    {"g.V().has('x', lt(3)).order().by('x').limit(2)", "g.V().identity().has('x', lt(3)).order().by('x').limit(2)"},
    {"g.V().hasLabel('item').has('x', gte(1)).order().by('x').limit(3).values('x')",
     "g.V().hasLabel('item').identity().has('x', gte(1)).order().by('x').limit(3).values('x')"},
    {"g.V().has('x', neq(2)).has('x', lt(100)).order().by('x', decr).limit(10)",
     "g.V().identity().has('x', neq(2)).has('x', lt(100)).order().by('x', decr).limit(10)"},
    {"g.V().has('x', 1).order().by('x').limit(5)", "g.V().identity().has('x', 1).order().by('x').limit(5)"},
    {"g.V().order().by('missing').limit(3)", "g.V().identity().order().by('missing').limit(3)"},
    {"g.V().has('x', gte(1)).order().by('missing').limit(2)",
     "g.V().identity().has('x', gte(1)).order().by('missing').limit(2)"},
    {"g.V().has('missing', gte(1)).order().by('x').limit(2)",
     "g.V().identity().has('missing', gte(1)).order().by('x').limit(2)"},
    {"g.V().hasLabel('other').order().by('x', desc).limit(1).values('x')",
     "g.V().hasLabel('other').identity().order().by('x', desc).limit(1).values('x')"},
    {"g.V().has('x', gt(1)).count()", "g.V().identity().has('x', gt(1)).count()"},
    {"g.V().has('x').count()", "g.V().identity().has('x').count()"},
    {"g.V().has('x', gte(2.5)).count()", "g.V().identity().has('x', gte(2.5)).count()"},
    {"g.V().has('x', lt('b')).count()", "g.V().identity().has('x', lt('b')).count()"},
    {"g.V().has('x', within(2, 'b', true)).count()", "g.V().identity().has('x', within(2, 'b', true)).count()"},
    {"g.V().has('x', neq(2)).has('x', lt(100)).count()", "g.V().identity().has('x', neq(2)).has('x', lt(100)).count()"},
    {"g.V().hasLabel('item').has('x', lte(3)).count()", "g.V().hasLabel('item').identity().has('x', lte(3)).count()"},
    {"g.V().hasLabel('other').has('x').count()", "g.V().hasLabel('other').identity().has('x').count()"},
    {"g.V().hasLabel('nobody').has('x', gt(0)).count()", "g.V().hasLabel('nobody').identity().has('x', gt(0)).count()"},
    {"g.V().has('missing', gt(0)).count()", "g.V().identity().has('missing', gt(0)).count()"},
    {"g.E().has('x', gt(1)).count()", "g.E().identity().has('x', gt(1)).count()"},
    {"g.E().has('x').count()", "g.E().identity().has('x').count()"},
    {"g.E().hasLabel('item').has('x', lte(3)).count()", "g.E().hasLabel('item').identity().has('x', lte(3)).count()"},
    {"g.E().has('x', neq(2)).has('x', lt(100)).count()", "g.E().identity().has('x', neq(2)).has('x', lt(100)).count()"},
    {"g.E().values('x').count()", "g.E().identity().values('x').count()"},
    {"g.E().hasLabel('nobody').values('x').count()", "g.E().hasLabel('nobody').identity().values('x').count()"},
    {"g.V().values('x').count()", "g.V().identity().values('x').count()"},
    {"g.V().hasLabel('item').values('x').count()", "g.V().hasLabel('item').identity().values('x').count()"},
    {"g.V().values('missing').count()", "g.V().identity().values('missing').count()"},
    {"g.V().has('x', gt(1)).values('x').sum()", "g.V().identity().has('x', gt(1)).values('x').sum()"},
    {"g.V().has('x').values('x').max()", "g.V().identity().has('x').values('x').max()"},
    {"g.E().has('x', lt(100)).values('x').mean()", "g.E().identity().has('x', lt(100)).values('x').mean()"},
    {"g.V().has('x', neq(2)).groupCount().by('x')", "g.V().identity().has('x', neq(2)).groupCount().by('x')"},
    {"g.V().where(outE().count().is(gt(0))).count()", "g.V().identity().where(outE().count().is(gt(0))).count()"},
    {"g.V().where(outE('knows').count().is(0)).count()",
     "g.V().identity().where(outE('knows').count().is(0)).count()"},
    {"g.V().where(bothE().count().is(gte(2))).count()",
     "g.V().identity().where(bothE().count().is(gte(2))).count()"},
    {"g.V().where(inE('likes').count().is(1)).count()", "g.V().identity().where(inE('likes').count().is(1)).count()"},
    {"g.V().where(both().count().is(lt(3))).count()", "g.V().identity().where(both().count().is(lt(3))).count()"},
    {"g.V().where(out('nobody').count().is(gt(0))).count()",
     "g.V().identity().where(out('nobody').count().is(gt(0))).count()"},
    {"g.V().hasLabel('item').where(out().count().is(gt(0))).count()",
     "g.V().hasLabel('item').identity().where(out().count().is(gt(0))).count()"},
    {"g.V().where(outE().count().is(gt(0))).where(inE().count().is(gt(0))).count()",
     "g.V().identity().where(outE().count().is(gt(0))).where(inE().count().is(gt(0))).count()"},
    {"g.V().has('x').where(outE().count().is(gt(0))).values('x').sum()",
     "g.V().identity().has('x').where(outE().count().is(gt(0))).values('x').sum()"},
    {"g.V().where(outE().count().is(gt(0))).values('x').count()",
     "g.V().identity().where(outE().count().is(gt(0))).values('x').count()"},
    {"g.V().count()", "g.V().identity().count()", false},
    {"g.count()", "g.V().identity().count()", false},
    {"g.E().count()", "g.E().identity().count()", false},
    {"g.E().hasLabel('knows').count()", "g.E().identity().hasLabel('knows').count()", false},
};

// Maps compare by their entries: the interpreter meets labels in scan order,
// storage counts them in label order.
constexpr ShortcutCase kUnorderedShortcutCases[] = {
    {"g.V().groupCount().by(label)", "g.V().identity().groupCount().by(label)", false},
    {"g.E().groupCount().by(label)", "g.E().identity().groupCount().by(label)", false},
    {"g.V().groupCount(by(label))", "g.V().identity().groupCount().by(label)", false},
};

TEST_P(LegacyExecutorTest, StorageShortcutsAnswerWhatTheInterpreterAnswers) {
  int databases = 0;
  for (const Graph& shape : shortcutGraphs()) {
    useDatabase("graph" + std::to_string(++databases));
    std::vector<VertexId> ids = addRows(shape.rows);
    if (ids.size() >= 2) {
      auto txn = graph().beginWriteTxn();
      ASSERT_TRUE(txn.has_value());
      ASSERT_TRUE(graph().addEdge(*txn, ids[0], ids[1], "knows", {}).has_value());
      ASSERT_TRUE(graph().addEdge(*txn, ids[1], ids[0], "likes", {}).has_value());
      // A self loop counts once out and once in.
      ASSERT_TRUE(graph().addEdge(*txn, ids[1], ids[1], "loop", {}).has_value());
      // Each row's label and "x" on an edge too, for the edge scans.
      for (std::size_t i = 0; i < shape.rows.size(); ++i) {
        const Row& row = shape.rows[i];
        std::vector<PropertyEntry> props;
        if (row.x) props.push_back({"x", &*row.x});
        ASSERT_TRUE(graph().addEdge(*txn, ids[i], ids[(i + 1) % ids.size()], row.label, props).has_value());
      }
      ASSERT_TRUE(txn->commit().has_value());
    }
    for (const ShortcutCase& c : kShortcutCases) {
      std::string interpreted = run(c.interpreted);
      EXPECT_EQ(run(c.script), interpreted) << shape.name << ": " << c.script;
      // A counter answers before the interpreter could look at the flag; a
      // scan stops at it as the interpreter does.
      std::string stopped = c.scans ? runShortcutOnly(c.interpreted) : interpreted;
      EXPECT_EQ(runShortcutOnly(c.script), stopped) << shape.name << ": " << c.script << " (shortcut)";
    }
    for (const ShortcutCase& c : kUnorderedShortcutCases) {
      auto interpreted = nlohmann::json::parse(run(c.interpreted));
      EXPECT_EQ(nlohmann::json::parse(run(c.script)), interpreted) << shape.name << ": " << c.script;
      EXPECT_EQ(nlohmann::json::parse(runShortcutOnly(c.script)), interpreted) << shape.name << ": " << c.script;
    }
  }
}

// Sums and filtered counts the planner takes are answered by one walk over
// a key's column: the same answers as the interpreter's, sums added in its
// order.
TEST_P(LegacyExecutorTest, PlannedColumnScansAnswerWhatTheInterpreterAnswers) {
  struct Case {
    std::string_view script;
    std::string_view interpreted;
  };
  constexpr Case kCases[] = {
      {"g.V().values('x').sum()", "g.V().identity().identity().values('x').sum()"},
      {"g.V().hasLabel('item').values('x').sum()", "g.V().hasLabel('item').identity().identity().values('x').sum()"},
      {"g.V().hasLabel('nobody').values('x').sum()", "g.V().hasLabel('nobody').identity().identity().values('x').sum()"},
      {"g.V().values('missing').sum()", "g.V().identity().identity().values('missing').sum()"},
      {"g.V().has('x', 1).count()", "g.V().identity().identity().has('x', 1).count()"},
      {"g.V().has('x', 3).count()", "g.V().identity().identity().has('x', 3).count()"},
      {"g.V().hasLabel('item').has('x', 2.5).count()", "g.V().hasLabel('item').identity().identity().has('x', 2.5).count()"},
      {"g.V().has('x', 2).values('x').sum()", "g.V().identity().identity().has('x', 2).values('x').sum()"},
      {"g.V().has('missing', 1).count()", "g.V().identity().identity().has('missing', 1).count()"},
  };
  int databases = 0;
  for (const Graph& shape : shortcutGraphs()) {
    useDatabase("scans" + std::to_string(++databases));
    addRows(shape.rows);
    for (const Case& c : kCases) {
      EXPECT_EQ(runPlanned(c.script), run(c.interpreted)) << shape.name << ": " << c.script;
    }
  }
}

// Counts of two adjacency steps, which the planner's executor takes from
// one walk over every vertex's edges where the adjacency is trusted,
// against the interpreter's paths: labels on either step and on the
// source, every direction, a self loop, parallel edges and a vertex
// without edges.
TEST_P(LegacyExecutorTest, TwoStepCountsAnswerWhatTheInterpreterAnswers) {
  const Row rows[] = {{"person", std::nullopt}, {"person", std::nullopt}, {"item", std::nullopt},
                      {"item", std::nullopt},   {"person", std::nullopt}, {"lonely", std::nullopt}};
  std::vector<VertexId> v = addRows(rows);
  ASSERT_EQ(v.size(), 6u);
  {
    auto txn = graph().beginWriteTxn();
    ASSERT_TRUE(txn.has_value());
    const std::tuple<int, int, std::string_view> edges[] = {
        {0, 1, "knows"}, {1, 0, "knows"}, {0, 2, "owns"}, {0, 2, "owns"}, {1, 3, "owns"},
        {2, 3, "links"}, {4, 4, "knows"}, {4, 0, "knows"}, {3, 4, "owns"},
    };
    for (auto [from, to, label] : edges) {
      ASSERT_TRUE(graph().addEdge(*txn, v[static_cast<std::size_t>(from)], v[static_cast<std::size_t>(to)], label, {})
                      .has_value());
    }
    ASSERT_TRUE(txn->commit().has_value());
  }
  constexpr std::string_view kSteps[] = {"out()", "in()", "both()", "out('knows')", "in('owns')", "both('nobody')"};
  constexpr std::string_view kSources[] = {"g.V()", "g.V().hasLabel('person')", "g.V().hasLabel('nobody')"};
  for (std::string_view source : kSources) {
    for (std::string_view first : kSteps) {
      for (std::string_view second : kSteps) {
        std::string script = std::string(source) + "." + std::string(first) + "." + std::string(second) + ".count()";
        EXPECT_EQ(runPlanned(script), run(script)) << script;
      }
    }
  }
}

// Known answers on the mixed graph: whole numbers of either width count,
// strings, booleans and nulls do not, and an extreme over no number is no
// answer at all rather than 0.
TEST_P(LegacyExecutorTest, NumericShortcutsCountEveryNumberKind) {
  const Row rows[] = {
      {"item", PropertyValue::integer(3)},   {"item", PropertyValue::longValue(4)},
      {"item", PropertyValue::doubleValue(2.5)}, {"item", PropertyValue::string("100")},
      {"item", PropertyValue::boolean(true)}, {"item", std::nullopt},
  };
  addRows(rows);
  struct Case {
    std::string_view script;
    std::string_view json;
  };
  constexpr Case kCases[] = {
      {"g.V().values('x').sum()", "9.5"},
      {"g.V().values('x').mean()", "3.1666666666666665"},
      {"g.V().values('x').max()", "4"},
      {"g.V().values('x').min()", "2.5"},
      {"g.V().values('missing').sum()", "0"},
      {"g.V().values('missing').mean()", "[]"},
      {"g.V().values('missing').max()", "[]"},
      {"g.V().values('missing').min()", "[]"},
      {"g.V().hasLabel('nobody').fold()", "[]"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(runShortcutOnly(c.script), "(ShuttingDown)") << c.script;
    EXPECT_EQ(run(c.script), c.json) << c.script;
  }
}

// A clock that moves one millisecond every time it is read.
class TickingClock final : public Clock {
 public:
  std::int64_t wallMillis() const override { return 0; }
  std::int64_t monotonicNanos() const override { return ticks_++ * 1'000'000; }

 private:
  mutable std::int64_t ticks_ = 0;
};

// The scanning shortcuts stop where the interpreter stops: at the shutdown
// flag, at the time limit and above the pending-state cap, with the same
// error; below the cap they answer.
TEST_P(LegacyExecutorTest, ScanningShortcutsKeepTheInterpretersLimits) {
  std::vector<Row> rows(6, Row{"item", PropertyValue::integer(2)});
  addRows(rows);
  std::atomic<std::uint8_t> stop{1};
  TickingClock clock;
  struct Case {
    std::string_view what;
    const std::atomic<std::uint8_t>* flag;
    const Clock* clock;
    std::uint64_t timeoutMs;
    std::uint64_t maxPendingStates;
    std::string_view expected;  // of the sum; the fold fails alike
  };
  const Case kCases[] = {
      {"shutdown", &stop, &systemClock(), 30000, 500000, "(ShuttingDown)"},
      {"time limit", nullptr, &clock, 0, 500000, "(TraversalTimeout)"},
      // Where scans stream (layout B) a cap below the row count stops
      // neither road; where they cannot, both.
      {"pending cap below the rows", nullptr, &systemClock(), 30000, 2, ""},
      {"cap not reached", nullptr, &systemClock(), 30000, 1000, "12"},
  };
  const ShortcutCase kScripts[] = {
      {"g.V().values('x').sum()", "g.V().identity().values('x').sum()"},
      {"g.V().hasLabel('item').values('x').max()", "g.V().hasLabel('item').identity().values('x').max()"},
      {"g.V().fold()", "g.V().identity().fold()"},
      {"g.V().hasLabel('item').fold()", "g.V().hasLabel('item').identity().fold()"},
      {"g.V().groupCount().by('x')", "g.V().identity().groupCount().by('x')"},
  };
  for (const Case& c : kCases) {
    for (const ShortcutCase& script : kScripts) {
      QueryConfig config;
      config.shutdownFlag = c.flag;
      config.clock = c.clock;
      config.timeoutMs = c.timeoutMs;
      config.maxPendingStates = c.maxPendingStates;
      std::string shortcut = run(script.script, config);
      EXPECT_EQ(shortcut, run(script.interpreted, config)) << c.what << ": " << script.script;
      if (c.expected.starts_with("(")) {
        EXPECT_EQ(shortcut, c.expected) << c.what << ": " << script.script;
      }
    }
  }
}

// Shapes that look like a shortcut but ask for more than it reads go to
// the interpreter (which the raised shutdown flag stops).
TEST_P(LegacyExecutorTest, ShapesNoShortcutTakes) {
  const Row rows[] = {{"item", PropertyValue::integer(3)}};
  addRows(rows);
  constexpr std::string_view kScripts[] = {
      "g.V().values('x', 'y').sum()",  // two keys: each key's values count
      "g.V().values('x').sum().as('a')",
      "g.V().hasLabel('a', 'b').values('x').sum()",
      "g.V(1).fold()",
      "g.V().fold(0, sum)",
      "g.V().count(local)",
      "g.V().hasLabel('item').count()",
      "g.V().out().fold()",
      "g.V().groupCount().by('id')",  // the id, no property
      "g.V().groupCount('a').by('x')",
      "g.V().groupCount().by(values('x'))",
  };
  for (std::string_view script : kScripts) EXPECT_EQ(runShortcutOnly(script), "(ShuttingDown)") << script;
}

TEST_P(LegacyExecutorTest, ProfileRowsOneMapPerStepBeforeProfile) {
  const Row rows[] = {{"item", PropertyValue::integer(3)}, {"item", PropertyValue::integer(4)}};
  addRows(rows);
  ManualClock clock;  // still: every duration is 0
  QueryConfig config;
  config.clock = &clock;
  EXPECT_EQ(run("g.V().values('x').profile()", config),
            R"([{"step":"V","count":1,"durationNanos":0},{"step":"values","count":2,"durationNanos":0}])");
  EXPECT_TRUE(lastSingleValue_);
  // A shortcut shape before profile is interpreted, so its steps are counted.
  EXPECT_EQ(run("g.V().count().profile()", config),
            R"([{"step":"V","count":1,"durationNanos":0},{"step":"count","count":2,"durationNanos":0}])");
}

// A page stops after page-size results: the answer wraps them with the
// bookmark of the last one; a terminal aggregate or a profile never pages.
TEST_P(LegacyExecutorTest, PagedResultsCarryTheirBookmark) {
  std::vector<Row> rows(5, Row{"item", std::nullopt});
  addRows(rows);
  auto everything = nlohmann::json::parse(run("g.V()"));
  ASSERT_EQ(everything.size(), 5u);

  PagingState paging{};
  QueryConfig config;
  config.paging = &paging;
  config.pageSize = 2;
  auto answer = nlohmann::json::parse(run("g.V()", config));
  ASSERT_TRUE(answer.is_object()) << answer;
  EXPECT_EQ(answer["data"], nlohmann::json({everything[0], everything[1]}));
  EXPECT_FALSE(lastSingleValue_);
  EXPECT_EQ(paging.hasMore, 1);
  // The element's bookmark, then the row's position in the whole answer.
  std::string bookmark("vb", 2);
  bookmark.resize(18);
  storeBig<std::uint64_t>(bookmark.data() + 2, everything[1]["id"].get<std::uint64_t>());
  storeBig<std::uint64_t>(bookmark.data() + 10, 1);
  EXPECT_EQ(paging.bookmarkBytes(), bookmark);
  EXPECT_EQ(answer["pagingState"], nlohmann::json(bookmark));

  // Exactly one page of results: nothing more to fetch, but the page is
  // still full, so the wrapper says where it ended.
  paging = PagingState{};
  config.pageSize = 5;
  answer = nlohmann::json::parse(run("g.V()", config));
  EXPECT_EQ(paging.hasMore, 1);
  EXPECT_EQ(answer["data"], everything);
  paging = PagingState{};
  config.pageSize = 6;
  EXPECT_EQ(nlohmann::json::parse(run("g.V()", config)), everything);
  EXPECT_EQ(paging.hasMore, 0);

  config.pageSize = 2;
  for (std::string_view script : {"g.V().count()", "g.V().identity().count()", "g.V().fold()"}) {
    paging = PagingState{};
    auto whole = nlohmann::json::parse(run(script, config));
    EXPECT_FALSE(whole.is_object()) << script;
    EXPECT_EQ(paging.hasMore, 0) << script;
  }
  paging = PagingState{};
  auto profile = nlohmann::json::parse(run("g.V().profile()", config));
  ASSERT_TRUE(profile.is_array());
  EXPECT_EQ(profile[0]["count"], 1);
  EXPECT_EQ(paging.hasMore, 0);
}

// Walking the pages of a read traversal, each run given the state the one
// before left, gives the whole answer once: no row lost, none repeated,
// also when an element comes back several times (out()).
TEST_P(LegacyExecutorTest, PagesResumeWhereTheyStopped) {
  std::vector<Row> rows;
  for (int i = 0; i < 7; ++i) rows.push_back(Row{i % 2 ? "person" : "item", std::nullopt});
  std::vector<VertexId> ids = addRows(rows);
  {
    auto txn = graph().beginWriteTxn();
    ASSERT_TRUE(txn.has_value());
    // Every vertex links to the first two: out() meets them again and again.
    for (VertexId from : ids) {
      ASSERT_TRUE(graph().addEdge(*txn, from, ids[0], "link", {}).has_value());
      ASSERT_TRUE(graph().addEdge(*txn, from, ids[1], "link", {}).has_value());
    }
    ASSERT_TRUE(txn->commit().has_value());
  }
  struct Case {
    std::string_view script;
    std::uint32_t pageSize;
  };
  constexpr Case kCases[] = {
      {"g.V()", 2}, {"g.V()", 1}, {"g.V()", 7}, {"g.V()", 3},
      {"g.V().hasLabel('person')", 2}, {"g.E()", 4}, {"g.V().out()", 3}, {"g.V().out()", 2},
  };
  for (const Case& c : kCases) {
    auto whole = nlohmann::json::parse(run(c.script));
    PagingState paging{};
    QueryConfig config;
    config.paging = &paging;
    config.pageSize = c.pageSize;
    nlohmann::json walked = nlohmann::json::array();
    int pages = 0;
    for (; pages <= 20; ++pages) {
      auto answer = nlohmann::json::parse(run(c.script, config));
      if (!answer.is_object()) {
        walked.insert(walked.end(), answer.begin(), answer.end());
        break;
      }
      EXPECT_EQ(answer["data"].size(), c.pageSize) << c.script;
      walked.insert(walked.end(), answer["data"].begin(), answer["data"].end());
      ASSERT_EQ(paging.hasMore, 1) << c.script;
      // Every page's bookmark carries its last row's position.
      ASSERT_EQ(paging.bookmarkLength, 18) << c.script;
    }
    EXPECT_EQ(paging.hasMore, 0) << c.script;
    EXPECT_EQ(walked, whole) << c.script << " in pages of " << c.pageSize;
    EXPECT_EQ(pages, static_cast<int>(whole.size() / c.pageSize)) << c.script << " in pages of " << c.pageSize;
  }
}

// Pages that end on rows that are no elements (names, mixed with vertices)
// resume too, and a later request may ask for another page size: walking
// the pages gives the whole answer once and ends.
TEST_P(LegacyExecutorTest, PagesEndingOnAnyRowResume) {
  std::vector<Row> rows;
  for (int i = 0; i < 4; ++i) rows.push_back(Row{"item", PropertyValue::integer(i % 2)});
  addRows(rows);
  struct Case {
    std::string_view script;
    std::uint32_t firstPage;
    std::uint32_t laterPages;
  };
  constexpr Case kCases[] = {
      {"g.V().union(identity(), values('x'))", 1, 1}, {"g.V().union(identity(), values('x'))", 2, 2},
      {"g.V().union(identity(), values('x'))", 3, 3}, {"g.V().union(values('x'), identity())", 2, 2},
      {"g.V().values('x').dedup()", 1, 1},            {"g.V().values('x')", 3, 1},
      {"g.V()", 2, 1},                                 {"g.V()", 1, 3},
      {"g.V().union(identity(), values('x'))", 3, 2},  {"g.V().union(identity(), values('x'))", 2, 5},
  };
  for (const Case& c : kCases) {
    auto whole = nlohmann::json::parse(run(c.script));
    PagingState paging{};
    QueryConfig config;
    config.paging = &paging;
    config.pageSize = c.firstPage;
    nlohmann::json walked = nlohmann::json::array();
    int pages = 0;
    for (; pages <= 20; ++pages) {
      auto answer = nlohmann::json::parse(run(c.script, config), nullptr, false);
      ASSERT_FALSE(answer.is_discarded()) << c.script;
      config.pageSize = c.laterPages;
      if (!answer.is_object()) {
        walked.insert(walked.end(), answer.begin(), answer.end());
        break;
      }
      walked.insert(walked.end(), answer["data"].begin(), answer["data"].end());
      ASSERT_EQ(paging.hasMore, 1) << c.script;
      ASSERT_NE(paging.bookmarkLength, 0) << c.script;
    }
    EXPECT_LE(pages, 20) << c.script << " never ends";
    EXPECT_EQ(walked, whole) << c.script << " in pages of " << c.firstPage << " then " << c.laterPages;
  }
}

// A bookmark naming a row the answer no longer has cannot say where to go
// on: NotFound, rather than a page that skips or repeats rows.
TEST_P(LegacyExecutorTest, ABookmarkOfAVanishedRowIsNotFound) {
  std::vector<Row> rows(4, Row{"item", std::nullopt});
  std::vector<VertexId> ids = addRows(rows);
  PagingState paging{};
  QueryConfig config;
  config.paging = &paging;
  config.pageSize = 2;
  auto first = nlohmann::json::parse(run("g.V()", config));
  ASSERT_EQ(paging.hasMore, 1);
  auto txn = graph().beginWriteTxn();
  ASSERT_TRUE(txn.has_value());
  ASSERT_TRUE(graph().dropVertex(*txn, first["data"][1]["id"].get<VertexId>()).has_value());
  ASSERT_TRUE(txn->commit().has_value());
  EXPECT_EQ(run("g.V()", config), "(NotFound)");
}

// The environment may override the page size, the timeout and the pending
// state cap on every run; a value that does not parse is logged and the
// configured one kept.
TEST_P(LegacyExecutorTest, EnvironmentOverridesTheLimits) {
  std::vector<Row> rows(5, Row{"item", std::nullopt});
  addRows(rows);
  struct Case {
    const char* variable;
    const char* text;
    std::string_view script;
    std::string_view answer;  // "page of 2" for a paged answer of two rows
    std::string_view warning;
  };
  constexpr Case kCases[] = {
      {"OSTRELDB_PAGE_SIZE", "  2\t\r\n", "g.V()", "page of 2", ""},
      {"OSTRELDB_PAGE_SIZE", "abc", "g.V().count()", "5",
       "warning (interpreter): invalid OSTRELDB_PAGE_SIZE 'abc', using default 5000"},
      {"OSTRELDB_PAGE_SIZE", "", "g.V().count()", "5",
       "warning (interpreter): invalid OSTRELDB_PAGE_SIZE '', using default 5000"},
      {"OSTRELDB_MAX_PENDING_STATES", "0", "g.V().identity().count()", "(QueryResultTooLarge)", ""},
      {"OSTRELDB_MAX_PENDING_STATES", "-0", "g.V().identity().count()", "(QueryResultTooLarge)", ""},
      {"OSTRELDB_MAX_PENDING_STATES", "+1_000", "g.V().identity().count()", "5", ""},
      {"OSTRELDB_MAX_PENDING_STATES", "-1", "g.V().identity().count()", "5",
       "warning (interpreter): invalid OSTRELDB_MAX_PENDING_STATES '-1', using default 500000"},
      {"OSTRELDB_TRAVERSAL_TIMEOUT_MS", " 1x ", "g.V().identity().count()", "5",
       "warning (interpreter): invalid OSTRELDB_TRAVERSAL_TIMEOUT_MS '1x', using default 30000"},
  };
  std::vector<std::string> lines;
  setLogSink([&](LogLevel level, std::string_view line) {
    if (level == LogLevel::warning) lines.emplace_back(line);
  });
  for (const Case& c : kCases) {
    lines.clear();
    ::setenv(c.variable, c.text, 1);
    PagingState paging{};
    QueryConfig config;
    config.paging = &paging;
    std::string answer = run(c.script, config);
    ::unsetenv(c.variable);
    if (c.answer == "page of 2") {
      auto page = nlohmann::json::parse(answer);
      EXPECT_EQ(page["data"].size(), 2u) << c.variable << "=" << c.text;
    } else {
      EXPECT_EQ(answer, c.answer) << c.variable << "=" << c.text;
    }
    std::vector<std::string> expected;
    if (!c.warning.empty()) expected.emplace_back(c.warning);
    EXPECT_EQ(lines, expected) << c.variable << "=" << c.text;
  }
  setLogSink(nullptr);
}

// In streaming mode every result value is one value frame and the answer
// is null.
TEST_P(LegacyExecutorTest, StreamingWritesOneFramePerResult) {
  test::BufferFrameSink writer;
  RequestId id{};
  id[0] = 7;
  ResultSink sink(writer, 1 << 20, 1000, id);
  QueryConfig config;
  config.resultSink = &sink;
  EXPECT_EQ(run("g.inject(1, 'two', 3.5)", config), "null");
  ASSERT_TRUE(sink.flush().has_value());
  // The frames follow the order of the answer.
  ASSERT_EQ(run("g.inject(1, 'two', 3.5)"), R"([1,"two",3.5])");
  std::string expected;
  std::pmr::monotonic_buffer_resource arena;
  for (const Value& value : {Value::makeInt(1), Value::makeString("two", &arena), Value::makeDouble(3.5)}) {
    std::string body;
    ASSERT_TRUE(encodeWireValue(body, value).has_value());
    std::string header(kOstrHeaderBytes, '\0');
    writeOstrHeader(header.data(), kOstrValueFrame, id, 0, static_cast<std::uint32_t>(body.size()));
    expected += header + body;
  }
  EXPECT_EQ(writer.bytesWritten, expected);

  // A shortcut's answer is streamed too.
  writer.bytesWritten.clear();
  EXPECT_EQ(run("g.V().count()", config), "null");
  ASSERT_TRUE(sink.flush().has_value());
  std::string body;
  ASSERT_TRUE(encodeWireValue(body, Value::makeLong(0)).has_value());
  EXPECT_EQ(writer.bytesWritten.substr(kOstrHeaderBytes), body);
}

TEST_P(LegacyExecutorTest, StreamingWithoutRegistryIsRefused) {
  test::BufferFrameSink writer;
  ResultSink sink(writer, 0, 1, RequestId{});
  std::pmr::monotonic_buffer_resource arena;
  auto bytecode = parseTraversal("g.inject(1)", &arena);
  ASSERT_TRUE(bytecode.has_value());
  QueryConfig config;
  config.service = service_.get();
  config.resultSink = &sink;
  EXPECT_EQ(runLegacyExecutor(config, *bytecode, &arena).error(), Error::RegistryMissing);
  EXPECT_EQ(writer.writes, 0);
}

INSTANTIATE_TEST_SUITE_P(BothLayouts, LegacyExecutorTest, test::kBothLayouts, test::layoutName);

}  // namespace
}  // namespace ostrel
