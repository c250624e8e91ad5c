#pragma once
// The look of a vertex label: a colour (one value for the light appearance,
// one for the dark) and a mark shape, both chosen by the label's colour slot.
// Slots 0..7 name the eight entries; every other slot (8, the overflow slot,
// in practice) is a grey circle. Pure functions of the slot, safe anywhere.

#include <QColor>
#include <QPainterPath>
#include <QRectF>

#include <array>
#include <cstdint>

class QPainter;

namespace ostrel::app {

enum class LabelShape { circle, square, triangle, diamond, hexagon, pentagon, plus, ring };

// The outline of a shape in a rectangle; `ring` is meant to be stroked.
QPainterPath labelShapePath(LabelShape shape, const QRectF& rect);

class GraphPalette {
 public:
  struct Entry {
    std::uint32_t light;
    std::uint32_t dark;
    LabelShape shape;
  };
  static constexpr std::int64_t paletteSize = 8;
  static constexpr std::uint32_t overflowLight = 0x6E6E73;
  static constexpr std::uint32_t overflowDark = 0x9B9BA1;
  static const std::array<Entry, 8>& entries();

  static QColor color(std::int64_t slot, bool dark);
  static LabelShape shape(std::int64_t slot);
  static QColor rgb(std::uint32_t value) { return QColor::fromRgb(value >> 16 & 0xFF, value >> 8 & 0xFF, value & 0xFF); }
};

// The mark of a slot as a legend or card shows it: inside a `size` square at
// `origin`, inset by 1; rings stroked max(size / 6, 1.5) wide, others filled.
void drawLabelMark(QPainter& painter, QPointF origin, double size, std::int64_t slot, bool dark);

}  // namespace ostrel::app
