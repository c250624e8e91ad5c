// The scan pool (scan_pool.h).
#include "engine/query/scan_pool.h"

#include <sched.h>

#include <algorithm>
#include <new>
#include <system_error>

namespace ostrel {

ScanPool& ScanPool::shared() {
  static ScanPool pool(kMostThreads - 1);
  return pool;
}

std::size_t ScanPool::threadsAvailable() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  int processors = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::clamp<std::size_t>(static_cast<std::size_t>(std::max(processors, 1)), 1, kMostThreads);
}

ScanPool::ScanPool(std::size_t threads) {
  // Threads the system will not start are done without: a caller walks
  // every part nobody else takes.
  try {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
}

ScanPool::~ScanPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

ScanPool::Batch* ScanPool::joinable() const {
  for (Batch* batch : queue_) {
    if (batch->joined < batch->threads) return batch;
  }
  return nullptr;
}

void ScanPool::work(Batch& batch, std::size_t thread, std::unique_lock<std::mutex>& lock) {
  while (batch.next < batch.parts) {
    const std::size_t index = batch.next++;
    if (batch.next == batch.parts) {
      if (auto queued = std::find(queue_.begin(), queue_.end(), &batch); queued != queue_.end()) queue_.erase(queued);
    }
    lock.unlock();
    batch.call(batch.context, index, thread);
    lock.lock();
    // Told under the lock: the caller cannot leave (and end the batch)
    // before this thread has let go of it.
    if (++batch.done == batch.parts) batch.finished.notify_all();
  }
}

void ScanPool::serve() {
  std::unique_lock lock(mutex_);
  while (true) {
    Batch* batch = nullptr;
    work_.wait(lock, [&] { return stopping_ || (batch = joinable()) != nullptr; });
    if (batch == nullptr) return;  // stopping
    const std::size_t thread = batch->joined++;
    work(*batch, thread, lock);
  }
}

void ScanPool::runParts(std::size_t parts, std::size_t threads, Call call, void* context) {
  if (parts == 0) return;
  Batch batch;
  batch.call = call;
  batch.context = context;
  batch.parts = parts;
  batch.threads = std::clamp<std::size_t>(threads, 1, kMostThreads);
  std::unique_lock lock(mutex_);
  try {
    queue_.push_back(&batch);
    if (batch.threads > 1) work_.notify_all();
  } catch (const std::bad_alloc&) {
    // Not queued: the caller walks every part.
  }
  work(batch, 0, lock);
  batch.finished.wait(lock, [&batch] { return batch.done == batch.parts; });
}

}  // namespace ostrel
