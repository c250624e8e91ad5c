#pragma once
// The animated counterpart of the force layout: positions and velocities
// advanced by one time step per call, so a drawn graph visibly settles,
// reacts while nodes are dragged, and comes to rest. The forces are the
// force layout's; a spring-and-damper integration replaces its cooling.
//
// A plain value without locks: one owner mutates it (the graph view calls
// step() once a frame). Graphs above kMaxNodes nodes are laid out once and
// not animated. Above ApproximateRepulsion::kExactLimit nodes a step
// approximates the push between nodes (repulsion.h), so a step of 10,000
// nodes stays within a frame.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <unordered_set>
#include <vector>

#include "kit/graph/geometry.h"
#include "kit/graph/repulsion.h"

namespace ostrel::kit {

class LiveLayout {
 public:
  static constexpr std::int64_t kMaxNodes = 300;

  // Starts from `positions` at rest in velocity (but not resting). Edges that
  // are loops or leave 0 .. n-1 are dropped, and so are anchors outside it.
  // Without a spacing (or with one that is not a positive finite number):
  // min(0.8 * sqrt(w * h / n), 110). A canvas extent that is zero, negative
  // or not finite counts as kMinimumCanvasExtent.
  LiveLayout(std::vector<Point> positions, std::span<const LayoutEdge> edges, Size canvas,
             std::optional<double> spacing = std::nullopt, const std::unordered_set<std::int64_t>& anchored = {});

  // Advances the motion by dt seconds (a dt that is negative or not finite
  // counts as 0) and returns the mean squared speed. Held and anchored
  // nodes keep their place but still push and pull the others; free nodes
  // stop along an axis at the margin of 20. Resting once the mean squared
  // speed falls below 4 with no node held; resting zeroes every velocity.
  // With fewer than 2 nodes: resting at once, returns 0.
  double step(double dt);

  // The held set becomes exactly the valid indexes of the map; each moves
  // to its point and stops.
  void hold(const std::map<std::int64_t, Point>& nodes);
  // hold() with the single entry node -> point.
  void pin(std::int64_t node, Point point);
  // No node is held any more; positions and velocities stay.
  void release();
  // The valid indexes join the anchored set (which only grows) and stop.
  void anchor(const std::unordered_set<std::int64_t>& nodes);

  const std::vector<Point>& points() const { return points_; }
  const std::vector<Vector>& velocity() const { return velocity_; }
  const std::vector<LayoutEdge>& edges() const { return edges_; }
  double spacing() const { return spacing_; }
  double pull() const { return pull_; }
  Point center() const { return center_; }
  Size bounds() const { return bounds_; }
  bool isResting() const { return resting_; }
  std::set<std::int64_t> held() const;
  std::set<std::int64_t> anchored() const;

 private:
  bool isValidIndex(std::int64_t node) const { return node >= 0 && node < static_cast<std::int64_t>(points_.size()); }

  std::vector<Point> points_;
  std::vector<Vector> velocity_;
  std::vector<LayoutEdge> edges_;
  double spacing_ = 0;
  double pull_ = 0;
  Point center_;
  Size bounds_;
  std::vector<char> held_;      // per node
  std::vector<char> anchored_;  // per node
  std::int64_t heldCount_ = 0;
  bool resting_ = false;
  std::vector<Vector> forces_;  // scratch of step(), kept to avoid a per-frame allocation
  // Scratch of step() for graphs above ApproximateRepulsion::kExactLimit.
  std::vector<double> scratchX_, scratchY_, scratchForceX_, scratchForceY_;
  ApproximateRepulsion approximate_;
};

}  // namespace ostrel::kit
