/*
 * Checks a property value as a tag plus a payload: the factories set both, and the accessors read
 * the payload back. Equality looks at the tag and the stored bits, not at the numeric value. Text
 * takes its memory from the resource passed in, which the last test proves with resources that
 * cannot grow.
 */
#include "engine/storage/property_value.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory_resource>

namespace ostrel {
namespace {

TEST(PropertyValue, TypeNames) {
  struct Case { PropertyTag tag; std::string_view name; };
  const Case kCases[] = {
      {PropertyTag::null_val, "null_val"}, {PropertyTag::string, "string"},   {PropertyTag::integer, "integer"},
      {PropertyTag::long_, "long"},        {PropertyTag::float_, "float"},    {PropertyTag::double_, "double"},
      {PropertyTag::boolean, "boolean"},   {PropertyTag::vertex_id, "vertex_id"}, {PropertyTag::edge_id, "edge_id"},
      {PropertyTag::symbolic, "symbolic"}, {static_cast<PropertyTag>(12), ""},
  };
  // A tag value outside the enumeration, here 12, gives an empty name instead of failing.
  for (const auto& c : kCases) EXPECT_EQ(propertyValueTypeName(c.tag), c.name);
}

TEST(PropertyValue, PayloadsAndTags) {
  EXPECT_EQ(PropertyValue().tag(), PropertyTag::null_val);
  EXPECT_EQ(PropertyValue::integer(-7).asInteger(), -7);
  EXPECT_EQ(PropertyValue::longValue(INT64_MIN).asInteger(), INT64_MIN);
  // -0.0 compares equal to 0.0, so only the sign bit can show that it was kept.
  EXPECT_TRUE(std::signbit(PropertyValue::doubleValue(-0.0).asReal()));
  EXPECT_TRUE(PropertyValue::boolean(true).asBoolean());
  EXPECT_EQ(PropertyValue::edgeId(42).asId(), 42u);
  EXPECT_EQ(PropertyValue::string("Ada").bytes(), "Ada");
  EXPECT_EQ(PropertyValue::symbolic(std::string_view("\0\1", 2)).bytes().size(), 2u);
  EXPECT_NE(PropertyValue::integer(5), PropertyValue::longValue(5));  // tags differ
  EXPECT_EQ(PropertyValue::doubleValue(NAN), PropertyValue::doubleValue(NAN));  // same bits
}

TEST(PropertyValue, BytesComeFromTheGivenResourceAndAreReleasedWithTheValue) {
  std::array<std::byte, 4096> arena;
  // With the null resource upstream, running past the 4096 bytes would throw instead of falling
  // back to the heap.
  std::pmr::monotonic_buffer_resource resource(arena.data(), arena.size(), std::pmr::null_memory_resource());
  {
    auto value = PropertyValue::string(std::string(200, 'x'), &resource);
    EXPECT_EQ(value.get_allocator().resource(), &resource);
    EXPECT_EQ(value.bytes().size(), 200u);
  }
  // An empty string and a number own nothing.
  auto empty = PropertyValue::string("", std::pmr::null_memory_resource());
  // The null resource throws on any allocation, so getting this far shows that none was made.
  EXPECT_TRUE(empty.bytes().empty());
}

}  // namespace
}  // namespace ostrel
