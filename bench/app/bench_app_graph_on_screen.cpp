// The graph view as a user sees it: the whole desktop over the real engine,
// in a window of an X server (bench/app/graph_on_screen_xvfb.sh runs it
// under Xvfb in a fresh HOME), the console's Graph tab showing
// g.V().limit(10000) over 10,000 vertices.
//   AnswerToSpreadPicture  from the answer reaching the app to the first
//                          picture on the screen that spreads the vertices
//                          over the canvas (most of its area marked). The
//                          screen is read back from the X server by a thread
//                          with a connection of its own, never from the
//                          model. Counters: layout_ms, until the layout
//                          computed in the background is applied (the
//                          model); query_ms, the statement until its answer.
//   ChangeToScreen         the floor: one small widget of the same window
//                          changes colour, until the screen shows it.
// Between runs the console shows g.V().count() (no graph to draw).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QElapsedTimer>
#include <QFrame>
#include <QLoggingCategory>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/models/console_model.h"
#include "app/models/engine_model.h"
#include "app/models/graph_view_model.h"
#include "app/platform/clock.h"
#include "app/views/console/console_view.h"
#include "app/views/graph/graph_view.h"
#include "app/views/shared/desktop.h"
#include "app/views/shared/main_window.h"
#include "kit/workspace/settings_store.h"

namespace {

using namespace ostrel;
using namespace ostrel::app;
using Clock = std::chrono::steady_clock;

constexpr int kVertices = 10'000;

// Runs the event loop until `ready` holds (at most a minute).
bool waitUntil(const std::function<bool()>& ready) {
  QElapsedTimer timer;
  timer.start();
  while (!ready()) {
    if (timer.elapsed() > 60'000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// A rectangle of the screen as the X server holds it: 0xRRGGBB per pixel.
struct Frame {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x] & 0xFFFFFF; }
};

int distance(std::uint32_t a, std::uint32_t b) {
  int sum = 0;
  for (int shift : {0, 8, 16}) sum += std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF));
  return sum;
}

// Whether the marks of a graph cover the frame: of 16 x 10 cells, at least
// 60 % hold a pixel apart from the background (the frame's commonest
// colour). A graph fitted into a corner, a small square, a page with a
// title or the panels over an empty canvas mark far fewer.
bool spread(const Frame& frame) {
  std::unordered_map<std::uint32_t, int> counts;
  for (std::size_t i = 0; i < frame.pixels.size(); i += 7) ++counts[frame.pixels[i] & 0xFFFFFF];
  std::uint32_t background = 0;
  int most = 0;
  for (const auto& [colour, count] : counts)
    if (count > most) most = count, background = colour;
  constexpr int columns = 16, rows = 10;
  int marked = 0;
  for (int row = 0; row < rows; ++row)
    for (int column = 0; column < columns; ++column) {
      bool any = false;
      for (int y = row * frame.height / rows; !any && y < (row + 1) * frame.height / rows; y += 2)
        for (int x = column * frame.width / columns; !any && x < (column + 1) * frame.width / columns; x += 2)
          any = distance(frame.at(x, y), background) > 48;
      marked += any ? 1 : 0;
    }
  return marked * 10 >= columns * rows * 6;
}

// Reads a rectangle of the root window over and over on a thread of its
// own until `test` holds for it; the time of that frame is kept.
class ScreenWatch {
 public:
  ScreenWatch(QRect area, std::function<bool(const Frame&)> test) : area_(area), test_(std::move(test)) {
    thread_ = std::jthread([this](std::stop_token stop) { watch(stop); });
  }
  bool failed() const { return failed_; }
  std::optional<Clock::time_point> seen() const {
    const auto at = seen_.load();
    if (at == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(at));
  }
  // The frame that passed the test, once seen() has a time.
  QImage picture() const {
    QImage image(frame_.width, frame_.height, QImage::Format_RGB32);
    for (int y = 0; y < frame_.height; ++y)
      for (int x = 0; x < frame_.width; ++x) image.setPixel(x, y, frame_.at(x, y));
    return image;
  }

