// What the desktop says of a saved server's password, as the user meets it:
// the whole Desktop over the real engine, offscreen, with a real server in a
// process of its own that lets no one in without a login, and a secret
// store that stands for no secret service, a keyring that refuses, one that
// fails, and one left locked. One state of the password has one sentence,
// and every place that speaks of it (Save, the editor's field, Test, the
// password prompt, the banner after the prompt was cancelled) says that
// sentence. Cancelling the prompt is said as what it is, with Type
// Password… to go on, and the console names the server that is not
// connected. A launch over a locked keyring asks it once, and the main
// window says what became of the assistant's access token.
#include <QApplication>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "app/models/assistant_model.h"
#include "app/models/console_model.h"
#include "app/models/engine_model.h"
#include "app/models/management_rules.h"
#include "app/models/password_state.h"
#include "app/views/connections/connection_views.h"
#include "app/views/console/console_view.h"
#include "app/views/console/result_table_view.h"
#include "app/views/databases/database_picker.h"
#include "app/views/databases/databases_view.h"
#include "app/views/settings/assistant_pane.h"
#include "app/views/settings/settings_window.h"
#include "app/views/settings/token_notice_banner.h"
#include "app/views/shared/desktop.h"
#include "app/views/shared/main_window.h"
#include "tests/app/app_test_support.h"
#include "tests/app/desktop_fixture.h"
#include "tests/app/server_process.h"
#include "tests/app/surface_checks.h"

namespace ostrel::app {
namespace {

using testing::keepShot;
using testing::waitUntil;
using Section = MainWindow::Section;

// The fixture's memory store, counting what the app asks of it (each
// request of a locked keyring asks the user to unlock it), and holding
// reads while `hold` is set, as a keyring does while its unlock prompt is
// up.
struct AskedStore final : SecretStore {
  explicit AskedStore(MemorySecretStore& memory) : memory(memory) {}
  void read(QString service, QString account,
            std::function<void(std::expected<std::optional<QString>, SecretError>)> done) override {
    ++requests;
    if (!hold) return memory.read(std::move(service), std::move(account), std::move(done));
    held.push_back([this, service, account, done = std::move(done)]() mutable {
      memory.read(std::move(service), std::move(account), std::move(done));
    });
  }
  void write(QString service, QString account, QString secret,
             std::function<void(std::expected<void, SecretError>)> done) override {
    ++requests;
    memory.write(std::move(service), std::move(account), std::move(secret), std::move(done));
  }
  void remove(QString service, QString account, std::function<void(std::expected<void, SecretError>)> done) override {
    ++requests;
    memory.remove(std::move(service), std::move(account), std::move(done));
  }
  void release() {
    hold = false;
    for (auto& answer : std::exchange(held, {})) answer();
  }

  MemorySecretStore& memory;
  int requests = 0;  // reads, writes and removals
  bool hold = false;
  std::vector<std::function<void()>> held;
};

constexpr const char* kUser = "ada";
constexpr const char* kPassword = "tallow-7";
const QString kTypeIt = QStringLiteral(" Type the password to test with it.");

class DesktopPasswordStates : public testing::DesktopFixture {
 public:
  void SetUp() override {
    secretStore = &store;
    windowSize = QSize(1280, 820);
    // Every dial is counted: no login goes out without its password.
    launch(kitEngineOpener(), [this](kit::RemoteOptions options, kit::Completion<std::shared_ptr<RemoteTarget>> done) {
      ++dials;
      kitRemoteOpener()(std::move(options), std::move(done));
    });
  }
  void TearDown() override {
    store.release();
    DesktopFixture::TearDown();
  }

  SavedConnection lab() const {
    return {connectionId, QStringLiteral("Lab"), QStringLiteral("127.0.0.1"), server.port(), QString::fromLatin1(kUser),
            QStringLiteral("default")};
  }

  // Saved through the model, with or without a password, once the store answered.
  void save(std::optional<QString> password) {
    bool saved = false;
    engine->saveConnection(lab(), std::move(password), [&](auto) { saved = true; });
    ASSERT_TRUE(waitUntil([&] { return saved; }));
  }

