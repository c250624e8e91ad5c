#pragma once
// Small pieces the pattern finder draws: a label's colour mark, the
// numbered match badge, the rounded card frame, and the theme colours they
// use. A label's mark is the graph palette's (graph_palette.h).

#include <QColor>
#include <QFrame>
#include <QWidget>

namespace ostrel::app::pattern {

// Compile errors and connecting states: amber, light or dark.
QColor amber(const QPalette& palette);
QColor hairline(const QPalette& palette);

// The colour-slot mark of a label in a square of `size`: the palette's
// shape and colour of the slot, as the graph draws it.
class LabelMark : public QWidget {
 public:
  explicit LabelMark(int size, QWidget* parent = nullptr);
  void setSlot(int slot);
  int slot() const { return slot_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  int slot_ = 8;
};

// The circular badge with a card's number; accessible as "Card <n>".
class MatchBadge : public QWidget {
 public:
  explicit MatchBadge(QWidget* parent = nullptr);
  void setNumber(int number);
  int number() const { return number_; }
  QSize sizeHint() const override { return {18, 18}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  int number_ = 0;
};

// A rounded rectangle (radius 10) in the card background with a 1-point
// hairline border inside it.
class CardFrame : public QFrame {
 public:
  explicit CardFrame(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
};

void paintBadge(QPainter& painter, const QRectF& box, int number, const QPalette& palette);

// Gives a text field or check box on a card an edge that shows in either
// appearance. The style draws that edge a shade darker than the control's
// window colour: on a card filled with the dark base colour it would vanish,
// so in the dark appearance the control's window colour is the palette's
// placeholder grey (its edge then stands out about as much as in the light
// one). Follows a switch of appearance.
void showEdgeOnCard(QWidget* control);

}  // namespace ostrel::app::pattern
