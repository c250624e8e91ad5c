#pragma once
// The push every node of a force layout gets from every other, for graphs
// too large to visit every pair: nodes far away act together through their
// centre of mass (a Barnes-Hut quadtree), so a pass costs about n log n
// instead of n^2. Each node is pushed along its difference to the other
// (or to the centre of mass, weighted by the nodes it stands for) with
// k^2 / D, D = max(floor, distance), as in the exact pass. A plain value
// that keeps its tree between passes to avoid allocations; one owner.

#include <cstddef>
#include <span>
#include <vector>

namespace ostrel::kit {

class ApproximateRepulsion {
 public:
  // Graphs of more nodes than this are pushed approximately by the layouts;
  // smaller ones visit every pair.
  static constexpr std::size_t kExactLimit = 500;

  // Adds the push on node i to forceX[i], forceY[i], for every node.
  // `floorSquared` is the square of the smallest distance the push divides
  // by. The spans are of one length.
  void apply(std::span<const double> x, std::span<const double> y, std::span<double> forceX,
             std::span<double> forceY, double kSquared, double floorSquared);

 private:
  struct Cell {
    double minX = 0, minY = 0, size = 0;
    // The sum of the positions below while the tree is built; their centre
    // of mass once it is.
    double sumX = 0, sumY = 0;
    double mass = 0;            // nodes below
    int firstChild = -1;        // four cells from here, or -1 for a leaf
    int body = -1;              // a leaf's first node, -1 when empty
  };

  void build(std::span<const double> x, std::span<const double> y);
  void insert(int body, double x, double y, std::span<const double> xs, std::span<const double> ys);
  int childFor(const Cell& cell, double x, double y) const;

  std::vector<Cell> cells_;
};

}  // namespace ostrel::kit