  // The password prompt once it shows, or none after the wait.
  QInputDialog* prompt() {
    QInputDialog* found = nullptr;
    waitUntil([&] { return (found = shownPrompt()) != nullptr; });
    return found;
  }
  QInputDialog* shownPrompt() {
    for (auto* shown : window().findChildren<QInputDialog*>(QStringLiteral("passwordPrompt")))
      if (shown->isVisible()) return shown;
    return nullptr;
  }

  // Presses Test in the editor and gives what it says.
  static QString test(ConnectionEditor& editor) {
    QTest::mouseClick(editor.testButton(), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return !editor.testing(); }));
    return editor.resultLabel()->text();
  }

  RemoteBanner& banner() { return *window().findChild<RemoteBanner*>(); }
  TokenNoticeBanner& tokenBanner() { return *window().findChild<TokenNoticeBanner*>(); }
  ConsoleView& console() { return *window().console(); }

  // Whether a visible label of `widget` says `text`.
  static bool says(QWidget& widget, const QString& text) {
    for (auto* label : widget.findChildren<QLabel*>())
      if (label->isVisible() && label->text() == text) return true;
    return false;
  }

  void useThisComputer() {
    window().findChild<ConnectionCard*>()->select(std::nullopt);
    ASSERT_TRUE(waitUntil([&] {
      return !engine->remoteTarget() && engine->databases().contains(QStringLiteral("default"));
    }));
  }

  // The assistant endpoint on for this workspace, on a free port, started.
  void serveAssistants() {
    AssistantModel& assistant = desktop->assistant();
    assistant.setMcpPort(testing::freePort());
    assistant.setMcpEnabled(true);
    bool started = false;
    assistant.setRAGEnabled(true, [&] { assistant.startMCP([&] { started = true; }); });
    ASSERT_TRUE(waitUntil([&] { return started; }));
    ASSERT_EQ(assistant.mcpStatus().state, AssistantModel::MCPStatus::State::running)
        << assistant.mcpStatus().message.toStdString();
  }

  AskedStore store{secrets};
  testing::ServerProcess server;
  QUuid connectionId = QUuid::createUuid();
  int dials = 0;
};

