#pragma once
// Turns SIGTERM and SIGINT into a Qt signal on the GUI thread (a self-pipe
// read by a QSocketNotifier), so the app quits through the same sequence as
// its Quit command. One instance per process.

#include <QObject>

class QSocketNotifier;

namespace ostrel::app {

class TerminationSignal : public QObject {
  Q_OBJECT
 public:
  explicit TerminationSignal(QObject* parent = nullptr);
  ~TerminationSignal() override;

 signals:
  void received();

 private:
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace ostrel::app
