/*
 * Paints a graph through a QPainter, for the canvas as well as for exported images. drawGraph
 * takes the drawable points and pairs from the model, then paints edges, vertices and captions in
 * that order, so that later layers lie on top. Hover, focus and selection decide the opacity and
 * accent of each element, and the opacities worked out for the vertices are used again for their
 * captions. Captions compete for room by the priorities from captionPriorities. Node indexes tie
 * points, opacities and priorities together, so these lists must stay in the order of the graph's
 * nodes.
 */
#include "app/views/graph_drawing.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPaintDevice>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include "app/models/graph_palette.h"
#include "app/models/graph_view_model.h"
#include "app/views/note_editor.h"

namespace ostrel::app {

GraphColors GraphColors::from(const QPalette& palette) {
  GraphColors colors;
  // The Active group is read whatever state the widget is in, so the picture keeps its colours
  // when the window loses focus.
  colors.accent = palette.color(QPalette::Active, QPalette::Highlight);
  colors.primary = palette.color(QPalette::Active, QPalette::WindowText);
  colors.secondary = palette.color(QPalette::Active, QPalette::WindowText);
  colors.secondary.setAlphaF(0.55);
  colors.background = palette.color(QPalette::Active, QPalette::Window);
  // Lightness runs from 0 to 255, so a window colour of (30, 30, 30) has 30 and counts as dark.
  // The flag selects the palette variant for the vertices.
  colors.dark = colors.background.lightness() < 128;
  return colors;
}

namespace {

// A font whose size is `units` in the painter's own coordinates, whatever
// the resolution of the device (screen, image or PDF).
QFont fontOfSize(const QPainter& painter, double units, bool bold = false) {
  QFont font = painter.font();
  const int dpi = painter.device() ? painter.device()->logicalDpiY() : 72;
  // Points are 1/72 inch: at 96 dpi, 11 units become 8.25 points, which is 11 pixels again.
  // Without a usable resolution one unit is one point.
  font.setPointSizeF(units * 72.0 / (dpi > 0 ? dpi : 72));
  font.setBold(bold);
  return font;
}

// The colour seen when `colour` at `alpha` (times its own) lies on the
// background, made opaque. The raster engine strokes translucent lines
// many times slower than opaque ones, so dimmed and translucent elements
// are drawn in their resolved colour; only where they overlap does the
// picture differ.
QColor over(const QColor& colour, double alpha, const QColor& background) {
  const double a = colour.alphaF() * alpha;
  return QColor::fromRgbF(static_cast<float>(colour.redF() * a + background.redF() * (1 - a)),
                          static_cast<float>(colour.greenF() * a + background.greenF() * (1 - a)),
                          static_cast<float>(colour.blueF() * a + background.blueF() * (1 - a)));
}

// Multiplies the alpha the colour already has instead of replacing it.
QColor withAlpha(QColor colour, double alpha) {
  colour.setAlphaF(colour.alphaF() * alpha);
  return colour;
}

}  // namespace

// Returns one value per node, in node order; the first matching case wins, so a vertex both
// selected and hovered ranks as selected. The rest rank by their number of drawn edge ends, which
// favours hubs: two edges give 2, and an edge from a vertex to itself also adds 2.
std::vector<std::int64_t> captionPriorities(const GraphViewModel& model, std::optional<std::int64_t> hovered) {
  const auto& nodes = model.graph().nodes();
  const auto drawn = model.drawable();
  const auto around = model.neighbourhood(hovered);
  const auto focus = model.focus();
  const auto& selection = model.selection();
  const auto selectedNode = selection && selection->kind == GraphSelection::Kind::node
                                ? std::optional(selection->id) : std::nullopt;
  std::vector<std::int64_t> degree(nodes.size(), 0);
  for (const auto& pair : drawn.pairs) {
    ++degree[static_cast<std::size_t>(pair.from)];
    ++degree[static_cast<std::size_t>(pair.to)];
  }
  std::vector<std::int64_t> priority(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto id = nodes[i].id;
    priority[i] = id == selectedNode                        ? kCaptionSelected
                  : id == hovered                           ? kCaptionHovered
                  : around.contains(id)                     ? kCaptionNeighbour
                  : focus.active && focus.ids.contains(id) ? kCaptionFocused
                                                            : degree[i];
  }
  return priority;
}

// `k` scales the text and its clearances, while lines, vertex shapes and rings keep their size in
// graph units. An export leaves out selection rings, badges, note markers and labels that only
// emphasis would show; dimming by hover or focus still applies.
void drawGraph(QPainter& painter, const GraphViewModel& model, std::optional<std::int64_t> hovered, bool forExport,
               double k, const GraphColors& colors) {
  const auto& graph = model.graph();
  const auto& nodes = graph.nodes();
  if (nodes.empty()) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);

