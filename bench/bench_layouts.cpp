// The graph view's hot paths: a full force layout and one live-layout tick
// (the view ticks once a frame, so a tick at 300 vertices must stay well
// under 2 ms to keep 60 frames a second), for 300, 1,000, 5,000 and 10,000
// vertices (a full layout of 10,000 is the view's first frame and must
// take well under 1 s; a tick of 10,000 must stay under 16 ms); and GraphData read from a 10,000-element engine answer. Floors
// beside them: one bare pass over the vertex pairs (the least a force
// iteration or tick can cost), a memcpy of the positions, and nlohmann-json
// parsing the same answer alone.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kit/graph/force_layout.h"
#include "kit/graph/graph_data.h"
#include "kit/graph/live_layout.h"
#include "kit/graph/result_table.h"

namespace {

using namespace ostrel::kit;

constexpr Size kCanvas{1600, 1000};

// A sparse graph like a query answer: a spanning tree plus a few cross
// edges, about 1.5 edges per vertex.
std::vector<LayoutEdge> graphEdges(std::int64_t n) {
  std::vector<LayoutEdge> edges;
  for (std::int64_t i = 1; i < n; ++i) edges.push_back({(i - 1) / 3, i});
  for (std::int64_t i = 0; i + 7 < n; i += 2) edges.push_back({i, i + 7});
  return edges;
}

void BM_ForceLayout(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const std::vector<LayoutEdge> edges = graphEdges(n);
  for (auto _ : state) {
    std::vector<Point> points = ForceLayout::positions(n, edges, kCanvas);
    benchmark::DoNotOptimize(points.data());
  }
  state.counters["iterations_per_layout"] = ForceLayout::defaultIterations(n);
}
BENCHMARK(BM_ForceLayout)->Arg(300)->Arg(1000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_LiveLayoutTick(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const std::vector<LayoutEdge> edges = graphEdges(n);
  LiveLayout start(ForceLayout::positions(n, edges, kCanvas, 0), edges, kCanvas);
  LiveLayout layout = start;
  int ticks = 0;
  for (auto _ : state) {
    // Keep it moving: restart from the start circle every 120 ticks.
    if (++ticks == 120) {
      state.PauseTiming();
      layout = start;
      ticks = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(layout.step(1.0 / 60));
  }
}
BENCHMARK(BM_LiveLayoutTick)->Arg(300)->Arg(1000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Floor: one pass over all pairs computing the inverse squared distance
// that the push needs, accumulating nothing per node.
void BM_PairPassFloor(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<Point> points = ForceLayout::positions(state.range(0), {}, kCanvas, 0);
  std::vector<double> x(n), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = points[i].x;
    y[i] = points[i].y;
  }
  for (auto _ : state) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        const double dx = x[i] - x[j], dy = y[i] - y[j];
        sum += 1 / std::max(1.0, dx * dx + dy * dy);
      }
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_PairPassFloor)->Arg(300)->Arg(1000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Floor: copying the positions the view reads each frame.
void BM_PositionsMemcpyFloor(benchmark::State& state) {
  const std::vector<Point> points = ForceLayout::positions(state.range(0), {}, kCanvas, 0);
  std::vector<Point> copy(points.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), points.data(), points.size() * sizeof(Point));
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PositionsMemcpyFloor)->Arg(300)->Arg(1000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// An engine answer of 10,000 elements as the engine writes them: 5,000
// vertices with three properties and 5,000 edges between them.
std::string engineAnswer() {
  constexpr int kVertices = 5000;
  std::string json = "[";
  for (int i = 0; i < kVertices; ++i) {
    if (i != 0) json += ',';
    json += R"({"id":)" + std::to_string(i) + R"(,"label":"person","properties":{"name":"person number )" +
            std::to_string(i) + R"(","age":)" + std::to_string(20 + i % 50) + R"(,"score":)" +
            std::to_string(i % 7) + ".25}}";
  }
  for (int i = 0; i < kVertices; ++i) {
    json += R"(,{"id":)" + std::to_string(100000 + i) + R"(,"label":"knows","inV":)" +
            std::to_string((i * 7 + 1) % kVertices) + R"(,"outV":)" + std::to_string(i) + "}";
  }
  json += "]";
  return json;
}

void BM_GraphDataFromAnswer(benchmark::State& state) {
  const std::string json = engineAnswer();
  for (auto _ : state) {
    std::optional<GraphData> graph = GraphData::fromJson(json);
    if (!graph || graph->nodes().size() != 5000 || graph->edges().size() != 5000) state.SkipWithError("bad graph");
    benchmark::DoNotOptimize(graph);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_GraphDataFromAnswer)->Unit(benchmark::kMillisecond);

void BM_ResultTableFromAnswer(benchmark::State& state) {
  const std::string json = engineAnswer();
  for (auto _ : state) {
    std::optional<ResultTable> table = ResultTable::fromJson(json);
    benchmark::DoNotOptimize(table);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ResultTableFromAnswer)->Unit(benchmark::kMillisecond);

// Floor: nlohmann-json parsing the same answer, building nothing from it.
void BM_JsonParseFloor(benchmark::State& state) {
  const std::string json = engineAnswer();
  for (auto _ : state) {
    nlohmann::json value = nlohmann::json::parse(json);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_JsonParseFloor)->Unit(benchmark::kMillisecond);

}  // namespace
