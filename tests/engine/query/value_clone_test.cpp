/*
 * Checks that a cloned value equals its source, takes its memory from the resource it was given
 * and lives on after the source is gone. CountingResource carries most of the proof: it counts
 * allocations and outstanding blocks, and can be told to fail after a number of them. The tests
 * clone, drop the source, then compare contents and block counts. A nested traversal is the
 * exception to copying: within one resource it is shared, and across resources it is copied.
 */
#include "engine/query/value_clone.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/query/bytecode.h"
#include "engine/query/symbolic_term.h"
#include "tests/engine/query/query_values.h"
#include "tests/support/counting_resource.h"

namespace ostrel {
namespace {

using test::CountingResource;
using test::oneOfEachKind;
using test::sameValue;

// Separate resources for sources and copies show where each block came from; a copy that still
// leaned on source memory would show up in the counts or in the second comparison.
TEST(CloneValue, EveryKindIsCopiedWhole) {
  CountingResource sourceMemory;
  CountingResource copyMemory;
  std::vector<Value> originals = oneOfEachKind(&sourceMemory);
  // A second, equal set from the same resource. The sources are destroyed halfway, and the
  // originals remain to compare the copies with.
  std::vector<Value> sources = oneOfEachKind(&sourceMemory);
  std::vector<Value> copies;
  for (const Value& source : sources) {
    auto copy = cloneValue(source, &copyMemory);
    ASSERT_TRUE(copy) << valueKindName(source.kind());
    EXPECT_TRUE(sameValue(*copy, source)) << valueKindName(source.kind());
    // Kinds that report no resource hold no memory of their own, so there is nothing to check for
    // them.
    if (source.resource() != nullptr) {
      EXPECT_EQ(copy->resource(), &copyMemory) << valueKindName(source.kind());
    }
    copies.push_back(std::move(*copy));
  }
  // Counts both sets. As they are equal, destroying one must leave exactly half of the blocks.
  const std::size_t originalBlocks = sourceMemory.outstanding();
  sources.clear();
  // The sources' memory is all released, and the copies stand on their own.
  EXPECT_EQ(sourceMemory.outstanding(), originalBlocks / 2);
  for (std::size_t i = 0; i < copies.size(); ++i) {
    EXPECT_TRUE(sameValue(copies[i], originals[i])) << valueKindName(copies[i].kind());
  }
  copies.clear();
  EXPECT_EQ(copyMemory.outstanding(), 0u);
}

// The string is short enough to be kept inside the value, so even it takes no block.
TEST(CloneValue, KindsWithoutOwnedPartsAllocateNothing) {
  CountingResource memory;
  Value values[] = {Value::makeInt(-3), Value::makeLong(1), Value::makeBoolean(true), Value::makeDouble(0.25),
                    Value(), Value::makeString("short", &memory)};
  for (const Value& value : values) {
    auto copy = cloneValue(value, &memory);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(sameValue(*copy, value));
  }
  // Covers making the values as well as cloning them, since both were handed this resource.
  EXPECT_EQ(memory.allocations(), 0u);
}

TEST(CloneValue, ANestedTraversalIsSharedWithinOneResourceAndCopiedAcross) {
  CountingResource memory;
  CountingResource other;
  Value original = test::literal("__.out('knows').has('name', 'marko')", &memory);
  // The baseline: blocks held by the one parsed traversal.
  const std::size_t blocks = memory.outstanding();

  auto shared = cloneValue(original, &memory);
  ASSERT_TRUE(shared);
  // The addresses are compared, not the contents: both values hold the same Bytecode, and the
  // unchanged block count confirms that nothing was copied.
  EXPECT_EQ(&shared->bytecode(), &original.bytecode());
  EXPECT_EQ(memory.outstanding(), blocks);

  // A different resource rules out sharing, because the copy would then depend on memory that it
  // was not given.
  auto copied = cloneValue(original, &other);
  ASSERT_TRUE(copied);
  EXPECT_NE(&copied->bytecode(), &original.bytecode());
  EXPECT_TRUE(sameValue(*copied, original));

  // The last holder releases the shared Bytecode.
  original = Value();
  EXPECT_EQ(memory.outstanding(), blocks);
  // Index 0 is the anonymous start, then come out and has, so the second argument of has is
  // "marko".
  EXPECT_EQ(shared->bytecode().steps.size(), 3u);
  EXPECT_EQ(shared->bytecode().steps[2].arguments[1].asString(), "marko");
  shared = Value();
  EXPECT_EQ(memory.outstanding(), 0u);
  // Read after the first resource has dropped to zero blocks, which shows that the copy across
  // resources stands alone.
  EXPECT_EQ(copied->bytecode().steps[1].name, "out");
}

// Tests nesting and size together: a list of 1000 maps, each with a map and a string inside.
TEST(CloneValue, AListOfAThousandNestedMapsOutlivesItsSource) {
  std::pmr::memory_resource* heap = std::pmr::get_default_resource();
  ValueList items(heap);
  for (int i = 0; i < 1000; ++i) {
    ValueMap inner(heap);
    inner.put("n", Value::makeInt(i));
    ValueMap outer(heap);
    outer.put("inner", Value::makeMap(std::move(inner)));
    outer.put("name", Value::makeString("element number " + std::to_string(i), heap));
    items.push_back(Value::makeMap(std::move(outer)));
  }
  Value source = Value::makeList(std::move(items));
  CountingResource memory;
  auto copy = cloneValue(source, &memory);
  ASSERT_TRUE(copy);
  // Dropped before anything is read, so the lookups below can succeed only on memory of the copy.
  source = Value();
  ASSERT_EQ(copy->items().size(), 1000u);
  EXPECT_EQ(copy->items()[999].map().find("inner")->map().find("n")->asInt(), 999);
  EXPECT_EQ(copy->items()[5].map().find("name")->asString(), "element number 5");
}

// An absent label must stay absent and not turn into an empty one. inVLabel is left unset while
// outVLabel is set, so copying one for the other would show too.
TEST(CloneValue, AnEdgeWithoutVertexLabelsStaysWithout) {
  CountingResource memory;
  EdgeValue edge(&memory);
  edge.id = 3;
  edge.label = ByteString("knows", &memory);
  edge.outVLabel.emplace(std::string(20, 'p'), &memory);
  Value source = Value::makeEdge(std::move(edge));
  auto copy = cloneValue(source, &memory);
  ASSERT_TRUE(copy);
  EXPECT_FALSE(copy->edge().inVLabel.has_value());
  ASSERT_TRUE(copy->edge().outVLabel.has_value());
  EXPECT_EQ(*copy->edge().outVLabel, std::string(20, 'p'));
  source = Value();
  copy = Value();
  EXPECT_EQ(memory.outstanding(), 0u);
}

// Makes each allocation of a clone fail in turn. Every such run must give OutOfMemory and release
// what it had already taken.
TEST(CloneValue, EveryAllocationFailureIsOutOfMemoryAndLeavesNothing) {
  CountingResource sourceMemory;
  std::vector<Value> sources = oneOfEachKind(&sourceMemory);
  for (const Value& source : sources) {
    CountingResource memory;
    std::size_t needed = 0;
    {
      // A run without failures counts the allocations needed. The braces destroy its copy, so that
      // any block outstanding later is left over from a failed clone.
      auto copy = cloneValue(source, &memory);
      ASSERT_TRUE(copy);
      needed = memory.allocations();
    }
    // If a clone needs 3 allocations, the runs allow 0, 1 and 2, so each of them is the failing
    // one once.
    for (std::size_t allowed = 0; allowed < needed; ++allowed) {
      const std::size_t before = memory.allocations();
      memory.failAfter(allowed);
      auto copy = cloneValue(source, &memory);
      // Lifted straight after the clone, so that the limit touches nothing else.
      memory.neverFail();
      // The count since before shows whether the limit was reached. If not, no failure was forced,
      // and this value is done.
      if (memory.allocations() - before < allowed) break;  // needed fewer this time
      ASSERT_FALSE(copy) << valueKindName(source.kind()) << " " << allowed;
      EXPECT_EQ(copy.error(), Error::OutOfMemory);
      EXPECT_EQ(memory.outstanding(), 0u) << valueKindName(source.kind()) << " " << allowed;
    }
  }
}

TEST(CloneValue, MapsListsBytecodesAndTermsHaveTheirOwnCopies) {
  CountingResource memory;
  Value map = test::literal("['b':1, 'a':[2, 'three']]", &memory);
  auto mapCopy = cloneValueMap(map.map(), &memory);
  ASSERT_TRUE(mapCopy);
  // Maps keep the order of insertion, so "b" stays first although "a" sorts before it.
  EXPECT_EQ((*mapCopy)[0].keyText(), "b");
  EXPECT_EQ(mapCopy->find("a")->items()[1].asString(), "three");

  Value list = test::literal("[1, 2.5, 'x']", &memory);
  auto listCopy = cloneValueList(list.items(), &memory);
  ASSERT_TRUE(listCopy);
  EXPECT_EQ(listCopy->size(), 3u);

  auto bytecode = parseTraversal("g.V().out('a').where(__.in('b'))", &memory);
  ASSERT_TRUE(bytecode);
  auto bytecodeCopy = cloneBytecode(*bytecode, &memory);
  ASSERT_TRUE(bytecodeCopy);
  EXPECT_EQ(bytecodeCopy->steps.size(), 3u);
  // Nested traversals are shared within one resource, like cloneValue's.
  EXPECT_EQ(&bytecodeCopy->steps[2].arguments[0].bytecode(), &bytecode->steps[2].arguments[0].bytecode());
  // With another resource the nested traversal has to be a separate object, the same rule that
  // cloneValue follows.
  CountingResource other;
  auto elsewhere = cloneBytecode(*bytecode, &other);
  ASSERT_TRUE(elsewhere);
  EXPECT_NE(&elsewhere->steps[2].arguments[0].bytecode(), &bytecode->steps[2].arguments[0].bytecode());

  SymbolicTerm call(&memory);
  call.kind = SymbolicKind::call;
  call.name = ByteString("max_of_all_the_things", &memory);
  for (int i = 0; i < 3; ++i) {
    SymbolicTerm argument(&memory);
    // Sets just the literal and leaves the kind at its default, which is enough for an argument
    // here.
    argument.literal = Value::makeInt(i);
    call.operands.push_back(std::move(argument));
  }
  auto termCopy = cloneSymbolicTerm(call, &memory);
  ASSERT_TRUE(termCopy);
  // Compares the whole term, including its name and the three arguments in order.
  EXPECT_TRUE(test::sameTerm(*termCopy, call));
}

}  // namespace
}  // namespace ostrel
