#include "engine/query/query_memory.h"

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "engine/base/env.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define OSTREL_POISON(address, bytes) ASAN_POISON_MEMORY_REGION(address, bytes)
#define OSTREL_UNPOISON(address, bytes) ASAN_UNPOISON_MEMORY_REGION(address, bytes)
#else
#define OSTREL_POISON(address, bytes) ((void)(address), (void)(bytes))
#define OSTREL_UNPOISON(address, bytes) ((void)(address), (void)(bytes))
#endif

namespace ostrel {
namespace {

constexpr std::size_t kBlockAlignment = 16;

// The class of a small block of `bytes` (1 to kLargestClassBytes), and its size.
struct SizeClass {
  std::size_t index;
  std::size_t bytes;
};

constexpr SizeClass sizeClassOf(std::size_t bytes) noexcept {
  if (bytes <= 256) {
    const std::size_t steps = (std::max<std::size_t>(bytes, 1) + 15) / 16;
    return {steps - 1, steps * 16};
  }
  // 2^power < bytes <= 2^(power + 1), in four steps of 2^(power - 2).
  const auto power = static_cast<std::size_t>(std::bit_width(bytes - 1) - 1);
  const std::size_t base = std::size_t{1} << power;
  const std::size_t step = base >> 2;
  const std::size_t quarter = (bytes - base + step - 1) / step;  // 1..4
  return {16 + (power - 8) * 4 + quarter - 1, base + quarter * step};
}

static_assert(sizeClassOf(1).bytes == 16 && sizeClassOf(256).index == 15);
static_assert(sizeClassOf(257).index == 16 && sizeClassOf(257).bytes == 320);
static_assert(sizeClassOf(512).bytes == 512 && sizeClassOf(513).bytes == 640);
static_assert(sizeClassOf(QueryArena::kLargestClassBytes).index == QueryArena::kClassCount - 1);
static_assert(sizeClassOf(std::size_t{64} << 10).bytes == std::size_t{64} << 10);

// The size of each class, by index.
constexpr auto kClassBytes = [] {
  std::array<std::size_t, QueryArena::kClassCount> sizes{};
  for (std::size_t bytes = 16; bytes <= QueryArena::kLargestClassBytes; bytes += 16) {
    sizes[sizeClassOf(bytes).index] = sizeClassOf(bytes).bytes;
  }
  return sizes;
}();

thread_local std::size_t lastPeak = 0;

// The process's huge chunks: each kHugeChunkBytes, aligned to that size
// and marked for huge pages, so its first touch maps one huge page where
// the system has one to give. A query that ends gives its huge chunks
// back here, up to kKeptHugeChunks (the rest go back to the system), so
// the next query finds its memory mapped already.
//
// Thread safety: any thread; one lock around the list.
class HugeChunks {
 public:
  static constexpr std::size_t kKeptHugeChunks = 64;  // 128 MiB

  static HugeChunks& instance() {
    static HugeChunks* chunks = new HugeChunks();  // never destroyed: arenas may end at exit
    return *chunks;
  }

  // A huge chunk; throws std::bad_alloc when the system has no memory.
  void* take() {
    {
      std::lock_guard lock(mutex_);
      if (!kept_.empty()) {
        void* chunk = kept_.back();
        kept_.pop_back();
        return chunk;
      }
    }
    constexpr std::size_t bytes = QueryArena::kHugeChunkBytes;
    // Twice the size, cut to the aligned middle.
    void* mapped = ::mmap(nullptr, 2 * bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + bytes - 1) & ~(std::uintptr_t{bytes} - 1);
    if (aligned > start) ::munmap(mapped, aligned - start);
    if (const std::uintptr_t end = aligned + bytes; end < start + 2 * bytes) {
      ::munmap(reinterpret_cast<void*>(end), start + 2 * bytes - end);
    }
    void* chunk = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
    (void)::madvise(chunk, bytes, MADV_HUGEPAGE);
#endif
    return chunk;
  }

  // Under AddressSanitizer a kept chunk is unreadable until taken again:
  // a block of an ended query used after it is reported.
  void give(void* chunk) noexcept {
    OSTREL_POISON(chunk, QueryArena::kHugeChunkBytes);
    {
      std::lock_guard lock(mutex_);
      if (kept_.size() < kKeptHugeChunks) {
        try {
          kept_.push_back(chunk);
          return;
        } catch (const std::bad_alloc&) {
        }
      }
    }
    OSTREL_UNPOISON(chunk, QueryArena::kHugeChunkBytes);
    ::munmap(chunk, QueryArena::kHugeChunkBytes);
  }

 private:
  HugeChunks() { kept_.reserve(kKeptHugeChunks); }

