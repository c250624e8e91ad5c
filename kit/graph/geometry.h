#pragma once
// The plain records every layout, the live layout and the edge geometry share.
//
// Canvas coordinates have their origin at the top-left corner of the canvas,
// with y growing downwards. A layout edge is a pair of node indexes into a
// list of positions; the indexes are signed so that callers can hand in what
// they have and the layouts can refuse what lies outside the list.

#include <cmath>
#include <cstdint>

namespace ostrel::kit {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Vector {
  double dx = 0;
  double dy = 0;
  friend bool operator==(const Vector&, const Vector&) = default;
};

// An edge between two laid-out nodes, by their indexes. The direction does
// not change any force; an edge whose ends are equal or fall outside the
// node list is ignored by every layout.
struct LayoutEdge {
  std::int64_t from = 0;
  std::int64_t to = 0;
  friend bool operator==(const LayoutEdge&, const LayoutEdge&) = default;
};

// The canvas the force-driven layouts compute on. A view that is not laid out
// yet reports a zero (or otherwise unusable) size; every extent that is not a
// finite number of at least kMinimumCanvasExtent is raised to it, so the
// spacing stays positive and no position becomes NaN or infinite.
inline constexpr double kMinimumCanvasExtent = 1.0;

inline Size usableCanvas(Size canvas) {
  auto extent = [](double value) {
    return std::isfinite(value) && value >= kMinimumCanvasExtent ? value : kMinimumCanvasExtent;
  };
  return {extent(canvas.width), extent(canvas.height)};
}

}  // namespace ostrel::kit
