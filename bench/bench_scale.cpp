// The engine at scale: a generated graph of 100,000 "person" vertices
// ("name", "age") and 1,000,000 "knows" edges ("weight"), out-degrees
// skewed (a few hubs hold most edges), written as one NDJSON file and
// loaded through the import_ndjson administration command; then each query
// through ostreldb_query_readonly. The generator is seeded, so every run
// builds the same graph.
//
// Beside each figure, "_Bare" is the floor measured in the same run:
//   Import             reading the file and parsing every line with the import's
//                      JSON reader (no writes)
//   ImportCsv          the same graph as two CSV files through import_file (vertices,
//                      then edges); floor: reading both and splitting every record
//   AgeOver70Count     g.V().has('age', gt(70)).count()
//   GroupCountAge      g.V().groupCount().by('age')
//   YoungestByName     g.V().has('age', lt(3)).order().by('name').limit(5)
//                      (the three: one cursor walk over the vertex property table)
//   TopOutDegree       the 10 vertices with most out-edges (one walk over the adjacency table)
//   OutOutCount        g.V().out('knows').out('knows').count()
//                      (one walk over the adjacency table: in-rows times out-rows per vertex)
//   WeightSum          g.E().values('weight').sum() (one walk over the edge property table)
//   Lookup, Hop2, Hop3 an indexed has('name', ...), then 2 and 3 hops out counted
//                      (one index seek; cursor seeks per vertex)
// and the probes, queries of no measured shape of their own:
//   WeightOverHalf     g.E().has('weight', gt(0.5)).count()
//   WeightCount        g.E().values('weight').count()
//                      (the two: one walk over the edge property table)
//   KnowsOver100       g.V().where(outE('knows').count().is(gt(100))).count()
//                      (one walk over the adjacency table)
//   FriendsOfFriends   the persons two hops out from the greatest hub, older than 50,
//                      neither the hub nor one of its direct friends, counted
//   ShortestPath       the first path of at most 4 hops from the probe to another person
//                      (the floor: a breadth-first walk with cursor seeks)
// and the walks off the shortcuts, each floor a walk over the adjacency
// table per hop that counts per distinct vertex (how many walks reach it):
//   Out3Count          g.V().out().out().out().count()
//   KnowsBackAge       g.V().out('knows').in('knows').groupCount().by('age')
//   BothBothDedup      g.V().both().both().dedup().count()
//   KnowsOutWeight     g.V().out('knows').outE().values('weight').sum()
//                      (a second floor, "_BareProperty", reads each weight from the
//                      edge's property row, as values('weight') must, instead of
//                      the adjacency row's numeric copy)
//   FarPath            g.V(probe).repeat(out().simplePath()).until(hasId(far)).path().limit(1),
//                      far a vertex 5 or 6 hops out (the floor: breadth first, each
//                      vertex reached once, the path rebuilt from the parents)
//   ShortestPathFirst  the first run of ShortestPath in a fresh process beside its tenth,
//   FarPathFirst       and of FarPath, with page faults (first_ms, tenth_ms,
//                      first_over_tenth, first_faults, later_faults). "_Ostrel" runs
//                      before any other query in this process, after the setup has
//                      mapped the data file, and again in a fresh child process that
//                      maps it afresh ("child_" counters); the floor runs the
//                      ShortestPath and FarPath walks in such a child. Both rows'
//                      time is the child's first run (the CPU column is this
//                      process's alone): a process's first touch of a page of the
//                      mapped file costs microseconds on a virtual machine, whoever
//                      reads it.
// The weight scans have a second floor, "_BareSplit": the same walk cut by
// edge id into one range per thread, as the engine splits a large scan.
// Each query row says the most working memory one call held live at once
// (work_MiB: the query's own count, the one OSTRELDB_QUERY_MEMORY_MB bounds).
// After the table: each figure over its floor, the disk use per table and of
// the write-ahead log after the import, then the peak resident set.
//
// --scale=N multiplies both counts (N=10: 1,000,000 persons, 10,000,000 edges).
#include <lmdb.h>
#include <simdjson.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "bench/storage_bench_support.h"
#include "engine/base/endian.h"
#include "engine/base/log.h"
#include "engine/documents/ndjson.h"
#include "engine/host/engine_handle.h"
#include "engine/host/include/ostreldb.h"
#include "engine/query/query_memory.h"
#include "engine/query/scan_pool.h"
#include "engine/storage/layout_b_codec.h"
#include "engine/storage/layout_b_keys.h"
#include "engine/storage/layout_b_store.h"
#include "engine/storage/lmdb_support.h"
#include "engine/storage/registry.h"
#include "engine/storage/service.h"

