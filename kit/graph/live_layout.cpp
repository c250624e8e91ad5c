/*
 * Moves a graph drawing forward one time step at a time until it settles. The constructor derives
 * the rest spacing and the pull toward the centre from the canvas and the node count. step() then
 * sums the forces on the nodes, turns them into velocities and positions, and decides whether the
 * graph rests. Holding and anchoring set per-node flags that step() reads: a flagged node stays
 * put but still acts on the others. The per-node vectors are sized in the constructor and share
 * one index, so node numbers are checked against points_ before they are used.
 */
#include "kit/graph/live_layout.h"

#include <algorithm>
#include <cmath>

#include "kit/graph/force_layout.h"
#include "kit/graph/repulsion.h"

namespace ostrel::kit {
namespace {

constexpr double kMargin = 20;
// A mean squared speed of 4 is a root mean square of 2 canvas units per second.
constexpr double kRestingSpeedSquared = 4;

}  // namespace

LiveLayout::LiveLayout(std::vector<Point> positions, std::span<const LayoutEdge> edges, Size canvas,
                       std::optional<double> spacing, const std::unordered_set<std::int64_t>& anchored)
    : points_(std::move(positions)) {
  const std::size_t n = points_.size();
  const auto count = static_cast<std::int64_t>(n);
  const Size usable = usableCanvas(canvas);
  const double w = usable.width, h = usable.height;
  velocity_.assign(n, Vector{});
  // step() indexes points_ by the edge ends without a check, so invalid edges have to be gone by
  // here.
  edges_ = validLayoutEdges(edges, count);
  // On 800 x 600, 100 nodes give 0.8 * sqrt(4800) = 55.4, while 4 nodes give 277, which the cap
  // turns into 110. Counting at least one node avoids dividing by zero for an empty graph.
  const double packed = 0.8 * std::sqrt(w * h / static_cast<double>(std::max<std::int64_t>(count, 1)));
  spacing_ = spacing && std::isfinite(*spacing) && *spacing > 0 ? *spacing : std::min(packed, 110.0);
  const double reach = 0.45 * std::min(w, h);
  // The second term balances the push at the rim: n nodes gathered around the centre push a node
  // at distance reach by about n * k^2 / reach, and the pull answers with pull * reach. For 100
  // nodes on 800 x 600 (reach 270, spacing 55.4) it is about 4.2, against 0.33 for the first term.
  pull_ = std::max(0.006 * spacing_ * spacing_ / packed,
                   static_cast<double>(count) * spacing_ * spacing_ / (reach * reach));
  center_ = {w / 2, h / 2};
  bounds_ = usable;
  held_.assign(n, 0);
  anchored_.assign(n, 0);
  for (std::int64_t node : anchored) {
    if (isValidIndex(node)) anchored_[static_cast<std::size_t>(node)] = 1;
  }
  forces_.assign(n, Vector{});
}

double LiveLayout::step(double dt) {
  const std::size_t n = points_.size();
  if (n < 2) {
    resting_ = true;
    return 0;
  }
  // With dt 0 the damping is 1 and nothing accelerates, so free nodes move only if they lie beyond
  // the margin. The resting test still runs.
  if (!std::isfinite(dt) || dt < 0) dt = 0;
  const double k = spacing_;
  const double kSquared = k * k;
  std::fill(forces_.begin(), forces_.end(), Vector{});

  if (n > ApproximateRepulsion::kExactLimit) {
    // Large graphs: the push is approximated (about n log n a frame).
    scratchX_.resize(n);
    scratchY_.resize(n);
    scratchForceX_.assign(n, 0.0);
    scratchForceY_.assign(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      scratchX_[i] = points_[i].x;
      scratchY_[i] = points_[i].y;
    }
    // The last argument is the squared distance floor, the same 1 the exact loop below uses.
    approximate_.apply(scratchX_, scratchY_, scratchForceX_, scratchForceY_, kSquared, 1.0);
    for (std::size_t i = 0; i < n; ++i) forces_[i] = {scratchForceX_[i], scratchForceY_[i]};
  }
  // Hot path: n (n - 1) / 2 pairs a frame. The distance floor is 1 here.
  for (std::size_t i = 0; i < n && n <= ApproximateRepulsion::kExactLimit; ++i) {
    const double xi = points_[i].x, yi = points_[i].y;
    double sumX = 0, sumY = 0;
    for (std::size_t j = i + 1; j < n; ++j) {
      const double deltaX = xi - points_[j].x, deltaY = yi - points_[j].y;
      // (delta / D) * k^2 / D with D = max(1, |delta|), so D^2 needs no root.
      const double scale = kSquared / std::max(1.0, deltaX * deltaX + deltaY * deltaY);
      const double forceX = deltaX * scale, forceY = deltaY * scale;
      sumX += forceX;
      sumY += forceY;
      // Each pair is visited once, so the opposite push goes to the other node here.
      forces_[j].dx -= forceX;
      forces_[j].dy -= forceY;
    }
    forces_[i].dx += sumX;
    forces_[i].dy += sumY;
  }
  for (const LayoutEdge& edge : edges_) {
    const auto a = static_cast<std::size_t>(edge.from), b = static_cast<std::size_t>(edge.to);
    const double deltaX = points_[a].x - points_[b].x, deltaY = points_[a].y - points_[b].y;
    const double distance = std::max(1.0, std::sqrt(deltaX * deltaX + deltaY * deltaY));
    // The pull along an edge is distance^2 / k and the push is k^2 / distance, so a lone connected
    // pair balances at distance k. With k = 100 and a distance of 200 the pull is 400 and the push
    // 50.
    const double scale = distance / k;
    forces_[a].dx -= deltaX * scale;
    forces_[a].dy -= deltaY * scale;
    forces_[b].dx += deltaX * scale;
    forces_[b].dy += deltaY * scale;
  }

  // Raising to 60 * dt makes the loss depend on elapsed time, not on the frame rate: 1/30 s gives
  // 0.86^2 = 0.74, the same as two frames of 1/60 s.
  const double damping = std::pow(0.86, 60 * dt);  // 0.86 per sixtieth of a second
  const double speedLimit = 6 * k;
  const double w = bounds_.width, h = bounds_.height;
  double speedSquaredSum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Skipped nodes had their velocity zeroed when they were flagged. They add nothing to the
    // speed sum, yet still count in the n it is divided by.
    if (held_[i] || anchored_[i]) continue;
    Point& p = points_[i];
    Vector& v = velocity_[i];
    const double forceX = forces_[i].dx + (center_.x - p.x) * pull_;
    const double forceY = forces_[i].dy + (center_.y - p.y) * pull_;
    v.dx = (v.dx + 10 * forceX * dt) * damping;
    v.dy = (v.dy + 10 * forceY * dt) * damping;
    const double speed = std::sqrt(v.dx * v.dx + v.dy * v.dy);
    if (speed > speedLimit) {
      v.dx *= speedLimit / speed;
      v.dy *= speedLimit / speed;
    }
    const double wantedX = p.x + v.dx * dt, wantedY = p.y + v.dy * dt;
    const double x = std::min(w - kMargin, std::max(kMargin, wantedX));
    const double y = std::min(h - kMargin, std::max(kMargin, wantedY));
    // The clamp returns an inside value unchanged, so an exact comparison tells whether the margin
    // was hit.
    if (x != wantedX) v.dx = 0;  // a node that runs into the margin stops along that axis
    if (y != wantedY) v.dy = 0;
    p = {x, y};
    speedSquaredSum += v.dx * v.dx + v.dy * v.dy;
  }

