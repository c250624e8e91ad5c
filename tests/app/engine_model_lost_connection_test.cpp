// A saved server's connection that breaks while in use, over fakes: which
// failures mean it broke, what the user is told, and how the next run dials
// the server again.
#include <gtest/gtest.h>

#include "app/models/engine_model.h"
#include "tests/app/app_test_support.h"

namespace ostrel::app {
namespace {

using testing::FakeOpener;
using testing::waitUntil;

// Servers whose queries fail with `failure` while it is set; every dial
// succeeds at once and is counted.
struct BreakingServers {
  struct Server final : RemoteTarget {
    Server(const std::optional<kit::Error>& failure, const bool& hold, std::vector<kit::Completion<std::string>>& held)
        : failure(failure), hold(hold), held(held) {}
    void query(std::string script, std::string, kit::Completion<std::string> done) override {
      if (hold) return held.push_back(std::move(done));
      if (failure) return done(std::unexpected(*failure));
      done(script == "g.V().count()" ? std::string("3") : std::string("[]"));
    }
    void adminCommand(std::string, nlohmann::json, kit::Completion<std::optional<std::string>> done) override {
      if (failure) return done(std::unexpected(*failure));
      done(std::optional<std::string>{R"(["remote_db"])"});
    }
    void close(std::move_only_function<void()> done) override {
      closed = true;
      if (done) done();
    }
    const std::optional<kit::Error>& failure;
    const bool& hold;
    std::vector<kit::Completion<std::string>>& held;
    bool closed = false;
  };
  std::optional<kit::Error> failure;
  std::optional<kit::Error> dialFailure;  // set: dials fail with it
  // While set, queries wait in `held` for the test to answer them.
  bool hold = false;
  std::vector<kit::Completion<std::string>> held;
  std::vector<std::shared_ptr<Server>> opened;
  int dials = 0;
  // While set, dials wait in `heldDials` until answered with answerDial().
  bool holdDials = false;
  std::vector<kit::Completion<std::shared_ptr<RemoteTarget>>> heldDials;
  RemoteOpener opener() {
    return [this](kit::RemoteOptions, kit::Completion<std::shared_ptr<RemoteTarget>> done) {
      ++dials;
      if (holdDials) return heldDials.push_back(std::move(done));
      answer(std::move(done));
    };
  }
  // Answers the held dial `index` as a dial now would be.
  void answerDial(std::size_t index) { answer(std::move(heldDials.at(index))); }

 private:
  void answer(kit::Completion<std::shared_ptr<RemoteTarget>> done) {
    if (dialFailure) return done(std::unexpected(*dialFailure));
    opened.push_back(std::make_shared<Server>(failure, hold, held));
    done(std::shared_ptr<RemoteTarget>(opened.back()));
  }
};

struct LostFixture {
  kit::MemorySettingsStore settings;
  ManualClock clock;
  FakeOpener opener;
  MemorySecretStore secrets;
  BreakingServers servers;
  std::unique_ptr<EngineModel> model;
  SavedConnection saved{QUuid::createUuid(), "Lab", "10.0.0.5", 8182, "", "default"};