  std::mutex mutex_;
  std::vector<void*> kept_;
};

}  // namespace

void* BoundedResource::do_allocate(std::size_t bytes, std::size_t alignment) {
  if (bytes > limit_ - used_) {
    exceeded_ = true;
    throw std::bad_alloc();
  }
  void* pointer = upstream_->allocate(bytes, alignment);
  used_ += bytes;
  return pointer;
}

void BoundedResource::do_deallocate(void* pointer, std::size_t bytes, std::size_t alignment) {
  upstream_->deallocate(pointer, bytes, alignment);
  used_ -= bytes;
}

QueryArena::~QueryArena() {
  for (Chunk* chunk = chunks_; chunk != nullptr;) {
    Chunk* older = chunk->older;
    if (chunk->bytes == kHugeChunkBytes) {
      HugeChunks::instance().give(chunk);
    } else {
      OSTREL_UNPOISON(chunk, chunk->bytes);
      ::operator delete(static_cast<void*>(chunk), std::align_val_t(kBlockAlignment));
    }
    chunk = older;
  }
}

void QueryArena::count(std::size_t bytes) {
  if (bytes > limit_ - live_) {
    exceeded_ = true;
    throw std::bad_alloc();
  }
  live_ += bytes;
  peak_ = std::max(peak_, live_);
}

void* QueryArena::carve(std::size_t bytes) {
  static_assert(sizeof(Chunk) <= kBlockAlignment, "a chunk's header keeps its blocks aligned");
  if (static_cast<std::size_t>(end_ - next_) < bytes) {
    // What is left of the newest chunk goes onto the free lists, largest
    // class that fits first.
    for (std::size_t index = kClassCount; index-- > 0 && next_ != end_;) {
      const std::size_t size = kClassBytes[index];
      while (static_cast<std::size_t>(end_ - next_) >= size) {
        auto* block = reinterpret_cast<FreeBlock*>(next_);
        OSTREL_UNPOISON(block, sizeof(FreeBlock));
        block->next = free_[index];
        OSTREL_POISON(block, size);
        free_[index] = block;
        next_ += size;
      }
    }
    const std::size_t size = std::max(chunkBytes_, bytes + kBlockAlignment);
    auto* chunk = static_cast<Chunk*>(size == kHugeChunkBytes ? HugeChunks::instance().take()
                                                               : ::operator new(size, std::align_val_t(kBlockAlignment)));
    OSTREL_UNPOISON(chunk, kBlockAlignment);
    chunk->older = chunks_;
    chunk->bytes = size;
    chunks_ = chunk;
    next_ = reinterpret_cast<char*>(chunk) + kBlockAlignment;
    end_ = reinterpret_cast<char*>(chunk) + size;
    // Under AddressSanitizer only the blocks handed out can be read.
    OSTREL_POISON(next_, size - kBlockAlignment);
    chunkBytes_ = std::min(chunkBytes_ * 2, kHugeChunkBytes);
  }
  void* block = next_;
  next_ += bytes;
  return block;
}

void* QueryArena::do_allocate(std::size_t bytes, std::size_t alignment) {
  if (bytes > kLargestClassBytes || alignment > kBlockAlignment) {
    count(bytes);
    try {
      return ::operator new(bytes, std::align_val_t(std::max(alignment, kBlockAlignment)));
    } catch (const std::bad_alloc&) {
      live_ -= bytes;
      throw;
    }
  }
  const SizeClass sized = sizeClassOf(bytes);
  count(sized.bytes);
  if (FreeBlock* block = free_[sized.index]; block != nullptr) {
    OSTREL_UNPOISON(block, sizeof(FreeBlock));
    free_[sized.index] = block->next;
    OSTREL_POISON(block, sized.bytes);
    OSTREL_UNPOISON(block, bytes);
    return block;
  }
  try {
    void* block = carve(sized.bytes);
    OSTREL_UNPOISON(block, bytes);
    return block;
  } catch (const std::bad_alloc&) {
    live_ -= sized.bytes;
    throw;
  }
}

void QueryArena::do_deallocate(void* pointer, std::size_t bytes, std::size_t alignment) {
  if (bytes > kLargestClassBytes || alignment > kBlockAlignment) {
    ::operator delete(pointer, bytes, std::align_val_t(std::max(alignment, kBlockAlignment)));
    live_ -= bytes;
    return;
  }
  const SizeClass sized = sizeClassOf(bytes);
  auto* block = static_cast<FreeBlock*>(pointer);
  OSTREL_UNPOISON(block, sizeof(FreeBlock));
  block->next = free_[sized.index];
  free_[sized.index] = block;
  OSTREL_POISON(block, sized.bytes);
  live_ -= sized.bytes;
}

std::size_t takeQueryMemoryPeak() noexcept { return std::exchange(lastPeak, 0); }

QueryMemory::~QueryMemory() { lastPeak = std::max(lastPeak, arena_.peakBytes()); }

std::size_t queryMemoryLimit() {
  const std::uint64_t megabytes = envNumber("OSTRELDB_QUERY_MEMORY_MB", kQueryMemoryLimit >> 20, 1u << 30);
  return static_cast<std::size_t>(megabytes) << 20;
}

std::string QueryMemory::boundSentence() const {
  return fmt::format("the query needed more than {} MiB of working memory", arena_.limit() >> 20);
}

}  // namespace ostrel