 private:
  void watch(std::stop_token stop) {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
      failed_ = true;
      return xcb_disconnect(connection);
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    while (!stop.stop_requested()) {
      const auto cookie = xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, root, static_cast<std::int16_t>(area_.x()),
                                        static_cast<std::int16_t>(area_.y()), static_cast<std::uint16_t>(area_.width()),
                                        static_cast<std::uint16_t>(area_.height()), ~0u);
      xcb_get_image_reply_t* reply = xcb_get_image_reply(connection, cookie, nullptr);
      const auto at = Clock::now();
      if (reply == nullptr) {
        failed_ = true;
        break;
      }
      Frame frame{area_.width(), area_.height(), {}};
      const auto* data = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(reply));
      if (xcb_get_image_data_length(reply) >= area_.width() * area_.height() * 4)
        frame.pixels.assign(data, data + static_cast<std::size_t>(area_.width()) * area_.height());
      std::free(reply);
      if (!frame.pixels.empty() && test_(frame)) {
        frame_ = std::move(frame);
        seen_ = at.time_since_epoch().count();
        break;
      }
    }
    xcb_disconnect(connection);
  }

  QRect area_;
  std::function<bool(const Frame&)> test_;
  Frame frame_;
  std::atomic<Clock::rep> seen_{0};
  std::atomic<bool> failed_{false};
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

// The desktop in a window, its "default" database holding the vertices.
struct Scene {
  QTemporaryDir home;
  kit::MemorySettingsStore settings;
  SteadyClock clock;
  std::unique_ptr<EngineModel> engine;
  std::unique_ptr<Desktop> desktop;
  QFrame* probe = nullptr;  // the floor's small widget
  bool ok = false;

  Scene() {
    settings.setValue("serveOnLaunch", false);
    engine = std::make_unique<EngineModel>(settings, kitEngineOpener(), clock);
    desktop = std::make_unique<Desktop>(settings, *engine, clock, nullptr, home.filePath(QStringLiteral("Default")));
    MainWindow& window = desktop->window();
    window.setGeometry(0, 0, 1280, 800);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window, 10'000)) return;
    desktop->start();
    if (!waitUntil([&] { return engine->databases().contains(QStringLiteral("default")); })) return;
    for (int first = 0; first < kVertices; first += 500) {
      std::string statement = "g";
      for (int i = first; i < first + 500; ++i)
        statement += fmt::format(".addV('L{}').property('name','vertex number {}')", i % 5, i);
      std::atomic<bool> written{false}, failed{false};
      engine->localEngine()->query(statement, "default", [&](kit::Result<std::string> answer) {
        failed = !answer.has_value();
        written = true;
      });
      if (!waitUntil([&] { return written.load(); }) || failed) return;
    }
    probe = new QFrame(&window);
    probe->setGeometry(window.width() - 30, window.height() - 30, 24, 24);
    probe->setAutoFillBackground(true);
    probe->show();
    window.setSection(MainWindow::Section::console);
    desktop->console().setResultView(ResultView::graph);
    ok = run(QStringLiteral("g.V().count()"));
  }
  ~Scene() {
    bool closed = false;
    engine->shutdown([&] {
      desktop->window().allowClose();
      desktop->window().close();
      closed = true;
    });
    waitUntil([&] { return closed; });
  }

  bool run(const QString& statement) {
    desktop->console().setText(statement);
    desktop->console().run();
    return waitUntil([&] { return !desktop->console().running(); }) && !desktop->console().runs().empty() &&
           desktop->console().runs()[0].succeeded();
  }

  // The result area of the console on the screen.
  QRect resultArea() const {
    QStackedWidget* largest = nullptr;
    for (auto* pages : desktop->window().console()->findChildren<QStackedWidget*>())
      if (pages->isVisible() && (largest == nullptr || pages->width() * pages->height() > largest->width() * largest->height()))
        largest = pages;
    return largest == nullptr ? QRect() : QRect(largest->mapToGlobal(QPoint(0, 0)), largest->size());
  }
};

Scene* shared = nullptr;  // ended by main, while the application lives

Scene& scene() {
  if (shared == nullptr) shared = new Scene;
  return *shared;
}

double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

