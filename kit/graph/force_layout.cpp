/*
 * Simulates forces in rounds: displacements are cleared, the push between nodes and the pull of
 * edges are added up, and then each node moves by at most a step limit that shrinks from round to
 * round. positions() makes its own starting arrangement and keeps the result inside the canvas,
 * while refine() starts from given places and ties the anchored nodes to them. Both work on a
 * Bodies object, whose displacement arrays only accumulate and so must be cleared before the
 * forces of a round. Edges go through validLayoutEdges() first, because attract() uses their ends
 * as unchecked array indexes.
 */
#include "kit/graph/force_layout.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kit/graph/repulsion.h"

namespace ostrel::kit {
namespace {

constexpr double kMargin = 20;
constexpr double kDefaultSpacingCap = 110;

// The working state of one call: positions and displacements, allocated once.
struct Bodies {
  std::vector<double> x, y, dx, dy;
  ApproximateRepulsion approximate;

  explicit Bodies(std::size_t n) : x(n), y(n), dx(n), dy(n) {}

  void clearDisplacements() {
    std::fill(dx.begin(), dx.end(), 0.0);
    std::fill(dy.begin(), dy.end(), 0.0);
  }

  // Each pair pushes apart with k^2 / distance. Hot path: n (n - 1) / 2
  // pairs per iteration, or the approximation for large graphs.
  void repel(double kSquared) {
    const std::size_t n = x.size();
    if (n > ApproximateRepulsion::kExactLimit) {
      approximate.apply(x, y, dx, dy, kSquared, 0.0001);
      return;
    }
    // Each pair is visited once: the force is added to i and taken from j. With k = 100 and nodes
    // 50 apart, scale is 10000 / 2500 = 4 and the force 50 * 4 = 200, which is k^2 / distance. The
    // share of i is summed in locals and written once after the inner loop.
    for (std::size_t i = 0; i < n; ++i) {
      const double xi = x[i], yi = y[i];
      double sumX = 0, sumY = 0;
      for (std::size_t j = i + 1; j < n; ++j) {
        const double deltaX = xi - x[j], deltaY = yi - y[j];
        // (delta / D) * k^2 / D with D = max(0.01, |delta|), so D^2 needs no root.
        const double scale = kSquared / std::max(0.0001, deltaX * deltaX + deltaY * deltaY);
        const double forceX = deltaX * scale, forceY = deltaY * scale;
        sumX += forceX;
        sumY += forceY;
        dx[j] -= forceX;
        dy[j] -= forceY;
      }
      dx[i] += sumX;
      dy[i] += sumY;
    }
  }

  // Each edge pulls its ends together with distance^2 / k.
  void attract(std::span<const LayoutEdge> edges, double k) {
    // Both ends must be valid indexes. With k = 100 and ends 200 apart, scale is 2 and the pull
    // 400. At distance k the pull and the push of repel() are both k, so a lone joined pair rests
    // about k apart.
    for (const LayoutEdge& edge : edges) {
      const auto a = static_cast<std::size_t>(edge.from), b = static_cast<std::size_t>(edge.to);
      const double deltaX = x[a] - x[b], deltaY = y[a] - y[b];
      const double distance = std::max(0.01, std::sqrt(deltaX * deltaX + deltaY * deltaY));
      const double scale = distance / k;  // (delta / D) * D^2 / k
      dx[a] -= deltaX * scale;
      dy[a] -= deltaY * scale;
      dx[b] += deltaX * scale;
      dy[b] += deltaY * scale;
    }
  }

