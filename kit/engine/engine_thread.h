#pragma once
// One operating-system thread with a first-in first-out queue of jobs.
// Every call into the engine for one handle runs as a job on that handle's
// thread, so the handle needs no lock of its own and the engine's per-thread
// error texts are read on the thread that set them.
//
// The thread is named (at most 15 bytes reach the kernel) and has a 16 MiB
// stack, set through pthread attributes before it starts. Jobs run one at a
// time, outside the queue's lock, so a job may submit further jobs or stop
// the thread. stop() refuses new jobs; the thread drains the jobs already
// accepted and then ends. Nothing joins it: its body keeps the EngineThread
// alive until it returns.
//
// Thread safety: submit() and stop() may be called from any thread, jobs
// included. Neither waits for a running job.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace ostrel::kit {

class EngineThread : public std::enable_shared_from_this<EngineThread> {
 public:
  using Job = std::move_only_function<void()>;

  static constexpr std::size_t kStackBytes = 16u << 20;

  // Starts the thread and returns at once. Null when the system refuses a
  // thread.
  static std::shared_ptr<EngineThread> start(std::string name);

  EngineThread(const EngineThread&) = delete;
  EngineThread& operator=(const EngineThread&) = delete;

  // Queues the job; false, dropping it unrun, once stop() was called.
  bool submit(Job job);

  // Refuses further jobs; those queued still run, then the thread ends.
  // Calling it again changes nothing.
  void stop();

  // True while called from a job of this thread.
  bool isCurrent() const noexcept;

  // Waits until the thread has drained its queue after stop() and ended.
  // For tests and orderly process exit; never call it from a job.
  void waitUntilEnded();

  const std::string& name() const noexcept { return name_; }

 private:
  explicit EngineThread(std::string name) : name_(std::move(name)) {}
  static void* body(void* self);
  void run();

  const std::string name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<Job> jobs_;       // guarded by mutex_
  bool stopping_ = false;      // guarded by mutex_
  bool hasEnded_ = false;      // guarded by mutex_
  std::shared_ptr<EngineThread> self_;  // the body's reference; set before start
  std::atomic<unsigned long> threadId_{0};  // pthread_t of the worker, set before the first job
};

}  // namespace ostrel::kit
