#pragma once
// A memory resource for tests: counts what is allocated and not yet freed,
// and can be told to fail, so tests can show that every allocation failure
// is reported and leaves nothing allocated.

#include <cstddef>
#include <memory_resource>

namespace ostrel::test {

class CountingResource final : public std::pmr::memory_resource {
 public:
  explicit CountingResource(std::pmr::memory_resource* upstream = std::pmr::new_delete_resource()) noexcept
      : upstream_(upstream) {}

  // Blocks allocated and not yet freed.
  std::size_t outstanding() const noexcept { return outstanding_; }
  // Every allocation so far.
  std::size_t allocations() const noexcept { return allocations_; }

  // Lets `count` more allocations succeed; the ones after them throw
  // std::bad_alloc until neverFail().
  void failAfter(std::size_t count) noexcept { budget_ = count; limited_ = true; }
  void neverFail() noexcept { limited_ = false; }

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* pointer, std::size_t bytes, std::size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  std::pmr::memory_resource* upstream_;
  std::size_t outstanding_ = 0;
  std::size_t allocations_ = 0;
  std::size_t budget_ = 0;
  bool limited_ = false;
};

}  // namespace ostrel::test
