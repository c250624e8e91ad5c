/*
 * Paints the graph held by GraphViewModel and turns mouse, wheel, key and pinch input into calls
 * on that model. The model decides what the input means; the canvas keeps only what it needs to
 * tell clicks, drags and double-clicks apart, and the running pinch factor. Model signals come
 * back through modelChanged(), which drops the cached picture and asks for a repaint. Positions
 * are handed over in widget coordinates together with the canvas size.
 */
#include "app/views/graph/graph_canvas.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QWheelEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <iterator>

#include "app/models/graph_view_model.h"
#include "app/views/graph/graph_drawing.h"
#include "app/views/shared/hover_watch.h"

namespace ostrel::app {

GraphCanvas::GraphCanvas(GraphViewModel& model, QWidget* parent)
    : QWidget(parent), model_(model), hover_(new HoverWatch(*this, [this] { model_.hoverEnded(); })) {
  setMouseTracking(true);
  setFocusPolicy(Qt::ClickFocus);
  setAttribute(Qt::WA_OpaquePaintEvent, false);
  setContextMenuPolicy(Qt::DefaultContextMenu);
  connect(&model_, &GraphViewModel::changed, this, &GraphCanvas::modelChanged);
  connect(&model_, &GraphViewModel::graphChanged, this, &GraphCanvas::modelChanged);
  connect(&model_, &GraphViewModel::settingsChanged, this, &GraphCanvas::modelChanged);
  connect(&model_, &GraphViewModel::graphChanged, this, &GraphCanvas::updateAccessibleText);
  updateAccessibleText();
}

void GraphCanvas::updateAccessibleText() {
  setAccessibleName(model_.accessibleSummary());
  setAccessibleDescription(model_.accessibleHint());
}

void GraphCanvas::modelChanged() {
  // The cache check in paintEvent() doesn't look at the graph itself, so a model change must empty
  // the picture or the old drawing would stay.
  picture_ = QImage();
  update();
}

void GraphCanvas::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const auto colors = GraphColors::from(palette());
  // Up to kCaptionLimit vertices the graph is drawn directly on each paint. Above it, the drawing
  // is kept as an image, and repaints without a model change just copy it.
  if (model_.graph().nodes().size() <= kCaptionLimit) {
    picture_ = QImage();
    painter.setTransform(model_.canvasTransform(canvasSize()));
    drawGraph(painter, model_, model_.hovered(), false, model_.labelScale(), colors);
  } else {
    const double ratio = devicePixelRatioF();
    // Rounded up so that the last partial pixel is covered: 801 px at a ratio of 1.5 is 1201.5,
    // which gives 1202.
    const QSize pixels(static_cast<int>(std::ceil(width() * ratio)), static_cast<int>(std::ceil(height() * ratio)));
    // The colours are part of the cache key along with size, pixel ratio and font, so a palette
    // change redraws the picture.
    const QRgb keys[4] = {colors.accent.rgba(), colors.primary.rgba(), colors.secondary.rgba(), colors.background.rgba()};
    if (picture_.isNull() || picture_.size() != pixels || picture_.devicePixelRatio() != ratio ||
        !std::equal(std::begin(keys), std::end(keys), std::begin(pictureColors_)) || pictureFont_ != painter.font()) {
      picture_ = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
      picture_.setDevicePixelRatio(ratio);
      // Texts take their size from the device's resolution: the screen's.
      picture_.setDotsPerMeterX(qRound(logicalDpiX() / 0.0254));
      // 0.0254 is metres per inch: 96 dpi becomes 3780 dots per metre.
      picture_.setDotsPerMeterY(qRound(logicalDpiY() / 0.0254));
      pictureFont_ = painter.font();
      picture_.fill(Qt::transparent);
      std::copy(std::begin(keys), std::end(keys), std::begin(pictureColors_));
      QPainter drawing(&picture_);
      drawing.setFont(painter.font());
      drawing.setTransform(model_.canvasTransform(canvasSize()));
      drawGraph(drawing, model_, model_.hovered(), false, model_.labelScale(), colors);
    }
    painter.drawImage(QPointF(0, 0), picture_);
  }
  if (const auto marquee = model_.marquee()) {
    // The marquee is in widget coordinates, but the direct drawing above leaves the canvas
    // transform set on the painter.
    painter.resetTransform();
    QColor fill = colors.accent;
    fill.setAlphaF(0.08);
    QColor border = colors.accent;
    border.setAlphaF(0.7);
    QPen pen(border, 1, Qt::CustomDashLine);
    pen.setDashPattern({4, 3});
    pen.setMiterLimit(10);
    painter.setPen(pen);
    painter.setBrush(fill);
    painter.drawRect(marquee->adjusted(0.5, 0.5, -0.5, -0.5));
  }
}

