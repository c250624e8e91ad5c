// The console's result table at size: a 100,000-row answer from the
// engine's JSON text to the first painted table (read into a result table,
// put into the table view, the view painted once), beside the floor of
// reading the same text into a result table alone. The table model is lazy,
// so the figure should sit close to its floor whatever the row count.
//
// The JSON view of the same answer: pretty-printed into the view's text
// document (the console does this on a worker), put into the view and
// painted once, beside the floor of parsing and indenting the same text
// with nlohmann::json.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFontDatabase>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QTableView>
#include <QTextDocument>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "app/views/console/console_view.h"
#include "app/views/console/result_table_view.h"
#include "kit/graph/result_table.h"

namespace {

namespace kit = ostrel::kit;
using ostrel::app::ResultTableView;

// One answer of `rows` vertex maps, as the engine writes them.
const std::string& answer(int rows) {
  static std::map<int, std::string> answers;
  auto& text = answers[rows];
  if (text.empty()) {
    text = "[";
    for (int i = 0; i < rows; ++i)
      text += fmt::format(R"({}{{"id":{},"label":"person","name":"person {}","age":{}}})", i ? "," : "", i, i, i % 90);
    text += "]";
  }
  return text;
}

void BM_AnswerToPaintedTable(benchmark::State& state) {
  const std::string& text = answer(static_cast<int>(state.range(0)));
  ResultTableView view;
  view.resize(900, 500);
  view.show();
  for (auto _ : state) {
    auto table = kit::ResultTable::fromJson(text);
    view.setTable(std::make_shared<const kit::ResultTable>(std::move(*table)));
    QPixmap painted = view.grab();
    benchmark::DoNotOptimize(painted);
    state.PauseTiming();
    view.setTable(kit::ResultTable({"other"}, {}));  // the next table starts afresh
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Floor_ReadAnswerOnly(benchmark::State& state) {
  const std::string& text = answer(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto table = kit::ResultTable::fromJson(text);
    benchmark::DoNotOptimize(table);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_AnswerToPaintedJson(benchmark::State& state) {
  const std::string& text = answer(static_cast<int>(state.range(0)));
  QPlainTextEdit view;
  view.setReadOnly(true);
  view.setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  view.resize(900, 500);
  view.show();
  for (auto _ : state) {
    QTextDocument* document = ostrel::app::ConsoleView::jsonDocument(text, view.font());
    view.setDocument(document);
    document->setParent(&view);
    QPixmap painted = view.grab();
    benchmark::DoNotOptimize(painted);
    state.PauseTiming();
    view.setDocument(nullptr);
    delete document;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Floor_JsonDumpOnly(benchmark::State& state) {
  const std::string& text = answer(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string pretty = nlohmann::json::parse(text).dump(2);
    benchmark::DoNotOptimize(pretty);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_AnswerToPaintedTable)->Arg(100'000)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor_ReadAnswerOnly)->Arg(100'000)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnswerToPaintedJson)->Arg(100'000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor_JsonDumpOnly)->Arg(100'000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
