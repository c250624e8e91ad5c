// The desktop and a saved server, as the user meets them: the whole Desktop
// over the real engine, offscreen, talking to a real server that runs in a
// process of its own (serve_folder), which the test holds (SIGSTOP), kills
// and starts again. A server's answer is shown only under its own
// connection, a server that went away is found again, and a keyring that
// stays locked asks for the password instead of sending a login without it,
// and keeps the one typed for the session once the server took it.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <memory>

#include "app/models/assistant_model.h"
#include "app/models/console_model.h"
#include "app/models/engine_model.h"
#include "app/models/management_rules.h"
#include "app/models/pattern_section_model.h"
#include "app/views/connections/connection_views.h"
#include "app/views/console/console_view.h"
#include "app/views/console/gremlin_editor.h"
#include "app/views/console/result_table_view.h"
#include "app/views/databases/databases_view.h"
#include "app/views/find/pattern_find_view.h"
#include "app/views/find/pattern_results_view.h"
#include "app/views/settings/assistant_pane.h"
#include "app/views/settings/settings_window.h"
#include "app/views/shared/desktop.h"
#include "app/views/shared/main_window.h"
#include "tests/app/app_test_support.h"
#include "tests/app/desktop_fixture.h"
#include "tests/app/server_process.h"
#include "tests/app/surface_checks.h"

namespace ostrel::app {
namespace {

using testing::keepShot;
using testing::ServerProcess;
using testing::waitUntil;
using Section = MainWindow::Section;

// The desktop's dials: recorded (a password never leaves here), then made
// for real, or answered by a quiet server that lists "remote_db". Every
// answer of a real server is counted once the app has been handed it.
struct Dials {
  struct Counted final : RemoteTarget {
    Counted(std::shared_ptr<RemoteTarget> inner, std::atomic<int>& answers)
        : inner(std::move(inner)), answers(answers) {}
    void query(std::string script, std::string database, kit::Completion<std::string> done) override {
      // The count outlives this connection, which the app may let go first.
      inner->query(std::move(script), std::move(database),
                   [&answers = answers, done = std::move(done)](auto answer) mutable {
                     done(std::move(answer));
                     ++answers;
                   });
    }
    void adminCommand(std::string command, nlohmann::json arguments,
                      kit::Completion<std::optional<std::string>> done) override {
      inner->adminCommand(std::move(command), std::move(arguments), std::move(done));
    }
    void close(std::move_only_function<void()> done) override { inner->close(std::move(done)); }
    std::shared_ptr<RemoteTarget> inner;
    std::atomic<int>& answers;
  };
  std::vector<kit::RemoteOptions> made;
  bool real = true;
  std::atomic<int> answers{0};

  RemoteOpener opener() {
    return [this](kit::RemoteOptions options, kit::Completion<std::shared_ptr<RemoteTarget>> done) {
      made.push_back(options);
      if (!real) return done(std::shared_ptr<RemoteTarget>(std::make_shared<testing::QuietServer>(R"(["remote_db"])")));
      kitRemoteOpener()(std::move(options), [this, done = std::move(done)](auto opened) mutable {
        if (!opened) return done(std::unexpected(opened.error()));
        done(std::shared_ptr<RemoteTarget>(std::make_shared<Counted>(std::move(*opened), answers)));
      });
    };
  }
};

class DesktopConnection : public testing::DesktopFixture {
 protected:
  void SetUp() override { launch(kitEngineOpener(), dials.opener()); }

  ConsoleView& console() { return *window().console(); }

  // Types and runs it, sees the Run start at once (nothing refused it), and
  // waits for the Run to end.
  void run(const QString& statement) {
    fill(statement);
    ASSERT_TRUE(waitUntil([&] { return desktop->console().canRun(); }));
    pressRun();
    ASSERT_TRUE(desktop->console().running()) << statement.toStdString();
    ASSERT_TRUE(waitUntil([&] { return !desktop->console().running(); })) << statement.toStdString();
  }

