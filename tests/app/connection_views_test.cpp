// The connection card, remote banner, saved-connection sheets and the
// database picker, over a fake engine, fake remote servers and an
// in-memory secret store.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include <gtest/gtest.h>

#include "app/models/management_rules.h"
#include "app/views/connections/connection_views.h"
#include "app/views/databases/database_picker.h"
#include "kit/engine/remote_connection.h"
#include "tests/app/app_test_support.h"

namespace ostrel::app {
namespace {

using testing::FakeOpener;
using testing::waitUntil;

// Remote servers that answer at once, or fail with `failure`; every dial
// is recorded.
struct Remotes {
  // Every call completes before it returns, and the command's name is ignored: any admin command
  // gets the same one-database listing unless `broken` is set.
  struct Remote final : RemoteTarget {
    explicit Remote(const std::optional<kit::Error>& broken) : broken(broken) {}
    void query(std::string, std::string, kit::Completion<std::string> done) override { done(std::string("[]")); }
    void adminCommand(std::string, nlohmann::json, kit::Completion<std::optional<std::string>> done) override {
      if (broken) return done(std::unexpected(*broken));
      done(std::optional<std::string>{R"(["remote_db"])"});
    }
    void close(std::move_only_function<void()> done) override {
      // The callback may be empty, and calling an empty std::move_only_function is undefined
      // behaviour.
      if (done) done();
    }
    // A reference to Remotes::broken, not a copy, so a test can break a server that is already
    // connected. The Remotes must therefore outlive its servers.
    const std::optional<kit::Error>& broken;
  };
  std::vector<kit::RemoteOptions> dials;
  std::optional<kit::Error> failure;
  std::optional<kit::Error> broken;  // set: the servers' listings fail with it
  bool hold = false;  // leave dials pending
  std::vector<kit::Completion<std::shared_ptr<RemoteTarget>>> pending;
  // The returned function captures `this`, so the Remotes must not move or die while a model uses
  // it. Each dial is recorded before its outcome is chosen, so held and failed ones count too, and
  // `hold` wins over `failure`.
  RemoteOpener opener() {
    return [this](kit::RemoteOptions options, kit::Completion<std::shared_ptr<RemoteTarget>> done) {
      dials.push_back(options);
      if (hold) return pending.push_back(std::move(done));
      if (failure) return done(std::unexpected(*failure));
      done(std::shared_ptr<RemoteTarget>(std::make_shared<Remote>(broken)));
    };
  }
};

// The model is given the settings, clock, opener, secrets and remotes, so it is declared after
// them: members are destroyed in reverse order, and the model goes first.
struct Fixture {
  kit::MemorySettingsStore settings;
  ManualClock clock;
  FakeOpener opener;
  MemorySecretStore secrets;
  Remotes remotes;
  std::unique_ptr<EngineModel> model;
  SavedConnection lab{QUuid::createUuid(), "Lab", "10.0.0.5", 8182, "ada", "default"};

  explicit Fixture(bool open = true) {
    // Set before the model exists, so that opening the engine leaves the server stopped until a
    // test starts it.
    settings.setValue("serveOnLaunch", false);
    model = std::make_unique<EngineModel>(settings, opener.opener(), clock, &secrets, remotes.opener());
    if (!open) return;
    bool opened = false;
    model->open("/data", true, [&] { opened = true; });
    // Opening finishes later, so the constructor waits for it. It uses EXPECT because gtest's
    // ASSERT macros return from the function and can't be used in a constructor.
    EXPECT_TRUE(waitUntil([&] { return opened; }));
  }
  void save(const SavedConnection& c, std::optional<QString> password) {
    bool done = false;
    // The result is ignored: `done` only says that saving has ended. Tests that care about a
    // failure look at the editor or the model.
    model->saveConnection(c, std::move(password), [&](auto) { done = true; });
    EXPECT_TRUE(waitUntil([&] { return done; }));
  }
  // Returns when the attempt has ended, whether it succeeded or not. Callers check remoteState()
  // for the outcome.
  void connect(const SavedConnection& c) {
    bool done = false;
    model->connectTo(c, [&] { done = true; });
    EXPECT_TRUE(waitUntil([&] { return done; }));
  }
};

TEST(ManagementRules, LoopbackHostsAreExactNamesInAnyCase) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true}, {"LOCALHOST", true}, {"127.0.0.1", true}, {"::1", true},       {"127.0.0.2", false},
      {"[::1]", false},    {"localhost ", false}, {"", false},      {"db.example", false},
  };
  for (const auto& [host, loopback] : cases) EXPECT_EQ(isLoopbackHost(host), loopback) << host;
}

