#pragma once
// The console's state and its runs. The editor text ("console.query"), the
// database ("console.database", shared with the other sections) and the
// result presentation ("console.resultView") are kept in the settings; the
// runs of the last Run, the one shown, and how many statements were skipped
// after a failure live here while the app runs. Lives on the GUI thread;
// every statement goes through EngineModel, whose completions arrive as
// queued calls, so the window never waits on the engine.

#include <QObject>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/engine_model.h"
#include "kit/graph/graph_data.h"
#include "kit/graph/result_table.h"
#include "kit/workspace/settings_store.h"

namespace ostrel::app {

// How a result is presented; kept by its text.
enum class ResultView { table, json, graph, vertices, edges };
QString resultViewText(ResultView view);
std::optional<ResultView> resultViewFromText(const QString& text);

// One finished statement of a Run.
struct StatementRun {
  int index = 0;  // position in the Run's statement list, from 0
  QueryOutcome outcome;
  // The answer as a drawable graph, completed with what it lacked; none for
  // a failure, an answer without vertices and edges, or no connection.
  // Shared and never changed, so views can read it off the GUI thread.
  std::shared_ptr<const kit::GraphData> graph;
  // The answer read as a table, off the GUI thread; null for a failure or
  // an answer that is not JSON.
  std::shared_ptr<const kit::ResultTable> table;
  QUuid id = QUuid::createUuid();
  bool succeeded() const { return outcome.result.has_value(); }
};

class ConsoleModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(QString database READ database WRITE setDatabase NOTIFY databaseChanged)
  Q_PROPERTY(bool running READ running NOTIFY runningChanged)

 public:
  static constexpr const char* kQueryKey = "console.query";
  static constexpr const char* kDatabaseKey = "console.database";
  static constexpr const char* kResultViewKey = "console.resultView";
  static constexpr const char* kDefaultQuery = "g.V().limit(25)";

  ConsoleModel(EngineModel& engine, kit::SettingsStore& settings, QObject* parent = nullptr);

  // --- the editor
  QString text() const { return text_; }
  // Stores the text and writes it to "console.query".
  void setText(const QString& text);
  // Reads "console.query" again (another part of the app may have put a
  // query there); done each time the console is shown.
  void reloadText();
  QString selectedText() const { return selectedText_; }
  void setSelectedText(const QString& selected);
  // The selection holds more than white space.
  bool hasSelection() const;
  // The selection when it has one, else the whole text; untrimmed.
  QString runnableText() const;
  // Whether Run is possible now: not running, this computer's engine open,
  // and at least one statement in the runnable text.
  bool canRun() const;
  // Why Run is not possible now, as a sentence; empty when it is.
  QString whyNotRun() const;

  // --- settings
  QString database() const { return database_; }
  void setDatabase(const QString& database);
  ResultView resultView() const { return resultView_; }
  void setResultView(ResultView view);

  // --- runs
  bool running() const { return running_; }
  const std::vector<StatementRun>& runs() const { return runs_; }
  int shown() const { return shown_; }
  void setShown(int index);
  int notRun() const { return notRun_; }
  const StatementRun* shownRun() const;
  bool databaseIsEmpty() const { return databaseIsEmpty_; }

  // Splits the runnable text into statements and runs them one after
  // another on the database chosen when each starts; the first failure ends
  // the Run. The whole text joins the history once, before anything runs.
  void run();
  // Ends the Run under way without its answer: statements not yet sent are
  // not sent, and the answer of the one running is dropped when it comes
  // (the engine or the server still finishes it); on a server, the next
  // Run goes on a new connection rather than waiting behind it. A Run whose
  // connection stops being the current one (the user chose another), or
  // that goes on when the workspace changes, ends the same way by itself,
  // so its late answer never shows beside another connection or workspace.
  // This computer's answers go with their workspace.
  void stop();
  // What ended the last Run without its answer, for the status line; empty
  // when it ended by itself (or a new Run started).
  QString stopNote() const { return stopNote_; }
  // Forgets the runs; the text, the selection and the history stay.
  void clear();
  // Asks whether the database holds vertices; any failure means "not empty".
  // A newer check overtakes an older one.
  void checkDatabaseEmpty();

  // The sentence shown for a failed statement: what happened, what to do,
  // and the engine's error name after them to search for. Where the
  // failure stands at the start of a line after the first, it also says
  // how statements are separated (a line break alone does not end one).
  static QString failureMessage(const kit::Error& error, const QString& query);

  // The place in the statement a failure points at, from the engine's
  // position (a byte offset in the statement as sent): the line holding it,
  // counted from 1, that line's text, and the column the caret stands
  // under, in characters. None when the engine gave no position.
  struct FailurePlace {
    int line = 1;
    QString text;
    int column = 0;
    friend bool operator==(const FailurePlace&, const FailurePlace&) = default;
  };
  static std::optional<FailurePlace> failurePlace(const kit::Error& error, const QString& query);

  // What a failed run says: its sentence (a server that could not be
  // reached is said as such: the query itself may be fine), and the
  // suggestion under it, which for such a server is how to reach it.
  struct FailureText {
    QString message;
    QString hintTitle;
    QString hintText;
    friend bool operator==(const FailureText&, const FailureText&) = default;
  };
  FailureText failureText(const StatementRun& run) const;
  // For the answer shown while another connection is current: whose it
  // is. None when it is the current connection's, or nothing is shown.
  std::optional<QString> originNote() const;

 signals:
  void textChanged();
  void selectedTextChanged();
  void databaseChanged();
  void resultViewChanged();
  void runningChanged();
  // The runs, the shown run or the skipped count changed.
  void runsChanged();
  void databaseIsEmptyChanged();
  // A Run ended (after its last statement or its first failure).
  void finished();

 private:
  void runFrom(std::vector<std::string> statements, std::size_t index, std::uint64_t generation);
  void endWithout(QString note);
  // After a Run on the current server ended without its answer: what runs
  // next goes on a new connection (EngineModel::leaveStoppedRun).
  void leaveConnection();
  void append(std::size_t index, std::size_t count, QueryOutcome outcome,
              std::shared_ptr<const kit::GraphData> graph, std::shared_ptr<const kit::ResultTable> table);
  void setRunning(bool running);
  void setDatabaseIsEmpty(bool empty);

  EngineModel& engine_;
  kit::SettingsStore& settings_;
  QString text_;
  QString selectedText_;
  QString database_ = QStringLiteral("default");
  ResultView resultView_ = ResultView::table;
  std::vector<StatementRun> runs_;
  int shown_ = 0;
  int notRun_ = 0;
  bool running_ = false;
  bool databaseIsEmpty_ = false;
  std::uint64_t emptyCheck_ = 0;  // the latest check; older answers are dropped
  std::uint64_t runGeneration_ = 0;  // the latest Run; answers of older ones are dropped
  std::optional<QUuid> runTarget_;   // the connection the Run under way runs on
  QString stopNote_;
  QString workspaceFolder_;  // the data folder of the workspace whose answers are shown; empty while none is open
};

}  // namespace ostrel::app
