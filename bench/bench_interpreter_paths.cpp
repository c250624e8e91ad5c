// The interpreter's main cost is handing traversers on: every output of a
// step is a copy of its input with a new element and a longer path. These
// benchmarks run g.V().out().out().path() on a generated graph (1,000 or
// 10,000 vertices, 5 out-edges each: 25 two-hop paths per vertex) through
// the whole loop, beside the same storage calls and the same paths built by
// hand ("Bare"), and measure one step's copy alone: a traverser that shares
// its history against a deep copy of that history.
//
// Counters: paths/s (items), arena_MiB (memory the run took from its arena).
//
// ShortestPath_*: the nearest-match search
// g.V(a).repeat(out().simplePath()).until(hasId(b)).path().limit(1) from the
// first vertex to the one farthest from it, beside a breadth-first search
// over the same storage calls written by hand ("Bare").
//
// Until the navigation and path families land, out() and path() here are
// bench-local stand-ins with the same shape (one storage walk and one label
// read per neighbour, a path value built from the history); the registered
// handlers take over as soon as they exist.

#include <benchmark/benchmark.h>

#include <memory>
#include <memory_resource>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/interpreter_bench_support.h"
#include "bench/storage_bench_support.h"
#include "engine/interpreter/interpreter.h"
#include "engine/query/gremlin_parser.h"
#include "engine/query/property_conversion.h"
#include "engine/query/step_analysis.h"
#include "engine/query/value_clone.h"
#include "engine/storage/layout_b_store.h"

namespace {

using namespace ostrel;

constexpr int kDegree = 5;

// Counts what the arena takes from the heap.
class MeasuredResource final : public std::pmr::memory_resource {
 public:
  std::size_t total() const noexcept { return total_; }

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    total_ += bytes;
    return std::pmr::new_delete_resource()->allocate(bytes, alignment);
  }
  void do_deallocate(void* pointer, std::size_t bytes, std::size_t alignment) override {
    std::pmr::new_delete_resource()->deallocate(pointer, bytes, alignment);
  }
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }
  std::size_t total_ = 0;
};

struct Graph {
  bench::ScratchDir dir;
  std::unique_ptr<LayoutBStore> store;
};

Graph& graphOf(int vertices) {
  static std::map<int, std::unique_ptr<Graph>> graphs;
  auto& graph = graphs[vertices];
  if (graph) return *graph;
  graph = std::make_unique<Graph>();
  graph->store = std::move(*LayoutBStore::open(graph->dir.path() + "/db", 1ull << 30, false));
  auto txn = std::move(*graph->store->beginWriteTxn());
  std::vector<VertexId> ids;
  for (int i = 0; i < vertices; ++i) ids.push_back(*graph->store->addVertex(txn, "person"));
  std::mt19937 random(7);
  for (VertexId id : ids) {
    for (int j = 0; j < kDegree; ++j) (void)*graph->store->addEdge(txn, id, ids[random() % ids.size()], "knows", {});
  }
  (void)txn.commit();
  // One pass over every adjacency row, so the first benchmark does not pay
  // for mapping the fresh file.
  auto read = std::move(*graph->store->beginReadTxn());
  for (VertexId id : ids) {
    auto neighbours = std::move(*graph->store->outEdges(read, id, ""));
    VertexId other = 0;
    while (*neighbours->next(other)) (void)*graph->store->getVertexLabel(read, other, std::pmr::get_default_resource());
  }
  return *graph;
}

// --- Stand-in for path() (out() comes from interpreter_bench_support.h) ----------

Result<void> pathStandIn(StepCall& call) {
  PathValue path(call.resource());
  for (const PathEntry* entry : call.traverser().pathEntries(call.resource())) {
    path.objects.push_back(call.copyOf(entry->object()));
    LabelSet labels(call.resource());
    for (const ByteString& label : entry->labels()) labels.emplace_back(label.view(), call.resource());
    path.labels.push_back(std::move(labels));
  }
  call.passOn(call.copyWith(Value::makePath(std::move(path))));
  return {};
}

const StepTable& benchTable() {
  static const StepTable table = [] {
    StepTable built;
    registerStepFamilies(built);
    if (built.find("out") == nullptr) built.add("out", bench::outStandIn);
    if (built.find("path") == nullptr) built.add("path", pathStandIn);
    return built;
  }();
  return table;
}

