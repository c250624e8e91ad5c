#pragma once
// Drawable edges: one quadratic Bézier curve per edge, cut back to the node
// circles, fanned apart when several edges join the same two nodes, and a
// loop above the node for an edge from a node to itself; plus the user's
// choice of which edges show their labels. Pure functions, safe on any
// thread.

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kit/graph/geometry.h"

namespace ostrel::kit {

class GraphData;

// Angles are radians in -pi .. pi as atan2(dy, dx) gives them in canvas
// coordinates (y down).
struct EdgeCurve {
  Point start;         // on the circle around the `from` node
  Point control;       // the Bézier control point
  Point end;           // on the circle around the `to` node; the arrowhead
  Point labelPoint;    // the curve at parameter 0.5
  double labelAngle = 0;  // along the chord, folded into -pi/2 .. pi/2
  double arrowAngle = 0;  // the curve's direction at its end
  friend bool operator==(const EdgeCurve&, const EdgeCurve&) = default;
};

class EdgeGeometry {
 public:
  EdgeGeometry() = delete;

  // One curve per edge, in edge order. Edges between the same two nodes (in
  // either direction) take offsets spacing apart, symmetric about the
  // straight line; loops on one node rise 2 * nodeRadius apart. An edge
  // whose ends are not indexes into `positions` gets the degenerate curve
  // at the origin (every point (0, 0), both angles 0) and takes no slot in
  // any group.
  static std::vector<EdgeCurve> curves(std::span<const LayoutEdge> edges, std::span<const Point> positions,
                                       double nodeRadius, double spacing);
};

enum class EdgeLabelVisibility { automatic, shown, hidden };

inline constexpr std::array<EdgeLabelVisibility, 3> kAllEdgeLabelVisibilities = {
    EdgeLabelVisibility::automatic, EdgeLabelVisibility::shown, EdgeLabelVisibility::hidden};

// "automatic", "shown", "hidden".
std::string_view rawValue(EdgeLabelVisibility visibility);
// "Automatic", "Shown", "Hidden".
std::string_view title(EdgeLabelVisibility visibility);
std::optional<EdgeLabelVisibility> edgeLabelVisibilityFromRawValue(std::string_view text);

// Whether every edge of the graph is drawn with its label: always when
// shown, never when hidden, and when automatic exactly when the edges carry
// at least two different labels.
bool labelsAll(EdgeLabelVisibility visibility, const GraphData& graph);

}  // namespace ostrel::kit
