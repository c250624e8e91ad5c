// The main window, offscreen: it shows the model's state, runs the console
// through the model, and closing it asks to quit instead of closing.
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "app/models/console_model.h"
#include "app/models/engine_model.h"
#include "app/views/main_window.h"
#include "tests/app/app_test_support.h"

namespace ostrel::app {
namespace {

using testing::FakeOpener;
using testing::waitUntil;

TEST(MainWindow, RunsTheConsoleAndQuitsThroughTheShutdownSequence) {
  kit::MemorySettingsStore settings;
  settings.setValue("serveOnLaunch", false);
  ManualClock clock;
  FakeOpener opener;
  opener.engine->answers["g.V().count()"] = std::string("[5]");
  opener.engine->answers["g.V().bad()"] = std::unexpected(kit::Error::queryFailed("UnknownStep"));
  EngineModel engine(settings, opener.opener(), clock);
  ConsoleModel console(engine);
  MainWindow window(engine, console, settings);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_EQ(window.windowTitle(), "OstrelDB Desktop");

  bool opened = false;
  engine.open("/data", true, [&] { opened = true; });
  ASSERT_TRUE(waitUntil([&] { return opened; }));

  window.editor()->setPlainText("g.V().count(); g.V().bad(); g.V().count()");
  QTest::mouseClick(window.runButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !window.output()->toPlainText().isEmpty(); }));
  const QString output = window.output()->toPlainText();
  EXPECT_TRUE(output.contains("5"));
  EXPECT_TRUE(output.contains("UnknownStep"));
  EXPECT_EQ(opener.engine->calls.back(), "query default g.V().bad()") << "stops at the first failure";
  EXPECT_EQ(engine.history().size(), 1);

  window.editor()->setPlainText("g.V().count()");
  window.output()->clear();
  QTest::keyClick(window.editor(), Qt::Key_Return, Qt::ControlModifier);
  ASSERT_TRUE(waitUntil([&] { return !window.output()->toPlainText().isEmpty(); }));
  EXPECT_EQ(window.editor()->toPlainText(), "g.V().count()") << "Ctrl+Return runs instead of breaking the line";
  EXPECT_EQ(engine.history().front(), "g.V().count()");

  QSignalSpy quit(&window, &MainWindow::quitRequested);
  window.close();
  EXPECT_EQ(quit.count(), 1);
  EXPECT_TRUE(window.isVisible()) << "the window stays until the engine has closed";
  bool closed = false;
  engine.shutdown([&] {
    window.allowClose();
    window.close();
    closed = true;
  });
  ASSERT_TRUE(waitUntil([&] { return closed; }));
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(opener.engine->calls.back(), "close");
}

}  // namespace
}  // namespace ostrel::app
