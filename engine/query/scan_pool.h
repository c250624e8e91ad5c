#pragma once
// The threads that walk the parts of a scan split across cores (see
// element_scan.h), shared by every query of the process: started on the
// first split scan, idle until a scan hands them parts, joined when the
// process ends. A caller takes parts of its own scan too, so a scan ends
// even while every pool thread serves another.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel {

class ScanPool {
 public:
  // At most this many parts to a scan (the pool has one thread fewer).
  static constexpr std::size_t kMostParts = 8;

  // The process's pool.
  static ScanPool& shared();

  // How many parts a scan may be cut into here: the processors this
  // process may run on, at most kMostParts, at least 1.
  static std::size_t partsAvailable() noexcept;

  ~ScanPool();
  ScanPool(const ScanPool&) = delete;
  ScanPool& operator=(const ScanPool&) = delete;

  // Calls part(0) .. part(parts - 1), each once, on the pool's threads and
  // the caller's, and returns when every call has returned. `part` must
  // not throw.
  template <class Part>
  void run(std::size_t parts, Part& part) {
    runParts(parts, [](void* context, std::size_t index) { (*static_cast<Part*>(context))(index); }, &part);
  }

 private:
  struct Batch {
    void (*call)(void*, std::size_t) = nullptr;
    void* context = nullptr;
    std::size_t parts = 0;
    std::size_t next = 0;  // the next part nobody took
    std::size_t done = 0;
    std::condition_variable finished;
  };

  explicit ScanPool(std::size_t threads);
  void runParts(std::size_t parts, void (*call)(void*, std::size_t), void* context);
  // Takes the next part of the batch at the queue's front (the lock held).
  Batch* take(std::size_t& index);
  void serve();

  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<Batch*> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace ostrel
