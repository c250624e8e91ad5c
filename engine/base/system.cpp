/*
 * Wraps POSIX calls so that failures come back as an Error, mostly translated from errno by
 * errorFromErrno, and so that reads, writes, opens and waits interrupted by a signal are retried.
 * File, ChildProcess and Thread are move-only owners: a moved-from object holds an empty marker
 * (-1 or not started), which makes its destructor do nothing. ChildProcess keeps the parent's pipe
 * ends as File members, so closing them follows the same rule.
 */
#include "engine/base/system.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <ctime>
#include <mutex>

extern char** environ;

namespace ostrel {
namespace {

class SystemClock final : public Clock {
 public:
  std::int64_t wallMillis() const override {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // Widened to 64 bits before multiplying; 2 s and 345,678,901 ns give 2345 ms, the rest being
    // cut off.
    return std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1'000'000;
  }
  std::int64_t monotonicNanos() const override {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  }
  // The kernel's last tick: no hardware counter read.
  std::int64_t coarseMonotonicNanos() const override {
    timespec ts{};
    // Falls back to the precise clock where the kernel refuses the coarse one.
    if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return monotonicNanos();
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  }
};

}  // namespace

const Clock& systemClock() noexcept {
  // Never destroyed: threads a host left running when it returned from
  // main (an assistant server it never stopped) read the clock until the
  // exit handlers stop them, which may be after static destructors ran.
  static const SystemClock* const clock = new SystemClock();
  return *clock;
}

// Codes not listed become Unexpected. Callers must read errno before another call can change it.
Error errorFromErrno(int code) noexcept {
  switch (code) {
    case ENOMEM: return Error::OutOfMemory;
    case ENOENT: return Error::FileNotFound;
    case EACCES:
    case EPERM: return Error::AccessDenied;
    case EEXIST: return Error::PathAlreadyExists;
    case ENOTDIR: return Error::NotDir;
    case EISDIR: return Error::IsDir;
    case ENOSPC: return Error::NoSpaceLeft;
    case EDQUOT: return Error::DiskQuota;
    case EFBIG: return Error::FileTooBig;
    case EIO: return Error::InputOutput;
    case EPIPE: return Error::BrokenPipe;
    case ECONNRESET: return Error::ConnectionResetByPeer;
    case ECONNREFUSED: return Error::ConnectionRefused;
    case ENAMETOOLONG: return Error::NameTooLong;
    case EMFILE: return Error::ProcessFdQuotaExceeded;
    case ENFILE: return Error::SystemFdQuotaExceeded;
    case EAGAIN: return Error::WouldBlock;
    case EINVAL: return Error::InvalidArgument;
    default: return Error::Unexpected;
  }
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed first, or it would leak when overwritten.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<File> File::open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    // Close-on-exec keeps the descriptor out of programs that spawn starts.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errorFromErrno(errno));
  return File(fd);
}

// Leaves the descriptor's own file position alone. May return fewer bytes than asked for, which
// readExactlyAt makes up for.
Result<std::size_t> File::readAt(std::span<char> bytes, std::uint64_t offset) const {
  for (;;) {
    ssize_t n = ::pread(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(errorFromErrno(errno));
  }
}

Result<void> File::readExactlyAt(std::span<char> bytes, std::uint64_t offset) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Continues after a short read: if 100 bytes are wanted at offset 40 and 60 arrive, the next
    // read asks for 40 at offset 100.
    auto n = readAt(bytes.subspan(done), offset + done);
    if (!n) return fail(n.error());
    // Without this check the loop would spin forever at the end of the file.
    if (*n == 0) return fail(Error::EndOfStream);
    done += *n;
  }
  return {};
}

Result<void> File::writeAllAt(std::string_view bytes, std::uint64_t offset) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                         static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errorFromErrno(errno));
    }
    // A write may take only part of the bytes; the next turn starts after them.
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::size_t> File::read(std::span<char> bytes) const {
  for (;;) {
    ssize_t n = ::read(fd_, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(errorFromErrno(errno));
  }
}

// A closed pipe gives BrokenPipe only while SIGPIPE is ignored (ignoreSigpipeOnce); by default the
// signal ends the process first.
Result<void> File::writeAll(std::string_view bytes) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errorFromErrno(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> File::sync() const {
  if (::fsync(fd_) != 0) return fail(errorFromErrno(errno));
  return {};
}

Result<void> File::truncate(std::uint64_t size) const {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return fail(errorFromErrno(errno));
  return {};
}

Result<std::uint64_t> File::size() const {
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return fail(errorFromErrno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void> makeDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) return fail(Error::FileNotFound);
  std::string partial;
  partial.reserve(path.size());
  for (std::size_t i = 0; i <= path.size(); ++i) {
    // Each slash ends a prefix to create: "/a/b" makes "/a", then "/a/b". The slash at index 0 is
    // skipped because the prefix is still empty there.
    if (i == path.size() || (path[i] == '/' && i > 0)) {
      if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
        return fail(errorFromErrno(errno));
      }
    }
    if (i < path.size()) partial.push_back(path[i]);
  }
  // mkdir also reports EEXIST when a plain file has the name, so the end result is checked.
  if (!isDirectory(path)) return fail(Error::NotDir);
  return {};
}

Result<void> removeTree(const std::string& path) {
  struct stat st{};
  // lstat does not follow links, so a symbolic link is itself removed and the tree it points to
  // stays.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(errorFromErrno(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    auto names = listDirectory(path);
    if (!names) return fail(names.error());
    for (const auto& name : *names) {
      // Contents go first because rmdir takes only an empty directory. The first failure stops the
      // walk and leaves the rest in place.
      if (auto removed = removeTree(path + "/" + name); !removed) return removed;
    }
    if (::rmdir(path.c_str()) != 0) return fail(errorFromErrno(errno));
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errorFromErrno(errno));
  return {};
}