namespace ostrel::bench {
namespace {

// The size multiplier of the run (--scale=N).
int& scaleFactor() {
  static int factor = 1;
  return factor;
}
int personCount() { return 100'000 * scaleFactor(); }
int knowsCount() { return 1'000'000 * scaleFactor(); }
std::uint64_t mapSize() { return (8ull << 30) * static_cast<std::uint64_t>(scaleFactor()); }
constexpr int kProbe = 4242;  // the person the lookups start from
constexpr int kPathTarget = 77'777;  // the person the shortest path leads to

// The scratch folder of the run (files, and the data unless reused): a
// failed step removes it before it ends the run, since nothing unwinds.
std::string& scratchPath() {
  static std::string path;
  return path;
}

[[noreturn]] void abortRun(const char* what) {
  fmt::print(stderr, "bench_scale: {} failed\n", what);
  if (!scratchPath().empty()) (void)removeTree(scratchPath());
  std::_Exit(1);
}

template <class T>
T take(Result<T> result, const char* what) {
  if (!result) abortRun(what);
  return std::move(*result);
}

std::string nameOf(int person) { return fmt::format("p{}", person); }

// The graph: every person (name, age), then every edge (source and target
// person, weight). A source is drawn as n * u^2.5 for u uniform, so person
// 0 has about 1% of the edges and half of the edges leave the first 6% of
// the persons.
template <class Person, class Edge>
void generateGraph(Person&& person, Edge&& edge) {
  std::mt19937_64 random(20261216);
  std::uniform_int_distribution<int> age(0, 99);
  std::uniform_real_distribution<double> unit(0, 1);
  std::uniform_int_distribution<int> anyone(0, personCount() - 1);
  std::uniform_int_distribution<int> weight(0, 999);
  for (int i = 0; i < personCount(); ++i) person(i, age(random));
  for (int i = 0; i < knowsCount(); ++i) {
    int from = std::min(personCount() - 1, static_cast<int>(personCount() * std::pow(unit(random), 2.5)));
    int to = anyone(random);
    edge(i, from, to, weight(random) / 100.0);
  }
}

// The graph as one NDJSON file.
std::string generateFile() {
  std::string text;
  text.reserve(std::size_t{90} * (personCount() + knowsCount()));
  generateGraph(
      [&](int i, int age) {
        fmt::format_to(std::back_inserter(text), R"({{"type":"V","id":{},"label":"person","props":{{"name":"{}","age":{}}}}})",
                       i + 1, nameOf(i), age);
        text += '\n';
      },
      [&](int i, int from, int to, double weight) {
        fmt::format_to(std::back_inserter(text),
                       R"({{"type":"E","id":{},"out":{},"in":{},"label":"knows","props":{{"weight":{}}}}})", i + 1,
                       from + 1, to + 1, weight);
        text += '\n';
      });
  return text;
}

struct ScaleGraph {
  ScratchDir dir;
  std::string file;  // written when first needed (graphFile())
  ostreldb_engine* engine = nullptr;
  LayoutBStore* store = nullptr;
  double importSeconds = 0;
  double importCpuSeconds = 0;
  std::uint64_t elements = 0;
  VertexId probe = 0;
  VertexId pathTarget = 0;
  VertexId hub = 0;  // the first person
  std::string data;  // the data directory
  std::uint16_t ageKey = 0;
  std::uint16_t nameKey = 0;
  std::uint16_t knowsLabel = 0;
  std::uint16_t weightKey = 0;

  ~ScaleGraph() {
    if (engine != nullptr) ostreldb_close(engine);
  }
};

bool adminOk(ostreldb_engine* engine, const std::string& command) {
  char* answer = ostreldb_admin_command(engine, command.c_str());
  bool ok = answer != nullptr && std::string_view(answer).find("\"ok\"") != std::string_view::npos;
  if (!ok) fmt::print(stderr, "admin {}: {}\n", command, answer != nullptr ? answer : ostreldb_last_error());
  ostreldb_free(answer);
  return ok;
}

// User and system time of the process so far: steadier than the wall
// clock on a busy machine.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The generated NDJSON file, written on the first call (a run that reuses
// an imported database and leaves out the import steps never writes it).
const std::string& graphFile(ScaleGraph& g) {
  if (!g.file.empty()) return g.file;
  std::string path = g.dir.path() + "/graph.ndjson";
  std::string text = generateFile();
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) abortRun("writing the file");
  g.file = std::move(path);
  return g.file;
}

void importGraph(ScaleGraph& g) {
  if (!adminOk(g.engine, R"({"add_database":{"db_name":"scale"}})")) abortRun("add_database");
  const std::string& file = graphFile(g);
  const Clock& clock = systemClock();
  std::int64_t start = clock.monotonicNanos();
  const double cpuStart = cpuSeconds();
  if (!adminOk(g.engine, fmt::format(R"({{"import_ndjson":{{"db_name":"scale","file":"{}"}}}})", file))) {
    abortRun("import_ndjson");
  }
  g.importSeconds = static_cast<double>(clock.monotonicNanos() - start) / 1e9;
  g.importCpuSeconds = cpuSeconds() - cpuStart;
  if (!adminOk(g.engine,
               R"({"add_index":{"db_name":"scale","element_type":"vertex","label":"person","property_key":"name","allow_backfill":true}})")) {
    abortRun("add_index");
  }
}

std::unique_ptr<ScaleGraph>& graphHolder() {
  static std::unique_ptr<ScaleGraph> graph;
  return graph;
}

ScaleGraph& graph() {
  std::unique_ptr<ScaleGraph>& graph = graphHolder();
  if (graph) return *graph;
  setLogSink([](LogLevel, std::string_view) {});
  graph = std::make_unique<ScaleGraph>();
  ScaleGraph& g = *graph;
  scratchPath() = g.dir.path();
  // OSTREL_SCALE_DATA names a data directory of the caller's, kept after
  // the run (to compare builds on one import): when it already holds the
  // imported "scale" database the import is neither run nor reported;
  // when it is missing or empty the import runs into it.
  const char* kept = std::getenv("OSTREL_SCALE_DATA");
  const bool keeping = kept != nullptr && *kept != '\0';
  std::string data = keeping ? std::string(kept) : g.dir.path() + "/data";
  std::error_code error;
  const bool reusing = keeping && !std::filesystem::is_empty(data, error) && !error;
  if (!reusing && !makeDirectories(data)) abortRun("data directory");
  g.elements = personCount() + knowsCount();
  g.engine = ostreldb_init(data.c_str(), mapSize());
  if (g.engine == nullptr) abortRun("ostreldb_init");
  if (!reusing) importGraph(g);
  auto service = EngineHandle::fromC(g.engine)->registry().openService("scale");
  if (!service) abortRun("service");
  g.store = dynamic_cast<LayoutBStore*>(&(*service)->backend());
  if (g.store == nullptr) abortRun("not layout B");
  auto txn = take(g.store->beginReadTxn(), "begin");
  g.ageKey = *take(g.store->findDictionaryId(txn, LayoutBTable::vertexKeys, "age"), "age key");
  g.nameKey = *take(g.store->findDictionaryId(txn, LayoutBTable::vertexKeys, "name"), "name key");
  g.weightKey = *take(g.store->findDictionaryId(txn, LayoutBTable::edgeKeys, "weight"), "weight key");
  g.knowsLabel = *take(g.store->findDictionaryId(txn, LayoutBTable::edgeLabels, "knows"), "knows label");
  g.probe = take(g.store->findVertexByKey(txn, "name", PropertyValue::string(nameOf(kProbe))), "probe").value();
  g.pathTarget =
      take(g.store->findVertexByKey(txn, "name", PropertyValue::string(nameOf(kPathTarget))), "path target").value();
  g.hub = take(g.store->findVertexByKey(txn, "name", PropertyValue::string(nameOf(0))), "hub").value();
  g.data = data;
  return g;
}

double peakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// --- Import ---------------------------------------------------------------------------------

void Import_Ostrel(benchmark::State& state) {
  if (graph().importSeconds == 0) {
    state.SkipWithError("import not run (OSTREL_SCALE_DATA)");
    return;
  }
  for (auto _ : state) state.SetIterationTime(graph().importSeconds);
  state.counters["elements_per_s"] = static_cast<double>(graph().elements) / graph().importSeconds;
  state.counters["cpu_s"] = graph().importCpuSeconds;
  state.counters["peak_rss_MiB"] = peakRssMiB();
}
void Import_Bare(benchmark::State& state) {
  const std::string& path = graphFile(graph());
  const Clock& clock = systemClock();
  for (auto _ : state) {
    std::int64_t start = clock.monotonicNanos();
    // Read as the import reads it.
    std::string text = take(readImportFile(path), "reading the file");
    std::uint64_t lines = 0;
    simdjson::dom::parser parser;
    std::string padded;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      // As the import reads a line: copied beside simdjson's padding, then
      // parsed whole.
      const std::size_t size = end - at;
      if (padded.size() < size + simdjson::SIMDJSON_PADDING) padded.resize(size + simdjson::SIMDJSON_PADDING);
      std::memcpy(padded.data(), text.data() + at, size);
      simdjson::dom::element root;
      lines += parser.parse(padded.data(), size, false).get(root) == simdjson::SUCCESS;
      at = end + 1;
    }
    if (lines != graph().elements) state.SkipWithError("lines refused");
    state.SetIterationTime(static_cast<double>(clock.monotonicNanos() - start) / 1e9);
  }
}

// --- CSV import -------------------------------------------------------------------------------
// The same graph as two CSV files ("id,name,age" and "source,target,weight",
// the edges naming the engine's vertex ids), loaded through import_file
// into a database of its own: the vertices, then the edges.

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) abortRun("writing a file");
}

struct CsvImport {
  std::string persons, knows;
  double seconds = 0;
  double cpuSeconds = 0;
};

std::unique_ptr<CsvImport>& csvHolder() {
  static std::unique_ptr<CsvImport> run;
  return run;
}

