// Saved connections, their passwords and the remote target, over fakes.
#include <gtest/gtest.h>

#include "app/models/engine_model.h"
#include "tests/app/app_test_support.h"

namespace ostrel::app {
namespace {

using testing::FakeOpener;
using testing::waitUntil;

// Records the options of every dial; completes each when told to.
struct FakeRemotes {
  // Shared pointers hold the dials, so a reference into one, such as the options a test keeps,
  // stays valid when a later connect grows the vector.
  struct Dial {
    kit::RemoteOptions options;
    // Nothing completes a dial by itself. Until a test calls this, the model stays between
    // dialling and connected, which is how the tests look at that state.
    kit::Completion<std::shared_ptr<RemoteTarget>> done;
  };
  // Answers inside the call, without an event loop. A query gives an empty list and an admin
  // command gives a list with the one name remote_db, which is why the model's database list
  // becomes exactly that after a connect.
  struct Remote final : RemoteTarget {
    void query(std::string, std::string, kit::Completion<std::string> done) override { done(std::string("[]")); }
    void adminCommand(std::string, nlohmann::json, kit::Completion<std::optional<std::string>> done) override {
      done(std::optional<std::string>{R"(["remote_db"])"});
    }
    // The flag is set before the completion runs, so code continuing from there already sees the
    // remote as closed. An empty function may be passed, and calling one would be undefined
    // behaviour, hence the test.
    void close(std::move_only_function<void()> done) override {
      closed = true;
      if (done) done();
    }
    bool closed = false;
  };
  std::vector<std::shared_ptr<Dial>> dials;
  // The returned function captures this object by pointer, so the object must outlive a model that
  // keeps the opener.
  RemoteOpener opener() {
    return [this](kit::RemoteOptions options, kit::Completion<std::shared_ptr<RemoteTarget>> done) {
      dials.push_back(std::make_shared<Dial>(Dial{std::move(options), std::move(done)}));
    };
  }
};

// Reads the raw setting past SavedConnection, so a test can check what is really written. A
// missing key gives an empty string; a setting of another type than data makes std::get throw.
std::string storedListText(const kit::SettingsStore& settings) {
  const auto value = settings.value("savedConnections");
  if (!value) return {};
  const auto& bytes = std::get<kit::SettingsData>(*value).bytes;
  return std::string(bytes.begin(), bytes.end());
}

// Members are destroyed in reverse order, so the model goes before the settings, clock, opener,
// secrets and remotes it was built over. Declaring one of those after the model would leave it
// with a dangling reference during its own destruction.
struct ConnectionFixture {
  kit::MemorySettingsStore settings;
  ManualClock clock;
  FakeOpener opener;
  MemorySecretStore secrets;
  FakeRemotes remotes;
  std::unique_ptr<EngineModel> model;
  SavedConnection saved{QUuid::createUuid(), "Lab", "10.0.0.5", 8182, "ada", "default"};

