/*
 * Maps a label's colour slot to a colour and a mark shape, and draws that mark. drawLabelMark asks
 * GraphPalette for both, has labelShapePath build the outline inside the given square, then
 * strokes a ring and fills the other shapes. A slot outside the table falls back to a grey circle.
 */
#include "app/models/graph_palette.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ostrel::app {

const std::array<GraphPalette::Entry, 8>& GraphPalette::entries() {
  // The place in the table is the slot number, so reordering the entries changes the look of every
  // label that has a slot.
  static const std::array<Entry, 8> table{{
      {0x554FE3, 0x7F79F2, LabelShape::circle},
      {0xEB6834, 0xD95926, LabelShape::square},
      {0x1BAF7A, 0x199E70, LabelShape::triangle},
      {0xEDA100, 0xC98500, LabelShape::diamond},
      {0x2A78D6, 0x3987E5, LabelShape::hexagon},
      {0xE87BA4, 0xD55181, LabelShape::pentagon},
      {0x008300, 0x008300, LabelShape::plus},
      {0xE34948, 0xE66767, LabelShape::ring},
  }};
  return table;
}

QColor GraphPalette::color(std::int64_t slot, bool dark) {
  if (slot < 0 || slot >= paletteSize) return rgb(dark ? overflowDark : overflowLight);
  const auto& entry = entries()[static_cast<std::size_t>(slot)];
  return rgb(dark ? entry.dark : entry.light);
}

LabelShape GraphPalette::shape(std::int64_t slot) {
  if (slot < 0 || slot >= paletteSize) return LabelShape::circle;
  return entries()[static_cast<std::size_t>(slot)].shape;
}

namespace {

// Joins points on a circle at the given angles, in radians. As y grows downwards, -pi / 2 points
// straight up, and shapes that start there have a corner on top.
QPainterPath polygon(QPointF centre, double radius, std::initializer_list<double> angles) {
  QPainterPath path;
  bool first = true;
  for (double angle : angles) {
    const QPointF point(centre.x() + radius * std::cos(angle), centre.y() + radius * std::sin(angle));
    if (first) path.moveTo(point);
    else path.lineTo(point);
    first = false;
  }
  path.closeSubpath();
  return path;
}

}  // namespace

QPainterPath labelShapePath(LabelShape shape, const QRectF& rect) {
  constexpr double pi = std::numbers::pi;
  const QPointF c = rect.center();
  const double r = 0.5 * std::min(rect.width(), rect.height());
  QPainterPath path;
  switch (shape) {
    case LabelShape::circle:
      path.addEllipse(rect);
      return path;
    case LabelShape::square: {
      const double inset = 0.08 * r;
      path.addRoundedRect(rect.adjusted(inset, inset, -inset, -inset), 0.22 * r, 0.22 * r);
      return path;
    }
    case LabelShape::triangle:
      // A factor above 1 lets the corners reach past the inscribed circle: with r = 10 the top
      // corner lies 11 above the centre.
      return polygon(c, 1.1 * r, {-pi / 2, -pi / 2 + 2 * pi / 3, -pi / 2 + 4 * pi / 3});
    case LabelShape::diamond:
      return polygon(c, 1.15 * r, {-pi / 2, 0, pi / 2, pi});
    case LabelShape::hexagon:
      return polygon(c, r, {0, pi / 3, 2 * pi / 3, pi, 4 * pi / 3, 5 * pi / 3});
    case LabelShape::pentagon:
      return polygon(c, r, {-pi / 2, -pi / 2 + 2 * pi / 5, -pi / 2 + 4 * pi / 5, -pi / 2 + 6 * pi / 5,
                            -pi / 2 + 8 * pi / 5});
    case LabelShape::plus: {
      const double t = 0.42 * r;
      path.addRoundedRect(QRectF(c.x() - t / 2, c.y() - r, t, 2 * r), t / 3, t / 3);
      path.addRoundedRect(QRectF(c.x() - r, c.y() - t / 2, 2 * r, t), t / 3, t / 3);
      // The two bars overlap in the middle. Winding fill keeps that part solid, where the default
      // odd-even rule would leave a hole.
      path.setFillRule(Qt::WindingFill);
      return path;
    }
    case LabelShape::ring: {
      // Leaves room for the half of the stroke that falls outside the path. For a mark of size 12,
      // r is 5, the inset 1 and the pen 2 wide, so the ring's outer edge just meets the rectangle.
      const double inset = 0.2 * r;
      path.addEllipse(rect.adjusted(inset, inset, -inset, -inset));
      return path;
    }
  }
  return path;
}

void drawLabelMark(QPainter& painter, QPointF origin, double size, std::int64_t slot, bool dark) {
  const QRectF rect(origin.x() + 1, origin.y() + 1, size - 2, size - 2);
  const auto shape = GraphPalette::shape(slot);
  const QColor colour = GraphPalette::color(slot, dark);
  const auto path = labelShapePath(shape, rect);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  if (shape == LabelShape::ring) {
    painter.setPen(QPen(colour, std::max(size / 6, 1.5)));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
  } else {
    painter.fillPath(path, colour);
  }
  painter.restore();
}

}  // namespace ostrel::app