void GraphCanvas::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  setFocus(Qt::MouseFocusReason);
  model_.setCanvasFocused(true);
  // A press alone selects nothing; movement or the release decides whether it was a drag or a
  // click.
  pressAt_ = event->position();
  dragging_ = false;
  doubleClick_ = false;
}

void GraphCanvas::mouseMoveEvent(QMouseEvent* event) {
  const QPointF at = event->position();
  if (pressAt_ && (event->buttons() & Qt::LeftButton)) {
    // From a press at (10, 10), moving to (11, 11) is about 1.4 px and still a click, while (12,
    // 10) is 2 px and starts a drag. Once started, a drag stays one even if the pointer returns.
    if (!dragging_ && std::hypot(at.x() - pressAt_->x(), at.y() - pressAt_->y()) < 2) return;
    const bool first = !dragging_;
    dragging_ = true;
    // Shift counts only when the drag starts; the model decides at its first change.
    model_.dragChanged(*pressAt_, at, first && (event->modifiers() & Qt::ShiftModifier), canvasSize());
    return;
  }
  model_.hoverMoved(at, canvasSize());
  if (model_.hovered()) hover_->entered();
}

void GraphCanvas::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !pressAt_) return QWidget::mouseReleaseEvent(event);
  // Qt sends press, release, double-click, release. The first release has already been a click, so
  // the flag keeps the second from being another.
  if (dragging_) model_.dragEnded(canvasSize());
  else if (!doubleClick_) model_.clicked(event->position(), canvasSize(), event->modifiers() & Qt::ControlModifier);
  pressAt_.reset();
  dragging_ = false;
  doubleClick_ = false;
}

void GraphCanvas::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mouseDoubleClickEvent(event);
  doubleClick_ = true;
  // Set again because the first release cleared it; without it the closing release would be
  // ignored and the flags left set.
  pressAt_ = event->position();
  model_.doubleClicked(event->position(), canvasSize());
}

void GraphCanvas::leaveEvent(QEvent* event) {
  hover_->left();
  model_.hoverEnded();
  QWidget::leaveEvent(event);
}

void GraphCanvas::keyPressEvent(QKeyEvent* event) {
  // A key is accepted only if the model used it; otherwise it goes on to the parent.
  if (event->key() == Qt::Key_Escape && model_.escapePressed()) return event->accept();
  if (event->key() == Qt::Key_A && model_.selectAllPressed(event->modifiers())) return event->accept();
  event->ignore();
  QWidget::keyPressEvent(event);
}

void GraphCanvas::contextMenuEvent(QContextMenuEvent* event) {
  const QPointF at = event->reason() == QContextMenuEvent::Mouse ? QPointF(event->pos()) : QPointF();
  // A menu opened from the keyboard has no pointer position to hit-test, so the model's state is
  // left as it is.
  if (event->reason() == QContextMenuEvent::Mouse) model_.rightClicked(at, canvasSize());
  // The menu's choice may take the pointer anywhere (Find Vertices Like This).
  if (model_.hovered()) hover_->entered();
  emit contextMenuRequested(event->globalPos());
  event->accept();
}

void GraphCanvas::wheelEvent(QWheelEvent* event) {
  const int eighths = event->angleDelta().y();  // 120 a notch; less from a fine wheel or touchpad
  if (eighths == 0) return QWidget::wheelEvent(event);
  // Zoom is exponential in the wheel angle: 240 gives the step squared, 60 its square root, and
  // -120 exactly undoes 120.
  model_.zoomBy(std::pow(GraphViewModel::kZoomStep, eighths / 120.0));
  event->accept();
}

bool GraphCanvas::event(QEvent* event) {
  if (event->type() == QEvent::NativeGesture) {
    auto* gesture = static_cast<QNativeGestureEvent*>(event);
    switch (gesture->gestureType()) {
      case Qt::BeginNativeGesture:
        pinch_ = 1;
        return true;
      case Qt::ZoomNativeGesture:
        // Qt reports each change relative to the last, so they are multiplied up: 0.1 twice gives
        // 1.21. The model receives the total since the pinch began, not the single change.
        pinch_ *= 1 + gesture->value();
        model_.magnifyChanged(pinch_);
        return true;
      case Qt::EndNativeGesture:
        model_.magnifyEnded(pinch_);
        pinch_ = 1;
        return true;
      default:
        break;
    }
  }
  return QWidget::event(event);
}

}  // namespace ostrel::app