  // Everything queued for the GUI thread before now has run.
  void settle() {
    bool reached = false;
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { reached = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(waitUntil([&] { return reached; }));
    QApplication::processEvents();
  }

  SavedConnection serverAt(quint16 port) {
    SavedConnection saved{QUuid::createUuid(), QStringLiteral("Lab"), QStringLiteral("127.0.0.1"), port, QString(),
                          QStringLiteral("default")};
    engine->saveConnection(saved, std::nullopt);
    return saved;
  }

  void connectTo(const SavedConnection& saved) {
    engine->connectTo(saved);
    ASSERT_TRUE(waitUntil([&] { return engine->remoteState() != EngineModel::RemoteState::connecting; }));
    ASSERT_EQ(engine->remoteState(), EngineModel::RemoteState::connected) << engine->remoteMessage().toStdString();
    ASSERT_TRUE(waitUntil([&] { return engine->databases() == QStringList{QStringLiteral("default")}; }));
    ASSERT_TRUE(waitUntil([&] { return desktop->console().database() == QStringLiteral("default"); }));
  }

  void useThisComputer() {
    window().findChild<ConnectionCard*>()->select(std::nullopt);
    ASSERT_TRUE(waitUntil([&] {
      return !engine->remoteTarget() && engine->databases().contains(QStringLiteral("default"));
    }));
  }

  QString shownAnswer() {
    const StatementRun* shown = desktop->console().shownRun();
    return shown && shown->succeeded() ? QString::fromStdString(*shown->outcome.result) : QStringLiteral("<none>");
  }

  // Whether any label of the window says `text` (the status bar's, say).
  bool windowSays(const QString& text) {
    for (auto* label : window().findChildren<QLabel*>())
      if (label->isVisible() && label->text() == text) return true;
    return false;
  }

  RemoteBanner& banner() { return *window().findChild<RemoteBanner*>(); }

  // The password prompt once it shows, or none after the wait.
  QInputDialog* passwordPrompt() {
    QInputDialog* found = nullptr;
    waitUntil([&] { return (found = shownPrompt()) != nullptr; });
    return found;
  }
  // The password prompt if it shows now.
  QInputDialog* shownPrompt() {
    for (auto* prompt : window().findChildren<QInputDialog*>(QStringLiteral("passwordPrompt")))
      if (prompt->isVisible()) return prompt;
    return nullptr;
  }
  // Types `password` into the prompt that shows and answers it.
  void answerPrompt(const QString& password) {
    QInputDialog* prompt = passwordPrompt();
    ASSERT_NE(prompt, nullptr) << "the password is asked for";
    prompt->setTextValue(password);
    prompt->accept();
    // The window is the active one again, as a window manager makes it
    // when a dialog over it closes: its shortcuts take the keys.
    window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
  }

  // Whether the settings the app writes hold `text` anywhere.
  bool settingsHold(const QString& text) {
    for (const char* key : {"savedConnections", "savedConnectionPasswordInStore"}) {
      const auto value = settings.value(key);
      if (!value) continue;
      std::string stored;
      if (const auto* data = std::get_if<kit::SettingsData>(&*value))
        stored.assign(data->bytes.begin(), data->bytes.end());
      if (const auto* textValue = std::get_if<std::string>(&*value)) stored = *textValue;
      if (QString::fromStdString(stored).contains(text)) return true;
    }
    return false;
  }

  Dials dials;
};

// A query the server holds, then a switch to this computer and a run there:
// the held Run ends with the switch, the new one runs at once on this
// computer, and the server's answer, coming late, is never shown.
TEST_F(DesktopConnection, AServersLateAnswerIsNeverShownUnderAnotherConnection) {
  ServerProcess server;
  ASSERT_TRUE(server.start());
  // Two vertices here, none on the server: the two counts differ.
  run(QStringLiteral("g.addV('here').addV('here')"));
  const SavedConnection lab = serverAt(server.port());
  connectTo(lab);

  ASSERT_TRUE(server.hold());
  type(QStringLiteral("g.V().count()"));
  ASSERT_TRUE(desktop->console().running());
  EXPECT_TRUE(console().stopButton()->isVisible()) << "a Run under way can be stopped";
  EXPECT_FALSE(console().runButton()->isEnabled());
  // Another Ctrl+Return on the same connection says why it runs nothing.
  type(QStringLiteral("g.E().count()"));
  EXPECT_TRUE(desktop->console().running());
  EXPECT_EQ(console().statusText(),
            QStringLiteral("Running… A query is still running: Stop it to run another."));
  keepShot(window(), QStringLiteral("70-1-refused-while-running"));

  useThisComputer();
  EXPECT_FALSE(desktop->console().running()) << "the Run on Lab ended with the switch";
  EXPECT_TRUE(console().statusText().startsWith(QStringLiteral("The query on Lab was left when the connection changed")))
      << console().statusText().toStdString();
  EXPECT_FALSE(console().stopButton()->isVisible());

  // The same statement, here: it runs at once.
  run(QStringLiteral("g.V().count()"));
  ASSERT_EQ(desktop->console().runs().size(), 1u);
  EXPECT_EQ(desktop->console().runs()[0].outcome.target, std::nullopt);
  EXPECT_EQ(shownAnswer(), QStringLiteral("2"));

  // The server goes on and answers the held query; nothing of it shows.
  const int answered = dials.answers.load();
  server.release();
  ASSERT_TRUE(waitUntil([&] { return dials.answers.load() > answered; })) << "the server answered";
  settle();
  ASSERT_EQ(desktop->console().runs().size(), 1u);
  EXPECT_EQ(shownAnswer(), QStringLiteral("2")) << "still this computer's count";
  EXPECT_EQ(desktop->console().runs()[0].outcome.target, std::nullopt);
  EXPECT_FALSE(desktop->console().running());
  EXPECT_TRUE(console().originLabel()->isHidden());
  EXPECT_TRUE(windowSays(QStringLiteral("Target: This Computer")));
  keepShot(window(), QStringLiteral("70-1-late-answer-dropped"));

  // An answer of Lab that finished before the switch stays, saying whose it is.
  connectTo(lab);
  run(QStringLiteral("g.V().count()"));
  EXPECT_EQ(shownAnswer(), QStringLiteral("0"));
  EXPECT_TRUE(console().originLabel()->isHidden()) << "Lab's answer under Lab";
  useThisComputer();
  EXPECT_EQ(shownAnswer(), QStringLiteral("0"));
  EXPECT_TRUE(console().originLabel()->isVisible());
  EXPECT_EQ(console().originLabel()->text(),
            QStringLiteral("From Lab, not This Computer, the current connection."));
  EXPECT_TRUE(console().statusText().endsWith(QStringLiteral("on default of Lab"))) << console().statusText().toStdString();
  keepShot(window(), QStringLiteral("70-1-answer-of-lab-named"));

  // Stop, on one connection: the Run ends without its answer.
  connectTo(lab);
  ASSERT_TRUE(server.hold());
  type(QStringLiteral("g.V().count()"));
  ASSERT_TRUE(desktop->console().running());
  QTest::mouseClick(console().stopButton(), Qt::LeftButton);
  EXPECT_FALSE(desktop->console().running());
  EXPECT_TRUE(console().statusText().startsWith(QStringLiteral("Stopped: the statement that was running still finishes on Lab")))
      << console().statusText().toStdString();
  const int beforeRelease = dials.answers.load();
  server.release();
  ASSERT_TRUE(waitUntil([&] { return dials.answers.load() > beforeRelease; }));
  settle();
  EXPECT_TRUE(desktop->console().runs().empty()) << "the stopped Run's answer is dropped";
}

// The server goes away while a query waits for it: the query fails saying
// the server closed the connection and what to do, the connection shows as
// lost, and once the server is back the next run connects again by itself
// (and so does Reconnect).
TEST_F(DesktopConnection, AServerThatWentAwayIsFoundAgain) {
  ServerProcess server;
  ASSERT_TRUE(server.start());
  const SavedConnection lab = serverAt(server.port());
  connectTo(lab);
  run(QStringLiteral("g.addV('there')"));
  ASSERT_EQ(dials.made.size(), 1u);

  ASSERT_TRUE(server.hold());
  type(QStringLiteral("g.V().count()"));
  ASSERT_TRUE(desktop->console().running());
  server.kill();
  ASSERT_TRUE(waitUntil([&] { return !desktop->console().running(); }));
  const StatementRun* failed = desktop->console().shownRun();
  ASSERT_NE(failed, nullptr);
  ASSERT_FALSE(failed->succeeded());
  const QString said = console().errorBanner()->message();
  EXPECT_TRUE(said.startsWith(QStringLiteral("The server closed the connection"))) << said.toStdString();
  EXPECT_TRUE(said.contains(QStringLiteral("Run the query again, or choose Reconnect, to connect to it again.")))
      << said.toStdString();
  EXPECT_FALSE(said.contains(QStringLiteral("connectionFailed"))) << said.toStdString();
  EXPECT_EQ(console().failureHint(), QStringLiteral("Run it again to connect again"));
  EXPECT_EQ(engine->remoteState(), EngineModel::RemoteState::lost);
  EXPECT_TRUE(windowSays(QStringLiteral("Connection lost"))) << "the status bar";
  EXPECT_EQ(cardStatus(*engine).text, QStringLiteral("Connection lost"));
  EXPECT_EQ(banner().state().kind, BannerCase::lost);
  EXPECT_TRUE(banner().text().startsWith(QStringLiteral("The server closed the connection")));
  EXPECT_EQ(banner().retryButton()->text(), QStringLiteral("Reconnect"));
  EXPECT_TRUE(banner().retryButton()->isVisible());
  keepShot(window(), QStringLiteral("70-2-server-went-away"));

  // Back on the same port: the next run dials it again and answers.
  ASSERT_TRUE(server.start());
  run(QStringLiteral("g.V().count()"));
  EXPECT_EQ(dials.made.size(), 2u) << "dialled again by the run";
  EXPECT_EQ(engine->remoteState(), EngineModel::RemoteState::connected);
  EXPECT_EQ(shownAnswer(), QStringLiteral("1"));
  EXPECT_EQ(banner().state().kind, BannerCase::none);
  keepShot(window(), QStringLiteral("70-2-next-run-reconnected"));

  // Gone again, found by the next query; still gone, the run after says
  // what the dial met, and the one after the server is back finds it.
  server.kill();
  run(QStringLiteral("g.V().count()"));
  ASSERT_EQ(engine->remoteState(), EngineModel::RemoteState::lost);
  run(QStringLiteral("g.V().count()"));
  EXPECT_EQ(engine->remoteState(), EngineModel::RemoteState::failed);
  EXPECT_EQ(console().errorBanner()->message(), QStringLiteral("Nothing is listening on 127.0.0.1:%1.").arg(server.port()));
  EXPECT_EQ(console().failureHint(), QStringLiteral("Run it again to connect again"));
  // Find dials too, and says what the dial met as the console does.
  window().setSection(Section::find);
  auto* find = qobject_cast<FindView*>(window().sectionWidget(Section::find));
  ASSERT_NE(find, nullptr);
  bool searched = false;
  find->section().search([&] { searched = true; });
  ASSERT_TRUE(waitUntil([&] { return searched; }));
  ASSERT_TRUE(waitUntil([&] { return find->results()->body() == PatternResultsPane::Body::failure; }));
  EXPECT_EQ(find->results()->failureMessage()->text(),
            QStringLiteral("Nothing is listening on 127.0.0.1:%1.").arg(server.port()));
  keepShot(window(), QStringLiteral("70-2-find-server-down"));
  ASSERT_TRUE(server.start());
  run(QStringLiteral("g.V().count()"));
  EXPECT_EQ(engine->remoteState(), EngineModel::RemoteState::connected);
  EXPECT_EQ(shownAnswer(), QStringLiteral("1"));

  // And Reconnect finds it once it is back.
  server.kill();
  run(QStringLiteral("g.V().count()"));
  ASSERT_EQ(engine->remoteState(), EngineModel::RemoteState::lost);
  ASSERT_TRUE(server.start());
  QTest::mouseClick(banner().retryButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return engine->remoteState() == EngineModel::RemoteState::connected; }))
      << engine->remoteMessage().toStdString();
  EXPECT_EQ(dials.made.size(), 6u);
  EXPECT_TRUE(engine->databases().contains(QStringLiteral("default")));
  run(QStringLiteral("g.V().count()"));
  EXPECT_EQ(shownAnswer(), QStringLiteral("1"));
}

// A run asked for while the first connect to a server goes waits for it.
// When that connect fails, the hint says to connect (the next run does not
// dial by itself); when a second connect to the same server overtakes it,
// the run waits for that one and answers.
TEST_F(DesktopConnection, ARunWaitingForAConnectSaysWhatTheNextStepIs) {
  ServerProcess server;
  const SavedConnection lab = serverAt(server.port());  // nothing listens there yet
  engine->connectTo(lab);
  type(QStringLiteral("g.V().count()"));
  ASSERT_TRUE(waitUntil([&] { return !desktop->console().running(); }));
  ASSERT_EQ(engine->remoteState(), EngineModel::RemoteState::failed);
  EXPECT_EQ(console().errorBanner()->message(), QStringLiteral("Nothing is listening on 127.0.0.1:%1.").arg(server.port()));
  EXPECT_EQ(console().failureHint(), QStringLiteral("Connect to Lab, then run it again"));
  keepShot(window(), QStringLiteral("70-2-first-connect-failed-hint-says-connect"));
  const auto dialled = dials.made.size();
  type(QStringLiteral("g.V().count()"));
  ASSERT_TRUE(waitUntil([&] { return !desktop->console().running(); }));
  EXPECT_EQ(dials.made.size(), dialled) << "a run after a failed connect does not dial";
  EXPECT_TRUE(console().errorBanner()->message().startsWith(QStringLiteral("There is no open connection to Lab.")));

  // Listening now, but held: the first connect waits, the run waits for
  // it, and a second connect to Lab overtakes it.
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.hold());
  engine->connectTo(lab);
  type(QStringLiteral("g.V().count()"));
  ASSERT_TRUE(desktop->console().running());
  engine->connectTo(lab);
  server.release();
  ASSERT_TRUE(waitUntil([&] { return !desktop->console().running(); }));
  EXPECT_EQ(engine->remoteState(), EngineModel::RemoteState::connected);
  EXPECT_EQ(shownAnswer(), QStringLiteral("0")) << console().errorBanner()->message().toStdString();
}