void BM_AnswerToSpreadPicture(benchmark::State& state) {
  Scene& s = scene();
  if (!s.ok) return state.SkipWithError("the desktop or its vertices could not be made");
  double layoutMs = 0, queryMs = 0;
  for (auto _ : state) {
    if (!s.run(QStringLiteral("g.V().count()"))) return state.SkipWithError("g.V().count() failed");
    QTest::qWait(300);  // on the screen before the watch starts
    const QRect area = s.resultArea();
    ScreenWatch watch(area, spread);
    std::optional<Clock::time_point> laid;
    QMetaObject::Connection follow = QObject::connect(&s.desktop->console(), &ConsoleModel::runsChanged, [&] {
      auto* view = s.desktop->window().console()->findChild<GraphView*>();
      if (view == nullptr) return;
      QObject::connect(&view->model(), &GraphViewModel::pendingWorkChanged, view, [&laid, view] {
        if (!laid && view->model().pendingWork() == 0) laid = Clock::now();
      });
    });
    const auto started = Clock::now();
    if (!s.run(QStringLiteral("g.V().limit(10000)"))) return state.SkipWithError("the query failed");
    const auto answered = started + s.desktop->console().runs()[0].outcome.duration;
    waitUntil([&] { return watch.seen().has_value() || watch.failed(); });
    waitUntil([&] { return laid.has_value(); });
    QObject::disconnect(follow);
    if (watch.failed()) return state.SkipWithError("the screen could not be read (no X server?)");
    if (!watch.seen() || !laid) return state.SkipWithError("no spread picture or no layout within a minute");
    state.SetIterationTime(std::chrono::duration<double>(*watch.seen() - answered).count());
    // OSTREL_SHOTS=folder keeps the first spread picture and the one after the layout.
    if (const QString shots = qEnvironmentVariable("OSTREL_SHOTS"); !shots.isEmpty()) {
      QDir().mkpath(shots);
      watch.picture().save(QDir(shots).filePath(QStringLiteral("graph-10000-first-spread-picture.png")));
      QTest::qWait(300);
      ScreenWatch after(area, [](const Frame&) { return true; });
      waitUntil([&] { return after.seen().has_value() || after.failed(); });
      after.picture().save(QDir(shots).filePath(QStringLiteral("graph-10000-laid-out.png")));
    }
    layoutMs += milliseconds(*laid - answered);
    queryMs += milliseconds(answered - started);
  }
  state.counters["layout_ms"] = layoutMs / static_cast<double>(state.iterations());
  state.counters["query_ms"] = queryMs / static_cast<double>(state.iterations());
}

void BM_ChangeToScreen(benchmark::State& state) {
  Scene& s = scene();
  if (!s.ok) return state.SkipWithError("the desktop could not be made");
  bool red = false;
  for (auto _ : state) {
    red = !red;
    const std::uint32_t wanted = red ? 0xFF0000 : 0x0000FF;
    const QRect area(s.probe->mapToGlobal(QPoint(8, 8)), QSize(8, 8));
    QTest::qWait(50);
    ScreenWatch watch(area, [wanted](const Frame& frame) { return distance(frame.at(4, 4), wanted) < 24; });
    const auto started = Clock::now();
    QPalette colours = s.probe->palette();
    colours.setColor(QPalette::Window, QColor::fromRgb(wanted));
    s.probe->setPalette(colours);
    waitUntil([&] { return watch.seen().has_value() || watch.failed(); });
    if (watch.failed() || !watch.seen()) return state.SkipWithError("the screen could not be read (no X server?)");
    state.SetIterationTime(std::chrono::duration<double>(*watch.seen() - started).count());
  }
}

BENCHMARK(BM_AnswerToSpreadPicture)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChangeToScreen)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// The mean time per iteration of each run, in milliseconds.
class Recorder : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> milliseconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.iterations > 0 && run.run_type == Run::RT_Iteration)
        milliseconds[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication application(argc, argv);
  QLoggingCategory::setFilterRules(QStringLiteral("ostrel.*.info=false"));
  benchmark::Initialize(&argc, argv);
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  delete shared;
  const auto picture = recorder.milliseconds.find("BM_AnswerToSpreadPicture/iterations:5/manual_time");
  const auto floor = recorder.milliseconds.find("BM_ChangeToScreen/iterations:20/manual_time");
  if (picture != recorder.milliseconds.end() && floor != recorder.milliseconds.end())
    std::printf("g.V().limit(10000): answer to the first spread picture on the screen %.1f ms%s, floor (a small "
                "change of the same window to the screen) %.1f ms\n",
                picture->second, picture->second < 300 ? ": under the 300 ms target" : ": over the 300 ms target",
                floor->second);
  return 0;
}
