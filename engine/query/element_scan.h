#pragma once
// The element scan: one walk over the vertices or the edges of a source
// (V() or E(), with one hasLabel or none) that tests its filters and
// computes its aggregate as it goes, without a single traverser.
//
// It takes a step list of this shape:
//   source      V() | E(), then hasLabel(s) or nothing
//   filters     any number of has(k), has(k, test) and, over vertices,
//               where(outE|inE|bothE|out|in|both([l]).count().is(test))
//   aggregate   count() | values(k).count() | values(k).sum() | .mean() |
//               .max() | .min() | groupCount().by(k) (vertices)
// and answers exactly as the interpreter does (the same values in the same
// order; sums exact until answered, as the interpreter's).
//
// How it walks: the rows of the first filtered key, or of the aggregated
// key, come from the store's column of that key in element id order
// (elements without the key are never visited); a degree filter alone is
// walked over the adjacency in one pass; anything else is read per visited
// element. Where the store has no column, its element scan with a read per
// element takes the column's place.
//
// A large walk over a column or the adjacency, in a read-only transaction,
// is cut by element id into parts walked on the threads of the scan pool
// (scan_pool.h), each thread in a read transaction of its own on the same
// snapshot (ScanParts below); the answer is the single walk's, to the last
// bit of a floating sum.
//
// Ownership: the answer's values come from the caller's resource; nothing
// else outlives the call.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory_resource>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "engine/base/error.h"
#include "engine/query/bytecode.h"
#include "engine/query/query_config.h"
#include "engine/query/scan_pool.h"
#include "engine/query/value.h"
#include "engine/storage/graph_store.h"

namespace ostrel {

// The limits the interpreter checks as its source step scans, applied to
// the storage scans so a scan fails where the interpreter would: every
// 1024th id the shutdown flag (ShuttingDown) and the time limit
// (TraversalTimeout); and where the store cannot stream a scan (resume it
// where it stopped), before each id the pending ids against maxPendingStates
// (QueryResultTooLarge; the interpreter then holds every scanned element in
// its worklist).
class ScanLimits {
 public:
  ScanLimits(const QueryConfig& config, GraphStore& store, Transaction& txn, bool edges = false);

  // Before the scan, as the interpreter checks before its first step.
  Result<void> start() const { return checkTimeAndShutdown(); }

  // Whether the pending ids are counted against maxPendingStates (a
  // count that parts of a split scan would each keep apart).
  bool capped() const noexcept { return capped_; }

  // Before each scanned id.
  Result<void> check() {
    if (capped_ && scanned_ > config_.maxPendingStates) return fail(Error::QueryResultTooLarge);
    if (scanned_ % 1024 == 0) {
      if (auto checked = checkTimeAndShutdown(); !checked) return checked;
    }
    ++scanned_;
    return {};
  }

 private:
  Result<void> checkTimeAndShutdown() const;

  const QueryConfig& config_;
  std::int64_t started_;
  std::uint64_t scanned_ = 0;
  bool capped_ = false;
};

// Memory on the stack for one row's reads (a label, one property), released
// after each row so a scan leaves nothing of them in the caller's arena.
// Most rows (numbers, booleans) take nothing from it, and those skip the
// release, which is not free.
class RowScratch final : public std::pmr::memory_resource {
 public:
  explicit RowScratch(std::pmr::memory_resource* upstream) : arena_(buffer_, sizeof buffer_, upstream) {}
  std::pmr::memory_resource* resource() noexcept { return this; }
  // Whether a read took memory since the last reset.
  bool used() const noexcept { return used_; }
  void reset() noexcept {
    if (!used_) return;
    arena_.release();
    used_ = false;
  }

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    used_ = true;
    return arena_.allocate(bytes, alignment);
  }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  alignas(std::max_align_t) char buffer_[512];
  std::pmr::monotonic_buffer_resource arena_;
  bool used_ = false;
};

// Memory shared by the parts of a split walk: the upstream (the caller's
// resource, which need not be thread-safe), one thread at a time.
class LockedResource final : public std::pmr::memory_resource {
 public:
  explicit LockedResource(std::pmr::memory_resource* upstream) : upstream_(upstream) {}

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* pointer, std::size_t bytes, std::size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  std::mutex mutex_;
  std::pmr::memory_resource* upstream_;
};

// What one part or one thread of a split walk keeps in an array beside
// the others', on cache lines of its own: a write per row to a line that
// another thread reads halves the walk.
template <class T>
struct alignas(128) Unshared {
  T value;
};

