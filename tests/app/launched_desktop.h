#pragma once
// The whole Desktop over the real engine in a fresh home, started as a
// launch starts it and ended as Quit ends it, for the tests that drive the
// assembled app. The settings and the secret store outlive a quit, as they
// do a relaunch; servers are dialled through the opener given to launch().

#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

#include "app/models/engine_model.h"
#include "app/platform/clock.h"
#include "app/platform/secret_store.h"
#include "app/views/shared/desktop.h"
#include "app/views/shared/main_window.h"
#include "kit/workspace/settings_store.h"
#include "tests/app/app_test_support.h"

namespace ostrel::app::testing {

struct LaunchedDesktop {
  // Builds the engine model and the desktop, shows the window active (as
  // the window a user works in: its shortcuts take the keys, which nothing
  // does without a window manager, as under Xvfb) and waits until this
  // computer's engine is open and lists "default".
  void launch(RemoteOpener remotes) {
    ASSERT_TRUE(home.isValid());
    engine = std::make_unique<EngineModel>(settings, kitEngineOpener(), clock, &secrets, std::move(remotes));
    desktop = std::make_unique<Desktop>(settings, *engine, clock, &secrets, home.filePath(QStringLiteral("Default")));
    desktop->window().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&desktop->window()));
    desktop->window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&desktop->window()));
    desktop->start();
    ASSERT_TRUE(waitUntil([&] { return engine->engineState() == EngineModel::EngineState::open; }));
    ASSERT_TRUE(waitUntil([&] { return engine->databases().contains(QStringLiteral("default")); }));
  }

  // Shuts the engine down and closes the window, as Quit does.
  void quit() {
    if (!desktop) return;
    bool closed = false;
    engine->shutdown([&] {
      desktop->window().allowClose();
      desktop->window().close();
      closed = true;
    });
    EXPECT_TRUE(waitUntil([&] { return closed; }));
    desktop.reset();
    engine.reset();
  }

  QTemporaryDir home;
  kit::MemorySettingsStore settings;
  SteadyClock clock;
  MemorySecretStore secrets;
  std::unique_ptr<EngineModel> engine;
  std::unique_ptr<Desktop> desktop;
};

}  // namespace ostrel::app::testing
