// The engine thread: first in first out, drains on stop, refuses later
// jobs, named, with a 16 MiB stack.
#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <mutex>
#include <vector>

#include "kit/engine/engine_thread.h"

namespace ostrel::kit {
namespace {

// Records job numbers in run order.
struct Log {
  // Jobs add on the engine thread while the test may read from its own.
  std::mutex mutex;
  std::vector<int> order;
  void add(int n) {
    std::lock_guard lock(mutex);
    order.push_back(n);
  }
  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<int> get() {
    std::lock_guard lock(mutex);
    return order;
  }
};

// The name and the stack size are read from inside the first job, so both must be in place by the
// time it starts.
TEST(EngineThread, NameAndStackSizeAreSetBeforeTheFirstJob) {
  auto thread = EngineThread::start("ostrel.engine");
  ASSERT_TRUE(thread);
  std::promise<std::pair<std::string, std::size_t>> seen;
  ASSERT_TRUE(thread->submit([&] {
    // Linux limits a thread name to 16 bytes with the closing zero; "ostrel.engine" takes 13 and
    // one more.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    pthread_attr_t attributes;
    std::size_t stack = 0;
    // Reads the running thread's real attributes and fills the object, which must be destroyed
    // afterwards.
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    seen.set_value({name, stack});
  }));
  const auto [name, stack] = seen.get_future().get();
  EXPECT_EQ(name, "ostrel.engine");
  // 16 shifted left by 20 bits is 16,777,216 bytes, or 16 MiB.
  EXPECT_EQ(stack, std::size_t{16} << 20);
  thread->stop();
  thread->waitUntilEnded();
}

TEST(EngineThread, StopDrainsTheQueueInOrderThenRefuses) {
  auto thread = EngineThread::start("ostrel.test");
  ASSERT_TRUE(thread);
  Log log;
  std::promise<void> gate;
  // A shared future can be copied into the job, as a plain one cannot.
  std::shared_future<void> opened = gate.get_future().share();
  // The first job holds the thread while the others queue behind it.
  ASSERT_TRUE(thread->submit([&, opened] {
    opened.wait();
    log.add(0);
  }));
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(thread->submit([&log, n] { log.add(n); }));
  thread->stop();  // while job 0 runs
  // A refused job must never run: 99 or 98 would show up in the log compared at the end.
  EXPECT_FALSE(thread->submit([&log] { log.add(99); }));
  thread->stop();  // harmless
  EXPECT_FALSE(thread->submit([&log] { log.add(98); }));
  // Opened only after the refusals, so jobs 1 to 3 were certainly still waiting when stop was
  // called.
  gate.set_value();
  thread->waitUntilEnded();
  EXPECT_EQ(log.get(), (std::vector<int>{0, 1, 2, 3}));
}

TEST(EngineThread, AJobMaySubmitAJobThatRunsAfterEverythingQueuedBefore) {
  auto thread = EngineThread::start("ostrel.test");
  ASSERT_TRUE(thread);
  Log log;
  std::promise<void> gate;
  std::promise<void> finished;
  std::shared_future<void> opened = gate.get_future().share();
  // Job 1 waits until 2 and 3 are queued, then submits 4 from the engine thread itself. The new
  // job goes to the back, which gives 1, 2, 3, 4.
  ASSERT_TRUE(thread->submit([&, opened] {
    opened.wait();
    log.add(1);
    EXPECT_TRUE(thread->isCurrent());
    EXPECT_TRUE(thread->submit([&] {
      log.add(4);
      finished.set_value();
    }));
  }));
  ASSERT_TRUE(thread->submit([&log] { log.add(2); }));
  ASSERT_TRUE(thread->submit([&log] { log.add(3); }));
  EXPECT_FALSE(thread->isCurrent());
  gate.set_value();
  // Stopping earlier could make the submit inside job 1 fail, so the test first waits for job 4.
  finished.get_future().wait();
  thread->stop();
  thread->waitUntilEnded();
  EXPECT_EQ(log.get(), (std::vector<int>{1, 2, 3, 4}));
}

// The only reference goes at the end of the inner block, perhaps before the job has run. The
// promise lives outside that block because the job still needs it.
TEST(EngineThread, ReleasingEveryReferenceLeavesTheThreadRunningItsJobs) {
  std::promise<void> ran;
  {
    auto thread = EngineThread::start("ostrel.test");
    ASSERT_TRUE(thread);
    ASSERT_TRUE(thread->submit([&] { ran.set_value(); }));
    thread->stop();
  }
  ran.get_future().wait();
}

}  // namespace
}  // namespace ostrel::kit
