#pragma once
// The whole Desktop as a user meets it, offscreen, over a temporary home:
// over the real engine, or over a fake one whose answers the test chooses.
// Also the steps a user takes in it: running a statement from the console,
// choosing an appearance from the menu, answering the file panel.

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "app/models/console_model.h"
#include "app/models/engine_model.h"
#include "app/models/workspace_model.h"
#include "app/platform/clock.h"
#include "app/platform/secret_store.h"
#include "app/views/console/gremlin_editor.h"
#include "app/views/shared/desktop.h"
#include "app/views/shared/main_window.h"
#include "kit/workspace/settings_store.h"
#include "tests/app/app_test_support.h"

namespace ostrel::app::testing {

class DesktopFixture : public ::testing::Test {
 protected:
  // Builds the desktop over `opener` (the real engine unless a test gives
  // a fake one), dialling servers with `remote`, and waits until its
  // workspace is open.
  void launch(EngineOpener opener = kitEngineOpener(), RemoteOpener remote = kitRemoteOpener()) {
    ASSERT_TRUE(home.isValid());
    settings.setValue("serveOnLaunch", false);
    engine = std::make_unique<EngineModel>(settings, std::move(opener), clock, &secrets, std::move(remote));
    desktop = std::make_unique<Desktop>(settings, *engine, clock, &secrets, home.filePath(QStringLiteral("Default")));
    window().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window()));
    // Active, as the window a user works in (without a window manager, as
    // under Xvfb, nothing activates it): its shortcuts take the keys.
    window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
    desktop->start();
    ASSERT_TRUE(waitUntil([&] { return engine->engineState() == EngineModel::EngineState::open; }));
    ASSERT_TRUE(waitUntil([&] { return desktop->workspaces().current().has_value(); }));
    ASSERT_TRUE(waitUntil([&] { return engine->databases().contains(QStringLiteral("default")); }));
  }

  // Ends the desktop as Quit does. The engine model goes before anything a
  // derived fixture gave it (a fake server's opener).
  void TearDown() override {
    if (!desktop) {
      engine.reset();
      return;
    }
    bool closed = false;
    engine->shutdown([&] {
      window().allowClose();
      window().close();
      closed = true;
    });
    EXPECT_TRUE(waitUntil([&] { return closed; }));
    desktop.reset();
    engine.reset();
  }

  MainWindow& window() { return desktop->window(); }

  // Types the statement into the console and runs it with Ctrl+Return,
  // then waits for its answer.
  void run(const QString& statement) {
    window().setSection(MainWindow::Section::console);
    window().editor()->setPlainText(statement);
    window().editor()->setFocus();
    ASSERT_TRUE(waitUntil([&] { return desktop->console().canRun(); }));
    QTest::keyClick(window().editor(), Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return !engine->history().isEmpty() && engine->history().front() == statement; }));
    ASSERT_TRUE(waitUntil([&] { return !desktop->console().running(); }));
  }

  // Chooses "Light", "Dark" or "Match System" from the window's menu.
  void chooseAppearance(const QString& title) {
    bool found = false;
    for (auto* action : window().findChildren<QAction*>())
      if (action->text() == title && action->isCheckable()) {
        action->trigger();
        found = true;
      }
    ASSERT_TRUE(found) << title.toStdString();
    // Twice: palette followers apply once more after every widget took it.
    QApplication::processEvents();
    QApplication::processEvents();
  }

  // The visible top-level widget of a kind (a file panel, a notice).
  template <class Widget>
  static Widget* visibleWindow() {
    for (auto* top : QApplication::topLevelWidgets())
      if (auto* found = qobject_cast<Widget*>(top); found && found->isVisible()) return found;
    return nullptr;
  }

  // Clicks `button` and answers the file panel it opens with `file`,
  // typed into the panel's name field as a user would.
  static void answerFilePanel(QAbstractButton* button, const QString& file) {
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
      if (auto* panel = visibleWindow<QFileDialog>()) {
        if (auto* name = panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) name->setText(file);
        static_cast<QDialog*>(panel)->accept();
      }
    });
    answer.start(50);
    button->click();
    answer.stop();
  }

  QTemporaryDir home;
  kit::MemorySettingsStore settings;
  SteadyClock clock;
  MemorySecretStore secrets;
  std::unique_ptr<EngineModel> engine;
  std::unique_ptr<Desktop> desktop;
};

}  // namespace ostrel::app::testing