CsvImport& csvImport() {
  std::unique_ptr<CsvImport>& run = csvHolder();
  if (run) return *run;
  run = std::make_unique<CsvImport>();
  ScaleGraph& g = graph();
  run->persons = g.dir.path() + "/persons.csv";
  run->knows = g.dir.path() + "/knows.csv";
  std::string persons = "id,name,age\n";
  std::string knows = "source,target,weight\n";
  // The first label of a new database gets id 1, and vertex counters run
  // from 1 in load order (checked below).
  auto vertexId = [](int person) { return makeElementId(1, static_cast<std::uint64_t>(person) + 1); };
  generateGraph([&](int i, int age) { fmt::format_to(std::back_inserter(persons), "{},{},{}\n", i + 1, nameOf(i), age); },
                [&](int, int from, int to, double weight) {
                  fmt::format_to(std::back_inserter(knows), "{},{},{}\n", vertexId(from), vertexId(to), weight);
                });
  writeText(run->persons, persons);
  writeText(run->knows, knows);
  // Loaded into an empty database: one an earlier run left in a kept data
  // folder (OSTREL_SCALE_DATA) would otherwise be added to, not loaded.
  (void)adminOk(g.engine, R"({"delete_database":{"db_name":"scale_csv"}})");
  if (!adminOk(g.engine, R"({"add_database":{"db_name":"scale_csv"}})")) abortRun("add_database");
  const Clock& clock = systemClock();
  const std::int64_t start = clock.monotonicNanos();
  const double cpuStart = cpuSeconds();
  for (const auto& [file, label, kind] : {std::tuple{run->persons, "person", "vertex"}, std::tuple{run->knows, "knows", "edge"}}) {
    if (!adminOk(g.engine, fmt::format(R"({{"import_file":{{"db_name":"scale_csv","file":"{}","import_type":"csv","label":"{}","entity_type":"{}"}}}})",
                                       file, label, kind))) {
      abortRun("import_file");
    }
  }
  run->seconds = static_cast<double>(clock.monotonicNanos() - start) / 1e9;
  run->cpuSeconds = cpuSeconds() - cpuStart;
  char* answer = ostreldb_query_readonly(g.engine, "scale_csv", "g.E().count()");
  // The count, as a whole number of its own in the answer.
  bool whole = false;
  if (answer != nullptr) {
    const std::string count = std::to_string(knowsCount());
    const std::string_view text(answer);
    const std::size_t at = text.find(count);
    auto digit = [&](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
    whole = at != std::string_view::npos && (at == 0 || !digit(at - 1)) && !digit(at + count.size());
  }
  ostreldb_free(answer);
  if (!whole) abortRun("the CSV edges did not all load");
  // Not kept: a kept data folder holds the "scale" database alone.
  if (!adminOk(g.engine, R"({"delete_database":{"db_name":"scale_csv"}})")) abortRun("delete_database");
  return *run;
}

void ImportCsv_Ostrel(benchmark::State& state) {
  CsvImport& run = csvImport();
  for (auto _ : state) state.SetIterationTime(run.seconds);
  state.counters["elements_per_s"] = static_cast<double>(graph().elements) / run.seconds;
  state.counters["cpu_s"] = run.cpuSeconds;
  state.counters["peak_rss_MiB"] = peakRssMiB();
}
// Reading both files and splitting every record into its fields.
void ImportCsv_Bare(benchmark::State& state) {
  CsvImport& run = csvImport();
  const Clock& clock = systemClock();
  for (auto _ : state) {
    std::int64_t start = clock.monotonicNanos();
    std::uint64_t fields = 0;
    for (const std::string& path : {run.persons, run.knows}) {
      std::string text = take(readImportFile(path), "reading the file");
      for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        for (std::size_t field = at; field <= end;) {
          const void* comma = std::memchr(text.data() + field, ',', end - field);
          std::size_t stop = comma == nullptr ? end : static_cast<std::size_t>(static_cast<const char*>(comma) - text.data());
          benchmark::DoNotOptimize(text.data() + field);
          ++fields;
          field = stop + 1;
        }
        at = end + 1;
      }
    }
    benchmark::DoNotOptimize(fields);
    state.SetIterationTime(static_cast<double>(clock.monotonicNanos() - start) / 1e9);
  }
}

// --- Queries ----------------------------------------------------------------------------------

// Minor page faults of the process so far: fresh memory a call takes.
double pageFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_minflt);
}

// Each call through the C entry; beside the time, the page faults per call
// (a call that allocates afresh faults its pages in every time) and the
// most working memory a call held live at once (the query's own count,
// the one its bound is kept by).
void runQuery(benchmark::State& state, const std::string& script) {
  ScaleGraph& g = graph();
  const double faultsBefore = pageFaults();
  (void)takeQueryMemoryPeak();
  for (auto _ : state) {
    char* answer = ostreldb_query_readonly(g.engine, "scale", script.c_str());
    if (answer == nullptr || std::string_view(answer).find("ERROR") != std::string_view::npos) {
      state.SkipWithError(answer == nullptr ? "no answer" : answer);
      ostreldb_free(answer);
      return;
    }
    ostreldb_free(answer);
  }
  state.counters["faults"] = benchmark::Counter(pageFaults() - faultsBefore, benchmark::Counter::kAvgIterations);
  state.counters["work_MiB"] = static_cast<double>(takeQueryMemoryPeak()) / (1 << 20);
}

template <class Work>
void runBare(benchmark::State& state, Work&& work) {
  ScaleGraph& g = graph();
  for (auto _ : state) {
    auto txn = take(g.store->beginReadTxn(), "begin");
    benchmark::DoNotOptimize(work(txn.handle()));
  }
}

MDB_dbi table(LayoutBTable which) { return graph().store->dbi(which); }

// Calls visit(key, value) for every row of a table, in key order.
template <class Visit>
void walk(MDB_txn* txn, LayoutBTable which, Visit&& visit) {
  LmdbCursor rows;
  rows.open(txn, table(which));
  MDB_val key{}, value{};
  for (int rc = mdb_cursor_get(rows.get(), &key, &value, MDB_FIRST); rc == 0;
       rc = mdb_cursor_get(rows.get(), &key, &value, MDB_NEXT)) {
    visit(lmdbBytes(key), lmdbBytes(value));
  }
}

std::optional<std::int64_t> storedWhole(std::string_view value) {
  if (value.size() != 9 || value[0] != 3) return std::nullopt;
  return static_cast<std::int64_t>(loadBig<std::uint64_t>(value.data() + 1) ^ (std::uint64_t{1} << 63));
}

// The age of every person, by one walk over the property table.
template <class Visit>
void forEachAge(MDB_txn* txn, Visit&& visit) {
  const std::uint16_t ageKey = graph().ageKey;
  walk(txn, LayoutBTable::vertexProperties, [&](std::string_view key, std::string_view value) {
    if (key.size() != kPropertyRowKeyBytes || loadBig<std::uint16_t>(key.data() + 8) != ageKey) return;
    if (auto age = storedWhole(value)) visit(loadBig<std::uint64_t>(key.data()), *age);
  });
}

void AgeOver70Count_Ostrel(benchmark::State& state) { runQuery(state, "g.V().has('age', gt(70)).count()"); }
void AgeOver70Count_Bare(benchmark::State& state) {
  runBare(state, [](MDB_txn* txn) {
    std::uint64_t count = 0;
    forEachAge(txn, [&](VertexId, std::int64_t age) { count += age > 70; });
    return count;
  });
}

void GroupCountAge_Ostrel(benchmark::State& state) { runQuery(state, "g.V().groupCount().by('age')"); }
void GroupCountAge_Bare(benchmark::State& state) {
  runBare(state, [](MDB_txn* txn) {
    std::unordered_map<std::int64_t, std::uint64_t> counts;
    forEachAge(txn, [&](VertexId, std::int64_t age) { ++counts[age]; });
    return counts.size();
  });
}

void YoungestByName_Ostrel(benchmark::State& state) {
  runQuery(state, "g.V().has('age', lt(3)).order().by('name').limit(5)");
}
void YoungestByName_Bare(benchmark::State& state) {
  runBare(state, [](MDB_txn* txn) {
    // A vertex's rows are adjacent: remember whether its age passed, take its name.
    const std::uint16_t ageKey = graph().ageKey, nameKey = graph().nameKey;
    std::vector<std::string> names;
    std::uint64_t young = 0;
    walk(txn, LayoutBTable::vertexProperties, [&](std::string_view key, std::string_view value) {
      if (key.size() != kPropertyRowKeyBytes) return;
      std::uint64_t vertex = loadBig<std::uint64_t>(key.data());
      std::uint16_t keyId = loadBig<std::uint16_t>(key.data() + 8);
      if (keyId == ageKey) {
        auto age = storedWhole(value);
        if (age && *age < 3) young = vertex;
      } else if (keyId == nameKey && young == vertex && !value.empty()) {
        names.emplace_back(value.substr(1));
      }
    });
    std::size_t keep = std::min<std::size_t>(5, names.size());
    std::partial_sort(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(keep), names.end());
    return keep;
  });
}

