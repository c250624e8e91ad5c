#pragma once
// A map from non-zero 64-bit ids to 64-bit values in one array: open
// addressing with linear probing, erasure by shifting the probe run back
// (no tombstones). Bulk loads probe such maps once or twice per element,
// where a node of its own per entry (std::unordered_map) costs a cache miss
// each. 0 is never a key: it marks a free slot.
//
// The slots come from a memory resource of the owner's choice (a query's
// own, which keeps its blocks for the next query), the default heap
// otherwise.
//
// Thread safety: none; one owner.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <utility>
#include <vector>

namespace ostrel {

class IdHashMap {
 public:
  IdHashMap() noexcept = default;
  explicit IdHashMap(std::pmr::memory_resource* resource) noexcept : slots_(resource) {}

  // The value of `key`, or nullptr when it has none.
  const std::uint64_t* find(std::uint64_t key) const noexcept {
    if (slots_.empty()) return nullptr;
    for (std::size_t at = home(key);; at = (at + 1) & mask_) {
      const Slot& slot = slots_[at];
      if (slot.key == key) return &slot.value;
      if (slot.key == 0) return nullptr;
    }
  }
  std::uint64_t* find(std::uint64_t key) noexcept {
    return const_cast<std::uint64_t*>(std::as_const(*this).find(key));
  }
  bool contains(std::uint64_t key) const noexcept { return find(key) != nullptr; }
  // Starts fetching the slot a look-up of `key` reads first.
  void prefetch(std::uint64_t key) const noexcept {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home(key)]);
  }
  std::size_t size() const noexcept { return size_; }

  // Sets the value of `key` (non-zero). May throw std::bad_alloc.
  void insert(std::uint64_t key, std::uint64_t value) {
    if ((size_ + 1) * 3 > slots_.size() * 2) rehash(std::max<std::size_t>(16, slots_.size() * 2));
    std::size_t at = home(key);
    while (slots_[at].key != 0 && slots_[at].key != key) at = (at + 1) & mask_;
    if (slots_[at].key == 0) ++size_;
    slots_[at] = {key, value};
  }

  // Removes `key` when present.
  void erase(std::uint64_t key) noexcept {
    if (slots_.empty()) return;
    std::size_t hole = home(key);
    while (slots_[hole].key != key) {
      if (slots_[hole].key == 0) return;
      hole = (hole + 1) & mask_;
    }
    for (std::size_t next = (hole + 1) & mask_; slots_[next].key != 0; next = (next + 1) & mask_) {
      // The entry at `next` may fill the hole unless its home lies after
      // the hole, up to `next` (it would then be found before its home).
      const std::size_t fromHome = (next - home(slots_[next].key)) & mask_;
      const std::size_t fromHole = (next - hole) & mask_;
      if (fromHome < fromHole) continue;
      slots_[hole] = slots_[next];
      hole = next;
    }
    slots_[hole] = {};
    --size_;
  }

  // Empties the map, keeping its memory when `keepMemory`.
  void clear(bool keepMemory = true) noexcept {
    if (!keepMemory) {
      slots_ = std::pmr::vector<Slot>(slots_.get_allocator());
      mask_ = 0;
    } else if (size_ > 0) {
      std::fill(slots_.begin(), slots_.end(), Slot{});
    }
    size_ = 0;
  }

 private:
  struct Slot {
    std::uint64_t key = 0;
    std::uint64_t value = 0;
  };

  std::size_t home(std::uint64_t key) const noexcept {
    // Fibonacci hashing spreads dense ids over the whole table.
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 29) & mask_;
  }

  void rehash(std::size_t capacity) {
    std::pmr::vector<Slot> old = std::exchange(slots_, std::pmr::vector<Slot>(capacity, slots_.get_allocator()));
    mask_ = capacity - 1;
    size_ = 0;
    for (const Slot& slot : old) {
      if (slot.key != 0) insert(slot.key, slot.value);
    }
  }

  std::pmr::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace ostrel