TEST(ManagementRules, EditorRulesAsATable) {
  struct Case {
    const char* name;
    const char* host;
    quint16 port;
    bool canSave;
  };
  // Name and host must hold something besides spaces and tabs, and the port must not be 0. Thus "
  // \t" is no name, while "  Lab" is one despite its leading spaces.
  const Case cases[] = {
      {"Lab", "10.0.0.5", 8080, true}, {"", "10.0.0.5", 8080, false},   {" \t", "h", 8080, false},
      {"Lab", " ", 8080, false},       {"Lab", "h", 0, false},          {"  Lab", "h", 1, true},
      {"\n", "h", 65535, true},  // line breaks are not trimmed
  };
  for (const auto& c : cases) {
    SavedConnection d = newConnection();
    d.name = c.name;
    d.host = c.host;
    d.port = c.port;
    EXPECT_EQ(canSaveConnection(d), c.canSave) << c.name << "|" << c.host << "|" << c.port;
  }
  const auto fresh = newConnection();
  EXPECT_EQ(fresh.port, 8080);
  EXPECT_EQ(fresh.authDatabase, "default");
  EXPECT_FALSE(fresh.unencrypted);
}

TEST(ManagementRules, PickerChoicesAndSettling) {
  struct Case {
    QString bound;
    QStringList list;
    QStringList choices;
    std::optional<QString> settled;
  };
  // The bound name goes first unless it is empty or already listed. Settling gives nothing when
  // the bound name is listed or the list is empty; otherwise it gives "default" if listed, else
  // the first entry. So "x" with b, a settles on "b", in list order and not by alphabet. Case
  // counts: "Default" is not "default".
  const Case cases[] = {
      {"x", {"a", "default", "b"}, {"x", "a", "default", "b"}, "default"},
      {"x", {"b", "a"}, {"x", "b", "a"}, "b"},
      {"x", {}, {"x"}, std::nullopt},
      {"", {}, {}, std::nullopt},
      {"", {"a"}, {"a"}, "a"},
      {"Default", {"default"}, {"Default", "default"}, "default"},
      {"a", {"a", "b"}, {"a", "b"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pickerChoices(c.bound, c.list), c.choices) << c.bound.toStdString();
    EXPECT_EQ(settledDatabase(c.bound, c.list), c.settled) << c.bound.toStdString();
  }
}

// The Databases list that lists nothing says why, and offers a new
// database only where one can be made.
TEST(ManagementRules, AnEmptyDatabasesListSaysWhyForAServerNotConnected) {
  Fixture f;
  f.save(f.lab, QString("pw"));
  EXPECT_EQ(emptyDatabaseList(*f.model), (EmptyListText{"No databases", "A database holds one graph.", true}));
  // Holding the dial keeps the model in its connecting state long enough to look at the text.
  f.remotes.hold = true;
  f.model->connectTo(f.lab);
  EXPECT_EQ(emptyDatabaseList(*f.model),
            (EmptyListText{"Connecting…", "The databases of Lab are listed once it is connected.", false}));
  ASSERT_TRUE(waitUntil([&] { return f.remotes.pending.size() == 1; }));
  // Completes the held dial with an error. The connection was never up, so the state becomes
  // failed, not lost.
  f.remotes.pending[0](std::unexpected(kit::Error::connectionFailed("ConnectionRefused")));
  ASSERT_TRUE(waitUntil([&] { return f.model->remoteState() == EngineModel::RemoteState::failed; }));
  EXPECT_EQ(emptyDatabaseList(*f.model),
            (EmptyListText{"Not connected",
                           "Lab is not connected, so its databases can't be listed. Retry, or choose another "
                           "connection.",
                           false}));
  f.remotes.hold = false;
  f.connect(f.lab);
  EXPECT_TRUE(emptyDatabaseList(*f.model).offersNew) << "connected";
  // The connected server sees this through its reference, so the next listing fails on a live
  // connection. That makes the state lost, with a text that differs from that of a failed dial.
  f.remotes.broken = kit::Error::connectionFailed("EndOfStream");
  bool listed = false;
  f.model->refreshDatabases([&] { listed = true; });
  ASSERT_TRUE(waitUntil([&] { return listed; }));
  ASSERT_EQ(f.model->remoteState(), EngineModel::RemoteState::lost);
  EXPECT_EQ(emptyDatabaseList(*f.model),
            (EmptyListText{"Connection lost", "Lab is not connected. Reconnect to list its databases.", false}));
}

TEST(ConnectionCard, StatusFollowsTheEngineTheServerAndTheRemote) {
  // The engine is left closed so the card can be seen before it opens.
  Fixture f(false);
  ConnectionCard card(*f.model);
  // The last field is true in the two waiting states of this test, Starting… and Connecting…, and
  // false in the settled ones.
  EXPECT_EQ(card.status(), (CardStatus{StatusTone::amber, "Starting…", true})) << "engine opening";
  bool opened = false;
  f.model->open("/data", true, [&] { opened = true; });
  ASSERT_TRUE(waitUntil([&] { return opened; }));
  EXPECT_EQ(card.status(), (CardStatus{StatusTone::secondary, "Server stopped", false}));
  bool started = false;
  f.model->startServer([&] { started = true; });
  ASSERT_TRUE(waitUntil([&] { return started; }));
  EXPECT_EQ(card.status(), (CardStatus{StatusTone::green, "Port 8080", false}));
  EXPECT_EQ(card.accessibleName(), "Connection: This Computer, Port 8080");

  f.save(f.lab, QString("pw"));
  f.remotes.hold = true;
  // The local server is still running here, yet the card turns from its port to the remote: once a
  // remote is chosen, its state is what counts.
  f.model->connectTo(f.lab);
  EXPECT_EQ(card.status(), (CardStatus{StatusTone::amber, "Connecting…", true}));
  EXPECT_EQ(card.nameText(), "Lab");
  ASSERT_TRUE(waitUntil([&] { return f.remotes.pending.size() == 1; }));
  f.remotes.pending[0](std::unexpected(kit::Error::connectionFailed("ConnectionRefused")));
  ASSERT_TRUE(waitUntil([&] { return f.model->remoteState() == EngineModel::RemoteState::failed; }));
  EXPECT_EQ(card.status(), (CardStatus{StatusTone::red, "Not connected", false}));

  f.remotes.hold = false;
  f.connect(f.lab);
  EXPECT_EQ(card.status(), (CardStatus{StatusTone::green, "10.0.0.5:8182", false}));
}

TEST(ConnectionCard, ListChecksTheTargetAndChoosingTheCurrentOneDoesNothing) {
  Fixture f;
  f.save(f.lab, QString("pw"));
  ConnectionCard card(*f.model);
  // Row 0 is this computer and the saved connections follow it, so Lab is row 1. In select(),
  // std::nullopt stands for this computer.
  EXPECT_EQ(card.checkedRow(), 0);
  card.select(std::nullopt);
  EXPECT_TRUE(f.remotes.dials.empty());
  card.select(f.lab.id);
  ASSERT_TRUE(waitUntil([&] { return f.model->remoteState() == EngineModel::RemoteState::connected; }));
  EXPECT_EQ(f.remotes.dials.size(), 1u);
  EXPECT_EQ(card.checkedRow(), 1);
  card.select(f.lab.id);
  EXPECT_EQ(f.remotes.dials.size(), 1u) << "the current target is not dialled again";
  card.select(std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return !f.model->remoteTarget(); }));
  EXPECT_EQ(card.checkedRow(), 0);
}