  const auto drawn = model.drawable();
  const auto curves = kit::EdgeGeometry::curves(drawn.pairs, drawn.points, GraphViewModel::kNodeRadius,
                                                GraphViewModel::kEdgeSpacing);
  const auto around = model.neighbourhood(hovered);
  const auto focus = model.focus();
  const bool labelsAll = kit::labelsAll(model.edgeLabels(), graph);
  const auto& selection = model.selection();
  const auto selectedNode = selection && selection->kind == GraphSelection::Kind::node
                                ? std::optional(selection->id) : std::nullopt;
  const auto selectedEdge = selection && selection->kind == GraphSelection::Kind::edge
                                ? std::optional(selection->id) : std::nullopt;

  // Edges.
  const QFont edgeFont = fontOfSize(painter, 9 * k);
  // The secondary colour already has an alpha of 0.55, so an edge at rest ends up at about 0.385
  // of the text colour over the background.
  const QColor edgeRest = withAlpha(colors.secondary, 0.7);
  for (std::size_t i = 0; i < curves.size(); ++i) {
    // Curves, pairs and drawn.edges share one index; drawn.edges translates it to the position in
    // the graph's own edge list.
    const auto& edge = graph.edges()[drawn.edges[i]];
    const auto& curve = curves[i];
    const bool touching = hovered && (edge.from == *hovered || edge.to == *hovered);
    const bool emphasised = edge.id == selectedEdge || touching;
    // Nothing is dimmed without a hovered vertex. With one, its own edges and the selected edge
    // stay at full strength.
    const double edgeOpacity = !hovered || emphasised ? 1.0 : 0.18;
    const QColor colour = over(emphasised ? colors.accent : edgeRest, edgeOpacity, colors.background);
    const QPointF start(curve.start.x, curve.start.y), control(curve.control.x, curve.control.y),
        end(curve.end.x, curve.end.y);
    painter.setPen(QPen(colour, emphasised ? 2 : 1.2));
    painter.setBrush(Qt::NoBrush);
    // The distance of the control point from the middle of the chord: from (0, 0) to (100, 0), a
    // control point at (50, 0) gives zero and a straight line, one at (50, 20) gives a curve.
    const QPointF bend = control - (start + end) / 2;
    if (std::abs(bend.x()) + std::abs(bend.y()) < 1e-6) {
      painter.drawLine(start, end);  // a lone edge is straight, and a line is much cheaper than a curve
    } else {
      QPainterPath line(start);
      line.quadTo(control, end);
      painter.drawPath(line);
    }
    const double a = curve.arrowAngle;
    // The tip sits on the curve's end, with two corners 8 units back at 0.45 radians to either
    // side. For an edge ending at (100, 0) with angle 0 they are near (92.8, 3.5) and (92.8,
    // -3.5).
    QPainterPath arrow(QPointF(curve.end.x, curve.end.y));
    arrow.lineTo(curve.end.x - 8 * std::cos(a - 0.45), curve.end.y - 8 * std::sin(a - 0.45));
    arrow.lineTo(curve.end.x - 8 * std::cos(a + 0.45), curve.end.y - 8 * std::sin(a + 0.45));
    arrow.closeSubpath();
    painter.fillPath(arrow, colour);
    if (labelsAll || (emphasised && !forExport)) {
      painter.save();
      painter.translate(curve.labelPoint.x, curve.labelPoint.y);
      painter.rotate(curve.labelAngle * 180 / std::numbers::pi);
      painter.setFont(edgeFont);
      painter.setPen(over(emphasised ? colors.accent : colors.primary, edgeOpacity, colors.background));
      const QString text = QString::fromStdString(edge.label);
      const QFontMetricsF metrics(edgeFont);
      const double w = metrics.horizontalAdvance(text);
      // Centres the text on the label point and puts its middle 6 units above the line. With
      // ascent 8 and descent 2 the baseline is at -3, so the text reaches from -11 to -1.
      painter.drawText(QPointF(-w / 2, -6 + (metrics.ascent() - metrics.descent()) / 2), text);
      painter.restore();
    }
  }

