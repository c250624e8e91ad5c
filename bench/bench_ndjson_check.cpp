// The NDJSON pre-import check against reading the same file, and the folder
// watcher's delay from a file write to its batch against raw inotify.
//
// The export is generated once, in the shape the engine writes (vertices,
// then edges, one JSON object a line); OSTREL_BENCH_NDJSON_MB sets its size
// (200 MB by default).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "kit/workspace/folder_watcher.h"
#include "kit/workspace/ndjson_check.h"

namespace {
namespace fs = std::filesystem;
using ostrel::kit::FolderWatcher;
using ostrel::kit::NDJSONCheck;

// A temporary folder removed when the program ends.
struct BenchFolder {
  BenchFolder() {
    std::string pattern = (fs::temp_directory_path() / "ostrel-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~BenchFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

const fs::path& benchFolder() {
  static const BenchFolder folder;
  return folder.path;
}

const fs::path& exportFile() {
  static const fs::path file = [] {
    std::size_t megabytes = 200;
    if (const char* size = std::getenv("OSTREL_BENCH_NDJSON_MB")) megabytes = std::strtoull(size, nullptr, 10);
    fs::path path = benchFolder() / "export.ndjson";
    std::ofstream out(path, std::ios::binary);
    std::string line;
    std::size_t written = 0;
    const std::size_t target = megabytes << 20;
    for (std::uint64_t id = 1; written < target; ++id) {
      line.clear();
      if (id % 3 != 0) {
        line += R"({"type":"V","id":)" + std::to_string(id) + R"(,"label":"Person","props":{"name":"person )" +
                std::to_string(id) + R"(","age":)" + std::to_string(id % 90) +
                R"(,"city":"Z\u00fcrich","score":)" + std::to_string(id % 1000) + R"(.25,"active":true}})" + "\n";
      } else {
        line += R"({"type":"E","id":)" + std::to_string(id) + R"(,"out":)" + std::to_string(id - 2) +
                R"(,"in":)" + std::to_string(id - 1) + R"(,"label":"knows","props":{"since":)" +
                std::to_string(1990 + id % 30) + R"(,"weight":0.5}})" + "\n";
      }
      out << line;
      written += line.size();
    }
    return path;
  }();
  return file;
}

// Floor: reading the file in the check's chunks, touching nothing.
void BM_ReadFile(benchmark::State& state) {
  const fs::path& file = exportFile();
  std::vector<char> buffer(NDJSONCheck::kAppChunkSize);
  std::size_t total = 0;
  for (auto _ : state) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t got = 0;
    while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) total += static_cast<std::size_t>(got);
    ::close(fd);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_ReadFile)->Unit(benchmark::kMillisecond);

void BM_NDJSONCheck(benchmark::State& state) {
  const fs::path& file = exportFile();
  std::size_t total = 0;
  for (auto _ : state) {
    auto problem = NDJSONCheck::firstProblem(file, NDJSONCheck::kAppChunkSize);
    if (!problem || problem->has_value()) state.SkipWithError("the generated export should pass");
    total += fs::file_size(file);
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_NDJSONCheck)->Unit(benchmark::kMillisecond);

void touch(const fs::path& file) {
  std::FILE* out = std::fopen(file.c_str(), "w");
  std::fputs("x", out);
  std::fclose(out);
}

// Floor: a file write to inotify having the event ready.
void BM_InotifyDelay(benchmark::State& state) {
  fs::path folder = benchFolder() / "inotify";
  fs::create_directories(folder);
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE);
  char buffer[4096];
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    touch(folder / "f");
    pollfd ready{fd, POLLIN, 0};
    ::poll(&ready, 1, 10000);
    auto end = std::chrono::steady_clock::now();
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  ::close(fd);
}
BENCHMARK(BM_InotifyDelay)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The watcher's delay from a write to its batch, at the app's latency:
// arg 0 a write after a quiet spell (delivered at once), arg 1 a write right
// after a batch (gathered into the next batch, the latency later).
void BM_WatcherDelay(benchmark::State& state) {
  const bool afterBatch = state.range(0) == 1;
  fs::path folder = benchFolder() / (afterBatch ? "watched-busy" : "watched-quiet");
  fs::create_directories(folder);
  std::mutex mutex;
  std::condition_variable delivered;
  int batches = 0;
  FolderWatcher watcher({folder.string()}, FolderWatcher::kAppLatency, [&] {
    std::lock_guard lock(mutex);
    ++batches;
    delivered.notify_all();
  });
  watcher.start();
  auto waitForBatch = [&](int seen) {
    std::unique_lock lock(mutex);
    delivered.wait_for(lock, std::chrono::seconds(10), [&] { return batches > seen; });
    return batches;
  };
  for (auto _ : state) {
    state.PauseTiming();
    int seen = 0;
    {
      std::lock_guard lock(mutex);
      seen = batches;
    }
    if (afterBatch) {
      touch(folder / "opener");
      seen = waitForBatch(seen);
    } else {
      std::this_thread::sleep_for(FolderWatcher::kAppLatency + std::chrono::milliseconds(300));
      std::lock_guard lock(mutex);
      seen = batches;
    }
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    touch(folder / "f");
    waitForBatch(seen);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // Let the events of this write settle into their batches.
    std::this_thread::sleep_for(FolderWatcher::kAppLatency + std::chrono::milliseconds(300));
  }
}
BENCHMARK(BM_WatcherDelay)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
