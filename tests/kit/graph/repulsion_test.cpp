// Large graphs: the approximated push, and the layouts that use it.
#include "kit/graph/repulsion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <unordered_map>
#include <vector>

#include "kit/graph/force_layout.h"
#include "kit/graph/live_layout.h"
#include "tests/kit/graph/layout_test_support.h"

namespace ostrel::kit {
namespace {

using testing::allFinite;
using testing::insideMargin;

// A tree over n nodes with a cross edge for every second node, as answers
// tend to be; fixed seed.
std::vector<LayoutEdge> answerLikeEdges(std::int64_t n) {
  std::mt19937 random(7);
  std::vector<LayoutEdge> edges;
  for (std::int64_t i = 1; i < n; ++i) {
    edges.push_back({std::uniform_int_distribution<std::int64_t>(0, i - 1)(random), i});
    if (i % 2 == 0) edges.push_back({i, std::uniform_int_distribution<std::int64_t>(0, i - 1)(random)});
  }
  return edges;
}

// The share of nodes whose nearest other node lies closer than `distance`,
// counted over a grid of that cell size.
double crowdedShare(const std::vector<Point>& points, double distance) {
  std::unordered_map<std::int64_t, std::vector<std::size_t>> cells;
  auto cellOf = [&](double v) { return static_cast<std::int64_t>(std::floor(v / distance)); };
  for (std::size_t i = 0; i < points.size(); ++i) {
    cells[cellOf(points[i].x) * 1000003 + cellOf(points[i].y)].push_back(i);
  }
  std::size_t crowded = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    bool near = false;
    for (std::int64_t cx = -1; cx <= 1 && !near; ++cx) {
      for (std::int64_t cy = -1; cy <= 1 && !near; ++cy) {
        auto found = cells.find((cellOf(points[i].x) + cx) * 1000003 + cellOf(points[i].y) + cy);
        if (found == cells.end()) continue;
        for (std::size_t j : found->second) {
          if (j != i && std::hypot(points[i].x - points[j].x, points[i].y - points[j].y) < distance) near = true;
        }
      }
    }
    crowded += near ? 1 : 0;
  }
  return static_cast<double>(crowded) / static_cast<double>(points.size());
}

TEST(ApproximateRepulsion, AgreesWithEveryPairWithinAFewPercent) {
  struct Case {
    std::size_t nodes;
    double floorSquared;
  };
  for (const Case& c : {Case{2, 1.0}, Case{600, 1.0}, Case{1500, 0.0001}}) {
    SCOPED_TRACE(c.nodes);
    std::mt19937 random(3);
    std::uniform_real_distribution<double> coordinate(0, 1000);
    std::vector<double> x(c.nodes), y(c.nodes), fx(c.nodes), fy(c.nodes), ex(c.nodes), ey(c.nodes);
    for (std::size_t i = 0; i < c.nodes; ++i) {
      x[i] = coordinate(random);
      y[i] = coordinate(random);
    }
    // Two nodes on one point push each other not at all.
    x[0] = x[c.nodes - 1];
    y[0] = y[c.nodes - 1];
    ApproximateRepulsion push;
    push.apply(x, y, fx, fy, 100, c.floorSquared);
    for (std::size_t i = 0; i < c.nodes; ++i) {
      for (std::size_t j = 0; j < c.nodes; ++j) {
        if (i == j) continue;
        const double dx = x[i] - x[j], dy = y[i] - y[j];
        const double scale = 100 / std::max(c.floorSquared, dx * dx + dy * dy);
        ex[i] += dx * scale;
        ey[i] += dy * scale;
      }
    }
    double error = 0, size = 0;
    for (std::size_t i = 0; i < c.nodes; ++i) {
      error += std::hypot(fx[i] - ex[i], fy[i] - ey[i]);
      size += std::hypot(ex[i], ey[i]);
    }
    EXPECT_LE(error, 0.03 * size);
    EXPECT_TRUE(std::all_of(fx.begin(), fx.end(), [](double v) { return std::isfinite(v); }));
  }
}

TEST(ApproximateRepulsion, NodesOnOnePointStayFinite) {
  std::vector<double> x(800, 5.0), y(800, 5.0), fx(800), fy(800);
  ApproximateRepulsion push;
  push.apply(x, y, fx, fy, 100, 1.0);
  for (std::size_t i = 0; i < x.size(); ++i) {
    EXPECT_EQ(fx[i], 0.0);
    EXPECT_EQ(fy[i], 0.0);
  }
}

// A large answer is laid out spread over the canvas, not piled on a point
// or a ring: few nodes lie within a fifth of the packed spacing of another.
TEST(LargeGraphLayout, ThousandsOfNodesComeOutSpread) {
  const Size canvas{1600, 1000};
  for (std::int64_t n : {std::int64_t{600}, std::int64_t{3000}}) {
    SCOPED_TRACE(n);
    const auto edges = answerLikeEdges(n);
    const std::vector<Point> points = ForceLayout::positions(n, edges, canvas);
    ASSERT_EQ(points.size(), static_cast<std::size_t>(n));
    EXPECT_TRUE(allFinite(points));
    EXPECT_TRUE(insideMargin(points, canvas, 20));
    EXPECT_LT(crowdedShare(points, ForceLayout::packedSpacing(n, canvas) / 5), 0.1);
    // The same arguments give the same positions.
    EXPECT_EQ(ForceLayout::positions(n, edges, canvas), points);
  }
  EXPECT_EQ(ForceLayout::defaultIterations(2000), 150);
  EXPECT_EQ(ForceLayout::defaultIterations(2001), 50);
}

TEST(LargeGraphLayout, LiveStepsOfThousandsOfNodesStayInside) {
  const Size canvas{1600, 1000};
  const std::int64_t n = 3000;
  const auto edges = answerLikeEdges(n);
  LiveLayout layout(ForceLayout::positions(n, edges, canvas, 0), edges, canvas);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(std::isfinite(layout.step(1.0 / 60)));
  EXPECT_TRUE(allFinite(layout.points()));
  EXPECT_TRUE(insideMargin(layout.points(), canvas, 20));
  // The ring it started from has opened up.
  EXPECT_LT(crowdedShare(layout.points(), 1.0), 0.5);
}

}  // namespace
}  // namespace ostrel::kit