// A walk over the elements of a kind (of one label) in id order, cut by id
// into parts for the threads of the scan pool (several parts a thread, so
// a thread slowed by other work takes fewer): part p walks range(p), on
// pool thread t in txn(t), the caller's transaction for thread 0 and for
// the others read transactions of their own on the same snapshot.
// Iterators opened in a thread's transaction are destroyed before end() or
// the destructor.
class ScanParts {
 public:
  // At most this many parts to a walk.
  static constexpr std::size_t kMostParts = 4 * ScanPool::kMostThreads;
  // A walk splits only when each thread has this many ids to walk, and
  // into parts of this many at least.
  static constexpr std::uint64_t kLeastIdsPerThread = 16384;
  static constexpr std::uint64_t kLeastIdsPerPart = 4096;

  // The parts for as many threads as the processors the process may run
  // on (at most ScanPool::kMostThreads, fewer for a small walk; with
  // OSTRELDB_SCAN_THREADS set, that many threads whatever the size), or none
  // when the walk is not worth splitting or cannot be split: a transaction
  // that may write, limits that count pending ids, a store that cannot cut
  // its ids, no reader slot left, a snapshot that moved on. With
  // OSTRELDB_TRACE_SOURCE_SCAN set, a split logs "<traced> parts=<n>
  // threads=<n>".
  static Result<std::optional<ScanParts>> cut(GraphStore& store, Transaction& txn, ElementKind kind,
                                              std::optional<std::string_view> label, const ScanLimits& limits,
                                              std::string_view traced);

  // At most this many read transactions at once, over all split walks of
  // the process, besides their callers' own: a busy server's split walks
  // leave the rest of a database's reader slots to other queries (a walk
  // that finds none left takes fewer threads, or none).
  static constexpr std::size_t kMostExtraReaders = 2 * ScanPool::kMostThreads;

  std::size_t count() const noexcept { return count_; }
  std::size_t threads() const noexcept { return threads_; }
  IdRange range(std::size_t part) const noexcept { return ranges_[part]; }
  Transaction& txn(std::size_t thread) noexcept { return thread == 0 ? *caller_ : own_[thread]; }
  // Ends the threads' own transactions.
  void end() noexcept;

  // Walks every part on the shared scan pool: walkPart(part, thread, stop)
  // walks one part in txn(thread) and reads `stop` between rows. Parts are
  // handed out in order, or from the last with `lastFirst`. The first part
  // that fails (running out of memory fails with OutOfMemory) raises
  // `stop`, so the others end early, and the first failure in part order
  // is the answer. Ending the transactions is left to the caller, after
  // whatever holds a cursor in them is gone.
  template <class WalkPart>
  Result<void> walk(WalkPart&& walkPart, bool lastFirst = false) {
    std::array<Result<void>, kMostParts> results;
    std::atomic<bool> stop = false;
    auto part = [&](std::size_t handedOut, std::size_t thread) {
      const std::size_t p = lastFirst ? count_ - 1 - handedOut : handedOut;
      if (stop.load(std::memory_order_relaxed)) return;
      Result<void>& result = results[p];
      try {
        result = walkPart(p, thread, std::as_const(stop));
      } catch (const std::bad_alloc&) {
        result = fail(Error::OutOfMemory);
      }
      if (!result) stop.store(true, std::memory_order_relaxed);
    };
    ScanPool::shared().run(count_, threads_, part);
    for (std::size_t p = 0; p < count_; ++p) {
      if (!results[p]) return fail(results[p].error());
    }
    return {};
  }

 private:
  // Extra read transactions taken from the process's allowance, given
  // back when it ends.
  class Readers {
   public:
    Readers() noexcept = default;
    Readers(Readers&& other) noexcept : taken_(std::exchange(other.taken_, 0)) {}
    Readers& operator=(Readers&& other) noexcept {
      if (this != &other) {
        giveBack();
        taken_ = std::exchange(other.taken_, 0);
      }
      return *this;
    }
    ~Readers() { giveBack(); }
    // Takes up to `wanted`; how many it got.
    std::size_t take(std::size_t wanted) noexcept;
    void giveBack() noexcept;

   private:
    std::size_t taken_ = 0;
  };

  Transaction* caller_ = nullptr;
  std::size_t count_ = 0;
  std::size_t threads_ = 0;
  Readers readers_;
  std::array<IdRange, kMostParts> ranges_{};
  std::array<Transaction, ScanPool::kMostThreads> own_;
};

// The answer of an element scan: none when the step list is not of the
// shape above (or the store cannot walk it); otherwise the values the
// interpreter would have produced (one, or none for a max or min that met
// no value).
using ElementScanAnswer = std::optional<ValueList>;

Result<ElementScanAnswer> answerByElementScan(GraphStore& store, Transaction& txn, std::span<const Instruction> steps,
                                              const QueryConfig& config, std::pmr::memory_resource* resource);

}  // namespace ostrel
