// executeQuery's choice of executor on the modern graph in both layouts:
// the same queries give the same results on the projection executor and
// on the legacy executor, the planner modes route as configured, and
// explain prints the plan.

#include "engine/query/execute_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory_resource>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/log.h"
#include "engine/query/gremlin_parser.h"
#include "engine/query/result_sink.h"
#include "engine/query/value_json.h"
#include "engine/storage/service.h"
#include "tests/support/buffer_frame_sink.h"
#include "tests/support/modern_graph.h"

namespace ostrel {
namespace {

// Sets an environment variable for one scope and restores what was there.
class ScopedEnv {
 public:
  // A null value unsets the variable for the scope instead of setting it to empty text. The name
  // is kept as a bare pointer and must outlive the object, which holds for the literals used here.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string at once, because the pointer from getenv may not survive the setenv or
    // unsetenv below.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that did not exist before is removed again rather than left empty. Nested scopes on
  // one name unwind correctly because C++ destroys them in reverse order.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the old value a second time, possibly after another scope had set its
  // own.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  // Empty when the variable was not set, which differs from set to an empty text.
  std::optional<std::string> old_;
};

// The result of one run in a form that outlives the run's memory. On an error the kind stays
// null_val, and json holds the error name in place of an answer.
struct Answer {
  std::string json;  // or "ERROR:<name>"
  bool singleValue = false;
  ValueKind kind = ValueKind::null_val;
};

class ExecuteQueryTest : public test::ModernGraphTest {
 protected:
  // Parses the script and runs it without a result sink, so the answer comes back as a value. In
  // automatic mode the environment variable can still decide the executor. Bytecode and answer
  // live in the local arena, which is why the answer is turned into text before returning.
  Answer run(std::string_view script, PlannerMode mode = PlannerMode::automatic, PagingState* paging = nullptr) {
    std::pmr::monotonic_buffer_resource arena;
    auto bytecode = parseTraversal(script, &arena);
    if (!bytecode) return {"parse failed"};
    QueryConfig config;
    config.service = &service();
    config.allocator = &arena;
    config.plannerMode = mode;
    config.paging = paging;
    // Starting from true makes a false afterwards proof that the call wrote the flag.
    config.singleValue = true;  // executeQuery resets it
    auto answer = executeQuery(config, *bytecode, &arena);
    // The flag is read after the call, so it carries what executeQuery left there, also on
    // failure.
    if (!answer) return {"ERROR:" + std::string(errorName(answer.error())), config.singleValue};
    Answer out{"", config.singleValue, answer->kind()};
    if (!writeValueJson(*answer, out.json)) out.json = "unwritable";
    return out;
  }

  // The answer with object keys sorted and, for a list, its members
  // sorted: the same multiset of the same maps compares equal whatever order
  // the executor produced rows and keys in.
  static std::string multiset(const Answer& answer) {
    // The last argument turns parse exceptions off. An error text is not JSON, comes back
    // discarded and is returned as it stands, so it can still be compared.
    auto parsed = nlohmann::json::parse(answer.json, nullptr, false);
    if (parsed.is_discarded()) return answer.json;
    if (!parsed.is_array()) return parsed.dump();
    std::vector<std::string> members;
    // Dumping a parsed object writes its keys in sorted order, so two maps that differ only in key
    // order give the same text. Lists inside a member keep their order.
    for (const auto& member : parsed) members.push_back(member.dump());
    // Sorting the texts removes the row order but keeps duplicates: ["b","a","b"] becomes
    // ["a","b","b"], which still differs from ["a","b"].
    std::sort(members.begin(), members.end());
    std::string joined = "[";
    for (std::size_t index = 0; index < members.size(); ++index) joined += (index ? "," : "") + members[index];
    return joined + "]";
  }

