// The whole desktop over the real engine, offscreen: the first launch makes
// the "Default" workspace, every section has its view, a statement typed in
// the console runs with Ctrl+Return, and the app quits through the engine's
// shutdown.
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "app/models/console_model.h"
#include "app/models/engine_model.h"
#include "app/models/workspace_model.h"
#include "app/views/shared/desktop.h"
#include "app/views/console/gremlin_editor.h"
#include "app/views/shared/main_window.h"
#include "app/views/settings/settings_window.h"
#include "tests/app/app_test_support.h"

namespace ostrel::app {
namespace {

using testing::waitUntil;
using Section = MainWindow::Section;

// The steps build on each other, so a failed ASSERT ends the test where later steps would have
// nothing to work on, while an EXPECT lets it go on.
TEST(Desktop, FirstLaunchMakesTheDefaultWorkspaceAndTheConsoleRuns) {
  QTemporaryDir home;
  kit::MemorySettingsStore settings;
  settings.setValue("serveOnLaunch", false);
  SteadyClock clock;
  MemorySecretStore secrets;
  // Declared after the settings, clock and secrets it is given, so it is destroyed before them.
  EngineModel engine(settings, kitEngineOpener(), clock, &secrets);
  {
    // The inner block destroys the desktop before the engine it refers to.
    Desktop desktop(settings, engine, clock, &secrets, home.filePath(QStringLiteral("Default")));
    MainWindow& window = desktop.window();
    for (const Section section : MainWindow::kSections) {
      ASSERT_NE(window.sectionWidget(section), nullptr) << MainWindow::sectionTitle(section).toStdString();
    }
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    desktop.start();
    // The engine's state, the current workspace and the database list are each waited for, since
    // none is assumed ready when start() returns.
    ASSERT_TRUE(waitUntil([&] { return engine.engineState() == EngineModel::EngineState::open; }));
    ASSERT_TRUE(waitUntil([&] { return desktop.workspaces().current().has_value(); }));
    EXPECT_EQ(desktop.workspaces().items().size(), 1u);
    EXPECT_TRUE(QFileInfo::exists(home.filePath(QStringLiteral("Default/workspace.json"))));
    ASSERT_TRUE(waitUntil([&] { return engine.databases().contains(QStringLiteral("default")); }));

    window.setSection(Section::console);
    window.editor()->setPlainText(QStringLiteral("g.addV('desk')"));
    window.editor()->setFocus();
    ASSERT_TRUE(waitUntil([&] { return desktop.console().canRun(); }));
    QTest::keyClick(window.editor(), Qt::Key_Return, Qt::ControlModifier);
    // Both halves are needed: running() is also false before the statement starts, and a history
    // entry alone doesn't show that the run has ended.
    ASSERT_TRUE(waitUntil([&] { return !engine.history().isEmpty() && !desktop.console().running(); }));
    EXPECT_EQ(engine.history().front(), QStringLiteral("g.addV('desk')"));

    // Emitting the signal directly tests the desktop's handling of it without going through a menu
    // or shortcut.
    emit window.settingsRequested();
    EXPECT_TRUE(desktop.settingsWindow().isVisible());

    bool closed = false;
    // The callback captures closed and window by reference, so the wait below must see it finish
    // before this block ends.
    engine.shutdown([&] {
      window.allowClose();
      window.close();
      closed = true;
    });
    ASSERT_TRUE(waitUntil([&] { return closed; }));
  }
}

}  // namespace
}  // namespace ostrel::app
