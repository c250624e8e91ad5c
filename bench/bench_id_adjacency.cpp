// The id-adjacency shortcut against the general way: g.V(ids).out().out()
// .count() over a graph of 100,000 vertices and 1,000,000 edges (10 random
// out-edges each), from 1,000 sources (about 100,000 two-hop ends per run).
// "Ostrel" is the interpreter as it runs by default; "General" the same
// script with profiling on, which makes every traverser take every step;
// "Bare" the same walk written straight against the store.
//
// Counters: ends/s (items): two-hop ends counted per second.
//
// Until the navigation family lands, out() for the general way is a
// bench-local stand-in with its shape (one traverser per neighbour, the
// neighbour's label read); the registered handler takes over once it
// exists.

#include <benchmark/benchmark.h>

#include <memory>
#include <memory_resource>
#include <random>
#include <string>
#include <vector>

#include "bench/interpreter_bench_support.h"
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
    for (int i = 0; i < kVertices; ++i) ids.push_back(*graph->store->addVertex(txn, "node"));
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

const StepTable& benchTable() {
  static const StepTable table = [] {
    StepTable built;
    registerStepFamilies(built);
    if (built.find("out") == nullptr) built.add("out", bench::outStandIn);
    return built;
  }();
  return table;
}

void runTwoHopCount(benchmark::State& state, bool profiling) {
  Graph& g = graph();
  std::string script = "g.V(";
  for (std::size_t i = 0; i < g.sources.size(); ++i) script += (i == 0 ? "" : ",") + std::to_string(g.sources[i]);
  script += ").out().out().count()";
  std::pmr::monotonic_buffer_resource scriptArena;
  auto bytecode = parseTraversal(script, &scriptArena);
  auto steps = std::move(*rewriteStepList(&scriptArena, bytecode->steps, true));
  InterpreterConfig config;
  config.store = g.store.get();
  config.stepTable = &benchTable();
  config.maxPendingStates = UINT64_MAX;
  std::int64_t ends = 0;
  for (auto _ : state) {
    std::pmr::monotonic_buffer_resource arena;
    auto txn = std::move(*g.store->beginReadTxn());
    TraversalContext context(&arena);
    context.profiling = profiling;
    TraverserList traversers(&arena);
    auto ran = interpretTraversal(config, &arena, steps, traversers, config.clock->monotonicNanos(), txn, context);
    if (!ran || traversers.size() != 1) {
      state.SkipWithError(ran ? "no count" : std::string(errorName(ran.error())).c_str());
      return;
    }
    ends += traversers[0].element.asLong();
  }
  state.SetItemsProcessed(ends);
}

void TwoHopCount_Ostrel(benchmark::State& state) { runTwoHopCount(state, false); }
void TwoHopCount_General(benchmark::State& state) { runTwoHopCount(state, true); }

void TwoHopCount_Bare(benchmark::State& state) {
  Graph& g = graph();
  std::int64_t ends = 0;
  for (auto _ : state) {
    auto txn = std::move(*g.store->beginReadTxn());
    for (VertexId source : g.sources) {
      auto hop1 = std::move(*g.store->outEdges(txn, source, ""));
      VertexId middle = 0;
      while (*hop1->next(middle)) {
        auto hop2 = std::move(*g.store->outEdges(txn, middle, ""));
        VertexId end = 0;
        while (*hop2->next(end)) ++ends;
      }
    }
  }
  state.SetItemsProcessed(ends);
}

BENCHMARK(TwoHopCount_Ostrel)->Unit(benchmark::kMillisecond);
BENCHMARK(TwoHopCount_General)->Unit(benchmark::kMillisecond);
BENCHMARK(TwoHopCount_Bare)->Unit(benchmark::kMillisecond);

}  // namespace

OSTREL_BENCHMARK_MAIN_WITH_RATIOS()
