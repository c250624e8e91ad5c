#pragma once
// The vertices a bulk load knows to exist (LayoutBStore::holdBulkWrites),
// so that each edge's endpoints are checked without a read of the table.
//
// The vertices a load creates come with consecutive counters (one counter
// runs over every label). Their label ids sit in an array indexed by
// counter: two bytes a vertex, and a check is one load from a small array.
// Any other vertex (one that existed before, or a counter far past the
// array) goes into a hash map.
//
// Thread safety: belongs to the store's single write transaction.

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/base/id_hash_map.h"
#include "engine/storage/layout_b_keys.h"

namespace ostrel {

class HeldVertexSet {
 public:
  bool contains(VertexId vertex) const noexcept {
    if (const std::uint16_t* label = slot(vertex); label != nullptr && *label == labelIdOf(vertex)) return true;
    return others_.contains(vertex);
  }

  // Fetches the array slot of `vertex` into the cache ahead of a
  // contains(): a bulk load hints the ends of the edges a few lines ahead,
  // as the array is read at random once it outgrows the cache.
  void prefetch(VertexId vertex) const noexcept {
    if (const std::uint16_t* label = slot(vertex); label != nullptr) __builtin_prefetch(label);
  }

  // May throw std::bad_alloc.
  void insert(VertexId vertex) {
    const std::uint64_t counter = counterOf(vertex);
    const std::uint16_t label = labelIdOf(vertex);
    if (wellFormed(vertex)) {
      if (labels_.empty()) base_ = counter - 1;
      if (counter > base_ && counter - base_ <= labels_.size() + kMaxGap) {
        if (counter - base_ > labels_.size()) labels_.resize(counter - base_, 0);
        labels_[counter - base_ - 1] = label;
        return;
      }
    }
    others_.insert(vertex, 1);
  }

  void erase(VertexId vertex) noexcept {
    if (std::uint16_t* label = slot(vertex); label != nullptr && *label == labelIdOf(vertex)) *label = 0;
    others_.erase(vertex);
  }

  // Empties the set, keeping its memory when `keepMemory`.
  void clear(bool keepMemory = true) noexcept {
    if (keepMemory) {
      labels_.clear();
    } else {
      labels_ = {};
    }
    base_ = 0;
    others_.clear(keepMemory);
  }

 private:
  // An id the array can stand for: a label and a counter, and nothing
  // else (bit 63 clear). 0 in the array means "not known", never a label.
  static bool wellFormed(VertexId vertex) noexcept {
    return labelIdOf(vertex) != 0 && counterOf(vertex) != 0 && vertex == makeElementId(labelIdOf(vertex), counterOf(vertex));
  }

  // The array slot of a well-formed id inside the array's range.
  const std::uint16_t* slot(VertexId vertex) const noexcept {
    if (!wellFormed(vertex)) return nullptr;
    const std::uint64_t counter = counterOf(vertex);
    if (counter <= base_ || counter - base_ > labels_.size()) return nullptr;
    return &labels_[counter - base_ - 1];
  }
  std::uint16_t* slot(VertexId vertex) noexcept {
    return const_cast<std::uint16_t*>(std::as_const(*this).slot(vertex));
  }

  // Counters skipped between two remembered vertices that still extend
  // the array rather than go to the map.
  static constexpr std::uint64_t kMaxGap = 4096;

  std::uint64_t base_ = 0;             // the counter before labels_[0]
  std::vector<std::uint16_t> labels_;  // label id by counter; 0: not known
  IdHashMap others_;
};

}  // namespace ostrel