// One state, one sentence: after the store answered (Test reads it), the
// editor's note, Test, the password prompt and the banner after a cancel
// say the same sentence, and Save said it where the password was not kept.
TEST_F(DesktopPasswordStates, OneStateIsSaidInOneSentenceEverywhere) {
  ASSERT_TRUE(server.start(kUser, kPassword));
  struct Store {
    QString failure;  // empty: it works
    SecretError::Kind kind = SecretError::Kind::failed;
    bool locked = false;
  };
  struct Case {
    const char* what;
    Store atSave;                   // the store when the server is saved
    std::optional<QString> typed;   // the password given on Save
    Store later;                    // the store at the next launch
    bool recordLost;                // the settings keep no record of where the password went
    PasswordState state;
    QString hint;                   // the password field's placeholder
    bool connects;                  // Test and a connect use the stored password
  };
  const Store working;
  const Store noService{QStringLiteral("No secret service is running."), SecretError::Kind::unavailable};
  const Store refusing{QStringLiteral("The secret service refused access."), SecretError::Kind::refused};
  const Store failing{QStringLiteral("The secret service failed."), SecretError::Kind::failed};
  const Store locked{{}, SecretError::Kind::failed, true};
  const QString pw = QString::fromLatin1(kPassword);
  const QString askHint = QStringLiteral("Leave empty to be asked when connecting");
  const QString ifAny = QStringLiteral("Leave empty to keep the saved one, if any");
  const std::vector<Case> cases = {
      {"no secret service", noService, pw, noService, false, PasswordState::noService, askHint, false},
      {"a keyring that refuses", refusing, pw, refusing, false, PasswordState::refused, ifAny, false},
      {"a secret service that fails", failing, pw, failing, false, PasswordState::storeFailed, ifAny, false},
      {"a keyring locked since the save", working, pw, locked, false, PasswordState::lockedSinceSaved, ifAny, false},
      {"a locked keyring, no record of the save", working, pw, locked, true, PasswordState::noneGiven, ifAny, false},
      {"saved without a password", working, std::nullopt, working, false, PasswordState::notSaved, askHint, false},
      {"saved in the secret service", working, pw, working, false, PasswordState::inStore,
       QStringLiteral("Leave empty to keep the saved one"), true},
  };
  const std::vector<std::pair<PasswordState, QString>> sentences = {
      {PasswordState::noService, QStringLiteral("No secret service is running, so no password is kept for Lab.")},
      {PasswordState::refused,
       QStringLiteral("The secret service refused access to the password of Lab: its keyring stayed locked.")},
      {PasswordState::storeFailed,
       QStringLiteral("The secret service failed, so the password of Lab can't be read or kept.")},
      {PasswordState::lockedSinceSaved,
       QStringLiteral(
           "The secret service gave no password for Lab, although it was saved there: its keyring may be locked.")},
      {PasswordState::noneGiven,
       QStringLiteral("The secret service holds no password for Lab: none was saved, or its keyring is locked.")},
      {PasswordState::notSaved, QStringLiteral("No password is saved for Lab.")},
      {PasswordState::inStore, QStringLiteral("The password of Lab is saved in the secret service.")},
  };
  auto sentenceOf = [&](PasswordState state) {
    for (const auto& [known, sentence] : sentences)
      if (known == state) return sentence;
    return QString();
  };
  auto use = [&](const Store& store) {
    secrets.failWith = store.failure;
    secrets.failKind = store.kind;
    secrets.locked = store.locked;
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const QString sentence = sentenceOf(c.state);
    ASSERT_EQ(passwordSentence(c.state, QStringLiteral("Lab")), sentence) << "the model's sentence";
    secrets.items.clear();
    connectionId = QUuid::createUuid();
    use(c.atSave);

    // Save: typed in Add Server; a password the store did not keep is said there.
    if (c.atSave.failure.isEmpty()) {
      save(c.typed);
    } else {
      QPointer<ConnectionEditor> editor = window().editConnection(newConnection());
      editor->nameField()->setText(lab().name);
      editor->hostField()->setText(lab().host);
      editor->portField()->setValue(lab().port);
      editor->userField()->setText(lab().username);
      editor->passwordField()->setText(*c.typed);
      connectionId = editor->draft().id;
      QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
      ASSERT_TRUE(waitUntil([&] { return editor && editor->keepButton()->isVisible(); }));
      EXPECT_EQ(editor->resultLabel()->text(), QStringLiteral("The connection is saved, but its password was not kept. ") +
                                                   sentence +
                                                   QStringLiteral(" Keep it for this session, or type it each time "
                                                                  "you connect."));
      keepShot(*editor, QStringLiteral("75-6-save-") + QString::fromLatin1(c.what).replace(' ', '-'));
      QTest::mouseClick(editor->dontKeepButton(), Qt::LeftButton);
      ASSERT_TRUE(waitUntil([&] { return editor.isNull(); }));
    }
    use(c.later);
    if (c.recordLost) settings.removeValue("savedConnectionPasswordInStore");
    relaunch();

    // Edit Server, then Test with the field empty: the store's answer is
    // what the note under the field and Test both say.
    QPointer<ConnectionEditor> editor = window().editConnection(lab());
    ASSERT_NE(editor, nullptr);
    const int dialled = dials;
    const QString tested = test(*editor);
    EXPECT_EQ(tested, c.connects ? QStringLiteral("Connected.") : sentence + kTypeIt);
    EXPECT_EQ(dials, dialled + (c.connects ? 1 : 0)) << "no login without its password";
    EXPECT_EQ(editor->passwordNote()->text(), sentence);
    EXPECT_TRUE(editor->passwordNote()->isVisible());
    EXPECT_EQ(editor->passwordField()->placeholderText(), c.hint);
    EXPECT_EQ(engine->passwordState(lab()), c.state);
    keepShot(*editor, QStringLiteral("75-6-test-") + QString::fromLatin1(c.what).replace(' ', '-'));
    editor->reject();

    // Connecting: the prompt says the same, and so does the banner once
    // the prompt is cancelled.
    window().findChild<ConnectionCard*>()->select(connectionId);
    if (c.connects) {
      ASSERT_TRUE(waitUntil([&] { return engine->remoteState() == EngineModel::RemoteState::connected; }))
          << engine->remoteMessage().toStdString();
      EXPECT_EQ(shownPrompt(), nullptr);
      useThisComputer();
      continue;
    }
    QInputDialog* asking = prompt();
    ASSERT_NE(asking, nullptr) << "asked, not dialled without it";
    EXPECT_TRUE(asking->labelText().startsWith(sentence + QStringLiteral("\n\n"))) << asking->labelText().toStdString();
    asking->reject();
    ASSERT_TRUE(waitUntil([&] { return engine->remoteState() == EngineModel::RemoteState::failed; }));
    EXPECT_EQ(banner().text(), QStringLiteral("You cancelled the password prompt, so nothing was sent to Lab and it is "
                                              "not connected. ") +
                                   sentence + QStringLiteral(" Choose Type Password… to type it."));
    EXPECT_EQ(dials, dialled);
    // Edit Server still says it.
    editor = window().editConnection(lab());
    EXPECT_EQ(editor->passwordNote()->text(), sentence);
    editor->reject();
    useThisComputer();
  }
}

