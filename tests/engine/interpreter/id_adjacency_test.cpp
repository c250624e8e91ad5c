// The id-adjacency shortcut: which step lists it takes, and that its
// answers equal the general way's (profiling forces the general way).

#include "engine/interpreter/id_adjacency.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/base/log.h"
#include "tests/support/gremlin_runner.h"

namespace ostrel::test {
namespace {

// Checks the id-adjacency shortcut from two sides. The shape tests build step lists by hand and
// ask the matchers directly whether a list qualifies, without running a query. The graph tests run
// scripts twice over one small graph, once with default options and once with profiling on, and
// compare the answers as JSON text. The last test reads the trace lines to see that the shortcut
// really ran and how much it scanned.
Instruction step(std::string_view name, std::vector<std::string_view> arguments = {}) {
  ValueList values(std::pmr::get_default_resource());
  // The strings are made from the list's own memory resource, so text and list share one source of
  // memory.
  for (std::string_view argument : arguments) values.push_back(Value::makeString(argument, values.get_allocator().resource()));
  return Instruction(name, std::move(values));
}

struct StepSpec {
  std::string_view name;
  std::vector<std::string_view> arguments;
};

// `adjacency` out() steps, then the given steps.
std::vector<Instruction> chain(std::size_t adjacency, const std::vector<StepSpec>& tail) {
  // With adjacency 0 the list is just the tail, which lets a test spell out every step itself.
  std::vector<Instruction> steps;
  for (std::size_t i = 0; i < adjacency; ++i) steps.push_back(step("out"));
  for (const StepSpec& closing : tail) steps.push_back(step(closing.name, closing.arguments));
  return steps;
}

TEST(IdAdjacency, CountShapes) {
  auto matches = [](const std::vector<StepSpec>& steps) { return matchIdAdjacencyCount(chain(0, steps), 0).has_value(); };
  auto matches2 = [](const std::vector<Instruction>& steps) { return matchIdAdjacencyCount(steps, 0).has_value(); };
  EXPECT_TRUE(matches2(chain(1, {{"count", {}}})));
  // The match yields the index of the closing step: out is 0, out is 1, count is 2.
  EXPECT_EQ(matchIdAdjacencyCount(chain(2, {{"count", {}}}), 0), 2u);
  // The count has to be the last step; anything after it refuses the list.
  EXPECT_FALSE(matches2(chain(1, {{"count", {}}, {"limit", {}}})));
  // One edge label is accepted, two are not.
  EXPECT_FALSE(matches({{"out", {"knows", "likes"}}, {"count", {}}}));
  EXPECT_TRUE(matches({{"out", {"knows"}}, {"both", {}}, {"in", {}}, {"count", {}}}));
  EXPECT_FALSE(matches({{"dedup", {"x"}}, {"out", {}}, {"count", {}}}));
  // Filters alone do not qualify: without an out, in or both there is no adjacency to walk.
  EXPECT_FALSE(matches({{"identity", {}}, {"dedup", {}}, {"count", {}}}));
  EXPECT_FALSE(matches2(chain(1, {{"count", {"local"}}})));
  EXPECT_FALSE(matches2(chain(1, {})));
  // A has on a plain property key may stand between the steps, but the next cases show that label,
  // id and three-argument forms are refused.
  EXPECT_TRUE(matches({{"out", {}}, {"has", {"age"}}, {"dedup", {}}, {"count", {}}}));
  EXPECT_FALSE(matches({{"out", {}}, {"has", {"label", "x"}}, {"count", {}}}));
  EXPECT_FALSE(matches({{"out", {}}, {"has", {"id", "1"}}, {"count", {}}}));
  EXPECT_FALSE(matches({{"out", {}}, {"has", {"a", "b", "c"}}, {"count", {}}}));
  EXPECT_FALSE(matches({{"out", {}}, {"where", {"a"}}, {"count", {}}}));
  // The bound on chain length: 32 out() steps still match, 33 do not.
  EXPECT_TRUE(matches2(chain(32, {{"count", {}}})));
  EXPECT_FALSE(matches2(chain(33, {{"count", {}}})));
}

TEST(IdAdjacency, AggregateShapes) {
  const std::vector<Instruction> steps = chain(1, {{"values", {"age"}}, {"mean", {}}});
  auto found = matchIdAdjacencyAggregate(steps, 0);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, AdjacencyAggregate::mean);
  EXPECT_EQ(found->key, "age");
  // Here too the index is that of the closing step: out 0, values 1, mean 2.
  EXPECT_EQ(found->stepIndex, 2u);
  // The same limits hold as for counts: nothing after the aggregate, one key only, no local scope,
  // and at least one adjacency step.
  EXPECT_FALSE(matchIdAdjacencyAggregate(chain(1, {{"values", {"age"}}, {"mean", {}}, {"is", {}}}), 0));
  EXPECT_FALSE(matchIdAdjacencyAggregate(chain(1, {{"values", {"a", "b"}}, {"sum", {}}}), 0));
  EXPECT_FALSE(matchIdAdjacencyAggregate(chain(1, {{"values", {"age"}}, {"sum", {"local"}}}), 0));
  EXPECT_FALSE(matchIdAdjacencyAggregate(chain(0, {{"identity", {}}, {"values", {"age"}}, {"sum", {}}}), 0));
}

// A small graph with a doubled edge, a cycle and weights of mixed kinds.
class IdAdjacencyGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 6; ++i) v.push_back(gremlin.addVertex("n", {{"w", PropertyValue::integer(i + 1)}}));
    // This vertex gets no edges and its id is not kept. It is a source for g.V(), but no adjacency
    // step arrives at it, so its text weight never enters a sum.
    gremlin.addVertex("n", {{"w", PropertyValue::string("heavy")}});
    // The doubled edge makes paths and vertices differ: v[0] has three outgoing edges but only two
    // distinct neighbours.
    gremlin.addEdge(v[0], v[1], "a");
    gremlin.addEdge(v[0], v[1], "a");
    gremlin.addEdge(v[0], v[2], "b");
    gremlin.addEdge(v[1], v[3], "a");
    gremlin.addEdge(v[2], v[3], "a");
    gremlin.addEdge(v[2], v[4], "b");
    gremlin.addEdge(v[3], v[0], "a");
    gremlin.addEdge(v[4], v[5], "a");
  }
  std::string fast(const std::string& script) { return gremlin.run(script); }
  std::string general(const std::string& script) {
    GremlinRunner::Options options;
    // Profiling is the only option changed, so a differing answer comes from the way the query was
    // run.
    options.profiling = true;
    return gremlin.run(script, options);
  }
  std::string source() { return "g.V(" + std::to_string(v[0]) + ")"; }

  GremlinRunner gremlin;
  std::vector<VertexId> v;
};

