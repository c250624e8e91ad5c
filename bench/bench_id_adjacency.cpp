// The id-adjacency shortcut against the general way over a graph of
// 100,000 vertices and 1,000,000 edges (10 random out-edges each, every
// vertex with an integer "w"), from 1,000 sources (about 100,000 two-hop
// ends per run):
//   TwoHopCount: g.V(ids).out().out().count()
//   TwoHopSum:   g.V(ids).out().out().values('w').sum()
// "Ostrel" is the interpreter as it runs by default (the shortcut);
// "General" the same script with profiling on, which makes every traverser
// take every step; "Bare" the same walk written straight against the store.
// After the table: the general way over the shortcut, and the shortcut
// over the bare walk.
//
// Counters: ends/s (items): two-hop ends reached per second.

#include <benchmark/benchmark.h>

#include <memory>
#include <memory_resource>
#include <random>
#include <string>
#include <vector>

#include "bench/storage_bench_support.h"
#include "engine/interpreter/interpreter.h"
#include "engine/query/gremlin_parser.h"
#include "engine/query/property_conversion.h"
#include "engine/query/step_analysis.h"
#include "engine/storage/layout_b_store.h"

namespace {

using namespace ostrel;

constexpr int kVertices = 100'000;
constexpr int kDegree = 10;
constexpr int kSources = 1'000;

struct Graph {
  bench::ScratchDir dir;
  std::unique_ptr<LayoutBStore> store;
  std::vector<VertexId> sources;
};

Graph& graph() {
  static std::unique_ptr<Graph> built = [] {
    auto graph = std::make_unique<Graph>();
    graph->store = std::move(*LayoutBStore::open(graph->dir.path() + "/db", 4ull << 30, false));
    auto txn = std::move(*graph->store->beginWriteTxn());
    std::vector<VertexId> ids;
    ids.reserve(kVertices);
    for (int i = 0; i < kVertices; ++i) {
      ids.push_back(*graph->store->addVertex(txn, "node"));
      (void)graph->store->setProperty(txn, ids.back(), "w", PropertyValue::integer(i % 7));
    }
    std::mt19937 random(11);
    for (VertexId id : ids) {
      for (int j = 0; j < kDegree; ++j) (void)*graph->store->addEdge(txn, id, ids[random() % ids.size()], "link", {});
    }
    (void)txn.commit();
    for (int i = 0; i < kSources; ++i) graph->sources.push_back(ids[random() % ids.size()]);
    return graph;
  }();
  return *built;
}

std::int64_t twoHopEnds();

// Runs g.V(sources)<tail> and checks it answers one number. Items: the
// two-hop ends, counted once outside the timing.
void runTwoHop(benchmark::State& state, std::string_view tail, bool profiling) {
  Graph& g = graph();
  std::string script = "g.V(";
  for (std::size_t i = 0; i < g.sources.size(); ++i) script += (i == 0 ? "" : ",") + std::to_string(g.sources[i]);
  script += tail;
  std::pmr::monotonic_buffer_resource scriptArena;
  auto bytecode = parseTraversal(script, &scriptArena);
  auto steps = std::move(*rewriteStepList(&scriptArena, bytecode->steps, true));
  InterpreterConfig config;
  config.store = g.store.get();
  config.maxPendingStates = UINT64_MAX;
  std::int64_t runs = 0;
  for (auto _ : state) {
    std::pmr::monotonic_buffer_resource arena;
    auto txn = std::move(*g.store->beginReadTxn());
    TraversalContext context(&arena);
    context.profiling = profiling;
    TraverserList traversers(&arena);
    auto ran = interpretTraversal(config, &arena, steps, traversers, config.clock->monotonicNanos(), txn, context);
    if (!ran || traversers.size() != 1) {
      state.SkipWithError(ran ? "no single answer" : std::string(errorName(ran.error())).c_str());
      return;
    }
    benchmark::DoNotOptimize(traversers[0].element);
    ++runs;
  }
  state.SetItemsProcessed(runs * twoHopEnds());
}

// The bare walk: every two-hop end of every source, `visit`ed.
template <class Visit>
void walkTwoHops(Transaction& txn, Visit&& visit) {
  Graph& g = graph();
  for (VertexId source : g.sources) {
    auto hop1 = std::move(*g.store->outEdges(txn, source, ""));
    VertexId middle = 0;
    while (*hop1->next(middle)) {
      auto hop2 = std::move(*g.store->outEdges(txn, middle, ""));
      VertexId end = 0;
      while (*hop2->next(end)) visit(end);
    }
  }
}

std::int64_t twoHopEnds() {
  static const std::int64_t ends = [] {
    auto txn = std::move(*graph().store->beginReadTxn());
    std::int64_t counted = 0;
    walkTwoHops(txn, [&](VertexId) { ++counted; });
    return counted;
  }();
  return ends;
}

constexpr std::string_view kCountTail = ").out().out().count()";
constexpr std::string_view kSumTail = ").out().out().values('w').sum()";

void TwoHopCount_Ostrel(benchmark::State& state) { runTwoHop(state, kCountTail, false); }
void TwoHopCount_General(benchmark::State& state) { runTwoHop(state, kCountTail, true); }
void TwoHopSum_Ostrel(benchmark::State& state) { runTwoHop(state, kSumTail, false); }
void TwoHopSum_General(benchmark::State& state) { runTwoHop(state, kSumTail, true); }

void TwoHopCount_Bare(benchmark::State& state) {
  std::int64_t ends = 0;
  for (auto _ : state) {
    auto txn = std::move(*graph().store->beginReadTxn());
    walkTwoHops(txn, [&](VertexId) { ++ends; });
  }
  state.SetItemsProcessed(ends);
}

void TwoHopSum_Bare(benchmark::State& state) {
  std::int64_t ends = 0;
  std::pmr::monotonic_buffer_resource arena;
  for (auto _ : state) {
    auto txn = std::move(*graph().store->beginReadTxn());
    double sum = 0;
    walkTwoHops(txn, [&](VertexId end) {
      auto w = graph().store->getVertexProperty(txn, end, "w", &arena);
      if (w && *w && (*w)->isWholeNumber()) sum += static_cast<double>((*w)->asInteger());
      ++ends;
    });
    benchmark::DoNotOptimize(sum);
    arena.release();
  }
  state.SetItemsProcessed(ends);
}

BENCHMARK(TwoHopCount_Ostrel)->Unit(benchmark::kMillisecond);
BENCHMARK(TwoHopCount_General)->Unit(benchmark::kMillisecond);
BENCHMARK(TwoHopCount_Bare)->Unit(benchmark::kMillisecond);
BENCHMARK(TwoHopSum_Ostrel)->Unit(benchmark::kMillisecond);
BENCHMARK(TwoHopSum_General)->Unit(benchmark::kMillisecond);
BENCHMARK(TwoHopSum_Bare)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ostrel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios("_General", "_Ostrel", "general way over the id-adjacency shortcut");
  reporter.printRatios("_Ostrel", "_Bare", "shortcut over the bare walk");
  benchmark::Shutdown();
  return 0;
}
