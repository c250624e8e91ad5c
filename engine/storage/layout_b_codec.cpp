/*
 * Turns property values into bytes and back, and orders two values in memory. typeOf picks a type
 * byte, then putWord or putBytes writes it with a fixed 8-byte word or a string payload that may
 * be cut. Index rows and stored rows share these writers but encode numbers differently: the index
 * form turns each number into an order-preserving double, while the stored form keeps whole
 * numbers and reals apart so that decodeIndexValue can restore them. The functions share no
 * mutable state and need no call order, but writer and reader must agree on the type bytes and bit
 * flips.
 */
#include "engine/storage/layout_b_codec.h"

#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>

#include "engine/base/endian.h"

namespace ostrel {
namespace {

constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

// These numbers are written into rows, and the header's inline readers repeat 3 and 4 as their own
// constants, so renumbering breaks both existing rows and those readers.
enum StoredType : std::uint8_t {
  kNull = 0,
  kFalse = 1,
  kTrue = 2,
  kWhole = 3,
  kReal = 4,
  kString = 5,
  kId = 6,
  kSymbolic = 7,
};

// The index form's type byte for numbers; its other type bytes equal the
// stored form's.
constexpr std::uint8_t kIndexNumber = 3;

// Needs 9 bytes of room and does not check; encodeStoredValue tests the size before calling, and
// encodeIndexValue makes it a precondition.
std::size_t putWord(std::uint8_t type, std::uint64_t word, std::span<char> buffer) noexcept {
  buffer[0] = static_cast<char>(type);
  storeBig(buffer.data() + 1, word);
  return 9;
}

// The buffer must not be empty, or size() - 1 wraps around. A longer payload is cut silently, so
// in an index row two strings that share their first 500 bytes get the same value part.
std::size_t putBytes(std::uint8_t type, std::string_view bytes, std::span<char> buffer) noexcept {
  std::size_t n = std::min(bytes.size(), buffer.size() - 1);
  buffer[0] = static_cast<char>(type);
  if (n > 0) std::memcpy(buffer.data() + 1, bytes.data(), n);
  return 1 + n;
}

std::uint8_t typeOf(const PropertyValue& value) noexcept {
  switch (value.tag()) {
    case PropertyTag::null_val: return kNull;
    case PropertyTag::boolean: return value.asBoolean() ? kTrue : kFalse;
    case PropertyTag::integer:
    case PropertyTag::long_: return kWhole;
    case PropertyTag::float_:
    case PropertyTag::double_: return kReal;
    case PropertyTag::string: return kString;
    case PropertyTag::vertex_id:
    case PropertyTag::edge_id: return kId;
    case PropertyTag::symbolic: return kSymbolic;
  }
  return kNull;
}

// Compares a whole number with a double exactly; the double is not NaN.
PropertyOrder::Code compareWholeWithReal(std::int64_t whole, double real) noexcept {
  constexpr double kTwo63 = 9223372036854775808.0;
  // Both range checks must come before the cast, which is undefined for a double outside int64.
  // They also settle the infinities. -2^63 itself is representable and passes through.
  if (real >= kTwo63) return PropertyOrder::lt;
  if (real < -kTwo63) return PropertyOrder::gt;
  double truncated = std::trunc(real);
  auto truncatedWhole = static_cast<std::int64_t>(truncated);
  if (whole < truncatedWhole) return PropertyOrder::lt;
  if (whole > truncatedWhole) return PropertyOrder::gt;
  // The whole parts are equal here, so the fraction decides: 5 against 5.5 leaves 0.5 and gives
  // lt, while -5 against -5.5 leaves -0.5 and gives gt.
  double fraction = real - truncated;
  if (fraction > 0) return PropertyOrder::lt;
  if (fraction < 0) return PropertyOrder::gt;
  return PropertyOrder::eq;
}

// Uses only operator<, so a NaN would come out as eq; callers must rule NaN out first.
template <class T>
PropertyOrder::Code compareOrdered(const T& a, const T& b) noexcept {
  return a < b ? PropertyOrder::lt : (b < a ? PropertyOrder::gt : PropertyOrder::eq);
}

}  // namespace

// Negative doubles grow in magnitude as their bits grow, so flipping every bit reverses them and
// puts them below the positives. -2.0 becomes 0x3FFFFFFFFFFFFFFF, -1.0 becomes 0x400FFFFFFFFFFFFF
// and 1.0 becomes 0xBFF0000000000000.
std::uint64_t orderedDoubleBits(double value) noexcept {
  auto bits = std::bit_cast<std::uint64_t>(value);
  return (bits & kSignBit) == 0 ? bits ^ kSignBit : ~bits;
}

// The test is the mirror of the encoder's: a set top bit in the image means the original was
// non-negative.
double doubleFromOrderedBits(std::uint64_t bits) noexcept {
  return std::bit_cast<double>((bits & kSignBit) != 0 ? bits ^ kSignBit : ~bits);
}

std::size_t encodeIndexValue(const PropertyValue& value, std::span<char> buffer) noexcept {
  assert(buffer.size() >= 9);
  switch (value.tag()) {
    case PropertyTag::integer:
    case PropertyTag::long_:
      // The cast rounds beyond 2^53: 9007199254740993 gets the same bytes as 9007199254740992, so
      // equal index bytes do not prove equal integers.
      return putWord(kIndexNumber, orderedDoubleBits(static_cast<double>(value.asInteger())), buffer);
    case PropertyTag::float_:
    case PropertyTag::double_: {
      double real = value.asReal();
      if (real == 0.0) real = 0.0;  // -0.0 sorts and matches as +0.0
      return putWord(kIndexNumber, orderedDoubleBits(real), buffer);
    }
    case PropertyTag::vertex_id:
    case PropertyTag::edge_id: return putWord(kId, value.asId(), buffer);
    case PropertyTag::string: return putBytes(kString, value.bytes(), buffer);
    case PropertyTag::symbolic: return putBytes(kSymbolic, value.bytes(), buffer);
    case PropertyTag::null_val:
    case PropertyTag::boolean: buffer[0] = static_cast<char>(typeOf(value)); return 1;
  }
  buffer[0] = static_cast<char>(kNull);
  return 1;
}

std::size_t storedValueSize(const PropertyValue& value) noexcept {
  switch (value.tag()) {
    case PropertyTag::null_val:
    case PropertyTag::boolean: return 1;
    case PropertyTag::string:
    case PropertyTag::symbolic: return 1 + value.bytes().size();
    default: return 9;
  }
}

// Success does not mean a string was kept whole; a buffer of storedValueSize bytes avoids the cut.
Result<std::size_t> encodeStoredValue(const PropertyValue& value, std::span<char> buffer) noexcept {
  if (buffer.empty()) return fail(Error::BufferTooSmall);
  std::uint8_t type = typeOf(value);
  switch (type) {
    case kWhole:
    case kReal:
    case kId:
      if (buffer.size() < 9) return fail(Error::BufferTooSmall);
      break;
    default: break;
  }
  switch (type) {
    // Flipping the sign bit makes unsigned byte order follow signed order: -1 becomes
    // 0x7FFFFFFFFFFFFFFF, just below 0 at 0x8000000000000000.
    case kWhole: return putWord(kWhole, std::bit_cast<std::uint64_t>(value.asInteger()) ^ kSignBit, buffer);
    case kReal: return putWord(kReal, orderedDoubleBits(value.asReal()), buffer);
    case kId: return putWord(kId, value.asId(), buffer);
    case kString:
    case kSymbolic: return putBytes(type, value.bytes(), buffer);
    default: buffer[0] = static_cast<char>(type); return 1;
  }
}

std::size_t buildIndexKey(std::uint16_t labelId, std::uint16_t keyId, const PropertyValue& value,
                          std::uint64_t counter, std::span<char, kMaxIndexKeyBytes> buffer) noexcept {
  storeBig(buffer.data(), labelId);
  storeBig(buffer.data() + 2, keyId);
  // Passing exactly 501 bytes bounds the row: 4 + 501 + 6 = 511. A short value is not padded, so
  // the string "abc" gives 4 + 4 + 6 = 14 bytes.
  std::size_t n = encodeIndexValue(value, std::span<char>(buffer.data() + 4, kIndexValueCapacity));
  char counterBytes[8];
  storeBig(counterBytes, counter);
  // Skips the two high bytes of the big-endian counter, so counters must stay below 2^48 to remain
  // distinct.
  std::memcpy(buffer.data() + 4 + n, counterBytes + 2, 6);
  return 4 + n + 6;
}

// Expects the stored form. An index form's type 3 carries double bits, which would be read here as
// an unrelated integer.
Result<std::optional<PropertyValue>> decodeIndexValue(std::string_view bytes, std::pmr::memory_resource* memory) {
  if (bytes.empty()) return std::nullopt;
  auto type = static_cast<std::uint8_t>(bytes[0]);
  std::string_view rest = bytes.substr(1);
  switch (type) {
    case kNull: return PropertyValue::null();
    case kFalse: return PropertyValue::boolean(false);
    case kTrue: return PropertyValue::boolean(true);
    case kWhole:
      if (rest.size() < 8) return std::nullopt;
      return PropertyValue::integer(std::bit_cast<std::int64_t>(loadBig<std::uint64_t>(rest.data()) ^ kSignBit));
    case kReal:
      if (rest.size() < 8) return std::nullopt;
      return PropertyValue::floatValue(doubleFromOrderedBits(loadBig<std::uint64_t>(rest.data())));
    case kId:
      if (rest.size() < 8) return std::nullopt;
      return PropertyValue::vertexId(loadBig<std::uint64_t>(rest.data()));
    case kString: return PropertyValue::string(rest, memory);
    case kSymbolic: return PropertyValue::symbolic(rest, memory);
    default:
      // A type byte no writer produces: a corrupt row, never a guess.
      return fail(Error::MalformedValue);
  }
}

PropertyOrder comparePropertyValues(const PropertyValue& a, const PropertyValue& b) noexcept {
  auto result = [](PropertyOrder::Code code) { return PropertyOrder{code, true}; };
  constexpr PropertyOrder kNotComparable{PropertyOrder::eq, false};

  if (a.isNumber() && b.isNumber()) {
    if (a.isWholeNumber() && b.isWholeNumber()) return result(compareOrdered(a.asInteger(), b.asInteger()));
    if (a.isReal() && b.isReal()) {
      if (std::isnan(a.asReal()) || std::isnan(b.asReal())) return kNotComparable;
      return result(compareOrdered(a.asReal(), b.asReal()));
    }
    if (a.isWholeNumber()) {
      if (std::isnan(b.asReal())) return kNotComparable;
      return result(compareWholeWithReal(a.asInteger(), b.asReal()));
    }
    if (std::isnan(a.asReal())) return kNotComparable;
    // The helper takes the whole number first, so the operands are swapped and lt and gt are
    // exchanged afterwards.
    PropertyOrder::Code reversed = compareWholeWithReal(b.asInteger(), a.asReal());
    return result(reversed == PropertyOrder::lt ? PropertyOrder::gt
                  : reversed == PropertyOrder::gt ? PropertyOrder::lt
                                                  : PropertyOrder::eq);
  }
  // Must precede the tag check, which would reject a vertex id paired with an edge id.
  if (a.isId() && b.isId()) return result(compareOrdered(a.asId(), b.asId()));
  if (a.tag() != b.tag()) return kNotComparable;
  switch (a.tag()) {
    case PropertyTag::null_val: return result(PropertyOrder::eq);
    case PropertyTag::boolean: return result(compareOrdered(a.asBoolean(), b.asBoolean()));
    case PropertyTag::string:
    case PropertyTag::symbolic: return result(compareOrdered(a.bytes(), b.bytes()));
    default: return kNotComparable;
  }
}

}  // namespace ostrel
