/*
 * Pins down the text that valueToText and appendValueText give a value. Scalars become plain text,
 * vertices and edges become a letter and their id, and the other kinds checked here become "null".
 * Most checks go through the local text() helper, which turns the fallible result into a
 * std::string for comparison. The last test leaves the helper aside to check which memory resource
 * is used and how a refused allocation is reported.
 */
#include "engine/query/value_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tests/engine/query/query_values.h"
#include "tests/support/counting_resource.h"

namespace ostrel {
namespace {

std::pmr::memory_resource* heap() { return std::pmr::get_default_resource(); }

std::string text(const Value& value) {
  auto text = valueToText(heap(), value);
  // The check is non-fatal because ASSERT_ needs a void function; a failed conversion is reported
  // and yields an empty string.
  EXPECT_TRUE(text);
  return text ? std::string(*text) : std::string();
}

TEST(ValueText, Scalars) {
  struct Case { Value value; std::string_view text; };
  const double inf = std::numeric_limits<double>::infinity();
  // Int 1, long 1, double 1.0 and string "1" share one text, so the text does not tell kinds
  // apart. Doubles are written out without an exponent, and string bytes that are not UTF-8 pass
  // through unchanged.
  Case cases[] = {
      {Value::makeInt(-42), "-42"},
      {Value::makeInt(1), "1"},
      {Value::makeLong(1), "1"},
      {Value::makeDouble(1.0), "1"},
      {Value::makeString("1", heap()), "1"},
      {Value::makeDouble(3.0), "3"},
      {Value::makeDouble(2.5), "2.5"},
      {Value::makeDouble(1e21), "1000000000000000000000"},
      {Value::makeDouble(1.5e-7), "0.00000015"},
      {Value::makeDouble(std::nan("")), "nan"},
      {Value::makeDouble(inf), "inf"},
      {Value::makeDouble(-inf), "-inf"},
      {Value::makeString("", heap()), ""},
      {Value::makeString("caf\xC3\xA9\xFF", heap()), "caf\xC3\xA9\xFF"},
      {Value::makeBoolean(true), "true"},
      {Value::makeBoolean(false), "false"},
      {Value(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.value), c.text) << c.text;
}

TEST(ValueText, ElementsAreTheirIds) {
  EXPECT_EQ(text(Value::makeVertex(12, "person", heap())), "v12");
  EXPECT_EQ(text(Value::makeString("v12", heap())), "v12");
  // The id is printed as a signed 64-bit number, so 2^63 comes out negative.
  EXPECT_EQ(text(Value::makeVertex(0x8000000000000000ull, "x", heap())), "v-9223372036854775808");
  EdgeValue edge(heap());
  edge.id = 7;
  EXPECT_EQ(text(Value::makeEdge(std::move(edge))), "e7");
}

TEST(ValueText, KindsWithoutATextOfTheirOwnAreNull) {
  for (const char* literal : {"[]", "[1, 2]", "[:]", "[a:1]", "gt(5)", "__.out()"}) {
    EXPECT_EQ(text(test::literal(literal)), "null") << literal;
  }
  std::vector<Value> all = test::oneOfEachKind(heap());
  for (const Value& value : all) {
    // A kind added to oneOfEachKind lands in default and must read "null" until it is listed here.
    switch (value.kind()) {
      case ValueKind::int_: case ValueKind::long_: case ValueKind::string: case ValueKind::vertex:
      case ValueKind::edge: case ValueKind::boolean: case ValueKind::double_:
        EXPECT_NE(text(value), "null");
        break;
      default:
        EXPECT_EQ(text(value), "null") << valueKindName(value.kind());
    }
  }
}

TEST(ValueText, ComesFromTheResourceAndAppends) {
  test::CountingResource memory;
  {
    auto text = valueToText(&memory, Value::makeString(std::string(100, 'a'), heap()));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->get_allocator().resource(), &memory);
    std::pmr::string key(&memory);
    appendValueText(key, Value::makeInt(1));
    key.push_back('|');
    appendValueText(key, Value::makeVertex(2, "x", heap()));
    EXPECT_EQ(key, "1|v2");
  }
  // From here the resource refuses allocations; 100 characters are too long for a string's inline
  // buffer, so the conversion has to allocate.
  memory.failAfter(0);
  auto failed = valueToText(&memory, Value::makeString(std::string(100, 'a'), heap()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Error::OutOfMemory);
}

}  // namespace
}  // namespace ostrel
