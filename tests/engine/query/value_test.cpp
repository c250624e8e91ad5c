/*
 * Checks the Value type itself: its size, its kinds, how it owns memory and how it moves. Most
 * tests build values on a counting resource and compare the blocks still outstanding with what the
 * live values should hold, expecting zero once they are gone. That resource is declared before the
 * values, so it outlives them. The last test covers isLabelToken, which recognises the different
 * spellings of the label key.
 */
#include "engine/query/value.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "engine/query/bytecode.h"
#include "tests/engine/query/query_values.h"
#include "tests/support/counting_resource.h"

namespace ostrel {
namespace {

using test::CountingResource;

// All checks happen at compile time, so a change in layout breaks the build and not a test run.
// With copying deleted, each payload has a single owner, and moves that cannot throw let
// containers relocate values without failing halfway.
TEST(Value, IsSixteenBytesAndMovesByCopyingThem) {
  static_assert(sizeof(Value) == 16);
  static_assert(sizeof(ByteString) == 16);
  static_assert(std::is_nothrow_move_constructible_v<Value>);
  static_assert(!std::is_copy_constructible_v<Value>);
}

TEST(Value, KindNamesAreTheTagNames) {
  struct Case { ValueKind kind; std::string_view name; };
  constexpr Case kCases[] = {
      {ValueKind::int_, "int"},           {ValueKind::long_, "long"},       {ValueKind::string, "string"},
      {ValueKind::list, "list"},          {ValueKind::set, "set"},          {ValueKind::map, "map"},
      {ValueKind::bytecode, "bytecode"},  {ValueKind::symbolic, "symbolic"}, {ValueKind::vertex, "vertex"},
      {ValueKind::edge, "edge"},          {ValueKind::boolean, "boolean"},  {ValueKind::double_, "double"},
      {ValueKind::uuid, "uuid"},          {ValueKind::null_val, "null_val"}, {ValueKind::predicate, "predicate"},
      {ValueKind::path, "path"},          {ValueKind::bulk_set, "bulk_set"}, {ValueKind::traverser, "traverser"},
      {ValueKind::vertex_property, "vertex_property"},
  };
  // The row number must equal the numeric value of the kind, so a new kind is added to the table
  // at the place its number gives it.
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kCases[i].kind), i);
    EXPECT_EQ(valueKindName(kCases[i].kind), kCases[i].name);
  }
  // 19 is the first number past the last kind and must yield an empty name. Adding a kind takes
  // that number, and this line then has to move up.
  EXPECT_EQ(valueKindName(static_cast<ValueKind>(19)), "");
}