void TopOutDegree_Ostrel(benchmark::State& state) {
  runQuery(state, "g.V().order().by(outE('knows').count(), desc).limit(10).values('name')");
}

// The out-degree of every vertex with out-edges, by one walk over the adjacency table.
std::unordered_map<VertexId, std::uint64_t> outDegrees(MDB_txn* txn) {
  std::unordered_map<VertexId, std::uint64_t> degrees;
  degrees.reserve(personCount());
  walk(txn, LayoutBTable::links, [&](std::string_view key, std::string_view) {
    if (key.size() == kAdjacencyKeyBytes && key[8] == static_cast<char>(kAdjacencyOut)) {
      ++degrees[loadBig<std::uint64_t>(key.data())];
    }
  });
  return degrees;
}

void TopOutDegree_Bare(benchmark::State& state) {
  runBare(state, [](MDB_txn* txn) {
    auto degrees = outDegrees(txn);
    std::vector<std::pair<std::uint64_t, VertexId>> ranked;
    ranked.reserve(degrees.size());
    for (auto [vertex, degree] : degrees) ranked.emplace_back(degree, vertex);
    std::partial_sort(ranked.begin(), ranked.begin() + 10, ranked.end(), std::greater<>());
    return ranked.front().first;
  });
}

void OutOutCount_Ostrel(benchmark::State& state) { runQuery(state, "g.V().out('knows').out('knows').count()"); }
void OutOutCount_Bare(benchmark::State& state) {
  runBare(state, [](MDB_txn* txn) {
    // A vertex's rows are adjacent: the paths through it are its in-rows
    // times its out-rows.
    std::uint64_t paths = 0, in = 0, out = 0;
    VertexId current = 0;
    walk(txn, LayoutBTable::links, [&](std::string_view key, std::string_view) {
      if (key.size() != kAdjacencyKeyBytes) return;
      VertexId vertex = loadBig<std::uint64_t>(key.data());
      if (vertex != current) {
        paths += in * out;
        in = out = 0;
        current = vertex;
      }
      (key[8] == static_cast<char>(kAdjacencyOut) ? out : in) += 1;
    });
    return paths + in * out;
  });
}

void WeightSum_Ostrel(benchmark::State& state) { runQuery(state, "g.E().values('weight').sum()"); }
void WeightSum_Bare(benchmark::State& state) {
  runBare(state, [](MDB_txn* txn) {
    const std::uint16_t weightKey = graph().weightKey;
    double sum = 0;
    walk(txn, LayoutBTable::edgeProperties, [&](std::string_view key, std::string_view value) {
      if (key.size() != kPropertyRowKeyBytes || loadBig<std::uint16_t>(key.data() + 8) != weightKey) return;
      if (value.size() == 9 && value[0] == 4) sum += doubleFromOrderedBits(loadBig<std::uint64_t>(value.data() + 1));
    });
    return sum;
  });
}

// --- Point lookups and local traversals --------------------------------------------------------

const std::string& probeHas() {
  static const std::string text = fmt::format("g.V().has('person', 'name', '{}')", nameOf(kProbe));
  return text;
}

void Lookup_Ostrel(benchmark::State& state) { runQuery(state, probeHas() + ".values('age')"); }
void Hop2_Ostrel(benchmark::State& state) { runQuery(state, probeHas() + ".out('knows').out('knows').count()"); }
void Hop3_Ostrel(benchmark::State& state) {
  runQuery(state, probeHas() + ".out('knows').out('knows').out('knows').count()");
}

// The vertices `vertex` knows, in key order.
template <class Visit>
void forEachKnown(MDB_cursor* cursor, VertexId vertex, Visit&& visit) {
  std::array<char, 11> prefix;
  storeBig(prefix.data(), vertex);
  prefix[8] = static_cast<char>(kAdjacencyOut);
  storeBig(prefix.data() + 9, graph().knowsLabel);
  MDB_val key = lmdbValue({prefix.data(), prefix.size()}), value{};
  for (int rc = mdb_cursor_get(cursor, &key, &value, MDB_SET_RANGE); rc == 0;
       rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
    std::string_view k = lmdbBytes(key);
    if (k.size() != kAdjacencyKeyBytes || std::memcmp(k.data(), prefix.data(), prefix.size()) != 0) return;
    visit(loadBig<std::uint64_t>(k.data() + 11));
  }
}

// The paths of `hops` steps out from the probe.
std::uint64_t bareHops(MDB_txn* txn, int hops) {
  LmdbCursor cursor;
  cursor.open(txn, table(LayoutBTable::links));
  std::vector<VertexId> frontier{graph().probe}, next;
  for (int hop = 0; hop < hops; ++hop) {
    next.clear();
    for (VertexId vertex : frontier) forEachKnown(cursor.get(), vertex, [&](VertexId to) { next.push_back(to); });
    frontier.swap(next);
  }
  return frontier.size();
}

void Lookup_Bare(benchmark::State& state) {
  runBare(state, [](MDB_txn* txn) {
    PropertyRowKey row(graph().probe, graph().ageKey);
    MDB_val key = lmdbValue(row.view()), value{};
    return mdb_get(txn, table(LayoutBTable::vertexProperties), &key, &value);
  });
}
void Hop2_Bare(benchmark::State& state) {
  runBare(state, [](MDB_txn* txn) { return bareHops(txn, 2); });
}
void Hop3_Bare(benchmark::State& state) {
  runBare(state, [](MDB_txn* txn) { return bareHops(txn, 3); });
}


// --- Probes -----------------------------------------------------------------------------------

void WeightOverHalf_Ostrel(benchmark::State& state) { runQuery(state, "g.E().has('weight', gt(0.5)).count()"); }
void WeightCount_Ostrel(benchmark::State& state) { runQuery(state, "g.E().values('weight').count()"); }

// Calls visit(weight) for every edge's weight, by one walk over the edge property table.
template <class Visit>
void forEachWeight(MDB_txn* txn, Visit&& visit) {
  const std::uint16_t weightKey = graph().weightKey;
  walk(txn, LayoutBTable::edgeProperties, [&](std::string_view key, std::string_view value) {
    if (key.size() != kPropertyRowKeyBytes || loadBig<std::uint16_t>(key.data() + 8) != weightKey) return;
    if (value.size() == 9 && value[0] == 4) visit(doubleFromOrderedBits(loadBig<std::uint64_t>(value.data() + 1)));
  });
}

