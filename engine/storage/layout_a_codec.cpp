/*
 * Converts property values and edge records to the bytes layout A keeps, and back. A value has two
 * forms: encodeStoredValueA writes the stored one, and serializeValueA writes the index one, which
 * falls back to the stored form for everything but numbers. Integers and ids carry no type byte,
 * so decodeStoredValueA decides by first byte and length, and storedStringBytesA runs the same
 * tests in the same order; a rule changed in one has to change in the other. The value encoders
 * append to the caller's buffer and never clear it.
 */
#include "engine/storage/layout_a_codec.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "engine/base/endian.h"

namespace ostrel {

// A null appends nothing, so its row has an empty value, which decodeStoredValueA turns back into
// null.
void encodeStoredValueA(std::string& out, const PropertyValue& value) {
  switch (value.tag()) {
    case PropertyTag::null_val: return;
    case PropertyTag::string:
      out.push_back(static_cast<char>(kStringByteA));
      out.append(value.bytes());
      return;
    case PropertyTag::integer:
    // Negative numbers go out in two's complement: -1 is eight 0xFF bytes and would sort after
    // every positive number, so these bytes cannot serve as the index form.
    case PropertyTag::long_: appendBig(out, static_cast<std::uint64_t>(value.asInteger())); return;
    case PropertyTag::float_:
    case PropertyTag::double_:
      out.push_back(static_cast<char>(kRealByteA));
      appendBig(out, std::bit_cast<std::uint64_t>(value.asReal()));
      return;
    case PropertyTag::boolean:
      out.push_back(static_cast<char>(kBooleanByteA));
      out.push_back(value.asBoolean() ? 1 : 0);
      return;
    case PropertyTag::vertex_id:
    case PropertyTag::edge_id: appendBig(out, value.asId()); return;
    case PropertyTag::symbolic:
      out.push_back(static_cast<char>(kSymbolicByteA));
      out.append(value.bytes());
      return;
  }
}

PropertyValue decodeStoredValueA(std::string_view bytes, std::pmr::memory_resource* memory) {
  const std::size_t n = bytes.size();
  if (n == 0) return PropertyValue::null();
  const auto first = static_cast<std::uint8_t>(bytes[0]);
  // No length test here: a lone 0x01 is the empty string and must be caught before the one-byte
  // boolean rule below.
  if (first == kStringByteA) return PropertyValue::string(bytes.substr(1), memory);
  // The second byte has to be 0 or 1; the bytes 04 05 pass through every later test and come back
  // as a two-byte string.
  if (n == 2 && first == kBooleanByteA && static_cast<std::uint8_t>(bytes[1]) <= 1) {
    return PropertyValue::boolean(bytes[1] == 1);
  }
  if (first == kSymbolicByteA && n > 1) return PropertyValue::symbolic(bytes.substr(1), memory);
  if (n == 9 && first == kRealByteA) {
    return PropertyValue::floatValue(std::bit_cast<double>(loadBig<std::uint64_t>(bytes.data() + 1)));
  }
  if (n == 1) return PropertyValue::boolean(first != 0);
  if (n == 8) return PropertyValue::integer(static_cast<std::int64_t>(loadBig<std::uint64_t>(bytes.data())));
  return PropertyValue::string(bytes, memory);
}

std::optional<std::string_view> storedStringBytesA(std::string_view stored) noexcept {
  const std::size_t n = stored.size();
  if (n == 0) return std::nullopt;
  const auto first = static_cast<std::uint8_t>(stored[0]);
  if (first == kStringByteA) return stored.substr(1);
  if (n == 2 && first == kBooleanByteA && static_cast<std::uint8_t>(stored[1]) <= 1) return std::nullopt;
  if (first == kSymbolicByteA && n > 1) return std::nullopt;
  if (n == 9 && first == kRealByteA) return std::nullopt;
  // decodeStoredValueA reads what is left of these lengths as a boolean or an integer, even if the
  // bytes spell text.
  if (n == 1 || n == 8) return std::nullopt;
  return stored;
}

void writeSortableNumberA(std::string& out, double number) {
  if (number == 0.0) number = 0.0;  // -0.0 sorts as +0.0
  auto bits = std::bit_cast<std::uint64_t>(number);
  // For example, -2.0 (C000000000000000) becomes 3FFFFFFFFFFFFFFF, -1.0 (BFF0000000000000) becomes
  // 400FFFFFFFFFFFFF and 1.0 (3FF0000000000000) becomes BFF0000000000000, so plain byte order
  // gives -2, -1, 1.
  bits = (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
  appendBig(out, bits);
}

void serializeValueA(std::string& out, const PropertyValue& value) {
  switch (value.tag()) {
    case PropertyTag::integer:
    case PropertyTag::long_:
      out.push_back(static_cast<char>(kNumberIndexByteA));
      // Whole numbers past 2^53 can round to the same double: 9007199254740992 and
      // 9007199254740993 share one index form.
      writeSortableNumberA(out, static_cast<double>(value.asInteger()));
      return;
    case PropertyTag::float_:
    case PropertyTag::double_:
      out.push_back(static_cast<char>(kNumberIndexByteA));
      writeSortableNumberA(out, value.asReal());
      return;
    default: encodeStoredValueA(out, value); return;
  }
}

// Has to agree with the first byte serializeValueA writes; ids have none because their index form
// is eight bare bytes.
std::optional<std::uint8_t> indexTypeByteA(const PropertyValue& value) noexcept {
  switch (value.tag()) {
    case PropertyTag::string: return kStringByteA;
    case PropertyTag::integer:
    case PropertyTag::long_:
    case PropertyTag::float_:
    case PropertyTag::double_: return kNumberIndexByteA;
    case PropertyTag::boolean: return kBooleanByteA;
    case PropertyTag::symbolic: return kSymbolicByteA;
    default: return std::nullopt;
  }
}

bool propertyValuesEqualA(const PropertyValue& stored, const PropertyValue& incoming) noexcept {
  switch (stored.tag()) {
    case PropertyTag::null_val: return incoming.tag() == PropertyTag::null_val;
    case PropertyTag::string:
    case PropertyTag::symbolic: return incoming.tag() == stored.tag() && incoming.bytes() == stored.bytes();
    case PropertyTag::boolean:
      return incoming.tag() == PropertyTag::boolean && incoming.asBoolean() == stored.asBoolean();
    case PropertyTag::integer:
    case PropertyTag::long_: return incoming.isWholeNumber() && incoming.asInteger() == stored.asInteger();
    case PropertyTag::float_:
    case PropertyTag::double_: return incoming.isReal() && incoming.asReal() == stored.asReal();
    case PropertyTag::vertex_id:
    case PropertyTag::edge_id: return incoming.isId() && incoming.asId() == stored.asId();
  }
  return false;
}

std::string describePropertyValueA(const PropertyValue& value) {
  std::string payload;
  switch (value.tag()) {
    case PropertyTag::null_val: payload = "void"; break;
    case PropertyTag::string:
    case PropertyTag::symbolic: {
      payload = "{ ";
      bool first = true;
      // As unsigned char, a byte prints as its number, so 0xC3 gives 195 and not a character.
      for (unsigned char c : value.bytes()) {
        if (!first) payload += ", ";
        payload += fmt::format("{}", c);
        first = false;
      }
      payload += " }";
      break;
    }
    case PropertyTag::integer:
    case PropertyTag::long_: payload = fmt::format("{}", value.asInteger()); break;
    case PropertyTag::float_:
    case PropertyTag::double_: payload = fmt::format("{}", value.asReal()); break;
    case PropertyTag::boolean: payload = value.asBoolean() ? "true" : "false"; break;
    case PropertyTag::vertex_id:
    case PropertyTag::edge_id: payload = fmt::format("{}", value.asId()); break;
  }
  return fmt::format(".{{ .{} = {} }}", propertyValueTypeName(value.tag()), payload);
}

std::optional<EdgeRecord> decodeEdgeRecordA(std::string_view record) noexcept {
  if (record.size() < 16) return std::nullopt;
  EdgeRecord decoded;
  decoded.id = loadBig<std::uint64_t>(record.data());
  if (record.size() >= 25) {
    std::memcpy(&decoded.weight, record.data() + 8, 8);
    std::memcpy(&decoded.timestamp, record.data() + 16, 8);
    decoded.hasProperties = record[24] != 0;
  } else {
    // Records of 16 to 24 bytes land here; timestamp and hasProperties keep the values a fresh
    // EdgeRecord starts with.
    decoded.weight = std::bit_cast<double>(loadBig<std::uint64_t>(record.data() + 8));
  }
  return decoded;
}

std::string encodeEdgeRecordA(const EdgeRecord& record) {
  std::string bytes(25, '\0');
  storeBig(bytes.data(), record.id);
  std::memcpy(bytes.data() + 8, &record.weight, 8);
  std::memcpy(bytes.data() + 16, &record.timestamp, 8);
  bytes[24] = record.hasProperties ? 1 : 0;
  return bytes;
}

}  // namespace ostrel
