#include "engine/query/query_memory.h"

#include <fmt/format.h>

#include <new>

#include "engine/base/env.h"

namespace ostrel {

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

std::size_t queryMemoryLimit() {
  const std::uint64_t megabytes = envNumber("OSTRELDB_QUERY_MEMORY_MB", kQueryMemoryLimit >> 20, 1u << 30);
  return static_cast<std::size_t>(megabytes) << 20;
}

std::string QueryMemory::boundSentence() const {
  return fmt::format("the query needed more than {} MiB of working memory", bound_.limit() >> 20);
}

}  // namespace ostrel
