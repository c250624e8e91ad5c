/*
 * Pins down the two byte forms a property value takes: an index form whose plain byte order
 * follows numeric order, and a stored form that keeps details the index form gives up. Small
 * helpers turn a value into either form as a string, or bytes back into a value, so the tests can
 * compare encodings with ordinary string operators. Both forms begin with a type byte, and stored
 * bytes go back through decodeIndexValue, which makes the round trips possible. The later tests
 * compare values without encoding them and check how a whole index row is laid out. No store is
 * opened, and the tests share no state.
 */
#include "engine/storage/layout_b_codec.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace ostrel {
namespace {

std::string indexForm(const PropertyValue& value) {
  std::array<char, kIndexFormBufferBytes> buffer;
  // The encoder is offered kIndexValueCapacity bytes and returns how many it filled. The string is
  // cut to that count because the rest of the array is uninitialised.
  std::size_t n = encodeIndexValue(value, std::span<char>(buffer.data(), kIndexValueCapacity));
  return std::string(buffer.data(), n);
}

std::string storedForm(const PropertyValue& value) {
  std::string buffer(storedValueSize(value), '\0');
  // The buffer has exactly the size storedValueSize asks for, so a refusal here means the two
  // functions disagree. It is recorded as a failure and the helper returns an empty string.
  auto n = encodeStoredValue(value, buffer);
  EXPECT_TRUE(n);
  return buffer.substr(0, n.value_or(0));
}

std::optional<PropertyValue> decode(std::string_view bytes) {
  // Two layers come back: the result says whether the bytes were acceptable, the optional inside
  // whether they held a value. An error fails the test here and then looks like an empty optional
  // to the caller.
  auto decoded = decodeIndexValue(bytes, std::pmr::get_default_resource());
  EXPECT_TRUE(decoded) << errorName(decoded.error());
  return decoded ? *decoded : std::nullopt;
}

TEST(LayoutBCodec, NumbersShareOneIndexOrderAcrossKinds) {
  // Ascending values of every numeric kind, mixed: their index forms must
  // sort the same way under plain byte order.
  const std::vector<PropertyValue> ascending = {
      PropertyValue::doubleValue(-std::numeric_limits<double>::infinity()),
      PropertyValue::longValue(INT64_MIN),
      PropertyValue::doubleValue(-1e10),
      PropertyValue::integer(-3),
      PropertyValue::floatValue(-2.5),
      PropertyValue::doubleValue(-1e-300),
      PropertyValue::integer(0),
      PropertyValue::doubleValue(1e-300),
      PropertyValue::longValue(1),
      PropertyValue::doubleValue(1.5),
      PropertyValue::integer(2),
      PropertyValue::doubleValue(1e10),
      PropertyValue::longValue(INT64_MAX),
      PropertyValue::doubleValue(std::numeric_limits<double>::infinity()),
  };
  // Strict order between neighbours is enough, as it carries over to the whole list. std::string
  // compares its chars as unsigned bytes, so a leading 0x80 sorts above 0x7f as it would in a
  // byte-ordered table.
  for (std::size_t i = 1; i < ascending.size(); ++i) {
    EXPECT_LT(indexForm(ascending[i - 1]), indexForm(ascending[i])) << "at " << i;
  }
}

TEST(LayoutBCodec, EqualNumbersShareAnIndexForm) {
  EXPECT_EQ(indexForm(PropertyValue::integer(5)), indexForm(PropertyValue::longValue(5)));
  EXPECT_EQ(indexForm(PropertyValue::integer(5)), indexForm(PropertyValue::doubleValue(5.0)));
  EXPECT_EQ(indexForm(PropertyValue::doubleValue(-0.0)), indexForm(PropertyValue::doubleValue(0.0)));
  // One type byte and eight payload bytes; integers and reals share type byte 3 here, or 5 and 5.0
  // could not match.
  EXPECT_EQ(indexForm(PropertyValue::integer(5)).size(), 9u);
  EXPECT_EQ(indexForm(PropertyValue::integer(5))[0], 3);
  // Beyond 2^53 two integers may share a form; their stored forms differ.
  auto a = PropertyValue::integer((std::int64_t{1} << 53) + 1), b = PropertyValue::integer(std::int64_t{1} << 53);
  // A double has 53 significant bits, so 9007199254740993 rounds to 9007199254740992 and the index
  // forms meet. An index match on such large integers therefore does not prove that they are
  // equal.
  EXPECT_EQ(indexForm(a), indexForm(b));
  EXPECT_NE(storedForm(a), storedForm(b));
  EXPECT_EQ(comparePropertyValues(a, b).order, PropertyOrder::gt);
}

TEST(LayoutBCodec, StoredFormKeepsNegativeZeroAndNanAndOrdersReals) {
  std::string negativeZero = storedForm(PropertyValue::doubleValue(-0.0));
  std::string positiveZero = storedForm(PropertyValue::doubleValue(0.0));
  EXPECT_NE(negativeZero, positiveZero);
  EXPECT_LT(negativeZero, positiveZero);  // -0.0 sorts just below +0.0
  EXPECT_LT(storedForm(PropertyValue::doubleValue(-1.0)), negativeZero);
  // -0.0 == 0.0 holds, so an equality check could not show that the sign survived the round trip;
  // the sign bit is read instead.
  EXPECT_TRUE(std::signbit(decode(negativeZero)->asReal()));

  // A positive quiet NaN keeps its bits and sorts above +infinity.
  std::string nan = storedForm(PropertyValue::doubleValue(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_GT(nan, storedForm(PropertyValue::doubleValue(std::numeric_limits<double>::infinity())));
  auto back = decode(nan);
  ASSERT_TRUE(back);
  // NaN is unequal to itself, hence isnan and not EXPECT_EQ. The tag checked next is float_, the
  // one under which stored doubles come back.
  EXPECT_TRUE(std::isnan(back->asReal()));
  EXPECT_EQ(back->tag(), PropertyTag::float_);
}

TEST(LayoutBCodec, StoredFormsRoundTrip) {
  // in and out are separate because the stored form merges kinds: a long returns as an integer, a
  // double as a float, an edge id as a vertex id. size includes the type byte, which alone carries
  // null, false and true.
  struct Case { PropertyValue in; PropertyValue out; std::size_t size; };
  const Case kCases[] = {
      {PropertyValue::null(), PropertyValue::null(), 1},
      {PropertyValue::boolean(false), PropertyValue::boolean(false), 1},
      {PropertyValue::boolean(true), PropertyValue::boolean(true), 1},
      {PropertyValue::integer(-42), PropertyValue::integer(-42), 9},
      {PropertyValue::longValue(INT64_MAX), PropertyValue::integer(INT64_MAX), 9},
      {PropertyValue::doubleValue(2.5), PropertyValue::floatValue(2.5), 9},
      {PropertyValue::floatValue(-1e300), PropertyValue::floatValue(-1e300), 9},
      {PropertyValue::vertexId(7), PropertyValue::vertexId(7), 9},
      {PropertyValue::edgeId(9), PropertyValue::vertexId(9), 9},
      {PropertyValue::string("Ada"), PropertyValue::string("Ada"), 4},
      {PropertyValue::string(""), PropertyValue::string(""), 1},
      {PropertyValue::symbolic(std::string_view("\x01\x00\x02", 3)), PropertyValue::symbolic(std::string_view("\x01\x00\x02", 3)), 4},
  };
  for (const auto& c : kCases) {
    std::string stored = storedForm(c.in);
    EXPECT_EQ(stored.size(), c.size) << propertyValueTypeName(c.in.tag());
    auto back = decode(stored);
    ASSERT_TRUE(back) << propertyValueTypeName(c.in.tag());
    EXPECT_EQ(*back, c.out) << propertyValueTypeName(c.in.tag());
  }
  // Whole numbers are stored big-endian with the sign bit flipped.
  EXPECT_EQ(storedForm(PropertyValue::integer(1)), std::string("\x03\x80\x00\x00\x00\x00\x00\x00\x01", 9));
}

TEST(LayoutBCodec, LongStringsAreCutInTheIndexFormOnly) {
  std::string text(600, 'a');
  // The differing last character lies beyond the cut, so this text and 600 times 'a' would share
  // an index form. The sizes below are the type byte plus 600 and plus 500 characters.
  text[599] = 'z';
  EXPECT_EQ(storedForm(PropertyValue::string(text)).size(), 601u);
  std::string index = indexForm(PropertyValue::string(text));
  EXPECT_EQ(index.size(), 501u);
  EXPECT_EQ(index.substr(1), text.substr(0, 500));
}

TEST(LayoutBCodec, EncodeStoredValueRefusesSmallBuffers) {
  std::array<char, 8> small;
  // An integer needs 9 bytes and 8 are there. Even null needs room for its type byte, so an empty
  // span is refused too.
  EXPECT_EQ(encodeStoredValue(PropertyValue::integer(1), small).error(), Error::BufferTooSmall);
  EXPECT_EQ(encodeStoredValue(PropertyValue::null(), std::span<char>()).error(), Error::BufferTooSmall);
  EXPECT_EQ(encodeStoredValue(PropertyValue::boolean(true), small).value(), 1u);
  // Strings follow another rule: 11 bytes are needed, yet the call succeeds with the type byte and
  // "abcdefg". A caller who must keep the whole text has to size the buffer with storedValueSize
  // first.
  EXPECT_EQ(encodeStoredValue(PropertyValue::string("abcdefghij"), small).value(), 8u);  // cut to capacity - 1
}

TEST(LayoutBCodec, DecodeEdgeCases) {
  EXPECT_FALSE(decode(""));
  // Type byte 3 with four of its eight payload bytes. Like empty input this yields no value and no
  // error, since the helper would fail the test on an error.
  EXPECT_FALSE(decode(std::string("\x03\x80\x00\x00\x00", 5)));
  EXPECT_EQ(*decode("\x05"), PropertyValue::string(""));
  // Bytes after a fixed-width payload are ignored.
  EXPECT_EQ(*decode(std::string("\x06\0\0\0\0\0\0\0\x05xx", 11)), PropertyValue::vertexId(5));
  // A type byte no writer produces is a corrupt row, not a value.
  for (char type : {'\x08', '\x09', '\x7f', '\xff'}) {
    // Eight bytes follow the type, so a short payload cannot be the reason for the refusal. The
    // decoder is called directly because the helper treats an error as a test failure.
    auto decoded = decodeIndexValue(std::string(1, type) + "12345678", std::pmr::get_default_resource());
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), Error::MalformedValue);
  }
}

TEST(LayoutBCodec, CompareValues) {
  // Where comparable is false, the eq in the table is filler and is not checked. The INT64_MAX
  // case needs an exact comparison: 9223372036854775807 turned into a double would become
  // 9223372036854775808 and look equal.
  struct Case { PropertyValue a; PropertyValue b; PropertyOrder::Code order; bool comparable; };
  const Case kCases[] = {
      {PropertyValue::integer(3), PropertyValue::doubleValue(3.0), PropertyOrder::eq, true},
      {PropertyValue::integer(3), PropertyValue::doubleValue(3.5), PropertyOrder::lt, true},
      {PropertyValue::doubleValue(-3.5), PropertyValue::longValue(-3), PropertyOrder::lt, true},
      {PropertyValue::longValue(INT64_MAX), PropertyValue::doubleValue(9223372036854775808.0), PropertyOrder::lt, true},
      {PropertyValue::doubleValue(NAN), PropertyValue::doubleValue(1.0), PropertyOrder::eq, false},
      {PropertyValue::integer(1), PropertyValue::doubleValue(NAN), PropertyOrder::eq, false},
      {PropertyValue::string("ab"), PropertyValue::string("abc"), PropertyOrder::lt, true},
      {PropertyValue::string("b"), PropertyValue::string("abc"), PropertyOrder::gt, true},
      {PropertyValue::string("\xff"), PropertyValue::string("a"), PropertyOrder::gt, true},
      {PropertyValue::string("5"), PropertyValue::integer(5), PropertyOrder::eq, false},
      {PropertyValue::boolean(false), PropertyValue::boolean(true), PropertyOrder::lt, true},
      {PropertyValue::vertexId(9), PropertyValue::edgeId(9), PropertyOrder::eq, true},
      {PropertyValue::null(), PropertyValue::null(), PropertyOrder::eq, true},
      {PropertyValue::null(), PropertyValue::integer(0), PropertyOrder::eq, false},
      {PropertyValue::symbolic("a"), PropertyValue::string("a"), PropertyOrder::eq, false},
  };
  for (const auto& c : kCases) {
    PropertyOrder order = comparePropertyValues(c.a, c.b);
    EXPECT_EQ(order.comparable, c.comparable) << propertyValueTypeName(c.a.tag()) << " vs " << propertyValueTypeName(c.b.tag());
    if (c.comparable) {
      EXPECT_EQ(order.order, c.order) << propertyValueTypeName(c.a.tag());
    }
  }
}

TEST(LayoutBCodec, IndexRowLayoutAndOrder) {
  std::array<char, kMaxIndexKeyBytes> seven, eight;
  std::size_t n7 = buildIndexKey(1, 2, PropertyValue::integer(7), 5, seven);
  std::size_t n8 = buildIndexKey(1, 2, PropertyValue::integer(8), 5, eight);
  // 19 = 2 + 2 + 9 + 6: the first two arguments as big-endian pairs, the number's index form, then
  // the last number in six bytes. The value thus ends at offset 13.
  ASSERT_EQ(n7, 19u);
  std::string_view row(seven.data(), n7);
  EXPECT_EQ(row.substr(0, 4), std::string_view("\0\x01\0\x02", 4));
  EXPECT_EQ(row.substr(13), std::string_view("\0\0\0\0\0\x05", 6));
  EXPECT_LT(row, std::string_view(eight.data(), n8));
  std::array<char, kMaxIndexKeyBytes> longest;
  // Text of 900 characters is cut so that the row just fills kMaxIndexKeyBytes, which makes a
  // buffer of that size enough for long strings too.
  EXPECT_EQ(buildIndexKey(1, 1, PropertyValue::string(std::string(900, 'q')), 1, longest), kMaxIndexKeyBytes);
}

}  // namespace
}  // namespace ostrel