  std::string id(VertexId vertex) const { return std::to_string(vertex); }
};

// The engine each query runs on in automatic mode, and the query text.
struct Agreement {
  std::string script;
  bool planned;  // accepted by the planner
  bool ordered;  // compare in order, not as a multiset
};

// Runs every query three times, forced to the planner, forced to the legacy executor and left to
// choose, and compares the answers. The extra vertices are written first, so they take part in all
// queries, also in those meant for the modern graph alone.
TEST_P(ExecuteQueryTest, BothExecutorsGiveTheSameResults) {
  const test::ModernGraph& g = ids();
  {
    // Three things beside the modern graph: a sum whose rounding depends
    // on the order it adds in (2^53 + 1 + 1), ties of one key, references
    // to a vertex, and a key of a kind order() cannot use.
    auto txn = graph().beginWriteTxn();
    ASSERT_TRUE(txn);
    // Doubles cannot hold 2^53 + 1, so adding in this order gives 9007199254740992, while 1 + 1 +
    // 2^53 gives 9007199254740994. The sums agree only if both executors add in the same order.
    for (double x : {9007199254740992.0, 1.0, 1.0}) {
      auto thing = graph().addVertex(*txn, "thing");
      ASSERT_TRUE(thing);
      ASSERT_TRUE(graph().setProperty(*txn, *thing, "x", PropertyValue::doubleValue(x)));
      // All three share the key 5, so limit(2) has to choose among equals, and both executors must
      // choose the same two.
      ASSERT_TRUE(graph().setProperty(*txn, *thing, "tie", PropertyValue::integer(5)));
      ASSERT_TRUE(graph().setProperty(*txn, *thing, "ref", PropertyValue::vertexId(g.marko)));
      // The things hold a vertex reference under "odd" and marko gets the number 3 below, so
      // ordering by it meets both kinds at once.
      ASSERT_TRUE(graph().setProperty(*txn, *thing, "odd", PropertyValue::vertexId(g.lop)));
      ASSERT_TRUE(graph().setProperty(*txn, *thing, "eref", PropertyValue::edgeId(g.markoKnowsJosh)));
    }
    ASSERT_TRUE(graph().setProperty(*txn, g.marko, "odd", PropertyValue::integer(3)));
    // The commit and the end of the block finish the write transaction before any query runs.
    ASSERT_TRUE(txn->commit());
  }
  // Queries are compared as multisets where no order is promised. Ordering by 'lang' is among them
  // because both software vertices share the key 'java'; limit(5) keeps both, so the set is still
  // fixed.
  const std::vector<Agreement> kQueries = {
      {"g.V().values('x').sum()", true, false},
      {"g.V().hasLabel('thing').values('x').sum()", true, false},
      {"g.V().hasLabel('thing').order().by('tie').limit(2).id()", true, true},
      {"g.V().order().by('tie').limit(1).id()", true, true},
      {"g.V().hasLabel('thing').values('ref')", true, false},
      {"g.V().hasLabel('thing').valueMap('ref', 'x')", true, false},
      {"g.V().order().by('odd').limit(5).id()", true, true},
      {"g.V().values('eref').sum()", true, false},
      {"g.V().order().by('eref').limit(2).id()", true, true},
      {"g.V().count()", true, false},
      {"g.V().hasLabel('person').count()", true, false},
      {"g.V().hasLabel('person').values('name')", true, false},
      {"g.V().has('name', 'marko').out('knows').values('name')", true, false},
      {"g.V().has('name', 'marko').out().id()", true, false},
      {"g.V().out().dedup().count()", true, false},
      {"g.V().out().count()", true, false},
      {"g.V().both().values('name')", true, false},
      {"g.V().in('created').id()", true, false},
      {"g.V().has('name', 'lop').in('created').both('knows').values('age')", true, false},
      {"g.V().values('age').sum()", true, false},
      {"g.V().out('created').values('age').sum()", true, false},
      {"g.V().hasLabel('person').valueMap('name', 'age')", true, false},
      {"g.V().valueMap('name', 'lang')", true, false},
      {"g.V().has('age', 29).values('name')", true, false},
      {"g.V().has('age', 29.0).values('name')", true, false},
      {"g.V().has('lang', 'java').count()", true, false},
      {"g.V().has('name', 'nobody').count()", true, false},
      {"g.V().hasLabel('person').order().by('age').limit(2).values('name')", true, true},
      {"g.V().hasLabel('person').order().by('name').limit(3).id()", true, true},
      {"g.V().hasLabel('software').limit(5).count()", true, false},
      {"g.V().hasLabel('person').has('name', 'josh').out().out().count()", true, false},
      {"g.V(" + id(g.marko) + ", " + id(g.lop) + ").values('name')", true, false},
      {"g.V(" + id(g.josh) + ").out().values('name')", true, false},
      {"g.V().identity().hasLabel('person').id()", true, false},
      // A label test after a hop, on vertices the hop vouches for.
      {"g.V().out().hasLabel('person').id()", true, false},
      {"g.V().both().hasLabel('software').values('name')", true, false},
      {"g.V(" + id(g.marko) + ").out('knows').hasLabel('person').count()", true, false},
      {"g.V().in().hasLabel('person').dedup().count()", true, false},
      {"g.V().out().hasLabel('nothing').count()", true, false},
      {"g.V().hasLabel('person').out().hasLabel('software').in().hasLabel('person').id()", true, false},
      {"g.V().range(0, 100).count()", true, false},
      {"g.V().dedup().values('name')", true, false},
      {"g.V().limit(0).count()", true, false},
      {"g.V().range(2, 2).count()", true, false},
      {"g.V().range(1, 3).count()", true, false},
      {"g.V(" + id(g.marko) + ", " + id(g.marko) + ").values('name')", true, false},
      {"g.V(" + id(g.marko) + ", 99999).count()", true, false},
      {"g.V().hasLabel('person').order().by('age').limit(0).values('name')", true, true},
      {"g.V().order().by('age').limit(3).values('name')", true, true},
      {"g.V().order().by('lang').limit(5).id()", true, false},
      {"g.V().has('age', true).count()", true, false},
      {"g.V().has('name', 29).count()", true, false},
      {"g.V().both().both().dedup().count()", true, false},
      {"g.V().valueMap()", true, false},
      {"g.V().values('weight').sum()", true, false},
      {"g.V().hasLabel('nothing').values('name').sum()", true, false},
      // rejected by the planner: the legacy executor answers both runs
      {"g.V().values('name').limit(2).count()", false, false},
      {"g.V().hasLabel('person').order().by('age', desc).values('name')", false, true},
      {"g.E().count()", false, false},
  };
  for (const Agreement& query : kQueries) {
    Answer planner;
    Answer legacy;
    {
      // The run itself stays in automatic mode, so it is the variable that forces the planner. A
      // query the planner cannot take then gives an error instead of falling back.
      ScopedEnv mode("OSTRELDB_PLANNER_MODE", "planner");
      planner = run(query.script);
    }
    {
      // A block of its own for each setting, so that the variable is back to its former state
      // before the next run.
      ScopedEnv mode("OSTRELDB_PLANNER_MODE", "old");
      legacy = run(query.script);
    }
    // Runs without a setting from this test, so the choice is left to executeQuery.
    Answer automatic = run(query.script);
    // Checks both directions: a query marked as planned must not be refused, and one marked
    // otherwise must be. A planner that learns a new operator therefore fails here until the table
    // is changed.
    EXPECT_EQ(planner.json.starts_with("ERROR:PlannerOperatorUnsupported"), !query.planned) << query.script;
    EXPECT_FALSE(legacy.json.starts_with("ERROR")) << query.script << " " << legacy.json;
    // Compared as exact text, row order included, because the automatic run must be the very
    // executor named by the table and not merely one with an equal result.
    EXPECT_EQ(automatic.json, query.planned ? planner.json : legacy.json) << query.script;
    // Without a planner answer there is nothing left to compare.
    if (!query.planned) continue;
    if (query.ordered) {
      EXPECT_EQ(planner.json, legacy.json) << query.script;
    } else {
      EXPECT_EQ(multiset(planner), multiset(legacy)) << query.script;
    }
    // Both answer counts as a bare long and sums as a bare double (the
    // legacy executor marks its bare answers; the planner path never does).
    EXPECT_EQ(planner.kind, legacy.kind) << query.script;
    EXPECT_FALSE(planner.singleValue) << query.script;
  }
}

// top_n leaves out vertices without the key, as the interpreter's order()
// does: the software vertices (no age) are not the youngest people.
TEST_P(ExecuteQueryTest, TopNLeavesOutVerticesWithoutTheKey) {
  // By age the people are vadas 27, marko 29, josh 32 and peter 35, so limit(3) cuts off peter. A
  // missing age treated as smallest would put lop and ripple in front instead.
  std::string script = "g.V().order().by('age').limit(3).values('name')";
  // Forced, so that an unsupported plan would show as an error and could not pass by falling back
  // to the legacy executor.
  Answer planner = run(script, PlannerMode::forcePlanner);
  Answer legacy = run(script, PlannerMode::legacy);
  EXPECT_EQ(planner.json, R"(["vadas","marko","josh"])");
  EXPECT_EQ(legacy.json, planner.json);
}

// Keys of different kinds: both executors order numbers first, then the
// other kinds by kind (strings before booleans).
TEST_P(ExecuteQueryTest, MixedKindKeysOrderByKindRank) {
  {
    auto txn = graph().beginWriteTxn();
    ASSERT_TRUE(txn);
    auto mixed = graph().addVertex(*txn, "thing");
    auto flag = graph().addVertex(*txn, "thing");
    ASSERT_TRUE(mixed && flag);
    ASSERT_TRUE(graph().setProperty(*txn, *mixed, "rank", PropertyValue::string("x")));
    ASSERT_TRUE(graph().setProperty(*txn, *flag, "rank", PropertyValue::boolean(true)));
    // The number goes to marko, who was in the graph before the two new vertices.
    auto marko = PropertyValue::integer(1);
    ASSERT_TRUE(graph().setProperty(*txn, ids().marko, "rank", marko));
    ASSERT_TRUE(txn->commit());
  }
  // Only three vertices carry a rank, so the limit drops none of them and the answer shows the
  // whole order: number, string, boolean.
  std::string script = "g.V().order().by('rank').limit(3).values('rank')";
  EXPECT_EQ(run(script, PlannerMode::legacy).json, R"([1,"x",true])");
  // The planner is held to the legacy answer, which the line above has pinned to fixed values.
  EXPECT_EQ(run(script, PlannerMode::forcePlanner).json, run(script, PlannerMode::legacy).json);
}

// Checks which of the two settings wins. A mode forced in the configuration beats the variable:
// with the variable at "planner", legacy mode still answers g.inject(1). In automatic mode the
// variable decides, and "auto" allows the fallback.
TEST_P(ExecuteQueryTest, PlannerModesRouteTheQuery) {
  struct Case {
    std::string_view script;
    PlannerMode mode;
    // Null means that the variable is unset during the case.
    const char* environment;
    std::string_view json;
  };
  // g.inject(1) tells the executors apart, since the planner refuses it and the legacy executor
  // answers [1]. g.V().count() gives 6 either way and shows that each route works.
  constexpr Case kCases[] = {
      {"g.V().count()", PlannerMode::forcePlanner, nullptr, "6"},
      {"g.V().count()", PlannerMode::legacy, nullptr, "6"},
      {"g.V().count()", PlannerMode::automatic, "old", "6"},
      {"g.inject(1)", PlannerMode::forcePlanner, nullptr, "ERROR:PlannerOperatorUnsupported"},
      {"g.inject(1)", PlannerMode::automatic, "planner", "ERROR:PlannerOperatorUnsupported"},
      {"g.inject(1)", PlannerMode::automatic, "auto", "[1]"},
      {"g.inject(1)", PlannerMode::legacy, "planner", "[1]"},
      // explain never reaches the planner path
      {"g.inject(1).explain()", PlannerMode::forcePlanner, nullptr,
       R"j(["0: inject(1)","engine: legacy (fallback)","logical 0: unsupported_step none->unknown source-step=0",)j"
       R"j("fallback: unsupported step: inject"])j"},
  };
  for (const Case& c : kCases) {
    // Created for null as well, so that a value set outside the test cannot change the route.
    ScopedEnv mode("OSTRELDB_PLANNER_MODE", c.environment);
    EXPECT_EQ(run(c.script, c.mode).json, c.json) << c.script;
  }
  // An empty step list needs a vertex source: refused when forced, the
  // legacy executor's answer otherwise.
  std::pmr::monotonic_buffer_resource arena;
  // Built by hand, without a parse, to hand executeQuery a step list with nothing in it.
  Bytecode empty(&arena);
  QueryConfig config;
  config.service = &service();
  config.allocator = &arena;
  config.plannerMode = PlannerMode::forcePlanner;
  auto refused = executeQuery(config, empty, &arena);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::PlannerOperatorUnsupported);
  config.plannerMode = PlannerMode::automatic;
  // Only success is checked here; the same configuration was refused one mode earlier.
  EXPECT_TRUE(executeQuery(config, empty, &arena).has_value());
  // A plan too large for the planner's stack buffer is planned again in the
  // caller's memory and still runs.
  std::string chain = "g.V()";
  // Each both() adds a step to the plan and multiplies the walks through the graph. The limit(1)
  // keeps the final count at 1 however many walks there are.
  for (int step = 0; step < 200; ++step) chain += ".both()";
  EXPECT_EQ(run(chain + ".limit(1).count()", PlannerMode::forcePlanner).json, "1");
  // With the variable set to "old", forced planning still plans.
  ScopedEnv old("OSTRELDB_PLANNER_MODE", "old");
  // The refusal is the proof, because the legacy executor would have answered [1].
  EXPECT_EQ(run("g.inject(1)", PlannerMode::forcePlanner).json, "ERROR:PlannerOperatorUnsupported");
}

// With a sink in the configuration, the results leave as frames and the returned value is null.
// The test counts the frames in the written bytes, for both executors.
TEST_P(ExecuteQueryTest, StreamsPlannerResultsThroughTheSink) {
  struct Case {
    std::string_view script;
    PlannerMode mode;
    // One frame for each result: four people, six vertices, or the single count.
    std::size_t frames;
  };
  constexpr Case kCases[] = {
      {"g.V().hasLabel('person').values('name')", PlannerMode::forcePlanner, 4},
      {"g.V().hasLabel('person').values('name')", PlannerMode::legacy, 4},
      {"g.V().valueMap()", PlannerMode::forcePlanner, 6},
      {"g.V().count()", PlannerMode::forcePlanner, 1},
      {"g.V().count()", PlannerMode::legacy, 1},
  };
  for (const Case& c : kCases) {
    std::pmr::monotonic_buffer_resource arena;
    auto bytecode = parseTraversal(c.script, &arena);
    ASSERT_TRUE(bytecode);
    // Keeps what the sink writes in bytesWritten, where it is taken apart below. Writer and sink
    // are made anew for each case, so the frames of one never count for another.
    test::BufferFrameSink writer;
    ResultSink sink(writer, 0, 0, RequestId{});
    QueryConfig config;
    config.registry = &registry();
    config.service = &service();
    config.allocator = &arena;
    config.resultSink = &sink;
    config.plannerMode = c.mode;
    auto answer = executeQuery(config, *bytecode, &arena);
    ASSERT_TRUE(answer) << c.script;
    EXPECT_TRUE(answer->isNull()) << c.script;
    // Flushed before the bytes are read, so that frames still waiting in the sink are counted too.
    EXPECT_TRUE(sink.flush()) << c.script;
    std::size_t frames = 0;
    std::string_view bytes = writer.bytesWritten;
    // Walks from frame to frame: a header of 28 bytes ends in the payload length, highest byte
    // first. Length bytes 0, 0, 1, 4 mean 256 + 4 = 260, so the next frame starts 288 bytes
    // further on.
    while (bytes.size() >= 28) {
      // The step through unsigned char keeps a byte of 0x80 or more from being sign-extended,
      // which would spoil the combined length.
      auto at = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
      bytes.remove_prefix(28 + ((at(24) << 24) | (at(25) << 16) | (at(26) << 8) | at(27)));
      ++frames;
    }
    EXPECT_EQ(frames, c.frames) << c.script;
    // Nothing may be left over: the output has to end exactly at the end of a frame.
    EXPECT_TRUE(bytes.empty()) << c.script;
  }
}

// Paged vertex ids are refused by the forced planner, while automatic mode falls back and still
// answers.
TEST_P(ExecuteQueryTest, IdResultsWithPagingGoToTheLegacyExecutor) {
  PagingState paging{};
  EXPECT_EQ(run("g.V().id()", PlannerMode::forcePlanner, &paging).json, "ERROR:PlannerPagingUnsupported");
  // A fresh state, so that nothing from the refused run can carry over into this one.
  PagingState again{};
  Answer automatic = run("g.V().id()", PlannerMode::automatic, &again);
  // The reference answer comes from the planner without paging, so the two executors are compared
  // as well. Row order is left out of it.
  EXPECT_EQ(multiset(automatic), multiset(run("g.V().id()", PlannerMode::forcePlanner)));
  // Other terminals ignore paging on the planner path.
  PagingState names{};
  // The names are written in sorted order because multiset() sorts them.
  EXPECT_EQ(multiset(run("g.V().values('name')", PlannerMode::forcePlanner, &names)),
            R"(["josh","lop","marko","peter","ripple","vadas"])");
}

// Expects three lines from five runs. A configuration that forces the legacy executor writes none,
// and neither does the run after the block, where the trace variable is back to its former state.
TEST_P(ExecuteQueryTest, TracesTheDispatch) {
  std::vector<std::string> lines;
  // The sink captures the local list by reference, so it has to be taken out again before the test
  // returns. Other log lines are filtered out by name.
  setLogSink([&](LogLevel, std::string_view line) {
    if (line.find("planner_dispatch") != std::string_view::npos) lines.emplace_back(line);
  });
  {
    ScopedEnv trace("OSTRELDB_TRACE_PROJECTION", "1");
    run("g.V().count()");
    run("g.inject(1)", PlannerMode::forcePlanner);
    PagingState paging{};
    run("g.V().id()", PlannerMode::automatic, &paging);
    run("g.V().count()", PlannerMode::legacy);
  }
  run("g.V().count()");
  // Removed before the check, after the last run that could still write a line.
  setLogSink(nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "info (interpreter): planner_dispatch mode=auto engine=planner terminal=count",
                       "info (interpreter): planner_dispatch mode=force_planner engine=legacy reason=unsupported step: "
                       "inject",
                       "info (interpreter): planner_dispatch mode=auto engine=legacy reason=id_paging",
                   }));
}

