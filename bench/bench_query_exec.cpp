// Queries through the C entry (ostreldb_query): the vertex total, answered
// from the store's counter by the storage shortcut, beside the same total
// read with bare LMDB calls (mdb_stat of a table of as many entries); and
// the latency of a small query that touches no element.
#include <lmdb.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bench/storage_bench_support.h"
#include "engine/host/engine_handle.h"
#include "engine/host/include/ostreldb.h"
#include "engine/storage/service.h"

namespace ostrel::bench {
namespace {

constexpr std::uint64_t kMapSize = 1ull << 30;

// An engine over a fresh data folder whose database "graph" holds `count`
// vertices.
struct QueryGraph {
  explicit QueryGraph(std::int64_t count) {
    engine = ostreldb_init(dir.path().c_str(), kMapSize);
    if (engine == nullptr) throw std::runtime_error("ostreldb_init failed");
    ostreldb_free(ostreldb_query(engine, "graph", "g.V().count()"));
    auto service = EngineHandle::fromC(engine)->registry().findService("graph");
    GraphStore& store = service->graph();
    auto txn = store.beginWriteTxn();
    for (std::int64_t i = 0; i < count; ++i) (void)store.addVertex(*txn, i % 2 ? "person" : "software");
    (void)txn->commit();
  }
  ~QueryGraph() { ostreldb_close(engine); }
  ScratchDir dir;
  ostreldb_engine* engine = nullptr;
};

void VertexCount_Ostrel(benchmark::State& state) {
  QueryGraph graph(state.range(0));
  for (auto _ : state) {
    char* answer = ostreldb_query(graph.engine, "graph", "g.V().count()");
    benchmark::DoNotOptimize(answer != nullptr);
    ostreldb_free(answer);
  }
}
BENCHMARK(VertexCount_Ostrel)->Arg(100000);

void VertexCount_Bare(benchmark::State& state) {
  ScratchDir dir;
  MDB_env* env = nullptr;
  mdb_env_create(&env);
  mdb_env_set_mapsize(env, kMapSize);
  mdb_env_set_maxdbs(env, 4);
  mdb_env_open(env, dir.path().c_str(), 0, 0644);
  MDB_txn* txn = nullptr;
  MDB_dbi dbi = 0;
  mdb_txn_begin(env, nullptr, 0, &txn);
  mdb_dbi_open(txn, "vertices", MDB_CREATE | MDB_INTEGERKEY, &dbi);
  for (std::uint64_t id = 1; id <= static_cast<std::uint64_t>(state.range(0)); ++id) {
    MDB_val key{sizeof id, &id};
    MDB_val value{6, const_cast<char*>("person")};
    mdb_put(txn, dbi, &key, &value, MDB_APPEND);
  }
  mdb_txn_commit(txn);
  for (auto _ : state) {
    mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
    MDB_stat stat;
    mdb_stat(txn, dbi, &stat);
    benchmark::DoNotOptimize(stat.ms_entries);
    mdb_txn_abort(txn);
  }
  mdb_env_close(env);
}
BENCHMARK(VertexCount_Bare)->Arg(100000);

// Latency of a query that reads nothing: compile, select, run, write JSON.
// Prints p50 and p99 beside the mean.
void SmallQuery(benchmark::State& state) {
  QueryGraph graph(0);
  std::vector<std::int64_t> samples;
  samples.reserve(1 << 16);
  const Clock& clock = systemClock();
  for (auto _ : state) {
    std::int64_t start = clock.monotonicNanos();
    char* answer = ostreldb_query(graph.engine, "graph", "g.inject(1, 2, 3).count()");
    samples.push_back(clock.monotonicNanos() - start);
    benchmark::DoNotOptimize(answer != nullptr);
    ostreldb_free(answer);
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["p50_ns"] = static_cast<double>(samples[samples.size() / 2]);
    state.counters["p99_ns"] = static_cast<double>(samples[samples.size() * 99 / 100]);
  }
}
BENCHMARK(SmallQuery);

}  // namespace
}  // namespace ostrel::bench

OSTREL_BENCHMARK_MAIN_WITH_RATIOS()
