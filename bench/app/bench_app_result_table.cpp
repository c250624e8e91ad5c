// The console's result table at size: a 100,000-row answer from the
// engine's JSON text to the first painted table (read into a result table,
// put into the table view, the view painted once), beside the floor of
// reading the same text into a result table alone. The table model is lazy,
// so the figure should sit close to its floor whatever the row count.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPixmap>
#include <QTableView>

#include <fmt/format.h>

#include <memory>
#include <string>

#include "app/views/result_table_view.h"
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

BENCHMARK(BM_AnswerToPaintedTable)->Arg(100'000)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor_ReadAnswerOnly)->Arg(100'000)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
