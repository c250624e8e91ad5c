#pragma once
// The adjacency rows a bulk load holds back until its commit, to be written
// then in key order (LayoutBStore::holdBulkWrites).
//
// Rows go into blocks of a fixed size; draining sorts the blocks (on a few
// threads when there are several) and merges them. Neither a growing array
// nor one sort over every row: a load of millions of edges copies no row
// twice and sorts in blocks that stay in cache. Blocks are kept for the
// next batch until release().
//
// Thread safety: belongs to the store's single write transaction.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/base/endian.h"
#include "engine/base/error.h"
#include "engine/storage/layout_b_keys.h"

namespace ostrel {

class HeldAdjacencyRows {
 public:
  static constexpr std::size_t kDefaultBlockRows = std::size_t{1} << 17;

  // Tests choose small blocks.
  explicit HeldAdjacencyRows(std::size_t blockRows = kDefaultBlockRows) : blockRows_(std::max<std::size_t>(blockRows, 1)) {}

  // Adds the row of the key (self, direction, label, other, counter) as
  // AdjacencyKey lays it out; its value is empty or a weight of 8 bytes.
  // Throws std::bad_alloc when a new block cannot be had.
  void add(VertexId self, std::uint8_t direction, std::uint16_t label, VertexId other, std::uint64_t counter,
           std::string_view value) {
    if (blocks_.empty() || used_ == blockRows_) nextBlock();
    Row& row = blocks_[current_][used_++];
    // Key bytes 0-7, 8-15 and 16-23 as big-endian words, and byte 24.
    row.words[0] = self;
    row.words[1] = (std::uint64_t{direction} << 56) | (std::uint64_t{label} << 40) | (other >> 24);
    row.words[2] = ((other & 0xFFFFFF) << 40) | ((counter >> 8) & 0xFFFFFFFFFF);
    row.last = static_cast<std::uint8_t>(counter);
    row.valueSize = static_cast<std::uint8_t>(std::min<std::size_t>(value.size(), sizeof row.value));
    if (row.valueSize != 0) std::memcpy(row.value, value.data(), row.valueSize);
    ++size_;
  }

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }

  // Forgets the rows, keeping the blocks.
  void clear() noexcept { current_ = used_ = size_ = 0; }
  // Forgets the rows and frees the blocks.
  void release() noexcept {
    blocks_.clear();
    current_ = used_ = size_ = 0;
  }

  // Calls write(key, value) for every row in ascending key order and then
  // forgets them; stops at the first failure, which it returns (the rows
  // are forgotten all the same: the transaction ends with the failure).
  template <class Write>
  Result<void> drain(Write&& write) {
    if (size_ == 0) return {};
    const std::size_t blockCount = current_ + 1;
    sortBlocks(blockCount);
    // A heap of the blocks' next rows; each entry is (block, position).
    std::vector<Cursor> heap;
    heap.reserve(blockCount);
    for (std::size_t block = 0; block < blockCount; ++block) {
      const std::size_t rows = block == current_ ? used_ : blockRows_;
      if (rows > 0) heap.push_back(Cursor{blocks_[block].get(), blocks_[block].get() + rows});
    }
    auto later = [](const Cursor& a, const Cursor& b) { return before(*b.next, *a.next); };
    std::make_heap(heap.begin(), heap.end(), later);
    Result<void> outcome;
    std::array<char, kAdjacencyKeyBytes> key;
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), later);
      Cursor& cursor = heap.back();
      const Row& row = *cursor.next++;
      storeBig(key.data(), row.words[0]);
      storeBig(key.data() + 8, row.words[1]);
      storeBig(key.data() + 16, row.words[2]);
      key[24] = static_cast<char>(row.last);
      outcome = write(std::string_view(key.data(), key.size()), std::string_view(row.value, row.valueSize));
      if (!outcome) break;
      if (cursor.next == cursor.end) {
        heap.pop_back();
      } else {
        std::push_heap(heap.begin(), heap.end(), later);
      }
    }
    clear();
    return outcome;
  }

 private:
  // The key as three big-endian words and its last byte: comparing them in
  // turn is comparing the key's bytes.
  struct Row {
    std::uint64_t words[3];
    std::uint8_t last;
    std::uint8_t valueSize;
    char value[8];
  };
  struct Cursor {
    const Row* next;
    const Row* end;
  };

  static bool before(const Row& a, const Row& b) noexcept {
    if (a.words[0] != b.words[0]) return a.words[0] < b.words[0];
    if (a.words[1] != b.words[1]) return a.words[1] < b.words[1];
    if (a.words[2] != b.words[2]) return a.words[2] < b.words[2];
    return a.last < b.last;
  }

  // Sorts the first `count` blocks, on up to four threads when there are
  // several (on this one alone when no thread can be had).
  void sortBlocks(std::size_t count) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t block = next++; block < count; block = next++) {
        Row* first = blocks_[block].get();
        std::sort(first, first + (block == current_ ? used_ : blockRows_), before);
      }
    };
    std::vector<std::thread> helpers;
    const std::size_t wanted = std::min<std::size_t>({count, 4, std::max(1u, std::thread::hardware_concurrency())});
    try {
      helpers.reserve(wanted - 1);
      for (std::size_t i = 1; i < wanted; ++i) helpers.emplace_back(work);
    } catch (...) {
      // Fewer helpers (no thread or no memory to be had): this thread
      // sorts what they would have. Those started are joined below.
    }
    work();
    for (std::thread& helper : helpers) helper.join();
  }

  // Moves on to the next block, allocating it first if needed (a failed
  // allocation leaves everything as it was).
  void nextBlock() {
    const std::size_t next = blocks_.empty() ? 0 : current_ + 1;
    if (next == blocks_.size()) blocks_.push_back(std::make_unique_for_overwrite<Row[]>(blockRows_));
    current_ = next;
    used_ = 0;
  }

  std::size_t blockRows_;
  std::vector<std::unique_ptr<Row[]>> blocks_;
  std::size_t current_ = 0;  // the block being filled
  std::size_t used_ = 0;     // rows in it
  std::size_t size_ = 0;     // rows in all blocks
};

}  // namespace ostrel