TEST_F(IdAdjacencyGraph, AnswersThroughTheShortcut) {
  struct Case {
    std::string steps;
    std::string json;
  };
  // Expected values follow from the edges of v[0]. Two out() steps reach v[3] three times and v[4]
  // once, so the count is 4, the dedup count 2 and the mean weight (4+4+4+5)/4 = 4.25. One out()
  // gives weights 2, 2 and 3, hence the sum 7.
  const Case kCases[] = {
      {".out().count()", "[3]"},
      {".out().dedup().count()", "[2]"},
      {".out().out().count()", "[4]"},
      {".out('a').count()", "[2]"},
      {".out('b').out('b').count()", "[1]"},
      {".in().count()", "[1]"},
      {".both().count()", "[4]"},
      {".out().out().dedup().count()", "[2]"},
      {".out().identity().out().out().count()", "[4]"},
      {".out().values('w').sum()", "[7]"},
      {".out().values('w').max()", "[3]"},
      {".out().values('w').min()", "[2]"},
      {".out().out().values('w').mean()", "[4.25]"},
      {".out('none').count()", "[0]"},
  };
  for (const Case& c : kCases) EXPECT_EQ(fast(source() + c.steps), c.json) << c.steps;
  // The shortcut's answers are already checked above, so a step table lacking these steps skips
  // only the second pass.
  if (defaultStepTable().find("out") == nullptr || defaultStepTable().find("values") == nullptr) {
    GTEST_SKIP() << "the general way needs out() and values()";
  }
  for (const Case& c : kCases) EXPECT_EQ(general(source() + c.steps), c.json) << c.steps;
}

// From every vertex at once, vertices are reached again and again: a count
// remembered for a vertex at one position answers them, except where a
// dedup later in the chain makes the answer depend on what came before.
TEST_F(IdAdjacencyGraph, CountsFromEverySourceEqualTheGeneralWay) {
  // For example, out().dedup().out() counts 8, each vertex's edges once, while without the dedup
  // it would be 10, because v[1] and v[3] are each reached twice. The scripts with as() also
  // depend on the source, so a count found from one source need not hold for another.
  for (std::string_view script :
       {"g.V().out().out().count()", "g.V().both().both().both().count()", "g.V().out().dedup().out().count()",
        "g.V().out().out().dedup().count()", "g.V().both().dedup().both().both().count()",
        "g.V().in('a').out().identity().out().count()", "g.V().out('a').out('a').out('a').out('a').count()",
        "g.V().both().both().values('w').sum()", "g.V().out().has('w', gt(2)).out().count()",
        "g.V().both().has('w').both().has('w', lt(5)).dedup().count()",
        "g.V().as('s').out().out().where(neq('s')).count()", "g.V().as('s').both().both().where(eq('s')).count()",
        "g.V().out().aggregate('l').out().where(without('l')).dedup().count()",
        "g.V().out().aggregate('l').both().where(within('l')).values('w').sum()"}) {
    EXPECT_EQ(fast(std::string(script)), general(std::string(script))) << script;
  }
}

TEST_F(IdAdjacencyGraph, TracesWhenAsked) {
  std::vector<std::string> lines;
  // The sink holds a reference to lines, so it must be removed before lines goes out of scope.
  // That happens ahead of the first ASSERT, which could leave the test early.
  setLogSink([&](LogLevel, std::string_view line) { lines.emplace_back(line); });
  ::setenv("OSTRELDB_TRACE_SOURCE_SCAN", "", 1);
  EXPECT_EQ(fast(source() + ".out().out().count()"), "[4]");
  EXPECT_EQ(fast(source() + ".out().values('w').sum()"), "[7]");
  ::unsetenv("OSTRELDB_TRACE_SOURCE_SCAN");
  // Run with the variable unset, this query must add no line, which is why two lines are expected
  // after three queries.
  EXPECT_EQ(fast(source() + ".out().count()"), "[3]");
  setLogSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  // The 7 is 3 edges out of v[0] plus 4 on the second hop: one from v[1] for each of its two
  // arrivals and two from v[2].
  EXPECT_NE(lines[0].find("id_adjacency kind=count scanned=7 result=4 elapsed_ms="), std::string::npos) << lines[0];
  // A sum's line goes straight from scanned to elapsed_ms, with no result field.
  EXPECT_NE(lines[1].find("id_adjacency kind=sum scanned=3 elapsed_ms="), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace ostrel::test
