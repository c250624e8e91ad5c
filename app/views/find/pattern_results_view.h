#pragma once
// The pattern search's two visible pieces: the footer under the editor (the
// compiled query or why it does not compile, the limit, "Open in Console"
// and "Find") and the results pane beside it (title, view picker, and the
// matches as a graph with numbered badges or as tables).
//
// The results graph is drawn by a small painter of our own until the graph
// view is plugged in through setGraphViewFactory().

#include <QWidget>
#include <functional>
#include <set>

#include "kit/graph/graph_data.h"

class QButtonGroup;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QTableWidget;

namespace ostrel::app {

class FindSectionModel;

class PatternSearchFooter : public QWidget {
  Q_OBJECT
 public:
  explicit PatternSearchFooter(FindSectionModel& section, QWidget* parent = nullptr);
  void refresh();

  // The compiled query, or the reason it does not compile.
  QString queryText() const;
  QPlainTextEdit* queryView() const { return query_; }
  QComboBox* limitPicker() const { return limit_; }
  QPushButton* openInConsoleButton() const { return openInConsole_; }
  QPushButton* findButton() const { return find_; }

 private:
  void fitQueryHeight();
  bool eventFilter(QObject* watched, QEvent* event) override;

  FindSectionModel& section_;
  QPlainTextEdit* query_;
  QComboBox* limit_;
  QPushButton* openInConsole_;
  QPushButton* find_;
};

// The matched graph: vertices on a circle, edges as curves, each matched
// vertex with its card's number; vertices of the card under the pointer
// drawn highlighted.
class PatternResultGraph : public QWidget {
 public:
  explicit PatternResultGraph(QWidget* parent = nullptr);
  void setResult(const kit::GraphData& graph, std::map<std::int64_t, int> badges, std::set<std::int64_t> highlight);
  const std::map<std::int64_t, int>& badges() const { return badges_; }
  const std::set<std::int64_t>& highlight() const { return highlight_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  kit::GraphData graph_;
  std::map<std::int64_t, int> badges_;
  std::set<std::int64_t> highlight_;
};

class PatternResultsPane : public QWidget {
  Q_OBJECT
 public:
  // Makes the results graph widget; called at the end of every search.
  using GraphViewFactory = std::function<QWidget*(const kit::GraphData& graph, const std::map<std::int64_t, int>& badges,
                                                  const QString& database, QWidget* parent)>;
  // Tells a graph made by the factory which vertices to highlight (those
  // of the pattern card under the pointer); called on every refresh.
  using GraphHighlighter = std::function<void(QWidget* graph, const std::set<std::int64_t>& highlight)>;

  // The pane's width at least; more while its title needs it.
  static constexpr int kMinimumWidth = 320;
  explicit PatternResultsPane(FindSectionModel& section, QWidget* parent = nullptr);
  void setGraphViewFactory(GraphViewFactory factory) { factory_ = std::move(factory); }
  void setGraphHighlighter(GraphHighlighter highlighter) { highlighter_ = std::move(highlighter); }
  class EmptyDatabasePrompt* emptyDatabasePrompt() const { return emptyDatabase_; }
  void refresh();

  enum class Body { progress, failure, emptyDatabase, graph, vertices, edges, noMatches, describe };
  Body body() const { return body_; }
  QLabel* title() const { return title_; }
  QLabel* failureMessage() const { return failureMessage_; }
  PatternResultGraph* resultGraph() const { return graph_; }
  QTableWidget* table() const { return table_; }

 signals:
  // "Connect to a Server…" in the empty-database prompt.
  void connectRequested();

 private:
  void showEmpty(const QString& title, const QString& text);
  void fillTable(bool edges);

  FindSectionModel& section_;
  GraphViewFactory factory_;
  GraphHighlighter highlighter_;
  Body body_ = Body::describe;
  QLabel* title_;
  QButtonGroup* views_;
  QStackedWidget* stack_;
  QWidget* progress_;
  QWidget* failure_;
  QLabel* failureMessage_;
  class EmptyDatabasePrompt* emptyDatabase_;
  QWidget* empty_;
  QLabel* emptyTitle_;
  QLabel* emptyText_;
  PatternResultGraph* graph_;
  QWidget* customGraph_ = nullptr;
  int customGraphGeneration_ = -1;
  QTableWidget* table_;
};

}  // namespace ostrel::app
