// Layout A's hot paths beside the same work done with bare LMDB calls on
// the same keys: out-neighbour walks at degree 10 (1,000 vertices) and
// degree 1,000 (10 vertices), 10,000 edges per iteration either way; the
// in-edge adjacency cursor, which reads each edge's record for its weight;
// and index look-ups by value.
#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <bit>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "bench/storage_bench_support.h"
#include "engine/base/endian.h"
#include "engine/storage/layout_a_codec.h"
#include "engine/storage/layout_a_keys.h"
#include "engine/storage/layout_a_store.h"

namespace {

using namespace ostrel;

// Must be divisible by the degree: graphOf makes 10,000 / degree sources, so the edge total is the
// same for each graph.
constexpr int kEdgesPerIteration = 10'000;
// All of these carry an indexed "n", but only the first 1,000 receive edges.
constexpr int kIndexedVertices = 10'000;

struct Graph {
  bench::ScratchDir dir;
  // Declared after dir so that it is destroyed before it, closing the database while its directory
  // still exists.
  std::unique_ptr<LayoutAStore> store;
  std::vector<VertexId> sources;
  std::vector<VertexId> targets;
};

// One graph per degree, built once. Targets carry an indexed "n".
Graph& graphOf(int degree) {
  static std::map<int, std::unique_ptr<Graph>> graphs;
  // The first request for a degree inserts a null pointer, which is then filled; later ones return
  // the finished graph.
  auto& graph = graphs[degree];
  if (graph) return *graph;
  graph = std::make_unique<Graph>();
  graph->store = std::move(*LayoutAStore::open(graph->dir.path() + "/db", 1ull << 30, false, std::nullopt));
  // One write transaction covers the whole build, so the readers see the graph only after the
  // commit at the end. The index is registered before the first "n" is set.
  auto txn = std::move(*graph->store->beginWriteTxn());
  (void)graph->store->registerIndex(txn, "vertex", "", "n");
  for (int i = 0; i < kIndexedVertices; ++i) {
    VertexId target = *graph->store->addVertex(txn, "Target");
    (void)graph->store->setProperty(txn, target, "n", PropertyValue::integer(i));
    graph->targets.push_back(target);
  }
  // A fixed seed, so each run builds the same edges and timings stay comparable.
  std::mt19937 random(7);
  PropertyValue weight = PropertyValue::doubleValue(0.5);
  // Holds a pointer to weight, which must therefore outlive the addEdge calls.
  const PropertyEntry properties[] = {{"weight", &weight}};
  for (int i = 0; i < kEdgesPerIteration / degree; ++i) {
    VertexId source = *graph->store->addVertex(txn, "Source");
    graph->sources.push_back(source);
    // Targets are drawn from the first 1,000 with repeats allowed, so each gets about 10 in-edges
    // and a source can have several edges to the same target.
    for (int j = 0; j < degree; ++j) {
      (void)*graph->store->addEdge(txn, source, graph->targets[random() % 1000], "knows", properties);
    }
  }
  (void)txn.commit();
  return *graph;
}

void OutNeighbours_Ostrel(benchmark::State& state) {
  Graph& graph = graphOf(static_cast<int>(state.range(0)));
  // Opened once outside the loop, so its cost is not part of the walk.
  auto txn = std::move(*graph.store->beginReadTxn());
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (VertexId source : graph.sources) {
      auto neighbours = std::move(*graph.store->outEdges(txn, source, "knows"));
      VertexId other = 0;
      // Ends on an error as well as at the end of the neighbours: more must hold a value, and that
      // value must be true.
      for (auto more = neighbours->next(other); more && *more; more = neighbours->next(other)) sum += other;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kEdgesPerIteration);
}

void OutNeighbours_Bare(benchmark::State& state) {
  Graph& graph = graphOf(static_cast<int>(state.range(0)));
  auto txn = std::move(*graph.store->beginReadTxn());
  MDB_dbi main = graph.store->dbi(LayoutATable::main);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (VertexId source : graph.sources) {
      // The first argument selects the direction: false for out-edges, true for in-edges.
      const std::string prefix = adjacencyPrefixA(false, source, "knows");
      MDB_cursor* cursor = nullptr;
      mdb_cursor_open(txn.handle(), main, &cursor);
      MDB_val key{prefix.size(), const_cast<char*>(prefix.data())}, value{};
      // MDB_SET_RANGE stops at the first key not below the prefix. Keys are sorted, so the
      // source's edges lie side by side and MDB_NEXT reaches them all.
      for (int rc = mdb_cursor_get(cursor, &key, &value, MDB_SET_RANGE); rc == 0;
           rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
        // The first key without the prefix ends the walk. The length is tested first so that
        // memcmp never reads past a shorter key.
        if (key.mv_size < prefix.size() || std::memcmp(key.mv_data, prefix.data(), prefix.size()) != 0) break;
        // A key ends in the neighbour's id and then the edge's id, 8 bytes each and big-endian, so
        // the neighbour starts 16 bytes from the end. The value is not needed.
        sum += loadBig<std::uint64_t>(static_cast<const char*>(key.mv_data) + key.mv_size - 16);
      }
      mdb_cursor_close(cursor);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kEdgesPerIteration);
}

// in-edges with their weights: one "re" key and one record read per edge.
void InAdjacency_Ostrel(benchmark::State& state) {
  Graph& graph = graphOf(10);
  auto txn = std::move(*graph.store->beginReadTxn());
  for (auto _ : state) {
    double sum = 0;
    std::int64_t edges = 0;
    // Exactly the targets graphOf draws from, so one iteration meets all 10,000 edges.
    for (int i = 0; i < 1000; ++i) {
      auto cursor = std::move(*graph.store->adjacentEdges(txn, graph.targets[i], Direction::in, ""));
      AdjacentEdge item;
      for (auto more = cursor->next(item); more && *more; more = cursor->next(item)) {
        // The cursor hands the weight over as raw bits; bit_cast turns them back into the double
        // without converting the number.
        sum += std::bit_cast<double>(item.weightBits);
        ++edges;
      }
    }
    benchmark::DoNotOptimize(sum);
    // Adds the edges actually walked, so the rate rests on a count and not on an assumed total.
    state.SetItemsProcessed(state.items_processed() + edges);
  }
}

void InAdjacency_Bare(benchmark::State& state) {
  Graph& graph = graphOf(10);
  auto txn = std::move(*graph.store->beginReadTxn());
  MDB_dbi main = graph.store->dbi(LayoutATable::main);
  for (auto _ : state) {
    double sum = 0;
    std::int64_t edges = 0;
    for (int i = 0; i < 1000; ++i) {
      const VertexId target = graph.targets[i];
      const std::string prefix = adjacencyPrefixA(true, target, "");
      MDB_cursor* cursor = nullptr;
      mdb_cursor_open(txn.handle(), main, &cursor);
      MDB_val key{prefix.size(), const_cast<char*>(prefix.data())}, value{};
      for (int rc = mdb_cursor_get(cursor, &key, &value, MDB_SET_RANGE); rc == 0;
           rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
        std::string_view k(static_cast<const char*>(key.mv_data), key.mv_size);
        if (!k.starts_with(prefix)) break;
        // The weight is in the record under the out-edge key, so the in-edge key is taken apart
        // and its mirror built: the parsed vertex becomes the source and this target the far end.
        // The buffer backs the new key and has to live until mdb_get returns.
        auto parts = parseAdjacencyKeyA(k, true);
        AdjacencyKeyBufferA buffer;
        auto forward = *buildAdjacencyKeyA(buffer, false, parts->second, parts->label, target, parts->edge);
        MDB_val recordKey{forward.size(), const_cast<char*>(forward.data())}, record{};
        if (mdb_get(txn.handle(), main, &recordKey, &record) == 0) {
          double weight;
          // The weight starts at byte 8 of the record. It is copied out because LMDB does not
          // promise an address aligned for a double.
          std::memcpy(&weight, static_cast<const char*>(record.mv_data) + 8, 8);
          sum += weight;
        }
        ++edges;
      }
      mdb_cursor_close(cursor);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.items_processed() + edges);
  }
}

// n = value through the index: one range seek and one vertex check per hit.
void IndexLookup_Ostrel(benchmark::State& state) {
  Graph& graph = graphOf(10);
  auto txn = std::move(*graph.store->beginReadTxn());
  std::int64_t n = 0;
  for (auto _ : state) {
    auto found = std::move(*graph.store->findVerticesByIndex(txn, "n", 0, PropertyValue::integer(n), nullptr, nullptr));
    VertexId vertex = 0;
    benchmark::DoNotOptimize(found->next(vertex));
    // 7919 shares no factor with 10,000, so n goes 0, 7919, 5838 and so on through all values
    // before one repeats, without walking neighbouring rows in order.
    n = (n + 7919) % kIndexedVertices;
  }
  state.SetItemsProcessed(state.iterations());
}

void IndexLookup_Bare(benchmark::State& state) {
  Graph& graph = graphOf(10);
  auto txn = std::move(*graph.store->beginReadTxn());
  MDB_dbi rows = graph.store->dbi(LayoutATable::propertyIndex);
  MDB_dbi main = graph.store->dbi(LayoutATable::main);
  std::int64_t n = 0;
  for (auto _ : state) {
    // An index row's key is this prefix, the serialised value and then an 8-byte vertex id, so
    // prefix and value together form the seek key.
    std::string prefix = indexRowPrefixA("n");
    serializeValueA(prefix, PropertyValue::integer(n));
    MDB_cursor* cursor = nullptr;
    mdb_cursor_open(txn.handle(), rows, &cursor);
    MDB_val key{prefix.size(), prefix.data()}, value{};
    // The seek may land on any later key, so the length is tested for exactly one id after the
    // seek key. Each n from 0 to 9,999 exists once, so there is one row per look-up.
    if (mdb_cursor_get(cursor, &key, &value, MDB_SET_RANGE) == 0 && key.mv_size == prefix.size() + 8) {
      // The id behind the value names the vertex, whose record is then fetched to match the vertex
      // check the store makes for each hit.
      VertexBlobKeyA blob(loadBig<std::uint64_t>(static_cast<const char*>(key.mv_data) + prefix.size()));
      MDB_val blobKey{blob.view().size(), const_cast<char*>(blob.view().data())}, blobValue{};
      benchmark::DoNotOptimize(mdb_get(txn.handle(), main, &blobKey, &blobValue));
    }
    mdb_cursor_close(cursor);
    n = (n + 7919) % kIndexedVertices;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(OutNeighbours_Ostrel)->Arg(10)->Arg(1000);
BENCHMARK(OutNeighbours_Bare)->Arg(10)->Arg(1000);
// These four fix degree 10 in their bodies, so they share the graph built for the Arg(10) walks.
BENCHMARK(InAdjacency_Ostrel);
BENCHMARK(InAdjacency_Bare);
BENCHMARK(IndexLookup_Ostrel);
BENCHMARK(IndexLookup_Bare);

}  // namespace

OSTREL_BENCHMARK_MAIN_WITH_RATIOS()
