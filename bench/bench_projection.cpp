// Planner-accepted queries on a generated graph, each run through the
// projection executor (forced planner) beside the legacy executor (the
// traversal interpreter) on the same database; the table at the end gives
// projection time over legacy time per query.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <memory_resource>
#include <string>

#include "bench/storage_bench_support.h"
#include "engine/host/engine_handle.h"
#include "engine/host/include/ostreldb.h"
#include "engine/query/execute_query.h"
#include "engine/query/gremlin_parser.h"
#include "engine/storage/service.h"

namespace ostrel::bench {
namespace {

// Times a fixed set of Gremlin queries in two planner modes and compares the results. Both
// benchmarks of a query call the same run function on one shared database, so the planner mode is
// the only thing that differs between them. The reporter stores times under the registered
// benchmark names, and the ratio table finds its pairs by the "_Projection" and "_Legacy"
// suffixes, so the suffixes must match in both places.
constexpr std::uint64_t kMapSize = 1ull << 30;

// People (name, age) and software (name), every person knowing the next
// one and creating one piece of software.
struct ProjectionGraph {
  explicit ProjectionGraph(std::int64_t count) {
    engine = ostreldb_init(dir.path().c_str(), kMapSize);
    if (engine == nullptr) throw std::runtime_error("ostreldb_init failed");
    ostreldb_free(ostreldb_query(engine, "graph", "g.V().count()"));
    service = EngineHandle::fromC(engine)->registry().findService("graph");
    GraphStore& store = service->graph();
    auto txn = store.beginWriteTxn();
    std::vector<VertexId> people;
    std::vector<VertexId> software;
    for (std::int64_t i = 0; i < count; ++i) {
      // Every fourth vertex, starting with v0, is software: a count of 20000 gives 15000 people
      // and 5000 software.
      bool person = i % 4 != 0;
      auto id = store.addVertex(*txn, person ? "person" : "software");
      (void)store.setProperty(*txn, *id, "name", PropertyValue::string(fmt::format("v{}", i)));
      if (person) {
        (void)store.setProperty(*txn, *id, "age", PropertyValue::integer(i % 97));
        people.push_back(*id);
      } else {
        software.push_back(*id);
      }
    }
    // The modulo closes the "knows" ring, so the last person knows the first. With 15000 people
    // over 5000 software, each piece of software gets three creators. Vertex 0 is software, so the
    // second modulo never divides by zero.
    for (std::size_t i = 0; i < people.size(); ++i) {
      (void)store.addEdge(*txn, people[i], people[(i + 1) % people.size()], "knows", {});
      (void)store.addEdge(*txn, people[i], software[i % software.size()], "created", {});
    }
    (void)txn->commit();
  }
  // The service reference is dropped before the engine closes; left to member destruction, it
  // would be released only after the close. The directory is declared first and so is destroyed
  // last.
  ~ProjectionGraph() {
    service.reset();
    ostreldb_close(engine);
  }
  ScratchDir dir;
  ostreldb_engine* engine = nullptr;
  std::shared_ptr<Service> service;
};

// Built on the first call, which runQuery makes before its timed loop.
ProjectionGraph& graph() {
  static ProjectionGraph built(20000);
  return built;
}

// The keys become benchmark name prefixes. In HasValueMap, v101 is a person with two
// out-neighbours, v102 by "knows" and v300 by "created".
const std::map<std::string, std::string>& queries() {
  static const std::map<std::string, std::string> table = {
      {"CountLabel", "g.V().hasLabel('person').count()"},
      {"Values", "g.V().hasLabel('person').values('age')"},
      {"OutDedupCount", "g.V().out('knows').dedup().count()"},
      {"TopN", "g.V().hasLabel('person').order().by('age').limit(10).values('name')"},
      {"Sum", "g.V().values('age').sum()"},
      {"HasValueMap", "g.V().has('name', 'v101').out().valueMap()"},
  };
  return table;
}

void runQuery(benchmark::State& state, const std::string& name, PlannerMode mode) {
  ProjectionGraph& g = graph();
  // Parsing happens once, outside the timing. This arena is declared before the bytecode so that
  // it outlives it.
  std::pmr::monotonic_buffer_resource parseArena;
  auto bytecode = parseTraversal(queries().at(name), &parseArena);
  if (!bytecode) {
    state.SkipWithError("parse failed");
    return;
  }
  for (auto _ : state) {
    // A new arena per iteration keeps memory from piling up across runs; creating and releasing it
    // is part of the measured time.
    std::pmr::monotonic_buffer_resource arena;
    QueryConfig config;
    config.service = g.service.get();
    config.allocator = &arena;
    config.plannerMode = mode;
    auto answer = executeQuery(config, *bytecode, &arena);
    if (!answer) {
      state.SkipWithError(errorName(answer.error()).data());
      return;
    }
    benchmark::DoNotOptimize(answer->kind());
  }
}

void registerAll() {
  for (const auto& [name, script] : queries()) {
    // The name is captured by copy because the lambda runs long after this loop has ended.
    benchmark::RegisterBenchmark((name + "_Projection").c_str(), [name](benchmark::State& state) {
      runQuery(state, name, PlannerMode::forcePlanner);
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((name + "_Legacy").c_str(), [name](benchmark::State& state) {
      runQuery(state, name, PlannerMode::legacy);
    })->Unit(benchmark::kMicrosecond);
  }
}

// The console table, then projection time over legacy time per query
// (medians when run with repetitions).
class ProjectionRatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      std::string name = run.run_name.str();
      // Each repetition overwrites the last time until a median arrives; from then on the median
      // stays.
      if (run.run_type == Run::RT_Iteration && !medians_.contains(name)) times_[name] = run.GetAdjustedRealTime();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times_[name] = run.GetAdjustedRealTime();
        medians_.insert(name);
      }
    }
  }

  void printRatios() const {
    fmt::print("\n{:<24} {:>10}\n", "projection over legacy", "ratio");
    for (const auto& [name, script] : queries()) {
      auto ours = times_.find(name + "_Projection");
      auto theirs = times_.find(name + "_Legacy");
      // Skips a query when either side was filtered out or failed, and avoids dividing by zero. 50
      // against 100 microseconds prints 0.500x, so below 1 the projection is faster.
      if (ours == times_.end() || theirs == times_.end() || theirs->second <= 0) continue;
      fmt::print("{:<24} {:>9.3f}x\n", name, ours->second / theirs->second);
    }
  }

 private:
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

}  // namespace
}  // namespace ostrel::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the library's own flags, so whatever remains is unknown and
  // ends the program.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ostrel::bench::registerAll();
  ostrel::bench::ProjectionRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
