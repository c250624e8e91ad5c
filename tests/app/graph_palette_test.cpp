// The graph palette: colours per slot and appearance, and the mark shapes.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "app/models/graph_palette.h"

namespace ostrel::app {
namespace {

// Slots 0 to 7 have colours of their own; the cases below and above that range, -1, 8, 9 and 1000,
// all fall back to the same grey circle.
TEST(GraphPalette, ColoursPerSlotAndAppearance) {
  struct Case {
    std::int64_t slot;
    std::uint32_t light, dark;
    LabelShape shape;
  };
  const Case cases[] = {
      {0, 0x554FE3, 0x7F79F2, LabelShape::circle}, {1, 0xEB6834, 0xD95926, LabelShape::square},
      {6, 0x008300, 0x008300, LabelShape::plus},   {7, 0xE34948, 0xE66767, LabelShape::ring},
      {8, 0x6E6E73, 0x9B9BA1, LabelShape::circle}, {-1, 0x6E6E73, 0x9B9BA1, LabelShape::circle},
      {9, 0x6E6E73, 0x9B9BA1, LabelShape::circle}, {1000, 0x6E6E73, 0x9B9BA1, LabelShape::circle},
  };
  for (const auto& c : cases) {
    // rgb() carries the alpha in its top byte, which the mask removes so that the table can hold
    // plain colours.
    EXPECT_EQ(GraphPalette::color(c.slot, false).rgb() & 0xFFFFFF, c.light) << c.slot;
    EXPECT_EQ(GraphPalette::color(c.slot, true).rgb() & 0xFFFFFF, c.dark) << c.slot;
    EXPECT_EQ(GraphPalette::shape(c.slot), c.shape) << c.slot;
  }
  // Ties the order of the enum to the slots: moving a LabelShape value breaks this.
  for (std::int64_t slot = 0; slot < 8; ++slot)
    EXPECT_EQ(static_cast<int>(GraphPalette::shape(slot)), slot) << "slot i has shape case i";
}

// The polygon corners of an 11-point mark: rect (1, 1, 9, 9), r = 4.5.
TEST(GraphPalette, ShapeGeometryOfAnElevenPointMark) {
  const QRectF rect(1, 1, 9, 9);
  struct Case {
    LabelShape shape;
    std::vector<QPointF> corners;
  };
  // Corners lie around the centre (5.5, 5.5). The triangle's radius is 1.1 r = 4.95, so its top is
  // at 0.55 and its base 2.475 below the centre, at 7.975. The diamond reaches 1.15 r = 5.175; the
  // hexagon and pentagon use r itself.
  const Case cases[] = {
      {LabelShape::triangle, {{5.5, 0.55}, {9.7868, 7.975}, {1.2132, 7.975}}},
      {LabelShape::diamond, {{5.5, 0.325}, {10.675, 5.5}, {5.5, 10.675}, {0.325, 5.5}}},
      {LabelShape::hexagon,
       {{10, 5.5}, {7.75, 9.3971}, {3.25, 9.3971}, {1, 5.5}, {3.25, 1.6029}, {7.75, 1.6029}}},
      {LabelShape::pentagon, {{5.5, 1}, {9.7798, 4.1094}, {8.145, 9.1406}, {2.855, 9.1406}, {1.2202, 4.1094}}},
  };
  for (const auto& c : cases) {
    const auto path = labelShapePath(c.shape, rect);
    // At least as many, since a closed path may hold one more element that returns to the start.
    ASSERT_GE(path.elementCount(), static_cast<int>(c.corners.size()));
    for (std::size_t i = 0; i < c.corners.size(); ++i) {
      const auto e = path.elementAt(static_cast<int>(i));
      EXPECT_NEAR(e.x, c.corners[i].x(), 1e-3) << static_cast<int>(c.shape) << " corner " << i;
      EXPECT_NEAR(e.y, c.corners[i].y(), 1e-3) << static_cast<int>(c.shape) << " corner " << i;
    }
  }
  EXPECT_EQ(labelShapePath(LabelShape::circle, rect).boundingRect(), rect);
  const auto square = labelShapePath(LabelShape::square, rect).boundingRect();
  // Half a side is 0.92 r = 4.14, so the left edge is 5.5 - 4.14 = 1.36 and the width 8.28.
  EXPECT_NEAR(square.left(), 1.36, 1e-9);
  EXPECT_NEAR(square.width(), 8.28, 1e-9);
  const auto ring = labelShapePath(LabelShape::ring, rect).boundingRect();
  // The ring's radius is 0.8 r = 3.6, giving 1.9 and 7.2; the path is the line that gets stroked,
  // so the stroke's width is not in it.
  EXPECT_NEAR(ring.left(), 1.9, 1e-9);
  EXPECT_NEAR(ring.width(), 7.2, 1e-9);
  const auto plus = labelShapePath(LabelShape::plus, rect).boundingRect();
  EXPECT_NEAR(plus.left(), 1, 1e-9);
  EXPECT_NEAR(plus.width(), 9, 1e-9);
  // A rectangle that is not square: the circle becomes an ellipse, the
  // hexagon stays regular, sized by the shorter side.
  EXPECT_EQ(labelShapePath(LabelShape::circle, QRectF(0, 0, 20, 10)).boundingRect(), QRectF(0, 0, 20, 10));
  EXPECT_NEAR(labelShapePath(LabelShape::hexagon, QRectF(0, 0, 20, 10)).boundingRect().width(), 10, 1e-9);
}

TEST(GraphPalette, MarkIsDrawnInTheSlotColour) {
  for (bool dark : {false, true}) {
    QImage image(18, 18, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    drawLabelMark(painter, {0, 0}, 18, 4, dark);  // hexagon
    painter.end();
    // Pixel (9, 9) is at the middle of the mark, away from the antialiased edge, so the colour is
    // exact.
    EXPECT_EQ(image.pixel(9, 9) & 0xFFFFFF, dark ? 0x3987E5u : 0x2A78D6u);
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "outside the mark stays clear";
  }
  // The ring is stroked: its centre stays clear.
  QImage image(18, 18, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  // Slot 7 is the ring.
  drawLabelMark(painter, {0, 0}, 18, 7, false);
  painter.end();
  EXPECT_EQ(qAlpha(image.pixel(9, 9)), 0);
}

}  // namespace
}  // namespace ostrel::app