  // Moves node i along its displacement by at most `limit`.
  void move(std::size_t i, double limit) {
    // The floor of 0.01 avoids dividing by zero for a node without displacement. A displacement of
    // (30, 40) under a limit of 10 has length 50, so step is 0.2 and the node moves by (6, 8); one
    // shorter than the limit is applied whole.
    const double length = std::max(0.01, std::sqrt(dx[i] * dx[i] + dy[i] * dy[i]));
    const double step = std::min(limit, length) / length;
    x[i] += dx[i] * step;
    y[i] += dy[i] * step;
  }
};

}  // namespace

// The range is checked while the indexes are still signed, since a negative one cast to
// std::size_t would become huge. Repeated edges are kept, so two edges between the same nodes pull
// twice as hard.
std::vector<LayoutEdge> validLayoutEdges(std::span<const LayoutEdge> edges, std::int64_t nodeCount) {
  std::vector<LayoutEdge> valid;
  valid.reserve(edges.size());
  for (const LayoutEdge& edge : edges) {
    if (edge.from >= 0 && edge.from < nodeCount && edge.to >= 0 && edge.to < nodeCount && edge.from != edge.to) {
      valid.push_back(edge);
    }
  }
  return valid;
}

// For 100 nodes on a 1000 by 1000 canvas this is 0.8 * sqrt(10000) = 80.
double ForceLayout::packedSpacing(std::int64_t nodeCount, Size canvas) {
  const Size usable = usableCanvas(canvas);
  const double n = nodeCount >= 2 ? static_cast<double>(nodeCount) : 1.0;
  return 0.8 * std::sqrt(usable.width * usable.height / n);
}

// A longest label of 10 characters wants 7 * 10 + 90 = 160, but 100 nodes on a 1000 by 1000 canvas
// cap that at 80. Labels of up to 2 characters fall under the minimum of 110.
double ForceLayout::spacing(std::int64_t nodeCount, Size canvas, std::int64_t longestEdgeLabel) {
  const double wanted = std::max(110.0, 7.0 * static_cast<double>(longestEdgeLabel) + 90.0);
  return std::min(wanted, packedSpacing(nodeCount, canvas));
}

std::vector<Point> ForceLayout::positions(std::int64_t nodeCount, std::span<const LayoutEdge> edges, Size canvas,
                                          std::optional<int> iterations, std::optional<double> spacing) {
  if (nodeCount <= 0) return {};
  const Size usable = usableCanvas(canvas);
  const double w = usable.width, h = usable.height;
  const Point center{w / 2, h / 2};
  if (nodeCount == 1) return {center};

  const auto n = static_cast<std::size_t>(nodeCount);
  const double count = static_cast<double>(nodeCount);
  const double packed = 0.8 * std::sqrt(w * h / count);
  const double k = spacing && std::isfinite(*spacing) && *spacing > 0 ? *spacing : std::min(packed, kDefaultSpacingCap);
  const double reach = 0.45 * std::min(w, h);
  // The second term makes the pull at distance `reach` as strong as the push of `count` nodes
  // gathered at the centre, so crowded graphs stay on the canvas. With 100 nodes, k = 80 and a
  // 1000 by 1000 canvas, the terms are 0.48 and about 3.16, and the larger wins.
  const double pull = std::max(0.006 * k * k / packed, count * k * k / (reach * reach));
  const int rounds = std::max(0, iterations.value_or(defaultIterations(nodeCount)));

  Bodies bodies(n);
  const double radius = 0.35 * std::min(w, h);
  const bool spread = rounds > 0 && n > ApproximateRepulsion::kExactLimit;
  if (!spread) {
    for (std::size_t i = 0; i < n; ++i) {
      const double angle = 2 * std::numbers::pi * static_cast<double>(i) / count;
      bodies.x[i] = center.x + radius * std::cos(angle);
      bodies.y[i] = center.y + radius * std::sin(angle);
    }
  } else {
    // Many nodes on one circle would take most of the run to spread: they
    // start spread evenly over a disc (a sunflower pattern), about k apart.
    const double disc = std::min(0.45 * std::min(w, h), k * std::sqrt(count / std::numbers::pi));
    // This is the golden angle, about 137.5 degrees, which keeps successive nodes from lining up
    // in spokes.
    const double turn = std::numbers::pi * (3 - std::sqrt(5.0));
    for (std::size_t i = 0; i < n; ++i) {
      // Area grows with the square of the radius, so the root gives each node an equal share of
      // the disc: the first quarter of the nodes fills the inner half of the radius.
      const double share = std::sqrt((static_cast<double>(i) + 0.5) / count);
      const double angle = turn * static_cast<double>(i);
      bodies.x[i] = center.x + disc * share * std::cos(angle);
      bodies.y[i] = center.y + disc * share * std::sin(angle);
    }
  }

  const std::vector<LayoutEdge> pulling = validLayoutEdges(edges, nodeCount);
  // A spread start needs no long first steps, which would only scramble it.
  const double firstLimit = spread ? std::min(w / 10, 2 * k) : w / 10;
  // Dividing by rounds + 1 keeps the limit above zero in the last round. With w = 1000 and 300
  // rounds from the circle, it starts at 100 and drops by about 0.33 a round, until the floor of 1
  // takes over for the last two.
  const double cooling = firstLimit / (rounds + 1);
  double limit = firstLimit;
  for (int round = 0; round < rounds; ++round) {
    bodies.clearDisplacements();
    bodies.repel(k * k);
    bodies.attract(pulling, k);
    // Moving nodes inside this loop is fine because the forces between nodes are already complete,
    // and the centre pull depends on the node's own position alone.
    for (std::size_t i = 0; i < n; ++i) {
      bodies.dx[i] += (center.x - bodies.x[i]) * pull;
      bodies.dy[i] += (center.y - bodies.y[i]) * pull;
      bodies.move(i, limit);
      // On a canvas narrower than 40 the two bounds cross and the upper one, w - 20, wins;
      // std::clamp would be undefined there.
      bodies.x[i] = std::min(w - kMargin, std::max(kMargin, bodies.x[i]));
      bodies.y[i] = std::min(h - kMargin, std::max(kMargin, bodies.y[i]));
    }
    limit = std::max(1.0, limit - cooling);
  }

  std::vector<Point> result(n);
  for (std::size_t i = 0; i < n; ++i) result[i] = {bodies.x[i], bodies.y[i]};
  return result;
}

std::vector<Point> ForceLayout::refine(std::span<const Point> positions,
                                       const std::unordered_set<std::int64_t>& anchored,
                                       std::span<const LayoutEdge> edges, Size canvas, int iterations) {
  std::vector<Point> result(positions.begin(), positions.end());
  const std::size_t n = positions.size();
  if (n < 2 || iterations <= 0) return result;
  const auto count = static_cast<std::int64_t>(n);
  const double w = usableCanvas(canvas).width;

  std::vector<char> isAnchored(n, 0);
  for (std::int64_t index : anchored) {
    if (index >= 0 && index < count) isAnchored[static_cast<std::size_t>(index)] = 1;
  }
  const std::vector<LayoutEdge> pulling = validLayoutEdges(edges, count);

  // This spacing stays in use when no edge joins two anchored nodes.
  double k = 120;
  double lengthSum = 0;
  int anchoredEdges = 0;
  for (const LayoutEdge& edge : pulling) {
    const auto a = static_cast<std::size_t>(edge.from), b = static_cast<std::size_t>(edge.to);
    // Only edges with both ends anchored are measured, so the places of free nodes do not
    // influence the spacing.
    if (!isAnchored[a] || !isAnchored[b]) continue;
    lengthSum += std::hypot(positions[a].x - positions[b].x, positions[a].y - positions[b].y);
    ++anchoredEdges;
  }
  if (anchoredEdges > 0) {
    const double mean = lengthSum / anchoredEdges;
    // The mean length is held between 40 and 250: 25 becomes 40, 180 stays, 300 becomes 250.
    k = mean <= 40 ? 40 : std::min(250.0, mean);
  }

  Bodies bodies(n);
  for (std::size_t i = 0; i < n; ++i) {
    bodies.x[i] = positions[i].x;
    bodies.y[i] = positions[i].y;
  }
  const double cooling = (w / 30) / (iterations + 1);
  double limit = w / 30;
  for (int round = 0; round < iterations; ++round) {
    bodies.clearDisplacements();
    bodies.repel(k * k);
    bodies.attract(pulling, k);
    for (std::size_t i = 0; i < n; ++i) {
      if (isAnchored[i]) {
        // The spring leads back to the place given by the caller, not to that of the previous
        // round. With k = 100, an offset of 4 pulls with 4 * 100 * 0.25 = 100, as much as another
        // node pushes from distance k. The smaller step limit lets free nodes do most of the
        // adjusting.
        bodies.dx[i] += (positions[i].x - bodies.x[i]) * k * 0.25;
        bodies.dy[i] += (positions[i].y - bodies.y[i]) * k * 0.25;
        bodies.move(i, limit / 6);
      } else {
        bodies.move(i, limit);
      }
    }
    limit = std::max(0.5, limit - cooling);
  }
  for (std::size_t i = 0; i < n; ++i) result[i] = {bodies.x[i], bodies.y[i]};
  return result;
}

}  // namespace ostrel::kit
