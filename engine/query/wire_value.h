#pragma once
// WireValue: the typed, big-endian encoding of one result Value, the body of
// every OSTR value frame. One type byte, then a payload the type fixes;
// lengths and counts are unsigned 32-bit; nested values are complete
// WireValues.
//
//   0 null        nothing
//   1 boolean     1 byte, 0 or 1
//   2 int         4 bytes, signed
//   3 long        8 bytes, signed
//   4 double      8 bytes, the IEEE 754 bit pattern
//   5 string      u32 byte length, the bytes
//   6 list        u32 count, the elements
//   7 map         u32 count, per entry a string key and the value (a key
//                 of another kind as the text that names it in JSON)
//   8 vertex      long id, string label, map properties
//   9 edge        long id, string label, long in-vertex id, in-vertex label
//                 (string, or null when absent), long out-vertex id,
//                 out-vertex label likewise, map properties
//  10 path        a list of label lists (lists of strings), then a list of
//                 the objects
//
// Kinds without a type of their own: a set is written as a list; a bulk set
// as a list of its elements, each repeated by its count; a vertex property
// as the map {"key": key, "value": value}, the shape the JSON writer gives
// it; a uuid as its text (8-4-4-4-12 lowercase hex). bytecode, symbolic,
// predicate and traverser are written as null.

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/query/value.h"

namespace ostrel {

enum class WireType : std::uint8_t {
  null = 0,
  boolean = 1,
  int_ = 2,
  long_ = 3,
  double_ = 4,
  string = 5,
  list = 6,
  map = 7,
  vertex = 8,
  edge = 9,
  path = 10,
};

// Appends the encoding of `value` to `buffer`. Fails with ValueTooLong when
// a string, a container or a bulk set's total count does not fit the u32
// length field (never wrapping it), and with OutOfMemory; the bytes already
// appended stay in the buffer for the caller to discard.
Result<void> encodeWireValue(std::string& buffer, const Value& value);

// Levels of nested lists, maps, vertices, edges and paths a decoded value
// may have; the decoder recurses once per level, and the bytes come from
// another machine.
inline constexpr std::size_t kMaxWireNestingDepth = 512;

// Reads one value from the front of `bytes`, which then holds what follows
// it, into `resource`. A vertex's id comes back as its u64 bit pattern, an
// edge with weight 1.0 and no timestamp, a map with its key order. Fails
// with EndOfStream when the bytes run out, InvalidType for a type byte
// above 10 or a map key that is not a string, MalformedBinary for a
// vertex, edge or path part of the wrong kind and for nesting deeper than
// kMaxWireNestingDepth, OutOfMemory. `bytes` is unspecified after a
// failure.
Result<Value> decodeWireValue(std::string_view& bytes, std::pmr::memory_resource* resource);

}  // namespace ostrel
