#pragma once
// The threads that walk the parts of a scan split across cores (see
// element_scan.h), shared by every query of the process: started on the
// first split scan, idle until a scan hands them parts, joined when the
// process ends. A scan is cut into more parts than threads, and each thread
// takes the next part as it finishes one, so a thread slowed by other work
// takes fewer. The caller takes parts of its own scan too, so a scan ends
// even while every pool thread serves another.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel {

class ScanPool {
 public:
  // At most this many threads on one scan (the pool has one fewer; the
  // caller is the other).
  static constexpr std::size_t kMostThreads = 8;

  // The process's pool.
  static ScanPool& shared();

  // How many threads a scan may use here: the processors this process may
  // run on, at most kMostThreads, at least 1.
  static std::size_t threadsAvailable() noexcept;

  ~ScanPool();
  ScanPool(const ScanPool&) = delete;
  ScanPool& operator=(const ScanPool&) = delete;

  // Calls part(index, thread) for each index in 0 .. parts - 1, once, on
  // at most `threads` threads (the caller's among them) and returns when
  // every call has returned. `thread` (0 .. threads - 1, 0 the caller's)
  // names the thread, the same for every part it takes, so a part may use
  // what belongs to its thread. `part` must not throw.
  template <class Part>
  void run(std::size_t parts, std::size_t threads, Part& part) {
    runParts(parts, threads,
             [](void* context, std::size_t index, std::size_t thread) {
               (*static_cast<Part*>(context))(index, thread);
             },
             &part);
  }

 private:
  using Call = void (*)(void*, std::size_t, std::size_t);
  struct Batch {
    Call call = nullptr;
    void* context = nullptr;
    std::size_t parts = 0;
    std::size_t threads = 0;  // the most threads it may use
    std::size_t joined = 1;   // threads that took a part (the caller first)
    std::size_t next = 0;     // the next part nobody took
    std::size_t done = 0;
    std::condition_variable finished;
  };

  explicit ScanPool(std::size_t threads);
  void runParts(std::size_t parts, std::size_t threads, Call call, void* context);
  // A queued batch another thread may join (the lock held), or none.
  Batch* joinable() const;
  // Takes and calls the batch's parts until none is left, as `thread`.
  void work(Batch& batch, std::size_t thread, std::unique_lock<std::mutex>& lock);
  void serve();

  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<Batch*> queue_;  // batches with parts nobody took
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace ostrel
