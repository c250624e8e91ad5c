// Traversers: what a new one holds, that copies share history yet never
// see each other's changes, and the worklist's growth.

#include "engine/interpreter/traverser.h"

#include <gtest/gtest.h>

#include <memory_resource>

#include "tests/support/counting_resource.h"

namespace ostrel {
namespace {

// The arena gives memory back only when the fixture goes, so tests that measure allocations or
// releases bring a CountingResource of their own.
class TraverserTest : public ::testing::Test {
 protected:
  Value vertex(std::uint64_t id) { return Value::makeVertex(id, "person", &arena_); }
  // Needs a path with at least one entry, since the pointer to the last one is used unchecked. The
  // labels are copied into strings so that they compare with plain lists.
  std::vector<std::string> labelsOfLastEntry(const Traverser& t) {
    std::vector<std::string> labels;
    for (const ByteString& label : t.lastPathEntry()->labels()) labels.emplace_back(label.view());
    return labels;
  }

  std::pmr::monotonic_buffer_resource arena_;
};

TEST_F(TraverserTest, ANewTraverserStartsItsPathOnElementsOnly) {
  Traverser onNull = Traverser::make(&arena_, Value());
  EXPECT_TRUE(onNull.element.isNull());
  EXPECT_EQ(onNull.pathLength(), 0u);
  EXPECT_EQ(onNull.lastPathEntry(), nullptr);
  EXPECT_TRUE(onNull.labels().empty());
  EXPECT_TRUE(onNull.labeledValues().empty());
  EXPECT_TRUE(onNull.loopCounters().empty());
  EXPECT_EQ(onNull.sack(), nullptr);
  EXPECT_EQ(onNull.pendingEdgeLabel(), nullptr);
  EXPECT_FALSE(onNull.pendingFrom());

  Traverser onVertex = Traverser::make(&arena_, vertex(7));
  ASSERT_EQ(onVertex.pathLength(), 1u);
  EXPECT_EQ(onVertex.lastPathEntry()->object().vertex().id, 7u);
  EXPECT_TRUE(onVertex.lastPathEntry()->labels().empty());

  // A number is carried as the element but does not enter the path, unlike the vertex above.
  Traverser onNumber = Traverser::make(&arena_, Value::makeInt(3));
  EXPECT_EQ(onNumber.pathLength(), 0u);
}

TEST_F(TraverserTest, CopiesShareHistoryButNotChanges) {
  Traverser source = Traverser::make(&arena_, vertex(1));
  source.addLabel("a", vertex(1));
  source.addLabelToLastPathEntry("a");
  source.setLoopCounter(2, 3);
  source.setSack(Value::makeInt(10));

  Traverser copy = source.clone();
  EXPECT_EQ(copy.element.vertex().id, 1u);
  EXPECT_EQ(copy.lastPathEntry(), source.lastPathEntry());  // shared until changed
  EXPECT_EQ(labelsOfLastEntry(copy), std::vector<std::string>{"a"});

  // Both label calls come before appendPath, so "b" lands on the entry of vertex 1 beside "a", and
  // the entry of vertex 2 starts without labels. Were the append first, the label check on
  // entries[0] below would fail.
  copy.addLabel("b", Value::makeInt(5));
  copy.addLabelToLastPathEntry("b");
  copy.setLoopCounter(2, 4);
  copy.setSack(Value::makeInt(11));
  copy.appendPath(vertex(2));

  // The source saw none of it.
  EXPECT_EQ(source.labels().size(), 1u);
  EXPECT_EQ(source.labeledValues().size(), 1u);
  EXPECT_EQ(labelsOfLastEntry(source), std::vector<std::string>{"a"});
  EXPECT_EQ(source.loopCounters().find(2), 3u);
  EXPECT_EQ(source.sack()->asInt(), 10);
  EXPECT_EQ(source.pathLength(), 1u);

  EXPECT_EQ(copy.labels().size(), 2u);
  ASSERT_NE(copy.labeledValues().find("b"), nullptr);
  EXPECT_EQ(copy.pathLength(), 2u);
  // Entries come back oldest first: vertex 1, then the appended vertex 2.
  auto entries = copy.pathEntries(&arena_);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]->object().vertex().id, 1u);
  std::vector<std::string> first;
  for (const ByteString& label : entries[0]->labels()) first.emplace_back(label.view());
  EXPECT_EQ(first, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(entries[1]->object().vertex().id, 2u);
  EXPECT_EQ(copy.loopCounters().find(2), 4u);
  EXPECT_EQ(copy.sack()->asInt(), 11);
}

TEST_F(TraverserTest, AnAsTwiceKeepsTheLaterValue) {
  Traverser t = Traverser::make(&arena_, vertex(1));
  t.addLabel("a", vertex(1));
  t.addLabel("a", vertex(2));
  // The list of labels keeps both uses of "a", while the labeled values hold one per name: two
  // labels, one value, and that value is vertex 2.
  EXPECT_EQ(t.labels().size(), 2u);
  ASSERT_EQ(t.labeledValues().size(), 1u);
  EXPECT_EQ(t.labeledValues().find("a")->vertex().id, 2u);
}

TEST_F(TraverserTest, WithElementMakesNoDeepCopy) {
  test::CountingResource counting;
  // A label too long for inline storage has to take memory from the resource, so a deep copy of it
  // would show up in the count.
  Traverser source = Traverser::make(&counting, Value::makeVertex(1, "a label longer than inline", &counting));
  source.addLabel("x", Value::makeInt(1));
  // Read after the set-up, so that the comparison covers withElement alone.
  std::size_t before = counting.allocations();
  Traverser moved = source.withElement(Value::makeInt(42));
  EXPECT_EQ(counting.allocations(), before);
  EXPECT_EQ(moved.pathLength(), 1u);
  EXPECT_EQ(moved.labels().size(), 1u);
}

TEST_F(TraverserTest, EverythingIsReleasedWithTheLastHolder) {
  test::CountingResource counting;
  {
    Traverser a = Traverser::make(&counting, Value::makeVertex(1, "a label longer than inline", &counting));
    a.addLabel("first label longer than inline", Value::makeString("value longer than inline", &counting));
    a.setPendingEdge("knows");
    Traverser b = a.clone();
    // From here b and a part ways while still sharing older history. Releasing that history twice,
    // or not at all, would show in the final count.
    b.appendPath(Value::makeVertex(2, "second", &counting));
    b.addLabelToLastPathEntry("x");
    a.addLabelToLastPathEntry("y");
    Traverser c = std::move(b);
    c.clearPendingEdge();
    // Shows that memory was really taken, so that the zero after the block means something. The
    // counting resource is declared outside the block because it must outlive the traversers.
    EXPECT_GT(counting.outstanding(), 0u);
  }
  EXPECT_EQ(counting.outstanding(), 0u);
}

TEST_F(TraverserTest, AVeryLongPathIsReleasedWithoutRecursion) {
  test::CountingResource counting;
  {
    Traverser t = Traverser::make(&counting, Value::makeInt(0));
    // If each entry released its predecessor by a nested call, 200000 entries would need as many
    // stack frames. The start value is a number and adds no entry, so the length is exactly
    // 200000.
    for (int i = 0; i < 200000; ++i) t.appendPath(Value::makeInt(i));
    EXPECT_EQ(t.pathLength(), 200000u);
  }
  EXPECT_EQ(counting.outstanding(), 0u);
}

TEST_F(TraverserTest, NonThrowingFormsReportOutOfMemory) {
  test::CountingResource counting;
  // From here the next allocation fails. The vertex passed in takes its memory from arena_, so
  // only initTraverser itself can hit the limit.
  counting.failAfter(0);
  auto made = initTraverser(&counting, Value::makeVertex(1, "a label longer than inline", &arena_));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), Error::OutOfMemory);
  counting.neverFail();
  auto ok = initTraverser(&counting, Value::makeVertex(1, "v", &arena_));
  ASSERT_TRUE(ok);
  // Set again only after a traverser was made, so the failure belongs to the clone.
  counting.failAfter(0);
  auto copy = cloneTraverser(*ok);
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error(), Error::OutOfMemory);
}

