/*
 * Keeps one flag, hovered_, and filters the whole application's events just while it is set. A
 * pop-up's Hide leads, by way of the event loop, to lookAgain(), which compares the cursor's
 * position with the widget. The widget's own Hide leads straight to end().
 */
#include "app/views/shared/hover_watch.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QTimer>
#include <QWidget>

namespace ostrel::app {

HoverWatch::HoverWatch(QWidget& widget, std::function<void()> ended)
    : QObject(&widget), widget_(widget), ended_(std::move(ended)) {
  widget_.installEventFilter(this);
}

HoverWatch::~HoverWatch() {
  if (hovered_ && qApp) qApp->removeEventFilter(this);
}

void HoverWatch::entered() {
  if (hovered_) return;
  hovered_ = true;
  // Pop-ups close as windows of their own: only the application sees them all.
  qApp->installEventFilter(this);
}

void HoverWatch::left() {
  if (!hovered_) return;
  hovered_ = false;
  qApp->removeEventFilter(this);
}

void HoverWatch::end() {
  if (!hovered_) return;
  // Comes before the callback: hovered_ is false by then, so a Hide that ended_ sets off cannot
  // end the same hover twice.
  left();
  ended_();
}

void HoverWatch::lookAgain() {
  if (!hovered_) return;
  if (!widget_.isVisible()) return end();
  const QPoint at = widget_.mapFromGlobal(QCursor::pos());
  if (!widget_.rect().contains(at)) end();
}

bool HoverWatch::eventFilter(QObject* watched, QEvent* event) {
  if (watched == &widget_ && event->type() == QEvent::Hide) {
    end();
  } else if (hovered_ && event->type() == QEvent::Hide && watched->isWidgetType()) {
    auto* closing = static_cast<QWidget*>(watched);
    // Once the pop-up is gone and what its choice did has happened.
    if (closing->isWindow() && closing->windowType() == Qt::Popup)
      QTimer::singleShot(0, this, [guard = QPointer<HoverWatch>(this)] {
        if (guard) guard->lookAgain();
      });
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace ostrel::app
