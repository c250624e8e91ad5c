// Nested traversals and loops over a power-law graph: a filter that runs a
// nested traversal per traverser, g.V().where(out('knows')), and a loop
// whose traversers multiply at the hubs, g.V().repeat(out()).times(3)
// .dedup().count(), each beside the same walk done by hand with the same
// storage calls ("Bare": one adjacency walk and one label read per
// neighbour, one label read per scanned vertex, as the steps make them).
//
// The graph grows by preferential attachment: each new vertex links to 3
// earlier ones picked in proportion to their degree (so a few hubs gather
// thousands of edges), each edge pointing either way at random and
// labelled knows one time in four. Sizes and the number of three-step
// walks are printed to stderr when a graph is built.
//
// Counters: items/s are traversers tested (where) or walks ended (repeat).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <memory>
#include <memory_resource>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench/storage_bench_support.h"
#include "engine/interpreter/interpreter.h"
#include "engine/query/gremlin_parser.h"
#include "engine/query/step_analysis.h"
#include "engine/storage/layout_b_store.h"

namespace {

using namespace ostrel;

constexpr int kLinksPerVertex = 3;

struct Graph {
  bench::ScratchDir dir;
  std::unique_ptr<LayoutBStore> store;
  std::int64_t threeStepWalks = 0;
};

Graph& graphOf(int vertices) {
  static std::map<int, std::unique_ptr<Graph>> graphs;
  auto& graph = graphs[vertices];
  if (graph) return *graph;
  graph = std::make_unique<Graph>();
  graph->store = std::move(*LayoutBStore::open(graph->dir.path() + "/db", 4ull << 30, false));
  auto txn = std::move(*graph->store->beginWriteTxn());
  std::vector<VertexId> ids;
  ids.reserve(static_cast<std::size_t>(vertices));
  std::mt19937_64 random(2026);
  // Each edge puts both its ends here once: a uniform pick from it is a
  // pick in proportion to degree.
  std::vector<std::size_t> ends;
  std::vector<std::vector<std::size_t>> out(static_cast<std::size_t>(vertices));
  std::int64_t edges = 0, knows = 0;
  auto link = [&](std::size_t a, std::size_t b) {
    if (random() % 2 == 0) std::swap(a, b);
    bool isKnows = random() % 4 == 0;
    (void)*graph->store->addEdge(txn, ids[a], ids[b], isKnows ? "knows" : "links", {});
    out[a].push_back(b);
    ends.push_back(a);
    ends.push_back(b);
    ++edges;
    knows += isKnows ? 1 : 0;
  };
  for (int i = 0; i < vertices; ++i) {
    ids.push_back(*graph->store->addVertex(txn, "node"));
    auto self = static_cast<std::size_t>(i);
    if (i == 0) continue;
    if (i <= kLinksPerVertex) {
      for (std::size_t j = 0; j < self; ++j) link(self, j);
      continue;
    }
    for (int k = 0; k < kLinksPerVertex; ++k) link(self, ends[random() % ends.size()]);
  }
  (void)txn.commit();

  // Walks of three out-steps from every vertex: what repeat(out()).times(3)
  // hands on before dedup.
  std::vector<std::int64_t> walks(out.size(), 1), next(out.size());
  for (int step = 0; step < 3; ++step) {
    for (std::size_t v = 0; v < out.size(); ++v) {
      next[v] = 0;
      for (std::size_t w : out[v]) next[v] += walks[w];
    }
    walks.swap(next);
  }
  for (std::int64_t count : walks) graph->threeStepWalks += count;
  std::size_t maxOut = 0;
  for (const auto& neighbours : out) maxOut = std::max(maxOut, neighbours.size());
  fmt::print(stderr, "graph: {} vertices, {} edges ({} knows), largest out-degree {}, {} three-step walks\n",
             vertices, edges, knows, maxOut, graph->threeStepWalks);
  return *graph;
}

struct Script {
  std::pmr::monotonic_buffer_resource arena;
  InstructionList steps{&arena};
};

std::unique_ptr<Script> compile(std::string_view text) {
  auto script = std::make_unique<Script>();
  auto bytecode = parseTraversal(text, &script->arena);
  script->steps = std::move(*rewriteStepList(&script->arena, bytecode->steps, true));
  return script;
}

// Runs `text` once per iteration; the finished traversers' count, or the
// element of the single one when `answerIsCount`.
void runScript(benchmark::State& state, std::string_view text, bool answerIsCount) {
  Graph& graph = graphOf(static_cast<int>(state.range(0)));
  auto script = compile(text);
  InterpreterConfig config;
  config.store = graph.store.get();
  config.maxPendingStates = UINT64_MAX;
  config.timeoutMs = UINT64_MAX / 2;
  std::int64_t answer = 0;
  for (auto _ : state) {
    std::pmr::monotonic_buffer_resource arena;
    auto txn = std::move(*graph.store->beginReadTxn());
    TraversalContext context(&arena);
    TraverserList traversers(&arena);
    auto ran = interpretTraversal(config, &arena, script->steps, traversers, config.clock->monotonicNanos(), txn,
                                  context);
    if (!ran) {
      state.SkipWithError(std::string(errorName(ran.error())).c_str());
      return;
    }
    answer = answerIsCount ? traversers.front().element.asLong() : static_cast<std::int64_t>(traversers.size());
    benchmark::DoNotOptimize(traversers.data());
  }
  state.counters["answer"] = static_cast<double>(answer);
}

// --- g.V().where(out('knows')) ----------------------------------------------------------

void WhereOutKnows_Ostrel(benchmark::State& state) {
  runScript(state, "g.V().where(out('knows'))", false);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(WhereOutKnows_Ostrel)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The same walk by hand: every vertex with its label, and all of its knows
// neighbours with theirs (the nested run goes to its end, too).
void WhereOutKnows_Bare(benchmark::State& state) {
  Graph& graph = graphOf(static_cast<int>(state.range(0)));
  std::int64_t answer = 0;
  for (auto _ : state) {
    std::pmr::monotonic_buffer_resource arena;
    auto txn = std::move(*graph.store->beginReadTxn());
    std::vector<VertexId> kept;
    auto vertices = std::move(*graph.store->allVertices(txn, nullptr));
    VertexId vertex = 0;
    while (*vertices->next(vertex)) {
      benchmark::DoNotOptimize(*graph.store->getVertexLabel(txn, vertex, &arena));
      auto neighbours = std::move(*graph.store->outEdges(txn, vertex, "knows"));
      bool any = false;
      VertexId other = 0;
      while (*neighbours->next(other)) {
        benchmark::DoNotOptimize(*graph.store->getVertexLabel(txn, other, &arena));
        any = true;
      }
      if (any) kept.push_back(vertex);
    }
    answer = static_cast<std::int64_t>(kept.size());
    benchmark::DoNotOptimize(kept.data());
  }
  state.counters["answer"] = static_cast<double>(answer);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(WhereOutKnows_Bare)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// --- g.V().repeat(out()).times(3).dedup().count() --------------------------------------

void RepeatTimes3Dedup_Ostrel(benchmark::State& state) {
  runScript(state, "g.V().repeat(out()).times(3).dedup().count()", true);
  state.SetItemsProcessed(state.iterations() * graphOf(static_cast<int>(state.range(0))).threeStepWalks);
}
BENCHMARK(RepeatTimes3Dedup_Ostrel)->Arg(3'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

// The same walk by hand: every three-step walk, one adjacency walk per
// step and one label read per neighbour, its end kept in a set of ids.
void RepeatTimes3Dedup_Bare(benchmark::State& state) {
  Graph& graph = graphOf(static_cast<int>(state.range(0)));
  std::int64_t answer = 0;
  for (auto _ : state) {
    std::pmr::monotonic_buffer_resource arena;
    auto txn = std::move(*graph.store->beginReadTxn());
    std::unordered_set<VertexId> seen;
    auto walk = [&](auto& self, VertexId from, int stepsLeft) -> void {
      if (stepsLeft == 0) {
        seen.insert(from);
        return;
      }
      auto neighbours = std::move(*graph.store->outEdges(txn, from, ""));
      VertexId other = 0;
      while (*neighbours->next(other)) {
        benchmark::DoNotOptimize(*graph.store->getVertexLabel(txn, other, &arena));
        self(self, other, stepsLeft - 1);
      }
    };
    auto vertices = std::move(*graph.store->allVertices(txn, nullptr));
    VertexId vertex = 0;
    while (*vertices->next(vertex)) {
      benchmark::DoNotOptimize(*graph.store->getVertexLabel(txn, vertex, &arena));
      walk(walk, vertex, 3);
    }
    answer = static_cast<std::int64_t>(seen.size());
  }
  state.counters["answer"] = static_cast<double>(answer);
  state.SetItemsProcessed(state.iterations() * graphOf(static_cast<int>(state.range(0))).threeStepWalks);
}
BENCHMARK(RepeatTimes3Dedup_Bare)->Arg(3'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace

OSTREL_BENCHMARK_MAIN_WITH_RATIOS()
