#pragma once
// What a view shows in place of its content when its database holds no
// data: a welcome, and two ways on: load a small sample graph (only for this
// computer's engine) or connect to a server that has data. The host decides
// emptiness; the prompt rebuilds itself when the target changes.

#include <QWidget>

class QBoxLayout;
class QLabel;
class QPushButton;

namespace ostrel::app {

class EngineModel;

class EmptyDatabasePrompt : public QWidget {
  Q_OBJECT
 public:
  EmptyDatabasePrompt(EngineModel& model, QString database, QWidget* parent = nullptr);

  void setDatabase(QString database);
  QString database() const { return database_; }
  bool loading() const { return loading_; }
  QString failure() const { return failure_; }

  QLabel* titleLabel() const { return title_; }
  QLabel* messageLabel() const { return message_; }
  QLabel* failureLabel() const { return failureLabel_; }
  QPushButton* sampleButton() const { return sample_; }
  QPushButton* connectButton() const { return connect_; }

  // Loads the sample graph into the database (the sample button's action).
  void loadSample();

 signals:
  // "Connect to a Server…": the host brings up the connections.
  void connectRequested();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void refresh();
  // The title and the message fit the width the prompt has (a pane may be
  // narrower than the 420 points the message takes where there is room).
  void fitTexts();

  EngineModel& model_;
  QString database_;
  bool loading_ = false;
  QString failure_;
  QLabel* wordmark_;
  QLabel* title_;
  QLabel* message_;
  QLabel* failureLabel_;
  QPushButton* sample_;
  QPushButton* connect_;
  QBoxLayout* buttons_;
};

}  // namespace ostrel::app
