/*
 * Checks the folder watcher against real file changes, and the tally of document statuses read
 * from JSON. The watcher calls back on its own thread; BatchCounter counts those calls under a
 * mutex and wakes the test, which reads the count, changes a file and waits for the count to grow.
 * FirstBatchHold wraps that callback to keep the watcher's thread busy while more changes are
 * made. The counters must outlive the watcher, so each test declares them first.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "kit/workspace/folder_watcher.h"
#include "tests/kit/workspace/workspace_test_support.h"

namespace ostrel::kit {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempFolder;
using testing::writeFile;

// Counts the batches a watcher delivers and lets a test wait for the next.
class BatchCounter {
 public:
  std::function<void()> callback() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++count_;
      // Once false it stays false, so a single batch on another thread is still seen at the end of
      // the test.
      allOnWatcherThread_ = allOnWatcherThread_ && FolderWatcher::onWatcherThread();
      changed_.notify_all();
    };
  }
  // Waits (at most 10 s) until more than `seen` batches arrived; the count.
  int waitBeyond(int seen) {
    std::unique_lock lock(mutex_);
    // The condition is the count, not the signal, so a batch that came before the wait returns at
    // once. After a timeout the count is returned as it is, and the caller's comparison fails.
    changed_.wait_for(lock, 10s, [&] { return count_ > seen; });
    return count_;
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  bool allOnWatcherThread() {
    std::lock_guard lock(mutex_);
    return allOnWatcherThread_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
  bool allOnWatcherThread_ = true;
};

// Waits until no batch has arrived for a while longer than the latency.
int settle(BatchCounter& batches, std::chrono::milliseconds latency) {
  // No count is negative, so the loop sleeps at least once. It ends when a whole sleep passes
  // without a batch: counts of 2, 3 and 3 take two sleeps and return 3.
  int last = -1;
  while (last != batches.count()) {
    last = batches.count();
    std::this_thread::sleep_for(latency * 3);
  }
  return last;
}

TEST(FolderWatcher, WithoutPathsNothingRuns) {
  BatchCounter batches;
  FolderWatcher watcher({}, 100ms, batches.callback());
  // Stopping a watcher that never started must be harmless, and so must starting one without
  // paths.
  watcher.stop();
  watcher.start();
  EXPECT_FALSE(watcher.isRunning());
  watcher.stop();
  EXPECT_EQ(watcher.startCount(), 0);
}

TEST(FolderWatcher, StartTwiceKeepsOneWatchAndRestartsAfterStop) {
  TempFolder folder;
  BatchCounter batches;
  FolderWatcher watcher({folder.path().string()}, 50ms, batches.callback());
  watcher.start();
  watcher.start();
  EXPECT_TRUE(watcher.isRunning());
  // Counts the watches really begun: the second start() changes nothing, while a start after
  // stop() makes it 2.
  EXPECT_EQ(watcher.startCount(), 1);
  watcher.stop();
  EXPECT_FALSE(watcher.isRunning());
  writeFile(folder / "while-stopped.txt", "x");
  watcher.start();
  EXPECT_EQ(watcher.startCount(), 2);
  writeFile(folder / "after.txt", "x");
  EXPECT_GE(batches.waitBeyond(0), 1);
  EXPECT_TRUE(batches.allOnWatcherThread());
}

TEST(FolderWatcher, ReportsFileOperationsInTheWholeTree) {
  constexpr auto kLatency = 50ms;
  TempFolder folder;
  fs::create_directories(folder / "existing" / "deep");
  BatchCounter batches;
  // The second path does not exist; the watcher must still run for the first.
  FolderWatcher watcher({folder.path().string(), (folder / "not-there").string()}, kLatency, batches.callback());
  watcher.start();
  ASSERT_TRUE(watcher.isRunning());

  struct Step {
    const char* what;
    std::function<void()> act;
  };
  const Step steps[] = {
      {"create", [&] { writeFile(folder / "a.md", "one"); }},
      {"modify", [&] { writeFile(folder / "a.md", "two"); }},
      {"rename", [&] { fs::rename(folder / "a.md", folder / "b.md"); }},
      {"delete", [&] { fs::remove(folder / "b.md"); }},
      {"file in an existing subfolder", [&] { writeFile(folder / "existing" / "deep" / "c.md", "x"); }},
      {"nested new folders", [&] { fs::create_directories(folder / "n1" / "n2" / "n3"); }},
      {"file in a new nested folder", [&] { writeFile(folder / "n1" / "n2" / "n3" / "d.md", "x"); }},
      {"folder moved in",
       [&] {
         // The tree is built outside and arrives in one rename, so its inner folder is never
         // created under the watched path. The next step writes into that inner folder to show
         // that it is watched too.
         TempFolder outside;
         fs::create_directories(outside / "moved" / "inner");
         fs::rename(outside / "moved", folder / "moved");
       }},
      {"file in a moved-in folder", [&] { writeFile(folder / "moved" / "inner" / "e.md", "x"); }},
  };
  for (const Step& step : steps) {
    // Lets late batches of the previous step arrive first; otherwise one of them could pass for
    // this step's.
    int before = settle(batches, kLatency);
    step.act();
    EXPECT_GT(batches.waitBeyond(before), before) << step.what;
  }
  EXPECT_TRUE(batches.allOnWatcherThread());
  watcher.stop();
  // Read after stop(), so batches delivered up to then are not mistaken for late ones.
  int stopped = batches.count();
  writeFile(folder / "late.md", "x");
  std::this_thread::sleep_for(kLatency * 3);
  EXPECT_EQ(batches.count(), stopped) << "nothing is delivered after stop";
}

// Holds a watcher's thread in its first batch until released, so that what
// happens meanwhile reaches the watcher while that batch is being delivered,
// however long it takes.
class FirstBatchHold {
 public:
  explicit FirstBatchHold(std::function<void()> count) : count_(std::move(count)) {}
  std::function<void()> callback() {
    return [this] {
      // Counts before blocking, so the test's waitBeyond returns while the watcher's thread is
      // still held here.
      count_();
      std::unique_lock lock(mutex_);
      // open_ is never reset, so batches after the release pass straight through.
      released_.wait(lock, [&] { return open_; });
    };
  }
  void release() {
    {
      // Setting the flag under the lock keeps the release from falling between the waiter's check
      // and its sleep, where the wakeup would be lost.
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    released_.notify_all();
  }

 private:
  std::function<void()> count_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool open_ = false;
};

TEST(FolderWatcher, ABurstOfChangesIsDeliveredAsFewBatches) {
  TempFolder folder;
  BatchCounter batches;
  FirstBatchHold hold(batches.callback());
  FolderWatcher watcher({folder.path().string()}, 200ms, hold.callback());
  // Released before the watcher stops, also when an assertion ends the test.
  struct ReleaseFirst {
    FirstBatchHold& hold;
    // Locals are destroyed in reverse order, and this one is declared after the watcher, so the
    // held thread is let go before the watcher's destructor runs.
    ~ReleaseFirst() { hold.release(); }
  } releaseFirst{hold};
  watcher.start();
  writeFile(folder / "f0", "x");
  // Exactly 1, since the thread that would deliver a second batch is held inside the first.
  ASSERT_EQ(batches.waitBeyond(0), 1) << "the first change is delivered at once";
  // The rest of the burst is written while the first batch is still being
  // delivered: nothing here depends on how fast the files are written.
  for (int i = 1; i < 50; ++i) writeFile(folder / ("f" + std::to_string(i)), "x");
  hold.release();
  EXPECT_GE(batches.waitBeyond(1), 2) << "the rest follow in a gathered batch";
  watcher.stop();
  // The held batch and one gathered batch make 2; the limit leaves room for one more.
  EXPECT_LE(batches.count(), 3) << "50 files, gathered";
}

TEST(FolderWatcher, DestroyingARunningWatcherStopsIt) {
  TempFolder folder;
  BatchCounter batches;
  {
    // The inner block ends the watcher's life without a stop(), so the destructor has to end the
    // watch before the file below is written.
    FolderWatcher watcher({folder.path().string()}, 10ms, batches.callback());
    watcher.start();
  }
  writeFile(folder / "x", "x");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(batches.count(), 0);
}

TEST(RAGFreshness, TalliesTheListedStatuses) {
  // Five known statuses occur once each. An unknown word, a missing status, "NEW" in capitals and
  // a number are passed over without failing the document.
  auto all = RAGFreshness::fromListDocumentsJSON(
      R"({"documents":[{"status":"new"},{"status":"changed"},{"status":"outdated"},{"status":"ingesting"},)"
      R"({"status":"ingested"},{"status":"gone"},{},{"status":"NEW"},{"status":3},{"path":"x"}],"truncated":true})");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, (RAGFreshness{1, 1, 1, 1, 1}));
  // One of the five tallied documents does not count as pending.
  EXPECT_EQ(all->pending(), 4);
  // An empty list is a valid answer with zero counts, unlike the malformed texts below, which give
  // no value.
  EXPECT_EQ(RAGFreshness::fromListDocumentsJSON(R"({"documents":[]})"), RAGFreshness{});

  // Here the shape is wrong: no documents array, or an entry that is not an object. One such entry
  // rejects the whole text, even after a good one.
  for (const char* text : {"", "nope", "{}", "[]", R"({"other":1})", R"({"documents":[1]})",
                           R"({"documents":{"status":"new"}})", R"({"documents":[{"status":"new"},"x"]})"}) {
    EXPECT_EQ(RAGFreshness::fromListDocumentsJSON(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace ostrel::kit