// Follows links, so a dangling link counts as absent, as does a path that cannot be examined.
bool pathExists(const std::string& path) noexcept {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) noexcept {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::vector<std::string>> listDirectory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return fail(errorFromErrno(errno));
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    // Leaving these two out also keeps removeTree from descending into the directory itself or its
    // parent. The name is copied because the entry may be overwritten by the next readdir.
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

Result<std::string> readWholeFile(const std::string& path) {
  auto file = File::open(path, O_RDONLY);
  if (!file) return fail(file.error());
  auto size = file->size();
  if (!size) return fail(size.error());
  // The size is taken once: bytes appended later are not read, and a file that shrinks meanwhile
  // gives EndOfStream.
  std::string bytes(*size, '\0');
  if (auto read = file->readExactlyAt(bytes, 0); !read) return fail(read.error());
  return bytes;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The destructor kills and reaps the child held so far; the object is then rebuilt in place by
    // the move constructor, which cannot throw.
    this->~ChildProcess();
    new (this) ChildProcess(std::move(other));
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  stdin_ = File();
  stdout_ = File();
  // The test matters: kill with -1 or 0 would signal many processes instead of one child.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Collects the exit status so that no zombie stays behind.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

Result<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv, bool pipeStdin,
                                         bool pipeStdout, const std::string& workingDirectory) {
  if (argv.empty()) return fail(Error::InvalidArgument);
  // -1 marks an end that was never opened, which closePipes skips.
  int inPipe[2] = {-1, -1};
  int outPipe[2] = {-1, -1};
  auto closePipes = [&] {
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  // Close-on-exec applies to the original ends only; the copies dup2 makes in the child stay open.
  // Otherwise the child would inherit the write end of its own stdin and never see it end.
  if (pipeStdin && ::pipe2(inPipe, O_CLOEXEC) != 0) return fail(errorFromErrno(errno));
  if (pipeStdout && ::pipe2(outPipe, O_CLOEXEC) != 0) {
    // Saved first, since closing the other pipe may change errno.
    int code = errno;
    closePipes();
    return fail(errorFromErrno(code));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipeStdin) posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
  if (pipeStdout) posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  if (!workingDirectory.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers refer to the caller's strings, which outlive the call; posix_spawnp does not
  // modify them.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  // Returns the error code itself instead of setting errno.
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    closePipes();
    return fail(rc == ENOENT || rc == EACCES || rc == ENOEXEC ? Error::FileNotFound
                                                              : errorFromErrno(rc));
  }
  ChildProcess child;
  child.pid_ = pid;
  if (pipeStdin) {
    ::close(inPipe[0]);
    child.stdin_ = File(inPipe[1]);
  }
  // The parent must drop its copy of the write end, or reading the child's output would never
  // reach the end.
  if (pipeStdout) {
    ::close(outPipe[1]);
    child.stdout_ = File(outPipe[0]);
  }
  return child;
}

void ChildProcess::kill(int signal) noexcept {
  if (pid_ > 0) ::kill(pid_, signal);
}

// Does not close the pipes: a child that reads its input to the end needs closeStandardInput
// first, or both sides wait forever.
Result<int> ChildProcess::wait() {
  if (pid_ <= 0) return fail(Error::NoSuchProcess);
  int status = 0;
  for (;;) {
    if (::waitpid(pid_, &status, 0) >= 0) break;
    if (errno != EINTR) return fail(errorFromErrno(errno));
  }
  // The system may reuse the number once the child is reaped; forgetting it keeps kill and the
  // destructor off an unrelated process.
  pid_ = -1;
  // The raw status, to be taken apart with WIFEXITED and WEXITSTATUS; on Linux exit code 3 arrives
  // as 768.
  return status;
}

Thread::Thread(Thread&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)), started_(std::exchange(other.started_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Blocks until the thread held so far has ended.
    join();
    handle_ = std::exchange(other.handle_, 0);
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

// Waits for the body to return, so a body that loops must be told to stop beforehand.
Thread::~Thread() { join(); }

Result<Thread> Thread::start(std::function<void()> body, std::size_t stackBytes) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return fail(Error::SystemResources);
  ::pthread_attr_setstacksize(&attr, stackBytes);
  // On the heap because the new thread may run after start has returned. If no thread is created,
  // the unique_ptr still frees it.
  auto heapBody = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t handle{};
  int rc = ::pthread_create(
      &handle, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(arg));
        (*owned)();
        return nullptr;
      },
      heapBody.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return fail(Error::SystemResources);
  heapBody.release();  // the thread owns it now
  Thread thread;
  thread.handle_ = handle;
  thread.started_ = true;
  return thread;
}

void Thread::join() noexcept {
  // Makes a second join, or a join after detach, do nothing; joining the same pthread twice is
  // undefined.
  if (!started_) return;
  ::pthread_join(static_cast<pthread_t>(handle_), nullptr);
  started_ = false;
}

// The destructor no longer waits afterwards, so the body must not use anything its owner will
// destroy.
void Thread::detach() noexcept {
  if (!started_) return;
  ::pthread_detach(static_cast<pthread_t>(handle_));
  started_ = false;
}

void ignoreSigpipeOnce() noexcept {
  static std::once_flag once;
  // Programs started later inherit the ignored signal, since exec keeps that setting.
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

void keepFreedMemoryOnce() noexcept {
#if defined(__GLIBC__)
  static std::once_flag once;
  // Applies to the whole process. Setting these values also turns off glibc's own adjustment of
  // the mapping threshold.
  std::call_once(once, [] {
    // 32 MiB is the largest mapping threshold glibc takes on 64-bit.
    (void)::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    (void)::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  });
#endif
}

}  // namespace ostrel
