/*
 * Checks the force-directed node placement: how spacing follows from the canvas, how positions
 * builds a layout from a start circle, and how refine moves an existing layout on. Exact numbers
 * are used where a result can be worked out by hand; finished layouts are checked for properties
 * such as finite, separated and repeatable points. Several tests compare two whole results for
 * equality, which works only because a layout depends on nothing but its arguments.
 */
#include "kit/graph/force_layout.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/kit/graph/layout_test_support.h"

namespace ostrel::kit {
namespace {

using testing::allFinite;
using testing::closestPair;
using testing::expectNear;
using testing::insideMargin;

// Links each node to the next, giving n - 1 edges; for n of 1 or less there are none, since the
// condition is i + 1 < n.
std::vector<LayoutEdge> chain(std::int64_t n) {
  std::vector<LayoutEdge> edges;
  for (std::int64_t i = 0; i + 1 < n; ++i) edges.push_back({i, i + 1});
  return edges;
}

TEST(ForceLayoutTest, Spacing) {
  // The packed spacing is 0.8 * sqrt(area / nodes), here about 247.87. With 0 as the last argument
  // the result is held to 110, with 30 the packed value comes through.
  EXPECT_DOUBLE_EQ(ForceLayout::spacing(10, {1200, 800}, 0), 110);
  EXPECT_NEAR(ForceLayout::spacing(10, {1200, 800}, 30), 0.8 * std::sqrt(96000.0), 1e-9);
  EXPECT_NEAR(ForceLayout::spacing(10, {1200, 800}, 30), 247.87, 0.01);
  // A count of 0 is treated as 1, which keeps the area from being divided by zero.
  EXPECT_DOUBLE_EQ(ForceLayout::packedSpacing(0, {100, 100}), ForceLayout::packedSpacing(1, {100, 100}));
  EXPECT_DOUBLE_EQ(ForceLayout::packedSpacing(1, {100, 100}), 80);
  // A crowded canvas gives less than 110.
  EXPECT_LT(ForceLayout::spacing(1000, {400, 400}, 0), 110);
  // A canvas not laid out yet still gives a positive spacing.
  EXPECT_GT(ForceLayout::packedSpacing(10, {0, 0}), 0);
}

TEST(ForceLayoutTest, SmallCounts) {
  const std::vector<LayoutEdge> edges = {{0, 0}, {0, 3}};
  EXPECT_TRUE(ForceLayout::positions(0, edges, {1000, 600}).empty());
  EXPECT_TRUE(ForceLayout::positions(-4, edges, {1000, 600}).empty());
  // A single node goes to the centre of the canvas whatever the iterations and spacing, and the
  // edge to the absent node 3 does no harm.
  const std::vector<Point> one = ForceLayout::positions(1, edges, {1000, 600}, 10, 500);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (Point{500, 300}));
}

TEST(ForceLayoutTest, ZeroIterationsGiveTheStartCircle) {
  const std::vector<Point> points = ForceLayout::positions(4, {}, {1000, 600}, 0);
  ASSERT_EQ(points.size(), 4u);
  // The start circle has radius 210 around the centre (500, 300). Nodes follow in quarter turns
  // from the right, and y grows downwards on the canvas, so node 1 is at the bottom.
  expectNear(points[0], {710, 300});
  expectNear(points[1], {500, 510});
  expectNear(points[2], {290, 300});
  expectNear(points[3], {500, 90});
  // Negative counts are taken as 0.
  EXPECT_EQ(ForceLayout::positions(4, {}, {1000, 600}, -5), points);
}

TEST(ForceLayoutTest, PropertiesOfFinishedLayouts) {
  struct Case {
    std::int64_t nodes;
    Size canvas;
  };
  // The cases vary node count and canvas shape; the last one is small enough for the margins to
  // matter.
  const Case kCases[] = {{2, {800, 600}}, {5, {800, 600}}, {12, {1200, 800}}, {40, {1000, 1000}}, {7, {300, 200}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.nodes);
    const std::vector<LayoutEdge> edges = chain(c.nodes);
    const std::vector<Point> points = ForceLayout::positions(c.nodes, edges, c.canvas, 50);
    ASSERT_EQ(points.size(), static_cast<std::size_t>(c.nodes));
    EXPECT_TRUE(allFinite(points));
    EXPECT_TRUE(insideMargin(points, c.canvas, 20));
    EXPECT_GT(closestPair(points), 1.0);
    // Deterministic: the same arguments give the same positions.
    EXPECT_EQ(ForceLayout::positions(c.nodes, edges, c.canvas, 50), points);
  }
}

TEST(ForceLayoutTest, NarrowCanvasPutsEveryNodeAtTheUpperBound) {
  // With a margin of 20 on a canvas 30 wide, the lower bound 20 lies above the upper bound 30 - 20
  // = 10. The upper bound is applied last, so x is 10 for each node.
  const std::vector<Point> points = ForceLayout::positions(5, {}, {30, 300}, 3);
  for (const Point& p : points) EXPECT_DOUBLE_EQ(p.x, 10);
}

TEST(ForceLayoutTest, ZeroAndUnusableCanvasesGiveFinitePoints) {
  // Zero, negative, NaN and infinite sides would otherwise spread through the forces into each
  // coordinate. Counts 1, 2 and 5 cover the lone node as well as the iterated path.
  const Size kCanvases[] = {{0, 0}, {0, 600}, {800, 0}, {-5, 100}, {NAN, 100}, {INFINITY, 100}};
  for (const Size& canvas : kCanvases) {
    for (std::int64_t n : {1, 2, 5}) {
      const std::vector<Point> points = ForceLayout::positions(n, chain(n), canvas, 20);
      EXPECT_EQ(points.size(), static_cast<std::size_t>(n));
      EXPECT_TRUE(allFinite(points)) << canvas.width << "x" << canvas.height << " n=" << n;
      // The points from the unusable canvas go straight into refine with the same canvas, so both
      // entry points have to cope with it.
      const std::vector<Point> refined = ForceLayout::refine(points, {0}, chain(n), canvas, 10);
      EXPECT_TRUE(allFinite(refined));
    }
  }
  // A spacing that is zero or not finite falls back to the default.
  for (double spacing : {0.0, -1.0, std::nan(""), HUGE_VAL}) {
    EXPECT_TRUE(allFinite(ForceLayout::positions(4, chain(4), {400, 400}, 20, spacing)));
    // Exact equality shows that the fallback is the very spacing used when the argument is left
    // out, not just some finite one.
    EXPECT_EQ(ForceLayout::positions(4, chain(4), {400, 400}, 20, spacing),
              ForceLayout::positions(4, chain(4), {400, 400}, 20));
  }
}

TEST(ForceLayoutTest, DefaultIterationCount) {
  // The count drops from 300 to 150 between 200 and 201 nodes, which limits the work on larger
  // graphs.
  EXPECT_EQ(ForceLayout::defaultIterations(200), 300);
  EXPECT_EQ(ForceLayout::defaultIterations(201), 150);
  EXPECT_EQ(ForceLayout::positions(6, chain(6), {500, 500}), ForceLayout::positions(6, chain(6), {500, 500}, 300));
}

TEST(ForceLayoutTest, InvalidEdgesAreIgnoredAndCopiesPullTwice) {
  const std::vector<LayoutEdge> one = {{0, 1}};
  // With three nodes, only the first edge is usable: the others are a loop or name an index
  // outside 0 to 2.
  const std::vector<LayoutEdge> noisy = {{0, 1}, {2, 2}, {0, 3}, {-1, 0}, {1, 7}};
  EXPECT_EQ(ForceLayout::positions(3, noisy, {600, 600}, 30), ForceLayout::positions(3, one, {600, 600}, 30));
  // A reversed copy is not merged with the first edge but adds its own pull, which already shows
  // after one iteration.
  const std::vector<LayoutEdge> twice = {{0, 1}, {1, 0}};
  const auto single = ForceLayout::positions(3, one, {600, 600}, 1);
  const auto doubled = ForceLayout::positions(3, twice, {600, 600}, 1);
  EXPECT_NE(single, doubled);
}

TEST(ForceLayoutTest, EdgesPullTheirEndsCloser) {
  // Two edges of a four-node graph: their ends end up closer than the others.
  const std::vector<LayoutEdge> edges = {{0, 1}, {2, 3}};
  const std::vector<Point> points = ForceLayout::positions(4, edges, {1000, 1000}, 300, 100);
  auto distance = [&](int a, int b) { return std::hypot(points[a].x - points[b].x, points[a].y - points[b].y); };
  EXPECT_LT(distance(0, 1), distance(0, 2));
  EXPECT_LT(distance(2, 3), distance(1, 3));
}

TEST(ForceLayoutTest, RefineSmallInputsAndZeroIterations) {
  const std::vector<Point> one = {{5, 5}};
  EXPECT_EQ(ForceLayout::refine(one, {}, {}, {100, 100}, 10), one);
  const std::vector<Point> two = {{5, 5}, {6, 6}};
  const std::vector<LayoutEdge> edge = {{0, 1}};
  // No iterations means the points come back untouched, even though (5, 5) is closer to the border
  // than the margin positions keeps.
  EXPECT_EQ(ForceLayout::refine(two, {}, edge, {100, 100}, 0), two);
  EXPECT_TRUE(ForceLayout::refine({}, {}, {}, {100, 100}, 10).empty());
}

TEST(ForceLayoutTest, RefineKeepsAnchoredNodesNearAndNeverClamps) {
  // Two anchored nodes 400 apart (spacing 250) and a new node far outside
  // the canvas.
  const std::vector<Point> start = {{100, 100}, {500, 100}, {-3000, -3000}};
  const std::vector<LayoutEdge> edges = {{0, 1}, {1, 2}};
  // Index 99 names no node and is ignored, as the comparison without it at the end shows.
  const std::vector<Point> refined = ForceLayout::refine(start, {0, 1, 99}, edges, {600, 600}, 20);
  ASSERT_EQ(refined.size(), 3u);
  EXPECT_TRUE(allFinite(refined));
  // An anchor is held near its place, not fixed: it may drift, but by less than 20.
  EXPECT_LT(std::hypot(refined[0].x - 100, refined[0].y - 100), 20);
  EXPECT_LT(refined[2].x, 0);  // no margin clamp
  EXPECT_EQ(ForceLayout::refine(start, {0, 1}, edges, {600, 600}, 20), refined);
}

TEST(ForceLayoutTest, RefineSpacingFollowsAnchoredEdges) {
  // A free node between two anchored ones settles at a distance that grows
  // with the spacing the anchored edge gives.
  auto settledDistance = [](double anchoredLength) {
    // Nodes 0 and 1 are anchored, so their distance sets the spacing. Node 2 starts one unit from
    // node 0, because two points at the same place have no direction to push along.
    const std::vector<Point> start = {{0, 0}, {anchoredLength, 0}, {0, 1}};
    const std::vector<LayoutEdge> edges = {{0, 1}, {0, 2}};
    const std::vector<Point> refined = ForceLayout::refine(start, {0, 1}, edges, {3000, 3000}, 400);
    return std::hypot(refined[2].x - refined[0].x, refined[2].y - refined[0].y);
  };
  const double short30 = settledDistance(30);   // spacing 40
  const double long400 = settledDistance(400);  // spacing 250
  // Only the order of the two distances is checked, as the exact resting place depends on the
  // balance of forces.
  EXPECT_LT(short30, long400);
}

}  // namespace
}  // namespace ostrel::kit