TEST(RemoteConnections, HostsBeyondThisMachineAreEncryptedUnlessTheUserChoseOtherwise) {
  auto options = EngineModel::remoteOptions({QUuid::createUuid(), "Lab", "10.0.0.5", 8182, "", ""}, std::nullopt);
  EXPECT_EQ(options.security, kit::RemoteSecurity::automatic);
  EXPECT_TRUE(kit::RemoteConnection::address(options).starts_with("wss://")) << "TLS with verification";
  SavedConnection plain{QUuid::createUuid(), "Lab", "10.0.0.5", 8182, "", ""};
  plain.unencrypted = true;
  options = EngineModel::remoteOptions(plain, std::nullopt);
  EXPECT_EQ(options.security, kit::RemoteSecurity::unencrypted);
  EXPECT_TRUE(kit::RemoteConnection::address(options).starts_with("tcp://"));
  options = EngineModel::remoteOptions({QUuid::createUuid(), "Here", "localhost", 8182, "", ""}, std::nullopt);
  EXPECT_TRUE(kit::RemoteConnection::address(options).starts_with("tcp://")) << "this machine";

  // The choice is remembered with the connection.
  kit::MemorySettingsStore settings;
  // Saved and loaded again through the same store, to show that the flag survives the round trip.
  SavedConnection::saveAll({plain}, settings);
  ASSERT_EQ(SavedConnection::loadAll(settings).size(), 1u);
  EXPECT_TRUE(SavedConnection::loadAll(settings)[0].unencrypted);
}

