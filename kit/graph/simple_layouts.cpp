/*
 * Computes node positions in a single pass, without animation: on a circle, in a grid, in levels
 * of a tree, or on a ring around a given point. The functions keep no state between calls and
 * return one point per node in index order, or none when the count is not positive.
 * layoutPositions() chooses among the layouts by kind and leaves the force-directed one to
 * ForceLayout; ring() is separate and is called directly. The remaining functions translate layout
 * kinds to and from text.
 */
#include "kit/graph/simple_layouts.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <numbers>

#include "kit/graph/force_layout.h"

namespace ostrel::kit {
namespace {

// Extents that are negative or not finite count as 0: these layouts divide
// by no canvas extent, so a zero canvas gives finite points.
Size finiteCanvas(Size canvas) {
  auto extent = [](double value) { return std::isfinite(value) && value > 0 ? value : 0.0; };
  return {extent(canvas.width), extent(canvas.height)};
}

}  // namespace

std::vector<Point> SimpleLayouts::circle(std::int64_t count, Size canvas) {
  if (count <= 0) return {};
  const Size usable = finiteCanvas(canvas);
  const Point center{usable.width / 2, usable.height / 2};
  // A single node would otherwise sit on the rim rather than in the middle.
  if (count == 1) return {center};
  const double radius = 0.4 * std::min(usable.width, usable.height);
  std::vector<Point> points(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < points.size(); ++i) {
    // Subtracting a quarter turn puts node 0 at the smallest y. Four nodes on 200 x 100 have
    // radius 40 and land on (100, 10), (140, 50), (100, 90) and (60, 50).
    const double angle = 2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(count) - std::numbers::pi / 2;
    points[i] = {center.x + radius * std::cos(angle), center.y + radius * std::sin(angle)};
  }
  return points;
}

std::vector<Point> SimpleLayouts::grid(std::int64_t count, Size canvas) {
  if (count <= 0) return {};
  const Size usable = finiteCanvas(canvas);
  const double w = usable.width, h = usable.height;
  // Choosing columns near sqrt(w / h * count) keeps the cells close to square. For 10 nodes on 800
  // x 600 that is 3.65, rounded up to 4 columns, with 3 rows and cells of 200 x 200; node 5 lands
  // on (300, 300).
  auto columns = static_cast<std::int64_t>(std::ceil(std::sqrt(w / std::max(1.0, h) * static_cast<double>(count))));
  // A canvas of width 0 gives 0 columns, which the divisions below could not take.
  if (columns < 2) columns = 1;
  // Integer division rounded up, so a partly filled last row still counts.
  const std::int64_t rows = (count + columns - 1) / columns;
  const double cellWidth = w / static_cast<double>(columns), cellHeight = h / static_cast<double>(rows);
  std::vector<Point> points(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    const auto column = static_cast<double>(i % columns), row = static_cast<double>(i / columns);
    points[static_cast<std::size_t>(i)] = {(column + 0.5) * cellWidth, (row + 0.5) * cellHeight};
  }
  return points;
}

// Levels are assigned breadth first from the nodes without incoming edges, then from chosen roots
// in whatever is left. Afterwards each level is spread evenly over the width. The edges need not
// form a tree: shared children and cycles are placed too.
std::vector<Point> SimpleLayouts::tree(std::int64_t nodeCount, std::span<const LayoutEdge> edges, Size canvas) {
  if (nodeCount <= 0) return {};
  const Size usable = finiteCanvas(canvas);
  const auto n = static_cast<std::size_t>(nodeCount);
  std::vector<std::vector<std::size_t>> children(n);
  std::vector<std::int64_t> incoming(n, 0), degree(n, 0);
  for (const LayoutEdge& edge : validLayoutEdges(edges, nodeCount)) {
    const auto from = static_cast<std::size_t>(edge.from), to = static_cast<std::size_t>(edge.to);
    children[from].push_back(to);
    ++incoming[to];
    ++degree[from];
    ++degree[to];
  }

  constexpr std::int64_t kNoLevel = -1;
  // The level doubles as the visited mark, which is what makes the walk end on a cycle.
  std::vector<std::int64_t> level(n, kNoLevel);
  std::deque<std::size_t> queue;
  auto walk = [&] {
    while (!queue.empty()) {
      const std::size_t head = queue.front();
      queue.pop_front();
      for (std::size_t child : children[head]) {
        // The first level a node gets stays. With the edges 0 to 1, 1 to 2 and 0 to 2, node 2 is
        // reached straight from node 0 and gets level 1.
        if (level[child] != kNoLevel) continue;
        level[child] = level[head] + 1;
        queue.push_back(child);
      }
    }
  };
  // The roots are all queued before the walk starts, so a node gets its distance from the nearest
  // of them, not from the one with the lowest index.
  for (std::size_t i = 0; i < n; ++i) {
    if (incoming[i] == 0) {
      level[i] = 0;
      queue.push_back(i);
    }
  }
  walk();
  for (;;) {
    // Nodes reachable only from cycles: the highest degree becomes a root,
    // the lowest index on a tie.
    std::size_t root = n;
    // Each round gives a level to at least the chosen root, so the loop ends. In the cycle 0 to 1
    // to 2 to 0 the degrees are equal, node 0 becomes the root, and the levels are 0, 1, 2.
    for (std::size_t i = 0; i < n; ++i) {
      if (level[i] == kNoLevel && (root == n || degree[i] > degree[root])) root = i;
    }
    if (root == n) break;
    level[root] = 0;
    queue.push_back(root);
    walk();
  }

  // Every node has a level by now, so kNoLevel cannot turn into an index below.
  const std::int64_t levels = *std::max_element(level.begin(), level.end()) + 1;
  std::vector<std::int64_t> perLevel(static_cast<std::size_t>(levels), 0);
  for (std::int64_t l : level) ++perLevel[static_cast<std::size_t>(l)];
  std::vector<std::int64_t> slotsTaken(static_cast<std::size_t>(levels), 0);
  std::vector<Point> points(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto l = static_cast<std::size_t>(level[i]);
    // Slots are handed out in index order within a level. On 200 x 100 with the edges 0 to 1 and 0
    // to 2, node 0 lands on (100, 25), node 1 on (50, 75) and node 2 on (150, 75).
    const auto slot = static_cast<double>(slotsTaken[l]++);
    points[i] = {(slot + 0.5) * usable.width / static_cast<double>(perLevel[l]),
                 (static_cast<double>(level[i]) + 0.5) * usable.height / static_cast<double>(levels)};
  }
  return points;
}

// Tries a fixed set of rotations of the ring and keeps the one whose closest approach to a point
// in avoiding is widest. The canvas is not known here, so points may fall outside it.
std::vector<Point> SimpleLayouts::ring(Point center, std::int64_t count, double radius,
                                       std::span<const Point> avoiding) {
  if (count <= 0) return {};
  std::vector<Point> obstacles;
  for (const Point& point : avoiding) {
    // A point at the centre is one radius away from the ring under every rotation. Keeping it
    // would cap the clearance at that radius and hide differences between rotations.
    if (std::hypot(point.x - center.x, point.y - center.y) > 1) obstacles.push_back(point);
  }
  auto ringAt = [&](double offset) {
    std::vector<Point> points(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < points.size(); ++i) {
      const double angle =
          2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(count) - std::numbers::pi / 2 + offset;
      points[i] = {center.x + radius * std::cos(angle), center.y + radius * std::sin(angle)};
    }
    return points;
  };
  if (obstacles.empty()) return ringAt(0);

  // The rotations are 15 degrees apart.
  constexpr int kCandidates = 24;
  // The smallest distance between any ring point and any obstacle. For one point at radius 10
  // around (0, 0) and an obstacle at (0, -12), it is 2 without rotation and 22 after half a turn,
  // which wins.
  auto clearance = [&](const std::vector<Point>& points) {
    double nearest = std::numeric_limits<double>::infinity();
    for (const Point& point : points) {
      for (const Point& obstacle : obstacles) {
        nearest = std::min(nearest, std::hypot(point.x - obstacle.x, point.y - obstacle.y));
      }
    }
    return nearest;
  };
  double bestOffset = 0;
  double bestClearance = clearance(ringAt(0));
  for (int j = 1; j < kCandidates; ++j) {
    const double offset = 2 * std::numbers::pi * j / kCandidates;
    const double candidate = clearance(ringAt(offset));
    // The strict comparison keeps the earlier, smaller rotation when clearances are equal.
    if (candidate > bestClearance) {
      bestClearance = candidate;
      bestOffset = offset;
    }
  }
  return ringAt(bestOffset);
}

// graphLayoutKindFromRawValue() matches against these texts, so changing one means that the old
// text is no longer recognised.
std::string_view rawValue(GraphLayoutKind kind) {
  switch (kind) {
    case GraphLayoutKind::force: return "force";
    case GraphLayoutKind::circular: return "circular";
    case GraphLayoutKind::grid: return "grid";
    case GraphLayoutKind::tree: return "tree";
  }
  return "force";
}

std::string_view title(GraphLayoutKind kind) {
  switch (kind) {
    case GraphLayoutKind::force: return "Force Directed";
    case GraphLayoutKind::circular: return "Circular";
    case GraphLayoutKind::grid: return "Grid";
    case GraphLayoutKind::tree: return "Tree";
  }
  return "Force Directed";
}

// The match is exact, including case: "grid" is found, the title "Grid" is not. Only kinds listed
// in kAllGraphLayoutKinds can be found.
std::optional<GraphLayoutKind> graphLayoutKindFromRawValue(std::string_view text) {
  for (GraphLayoutKind kind : kAllGraphLayoutKinds) {
    if (rawValue(kind) == text) return kind;
  }
  return std::nullopt;
}

// The edges matter only to the force and tree layouts, and the spacing only to force; the others
// ignore them.
std::vector<Point> layoutPositions(GraphLayoutKind kind, std::int64_t nodeCount, std::span<const LayoutEdge> edges,
                                   Size canvas, std::optional<double> spacing) {
  switch (kind) {
    case GraphLayoutKind::force: return ForceLayout::positions(nodeCount, edges, canvas, std::nullopt, spacing);
    case GraphLayoutKind::circular: return SimpleLayouts::circle(nodeCount, canvas);
    case GraphLayoutKind::grid: return SimpleLayouts::grid(nodeCount, canvas);
    case GraphLayoutKind::tree: return SimpleLayouts::tree(nodeCount, edges, canvas);
  }
  return {};
}

}  // namespace ostrel::kit
