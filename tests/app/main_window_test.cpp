// The main window, offscreen: the sidebar chooses the section and keeps it,
// other parts ask for a section through a flag, the console runs through
// the model, and closing the window asks to quit instead of closing.
#include <QAction>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QUndoStack>

#include <gtest/gtest.h>

#include "app/models/console_model.h"
#include "app/models/engine_model.h"
#include "app/views/console/console_view.h"
#include "app/views/console/gremlin_editor.h"
#include "app/views/shared/main_window.h"
#include "app/views/console/result_table_view.h"
#include "tests/app/app_test_support.h"

namespace ostrel::app {
namespace {

using testing::FakeOpener;
using testing::waitUntil;
using Section = MainWindow::Section;

// Tests the main window over a fake engine opener and settings held in memory. SetUp() builds the
// engine model and then the console model on top of it, and each test creates its own MainWindow
// over that pair, so a test can change settings or canned answers before the window reads them.
// Actions go in through the widgets, and results are read from the window, the console model, the
// settings and the fake engine's list of calls. Members are destroyed in reverse order, so the
// console goes before the engine it refers to.
struct WindowFixture : ::testing::Test {
  kit::MemorySettingsStore settings;
  ManualClock clock;
  FakeOpener opener;
  std::unique_ptr<EngineModel> engine;
  std::unique_ptr<ConsoleModel> console;