  const double meanSpeedSquared = speedSquaredSum / static_cast<double>(n);
  // While a node is held the graph must keep reacting to it, however slow the others are.
  if (heldCount_ > 0) {
    resting_ = false;
  } else {
    resting_ = meanSpeedSquared < kRestingSpeedSquared;
    if (resting_) std::fill(velocity_.begin(), velocity_.end(), Vector{});
  }
  return meanSpeedSquared;
}

// Nodes that drop out of the held set keep their place and are free again from the next step().
// isResting() does not change here either, only in step().
void LiveLayout::hold(const std::map<std::int64_t, Point>& nodes) {
  std::fill(held_.begin(), held_.end(), 0);
  heldCount_ = 0;
  for (const auto& [node, point] : nodes) {
    if (!isValidIndex(node)) continue;
    const auto i = static_cast<std::size_t>(node);
    held_[i] = 1;
    // Map keys are distinct, so the count equals the number of set flags, which step() relies on.
    ++heldCount_;
    points_[i] = point;
    velocity_[i] = {};
  }
}

void LiveLayout::pin(std::int64_t node, Point point) { hold({{node, point}}); }

void LiveLayout::release() {
  std::fill(held_.begin(), held_.end(), 0);
  heldCount_ = 0;
}

// Unlike hold(), this leaves the nodes where they are. The two flags are independent: release()
// does not free an anchored node.
void LiveLayout::anchor(const std::unordered_set<std::int64_t>& nodes) {
  for (std::int64_t node : nodes) {
    if (!isValidIndex(node)) continue;
    const auto i = static_cast<std::size_t>(node);
    anchored_[i] = 1;
    velocity_[i] = {};
  }
}

std::set<std::int64_t> LiveLayout::held() const {
  std::set<std::int64_t> nodes;
  for (std::size_t i = 0; i < held_.size(); ++i) {
    if (held_[i]) nodes.insert(static_cast<std::int64_t>(i));
  }
  return nodes;
}

std::set<std::int64_t> LiveLayout::anchored() const {
  std::set<std::int64_t> nodes;
  for (std::size_t i = 0; i < anchored_.size(); ++i) {
    if (anchored_[i]) nodes.insert(static_cast<std::int64_t>(i));
  }
  return nodes;
}

}  // namespace ostrel::kit
