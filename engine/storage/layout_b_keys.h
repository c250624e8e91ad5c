#pragma once
// Layout B's identifiers and key shapes.
//
// Vertex and edge ids: bits 62..48 the label's dictionary id (1..32767; bit
// 63 is always 0), bits 47..0 a counter shared by all labels of the kind
// (1..2^48-1). Keys hold ids as 8 bytes big-endian, so the elements of one
// label are one contiguous key range, in creation order.
//
// Adjacency key ("b_link_tbl"), 25 bytes, two per edge (one under each end):
//   this vertex (8) | direction 1 out, 2 in (1) | edge label id (2) |
//   other vertex (8) | edge counter (6)
// The value is empty, the edge weight as a little-endian double (8 bytes),
// or that double and a marker byte 1 (9 bytes): the edge's "weight"
// property row then holds exactly this real number, and a reader may take
// the weight from here instead. An 8-byte copy may differ from the row (a
// weight since set to text, or kept as a whole number) and is never
// trusted for it.
//
// Property row ("b_vp_tbl"/"b_ep_tbl"): element id (8) | key id (2).

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/base/endian.h"
#include "engine/storage/element_iterator.h"

namespace ostrel {

inline constexpr std::uint16_t kMaxLayoutBNameId = 0x7FFF;       // ids run 1..32767
inline constexpr std::uint64_t kMaxLayoutBCounter = 0xFFFFFFFFFFFF;  // 2^48 - 1
inline constexpr std::uint8_t kAdjacencyOut = 1;
inline constexpr std::uint8_t kAdjacencyIn = 2;
inline constexpr std::size_t kAdjacencyKeyBytes = 25;
inline constexpr std::size_t kPropertyRowKeyBytes = 10;
inline constexpr std::size_t kAdjacencyWeightBytes = 8;
inline constexpr std::size_t kAdjacencyMarkedWeightBytes = 9;
inline constexpr char kAdjacencyWeightIsProperty = 1;

inline constexpr std::uint16_t labelIdOf(std::uint64_t id) noexcept {
  return static_cast<std::uint16_t>((id >> 48) & 0x7FFF);
}
inline constexpr std::uint64_t counterOf(std::uint64_t id) noexcept { return id & kMaxLayoutBCounter; }
inline constexpr std::uint64_t makeElementId(std::uint16_t labelId, std::uint64_t counter) noexcept {
  return (std::uint64_t{labelId} << 48) | counter;
}

struct IdKey {
  std::array<char, 8> bytes;
  explicit IdKey(std::uint64_t id) noexcept { storeBig(bytes.data(), id); }
  std::string_view view() const noexcept { return {bytes.data(), bytes.size()}; }
};

struct AdjacencyKey {
  std::array<char, kAdjacencyKeyBytes> bytes;
  AdjacencyKey(VertexId self, std::uint8_t direction, std::uint16_t labelId, VertexId other,
               std::uint64_t counter) noexcept {
    storeBig(bytes.data(), self);
    bytes[8] = static_cast<char>(direction);
    storeBig(bytes.data() + 9, labelId);
    storeBig(bytes.data() + 11, other);
    char counterBytes[8];
    storeBig(counterBytes, counter);
    std::memcpy(bytes.data() + 19, counterBytes + 2, 6);
  }
  std::string_view view() const noexcept { return {bytes.data(), bytes.size()}; }
};

struct PropertyRowKey {
  std::array<char, kPropertyRowKeyBytes> bytes;
  PropertyRowKey(std::uint64_t element, std::uint16_t keyId) noexcept {
    storeBig(bytes.data(), element);
    storeBig(bytes.data() + 8, keyId);
  }
  std::string_view view() const noexcept { return {bytes.data(), bytes.size()}; }
};

// The value of an adjacency row holding `weight`, marked when the edge's
// "weight" property row holds exactly that real number.
struct AdjacencyWeightValue {
  std::array<char, kAdjacencyMarkedWeightBytes> bytes;
  bool isProperty;
  AdjacencyWeightValue(double weight, bool marked) noexcept : isProperty(marked) {
    storeLittle(bytes.data(), std::bit_cast<std::uint64_t>(weight));
    bytes[kAdjacencyWeightBytes] = kAdjacencyWeightIsProperty;
  }
  std::string_view view() const noexcept {
    return {bytes.data(), isProperty ? kAdjacencyMarkedWeightBytes : kAdjacencyWeightBytes};
  }
};

// Whether an adjacency row's value is a marked weight (the property's own).
inline bool adjacencyWeightIsProperty(const char* value, std::size_t size) noexcept {
  return size == kAdjacencyMarkedWeightBytes && value[kAdjacencyWeightBytes] == kAdjacencyWeightIsProperty;
}

// The 6-byte big-endian counter at `bytes`. Two whole loads: assembling the
// bytes in a stack word first stalls store forwarding on every adjacency step.
inline std::uint64_t loadCounter48(const char* bytes) noexcept {
  return (std::uint64_t{loadBig<std::uint32_t>(bytes)} << 16) | loadBig<std::uint16_t>(bytes + 4);
}

}  // namespace ostrel
