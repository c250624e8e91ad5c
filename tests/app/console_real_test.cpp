// The console over the real engine in a temporary data folder: statements
// run one after another and stop at the first failure, graphs are completed,
// and the empty-database prompt loads the sample graph.
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/models/console_model.h"
#include "app/models/engine_model.h"
#include "app/views/console/console_view.h"
#include "app/views/graph/elements_view.h"
#include "app/views/databases/empty_database_prompt.h"
#include "app/views/console/gremlin_editor.h"
#include "app/views/console/result_table_view.h"
#include "tests/app/app_test_support.h"

namespace ostrel::app {
namespace {

using testing::waitUntil;

// Walks one window through a whole session on a real engine: open a fresh folder, load the sample
// from the prompt, run four statements, look at one result in two forms, shut down. Each step
// builds on the state the step before it left, so the order matters. The engine answers
// asynchronously, so each step that needs an answer is followed by a wait before its effects are
// checked.
TEST(ConsoleRealEngine, RunsStatementsLoadsTheSampleAndShowsItsGraph) {
  QTemporaryDir folder;
  kit::MemorySettingsStore settings;
  settings.setValue("serveOnLaunch", false);
  SteadyClock clock;
  // Locals are destroyed in reverse order: the view before the console, the console before the
  // engine, the folder last.
  EngineModel engine(settings, kitEngineOpener(), clock);
  ConsoleModel console(engine, settings);
  ConsoleView view(engine, console);
  view.resize(900, 600);
  view.show();
  bool opened = false;
  engine.open(folder.filePath("data"), true, [&] { opened = true; });
  ASSERT_TRUE(waitUntil([&] { return opened; }));
  // The callback only tells that the attempt ended; the state tells whether it succeeded.
  ASSERT_EQ(engine.engineState(), EngineModel::EngineState::open) << engine.engineMessage().toStdString();

  // A fresh database holds no vertex: the prompt offers the sample graph.
  ASSERT_TRUE(waitUntil([&] { return console.databaseIsEmpty(); }));
  EXPECT_EQ(view.content(), ConsoleView::Content::emptyPrompt);
  QTest::mouseClick(view.emptyPrompt()->sampleButton(), Qt::LeftButton);
  EXPECT_FALSE(view.emptyPrompt()->sampleButton()->isEnabled()) << "one load at a time";
  ASSERT_TRUE(waitUntil([&] { return !console.databaseIsEmpty(); }));
  EXPECT_TRUE(view.emptyPrompt()->failure().isEmpty()) << view.emptyPrompt()->failure().toStdString();
  EXPECT_EQ(view.content(), ConsoleView::Content::start);

  // Created after the sample load, so only the run below is counted.
  QSignalSpy finished(&console, &ConsoleModel::finished);
  // A semicolon or a blank line ends a statement, so this text holds four. The third fails, which
  // leaves three runs and one statement not run.
  view.editor()->setPlainText("g.V().count();\ng.E().hasLabel('knows').limit(3)\n\ng.V().nosuchstep();\ng.V().count()");
  QTest::mouseClick(view.runButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
  ASSERT_EQ(console.runs().size(), 3u);
  EXPECT_EQ(console.notRun(), 1);
  EXPECT_TRUE(console.runs()[0].succeeded());
  EXPECT_EQ(*console.runs()[0].outcome.result, "8") << "four people, two teams, two cities";
  ASSERT_TRUE(console.runs()[1].graph != nullptr);
  // The query returns edges alone, so the nodes checked next come from reading their ends. Edges
  // may share ends, hence only a lower bound.
  EXPECT_EQ(console.runs()[1].graph->edges().size(), 3u);
  EXPECT_GE(console.runs()[1].graph->nodes().size(), 2u) << "the edges' ends were read";
  EXPECT_FALSE(console.runs()[2].succeeded());
  EXPECT_EQ(view.content(), ConsoleView::Content::failure);
  EXPECT_EQ(engine.history().size(), 1);

  // The failed run at index 2 was shown; index 1 is the edge query.
  console.setShown(1);
  console.setResultView(ResultView::edges);
  EXPECT_EQ(view.content(), ConsoleView::Content::elements);
  ASSERT_TRUE(waitUntil([&] { return !view.elementsView()->preparing(); }));
  EXPECT_EQ(view.elementsView()->chips().front()->text(), "All (3)");
  console.setResultView(ResultView::table);
  EXPECT_EQ(view.resultTable()->model()->rowCount(), 3);

  bool closed = false;
  // The callback writes to a local, so the test must not return before it has run.
  engine.shutdown([&] { closed = true; });
  ASSERT_TRUE(waitUntil([&] { return closed; }));
}

}  // namespace
}  // namespace ostrel::app
