// The graph view's drawing: one frame of 300, 1,000, 5,000 and 10,000
// vertices on a grid with their edges and captions (and of 10,000 as the
// force layout leaves them, the frames a user sees settle), beside floors measured in the
// same run (the same image cleared and one filled circle per vertex; and,
// as a frame of a dense answer lays its marks as sprites, the image cleared
// and one small pre-rendered sprite laid on whole pixels per vertex: the
// least a frame of that many vertices costs either way); a repaint of
// 10,000 while nothing changes beside copying the frame's bytes; the time from a 1,000- and a
// 10,000-vertex answer (its JSON text) to the first drawn frame (reading,
// loading, the spread a large graph is given at once, the fit: 10,000 must
// show within 1 s) and to the frame of the full layout computed in the
// background. The live layout needs a frame of 300 vertices well under
// 8 ms to run at 60 frames a second; every frame of 10,000 must stay under
// 16 ms of the GUI thread's work.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QThread>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include <fmt/format.h>

#include "app/models/graph_view_model.h"
#include "app/views/graph/graph_canvas.h"
#include "app/views/graph/graph_drawing.h"
#include "kit/graph/simple_layouts.h"

namespace {

using namespace ostrel;

// n vertices of 5 labels, about 1.5 edges per vertex, deterministic.
std::string answerJson(int n) {
  std::mt19937 random(7);
  std::string json = "[";
  for (int i = 1; i <= n; ++i)
    json += fmt::format(R"({}{{"id":{},"label":"L{}","name":"vertex number {}"}})", i == 1 ? "" : ",", i, i % 5, i);
  for (int i = 2; i <= n; ++i) {
    std::uniform_int_distribution<int> pick(1, i - 1);
    json += fmt::format(R"(,{{"id":{},"label":"{}","outV":{},"inV":{},"w":"1"}})", 100000 + i,
                        i % 2 ? "knows" : "likes", pick(random), i);
    if (i % 2 == 0)
      json += fmt::format(R"(,{{"id":{},"label":"knows","outV":{},"inV":{},"w":"1"}})", 200000 + i, i,
                          pick(random));
  }
  return json + "]";
}

// Runs the GUI thread's posted calls until the model's background work is applied.
void settle(const app::GraphViewModel& model) {
  while (model.pendingWork() > 0) {
    QCoreApplication::sendPostedEvents();
    QThread::yieldCurrentThread();
  }
}

struct Scene {
  kit::MemorySettingsStore settings;
  app::GraphViewModel model{settings, nullptr};
  QImage image{1200, 800, QImage::Format_ARGB32_Premultiplied};
  app::GraphColors colors = app::GraphColors::from(QApplication::palette());

  explicit Scene(int n, bool forceLaid = false) {
    // On a grid, placed at once: the frame is what is measured, its edges
    // long (their ends picked at random). Force-laid: the layout a user
    // sees settle, its edges short, computed before the clock starts.
    if (!forceLaid) settings.setValue("graph.layout", std::string("grid"));
    if (qEnvironmentVariableIsSet("BENCH_NO_EDGE_LABELS")) settings.setValue("graph.edgeLabels", std::string("hidden"));
    model.setResult(*kit::GraphData::fromJson(answerJson(n)), QSizeF(image.size()));
    settle(model);
    model.fitGraph(QSizeF(image.size()));
    frame();  // the first frame also loads the fonts
  }
  void frame() {
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setTransform(model.canvasTransform(QSizeF(image.size())));
    app::drawGraph(painter, model, std::nullopt, false, model.labelScale(), colors);
  }
  void floor() {
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setTransform(model.canvasTransform(QSizeF(image.size())));
    painter.setPen(Qt::NoPen);
    painter.setBrush(colors.accent);
    for (const auto& [id, p] : model.positions()) painter.drawEllipse(p, 9.0, 9.0);
  }
  void spriteFloor() {
    image.fill(Qt::transparent);
    QPainter painter(&image);
    const QTransform transform = model.canvasTransform(QSizeF(image.size()));
    for (const auto& [id, p] : model.positions()) {
      const QPointF at = transform.map(p);
      painter.drawImage(QPoint(static_cast<int>(at.x()) - sprite.width() / 2, static_cast<int>(at.y()) - sprite.height() / 2),
                        sprite);
    }
  }
  // A mark as a dense answer draws it: 4 device pixels across.
  QImage sprite = [this] {
    QImage mark(8, 8, QImage::Format_ARGB32_Premultiplied);
    mark.fill(Qt::transparent);
    QPainter painter(&mark);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colors.accent);
    painter.drawEllipse(QPointF(4, 4), 2.0, 2.0);
    return mark;
  }();
};

