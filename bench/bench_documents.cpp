// Documents stored and read back per second, flat (eight scalar members)
// and nested (an object, an array of three objects and an array of
// scalars: five vertices per document). Stores run one document per write
// transaction and, as a batch, 100 per transaction; each commit syncs to
// disk and goes through the write-ahead log. Reads take a document by id
// with its children inline.
//
// Beside each, the bare baseline: the document's minified JSON text as one
// LMDB value under a counter key (put and commit; get and parse), which is
// what storing documents as opaque blobs would cost.
#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/storage_bench_support.h"
#include "engine/base/endian.h"
#include "engine/documents/document_json.h"
#include "engine/documents/document_readback.h"
#include "engine/documents/document_store.h"
#include "engine/storage/layout_b_store.h"
#include "engine/storage/registry.h"

namespace {

using namespace ostrel;

// Runs each workload twice over the same generated documents: through the document functions of a
// service, and through BareStore straight on LMDB. The benchmark argument picks the document shape
// in makeDocument. Each benchmark function creates its own Database or BareStore in a scratch
// directory, so it starts empty; the retrieve pair fills its store before the timing loop and then
// steps through the documents with the same stride.
constexpr int kBatch = 100;

// The members cover strings, an integer, a double, a boolean and a null; city, country and note
// are the same for each n. For n = 91: age 1, score 45.5, active false.
Json flatDocument(std::int64_t n) {
  Json document = Json::object();
  document["name"] = "person-" + std::to_string(n);
  document["email"] = "person" + std::to_string(n) + "@example.org";
  document["age"] = n % 90;
  document["score"] = static_cast<double>(n) * 0.5;
  document["active"] = n % 2 == 0;
  document["city"] = "Paris";
  document["country"] = "FR";
  document["note"] = nullptr;
  return document;
}

// The vertex count of five is the root, the address and the three jobs; the tags are scalars and
// add none.
Json nestedDocument(std::int64_t n) {
  Json document = Json::object();
  document["name"] = "person-" + std::to_string(n);
  document["age"] = n % 90;
  document["tags"] = Json::array({"a", "b", "c"});
  document["address"] = Json{{"street", "1 Main St"}, {"city", "Paris"}, {"zip", "75001"}};
  Json jobs = Json::array();
  for (int i = 0; i < 3; ++i) jobs.push_back(Json{{"title", "job-" + std::to_string(i)}, {"years", i + 1}});
  document["jobs"] = std::move(jobs);
  return document;
}

Json makeDocument(bool nested, std::int64_t n) { return nested ? nestedDocument(n) : flatDocument(n); }

// Advances the caller's counter, so successive batches go on numbering: 0 to 99, then 100 to 199.
Json makeBatch(bool nested, std::int64_t& n) {
  Json items = Json::array();
  for (int i = 0; i < kBatch; ++i) items.push_back(makeDocument(nested, n++));
  return items;
}

struct Database {
  // Declaration order matters on teardown: members are destroyed in reverse, so service and
  // registry go before the directory that holds their files.
  bench::ScratchDir dir;
  std::unique_ptr<Registry> registry;
  std::shared_ptr<Service> service;

