// CSV import of one million rows: a vertex file (id, name, age, score) and
// an edge file (source, target, since, weight) loaded through the import
// path the import_file command uses (a database service with its
// write-ahead log, batches of 10,000 rows). Beside each, the raw parse of
// the same file: lines read, fields split and unquoted, values converted,
// nothing stored. Rows per second are the items per second.
#include <benchmark/benchmark.h>

#include <fcntl.h>

#include <string>
#include <vector>

#include "bench/storage_bench_support.h"
#include "engine/base/log.h"
#include "engine/documents/csv_loader.h"
#include "engine/documents/import_line_reader.h"
#include "engine/storage/layout_b_store.h"
#include "engine/storage/registry.h"

namespace {

using namespace ostrel;

// Times the engine's CSV import against parsing alone, on two text files that files() generates on
// first use. Building them takes an import of its own: the vertex file is loaded into a separate
// database, the ids given out are read back, and the edge rows are written from those ids. The
// edge benchmark loads the same vertex file into its fresh database before the timed part, so that
// the ids in the edge file have vertices to point at.
constexpr std::int64_t kRows = 1'000'000;

void quietLog() {
  setLogSink([](LogLevel, std::string_view) {});
}

void writeText(const std::string& path, const std::string& text) {
  auto file = File::open(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!file || !file->writeAll(text)) throw std::runtime_error("cannot write " + path);
}

std::unique_ptr<Registry> openRegistry(const std::string& root) {
  RegistrySettings settings;
  settings.rootPath = root;
  settings.defaultMapSize = 8ull << 30;
  settings.layoutBOpener = openLayoutB;
  return Registry::init(std::move(settings));
}

// Works in two steps: the header line yields the column plan, then importCsv loads the file by
// that plan. A failed header returns its error before anything is imported. options keeps plain
// pointers to the service and its store, so the service must stay open for the whole call.
Result<ImportSummary> importFile(Service& service, const std::string& path, std::string_view label,
                                 CsvEntityKind kind) {
  LoaderOptions options;
  options.store = &service.graph();
  options.service = &service;
  options.bufferSize = kCsvImportBufferBytes;
  options.progressInterval = kCsvImportProgressInterval;
  auto plan = readCsvHeader(path, label, kind, ',');
  if (!plan) return fail(plan.error());
  return importCsv(options, path, *plan);
}

// The files, written once per process.
struct Files {
  // Must stay the first member: members initialise in declaration order, and both paths below are
  // built from dir.
  bench::ScratchDir dir;
  std::string vertices = dir.path() + "/people.csv";
  std::string edges = dir.path() + "/knows.csv";

  Files() {
    quietLog();
    std::string text = "id,name,age,score\n";
    // Rows are at most 35 bytes long, so 40 per row holds the whole vertex text in one allocation.
    text.reserve(40 * kRows);
    for (std::int64_t i = 0; i < kRows; ++i) {
      // Row 91 reads 91,"person 91",1,45.5 and its quoted name makes the parser do its unquoting
      // work.
      text += std::to_string(i) + ",\"person " + std::to_string(i) + "\"," + std::to_string(i % 90) + "," +
              std::to_string(i / 2) + ".5\n";
    }
    writeText(vertices, text);

    // Edge ends are engine ids: load the vertices once and read them back.
    auto registry = openRegistry(dir.path() + "/ids");
    auto service = *registry->openService("graph");
    if (!importFile(*service, vertices, "person", CsvEntityKind::vertices)) throw std::runtime_error("vertex load");
    std::vector<VertexId> ids;
    {
      auto txn = *service->graph().beginReadTxn();
      auto all = *service->graph().verticesWithLabel(txn, "person", nullptr);
      VertexId id = 0;
      while (all->next(id).value_or(false)) ids.push_back(id);
      // The cursor reads through txn, so it goes before the transaction ends.
      all.reset();
      (void)txn.commit();
    }
    text = "source,target,since,weight\n";
    for (std::int64_t i = 0; i < kRows; ++i) {
      VertexId out = ids[static_cast<std::size_t>(i) % ids.size()];
      // 7919 shares no factor with 1,000,000, so with that many ids each vertex gets one incoming
      // edge; row 200 goes from ids[200] to ids[583801].
      VertexId in = ids[static_cast<std::size_t>(i * 7919 + 1) % ids.size()];
      text += std::to_string(out) + "," + std::to_string(in) + "," + std::to_string(1990 + i % 30) + ",0." +
              std::to_string(i % 10) + "\n";
    }
    writeText(edges, text);
  }
};

// Built on the first call and shared afterwards. Callers ask for it before their timing loops, so
// the setup is not measured.
Files& files() {
  static Files instance;
  return instance;
}

void CsvVertexImport(benchmark::State& state) {
  Files& f = files();
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new directory per iteration starts each import on an empty database. run is already
    // incremented when the cleanup below needs the name, hence run - 1.
    auto registry = openRegistry(f.dir.path() + "/vertices" + std::to_string(run++));
    auto service = *registry->openService("graph");
    state.ResumeTiming();
    auto summary = importFile(*service, f.vertices, "person", CsvEntityKind::vertices);
    if (!summary || summary->totalRecords != kRows) state.SkipWithError("import failed");
    state.PauseTiming();
    service.reset();
    registry.reset();
    (void)removeTree(f.dir.path() + "/vertices" + std::to_string(run - 1));
    // The loop stops the timer itself when it finishes, so the timer has to be running again here.
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void CsvEdgeImport(benchmark::State& state) {
  Files& f = files();
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string root = f.dir.path() + "/edges" + std::to_string(run++);
    auto registry = openRegistry(root);
    auto service = *registry->openService("graph");
    if (!importFile(*service, f.vertices, "person", CsvEntityKind::vertices)) state.SkipWithError("vertex load");
    state.ResumeTiming();
    auto summary = importFile(*service, f.edges, "knows", CsvEntityKind::edges);
    if (!summary || summary->totalRecords != kRows) state.SkipWithError("import failed");
    state.PauseTiming();
    service.reset();
    registry.reset();
    (void)removeTree(root);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// The same file read, split and converted, with nothing stored.
void parseOnly(benchmark::State& state, const std::string& path, std::size_t fixedColumns) {
  std::int64_t rows = 0;
  for (auto _ : state) {
    auto reader = ImportLineReader::open(path, kCsvImportBufferBytes);
    if (!reader) {
      state.SkipWithError("open failed");
      return;
    }
    CsvRecord record;
    (void)reader->next();  // the header
    for (;;) {
      auto item = reader->next();
      if (!item || item->kind == ImportLineReader::Kind::end) break;
      record.split(item->line, ',');
      // The leading id columns are split but not converted: a vertex row skips 1 of its 4 fields
      // and converts 3, an edge row skips 2 and converts 2.
      for (std::size_t i = fixedColumns; i < record.size(); ++i) {
        PropertyValue value = csvFieldValue(record[i]);
        benchmark::DoNotOptimize(value);
      }
      ++rows;
    }
  }
  // rows already adds up over all iterations, so it isn't multiplied by their number.
  state.SetItemsProcessed(rows);
}

void CsvVertexParseOnly(benchmark::State& state) { parseOnly(state, files().vertices, 1); }
void CsvEdgeParseOnly(benchmark::State& state) { parseOnly(state, files().edges, 2); }

// One iteration already loads a million rows. Real time also counts waiting on the disk, which CPU
// time would leave out.
BENCHMARK(CsvVertexImport)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CsvVertexParseOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CsvEdgeImport)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CsvEdgeParseOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