// --- g.V().out().out().path() ------------------------------------------------------

void TwoHopPaths_Ostrel(benchmark::State& state) {
  Graph& graph = graphOf(static_cast<int>(state.range(0)));
  std::pmr::monotonic_buffer_resource scriptArena;
  auto bytecode = parseTraversal("g.V().out().out().path()", &scriptArena);
  auto steps = std::move(*rewriteStepList(&scriptArena, bytecode->steps, true));
  InterpreterConfig config;
  config.store = graph.store.get();
  config.stepTable = &benchTable();
  config.maxPendingStates = UINT64_MAX;
  std::size_t paths = 0;
  std::size_t arenaBytes = 0;
  for (auto _ : state) {
    MeasuredResource heap;
    std::pmr::monotonic_buffer_resource arena(&heap);
    auto txn = std::move(*graph.store->beginReadTxn());
    TraversalContext context(&arena);
    TraverserList traversers(&arena);
    auto ran = interpretTraversal(config, &arena, steps, traversers, config.clock->monotonicNanos(), txn, context);
    if (!ran) {
      state.SkipWithError(std::string(errorName(ran.error())).c_str());
      return;
    }
    paths += traversers.size();
    benchmark::DoNotOptimize(traversers.data());
    traversers = TraverserList(&arena);
    arenaBytes = heap.total();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(paths));
  state.counters["arena_MiB"] = static_cast<double>(arenaBytes) / (1 << 20);
}
BENCHMARK(TwoHopPaths_Ostrel)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The same storage calls and the same answer built by hand: per path a path
// Value of three vertex Values with empty label sets.
void TwoHopPaths_Bare(benchmark::State& state) {
  Graph& graph = graphOf(static_cast<int>(state.range(0)));
  std::size_t paths = 0;
  std::size_t arenaBytes = 0;
  for (auto _ : state) {
    MeasuredResource heap;
    std::pmr::monotonic_buffer_resource arena(&heap);
    auto txn = std::move(*graph.store->beginReadTxn());
    ValueList out(&arena);
    auto vertex = [&](VertexId id) {
      auto label = std::move(*graph.store->getVertexLabel(txn, id, &arena));
      return Value::makeVertex(id, stripStringHeader(label.label), &arena);
    };
    auto vertices = std::move(*graph.store->allVertices(txn, nullptr));
    VertexId first = 0;
    while (*vertices->next(first)) {
      Value a = vertex(first);
      auto hop1 = std::move(*graph.store->outEdges(txn, first, ""));
      VertexId second = 0;
      while (*hop1->next(second)) {
        Value b = vertex(second);
        auto hop2 = std::move(*graph.store->outEdges(txn, second, ""));
        VertexId third = 0;
        while (*hop2->next(third)) {
          PathValue path(&arena);
          path.objects.push_back(std::move(*cloneValue(a, &arena)));
          path.objects.push_back(std::move(*cloneValue(b, &arena)));
          path.objects.push_back(vertex(third));
          path.labels.resize(3);
          out.push_back(Value::makePath(std::move(path)));
        }
      }
    }
    paths += out.size();
    benchmark::DoNotOptimize(out.data());
    arenaBytes = heap.total();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(paths));
  state.counters["arena_MiB"] = static_cast<double>(arenaBytes) / (1 << 20);
}
BENCHMARK(TwoHopPaths_Bare)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// --- g.V(a).repeat(out().simplePath()).until(hasId(b)).path().limit(1) -----------

// The first vertex, the vertex farthest from it (breadth first over
// out-edges) and its distance.
struct FarPair {
  VertexId from = 0;
  VertexId to = 0;
  int distance = 0;
};

// Breadth first from `from` to `to`: the number of hops, or -1.
int hopsBetween(GraphStore& store, Transaction& txn, VertexId from, VertexId to, VertexId* farthest = nullptr) {
  std::unordered_map<VertexId, int> seen{{from, 0}};
  std::vector<VertexId> frontier{from};
  int depth = 0;
  VertexId last = from;
  while (!frontier.empty()) {
    std::vector<VertexId> next;
    for (VertexId at : frontier) {
      if (at == to) return depth;
      auto neighbours = std::move(*store.outEdges(txn, at, ""));
      VertexId other = 0;
      while (*neighbours->next(other)) {
        if (seen.emplace(other, depth + 1).second) {
          next.push_back(other);
          last = other;
        }
      }
    }
    frontier = std::move(next);
    ++depth;
  }
  if (farthest != nullptr) *farthest = last;
  return -1;
}

