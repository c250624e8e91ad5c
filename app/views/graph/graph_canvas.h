#pragma once
// The drawing surface of a graph view: paints the model's graph through the
// canvas transform and turns pointer and key events into the model's
// interaction calls.
//
// Pointer: a press and release without moving 2 points is a click (Ctrl
// toggles group membership — Ctrl stands for Command and a Ctrl+click is
// never a secondary click); a double click expands; a drag pans, moves a
// vertex or group, or with Shift at its start draws a marquee; a pinch
// (native zoom gesture) zooms, and so does the mouse wheel, which stands in
// for the pinch a mouse lacks: a notch away from the user zooms in one
// step of the + button, towards the user out. Keys while focused: Escape, Ctrl+A. A right
// click (or the context-menu key) records the vertex under it and asks for
// the context menu.
//
// The picture of a dense answer (more vertices than captions) is kept
// while the model does not change: a repaint for any other reason (a panel
// over the canvas, the search field's cursor, an expose) lays the kept
// picture rather than drawing ten thousand vertices again. Any change of
// the model, of the canvas's size, pixel ratio, colours or font draws it
// anew; the marquee is drawn over it.

#include <QFont>
#include <QImage>
#include <QWidget>

#include <cstdint>
#include <optional>

namespace ostrel::app {

class GraphViewModel;

class GraphCanvas : public QWidget {
  Q_OBJECT

 public:
  explicit GraphCanvas(GraphViewModel& model, QWidget* parent = nullptr);

  QSize sizeHint() const override { return {800, 600}; }

 signals:
  // After the model recorded the vertex under the point (menuNode).
  void contextMenuRequested(QPoint globalPosition);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  bool event(QEvent* event) override;

 private:
  QSizeF canvasSize() const { return QSizeF(size()); }
  void updateAccessibleText();
  void modelChanged();

  GraphViewModel& model_;
  class HoverWatch* hover_;  // a leave that Qt does not send (the pointer left from a menu)
  std::optional<QPointF> pressAt_;
  bool dragging_ = false;
  bool doubleClick_ = false;
  double pinch_ = 1;
  QImage picture_;  // the dense answer as last drawn; null once the model changed
  QRgb pictureColors_[4] = {};
  QFont pictureFont_;
};

}  // namespace ostrel::app
