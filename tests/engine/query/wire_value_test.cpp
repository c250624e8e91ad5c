/*
 * Pins down the exact bytes encodeWireValue appends for a value. Each value starts with a type
 * byte, and numbers, lengths and counts follow in big-endian order, so a container is its count
 * followed by its complete elements. Most tests build a value, pass it through wire() and compare
 * spaced hex; those that care about earlier buffer content or about errors call the encoder
 * directly. Values come from the Value factories or from test::literal, which parses a script
 * literal.
 */
#include "engine/query/wire_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/engine/query/query_values.h"
#include "tests/support/counting_resource.h"

namespace ostrel {
namespace {

std::pmr::memory_resource* heap() { return std::pmr::get_default_resource(); }

// The bytes as spaced lowercase hex: "05 00 00 00 03 61 62 63".
std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The loop variable must be unsigned: with a signed char, 0xFF would be negative and c >> 4
  // would index before the start of kHex.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::string wire(const Value& value) {
  std::string buffer;
  auto encoded = encodeWireValue(buffer, value);
  // error() is asked for only when encoding failed, hence the conditional in the message.
  EXPECT_TRUE(encoded) << (encoded ? "" : errorName(encoded.error()));
  return hex(buffer);
}

Value text(std::string_view bytes) { return Value::makeString(bytes, heap()); }

TEST(WireValue, Scalars) {
  struct Case { Value value; std::string_view bytes; };
  // The first byte names the type: -2 as an int is 02 and then the four two's complement bytes ff
  // ff ff fe. Doubles are their IEEE 754 bits, so -2.5 is c0 04 and six zero bytes. A string's
  // length counts bytes and its content is not checked as UTF-8, as the lone ff shows.
  Case cases[] = {
      {Value::makeInt(1), "02 00 00 00 01"},
      {Value::makeInt(-2), "02 ff ff ff fe"},
      {Value::makeLong(1), "03 00 00 00 00 00 00 00 01"},
      {Value::makeLong(-1), "03 ff ff ff ff ff ff ff ff"},
      {Value::makeDouble(1.0), "04 3f f0 00 00 00 00 00 00"},
      {Value::makeDouble(-2.5), "04 c0 04 00 00 00 00 00 00"},
      {Value::makeBoolean(true), "01 01"},
      {Value::makeBoolean(false), "01 00"},
      {Value(), "00"},
      {text("abc"), "05 00 00 00 03 61 62 63"},
      {text(""), "05 00 00 00 00"},
      {text("\xFF"), "05 00 00 00 01 ff"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire(c.value), c.bytes) << c.bytes;
}

TEST(WireValue, Containers) {
  struct Case { std::string_view literal; std::string_view bytes; };
  // Map entries keep the order they were written in: 'b' comes before 'a' in the bytes too.
  constexpr Case kCases[] = {
      {"[]", "06 00 00 00 00"},
      {"[:]", "07 00 00 00 00"},
      {"[1, 'a']", "06 00 00 00 02 02 00 00 00 01 05 00 00 00 01 61"},
      {"['b':true, 'a':[]]",
       "07 00 00 00 02 05 00 00 00 01 62 01 01 05 00 00 00 01 61 06 00 00 00 00"},
  };
  for (const auto& c : kCases) EXPECT_EQ(wire(test::literal(c.literal)), c.bytes) << c.literal;
}

// Map keys are strings on the wire: a key of another kind goes as the text
// that names it in JSON.
TEST(WireValue, MapKeysOfOtherKindsGoAsTheirText) {
  // Long 29 becomes the string "29" (32 39) and vertex 7 becomes "v7" (76 37), each with the
  // string type byte and a length of 2. The vertex's label does not appear in the key.
  ValueMap map(heap());
  map.put(Value::makeLong(29), Value::makeInt(1));
  map.put(Value::makeVertex(7, "person", heap()), Value::makeInt(2));
  EXPECT_EQ(wire(Value::makeMap(std::move(map))),
            "07 00 00 00 02 05 00 00 00 02 32 39 02 00 00 00 01 05 00 00 00 02 76 37 02 00 00 00 02");
}

TEST(WireValue, Elements) {
  // A vertex is 08, then its id as a long, its label as a string and its properties as a map, each
  // with its own type byte.
  VertexValue vertex(heap());
  vertex.id = 5;
  vertex.label = ByteString("p", heap());
  vertex.properties.put("n", Value::makeInt(7));
  EXPECT_EQ(wire(Value::makeVertex(std::move(vertex))),
            "08 03 00 00 00 00 00 00 00 05 05 00 00 00 01 70 "
            "07 00 00 00 01 05 00 00 00 01 6e 02 00 00 00 07");

  // After id and label come the in-vertex id and its label, then the out-vertex id and its label,
  // then the property map. A label that was not set is a single 00, so the fields after it keep
  // their order.
  EdgeValue bare(heap());
  bare.id = 1;
  bare.label = ByteString("k", heap());
  bare.inV = 2;
  bare.outV = 3;
  EXPECT_EQ(wire(Value::makeEdge(std::move(bare))),
            "09 03 00 00 00 00 00 00 00 01 05 00 00 00 01 6b "
            "03 00 00 00 00 00 00 00 02 00 03 00 00 00 00 00 00 00 03 00 07 00 00 00 00");

  EdgeValue labelled(heap());
  labelled.id = 1;
  labelled.label = ByteString("k", heap());
  labelled.inV = 2;
  labelled.inVLabel.emplace("a", heap());
  labelled.outV = 3;
  labelled.outVLabel.emplace("b", heap());
  EXPECT_EQ(wire(Value::makeEdge(std::move(labelled))),
            "09 03 00 00 00 00 00 00 00 01 05 00 00 00 01 6b "
            "03 00 00 00 00 00 00 00 02 05 00 00 00 01 61 "
            "03 00 00 00 00 00 00 00 03 05 00 00 00 01 62 07 00 00 00 00");
}

TEST(WireValue, Paths) {
  // A path is 0a and then two lists of equal length here: one label list per object, and the
  // objects. An object without labels still gets an empty list, 06 with count 0.
  PathValue path(heap());
  path.labels.emplace_back();
  path.labels.emplace_back();
  path.objects.push_back(Value::makeInt(1));
  path.objects.push_back(text("x"));
  EXPECT_EQ(wire(Value::makePath(std::move(path))),
            "0a 06 00 00 00 02 06 00 00 00 00 06 00 00 00 00 "
            "06 00 00 00 02 02 00 00 00 01 05 00 00 00 01 78");

  PathValue labelled(heap());
  // A null object is written as 00 and counted like the others.
  labelled.labels.emplace_back().push_back(ByteString("a", heap()));
  labelled.objects.push_back(Value());
  EXPECT_EQ(wire(Value::makePath(std::move(labelled))),
            "0a 06 00 00 00 01 06 00 00 00 01 05 00 00 00 01 61 06 00 00 00 01 00");
}

// Kinds without a wire type of their own keep their content instead of
// turning into null.
TEST(WireValue, SetsBulkSetsVertexPropertiesAndUuidsKeepTheirContent) {
  // A set is written with the list type byte 06, so a reader cannot tell it from a list.
  ValueList members(heap());
  members.push_back(Value::makeInt(1));
  members.push_back(Value::makeInt(2));
  members.push_back(Value::makeInt(3));
  EXPECT_EQ(wire(Value::makeSet(std::move(members))),
            "06 00 00 00 03 02 00 00 00 01 02 00 00 00 02 02 00 00 00 03");

  // A bulk set is unrolled into a list: "a" with count 2 appears twice, 9 with count 0 not at all
  // and true once. The list's count is therefore the sum 2 + 0 + 1 = 3, which here happens to
  // equal the number of entries.
  BulkSetValue bulk(heap());
  bulk.push_back(BulkSetEntry{text("a"), 2});
  bulk.push_back(BulkSetEntry{Value::makeInt(9), 0});
  bulk.push_back(BulkSetEntry{Value::makeBoolean(true), 1});
  EXPECT_EQ(wire(Value::makeBulkSet(std::move(bulk))),
            "06 00 00 00 03 05 00 00 00 01 61 05 00 00 00 01 61 01 01");

  // A vertex property becomes a map with the two entries "key" and "value"; its element id, the
  // label "p" and the owner are not written.
  EXPECT_EQ(wire(Value::makeVertexProperty(
                VertexPropertyValue{ByteString("n", heap()), Value::makeInt(4), 1, ByteString("p", heap()), Value()}, heap())),
            "07 00 00 00 02 05 00 00 00 03 6b 65 79 05 00 00 00 01 6e "
            "05 00 00 00 05 76 61 6c 75 65 02 00 00 00 04");

  Uuid uuid{0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3, 0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};
  std::string buffer;
  ASSERT_TRUE(encodeWireValue(buffer, Value::makeUuid(uuid, heap())));
  // The prefix holds zero bytes, so its length of 5 is given explicitly; without it the string
  // would end after 05. 0x24 is 36, the length of the UUID's text with its hyphens.
  EXPECT_EQ(buffer, std::string("\x05\x00\x00\x00\x24", 5) + "123e4567-e89b-12d3-a456-426614174000");
}

TEST(WireValue, KindsWrittenAsNull) {
  for (const char* literal : {"gt(5)", "__.out()"}) EXPECT_EQ(wire(test::literal(literal)), "00") << literal;
  // A traverser's inner value is dropped along with its bulk: the int 1 inside does not reach the
  // wire.
  EXPECT_EQ(wire(Value::makeTraverser(TraverserValue{3, Value::makeInt(1)}, heap())), "00");
  SymbolicTerm term(heap());
  EXPECT_EQ(wire(Value::makeSymbolic(std::move(term))), "00");
}

TEST(WireValue, ABulkSetCountBeyondTheLengthFieldIsAnErrorNotAWrap) {
  BulkSetValue bulk(heap());
  // The counts add up to 0xFFFFFFFF + 1 = 2^32, one more than a four-byte count can hold; cut to
  // 32 bits it would read 0.
  bulk.push_back(BulkSetEntry{Value::makeInt(1), 0xFFFFFFFFull});
  bulk.push_back(BulkSetEntry{Value::makeInt(2), 1});
  std::string buffer = "x";
  auto encoded = encodeWireValue(buffer, Value::makeBulkSet(std::move(bulk)));
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error(), Error::ValueTooLong);
  // On this error the buffer still holds just what it had before the call.
  EXPECT_EQ(buffer, "x");

  BulkSetValue huge(heap());
  // One entry alone can pass the limit too. The low 32 bits of 2^40 are zero, so a truncated count
  // would look like an empty list.
  huge.push_back(BulkSetEntry{Value::makeInt(1), 1ull << 40});
  encoded = encodeWireValue(buffer, Value::makeBulkSet(std::move(huge)));
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error(), Error::ValueTooLong);
}

TEST(WireValue, AppendsAndEncodesNestedValuesCompletely) {
  // The byte already in the buffer must stay in front, which shows that the encoder appends rather
  // than replaces.
  std::string buffer = "\xAA";
  ASSERT_TRUE(encodeWireValue(buffer, test::literal("[[1], ['k':[2.5]]]")));
  EXPECT_EQ(hex(buffer),
            "aa 06 00 00 00 02 06 00 00 00 01 02 00 00 00 01 "
            "07 00 00 00 01 05 00 00 00 01 6b 06 00 00 00 01 04 40 04 00 00 00 00 00 00");
}

}  // namespace
}  // namespace ostrel