TEST(RemoteBanner, ConnectingFailedAndTheWarningOnlyForAnUnencryptedRemoteHost) {
  Fixture f;
  RemoteBanner banner(*f.model);
  EXPECT_EQ(banner.state().kind, BannerCase::none);

  f.save(f.lab, QString("pw"));
  f.remotes.hold = true;
  f.model->connectTo(f.lab);
  EXPECT_EQ(banner.state(), (BannerState{BannerCase::connecting, "Connecting to Lab…"}));
  ASSERT_TRUE(waitUntil([&] { return f.remotes.pending.size() == 1; }));
  f.remotes.pending[0](std::unexpected(kit::Error::connectionFailed("ConnectionRefused")));
  ASSERT_TRUE(waitUntil([&] { return banner.state().kind == BannerCase::failed; }));
  // The banner turns the bare ConnectionRefused into a sentence with the host and port that were
  // dialled.
  EXPECT_EQ(banner.text(), "Nothing is listening on 10.0.0.5:8182.");
  EXPECT_FALSE(banner.retryButton()->isHidden());

  f.remotes.hold = false;
  // Retry dials the same target again. With `hold` cleared, the dial now succeeds.
  banner.retryButton()->click();
  ASSERT_TRUE(waitUntil([&] { return f.model->remoteState() == EngineModel::RemoteState::connected; }));
  EXPECT_EQ(banner.state().kind, BannerCase::none) << "TLS: nothing to warn about";

  struct Case {
    const char* host;
    bool unencrypted;
    bool warns;
  };
  // A warning needs both an unencrypted connection and a host that isn't loopback. LOCALHOST is
  // unencrypted but stays quiet, [::1] warns because the bracketed form is not recognised, and
  // db.example is encrypted.
  const Case cases[] = {{"10.0.0.5", true, true},   {"LOCALHOST", true, false}, {"::1", true, false},
                        {"127.0.0.2", true, true},   {"[::1]", true, true},     {"db.example", false, false}};
  for (const auto& c : cases) {
    // The copy keeps Lab's id, so each row changes the one saved connection instead of adding
    // another.
    auto saved = f.lab;
    saved.host = c.host;
    saved.unencrypted = c.unencrypted;
    f.save(saved, QString("pw"));  // another server needs its password again
    f.connect(saved);
    EXPECT_EQ(banner.state().kind == BannerCase::unencrypted, c.warns) << c.host;
    if (c.warns) {
      EXPECT_EQ(banner.text(), "Lab isn't encrypted: the password and the data cross the network in clear text. Use "
                               "a trusted network.");
    }
  }
  banner.useLocalButton()->click();
  ASSERT_TRUE(waitUntil([&] { return !f.model->remoteTarget(); }));
  EXPECT_EQ(banner.state().kind, BannerCase::none);
}

TEST(ConnectionEditor, NewConnectionFormAndItsEnabledStates) {
  Fixture f;
  ManageConnectionsSheet sheet(*f.model);
  auto* editor = sheet.addConnection();
  EXPECT_EQ(editor->title(), "New Connection");
  EXPECT_EQ(editor->portField()->value(), 8080);
  EXPECT_EQ(editor->authField()->text(), "default");
  EXPECT_FALSE(editor->saveButton()->isEnabled());
  EXPECT_FALSE(editor->testButton()->isEnabled());
  EXPECT_TRUE(editor->deleteButton()->isHidden()) << "nothing to delete yet";
  EXPECT_TRUE(editor->passwordField()->isHidden()) << "no user, no password";
  editor->nameField()->setText("Office");
  editor->hostField()->setText("10.0.0.9");
  EXPECT_TRUE(editor->saveButton()->isEnabled());
  EXPECT_FALSE(editor->unencryptedBox()->isHidden()) << "offered for a host beyond this machine";
  EXPECT_TRUE(editor->noteLabel()->isHidden()) << "encrypted by default";
  editor->unencryptedBox()->setChecked(true);
  EXPECT_FALSE(editor->noteLabel()->isHidden());
  EXPECT_EQ(editor->noteLabel()->text(), "Not encrypted: the password and the data cross the network in clear text.");
  // The box is still checked from before, but a loopback host overrides it: the draft reports
  // false and the note goes. Mixed case shows that the host is matched in any case.
  editor->hostField()->setText("LocalHost");
  EXPECT_FALSE(editor->unencryptedBox()->isHidden()) << "kept in its row";
  EXPECT_FALSE(editor->unencryptedBox()->isEnabled()) << "no choice to make for this machine";
  EXPECT_TRUE(editor->noteLabel()->isHidden());
  EXPECT_FALSE(editor->draft().unencrypted) << "this machine needs no choice";
  // The field has to accept 0 for this to mean anything; a spin box with a minimum of 1 would
  // clamp the value and leave Save enabled.
  editor->portField()->setValue(0);
  EXPECT_FALSE(editor->saveButton()->isEnabled());
  EXPECT_FALSE(editor->testButton()->isEnabled());
  delete editor;
}

