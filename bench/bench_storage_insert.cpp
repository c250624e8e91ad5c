// Creating vertices with three properties (a string, a whole number, a
// real), 1,000 per write transaction, committed each time; beside it the
// same keys and bytes written with bare LMDB puts, ids and key ids known in
// advance. Both commits sync to disk.
#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <bit>
#include <memory>
#include <string>

#include "bench/storage_bench_support.h"
#include "engine/base/endian.h"
#include "engine/storage/layout_b_store.h"

namespace {

using namespace ostrel;

constexpr int kPerTransaction = 1000;

void VertexInsert_Ostrel(benchmark::State& state) {
  bench::ScratchDir dir;
  auto store = std::move(*LayoutBStore::open(dir.path() + "/db", 4ull << 30, false));
  // Runs on across iterations, so each vertex gets a new name and the store keeps growing while it
  // is measured.
  std::int64_t n = 0;
  for (auto _ : state) {
    auto txn = std::move(*store->beginWriteTxn());
    for (int i = 0; i < kPerTransaction; ++i, ++n) {
      VertexId v = *store->addVertex(txn, "Person");
      (void)store->setProperty(txn, v, "name", PropertyValue::string("person-" + std::to_string(n)));
      (void)store->setProperty(txn, v, "age", PropertyValue::integer(n % 90));
      (void)store->setProperty(txn, v, "score", PropertyValue::doubleValue(n * 0.5));
    }
    if (!txn.commit()) state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(state.iterations() * kPerTransaction);
}

void VertexInsert_Bare(benchmark::State& state) {
  bench::ScratchDir dir;
  // The tables come from the store's open; the work below is all bare.
  auto store = std::move(*LayoutBStore::open(dir.path() + "/db", 4ull << 30, false));
  MDB_dbi ids = store->dbi(LayoutBTable::ids);
  MDB_dbi vertices = store->dbi(LayoutBTable::vertices);
  MDB_dbi rows = store->dbi(LayoutBTable::vertexProperties);
  // MDB_val has no const form, hence the casts; with flags 0 LMDB copies the bytes and leaves the
  // source alone, so stack buffers can be reused at once.
  auto put = [](MDB_txn* txn, MDB_dbi dbi, const void* key, std::size_t keySize, const void* value, std::size_t size) {
    MDB_val k{keySize, const_cast<void*>(key)}, v{size, const_cast<void*>(value)};
    mdb_put(txn, dbi, &k, &v, 0);
  };
  std::uint64_t counter = 0;
  for (auto _ : state) {
    MDB_txn* txn = nullptr;
    mdb_txn_begin(store->env(), nullptr, 0, &txn);
    for (int i = 0; i < kPerTransaction; ++i) {
      // n takes the counter before the increment, the id the one after: the first vertex is
      // person-0 with counter 1.
      std::int64_t n = static_cast<std::int64_t>(counter++);
      char count[8];
      storeBig(count, counter);
      put(txn, ids, "v_counter", 9, count, 8);
      // The fixed top bits leave the counter to decide the order, so big-endian keys ascend and
      // each new vertex goes in behind the last.
      std::uint64_t id = (std::uint64_t{1} << 48) | counter;
      char vertexKey[8];
      storeBig(vertexKey, id);
      put(txn, vertices, vertexKey, 8, "", 0);
      // A row key is the vertex id and then a two-byte key id, which keeps the rows of a vertex
      // together. Only the last two bytes change between the three puts.
      char rowKey[10];
      storeBig(rowKey, id);
      // The first byte marks the kind of value. The escape ends at p because p is no hex digit; a
      // text starting with a to f would be swallowed by it.
      std::string name = "\x05person-" + std::to_string(n);
      storeBig(rowKey + 8, std::uint16_t{1});
      put(txn, rows, rowKey, 10, name.data(), name.size());
      char whole[9] = {3};
      // Flipping the top bit makes signed numbers sort correctly as unsigned bytes: 5 becomes
      // 0x8000000000000005, while -1 would become 0x7FFFFFFFFFFFFFFF, below it.
      storeBig(whole + 1, std::bit_cast<std::uint64_t>(n % 90) ^ (std::uint64_t{1} << 63));
      storeBig(rowKey + 8, std::uint16_t{2});
      put(txn, rows, rowKey, 10, whole, 9);
      char real[9] = {4};
      // The same flip on the bits of the double: n = 3 gives 1.5, 0x3FF8000000000000, stored as
      // 0xBFF8000000000000. The values here are never negative, so they keep their order.
      storeBig(real + 1, std::bit_cast<std::uint64_t>(n * 0.5) ^ (std::uint64_t{1} << 63));
      storeBig(rowKey + 8, std::uint16_t{3});
      put(txn, rows, rowKey, 10, real, 9);
    }
    if (mdb_txn_commit(txn) != 0) state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(state.iterations() * kPerTransaction);
}

BENCHMARK(VertexInsert_Ostrel)->Unit(benchmark::kMillisecond);
BENCHMARK(VertexInsert_Bare)->Unit(benchmark::kMillisecond);

}  // namespace

OSTREL_BENCHMARK_MAIN_WITH_RATIOS()
