// The desktop app over a data folder whose "default" database holds
// 1,000,000 elements (100,000 vertices of four labels, 900,000 edges of
// two), offscreen:
//   StartToFirstWindow  from building the models to the main window shown
//                       (counter engine_open_ms: until the engine is open
//                       and has listed its databases)
//   BareWindow          the floor: a plain QMainWindow with an editor shown
//   LabelCountsCold     vertex label counts with the cache emptied
//   LabelCountsWarm     the same, answered from the cache
//   LabelCountQuery     the floor: the counting query alone, through the
//                       same connection, its answer not read
// The data folder is built once and kept under $TMPDIR (it takes a while):
// set OSTREL_BENCH_APP_DATA to use another.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "app/models/console_model.h"
#include "app/models/engine_model.h"
#include "app/platform/clock.h"
#include "app/platform/json_settings_store.h"
#include "app/views/shared/main_window.h"
#include "engine/host/include/ostreldb.h"

namespace {

using namespace ostrel::app;

// The import in dataFolder() must leave exactly kEdges edges, and its folder is reused between
// runs. After a change to these sizes or labels, a folder already marked ready still holds the old
// graph.
constexpr int kVertices = 100'000;
constexpr int kEdges = 900'000;
// Vertex i takes label i % 4, so vertex 1 is a company and vertex 4 a person, 25,000 of each.
// countOnce() expects exactly these four labels back.
const char* const kVertexLabels[] = {"person", "company", "city", "project"};
const char* const kEdgeLabels[] = {"knows", "works_at"};

// Runs the event loop until `ready` holds (at most 10 minutes).
bool waitUntil(const std::function<bool()>& ready) {
  QElapsedTimer timer;
  timer.start();
  while (!ready()) {
    if (timer.elapsed() > 600'000) return false;
    // This call returns as soon as no event is pending, so the loop polls rather than sleeps and
    // notices a finished callback quickly. The 50 ms only caps one pass through a busy queue,
    // after which `ready` and the time limit are looked at again.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

// Success is judged by finding the quoted word "ok" anywhere in the answer's text. A null answer
// counts as failure, and the engine's last error is printed in its place.
bool adminOk(ostreldb_engine* engine, const std::string& command) {
  char* answer = ostreldb_admin_command(engine, command.c_str());
  const bool ok = answer != nullptr && std::string_view(answer).find("\"ok\"") != std::string_view::npos;
  if (!ok) fmt::print(stderr, "admin {}: {}\n", command, answer != nullptr ? answer : ostreldb_last_error());
  // The answer belongs to the caller and is released only here, after the search and the message
  // have read it.
  ostreldb_free(answer);
  return ok;
}

// The data folder with its million elements; empty when it cannot be made.
std::string dataFolder() {
  // The static runs the lambda once per process. An empty result is kept as well, so after a
  // failed build the later benchmarks skip at once instead of building again.
  static std::string folder = [] {
    const char* chosen = std::getenv("OSTREL_BENCH_APP_DATA");
    const std::filesystem::path root =
        chosen != nullptr ? std::filesystem::path(chosen)
                          : std::filesystem::temp_directory_path() / "ostrel-bench-app-1m-v1";
    // This marker is written last, so its presence means a complete build. A root without it, such
    // as one left by an interrupted run, is removed whole and built anew.
    const auto ready = root / "ready";
    if (std::filesystem::exists(ready)) return (root / "data").string();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    std::filesystem::create_directories(root / "data");
    {
      // The fixed seed repeats the same number sequence on each build, so a rebuilt folder stays
      // comparable with the earlier one.
      std::mt19937_64 random(20261216);
      std::uniform_int_distribution<int> anyone(1, kVertices);
      // The stream lives in its own block: leaving it flushes and closes the file before the
      // engine is told to import it.
      std::ofstream file(root / "graph.ndjson");
      for (int i = 1; i <= kVertices; ++i) {
        file << fmt::format(R"({{"type":"V","id":{},"label":"{}","props":{{"name":"v{}"}}}})", i,
                            kVertexLabels[i % 4], i)
             << '\n';
      }
      for (int i = 1; i <= kEdges; ++i) {
        // Both ends are drawn independently from 1 to 100,000, so self-loops and parallel edges
        // can occur. Edge ids start at 1 again and overlap the vertex ids.
        file << fmt::format(R"({{"type":"E","id":{},"out":{},"in":{},"label":"{}"}})", i, anyone(random),
                            anyone(random), kEdgeLabels[i % 2])
             << '\n';
      }
    }
    fmt::print(stderr, "building the data folder {} (once)\n", root.string());
    ostreldb_engine* engine = ostreldb_init((root / "data").c_str(), 4ull << 30);
    if (engine == nullptr) return std::string();
    // The && stops at the first failure, so the import is tried only once the database has been
    // added.
    const bool built =
        adminOk(engine, R"({"add_database":{"db_name":"default"}})") &&
        adminOk(engine, fmt::format(R"({{"import_ndjson":{{"db_name":"default","file":"{}"}}}})",
                                    (root / "graph.ndjson").string()));
    char* edges = built ? ostreldb_query(engine, "default", "g.E().count()") : nullptr;
    // The count comes back as bare text, so the whole answer must equal "900000"; a partial import
    // fails here and leaves no marker.
    const bool complete = edges != nullptr && std::string_view(edges) == fmt::format("{}", kEdges);
    if (built && !complete) fmt::print(stderr, "the import left {}\n", edges != nullptr ? edges : "nothing");
    ostreldb_free(edges);
    ostreldb_close(engine);
    std::filesystem::remove(root / "graph.ndjson", ignored);
    if (!complete) return std::string();
    // Written after the engine has closed and the count was right, since later runs trust the
    // folder on this file alone.
    std::ofstream(ready) << "1\n";
    return (root / "data").string();
  }();
  return folder;
}

// Settings that keep the app from serving: only the window and the engine
// are measured.
struct QuietSettings {
  // Declared before the store so that it is destroyed after it: the folder holding settings.json
  // outlives the store that uses it.
  QTemporaryDir dir;
  std::optional<JsonSettingsStore> store;
  QuietSettings() {
    store.emplace(dir.filePath(QStringLiteral("settings.json")));
    store->setValue("serveOnLaunch", false);
  }
};

// Shutdown reports through a callback, which needs the event loop to run. It also writes to a
// local here, hence the wait before returning.
void closeEngine(EngineModel& engine) {
  bool closed = false;
  engine.shutdown([&] { closed = true; });
  waitUntil([&] { return closed; });
}

void BM_StartToFirstWindow(benchmark::State& state) {
  const std::string data = dataFolder();
  if (data.empty()) return state.SkipWithError("the data folder could not be built");
  double openMs = 0;
  for (auto _ : state) {
    QuietSettings settings;
    SteadyClock clock;
    // The clock starts after the settings exist, so making the temporary folder is not counted.
    const auto started = std::chrono::steady_clock::now();
    EngineModel engine(*settings.store, kitEngineOpener(), clock);
    ConsoleModel console(engine, *settings.store);
    MainWindow window(engine, console, *settings.store);
    window.show();
    bool opened = false;
    engine.open(QString::fromStdString(data), true, [&] { opened = true; });
    if (!QTest::qWaitForWindowExposed(&window, 10'000)) state.SkipWithError("the window was not shown");
    const auto shown = std::chrono::steady_clock::now();
    waitUntil([&] { return opened; });
    // Read only after the window is exposed, so this figure is never below the window's own: an
    // engine open at 80 ms behind a window shown at 120 ms counts as at least 120 ms.
    openMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    // Only the time to the exposed window is reported; the rest of the opening and the closing
    // below stay out of it.
    state.SetIterationTime(std::chrono::duration<double>(shown - started).count());
    if (engine.engineState() != EngineModel::EngineState::open) state.SkipWithError("the engine did not open");
    // Closed within the iteration because the next one opens the same data folder with a new
    // engine.
    closeEngine(engine);
    window.allowClose();
    window.close();
  }
  state.counters["engine_open_ms"] = openMs / static_cast<double>(state.iterations());
}

void BM_BareWindow(benchmark::State& state) {
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    QMainWindow window;
    window.setCentralWidget(new QPlainTextEdit);
    window.resize(1100, 720);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window, 10'000)) state.SkipWithError("the window was not shown");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
}

// One open engine over the data folder for the label count figures.
struct OpenEngine {
  QuietSettings settings;
  SteadyClock clock;
  EngineModel engine{*settings.store, kitEngineOpener(), clock};
  // Stays false when there is no data folder, the wait runs out or the engine ends in another
  // state; the benchmarks check it before use.
  bool ok = false;
  OpenEngine() {
    const std::string data = dataFolder();
    if (data.empty()) return;
    bool opened = false;
    engine.open(QString::fromStdString(data), true, [&] { opened = true; });
    ok = waitUntil([&] { return opened; }) && engine.engineState() == EngineModel::EngineState::open;
  }
  // The engine is shut down here, before the members it was built from are destroyed.
  ~OpenEngine() { closeEngine(engine); }
};

OpenEngine* shared = nullptr;  // closed by the main below, while the app lives

OpenEngine& openEngine() {
  // Made on first use, so a run filtered to the window benchmarks never opens it. A failed opening
  // is kept, not retried.
  if (shared == nullptr) shared = new OpenEngine;
  return *shared;
}

// One label count through the model; its time.
double countOnce(EngineModel& engine, bool emptyCache) {
  const QString database = QStringLiteral("default");
  // Emptied before the clock starts, so a cold figure holds the counting but not the invalidation.
  if (emptyCache) engine.invalidateLabelCache(database);
  bool done = false;
  std::size_t labels = 0;
  const auto started = std::chrono::steady_clock::now();
  engine.labelCounts(EngineModel::ElementKind::vertex, database, [&](EngineModel::LabelCountsOutcome outcome) {
    labels = outcome.counts.size();
    done = true;
  });
  waitUntil([&] { return done; });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // A time cannot be negative, so -1 tells labelCounts() that the answer did not have the four
  // labels.
  return labels == 4 ? seconds : -1;
}

void labelCounts(benchmark::State& state, bool cold) {
  OpenEngine& open = openEngine();
  if (!open.ok) return state.SkipWithError("the engine did not open");
  // Its time is dropped. Cold runs empty the cache again before each count, so this call does not
  // warm them.
  countOnce(open.engine, false);  // fills the cache for the warm figure
  for (auto _ : state) {
    const double seconds = countOnce(open.engine, cold);
    if (seconds < 0) return state.SkipWithError("the counts are wrong");
    state.SetIterationTime(seconds);
  }
}

void BM_LabelCountsCold(benchmark::State& state) { labelCounts(state, true); }
void BM_LabelCountsWarm(benchmark::State& state) { labelCounts(state, false); }

void BM_LabelCountQuery(benchmark::State& state) {
  OpenEngine& open = openEngine();
  if (!open.ok) return state.SkipWithError("the engine did not open");
  for (auto _ : state) {
    bool done = false;
    const auto started = std::chrono::steady_clock::now();
    open.engine.answer(QStringLiteral("floor"), QStringLiteral("g.V().groupCount().by(label)"),
                       QStringLiteral("default"), [&](std::optional<std::string>) { done = true; });
    waitUntil([&] { return done; });
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
}

// With manual time the library reports what SetIterationTime() was given. The iteration count is
// fixed because the uncounted setup and closing would otherwise be repeated as often as the
// library chose.
BENCHMARK(BM_StartToFirstWindow)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWindow)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LabelCountsCold)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LabelCountsWarm)->UseManualTime()->Iterations(50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LabelCountQuery)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Set before QApplication is constructed, which is when Qt picks its platform. A value already
  // in the environment wins, so the windows can be shown on a real screen.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QLoggingCategory::setFilterRules(QStringLiteral("ostrel.*.info=false"));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Closing the engine runs the event loop, so this must come before `app` is destroyed. The
  // pointer is null when no label benchmark ran, and delete then does nothing.
  delete shared;
  return 0;
}
