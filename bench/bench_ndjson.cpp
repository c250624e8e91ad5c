// NDJSON export and import of a generated graph of one million elements
// (400,000 vertices with three to five properties, 600,000 edges with one
// or two), in elements per second. Beside the import: the same elements
// written straight through GraphStore calls (the store's share), and the
// time the JSON library alone takes to read the same file and parse every
// line, as a document tree and through its event reader (the importer's
// way). The graph is built once per run; OSTRELDB_BENCH_NDJSON_ELEMENTS
// sets another size.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "bench/storage_bench_support.h"
#include "engine/base/log.h"
#include "engine/documents/ndjson.h"
#include "engine/storage/layout_b_store.h"

namespace {

using namespace ostrel;

constexpr std::uint64_t kDefaultElements = 1'000'000;
constexpr std::uint64_t kMapSize = 8ull << 30;
constexpr int kPerTransaction = 10'000;

std::uint64_t elementCount() {
  const char* text = std::getenv("OSTRELDB_BENCH_NDJSON_ELEMENTS");
  if (text == nullptr || *text == '\0') return kDefaultElements;
  return std::strtoull(text, nullptr, 10);
}

// The source database and its export, made on first use.
struct Corpus {
  bench::ScratchDir dir;
  std::unique_ptr<LayoutBStore> store;
  std::string file;
  std::uint64_t elements = 0;
  bool ready = false;
};

// Writes the generated graph through GraphStore calls, `perTransaction`
// elements per write transaction. False when a write failed.
bool fillGraph(LayoutBStore& store, std::uint64_t total, std::uint64_t perTransaction) {
  const std::uint64_t vertexTotal = total * 2 / 5;
  const std::uint64_t edgeTotal = total - vertexTotal;
  std::vector<VertexId> ids;
  ids.reserve(vertexTotal);
  std::uint64_t state = 42;
  auto random = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  const std::string labels[] = {"Person", "Place", "Thing", "Event"};
  bool good = true;
  auto check = [&](const auto& result) { good = good && result.has_value(); };
  std::uint64_t written = 0;
  auto txn = std::move(*store.beginWriteTxn());
  auto counted = [&] {
    if (++written % perTransaction != 0) return;
    check(txn.commit());
    txn = std::move(*store.beginWriteTxn());
  };
  for (std::uint64_t i = 0; i < vertexTotal; ++i) {
    auto v = store.addVertex(txn, labels[i % 4]);
    check(v);
    if (!v) return false;
    check(store.setProperty(txn, *v, "name", PropertyValue::string("vertex-" + std::to_string(i))));
    check(store.setProperty(txn, *v, "age", PropertyValue::integer(static_cast<std::int64_t>(i % 90))));
    check(store.setProperty(txn, *v, "score", PropertyValue::doubleValue(static_cast<double>(i) * 0.37)));
    if (i % 2 == 0) check(store.setProperty(txn, *v, "active", PropertyValue::boolean(i % 4 == 0)));
    if (i % 5 == 0) check(store.setProperty(txn, *v, "bio", PropertyValue::string("likes \"quotes\"\tand tabs")));
    ids.push_back(*v);
    counted();
  }
  for (std::uint64_t i = 0; i < edgeTotal; ++i) {
    const PropertyValue weight = PropertyValue::doubleValue(static_cast<double>(random() % 1000) / 7.0);
    const PropertyValue since = PropertyValue::longValue(static_cast<std::int64_t>(1990 + i % 35));
    const PropertyEntry props[] = {{"weight", &weight}, {"since", &since}};
    const VertexId out = ids[random() % ids.size()];
    const VertexId in = ids[random() % ids.size()];
    check(store.addEdge(txn, out, in, i % 3 ? "knows" : "visited", std::span(props, i % 2 ? 1 : 2)));
    counted();
  }
  check(txn.commit());
  return good;
}

void build(Corpus& corpus) {
  auto opened = LayoutBStore::open(corpus.dir.path() + "/source", kMapSize, false);
  if (!opened) return;
  corpus.store = std::move(*opened);
  const std::uint64_t total = elementCount();
  if (!fillGraph(*corpus.store, total, kPerTransaction)) return;
  corpus.file = corpus.dir.path() + "/graph.ndjson";
  if (!exportNdjson(*corpus.store, corpus.file)) return;
  corpus.elements = total;
  corpus.ready = true;
}

Corpus& corpus() {
  static Corpus instance;
  if (!instance.ready && !instance.store) build(instance);
  return instance;
}

void NdjsonExport(benchmark::State& state) {
  Corpus& c = corpus();
  if (!c.ready) return state.SkipWithError("building the graph failed");
  const std::string path = c.dir.path() + "/again.ndjson";
  for (auto _ : state) {
    if (!exportNdjson(*c.store, path)) return state.SkipWithError("export failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * c.elements));
  auto written = File::open(path, O_RDONLY);
  if (written) state.counters["file_MiB"] = static_cast<double>(written->size().value_or(0)) / (1 << 20);
}

// Times `write` filling a fresh store, once per iteration; opening and
// removing the store are not timed.
template <class Write>
void timeIntoFreshStores(benchmark::State& state, Corpus& c, std::string_view name, Write write) {
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string directory = c.dir.path() + "/" + std::string(name) + "-" + std::to_string(round++);
    auto target = LayoutBStore::open(directory, kMapSize, false);
    state.ResumeTiming();
    if (!target) return state.SkipWithError("open failed");
    if (!write(**target)) return state.SkipWithError("writing failed");
    state.PauseTiming();
    target->reset();
    (void)removeTree(directory);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * c.elements));
}

void NdjsonImport(benchmark::State& state) {
  Corpus& c = corpus();
  if (!c.ready) return state.SkipWithError("building the graph failed");
  const std::string text = *readImportFile(c.file);
  setLogSink([](LogLevel, std::string_view) {});
  timeIntoFreshStores(state, c, "imported", [&](LayoutBStore& target) {
    auto imported = importNdjson(target, text);
    return imported && imported->vertices + imported->edges == c.elements;
  });
  setLogSink(nullptr);
}

// The same elements written straight through GraphStore calls, in write
// transactions of the import's size: the store's share of the import, the
// floor no importer can go below.
void GraphStoreWritesAlone(benchmark::State& state) {
  Corpus& c = corpus();
  if (!c.ready) return state.SkipWithError("building the graph failed");
  timeIntoFreshStores(state, c, "written",
                      [&](LayoutBStore& target) { return fillGraph(target, c.elements, kNdjsonImportBatch); });
}

// Reading the file and parsing each line into the JSON library's tree: the
// floor for any importer built on that tree.
void JsonParseTreeAlone(benchmark::State& state) {
  Corpus& c = corpus();
  if (!c.ready) return state.SkipWithError("building the graph failed");
  for (auto _ : state) {
    const std::string text = *readImportFile(c.file);
    std::uint64_t objects = 0;
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      auto line = nlohmann::json::parse(text.begin() + static_cast<std::ptrdiff_t>(start),
                                        text.begin() + static_cast<std::ptrdiff_t>(end));
      objects += line.is_object();
      start = end + 1;
    }
    benchmark::DoNotOptimize(objects);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * c.elements));
}

// The same through the library's event reader with events ignored: the
// parsing share of the import.
struct IgnoreEvents final : nlohmann::json_sax<nlohmann::json> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override { return false; }
};

void JsonParseEventsAlone(benchmark::State& state) {
  Corpus& c = corpus();
  if (!c.ready) return state.SkipWithError("building the graph failed");
  IgnoreEvents events;
  for (auto _ : state) {
    const std::string text = *readImportFile(c.file);
    std::uint64_t parsed = 0;
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      parsed += nlohmann::json::sax_parse(text.begin() + static_cast<std::ptrdiff_t>(start),
                                          text.begin() + static_cast<std::ptrdiff_t>(end), &events);
      start = end + 1;
    }
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * c.elements));
}

BENCHMARK(NdjsonExport)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(NdjsonImport)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(GraphStoreWritesAlone)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(JsonParseTreeAlone)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(JsonParseEventsAlone)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