TEST(ConnectionEditor, StoredPasswordOnlyForTheUnchangedLoginAndNeverShown) {
  Fixture f;
  f.save(f.lab, QString("secret"));
  ManageConnectionsSheet sheet(*f.model);
  // Runs one connection test, checks that it dialled exactly once and returns the options of that
  // dial, so callers can see which password was sent.
  auto test = [&](ConnectionEditor* editor) {
    const auto before = f.remotes.dials.size();
    editor->test();
    EXPECT_TRUE(waitUntil([&] { return !editor->testing(); }));
    EXPECT_EQ(f.remotes.dials.size(), before + 1);
    return f.remotes.dials.back();
  };

  auto* editor = sheet.edit(f.lab);
  EXPECT_EQ(editor->title(), "Edit Connection");
  EXPECT_TRUE(editor->passwordField()->text().isEmpty()) << "never prefilled";
  EXPECT_EQ(editor->passwordField()->placeholderText(), "Leave empty to keep the saved one");
  // The field is empty and the login unchanged, so the stored password is used.
  EXPECT_EQ(test(editor).password, std::optional<std::string>("secret"));
  EXPECT_EQ(editor->resultLabel()->text(), "Connected.");
  EXPECT_FALSE(editor->resultLabel()->text().contains("secret"));

  struct Change {
    const char* what;
    std::function<void(ConnectionEditor*)> apply;
  };
  // Each change alone is enough to withhold the stored password, so it can't be sent to another
  // server, to another login or over a connection with other encryption. A typed password is sent
  // all the same.
  const Change changes[] = {
      {"host", [](auto* e) { e->hostField()->setText("10.0.0.6"); }},
      {"port", [](auto* e) { e->portField()->setValue(9000); }},
      {"user", [](auto* e) { e->userField()->setText("bob"); }},
      {"login database", [](auto* e) { e->authField()->setText("other"); }},
      {"encryption", [](auto* e) { e->unencryptedBox()->setChecked(true); }},
  };
  for (const auto& change : changes) {
    auto* changed = sheet.edit(f.lab);
    change.apply(changed);
    EXPECT_EQ(test(changed).password, std::nullopt) << "edited " << change.what;
    changed->passwordField()->setText("typed");
    EXPECT_EQ(test(changed).password, std::optional<std::string>("typed")) << "edited " << change.what;
    delete changed;
  }
  auto* renamed = sheet.edit(f.lab);
  renamed->nameField()->setText("Lab 2");
  EXPECT_EQ(test(renamed).password, std::optional<std::string>("secret")) << "a new name keeps the login";
  delete renamed;

  // From here the store can't be read. The first editor still has an empty field and an unchanged
  // login, so its test needs the stored password.
  f.secrets.failWith = "No secret service is running.";
  f.secrets.failKind = SecretError::Kind::unavailable;
  // One dial for the unchanged login, two for each of the five changes and one for the new name: 1
  // + 10 + 1 = 12.
  EXPECT_EQ(f.remotes.dials.size(), 12u);
  editor->test();
  ASSERT_TRUE(waitUntil([&] { return !editor->testing(); }));
  EXPECT_EQ(f.remotes.dials.size(), 12u) << "not dialled without the password";
  EXPECT_EQ(editor->resultLabel()->text(),
            "No secret service is running, so no password is kept for Lab. Type the password to test with it.");
  delete editor;
}

