#pragma once
// Shared by the storage benchmarks: a scratch directory, and a main that
// prints, after the usual table, how much slower each store operation is
// than the same work done with bare LMDB calls on the same keys. A pair is
// "<Work>_Ostrel/<arg>" and "<Work>_Bare/<arg>"; the ratio is their real
// time per iteration.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/base/system.h"

namespace ostrel::bench {

class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/ostrel-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() { (void)removeTree(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Keeps each run's time next to the console output; with repetitions the
// median of each benchmark is the time compared.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Iteration && !medians_.contains(name)) times_[name] = run.GetAdjustedRealTime();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times_[name] = run.GetAdjustedRealTime();
        medians_.insert(name);
      }
    }
  }

  void printRatios() const { printRatios("_Ostrel", "_Bare", "store over bare LMDB"); }

  // The time of each "<Work><slower>/<arg>" over its "<Work><faster>/<arg>"
  // pair, under `title`.
  void printRatios(const std::string& slower, const std::string& faster, const std::string& title) const {
    bool header = false;
    for (const auto& [name, ours] : times_) {
      std::size_t at = name.find(slower);
      if (at == std::string::npos) continue;
      std::string other = name.substr(0, at) + faster + name.substr(at + slower.size());
      auto found = times_.find(other);
      if (found == times_.end() || found->second <= 0) continue;
      if (!header) {
        fmt::print("\n{:<48} {:>10}\n", title, "ratio");
        header = true;
      }
      fmt::print("{:<48} {:>9.2f}x\n", name.substr(0, at) + name.substr(at + slower.size()), ours / found->second);
    }
  }

 private:
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

}  // namespace ostrel::bench

#define OSTREL_BENCHMARK_MAIN_WITH_RATIOS()                     \
  int main(int argc, char** argv) {                             \
    benchmark::Initialize(&argc, argv);                         \
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1; \
    ostrel::bench::RatioReporter reporter;                      \
    benchmark::RunSpecifiedBenchmarks(&reporter);               \
    reporter.printRatios();                                     \
    benchmark::Shutdown();                                      \
    return 0;                                                   \
  }