// Cancelling the password prompt is said as what it is, with Type
// Password… offered; meanwhile the console's database box and a Run name
// the server that is not connected, not a database of this computer. Type
// Password… asks without going to the store again and connects.
TEST_F(DesktopPasswordStates, ACancelledPromptIsSaidAndThePasswordCanBeTyped) {
  ASSERT_TRUE(server.start(kUser, kPassword));
  secrets.failWith = QStringLiteral("No secret service is running.");
  secrets.failKind = SecretError::Kind::unavailable;
  save(std::nullopt);
  // A database of this computer is the one chosen.
  bool made = false;
  engine->createDatabase(QStringLiteral("people"), [&](auto) { made = true; });
  ASSERT_TRUE(waitUntil([&] { return made && engine->databases().contains(QStringLiteral("people")); }));
  engine->setChosenDatabase(QStringLiteral("people"));
  window().setSection(Section::console);
  DatabasePicker& picker = *console().databasePicker();
  ASSERT_TRUE(waitUntil([&] { return picker.shownText() == QStringLiteral("people"); }));

  window().findChild<ConnectionCard*>()->select(connectionId);
  QInputDialog* asking = prompt();
  ASSERT_NE(asking, nullptr);
  asking->reject();
  window().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
  ASSERT_TRUE(waitUntil([&] { return engine->remoteState() == EngineModel::RemoteState::failed; }));
  EXPECT_TRUE(engine->passwordCancelled());
  EXPECT_TRUE(banner().text().startsWith(QStringLiteral("You cancelled the password prompt, so nothing was sent to Lab")))
      << banner().text().toStdString();
  EXPECT_FALSE(banner().text().startsWith(QStringLiteral("No secret service is running.")));
  EXPECT_EQ(banner().retryButton()->text(), QStringLiteral("Type Password…"));
  EXPECT_TRUE(banner().retryButton()->isVisible());

  // The database box names the server's state, and a Run names the server.
  ASSERT_TRUE(waitUntil([&] { return picker.shownText() == QStringLiteral("Lab: not connected"); }))
      << picker.shownText().toStdString();
  EXPECT_FALSE(picker.isEnabled());
  fill(QStringLiteral("g.V().count()"));
  ASSERT_TRUE(waitUntil([&] { return desktop->console().canRun(); }));
  pressRun();
  ASSERT_TRUE(waitUntil([&] { return !desktop->console().running() && desktop->console().shownRun(); }));
  EXPECT_EQ(console().statusText(), QStringLiteral("Failed on Lab, which was not connected"));
  EXPECT_EQ(console().errorBanner()->message(),
            QStringLiteral("There is no open connection to Lab: its password was not typed. Choose Type Password… "
                           "above, then run the query again."));
  EXPECT_EQ(console().failureHint(), QStringLiteral("Type the password of Lab, then run it again"));
  EXPECT_TRUE(says(window(), QStringLiteral("Lab is not connected: its password was not typed.")))
      << "the status bar";
  keepShot(window(), QStringLiteral("75-5-cancelled-console"));

  // The Databases section says why nothing is listed and what to do.
  window().setSection(Section::databases);
  auto& databases = section<DatabasesView>(Section::databases);
  ASSERT_TRUE(waitUntil([&] { return databases.emptyPanel()->isVisible(); }));
  EXPECT_TRUE(says(*databases.emptyPanel(),
                   QStringLiteral("Lab is not connected, so its databases can't be listed: its password was not "
                                  "typed. Choose Type Password…, or choose another connection.")));
  keepShot(window(), QStringLiteral("75-5-cancelled-databases"));

  // Type Password…: asked at once, the store not asked again; the server
  // takes it and the box and the Run name what they are on.
  const int before = store.requests;
  const int dialled = dials;
  QTest::mouseClick(banner().retryButton(), Qt::LeftButton);
  asking = prompt();
  ASSERT_NE(asking, nullptr);
  EXPECT_EQ(store.requests, before) << "the store, which gave none, is not asked again";
  EXPECT_EQ(dials, dialled);
  asking->setTextValue(QString::fromLatin1(kPassword));
  asking->accept();
  // The window is the active one again, as a window manager makes it when
  // a dialog over it closes: its shortcuts take the keys.
  window().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
  ASSERT_TRUE(waitUntil([&] { return engine->remoteState() == EngineModel::RemoteState::connected; }))
      << engine->remoteMessage().toStdString();
  EXPECT_FALSE(engine->passwordCancelled());
  window().setSection(Section::console);
  ASSERT_TRUE(waitUntil([&] { return picker.shownText() == QStringLiteral("default"); }))
      << picker.shownText().toStdString();
  EXPECT_TRUE(picker.isEnabled());
  fill(QStringLiteral("g.V().count()"));
  ASSERT_TRUE(waitUntil([&] { return desktop->console().canRun(); }));
  pressRun();
  ASSERT_TRUE(desktop->console().running()) << "the Run started";
  ASSERT_TRUE(waitUntil([&] { return !desktop->console().running(); }));
  EXPECT_TRUE(console().statusText().endsWith(QStringLiteral(" ms on default"))) << console().statusText().toStdString();
  EXPECT_EQ(engine->passwordState(lab()), PasswordState::keptForSession);
  QPointer<ConnectionEditor> editor = window().editConnection(lab());
  EXPECT_EQ(editor->passwordNote()->text(), QStringLiteral("The password typed for Lab is kept until the app quits."));
  EXPECT_EQ(editor->passwordField()->placeholderText(), QStringLiteral("Leave empty to use the kept one"));
  EXPECT_EQ(test(*editor), QStringLiteral("Connected."));
  editor->reject();
}

