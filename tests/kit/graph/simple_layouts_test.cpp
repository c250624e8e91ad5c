/*
 * Checks the placements that are computed directly from the node count, the canvas and, for the
 * tree, the edges. Expected points are worked out by hand for small cases, with y growing
 * downwards. The later tests go through layoutPositions, which picks the layout by kind, and
 * compare it with calling the layout itself. The last one runs each kind on the same graph and
 * asks only for general properties.
 */
#include "kit/graph/simple_layouts.h"

#include <gtest/gtest.h>

#include <numbers>
#include <vector>

#include "kit/graph/force_layout.h"
#include "tests/kit/graph/layout_test_support.h"

namespace ostrel::kit {
namespace {

using testing::allFinite;
using testing::closestPair;
using testing::expectNear;

TEST(SimpleLayoutsTest, Circle) {
  EXPECT_TRUE(SimpleLayouts::circle(0, {1000, 600}).empty());
  EXPECT_EQ(SimpleLayouts::circle(1, {1000, 600}), (std::vector<Point>{{500, 300}}));
  const std::vector<Point> points = SimpleLayouts::circle(4, {1000, 600});
  ASSERT_EQ(points.size(), 4u);
  // The radius is 0.4 of the shorter side, 0.4 * 600 = 240, around (500, 300). The first node sits
  // at the top, 300 - 240 = 60, and the others follow clockwise.
  expectNear(points[0], {500, 60});
  expectNear(points[1], {740, 300});
  expectNear(points[2], {500, 540});
  expectNear(points[3], {260, 300});
}

TEST(SimpleLayoutsTest, Grid) {
  struct Case {
    std::int64_t count;
    Size canvas;
    std::vector<std::pair<std::size_t, Point>> expected;
  };
  // The column count is sqrt(count * width / height), rounded up, and a node sits in the middle of
  // its cell. Ten nodes on 800 x 600 give sqrt(13.3) = 3.65, so 4 columns and 3 rows of 200 x 200
  // cells; node 9 is in row 2, column 1, at (300, 500). The height counts as at least 1 in that
  // division.
  const Case kCases[] = {
      {10, {800, 600}, {{0, {100, 100}}, {4, {100, 300}}, {9, {300, 500}}}},
      {1, {1000, 600}, {{0, {250, 300}}}},
      {1, {600, 1000}, {{0, {300, 500}}}},
      {2, {1000, 100}, {{0, {100, 50}}, {1, {300, 50}}}},
      // Lower than 1: the width is divided by 1 (sqrt(4 * 3) rounds up to 4 columns).
      {3, {4, 0.5}, {{0, {0.5, 0.25}}, {2, {2.5, 0.25}}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.count);
    const std::vector<Point> points = SimpleLayouts::grid(c.count, c.canvas);
    ASSERT_EQ(points.size(), static_cast<std::size_t>(c.count));
    for (const auto& [index, point] : c.expected) expectNear(points[index], point);
  }
  EXPECT_TRUE(SimpleLayouts::grid(0, {100, 100}).empty());
}

TEST(SimpleLayoutsTest, Tree) {
  struct Case {
    std::string_view name;
    std::int64_t nodes;
    std::vector<LayoutEdge> edges;
    std::vector<Point> expected;
  };
  // Levels share the height evenly and the nodes of a level share the width, each in the middle of
  // its part. With two levels on 300 the rows are at 75 and 225; two nodes in a row stand at 75
  // and 225, a single one at 150. Self loops and edges to nodes that do not exist are ignored, as
  // the lone node case shows.
  const Case kCases[] = {
      {"chain", 3, {{0, 1}, {1, 2}}, {{150, 50}, {150, 150}, {150, 250}}},
      {"cycle", 3, {{0, 1}, {1, 2}, {2, 0}}, {{150, 50}, {150, 150}, {150, 250}}},
      {"two roots", 3, {{0, 2}, {1, 2}}, {{75, 75}, {225, 75}, {150, 225}}},
      {"lone node", 2, {{0, 0}, {0, 5}}, {{75, 150}, {225, 150}}},
      // Node 0 is a root; 1 <-> 2 <-> 3 is reachable only from cycles and node
      // 2 has the highest degree (four edges), so it roots the second walk.
      {"cycle after root", 4, {{1, 2}, {2, 1}, {2, 3}, {3, 2}}, {{75, 75}, {75, 225}, {225, 75}, {225, 225}}},
      // Equal degrees: the lowest index roots.
      {"tie", 3, {{1, 2}, {2, 1}}, {{75, 75}, {225, 75}, {150, 225}}},
      // Shortest directed distance: 0 -> 1 -> 2 and 0 -> 2 put 2 on level 1.
      {"shortest level", 3, {{0, 1}, {1, 2}, {0, 2}}, {{150, 75}, {75, 225}, {225, 225}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<Point> points = SimpleLayouts::tree(c.nodes, c.edges, {300, 300});
    ASSERT_EQ(points.size(), c.expected.size());
    for (std::size_t i = 0; i < points.size(); ++i) expectNear(points[i], c.expected[i]);
  }
  EXPECT_TRUE(SimpleLayouts::tree(0, {}, {300, 300}).empty());
}

TEST(SimpleLayoutsTest, Ring) {
  EXPECT_TRUE(SimpleLayouts::ring({0, 0}, 0, 100, {}).empty());
  const std::vector<Point> plain = SimpleLayouts::ring({0, 0}, 4, 100, {});
  // The first slot is straight above the centre.
  expectNear(plain[0], {0, -100});
  const std::vector<Point> nearCentre = {{0.5, 0.5}, {0, 0}};
  // Points at or right beside the centre do not turn the ring.
  EXPECT_EQ(SimpleLayouts::ring({0, 0}, 4, 100, nearCentre), plain);

  const std::vector<Point> obstacle = {{0, -100}};
  const std::vector<Point> turned = SimpleLayouts::ring({0, 0}, 4, 100, obstacle);
  const double angle = -std::numbers::pi / 2 + std::numbers::pi / 4;  // turned by 45 degrees
  // Four slots lie 90 degrees apart, so half a slot takes the ring furthest from the obstacle on
  // its first slot.
  expectNear(turned[0], {100 * std::cos(angle), 100 * std::sin(angle)});
  // The chord over 45 degrees is 2 * 100 * sin(22.5 degrees) = 76.5.
  EXPECT_NEAR(std::hypot(turned[0].x, turned[0].y + 100), 76.5, 0.1);
}

TEST(SimpleLayoutsTest, Kinds) {
  for (GraphLayoutKind kind : kAllGraphLayoutKinds) {
    EXPECT_EQ(graphLayoutKindFromRawValue(rawValue(kind)), kind);
  }
  EXPECT_EQ(rawValue(GraphLayoutKind::circular), "circular");
  EXPECT_EQ(title(GraphLayoutKind::force), "Force Directed");
  EXPECT_EQ(title(GraphLayoutKind::tree), "Tree");
  // Raw values are case-sensitive and differ from the titles shown for them.
  EXPECT_EQ(graphLayoutKindFromRawValue("Force"), std::nullopt);
  EXPECT_EQ(graphLayoutKindFromRawValue("force"), GraphLayoutKind::force);

  const std::vector<LayoutEdge> edges = {{0, 1}, {1, 2}};
  // The spacing of 300 has no effect on a grid; only the force layout below is compared with a
  // spacing passed on.
  EXPECT_EQ(layoutPositions(GraphLayoutKind::grid, 5, edges, {800, 600}, 300), SimpleLayouts::grid(5, {800, 600}));
  EXPECT_EQ(layoutPositions(GraphLayoutKind::circular, 5, edges, {800, 600}), SimpleLayouts::circle(5, {800, 600}));
  EXPECT_EQ(layoutPositions(GraphLayoutKind::tree, 5, edges, {800, 600}), SimpleLayouts::tree(5, edges, {800, 600}));
  EXPECT_EQ(layoutPositions(GraphLayoutKind::force, 5, edges, {800, 600}, 90),
            ForceLayout::positions(5, edges, {800, 600}, std::nullopt, 90));
}

TEST(SimpleLayoutsTest, EveryKindGivesFiniteDistinctPoints) {
  // Nodes 0 to 3 form a cycle without a natural root, 4 and 5 are a separate pair, and 6 and 7
  // have no edges.
  const std::vector<LayoutEdge> edges = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}};
  for (GraphLayoutKind kind : kAllGraphLayoutKinds) {
    SCOPED_TRACE(rawValue(kind));
    const std::vector<Point> points = layoutPositions(kind, 8, edges, {900, 700});
    EXPECT_TRUE(allFinite(points));
    EXPECT_GT(closestPair(points), 1.0);
    // A canvas without area leaves no room to keep nodes apart, so only finite coordinates are
    // required here.
    for (const Size& canvas : {Size{0, 0}, Size{0, 500}, Size{std::nan(""), 10}}) {
      EXPECT_TRUE(allFinite(layoutPositions(kind, 8, edges, canvas)));
    }
  }
}

}  // namespace
}  // namespace ostrel::kit
