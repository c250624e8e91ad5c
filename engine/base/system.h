#pragma once
// The system services the engine uses everywhere: clocks, files and
// directories, child processes with pipes, and threads with a chosen stack
// size. Clocks sit behind an interface so tests can substitute their own.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"

namespace ostrel {

// Wall time for timestamps, monotonic time for every elapsed-time limit.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t wallMillis() const = 0;      // since 1970-01-01 UTC
  virtual std::int64_t monotonicNanos() const = 0;  // arbitrary origin
  // The monotonic time as a limit checked on every turn of a loop reads it:
  // the same clock, but may lag it by a few milliseconds where reading it
  // so is cheaper.
  virtual std::int64_t coarseMonotonicNanos() const { return monotonicNanos(); }
};

// The process's real clocks.
const Clock& systemClock() noexcept;

// A clock that moves only when told to; for tests.
class ManualClock final : public Clock {
 public:
  std::int64_t wallMillis() const override { return wall_; }
  std::int64_t monotonicNanos() const override { return monotonic_; }
  void advanceMillis(std::int64_t ms) {
    wall_ += ms;
    monotonic_ += ms * 1'000'000;
  }

 private:
  std::int64_t wall_ = 0;
  std::int64_t monotonic_ = 0;
};

// errno as an error name.
Error errorFromErrno(int code) noexcept;

// An open file descriptor; closed by the destructor.
class File {
 public:
  File() = default;
  explicit File(int fd) noexcept : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // flags as for open(2); O_CLOEXEC is always added.
  static Result<File> open(const std::string& path, int flags, mode_t mode = 0644);

  int fd() const noexcept { return fd_; }
  bool isOpen() const noexcept { return fd_ >= 0; }

  // Reads up to bytes.size() bytes at offset; the count read (0 at the end).
  Result<std::size_t> readAt(std::span<char> bytes, std::uint64_t offset) const;
  // Reads exactly bytes.size() bytes at offset; EndOfStream when shorter.
  Result<void> readExactlyAt(std::span<char> bytes, std::uint64_t offset) const;
  // Writes all of bytes at offset.
  Result<void> writeAllAt(std::string_view bytes, std::uint64_t offset) const;
  // Sequential forms, for pipes and sockets.
  Result<std::size_t> read(std::span<char> bytes) const;
  Result<void> writeAll(std::string_view bytes) const;
  Result<void> sync() const;
  Result<void> truncate(std::uint64_t size) const;
  Result<std::uint64_t> size() const;

 private:
  int fd_ = -1;
};

// Creates a directory and its missing parents. An existing directory is fine.
Result<void> makeDirectories(const std::string& path, mode_t mode = 0777);
// Removes a directory tree (or a file); an absent path is fine.
Result<void> removeTree(const std::string& path);
bool pathExists(const std::string& path) noexcept;
bool isDirectory(const std::string& path) noexcept;
// The names in a directory, without "." and "..", in no set order.
Result<std::vector<std::string>> listDirectory(const std::string& path);
// Reads a whole file.
Result<std::string> readWholeFile(const std::string& path);

// A child process started without a shell. Its stdin and stdout are pipes
// when asked for; stderr is inherited. The destructor kills and reaps a
// child that is still running.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // argv[0] is looked up on PATH when it holds no "/". FileNotFound when
  // the program cannot be found or run. A non-empty `workingDirectory` is
  // the child's current directory.
  static Result<ChildProcess> spawn(const std::vector<std::string>& argv, bool pipeStdin,
                                    bool pipeStdout, const std::string& workingDirectory = {});

  pid_t pid() const noexcept { return pid_; }
  File& standardInput() noexcept { return stdin_; }
  File& standardOutput() noexcept { return stdout_; }
  void closeStandardInput() noexcept { stdin_ = File(); }

  void kill(int signal) noexcept;
  // Waits for the child; its wait status (as from waitpid).
  Result<int> wait();

 private:
  pid_t pid_ = -1;
  File stdin_;
  File stdout_;
};

// A joinable thread with a chosen stack size (engine threads use 16 MiB;
// std::thread cannot set one). The destructor joins.
class Thread {
 public:
  static constexpr std::size_t kEngineStackBytes = 16u << 20;

  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  static Result<Thread> start(std::function<void()> body, std::size_t stackBytes = kEngineStackBytes);
  bool joinable() const noexcept { return started_; }
  void join() noexcept;
  // Lets the thread run on unjoined; for a thread that would not end in
  // time (the handle forgets it).
  void detach() noexcept;

 private:
  unsigned long handle_ = 0;  // pthread_t
  bool started_ = false;
};

// Ignores SIGPIPE for the whole process, once: a peer that goes away must
// turn a write into an error, never end the process.
void ignoreSigpipeOnce() noexcept;

// Keeps freed memory in the process, once: a query's working memory comes
// in large blocks that the C library would otherwise hand back to the
// system when freed (blocks of 128 KiB and more are mapped on their own,
// and the heap's top is trimmed past 128 KiB), so the next query faults
// every page in afresh. With glibc, blocks up to 32 MiB come from the heap
// and up to 256 MiB of free heap top is kept; elsewhere nothing changes.
void keepFreedMemoryOnce() noexcept;

}  // namespace ostrel
