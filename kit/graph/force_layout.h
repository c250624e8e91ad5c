#pragma once
// Force-directed placement of a graph's nodes on a canvas: every pair of
// nodes pushes apart, every edge pulls its ends together, a pull towards the
// centre keeps the drawing compact, and a shrinking step limit lets it
// settle. Pure functions without a random start: the same arguments always
// give the same positions. Safe on any thread.
//
// A canvas extent that is zero, negative or not finite (a view not laid out
// yet) counts as kMinimumCanvasExtent, so every result is finite.

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "kit/graph/geometry.h"

namespace ostrel::kit {

class ForceLayout {
 public:
  ForceLayout() = delete;

  // 0.8 * sqrt(w * h / n): the spacing at which n nodes fill the canvas
  // evenly (n below 2 counts as 1).
  static double packedSpacing(std::int64_t nodeCount, Size canvas);

  // min(max(110, 7 * L + 90), packed spacing) for a longest edge label of L
  // characters: room for the labels, never more than the canvas allows.
  static double spacing(std::int64_t nodeCount, Size canvas, std::int64_t longestEdgeLabel);

  // A full layout from the start circle (radius 0.35 * min(w, h), node 0 to
  // the right of the centre). Above ApproximateRepulsion::kExactLimit nodes
  // (repulsion.h) the push between nodes is approximated, and the run
  // starts from a disc (radius min(0.45 * min(w, h), k * sqrt(n / pi)))
  // filled evenly in a sunflower pattern instead of the circle; with 0
  // iterations the circle still comes back. Without an iteration count:
  // defaultIterations(n). Without a spacing (or with one that is not a positive
  // finite number): min(packed spacing, 110). After at least one iteration
  // every node keeps a margin of 20 from the border (on a canvas of 40 or
  // more); with 0 iterations the start circle comes back unclamped. A
  // negative iteration count counts as 0.
  static std::vector<Point> positions(std::int64_t nodeCount, std::span<const LayoutEdge> edges, Size canvas,
                                      std::optional<int> iterations = std::nullopt,
                                      std::optional<double> spacing = std::nullopt);

  // Improves existing positions: the same forces with a spacing taken from
  // the edges between anchored nodes, anchored nodes held near their given
  // places, no centre pull and no margin. Fewer than 2 positions or 0 (or
  // negative) iterations give the input back.
  static std::vector<Point> refine(std::span<const Point> positions,
                                   const std::unordered_set<std::int64_t>& anchored,
                                   std::span<const LayoutEdge> edges, Size canvas, int iterations);

  // Default iteration count of positions() for n nodes: 300 up to 200,
  // 150 up to 2,000, and 50 above, where the run starts spread already and
  // a view waits for the first frame.
  static int defaultIterations(std::int64_t nodeCount) {
    return nodeCount <= 200 ? 300 : nodeCount <= 2000 ? 150 : 50;
  }
};

// The edges that join two different nodes of 0 .. nodeCount-1, in order.
std::vector<LayoutEdge> validLayoutEdges(std::span<const LayoutEdge> edges, std::int64_t nodeCount);

}  // namespace ostrel::kit
