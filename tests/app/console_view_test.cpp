// The console, offscreen, over a recording fake engine: statements run one
// after another and stop at the first failure, each result kind is shown,
// exports are written and read back, and the history menu refills the editor.
#include <QApplication>
#include <QTextBlock>
#include <QTest>
#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTextCursor>
#include <QMenu>
#include <QToolButton>

#include <gtest/gtest.h>

#include "app/models/console_model.h"
#include "app/models/engine_model.h"
#include "app/views/console/console_view.h"
#include "app/views/graph/elements_view.h"
#include "app/views/databases/empty_database_prompt.h"
#include "app/views/console/gremlin_editor.h"
#include "app/views/console/result_export.h"
#include "app/views/console/result_table_view.h"
#include "app/views/shared/theme.h"
#include "tests/app/app_test_support.h"

namespace ostrel::app {
namespace {

using testing::FakeOpener;
using testing::waitUntil;

// Answers the save dialog with a fixed path and records alerts.
struct ScriptedDialogs final : SaveDialogs {
  // Handed back for each save request. It starts empty, so a test that exports has to set it
  // before triggering the export.
  std::optional<QString> path;
  // The names the view proposed, oldest first, so back() belongs to the latest export.
  std::vector<QString> suggested;
  std::vector<QString> alerts;
  std::optional<QString> askSaveLocation(QWidget*, const QString& suggestedName, FileType) override {
    suggested.push_back(suggestedName);
    return path;
  }
  void alert(QWidget*, const QString& message, const QString&) override { alerts.push_back(message); }
};

// Two Person vertices, one City and no edge: the element chips must read 3, 2 and 1, and the graph
// summary 3 vertices and 0 edges.
constexpr const char* kPeople = R"([{"id":1,"label":"Person","name":"ada"},{"id":2,"label":"Person","name":"bob"},)"
                                R"({"id":3,"label":"City","name":"oslo"}])";
// The ends carry only an id and a label. Their names come from the g.V(1,2).elementMap() answer
// that SetUp prepares.
constexpr const char* kKnows = R"([{"id":7,"label":"knows","OUT":{"id":1,"label":"Person"},)"
                               R"("IN":{"id":2,"label":"Person"},"since":2001}])";

// Wires a real engine model, console model and view to a fake engine that answers from a table and
// records each call. Tests change opener.engine->answers to script a reply and read
// opener.engine->calls to see what was sent. The view refers to the console and the engine, and
// the console to the engine, so the three are declared in that order and destroyed in the opposite
// one.
struct ConsoleFixture : ::testing::Test {
  kit::MemorySettingsStore settings;
  ManualClock clock;
  FakeOpener opener;
  std::unique_ptr<EngineModel> engine;
  std::unique_ptr<ConsoleModel> console;
  std::unique_ptr<ConsoleView> view;
  ScriptedDialogs dialogs;

  // Leaves a shown window over an open engine. A fatal assertion that fails here makes GoogleTest
  // skip the test body, so tests may rely on both.
  void SetUp() override {
    settings.setValue("serveOnLaunch", false);
    // Answers are looked up by the exact statement text. They are filled in before the open
    // because the console counts the vertices by itself, and a count of 5 keeps the start view in
    // place of the empty-database prompt.
    auto& answers = opener.engine->answers;
    answers["g.V().count()"] = std::string("[5]");
    answers["g.E().count()"] = std::string("[2]");
    answers["g.V().bad()"] = std::unexpected(kit::Error::queryFailed("UnknownStep"));
    answers["g.V().hasLabel('x')"] = std::string(kPeople);
    answers["g.E().limit(1)"] = std::string(kKnows);
    answers["g.V(1,2).elementMap()"] = std::string(R"([{"id":1,"label":"Person","name":"ada"},)"
                                                   R"({"id":2,"label":"Person","name":"bob"}])");
    engine = std::make_unique<EngineModel>(settings, opener.opener(), clock);
    console = std::make_unique<ConsoleModel>(*engine, settings);
    view = std::make_unique<ConsoleView>(*engine, *console);
    view->setSaveDialogs(&dialogs);
    view->resize(900, 600);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    bool opened = false;
    engine->open("/data", true, [&] { opened = true; });
    ASSERT_TRUE(waitUntil([&] { return opened; }));
  }