TEST(Value, ScalarsKeepTheirPayloads) {
  EXPECT_TRUE(Value().isNull());
  EXPECT_EQ(Value::makeInt(-7).asInt(), -7);
  EXPECT_EQ(Value::makeInt(-7).asInteger(), -7);
  EXPECT_EQ(Value::makeLong(std::numeric_limits<std::int64_t>::min()).asLong(),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(Value::makeDouble(2.5).asDouble(), 2.5);
  EXPECT_TRUE(Value::makeBoolean(true).asBoolean());
  EXPECT_FALSE(Value::makeBoolean(false).asBoolean());
  EXPECT_TRUE(Value::makeInt(1).isNumber());
  EXPECT_FALSE(Value::makeBoolean(true).isNumber());
  // A scalar lies entirely inside the Value, so it has no resource to report.
  EXPECT_EQ(Value::makeLong(5).resource(), nullptr);
}

TEST(Value, ShortStringsStayInlineAndLongOnesUseTheResource) {
  CountingResource resource;
  struct Case { std::string text; std::size_t blocks; };
  // The limit is 14 bytes: a text of 14 takes no block and one of 15 takes exactly one. Length
  // decides, not content, so a zero byte in the middle changes nothing.
  const Case cases[] = {
      {"", 0}, {"marko", 0}, {std::string(14, 'x'), 0}, {std::string(15, 'y'), 1},
      {std::string("a\0b", 3), 0}, {std::string(1000, 'z'), 1},
  };
  for (const auto& c : cases) {
    {
      Value value = Value::makeString(c.text, &resource);
      EXPECT_EQ(value.asString(), c.text);
      EXPECT_EQ(resource.outstanding(), c.blocks) << c.text.size();
      // An inline string does not remember the resource it was given; resource() is null unless a
      // block was taken.
      EXPECT_EQ(value.resource(), c.blocks ? &resource : nullptr);
      Value moved = std::move(value);
      // Reading a moved-from Value is allowed and gives null, which is also what stops the block
      // from being freed twice.
      EXPECT_TRUE(value.isNull());
      EXPECT_EQ(moved.asString(), c.text);
    }
    EXPECT_EQ(resource.outstanding(), 0u);
  }
}

TEST(Value, MoveAssignmentReleasesWhatWasHeld) {
  CountingResource resource;
  Value value = Value::makeString(std::string(40, 'a'), &resource);
  value = Value::makeString(std::string(50, 'b'), &resource);
  // One block, not two: the assignment has released the 40-byte text and holds only the 50-byte
  // one.
  EXPECT_EQ(resource.outstanding(), 1u);
  value = Value::makeInt(3);
  EXPECT_EQ(resource.outstanding(), 0u);
  EXPECT_EQ(value.asInt(), 3);
}

TEST(Value, AssigningAPartOfAValueToItReleasesOnlyTheRest) {
  test::CountingResource resource;
  {
    Value value = test::literal("[['" + std::string(30, 'a') + "'], '" + std::string(30, 'b') + "']", &resource);
    // The source lies inside the list that the assignment is about to release, so it has to be
    // taken out before the old content is destroyed. The value goes from [['a...'], 'b...'] to
    // ['a...'] and then to the text alone.
    value = std::move(value.items()[0]);
    ASSERT_TRUE(value.is(ValueKind::list));
    value = std::move(value.items()[0]);
    EXPECT_EQ(value.asString(), std::string(30, 'a'));
    // Assigning a value to itself must keep it, not release it.
    value = std::move(value);
    EXPECT_EQ(value.asString(), std::string(30, 'a'));
    // Just the block of the 30-byte text is left; both lists and the other text have been
    // released.
    EXPECT_EQ(resource.outstanding(), 1u);
  }
  EXPECT_EQ(resource.outstanding(), 0u);
}

TEST(Value, EveryKindReleasesEverythingItOwns) {
  CountingResource resource;
  {
    std::vector<Value> values = test::oneOfEachKind(&resource);
    ASSERT_EQ(values.size(), kValueKindCount);
    // The helper returns the values in kind order, so the index of a value is also the number of
    // its kind.
    for (std::size_t i = 0; i < values.size(); ++i) {
      EXPECT_EQ(static_cast<std::size_t>(values[i].kind()), i) << i;
    }
    // Guards the check after the scope, which would pass trivially if nothing had been allocated.
    EXPECT_GT(resource.outstanding(), 0u);
  }
  EXPECT_EQ(resource.outstanding(), 0u);
}

TEST(Value, PayloadsReadBack) {
  CountingResource resource;
  std::vector<Value> values = test::oneOfEachKind(&resource);
  const std::string longText(30, 'q');
  // The indexes are kind numbers as listed in KindNamesAreTheTagNames, for example 3 for list and
  // 8 for vertex. The 30-byte text is too long to be inline, so reading it back also checks blocks
  // nested inside a payload.
  EXPECT_EQ(values[3].items().at(0).asString(), longText);
  EXPECT_EQ(values[5].map().find(longText)->asString(), longText);
  EXPECT_EQ(values[6].bytecode().steps.size(), 3u);
  EXPECT_EQ(values[7].symbolic().operands.at(0).name, longText);
  EXPECT_EQ(values[8].vertex().id, 7u);
  EXPECT_EQ(values[9].edge().weight, 1.0);
  EXPECT_FALSE(values[9].edge().outVLabel.has_value());
  EXPECT_EQ(values[12].uuid()[2], 3);
  EXPECT_EQ(values[14].predicate().name, "within");
  EXPECT_EQ(values[15].path().labels.at(0).at(0), longText);
  EXPECT_EQ(values[16].bulkSet().at(0).count, 3u);
  EXPECT_EQ(values[17].traverser().bulk, 2u);
  EXPECT_EQ(values[18].vertexProperty().elementId, 4u);
  for (std::size_t i : {2, 3, 5, 6, 8, 9, 12, 15, 17, 18}) EXPECT_EQ(values[i].resource(), &resource) << i;
}

TEST(Value, FailedConstructionLeavesNothingAllocated) {
  CountingResource resource;
  // No allocation succeeds from here on, so each factory fails at its first one and must throw
  // std::bad_alloc without leaving a block behind. "person" would fit inline, so the vertex fails
  // on its own payload, not on its label.
  resource.failAfter(0);
  EXPECT_THROW(Value::makeString(std::string(20, 'x'), &resource), std::bad_alloc);
  EXPECT_THROW(Value::makeUuid(Uuid{}, &resource), std::bad_alloc);
  EXPECT_THROW(Value::makeVertex(1, "person", &resource), std::bad_alloc);
  resource.neverFail();
  EXPECT_EQ(resource.outstanding(), 0u);
}

TEST(Value, LabelTokens) {
  struct Case { std::string_view literal; bool token; };
  // The match is exact and case-sensitive, so 'Label' and 'labels' are refused. The bare word, the
  // quoted string and the call are all accepted, and an argument to the call does not matter.
  constexpr Case kCases[] = {
      {"'label'", true},  {"label", true},          {"label()", true},     {"__.label()", false},
      {"'Label'", false}, {"'labels'", false},      {"id", false},         {"label('x')", true},
      {"__.label().count()", false}, {"1", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(isLabelToken(test::literal(c.literal)), c.token) << c.literal;

  // A nested traversal of exactly the one step "label".
  std::pmr::memory_resource* resource = std::pmr::get_default_resource();
  Bytecode single(resource);
  // The step has an empty argument list and is the only one in the bytecode.
  single.steps.emplace_back("label", ValueList(resource));
  EXPECT_TRUE(isLabelToken(Value::makeBytecode(std::move(single))));
}

}  // namespace
}  // namespace ostrel