// The weights of the edge property table walked as the engine splits a
// large scan: the table cut by edge id into one range per thread of the
// scan (the processors the run may use, or OSTRELDB_SCAN_THREADS), each
// range walked by a cursor of its own in a read transaction of its own;
// visit(weight, thread) sums into the thread's slot. The floor of a split
// scan, beside the single walk's.
template <class Visit>
void forEachWeightSplit(Visit&& visit) {
  ScaleGraph& g = graph();
  const char* forced = std::getenv("OSTRELDB_SCAN_THREADS");
  const std::size_t threads = std::clamp<std::size_t>(
      forced != nullptr ? static_cast<std::size_t>(std::atoi(forced)) : ScanPool::threadsAvailable(), 1,
      ScanPool::kMostThreads);
  std::vector<Transaction> txns;
  for (std::size_t t = 0; t < threads; ++t) txns.push_back(take(g.store->beginReadTxn(), "begin"));
  // The ids from the first row's to the last's, cut evenly.
  std::uint64_t first = 0, last = 0;
  {
    LmdbCursor rows;
    rows.open(txns[0].handle(), table(LayoutBTable::edgeProperties));
    MDB_val key{}, value{};
    if (rows.step(key, value, MDB_FIRST) == 0) first = loadBig<std::uint64_t>(lmdbBytes(key).data());
    if (rows.step(key, value, MDB_LAST) == 0) last = loadBig<std::uint64_t>(lmdbBytes(key).data());
  }
  const std::uint64_t span = last - first + 1;
  const std::uint16_t weightKey = g.weightKey;
  auto walkRange = [&](std::size_t t) {
    const std::uint64_t from = first + span * t / threads, to = first + span * (t + 1) / threads;
    LmdbCursor rows;
    rows.open(txns[t].handle(), table(LayoutBTable::edgeProperties));
    PropertyRowKey start(from, 0);
    MDB_val key{}, value{};
    for (int rc = rows.seek(start.view(), key, value); rc == 0; rc = rows.step(key, value)) {
      const std::string_view k = lmdbBytes(key), v = lmdbBytes(value);
      if (k.size() != kPropertyRowKeyBytes) continue;
      if (loadBig<std::uint64_t>(k.data()) >= to) break;
      if (loadBig<std::uint16_t>(k.data() + 8) != weightKey) continue;
      if (v.size() == 9 && v[0] == 4) visit(doubleFromOrderedBits(loadBig<std::uint64_t>(v.data() + 1)), t);
    }
  };
  std::vector<std::jthread> others;
  for (std::size_t t = 1; t < threads; ++t) others.emplace_back(walkRange, t);
  walkRange(0);
}

// Runs `work(slots)` on a slot per scan thread and keeps the slots' total.
template <class Slot, class Work>
void runBareSplit(benchmark::State& state, Work&& work) {
  for (auto _ : state) {
    std::array<Slot, ScanPool::kMostThreads * 8> slots{};  // a cache line apart
    work(slots);
    Slot total = 0;
    for (std::size_t t = 0; t < ScanPool::kMostThreads; ++t) total += slots[8 * t];
    benchmark::DoNotOptimize(total);
  }
}

void WeightSum_BareSplit(benchmark::State& state) {
  runBareSplit<double>(state, [](auto& slots) {
    forEachWeightSplit([&](double weight, std::size_t t) { slots[8 * t] += weight; });
  });
}
void WeightOverHalf_BareSplit(benchmark::State& state) {
  runBareSplit<std::uint64_t>(state, [](auto& slots) {
    forEachWeightSplit([&](double weight, std::size_t t) { slots[8 * t] += weight > 0.5; });
  });
}
void WeightCount_BareSplit(benchmark::State& state) {
  runBareSplit<std::uint64_t>(state,
                              [](auto& slots) { forEachWeightSplit([&](double, std::size_t t) { ++slots[8 * t]; }); });
}

void WeightOverHalf_Bare(benchmark::State& state) {
  runBare(state, [](MDB_txn* txn) {
    std::uint64_t count = 0;
    forEachWeight(txn, [&](double weight) { count += weight > 0.5; });
    return count;
  });
}
void WeightCount_Bare(benchmark::State& state) {
  runBare(state, [](MDB_txn* txn) {
    std::uint64_t count = 0;
    forEachWeight(txn, [&](double) { ++count; });
    return count;
  });
}

void KnowsOver100_Ostrel(benchmark::State& state) {
  runQuery(state, "g.V().where(outE('knows').count().is(gt(100))).count()");
}
void KnowsOver100_Bare(benchmark::State& state) {
  runBare(state, [](MDB_txn* txn) {
    std::uint64_t over = 0, degree = 0;
    VertexId current = 0;
    walk(txn, LayoutBTable::links, [&](std::string_view key, std::string_view) {
      if (key.size() != kAdjacencyKeyBytes) return;
      VertexId vertex = loadBig<std::uint64_t>(key.data());
      if (vertex != current) {
        over += degree > 100;
        degree = 0;
        current = vertex;
      }
      degree += key[8] == static_cast<char>(kAdjacencyOut) && loadBig<std::uint16_t>(key.data() + 9) == graph().knowsLabel;
    });
    return over + (degree > 100);
  });
}

