#pragma once
// Draws a graph view's graph with QPainter in graph coordinates: edges with
// arrowheads and labels, vertex marks with selection and group rings, match
// badges and note markers, then the captions placed so they do not collide.
// The canvas and the image export share it; the export leaves out what only
// makes sense on screen (rings, badges, note markers, hover labels).

#include <QColor>
#include <QPalette>

#include <cstdint>
#include <optional>
#include <vector>

class QPainter;

namespace ostrel::app {

class GraphViewModel;
struct DrawableGraph;

struct GraphColors {
  QColor accent;
  QColor primary;
  QColor secondary;
  QColor background;
  bool dark = false;
  static GraphColors from(const QPalette& palette);
};

// The caption priority of a vertex: selected 4,000,000, hovered 3,000,000,
// neighbour of the hovered 2,000,000, search or highlight match 1,000,000,
// else its number of drawn edges.
inline constexpr std::int64_t kCaptionSelected = 4'000'000;
inline constexpr std::int64_t kCaptionHovered = 3'000'000;
inline constexpr std::int64_t kCaptionNeighbour = 2'000'000;
inline constexpr std::int64_t kCaptionFocused = 1'000'000;
inline constexpr std::size_t kCaptionLimit = 400;
// Above this many drawn edges, edges at rest are drawn faded, thinner and
// without arrowheads (a dense answer).
inline constexpr std::size_t kDenseEdges = 1500;

// The caption priority of every vertex, in node order, for a frame with
// this hovered vertex.
std::vector<std::int64_t> captionPriorities(const GraphViewModel& model, std::optional<std::int64_t> hovered);
// The same for a frame's drawable part of the graph, already taken.
std::vector<std::int64_t> captionPriorities(const GraphViewModel& model, const DrawableGraph& drawn,
                                            std::optional<std::int64_t> hovered);

// The painter must already map graph coordinates (the canvas transform, or
// the export's translation).
void drawGraph(QPainter& painter, const GraphViewModel& model, std::optional<std::int64_t> hovered, bool forExport,
               double labelScale, const GraphColors& colors);

}  // namespace ostrel::app
