/*
 * Checks the curves that EdgeGeometry::curves computes against points worked out by hand on small
 * node layouts. The calls pass edges as pairs of node indices, the node positions, a node radius
 * and a spread distance, and the results come back one per edge in input order. The tests move
 * from a single straight edge through fans and loops to input that has no usable direction or
 * node.
 */
#include "kit/graph/edge_geometry.h"

#include <gtest/gtest.h>

#include <numbers>
#include <vector>

#include "tests/kit/graph/layout_test_support.h"

namespace ostrel::kit {
namespace {

using testing::expectNear;

const std::vector<Point> kTwoNodes = {{0, 0}, {100, 0}};

TEST(EdgeGeometryTest, LoneEdgeIsStraight) {
  const std::vector<LayoutEdge> edges = {{0, 1}};
  const std::vector<EdgeCurve> curves = EdgeGeometry::curves(edges, kTwoNodes, 10, 20);
  ASSERT_EQ(curves.size(), 1u);
  // With nothing to avoid, the control point is the midpoint of the nodes; start and end are
  // pulled in by the radius 10, giving x = 10 and x = 90.
  expectNear(curves[0].control, {50, 0});
  expectNear(curves[0].start, {10, 0});
  expectNear(curves[0].end, {90, 0});
  expectNear(curves[0].labelPoint, {50, 0});
  EXPECT_DOUBLE_EQ(curves[0].labelAngle, 0);
  EXPECT_DOUBLE_EQ(curves[0].arrowAngle, 0);
}

TEST(EdgeGeometryTest, OppositeEdgesShareAGroup) {
  const std::vector<LayoutEdge> edges = {{0, 1}, {1, 0}};
  const std::vector<EdgeCurve> curves = EdgeGeometry::curves(edges, kTwoNodes, 10, 20);
  ASSERT_EQ(curves.size(), 2u);
  // Two edges between the same nodes sit 20 to either side of the line. The side is taken from a
  // direction the group shares, so the reversed edge does not land on top of the first.
  expectNear(curves[0].control, {50, -20});
  expectNear(curves[1].control, {50, 20});
  EXPECT_LT(curves[0].labelPoint.y, 0);
  EXPECT_GT(curves[1].labelPoint.y, 0);
  // The second runs right to left: atan2 gives pi, folded to 0.
  EXPECT_NEAR(curves[1].labelAngle, 0, 1e-12);
  EXPECT_GT(curves[1].start.x, curves[1].end.x);
  // Every end lies on its node's circle.
  for (const EdgeCurve& curve : curves) {
    const Point& from = curve.start.x < 50 ? kTwoNodes[0] : kTwoNodes[1];
    EXPECT_NEAR(std::hypot(curve.start.x - from.x, curve.start.y - from.y), 10, 1e-9);
  }
}

TEST(EdgeGeometryTest, ThreeParallelEdgesFanOut) {
  // The fan steps by twice the spread, 40, and is centred on the line. The loop at node 1 must not
  // count: a group of four would sit at -60, -20, 20 and 60.
  const std::vector<LayoutEdge> edges = {{0, 1}, {0, 1}, {0, 1}, {1, 1}};
  const std::vector<EdgeCurve> curves = EdgeGeometry::curves(edges, kTwoNodes, 10, 20);
  expectNear(curves[0].control, {50, -40});
  expectNear(curves[1].control, {50, 0});
  expectNear(curves[2].control, {50, 40});
  EXPECT_DOUBLE_EQ(curves[1].start.y, 0);  // the middle one is straight
}

TEST(EdgeGeometryTest, Loops) {
  const std::vector<Point> positions = {{0, 0}, {200, 200}};
  const std::vector<LayoutEdge> edges = {{1, 1}, {0, 1}, {1, 1}};
  const std::vector<EdgeCurve> curves = EdgeGeometry::curves(edges, positions, 10, 20);
  // Loops on one node stack upwards, the second 20 above the first, and the ordinary edge listed
  // between them does not use up a place.
  expectNear(curves[0].control, {200, 140});
  expectNear(curves[2].control, {200, 120});
  // A loop leaves and enters the circle 0.45 radians to either side of straight up, so this start
  // is near (195.65, 191.00).
  expectNear(curves[0].start, {200 - 10 * std::sin(0.45), 200 - 10 * std::cos(0.45)});
  expectNear(curves[0].end, {200 + 10 * std::sin(0.45), 200 - 10 * std::cos(0.45)});
  EXPECT_EQ(curves[0].labelAngle, 0);
  EXPECT_EQ(curves[2].labelAngle, 0);
  // The label sits at the middle of the quadratic curve, where the weights of start, control and
  // end are 0.25, 0.5 and 0.25.
  expectNear(curves[0].labelPoint, {0.25 * curves[0].start.x + 0.5 * 200 + 0.25 * curves[0].end.x,
                                    0.25 * curves[0].start.y + 0.5 * 140 + 0.25 * curves[0].end.y});
  EXPECT_DOUBLE_EQ(curves[0].arrowAngle,
                   std::atan2(curves[0].end.y - curves[0].control.y, curves[0].end.x - curves[0].control.x));
  // The edge 0 -> 1 is alone in its group: straight.
  EXPECT_NEAR(curves[1].control.x, 100, 1e-9);
}

TEST(EdgeGeometryTest, LabelsNeverReadUpsideDown) {
  const std::vector<Point> positions = {{100, 100}, {0, 0}, {0, 200}, {200, 0}};
  // Edge 0 -> 1 points up and left at -3/4 pi, which has to be turned by half a circle to pi/4 to
  // stay readable.
  const std::vector<LayoutEdge> edges = {{0, 1}, {0, 2}, {1, 0}, {0, 3}, {3, 0}};
  for (const EdgeCurve& curve : EdgeGeometry::curves(edges, positions, 5, 20)) {
    EXPECT_LE(curve.labelAngle, std::numbers::pi / 2);
    EXPECT_GE(curve.labelAngle, -std::numbers::pi / 2);
  }
}

TEST(EdgeGeometryTest, CoincidentNodesDegenerateToTheirPoint) {
  const std::vector<Point> positions = {{30, 40}, {30, 40}};
  const std::vector<LayoutEdge> edges = {{0, 1}, {1, 0}};
  // Nodes at the same place give no direction to offset along, so radius and spread are both
  // dropped instead of dividing by a zero length.
  for (const EdgeCurve& curve : EdgeGeometry::curves(edges, positions, 10, 20)) {
    EXPECT_EQ(curve.start, (Point{30, 40}));
    EXPECT_EQ(curve.control, (Point{30, 40}));
    EXPECT_EQ(curve.end, (Point{30, 40}));
  }
}

TEST(EdgeGeometryTest, EdgesOutsideThePositionsGiveDegenerateCurves) {
  const std::vector<LayoutEdge> edges = {{0, 5}, {-1, 0}, {0, 1}, {7, 7}};
  const std::vector<EdgeCurve> curves = EdgeGeometry::curves(edges, kTwoNodes, 10, 20);
  // Unusable edges keep their place in the result, so an index into the edges still fits the
  // curves.
  ASSERT_EQ(curves.size(), 4u);
  EXPECT_EQ(curves[0], EdgeCurve{});
  EXPECT_EQ(curves[1], EdgeCurve{});
  EXPECT_EQ(curves[3], EdgeCurve{});
  // The valid edge is alone in its group.
  expectNear(curves[2].control, {50, 0});
  EXPECT_TRUE(EdgeGeometry::curves(edges, {}, 10, 20).size() == 4u);
}

}  // namespace
}  // namespace ostrel::kit