// From the first person, the greatest hub (about 1% of the edges leave it).
const std::string& friendsOfFriends() {
  static const std::string text =
      fmt::format("g.V().has('person', 'name', '{}')", nameOf(0)) +
      ".as('me').out('knows').aggregate('direct').out('knows').where(neq('me')).where(without('direct'))"
      ".has('age', gt(50)).dedup().count()";
  return text;
}
void FriendsOfFriends_Ostrel(benchmark::State& state) { runQuery(state, friendsOfFriends()); }
void FriendsOfFriends_Bare(benchmark::State& state) {
  runBare(state, [](MDB_txn* txn) {
    LmdbCursor cursor;
    cursor.open(txn, table(LayoutBTable::links));
    const VertexId me = graph().hub;
    std::vector<VertexId> direct, found;
    forEachKnown(cursor.get(), me, [&](VertexId to) { direct.push_back(to); });
    std::sort(direct.begin(), direct.end());
    for (VertexId friendId : direct) {
      forEachKnown(cursor.get(), friendId, [&](VertexId to) {
        if (to != me && !std::binary_search(direct.begin(), direct.end(), to)) found.push_back(to);
      });
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    std::uint64_t older = 0;
    for (VertexId vertex : found) {
      PropertyRowKey row(vertex, graph().ageKey);
      MDB_val key = lmdbValue(row.view()), value{};
      if (mdb_get(txn, table(LayoutBTable::vertexProperties), &key, &value) != 0) continue;
      auto age = storedWhole(lmdbBytes(value));
      older += age && *age > 50;
    }
    return older;
  });
}

const std::string& shortestPath() {
  static const std::string text =
      probeHas() + fmt::format(".repeat(out('knows').simplePath()).until(has('name', '{0}').or().loops().is(4))"
                               ".has('name', '{0}').limit(1).path().count(local)",
                               nameOf(kPathTarget));
  return text;
}
void ShortestPath_Ostrel(benchmark::State& state) { runQuery(state, shortestPath()); }
// Breadth first from the probe, each vertex reached once, up to 4 hops;
// the length of the path to the target.
int bareShortestPath(MDB_txn* txn) {
  LmdbCursor cursor;
  cursor.open(txn, table(LayoutBTable::links));
  const VertexId target = graph().pathTarget;
  std::unordered_map<VertexId, VertexId> parent{{graph().probe, 0}};
  std::vector<VertexId> frontier{graph().probe}, next;
  for (int hop = 1; hop <= 4; ++hop) {
    next.clear();
    for (VertexId vertex : frontier) {
      forEachKnown(cursor.get(), vertex, [&](VertexId to) {
        if (parent.emplace(to, vertex).second) next.push_back(to);
      });
      if (parent.contains(target)) return hop + 1;
    }
    frontier.swap(next);
  }
  return 0;
}
void ShortestPath_Bare(benchmark::State& state) { runBare(state, bareShortestPath); }

// --- Walks off the shortcuts -------------------------------------------------------------------
// Queries the general interpreter answers. Their floors walk the adjacency
// table once per hop and count per distinct vertex (how many walks reach
// it), never per walk.

// Calls visit(this vertex, other vertex, outgoing, weight) for every
// adjacency row, in key order (each edge twice: under each end).
template <class Visit>
void forEachLink(MDB_txn* txn, Visit&& visit) {
  walk(txn, LayoutBTable::links, [&](std::string_view key, std::string_view value) {
    if (key.size() != kAdjacencyKeyBytes) return;
    double weight = 0;
    if (value.size() >= sizeof weight) std::memcpy(&weight, value.data(), sizeof weight);
    visit(loadBig<std::uint64_t>(key.data()), loadBig<std::uint64_t>(key.data() + 11),
          key[8] == static_cast<char>(kAdjacencyOut), weight);
  });
}

using VertexCounts = std::unordered_map<VertexId, std::uint64_t>;

// One hop out from every vertex in `from` (vertex -> walks reaching it):
// the walks reaching each vertex one edge further (outgoing, incoming or
// both ways).
VertexCounts hop(MDB_txn* txn, const VertexCounts& from, bool outgoing, bool incoming) {
  VertexCounts to;
  to.reserve(from.size());
  forEachLink(txn, [&](VertexId vertex, VertexId other, bool out, double) {
    if (out ? !outgoing : !incoming) return;
    auto walks = from.find(vertex);
    if (walks != from.end()) to[other] += walks->second;
  });
  return to;
}

// Every vertex, reached by one walk.
VertexCounts everyVertex(MDB_txn* txn) {
  VertexCounts all;
  all.reserve(personCount());
  walk(txn, LayoutBTable::vertices, [&](std::string_view key, std::string_view) {
    if (key.size() == 8) all.emplace(loadBig<std::uint64_t>(key.data()), 1);
  });
  return all;
}

void Out3Count_Ostrel(benchmark::State& state) { runQuery(state, "g.V().out().out().out().count()"); }
void Out3Count_Bare(benchmark::State& state) {
  runBare(state, [](MDB_txn* txn) {
    VertexCounts walks = everyVertex(txn);
    for (int h = 0; h < 3; ++h) walks = hop(txn, walks, true, false);
    std::uint64_t total = 0;
    for (const auto& [vertex, count] : walks) total += count;
    return total;
  });
}

void KnowsBackAge_Ostrel(benchmark::State& state) {
  runQuery(state, "g.V().out('knows').in('knows').groupCount().by('age')");
}
void KnowsBackAge_Bare(benchmark::State& state) {
  runBare(state, [](MDB_txn* txn) {
    VertexCounts walks = hop(txn, hop(txn, everyVertex(txn), true, false), false, true);
    std::unordered_map<std::int64_t, std::uint64_t> byAge;
    forEachAge(txn, [&](VertexId vertex, std::int64_t age) {
      if (auto found = walks.find(vertex); found != walks.end()) byAge[age] += found->second;
    });
    return byAge.size();
  });
}

void BothBothDedup_Ostrel(benchmark::State& state) { runQuery(state, "g.V().both().both().dedup().count()"); }
void BothBothDedup_Bare(benchmark::State& state) {
  runBare(state, [](MDB_txn* txn) {
    VertexCounts walks = hop(txn, hop(txn, everyVertex(txn), true, true), true, true);
    return walks.size();
  });
}

void KnowsOutWeight_Ostrel(benchmark::State& state) {
  runQuery(state, "g.V().out('knows').outE().values('weight').sum()");
}
void KnowsOutWeight_Bare(benchmark::State& state) {
  runBare(state, [](MDB_txn* txn) {
    // The walks reaching each vertex, then each of its out-edges' weights
    // taken that many times.
    VertexCounts walks = hop(txn, everyVertex(txn), true, false);
    double sum = 0;
    forEachLink(txn, [&](VertexId vertex, VertexId, bool out, double weight) {
      if (!out) return;
      if (auto found = walks.find(vertex); found != walks.end()) sum += weight * static_cast<double>(found->second);
    });
    return sum;
  });
}

// The same walk taking each edge's weight from its property row (one
// look-up per edge in the edge property table, a whole number or a real
// summed as a number) rather than from the adjacency row's copy: the rows'
// copy stays a number when the property becomes another kind, so only the
// property row says what values('weight') answers.
void KnowsOutWeight_BareProperty(benchmark::State& state) {
  runBare(state, [](MDB_txn* txn) {
    VertexCounts walks = hop(txn, everyVertex(txn), true, false);
    const std::uint16_t weightKey = graph().weightKey;
    const MDB_dbi properties = table(LayoutBTable::edgeProperties);
    double sum = 0;
    walk(txn, LayoutBTable::links, [&](std::string_view key, std::string_view) {
      if (key.size() != kAdjacencyKeyBytes || key[8] != static_cast<char>(kAdjacencyOut)) return;
      auto found = walks.find(loadBig<std::uint64_t>(key.data()));
      if (found == walks.end()) return;
      const std::uint64_t edge = makeElementId(loadBig<std::uint16_t>(key.data() + 9), loadCounter48(key.data() + 19));
      PropertyRowKey row(edge, weightKey);
      MDB_val k = lmdbValue(row.view()), v{};
      if (mdb_get(txn, properties, &k, &v) != 0) return;
      const std::string_view bytes = lmdbBytes(v);
      double weight = 0;
      if (auto real = storedRealNumber(bytes)) {
        weight = *real;
      } else if (auto whole = storedWholeNumber(bytes)) {
        weight = static_cast<double>(*whole);
      } else {
        return;
      }
      sum += weight * static_cast<double>(found->second);
    });
    return sum;
  });
}

// A vertex 5 or 6 hops out from the probe (the farthest of the two that
// any vertex is, the smallest id there): the far end of the path rows.
VertexId farTarget() {
  static const VertexId target = [] {
    auto txn = take(graph().store->beginReadTxn(), "begin");
    LmdbCursor cursor;
    cursor.open(txn.handle(), table(LayoutBTable::links));
    std::unordered_map<VertexId, int> depth{{graph().probe, 0}};
    std::vector<VertexId> frontier{graph().probe}, next;
    std::vector<VertexId> atFive, atSix;
    for (int hop = 1; hop <= 6 && !frontier.empty(); ++hop) {
      next.clear();
      for (VertexId vertex : frontier) {
        forEachKnown(cursor.get(), vertex, [&](VertexId to) {
          if (depth.emplace(to, hop).second) next.push_back(to);
        });
      }
      if (hop == 5) atFive = next;
      if (hop == 6) atSix = next;
      frontier.swap(next);
    }
    std::vector<VertexId>& far = atSix.empty() ? atFive : atSix;
    if (far.empty()) abortRun("finding a vertex 5 or 6 hops out");
    return *std::min_element(far.begin(), far.end());
  }();
  return target;
}

const std::string& farPath() {
  static const std::string text = fmt::format(
      "g.V({}).repeat(out().simplePath()).until(hasId({})).path().limit(1)", graph().probe, farTarget());
  return text;
}
void FarPath_Ostrel(benchmark::State& state) { runQuery(state, farPath()); }
// Breadth first from the probe, each vertex reached once, until the
// target: its path rebuilt from the parents.
std::size_t bareFarPath(MDB_txn* txn, VertexId target) {
  LmdbCursor cursor;
  cursor.open(txn, table(LayoutBTable::links));
  std::unordered_map<VertexId, VertexId> parent{{graph().probe, 0}};
  std::vector<VertexId> frontier{graph().probe}, next;
  while (!frontier.empty() && !parent.contains(target)) {
    next.clear();
    for (VertexId vertex : frontier) {
      forEachKnown(cursor.get(), vertex, [&](VertexId to) {
        if (parent.emplace(to, vertex).second) next.push_back(to);
      });
      if (parent.contains(target)) break;
    }
    frontier.swap(next);
  }
  std::vector<VertexId> path;
  for (VertexId at = target; at != 0; at = parent[at]) path.push_back(at);
  return path.size();
}
void FarPath_Bare(benchmark::State& state) {
  const VertexId target = farTarget();
  runBare(state, [&](MDB_txn* txn) { return bareFarPath(txn, target); });
}

// The first run of the path rows in a fresh process beside the tenth: a
// query that gives its memory back to the system faults it in afresh each
// time, and a process faults in each page of the mapped data file the first
// time it touches it (on a virtual machine with shadow paging that costs
// microseconds a page, whoever reads the page: the floor pays it too).
// Each run's first call is timed alone (the process has run no query of
// that text before), then nine more, the tenth timed.
struct FirstAndTenth {
  double firstMs = 0;
  double tenthMs = 0;
  // Page faults of the first run (minor, and major: read from disk) and of
  // the nine after it together.
  double firstFaults = 0;
  double firstMajorFaults = 0;
  double laterFaults = 0;
  double workMiB = 0;  // the most working memory one query held live at once
};

// `once` runs the work one time and answers its milliseconds.
template <class Once>
FirstAndTenth firstAndTenth(Once&& once) {
  auto faults = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return std::pair<double, double>(static_cast<double>(usage.ru_minflt), static_cast<double>(usage.ru_majflt));
  };
  (void)takeQueryMemoryPeak();
  FirstAndTenth runs;
  const auto before = faults();
  runs.firstMs = once();
  const auto after = faults();
  for (int run = 2; run <= 10; ++run) runs.tenthMs = once();
  const auto last = faults();
  runs.firstFaults = after.first - before.first;
  runs.firstMajorFaults = after.second - before.second;
  runs.laterFaults = last.first - after.first;
  runs.workMiB = static_cast<double>(takeQueryMemoryPeak()) / (1 << 20);
  return runs;
}

