#pragma once
// Adjacency rows as a bulk load holds them in memory before writing them
// in key order, and their sort.
//
// A row is the 25-byte key of "b_link_tbl" (AdjacencyKey) kept as three
// big-endian words and a last byte, so that comparing the words in turn is
// comparing the key's bytes, beside its value (empty, or a weight of 8
// bytes, or 9 with its marker). Keys are unique: no two rows of one table
// share one.
//
// sortAdjacencyRows is a most-significant-byte radix sort done in place:
// each pass deals the rows of a range into 256 buckets by one key byte and
// goes on inside each bucket with the next byte; a byte that is the same
// in every row (the high bytes of the vertex ids, mostly) costs no pass.
// Small ranges are finished by insertion. No comparison sort of millions
// of rows, and no merge of sorted blocks afterwards.
//
// Thread safety: a sort works on the rows it is given; with helpers > 0 and
// 65,536 rows or more it starts up to that many threads of its own for the
// buckets of its first pass (none when the system will not start one: this
// thread sorts them).

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/base/endian.h"
#include "engine/storage/layout_b_keys.h"

namespace ostrel {

struct AdjacencyRow {
  std::uint64_t words[3];  // key bytes 0-7, 8-15 and 16-23, big-endian
  std::uint8_t last;       // key byte 24
  std::uint8_t valueSize;  // 0, 8 or 9
  char value[kAdjacencyMarkedWeightBytes];

  // The row of the key (self, direction, label, other, counter) as
  // AdjacencyKey lays it out; `value` is empty or a weight of 8 or 9 bytes.
  void set(VertexId self, std::uint8_t direction, std::uint16_t label, VertexId other, std::uint64_t counter,
           std::string_view rowValue) noexcept {
    words[0] = self;
    words[1] = (std::uint64_t{direction} << 56) | (std::uint64_t{label} << 40) | (other >> 24);
    words[2] = ((other & 0xFFFFFF) << 40) | ((counter >> 8) & 0xFFFFFFFFFF);
    last = static_cast<std::uint8_t>(counter);
    valueSize = static_cast<std::uint8_t>(std::min<std::size_t>(rowValue.size(), sizeof value));
    if (valueSize != 0) std::memcpy(value, rowValue.data(), valueSize);
  }

  // The key's bytes, into `key`.
  void key(std::array<char, kAdjacencyKeyBytes>& key) const noexcept {
    storeBig(key.data(), words[0]);
    storeBig(key.data() + 8, words[1]);
    storeBig(key.data() + 16, words[2]);
    key[24] = static_cast<char>(last);
  }

  // Key byte `index` (0-24).
  std::uint8_t keyByte(std::size_t index) const noexcept {
    if (index == kAdjacencyKeyBytes - 1) return last;
    return static_cast<std::uint8_t>(words[index >> 3] >> (56 - 8 * (index & 7)));
  }