TEST(ConnectionEditor, FailuresOfTheSecretStoreAreShown) {
  Fixture f;
  f.save(f.lab, QString("pw"));
  // Set after the first save, so the connection itself exists and only later use of the store
  // fails.
  f.secrets.failWith = "No secret service is running.";
  f.secrets.failKind = SecretError::Kind::unavailable;
  ManageConnectionsSheet sheet(*f.model);
  // A QPointer becomes null when the editor is deleted, which is how the wait below sees that it
  // has closed.
  QPointer<ConnectionEditor> editor = sheet.edit(f.lab);
  editor->passwordField()->setText("new");
  // The connection and its password are kept separately: the first is saved, the second fails. The
  // editor stays open so that the user can decide about the password.
  editor->save();
  ASSERT_TRUE(waitUntil([&] { return !editor->resultLabel()->isHidden(); })) << "said in the editor, which stays";
  EXPECT_EQ(editor->resultLabel()->text(),
            "The connection is saved, but its password was not kept. No secret service is running, so no password "
            "is kept for Lab. Keep it for this session, or type it each time you connect.");
  EXPECT_EQ(editor->title(), "Edit Connection");
  editor->closeWithoutKeeping();
  ASSERT_TRUE(waitUntil([&] { return editor.isNull(); }));

  // Connecting: the store's failure, not a dial without the password.
  const auto dials = f.remotes.dials.size();
  // The password was not kept for the session either, so connecting has to ask the store. It fails
  // there, and the dial count stays the same.
  f.connect(f.lab);
  EXPECT_EQ(f.model->remoteState(), EngineModel::RemoteState::failed);
  EXPECT_EQ(f.model->remoteMessage(), "No secret service is running, so no password is kept for Lab.");
  EXPECT_EQ(f.remotes.dials.size(), dials);
}

TEST(ConnectionEditor, DeleteConfirmsWithTheTypedNameAndSaveKeepsTheListLive) {
  Fixture f;
  ManageConnectionsSheet sheet(*f.model);
  EXPECT_TRUE(sheet.rowTexts().isEmpty());
  f.save(f.lab, QString("pw"));
  // The sheet was made before the save, so the row shows that the list follows the model without
  // being reopened.
  EXPECT_EQ(sheet.rowTexts(), QStringList{"Lab\n10.0.0.5:8182 · ada"});
  auto* editor = sheet.edit(f.lab);
  editor->nameField()->setText("Renamed");
  QString asked;
  // Replaces the confirmation question, so the test can answer it and keep its title. The title
  // has the name typed in the editor, though the saved one is still Lab.
  editor->confirm = [&](const QString& title, const QString&) {
    asked = title;
    return false;
  };
  editor->requestDelete();
  EXPECT_EQ(asked, "Delete “Renamed”?");
  EXPECT_EQ(f.model->connections().size(), 1u) << "declined";
  editor->confirm = [](auto&, auto&) { return true; };
  editor->requestDelete();
  EXPECT_TRUE(f.model->connections().empty());
  EXPECT_TRUE(f.secrets.items.empty()) << "its password goes too";
}

TEST(DatabasePicker, OffersTheBoundNameAndSettlesOnAListedOne) {
  Fixture f;
  f.settings.setValue(DatabasePicker::kSettingKey, std::string("x"));
  f.opener.engine->adminAnswers["list_databases"] = std::optional<std::string>{"[]"};
  f.model->refreshDatabases();
  DatabasePicker picker(*f.model);
  // This computer's app-owned folder always lists "default".
  ASSERT_TRUE(waitUntil([&] { return picker.database() == "default"; }));
  EXPECT_EQ(picker.choices(), QStringList{"default"});

  // The picker follows the setting at once, but the database list changes only on a refresh. Until
  // then the choices are the new name and the old list.
  f.settings.setValue(DatabasePicker::kSettingKey, std::string("gone"));
  f.opener.engine->adminAnswers["list_databases"] = std::optional<std::string>{R"(["b","a"])"};
  EXPECT_EQ(picker.choices(), (QStringList{"gone", "default"})) << "the bound name is offered first";
  f.model->refreshDatabases();
  ASSERT_TRUE(waitUntil([&] { return picker.database() == "default"; }));
  // The engine answered b, a. The list comes out sorted and with "default" added, and the picker
  // settles on that rather than on "a".
  EXPECT_EQ(picker.choices(), (QStringList{"a", "b", "default"}));
  EXPECT_EQ(picker.currentText(), "default");
  picker.setDatabase("b");
  // A choice is written to the settings under the key that the picker reads, so the setting and
  // the shown text agree.
  EXPECT_EQ(f.settings.value(DatabasePicker::kSettingKey), std::optional<kit::SettingsValue>(std::string("b")));
  EXPECT_EQ(picker.currentText(), "b");
}

}  // namespace
}  // namespace ostrel::app
