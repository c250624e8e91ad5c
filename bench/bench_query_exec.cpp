// Whole queries through the C entry (ostreldb_query: compile, select the
// database, execute, write JSON) on one generated graph of 100,000
// vertices (labels "person" and "item") and 1,000,000 "link" edges (ten
// out of every vertex). Each vertex has "code" (its number, indexed) and
// "score" (a scrambled unique number, not indexed).
//
// Beside each query, "_Bare" reads the same rows of the same database with
// bare LMDB calls and does the least work that answers it; the ratio
// printed at the end is what compiling, planning, interpreting and JSON
// cost on top of the data access:
//   VertexCount     g.V().count()                    mdb_stat of the vertex table
//   HasIndexed      g.V().has('code', n)             one index seek per label, the vertex row
//   HasUnindexed    g.V().has('score', n)            every "score" row
//   OutOutCount     g.V(x).out().out().count()       the out-links of x and of each neighbour
//   OrderLimit      g.V().order().by('score').limit(100)   every "score" row, a 100-entry heap
//   GroupByLabel    g.V().group().by(label).by(count())    every vertex key, counted by label id
//   SumScores       g.V().values('score').sum()      every "score" row (the storage shortcut's work;
//                   SumScoresInterpreted asks the same through the interpreter)
//   SmallRead       g.V(x).values('code')            the vertex row and its "code" row
// SmallQuery (g.inject(1, 2, 3).count()) reads nothing: the fixed cost of a
// call. The Small* benchmarks report p50 and p99 latencies as counters.
//
// The graph is generated once per run, straight into a layout-B store
// (batched write transactions, no log, the index registered and filled
// after the load), in a scratch directory removed at exit.
#include <lmdb.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include "bench/storage_bench_support.h"
#include "engine/base/endian.h"
#include "engine/base/log.h"
#include "engine/host/engine_handle.h"
#include "engine/host/include/ostreldb.h"
#include "engine/storage/layout_b_codec.h"
#include "engine/storage/layout_b_keys.h"
#include "engine/storage/layout_b_store.h"
#include "engine/storage/lmdb_support.h"
#include "engine/storage/registry.h"
#include "engine/storage/service.h"

namespace ostrel::bench {
namespace {

constexpr int kVertices = 100'000;
constexpr int kEdgesPerVertex = 10;
constexpr int kBatch = 100'000;
constexpr std::uint64_t kMapSize = 4ull << 30;
constexpr int kOrderLimit = 100;

std::int64_t scoreOf(int i) { return static_cast<std::int64_t>((std::uint64_t(i) * 7919) % kVertices); }
int linkTarget(int from, int j) { return static_cast<int>((std::uint64_t(from) * 2654435761u + j * 40503u + 1) % kVertices); }

struct QueryGraph {
  ScratchDir dir;
  ostreldb_engine* engine = nullptr;
  std::vector<VertexId> ids;
  std::uint16_t codeKey = 0;
  std::uint16_t scoreKey = 0;
  std::uint16_t linkLabel = 0;
  LayoutBStore* store = nullptr;  // the engine's own store of "graph"