// Every row of the explain output is compared, in order: the steps as written, the engine with its
// reason, the logical plan, and then rewrites, the physical plan or the cause of a fallback.
TEST_P(ExecuteQueryTest, ExplainPrintsThePlan) {
  struct Case {
    std::string_view script;
    PlannerMode mode;
    // When set, the run gets a paging state, which turns the id query into a fallback although its
    // logical plan is complete.
    bool paging;
    std::vector<std::string_view> rows;
  };
  // The source-step numbers refer to the script, not the plan. Where hasLabel is merged into the
  // source, the plan goes from step 0 straight to 2; where order, by and limit become one top_n,
  // it carries the limit's number, 3.
  const Case kCases[] = {
      {"g.explain()", PlannerMode::automatic, false, {"engine: legacy (fallback)", "fallback: vertex source required"}},
      {"g.V().hasLabel('person').count().explain()",
       PlannerMode::automatic,
       false,
       {"0: V()", "1: hasLabel('person')", "2: count()", "engine: planner (ID pull)",
        "logical 0: vertices_by_label none->vertex_id source-step=0",
        "logical 1: count vertex_id->scalar source-step=2", "rewrite: push_label_to_source",
        "physical: pull vertex IDs -> count"}},
      {"g.V().hasLabel('person').count().explain()",
       PlannerMode::legacy,
       false,
       {"0: V()", "1: hasLabel('person')", "2: count()", "engine: legacy (forced)",
        "logical 0: vertices_by_label none->vertex_id source-step=0",
        "logical 1: count vertex_id->scalar source-step=2", "rewrite: push_label_to_source"}},
      {"g.V().where(out()).count().explain()",
       PlannerMode::forcePlanner,
       false,
       {"0: V()", "1: where(out())", "2: count()", "engine: legacy (fallback)",
        "logical 0: vertices none->vertex_id source-step=0",
        "logical 1: unsupported_step vertex_id->unknown source-step=1",
        "logical 2: count unknown->scalar source-step=2", "fallback: unsupported step: where"}},
      {"g.V().id().explain()",
       PlannerMode::automatic,
       true,
       {"0: V()", "1: id()", "engine: legacy (fallback)", "logical 0: vertices none->vertex_id source-step=0",
        "logical 1: id vertex_id->scalar source-step=1", "fallback: ID result resume requires P4"}},
      {"g.V().order().by('age').limit(2).values('name').explain()",
       PlannerMode::automatic,
       false,
       {"0: V()", "1: order()", "2: by('age')", "3: limit(2)", "4: values('name')", "engine: planner (ID pull)",
        "logical 0: vertices none->vertex_id source-step=0", "logical 1: top_n vertex_id->vertex_id source-step=3",
        "logical 2: limit vertex_id->vertex_id source-step=3", "logical 3: values vertex_id->scalar source-step=4",
        "rewrite: bounded_top_n", "physical: pull vertex IDs -> values"}},
  };
  for (const Case& c : kCases) {
    PagingState paging{};
    std::string expected = "[";
    for (std::size_t index = 0; index < c.rows.size(); ++index) {
      // Puts quotes round each row and a comma before all but the first, so rows a and b give
      // ["a","b"]. Nothing is escaped, so a row in the table must not contain a double quote or a
      // backslash.
      expected += (index ? ",\"" : "\"") + std::string(c.rows[index]) + "\"";
    }
    expected += "]";
    EXPECT_EQ(run(c.script, c.mode, c.paging ? &paging : nullptr).json, expected) << c.script;
  }
}

// Runs each TEST_P above once for every layout in kBothLayouts, so an expected value there has to
// hold for all of them.
INSTANTIATE_TEST_SUITE_P(BothLayouts, ExecuteQueryTest, test::kBothLayouts, test::layoutName);

}  // namespace
}  // namespace ostrel
