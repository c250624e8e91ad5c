#pragma once
// Layout B's two byte forms of a property value, and its index rows.
//
// Stored form (the value of a property row), one type byte and a payload:
//   0 null | 1 false | 2 true
//   3 whole number: 8 bytes big-endian with the sign bit flipped
//   4 real: 8 bytes, order-preserving double (see below), -0.0 kept
//   5 string bytes | 6 vertex or edge id, 8 bytes big-endian | 7 symbolic term bytes
//
// Index form (the value part of an index row), built so that plain byte
// order sorts rows by value:
//   0 null | 1 false | 2 true
//   3 every number, as a double: the bit pattern with -0.0 replaced by +0.0,
//     sign bit flipped when clear, all bits flipped when set; big-endian
//     (so integer 5 and double 5.0 share one form; beyond 2^53 forms merge)
//   5 string bytes, cut to capacity - 1 | 6 id, big-endian | 7 term bytes, cut
//
// Index row (key of "b_v_idx"/"b_e_idx", empty value): label id u16 BE,
// property key id u16 BE, index form with capacity 501 (at most 500 payload
// bytes), element counter 6 bytes BE; at most 511 bytes (LMDB's key limit).
//
// Every function here is pure: bytes and values only, no table.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>

#include "engine/base/endian.h"
#include "engine/base/error.h"
#include "engine/storage/property_value.h"

namespace ostrel {

inline constexpr std::size_t kIndexValueCapacity = 501;
inline constexpr std::size_t kMaxIndexKeyBytes = 511;
// A buffer large enough for any index form (with the longest payload).
inline constexpr std::size_t kIndexFormBufferBytes = 512;

// Writes the index form into `buffer` (capacity = its size, at least 9);
// the length written.
std::size_t encodeIndexValue(const PropertyValue& value, std::span<char> buffer) noexcept;

// Writes the stored form; string and symbolic bytes are cut to capacity - 1.
// BufferTooSmall for an empty buffer, or one under 9 bytes for a fixed-width
// kind.
Result<std::size_t> encodeStoredValue(const PropertyValue& value, std::span<char> buffer) noexcept;

// The bytes the stored form of `value` needs, uncut.
std::size_t storedValueSize(const PropertyValue& value) noexcept;

// Writes an index row into `buffer`; its length.
std::size_t buildIndexKey(std::uint16_t labelId, std::uint16_t keyId, const PropertyValue& value,
                          std::uint64_t counter, std::span<char, kMaxIndexKeyBytes> buffer) noexcept;

// Reads a stored form. None for an empty value and for a whole number, real
// or id shorter than 9 bytes; string and symbolic bytes are copied with
// `memory`. A type byte above 7 is MalformedValue. Whole numbers come back as
// integer, reals as float, ids as vertex_id.
Result<std::optional<PropertyValue>> decodeIndexValue(std::string_view bytes, std::pmr::memory_resource* memory);

struct PropertyOrder {
  enum Code : std::uint8_t { gt = 0, lt = 1, eq = 2 };
  Code order = eq;
  bool comparable = false;
};

// Orders a against b: null with null equal; numbers of any tags by exact
// numeric value (NaN not comparable); strings, and symbolic terms, bytewise
// (a proper prefix is lower); booleans false first; ids of either tag as
// unsigned numbers. Every other pairing is not comparable.
PropertyOrder comparePropertyValues(const PropertyValue& a, const PropertyValue& b) noexcept;

// The order-preserving 64-bit image of a double (no -0.0 replacement), and back.
std::uint64_t orderedDoubleBits(double value) noexcept;
double doubleFromOrderedBits(std::uint64_t bits) noexcept;

// The whole number a stored form holds, as decodeIndexValue reads it; none
// for any other form. The common row of a column walk, read inline.
inline std::optional<std::int64_t> storedWholeNumber(std::string_view bytes) noexcept {
  constexpr std::uint8_t kStoredWhole = 3;
  if (bytes.size() < 9 || static_cast<std::uint8_t>(bytes[0]) != kStoredWhole) return std::nullopt;
  return std::bit_cast<std::int64_t>(loadBig<std::uint64_t>(bytes.data() + 1) ^ (std::uint64_t{1} << 63));
}

// The same for a real, which decodeIndexValue reads as a float.
inline std::optional<double> storedRealNumber(std::string_view bytes) noexcept {
  constexpr std::uint8_t kStoredReal = 4;
  if (bytes.size() < 9 || static_cast<std::uint8_t>(bytes[0]) != kStoredReal) return std::nullopt;
  return doubleFromOrderedBits(loadBig<std::uint64_t>(bytes.data() + 1));
}

}  // namespace ostrel
