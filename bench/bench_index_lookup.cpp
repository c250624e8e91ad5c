// Lookups through an index over 1,000,000 vertices (whole numbers 0..999,999
// in scrambled order, over two labels) beside a full scan of the same rows:
// eq lookups (one vertex each) and range lookups (between, 1,000 vertices
// each). The bare baseline walks the same index rows with bare LMDB calls
// and checks nothing; the ratio is the cost of verifying every candidate
// against its property row.
#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <memory_resource>
#include <string>

#include "bench/storage_bench_support.h"
#include "engine/base/endian.h"
#include "engine/storage/layout_b_codec.h"
#include "engine/storage/layout_b_keys.h"
#include "engine/storage/layout_b_store.h"
#include "engine/storage/lmdb_support.h"

namespace {

using namespace ostrel;

constexpr int kRows = 1'000'000;
constexpr int kBatch = 100'000;
constexpr int kLookups = 1'000;
constexpr int kRangeWidth = 1'000;
constexpr std::uint8_t kEq = 0;
constexpr std::uint8_t kBetween = 10;

struct Graph {
  bench::ScratchDir dir;
  std::unique_ptr<LayoutBStore> store;
  std::uint16_t keyId = 0;
};

Graph& graph() {
  static std::unique_ptr<Graph> graph;
  if (graph) return *graph;
  graph = std::make_unique<Graph>();
  graph->store = std::move(*LayoutBStore::open(graph->dir.path() + "/db", 8ull << 30, false));
  for (int done = 0; done < kRows;) {
    auto txn = std::move(*graph->store->beginWriteTxn());
    for (int end = std::min(done + kBatch, kRows); done < end; ++done) {
      VertexId v = *graph->store->addVertex(txn, done % 2 ? "Person" : "City");
      auto scrambled = static_cast<std::int64_t>((std::uint64_t(done) * 7919) % kRows);
      (void)graph->store->setProperty(txn, v, "n", PropertyValue::integer(scrambled));
    }
    (void)txn.commit();
  }
  auto txn = std::move(*graph->store->beginWriteTxn());
  (void)graph->store->registerIndex(txn, "vertex", "", "n");
  graph->keyId = **graph->store->findDictionaryId(txn, LayoutBTable::vertexKeys, "n");
  (void)txn.commit();
  return *graph;
}

// The values looked up: spread over the whole range.
std::int64_t probe(int i) { return (static_cast<std::int64_t>(i) * 997) % (kRows - kRangeWidth); }

std::uint64_t drainCount(VertexIterator& iterator) {
  std::uint64_t count = 0;
  VertexId v;
  while (*iterator->next(v)) ++count;
  return count;
}

void IndexEq_Ostrel(benchmark::State& state) {
  Graph& g = graph();
  auto txn = std::move(*g.store->beginReadTxn());
  for (auto _ : state) {
    std::uint64_t found = 0;
    for (int i = 0; i < kLookups; ++i) {
      PropertyValue value = PropertyValue::integer(probe(i));
      auto vertices = std::move(*g.store->findVerticesByIndex(txn, "n", kEq, value, nullptr, nullptr));
      found += drainCount(vertices);
    }
    if (found != kLookups) state.SkipWithError("wrong count");
  }
  state.SetItemsProcessed(state.iterations() * kLookups);
}

void IndexBetween_Ostrel(benchmark::State& state) {
  Graph& g = graph();
  auto txn = std::move(*g.store->beginReadTxn());
  for (auto _ : state) {
    std::uint64_t found = 0;
    for (int i = 0; i < kLookups / 10; ++i) {
      PropertyValue low = PropertyValue::integer(probe(i));
      PropertyValue high = PropertyValue::integer(probe(i) + kRangeWidth);
      auto vertices = std::move(*g.store->findVerticesByIndex(txn, "n", kBetween, low, &high, nullptr));
      found += drainCount(vertices);
    }
    if (found != std::uint64_t(kLookups / 10) * kRangeWidth) state.SkipWithError("wrong count");
  }
  state.SetItemsProcessed(state.iterations() * (kLookups / 10) * kRangeWidth);
}

// Bare: per label, seek the first row not below the bound and walk until
// the value passes the upper bound, reading each row's counter.
std::uint64_t bareWalk(MDB_cursor* cursor, std::uint16_t keyId, std::int64_t low, std::int64_t high) {
  std::array<char, 13> lowForm, highForm;
  encodeIndexValue(PropertyValue::integer(low), lowForm);
  encodeIndexValue(PropertyValue::integer(high), highForm);
  std::uint64_t found = 0;
  for (std::uint16_t label = 1; label <= 2; ++label) {
    std::array<char, 13> seek;
    storeBig(seek.data(), label);
    storeBig(seek.data() + 2, keyId);
    std::memcpy(seek.data() + 4, lowForm.data(), 9);
    MDB_val key = lmdbValue({seek.data(), 13}), value{};
    for (int rc = mdb_cursor_get(cursor, &key, &value, MDB_SET_RANGE); rc == 0;
         rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
      std::string_view k = lmdbBytes(key);
      if (k.size() != 19 || std::memcmp(k.data(), seek.data(), 4) != 0) break;
      if (std::memcmp(k.data() + 4, highForm.data(), 9) >= (low == high ? 1 : 0)) break;
      found += loadCounter48(k.data() + 13) != 0;
    }
  }
  return found;
}

// `lookups` walks of `width` values each (0: one value, as eq).
void bareLookups(benchmark::State& state, int lookups, int width) {
  Graph& g = graph();
  auto txn = std::move(*g.store->beginReadTxn());
  LmdbCursor cursor;
  cursor.open(txn.handle(), g.store->dbi(LayoutBTable::vertexIndex));
  const std::uint64_t expected = std::uint64_t(lookups) * std::max(width, 1);
  for (auto _ : state) {
    std::uint64_t found = 0;
    for (int i = 0; i < lookups; ++i) found += bareWalk(cursor.get(), g.keyId, probe(i), probe(i) + width);
    if (found != expected) state.SkipWithError("wrong count");
  }
  state.SetItemsProcessed(state.iterations() * expected);
}

void IndexEq_Bare(benchmark::State& state) { bareLookups(state, kLookups, 0); }
void IndexBetween_Bare(benchmark::State& state) { bareLookups(state, kLookups / 10, kRangeWidth); }

// Without the index: every vertex, its value read and compared. One scan
// answers one eq lookup (or one range): compare its time with one lookup's.
void FullScan(benchmark::State& state) {
  Graph& g = graph();
  auto txn = std::move(*g.store->beginReadTxn());
  const bool range = state.range(0) != 0;
  const std::int64_t low = probe(1), high = range ? low + kRangeWidth : low;
  std::pmr::unsynchronized_pool_resource memory;
  for (auto _ : state) {
    auto reader = std::move(*g.store->propertyReader(txn, "n"));
    auto vertices = std::move(*g.store->allVertices(txn, nullptr));
    std::uint64_t found = 0;
    VertexId v;
    while (*vertices->next(v)) {
      auto value = *reader->read(v, &memory);
      if (!value) continue;
      std::int64_t n = value->asInteger();
      found += range ? (n >= low && n < high) : n == low;
    }
    if (found != std::uint64_t(range ? kRangeWidth : 1)) state.SkipWithError("wrong count");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(IndexEq_Ostrel)->Unit(benchmark::kMillisecond);
BENCHMARK(IndexEq_Bare)->Unit(benchmark::kMillisecond);
BENCHMARK(IndexBetween_Ostrel)->Unit(benchmark::kMillisecond);
BENCHMARK(IndexBetween_Bare)->Unit(benchmark::kMillisecond);
BENCHMARK(FullScan)->ArgName("range")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

OSTREL_BENCHMARK_MAIN_WITH_RATIOS()