  void SetUp() override {
    // Written before the engine model is built, since the model is handed the settings in its
    // constructor.
    settings.setValue("serveOnLaunch", false);
    engine = std::make_unique<EngineModel>(settings, opener.opener(), clock);
    console = std::make_unique<ConsoleModel>(*engine, settings);
  }
  QStringList sidebarRows(const MainWindow& window) const {
    QStringList rows;
    for (int i = 0; i < window.sidebar()->count(); ++i) rows << window.sidebar()->item(i)->text();
    return rows;
  }
};

TEST_F(WindowFixture, RunsTheConsoleAndQuitsThroughTheShutdownSequence) {
  // The fake engine answers by the exact query text: the first succeeds and the second returns an
  // error.
  opener.engine->answers["g.V().count()"] = std::string("[5]");
  opener.engine->answers["g.V().bad()"] = std::unexpected(kit::Error::queryFailed("UnknownStep"));
  MainWindow window(*engine, *console, settings);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_EQ(window.windowTitle(), "OstrelDB Desktop");
  EXPECT_FALSE(window.runButton()->isEnabled()) << "the engine is still opening";

  bool opened = false;
  // Opening finishes later, through the callback, so the test waits for the flag before it runs
  // anything.
  engine->open("/data", true, [&] { opened = true; });
  ASSERT_TRUE(waitUntil([&] { return opened; }));

  window.editor()->setPlainText("g.V().count(); g.V().bad(); g.V().count()");
  QTest::mouseClick(window.runButton(), Qt::LeftButton);
  EXPECT_TRUE(console->running()) << "Run returns at once; the window never waits on the engine";
  EXPECT_FALSE(window.runButton()->isEnabled());
  EXPECT_EQ(window.console()->statusText(), "Running…");
  ASSERT_TRUE(waitUntil([&] { return !console->running(); }));
  // Three statements give two runs, the success and the failure; the third is never sent. The
  // history still gains a single entry, for the whole text.
  EXPECT_EQ(console->runs().size(), 2u);
  EXPECT_EQ(opener.engine->calls.back(), "query default g.V().bad()") << "stops at the first failure";
  EXPECT_EQ(engine->history().size(), 1);

  window.editor()->setPlainText("g.V().count()");
  window.editor()->setFocus();
  QTest::keyClick(window.editor(), Qt::Key_Return, Qt::ControlModifier);
  // Waiting only for running() to be false could pass before the new run has begun. The earlier
  // run left two results, so a count of one proves that the new one replaced them.
  ASSERT_TRUE(waitUntil([&] { return !console->running() && console->runs().size() == 1; }));
  EXPECT_EQ(window.editor()->toPlainText(), "g.V().count()") << "Ctrl+Return runs instead of breaking the line";
  EXPECT_EQ(engine->history().front(), "g.V().count()");

  // Choosing another section and coming back keeps the results.
  const auto content = window.console()->content();
  window.setSection(Section::explore);
  window.setSection(Section::console);
  EXPECT_EQ(console->runs().size(), 1u);
  EXPECT_EQ(window.console()->content(), content);

  QSignalSpy quit(&window, &MainWindow::quitRequested);
  // This close is refused and turned into a quit request, leaving the shutdown to whoever listens
  // to the signal.
  window.close();
  EXPECT_EQ(quit.count(), 1);
  EXPECT_TRUE(window.isVisible()) << "the window stays until the engine has closed";
  bool closed = false;
  engine->shutdown([&] {
    // Has to come before close(), which would otherwise be refused again and only repeat the quit
    // request.
    window.allowClose();
    window.close();
    closed = true;
  });
  ASSERT_TRUE(waitUntil([&] { return closed; }));
  EXPECT_FALSE(window.isVisible());
  EXPECT_NE(std::ranges::find(opener.engine->calls, "close"), opener.engine->calls.end());
}

TEST_F(WindowFixture, TheSidebarChoosesAndKeepsTheSection) {
  MainWindow window(*engine, *console, settings);
  window.show();
  // Group titles take up rows too, which is why Databases is row 5 and row 0 is a title.
  EXPECT_EQ(sidebarRows(window), (QStringList{"Query", "Console", "Explore", "Find", "Manage", "Databases"}));
  EXPECT_EQ(window.section(), Section::console);
  EXPECT_EQ(window.sidebar()->currentItem()->text(), "Console");

  window.sidebar()->setCurrentRow(5);
  EXPECT_EQ(window.section(), Section::databases);
  EXPECT_EQ(settings.value("main.section"), kit::SettingsValue(std::string("Databases")));
  EXPECT_EQ(window.sectionWidget(Section::databases)->objectName(), "placeholder.Databases");

  // Clearing the selection, or choosing a group's title, keeps the section.
  window.sidebar()->setCurrentItem(nullptr);
  // Lets anything queued for the event loop run, so the check sees the sidebar after it has
  // settled back on the kept section.
  QApplication::processEvents();
  EXPECT_EQ(window.section(), Section::databases);
  EXPECT_EQ(window.sidebar()->currentItem()->text(), "Databases");
  window.sidebar()->setCurrentRow(0);
  QApplication::processEvents();
  EXPECT_EQ(window.section(), Section::databases);

  // The stored name is matched without regard to case, as "console" shows. "Documents" is restored
  // even though the sidebar has no row for it.
  for (const auto& [stored, expected] : std::vector<std::pair<std::string, Section>>{
           {"Databases", Section::databases}, {"console", Section::console}, {"Find", Section::find},
           {"Documents", Section::documents}, {"", Section::console}}) {
    settings.setValue("main.section", stored);
    // The section is read when a window is built, so each stored value needs a new window.
    MainWindow restored(*engine, *console, settings);
    EXPECT_EQ(restored.section(), expected) << stored;
  }
}

TEST_F(WindowFixture, SectionViewsReplaceTheirPlaceholders) {
  MainWindow window(*engine, *console, settings);
  window.show();
  auto* explore = new QLabel("explore view");
  // The window takes the widget over as its child, so the test does not delete it.
  window.setSectionWidget(Section::explore, explore);
  EXPECT_EQ(window.sectionWidget(Section::explore), explore);
  window.setSection(Section::explore);
  // isVisible() is true only if every parent is shown as well, so this also proves that the
  // section's page is the current one.
  EXPECT_TRUE(explore->isVisible());
  EXPECT_FALSE(window.console()->isVisible());
  auto* card = new QLabel("connection card");
  window.setConnectionCard(card);
  window.setWorkspaceCard(new QLabel("workspace card"));
  window.setRemoteBanner(new QLabel("banner"));
  EXPECT_TRUE(card->isVisible());
}

TEST_F(WindowFixture, RaisedFlagsChooseTheirSectionAndAreLoweredAgain) {
  MainWindow window(*engine, *console, settings);
  window.show();
  // Any model with a boolean NOTIFY property serves; a checkable action has one.
  QAction wantsFocus;
  wantsFocus.setCheckable(true);
  QAction wantsConsole;
  wantsConsole.setCheckable(true);
  // Watches a boolean property by name. When it turns true, the window switches to the section and
  // sets the property back to false.
  window.followRequest(&wantsFocus, "checked", Section::find);
  window.followRequest(&wantsConsole, "checked", Section::console);

  wantsFocus.setChecked(true);
  EXPECT_EQ(window.section(), Section::find);
  EXPECT_FALSE(wantsFocus.isChecked());
  window.setSection(Section::databases);
  wantsConsole.setChecked(true);
  EXPECT_EQ(window.section(), Section::console);
  EXPECT_FALSE(wantsConsole.isChecked());
  // Moving away first makes the next switch visible. The request is noticed only because the flag
  // was lowered: setting a true flag to true again emits no signal.
  window.setSection(Section::find);
  wantsConsole.setChecked(true);
  EXPECT_EQ(window.section(), Section::console) << "a second request is seen again";

  // The window's Undo command reaches the pattern's undo stack.
  QUndoStack stack;
  window.setUndoStack(&stack);
  int value = 0;
  // A minimal command that writes one of two values to an int, so undo and redo can be read off
  // that int.
  struct Set : QUndoCommand {
    int& target;
    int from, to;
    Set(int& t, int f, int n) : target(t), from(f), to(n) {}
    void redo() override { target = to; }
    void undo() override { target = from; }
  };
  // push() runs redo() at once, which sets the value to 7, and the stack takes ownership of the
  // command.
  stack.push(new Set(value, 0, 7));
  EXPECT_EQ(value, 7);
  window.undoAction()->trigger();
  EXPECT_EQ(value, 0);
  window.redoAction()->trigger();
  EXPECT_EQ(value, 7);

  QAction raised;
  raised.setCheckable(true);
  raised.setChecked(true);
  // No change signal will come for a flag that is already up, so followRequest() must also check
  // the current value when it starts watching.
  window.followRequest(&raised, "checked", Section::databases);
  EXPECT_EQ(window.section(), Section::databases) << "a flag raised before the window watched it counts";

  // A model's flag named by its signal, reader and setter.
  QAction typed;
  typed.setCheckable(true);
  // This form takes member pointers instead of a property name, so a misspelt signal, reader or
  // setter fails to compile.
  window.followRequest(&typed, &QAction::toggled, &QAction::isChecked, &QAction::setChecked, Section::find);
  typed.setChecked(true);
  EXPECT_EQ(window.section(), Section::find);
  EXPECT_FALSE(typed.isChecked());
}

}  // namespace
}  // namespace ostrel::app
