#pragma once
// The Console section: the Gremlin editor over the result area, and the
// console's toolbar (database, history, presentation, export, Clear, Run).
// Running is asynchronous: Run returns at once, the status bar reads
// "Running…" until the last statement has answered, and each finished
// statement shows up as it arrives. Thin: the state is ConsoleModel's.
//
// The graph presentation is handed to a graph view made by the factory the
// window sets; without one, the pane names what the graph holds.

#include <QUuid>
#include <QWidget>

#include <functional>
#include <memory>

#include "app/models/console_model.h"
#include "app/views/databases/database_picker.h"
#include "kit/graph/result_table.h"

class QButtonGroup;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QSplitter;
class QTextDocument;
class QStackedWidget;
class QToolButton;

namespace ostrel::app {

class ElementsView;
class EmptyDatabasePrompt;
class EmptyStateView;
class ErrorBanner;
class GremlinEditor;
class ResultTableView;
class SaveDialogs;

class ConsoleView : public QWidget {
  Q_OBJECT
 public:
  // Makes the graph view for one run's graph; the console owns what it returns.
  using GraphViewFactory =
      std::function<QWidget*(const kit::GraphData& graph, const QString& database, QUuid runId, QWidget* parent)>;

  ConsoleView(EngineModel& engine, ConsoleModel& console, QWidget* parent = nullptr);

  static const QStringList& exampleQueries();

  void setGraphViewFactory(GraphViewFactory factory);
  // Where exports ask for a place (tests answer without a window).
  void setSaveDialogs(SaveDialogs* dialogs) { dialogs_ = dialogs; }

  // What the result pane shows now.
  // `preparing` stands while the JSON text of a large answer is made ready.
  enum class Content { start, emptyPrompt, failure, table, json, graph, noGraph, elements, noElements, preparing };
  Content content() const { return content_; }

  GremlinEditor* editor() const { return editor_; }
  QPushButton* runButton() const { return runButton_; }
  // Shown while a Run is under way: ends it without its answer.
  QPushButton* stopButton() const { return stopButton_; }
  // Above the result: names the connection a shown answer came from when
  // it is not the current one; hidden otherwise.
  QLabel* originLabel() const { return origin_; }
  // What the failure page suggests under the banner.
  QString failureHint() const;
  QPushButton* clearButton() const { return clearButton_; }
  QToolButton* historyButton() const { return historyButton_; }
  QToolButton* exportButton() const { return exportButton_; }
  DatabasePicker* databasePicker() const { return databasePicker_; }
  QToolButton* resultViewButton(ResultView view) const;
  ResultTableView* resultTable() const { return table_; }
  QPlainTextEdit* jsonView() const { return json_; }
  ErrorBanner* errorBanner() const { return banner_; }
  // Under the banner: the failing line of the statement with a caret under
  // the place the engine named; hidden when it named none.
  QLabel* failureCaret() const { return caret_; }
  ElementsView* elementsView() const { return elements_; }
  EmptyDatabasePrompt* emptyPrompt() const { return prompt_; }
  QList<QPushButton*> exampleChips() const { return exampleChips_; }
  QList<QPushButton*> runChips() const { return runChips_; }
  QLabel* notRunLabel() const { return notRunLabel_; }
  // What the graph pane holds: the factory's graph view, or a summary.
  QWidget* graphView() const { return graphView_; }
  QWidget* runsStrip() const;
  QString statusText() const;
  QString noContentTitle() const;
  // The export items offered now, in order (their titles).
  QStringList exportItems() const;
  // Runs the export item with this title, as the menu would.
  void triggerExport(const QString& title);
  // The history items offered now.
  QStringList historyItems() const;

  // The statement shown in a run chip: line feeds as blanks, at most 32 characters.
  static QString chipText(const QString& query);
  // A history entry's menu title: line feeds as blanks, at most 80 characters.
  static QString historyTitle(const QString& entry);
  // The JSON view's text of an answer: pretty-printed into a plain-text
  // document in this font. Safe on any thread; the caller owns the result
  // and moves it to the thread that shows it.
  static QTextDocument* jsonDocument(const std::string& answer, const QFont& font);
  // Whole milliseconds of a duration, truncated.
  static qint64 milliseconds(std::chrono::nanoseconds duration);

 signals:
  // The graph presentation shows this run's graph.
  void graphShown(const kit::GraphData& graph, const QString& database, QUuid runId);
  // The empty-database prompt asks for the connections.
  void connectRequested();

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // Takes the colours drawn from the palette again (the chips' capsules,
  // the runs' chips) for the appearance in use.
  void restyle();
  void buildToolbar(QHBoxLayout* bar);
  QWidget* buildResultArea();
  void refreshControls();
  void refreshRuns();
  void refreshContent();
  void refreshStatus();
  void refreshOrigin();
  // Ctrl+Return: runs, or says why it can't.
  void runAsked();
  void fillHistoryMenu();
  void fillExportMenu();
  QString exportBaseName() const;
  // Pretty-prints the run's answer into a text document on a worker; only
  // the latest ask is put in the JSON view.
  void prepareJson(const StatementRun& run);
  void showJsonDocument(QUuid run, QTextDocument* document);
  // The shown run's answer as a table, or null.
  std::shared_ptr<const kit::ResultTable> shownTable() const;

  EngineModel& engine_;
  ConsoleModel& console_;
  GraphViewFactory graphFactory_;
  SaveDialogs* dialogs_ = nullptr;
  Content content_ = Content::start;
  bool restylePending_ = false;

  GremlinEditor* editor_ = nullptr;
  DatabasePicker* databasePicker_ = nullptr;
  QToolButton* historyButton_ = nullptr;
  QMenu* historyMenu_ = nullptr;
  QButtonGroup* resultViews_ = nullptr;
  QToolButton* exportButton_ = nullptr;
  QMenu* exportMenu_ = nullptr;
  QPushButton* clearButton_ = nullptr;
  QPushButton* runButton_ = nullptr;
  QPushButton* stopButton_ = nullptr;
  QLabel* origin_ = nullptr;
  EmptyStateView* failureHint_ = nullptr;
  QString refusal_;  // why the last Ctrl+Return ran nothing, while a Run goes on

  QScrollArea* strip_ = nullptr;
  QWidget* stripLine_ = nullptr;
  QHBoxLayout* stripLayout_ = nullptr;
  QList<QPushButton*> runChips_;
  QLabel* notRunLabel_ = nullptr;
  QStackedWidget* pages_ = nullptr;
  QWidget* startPage_ = nullptr;
  QList<QPushButton*> exampleChips_;
  EmptyDatabasePrompt* prompt_ = nullptr;
  QWidget* failurePage_ = nullptr;
  ErrorBanner* banner_ = nullptr;
  QLabel* caret_ = nullptr;
  ResultTableView* table_ = nullptr;
  QPlainTextEdit* json_ = nullptr;
  EmptyStateView* noContent_ = nullptr;
  ElementsView* elements_ = nullptr;
  QWidget* graphPage_ = nullptr;
  QWidget* graphView_ = nullptr;
  QUuid graphRun_;
  QProgressBar* busy_ = nullptr;
  QLabel* statusIcon_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  QLabel* timeLabel_ = nullptr;
  QLabel* databaseLabel_ = nullptr;
  QWidget* preparing_ = nullptr;
  QUuid shownJsonRun_;  // the run whose text the JSON view holds
  QUuid askedJsonRun_;  // the run being pretty-printed
  std::uint64_t jsonGeneration_ = 0;
};

}  // namespace ostrel::app