  // Vertices.
  auto vertexOpacity = [&](std::int64_t id) {
    // Focus comes before hover: a vertex outside an active focus stays dim even when it is next to
    // the hovered one.
    if (focus.active && !focus.ids.contains(id)) return 0.2;
    if (!hovered) return 1.0;
    return around.contains(id) || id == selectedNode ? 1.0 : 0.2;
  };
  const auto& group = model.group();
  const auto& badges = model.badges();
  const auto& notes = model.noteCounts();
  const QFont badgeFont = fontOfSize(painter, 8.5 * k, true);
  std::vector<double> opacity(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto& node = nodes[i];
    const QPointF p(drawn.points[i].x, drawn.points[i].y);
    opacity[i] = vertexOpacity(node.id);
    const double o = opacity[i];
    const auto slot = model.labelSlot(node.label);
    const QColor colour = over(GraphPalette::color(slot, colors.dark), o, colors.background);
    const QColor accent = over(colors.accent, o, colors.background);
    const QRectF box(p.x() - 9, p.y() - 9, 18, 18);
    if (!forExport) {
      // The ring reaches 13 units from the centre, which is also where captions begin, so the two
      // do not overlap.
      const QRectF ring = box.adjusted(-4, -4, 4, 4);
      if (node.id == selectedNode) {
        painter.setPen(QPen(accent, 2.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(ring);
      } else if (group.contains(node.id)) {
        QPen pen(accent, 1.8, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
        // Qt measures dashes in pen widths; dividing by 1.8 gives dashes of 3 units and gaps of
        // 2.5.
        pen.setDashPattern({3 / 1.8, 2.5 / 1.8});
        pen.setMiterLimit(10);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(ring);
      }
    }
    const auto shape = GraphPalette::shape(slot);
    const auto path = labelShapePath(shape, box);
    if (shape == LabelShape::ring) painter.strokePath(path, QPen(colour, 2.4));
    else painter.fillPath(path, colour);
    if (forExport) continue;
    // These marks use unresolved colours and so need the painter's opacity. It is set back to 1
    // below, as the next vertex's colours already include their dimming.
    painter.setOpacity(o);  // badges and note markers are few
    if (auto badge = badges.find(node.id); badge != badges.end()) {
      const QPointF corner(p.x() + 9, p.y() - 9);
      painter.setBrush(colors.accent);
      painter.setPen(QPen(withAlpha(QColor(Qt::white), 0.85), 1));
      painter.drawEllipse(corner, 6.5, 6.5);
      painter.setFont(badgeFont);
      painter.setPen(Qt::white);
      const QString text = QString::number(badge->second);
      painter.drawText(QRectF(corner.x() - 20 * k, corner.y() - 10 * k, 40 * k, 20 * k), Qt::AlignCenter, text);
    }
    if (auto count = notes.find(node.id); count != notes.end() && count->second > 0)
      drawNoteMarker(painter, p.x() - 9, p.y() - 9, k);
    painter.setOpacity(1);
  }

  // Captions, highest priority first; they avoid each other only.
  const auto priority = captionPriorities(model, hovered);
  std::vector<std::size_t> order(nodes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto attempts = std::min(order.size(), kCaptionLimit);
  // Only the leading entries need sorting, as the others get no caption. Equal priorities fall
  // back to the node index, which keeps the choice steady between frames: priorities 2, 5, 2 give
  // the order 1, 0, 2.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(attempts), order.end(),
                    [&](std::size_t a, std::size_t b) { return priority[a] != priority[b] ? priority[a] > priority[b] : a < b; });
  // Captions are drawn in device space at the size they appear: glyphs drawn
  // through a scaling transform are outlined anew every frame, while
  // untransformed ones come from the glyph cache. The canvas and export
  // transforms scale uniformly and do not rotate.
  const QTransform world = painter.worldTransform();
  // The length of the transformed x unit is the zoom: 2 at double size, making the caption font 22
  // * k device units. The transform has to be read before it is reset below.
  const double s = std::hypot(world.m11(), world.m12());
  const QFont captionFont = fontOfSize(painter, 11 * k * s);
  painter.resetTransform();
  painter.setFont(captionFont);
  const QFontMetricsF metrics(captionFont);
  // Back in graph units, because rectangles are placed there; the ascent stays in device units for
  // the drawing call.
  const double h = metrics.height() / s;
  const double ascent = metrics.ascent();
  std::vector<QRectF> placed;
  placed.reserve(attempts);
  auto isFree = [&](const QRectF& candidate) {
    for (const auto& rect : placed)
      if (rect.adjusted(-3 * k, -1, 3 * k, 1).intersects(candidate)) return false;
    return true;
  };
  for (std::size_t n = 0; n < attempts; ++n) {
    const auto i = order[n];
    const QString text = QString::fromStdString(nodes[i].caption());
    // The cap limits only the rectangle used for placing; the text itself is not shortened.
    const double w = std::min(metrics.horizontalAdvance(text) / s, 1000 * k);
    const double x = drawn.points[i].x, y = drawn.points[i].y;
    const QRectF right(x + 13, y - h / 2, w, h);
    const QRectF left(x - 13 - w, y - h / 2, w, h);
    // Right of the vertex is tried first, then left. At (100, 50) with a width of 60, these span
    // 113 to 173 and 27 to 87. If both are taken, captions of at least focus priority go right
    // anyway and others are dropped.
    const QRectF* chosen = isFree(right) ? &right : isFree(left) ? &left
                           : priority[i] >= kCaptionFocused   ? &right
                                                              : nullptr;
    if (!chosen) continue;
    // Forced captions are recorded too, so later ones keep clear of them.
    placed.push_back(*chosen);
    painter.setPen(over(colors.primary, opacity[i], colors.background));
    const QPointF topLeft = world.map(chosen->topLeft());
    painter.drawText(QPointF(topLeft.x(), topLeft.y() + ascent), text);
  }
  painter.restore();
}

}  // namespace ostrel::app
