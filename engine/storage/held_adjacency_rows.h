#pragma once
// The adjacency rows a bulk load holds back until its commit, to be written
// then in key order (LayoutBStore::holdBulkWrites).
//
// Rows go into blocks of a fixed size; draining sorts the blocks (radix
// sorts, adjacency_row_sort.h: several blocks on a few threads, one block
// on a few threads of its own) and merges them, or hands the rows of a
// single block on in turn. No growing array: a load of millions of edges
// copies no row twice. Blocks are kept for the next batch until release().
//
// Thread safety: belongs to the store's single write transaction.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/base/endian.h"
#include "engine/base/error.h"
#include "engine/storage/adjacency_row_sort.h"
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
    blocks_[current_][used_++].set(self, direction, label, other, counter, value);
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
    Result<void> outcome;
    std::array<char, kAdjacencyKeyBytes> key;
    if (blockCount == 1) {
      // One block: its rows in turn, no merge.
      for (const Row* row = blocks_[0].get(), *end = row + used_; row < end && outcome; ++row) {
        row->key(key);
        outcome = write(std::string_view(key.data(), key.size()), row->valueView());
      }
      clear();
      return outcome;
    }
    // A heap of the blocks' next rows; each entry is (block, position).
    std::vector<Cursor> heap;
    heap.reserve(blockCount);
    for (std::size_t block = 0; block < blockCount; ++block) {
      const std::size_t rows = block == current_ ? used_ : blockRows_;
      if (rows > 0) heap.push_back(Cursor{blocks_[block].get(), blocks_[block].get() + rows});
    }
    auto later = [](const Cursor& a, const Cursor& b) { return adjacencyRowBefore(*b.next, *a.next); };
    std::make_heap(heap.begin(), heap.end(), later);
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), later);
      Cursor& cursor = heap.back();
      const Row& row = *cursor.next++;
      row.key(key);
      outcome = write(std::string_view(key.data(), key.size()), row.valueView());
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
  using Row = AdjacencyRow;
  struct Cursor {
    const Row* next;
    const Row* end;
  };

  // At most four threads sort: one block on all of them, several blocks
  // each on one (on this thread alone when no thread can be had).
  static std::size_t sortHelpers(std::size_t blocks) noexcept {
    return std::min<std::size_t>({blocks == 1 ? 4 : blocks, 4, std::max(1u, std::thread::hardware_concurrency())}) - 1;
  }

  // Sorts the first `count` blocks.
  void sortBlocks(std::size_t count) {
    if (count == 1) {
      sortAdjacencyRows(std::span<Row>(blocks_[0].get(), used_), sortHelpers(1));
      return;
    }
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t block = next++; block < count; block = next++) {
        sortAdjacencyRows(std::span<Row>(blocks_[block].get(), block == current_ ? used_ : blockRows_));
      }
    };
    std::vector<std::thread> helpers;
    const std::size_t wanted = sortHelpers(count);
    try {
      helpers.reserve(wanted);
      for (std::size_t i = 0; i < wanted; ++i) helpers.emplace_back(work);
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
