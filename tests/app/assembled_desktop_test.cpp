// The desktop as the user meets it: the whole Desktop over the real engine,
// offscreen, each test driving one flow across the views it joins (the
// activity console's graph, the shared database choice, the connection
// editor, passwords and the access token, settings, kept state). Only a
// remote server is played by a fake peer.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>

#include "app/models/activity_model.h"
#include "app/models/assistant_model.h"
#include "app/models/console_model.h"
#include "app/models/engine_model.h"
#include "app/models/pattern_section_model.h"
#include "app/models/workspace_model.h"
#include "app/views/connections/connection_views.h"
#include "app/views/console/activity_console.h"
#include "app/views/console/console_view.h"
#include "app/views/console/gremlin_editor.h"
#include "app/views/console/result_table_view.h"
#include "app/views/databases/database_picker.h"
#include "app/views/databases/empty_database_prompt.h"
#include "app/models/pattern_find_model.h"
#include "app/views/find/pattern_find_view.h"
#include "app/views/find/pattern_results_view.h"
#include "app/views/graph/explore_view.h"
#include "app/views/graph/graph_view.h"
#include "app/views/settings/settings_window.h"
#include "app/views/shared/desktop.h"
#include "app/views/shared/main_window.h"
#include "app/views/shared/theme.h"
#include "tests/app/app_test_support.h"

namespace ostrel::app {
namespace {

using testing::waitUntil;
using Section = MainWindow::Section;

// Servers the desktop dials: each answers every query with an empty list and
// lists the databases it was given.
struct FakeServers {
  struct Server final : RemoteTarget {
    explicit Server(std::string databases) : databases(std::move(databases)) {}
    void query(std::string, std::string, kit::Completion<std::string> done) override { done(std::string("[]")); }
    void adminCommand(std::string, nlohmann::json, kit::Completion<std::optional<std::string>> done) override {
      done(std::optional<std::string>{databases});
    }
    void close(std::move_only_function<void()> done) override {
      if (done) done();
    }
    std::string databases;
  };
  std::vector<kit::RemoteOptions> dials;
  std::string databases = R"(["remote_db"])";
  // While set, dials wait in `held` for the test to answer them.
  bool hold = false;
  std::vector<kit::Completion<std::shared_ptr<RemoteTarget>>> held;
  RemoteOpener opener() {
    return [this](kit::RemoteOptions options, kit::Completion<std::shared_ptr<RemoteTarget>> done) {
      dials.push_back(options);
      if (hold) return held.push_back(std::move(done));
      done(std::shared_ptr<RemoteTarget>(std::make_shared<Server>(databases)));
    };
  }
};

class AssembledDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home.isValid());
    settings.setValue("serveOnLaunch", false);
    engine = std::make_unique<EngineModel>(settings, kitEngineOpener(), clock, &secrets, servers.opener());
    desktop = std::make_unique<Desktop>(settings, *engine, clock, &secrets, home.filePath(QStringLiteral("Default")));
    window().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window()));
    desktop->start();
    ASSERT_TRUE(waitUntil([&] { return engine->engineState() == EngineModel::EngineState::open; }));
    ASSERT_TRUE(waitUntil([&] { return desktop->workspaces().current().has_value(); }));
    ASSERT_TRUE(waitUntil([&] { return engine->databases().contains(QStringLiteral("default")); }));
  }

  void TearDown() override {
    if (!desktop) return;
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

  // Types the statement into the console and runs it with Ctrl+Return.
  void run(const QString& statement) {
    window().setSection(Section::console);
    window().editor()->setPlainText(statement);
    window().editor()->setFocus();
    ASSERT_TRUE(waitUntil([&] { return desktop->console().canRun(); }));
    QTest::keyClick(window().editor(), Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return !engine->history().isEmpty() && engine->history().front() == statement; }));
    ASSERT_TRUE(waitUntil([&] { return !desktop->console().running(); }));
  }

  template <class View>
  View& section(Section which) {
    auto* view = qobject_cast<View*>(window().sectionWidget(which));
    EXPECT_NE(view, nullptr);
    return *view;
  }

  SavedConnection savedServer() {
    SavedConnection saved{QUuid::createUuid(), QStringLiteral("Lab"), QStringLiteral("10.0.0.5"), 8182,
                          QStringLiteral("ada"), QStringLiteral("default")};
    saved.unencrypted = true;
    return saved;
  }

  QTemporaryDir home;
  kit::MemorySettingsStore settings;
  SteadyClock clock;
  MemorySecretStore secrets;
  FakeServers servers;
  std::unique_ptr<EngineModel> engine;
  std::unique_ptr<Desktop> desktop;
};

