#include "app/views/find/pattern_marks.h"

#include <QPainter>
#include <QPainterPath>
#include <array>

#include "app/views/shared/theme.h"

namespace ostrel::app::pattern {

QColor slotColor(int slot) {
  static const std::array<QColor, 8> colors{
      QColor(0x1f, 0x77, 0xb4), QColor(0xff, 0x7f, 0x0e), QColor(0x2c, 0xa0, 0x2c), QColor(0xd6, 0x27, 0x28),
      QColor(0x94, 0x67, 0xbd), QColor(0x8c, 0x56, 0x4b), QColor(0xe3, 0x77, 0xc2), QColor(0x17, 0xbe, 0xcf)};
  if (slot < 0 || slot >= static_cast<int>(colors.size())) return QColor(0x8e, 0x8e, 0x93);
  return colors[static_cast<std::size_t>(slot)];
}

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
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(slotColor(slot_));
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  switch (slot_ > 7 ? 0 : slot_ % 4) {
    case 0:
      painter.drawEllipse(box);
      break;
    case 1:
      painter.drawRoundedRect(box, 2, 2);
      break;
    case 2: {
      const QPointF c = box.center();
      painter.drawPolygon(
          QPolygonF{{c.x(), box.top()}, {box.right(), c.y()}, {c.x(), box.bottom()}, {box.left(), c.y()}});
      break;
    }
    default:
      painter.drawPolygon(QPolygonF{{box.center().x(), box.top()}, box.bottomRight(), box.bottomLeft()});
  }
}

void paintBadge(QPainter& painter, const QRectF& box, int number, const QPalette& palette) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(palette.color(QPalette::Highlight));
  painter.drawEllipse(box);
  painter.setPen(palette.color(QPalette::HighlightedText));
  QFont font = painter.font();
  font.setBold(true);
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
  shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  painter.fillPath(shape, palette().color(QPalette::Base));
  painter.setPen(QPen(hairline(palette()), 1));
  painter.drawPath(shape);
}

void showEdgeOnCard(QWidget* control) {
  followPalette(control, [](const QPalette& inherited, QPalette& own) {
    const QColor window = isDark(inherited) ? inherited.color(QPalette::PlaceholderText)
                                            : inherited.color(QPalette::Window);
    // A disabled control keeps the style's own look.
    own.setColor(QPalette::Active, QPalette::Window, window);
    own.setColor(QPalette::Inactive, QPalette::Window, window);
    own.setColor(QPalette::Disabled, QPalette::Window, inherited.color(QPalette::Disabled, QPalette::Window));
  });
}

}  // namespace ostrel::app::pattern