// A keyring that stays locked, its unlock cancelled: the secret service
// answers as if it held nothing. The password is asked for, with why; no
// login goes out without it; Retry asks again; the Databases section says
// nothing is connected; and the access token's notice says what is true now.
TEST_F(DesktopConnection, ALockedKeyringAsksForThePasswordAndSendsNoEmptyLogin) {
  dials.real = false;
  SavedConnection lab{QUuid::createUuid(), QStringLiteral("Lab"), QStringLiteral("10.0.0.5"), 8182,
                      QStringLiteral("ada"), QStringLiteral("default")};
  lab.unencrypted = true;
  std::optional<QString> failure = QStringLiteral("not saved yet");
  engine->saveConnection(lab, QStringLiteral("pw"), [&](auto f) { failure = f; });
  ASSERT_TRUE(waitUntil([&] { return !failure; }));

  struct Case {
    const char* what;
    bool relaunch;
    bool recordLost;  // the settings keep no record that the store holds it
    QString why;
  };
  const QString savedThere = QStringLiteral(
      "The secret service gave no password for Lab, although it was saved there: its keyring may be locked.");
  const std::vector<Case> cases = {
      {"locked after it was saved this session", false, false, savedThere},
      {"locked at the next launch", true, false, savedThere},
      {"locked at the next launch, with no record of the save", true, true,
       QStringLiteral("The secret service holds no password for Lab: none was saved, or its keyring is locked.")},
  };
  for (const auto& c : cases) {
    secrets.locked = true;
    if (c.recordLost) settings.removeValue("savedConnectionPasswordInStore");
    if (c.relaunch) relaunch();
    const auto dialled = dials.made.size();
    engine->connectTo(lab);
    QInputDialog* prompt = passwordPrompt();
    ASSERT_NE(prompt, nullptr) << c.what << ": asked, not dialled without it";
    EXPECT_TRUE(prompt->labelText().startsWith(c.why)) << prompt->labelText().toStdString();
    EXPECT_EQ(dials.made.size(), dialled) << c.what;
    keepShot(*prompt, QStringLiteral("70-3-password-asked"));
    prompt->reject();
    ASSERT_TRUE(waitUntil([&] { return engine->remoteState() == EngineModel::RemoteState::failed; })) << c.what;
    EXPECT_EQ(engine->remoteMessage(), QStringLiteral("You cancelled the password prompt, so nothing was sent to Lab "
                                                      "and it is not connected. ") +
                                           c.why + QStringLiteral(" Choose Type Password… to type it."))
        << c.what;
    EXPECT_EQ(dials.made.size(), dialled) << c.what << ": no login without the password";

    // Nothing is connected: the Databases section says so and offers no new database.
    window().setSection(Section::databases);
    auto* databases = qobject_cast<DatabasesView*>(window().sectionWidget(Section::databases));
    ASSERT_NE(databases, nullptr);
    ASSERT_TRUE(waitUntil([&] { return databases->emptyPanel()->isVisible(); })) << c.what;
    EXPECT_EQ(databases->emptyTitle(), QStringLiteral("Not connected")) << c.what;
    EXPECT_FALSE(databases->newButton()->isEnabled()) << c.what;
    for (auto* button : databases->emptyPanel()->findChildren<QPushButton*>())
      EXPECT_FALSE(button->isVisible()) << c.what << ": " << button->text().toStdString();
    keepShot(window(), QStringLiteral("70-3-databases-not-connected"));

    // Retry asks again, and the typed password is what goes out.
    ASSERT_EQ(banner().state().kind, BannerCase::failed);
    QTest::mouseClick(banner().retryButton(), Qt::LeftButton);
    prompt = passwordPrompt();
    ASSERT_NE(prompt, nullptr) << c.what << ": Retry asks";
    prompt->setTextValue(QStringLiteral("typed"));
    prompt->accept();
    ASSERT_TRUE(waitUntil([&] { return engine->remoteState() == EngineModel::RemoteState::connected; })) << c.what;
    ASSERT_EQ(dials.made.size(), dialled + 1) << c.what;
    EXPECT_EQ(dials.made.back().username, std::optional<std::string>("ada"));
    EXPECT_EQ(dials.made.back().password, std::optional<std::string>("typed")) << c.what;
    ASSERT_TRUE(waitUntil([&] { return databases->rowTexts() == QStringList{QStringLiteral("remote_db")}; }));
    useThisComputer();
  }

  // Test Connection in the server's editor sends no login without its
  // password either: it asks for the password to be typed. (After a
  // relaunch: the password typed above was kept for that session.)
  {
    secrets.locked = true;
    relaunch();
    const auto dialled = dials.made.size();
    QPointer<ConnectionEditor> editor = window().editConnection(lab);
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(editor->passwordField()->text().isEmpty());
    QTest::mouseClick(editor->testButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !editor->testing(); }));
    EXPECT_EQ(editor->resultLabel()->text(),
              QStringLiteral("The secret service holds no password for Lab: none was saved, or its keyring is locked. "
                             "Type the password to test with it."));
    EXPECT_EQ(dials.made.size(), dialled) << "no login without the password";
    keepShot(*editor, QStringLiteral("70-3-test-connection-asks-for-the-password"));
    editor->passwordField()->setText(QStringLiteral("typed"));
    QTest::mouseClick(editor->testButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !editor->testing(); }));
    EXPECT_EQ(editor->resultLabel()->text(), QStringLiteral("Connected."));
    ASSERT_EQ(dials.made.size(), dialled + 1);
    EXPECT_EQ(dials.made.back().password, std::optional<std::string>("typed"));
    editor->reject();
  }

  // The assistant endpoint on, with a token the locked keyring neither gave
  // nor keeps: the token is new for this session and earlier assistants
  // are locked out now, which is what the notice says.
  AssistantModel& assistant = desktop->assistant();
  assistant.setMcpPort(testing::freePort());
  assistant.setMcpEnabled(true);
  bool started = false;
  assistant.setRAGEnabled(true, [&] { assistant.startMCP([&] { started = true; }); });
  ASSERT_TRUE(waitUntil([&] { return started; }));
  ASSERT_EQ(assistant.mcpStatus().state, AssistantModel::MCPStatus::State::running) << assistant.mcpStatus().message.toStdString();
  const QString notice = assistant.skippedNotice();
  EXPECT_TRUE(notice.startsWith(QStringLiteral("The access token in use now could not be kept in the secret service "
                                               "(The secret service refused access.). Assistants set up with an "
                                               "earlier token get no answer until they are given the new command")))
      << notice.toStdString();
  EXPECT_FALSE(notice.contains(QStringLiteral("at the next launch:"))) << notice.toStdString();
  emit window().settingsRequested();
  SettingsWindow& settingsWindow = desktop->settingsWindow();
  auto* pane = settingsWindow.findChild<AssistantPaneBase*>();
  ASSERT_NE(pane, nullptr);
  settingsWindow.tabs()->setCurrentWidget(settingsWindow.tabs()->widget(2));
  ASSERT_TRUE(waitUntil([&] { return pane->noticeLabel()->isVisibleTo(&settingsWindow); }));
  EXPECT_TRUE(pane->noticeLabel()->text().startsWith(QStringLiteral("The access token in use now")));
  keepShot(settingsWindow, QStringLiteral("70-3-token-notice"));
  bool stopped = false;
  assistant.stopMCP([&] { stopped = true; });
  ASSERT_TRUE(waitUntil([&] { return stopped; }));
}

