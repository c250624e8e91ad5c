// Out-adjacency walks of layout B, at degree 10 (1,000 vertices) and degree
// 1,000 (10 vertices): 10,000 edges per iteration either way, each beside
// the same range walk done with bare LMDB cursor calls on the same keys.
#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "bench/storage_bench_support.h"
#include "engine/base/endian.h"
#include "engine/storage/layout_b_store.h"

namespace {

using namespace ostrel;

// The number of sources is this divided by the degree, so a degree must divide it exactly;
// otherwise the walks would cover fewer edges than SetItemsProcessed reports.
constexpr int kEdgesPerIteration = 10'000;

// Members are destroyed in reverse order, so the store closes before dir removes the files under
// it. Keep dir first.
struct Graph {
  bench::ScratchDir dir;
  std::unique_ptr<LayoutBStore> store;
  std::vector<VertexId> sources;
};

// One graph per degree, built once.
Graph& graphOf(int degree) {
  static std::map<int, std::unique_ptr<Graph>> graphs;
  // A degree seen for the first time gets a null pointer here, which the next test takes as not
  // built. The benchmarks of one degree then share the graph until the program ends.
  auto& graph = graphs[degree];
  if (graph) return *graph;
  graph = std::make_unique<Graph>();
  graph->store = std::move(*LayoutBStore::open(graph->dir.path() + "/db", 1ull << 30, false));
  auto txn = std::move(*graph->store->beginWriteTxn());
  std::vector<VertexId> targets;
  for (int i = 0; i < 1000; ++i) targets.push_back(*graph->store->addVertex(txn, "Target"));
  // The fixed seed gives the same graph in every run. Targets are drawn with replacement, so one
  // source can have several edges to the same target.
  std::mt19937 random(7);
  for (int i = 0; i < kEdgesPerIteration / degree; ++i) {
    VertexId source = *graph->store->addVertex(txn, "Source");
    graph->sources.push_back(source);
    for (int j = 0; j < degree; ++j) (void)*graph->store->addEdge(txn, source, targets[random() % targets.size()], "knows", {});
  }
  (void)txn.commit();
  return *graph;
}

void AdjacencyWalk_Ostrel(benchmark::State& state) {
  Graph& graph = graphOf(static_cast<int>(state.range(0)));
  auto txn = std::move(*graph.store->beginReadTxn());
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (VertexId source : graph.sources) {
      auto neighbours = std::move(*graph.store->outEdges(txn, source, ""));
      VertexId other = 0;
      // The walk goes on only while a step succeeds and its flag is true; other is read only after
      // such a step.
      for (auto more = neighbours->next(other); more && *more; more = neighbours->next(other)) sum += other;
    }
    // Keeps the compiler from dropping the walk, whose sum is otherwise unused.
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kEdgesPerIteration);
}

void AdjacencyWalk_Bare(benchmark::State& state) {
  Graph& graph = graphOf(static_cast<int>(state.range(0)));
  auto txn = std::move(*graph.store->beginReadTxn());
  MDB_dbi links = graph.store->dbi(LayoutBTable::links);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (VertexId source : graph.sources) {
      MDB_cursor* cursor = nullptr;
      mdb_cursor_open(txn.handle(), links, &cursor);
      char prefix[9];
      // Big-endian bytes sort as the numbers do under LMDB's bytewise key order, so the entries of
      // one source lie side by side and one range covers them.
      storeBig(prefix, source);
      prefix[8] = 1;
      MDB_val key{sizeof prefix, prefix}, value{};
      // MDB_SET_RANGE lands on the first key not below the prefix. LMDB then points key at its own
      // stored bytes, so prefix stays intact for the comparison below.
      for (int rc = mdb_cursor_get(cursor, &key, &value, MDB_SET_RANGE); rc == 0;
           rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
        // The first key outside the prefix ends the range. The size is tested first, so memcmp and
        // the load at offset 11 stay within the key.
        if (key.mv_size != 25 || std::memcmp(key.mv_data, prefix, 9) != 0) break;
        sum += loadBig<std::uint64_t>(static_cast<const char*>(key.mv_data) + 11);
      }
      // LMDB does not close the cursors of a read-only transaction with it, so each one is closed
      // here.
      mdb_cursor_close(cursor);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kEdgesPerIteration);
}

// out('knows') as edges: the label filter, with views carrying the caller's label.
void EdgeViewWalk_Ostrel(benchmark::State& state) {
  Graph& graph = graphOf(static_cast<int>(state.range(0)));
  auto txn = std::move(*graph.store->beginReadTxn());
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (VertexId source : graph.sources) {
      auto edges = std::move(*graph.store->outEdgeCursor(txn, source, "knows", nullptr));
      EdgeView view;
      for (auto more = edges->next(view); more && *more; more = edges->next(view)) {
        sum += view.id + view.in + view.label.size();
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kEdgesPerIteration);
}

void EdgeViewWalk_Bare(benchmark::State& state) {
  Graph& graph = graphOf(static_cast<int>(state.range(0)));
  auto txn = std::move(*graph.store->beginReadTxn());
  MDB_dbi links = graph.store->dbi(LayoutBTable::links);
  MDB_dbi labels = graph.store->dbi(LayoutBTable::edgeLabels);
  std::string_view label = "knows";
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (VertexId source : graph.sources) {
      MDB_val name{label.size(), const_cast<char*>(label.data())}, id{};
      // The label is looked up once per source, as outEdgeCursor is given its name once per
      // source.
      mdb_get(txn.handle(), labels, &name, &id);
      MDB_cursor* cursor = nullptr;
      mdb_cursor_open(txn.handle(), links, &cursor);
      char prefix[11];
      storeBig(prefix, source);
      prefix[8] = 1;
      // The id is already stored big-endian, so its two bytes go in as they are. With them in the
      // prefix the range holds one label and needs no further filter.
      std::memcpy(prefix + 9, id.mv_data, 2);
      MDB_val key{sizeof prefix, prefix}, value{};
      for (int rc = mdb_cursor_get(cursor, &key, &value, MDB_SET_RANGE); rc == 0;
           rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
        if (key.mv_size != 25 || std::memcmp(key.mv_data, prefix, 11) != 0) break;
        const char* k = static_cast<const char*>(key.mv_data);
        // The edge id has the label id in its top 16 bits and a 48-bit counter below. The six
        // counter bytes go behind two zero bytes to be loaded as one 64-bit number: label id 1 and
        // counter 5 give 2^48 + 5 = 281474976710661.
        char counter[8] = {0, 0};
        std::memcpy(counter + 2, k + 19, 6);
        std::uint64_t edge = (std::uint64_t{loadBig<std::uint16_t>(k + 9)} << 48) | loadBig<std::uint64_t>(counter);
        sum += edge + loadBig<std::uint64_t>(k + 11) + label.size();
      }
      mdb_cursor_close(cursor);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kEdgesPerIteration);
}

// The reporter pairs runs by name and argument, AdjacencyWalk_Ostrel/10 with
// AdjacencyWalk_Bare/10, so both of a pair need the same arguments.
BENCHMARK(AdjacencyWalk_Ostrel)->Arg(10)->Arg(1000);
BENCHMARK(AdjacencyWalk_Bare)->Arg(10)->Arg(1000);
BENCHMARK(EdgeViewWalk_Ostrel)->Arg(10)->Arg(1000);
BENCHMARK(EdgeViewWalk_Bare)->Arg(10)->Arg(1000);

}  // namespace

OSTREL_BENCHMARK_MAIN_WITH_RATIOS()
