#pragma once

// The working memory of one query: an arena whose upstream refuses to grow
// past a bound, so a runaway traversal (a repeat that never stops, paths
// that multiply) fails with QueryResultTooLarge instead of taking the
// machine's memory until its time limit.

#include <cstddef>
#include <memory_resource>
#include <string>

#include "engine/base/error.h"

namespace ostrel {

// 4 GiB: far above what a query over a large graph keeps, far below what
// would push a desktop into swap.
inline constexpr std::size_t kQueryMemoryLimit = std::size_t{4} << 30;

// The bound in force: OSTRELDB_QUERY_MEMORY_MB when set, else the above.
std::size_t queryMemoryLimit();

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

// A query's arena over its bound.
class QueryMemory {
 public:
  QueryMemory() : bound_(queryMemoryLimit()), arena_(&bound_) {}
  explicit QueryMemory(std::size_t limit) : bound_(limit), arena_(&bound_) {}

  std::pmr::memory_resource* resource() noexcept { return &arena_; }
  bool exceeded() const noexcept { return bound_.exceeded(); }

  // The error a failed run answers: QueryResultTooLarge when the bound was
  // reached (whatever the run made of the refused allocation), else `error`.
  Error failure(Error error) const noexcept { return exceeded() ? Error::QueryResultTooLarge : error; }
  // The sentence that says so.
  std::string boundSentence() const;

 private:
  BoundedResource bound_;
  std::pmr::monotonic_buffer_resource arena_;
};

}  // namespace ostrel
