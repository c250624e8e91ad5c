#pragma once
// Small graphs for the graph view tests, and a graph view on a fake engine.

#include <fmt/format.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "app/models/engine_model.h"
#include "app/platform/clock.h"
#include "app/views/graph/graph_view.h"
#include "kit/graph/graph_data.h"
#include "tests/app/app_test_support.h"

namespace ostrel::app::testing {

struct V {
  std::int64_t id;
  std::string label;
  std::string name;
};
struct E {
  std::int64_t id;
  std::string label;
  std::int64_t from;
  std::int64_t to;
};

inline kit::GraphData graphOf(const std::vector<V>& vertices, const std::vector<E>& edges = {}) {
  std::string json = "[";
  bool first = true;
  for (const auto& v : vertices) {
    json += (first ? "" : ",") + fmt::format(R"({{"id":{},"label":"{}","name":"{}"}})", v.id, v.label, v.name);
    first = false;
  }
  for (const auto& e : edges) {
    json += (first ? "" : ",") +
            fmt::format(R"({{"id":{},"label":"{}","outV":{},"inV":{},"w":"1"}})", e.id, e.label, e.from, e.to);
    first = false;
  }
  json += "]";
  return kit::GraphData::fromJson(json).value_or(kit::GraphData{});
}

// n vertices "v<i>" (ids 1..n) in a chain.
inline kit::GraphData chain(std::int64_t n, const std::string& label = "person") {
  std::vector<V> vertices;
  std::vector<E> edges;
  for (std::int64_t i = 1; i <= n; ++i) {
    vertices.push_back({i, label, "v" + std::to_string(i)});
    if (i > 1) edges.push_back({1000 + i, "knows", i - 1, i});
  }
  return graphOf(vertices, edges);
}

// An engine model over a fake engine, opened on "/data" (no server on
// launch).
struct FakeEngineOnData {
  kit::MemorySettingsStore settings;
  ManualClock clock;
  FakeOpener opener;
  std::unique_ptr<EngineModel> engine;

  FakeEngineOnData() {
    settings.setValue("serveOnLaunch", false);
    engine = std::make_unique<EngineModel>(settings, opener.opener(), clock);
    bool opened = false;
    engine->open("/data", true, [&] { opened = true; });
    EXPECT_TRUE(waitUntil([&] { return opened; }));
  }
};

// A graph view over that engine, on the database "default", laying graphs
// out on a grid; not shown.
struct GraphViewHarness : FakeEngineOnData {
  std::unique_ptr<GraphView> view;

  GraphViewHarness() {
    settings.setValue("graph.layout", std::string("grid"));
    view = std::make_unique<GraphView>(settings, engine.get());
    view->model().setDatabase("default");
  }
};

}  // namespace ostrel::app::testing
