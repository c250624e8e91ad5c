#pragma once
// The whole Desktop as a user meets it, offscreen, over a temporary home:
// over the real engine, or over a fake one whose answers the test chooses,
// started as a launch starts it and ended as Quit ends it. The settings and
// the secret store outlive a quit, as they do a relaunch. Also the steps a
// user takes in it: running a statement from the console, choosing an
// appearance from the menu, answering the file panel.

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QSize>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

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

// Public, so helpers and a case's steps can take the fixture by reference.
class DesktopFixture : public ::testing::Test {
 public:
  // Builds the desktop over `opener` (the real engine unless a test gives
  // a fake one), dialling servers with `remote`, shows its window active
  // and waits until its workspace is open and this computer's engine lists
  // "default".
  void launch(EngineOpener opener = kitEngineOpener(), RemoteOpener remote = kitRemoteOpener()) {
    ASSERT_TRUE(home.isValid());
    settings.setValue("serveOnLaunch", false);
    engine = std::make_unique<EngineModel>(settings, std::move(opener), clock, secretStore, std::move(remote));
    desktop =
        std::make_unique<Desktop>(settings, *engine, clock, secretStore, home.filePath(QStringLiteral("Default")));
    if (windowSize.isValid()) window().resize(windowSize);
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
  void quit() {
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

  void TearDown() override { quit(); }

  // Quits and launches again as the fixture's SetUp does, over the same
  // settings, secret store and folders, as the next launch would.
  void relaunch() {
    quit();
    SetUp();
  }

  MainWindow& window() { return desktop->window(); }

  template <class View>
  View& section(MainWindow::Section which) {
    auto* view = qobject_cast<View*>(window().sectionWidget(which));
    EXPECT_NE(view, nullptr);
    return *view;
  }

  // Writes through this computer's engine, as an assistant would.
  void write(const std::string& statement, const std::string& database) {
    std::atomic<bool> written{false};  // set on the engine's thread
    engine->localEngine()->query(statement, database, [&](auto answer) {
      EXPECT_TRUE(answer.has_value()) << statement;
      written = true;
    });
    ASSERT_TRUE(waitUntil([&] { return written.load(); })) << statement;
  }

  // Types the statement into the console's editor.
  void fill(const QString& statement) {
    window().setSection(MainWindow::Section::console);
    window().editor()->setPlainText(statement);
    window().editor()->setFocus();
  }

  // Presses Ctrl+Return in the console's editor.
  void pressRun() { QTest::keyClick(window().editor(), Qt::Key_Return, Qt::ControlModifier); }

  // Types the statement and presses Ctrl+Return, whatever the console says.
  void type(const QString& statement) {
    fill(statement);
    pressRun();
  }

  // Types the statement and runs it with Ctrl+Return once it can run, then
  // waits for its answer.
  void run(const QString& statement) {
    fill(statement);
    ASSERT_TRUE(waitUntil([&] { return desktop->console().canRun(); }));
    pressRun();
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
  // What the app reads and writes secrets through: `secrets` unless a test
  // sets another (one that wraps it) before launching.
  SecretStore* secretStore = &secrets;
  // The window's size at launch; none: the size the desktop chooses.
  QSize windowSize;
  std::unique_ptr<EngineModel> engine;
  std::unique_ptr<Desktop> desktop;
};

}  // namespace ostrel::app::testing
