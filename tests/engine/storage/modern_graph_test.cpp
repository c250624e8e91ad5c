// The modern sample graph answers the same navigation in both layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory_resource>

#include "tests/engine/storage/layout_b_fixture.h"
#include "tests/support/modern_graph.h"

namespace ostrel::test {
namespace {

// The helpers turn iterators into sorted names, so the expectations hold for either layout,
// whatever ids it assigns and in whatever order it walks the edges.
class ModernGraphNavigation : public ModernGraphTest {
 protected:
  // The names of the vertices, sorted.
  std::vector<std::string> names(Transaction& txn, std::vector<VertexId> vertices) {
    std::pmr::monotonic_buffer_resource memory;
    std::vector<std::string> out;
    for (VertexId v : vertices) {
      // A vertex without a name becomes "?", so it shows up as a mismatch. The bytes are copied
      // into out before the memory resource is released.
      auto name = must(graph().getVertexProperty(txn, v, "name", &memory));
      out.emplace_back(name ? name->bytes() : "?");
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<VertexId> neighbours(Transaction& txn, VertexId v, Direction direction, std::string_view label) {
    auto it = must(direction == Direction::out ? graph().outEdges(txn, v, label) : graph().inEdges(txn, v, label));
    return drain(it);
  }
};

TEST_P(ModernGraphNavigation, AnswersTheClassicQuestions) {
  auto txn = must(graph().beginReadTxn());
  EXPECT_EQ(must(graph().vertexCount(txn)), 6u);
  EXPECT_EQ(must(graph().edgeCount(txn)), 6u);
  EXPECT_EQ(names(txn, neighbours(txn, ids().marko, Direction::out, "knows")), (std::vector<std::string>{"josh", "vadas"}));
  EXPECT_EQ(names(txn, neighbours(txn, ids().josh, Direction::out, "created")),
            (std::vector<std::string>{"lop", "ripple"}));
  EXPECT_EQ(names(txn, neighbours(txn, ids().lop, Direction::in, "created")),
            (std::vector<std::string>{"josh", "marko", "peter"}));
  // "know" is a prefix of "knows" and finds nothing: a label has to match as a whole.
  EXPECT_TRUE(neighbours(txn, ids().marko, Direction::out, "know").empty());
  auto people = must(graph().verticesWithLabel(txn, "person", nullptr));
  EXPECT_EQ(drain(people).size(), 4u);
  auto created = must(graph().edgesWithLabel(txn, "created", nullptr));
  // The 4 "created" edges and the 2 "knows" edges make up the total of 6.
  EXPECT_EQ(drain(created).size(), 4u);
  EXPECT_EQ(must(graph().findVertexByKey(txn, "name", PropertyValue::string("peter"))), ids().peter);
  std::pmr::monotonic_buffer_resource memory;
  EXPECT_EQ(must(graph().getVertexLabel(txn, ids().ripple, &memory)).label, "software");
  EXPECT_EQ(must(graph().getEdge(txn, ids().markoKnowsVadas))->weight, 0.5);
  auto weight = must(graph().getEdgeProperty(txn, ids().peterCreatedLop, "weight", &memory));
  ASSERT_TRUE(weight);
  // 0.2 has no exact binary form, but equality holds when the same double comes back without a
  // detour through a shorter type.
  EXPECT_EQ(weight->asReal(), 0.2);
  auto counts = must(graph().labelCounts(txn, ElementKind::edge, &memory));
  ASSERT_EQ(counts.size(), 2u);
  // "knows" comes first with 2 edges although "created" has 4, so the list is not sorted by
  // falling count.
  EXPECT_EQ(counts[0].label, "knows");
  EXPECT_EQ(counts[0].count, 2u);
}

TEST_P(ModernGraphNavigation, DroppingAVertexTakesItsEdges) {
  auto txn = must(graph().beginWriteTxn());
  ASSERT_TRUE(graph().dropVertex(txn, ids().josh));
  EXPECT_EQ(must(graph().vertexCount(txn)), 5u);
  // josh has one incoming "knows" edge from marko and two outgoing "created" edges. The drop
  // removes edges in both directions, leaving 6 - 3 = 3.
  EXPECT_EQ(must(graph().edgeCount(txn)), 3u);
  EXPECT_EQ(names(txn, neighbours(txn, ids().lop, Direction::in, "created")),
            (std::vector<std::string>{"marko", "peter"}));
  must(txn.commit());
}

// Runs the suite once for each entry of kBothLayouts, with layoutName supplying the name of each
// run.
INSTANTIATE_TEST_SUITE_P(BothLayouts, ModernGraphNavigation, kBothLayouts, layoutName);

}  // namespace
}  // namespace ostrel::test
