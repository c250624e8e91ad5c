#pragma once
// ServerPane: the settings pane that runs the engine's network server —
// the data folder, the status, the port, whether other machines may
// connect, whether the server starts with the app, Start/Stop, and the
// addresses clients use while it serves. Every value belongs to
// EngineModel; the pane keeps none of its own.
//
// Serving other machines needs users: the model keeps the server on this
// computer while the served database has none, and the pane says why.

#include <QWidget>

#include <functional>

#include "app/models/engine_model.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace ostrel::app {

class ServerPane : public QWidget {
  Q_OBJECT
 public:
  // `reveal` shows a folder in the file manager (the app passes its file actions).
  ServerPane(EngineModel& model, std::function<void(QString folder)> reveal, QWidget* parent = nullptr);

  QLabel* statusLabel() const { return status_; }
  QLineEdit* portField() const { return port_; }
  QCheckBox* allInterfacesBox() const { return all_; }
  QLabel* allInterfacesNote() const { return allNote_; }
  QLabel* noticeLabel() const { return notice_; }
  QCheckBox* serveOnLaunchBox() const { return onLaunch_; }
  QPushButton* startStopButton() const { return startStop_; }
  QGroupBox* connectSection() const { return connect_; }
  QLabel* gremlinAddress() const { return gremlin_; }
  QLabel* consoleAddress() const { return console_; }
  QWidget* dataRow() const { return dataRow_; }
  // Reads the port field: a port from 1 to 65535 is kept, anything else
  // shows the stored port again.
  void commitPort();

 private:
  void update();

  EngineModel& model_;
  QWidget* dataRow_;
  QLabel* status_;
  QLineEdit* port_;
  QCheckBox* all_;
  QLabel* allNote_;
  QLabel* notice_;
  QCheckBox* onLaunch_;
  QPushButton* startStop_;
  QGroupBox* connect_;
  QLabel* gremlin_;
  QLabel* console_;
};

}  // namespace ostrel::app
