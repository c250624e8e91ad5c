/*
 * Draws the finder's small marks and frames with colours taken from the palette at paint time, so
 * the painted widgets store none. isDark() chooses between the light and dark variants for the
 * amber, the label marks and the control edges. paintBadge() is a free function so that MatchBadge
 * and the results graph draw the same badge.
 */
#include "app/views/find/pattern_marks.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "app/models/graph_palette.h"
#include "app/views/shared/theme.h"

namespace ostrel::app::pattern {

// Lightness runs from 0 to 255, so the split is in the middle: a window colour of 240 counts as
// light, one of 40 as dark.
bool isDark(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

QColor amber(const QPalette& palette) { return isDark(palette) ? QColor(0xFF, 0xB4, 0x54) : QColor(0xB2, 0x5E, 0x00); }

QColor hairline(const QPalette& palette) {
  QColor color = palette.color(QPalette::Mid);
  color.setAlphaF(0.6f);
  return color;
}

LabelMark::LabelMark(int size, QWidget* parent) : QWidget(parent) {
  setFixedSize(size, size);
  setAccessibleName({});
}

void LabelMark::setSlot(int slot) {
  if (slot_ == slot) return;
  slot_ = slot;
  update();
}

void LabelMark::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // The palette's mark of the slot, as the graph draws the same label.
  drawLabelMark(painter, QPointF(0, 0), std::min(width(), height()), slot_, isDark(palette()));
}

void paintBadge(QPainter& painter, const QRectF& box, int number, const QPalette& palette) {
  // Callers go on drawing with the same painter, as the results graph does between vertices, so
  // pen, brush and font must be put back at the end.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(palette.color(QPalette::Highlight));
  painter.drawEllipse(box);
  painter.setPen(palette.color(QPalette::HighlightedText));
  QFont font = painter.font();
  font.setBold(true);
  // The digits take 60% of the box, cut to whole pixels: 10 for a box of 18, 9 for one of 16.
  font.setPixelSize(static_cast<int>(box.height() * 0.6));
  painter.setFont(font);
  painter.drawText(box, Qt::AlignCenter, QString::number(number));
  painter.restore();
}

MatchBadge::MatchBadge(QWidget* parent) : QWidget(parent) { setFixedSize(18, 18); }

void MatchBadge::setNumber(int number) {
  if (number_ == number) return;
  number_ = number;
  setAccessibleName(QStringLiteral("Card %1").arg(number));
  update();
}

void MatchBadge::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintBadge(painter, QRectF(rect()), number_, palette());
}

CardFrame::CardFrame(QWidget* parent) : QFrame(parent) { setAttribute(Qt::WA_StyledBackground, false); }

void CardFrame::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  // A one-pixel pen is centred on its path. Moved in by half a pixel, the outline of a card 100
  // wide runs from 0.5 to 99.5 and its stroke covers 0 to 100, so no side is clipped.
  shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  painter.fillPath(shape, palette().color(QPalette::Base));
  painter.setPen(QPen(hairline(palette()), 1));
  painter.drawPath(shape);
}

void showEdgeOnCard(QWidget* control) {
  followPalette(control, [](const QPalette& inherited, QPalette& own) {
    // Computed from the inherited palette rather than the control's own, so applying it again does
    // not build on the colour it set before.
    const QColor window = isDark(inherited) ? inherited.color(QPalette::PlaceholderText)
                                            : inherited.color(QPalette::Window);
    // A disabled control keeps the style's own look.
    own.setColor(QPalette::Active, QPalette::Window, window);
    own.setColor(QPalette::Inactive, QPalette::Window, window);
    own.setColor(QPalette::Disabled, QPalette::Window, inherited.color(QPalette::Disabled, QPalette::Window));
  });
}

}  // namespace ostrel::app::pattern
