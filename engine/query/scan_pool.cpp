// The scan pool (scan_pool.h).
#include "engine/query/scan_pool.h"

#include <sched.h>

#include <algorithm>

namespace ostrel {

ScanPool& ScanPool::shared() {
  static ScanPool pool(kMostParts - 1);
  return pool;
}

std::size_t ScanPool::partsAvailable() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  int processors = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::clamp<std::size_t>(static_cast<std::size_t>(std::max(processors, 1)), 1, kMostParts);
}

ScanPool::ScanPool(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
}

ScanPool::~ScanPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

ScanPool::Batch* ScanPool::take(std::size_t& index) {
  Batch* batch = queue_.front();
  index = batch->next++;
  if (batch->next == batch->parts) queue_.pop_front();  // its last part is taken
  return batch;
}

void ScanPool::serve() {
  std::unique_lock lock(mutex_);
  while (true) {
    work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    std::size_t index = 0;
    Batch* batch = take(index);
    lock.unlock();
    batch->call(batch->context, index);
    lock.lock();
    // Told under the lock: the caller cannot leave (and end the batch)
    // before this thread has let go of it.
    if (++batch->done == batch->parts) batch->finished.notify_all();
  }
}

void ScanPool::runParts(std::size_t parts, void (*call)(void*, std::size_t), void* context) {
  if (parts == 0) return;
  Batch batch;
  batch.call = call;
  batch.context = context;
  batch.parts = parts;
  std::unique_lock lock(mutex_);
  queue_.push_back(&batch);
  work_.notify_all();
  while (batch.next < batch.parts) {
    // The batch is still queued while it has parts nobody took; it may
    // stand behind another's.
    auto found = std::find(queue_.begin(), queue_.end(), &batch);
    Batch* mine = *found;
    const std::size_t index = mine->next++;
    if (mine->next == mine->parts) queue_.erase(found);
    lock.unlock();
    call(context, index);
    lock.lock();
    ++batch.done;
  }
  batch.finished.wait(lock, [&batch] { return batch.done == batch.parts; });
}

}  // namespace ostrel