FarPair farPairOf(Graph& graph) {
  auto txn = std::move(*graph.store->beginReadTxn());
  auto vertices = std::move(*graph.store->allVertices(txn, nullptr));
  FarPair pair;
  (void)*vertices->next(pair.from);
  (void)hopsBetween(*graph.store, txn, pair.from, 0, &pair.to);
  pair.distance = hopsBetween(*graph.store, txn, pair.from, pair.to);
  return pair;
}

void ShortestPath_Ostrel(benchmark::State& state) {
  Graph& graph = graphOf(static_cast<int>(state.range(0)));
  FarPair pair = farPairOf(graph);
  std::pmr::monotonic_buffer_resource scriptArena;
  std::string script = fmt::format("g.V({}).repeat(out().simplePath()).until(hasId({})).path().limit(1)",
                                   pair.from, pair.to);
  auto bytecode = parseTraversal(script, &scriptArena);
  auto steps = std::move(*rewriteStepList(&scriptArena, bytecode->steps, true));
  InterpreterConfig config;
  config.store = graph.store.get();
  config.maxPendingStates = UINT64_MAX;
  for (auto _ : state) {
    std::pmr::monotonic_buffer_resource arena;
    auto txn = std::move(*graph.store->beginReadTxn());
    TraversalContext context(&arena);
    TraverserList traversers(&arena);
    auto ran = interpretTraversal(config, &arena, steps, traversers, config.clock->monotonicNanos(), txn, context);
    if (!ran || traversers.size() != 1 || !traversers[0].element.is(ValueKind::path) ||
        traversers[0].element.path().objects.size() != static_cast<std::size_t>(pair.distance) + 1) {
      state.SkipWithError("no shortest path");
      return;
    }
    benchmark::DoNotOptimize(traversers.data());
    traversers = TraverserList(&arena);
  }
  state.counters["hops"] = pair.distance;
}
BENCHMARK(ShortestPath_Ostrel)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void ShortestPath_Bare(benchmark::State& state) {
  Graph& graph = graphOf(static_cast<int>(state.range(0)));
  FarPair pair = farPairOf(graph);
  for (auto _ : state) {
    auto txn = std::move(*graph.store->beginReadTxn());
    benchmark::DoNotOptimize(hopsBetween(*graph.store, txn, pair.from, pair.to));
  }
  state.counters["hops"] = pair.distance;
}
BENCHMARK(ShortestPath_Bare)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// --- One step's copy, at a given path length ------------------------------------------

// Shared history: the copy takes a new element and one path node.
void TraverserStep_SharedHistory(benchmark::State& state) {
  std::pmr::unsynchronized_pool_resource pool;
  Traverser source = Traverser::make(&pool, Value::makeVertex(1, "person", &pool));
  for (std::int64_t i = 1; i < state.range(0); ++i) source.appendPath(Value::makeVertex(i, "person", &pool));
  Worklist worklist(&pool);
  for (auto _ : state) {
    Traverser next = source.withElement(Value::makeVertex(99, "person", &pool));
    next.extendPath();
    PendingState pending;
    pending.traverser = std::move(next);
    worklist.push(std::move(pending));
    PendingState popped = worklist.pop();
    benchmark::DoNotOptimize(popped.traverser.pathLength());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(TraverserStep_SharedHistory)->Arg(2)->Arg(8)->Arg(32);

// What a copy costs when the history is copied whole each time.
void TraverserStep_DeepCopy(benchmark::State& state) {
  std::pmr::unsynchronized_pool_resource pool;
  ValueList path(&pool);
  for (std::int64_t i = 0; i < state.range(0); ++i) path.push_back(Value::makeVertex(i, "person", &pool));
  std::pmr::vector<ValueList> worklist(&pool);
  for (auto _ : state) {
    ValueList next = std::move(*cloneValueList(path, &pool));
    next.push_back(Value::makeVertex(99, "person", &pool));
    worklist.push_back(std::move(next));
    ValueList popped = std::move(worklist.back());
    worklist.pop_back();
    benchmark::DoNotOptimize(popped.size());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(TraverserStep_DeepCopy)->Arg(2)->Arg(8)->Arg(32);

}  // namespace

OSTREL_BENCHMARK_MAIN_WITH_RATIOS()