  // The setting has to be written before the model is built and opened, which is why the model is
  // a pointer filled in here. Waiting for the open means a test starts with the local engine at
  // /data already there.
  ConnectionFixture() {
    settings.setValue("serveOnLaunch", false);
    model = std::make_unique<EngineModel>(settings, opener.opener(), clock, &secrets, remotes.opener());
    bool opened = false;
    model->open("/data", true, [&] { opened = true; });
    EXPECT_TRUE(waitUntil([&] { return opened; }));
  }
  // Two optionals are nested: the outer one says whether the completion has run, the inner one is
  // the sentence of a failure, or nothing after a success. The return value is the inner one.
  std::optional<QString> save(const SavedConnection& c, std::optional<QString> password) {
    std::optional<std::optional<QString>> failure;
    model->saveConnection(c, std::move(password), [&](auto f) { failure = f; });
    EXPECT_TRUE(waitUntil([&] { return failure.has_value(); }));
    return *failure;
  }
  // Looks straight into the fake store instead of asking the model. The key is made from the
  // service and the account, and edited copies with the same id share that account, so asking with
  // the first version still finds what a later save left.
  std::optional<QString> storedPassword(const SavedConnection& c) {
    const auto it = secrets.items.find({SavedConnection::kPasswordService, c.account()});
    return it == secrets.items.end() ? std::nullopt : std::optional<QString>{it->second};
  }
};

TEST(SavedConnections, RoundTripAndAnyMalformedObjectDiscardsTheList) {
  kit::MemorySettingsStore settings;
  // The second entry covers the edges of what is valid: an IPv6 host, port 1, and an empty user
  // name and authentication database.
  const std::vector<SavedConnection> list = {{QUuid::createUuid(), "A", "db.example", 8182, "u", "default"},
                                             {QUuid::createUuid(), "B", "::1", 1, "", ""}};
  SavedConnection::saveAll(list, settings);
  EXPECT_EQ(SavedConnection::loadAll(settings), list);
  const std::string json = storedListText(settings);
  // The account that keys the password must be spelled in the list just as the id is. If the two
  // differed in case, an entry read back could not be matched with its password by text.
  EXPECT_NE(json.find(list[0].account().toStdString()), std::string::npos) << "upper-case id";

  // In turn: a missing authDatabase, a port above 65535, an id that is no UUID, and an object
  // where a list belongs.
  const char* bad[] = {
      R"([{"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","name":"a","host":"h","port":1,"username":""}])",
      R"([{"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","name":"a","host":"h","port":70000,"username":"","authDatabase":""}])",
      R"([{"id":"not-a-uuid","name":"a","host":"h","port":1,"username":"","authDatabase":""}])",
      R"({"id":1})",
  };
  for (const char* text : bad) {
    const std::string s(text);
    settings.setValue("savedConnections", kit::SettingsData{{s.begin(), s.end()}});
    EXPECT_TRUE(SavedConnection::loadAll(settings).empty()) << text;
  }
  settings.setValue("savedConnections", std::string("[]"));
  EXPECT_TRUE(SavedConnection::loadAll(settings).empty()) << "a text, not data";
}

// Where each password is: a record of yes or no per connection, which a
// malformed setting drops whole (nothing is then known, nothing is wrong).
TEST(SavedConnections, TheRecordOfWherePasswordsAreRoundTripsAndAMalformedOneSaysNothing) {
  kit::MemorySettingsStore settings;
  const std::map<QUuid, bool> record = {{QUuid::createUuid(), true}, {QUuid::createUuid(), false}};
  SavedConnection::savePasswordsInStore(record, settings);
  EXPECT_EQ(SavedConnection::loadPasswordsInStore(settings), record);

  // The first has a valid id with a text for its answer, the second a proper boolean under an
  // invalid id, the third a list instead of an object, and the last does not parse.
  const char* bad[] = {
      R"({"6F9619FF-8B86-D011-B42D-00C04FC964FF":"yes"})",
      R"({"not-a-uuid":true})",
      R"(["6F9619FF-8B86-D011-B42D-00C04FC964FF"])",
      "not json",
  };
  for (const char* text : bad) {
    const std::string s(text);
    settings.setValue("savedConnectionPasswordInStore", kit::SettingsData{{s.begin(), s.end()}});
    EXPECT_TRUE(SavedConnection::loadPasswordsInStore(settings).empty()) << text;
  }
}

// The five saves share one id, so they are edits of a single connection, and each step starts from
// what the one before left in the store.
TEST(EngineModelConnections, PasswordsAreKeptOnlyForTheExactSavedLogin) {
  ConnectionFixture f;
  EXPECT_EQ(f.save(f.saved, QString("pw")), std::nullopt);
  EXPECT_EQ(f.storedPassword(f.saved), QString("pw"));
  // The closing quotation mark is part of the search, so a JSON string ending in pw would be
  // found, while other text containing those letters does not matter.
  EXPECT_EQ(storedListText(f.settings).find("pw\""), std::string::npos) << "never in the JSON";

  auto renamed = f.saved;
  renamed.name = "Lab 2";
  // Passing no password means that none was typed, not that the stored one should go; whether it
  // stays depends on which fields changed.
  f.save(renamed, std::nullopt);
  EXPECT_EQ(f.storedPassword(f.saved), QString("pw")) << "a new name keeps the password";

  auto moved = renamed;
  moved.host = "10.0.0.6";
  f.save(moved, std::nullopt);
  EXPECT_EQ(f.storedPassword(f.saved), std::nullopt) << "an edited host needs the password again";

  auto anonymous = moved;
  anonymous.username.clear();
  f.save(anonymous, QString("ignored"));
  EXPECT_EQ(f.storedPassword(f.saved), std::nullopt) << "no password without a user";
  // Four saves so far under one id have replaced the entry rather than added three more.
  EXPECT_EQ(f.model->connections().size(), 1u);

  // What the save says is what every place says of the password now.
  f.secrets.failWith = "No secret service is running.";
  // From here the store fails. Its own text ends in a full stop, which must go before the rest of
  // the sentence is joined on, and passwordText has to repeat the same words as the save.
  f.secrets.failKind = SecretError::Kind::unavailable;
  EXPECT_EQ(f.save(moved, QString("pw2")), QString("No secret service is running, so no password is kept for Lab 2."));
  EXPECT_EQ(f.model->passwordText(moved), QString("No secret service is running, so no password is kept for Lab 2."));
}

// Saving says only what the store failed to do that matters: a removal for
// a connection that never had a password, or in a store that is not there
// (and so holds none), is no failure; a refused one leaves a stale password
// in the keyring and is said.
TEST(EngineModelConnections, ARemovalFailsOnlyWhereAPasswordCanBeLeft) {
  // The flag said tells whether the save must return a sentence; what names the case in a failed
  // check.
  struct Case {
    const char* what;
    bool savedBefore;
    SecretError::Kind kind;
    bool said;
  };
  const Case cases[] = {
      {"a new connection", false, SecretError::Kind::refused, false},
      {"no secret service", true, SecretError::Kind::unavailable, false},
      {"a keyring that refuses", true, SecretError::Kind::refused, true},
  };
  for (const auto& c : cases) {
    ConnectionFixture f;
    // Without a user name there is no password to keep, so the saves below can only lead to a
    // removal.
    f.saved.username.clear();
    // This must come before the store is told to fail, so that the first save goes through and the
    // second one is an edit of a known connection.
    if (c.savedBefore) f.save(f.saved, std::nullopt);
    f.secrets.failWith = "refused or missing";
    f.secrets.failKind = c.kind;
    auto moved = f.saved;
    moved.host = "10.0.0.9";
    EXPECT_EQ(f.save(moved, std::nullopt).has_value(), c.said) << c.what;
    // Holds for the refused removal too: the sentence reports the leftover, but the model does not
    // count it as this connection's password.
    EXPECT_EQ(f.model->passwordPlace(moved.id), EngineModel::PasswordPlace::nowhere) << c.what;
  }
}

TEST(EngineModelConnections, ConnectSendsTheStoredPasswordAndSwitchesTheConnection) {
  ConnectionFixture f;
  f.save(f.saved, QString("pw"));
  bool connected = false;
  f.model->connectTo(f.saved, [&] { connected = true; });
  // The dial need not have happened when connectTo returns, since the password is fetched from the
  // store first, so the test waits for it to be recorded.
  ASSERT_TRUE(waitUntil([&] { return f.remotes.dials.size() == 1; }));
  EXPECT_EQ(f.model->remoteState(), EngineModel::RemoteState::connecting);
  EXPECT_EQ(f.model->connection(), nullptr) << "no connection while connecting";
  const auto& options = f.remotes.dials[0]->options;
  EXPECT_EQ(options.host, "10.0.0.5");
  EXPECT_EQ(options.port, 8182);
  EXPECT_EQ(options.username, std::optional<std::string>("ada"));
  EXPECT_EQ(options.password, std::optional<std::string>("pw"));
  EXPECT_TRUE(f.model->databases().isEmpty());

  auto remote = std::make_shared<FakeRemotes::Remote>();
  // Answering the dial lets the model go on to list the databases through the remote's
  // adminCommand. The connected callback comes after that, so the list can be checked without
  // another wait.
  f.remotes.dials[0]->done(std::shared_ptr<RemoteTarget>(remote));
  ASSERT_TRUE(waitUntil([&] { return connected; }));
  EXPECT_EQ(f.model->remoteState(), EngineModel::RemoteState::connected);
  EXPECT_EQ(f.model->databases(), QStringList{"remote_db"});
  EXPECT_EQ(f.model->targetName(), "Lab");
  EXPECT_FALSE(f.model->offersFileTransfer());
  std::optional<kit::Result<void>> exported;
  f.model->exportDatabase("remote_db", "/tmp/x.ndjson", [&](auto r) { exported = r; });
  // No wait here: the export is refused before exportDatabase returns, with an error and not with
  // silence.
  ASSERT_TRUE(exported.has_value());
  ASSERT_FALSE(exported->has_value());
  EXPECT_EQ(exported->error().kind(), kit::Error::Kind::adminFailed);
  EXPECT_TRUE(f.opener.engine->calls.back().find("export") == std::string::npos) << "nothing reaches an engine";

  bool deleted = false;
  // Deleting the connection in use must also leave it. By the time the callback runs, the remote
  // is closed, the local engine's databases are listed again, and both the password and the list
  // entry are gone.
  f.model->deleteConnection(f.saved, [&] { deleted = true; });
  ASSERT_TRUE(waitUntil([&] { return deleted; }));
  EXPECT_TRUE(remote->closed);
  EXPECT_FALSE(f.model->remoteTarget().has_value());
  EXPECT_TRUE(f.model->offersFileTransfer());
  EXPECT_TRUE(f.model->databases().contains("default"));
  EXPECT_EQ(f.storedPassword(f.saved), std::nullopt);
  EXPECT_TRUE(f.model->connections().empty());
}

TEST(EngineModelConnections, AStaleConnectIsClosedAndDiscarded) {
  ConnectionFixture f;
  // Same host and port as the first, but its own id and no user name, so the two dials can be told
  // apart by their credentials.
  auto other = f.saved;
  other.id = QUuid::createUuid();
  other.username.clear();
  f.save(f.saved, QString("pw"));
  f.save(other, std::nullopt);
  f.model->connectTo(f.saved);
  ASSERT_TRUE(waitUntil([&] { return f.remotes.dials.size() == 1; }));
  bool second = false;
  // Replaces the connect still under way. The first dial is not cancelled, so its answer can
  // arrive later and must be recognised as outdated.
  f.model->connectTo(other, [&] { second = true; });
  ASSERT_TRUE(waitUntil([&] { return f.remotes.dials.size() == 2; }));
  EXPECT_FALSE(f.remotes.dials[1]->options.username.has_value());
  EXPECT_FALSE(f.remotes.dials[1]->options.password.has_value());

  auto late = std::make_shared<FakeRemotes::Remote>();
  f.remotes.dials[0]->done(std::shared_ptr<RemoteTarget>(late));  // the first answers last
  ASSERT_TRUE(waitUntil([&] { return late->closed; }));
  // The late remote was closed and not adopted. The model still waits for the second dial, so it
  // has a target but no connection.
  EXPECT_EQ(f.model->connection(), nullptr);
  EXPECT_EQ(f.model->remoteTarget(), other.id);

  f.remotes.dials[1]->done(std::unexpected(kit::Error::connectionFailed("ConnectionRefused")));
  // The callback of connectTo runs after a failure as well, so a caller has to look at remoteState
  // to learn how it ended.
  ASSERT_TRUE(waitUntil([&] { return second; }));
  EXPECT_EQ(f.model->remoteState(), EngineModel::RemoteState::failed);
  EXPECT_EQ(f.model->remoteMessage(), "Nothing is listening on 10.0.0.5:8182.");
}

TEST(EngineModelConnections, FailureSentences) {
  struct Case {
    const char* reason;
    const char* text;
  };
  // A reason without a sentence of its own is shown in brackets, as with Weird; an empty reason
  // leaves the brackets out. The reason about a wrong server already contains the address, yet the
  // sentence must name it once.
  const Case cases[] = {
      {"ConnectionRefused", "Nothing is listening on h:9."},
      {"AuthenticationFailed", "The server refused that user name or password."},
      {"EndOfStream", "The server stopped answering."},
      {"UnknownHostName", "Couldn't find the host h."},
      {"h:9 is not an OstrelDB server (it did not answer like one)",
       "h:9 isn't an OstrelDB server: something is listening there, but it didn't answer like one."},
      {"Weird", "Couldn't connect to h:9 (Weird)."},
      {"", "Couldn't connect to h:9."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EngineModel::connectionFailureMessage(c.reason, "h", 9).toStdString(), c.text) << c.reason;
}

// A dial that went out with TLS and met a server without it says so, and
// what to do; other failures, and dials without TLS, say only what happened.
TEST(EngineModelConnections, ADialOverTlsToAServerWithoutItSaysWhatToDo) {
  struct Case {
    const char* reason;
    const char* host;
    bool unencrypted;
    bool advised;
  };
  const Case cases[] = {
      {"TlsHandshakeFailed", "10.0.0.5", false, true},
      {"EndOfStream", "office.lan", false, true},
      {"10.0.0.5:9 is not an OstrelDB server (it did not answer like one)", "10.0.0.5", false, true},
      {"TlsHandshakeFailed", "10.0.0.5", true, false},
      {"EndOfStream", "127.0.0.1", false, false},
      {"ConnectionRefused", "10.0.0.5", false, false},
      {"AuthenticationFailed", "10.0.0.5", false, false},
  };
  for (const auto& c : cases) {
    SavedConnection saved{QUuid::createUuid(), "Lab", c.host, 9, {}, "default"};
    saved.unencrypted = c.unencrypted;
    const QString said = EngineModel::dialFailureMessage(c.reason, saved);
    EXPECT_EQ(said.contains("“Connect without encryption”"), c.advised) << c.reason << " " << c.host;
    if (!c.advised) {
      // Without advice the text must equal the plain sentence exactly, so the two functions cannot
      // drift apart.
      EXPECT_EQ(said, EngineModel::connectionFailureMessage(c.reason, c.host, 9));
    }
  }
}

// Collects the log lines written while it lives.
struct LogCapture {
  // Static because Qt takes a plain function pointer as its handler, so the lambda can capture
  // nothing. Two captures alive at once would share these lines, and the later one would clear
  // them.
  static inline QStringList lines;
  QtMessageHandler previous;
  LogCapture() {
    lines.clear();
    previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) { lines << text; });
  }
  // Puts back the handler that was there before; otherwise later tests would go on writing into
  // the list.
  ~LogCapture() { qInstallMessageHandler(previous); }
};

TEST(EngineModelConnections, ARemoteTargetHasNoDocumentsNoRenameAndItsOwnSlots) {
  ConnectionFixture f;
  f.save(f.saved, QString("pw"));
  // Taken while the local engine is the target, for comparison with the remote's slots at the end.
  const auto localSlots = f.model->assignLabelSlots({"b"}, "default");
  bool connected = false;
  f.model->connectTo(f.saved, [&] { connected = true; });
  ASSERT_TRUE(waitUntil([&] { return f.remotes.dials.size() == 1; }));
  {
    LogCapture log;
    std::optional<std::optional<std::string>> answer;
    // The dial is still unanswered, so the model must complete at once with nothing instead of
    // asking the local engine, whose answer would be about other data.
    f.model->answer("probe", "g.V().count()", "default", [&](auto a) { answer = a; });
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->has_value());
    EXPECT_TRUE(log.lines.isEmpty()) << "no connection: nothing is logged";
    f.model->refreshDatabases();
    EXPECT_TRUE(f.model->databases().isEmpty());
  }
  f.remotes.dials[0]->done(std::shared_ptr<RemoteTarget>(std::make_shared<FakeRemotes::Remote>()));
  ASSERT_TRUE(waitUntil([&] { return connected; }));
  EXPECT_EQ(f.model->databases(), QStringList{"remote_db"}) << "no \"default\" added for a server";

