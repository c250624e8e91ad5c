/*
 * Drives the animated layout frame by frame and checks its state after the steps. A step moves the
 * nodes, keeps them inside the margin, limits and damps their velocities and returns the mean
 * squared speed. Repeated steps bring the layout to rest, unless a node is held. Held and anchored
 * nodes keep their place, and the tests change both sets between runs of steps.
 */
#include "kit/graph/live_layout.h"

#include <gtest/gtest.h>

#include <vector>

#include "kit/graph/force_layout.h"
#include "tests/kit/graph/layout_test_support.h"

namespace ostrel::kit {
namespace {

using testing::allFinite;
using testing::insideMargin;

TEST(LiveLayoutTest, OneNodeRestsAtOnce) {
  LiveLayout layout({{50, 50}}, {}, {400, 400});
  // A new layout does not count as resting, even with a single node; it takes one step to find
  // that nothing moves.
  EXPECT_FALSE(layout.isResting());
  EXPECT_EQ(layout.step(1.0 / 60), 0);
  EXPECT_TRUE(layout.isResting());
  EXPECT_EQ(layout.points()[0], (Point{50, 50}));
}

TEST(LiveLayoutTest, CreationDropsInvalidEdgesAndAnchors) {
  const std::vector<LayoutEdge> edges = {{0, 0}, {0, 5}, {-1, 2}, {1, 2}};
  LiveLayout layout({{10, 10}, {20, 20}, {30, 30}}, edges, {400, 400}, std::nullopt, {1, 3, -1});
  // With three nodes the valid indices are 0 to 2. The self loop {0, 0} and the edges naming 5 or
  // -1 go, as do the anchors 3 and -1.
  EXPECT_EQ(layout.edges(), (std::vector<LayoutEdge>{{1, 2}}));
  EXPECT_EQ(layout.anchored(), (std::set<std::int64_t>{1}));
  EXPECT_TRUE(layout.held().empty());
  EXPECT_EQ(layout.center(), (Point{200, 200}));
  EXPECT_EQ(layout.bounds(), (Size{400, 400}));
  for (const Vector& v : layout.velocity()) EXPECT_EQ(v, Vector{});
}

TEST(LiveLayoutTest, Spacing) {
  std::vector<Point> hundred(100, Point{600, 400});
  // Each of the 100 nodes has 1200 * 800 / 100 = 9600 units of area, and the spacing is 0.8 of the
  // side of such a square.
  EXPECT_NEAR(LiveLayout(hundred, {}, {1200, 800}).spacing(), 0.8 * std::sqrt(9600.0), 1e-9);
  EXPECT_NEAR(LiveLayout(hundred, {}, {1200, 800}).spacing(), 78.38, 0.01);
  EXPECT_EQ(LiveLayout(hundred, {}, {1200, 800}, 300).spacing(), 300);
  // A requested spacing of 0 counts as none given.
  EXPECT_EQ(LiveLayout(hundred, {}, {1200, 800}, 0.0).spacing(), LiveLayout(hundred, {}, {1200, 800}).spacing());
  // The centre pull of the force layout.
  const double k = 300, packed = 0.8 * std::sqrt(9600.0), reach = 0.45 * 800;
  // Here the second term wins: 0.006 * 90,000 / 78.38 is about 6.9, while 100 * 90,000 / 360^2 is
  // about 69.4.
  EXPECT_DOUBLE_EQ(LiveLayout(hundred, {}, {1200, 800}, 300).pull(),
                   std::max(0.006 * k * k / packed, 100 * k * k / (reach * reach)));
}

TEST(LiveLayoutTest, MarginStopsOnlyTheAxisThatHitIt) {
  // Node 0 sits near the left border and is pushed left by node 1 right
  // beside it; it stops at x = 20 and keeps moving vertically.
  LiveLayout layout({{21, 200}, {22, 201}}, {}, {400, 400}, 100);
  layout.step(1.0 / 60);
  EXPECT_EQ(layout.points()[0].x, 20);
  EXPECT_EQ(layout.velocity()[0].dx, 0);
  EXPECT_NE(layout.velocity()[0].dy, 0);
}

TEST(LiveLayoutTest, SpeedIsLimited) {
  // Two nodes 1 apart push each other with k^2 = 10,000: far above the
  // limit of 6 k = 600, which keeps the direction.
  LiveLayout layout({{200, 200}, {201, 200}}, {}, {400, 400}, 100);
  const double meanSquared = layout.step(1.0 / 60);
  // Without the limit the speed would be about 10 * 10,000 / 60 * 0.86 = 1433.
  EXPECT_NEAR(layout.velocity()[0].dx, -600, 1e-9);
  EXPECT_EQ(layout.velocity()[0].dy, 0);
  EXPECT_NEAR(layout.velocity()[1].dx, 600, 1e-9);
  // Both nodes move at 600, so the mean is 600^2.
  EXPECT_NEAR(meanSquared, 360000, 1e-6);
}

TEST(LiveLayoutTest, DampingFollowsTheFrameTime) {
  // From rest v = 10 F dt q with q = 0.86^(60 dt).
  const std::vector<LayoutEdge> edge = {{0, 1}};
  LiveLayout layout({{100, 200}, {300, 200}}, edge, {400, 400}, 100);
  layout.step(1.0 / 60);
  const Vector first = layout.velocity()[0];
  LiveLayout twice({{100, 200}, {300, 200}}, edge, {400, 400}, 100);
  twice.step(1.0 / 30);
  // Doubling dt doubles the impulse and squares q (0.86 to 0.7396).
  EXPECT_NEAR(twice.velocity()[0].dx, first.dx * 2 * 0.86, 1e-9);
}

TEST(LiveLayoutTest, HoldPinReleaseAndAnchor) {
  const std::vector<LayoutEdge> edge = {{0, 1}};
  LiveLayout layout({{100, 100}, {200, 100}, {300, 100}, {100, 300}}, edge, {400, 400});
  layout.hold({{0, {50, 50}}, {1, {60, 60}}, {9, {1, 1}}});
  EXPECT_EQ(layout.held(), (std::set<std::int64_t>{0, 1}));
  EXPECT_EQ(layout.points()[0], (Point{50, 50}));
  layout.pin(2, {70, 70});
  // Pinning replaces the held set: nodes 0 and 1 are let go. The earlier hold had skipped index 9,
  // which is no node.
  EXPECT_EQ(layout.held(), (std::set<std::int64_t>{2}));
  EXPECT_EQ(layout.points()[2], (Point{70, 70}));

  // While held, nothing rests, and the held node stays.
  for (int i = 0; i < 400; ++i) layout.step(1.0 / 60);
  EXPECT_FALSE(layout.isResting());
  EXPECT_EQ(layout.points()[2], (Point{70, 70}));

  layout.release();
  EXPECT_TRUE(layout.held().empty());
  layout.anchor({3, 4, -1});
  EXPECT_EQ(layout.anchored(), (std::set<std::int64_t>{3}));
  // Read only now, because node 3 was free to move during the 400 steps above.
  const Point anchoredAt = layout.points()[3];
  for (int i = 0; i < 400 && !layout.isResting(); ++i) layout.step(1.0 / 60);
  EXPECT_EQ(layout.points()[3], anchoredAt);
}

TEST(LiveLayoutTest, SettlesToRestWithZeroVelocities) {
  const std::int64_t n = 30;
  std::vector<LayoutEdge> edges;
  // Node i hangs below node i / 2, as in 0-1, 1-2, 1-3, 2-4, which makes a connected tree.
  for (std::int64_t i = 1; i < n; ++i) edges.push_back({i / 2, i});
  const Size canvas{900, 700};
  LiveLayout layout(ForceLayout::positions(n, edges, canvas, 0), edges, canvas);
  int steps = 0;
  // The cap turns a layout that does not settle into a failed assertion below instead of an
  // endless loop.
  while (!layout.isResting() && steps < 5000) {
    layout.step(1.0 / 60);
    ++steps;
  }
  ASSERT_TRUE(layout.isResting());
  for (const Vector& v : layout.velocity()) EXPECT_EQ(v, Vector{});
  EXPECT_TRUE(allFinite(layout.points()));
  EXPECT_TRUE(insideMargin(layout.points(), canvas, 20));
  // From rest a further step starts from zero velocity.
  LiveLayout again = layout;
  again.step(1.0 / 60);
  EXPECT_TRUE(allFinite(again.points()));
}

TEST(LiveLayoutTest, ZeroCanvasAndBadTimeStepsStayFinite) {
  for (const Size& canvas : {Size{0, 0}, Size{0, 300}, Size{std::nan(""), 300}}) {
    const std::vector<LayoutEdge> edge = {{0, 1}};
    // Nodes 0 and 1 share a point and an edge, so their distance is zero. One layout goes through
    // all the time steps, so a NaN left by one of them would show up in the next.
    LiveLayout layout({{0, 0}, {0, 0}, {5, 5}}, edge, canvas);
    for (double dt : {1.0 / 60, -1.0, std::nan(""), HUGE_VAL, 0.0}) {
      const double meanSquared = layout.step(dt);
      EXPECT_TRUE(std::isfinite(meanSquared));
      EXPECT_TRUE(allFinite(layout.points()));
    }
  }
}

}  // namespace
}  // namespace ostrel::kit
