#pragma once
// Moving values between the query's Value and the store's property values.
//
// Stored strings may begin with the 4-byte header 01 00 00 00 (the
// little-endian number 1) in front of the text; every string handed on as a
// Value has it removed, so no result carries it.

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/query/value.h"
#include "engine/storage/property_value.h"

namespace ostrel {

// The stored form of a Value: int and long as integer, string (its bytes
// copied with `allocator`), vertex as vertex_id, edge as edge_id, boolean,
// double; every other kind as null_val. Throws std::bad_alloc.
PropertyValue toPropertyValue(const Value& value, PropertyValue::allocator_type allocator = {});

// A Value that owns a copy of the stored payload: strings without their
// header; integer, long, vertex_id and edge_id as long; float and double as
// double; symbolic bytes as a string, unchanged. Fails only with
// OutOfMemory.
Result<Value> fromPropertyValue(const PropertyValue& stored, std::pmr::memory_resource* resource);

inline constexpr std::string_view kStoredStringHeader{"\x01\x00\x00\x00", 4};

// The bytes without the stored string header when they begin with it.
inline std::string_view stripStringHeader(std::string_view stored) noexcept {
  return stored.starts_with(kStoredStringHeader) ? stored.substr(kStoredStringHeader.size()) : stored;
}

// The text form of a stored value (format() of raw properties): "null";
// strings without their header; integer and long in signed decimal; float
// and double as in valueToText; "true"/"false"; vertex and edge ids in
// unsigned decimal without "v" or "e"; symbolic bytes unchanged. Fails only
// with OutOfMemory.
Result<std::pmr::string> propertyValueToText(std::pmr::memory_resource* resource, const PropertyValue& stored);

// A stored value against a query Value: null only to null; strings by
// bytes with the stored header dropped on both sides; whole numbers to an
// int or long of the same number or a double equal to it; floats and
// doubles to any number equal as a double (NaN equals nothing); booleans
// by truth; symbolic bytes to a symbolic Value whose encoding has exactly
// those bytes; vertex and edge ids to nothing.
bool propertyValueEquals(const PropertyValue& stored, const Value& value) noexcept;

// A stored value as the number the interpreter's aggregates (sum, mean,
// max, min) see after values(k) turned it into a Value: whole numbers
// (integer and long) and edge ids become a long, floats and doubles a
// double. Strings, booleans, nulls, symbolic terms and vertex ids (which
// become vertices) are no numbers.
std::optional<double> aggregatedNumber(const PropertyValue& stored) noexcept;

}  // namespace ostrel
