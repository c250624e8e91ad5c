#pragma once
// The console's state and its runs: the editor's text, the database it runs
// on, and the answer of the last run as text. Lives on the GUI thread; every
// statement goes through EngineModel.

#include <QObject>
#include <QString>

namespace ostrel::app {

class EngineModel;

class ConsoleModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(QString database READ database WRITE setDatabase NOTIFY databaseChanged)
  Q_PROPERTY(QString output READ output NOTIFY outputChanged)
  Q_PROPERTY(bool running READ running NOTIFY runningChanged)

 public:
  explicit ConsoleModel(EngineModel& engine, QObject* parent = nullptr);

  QString text() const { return text_; }
  void setText(const QString& text);
  QString database() const { return database_; }
  void setDatabase(const QString& database);
  QString output() const { return output_; }
  bool running() const { return running_; }

  // Splits the text into statements and runs them in order, stopping at the
  // first failure; the output shows each answer (JSON, indented) or the
  // failure's sentence. The whole text joins the history once.
  void run();

 signals:
  void textChanged();
  void databaseChanged();
  void outputChanged();
  void runningChanged();
  void finished();

 private:
  void runFrom(std::vector<std::string> statements, std::size_t index, QString output);
  void setOutput(QString output);
  void setRunning(bool running);

  EngineModel& engine_;
  QString text_;
  QString database_ = QStringLiteral("default");
  QString output_;
  bool running_ = false;
};

}  // namespace ostrel::app
