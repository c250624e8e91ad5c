#pragma once
// The key shapes of layout A (the key list is in layout_a_store.h). Ids and
// counters are big-endian so that keys sort numerically.

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/endian.h"
#include "engine/base/error.h"
#include "engine/storage/element_iterator.h"

namespace ostrel {

// An edge label fills the 0x00-terminated field of the adjacency keys, so
// it is shorter than 256 bytes; the longest adjacency key is 26 + 255 + 1.
inline constexpr std::size_t kMaxEdgeLabelBytesA = 255;
inline constexpr std::size_t kMaxAdjacencyKeyBytesA = 282;
inline constexpr std::size_t kAdjacencyFixedBytesA = 26;  // 'e' key without its label
inline constexpr std::size_t kLabelIndexKeyBytesA = 12;
inline constexpr std::size_t kEdgeLabelEntryBytesA = 24;
inline constexpr std::uint32_t kMaxLabelIdA = 0xFFFFFF;

inline constexpr std::string_view kVertexBlobPrefixA = "vb";
inline constexpr std::string_view kEdgePropertyPrefixA = "ep";
inline constexpr std::string_view kNextVertexIdKeyA = "_meta:next_vertex_id";
inline constexpr std::string_view kNextEdgeIdKeyA = "_meta:next_edge_id";
inline constexpr std::string_view kNextLabelIdKeyA = "_meta:next_label_id";
inline constexpr std::string_view kVertexCountKeyA = "_meta:vertex_count";
inline constexpr std::string_view kEdgeCountKeyA = "_meta:edge_count";
inline constexpr std::string_view kLabelCountPrefixA = "_meta:lc:";
inline constexpr std::string_view kWalAppliedKeyA = "_meta:wal_applied";

// "vertex" in any letter case is the built-in vertex label, id 0, which
// the dictionary never names.
inline bool isBuiltInVertexLabelA(std::string_view label) noexcept {
  constexpr std::string_view kVertex = "vertex";
  if (label.size() != kVertex.size()) return false;
  for (std::size_t i = 0; i < label.size(); ++i) {
    char c = label[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kVertex[i]) return false;
  }
  return true;
}

// "vb" + id: the key whose presence makes a vertex exist.
class VertexBlobKeyA {
 public:
  explicit VertexBlobKeyA(VertexId id) noexcept { storeBig(bytes_.data() + 2, id); }
  std::string_view view() const noexcept { return {bytes_.data(), bytes_.size()}; }

