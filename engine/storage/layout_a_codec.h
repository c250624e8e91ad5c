#pragma once
// Layout A's two byte forms of a property value, kept exactly as older
// engines wrote them, ambiguities included (an 8-byte whole number whose
// first byte is 0x01 reads back as a string; ids read back as integers).
//
// Stored form (the value of a 'v' or "ep" property row):
//   null       nothing
//   string     0x01, the bytes
//   integer    8 bytes big-endian, no type byte (long and ids alike)
//   real       0x03, the double's bits big-endian
//   boolean    0x04, 0x00 or 0x01
//   symbolic   0x1E, the term bytes
// Read back by first byte b and length n, first rule that fits:
//   n = 0 null; b = 0x01 string; n = 2, b = 0x04, second byte 0/1 boolean;
//   b = 0x1E, n > 1 symbolic; n = 9, b = 0x03 real; n = 1 boolean (byte != 0);
//   n = 8 integer; anything else a string of all n bytes.
//
// Index form (inside an index row), so that rows of one key sort by value:
// every number is 0x02 and the sortable bits of its double (integer 5 and
// double 5.0 share one form, -0.0 is +0.0); the other kinds as stored.
//
// Every function here is pure.

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/storage/element_iterator.h"
#include "engine/storage/graph_store.h"
#include "engine/storage/property_value.h"

namespace ostrel {

// The index form is at most this long; a longer one gets no index row.
inline constexpr std::size_t kMaxIndexFormBytesA = 256;

// Type bytes of both forms.
inline constexpr std::uint8_t kStringByteA = 0x01;
inline constexpr std::uint8_t kNumberIndexByteA = 0x02;
inline constexpr std::uint8_t kRealByteA = 0x03;
inline constexpr std::uint8_t kBooleanByteA = 0x04;
inline constexpr std::uint8_t kSymbolicByteA = 0x1E;

// Appends the stored form.
void encodeStoredValueA(std::string& out, const PropertyValue& value);
// Reads a stored form; string and term bytes are built with `memory`.
// Every byte string reads as some value.
PropertyValue decodeStoredValueA(std::string_view bytes, std::pmr::memory_resource* memory);

// Appends the index form.
void serializeValueA(std::string& out, const PropertyValue& value);
// Appends 8 bytes that sort as the doubles do: -0.0 as +0.0, negatives with
// every bit inverted, the rest with the sign bit set, big-endian.
void writeSortableNumberA(std::string& out, double number);
// The first byte of the value's index form, or none for the kinds that
// have no type byte (null, ids).
std::optional<std::uint8_t> indexTypeByteA(const PropertyValue& value) noexcept;

// Whether a write of `incoming` over `stored` changes nothing: same class
// (null; string; symbolic; boolean; integer/long; float/double; ids) and
// equal within it. NaN equals nothing, -0.0 equals 0.0. Integers never
// equal reals.
bool propertyValuesEqualA(const PropertyValue& stored, const PropertyValue& incoming) noexcept;

// The string bytes a stored form holds when it reads back as a string, else
// none (the exact rules of decodeStoredValueA, without building a value).
std::optional<std::string_view> storedStringBytesA(std::string_view stored) noexcept;

// A value as the store's log lines print it: ".{ .string = { 97, 98 } }",
// ".{ .integer = 5 }", ".{ .null_val = void }".
std::string describePropertyValueA(const PropertyValue& value);

// An edge record (the value of an 'e' key): 25 bytes or more hold the id
// big-endian, then weight and timestamp in host byte order and the flag;
// the older 16-byte form holds the id and the weight big-endian. Shorter
// records read as none.
std::optional<EdgeRecord> decodeEdgeRecordA(std::string_view record) noexcept;
// The 25-byte form.
std::string encodeEdgeRecordA(const EdgeRecord& record);

}  // namespace ostrel