double millisecondsSince(std::int64_t start) {
  return static_cast<double>(systemClock().monotonicNanos() - start) / 1e6;
}

// One call through the C entry; a failed call ends the run.
double timedQuery(ostreldb_engine* engine, const std::string& script) {
  const std::int64_t start = systemClock().monotonicNanos();
  char* answer = ostreldb_query_readonly(engine, "scale", script.c_str());
  const bool ok = answer != nullptr && std::string_view(answer).find("ERROR") == std::string_view::npos;
  if (!ok) fmt::print(stderr, "{}: {}\n", script, answer != nullptr ? answer : ostreldb_last_error());
  ostreldb_free(answer);
  if (!ok) abortRun("a path row");
  return millisecondsSince(start);
}

// One bare walk in a read transaction of its own, as runBare times it.
template <class Walk>
double timedWalk(Walk&& walk) {
  const std::int64_t start = systemClock().monotonicNanos();
  auto txn = take(graph().store->beginReadTxn(), "begin");
  benchmark::DoNotOptimize(walk(txn.handle()));
  txn.abort();
  return millisecondsSince(start);
}

// What a fresh child times (--first-run=<kind>): the engine's query, or
// one of the floors' walks.
constexpr std::string_view kFirstRunQuery = "query";
constexpr std::string_view kFirstRunShortestPath = "shortestPath";
constexpr std::string_view kFirstRunFarPath = "farPath";

// The child's side of firstAndTenthInChild. Its arguments: the data
// directory, the probe, the target of the walk, the "knows" label id and,
// for a query, its text. It opens the engine and the "scale" database as
// the graph's setup does, but looks nothing up (the ids come from the
// parent), so its first run is the first to touch the adjacency table.
// Writes the figures on one line to its standard output.
int firstRunChild(std::string_view kind, std::span<char* const> arguments) {
  const bool query = kind == kFirstRunQuery;
  if ((!query && kind != kFirstRunShortestPath && kind != kFirstRunFarPath) || arguments.size() != (query ? 5u : 4u)) {
    fmt::print(stderr, "bench_scale: --first-run=<query|shortestPath|farPath> <data> <probe> <target> <label> [<script>]\n");
    return 2;
  }
  setLogSink([](LogLevel, std::string_view) {});
  std::unique_ptr<ScaleGraph>& holder = graphHolder();
  holder = std::make_unique<ScaleGraph>();
  ScaleGraph& g = *holder;
  scratchPath() = g.dir.path();
  g.engine = ostreldb_init(arguments[0], mapSize());
  if (g.engine == nullptr) abortRun("ostreldb_init");
  auto service = EngineHandle::fromC(g.engine)->registry().openService("scale");
  if (!service) abortRun("service");
  g.store = dynamic_cast<LayoutBStore*>(&(*service)->backend());
  if (g.store == nullptr) abortRun("not layout B");
  g.probe = std::strtoull(arguments[1], nullptr, 10);
  const VertexId target = std::strtoull(arguments[2], nullptr, 10);
  g.pathTarget = target;
  g.knowsLabel = static_cast<std::uint16_t>(std::strtoul(arguments[3], nullptr, 10));
  FirstAndTenth runs;
  if (query) {
    const std::string script = arguments[4];
    runs = firstAndTenth([&] { return timedQuery(g.engine, script); });
  } else if (kind == kFirstRunShortestPath) {
    runs = firstAndTenth([] { return timedWalk(bareShortestPath); });
  } else {
    runs = firstAndTenth([&] { return timedWalk([&](MDB_txn* txn) { return bareFarPath(txn, target); }); });
  }
  fmt::print("{} {} {} {} {} {}\n", runs.firstMs, runs.tenthMs, runs.firstFaults, runs.firstMajorFaults,
             runs.laterFaults, runs.workMiB);
  std::fflush(stdout);
  holder.reset();
  scratchPath().clear();
  return 0;
}

