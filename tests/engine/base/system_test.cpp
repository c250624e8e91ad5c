/*
 * Exercises the operating-system wrappers against the real system: files and directories under a
 * temporary directory, a child process over pipes, a thread with a deep stack, byte-order helpers
 * and the clocks. A failed call gives a result that tests as false and carries an Error.
 */
#include "engine/base/system.h"

#include <fcntl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>

#include "engine/base/endian.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

TEST(Files, WriteReadTruncateAndShortRead) {
  test::TempDir dir;
  auto file = File::open(dir / "f", O_RDWR | O_CREAT);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->writeAllAt("hello world", 0));
  std::string bytes(5, '\0');
  ASSERT_TRUE(file->readExactlyAt(bytes, 6));
  EXPECT_EQ(bytes, "world");
  ASSERT_TRUE(file->truncate(5));
  EXPECT_EQ(*file->size(), 5u);
  // After the cut to 5 bytes, offset 3 leaves 2 of the 5 bytes asked for. That is an error, not a
  // smaller count.
  auto shortRead = file->readExactlyAt(bytes, 3);
  ASSERT_FALSE(shortRead);
  EXPECT_EQ(shortRead.error(), Error::EndOfStream);
  EXPECT_EQ(File::open(dir / "missing", O_RDONLY).error(), Error::FileNotFound);
}

TEST(Files, DirectoriesAreMadeAndRemovedWhole) {
  test::TempDir dir;
  ASSERT_TRUE(makeDirectories(dir / "a/b/c"));
  ASSERT_TRUE(makeDirectories(dir / "a/b/c"));  // existing is fine
  ASSERT_TRUE(File::open(dir / "a/b/c/f", O_RDWR | O_CREAT));
  ASSERT_TRUE(removeTree(dir / "a"));
  EXPECT_FALSE(pathExists(dir / "a"));
  EXPECT_TRUE(removeTree(dir / "a"));  // absent is fine
}

TEST(Processes, PipesBothWaysWithoutAShell) {
  auto child = ChildProcess::spawn({"cat"}, true, true);
  ASSERT_TRUE(child);
  // Shell syntax reaches the program as plain text.
  ASSERT_TRUE(child->standardInput().writeAll("ping; echo no"));
  // cat runs until its input ends, so without this close the read loop below would wait forever.
  child->closeStandardInput();
  std::string out;
  char buffer[64];
  for (;;) {
    auto n = child->standardOutput().read(buffer);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    out.append(buffer, *n);
  }
  EXPECT_EQ(out, "ping; echo no");
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(ChildProcess::spawn({"/no/such/program"}, false, false).error(), Error::FileNotFound);
}

TEST(Threads, RunWithAChosenStack) {
  std::atomic<int> ran = 0;
  {
    // The thread object's scope ends before ran is read, so the check below relies on its
    // destructor waiting for the body to finish.
    auto thread = Thread::start([&] {
      char big[8 << 20];  // more than a default 8 MiB stack minus guard would hold
      big[0] = 1;
      big[sizeof big - 1] = 1;
      ran = big[0] + big[sizeof big - 1];
    });
    ASSERT_TRUE(thread);
  }
  EXPECT_EQ(ran, 2);
}

TEST(Endian, BigAndLittle) {
  std::string out;
  appendBig<std::uint64_t>(out, 0x0102030405060708ull);
  appendLittle<std::uint16_t>(out, 0x0102);
  EXPECT_EQ(out, std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x02\x01", 10));
  EXPECT_EQ(loadBig<std::uint64_t>(out.data()), 0x0102030405060708ull);
  // Offset 8 skips the eight big-endian bytes written first.
  EXPECT_EQ(loadLittle<std::uint16_t>(out.data() + 8), 0x0102);
}

TEST(Clocks, ManualClockMovesWhenTold) {
  ManualClock clock;
  clock.advanceMillis(30001);
  EXPECT_EQ(clock.wallMillis(), 30001);
  // One advance moves both clocks: 30001 ms is 30,001,000,000 ns.
  EXPECT_EQ(clock.monotonicNanos(), 30001ll * 1'000'000);
  EXPECT_GT(systemClock().wallMillis(), 1'600'000'000'000);
}

}  // namespace
}  // namespace ostrel
