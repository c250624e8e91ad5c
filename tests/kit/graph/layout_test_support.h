/*
 * Lets a layout test state rules, such as finite, inside the border or well apart, where exact
 * positions would be too strict.
 */
#pragma once
// Property checks shared by the layout tests.

#include <gtest/gtest.h>

#include <cmath>
#include <span>

#include "kit/graph/geometry.h"

namespace ostrel::kit::testing {

inline void expectNear(Point actual, Point expected, double tolerance = 1e-9) {
  EXPECT_NEAR(actual.x, expected.x, tolerance);
  EXPECT_NEAR(actual.y, expected.y, tolerance);
}

inline bool allFinite(std::span<const Point> points) {
  for (const Point& p : points) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
  }
  return true;
}

inline bool insideMargin(std::span<const Point> points, Size canvas, double margin) {
  // The slack of 1e-9 absorbs rounding for points clamped to the border. A NaN coordinate makes
  // these comparisons false and passes, so allFinite has to be checked too.
  for (const Point& p : points) {
    if (p.x < margin - 1e-9 || p.x > canvas.width - margin + 1e-9) return false;
    if (p.y < margin - 1e-9 || p.y > canvas.height - margin + 1e-9) return false;
  }
  return true;
}

// The smallest distance between two of the points.
inline double closestPair(std::span<const Point> points) {
  // Fewer than two points have no pair, and the result stays infinite.
  double closest = INFINITY;
  for (std::size_t i = 0; i < points.size(); ++i) {
    for (std::size_t j = i + 1; j < points.size(); ++j) {
      closest = std::min(closest, std::hypot(points[i].x - points[j].x, points[i].y - points[j].y));
    }
  }
  return closest;
}

}  // namespace ostrel::kit::testing
