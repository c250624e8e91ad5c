#pragma once
// HoverWatch: ends a widget's hover when Qt sends it no Leave. A pointer
// that leaves while a pop-up (a menu, a combo box's list) holds it reaches
// another widget without the first one hearing of it; so does a widget
// hidden under the pointer (its section changed from a menu). While the
// widget is hovered, the watch looks again each time a pop-up closes, and
// when the widget hides, and calls `ended` once the pointer is elsewhere.
//
// GUI thread only; owned by the widget it watches.

#include <QObject>
#include <QPointer>

#include <functional>

class QWidget;

namespace ostrel::app {

class HoverWatch : public QObject {
 public:
  HoverWatch(QWidget& widget, std::function<void()> ended);
  ~HoverWatch() override;

  // From the widget's enterEvent and leaveEvent.
  void entered();
  void left();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void lookAgain();
  void end();

  QWidget& widget_;
  std::function<void()> ended_;
  bool hovered_ = false;
};

}  // namespace ostrel::app
