#pragma once
// The layouts that need no simulation (circle, grid, tree levels, and a ring
// of new nodes turned to keep clear of existing points) and the layout kinds
// a user chooses for a drawn graph. Deterministic pure functions, safe on
// any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kit/graph/geometry.h"

namespace ostrel::kit {

class SimpleLayouts {
 public:
  SimpleLayouts() = delete;

  // count points on the circle of radius 0.4 * min(w, h) around the centre,
  // node 0 straight above it, the others clockwise on screen.
  static std::vector<Point> circle(std::int64_t count, Size canvas);

  // count points at the middles of grid cells, row-major from the top-left;
  // the column count follows the canvas's aspect ratio.
  static std::vector<Point> grid(std::int64_t count, Size canvas);

  // Nodes in horizontal bands by their shortest directed distance from a
  // root (a node without incoming edges; nodes reachable only from cycles
  // get the highest-degree one as a further root), spread evenly across the
  // width.
  static std::vector<Point> tree(std::int64_t nodeCount, std::span<const LayoutEdge> edges, Size canvas);

  // count points on a circle around `center`, point 0 straight above it,
  // turned by the first of 24 offsets (15 degrees apart) that keeps the
  // ring farthest from the points to avoid (those within 1 of the centre
  // are disregarded).
  static std::vector<Point> ring(Point center, std::int64_t count, double radius, std::span<const Point> avoiding);
};

enum class GraphLayoutKind { force, circular, grid, tree };

inline constexpr std::array<GraphLayoutKind, 4> kAllGraphLayoutKinds = {
    GraphLayoutKind::force, GraphLayoutKind::circular, GraphLayoutKind::grid, GraphLayoutKind::tree};

// The stable text form: "force", "circular", "grid", "tree".
std::string_view rawValue(GraphLayoutKind kind);
// The title shown to the user: "Force Directed", "Circular", "Grid", "Tree".
std::string_view title(GraphLayoutKind kind);
// The kind whose raw value equals the text exactly (case-sensitive).
std::optional<GraphLayoutKind> graphLayoutKindFromRawValue(std::string_view text);

// The positions of a graph laid out by the kind: the force layout with its
// default iteration count and the spacing passed on, or the circle, grid or
// tree (which take no spacing; the circle and grid take no edges).
std::vector<Point> layoutPositions(GraphLayoutKind kind, std::int64_t nodeCount, std::span<const LayoutEdge> edges,
                                   Size canvas, std::optional<double> spacing = std::nullopt);

}  // namespace ostrel::kit
