#pragma once
// What the console section shows while the user follows an AI assistant in
// the graph: the list of the session's steps with their state, the graph as
// it stood after the step on screen (that step's vertices highlighted), a
// status line, and two actions: "Play Again" and "Done Watching" (Ctrl+K).
//
// The view is a function of its state: setState() redraws it, and the
// actions come back as signals. bindActivityConsole() ties it to the
// activity model (state on every change, actions to playAgain(), clear()
// and showStep()); activityConsoleState() reads the model's state.
// The graph pane uses the graph view made by the factory the window sets,
// made anew for every session; without one it names what the graph holds.

#include <QAbstractListModel>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "kit/graph/graph_data.h"

class QLabel;
class QListView;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace ostrel::app {

class EmptyStateView;

struct ActivityConsoleState {
  struct Row {
    enum class State { waiting, showing, shown };
    QString id;
    QString tool;
    QString script;
    bool writes = false;
    State state = State::waiting;
  };
  std::vector<Row> rows;
  bool playing = false;
  std::optional<int> current;  // the index of the first step showing
  int pendingCount = 0;
  bool canPlayAgain = false;
  std::optional<kit::GraphData> graph;
  std::set<std::int64_t> highlight;
  QString database;
  QUuid sessionID;
};

// The steps as a list model; roles below, the display role is the script.
class ActivityStepsModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role { toolRole = Qt::UserRole + 1, writesRole, stateRole, numberRole, idRole };
  using QAbstractListModel::QAbstractListModel;
  void setRows(std::vector<ActivityConsoleState::Row> rows, bool playing);
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  int rowOf(const QString& id) const;

 private:
  std::vector<ActivityConsoleState::Row> rows_;
  bool playing_ = false;
};

class ActivityConsole : public QWidget {
  Q_OBJECT
 public:
  using GraphViewFactory = std::function<QWidget*(const kit::GraphData& graph, const std::set<std::int64_t>& highlight,
                                                  const QString& database, QWidget* parent)>;

  explicit ActivityConsole(QWidget* parent = nullptr);

  void setState(ActivityConsoleState state);
  const ActivityConsoleState& state() const { return state_; }
  // Makes the session's graph view; it is made anew when the session
  // changes and is told of later graphs through `graphChanged`.
  void setGraphViewFactory(GraphViewFactory factory);

  QPushButton* playAgainButton() const { return playAgain_; }
  QPushButton* doneButton() const { return done_; }
  QListView* stepList() const { return list_; }
  ActivityStepsModel* steps() const { return model_; }
  QStringList statusTexts() const;
  QWidget* graphView() const { return graphView_; }
  // Clicks a step row, as the user would.
  void clickStep(int row);

 signals:
  void playAgainRequested();
  void doneRequested();
  void stepClicked(const QString& activityID);
  // The session's graph view should show this graph and highlight.
  void graphChanged(const kit::GraphData& graph, const std::set<std::int64_t>& highlight);

 private:
  void refreshGraph(const ActivityConsoleState& old);
  void refreshStatus();

  ActivityConsoleState state_;
  GraphViewFactory factory_;
  ActivityStepsModel* model_;
  QListView* list_;
  QPushButton* playAgain_;
  QPushButton* done_;
  QStackedWidget* graphPane_;
  EmptyStateView* placeholder_;
  QWidget* graphView_ = nullptr;
  QUuid graphSession_;
  QProgressBar* busy_;
  QLabel* stateIcon_;
  QLabel* stateLabel_;
  QLabel* scripts_;
  QLabel* pending_;
  QLabel* vertices_;
  QLabel* database_;
};

// The console state of an activity model: its steps, player and graph.
template <class Activity>
ActivityConsoleState activityConsoleState(const Activity& activity) {
  ActivityConsoleState state;
  using StepState = typename std::decay_t<decltype(activity.steps().front())>::State;
  for (const auto& step : activity.steps()) {
    ActivityConsoleState::Row row;
    row.id = QString::fromStdString(step.activity.id);
    row.tool = QString::fromStdString(step.activity.tool);
    row.script = QString::fromStdString(step.activity.script);
    row.writes = step.activity.writes;
    row.state = step.state == StepState::showing ? ActivityConsoleState::Row::State::showing
                : step.state == StepState::shown ? ActivityConsoleState::Row::State::shown
                                                 : ActivityConsoleState::Row::State::waiting;
    state.rows.push_back(std::move(row));
  }
  state.playing = activity.playing();
  if (const auto* current = activity.currentStep()) {
    for (std::size_t i = 0; i < activity.steps().size(); ++i)
      if (activity.steps()[i].activity.id == current->activity.id) {
        state.current = static_cast<int>(i);
        break;
      }
    if (!state.current) state.current = 0;
  }
  state.pendingCount = activity.pendingCount();
  state.canPlayAgain = activity.canPlayAgain();
  state.graph = activity.graph();
  state.highlight = activity.highlight();
  state.database = activity.database();
  state.sessionID = activity.sessionID();
  return state;
}

// The console section shows the activity console instead of the console
// while this holds.
template <class Activity>
bool showsActivityConsole(const Activity& activity) {
  return activity.enabled() && !activity.steps().empty();
}

// Keeps the view in step with the model and sends its actions there.
// `shown` is told whether the console section should show the view.
template <class Activity>
void bindActivityConsole(ActivityConsole& view, Activity& activity, std::function<void(bool)> shown = {}) {
  auto refresh = [&view, &activity, shown] {
    view.setState(activityConsoleState(activity));
    if (shown) shown(showsActivityConsole(activity));
  };
  for (auto signal : {&Activity::stepsChanged, &Activity::graphChanged, &Activity::highlightChanged,
                      &Activity::databaseChanged, &Activity::sessionIDChanged, &Activity::playingChanged,
                      &Activity::enabledChanged})
    QObject::connect(&activity, signal, &view, refresh);
  QObject::connect(&view, &ActivityConsole::playAgainRequested, &activity, [&activity] { activity.playAgain(); });
  QObject::connect(&view, &ActivityConsole::doneRequested, &activity, [&activity] { activity.clear(); });
  QObject::connect(&view, &ActivityConsole::stepClicked, &activity,
                   [&activity](const QString& id) { activity.showStep(id); });
  refresh();
}

}  // namespace ostrel::app
