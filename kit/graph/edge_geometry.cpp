#include "kit/graph/edge_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <utility>

#include "kit/graph/graph_data.h"

namespace ostrel::kit {
namespace {

// sin 0.45 and cos 0.45: where a loop leaves and re-enters its node's circle.
constexpr double kLoopSine = 0.43496553411123023;
constexpr double kLoopCosine = 0.9004471023526769;

Point midCurve(Point start, Point control, Point end) {
  return {0.25 * start.x + 0.5 * control.x + 0.25 * end.x, 0.25 * start.y + 0.5 * control.y + 0.25 * end.y};
}

// `from` moved by r towards `toward`; `from` itself when the two coincide.
Point towards(Point from, Point toward, double r) {
  const double dx = toward.x - from.x, dy = toward.y - from.y;
  const double length = std::max(0.01, std::sqrt(dx * dx + dy * dy));  // per edge end of a frame: no library hypot
  return {from.x + r * (toward.x - from.x) / length, from.y + r * (toward.y - from.y) / length};
}

EdgeCurve finished(Point start, Point control, Point end, double labelAngle, double arrowAngle) {
  return {start, control, end, midCurve(start, control, end), labelAngle, arrowAngle};
}

EdgeCurve finished(Point start, Point control, Point end, double labelAngle) {
  return finished(start, control, end, labelAngle, std::atan2(end.y - control.y, end.x - control.x));
}

}  // namespace

std::vector<EdgeCurve> EdgeGeometry::curves(std::span<const LayoutEdge> edges, std::span<const Point> positions,
                                            double nodeRadius, double spacing) {
  const auto count = static_cast<std::int64_t>(positions.size());
  auto valid = [count](const LayoutEdge& edge) {
    return edge.from >= 0 && edge.from < count && edge.to >= 0 && edge.to < count;
  };
  // Group sizes first, then each edge's slot in its group in list order.
  // A frame of a dense answer groups tens of thousands of edges: they are
  // bucketed by their lower end (a counting sort, which keeps list order),
  // and only a bucket of several is sorted, by the higher end and then list
  // order. Neither a node per group nor a sort of every edge.
  auto low = [](const LayoutEdge& edge) { return static_cast<std::size_t>(std::min(edge.from, edge.to)); };
  auto high = [](const LayoutEdge& edge) { return std::max(edge.from, edge.to); };
  std::vector<std::uint32_t> starts(positions.size() + 1, 0);
  for (const LayoutEdge& edge : edges)
    if (valid(edge)) ++starts[low(edge) + 1];
  for (std::size_t v = 0; v < positions.size(); ++v) starts[v + 1] += starts[v];
  std::vector<std::uint32_t> bucketed(starts.back());
  {
    std::vector<std::uint32_t> next(starts.begin(), starts.end() - 1);
    for (std::size_t i = 0; i < edges.size(); ++i)
      if (valid(edges[i])) bucketed[next[low(edges[i])]++] = static_cast<std::uint32_t>(i);
  }
  std::vector<std::uint32_t> slots(edges.size(), 0), sizes(edges.size(), 0);
  for (std::size_t v = 0; v < positions.size(); ++v) {
    const auto begin = bucketed.begin() + starts[v], end = bucketed.begin() + starts[v + 1];
    if (end - begin > 1)
      std::sort(begin, end, [&](std::uint32_t a, std::uint32_t b) {
        return high(edges[a]) != high(edges[b]) ? high(edges[a]) < high(edges[b]) : a < b;
      });
    for (auto first = begin, last = begin; first != end; first = last) {
      while (last != end && high(edges[*last]) == high(edges[*first])) ++last;
      for (auto member = first; member != last; ++member) {
        slots[*member] = static_cast<std::uint32_t>(member - first);
        sizes[*member] = static_cast<std::uint32_t>(last - first);
      }
    }
  }

  const double r = nodeRadius;
  std::vector<EdgeCurve> curves;
  curves.reserve(edges.size());
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const LayoutEdge& edge = edges[i];
    if (!valid(edge)) {
      curves.push_back(EdgeCurve{});
      continue;
    }
    const auto size = static_cast<std::int64_t>(sizes[i]);
    const auto slot = static_cast<double>(slots[i]);
    if (edge.from == edge.to) {
      const Point p = positions[static_cast<std::size_t>(edge.from)];
      const Point control{p.x, p.y - (2 * slot + 6) * r};
      const Point start{p.x - r * kLoopSine, p.y - r * kLoopCosine};
      const Point end{p.x + r * kLoopSine, p.y - r * kLoopCosine};
      curves.push_back(finished(start, control, end, 0));
      continue;
    }
    const Point a = positions[static_cast<std::size_t>(edge.from)];
    const Point b = positions[static_cast<std::size_t>(edge.to)];
    // The normal points the same way for every edge of the group, whatever
    // its own direction: from the lower-indexed end to the higher one.
    const Point low = positions[static_cast<std::size_t>(std::min(edge.from, edge.to))];
    const Point high = positions[static_cast<std::size_t>(std::max(edge.from, edge.to))];
    const double dx = high.x - low.x, dy = high.y - low.y;
    const double length = std::max(0.01, std::sqrt(dx * dx + dy * dy));  // per edge of a frame: no library hypot
    const double normalX = -dy / length, normalY = dx / length;
    const double offset = (slot - static_cast<double>(size - 1) / 2) * spacing;
    const Point control{(a.x + b.x) / 2 + 2 * offset * normalX, (a.y + b.y) / 2 + 2 * offset * normalY};
    const Point start = towards(a, control, r);
    const Point end = towards(b, control, r);
    const double chordAngle = std::atan2(end.y - start.y, end.x - start.x);
    double labelAngle = chordAngle;
    if (labelAngle > std::numbers::pi / 2) labelAngle -= std::numbers::pi;
    if (labelAngle < -std::numbers::pi / 2) labelAngle += std::numbers::pi;
    // An edge alone between its nodes is straight: it ends in the chord's
    // direction (one arc tangent an edge of a dense answer's frame).
    if (size == 1) curves.push_back(finished(start, control, end, labelAngle, chordAngle));
    else curves.push_back(finished(start, control, end, labelAngle));
  }
  return curves;
}

std::string_view rawValue(EdgeLabelVisibility visibility) {
  switch (visibility) {
    case EdgeLabelVisibility::automatic: return "automatic";
    case EdgeLabelVisibility::shown: return "shown";
    case EdgeLabelVisibility::hidden: return "hidden";
  }
  return "automatic";
}

std::string_view title(EdgeLabelVisibility visibility) {
  switch (visibility) {
    case EdgeLabelVisibility::automatic: return "Automatic";
    case EdgeLabelVisibility::shown: return "Shown";
    case EdgeLabelVisibility::hidden: return "Hidden";
  }
  return "Automatic";
}

std::optional<EdgeLabelVisibility> edgeLabelVisibilityFromRawValue(std::string_view text) {
  for (EdgeLabelVisibility visibility : kAllEdgeLabelVisibilities) {
    if (rawValue(visibility) == text) return visibility;
  }
  return std::nullopt;
}

bool labelsAll(EdgeLabelVisibility visibility, const GraphData& graph) {
  switch (visibility) {
    case EdgeLabelVisibility::shown: return true;
    case EdgeLabelVisibility::hidden: return false;
    case EdgeLabelVisibility::automatic: break;
  }
  const auto& edges = graph.edges();
  if (edges.empty()) return false;
  return std::any_of(edges.begin() + 1, edges.end(),
                     [&edges](const GraphEdge& edge) { return !canonicallyEqual(edge.label, edges.front().label); });
}

}  // namespace ostrel::kit