  Database() {
    RegistrySettings settings;
    settings.rootPath = dir.path();
    settings.defaultMapSize = 4ull << 30;
    settings.layoutBOpener = openLayoutB;
    registry = Registry::init(std::move(settings));
    service = *registry->openService("docs");
  }
};

// --- Store -------------------------------------------------------------------------

void StoreDocument_Ostrel(benchmark::State& state) {
  const bool nested = state.range(0) != 0;
  Database database;
  std::int64_t n = 0;
  for (auto _ : state) {
    // Building the document is inside the timed part here and in the bare version alike, so both
    // carry that cost.
    if (!storeDocument(*database.service, true, "Person", makeDocument(nested, n++))) {
      state.SkipWithError("store failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void StoreDocumentBatch_Ostrel(benchmark::State& state) {
  const bool nested = state.range(0) != 0;
  Database database;
  std::int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Json items = makeBatch(nested, n);
    state.ResumeTiming();
    if (!storeDocuments(*database.service, "Person", std::nullopt, items)) state.SkipWithError("store failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The bare store: the JSON text under a big-endian counter.
struct BareStore {
  bench::ScratchDir dir;
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  std::uint64_t next = 0;

  BareStore() {
    mdb_env_create(&env);
    mdb_env_set_mapsize(env, 4ull << 30);
    mdb_env_open(env, dir.path().c_str(), 0, 0664);
    MDB_txn* txn = nullptr;
    mdb_txn_begin(env, nullptr, 0, &txn);
    // A null name opens the unnamed main database, so no limit on named databases has to be
    // configured. Committing this transaction is what keeps the dbi handle valid for later ones.
    mdb_dbi_open(txn, nullptr, 0, &dbi);
    mdb_txn_commit(txn);
  }
  // The body runs before the members are destroyed, so the environment is closed before its
  // directory object goes.
  ~BareStore() { mdb_env_close(env); }

  void put(MDB_txn* txn, const Json& document) {
    std::string text = jsonText(document);
    char key[8];
    // The pre-increment makes the first key 1. LMDB compares keys byte by byte, so big-endian
    // storage gives numeric order and new keys land at the end; 258 is stored as 00 00 00 00 00 00
    // 01 02.
    storeBig(key, ++next);
    MDB_val k{8, key}, v{text.size(), text.data()};
    // mdb_put copies key and value into the database, so the locals they point at may go out of
    // scope before the caller commits.
    mdb_put(txn, dbi, &k, &v, 0);
  }
};

void StoreDocument_Bare(benchmark::State& state) {
  const bool nested = state.range(0) != 0;
  BareStore store;
  std::int64_t n = 0;
  for (auto _ : state) {
    MDB_txn* txn = nullptr;
    mdb_txn_begin(store.env, nullptr, 0, &txn);
    store.put(txn, makeDocument(nested, n++));
    if (mdb_txn_commit(txn) != 0) state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void StoreDocumentBatch_Bare(benchmark::State& state) {
  const bool nested = state.range(0) != 0;
  BareStore store;
  std::int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Json items = makeBatch(nested, n);
    state.ResumeTiming();
    MDB_txn* txn = nullptr;
    mdb_txn_begin(store.env, nullptr, 0, &txn);
    for (const Json& item : items) store.put(txn, item);
    if (mdb_txn_commit(txn) != 0) state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// --- Retrieve ----------------------------------------------------------------------

constexpr int kStoredDocuments = 2000;

void RetrieveDocument_Ostrel(benchmark::State& state) {
  const bool nested = state.range(0) != 0;
  Database database;
  Json items = Json::array();
  for (int i = 0; i < kStoredDocuments; ++i) items.push_back(makeDocument(nested, i));
  auto vertices = storeDocuments(*database.service, "Person", std::nullopt, items);
  if (!vertices) {
    state.SkipWithError("store failed");
    return;
  }
  std::vector<Json> ids;
  // The lookup names the label and just the low 48 bits of the vertex id: 0x0003000000000005
  // becomes 5.
  for (VertexId vertex : *vertices) ids.push_back(Json{{"_label", "Person"}, {"_id", vertex & ((1ull << 48) - 1)}});
  std::size_t next = 0;
  for (auto _ : state) {
    auto document = retrieveDocumentById(*database.service, ids[next]);
    if (!document) state.SkipWithError("retrieve failed");
    benchmark::DoNotOptimize(document);
    // The stride shares no factor with 2000, so all documents are visited before one repeats, in a
    // scattered order: 0, 1919, 1838, 1757.
    next = (next + 7919) % ids.size();
  }
  state.SetItemsProcessed(state.iterations());
}

void RetrieveDocument_Bare(benchmark::State& state) {
  const bool nested = state.range(0) != 0;
  BareStore store;
  MDB_txn* txn = nullptr;
  mdb_txn_begin(store.env, nullptr, 0, &txn);
  for (int i = 0; i < kStoredDocuments; ++i) store.put(txn, makeDocument(nested, i));
  mdb_txn_commit(txn);
  std::uint64_t next = 0;
  for (auto _ : state) {
    MDB_txn* read = nullptr;
    mdb_txn_begin(store.env, nullptr, MDB_RDONLY, &read);
    char key[8];
    // next runs from 0 to 1999 while put numbers its keys from 1, hence the + 1.
    storeBig(key, next + 1);
    MDB_val k{8, key}, v{};
    if (mdb_get(read, store.dbi, &k, &v) != 0) state.SkipWithError("get failed");
    auto document = readJson({static_cast<const char*>(v.mv_data), v.mv_size});
    benchmark::DoNotOptimize(document);
    // v points into LMDB's memory map and is valid only until the transaction ends, so the parsing
    // comes first. Abort is enough to end a read-only transaction.
    mdb_txn_abort(read);
    next = (next + 7919) % kStoredDocuments;
  }
  state.SetItemsProcessed(state.iterations());
}

// Argument 0: flat; 1: nested.
BENCHMARK(StoreDocument_Ostrel)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(StoreDocument_Bare)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(StoreDocumentBatch_Ostrel)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(StoreDocumentBatch_Bare)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(RetrieveDocument_Ostrel)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(RetrieveDocument_Bare)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

OSTREL_BENCHMARK_MAIN_WITH_RATIOS()
