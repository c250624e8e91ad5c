#pragma once
// Moving values between the query's Value and the store's property values.
//
// StoredProperty is the query side's view of one stored property value: its
// kind (the stored type code) and a payload whose bytes are borrowed. The
// storage layer's own property value converts to and from it one to one.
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

namespace ostrel {

struct StoredProperty {
  // The stored type codes.
  enum class Kind : std::uint8_t {
    null_val = 0,
    string = 1,
    integer = 2,
    long_ = 3,
    float_ = 4,  // holds a 64-bit double, like double_
    double_ = 5,
    boolean = 6,
    vertex_id = 7,
    edge_id = 8,
    symbolic = 9,  // an encoded symbolic term
  };

  Kind kind = Kind::null_val;
  std::int64_t integer = 0;  // integer, long_
  double number = 0;  // float_, double_
  bool boolean = false;
  std::uint64_t id = 0;  // vertex_id, edge_id
  std::string_view bytes;  // string, symbolic; borrowed
};

// The stored form of a Value, borrowing its bytes (no allocation, no
// failure): int and long as integer, string, vertex as vertex_id, edge as
// edge_id, boolean, double; every other kind as null_val.
StoredProperty toPropertyValue(const Value& value) noexcept;

// A Value that owns a copy of the stored payload: strings without their
// header; integer, long, vertex_id and edge_id as long; float and double as
// double; symbolic bytes as a string, unchanged. Fails only with
// OutOfMemory.
Result<Value> fromPropertyValue(const StoredProperty& stored, std::pmr::memory_resource* resource);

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
Result<std::pmr::string> propertyValueToText(std::pmr::memory_resource* resource, const StoredProperty& stored);

}  // namespace ostrel
