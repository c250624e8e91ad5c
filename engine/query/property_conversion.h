#pragma once
// Moving values between the query's Value and the store's property values.
//
// Stored strings may begin with the 4-byte header 01 00 00 00 (the
// little-endian number 1) in front of the text; every string handed on as a
// Value has it removed, so no result carries it.

#include <cstdint>
#include <memory_resource>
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

}  // namespace ostrel
