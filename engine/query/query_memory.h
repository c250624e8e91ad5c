#pragma once

// The working memory of one query: an arena that hands freed blocks out
// again and counts the bytes live at a time toward a bound, so a runaway
// traversal (a repeat that never stops, paths that multiply) fails with
// QueryResultTooLarge instead of taking the machine's memory until its time
// limit, while a long walk whose traversers come and go stays within the
// memory its widest moment needs.

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string>

#include "engine/base/error.h"

namespace ostrel {

// 4 GiB: far above what a query over a large graph keeps, far below what
// would push a desktop into swap.
inline constexpr std::size_t kQueryMemoryLimit = std::size_t{4} << 30;

// The bound in force: OSTRELDB_QUERY_MEMORY_MB when set, else the above.
std::size_t queryMemoryLimit();

// Refuses to hand out more than `limit` bytes live at once; passes
// everything else to `upstream`. Counts the bytes asked for.
class BoundedResource final : public std::pmr::memory_resource {
 public:
  explicit BoundedResource(std::size_t limit = kQueryMemoryLimit,
                           std::pmr::memory_resource* upstream = std::pmr::new_delete_resource()) noexcept
      : limit_(limit), upstream_(upstream) {}

  // An allocation was refused because the bound was reached.
  bool exceeded() const noexcept { return exceeded_; }
  std::size_t limit() const noexcept { return limit_; }

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* pointer, std::size_t bytes, std::size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  std::size_t limit_;
  std::size_t used_ = 0;
  bool exceeded_ = false;
  std::pmr::memory_resource* upstream_;
};

// The arena of one query. Small blocks (up to kLargestClassBytes) are
// rounded up to a size class and carved from chunks the arena keeps until
// it ends; a freed one waits on its class's free list for the next block of
// that class. Larger blocks come from the system allocator and go back to
// it when freed.
//
// Counting: a block counts its class's size (a large one its own size)
// from its allocation to its deallocation. An allocation that would take
// the live count past the bound is refused (std::bad_alloc, exceeded()
// set). Free blocks on the lists and the unused end of a chunk count
// nothing: what the arena holds beyond the live count is at most what its
// classes held live at their own widest moments.
//
// Thread safety: one thread at a time (the split scan wraps it in a lock).
class QueryArena final : public std::pmr::memory_resource {
 public:
  explicit QueryArena(std::size_t limit) noexcept : limit_(limit) {}
  ~QueryArena() override;
  QueryArena(const QueryArena&) = delete;
  QueryArena& operator=(const QueryArena&) = delete;

  bool exceeded() const noexcept { return exceeded_; }
  std::size_t limit() const noexcept { return limit_; }
  // Bytes live now, and the most live at once so far.
  std::size_t liveBytes() const noexcept { return live_; }
  std::size_t peakBytes() const noexcept { return peak_; }

  static constexpr std::size_t kLargestClassBytes = std::size_t{64} << 10;
  // Classes: 16-byte steps up to 256, then four to each doubling up to
  // kLargestClassBytes (at most a quarter of a block unused).
  static constexpr std::size_t kClassCount = 16 + 4 * 8;

  // Chunks grow from 16 KiB to kHugeChunkBytes; one of that size is a
  // huge chunk (see HugeChunks in the .cpp).
  static constexpr std::size_t kHugeChunkBytes = std::size_t{2} << 20;

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  struct Chunk {
    Chunk* older;
    std::size_t bytes;
  };

  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* pointer, std::size_t bytes, std::size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  // Adds `bytes` to the live count, or refuses them past the bound.
  void count(std::size_t bytes);
  // A new block of `bytes` (a class size) from the newest chunk, taking a
  // new chunk when it does not fit.
  void* carve(std::size_t bytes);

  std::size_t limit_;
  std::size_t live_ = 0;
  std::size_t peak_ = 0;
  bool exceeded_ = false;
  FreeBlock* free_[kClassCount] = {};
  Chunk* chunks_ = nullptr;
  char* next_ = nullptr;  // the unused end of the newest chunk
  char* end_ = nullptr;
  std::size_t chunkBytes_ = std::size_t{16} << 10;  // the next chunk's size; doubles to kHugeChunkBytes
};

// The most working memory live at once in a query that ended on this
// thread, since the last call (0: none ended). What bench/ reads beside
// its timings.
std::size_t takeQueryMemoryPeak() noexcept;

// A query's arena under its bound.
class QueryMemory {
 public:
  QueryMemory() : arena_(queryMemoryLimit()) {}
  explicit QueryMemory(std::size_t limit) : arena_(limit) {}
  ~QueryMemory();

  std::pmr::memory_resource* resource() noexcept { return &arena_; }
  bool exceeded() const noexcept { return arena_.exceeded(); }
  std::size_t peakBytes() const noexcept { return arena_.peakBytes(); }

  // The error a failed run answers: QueryResultTooLarge when the bound was
  // reached (whatever the run made of the refused allocation), else `error`.
  Error failure(Error error) const noexcept { return exceeded() ? Error::QueryResultTooLarge : error; }
  // The sentence that says so.
  std::string boundSentence() const;

 private:
  QueryArena arena_;
};

}  // namespace ostrel
