// Reading one property of 100,000 vertices in one read transaction:
// getVertexProperty (key looked up per read), propertyReader (key looked up
// once), and bare LMDB point reads of the same rows with the value decoded
// by hand.
#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <cstring>

#include <memory>
#include <memory_resource>
#include <vector>

#include "bench/storage_bench_support.h"
#include "engine/base/endian.h"
#include "engine/storage/layout_b_store.h"

namespace {

using namespace ostrel;

constexpr int kVertices = 100'000;

// The store must be destroyed before the directory that holds its files, so dir is declared first.
struct Graph {
  bench::ScratchDir dir;
  std::unique_ptr<LayoutBStore> store;
  std::vector<VertexId> vertices;
};

Graph& graph() {
  // Built by the first benchmark that asks, before its timed loop, and shared by the others, which
  // only read it.
  static std::unique_ptr<Graph> graph;
  if (graph) return *graph;
  graph = std::make_unique<Graph>();
  graph->store = std::move(*LayoutBStore::open(graph->dir.path() + "/db", 1ull << 30, false));
  auto txn = std::move(*graph->store->beginWriteTxn());
  // Ages run 0 to 89 over and over. 100,000 vertices make 1,111 full rounds of 4,005 and a last
  // ten adding 45, so each pass of a benchmark should sum to 4,449,600.
  for (int i = 0; i < kVertices; ++i) {
    VertexId v = *graph->store->addVertex(txn, "Person");
    (void)graph->store->setProperty(txn, v, "name", PropertyValue::string("person"));
    (void)graph->store->setProperty(txn, v, "age", PropertyValue::integer(i % 90));
    graph->vertices.push_back(v);
  }
  (void)txn.commit();
  return *graph;
}

void PropertyRead_Ostrel_getVertexProperty(benchmark::State& state) {
  Graph& g = graph();
  auto txn = std::move(*g.store->beginReadTxn());
  // A monotonic buffer frees nothing until it is destroyed, so whatever the reads allocate from it
  // stays until the benchmark returns.
  std::pmr::monotonic_buffer_resource memory;
  for (auto _ : state) {
    std::int64_t sum = 0;
    // The star unwraps the result and the arrow the value inside it. Both must be there, which
    // holds because the setup gives each vertex an age.
    for (VertexId v : g.vertices) sum += (*g.store->getVertexProperty(txn, v, "age", &memory))->asInteger();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kVertices);
}

void PropertyRead_Ostrel_propertyReader(benchmark::State& state) {
  Graph& g = graph();
  auto txn = std::move(*g.store->beginReadTxn());
  std::pmr::monotonic_buffer_resource memory;
  for (auto _ : state) {
    // Made inside the timed loop, so its one key lookup is counted, spread over 100,000 reads.
    auto reader = std::move(*g.store->propertyReader(txn, "age"));
    std::int64_t sum = 0;
    for (VertexId v : g.vertices) sum += (*reader->read(v, &memory))->asInteger();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kVertices);
}

// The bare baseline knows the key id and decodes the whole number inline.
void PropertyRead_Bare_getVertexProperty(benchmark::State& state) {
  Graph& g = graph();
  auto txn = std::move(*g.store->beginReadTxn());
  MDB_dbi rows = g.store->dbi(LayoutBTable::vertexProperties);
  MDB_dbi keys = g.store->dbi(LayoutBTable::vertexKeys);
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (VertexId v : g.vertices) {
      // As getVertexProperty: the key's id, then the row.
      MDB_val name{3, const_cast<char*>("age")}, id{};
      // Repeated for each vertex on purpose: this lookup is the cost that getVertexProperty has
      // and propertyReader saves.
      mdb_get(txn.handle(), keys, &name, &id);
      char rowKey[10];
      storeBig(rowKey, v);
      // The stored id is already in the byte order the row key needs, so it is copied without
      // decoding.
      std::memcpy(rowKey + 8, id.mv_data, 2);
      MDB_val key{sizeof rowKey, rowKey}, value{};
      // A whole number takes nine bytes, one for the kind and eight for the number. The size test
      // keeps the load within the value.
      if (mdb_get(txn.handle(), rows, &key, &value) == 0 && value.mv_size == 9) {
        // Skips the kind byte and flips the top bit back: 0x8000000000000029 becomes 41.
        sum += static_cast<std::int64_t>(loadBig<std::uint64_t>(static_cast<const char*>(value.mv_data) + 1) ^
                                         (std::uint64_t{1} << 63));
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kVertices);
}

void PropertyRead_Bare_propertyReader(benchmark::State& state) {
  Graph& g = graph();
  auto txn = std::move(*g.store->beginReadTxn());
  MDB_dbi rows = g.store->dbi(LayoutBTable::vertexProperties);
  MDB_dbi keys = g.store->dbi(LayoutBTable::vertexKeys);
  for (auto _ : state) {
    MDB_val name{3, const_cast<char*>("age")}, id{};
    mdb_get(txn.handle(), keys, &name, &id);
    // Decoded once per pass and written back big-endian into each row key, so the inner loop does
    // one point read per vertex.
    std::uint16_t keyId = loadBig<std::uint16_t>(id.mv_data);
    std::int64_t sum = 0;
    for (VertexId v : g.vertices) {
      char rowKey[10];
      storeBig(rowKey, v);
      storeBig(rowKey + 8, keyId);
      MDB_val key{sizeof rowKey, rowKey}, value{};
      if (mdb_get(txn.handle(), rows, &key, &value) == 0 && value.mv_size == 9) {
        sum += static_cast<std::int64_t>(loadBig<std::uint64_t>(static_cast<const char*>(value.mv_data) + 1) ^
                                         (std::uint64_t{1} << 63));
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kVertices);
}

// The reporter swaps _Ostrel for _Bare within the name to find the partner, so the rest of the two
// names must match exactly.
BENCHMARK(PropertyRead_Ostrel_getVertexProperty)->Unit(benchmark::kMillisecond);
BENCHMARK(PropertyRead_Bare_getVertexProperty)->Unit(benchmark::kMillisecond);
BENCHMARK(PropertyRead_Ostrel_propertyReader)->Unit(benchmark::kMillisecond);
BENCHMARK(PropertyRead_Bare_propertyReader)->Unit(benchmark::kMillisecond);

}  // namespace

OSTREL_BENCHMARK_MAIN_WITH_RATIOS()
