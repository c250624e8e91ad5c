#include "kit/graph/repulsion.h"

#include <algorithm>
#include <cmath>

namespace ostrel::kit {
namespace {

// A cell is taken as one body when its side is below this share of its
// distance to the node pushed.
constexpr double kOpeningAngle = 1.0;
// Cells stop splitting this deep: nodes that close together (or on one
// point) share a leaf.
constexpr int kMaxDepth = 40;

}  // namespace

int ApproximateRepulsion::childFor(const Cell& cell, double x, double y) const {
  const double half = cell.size / 2;
  const int right = x >= cell.minX + half ? 1 : 0;
  const int lower = y >= cell.minY + half ? 2 : 0;
  return cell.firstChild + right + lower;
}

void ApproximateRepulsion::insert(int body, double x, double y, std::span<const double> xs,
                                  std::span<const double> ys) {
  int at = 0;
  for (int depth = 0;; ++depth) {
    if (cells_[static_cast<std::size_t>(at)].mass == 0) {
      Cell& empty = cells_[static_cast<std::size_t>(at)];
      empty.body = body;
      empty.mass = 1;
      empty.sumX = x;
      empty.sumY = y;
      return;
    }
    if (cells_[static_cast<std::size_t>(at)].firstChild < 0) {
      if (depth >= kMaxDepth) {
        Cell& shared = cells_[static_cast<std::size_t>(at)];
        shared.mass += 1;
        shared.sumX += x;
        shared.sumY += y;
        return;
      }
      // Split the leaf: its node moves one level down.
      const auto first = static_cast<int>(cells_.size());
      const Cell parent = cells_[static_cast<std::size_t>(at)];
      const double half = parent.size / 2;
      for (int quadrant = 0; quadrant < 4; ++quadrant) {
        Cell child;
        child.minX = parent.minX + (quadrant & 1 ? half : 0);
        child.minY = parent.minY + (quadrant & 2 ? half : 0);
        child.size = half;
        cells_.push_back(child);
      }
      Cell& split = cells_[static_cast<std::size_t>(at)];
      split.firstChild = first;
      const int moved = split.body;
      split.body = -1;
      Cell& target = cells_[static_cast<std::size_t>(childFor(split, xs[static_cast<std::size_t>(moved)],
                                                               ys[static_cast<std::size_t>(moved)]))];
      target.body = moved;
      target.mass = parent.mass;
      target.sumX = parent.sumX;
      target.sumY = parent.sumY;
    }
    Cell& cell = cells_[static_cast<std::size_t>(at)];
    cell.mass += 1;
    cell.sumX += x;
    cell.sumY += y;
    at = childFor(cell, x, y);
  }
}

void ApproximateRepulsion::build(std::span<const double> x, std::span<const double> y) {
  double minX = x[0], maxX = x[0], minY = y[0], maxY = y[0];
  for (std::size_t i = 1; i < x.size(); ++i) {
    minX = std::min(minX, x[i]);
    maxX = std::max(maxX, x[i]);
    minY = std::min(minY, y[i]);
    maxY = std::max(maxY, y[i]);
  }
  cells_.clear();
  cells_.reserve(4 * x.size() + 1);
  Cell root;
  root.minX = minX;
  root.minY = minY;
  // A little larger than the nodes' extent, so the largest coordinates fall
  // inside.
  root.size = std::max({maxX - minX, maxY - minY, 1.0}) * (1 + 1e-9) + 1e-9;
  cells_.push_back(root);
  for (std::size_t i = 0; i < x.size(); ++i) insert(static_cast<int>(i), x[i], y[i], x, y);
  // From here on sumX and sumY hold the centre of mass.
  for (Cell& cell : cells_) {
    if (cell.mass == 0) continue;
    cell.sumX /= cell.mass;
    cell.sumY /= cell.mass;
  }
}

void ApproximateRepulsion::apply(std::span<const double> x, std::span<const double> y, std::span<double> forceX,
                                 std::span<double> forceY, double kSquared, double floorSquared) {
  if (x.size() < 2) return;
  build(x, y);
  const double openingSquared = kOpeningAngle * kOpeningAngle;
  // Hot path: one walk of the tree per node. The walk goes at most
  // kMaxDepth levels down, with at most 3 cells a level waiting.
  int waiting[4 * kMaxDepth + 8];
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double xi = x[i], yi = y[i];
    double sumX = 0, sumY = 0;
    int top = 0;
    waiting[top++] = 0;
    while (top > 0) {
      const Cell& cell = cells_[static_cast<std::size_t>(waiting[--top])];
      if (cell.mass == 0) continue;
      if (cell.firstChild < 0 && cell.body == static_cast<int>(i) && cell.mass == 1) continue;
      const double deltaX = xi - cell.sumX, deltaY = yi - cell.sumY;
      const double distanceSquared = deltaX * deltaX + deltaY * deltaY;
      const bool inside = xi >= cell.minX && xi < cell.minX + cell.size && yi >= cell.minY && yi < cell.minY + cell.size;
      if (cell.firstChild < 0 || (!inside && cell.size * cell.size < openingSquared * distanceSquared)) {
        // A node on the same point is pushed by nothing (its difference is 0).
        const double scale = cell.mass * kSquared / std::max(floorSquared, distanceSquared);
        sumX += deltaX * scale;
        sumY += deltaY * scale;
        continue;
      }
      for (int quadrant = 0; quadrant < 4; ++quadrant) waiting[top++] = cell.firstChild + quadrant;
    }
    forceX[i] += sumX;
    forceY[i] += sumY;
  }
}

}  // namespace ostrel::kit
