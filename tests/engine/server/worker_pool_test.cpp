/*
 * Holds a pool's only worker busy to see when submit refuses a job and accepts again, then checks
 * that a stopped pool takes none.
 */
#include "engine/server/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace ostrel {
namespace {

TEST(WorkerPool, FullRingRefusesUntilAJobIsTaken) {
  auto pool = WorkerPool::create({.workers = 1, .capacity = 2, .graceMillis = 10000});
  ASSERT_TRUE(pool);
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  // Waited on before the ring is filled: until the worker takes the blocker, it could still hold
  // one of the two slots and a later submit would be refused.
  std::atomic<bool> blockerRunning{false};
  ASSERT_TRUE((*pool)->submit([&](bool) {
    blockerRunning = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++ran;
  }));
  while (!blockerRunning) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE((*pool)->submit([&](bool) { ++ran; }));
  EXPECT_TRUE((*pool)->submit([&](bool) { ++ran; }));
  EXPECT_FALSE((*pool)->submit([&](bool) { ++ran; }));  // two queued: full
  release = true;
  while ((*pool)->queued() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE((*pool)->submit([&](bool) { ++ran; }));
  EXPECT_TRUE((*pool)->shutdown());
  // The blocker, two queued jobs and the late one make 4; the refused job never runs.
  EXPECT_EQ(ran, 4);
}

TEST(WorkerPool, StoppedPoolRefusesAndShutdownIsClean) {
  auto pool = WorkerPool::create();
  ASSERT_TRUE(pool);
  (*pool)->stop();
  EXPECT_TRUE((*pool)->discardResults());
  EXPECT_FALSE((*pool)->submit([](bool) {}));
  // Shutdown must still succeed after an earlier stop().
  EXPECT_TRUE((*pool)->shutdown());
}

}  // namespace
}  // namespace ostrel
