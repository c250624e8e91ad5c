// The engine bridge's cost: a tiny query through Engine::query, from the
// submit to its completion, beside the same C call made directly on the
// calling thread (the floor). Prints both and what the bridge adds.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "engine/host/include/ostreldb.h"
#include "kit/engine/engine.h"
#include "kit/engine/wait.h"

namespace {

namespace kit = ostrel::kit;

constexpr const char* kScript = "g.inject(1)";
constexpr const char* kDatabase = "bench";

// mkdtemp overwrites the trailing XXXXXX in place, so the pattern must be a writable string; an
// empty result means no folder was made.
std::string makeFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

void BM_DirectQuery(benchmark::State& state) {
  const std::string folder = makeFolder();
  ostreldb_engine* engine = ostreldb_init((folder + "/data").c_str(), 64ull << 20);
  if (engine == nullptr) return state.SkipWithError("ostreldb_init failed");
  ostreldb_free(ostreldb_query(engine, kDatabase, kScript));  // opens the database
  for (auto _ : state) {
    char* answer = ostreldb_query(engine, kDatabase, kScript);
    // The free stays inside the timed loop, so the floor includes releasing the answer as well as
    // producing it.
    benchmark::DoNotOptimize(answer[0]);
    ostreldb_free(answer);
  }
  ostreldb_close(engine);
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_DirectQuery)->UseRealTime();

void BM_BridgeQuery(benchmark::State& state) {
  const std::string folder = makeFolder();
  auto opened = kit::waitFor<std::shared_ptr<kit::Engine>>(
      [&](auto done) { kit::Engine::open(folder + "/data", 64ull << 20, std::move(done)); });
  if (!opened) return state.SkipWithError("Engine::open failed");
  std::shared_ptr<kit::Engine> engine = *opened;
  (void)kit::waitFor<std::string>([&](auto done) { engine->query(kScript, kDatabase, std::move(done)); });
  // Declared outside the loop because the callback still calls notify_one after its store, when
  // the waiting thread may already have moved on to the next iteration.
  std::atomic<bool> finished{false};
  for (auto _ : state) {
    // The reset must come before the submit: done later, it could erase a completion that had
    // already arrived, and the wait would never end.
    finished.store(false, std::memory_order_relaxed);
    engine->query(kScript, kDatabase, [&finished](kit::Result<std::string> answer) {
      benchmark::DoNotOptimize(answer.has_value());
      finished.store(true, std::memory_order_release);
      finished.notify_one();
    });
    // Returns at once if the flag is already true, so a completion that beats this wait is not
    // lost. The acquire pairs with the callback's release store.
    finished.wait(false, std::memory_order_acquire);
  }
  kit::waitForDone([&](auto done) { engine->close(std::move(done)); });
  std::filesystem::remove_all(folder);
}
// Wall time is needed because this thread's CPU time leaves out the time it spends blocked in the
// wait.
BENCHMARK(BM_BridgeQuery)->UseRealTime();

// Keeps each run's mean wall time per iteration, in nanoseconds.
class Recorder : public benchmark::ConsoleReporter {
 public:
  // Keyed by the bare function name, without suffixes such as the real-time marker, so main can
  // look runs up by name. A repeated run overwrites the earlier one.
  std::map<std::string, double> nanoseconds;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.iterations > 0 && run.run_type == Run::RT_Iteration) {
        // The accumulated time is in seconds: 0.5 s over 100,000 iterations gives 5,000 ns.
        nanoseconds[run.run_name.function_name] = run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  const auto direct = recorder.nanoseconds.find("BM_DirectQuery");
  const auto bridge = recorder.nanoseconds.find("BM_BridgeQuery");
  // A command-line filter can leave either benchmark out; the summary needs both, and a nonzero
  // floor to divide by.
  if (direct != recorder.nanoseconds.end() && bridge != recorder.nanoseconds.end() && direct->second > 0) {
    // For example, 5,000 ns against 2,000 ns prints 5.00, 2.00, 3.00 added and ratio 2.50.
    std::printf("bridge round trip %.2f us, direct C call (floor) %.2f us: the bridge adds %.2f us (ratio %.2f)\n",
                bridge->second / 1e3, direct->second / 1e3, (bridge->second - direct->second) / 1e3,
                bridge->second / direct->second);
  }
  return 0;
}