TEST_F(AssembledDesktop, TheActivityConsoleGrowsOneGraphViewThroughASession) {
  run(QStringLiteral("g.addV('person').property('name','ada').addV('person').property('name','bo')"));
  desktop->activity().setEnabled(true);
  auto step = [](std::string script) {
    return kit::MCPActivity::make("search", "default", std::move(script), false, {});
  };
  desktop->activity().receive(step("g.V().has('name','ada')"));
  ASSERT_TRUE(waitUntil([&] { return window().activityConsoleShown(); }));
  auto* console = window().findChild<ActivityConsole*>();
  ASSERT_NE(console, nullptr);
  ASSERT_TRUE(waitUntil([&] { return qobject_cast<GraphView*>(console->graphView()) != nullptr; }));
  auto* graph = qobject_cast<GraphView*>(console->graphView());
  ASSERT_TRUE(waitUntil([&] { return graph->model().graph().nodes().size() == 1; }));

  // The next step of the same session reaches the same graph view, which
  // keeps the vertex it drew and adds the new one.
  desktop->activity().receive(step("g.V().hasLabel('person')"));
  ASSERT_TRUE(waitUntil([&] { return graph->model().graph().nodes().size() == 2; }))
      << "the session's graph view follows every step";
  EXPECT_EQ(console->graphView(), graph) << "made once a session";
}

TEST_F(AssembledDesktop, ADatabaseChosenInOneSectionIsEverySectionsAndNewOnesShowUp) {
  bool made = false;
  engine->createDatabase(QStringLiteral("people"), [&](auto) { made = true; });
  ASSERT_TRUE(waitUntil([&] { return made && engine->databases().contains(QStringLiteral("people")); }));

  window().setSection(Section::explore);
  auto& explore = section<ExploreView>(Section::explore);
  DatabasePicker* picker = explore.databasePicker();
  ASSERT_TRUE(waitUntil([&] { return picker->findText(QStringLiteral("people")) >= 0; }));
  picker->setCurrentIndex(picker->findText(QStringLiteral("people")));
  emit picker->activated(picker->currentIndex());

  EXPECT_EQ(explore.model().database(), QStringLiteral("people"));
  EXPECT_EQ(desktop->console().database(), QStringLiteral("people"));
  EXPECT_EQ(window().console()->databasePicker()->currentText(), QStringLiteral("people"));
  auto& find = section<FindView>(Section::find);
  EXPECT_EQ(find.section().database(), QStringLiteral("people"));
  EXPECT_EQ(find.databasePicker()->currentText(), QStringLiteral("people"));

  // A database made behind the sections' backs (as an assistant does) is
  // offered as soon as a section with a picker shows.
  std::atomic<bool> written{false};  // set on the engine's thread
  engine->localEngine()->query("g.addV('note')", "assistant_made", [&](auto) { written = true; });
  ASSERT_TRUE(waitUntil([&] { return written.load(); }));
  window().setSection(Section::find);
  ASSERT_TRUE(waitUntil([&] { return find.databasePicker()->findText(QStringLiteral("assistant_made")) >= 0; }));
  window().setSection(Section::explore);
  EXPECT_GE(picker->findText(QStringLiteral("assistant_made")), 0);
}

TEST_F(AssembledDesktop, EditServerKeepsTheEncryptionChoiceAndTheStoredPassword) {
  const SavedConnection saved = savedServer();
  std::optional<QString> failure = QStringLiteral("not done");
  engine->saveConnection(saved, QStringLiteral("pw"), [&](auto f) { failure = f; });
  ASSERT_TRUE(waitUntil([&] { return !failure; }));

  // Connection > Edit Server opens the one connection editor.
  ConnectionEditor* editor = window().editConnection(saved);
  ASSERT_NE(editor, nullptr);
  EXPECT_TRUE(editor->unencryptedBox()->isChecked());
  EXPECT_NE(editor->testButton(), nullptr);
  editor->nameField()->setText(QStringLiteral("Lab 2"));
  editor->save();

  ASSERT_TRUE(waitUntil([&] { return engine->connections().front().name == QStringLiteral("Lab 2"); }));
  EXPECT_TRUE(engine->connections().front().unencrypted) << "no silent switch to TLS";
  const auto stored = secrets.items.find({SavedConnection::kPasswordService, saved.account()});
  ASSERT_NE(stored, secrets.items.end()) << "the password stays";
  EXPECT_EQ(stored->second, QStringLiteral("pw"));
}