// The same measure in a fresh process: this program run again
// (/proc/self/exe --first-run=<kind> ...), its figures read from its
// standard output. A fork alone would not do: the child would inherit
// this process's mapping of the data file, its pages already touched by
// the graph's setup; the new program maps the file afresh, as a process
// starting on the database does. Empty when the child failed (it says
// why on the standard error).
std::optional<FirstAndTenth> firstAndTenthInChild(std::string_view kind, VertexId target,
                                                  const std::string& script = {}) {
  ScaleGraph& g = graph();
  std::vector<std::string> words{"bench_scale",
                                 fmt::format("--scale={}", scaleFactor()),
                                 fmt::format("--first-run={}", kind),
                                 g.data,
                                 std::to_string(g.probe),
                                 std::to_string(target),
                                 std::to_string(g.knowsLabel)};
  if (kind == kFirstRunQuery) words.push_back(script);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::array<int, 2> out{};
  if (::pipe2(out.data(), O_CLOEXEC) != 0) return std::nullopt;
  // dup2 leaves the child's standard output open across the exec.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  if (spawned == 0) {
    std::array<char, 256> buffer;
    for (;;) {
      const ssize_t got = ::read(out[0], buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      text.append(buffer.data(), static_cast<std::size_t>(got));
    }
  }
  ::close(out[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  FirstAndTenth runs;
  if (std::sscanf(text.c_str(), "%lf %lf %lf %lf %lf %lf", &runs.firstMs, &runs.tenthMs, &runs.firstFaults,
                  &runs.firstMajorFaults, &runs.laterFaults, &runs.workMiB) != 6) {
    return std::nullopt;
  }
  return runs;
}

// The counters of one measure, each name after `prefix`.
void countFirstAndTenth(benchmark::State& state, const FirstAndTenth& runs, const std::string& prefix) {
  state.counters[prefix + "first_ms"] = runs.firstMs;
  state.counters[prefix + "tenth_ms"] = runs.tenthMs;
  state.counters[prefix + "first_over_tenth"] = runs.firstMs / runs.tenthMs;
  state.counters[prefix + "first_faults"] = runs.firstFaults;
  state.counters[prefix + "first_major_faults"] = runs.firstMajorFaults;
  state.counters[prefix + "later_faults"] = runs.laterFaults;
}

// The engine's row: measured in this process first (its first query, after
// the graph's setup, which maps the data file and looks up the ids), then
// in a fresh child ("child_" counters). The row's time is the child's first
// run, as its floor's is.
void firstAndTenthOstrel(benchmark::State& state, const std::string& script) {
  ScaleGraph& g = graph();
  for (auto _ : state) {
    const FirstAndTenth here = firstAndTenth([&] { return timedQuery(g.engine, script); });
    countFirstAndTenth(state, here, "");
    state.counters["work_MiB"] = here.workMiB;
    const std::optional<FirstAndTenth> child = firstAndTenthInChild(kFirstRunQuery, 0, script);
    if (!child) {
      state.SkipWithError("the fresh child failed");
      return;
    }
    countFirstAndTenth(state, *child, "child_");
    state.SetIterationTime(child->firstMs / 1e3);
  }
}
// The floor's row: the bare walk in a fresh child, its counters named as
// the engine's in-process ones but measured as its "child_" ones.
void firstAndTenthBare(benchmark::State& state, std::string_view kind, VertexId target) {
  for (auto _ : state) {
    const std::optional<FirstAndTenth> child = firstAndTenthInChild(kind, target);
    if (!child) {
      state.SkipWithError("the fresh child failed");
      return;
    }
    countFirstAndTenth(state, *child, "");
    state.SetIterationTime(child->firstMs / 1e3);
  }
}
void FarPathFirst_Ostrel(benchmark::State& state) { firstAndTenthOstrel(state, farPath()); }
void ShortestPathFirst_Ostrel(benchmark::State& state) { firstAndTenthOstrel(state, shortestPath()); }
void FarPathFirst_Bare(benchmark::State& state) { firstAndTenthBare(state, kFirstRunFarPath, farTarget()); }
void ShortestPathFirst_Bare(benchmark::State& state) {
  firstAndTenthBare(state, kFirstRunShortestPath, graph().pathTarget);
}

BENCHMARK(Import_Ostrel)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Import_Bare)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ImportCsv_Ostrel)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ImportCsv_Bare)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
// Before any other query in this process: the first run, here and in a
// fresh child; then the floors, each in a fresh child.
BENCHMARK(ShortestPathFirst_Ostrel)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(FarPathFirst_Ostrel)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ShortestPathFirst_Bare)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(FarPathFirst_Bare)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
#define OSTREL_SCALE_PAIR(name)                                                                             \
  BENCHMARK(name##_Ostrel)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond); \
  BENCHMARK(name##_Bare)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)
OSTREL_SCALE_PAIR(AgeOver70Count);
OSTREL_SCALE_PAIR(GroupCountAge);
OSTREL_SCALE_PAIR(YoungestByName);
OSTREL_SCALE_PAIR(TopOutDegree);
OSTREL_SCALE_PAIR(OutOutCount);
OSTREL_SCALE_PAIR(WeightSum);
BENCHMARK(Lookup_Ostrel)->Unit(benchmark::kMicrosecond);
BENCHMARK(Lookup_Bare)->Unit(benchmark::kMicrosecond);
BENCHMARK(Hop2_Ostrel)->Unit(benchmark::kMicrosecond);
BENCHMARK(Hop2_Bare)->Unit(benchmark::kMicrosecond);
BENCHMARK(Hop3_Ostrel)->Unit(benchmark::kMicrosecond);
BENCHMARK(Hop3_Bare)->Unit(benchmark::kMicrosecond);
#define OSTREL_SCALE_PROBE(name)                                                                            \
  BENCHMARK(name##_Ostrel)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond); \
  BENCHMARK(name##_Bare)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)
OSTREL_SCALE_PROBE(WeightOverHalf);
OSTREL_SCALE_PROBE(WeightCount);
// The floors of the weight scans walked split across threads, as the engine walks them.
BENCHMARK(WeightSum_BareSplit)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(WeightOverHalf_BareSplit)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(WeightCount_BareSplit)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
OSTREL_SCALE_PROBE(KnowsOver100);
OSTREL_SCALE_PROBE(FriendsOfFriends);
OSTREL_SCALE_PROBE(ShortestPath);
// Off the shortcuts.
OSTREL_SCALE_PROBE(Out3Count);
OSTREL_SCALE_PROBE(KnowsBackAge);
OSTREL_SCALE_PROBE(BothBothDedup);
OSTREL_SCALE_PROBE(KnowsOutWeight);
BENCHMARK(KnowsOutWeight_BareProperty)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
OSTREL_SCALE_PROBE(FarPath);


// The bytes of each table of the "scale" database (pages in use times the
// page size, rows) and of every file under the data directory.
void printDiskUse() {
  ScaleGraph& g = graph();
  fmt::print("\n{:<24} {:>12} {:>12} {:>10}\n", "table", "MiB", "rows", "depth");
  auto txn = take(g.store->beginReadTxn(), "begin");
  double total = 0;
  for (std::size_t which = 1; which <= kLayoutBTableCount; ++which) {
    const auto table = static_cast<LayoutBTable>(which);
    MDB_stat stat{};
    if (mdb_stat(txn.handle(), g.store->dbi(table), &stat) != 0) continue;
    const double bytes =
        static_cast<double>(stat.ms_branch_pages + stat.ms_leaf_pages + stat.ms_overflow_pages) * stat.ms_psize;
    total += bytes;
    fmt::print("{:<24} {:>12.1f} {:>12} {:>10}\n", layoutBTableName(table), bytes / (1 << 20), stat.ms_entries,
               stat.ms_depth);
  }
  fmt::print("{:<24} {:>12.1f}\n", "tables in all", total / (1 << 20));
  // The pages the file holds, and those of them on the free list (left by
  // the import's transactions, ready for reuse): what a compacting copy
  // could give back at most.
  MDB_envinfo info{};
  MDB_stat envStat{};
  std::size_t freePages = 0;
  if (mdb_env_info(g.store->env(), &info) == 0 && mdb_env_stat(g.store->env(), &envStat) == 0) {
    LmdbCursor freeList;
    if (freeList.open(txn.handle(), 0) == 0) {
      MDB_val key{}, value{};
      for (int rc = freeList.step(key, value, MDB_FIRST); rc == 0; rc = freeList.step(key, value)) {
        if (value.mv_size >= sizeof(std::size_t)) freePages += *static_cast<const std::size_t*>(value.mv_data);
      }
    }
    const double pageMiB = static_cast<double>(envStat.ms_psize) / (1 << 20);
    fmt::print("{:<24} {:>12.1f}\n", "pages in the file", static_cast<double>(info.me_last_pgno + 1) * pageMiB);
    fmt::print("{:<24} {:>12.1f}\n", "on the free list", static_cast<double>(freePages) * pageMiB);
  }
  txn.abort();
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(g.data, error)) {
    if (!entry.is_regular_file(error)) continue;
    fmt::print("{:<60} {:>10.1f} MiB\n", std::filesystem::relative(entry.path(), g.data, error).string(),
               static_cast<double>(entry.file_size(error)) / (1 << 20));
  }
}
}  // namespace
}  // namespace ostrel::bench

int main(int argc, char** argv) {
  // --scale=N is the run's own; the rest are the benchmark library's.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument(argv[i]);
    if (argument.starts_with("--scale=")) {
      ostrel::bench::scaleFactor() = std::max(1, std::atoi(argv[i] + 8));
      continue;
    }
    // A fresh child of the path rows' first-run measure: the rest of the
    // arguments are its own.
    if (argument.starts_with("--first-run=")) {
      return ostrel::bench::firstRunChild(argument.substr(12), std::span<char* const>(argv + i + 1, argv + argc));
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ostrel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios("_Ostrel", "_Bare", "engine over its floor");
  reporter.printRatios("_Ostrel", "_BareSplit", "engine over its floor walked split");
  reporter.printRatios("_Ostrel", "_BareProperty", "engine over its floor reading property rows");
  ostrel::bench::printDiskUse();
  fmt::print("\npeak resident set: {:.1f} MiB\n", ostrel::bench::peakRssMiB());
  // Closes the engine and removes the scratch folder (some hundred MB).
  ostrel::bench::csvHolder().reset();
  ostrel::bench::graphHolder().reset();
  ostrel::bench::scratchPath().clear();
  benchmark::Shutdown();
  return 0;
}