TEST_F(TraverserTest, LoopCountOfAState) {
  PendingState state;
  state.traverser = Traverser::make(&arena_, Value());
  EXPECT_EQ(currentLoopCount(state), 0u);  // no loops at all

  state.hasParent = true;
  state.parentStepIndex = 1;
  // With a parent, the count is looked up under parentStepIndex; a counter that is absent and one
  // that is zero both read as 0.
  state.traverser.setLoopCounter(1, 3);
  EXPECT_EQ(currentLoopCount(state), 3u);  // the passes done before this one
  state.parentStepIndex = 5;  // absent from the map
  EXPECT_EQ(currentLoopCount(state), 0u);
  state.traverser.setLoopCounter(5, 0);
  EXPECT_EQ(currentLoopCount(state), 0u);

  PendingState outside;
  outside.traverser = Traverser::make(&arena_, Value());
  outside.traverser.setLoopCounter(1, 4);
  // Loop 2 is chosen over loop 1 because its id is larger, although its count of 1 is below the
  // other's 4.
  outside.traverser.setLoopCounter(2, 1);
  EXPECT_EQ(currentLoopCount(outside), 1u);  // the largest loop id, unchanged
}

TEST_F(TraverserTest, TheWorklistGrowsByHalfPlusOne) {
  Worklist worklist(&arena_);
  EXPECT_EQ(worklist.capacity(), 0u);
  std::vector<std::size_t> capacities;
  for (int i = 0; i < 6; ++i) {
    PendingState state;
    state.stepIndex = static_cast<std::uint64_t>(i);
    worklist.push(std::move(state));
    capacities.push_back(worklist.capacity());
  }
  // The numbers follow from the size needed, not from the old capacity: one item gives 1 + 0 + 1 =
  // 2, the third gives 3 + 1 + 1 = 5, the sixth gives 6 + 3 + 1 = 10.
  EXPECT_EQ(capacities, (std::vector<std::size_t>{2, 2, 5, 5, 5, 10}));
  // Last in, first out.
  EXPECT_EQ(worklist.pop().stepIndex, 5u);
  EXPECT_EQ(worklist.pop().stepIndex, 4u);
  // States 0, 1, 2 and 3 are left with 3 on top. Reversing from index 1 leaves 0, 3, 2, 1, so 1 is
  // popped first.
  EXPECT_EQ(worklist.size(), 4u);
  // What one turn pushed (from index 1 on) is turned round: the first of
  // it runs next; what lies below stays.
  worklist.reverseFrom(1);
  EXPECT_EQ(worklist.pop().stepIndex, 1u);
  EXPECT_EQ(worklist.pop().stepIndex, 2u);
  EXPECT_EQ(worklist.pop().stepIndex, 3u);
  worklist.reverseFrom(1);  // nothing above index 1: nothing moves
  // A start beyond the end is accepted too; one state is left at this point.
  worklist.reverseFrom(5);
  EXPECT_EQ(worklist.pop().stepIndex, 0u);
  EXPECT_TRUE(worklist.empty());
}

TEST_F(TraverserTest, AppendTraversersMovesInOrder) {
  TraverserList list(&arena_);
  list.push_back(Traverser::make(&arena_, Value::makeInt(1)));
  TraverserList more(&arena_);
  more.push_back(Traverser::make(&arena_, Value::makeInt(2)));
  more.push_back(Traverser::make(&arena_, Value::makeInt(3)));
  // The appended traversers follow the one already in the list, in the order they had: 1, then 2
  // and 3.
  ASSERT_TRUE(appendTraversers(list, more));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].element.asInt(), 2);
  EXPECT_EQ(list[2].element.asInt(), 3);
}

}  // namespace
}  // namespace ostrel
