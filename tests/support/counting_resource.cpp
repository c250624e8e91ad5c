/*
 * Forwards blocks to an upstream resource and counts them; the counters move after the upstream
 * call returns, so an allocation that throws changes neither outstanding_ nor allocations_.
 */
#include "tests/support/counting_resource.h"

#include <new>

namespace ostrel::test {

void* CountingResource::do_allocate(std::size_t bytes, std::size_t alignment) {
  if (limited_) {
    if (budget_ == 0) throw std::bad_alloc();
    --budget_;
  }
  void* pointer = upstream_->allocate(bytes, alignment);
  ++outstanding_;
  ++allocations_;
  return pointer;
}

void CountingResource::do_deallocate(void* pointer, std::size_t bytes, std::size_t alignment) {
  upstream_->deallocate(pointer, bytes, alignment);
  --outstanding_;
}

}  // namespace ostrel::test