  std::string_view valueView() const noexcept { return {value, valueSize}; }
};

inline bool adjacencyRowBefore(const AdjacencyRow& a, const AdjacencyRow& b) noexcept {
  if (a.words[0] != b.words[0]) return a.words[0] < b.words[0];
  if (a.words[1] != b.words[1]) return a.words[1] < b.words[1];
  if (a.words[2] != b.words[2]) return a.words[2] < b.words[2];
  return a.last < b.last;
}

namespace detail {

// Ranges this small are sorted by insertion.
inline constexpr std::size_t kAdjacencyInsertionRows = 48;
// Fewer rows than this are sorted on the caller's thread alone: starting
// threads would cost more than they save.
inline constexpr std::size_t kAdjacencyThreadedRows = std::size_t{1} << 16;

inline void insertAdjacencyRows(AdjacencyRow* first, AdjacencyRow* last) noexcept {
  for (AdjacencyRow* next = first + 1; next < last; ++next) {
    if (!adjacencyRowBefore(*next, next[-1])) continue;
    AdjacencyRow moving = *next;
    AdjacencyRow* hole = next;
    do {
      *hole = hole[-1];
      --hole;
    } while (hole > first && adjacencyRowBefore(moving, hole[-1]));
    *hole = moving;
  }
}

// The key bytes that differ between some rows of the whole sort, in order.
struct VaryingBytes {
  std::array<std::uint8_t, kAdjacencyKeyBytes> index{};
  std::size_t count = 0;
};

// Deals [first, last) into buckets by the first byte of `bytes` from
// `from` on that is not the same in every row of the range, and writes the
// bucket bounds to `bounds` (257 entries). Returns the position in `bytes`
// of the byte dealt by, or bytes.count when every key byte left is equal.
inline std::size_t dealAdjacencyRows(AdjacencyRow* first, AdjacencyRow* last, const VaryingBytes& bytes,
                                     std::size_t from, std::array<std::size_t, 257>& bounds) noexcept {
  const std::size_t rows = static_cast<std::size_t>(last - first);
  std::array<std::size_t, 256> counts;
  std::size_t at = from;
  for (; at < bytes.count; ++at) {
    counts.fill(0);
    const std::size_t byte = bytes.index[at];
    for (const AdjacencyRow* row = first; row < last; ++row) ++counts[row->keyByte(byte)];
    if (counts[first->keyByte(byte)] != rows) break;
  }
  if (at == bytes.count) return at;
  const std::size_t byte = bytes.index[at];
  std::array<std::size_t, 256> next;
  bounds[0] = 0;
  for (std::size_t bucket = 0; bucket < 256; ++bucket) {
    next[bucket] = bounds[bucket];
    bounds[bucket + 1] = bounds[bucket] + counts[bucket];
  }
  // Each row moves straight to the free place of its bucket; the row it
  // displaces moves on the same way until one belongs where the first came
  // from.
  for (std::size_t bucket = 0; bucket < 256; ++bucket) {
    while (next[bucket] < bounds[bucket + 1]) {
      AdjacencyRow moving = first[next[bucket]];
      for (std::size_t home = moving.keyByte(byte); home != bucket; home = moving.keyByte(byte)) {
        std::swap(moving, first[next[home]++]);
      }
      first[next[bucket]++] = moving;
    }
  }
  return at;
}

inline void sortAdjacencyRange(AdjacencyRow* first, AdjacencyRow* last, const VaryingBytes& bytes,
                               std::size_t from) noexcept {
  if (static_cast<std::size_t>(last - first) <= kAdjacencyInsertionRows) {
    insertAdjacencyRows(first, last);
    return;
  }
  std::array<std::size_t, 257> bounds;
  const std::size_t at = dealAdjacencyRows(first, last, bytes, from, bounds);
  if (at == bytes.count) return;
  for (std::size_t bucket = 0; bucket < 256; ++bucket) {
    if (bounds[bucket + 1] - bounds[bucket] > 1) {
      sortAdjacencyRange(first + bounds[bucket], first + bounds[bucket + 1], bytes, at + 1);
    }
  }
}

}  // namespace detail

// Sorts the rows by key, on this thread and up to `helpers` more. Throws
// nothing: helpers that cannot be had leave the work to this thread.
inline void sortAdjacencyRows(std::span<AdjacencyRow> rows, std::size_t helpers = 0) noexcept {
  if (rows.size() < 2) return;
  // One pass finds the bytes that differ somewhere; the others are never
  // dealt by.
  std::uint64_t all[4] = {~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0}, 0xFF};
  std::uint64_t any[4] = {0, 0, 0, 0};
  for (const AdjacencyRow& row : rows) {
    for (int word = 0; word < 3; ++word) {
      all[word] &= row.words[word];
      any[word] |= row.words[word];
    }
    all[3] &= row.last;
    any[3] |= row.last;
  }
  detail::VaryingBytes bytes;
  for (std::size_t index = 0; index < kAdjacencyKeyBytes; ++index) {
    const std::size_t word = index >> 3;
    const int shift = word == 3 ? 0 : 56 - 8 * static_cast<int>(index & 7);
    if (((all[word] ^ any[word]) >> shift) & 0xFF) bytes.index[bytes.count++] = static_cast<std::uint8_t>(index);
  }
  AdjacencyRow* const first = rows.data();
  AdjacencyRow* const last = first + rows.size();
  if (helpers == 0 || rows.size() < detail::kAdjacencyThreadedRows) {
    detail::sortAdjacencyRange(first, last, bytes, 0);
    return;
  }
  // The first pass here; its buckets are shared out, largest first.
  std::array<std::size_t, 257> bounds;
  const std::size_t at = detail::dealAdjacencyRows(first, last, bytes, 0, bounds);
  if (at == bytes.count) return;
  std::array<std::pair<std::size_t, std::size_t>, 256> buckets;  // (begin, end)
  std::size_t bucketCount = 0;
  for (std::size_t bucket = 0; bucket < 256; ++bucket) {
    if (bounds[bucket + 1] - bounds[bucket] > 1) buckets[bucketCount++] = {bounds[bucket], bounds[bucket + 1]};
  }
  std::sort(buckets.begin(), buckets.begin() + bucketCount,
            [](const auto& a, const auto& b) { return a.second - a.first > b.second - b.first; });
  std::atomic<std::size_t> next{0};
  auto work = [&]() noexcept {
    for (std::size_t taken = next++; taken < bucketCount; taken = next++) {
      detail::sortAdjacencyRange(first + buckets[taken].first, first + buckets[taken].second, bytes, at + 1);
    }
  };
  std::vector<std::thread> started;
  try {
    const std::size_t wanted = std::min(helpers, bucketCount > 0 ? bucketCount - 1 : 0);
    started.reserve(wanted);
    for (std::size_t i = 0; i < wanted; ++i) started.emplace_back(work);
  } catch (...) {
    // Fewer helpers (no thread or no memory to be had): this thread sorts
    // what they would have. Those started are joined below.
  }
  work();
  for (std::thread& thread : started) thread.join();
}

}  // namespace ostrel