  // Cleared so that the check for no calls covers just the document, collection and rename
  // requests below.
  f.opener.engine->calls.clear();
  std::optional<kit::Result<std::string>> document;
  f.model->document(1, "remote_db", [&](auto r) { document = std::move(r); });
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(document->error().kind(), kit::Error::Kind::closed);
  std::optional<std::vector<kit::DocumentCollection>> collections;
  f.model->documentCollections("remote_db", [&](auto c) { collections = std::move(c); });
  ASSERT_TRUE(collections.has_value());
  EXPECT_TRUE(collections->empty());
  std::optional<EngineModel::RenameResult> renamed;
  f.model->renameDatabase("remote_db", "x", "/tmp/never.ndjson", [&](auto r) { renamed = std::move(r); });
  ASSERT_TRUE(renamed.has_value());
  // The rename error is a variant, and its second alternative carries the engine's error.
  EXPECT_EQ(std::get<1>(renamed->error()).kind(), kit::Error::Kind::closed);
  EXPECT_TRUE(f.opener.engine->calls.empty()) << "nothing reaches this computer's engine";

  // The label b already took slot 0 for a database of the same name on the local engine. With a
  // map shared between targets, a could not get 0 as well.
  EXPECT_EQ(f.model->assignLabelSlots({"a"}, "default").at("a"), 0) << "each target keeps its own slot map";
  EXPECT_EQ(localSlots.at("b"), 0);
}

TEST(EngineModelConnections, AFailedListingKeepsTheListAndSaysWhy) {
  ConnectionFixture f;
  const auto before = f.model->databases();
  ASSERT_FALSE(before.isEmpty());
  // Makes the next listing fail after the opening one succeeded, so there is an earlier list to
  // keep.
  f.opener.engine->adminAnswers["list_databases"] = std::unexpected(kit::Error::adminFailed("disk gone"));
  LogCapture log;
  bool done = false;
  f.model->refreshDatabases([&] { done = true; });
  // The completion also runs when the listing fails; without that, a caller waiting for the
  // refresh would hang.
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_EQ(f.model->databases(), before);
  ASSERT_FALSE(log.lines.isEmpty());
  EXPECT_TRUE(log.lines.back().startsWith("listing databases failed: ")) << log.lines.back().toStdString();
}

}  // namespace
}  // namespace ostrel::app
