// V() and E() hand their elements on as the worklist drains: the answers
// and their order are those of a store that cannot stream (every element
// pushed at once), and a pending-state cap far below the table's size
// stops no scan, while it still stops a real fan-out.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/delegating_graph_store.h"
#include "tests/support/gremlin_runner.h"

namespace ostrel::test {
namespace {

// The same store without backward scans: the source steps push every
// element in one turn, as they always did.
class PushingStore final : public DelegatingGraphStore {
 public:
  using DelegatingGraphStore::DelegatingGraphStore;
};

class SourceStreamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<VertexId> vertices;
    for (int i = 0; i < 150; ++i) {
      vertices.push_back(gremlin_.addVertex(i % 3 == 0 ? "a" : "b", {{"x", PropertyValue::integer(i)}}));
    }
    for (int i = 0; i < 300; ++i) {
      gremlin_.addEdge(vertices[static_cast<std::size_t>(i % 150)],
                       vertices[static_cast<std::size_t>((i * 7 + 3) % 150)], i % 2 == 0 ? "k" : "m",
                       {{"w", PropertyValue::integer(i)}});
    }
  }

  std::string pushed(std::string_view script, const GremlinOptions& options = GremlinOptions()) {
    PushingStore pushing(gremlin_.store());
    return GremlinRunner::runOn(pushing, script, options);
  }

  GremlinRunner gremlin_;
};

constexpr std::string_view kScripts[] = {
    "g.V()",
    "g.V().values('x')",
    "g.V().id()",
    "g.V('a')",
    "g.V().hasLabel('b').values('x')",
    "g.V().has('x', gt(140)).values('x')",
    "g.V().hasLabel('a').has('x', lt(30)).has('x', gte(3))",
    "g.V().identity().limit(5)",
    "g.V().limit(3)",
    "g.V().range(2, 4)",
    "g.V().out().values('x')",
    "g.V().as('v').out('k').select('v').values('x')",
    "g.V().values('x').sum()",
    "g.V().count()",
    "g.V().has('x', gt(100)).count()",
    "g.V().fold().count(local)",
    "g.V().order().by('x', desc).limit(4).values('x')",
    "g.V().groupCount().by(label)",
    "g.V().path().limit(2)",
    "g.inject(1, 2).V().has('x', lt(2)).values('x')",
    "g.V().has('x', lt(3)).V().has('x', gt(147)).values('x')",
    "g.E()",
    "g.E().id()",
    "g.E('k').values('w')",
    "g.E().hasLabel('m').values('w')",
    "g.E().values('w').sum()",
    "g.E().inV().values('x').limit(7)",
    "g.V().not(has('x', gt(10))).values('x')",
};

TEST_F(SourceStreamingTest, AnswersInTheOrderOfAWholeTablePush) {
  for (std::string_view script : kScripts) {
    std::string streamed = gremlin_.run(script);
    EXPECT_EQ(streamed, pushed(script)) << script;
    EXPECT_EQ(streamed.find("ERROR"), std::string::npos) << script << ": " << streamed;
  }
}

TEST_F(SourceStreamingTest, ACapBelowTheTableStopsNoScan) {
  GremlinOptions small;
  small.config.maxPendingStates = 4;
  for (std::string_view script : {"g.V().values('x')", "g.V().hasLabel('b').values('x').count()", "g.E().values('w').sum()",
                                  "g.V().has('x', gte(0)).id()"}) {
    EXPECT_EQ(gremlin_.run(script, small), gremlin_.run(script)) << script;
    // Where the store cannot stream, the whole table waits at once.
    EXPECT_EQ(pushed(script, small), R"(["ERROR:QueryResultTooLarge"])") << script;
  }
  // A count right after the source takes each element as it is handed on:
  // nothing waits, streamed or not.
  for (std::string_view script : {"g.E().count()", "g.E('m').count()"}) {
    EXPECT_EQ(gremlin_.run(script, small), gremlin_.run(script)) << script;
    EXPECT_EQ(pushed(script, small), gremlin_.run(script)) << script;
  }
  EXPECT_EQ(gremlin_.run("g.E().count()", small), "[300]");
  // A real fan-out still stops: every vertex's neighbours wait at once.
  GremlinOptions tight;
  tight.config.maxPendingStates = 1;
  EXPECT_EQ(gremlin_.run("g.V().union(identity(), identity(), identity())", tight),
            R"(["ERROR:QueryResultTooLarge"])");
}

}  // namespace
}  // namespace ostrel::test