TEST_F(AssembledDesktop, UseThisComputerAfterAServerMakesNoDatabase) {
  const SavedConnection saved = savedServer();
  engine->saveConnection(saved, QStringLiteral("pw"));
  engine->connectTo(saved);
  ASSERT_TRUE(waitUntil([&] { return engine->databases() == QStringList{QStringLiteral("remote_db")}; }));
  // The pickers settle on the server's only database.
  ASSERT_TRUE(waitUntil([&] { return desktop->console().database() == QStringLiteral("remote_db"); }));

  bool back = false;
  engine->useLocal([&] { back = true; });
  ASSERT_TRUE(waitUntil([&] { return back; }));
  ASSERT_TRUE(waitUntil([&] { return desktop->console().database() == QStringLiteral("default"); }));
  // Whatever ran on the way back has answered by now; list again.
  bool listed = false;
  engine->refreshDatabases([&] { listed = true; });
  ASSERT_TRUE(waitUntil([&] { return listed; }));
  EXPECT_FALSE(engine->databases().contains(QStringLiteral("remote_db"))) << engine->databases().join(',').toStdString();
  EXPECT_FALSE(QFileInfo::exists(QDir(engine->dataDirectory()).filePath(QStringLiteral("remote_db"))));
}

TEST_F(AssembledDesktop, WithoutASecretServiceThePasswordIsAskedWhenConnecting) {
  const SavedConnection saved = savedServer();
  engine->saveConnection(saved, std::nullopt);
  secrets.failWith = QStringLiteral("No secret service is running, so the secret was not kept.");

  auto prompt = [&]() -> QInputDialog* {
    QInputDialog* found = nullptr;
    waitUntil([&] {
      found = window().findChild<QInputDialog*>(QStringLiteral("passwordPrompt"));
      return found != nullptr && found->isVisible();
    });
    return found;
  };
  engine->connectTo(saved);
  QInputDialog* first = prompt();
  ASSERT_NE(first, nullptr) << "asked, not failed";
  EXPECT_TRUE(first->labelText().contains(secrets.failWith)) << "the store's problem is said";
  first->setTextValue(QStringLiteral("typed"));
  first->accept();
  ASSERT_TRUE(waitUntil([&] { return servers.dials.size() == 1; }));
  EXPECT_EQ(servers.dials[0].password, std::optional<std::string>("typed"));
  ASSERT_TRUE(waitUntil([&] { return engine->remoteState() == EngineModel::RemoteState::connected; }));

  bool back = false;
  engine->useLocal([&] { back = true; });
  ASSERT_TRUE(waitUntil([&] { return back; }));
  engine->connectTo(saved);
  QInputDialog* second = prompt();
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(second->labelText().contains(secrets.failWith)) << "said once";
  second->reject();
  ASSERT_TRUE(waitUntil([&] { return engine->remoteState() == EngineModel::RemoteState::failed; }));
  EXPECT_EQ(engine->remoteMessage(), secrets.failWith);
  EXPECT_EQ(servers.dials.size(), 1u) << "no dial without the password";
}

TEST_F(AssembledDesktop, TheFirstLaunchWritesNoTokenAndAStoreThatRefusesIsSaid) {
  ASSERT_TRUE(waitUntil([&] { return !desktop->assistant().token().isEmpty(); }));
  const std::pair<QString, QString> account{QStringLiteral("ostrel.desktop.secret"), QStringLiteral("mcp-token")};
  EXPECT_FALSE(secrets.items.contains(account)) << "nothing is written to the secret service unasked";

  // Asked for, the token is written; a store that refuses is said.
  secrets.failWith = QStringLiteral("The user refused to unlock the keyring.");
  bool renewed = false;
  desktop->assistant().makeNewToken([&] { renewed = true; });
  ASSERT_TRUE(waitUntil([&] { return renewed; }));
  EXPECT_TRUE(desktop->assistant().skippedNotice().contains(secrets.failWith))
      << desktop->assistant().skippedNotice().toStdString();
}

