// The activity console, offscreen: step rows by state, the status line, the
// actions, the graph pane per session, reading a model's state, and the
// console section giving way to it in the main window.
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "app/models/console_model.h"
#include "app/models/engine_model.h"
#include "app/views/console/activity_console.h"
#include "app/views/console/console_view.h"
#include "app/views/shared/main_window.h"
#include "kit/engine/mcp_activity.h"
#include "tests/app/app_test_support.h"

namespace ostrel::app {
namespace {

using Row = ActivityConsoleState::Row;

// One row in each state: A shown, B showing, C waiting, which is why current is 1 (counted from
// zero) and pendingCount is 1. B has no tool name and a five-line script, and C writes. Each call
// makes a new sessionID, so two results stand for two sessions.
ActivityConsoleState threeSteps(bool playing) {
  ActivityConsoleState state;
  state.rows = {{"A", "search", "g.V().limit(3)", false, Row::State::shown},
                {"B", "", "g.V().has('name','ada')\n.out()\n.out()\n.out()\n.out()", false, Row::State::showing},
                {"C", "write", "g.addV('x')", true, Row::State::waiting}};
  state.playing = playing;
  state.current = 1;
  state.pendingCount = 1;
  state.database = "brain";
  state.sessionID = QUuid::createUuid();
  return state;
}

TEST(ActivityConsole, RowsAndTheStatusLineFollowThePlayer) {
  ActivityConsole view;
  view.resize(800, 600);
  view.show();
  view.setState(threeSteps(true));
  auto* model = view.steps();
  ASSERT_EQ(model->rowCount(), 3);
  // The number shown counts from one, the model's index from zero.
  EXPECT_EQ(model->index(0).data(ActivityStepsModel::numberRole).toInt(), 1);
  EXPECT_EQ(model->index(1).data(ActivityStepsModel::toolRole).toString(), "tool") << "an empty tool name";
  EXPECT_EQ(model->index(2).data(Qt::AccessibleDescriptionRole).toString(), "Changes the graph (not run again here)");
  EXPECT_EQ(model->index(0).data(Qt::ToolTipRole).toString(), "g.V().limit(3)") << "while playing, the script alone";
  EXPECT_EQ(view.statusTexts(), (QStringList{"Assistant", "3 scripts", "1 to show", "on brain"}));
  EXPECT_FALSE(view.playAgainButton()->isEnabled());
  // The showing row is taller (up to four lines) and washed in the accent.
  const QRect showing = view.stepList()->visualRect(model->index(1));
  const QRect shown = view.stepList()->visualRect(model->index(0));
  EXPECT_GT(showing.height(), shown.height() * 2);
  const QImage picture = view.stepList()->viewport()->grab().toImage();
  // Both samples lie four pixels in from the right edge at mid-height, so that row backgrounds are
  // compared rather than script text.
  const QColor wash = picture.pixelColor(showing.right() - 4, showing.center().y());
  const QColor plain = picture.pixelColor(shown.right() - 4, shown.center().y());
  EXPECT_NE(wash, plain);

  auto stopped = threeSteps(false);
  // The state is a plain value, so current and the row states are changed together here to agree:
  // index 2 is showing and index 1 is shown.
  stopped.current = 2;
  stopped.rows[2].state = Row::State::showing;
  stopped.rows[1].state = Row::State::shown;
  stopped.canPlayAgain = true;
  kit::GraphData graph = *kit::GraphData::fromJson(R"([{"id":1,"label":"p","name":"a"}])");
  stopped.graph = graph;
  view.setState(stopped);
  // Index 2 reads as "Step 3". The third part now counts the graph's vertices, although
  // pendingCount is still 1; while playing it gave the steps left to show.
  EXPECT_EQ(view.statusTexts(), (QStringList{"Step 3: the graph as it was then", "3 scripts", "1 vertex", "on brain"}));
  EXPECT_TRUE(model->index(0).data(Qt::ToolTipRole).toString().endsWith(
      "\n\nClick to see the graph as it was after this step."));
  EXPECT_TRUE(view.playAgainButton()->isEnabled());

  auto caughtUp = stopped;
  // Without a current step the line reads "Caught up". Cutting the rows to one also checks the
  // singular "1 script".
  caughtUp.current.reset();
  caughtUp.rows = {caughtUp.rows[0]};
  view.setState(caughtUp);
  EXPECT_EQ(view.statusTexts(), (QStringList{"Caught up", "1 script", "1 vertex", "on brain"}));
}

TEST(ActivityConsole, ActionsAndTheSessionsGraphView) {
  ActivityConsole view;
  view.show();
  view.activateWindow();
  // Window shortcuts work only in the active window, so the Ctrl+K below depends on this wait.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
  // A spy counts only what is emitted after it is made, so all three come before the first action.
  QSignalSpy again(&view, &ActivityConsole::playAgainRequested);
  QSignalSpy done(&view, &ActivityConsole::doneRequested);
  QSignalSpy clicked(&view, &ActivityConsole::stepClicked);
  auto state = threeSteps(false);
  // The button has to be enabled, since a click on a disabled one emits nothing.
  state.canPlayAgain = true;
  view.setState(state);
  QTest::mouseClick(view.playAgainButton(), Qt::LeftButton);
  QTest::keyClick(&view, Qt::Key_K, Qt::ControlModifier);
  view.clickStep(2);
  EXPECT_EQ(again.count(), 1);
  EXPECT_TRUE(testing::waitUntil([&] { return done.count() == 1; })) << "Ctrl+K is Done Watching";
  ASSERT_EQ(clicked.count(), 1);
  // The step is clicked by row index, but the signal carries the row's id: index 2 gives "C".
  EXPECT_EQ(clicked[0][0].toString(), "C");

  int made = 0;
  // The widget is created with the parent it is handed, which then owns it, so the test deletes
  // nothing.
  view.setGraphViewFactory([&made](const kit::GraphData&, const std::set<std::int64_t>&, const QString&, QWidget* p) {
    ++made;
    return new QLabel("graph", p);
  });
  EXPECT_EQ(made, 0) << "no graph, the placeholder";
  state.graph = *kit::GraphData::fromJson(R"([{"id":1,"label":"p","name":"a"}])");
  view.setState(state);
  EXPECT_EQ(made, 1);
  // Made after the first graph is in place, so that it counts only the later growth.
  QSignalSpy grown(&view, &ActivityConsole::graphChanged);
  // The graph grows from one vertex to two under the same sessionID: the existing view hears of it
  // through graphChanged and the factory is not called again.
  state.graph->merge(*kit::GraphData::fromJson(R"([{"id":2,"label":"p","name":"b"}])"));
  state.highlight = {2};
  view.setState(state);
  EXPECT_EQ(made, 1) << "within a session the graph view stays";
  EXPECT_EQ(grown.count(), 1);
  state.sessionID = QUuid::createUuid();
  view.setState(state);
  EXPECT_EQ(made, 2) << "a new session makes a new graph view";
}

// Reading a model: anything with the activity model's members serves.
struct FakeActivity {
  struct Step {
    enum class State { waiting, showing, shown };
    kit::MCPActivity activity;
    State state = State::waiting;
  };
  std::vector<Step> list;
  bool enabledFlag = true;
  const std::vector<Step>& steps() const { return list; }
  bool enabled() const { return enabledFlag; }
  bool playing() const { return true; }
  // Returns the first showing step as a pointer into list, which holds only until list is changed;
  // null means no step is showing.
  const Step* currentStep() const {
    for (const auto& step : list)
      if (step.state == Step::State::showing) return &step;
    return nullptr;
  }
  // This and the other fixed answers do not depend on what list holds.
  int pendingCount() const { return 1; }
  bool canPlayAgain() const { return false; }
  std::optional<kit::GraphData> graph() const { return std::nullopt; }
  std::set<std::int64_t> highlight() const { return {}; }
  QString database() const { return "brain"; }
  QUuid sessionID() const { return {}; }
};

TEST(ActivityConsole, ReadsTheStateOfAnActivityModel) {
  FakeActivity activity;
  // Being enabled is not enough while there are no steps; the last check of this test covers the
  // reverse, steps present but the model disabled.
  EXPECT_FALSE(showsActivityConsole(activity));
  auto step = [](std::string id, std::string tool, bool writes, FakeActivity::Step::State state) {
    FakeActivity::Step s;
    s.activity.id = std::move(id);
    s.activity.tool = std::move(tool);
    s.activity.script = "g.V()";
    s.activity.writes = writes;
    s.state = state;
    return s;
  };
  activity.list = {step("A", "search", false, FakeActivity::Step::State::shown),
                   step("B", "write", true, FakeActivity::Step::State::showing)};
  EXPECT_TRUE(showsActivityConsole(activity));
  const auto state = activityConsoleState(activity);
  ASSERT_EQ(state.rows.size(), 2u);
  EXPECT_EQ(state.rows[1].id, "B");
  EXPECT_TRUE(state.rows[1].writes);
  // The row and the model's step have separate enums, so the state has to be translated, not just
  // copied.
  EXPECT_EQ(state.rows[1].state, Row::State::showing);
  // The model gives its current step as a pointer; the console state holds its index, here 1 for
  // B.
  EXPECT_EQ(state.current, 1);
  EXPECT_EQ(state.database, "brain");
  activity.enabledFlag = false;
  EXPECT_FALSE(showsActivityConsole(activity));
}

TEST(ActivityConsole, TakesTheConsolesPlaceAndGivesItBack) {
  kit::MemorySettingsStore settings;
  settings.setValue("serveOnLaunch", false);
  ManualClock clock;
  testing::FakeOpener opener;
  EngineModel engine(settings, opener.opener(), clock);
  ConsoleModel console(engine, settings);
  MainWindow window(engine, console, settings);
  // isVisible() is true only if the parents are shown as well, so the checks below need the window
  // shown first.
  window.show();
  auto* activity = new ActivityConsole;
  window.setActivityConsole(activity);
  // Handing the widget over does not bring it up; that takes the separate call below.
  EXPECT_FALSE(window.activityConsoleShown());
  window.setActivityConsoleShown(true);
  EXPECT_TRUE(activity->isVisible());
  EXPECT_FALSE(window.console()->isVisible());
  // Written straight to the store while the console is hidden, so finding it in the text
  // afterwards shows that the query was read again.
  settings.setValue("console.query", std::string("g.E().limit(2)"));
  window.setActivityConsoleShown(false);
  EXPECT_TRUE(window.console()->isVisible());
  EXPECT_EQ(console.text(), "g.E().limit(2)") << "the console reads its query again when shown";
}

}  // namespace
}  // namespace ostrel::app
