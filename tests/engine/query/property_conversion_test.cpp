/*
 * Checks how query values become stored properties and how stored properties become query values,
 * text or one side of an equality test. Most tests are tables: small builders make a stored value
 * of a given tag, one conversion runs on it, and the result is compared as JSON, text or a truth
 * value. A four-byte header that stored strings may carry runs through the tables, since strings
 * lose it on reading while symbolic bytes keep it. The tests share no state, so their order does
 * not matter.
 */
#include "engine/query/property_conversion.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "engine/query/symbolic_codec.h"
#include "tests/engine/query/query_values.h"
#include "tests/support/counting_resource.h"
#include "tests/support/symbolic_terms.h"

namespace ostrel {
namespace {

using Kind = PropertyTag;

std::pmr::memory_resource* heap() { return std::pmr::get_default_resource(); }

// Builds null only; a different tag fails the test here instead of silently giving null.
PropertyValue stored(Kind kind) {
  EXPECT_EQ(kind, Kind::null_val);
  return PropertyValue::null();
}
// Like the builders below, this picks between two tags: whatever is not the first becomes the
// second, so a caller must pass one of the two.
PropertyValue withBytes(Kind kind, std::string_view bytes) {
  return kind == Kind::string ? PropertyValue::string(bytes) : PropertyValue::symbolic(bytes);
}
PropertyValue withInteger(Kind kind, std::int64_t integer) {
  return kind == Kind::integer ? PropertyValue::integer(integer) : PropertyValue::longValue(integer);
}
PropertyValue withNumber(Kind kind, double number) {
  return kind == Kind::float_ ? PropertyValue::floatValue(number) : PropertyValue::doubleValue(number);
}
PropertyValue withId(Kind kind, std::uint64_t id) {
  return kind == Kind::vertex_id ? PropertyValue::vertexId(id) : PropertyValue::edgeId(id);
}
PropertyValue withBoolean(bool truth) { return PropertyValue::boolean(truth); }

TEST(PropertyConversion, ToPropertyValue) {
  PropertyValue property = toPropertyValue(Value::makeInt(-5));
  EXPECT_EQ(property.tag(), Kind::integer);
  EXPECT_EQ(property.asInteger(), -5);

  // A long is stored under the integer tag, and 2^40 shows that the full 64-bit value survives the
  // change.
  property = toPropertyValue(Value::makeLong(1ll << 40));
  EXPECT_EQ(property.tag(), Kind::integer);
  EXPECT_EQ(property.asInteger(), 1ll << 40);

  Value text = Value::makeString(std::string(30, 's'), heap());
  property = toPropertyValue(text);
  EXPECT_EQ(property.tag(), Kind::string);
  EXPECT_EQ(property.bytes(), text.asString());

  // A vertex or an edge is reduced to its id under its own tag; the label is not stored.
  property = toPropertyValue(Value::makeVertex(42, "person", heap()));
  EXPECT_EQ(property.tag(), Kind::vertex_id);
  EXPECT_EQ(property.asId(), 42u);

  EdgeValue edge(heap());
  edge.id = 43;
  property = toPropertyValue(Value::makeEdge(std::move(edge)));
  EXPECT_EQ(property.tag(), Kind::edge_id);
  EXPECT_EQ(property.asId(), 43u);

  property = toPropertyValue(Value::makeBoolean(true));
  EXPECT_EQ(property.tag(), Kind::boolean);
  EXPECT_TRUE(property.asBoolean());

  property = toPropertyValue(Value::makeDouble(0.5));
  EXPECT_EQ(property.tag(), Kind::double_);
  EXPECT_EQ(property.asReal(), 0.5);

  // Lists, maps, predicates and traversals have no stored form. They become null without an error,
  // so a caller cannot tell them from a real null by the result.
  for (const char* other : {"[1]", "[a:1]", "gt(1)", "__.out()"}) {
    EXPECT_EQ(toPropertyValue(test::literal(other)).tag(), Kind::null_val) << other;
  }
  EXPECT_EQ(toPropertyValue(Value()).tag(), Kind::null_val);
}

TEST(PropertyConversion, FromPropertyValue) {
  struct Case { PropertyValue stored; std::string_view json; };
  // The literal is split because a hex escape takes in all hex digits that follow, and a, b and c
  // are such digits. The length is given because the zero bytes would otherwise end the string.
  const std::string headed("\x01\x00\x00\x00" "abc", 7);
  const std::string shortHeader("\x01\x00\x00", 3);
  // A complete header is removed, even when nothing follows it, which leaves an empty string.
  // Three of its four bytes are no header and stay as data. Symbolic bytes are returned whole,
  // header included, and ids come back as plain numbers.
  const Case cases[] = {
      {stored(Kind::null_val), "null"},
      {withBytes(Kind::string, headed), R"("abc")"},
      {withBytes(Kind::string, std::string_view(headed.data(), 4)), R"("")"},
      {withBytes(Kind::string, shortHeader), R"("\u0001\u0000\u0000")"},
      {withBytes(Kind::string, "plain"), R"("plain")"},
      {withInteger(Kind::integer, -7), "-7"},
      {withInteger(Kind::long_, 1ll << 50), "1125899906842624"},
      {withNumber(Kind::float_, 1.25), "1.25"},
      {withNumber(Kind::double_, -2.5), "-2.5"},
      {withBoolean(true), "true"},
      {withId(Kind::vertex_id, 12), "12"},
      {withId(Kind::edge_id, 13), "13"},
      {withBytes(Kind::symbolic, headed), R"("\u0001\u0000\u0000\u0000abc")"},
  };
  for (const auto& c : cases) {
    auto value = fromPropertyValue(c.stored, heap());
    ASSERT_TRUE(value);
    EXPECT_EQ(test::json(*value), c.json);
  }
  // Numbers become long and double whatever their stored width.
  EXPECT_TRUE(fromPropertyValue(withInteger(Kind::integer, 1), heap())->is(ValueKind::long_));
  EXPECT_TRUE(fromPropertyValue(withId(Kind::vertex_id, 1), heap())->is(ValueKind::long_));
  EXPECT_TRUE(fromPropertyValue(withNumber(Kind::float_, 1), heap())->is(ValueKind::double_));
}

TEST(PropertyConversion, TheStoredStringsCopyIsOwned) {
  test::CountingResource memory;
  std::string bytes = std::string("\x01\x00\x00\x00", 4) + std::string(40, 'x');
  auto value = fromPropertyValue(withBytes(Kind::string, bytes), &memory);
  ASSERT_TRUE(value);
  // Overwrites the source in place, as the length is unchanged. A result that merely pointed at
  // these bytes would now read as y.
  bytes.assign(bytes.size(), 'y');
  EXPECT_EQ(value->asString(), std::string(40, 'x'));
  EXPECT_EQ(value->resource(), &memory);

  // Lets the next allocation fail: the conversion must report this as an error value and not let
  // an exception through.
  memory.failAfter(0);
  auto failed = fromPropertyValue(withBytes(Kind::symbolic, bytes), &memory);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Error::OutOfMemory);
}

TEST(PropertyConversion, StripStringHeader) {
  struct Case { std::string stored; std::string stripped; };
  // The header has to match byte for byte: a first byte of 2 leaves all seven bytes in place, and
  // so does input too short to hold it.
  const Case cases[] = {
      {std::string("\x01\x00\x00\x00" "abc", 7), "abc"},
      {std::string("\x01\x00\x00\x00", 4), ""},
      {std::string("\x01\x00\x00", 3), std::string("\x01\x00\x00", 3)},
      {std::string("\x02\x00\x00\x00" "abc", 7), std::string("\x02\x00\x00\x00" "abc", 7)},
      {"abc", "abc"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(stripStringHeader(c.stored), c.stripped);
}

TEST(PropertyConversion, PropertyValueToText) {
  struct Case { PropertyValue stored; std::string_view text; };
  const std::string headed("\x01\x00\x00\x00" "abc", 7);
  // Doubles are written without an exponent, so 1e21 appears with all its digits, and a whole
  // float drops its fraction. The vertex id is 2^63 + 1, which would print as negative if it were
  // treated as signed.
  const Case cases[] = {
      {stored(Kind::null_val), "null"},
      {withBytes(Kind::string, "x y"), "x y"},
      {withBytes(Kind::string, headed), "abc"},
      {withInteger(Kind::integer, -42), "-42"},
      {withInteger(Kind::long_, 7), "7"},
      {withNumber(Kind::float_, 3.0), "3"},
      {withNumber(Kind::double_, 1e21), "1000000000000000000000"},
      {withBoolean(false), "false"},
      {withId(Kind::vertex_id, 0x8000000000000001ull), "9223372036854775809"},
      {withId(Kind::edge_id, 5), "5"},
      {withBytes(Kind::symbolic, headed), headed},
  };
  for (const auto& c : cases) {
    auto text = propertyValueToText(heap(), c.stored);
    ASSERT_TRUE(text);
    EXPECT_EQ(std::string_view(*text), c.text);
  }
}


TEST(PropertyConversion, StoredValuesAgainstQueryValues) {
  const std::string headed = std::string(kStoredStringHeader) + "abc";
  std::pmr::string claim;
  ASSERT_TRUE(encodeSymbolicTerm(test::provableClaim(), claim));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string_view name;
    PropertyValue stored;
    Value query;
    bool equal;
  };
  // Numbers are equal by value across widths, but never equal to text or to a boolean. NaN differs
  // from itself, as usual for floating point. A header on the stored string is ignored. Ids equal
  // no number, although `fromPropertyValue` turns the same ids into longs, so comparing after that
  // conversion would give a different answer.
  const Case cases[] = {
      {"null to null", PropertyValue::null(), Value(), true},
      {"null to 0", PropertyValue::null(), Value::makeInt(0), false},
      {"integer 3 to double 3.0", withInteger(Kind::integer, 3), Value::makeDouble(3.0), true},
      {"integer 3 to long 3", withInteger(Kind::integer, 3), Value::makeLong(3), true},
      {"long 3 to int 3", withInteger(Kind::long_, 3), Value::makeInt(3), true},
      {"integer 3 to 3.5", withInteger(Kind::integer, 3), Value::makeDouble(3.5), false},
      {"integer 3 to text 3", withInteger(Kind::integer, 3), Value::makeString("3", heap()), false},
      {"double 2.5 to text 2.5", withNumber(Kind::double_, 2.5), Value::makeString("2.5", heap()), false},
      {"double 2.0 to int 2", withNumber(Kind::double_, 2.0), Value::makeInt(2), true},
      {"float 2.5 to double 2.5", withNumber(Kind::float_, 2.5), Value::makeDouble(2.5), true},
      {"NaN to NaN", withNumber(Kind::double_, nan), Value::makeDouble(nan), false},
      {"headed text to bare text", withBytes(Kind::string, headed), Value::makeString("abc", heap()), true},
      {"text to other text", withBytes(Kind::string, "abc"), Value::makeString("abd", heap()), false},
      {"true to true", withBoolean(true), Value::makeBoolean(true), true},
      {"true to 1", withBoolean(true), Value::makeInt(1), false},
      {"term to the same term", withBytes(Kind::symbolic, claim), Value::makeSymbolic(test::provableClaim()), true},
      {"term to another term", withBytes(Kind::symbolic, claim), Value::makeSymbolic(test::refutableClaim()), false},
      {"vertex id 7 to 7", withId(Kind::vertex_id, 7), Value::makeLong(7), false},
      {"edge id 7 to 7", withId(Kind::edge_id, 7), Value::makeInt(7), false},
  };
  for (const Case& c : cases) EXPECT_EQ(propertyValueEquals(c.stored, c.query), c.equal) << c.name;
}

}  // namespace
}  // namespace ostrel
