/*
 * Passes jobs from submitting threads to a fixed set of workers through a circular buffer guarded
 * by one mutex. submit fills the slot behind the newest job and wakes a worker; workerLoop takes
 * the oldest and runs it with the mutex released. stop only raises flags, and workers go on
 * emptying the ring after it. shutdown adds the timed wait, uses exited_ to decide between join
 * and detach, and cancels what is still queued.
 */
#include "engine/server/worker_pool.h"

#include <chrono>
#include <new>
#include <thread>

#include "engine/base/log.h"

namespace ostrel {

WorkerPool::WorkerPool(const Settings& settings)
    : settings_(settings),
      ring_(settings.capacity),
      exited_(std::make_unique<std::atomic<bool>[]>(settings.workers)) {}

Result<std::shared_ptr<WorkerPool>> WorkerPool::create(const Settings& settings) {
  std::shared_ptr<WorkerPool> pool;
  try {
    pool.reset(new WorkerPool(settings));
    // Reserving here means the push_back below never has to allocate while a started thread waits
    // to be stored.
    pool->threads_.reserve(settings.workers);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  for (std::size_t i = 0; i < settings.workers; ++i) {
    WorkerPool* self = pool.get();
    auto thread = Thread::start([self, i] { self->workerLoop(i); });
    if (!thread) {
      pool->stop();
      pool->threads_.clear();  // joins the started ones
      pool->shutDown_ = true;
      return fail(thread.error() == Error::SystemResources ? Error::SystemResources : Error::Unexpected);
    }
    pool->threads_.push_back(std::move(*thread));
  }
  return pool;
}

WorkerPool::~WorkerPool() {
  if (!shutDown_) shutdown();
}

bool WorkerPool::submit(Job job) {
  {
    std::lock_guard lock(mutex_);
    // With a capacity of 0 this returns too, before the modulo below could divide by zero.
    if (stopping_ || count_ == ring_.size()) return false;
    // With 4 slots, head_ 3 and count_ 2, slots 3 and 0 are taken and the job goes to (3 + 2) % 4
    // = 1.
    ring_[(head_ + count_) % ring_.size()] = std::move(job);
    ++count_;
  }
  wake_.notify_one();
  return true;
}

void WorkerPool::stop() {
  discardResults_.store(true, std::memory_order_release);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

std::size_t WorkerPool::queued() {
  std::lock_guard lock(mutex_);
  return count_;
}

void WorkerPool::workerLoop(std::size_t index) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return count_ != 0 || stopping_; });
      // An empty ring here means the pool is stopping; while jobs remain, the worker keeps taking
      // them.
      if (count_ == 0) break;
      job = std::move(ring_[head_]);
      // Clearing the slot leaves nothing the job captured in the ring until the slot is reused.
      ring_[head_] = nullptr;
      head_ = (head_ + 1) % ring_.size();
      --count_;
    }
    try {
      job(false);
    } catch (const std::bad_alloc&) {
      // A job answers its own failures; an allocation failure that escapes
      // one ends that job, never the process.
      logWarning("pool", "a job failed: {}", errorName(Error::OutOfMemory));
    }
  }
  // The worker's last access to the pool; the release store pairs with the acquire loads in
  // shutdown.
  exited_[index].store(true, std::memory_order_release);
}

bool WorkerPool::shutdown() {
  if (shutDown_) return true;
  shutDown_ = true;
  stop();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.graceMillis);
  auto allExited = [&] {
    for (std::size_t i = 0; i < threads_.size(); ++i) {
      if (!exited_[i].load(std::memory_order_acquire)) return false;
    }
    return true;
  };
  while (!allExited() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::size_t detached = 0;
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    // The flag is read again, so a worker that ended just after the deadline is still joined.
    if (exited_[i].load(std::memory_order_acquire)) {
      threads_[i].join();
    } else {
      threads_[i].detach();
      ++detached;
    }
  }
  if (detached != 0) {
    logWarning("pool",
               "deinit: {} worker(s) still running an in-flight job after {}ms grace period -- detached (not joined), "
               "shutdown proceeding without them",
               detached, settings_.graceMillis);
  }
  std::vector<Job> leftover;
  {
    std::lock_guard lock(mutex_);
    for (; count_ != 0; --count_) {
      leftover.push_back(std::move(ring_[head_]));
      head_ = (head_ + 1) % ring_.size();
    }
  }
  // Detached workers may still be taking jobs, so the rest was moved out under the mutex and each
  // job goes to one side only. The calls run unlocked, so a job may use the pool.
  for (Job& job : leftover) job(true);
  return detached == 0;
}

}  // namespace ostrel
