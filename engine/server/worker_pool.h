#pragma once
// The server's fixed pool of worker threads. Requests run here so that
// blocking query and storage work never runs on the event-loop thread.
// Jobs wait in a ring of fixed capacity; a submission that finds the ring
// full (or the pool stopping) is refused at once, and the caller answers
// it with the busy line.
//
// A job is a function called once with a cancelled flag: false when a
// worker runs it, true when the pool releases it unrun at shutdown.
//
// Thread safety: submit and stop may be called from any thread; shutdown
// from one thread, once. The pool mutex guards the ring and `stopping`; no
// lock is held while a job runs.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/system.h"

namespace ostrel {

class WorkerPool {
 public:
  using Job = std::function<void(bool cancelled)>;

  static constexpr std::size_t kDefaultWorkers = 32;
  static constexpr std::size_t kDefaultCapacity = 1024;
  static constexpr std::int64_t kDefaultGraceMillis = 10000;

  struct Settings {
    std::size_t workers = kDefaultWorkers;
    std::size_t capacity = kDefaultCapacity;
    std::int64_t graceMillis = kDefaultGraceMillis;
  };

  // Starts the workers (16 MiB stacks). A thread that cannot be started
  // stops and joins those already running and fails with its error
  // (SystemResources, Unexpected).
  static Result<std::shared_ptr<WorkerPool>> create(const Settings& settings);
  static Result<std::shared_ptr<WorkerPool>> create() { return create(Settings{}); }

  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the job; false (the job untouched) when the ring is full or the
  // pool is stopping. Jobs run in the order they were queued.
  bool submit(Job job);

  // Accepts no more jobs; a worker that finds the ring empty ends. Sets
  // discardResults first. Repeating it is harmless.
  void stop();

  // Set once the pool stops: a job that finishes afterwards must deliver
  // nothing and leave its connection alone.
  bool discardResults() const noexcept { return discardResults_.load(std::memory_order_acquire); }

  // Stops, waits up to the grace period for the workers, joins those that
  // ended and detaches the others (logging the "pool" warning), then
  // releases the jobs still queued with cancelled true. True when every
  // worker was joined. A pool with detached workers must stay alive: the
  // caller keeps its shared_ptr (detached workers hold one too).
  bool shutdown();

  std::size_t queued();

 private:
  explicit WorkerPool(const Settings& settings);
  void workerLoop(std::size_t index);

  Settings settings_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Job> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool stopping_ = false;
  std::atomic<bool> discardResults_{false};
  std::vector<Thread> threads_;
  std::unique_ptr<std::atomic<bool>[]> exited_;
  bool shutDown_ = false;
};

}  // namespace ostrel