  ~QueryGraph() {
    if (engine != nullptr) ostreldb_close(engine);
  }
};

[[noreturn]] void abortRun(const char* what) { throw std::runtime_error(what); }

template <class T>
T take(Result<T> result, const char* what) {
  if (!result) abortRun(what);
  return std::move(*result);
}

void generate(QueryGraph& g, const std::string& path) {
  auto store = take(LayoutBStore::open(path, kMapSize, false), "opening the store");
  g.ids.resize(kVertices);
  for (int done = 0; done < kVertices;) {
    auto txn = take(store->beginWriteTxn(), "begin");
    for (int end = std::min(done + kBatch, kVertices); done < end; ++done) {
      VertexId v = take(store->addVertex(txn, done % 2 ? "person" : "item"), "addVertex");
      if (!store->setProperty(txn, v, "code", PropertyValue::integer(done))) abortRun("code");
      if (!store->setProperty(txn, v, "score", PropertyValue::integer(scoreOf(done)))) abortRun("score");
      g.ids[done] = v;
    }
    if (!txn.commit()) abortRun("commit");
  }
  const int edges = kVertices * kEdgesPerVertex;
  for (int done = 0; done < edges;) {
    auto txn = take(store->beginWriteTxn(), "begin");
    for (int end = std::min(done + kBatch, edges); done < end; ++done) {
      int from = done / kEdgesPerVertex;
      int to = linkTarget(from, done % kEdgesPerVertex);
      if (!store->addEdge(txn, g.ids[from], g.ids[to], "link", {})) abortRun("addEdge");
    }
    if (!txn.commit()) abortRun("commit");
  }
  auto txn = take(store->beginWriteTxn(), "begin");
  if (!store->registerIndex(txn, "vertex", "", "code")) abortRun("registerIndex");
  if (!txn.commit()) abortRun("commit");
}

QueryGraph& graph() {
  static std::unique_ptr<QueryGraph> graph;
  if (graph) return *graph;
  // has('score', ...) warns on every run that the key has no index.
  setLogSink([](LogLevel, std::string_view) {});
  graph = std::make_unique<QueryGraph>();
  QueryGraph& g = *graph;
  std::string data = g.dir.path() + "/data";
  if (!makeDirectories(data)) abortRun("data directory");
  generate(g, data + "/graph");
  g.engine = ostreldb_init(data.c_str(), kMapSize);
  if (g.engine == nullptr) abortRun("ostreldb_init");
  ostreldb_free(ostreldb_query(g.engine, "graph", "g.V().limit(1).count()"));
  auto service = EngineHandle::fromC(g.engine)->registry().findService("graph");
  if (!service) abortRun("service");
  g.store = dynamic_cast<LayoutBStore*>(&service->backend());
  if (g.store == nullptr) abortRun("not layout B");
  auto txn = take(g.store->beginReadTxn(), "begin");
  g.codeKey = *take(g.store->findDictionaryId(txn, LayoutBTable::vertexKeys, "code"), "code key");
  g.scoreKey = *take(g.store->findDictionaryId(txn, LayoutBTable::vertexKeys, "score"), "score key");
  g.linkLabel = *take(g.store->findDictionaryId(txn, LayoutBTable::edgeLabels, "link"), "link label");
  return g;
}

// Runs one script per iteration; the answer must hold `expect`.
void runQuery(benchmark::State& state, const std::string& script, std::string_view expect) {
  QueryGraph& g = graph();
  for (auto _ : state) {
    char* answer = ostreldb_query(g.engine, "graph", script.c_str());
    if (answer == nullptr || std::string_view(answer).find(expect) == std::string_view::npos) {
      state.SkipWithError(answer == nullptr ? "no answer" : answer);
      ostreldb_free(answer);
      return;
    }
    ostreldb_free(answer);
  }
}

// A read transaction of the engine's own store per iteration, as every query has.
template <class Work>
void runBare(benchmark::State& state, Work&& work) {
  QueryGraph& g = graph();
  for (auto _ : state) {
    auto txn = take(g.store->beginReadTxn(), "begin");
    if (!work(txn.handle())) {
      state.SkipWithError("wrong answer");
      return;
    }
  }
}

MDB_dbi table(LayoutBTable which) { return graph().store->dbi(which); }

// The whole number of a stored form (type 3), or none.
std::optional<std::int64_t> storedWhole(const MDB_val& value) {
  auto* bytes = static_cast<const char*>(value.mv_data);
  if (value.mv_size != 9 || bytes[0] != 3) return std::nullopt;
  return static_cast<std::int64_t>(loadBig<std::uint64_t>(bytes + 1) ^ (std::uint64_t{1} << 63));
}

std::optional<std::int64_t> readWhole(MDB_txn* txn, VertexId vertex, std::uint16_t keyId) {
  PropertyRowKey row(vertex, keyId);
  MDB_val key = lmdbValue(row.view()), value{};
  if (mdb_get(txn, table(LayoutBTable::vertexProperties), &key, &value) != 0) return std::nullopt;
  return storedWhole(value);
}

// Calls visit(vertex, number) for every whole-number row of one property
// key: one cursor walk over the property table, in key order.
template <class Visit>
void forEachWhole(MDB_txn* txn, std::uint16_t keyId, Visit&& visit) {
  LmdbCursor rows;
  rows.open(txn, table(LayoutBTable::vertexProperties));
  MDB_val key{}, value{};
  for (int rc = mdb_cursor_get(rows.get(), &key, &value, MDB_FIRST); rc == 0;
       rc = mdb_cursor_get(rows.get(), &key, &value, MDB_NEXT)) {
    auto* bytes = static_cast<const char*>(key.mv_data);
    if (key.mv_size != kPropertyRowKeyBytes || loadBig<std::uint16_t>(bytes + 8) != keyId) continue;
    if (auto number = storedWhole(value)) visit(loadBig<std::uint64_t>(bytes), *number);
  }
}

// --- g.V().count() ---------------------------------------------------------------------------

void VertexCount_Ostrel(benchmark::State& state) { runQuery(state, "g.V().count()", "100000"); }
void VertexCount_Bare(benchmark::State& state) {
  runBare(state, [](MDB_txn* txn) {
    MDB_stat stat;
    mdb_stat(txn, table(LayoutBTable::vertices), &stat);
    return stat.ms_entries == kVertices;
  });
}

// --- g.V().has(k, v) ---------------------------------------------------------------------------

constexpr int kProbe = 4242;

void HasIndexed_Ostrel(benchmark::State& state) {
  runQuery(state, fmt::format("g.V().has('code', {})", kProbe), "\"label\":\"item\"");
}
void HasIndexed_Bare(benchmark::State& state) {
  runBare(state, [](MDB_txn* txn) {
    std::array<char, kIndexFormBufferBytes> form;
    std::size_t formLength = encodeIndexValue(PropertyValue::integer(kProbe), form);
    LmdbCursor cursor;
    cursor.open(txn, table(LayoutBTable::vertexIndex));
    int found = 0;
    for (std::uint16_t label = 1; label <= 2; ++label) {
      std::array<char, 4 + kIndexFormBufferBytes> seek;
      storeBig(seek.data(), label);
      storeBig(seek.data() + 2, graph().codeKey);
      std::memcpy(seek.data() + 4, form.data(), formLength);
      MDB_val key = lmdbValue({seek.data(), 4 + formLength}), value{};
      for (int rc = mdb_cursor_get(cursor.get(), &key, &value, MDB_SET_RANGE); rc == 0;
           rc = mdb_cursor_get(cursor.get(), &key, &value, MDB_NEXT)) {
        std::string_view k = lmdbBytes(key);
        if (k.size() != 4 + formLength + 6 || std::memcmp(k.data(), seek.data(), 4 + formLength) != 0) break;
        IdKey vertex(makeElementId(label, loadCounter48(k.data() + 4 + formLength)));
        MDB_val row = lmdbValue(vertex.view()), label_{};
        found += mdb_get(txn, table(LayoutBTable::vertices), &row, &label_) == 0;
      }
    }
    return found == 1;
  });
}

void HasUnindexed_Ostrel(benchmark::State& state) {
  runQuery(state, fmt::format("g.V().has('score', {})", scoreOf(kProbe)), "\"label\":\"item\"");
}
void HasUnindexed_Bare(benchmark::State& state) {
  const std::int64_t wanted = scoreOf(kProbe);
  runBare(state, [wanted](MDB_txn* txn) {
    int found = 0;
    forEachWhole(txn, graph().scoreKey, [&](VertexId, std::int64_t score) { found += score == wanted; });
    return found == 1;
  });
}

// --- g.V(x).out().out().count() ------------------------------------------------------------------

// The vertices `vertex` links out to, in key order.
template <class Visit>
void forEachOut(MDB_cursor* cursor, VertexId vertex, Visit&& visit) {
  std::array<char, 11> prefix;
  storeBig(prefix.data(), vertex);
  prefix[8] = static_cast<char>(kAdjacencyOut);
  storeBig(prefix.data() + 9, graph().linkLabel);
  MDB_val key = lmdbValue({prefix.data(), prefix.size()}), value{};
  for (int rc = mdb_cursor_get(cursor, &key, &value, MDB_SET_RANGE); rc == 0;
       rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
    std::string_view k = lmdbBytes(key);
    if (k.size() != kAdjacencyKeyBytes || std::memcmp(k.data(), prefix.data(), prefix.size()) != 0) return;
    visit(loadBig<std::uint64_t>(k.data() + 11));
  }
}

void OutOutCount_Ostrel(benchmark::State& state) {
  const std::string expected = std::to_string(kEdgesPerVertex * kEdgesPerVertex);
  runQuery(state, fmt::format("g.V({}).out().out().count()", graph().ids[kProbe]), expected);
}
void OutOutCount_Bare(benchmark::State& state) {
  runBare(state, [](MDB_txn* txn) {
    LmdbCursor first, second;
    first.open(txn, table(LayoutBTable::links));
    second.open(txn, table(LayoutBTable::links));
    std::uint64_t count = 0;
    forEachOut(first.get(), graph().ids[kProbe], [&](VertexId next) {
      forEachOut(second.get(), next, [&](VertexId) { ++count; });
    });
    return count == kEdgesPerVertex * kEdgesPerVertex;
  });
}

// --- g.V().order().by('score').limit(100) -------------------------------------------------------------

void OrderLimit_Ostrel(benchmark::State& state) {
  runQuery(state, "g.V().order().by('score').limit(100)", "\"id\":");
}
void OrderLimit_Bare(benchmark::State& state) {
  runBare(state, [](MDB_txn* txn) {
    std::priority_queue<std::pair<std::int64_t, VertexId>> lowest;  // the largest of the kept on top
    forEachWhole(txn, graph().scoreKey, [&](VertexId vertex, std::int64_t score) {
      if (lowest.size() < kOrderLimit) {
        lowest.emplace(score, vertex);
      } else if (score < lowest.top().first) {
        lowest.pop();
        lowest.emplace(score, vertex);
      }
    });
    return lowest.size() == kOrderLimit && lowest.top().first == kOrderLimit - 1;
  });
}

// --- g.V().group().by(label).by(count()) -------------------------------------------------------------

void GroupByLabel_Ostrel(benchmark::State& state) {
  runQuery(state, "g.V().group().by(label).by(count())", "\"person\":50000");
}
void GroupByLabel_Bare(benchmark::State& state) {
  runBare(state, [](MDB_txn* txn) {
    LmdbCursor vertices;
    vertices.open(txn, table(LayoutBTable::vertices));
    std::array<std::uint64_t, kMaxLayoutBNameId + 1> counts{};
    MDB_val key{}, value{};
    for (int rc = mdb_cursor_get(vertices.get(), &key, &value, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(vertices.get(), &key, &value, MDB_NEXT)) {
      ++counts[labelIdOf(loadBig<std::uint64_t>(static_cast<const char*>(key.mv_data)))];
    }
    return counts[1] + counts[2] == kVertices;
  });
}

// --- g.V().values('score').sum(): a storage shortcut ---------------------------------------------

void SumScores_Ostrel(benchmark::State& state) { runQuery(state, "g.V().values('score').sum()", "4999950000"); }
// The same sum in a shape no shortcut takes: what the shortcut saves.
void SumScoresInterpreted(benchmark::State& state) {
  runQuery(state, "g.V().identity().values('score').sum()", "4999950000");
}
void SumScores_Bare(benchmark::State& state) {
  runBare(state, [](MDB_txn* txn) {
    double sum = 0;
    forEachWhole(txn, graph().scoreKey, [&](VertexId, std::int64_t score) { sum += static_cast<double>(score); });
    return sum == 4999950000.0;
  });
}

// --- small queries: latency --------------------------------------------------------------------------

// Times every iteration of `once` and reports p50 and p99 beside the mean.
template <class Once>
void latency(benchmark::State& state, Once&& once) {
  std::vector<std::int64_t> samples;
  samples.reserve(1 << 16);
  const Clock& clock = systemClock();
  for (auto _ : state) {
    std::int64_t start = clock.monotonicNanos();
    if (!once()) {
      state.SkipWithError("wrong answer");
      return;
    }
    samples.push_back(clock.monotonicNanos() - start);
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["p50_ns"] = static_cast<double>(samples[samples.size() / 2]);
    state.counters["p99_ns"] = static_cast<double>(samples[samples.size() * 99 / 100]);
  }
}

bool queryAnswers(const char* script, std::string_view expect) {
  char* answer = ostreldb_query(graph().engine, "graph", script);
  bool right = answer != nullptr && std::string_view(answer) == expect;
  ostreldb_free(answer);
  return right;
}

// A query that reads nothing: compile, select, run, write JSON.
void SmallQuery(benchmark::State& state) {
  graph();
  latency(state, [] { return queryAnswers("g.inject(1, 2, 3).count()", "3"); });
}

void SmallRead_Ostrel(benchmark::State& state) {
  const std::string script = fmt::format("g.V({}).values('code')", graph().ids[kProbe]);
  const std::string expect = fmt::format("[{}]", kProbe);
  latency(state, [&] { return queryAnswers(script.c_str(), expect); });
}
void SmallRead_Bare(benchmark::State& state) {
  QueryGraph& g = graph();
  latency(state, [&] {
    auto txn = take(g.store->beginReadTxn(), "begin");
    IdKey vertex(g.ids[kProbe]);
    MDB_val key = lmdbValue(vertex.view()), value{};
    if (mdb_get(txn.handle(), table(LayoutBTable::vertices), &key, &value) != 0) return false;
    return readWhole(txn.handle(), g.ids[kProbe], g.codeKey) == kProbe;
  });
}

BENCHMARK(VertexCount_Ostrel);
BENCHMARK(VertexCount_Bare);
BENCHMARK(HasIndexed_Ostrel);
BENCHMARK(HasIndexed_Bare);
BENCHMARK(HasUnindexed_Ostrel)->Unit(benchmark::kMillisecond);
BENCHMARK(HasUnindexed_Bare)->Unit(benchmark::kMillisecond);
BENCHMARK(OutOutCount_Ostrel);
BENCHMARK(OutOutCount_Bare);
BENCHMARK(OrderLimit_Ostrel)->Unit(benchmark::kMillisecond);
BENCHMARK(OrderLimit_Bare)->Unit(benchmark::kMillisecond);
BENCHMARK(GroupByLabel_Ostrel)->Unit(benchmark::kMillisecond);
BENCHMARK(GroupByLabel_Bare)->Unit(benchmark::kMillisecond);
BENCHMARK(SumScores_Ostrel)->Unit(benchmark::kMillisecond);
BENCHMARK(SumScores_Bare)->Unit(benchmark::kMillisecond);
BENCHMARK(SumScoresInterpreted)->Unit(benchmark::kMillisecond);
BENCHMARK(SmallQuery);
BENCHMARK(SmallRead_Ostrel);
BENCHMARK(SmallRead_Bare);

}  // namespace
}  // namespace ostrel::bench

OSTREL_BENCHMARK_MAIN_WITH_RATIOS()