// A password typed because the secret store gave none (a keyring that
// stays locked, no secret service) is kept in memory once the server took
// it: after the server went away, the next run finds it again without
// asking. The server's refusal and an edit of the login drop it; it is
// written to neither the settings nor the store, so the next launch asks.
TEST_F(DesktopConnection, APasswordTypedForAConnectIsKeptForTheSessionOnceTheServerTookIt) {
  const QString user = QStringLiteral("ada"), password = QStringLiteral("tallow-7");
  ServerProcess server;
  ASSERT_TRUE(server.start(user, password));
  struct Case {
    const char* what;
    bool locked;
    QString failure;
    SecretError::Kind kind;
  };
  const std::vector<Case> cases = {
      {"a keyring that stays locked", true, {}, SecretError::Kind::failed},
      {"no secret service", false, QStringLiteral("No secret service is running."), SecretError::Kind::unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    secrets.locked = c.locked;
    secrets.failWith = c.failure;
    secrets.failKind = c.kind;
    SavedConnection lab{QUuid::createUuid(), QStringLiteral("Lab"), QStringLiteral("127.0.0.1"), server.port(), user,
                        QStringLiteral("default")};
    engine->saveConnection(lab, std::nullopt);
    const auto dialled = dials.made.size();

    // A wrong password: the server refuses it, and it is not kept.
    engine->connectTo(lab);
    answerPrompt(QStringLiteral("wrong"));
    ASSERT_TRUE(waitUntil([&] { return engine->remoteState() == EngineModel::RemoteState::failed; }));
    EXPECT_EQ(engine->remoteMessage(), QStringLiteral("The server refused that user name or password."));
    EXPECT_NE(engine->passwordPlace(lab.id), EngineModel::PasswordPlace::session);
    // Retry asks again; the right one connects and is kept.
    QTest::mouseClick(banner().retryButton(), Qt::LeftButton);
    answerPrompt(password);
    ASSERT_TRUE(waitUntil([&] { return engine->remoteState() == EngineModel::RemoteState::connected; }))
        << engine->remoteMessage().toStdString();
    ASSERT_TRUE(waitUntil([&] { return desktop->console().database() == QStringLiteral("default"); }));
    EXPECT_EQ(dials.made.size(), dialled + 2);
    EXPECT_EQ(engine->passwordPlace(lab.id), EngineModel::PasswordPlace::session);
    run(QStringLiteral("g.V().count()"));
    EXPECT_EQ(shownAnswer(), QStringLiteral("0"));

    // The server goes away and comes back: the next run connects again
    // with the kept password, asking nothing.
    server.kill();
    run(QStringLiteral("g.V().count()"));
    ASSERT_EQ(engine->remoteState(), EngineModel::RemoteState::lost);
    ASSERT_TRUE(server.start(user, password));
    fill(QStringLiteral("g.V().count()"));
    ASSERT_TRUE(waitUntil([&] { return desktop->console().canRun(); }));
    pressRun();
    ASSERT_TRUE(waitUntil([&] { return !desktop->console().running() || shownPrompt() != nullptr; }));
    EXPECT_EQ(shownPrompt(), nullptr) << "asked again after the loss";
    if (auto* asked = shownPrompt()) asked->reject();
    ASSERT_TRUE(waitUntil([&] { return !desktop->console().running(); }));
    EXPECT_EQ(engine->remoteState(), EngineModel::RemoteState::connected) << engine->remoteMessage().toStdString();
    EXPECT_EQ(shownAnswer(), QStringLiteral("0"));
    EXPECT_EQ(dials.made.size(), dialled + 3) << "dialled again by the run";
    EXPECT_EQ(dials.made.back().password, std::optional<std::string>(password.toStdString()));
    keepShot(window(), QStringLiteral("70-3-typed-password-kept-after-loss"));
    // Kept in memory only.
    EXPECT_FALSE(settingsHold(password));
    for (const auto& [account, secret] : secrets.items) EXPECT_NE(secret, password) << "written to the store";

    // The server now takes another password: the kept one is refused and
    // dropped, and the next run asks for the password.
    server.kill();
    const QString changed = QStringLiteral("tallow-8");
    ASSERT_TRUE(server.start(user, changed));
    run(QStringLiteral("g.V().count()"));
    EXPECT_EQ(engine->remoteState(), EngineModel::RemoteState::failed);
    EXPECT_EQ(console().errorBanner()->message(), QStringLiteral("The server refused that user name or password."));
    EXPECT_NE(engine->passwordPlace(lab.id), EngineModel::PasswordPlace::session);
    fill(QStringLiteral("g.V().count()"));
    ASSERT_TRUE(waitUntil([&] { return desktop->console().canRun(); }));
    pressRun();
    answerPrompt(changed);
    ASSERT_TRUE(waitUntil([&] { return !desktop->console().running(); }));
    EXPECT_EQ(engine->remoteState(), EngineModel::RemoteState::connected) << engine->remoteMessage().toStdString();
    EXPECT_EQ(shownAnswer(), QStringLiteral("0"));

    // An edit of the login drops it: connecting again asks.
    lab.unencrypted = true;
    engine->saveConnection(lab, std::nullopt);
    EXPECT_NE(engine->passwordPlace(lab.id), EngineModel::PasswordPlace::session);
    engine->connectTo(lab);
    answerPrompt(changed);
    ASSERT_TRUE(waitUntil([&] { return engine->remoteState() == EngineModel::RemoteState::connected; }))
        << engine->remoteMessage().toStdString();

    // The next launch, over the same settings and store, asks again.
    relaunch();
    engine->connectTo(engine->connections().back());
    QInputDialog* asked = passwordPrompt();
    ASSERT_NE(asked, nullptr) << "a new session asks";
    asked->reject();
    ASSERT_TRUE(waitUntil([&] { return engine->remoteState() == EngineModel::RemoteState::failed; }));
    useThisComputer();
    engine->deleteConnection(engine->connections().back());
    server.kill();
    ASSERT_TRUE(server.start(user, password));
  }
}

}  // namespace
}  // namespace ostrel::app
