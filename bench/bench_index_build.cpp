// createIndex over 1,000,000 property rows (one per vertex), with whole
// numbers and with 24-byte strings: the time, the memory the sort buffers
// at its peak, the process's peak resident size, and the bytes of the
// temporary run files. Each iteration rebuilds inside a write transaction
// that is then aborted, so every run starts from the same database.
//
// The bare baseline does the same work with bare LMDB calls and an
// in-memory sort of every key at once (no run limit, no run files): the
// ratio is the cost of bounded memory.
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "bench/storage_bench_support.h"
#include "engine/base/endian.h"
#include "engine/storage/layout_b_codec.h"
#include "engine/storage/layout_b_index_build.h"
#include "engine/storage/layout_b_keys.h"
#include "engine/storage/layout_b_store.h"
#include "engine/storage/lmdb_support.h"

namespace {

using namespace ostrel;

constexpr int kRows = 1'000'000;
constexpr int kBatch = 100'000;

// Property "n" holds whole numbers, property "s" 24-byte strings; each
// database holds one of them on every vertex, values in scrambled order.
struct Database {
  bench::ScratchDir dir;
  std::unique_ptr<LayoutBStore> store;
};

Database& database(bool strings) {
  static std::unique_ptr<Database> databases[2];
  auto& db = databases[strings ? 1 : 0];
  if (db) return *db;
  db = std::make_unique<Database>();
  db->store = std::move(*LayoutBStore::open(db->dir.path() + "/db", 8ull << 30, false));
  for (int done = 0; done < kRows;) {
    auto txn = std::move(*db->store->beginWriteTxn());
    for (int end = std::min(done + kBatch, kRows); done < end; ++done) {
      VertexId v = *db->store->addVertex(txn, done % 2 ? "Person" : "City");
      std::uint64_t scrambled = (std::uint64_t(done) * 7919) % kRows;
      if (strings) {
        (void)db->store->setProperty(txn, v, "s", PropertyValue::string(fmt::format("user-{:019}", scrambled)));
      } else {
        (void)db->store->setProperty(txn, v, "n", PropertyValue::integer(static_cast<std::int64_t>(scrambled)));
      }
    }
    (void)txn.commit();
  }
  return *db;
}

long peakResidentKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void CreateIndex_Ostrel(benchmark::State& state) {
  bool strings = state.range(0) != 0;
  Database& db = database(strings);
  std::string_view catalogKey = strings ? "idx:vertex::s" : "idx:vertex::n";
  IndexBuildStats stats;
  for (auto _ : state) {
    auto txn = std::move(*db.store->beginWriteTxn());
    (void)db.store->capturedPut(txn, LayoutBTable::catalog, catalogKey, "\x01");
    auto rows = createIndex(*db.store, txn.handle(), ElementKind::vertex, &stats);
    if (!rows || *rows != kRows) state.SkipWithError("createIndex failed");
    txn.abort();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["runFiles"] = static_cast<double>(stats.runFiles);
  state.counters["tempMiB"] = static_cast<double>(stats.runFileBytes) / (1 << 20);
  state.counters["bufferMiB"] = static_cast<double>(stats.peakBufferBytes) / (1 << 20);
  state.counters["peakRssMiB"] = static_cast<double>(peakResidentKiB()) / 1024;
}

// The same scan, every key sorted in memory at once, appended to the table.
void CreateIndex_Bare(benchmark::State& state) {
  bool strings = state.range(0) != 0;
  Database& db = database(strings);
  for (auto _ : state) {
    auto txn = std::move(*db.store->beginWriteTxn());
    MDB_txn* handle = txn.handle();
    MDB_val name = lmdbValue(strings ? "s" : "n"), keyIdBytes{};
    mdb_get(handle, db.store->dbi(LayoutBTable::vertexKeys), &name, &keyIdBytes);
    std::uint16_t keyId = loadBig<std::uint16_t>(keyIdBytes.mv_data);
    std::vector<std::string> keys;
    keys.reserve(kRows);
    {
      LmdbCursor rows;
      rows.open(handle, db.store->dbi(LayoutBTable::vertexProperties));
      MDB_dbi vertices = db.store->dbi(LayoutBTable::vertices);
      MDB_val key{}, value{};
      std::array<char, kMaxIndexKeyBytes> row;
      for (int rc = rows.step(key, value, MDB_FIRST); rc == 0; rc = rows.step(key, value)) {
        std::string_view k = lmdbBytes(key);
        if (loadBig<std::uint16_t>(k.data() + 8) != keyId) continue;
        std::uint64_t vertex = loadBig<std::uint64_t>(k.data());
        IdKey id(vertex);
        MDB_val vertexKey = lmdbValue(id.view()), present{};
        if (mdb_get(handle, vertices, &vertexKey, &present) != 0) continue;
        std::string_view stored = lmdbBytes(value);
        PropertyValue decoded = strings ? PropertyValue::string(stored.substr(1))
                                        : PropertyValue::integer(static_cast<std::int64_t>(
                                              loadBig<std::uint64_t>(stored.data() + 1) ^ (std::uint64_t{1} << 63)));
        std::size_t n = buildIndexKey(labelIdOf(vertex), keyId, decoded, counterOf(vertex), row);
        keys.emplace_back(row.data(), n);
      }
    }
    if (keys.size() != kRows) state.SkipWithError("wrong count");
    std::sort(keys.begin(), keys.end());
    MDB_dbi index = db.store->dbi(LayoutBTable::vertexIndex);
    mdb_drop(handle, index, 0);
    LmdbCursor out;
    out.open(handle, index);
    for (const std::string& key : keys) {
      MDB_val k = lmdbValue(key), v{0, nullptr};
      mdb_cursor_put(out.get(), &k, &v, MDB_APPEND);
    }
    out.close();
    txn.abort();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["peakRssMiB"] = static_cast<double>(peakResidentKiB()) / 1024;
}

BENCHMARK(CreateIndex_Ostrel)->ArgName("strings")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CreateIndex_Bare)->ArgName("strings")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

OSTREL_BENCHMARK_MAIN_WITH_RATIOS()