 private:
  std::array<char, 10> bytes_{'v', 'b'};
};

// A one-byte or two-byte prefix, the element id, and the property name:
// 'v' + vertex id + name, "ep" + edge id + name.
inline std::string elementRowKeyA(std::string_view prefix, std::uint64_t element, std::string_view name = {}) {
  std::string key(prefix);
  appendBig(key, element);
  key.append(name);
  return key;
}
inline std::string vertexPropertyKeyA(VertexId vertex, std::string_view name = {}) {
  return elementRowKeyA("v", vertex, name);
}
inline std::string edgePropertyKeyA(EdgeId edge, std::string_view name = {}) {
  return elementRowKeyA(kEdgePropertyPrefixA, edge, name);
}

// Label index entry: label id + element id; first byte always 0x00.
inline std::array<char, kLabelIndexKeyBytesA> labelIndexKeyA(std::uint32_t labelId, std::uint64_t element) noexcept {
  std::array<char, kLabelIndexKeyBytesA> key;
  storeBig(key.data(), labelId);
  storeBig(key.data() + 4, element);
  return key;
}

// "_meta:lc:" + label id.
inline std::string labelCountKeyA(std::uint32_t labelId) {
  std::string key(kLabelCountPrefixA);
  appendBig(key, labelId);
  return key;
}

// "l" + the name with A-Z turned into a-z.
inline std::string labelNameKeyA(std::string_view name) {
  std::string key = "l";
  key.reserve(1 + name.size());
  for (char c : name) key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return key;
}

// "li" + label id.
inline std::string labelIdKeyA(std::uint32_t labelId) {
  std::string key = "li";
  appendBig(key, labelId);
  return key;
}

// 'e' + out + label + 0x00 + in + edge, or (reverse) "re" + in + label +
// 0x00 + out + edge, written into `buffer`. LabelTooLong for a label of
// 256 bytes or more.
using AdjacencyKeyBufferA = std::array<char, kMaxAdjacencyKeyBytesA + 1>;
inline Result<std::string_view> buildAdjacencyKeyA(AdjacencyKeyBufferA& buffer, bool reverse, VertexId first,
                                                   std::string_view label, VertexId second, EdgeId edge) noexcept {
  if (label.size() > kMaxEdgeLabelBytesA) return fail(Error::LabelTooLong);
  char* out = buffer.data();
  *out++ = reverse ? 'r' : 'e';
  if (reverse) *out++ = 'e';
  storeBig(out, first);
  out += 8;
  std::memcpy(out, label.data(), label.size());
  out += label.size();
  *out++ = '\0';
  storeBig(out, second);
  storeBig(out + 8, edge);
  out += 16;
  return std::string_view(buffer.data(), static_cast<std::size_t>(out - buffer.data()));
}
inline Result<std::string> adjacencyKeyA(bool reverse, VertexId first, std::string_view label, VertexId second,
                                         EdgeId edge) {
  AdjacencyKeyBufferA buffer;
  auto key = buildAdjacencyKeyA(buffer, reverse, first, label, second, edge);
  if (!key) return fail(key.error());
  return std::string(*key);
}

// The parts of an adjacency key: first and second vertex as the key holds
// them (out/in for 'e', in/out for "re"), the label (a view into the key)
// and the edge id. None for a key too short or without its 0x00 separator.
struct AdjacencyPartsA {
  VertexId first = 0;
  VertexId second = 0;
  std::string_view label;
  EdgeId edge = 0;
};
inline std::optional<AdjacencyPartsA> parseAdjacencyKeyA(std::string_view key, bool reverse) noexcept {
  const std::size_t head = reverse ? 2 : 1;
  if (key.size() < kAdjacencyFixedBytesA + (reverse ? 1 : 0) || key[key.size() - 17] != '\0') return std::nullopt;
  AdjacencyPartsA parts;
  parts.first = loadBig<std::uint64_t>(key.data() + head);
  parts.label = key.substr(head + 8, key.size() - 17 - head - 8);
  parts.second = loadBig<std::uint64_t>(key.data() + key.size() - 16);
  parts.edge = loadBig<std::uint64_t>(key.data() + key.size() - 8);
  return parts;
}

// The prefix of a vertex's adjacency keys: every label when `label` is
// empty, exactly that label otherwise (the 0x00 after it keeps "know" from
// selecting "knows").
inline std::string adjacencyPrefixA(bool reverse, VertexId vertex, std::string_view label) {
  std::string prefix = reverse ? "re" : "e";
  appendBig(prefix, vertex);
  if (!label.empty()) {
    prefix.append(label);
    prefix.push_back('\0');
  }
  return prefix;
}

// Index row prefix of a property key: 'I', the key length u16, the key.
inline std::string indexRowPrefixA(std::string_view key) {
  std::string prefix = "I";
  appendBig(prefix, static_cast<std::uint16_t>(key.size()));
  prefix.append(key);
  return prefix;
}

// Registration row of "indexed_properties": type byte, 0xFF 0xFF, key.
inline std::string indexRegistrationKeyA(std::uint8_t elementType, std::string_view key) {
  std::string row;
  row.push_back(static_cast<char>(elementType));
  row.append("\xFF\xFF");
  row.append(key);
  return row;
}

// An LMDB value as log lines name it: its length and the address of its
// bytes, ".{ .mv_size = 12, .mv_data = anyopaque@7ffd4e2c }".
inline std::string describeLmdbValueA(std::string_view bytes) {
  if (bytes.data() == nullptr) return fmt::format(".{{ .mv_size = {}, .mv_data = null }}", bytes.size());
  return fmt::format(".{{ .mv_size = {}, .mv_data = anyopaque@{:x} }}", bytes.size(),
                     reinterpret_cast<std::uintptr_t>(bytes.data()));
}

}  // namespace ostrel