TEST_F(AssembledDesktop, SettingsApplyTheAppearanceShowTheWorkspaceAndResize) {
  emit window().settingsRequested();
  SettingsWindow& settingsWindow = desktop->settingsWindow();
  ASSERT_TRUE(settingsWindow.isVisible());
  EXPECT_EQ(settingsWindow.size(), QSize(560, 520));
  EXPECT_LT(settingsWindow.minimumWidth(), 560) << "the window resizes";
  EXPECT_LT(settingsWindow.minimumHeight(), 520);

  // Every button of every tab gets at least the height it asks for.
  for (int tab = 0; tab < settingsWindow.tabs()->count(); ++tab) {
    settingsWindow.tabs()->setCurrentIndex(tab);
    QApplication::processEvents();
    for (auto* button : settingsWindow.tabs()->widget(tab)->findChildren<QPushButton*>()) {
      if (!button->isVisibleTo(&settingsWindow)) continue;
      EXPECT_GE(button->height(), button->minimumSizeHint().height())
          << settingsWindow.tabs()->tabText(tab).toStdString() << ": " << button->text().toStdString();
    }
  }

  GeneralSettings* general = settingsWindow.general();
  EXPECT_FALSE(general->workspaceSection()->isHidden()) << "the open workspace is shown";
  EXPECT_EQ(general->nameLabel()->text(), QStringLiteral("Default"));
  EXPECT_EQ(general->folderLabel()->text(), home.filePath(QStringLiteral("Default")));

  auto choose = [general](const char* raw) {
    const int index = general->appearanceField()->findData(QString::fromLatin1(raw));
    general->appearanceField()->setCurrentIndex(index);
    emit general->appearanceField()->activated(index);
  };
  choose("system");
  const QColor system = QApplication::palette().color(QPalette::Window);
  const int dark = general->appearanceField()->findData(QStringLiteral("dark"));
  general->appearanceField()->setCurrentIndex(dark);
  emit general->appearanceField()->activated(dark);
  EXPECT_LT(QApplication::palette().color(QPalette::Window).lightness(), 100) << "applied at once";
  QAction* darkTick = nullptr;
  for (auto* action : window().findChildren<QAction*>())
    if (action->text() == QStringLiteral("Dark") && action->isCheckable()) darkTick = action;
  ASSERT_NE(darkTick, nullptr);
  EXPECT_TRUE(darkTick->isChecked()) << "the menu follows";

  choose("system");
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), system) << "the desktop's own palette again";
  EXPECT_GT(system.lightness(), 100) << "no dark palette left behind";
}

TEST_F(AssembledDesktop, ConsoleResultsAndEachRunsLayoutAreKept) {
  run(QStringLiteral("g.addV('city').property('name','a').addV('city').property('name','b')"));
  run(QStringLiteral("g.V().hasLabel('city'); g.V().hasLabel('city').limit(1)"));
  ASSERT_EQ(desktop->console().runs().size(), 2u);
  desktop->console().setResultView(ResultView::graph);
  desktop->console().setShown(0);
  ConsoleView* console = window().console();
  ASSERT_TRUE(waitUntil([&] { return console->content() == ConsoleView::Content::graph; }));
  auto* first = console->findChild<GraphView*>();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(waitUntil([&] { return first->model().positions().size() == 2; }));
  first->model().setPositions({{first->model().graph().nodes()[0].id, QPointF(10, 20)},
                               {first->model().graph().nodes()[1].id, QPointF(300, 40)}});
  const GraphPositions placed = first->model().positions();

  // Another run's chip, another section, and back.
  desktop->console().setShown(1);
  ASSERT_TRUE(waitUntil([&] { return console->findChild<GraphView*>() != first; }));
  window().setSection(Section::explore);
  window().setSection(Section::console);
  EXPECT_EQ(desktop->console().runs().size(), 2u) << "results survive leaving the section";
  desktop->console().setShown(0);
  ASSERT_TRUE(waitUntil([&] { return console->content() == ConsoleView::Content::graph; }));
  auto* again = console->findChild<GraphView*>();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->model().positions(), placed) << "the run's layout comes back";
}

TEST_F(AssembledDesktop, TheWindowComesBackWhereItWasClosed) {
  window().setGeometry(120, 90, 900, 640);
  QApplication::processEvents();
  const QSize size = window().size();
  bool closed = false;
  engine->shutdown([&] {
    window().allowClose();
    window().close();
    closed = true;
  });
  ASSERT_TRUE(waitUntil([&] { return closed; }));
  desktop.reset();
  engine.reset();
  ASSERT_TRUE(settings.value(MainWindow::kGeometryKey).has_value());

  engine = std::make_unique<EngineModel>(settings, kitEngineOpener(), clock, &secrets, servers.opener());
  ConsoleModel console(*engine, settings);
  MainWindow next(*engine, console, settings);
  EXPECT_EQ(next.size(), size);
  engine.reset();
}

TEST_F(AssembledDesktop, ExploreOffersTheSampleOverAnEmptyDatabaseAndDrawsIt) {
  window().setSection(Section::explore);
  auto& explore = section<ExploreView>(Section::explore);
  ASSERT_TRUE(waitUntil([&] { return explore.detailState() == QStringLiteral("empty"); }));
  EmptyDatabasePrompt* prompt = explore.emptyPrompt();
  ASSERT_TRUE(prompt->isVisible());
  ASSERT_TRUE(prompt->sampleButton()->isVisible()) << "this computer's engine takes the sample";
  QTest::mouseClick(prompt->sampleButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !explore.model().labels().empty(); }));
  EXPECT_NE(explore.detailState(), QStringLiteral("empty"));
}

