// The settings window's General and Server panes, bound to their models.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

#include <gtest/gtest.h>

#include "app/views/settings/server_pane.h"
#include "app/views/settings/settings_window.h"
#include "tests/app/app_test_support.h"

namespace ostrel::app {
namespace {

using testing::FakeOpener;
using testing::waitUntil;

// Leaves the engine unopened, so a test can look at a pane before open() and then watch it follow
// the model. Each test builds its own, and the model shares the store that the test reads back.
struct Fixture {
  kit::MemorySettingsStore settings;
  ManualClock clock;
  FakeOpener opener;
  std::unique_ptr<EngineModel> model;
  Fixture() {
    settings.setValue("serveOnLaunch", false);
    model = std::make_unique<EngineModel>(settings, opener.opener(), clock);
  }
  void open() {
    bool opened = false;
    model->open("/data", true, [&] { opened = true; });
    ASSERT_TRUE(waitUntil([&] { return opened; }));
  }
  void start() {
    bool started = false;
    model->startServer([&] { started = true; });
    ASSERT_TRUE(waitUntil([&] { return started; }));
  }
};

TEST(ServerPane, PortEntriesAreKeptOnlyWhenTheyReadAsAPort) {
  Fixture f;
  ServerPane pane(*f.model, {});
  EXPECT_EQ(pane.portField()->text(), "8080");
  // The entries run in order on one pane, so each refused one must fall back to the 9001 accepted
  // first. 70000 is above the range and 0 below it, 65535 is the highest port, and the blanks
  // around " 1 " are dropped.
  const std::pair<const char*, int> entries[] = {
      {"9001", 9001}, {"70000", 9001}, {"abc", 9001}, {"-1", 9001}, {"0", 9001}, {"65535", 65535}, {" 1 ", 1}};
  for (const auto& [entry, port] : entries) {
    pane.portField()->setText(entry);
    pane.commitPort();
    EXPECT_EQ(f.model->port(), port) << entry;
    EXPECT_EQ(pane.portField()->text(), QString::number(port)) << entry;
    // The expected value is made as a 64-bit integer because that is the type the port is stored
    // with.
    EXPECT_EQ(f.settings.value("serverPort"), std::optional<kit::SettingsValue>(std::int64_t{port})) << entry;
  }
}

TEST(ServerPane, FollowsTheServerAndSaysWhyOtherMachinesAreRefused) {
  Fixture f;
  ServerPane pane(*f.model, {});
  EXPECT_FALSE(pane.startStopButton()->isEnabled()) << "the engine is still opening";
  // The pane itself is never shown, so isVisible() would be false for everything in it. isHidden()
  // tells whether a part was hidden explicitly.
  EXPECT_TRUE(pane.dataRow()->parentWidget()->isHidden());
  f.open();
  EXPECT_FALSE(pane.dataRow()->parentWidget()->isHidden());
  EXPECT_EQ(pane.statusLabel()->text(), "Stopped");
  EXPECT_EQ(pane.startStopButton()->text(), "Start Server");
  EXPECT_TRUE(pane.startStopButton()->isEnabled());
  EXPECT_TRUE(pane.connectSection()->isHidden());

  EXPECT_TRUE(pane.allInterfacesNote()->isHidden());
  // This has to be clicked while the server is stopped; the box is disabled as soon as it serves.
  pane.allInterfacesBox()->click();
  EXPECT_TRUE(f.model->allInterfaces());
  EXPECT_FALSE(pane.allInterfacesNote()->isHidden());

  // The served database has no users: the server stays on this computer.
  f.opener.engine->adminAnswers["list_users"] = std::optional<std::string>{"[]"};
  pane.startStopButton()->click();
  ASSERT_TRUE(waitUntil([&] { return f.model->serverState() == EngineModel::ServerState::serving; }));
  // All interfaces were asked for, yet without users the server listens on localhost only, and the
  // notice gives the reason.
  EXPECT_EQ(pane.statusLabel()->text(), "Serving on localhost, port 8080");
  EXPECT_FALSE(pane.noticeLabel()->isHidden());
  EXPECT_TRUE(pane.noticeLabel()->text().contains("has no users")) << pane.noticeLabel()->text().toStdString();
  EXPECT_FALSE(pane.portField()->isEnabled());
  EXPECT_FALSE(pane.allInterfacesBox()->isEnabled());
  EXPECT_FALSE(pane.connectSection()->isHidden());
  EXPECT_EQ(pane.gremlinAddress()->text(), "ws://localhost:8080/gremlin");
  EXPECT_EQ(pane.consoleAddress()->text(), "tcp://localhost:8080");
  EXPECT_EQ(pane.startStopButton()->text(), "Stop Server");

  pane.startStopButton()->click();
  ASSERT_TRUE(waitUntil([&] { return f.model->serverState() == EngineModel::ServerState::stopped; }));
  f.opener.engine->adminAnswers["list_users"] = std::optional<std::string>{R"(["ada"])"};
  // The port is changed while the server is stopped, and through the model instead of the field,
  // so the pane has to pick it up from there.
  ASSERT_TRUE(f.model->setPort(9000));
  pane.startStopButton()->click();
  ASSERT_TRUE(waitUntil([&] { return f.model->serverState() == EngineModel::ServerState::serving; }));
  EXPECT_EQ(pane.statusLabel()->text(), "Serving on all interfaces, port 9000");
  EXPECT_TRUE(pane.noticeLabel()->isHidden());
  EXPECT_EQ(pane.gremlinAddress()->text(), "ws://localhost:9000/gremlin");
  EXPECT_EQ(f.opener.engine->calls.back(), "serve 9000 0.0.0.0 default");
}

TEST(ServerPane, AFailedStartShowsItsMessageInRed) {
  Fixture f;
  f.open();
  // The fake must have its failing result before the button is clicked. The engine's code
  // AddressInUse then becomes a sentence that names the port, 8080 by default.
  f.opener.engine->serveResult = std::unexpected(kit::Error::serveFailed(1, "AddressInUse"));
  ServerPane pane(*f.model, {});
  pane.serveOnLaunchBox()->click();
  EXPECT_TRUE(f.model->serveOnLaunch());
  pane.startStopButton()->click();
  ASSERT_TRUE(waitUntil([&] { return f.model->serverState() == EngineModel::ServerState::failed; }));
  EXPECT_EQ(pane.statusLabel()->text(), "Port 8080 is already in use. Choose another port.");
  // This is the danger shade for light windows, 198, 40, 40, so the check relies on the test
  // running with a light palette.
  EXPECT_EQ(pane.statusLabel()->palette().color(QPalette::WindowText), QColor(0xc6, 0x28, 0x28));
  EXPECT_TRUE(pane.startStopButton()->isEnabled()) << "a failed start can be retried";
}

TEST(SettingsWindow, FourTabsAndAGeneralPaneBoundToTheSettings) {
  Fixture f;
  SettingsWindow window(*f.model, f.settings, {});
  EXPECT_EQ(window.size(), QSize(560, 520));
  ASSERT_EQ(window.tabs()->count(), 4);
  EXPECT_EQ(window.tabs()->tabText(0), "General");
  EXPECT_EQ(window.tabs()->tabText(1), "Server");
  EXPECT_EQ(window.tabs()->tabText(2), "MCP");
  EXPECT_EQ(window.tabs()->tabText(3), "RAG");

  auto* general = window.general();
  EXPECT_EQ(general->appearanceField()->currentText(), "Match System");
  EXPECT_TRUE(general->workspaceSection()->isHidden()) << "no workspace open";
  int chosen = 0;
  QObject::connect(general, &GeneralSettings::appearanceChosen, [&] { ++chosen; });
  const std::pair<int, const char*> choices[] = {{2, "dark"}, {1, "light"}, {0, "system"}};
  for (const auto& [index, raw] : choices) {
    general->appearanceField()->setCurrentIndex(index);
    // setCurrentIndex doesn't emit activated, which Qt sends only for a choice by the user, so the
    // test emits it itself. The setting is written on that signal, once per choice, which gives
    // the count of 3 below.
    emit general->appearanceField()->activated(index);
    EXPECT_EQ(f.settings.value("appearance"), std::optional<kit::SettingsValue>(std::string(raw)));
  }
  EXPECT_EQ(chosen, 3);
  f.settings.setValue("appearance", std::string("dark"));
  // Writing to the store doesn't reach the field by itself; the pane reads the value again only
  // when told to.
  general->reloadAppearance();
  EXPECT_EQ(general->appearanceField()->currentText(), "Dark");
  f.settings.setValue("appearance", std::string("sepia"));
  general->reloadAppearance();
  EXPECT_EQ(general->appearanceField()->currentIndex(), -1) << "an unknown text selects nothing";

  bool shown = false;
  general->setWorkspace(OpenWorkspaceInfo{"Research", "/home/ada/Research", [&] { shown = true; }});
  EXPECT_FALSE(general->workspaceSection()->isHidden());
  EXPECT_EQ(general->nameLabel()->text(), "Research");
  EXPECT_EQ(general->folderLabel()->text(), "/home/ada/Research");
  // findChild returns the first push button it finds in the section, so another button added ahead
  // of it would be clicked instead.
  general->workspaceSection()->findChild<QPushButton*>()->click();
  EXPECT_TRUE(shown);
}

}  // namespace
}  // namespace ostrel::app