// A launch asks the secret store once, whatever its keyring does: a token
// kept before is read and, when the store gives none, nothing is written
// over it; the Databases list is there while the store takes its time; and
// the main window says what became of the token while assistants are served.
TEST_F(DesktopPasswordStates, ALaunchAsksTheStoreOnceAndTheWindowSaysWhatChanged) {
  serveAssistants();
  const QString kept = desktop->assistant().token();
  ASSERT_EQ(kept.size(), 64);
  ASSERT_TRUE(waitUntil([&] { return !secrets.items.empty(); })) << "the token is kept once the endpoint starts";
  EXPECT_FALSE(tokenBanner().isVisible());

  struct Case {
    const char* what;
    QString failure;
    SecretError::Kind kind;
    bool locked;
    QString notice;  // how the token's notice begins; empty: none
  };
  const std::vector<Case> cases = {
      {"a keyring left locked", {}, SecretError::Kind::failed, true,
       QStringLiteral("The secret service gave no access token, although one was kept there: its keyring may be "
                      "locked. This session uses a new token")},
      {"no secret service", QStringLiteral("No secret service is running."), SecretError::Kind::unavailable, false,
       QStringLiteral("No secret service is running, so the access token is not kept")},
      {"a keyring that refuses", QStringLiteral("The secret service refused access."), SecretError::Kind::refused,
       false, QStringLiteral("The secret service refused to give the stored access token")},
      {"an open keyring", {}, SecretError::Kind::failed, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    secrets.failWith = c.failure;
    secrets.failKind = c.kind;
    secrets.locked = c.locked;
    store.hold = true;  // an unlock prompt is up until released
    store.requests = 0;
    relaunch();  // waits until this computer lists "default"
    // The store has not answered yet: the sections are there meanwhile.
    ASSERT_EQ(store.held.size(), 1u);
    window().setSection(Section::databases);
    auto& databases = section<DatabasesView>(Section::databases);
    ASSERT_TRUE(waitUntil([&] { return databases.rowTexts().contains(QStringLiteral("default")); }))
        << databases.rowTexts().join(", ").toStdString();
    store.release();
    AssistantModel& assistant = desktop->assistant();
    ASSERT_TRUE(waitUntil([&] {
      return assistant.mcpStatus().state == AssistantModel::MCPStatus::State::running ||
             assistant.mcpStatus().state == AssistantModel::MCPStatus::State::failed;
    }));
    ASSERT_EQ(assistant.mcpStatus().state, AssistantModel::MCPStatus::State::running)
        << assistant.mcpStatus().message.toStdString();
    EXPECT_EQ(store.requests, 1) << "the store is asked once per launch";
    EXPECT_EQ(secrets.items.begin()->second, kept) << "nothing written over the kept token";

    if (c.notice.isEmpty()) {
      EXPECT_EQ(assistant.token(), kept);
      EXPECT_TRUE(assistant.tokenNotice().isEmpty());
      EXPECT_FALSE(tokenBanner().isVisible());
      continue;
    }
    EXPECT_NE(assistant.token(), kept);
    EXPECT_TRUE(assistant.tokenNotice().startsWith(c.notice)) << assistant.tokenNotice().toStdString();
    // The main window says it, and Settings shows it on the Assistant tab.
    ASSERT_TRUE(waitUntil([&] { return tokenBanner().isVisible(); }));
    EXPECT_EQ(tokenBanner().text(), assistant.tokenNotice());
    keepShot(window(), QStringLiteral("75-7-token-notice-") + QString::fromLatin1(c.what).replace(' ', '-'));
    QTest::mouseClick(tokenBanner().showButton(), Qt::LeftButton);
    SettingsWindow& settingsWindow = desktop->settingsWindow();
    ASSERT_TRUE(waitUntil([&] { return settingsWindow.isVisible(); }));
    auto* pane = settingsWindow.findChild<AssistantPaneBase*>();
    ASSERT_NE(pane, nullptr);
    QWidget* tab = settingsWindow.tabs()->currentWidget();
    EXPECT_TRUE(tab == pane || tab->isAncestorOf(pane)) << "the Assistant tab";
    EXPECT_TRUE(pane->noticeLabel()->text().contains(assistant.tokenNotice()));
    settingsWindow.close();
    QTest::mouseClick(tokenBanner().dismissButton(), Qt::LeftButton);
    EXPECT_FALSE(tokenBanner().isVisible());
  }
}

// A token the store never kept (no record of it there, and keeping it
// failed) is not read again at the next launch: there is nothing to read,
// and only keeping it may ask to unlock the keyring.
TEST_F(DesktopPasswordStates, ATokenThatWasNeverKeptIsNotReadAtLaunch) {
  secrets.locked = true;
  store.requests = 0;
  serveAssistants();
  EXPECT_EQ(store.requests, 1) << "kept when the endpoint starts: one request";
  ASSERT_TRUE(desktop->assistant().tokenNotice().startsWith(
      QStringLiteral("The access token in use now could not be kept in the secret service")))
      << desktop->assistant().tokenNotice().toStdString();
  store.requests = 0;
  relaunch();
  AssistantModel& assistant = desktop->assistant();
  ASSERT_TRUE(waitUntil([&] { return assistant.mcpStatus().state == AssistantModel::MCPStatus::State::running; }))
      << assistant.mcpStatus().message.toStdString();
  EXPECT_EQ(store.requests, 1) << "one write, no read";
  ASSERT_TRUE(waitUntil([&] { return tokenBanner().isVisible(); }));
  EXPECT_TRUE(tokenBanner().text().startsWith(QStringLiteral("The access token in use now could not be kept")));

  // Once the keyring is open, the token is kept, and the next launch reads it.
  secrets.locked = false;
  relaunch();
  ASSERT_TRUE(waitUntil([&] {
    return desktop->assistant().mcpStatus().state == AssistantModel::MCPStatus::State::running;
  }));
  const QString kept = desktop->assistant().token();
  EXPECT_EQ(secrets.items.begin()->second, kept);
  EXPECT_FALSE(tokenBanner().isVisible());
  relaunch();
  ASSERT_TRUE(waitUntil([&] { return !desktop->assistant().token().isEmpty(); }));
  EXPECT_EQ(desktop->assistant().token(), kept);
}

}  // namespace
}  // namespace ostrel::app