  LostFixture() {
    settings.setValue("serveOnLaunch", false);
    model = std::make_unique<EngineModel>(settings, opener.opener(), clock, &secrets, servers.opener());
    bool opened = false;
    model->open("/data", true, [&] { opened = true; });
    EXPECT_TRUE(waitUntil([&] { return opened; }));
    model->saveConnection(saved, std::nullopt);
    bool connected = false;
    model->connectTo(saved, [&] { connected = true; });
    EXPECT_TRUE(waitUntil([&] { return connected; }));
  }
  QueryOutcome run(const QString& statement) {
    std::optional<QueryOutcome> outcome;
    model->run(statement, "remote_db", false, [&](QueryOutcome o) { outcome = std::move(o); });
    EXPECT_TRUE(waitUntil([&] { return outcome.has_value(); }));
    return outcome.value_or(QueryOutcome{});
  }
};

}  // namespace

TEST(EngineModelLostConnection, WhichFailuresMeanTheConnectionBroke) {
  struct Case {
    kit::Error error;
    bool broke;
    const char* said;  // the sentence when it broke
  };
  const Case cases[] = {
      {kit::Error::connectionFailed("EndOfStream"), true,
       "The server closed the connection (EndOfStream). Run the query again, or choose Reconnect, to connect to it "
       "again."},
      {kit::Error::connectionFailed("ReadFailed"), true,
       "The server closed the connection or stopped answering (ReadFailed). Run the query again, or choose "
       "Reconnect, to connect to it again."},
      {kit::Error::connectionFailed("WriteFailed"), true,
       "The connection to the server broke (WriteFailed). Run the query again, or choose Reconnect, to connect to "
       "it again."},
      {kit::Error::connectionFailed("TlsInternal"), true,
       "The connection to the server broke (TlsInternal). Run the query again, or choose Reconnect, to connect to "
       "it again."},
      // A reply the client could not read leaves the connection usable.
      {kit::Error::connectionFailed("UnknownTypeCode"), false, ""},
      {kit::Error::queryFailed("EndOfStream"), false, ""},
      {kit::Error::closed(), false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EngineModel::brokeConnection(c.error), c.broke) << c.error.describe();
    if (c.broke) {
      EXPECT_EQ(EngineModel::lostConnectionMessage(QString::fromStdString(c.error.text())).toStdString(), c.said);
    }
  }
}

// Said where the server's address is not known (Find, the databases'
// sheets): a sentence that names no address, never "the server:0".
TEST(EngineModelLostConnection, AServerFailureSaidWithoutItsAddress) {
  struct Case {
    kit::Error error;
    const char* said;
  };
  const Case cases[] = {
      {kit::Error::connectionFailed("EndOfStream"), "The server closed the connection (EndOfStream)."},
      {kit::Error::connectionFailed("ConnectionRefused"), "Couldn't connect to the server (ConnectionRefused)."},
      {kit::Error::connectionFailed("AuthenticationFailed"), "The server refused that user name or password."},
      {kit::Error::connectionFailed("UnknownHostName"), "Couldn't connect to the server (UnknownHostName)."},
  };
  for (const auto& c : cases) EXPECT_EQ(EngineModel::describeForUser(c.error).toStdString(), c.said);
}

TEST(EngineModelLostConnection, ABrokenConnectionIsLetGoAndTheNextRunDialsAgain) {
  LostFixture f;
  ASSERT_EQ(f.servers.opened.size(), 1u);
  f.servers.failure = kit::Error::connectionFailed("EndOfStream");
  const QueryOutcome failed = f.run("g.V().count()");
  ASSERT_FALSE(failed.result.has_value());
  EXPECT_EQ(failed.result.error(), kit::Error::connectionFailed("EndOfStream"));
  EXPECT_EQ(f.model->remoteState(), EngineModel::RemoteState::lost) << "told before the caller hears";
  EXPECT_EQ(f.model->remoteMessage().toStdString(),
            "The server closed the connection (EndOfStream). Run the query again, or choose Reconnect, to connect "
            "to it again.");
  EXPECT_EQ(f.model->connection(), nullptr);
  EXPECT_TRUE(f.servers.opened[0]->closed);
  EXPECT_EQ(f.model->remoteTarget(), f.saved.id) << "the target stays";
  EXPECT_EQ(f.model->databases(), QStringList{"remote_db"}) << "the list stays";

  // Still down: the run dials, the dial's connection breaks at its first
  // listing, and the run says it broke.
  const QueryOutcome stillDown = f.run("g.V().count()");
  ASSERT_EQ(f.servers.opened.size(), 2u) << "dialled again";
  ASSERT_FALSE(stillDown.result.has_value());
  EXPECT_EQ(stillDown.result.error(), kit::Error::connectionFailed("EndOfStream"));
  EXPECT_EQ(f.model->remoteState(), EngineModel::RemoteState::lost);

  // Nothing listens: the dial fails, and the run gives the dial's failure.
  ASSERT_TRUE(waitUntil([&] { return f.model->remoteState() != EngineModel::RemoteState::connecting; }));
  f.servers.dialFailure = kit::Error::connectionFailed("ConnectionRefused");
  const QueryOutcome refused = f.run("g.V().count()");
  ASSERT_FALSE(refused.result.has_value());
  EXPECT_EQ(refused.result.error(), kit::Error::connectionFailed("ConnectionRefused"));
  EXPECT_EQ(f.model->remoteState(), EngineModel::RemoteState::failed);
  EXPECT_EQ(f.model->remoteMessage(), "Nothing is listening on 10.0.0.5:8182.");

  // Back: the next run dials again and answers, and the sections read
  // again what they read before the loss.
  f.servers.dialFailure.reset();
  f.servers.failure.reset();
  const int dialled = f.servers.dials;
  const auto revision = f.model->dataRevision();
  const QueryOutcome answered = f.run("g.V().count()");
  EXPECT_EQ(f.servers.dials, dialled + 1);
  EXPECT_GT(f.model->dataRevision(), revision);
  ASSERT_TRUE(answered.result.has_value()) << answered.result.error().describe();
  EXPECT_EQ(*answered.result, "3");
  EXPECT_EQ(f.model->remoteState(), EngineModel::RemoteState::connected);
  EXPECT_EQ(answered.target, f.saved.id);
}

TEST(EngineModelLostConnection, RunsAskedForDuringOneReconnectShareItAndALateBreakIsIgnored) {
  LostFixture f;
  // Two queries wait on the first connection; the first of them finds it broken.
  f.servers.hold = true;
  std::vector<QueryOutcome> first;
  for (int i = 0; i < 2; ++i)
    f.model->run("g.V().count()", "remote_db", false, [&](QueryOutcome o) { first.push_back(std::move(o)); });
  ASSERT_EQ(f.servers.held.size(), 2u);
  auto late = std::move(f.servers.held[1]);
  f.servers.held[0](std::unexpected(kit::Error::connectionFailed("EndOfStream")));
  f.servers.held.clear();
  f.servers.hold = false;
  ASSERT_TRUE(waitUntil([&] { return first.size() == 1; }));
  ASSERT_EQ(f.model->remoteState(), EngineModel::RemoteState::lost);

  // Two runs asked for while lost share one dial.
  std::vector<QueryOutcome> outcomes;
  for (int i = 0; i < 2; ++i)
    f.model->run("g.V().count()", "remote_db", false, [&](QueryOutcome o) { outcomes.push_back(std::move(o)); });
  ASSERT_TRUE(waitUntil([&] { return outcomes.size() == 2; }));
  EXPECT_EQ(f.servers.opened.size(), 2u) << "one dial for both";
  for (const auto& outcome : outcomes) EXPECT_TRUE(outcome.result.has_value());

  // The first connection's other query fails after the new one is in use:
  // it leaves the new connection alone.
  late(std::unexpected(kit::Error::connectionFailed("EndOfStream")));
  ASSERT_TRUE(waitUntil([&] { return first.size() == 2; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(f.model->remoteState(), EngineModel::RemoteState::connected);
  EXPECT_NE(f.model->connection(), nullptr);

  // Going back to this computer while the server is lost needs no dial.
  f.servers.failure = kit::Error::connectionFailed("EndOfStream");
  f.run("g.V().count()");
  ASSERT_EQ(f.model->remoteState(), EngineModel::RemoteState::lost);
  bool back = false;
  f.model->useLocal([&] { back = true; });
  ASSERT_TRUE(waitUntil([&] { return back; }));
  EXPECT_EQ(f.servers.opened.size(), 2u);
  EXPECT_EQ(f.model->remoteState(), EngineModel::RemoteState::connected);
}

// A run asked for while a dial to its server goes waits for that dial, a
// connect as much as a reconnect; a dial left behind by a change of
// connection holds up no run of the connection chosen since.
TEST(EngineModelLostConnection, ARunWaitsForTheDialOfItsOwnConnectionOnly) {
  LostFixture f;
  f.servers.holdDials = true;
  bool connected = false;
  f.model->connectTo(f.saved, [&] { connected = true; });
  ASSERT_EQ(f.servers.heldDials.size(), 1u);
  std::optional<QueryOutcome> duringConnect;
  f.model->run("g.V().count()", "remote_db", false, [&](QueryOutcome o) { duringConnect = std::move(o); });
  QCoreApplication::processEvents();
  EXPECT_FALSE(duringConnect) << "waits for the connect";
  f.servers.answerDial(0);
  ASSERT_TRUE(waitUntil([&] { return duringConnect.has_value(); }));
  ASSERT_TRUE(duringConnect->result.has_value()) << duringConnect->result.error().describe();
  EXPECT_EQ(*duringConnect->result, "3");
  EXPECT_TRUE(connected);

  // Lost; a reconnect dials and stays unanswered while the user goes to
  // this computer and back, and that connection is lost in turn.
  f.servers.failure = kit::Error::connectionFailed("EndOfStream");
  f.servers.holdDials = false;
  f.run("g.V().count()");
  ASSERT_EQ(f.model->remoteState(), EngineModel::RemoteState::lost);
  f.servers.holdDials = true;
  f.model->reconnect();
  ASSERT_EQ(f.servers.heldDials.size(), 2u);
  bool back = false;
  f.model->useLocal([&] { back = true; });
  ASSERT_TRUE(waitUntil([&] { return back; }));
  f.servers.holdDials = false;
  f.model->connectTo(f.saved);
  ASSERT_TRUE(waitUntil([&] { return f.model->remoteState() == EngineModel::RemoteState::lost; }))
      << "its first listing broke";
  // The server is back: the next run dials at once, not after the
  // forgotten dial.
  f.servers.failure.reset();
  const int dialled = f.servers.dials;
  const QueryOutcome answered = f.run("g.V().count()");
  EXPECT_EQ(f.servers.dials, dialled + 1);
  ASSERT_TRUE(answered.result.has_value()) << answered.result.error().describe();
  EXPECT_EQ(f.model->remoteState(), EngineModel::RemoteState::connected);

  // The forgotten dial answers late: its connection is closed unused.
  f.servers.answerDial(1);
  QCoreApplication::processEvents();
  ASSERT_FALSE(f.servers.opened.empty());
  EXPECT_TRUE(f.servers.opened.back()->closed);
  EXPECT_EQ(f.model->remoteState(), EngineModel::RemoteState::connected);
}

}  // namespace ostrel::app