void BM_DrawFrame(benchmark::State& state) {
  Scene scene(static_cast<int>(state.range(0)));
  for (auto _ : state) scene.frame();
}
BENCHMARK(BM_DrawFrame)->Arg(300)->Arg(1000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DrawForceLaidFrame(benchmark::State& state) {
  Scene scene(static_cast<int>(state.range(0)), true);
  for (auto _ : state) scene.frame();
}
BENCHMARK(BM_DrawForceLaidFrame)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FrameFloor(benchmark::State& state) {
  Scene scene(static_cast<int>(state.range(0)));
  for (auto _ : state) scene.floor();
}
BENCHMARK(BM_FrameFloor)->Arg(300)->Arg(1000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FrameSpriteFloor(benchmark::State& state) {
  Scene scene(static_cast<int>(state.range(0)));
  for (auto _ : state) scene.spriteFloor();
}
BENCHMARK(BM_FrameSpriteFloor)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A repaint of the canvas while the model does not change (a panel over
// it, the search field's cursor): a dense answer's kept picture is laid,
// beside the floor of copying the frame's bytes once.
void BM_KeptPictureRepaint(benchmark::State& state) {
  Scene scene(static_cast<int>(state.range(0)));
  app::GraphCanvas canvas(scene.model);
  canvas.resize(scene.image.size());
  canvas.render(&scene.image);  // draws and keeps the picture
  for (auto _ : state) canvas.render(&scene.image);
}
BENCHMARK(BM_KeptPictureRepaint)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FrameCopyFloor(benchmark::State& state) {
  QImage from(1200, 800, QImage::Format_ARGB32_Premultiplied), to(1200, 800, QImage::Format_ARGB32_Premultiplied);
  from.fill(Qt::gray);
  for (auto _ : state) {
    std::memcpy(to.bits(), from.constBits(), static_cast<std::size_t>(from.sizeInBytes()));
    benchmark::DoNotOptimize(to.bits());
  }
}
BENCHMARK(BM_FrameCopyFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

// The answer to the first frame shown: the layout goes on in the
// background (its result is waited for after the clock stops).
void BM_AnswerToSpreadFrame(benchmark::State& state) {
  const std::string answer = answerJson(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    kit::MemorySettingsStore settings;  // force layout, the default
    app::GraphViewModel model(settings, nullptr);
    QImage image(1200, 800, QImage::Format_ARGB32_Premultiplied);
    model.setResult(*kit::GraphData::fromJson(answer), QSizeF(image.size()));
    image.fill(Qt::transparent);
    {
      QPainter painter(&image);
      painter.setTransform(model.canvasTransform(QSizeF(image.size())));
      app::drawGraph(painter, model, std::nullopt, false, model.labelScale(), app::GraphColors::from(QApplication::palette()));
    }
    state.PauseTiming();
    settle(model);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AnswerToSpreadFrame)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_AnswerToFirstFrame(benchmark::State& state) {
  const std::string answer = answerJson(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    kit::MemorySettingsStore settings;  // force layout, the default
    app::GraphViewModel model(settings, nullptr);
    QImage image(1200, 800, QImage::Format_ARGB32_Premultiplied);
    model.setResult(*kit::GraphData::fromJson(answer), QSizeF(image.size()));
    settle(model);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setTransform(model.canvasTransform(QSizeF(image.size())));
    app::drawGraph(painter, model, std::nullopt, false, model.labelScale(), app::GraphColors::from(QApplication::palette()));
  }
}
BENCHMARK(BM_AnswerToFirstFrame)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The mean wall time per iteration of each run, in milliseconds.
class Recorder : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> milliseconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.iterations > 0 && run.run_type == Run::RT_Iteration)
        milliseconds[run.benchmark_name()] = run.real_accumulated_time * 1e3 / static_cast<double>(run.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  // BENCH_GRAPH_SHOT=file.png saves a 10,000-vertex frame on the window's
  // background, to look at, and file-force-laid.png the force-laid one.
  if (const auto shot = qEnvironmentVariable("BENCH_GRAPH_SHOT"); !shot.isEmpty()) {
    for (const bool forceLaid : {false, true}) {
      Scene scene(10000, forceLaid);
      scene.image.fill(scene.colors.background);
      {
        QPainter painter(&scene.image);
        painter.setTransform(scene.model.canvasTransform(QSizeF(scene.image.size())));
        app::drawGraph(painter, scene.model, std::nullopt, false, scene.model.labelScale(), scene.colors);
      }
      QString path = shot;
      if (forceLaid) path.insert(path.endsWith(".png") ? path.size() - 4 : path.size(), "-force-laid");
      scene.image.save(path);
    }
  }
  benchmark::Initialize(&argc, argv);
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  for (const char* n : {"300", "1000", "5000", "10000"}) {
    const auto frame = recorder.milliseconds.find(std::string("BM_DrawFrame/") + n + "/real_time");
    const auto floor = recorder.milliseconds.find(std::string("BM_FrameFloor/") + n + "/real_time");
    const auto sprites = recorder.milliseconds.find(std::string("BM_FrameSpriteFloor/") + n + "/real_time");
    const std::string spriteFloor =
        sprites == recorder.milliseconds.end() ? "" : fmt::format(", floor (one sprite a vertex) {:.2f} ms", sprites->second);
    if (frame != recorder.milliseconds.end() && floor != recorder.milliseconds.end())
      std::printf("frame of %s vertices with edges and captions %.2f ms, floor (one circle a vertex) %.2f ms%s%s\n", n,
                  frame->second, floor->second, spriteFloor.c_str(),
                  std::string(n) == "300"     ? (frame->second < 8 ? ": under the 8 ms target" : ": over the 8 ms target")
                  : std::string(n) == "10000" ? (frame->second < 16 ? ": under the 16 ms target" : ": over the 16 ms target")
                                              : "");
  }
  if (const auto laid = recorder.milliseconds.find("BM_DrawForceLaidFrame/10000/real_time");
      laid != recorder.milliseconds.end())
    std::printf("frame of 10000 force-laid vertices with edges and captions %.2f ms%s\n", laid->second,
                laid->second < 16 ? ": under the 16 ms target" : ": over the 16 ms target");
  const auto kept = recorder.milliseconds.find("BM_KeptPictureRepaint/10000/real_time");
  const auto copy = recorder.milliseconds.find("BM_FrameCopyFloor/real_time");
  if (kept != recorder.milliseconds.end() && copy != recorder.milliseconds.end())
    std::printf("repaint of 10000 vertices while nothing changes %.2f ms, floor (copying the frame's bytes) %.2f ms\n",
                kept->second, copy->second);
  const auto first = recorder.milliseconds.find("BM_AnswerToFirstFrame/1000/iterations:3/real_time");
  if (first != recorder.milliseconds.end())
    std::printf("1,000-vertex answer to the frame of its computed layout %.1f ms\n", first->second);
  for (const char* n : {"1000", "10000"}) {
    const auto spread = recorder.milliseconds.find(std::string("BM_AnswerToSpreadFrame/") + n + "/iterations:3/real_time");
    if (spread != recorder.milliseconds.end())
      std::printf("%s-vertex answer to the first drawn frame (spread at once where large) %.1f ms%s\n", n,
                  spread->second,
                  std::string(n) == "10000" ? (spread->second < 1000 ? ": under the 1 s target" : ": over the 1 s target")
                                            : "");
  }
  const auto large = recorder.milliseconds.find("BM_AnswerToFirstFrame/10000/iterations:3/real_time");
  if (large != recorder.milliseconds.end())
    std::printf("10,000-vertex answer to the frame of its computed layout %.1f ms\n", large->second);
  return 0;
}