TEST_F(AssembledDesktop, TheConnectionCardPulsesWhileConnecting) {
  auto* card = window().findChild<ConnectionCard*>();
  ASSERT_NE(card, nullptr);
  EXPECT_FALSE(card->status().pulsing);
  servers.hold = true;
  const SavedConnection saved = savedServer();
  engine->saveConnection(saved, QStringLiteral("pw"));
  engine->connectTo(saved);
  ASSERT_TRUE(waitUntil([&] { return servers.held.size() == 1; }));
  EXPECT_TRUE(card->status().pulsing);
  ASSERT_TRUE(card->statusDot()->isVisible());
  EXPECT_TRUE(card->statusDot()->dimmed()) << "the dot pulses while connecting";
  servers.held[0](std::shared_ptr<RemoteTarget>(std::make_shared<FakeServers::Server>(servers.databases)));
  ASSERT_TRUE(waitUntil([&] { return engine->remoteState() == EngineModel::RemoteState::connected; }));
  EXPECT_FALSE(card->status().pulsing);
  EXPECT_FALSE(card->statusDot()->dimmed()) << "steady once connected";
}

TEST_F(AssembledDesktop, FindVerticesLikeThisSearchesTheSharedDatabase) {
  run(QStringLiteral("g.addV('city').property('name','a').addV('city').property('name','b')"));
  bool installed = false;
  desktop->find().findVerticesLike(QStringLiteral("city"), {}, QStringLiteral("default"), *engine,
                                   [&] { installed = true; });
  ASSERT_TRUE(waitUntil([&] { return installed && window().section() == Section::find; }));
  auto& find = section<FindView>(Section::find);
  bool searched = false;
  find.section().search([&] { searched = true; });
  ASSERT_TRUE(waitUntil([&] { return searched; }));
  ASSERT_TRUE(find.section().graph().has_value());
  ASSERT_TRUE(waitUntil([&] { return find.results()->body() == PatternResultsPane::Body::graph; }));
  auto* graph = find.results()->findChild<GraphView*>();
  ASSERT_NE(graph, nullptr) << "the results are drawn by a graph view";
  EXPECT_EQ(graph->model().database(), QStringLiteral("default"));
}

// A failed statement points at its place: the engine's sentence, the line
// with a caret under the position, the step it does not know by name, and
// for a statement that ran on into the next line, how statements end.
TEST_F(AssembledDesktop, AFailedStatementShowsACaretUnderItsPlace) {
  struct Case {
    QString statement;
    QString words;  // in the banner's message
    QString caret;  // the text under the banner
  };
  const Case cases[] = {
      {QStringLiteral("g.V().has('name', 'Ada')).out('knows')"), QStringLiteral("UnexpectedToken at position 24"),
       QStringLiteral("g.V().has('name', 'Ada')).out('knows')\n") + QString(24, ' ') + '^'},
      {QStringLiteral("g.V().outt('knows')"), QStringLiteral("'outt'"), QStringLiteral("g.V().outt('knows')\n      ^")},
      {QStringLiteral("g.V().count()\ng.E().count()\ng.V().limit(1)"),
       QStringLiteral("Line 2 was read as part of the statement before it: a line break alone doesn't end a "
                      "statement."),
       QStringLiteral("Line 2:\ng.E().count()\n^")},
  };
  // A vertex for the steps to reach: over an empty database a traversal
  // may end before its unknown step.
  run(QStringLiteral("g.addV('person').property('name','Ada')"));
  ConsoleView* console = window().console();
  for (const Case& c : cases) {
    window().editor()->setPlainText(c.statement);
    window().editor()->setFocus();
    ASSERT_TRUE(waitUntil([&] { return desktop->console().canRun(); }));
    QTest::keyClick(window().editor(), Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] {
      const auto& runs = desktop->console().runs();
      return !desktop->console().running() && runs.size() == 1 && runs[0].outcome.query == c.statement &&
             console->content() == ConsoleView::Content::failure;
    })) << c.statement.toStdString();
    EXPECT_TRUE(console->errorBanner()->message().contains(c.words))
        << c.statement.toStdString() << ": " << console->errorBanner()->message().toStdString();
    ASSERT_TRUE(console->failureCaret()->isVisible()) << c.statement.toStdString();
    EXPECT_EQ(console->failureCaret()->text(), c.caret) << c.statement.toStdString();
  }
}

}  // namespace
}  // namespace ostrel::app