  // Runs the text through the button as a user would and returns once the run has finished. A
  // failed assertion leaves only this helper, not the calling test, which then carries on with its
  // own checks.
  void run(const QString& text) {
    view->editor()->setPlainText(text);
    ASSERT_TRUE(view->runButton()->isEnabled()) << text.toStdString();
    // The spy exists before the click, so the signal cannot be missed. One signal is expected for
    // the whole text, however many statements it holds.
    QSignalSpy finished(console.get(), &ConsoleModel::finished);
    QTest::mouseClick(view->runButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
  }
  // The statements sent to the default database, in order. Follow-up reads such as
  // g.V(1,2).elementMap() are dropped by their ending, so a test that types a statement with such
  // an ending will not find it here.
  std::vector<std::string> queries() const {
    std::vector<std::string> sent;
    for (const auto& call : opener.engine->calls)
      if (call.starts_with("query default ") && !call.ends_with(".elementMap()") && !call.ends_with(".bothE()"))
        sent.push_back(call.substr(14));
    return sent;
  }
};

TEST_F(ConsoleFixture, StatementsRunOneAfterAnotherAndStopAtTheFirstFailure) {
  EXPECT_EQ(view->content(), ConsoleView::Content::start);
  EXPECT_FALSE(view->clearButton()->isEnabled()) << "nothing to clear at launch";
  EXPECT_FALSE(view->exportButton()->isEnabled());

  run("g.V().count(); g.E().count()");
  ASSERT_EQ(console->runs().size(), 2u);
  // Indexes count from 0 and the last run is shown, so two successful statements leave 1 here.
  EXPECT_EQ(console->shown(), 1);
  EXPECT_EQ(console->notRun(), 0);
  EXPECT_EQ(engine->history().front(), "g.V().count(); g.E().count()") << "one entry for the whole text";
  EXPECT_EQ(view->runChips().size(), 2);
  EXPECT_TRUE(view->runChips()[1]->property("shown").toBool());
  EXPECT_FALSE(view->notRunLabel()->isVisible());
  EXPECT_EQ(view->content(), ConsoleView::Content::table);
  // The trailing space pins the singular: "1 results" would not match. The answer [5] is a list
  // with one entry.
  EXPECT_TRUE(view->statusText().startsWith("1 result ")) << view->statusText().toStdString();
  EXPECT_TRUE(view->statusText().endsWith(" ms on default"));

  // Forgets the earlier calls, so queries() below covers this run alone.
  opener.engine->calls.clear();
  run("g.V().count()\n\ng.V().bad()\n\ng.E().count()");
  EXPECT_EQ(queries(), (std::vector<std::string>{"g.V().count()", "g.V().bad()"})) << "the third is never sent";
  ASSERT_EQ(console->runs().size(), 2u);
  EXPECT_EQ(console->shown(), 1);
  EXPECT_EQ(console->notRun(), 1);
  EXPECT_EQ(view->content(), ConsoleView::Content::failure);
  // The title counts from 1, so the run at index 1 is called statement 2.
  EXPECT_EQ(view->errorBanner()->title(), "Statement 2 failed");
  EXPECT_EQ(view->errorBanner()->message(),
            "The engine couldn't run the query. Search for the code at the end to learn more. (UnknownStep)");
  EXPECT_TRUE(view->notRunLabel()->isVisible());
  EXPECT_EQ(view->notRunLabel()->text(), "1 not run after the failure");
  EXPECT_TRUE(view->statusText().startsWith("Failed ")) << view->statusText().toStdString();
  EXPECT_FALSE(view->exportButton()->isEnabled()) << "a failure has nothing to save";

  // What is shown and whether it can be exported follow the chosen run, not the last one: the
  // first run succeeded, so its table returns and export is enabled again.
  QTest::mouseClick(view->runChips()[0], Qt::LeftButton);
  EXPECT_EQ(console->shown(), 0);
  EXPECT_EQ(view->content(), ConsoleView::Content::table);
  EXPECT_TRUE(view->exportButton()->isEnabled());

  QTest::mouseClick(view->clearButton(), Qt::LeftButton);
  EXPECT_TRUE(console->runs().empty());
  EXPECT_EQ(view->content(), ConsoleView::Content::start);
  EXPECT_EQ(view->editor()->toPlainText(), "g.V().count()\n\ng.V().bad()\n\ng.E().count()") << "the text stays";
}

// The title has a number only when more than one statement was run, while the strip also appears
// for skipped ones. The first text runs one and skips two, so it gets the strip with the plain
// title; the second runs one and skips none, so it gets no strip.
TEST_F(ConsoleFixture, OneFailureHasNoStripAndTheGenericTitle) {
  run("g.V().bad(); g.V().count(); g.E().count()");
  EXPECT_EQ(console->runs().size(), 1u);
  EXPECT_EQ(console->notRun(), 2);
  EXPECT_TRUE(view->runsStrip()->isVisible()) << "a skipped statement shows the strip";
  EXPECT_EQ(view->errorBanner()->title(), "The query failed");

  run("g.V().bad()");
  EXPECT_FALSE(view->runsStrip()->isVisible());
  EXPECT_EQ(view->errorBanner()->title(), "The query failed");
  // A known text goes in first, so the check cannot pass on something left on the clipboard
  // earlier.
  QApplication::clipboard()->setText("before");
  QTest::mouseClick(view->errorBanner()->copyButton(), Qt::LeftButton);
  EXPECT_EQ(QApplication::clipboard()->text(),
            "The engine couldn't run the query. Search for the code at the end to learn more. (UnknownStep)")
      << "the message only";
}

// Takes the editor through typing, undo and redo, running a selection, a blank selection, clearing
// by key, and text without a statement. The parts share one editor, and each sets its own text
// first.
TEST_F(ConsoleFixture, CtrlReturnRunsTheSelectionAndTheEditorKeepsUndo) {
  view->editor()->setFocus();
  view->editor()->setPlainText("");
  QTest::keyClicks(view->editor(), "g.V().count()");
  EXPECT_EQ(console->text(), "g.V().count()");
  // Typing reaches the settings without a run, so the text is stored even if it is never executed.
  EXPECT_EQ(settings.value("console.query"), kit::SettingsValue(std::string("g.V().count()")));
  QTest::keyClick(view->editor(), Qt::Key_Z, Qt::ControlModifier);
  // Checks only that the text changed, because how many typed characters one undo step takes back
  // is not fixed here. The redo below must restore all of it.
  EXPECT_NE(view->editor()->toPlainText(), "g.V().count()") << "undo takes typing back";
  QTest::keyClick(view->editor(), Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(view->editor()->toPlainText(), "g.V().count()");

  view->editor()->setPlainText("g.V().count()\ng.V().hasLabel('x')");
  // Select the second line only.
  QTextCursor cursor = view->editor()->textCursor();
  // The first line has 13 characters and its break makes 14, so the second line starts at 14. It
  // has 19 characters, so it ends at 33.
  cursor.setPosition(14);
  cursor.setPosition(33, QTextCursor::KeepAnchor);
  view->editor()->setTextCursor(cursor);
  EXPECT_EQ(console->selectedText(), "g.V().hasLabel('x')");
  EXPECT_EQ(view->runButton()->text(), "Run Selection");
  opener.engine->calls.clear();
  QSignalSpy finished(console.get(), &ConsoleModel::finished);
  // The key goes to the editor itself, which must start exactly one run and must not also treat
  // Return as typing, since that would replace the selection with a line break.
  QTest::keyClick(view->editor(), Qt::Key_Return, Qt::ControlModifier);
  ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
  ASSERT_EQ(console->runs().size(), 1u);
  EXPECT_EQ(console->runs()[0].outcome.query, "g.V().hasLabel('x')");
  EXPECT_EQ(std::ranges::count(queries(), std::string("g.V().hasLabel('x')")), 1) << "one Run";
  EXPECT_EQ(view->editor()->toPlainText(), "g.V().count()\ng.V().hasLabel('x')") << "no line break was typed";

  // A selection of blanks runs the whole text.
  view->editor()->setPlainText("g.V().count()\n   \n");
  cursor = view->editor()->textCursor();
  // Positions 14 to 17 cover just the three spaces of the second line. The plain button text shows
  // that this does not count as a selection to run.
  cursor.setPosition(14);
  cursor.setPosition(17, QTextCursor::KeepAnchor);
  view->editor()->setTextCursor(cursor);
  EXPECT_EQ(view->runButton()->text(), "Run");

  // Ctrl+K in the editor clears the result and leaves the text.
  view->editor()->setPlainText("g.V().count()");
  // There must be a result to clear, or the wait below would succeed without the key doing
  // anything.
  ASSERT_FALSE(console->runs().empty());
  // A window's shortcut needs that window to be active, so activation is awaited before the key is
  // sent.
  view->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
  view->editor()->setFocus();
  QTest::keyClick(view->editor(), Qt::Key_K, Qt::ControlModifier);
  EXPECT_TRUE(waitUntil([&] { return console->runs().empty(); }));
  EXPECT_EQ(view->editor()->toPlainText(), "g.V().count()");

  // Separators with nothing between them give no statement, so text that is not empty can still be
  // impossible to run.
  view->editor()->setPlainText(";\n\n;");
  EXPECT_FALSE(view->runButton()->isEnabled()) << "no statement to run";
}

// Every line of the editor stands 1.3 times the font's height, lines typed
// or pasted too, without an undo step of their own; the caret is drawn in
// the accent colour; nothing is drawn behind the text.
TEST(GremlinEditorLook, LineHeightCaretAndNoBackground) {
  QWidget window;
  window.resize(400, 200);
  // The window is the parent and deletes the editor, so no other owner is needed.
  auto* editor = new GremlinEditor(&window);
  editor->setGeometry(0, 0, 400, 200);
  window.show();
  window.activateWindow();
  editor->setFocus();
  QApplication::processEvents();

  // Gives one number for each line of the document: its proportional height in percent, or 0 if
  // the line has another kind of height. A line that missed the formatting therefore shows up as 0
  // instead of 130.
  auto lineHeights = [&] {
    std::vector<int> heights;
    for (QTextBlock block = editor->document()->begin(); block.isValid(); block = block.next()) {
      const QTextBlockFormat format = block.blockFormat();
      heights.push_back(format.lineHeightType() == QTextBlockFormat::ProportionalHeight
                            ? static_cast<int>(format.lineHeight())
                            : 0);
    }
    return heights;
  };
  editor->setText("g.V()\n.count()");
  EXPECT_EQ(lineHeights(), (std::vector<int>{130, 130}));
  EXPECT_FALSE(editor->document()->isUndoAvailable()) << "the line height is no edit";
  // Return adds a third line, then the inserted text puts "a" on it and "b" on a fourth. Typed and
  // inserted lines are thus both covered by the four values below.
  editor->moveCursor(QTextCursor::End);
  QTest::keyClick(editor, Qt::Key_Return);
  editor->insertPlainText("a\nb");
  EXPECT_EQ(lineHeights(), (std::vector<int>{130, 130, 130, 130}));
  // One line to the next: 1.3 lines of the font.
  const QFontMetricsF metrics(editor->font());
  auto* layout = editor->document()->documentLayout();
  const QTextBlock first = editor->document()->begin();
  // The distance between the tops of two neighbouring lines, which is what a reader sees, as
  // opposed to the format value checked above.
  const qreal pitch = layout->blockBoundingRect(first.next()).top() - layout->blockBoundingRect(first).top();
  // The bound lies a little under 1.3 to leave room for rounding: with a font height of 20 the
  // pitch should be 26, and 25 is still accepted.
  EXPECT_GE(pitch, metrics.height() * 1.25);

  EXPECT_FALSE(editor->viewport()->autoFillBackground());
  EXPECT_EQ(editor->palette().color(QPalette::Base).alpha(), 0);

  // The caret: accent-coloured pixels at the cursor's place.
  if (!editor->hasFocus()) GTEST_SKIP() << "no focus on this platform";
  // The caret is painted only while the editor has focus, which is why the test is skipped without
  // it. At the start of the text its place is known and the line below it does not matter.
  editor->moveCursor(QTextCursor::Start);
  QApplication::processEvents();
  const QImage image = editor->viewport()->grab().toImage();
  const QRect caret = editor->cursorRect();
  const QColor accent = Theme::accent(editor->palette());
  bool found = false;
  // Looks at three columns over the caret's full height and stops at the first exact match, so one
  // accent pixel is enough.
  for (int y = caret.top(); y <= caret.bottom() && !found; ++y) {
    for (int x = caret.left(); x <= caret.left() + 2 && !found; ++x) {
      // The caret rectangle is in logical pixels and the image in device pixels: at a ratio of 2,
      // logical x 4 is read at 8.
      found = image.pixelColor(x * image.devicePixelRatio(), y * image.devicePixelRatio()) == accent;
    }
  }
  EXPECT_TRUE(found) << "no accent-coloured caret at the cursor";
}

TEST_F(ConsoleFixture, TheHistoryMenuPutsWholeEntriesInTheEditor) {
  // An empty history still has one item, a placeholder, so the list is not empty before the first
  // query.
  EXPECT_EQ(view->historyItems(), QStringList{"No queries yet"});
  // Has 122 characters and a line break: 20 before the x's, 100 x's and 2 after. The menu must
  // shorten it to 80 on one line while still keeping the whole entry for the editor.
  const QString longEntry = "g.V()\n.has('name', '" + QString(100, 'x') + "')";
  engine->remember(longEntry);
  engine->remember("g.V().count()");
  const auto items = view->historyItems();
  ASSERT_EQ(items.size(), 2);
  EXPECT_EQ(items[0], "g.V().count()");
  EXPECT_EQ(items[1].size(), 80);
  EXPECT_FALSE(items[1].contains('\n'));
  // The newest entry comes first, so index 1 is the long one remembered earlier.
  view->historyButton()->menu()->actions()[1]->trigger();
  EXPECT_EQ(view->editor()->toPlainText(), longEntry);
  EXPECT_TRUE(console->runs().empty()) << "choosing runs nothing";
}

TEST_F(ConsoleFixture, ExamplesFillTheEditorAndRunNothing) {
  const auto chips = view->exampleChips();
  ASSERT_EQ(chips.size(), 4);
  QStringList texts;
  for (auto* chip : chips) texts << chip->text();
  EXPECT_EQ(texts, (QStringList{"g.V().limit(25)", "g.E().limit(25)", "g.V().count()", "g.V().groupCount().by(label)"}));
  opener.engine->calls.clear();
  // This example has a prepared answer in SetUp, and a run of it would appear among the recorded
  // calls.
  QTest::mouseClick(chips[2], Qt::LeftButton);
  EXPECT_EQ(view->editor()->toPlainText(), "g.V().count()");
  EXPECT_TRUE(queries().empty());
}

// Shows one answer in each presentation in turn, then an answer without elements, then a graph
// drawn by a factory. The chosen presentation carries over from one run to the next, and the later
// parts depend on that.
TEST_F(ConsoleFixture, ResultKindsAndTheGraphHandOff) {
  QSignalSpy handedOver(view.get(), &ConsoleView::graphShown);
  run("g.V().hasLabel('x')");
  ASSERT_TRUE(console->shownRun()->graph != nullptr);
  EXPECT_EQ(view->content(), ConsoleView::Content::table);
  EXPECT_EQ(view->resultTable()->model()->rowCount(), 3);
  EXPECT_EQ(view->statusText().left(9), "3 results");

  QTest::mouseClick(view->resultViewButton(ResultView::json), Qt::LeftButton);
  // The JSON text is made on a worker, so the pane is not ready right after the click.
  ASSERT_TRUE(waitUntil([&] { return view->content() == ConsoleView::Content::json; }));
  EXPECT_TRUE(view->jsonView()->toPlainText().contains("\"name\": \"ada\""));
  EXPECT_EQ(settings.value("console.resultView"), kit::SettingsValue(std::string("json")));

  QTest::mouseClick(view->resultViewButton(ResultView::graph), Qt::LeftButton);
  EXPECT_EQ(view->content(), ConsoleView::Content::graph);
  // Opening the graph pane announces the graph once; the second argument names its database.
  ASSERT_EQ(handedOver.count(), 1);
  EXPECT_EQ(handedOver[0][1].toString(), "default");
  auto* summary = qobject_cast<EmptyStateView*>(view->graphView());
  ASSERT_NE(summary, nullptr) << "without a graph view, the pane names what the graph holds";
  EXPECT_EQ(summary->title(), "3 vertices");
  EXPECT_EQ(summary->description(), "0 edges");

  QTest::mouseClick(view->resultViewButton(ResultView::vertices), Qt::LeftButton);
  EXPECT_EQ(view->content(), ConsoleView::Content::elements);
  ASSERT_TRUE(waitUntil([&] { return !view->elementsView()->preparing(); }));
  QStringList chips;
  for (auto* chip : view->elementsView()->chips()) chips << chip->text();
  EXPECT_EQ(chips, (QStringList{"All (3)", "Person (2)", "City (1)"}));

  // The vertices presentation is still chosen, but a bare count holds no element, so the pane
  // explains that instead of falling back to the table.
  run("g.V().count()");
  EXPECT_EQ(view->content(), ConsoleView::Content::noElements);
  EXPECT_EQ(view->noContentTitle(), "No vertices or edges");
  QTest::mouseClick(view->resultViewButton(ResultView::graph), Qt::LeftButton);
  EXPECT_EQ(view->content(), ConsoleView::Content::noGraph);
  EXPECT_EQ(view->noContentTitle(), "No graph to draw");
  EXPECT_EQ(console->resultView(), ResultView::graph) << "a Run never changes the presentation";

  // A graph view made by the factory stands in the graph pane.
  view->setGraphViewFactory([](const kit::GraphData& graph, const QString&, QUuid, QWidget* parent) {
    auto* label = new QLabel(QString::number(graph.nodes().size()), parent);
    label->setObjectName("graph");
    return label;
  });
  // The graph presentation is still chosen from the click above, so this run goes straight to the
  // factory.
  run("g.V().hasLabel('x')");
  auto* drawn = view->findChild<QLabel*>("graph");
  ASSERT_NE(drawn, nullptr);
  EXPECT_EQ(drawn->text(), "3");
}

// Lets every worker finish and every answer it posted arrive.
void settle() {
  // The wait comes first because workers post their answers to this thread. Processing events
  // before the workers are done would leave those answers undelivered.
  QThreadPool::globalInstance()->waitForDone();
  // More than one round, since handling one answer may post another event.
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

// Builds a JSON list with ids from 1 to count. Each third vertex is a City, so people(2, "small")
// holds small1 and small2, both Person, and 6000 vertices include 2000 cities. A count of 0 gives
// an empty list.
std::string people(int count, const std::string& name) {
  std::string json = "[";
  for (int i = 1; i <= count; ++i)
    json += (i > 1 ? "," : "") + std::string(R"({"id":)") + std::to_string(i) + R"(,"label":")" +
            (i % 3 ? "Person" : "City") + R"(","name":")" + name + std::to_string(i) + R"("})";
  return json + "]";
}

// Pairs a 6000-vertex answer with a 2-vertex one so that work on the slow one may end after the
// quick one was chosen. Work for a run that is no longer shown must not replace what is on screen,
// in the JSON pane as in the element tables.
TEST_F(ConsoleFixture, ALargeAnswerIsPreparedOffTheWindowAndOnlyTheLatestIsShown) {
  opener.engine->answers["g.V().big()"] = people(6000, "big");
  opener.engine->answers["g.V().small()"] = people(2, "small");
  console->setResultView(ResultView::json);

  // The big answer's text is made on a worker; the pane says so meanwhile.
  run("g.V().big()");
  ASSERT_TRUE(waitUntil([&] { return view->content() == ConsoleView::Content::json; }));
  EXPECT_TRUE(view->jsonView()->toPlainText().contains("\"name\": \"big6000\""));

  // Two statements: the big one's text is asked for first, the small one's
  // after it; whichever finishes last, the pane keeps the shown run's text.
  run("g.V().big(); g.V().small()");
  // Gives the big text time to arrive too; checking earlier could miss it overwriting the small
  // one.
  settle();
  ASSERT_EQ(view->content(), ConsoleView::Content::json);
  EXPECT_TRUE(view->jsonView()->toPlainText().contains("\"name\": \"small2\""));

  // Going to the big run and back before its text is ready drops it.
  console->setShown(0);
  EXPECT_EQ(view->content(), ConsoleView::Content::preparing);
  console->setShown(1);
  EXPECT_EQ(view->content(), ConsoleView::Content::json) << "the small run's text is still at hand";
  settle();
  EXPECT_EQ(view->content(), ConsoleView::Content::json);
  // The word "big" occurs nowhere in the small answer, so one late delivery would be noticed.
  EXPECT_FALSE(view->jsonView()->toPlainText().contains("big"));

  // The elements tables: the newest graph's reading wins as well.
  console->setResultView(ResultView::vertices);
  console->setShown(0);
  EXPECT_TRUE(view->elementsView()->preparing());
  console->setShown(1);
  ASSERT_TRUE(waitUntil([&] { return !view->elementsView()->preparing(); }));
  // The tables are already ready, but the big graph's reading may still be on its way; it has to
  // land before the counts are checked.
  settle();
  ASSERT_FALSE(view->elementsView()->chips().isEmpty());
  EXPECT_EQ(view->elementsView()->chips().front()->text(), "All (2)");
  EXPECT_EQ(view->elementsView()->table()->model()->rowCount(), 2);
  // Choosing the big run for good must still work: having been dropped earlier must not keep its
  // tables from being built now.
  console->setShown(0);
  ASSERT_TRUE(waitUntil([&] { return !view->elementsView()->preparing(); }));
  EXPECT_EQ(view->elementsView()->chips().front()->text(), "All (6000)");
  EXPECT_EQ(view->elementsView()->table()->model()->rowCount(), 6000);
}

TEST_F(ConsoleFixture, ExportsAreWrittenAndReadBack) {
  QTemporaryDir folder;
  run("g.E().limit(1)");
  ASSERT_TRUE(console->shownRun()->graph != nullptr);
  // The last entry is a hint, not a save action. An answer with a graph gets the table, vertex and
  // edge items besides JSON.
  EXPECT_EQ(view->exportItems(),
            (QStringList{"Save JSON…", "Save Table as CSV…", "Save Vertices as CSV…", "Save Edges as CSV…",
                         "To save the graph as an image, use the Export button in the graph's controls"}));
  // Set before the export, because the scripted dialog returns the path at once.
  dialogs.path = folder.filePath("out.csv");
  view->triggerExport("Save Edges as CSV…");
  // The suggested name is made of the database and the kind of export.
  EXPECT_EQ(dialogs.suggested.back(), "default edges.csv");
  QFile edges(*dialogs.path);
  ASSERT_TRUE(edges.open(QIODevice::ReadOnly));
  const QByteArray csv = edges.readAll();
  // The fixed columns come first and the edge's own property, since, follows them. Lines end in a
  // carriage return and a line feed.
  EXPECT_TRUE(csv.startsWith("id,label,from,to,since\r\n")) << csv.toStdString();
  EXPECT_TRUE(csv.contains("7,knows,")) << csv.toStdString();

  dialogs.path = folder.filePath("out.json");
  view->triggerExport("Save JSON…");
  EXPECT_EQ(dialogs.suggested.back(), "default result.json");
  QFile json(*dialogs.path);
  ASSERT_TRUE(json.open(QIODevice::ReadOnly));
  // A JSON answer is saved in its indented form, so the file is compared with the formatted text
  // and not with the raw answer.
  EXPECT_EQ(json.readAll().toStdString(), kit::ResultTable::prettyPrinted(kKnows));

  // A non-JSON answer offers only the JSON item, which saves it unchanged.
  opener.engine->answers["g.V().text()"] = std::string("plain words");
  run("g.V().text()");
  EXPECT_EQ(view->exportItems(), QStringList{"Save JSON…"});
  ASSERT_TRUE(waitUntil([&] { return view->content() == ConsoleView::Content::json; }));
  view->triggerExport("Save JSON…");
  // The path is still out.json, so this save replaces the longer JSON written above. Comparing the
  // whole file shows that nothing of the old content remains.
  QFile plain(*dialogs.path);
  ASSERT_TRUE(plain.open(QIODevice::ReadOnly));
  EXPECT_EQ(plain.readAll(), "plain words");
  // Covers all three saves at once: a single alert from one of them would fail it.
  EXPECT_TRUE(dialogs.alerts.empty());
}

TEST_F(ConsoleFixture, AnEmptyDatabaseShowsThePromptInPlaceOfTheStartView) {
  // SetUp gave a count of 5, so the console has already found the database not empty. The answers
  // change first, then the check is asked for by hand.
  opener.engine->answers["g.V().count()"] = std::string("0");
  opener.engine->answers["g.E().count()"] = std::string("0");
  console->checkDatabaseEmpty();
  ASSERT_TRUE(waitUntil([&] { return console->databaseIsEmpty(); }));
  EXPECT_EQ(view->content(), ConsoleView::Content::emptyPrompt);
  EXPECT_EQ(view->emptyPrompt()->titleLabel()->text(), "Welcome. Your database is empty.");
  EXPECT_TRUE(view->emptyPrompt()->sampleButton()->isVisible());
  // The view only signals the wish to connect; acting on it is left to whoever listens.
  QSignalSpy connectAsked(view.get(), &ConsoleView::connectRequested);
  QTest::mouseClick(view->emptyPrompt()->connectButton(), Qt::LeftButton);
  EXPECT_EQ(connectAsked.count(), 1);

  // Choosing another database checks again at once.
  opener.engine->answers["g.V().count()"] = std::string("4");
  console->setDatabase("people");
  ASSERT_TRUE(waitUntil([&] { return !console->databaseIsEmpty(); }));
  EXPECT_EQ(view->content(), ConsoleView::Content::start);
  EXPECT_EQ(view->databasePicker()->currentText(), "people");
  EXPECT_EQ(settings.value("console.database"), kit::SettingsValue(std::string("people")));
}

// Covers the defaults on an empty store, then stored values, then a store changed while the model
// is alive, which reloadText picks up. The engine is never opened, so a model with valid text
// still cannot run it.
TEST(ConsoleModelText, TheStoredQueryAndPresentationAreReadBack) {
  kit::MemorySettingsStore settings;
  ManualClock clock;
  FakeOpener opener;
  EngineModel engine(settings, opener.opener(), clock);
  {
    ConsoleModel console(engine, settings);
    EXPECT_EQ(console.text(), "g.V().limit(25)");
    EXPECT_EQ(console.resultView(), ResultView::table);
  }
  settings.setValue("console.query", std::string("g.E()"));
  settings.setValue("console.resultView", std::string("Graph"));
  ConsoleModel console(engine, settings);
  EXPECT_EQ(console.text(), "g.E()");
  EXPECT_EQ(console.resultView(), ResultView::table) << "a capitalised text is no presentation";
  settings.setValue("console.query", std::string("g.V().has('name','ada')"));
  console.reloadText();
  EXPECT_EQ(console.text(), "g.V().has('name','ada')");
  EXPECT_FALSE(console.canRun()) << "the engine is not open";
}

// A failed run's sentence and the suggestion under it: a server that
// could not be reached is said as such, with how to reach it again.
TEST(ConsoleModelText, AFailedRunSaysWhatWentWrongAndWhatToDo) {
  kit::MemorySettingsStore settings;
  settings.setValue("serveOnLaunch", false);
  ManualClock clock;
  FakeOpener opener;
  EngineModel engine(settings, opener.opener(), clock);
  const SavedConnection lab{QUuid::createUuid(), "Lab", "10.0.0.5", 8182, "", "default"};
  // Saved so that the messages can turn the target's id into the name Lab; no connection is made.
  engine.saveConnection(lab, std::nullopt);
  ConsoleModel console(engine, settings);
  // One row: where the query ran, how it failed, and the sentence, suggestion and hint expected. A
  // row without a target did not run on a saved connection.
  struct Case {
    std::optional<QUuid> target;
    kit::Error error;
    ConsoleModel::FailureText said;
  };
  // The kind of error alone does not decide the advice. Two rows share connectionFailed: for
  // EndOfStream, running again reconnects, while for ConnectionRefused the user has to connect
  // first.
  const Case cases[] = {
      {std::nullopt, kit::Error::queryFailed("UnknownStep"),
       {ConsoleModel::failureMessage(kit::Error::queryFailed("UnknownStep"), "g.V().x()"),
        "Fix the query and run it again", "Press Ctrl+Return to run."}},
      {lab.id, kit::Error::closed(),
       {"There is no open connection to Lab. Connect to it (Retry above), then run the query again.",
        "Connect to Lab, then run it again", "Choose Retry above, or another connection."}},
      {lab.id, kit::Error::connectionFailed("EndOfStream"),
       {"The server closed the connection (EndOfStream). Run the query again, or choose Reconnect, to connect to "
        "it again.",
        "Run it again to connect again", "Press Ctrl+Return: the app connects to Lab again first."}},
      // A dial that failed, with no lost connection to dial again: the next
      // run would not dial (a redial that failed is in DesktopConnection).
      {lab.id, kit::Error::connectionFailed("ConnectionRefused"),
       {"Nothing is listening on 10.0.0.5:8182.", "Connect to Lab, then run it again",
        "Choose Retry above, or another connection."}},
  };
  for (const auto& c : cases) {
    // The run is put together by hand, since failureText needs only the outcome and the saved
    // connection, not a real query.
    StatementRun run;
    run.outcome = QueryOutcome{"g.V().x()", "default", std::unexpected(c.error), {}, c.target};
    EXPECT_EQ(console.failureText(run), c.said) << c.error.describe();
  }
}

TEST(ConsoleFormats, ChipsHistoryAndTimes) {
  // The line break becomes a space and the text is cut to 32 characters: 6 up to the space, 14 up
  // to the opening quote and 12 of the value, the last being a space that is kept.
  EXPECT_EQ(ConsoleView::chipText("g.V()\n.has('name', 'a very long value here')"), "g.V() .has('name', 'a very long ");
  EXPECT_EQ(ConsoleView::milliseconds(std::chrono::milliseconds(1500)), 1500);
  // Parts of a millisecond are cut off, not rounded: 2.999999 ms gives 2.
  EXPECT_EQ(ConsoleView::milliseconds(std::chrono::nanoseconds(2'999'999)), 2);
  EXPECT_EQ(resultViewFromText("vertices"), ResultView::vertices);
  // Names match only in their exact lower-case form; other text gives no value, which lets the
  // caller fall back to its default.
  EXPECT_EQ(resultViewFromText("Table"), std::nullopt);
}

}  // namespace
}  // namespace ostrel::app
