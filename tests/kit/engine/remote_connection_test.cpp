// The remote connection: against our own server on loopback (tcp, and wss
// through a TLS front with a certificate made at run time), against peers
// that do not answer, and over the recording stub for the races.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include "kit/engine/engine.h"
#include "kit/engine/remote_connection.h"
#include "kit/engine/wait.h"
#include "tests/kit/engine/kit_test_support.h"
#include "tests/kit/engine/loopback_peers.h"
#include "tests/kit/engine/stub_api.h"
#include "tests/support/test_certificates.h"

namespace ostrel::kit {
namespace {

using namespace std::chrono_literals;
using Connection = std::shared_ptr<RemoteConnection>;

// Opens, uses and closes RemoteConnection objects and checks both the results and the order of
// client calls underneath. The helpers turn callback methods into blocking ones through waitFor,
// so a test reads as a plain sequence; openRemote runs on the real client unless it is given
// another function table. Server tests start an engine of their own and dial its port. Stub tests
// share one process-wide Stub, so they reset it before opening and read its log once the close is
// in it. An opened connection has to be closed before its last reference goes, which the death
// test at the end pins down.
Result<Connection> openRemote(RemoteOptions options, const EngineApi& api = EngineApi::real()) {
  return waitFor<Connection>([&](auto done) { RemoteConnection::open(options, std::move(done), api); });
}

// Returns only after close has called back, which lets stub tests read the log straight afterwards
// and find remote_close in it. A null connection is skipped.
void closeRemote(const Connection& connection) {
  if (connection) waitForDone([&](auto done) { connection->close(std::move(done)); });
}

// Runs against the database "main" and returns the answer or the error as one Result, so a test
// can compare either with a single EXPECT_EQ.
Result<std::string> remoteQuery(RemoteConnection& connection, std::string script) {
  return waitFor<std::string>([&](auto done) { connection.query(script, "main", std::move(done)); });
}

// The text expected when a peer was dialled but did not prove to be our server, whether it
// answered wrongly or ran out of time. A reason from the client itself, such as ConnectionRefused,
// is passed on as it is and does not use this text.
std::string refusal(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port) + " is not an OstrelDB server (it did not answer like one)";
}

TEST(RemoteAddress, LoopbackDialsTcpOthersTlsUnlessMarked) {
  struct Case { std::string host; RemoteSecurity security; std::string address; };
  const Case cases[] = {
      {"127.0.0.1", RemoteSecurity::automatic, "tcp://127.0.0.1:8182"},
      {"::1", RemoteSecurity::automatic, "tcp://::1:8182"},
      {"localhost", RemoteSecurity::automatic, "tcp://localhost:8182"},
      {"127.8.9.10", RemoteSecurity::automatic, "tcp://127.8.9.10:8182"},
      {"10.0.0.5", RemoteSecurity::automatic, "wss://10.0.0.5:8182/gremlin"},
      {"fe80::1", RemoteSecurity::automatic, "wss://[fe80::1]:8182/gremlin"},
      {"::ffff:10.0.0.5", RemoteSecurity::automatic, "wss://[::ffff:10.0.0.5]:8182/gremlin"},
      {"10.0.0.5", RemoteSecurity::unencrypted, "tcp://10.0.0.5:8182"},
      {"127.0.0.1", RemoteSecurity::tls, "wss://127.0.0.1:8182/gremlin"},
  };
  for (const auto& c : cases) {
    RemoteOptions options;
    options.host = c.host;
    options.port = 8182;
    options.security = c.security;
    EXPECT_EQ(RemoteConnection::address(options), c.address) << c.host;
  }
}

// Gives each test a fresh engine in its own directory, served on loopback, so the counts in the
// tests start from an empty "main".
class RemoteServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = waitFor<std::shared_ptr<Engine>>(
        [&](auto done) { Engine::open(dir_ / "server", 64ull << 20, std::move(done)); });
    // A failed assertion here ends SetUp and skips the test body, but TearDown still runs; that is
    // why it checks engine_ for null.
    ASSERT_TRUE(opened);
    engine_ = *opened;
    // A port that was free a moment ago; the listener goes before the start.
    const int probe = test::listenOnLoopback(port_);
    ::close(probe);
    auto served = waitFor<void>([&](auto done) { engine_->serve(port_, "127.0.0.1", "main", std::move(done)); });
    ASSERT_TRUE(served) << served.error().describe();
  }
  void TearDown() override {
    if (engine_) waitForDone([&](auto done) { engine_->close(std::move(done)); });
  }
  // The port is a parameter because the TLS test dials the front and not the engine. Ten seconds
  // is far above the 50 and 200 ms used where the time limit is meant to strike.
  RemoteOptions options(std::uint16_t port) const {
    RemoteOptions options;
    options.host = "127.0.0.1";
    options.port = port;
    options.handshakeTimeout = 10s;
    return options;
  }

  // Declared before engine_ and so destroyed after it: the directory outlasts the engine that
  // keeps its files there.
  test::TempDir dir_;
  std::shared_ptr<Engine> engine_;
  std::uint16_t port_ = 0;
};

TEST_F(RemoteServerTest, TcpOnLoopbackQueriesAndAdministers) {
  auto opened = openRemote(options(port_));
  ASSERT_TRUE(opened) << opened.error().describe();
  Connection remote = *opened;
  // Security was left on automatic, and a loopback host then means plain tcp.
  EXPECT_FALSE(remote->encrypted());
  EXPECT_EQ(remote->host(), "127.0.0.1");
  EXPECT_EQ(remote->port(), port_);
  // A count arrives as a bare number, "1", while label() in the next query arrives as a JSON
  // array. The vertex added here is the one that query sees.
  EXPECT_EQ(remoteQuery(*remote, "g.addV('person').count()"), Result<std::string>("1"));
  EXPECT_EQ(remoteQuery(*remote, "g.V().label()"), Result<std::string>(R"(["person"])"));
  // A script the server rejects is a failed query, not a failed connection: the calls below go on
  // over the same connection.
  EXPECT_EQ(remoteQuery(*remote, "g.V("), Result<std::string>(std::unexpected(Error::queryFailed("UnexpectedToken"))));
  EXPECT_TRUE(waitFor<void>([&](auto done) { remote->createDatabase("sales", std::move(done)); }));
  auto names = waitFor<std::vector<std::string>>([&](auto done) { remote->databases(std::move(done)); });
  ASSERT_TRUE(names) << names.error().describe();
  EXPECT_NE(std::find(names->begin(), names->end(), "sales"), names->end());
  EXPECT_TRUE(std::is_sorted(names->begin(), names->end()));

  // Export and import would name a file on the server's machine.
  const std::string file = dir_ / "export.ndjson";
  auto exported = waitFor<void>([&](auto done) { remote->exportDatabase("main", file, std::move(done)); });
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().kind(), Error::Kind::adminFailed);
  auto imported = waitFor<void>([&](auto done) { remote->importDatabase("main", file, std::move(done)); });
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().kind(), Error::Kind::adminFailed);
  // The server runs on this same machine, so an export that had gone through would have left the
  // file here.
  EXPECT_FALSE(std::filesystem::exists(file));

  closeRemote(remote);
  // The object is still alive through the test's reference. Calls after close must complete with
  // the closed error and not hang.
  EXPECT_EQ(remoteQuery(*remote, "g.V().count()"), Result<std::string>(std::unexpected(Error::closed())));
  EXPECT_EQ(waitFor<std::vector<std::string>>([&](auto done) { remote->databases(std::move(done)); }),
            Result<std::vector<std::string>>(std::unexpected(Error::closed())));
  closeRemote(remote);  // a second close completes at once
}

TEST_F(RemoteServerTest, WssWithATestCertificateVerifiesTheServer) {
  // Both sets are made under the name "server", so each gets a directory of its own.
  std::filesystem::create_directories(dir_ / "tls");
  std::filesystem::create_directories(dir_ / "other");
  auto files = ostrel::test::makeTestCertificates(dir_ / "tls", "server", {"IP:127.0.0.1"});
  // Same name and same address as the real set. Only the signing CA differs, so the refusal below
  // can come from nothing but trust.
  auto strangers = ostrel::test::makeTestCertificates(dir_ / "other", "server", {"IP:127.0.0.1"});
  ASSERT_TRUE(files && strangers);
  test::TlsFront front(files->certificate, files->privateKey, port_);
  ASSERT_TRUE(front.ok());
  // Dials the front, which passes the traffic on to port_. TLS has to be asked for, since
  // automatic would choose tcp for 127.0.0.1.
  auto secure = options(front.port());
  secure.security = RemoteSecurity::tls;
  {
    // A certificate signed by a CA the client does not trust.
    ostrel::test::TrustedCertificateFile trusted(strangers->caCertificate);
    auto refused = openRemote(secure);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Error::Kind::connectionFailed);
    // Looks only for the word "Certificate", so the client may word the rest of its reason as it
    // likes.
    EXPECT_NE(refused.error().text().find("Certificate"), std::string::npos) << refused.error().text();
  }
  // The block above has ended, so trust in the other CA is gone before this one is set. It stays
  // in force until the test ends.
  ostrel::test::TrustedCertificateFile trusted(files->caCertificate);
  auto opened = openRemote(secure);
  ASSERT_TRUE(opened) << opened.error().describe();
  Connection remote = *opened;
  EXPECT_TRUE(remote->encrypted());
  EXPECT_EQ(remoteQuery(*remote, "g.inject(7)"), Result<std::string>("[7]"));
  EXPECT_EQ(remoteQuery(*remote, "g.V().count()"), Result<std::string>("0"));
  closeRemote(remote);
}

TEST(RemoteConnection, NothingListeningFailsWithTheClientsReason) {
  std::uint16_t port = 0;
  ::close(test::listenOnLoopback(port));
  RemoteOptions options;
  options.host = "127.0.0.1";
  options.port = port;
  // A closed port refuses at once, so the client's own reason comes through and not the text from
  // refusal().
  EXPECT_EQ(openRemote(options), Result<Connection>(std::unexpected(Error::connectionFailed("ConnectionRefused"))));
}

TEST(RemoteConnection, APeerThatNeverAnswersLosesTheRaceWithTheTimeLimit) {
  test::SilentListener silent;
  RemoteOptions options;
  options.host = "127.0.0.1";
  options.port = silent.port();
  // Short, because the test always waits it out: the listener sends nothing that could end the
  // attempt sooner.
  options.handshakeTimeout = 200ms;
  EXPECT_EQ(openRemote(options), Result<Connection>(std::unexpected(Error::connectionFailed(refusal(silent.port())))));
}

class RemoteStubTest : public ::testing::Test {
 protected:
  // The stub outlives the test, so a hold left by a test that failed early would keep the remote
  // thread blocked. Releasing when nothing is held does no harm.
  void TearDown() override { test::Stub::instance().release(); }
  static RemoteOptions options() {
    RemoteOptions options;
    options.host = "127.0.0.1";
    options.port = 8182;
    options.handshakeTimeout = 10s;
    return options;
  }
};

TEST_F(RemoteStubTest, AbsentCredentialsAreNullPointersAndCallsRunOnTheRemoteThread) {
  test::Stub::instance().reset();
  auto opened = openRemote(options(), test::Stub::api());
  ASSERT_TRUE(opened);
  Connection remote = *opened;
  EXPECT_EQ(remoteQuery(*remote, "g.V()"), Result<std::string>("[1]"));
  closeRemote(remote);
  const auto calls = test::Stub::instance().calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0].function, "remote_open");
  // A missing user and password must reach the client as null pointers, logged as "(null)", while
  // the database goes as an empty string.
  EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"tcp://127.0.0.1:8182", "(null)", "(null)", ""}));
  // The client keeps its error text per thread, so a call made elsewhere could not have its reason
  // read back.
  for (const auto& call : calls) EXPECT_EQ(call.thread, calls[0].thread) << call.function;
  // The first remote_admin is the probe that open makes before it hands out the connection. Each
  // answer is freed before the next call starts.
  EXPECT_EQ(test::Stub::instance().functions(),
            (std::vector<std::string>{"remote_open", "remote_admin", "free", "remote_query", "free", "remote_close"}));

  // Empties the log, so calls()[0] below is the second open.
  test::Stub::instance().reset();
  auto withLogin = options();
  withLogin.username = "ada";
  withLogin.password = "pa55word";
  withLogin.authDatabase = "main";
  opened = openRemote(withLogin, test::Stub::api());
  ASSERT_TRUE(opened);
  closeRemote(*opened);
  EXPECT_EQ(test::Stub::instance().calls()[0].arguments,
            (std::vector<std::string>{"tcp://127.0.0.1:8182", "ada", "pa55word", "main"}));
}

TEST_F(RemoteStubTest, FailedCallsCarryTheClientsReasonReadOnTheRemoteThread) {
  test::StubScript script;
  script.remoteOpenFails = true;
  script.remoteOpenError = "AuthenticationFailed";
  test::Stub::instance().reset(script);
  auto withLogin = options();
  withLogin.username = "ada";
  withLogin.password = "pa55word";
  auto refused = openRemote(withLogin, test::Stub::api());
  EXPECT_EQ(refused, Result<Connection>(std::unexpected(Error::connectionFailed("AuthenticationFailed"))));
  // The description may reach a log or the screen, so the password must not appear in it.
  EXPECT_EQ(refused.error().describe().find("pa55word"), std::string::npos);

  script = {};
  test::Stub::instance().reset(script);
  auto opened = openRemote(options(), test::Stub::api());
  ASSERT_TRUE(opened);
  // The failures are scripted only now because open needs a good answer to its probe. The reset
  // also empties the log, which makes calls[0] the failing query.
  script.remoteAnswer = std::nullopt;
  script.remoteAdminAnswer = std::nullopt;
  test::Stub::instance().reset(script);
  EXPECT_EQ(remoteQuery(**opened, "g.V()"), Result<std::string>(std::unexpected(Error::connectionFailed("ReadFailed"))));
  EXPECT_EQ(waitFor<void>([&](auto done) { (*opened)->createDatabase("x", std::move(done)); }),
            Result<void>(std::unexpected(Error::connectionFailed("ReadFailed"))));
  closeRemote(*opened);
  const auto calls = test::Stub::instance().calls();
  ASSERT_GE(calls.size(), 2u);
  // A null answer has nothing to free, so the reason is read directly after the failed call, on
  // the same thread.
  EXPECT_EQ(calls[1].function, "remote_error");
  EXPECT_EQ(calls[1].thread, calls[0].thread);
}

TEST_F(RemoteStubTest, AHandleThatArrivesAfterTheTimeLimitIsClosedUnused) {
  test::Stub::instance().reset();
  // Has to follow reset, which drops any hold. The open call then blocks past the 50 ms limit, and
  // the caller gets its error while the handle is still on its way.
  test::Stub::instance().hold("remote_open");
  auto late = options();
  late.handshakeTimeout = 50ms;
  EXPECT_EQ(openRemote(late, test::Stub::api()),
            Result<Connection>(std::unexpected(Error::connectionFailed(refusal(8182)))));
  test::Stub::instance().release();
  // The close happens on the remote thread after the caller already has its error, so the log is
  // waited for and not read at once. No remote_admin may appear: the late handle is not probed.
  test::Stub::instance().waitForCalls("remote_close", 1);
  EXPECT_EQ(test::Stub::instance().functions(), (std::vector<std::string>{"remote_open", "remote_close"}));
}

TEST_F(RemoteStubTest, TheServerMustAnswerListDatabasesInTheProductsFormat) {
  struct Case { std::string reply; bool accepted; };
  // An error status passes too: a server that denies the listing has still answered in the right
  // format. Text that is not such a reply is turned away.
  const Case cases[] = {
      {R"({"status":"ok","result":["main"]})", true},
      {R"({"status":"error","message":"Not allowed"})", true},
      {"HTTP/1.1 400 Bad Request", false},
  };
  for (const auto& c : cases) {
    test::StubScript script;
    script.remoteAdminAnswer = c.reply;
    test::Stub::instance().reset(script);
    auto opened = openRemote(options(), test::Stub::api());
    if (c.accepted) {
      ASSERT_TRUE(opened) << c.reply;
      closeRemote(*opened);
    } else {
      EXPECT_EQ(opened, Result<Connection>(std::unexpected(Error::connectionFailed(refusal(8182))))) << c.reply;
      // The connection had opened before its reply was rejected, so its handle must still be
      // closed, possibly after the error was delivered.
      test::Stub::instance().waitForCalls("remote_close", 1);
    }
  }
}

TEST_F(RemoteStubTest, AProbeThatDoesNotFinishInTimeFailsAndTheConnectionIsClosed) {
  test::Stub::instance().reset();
  // Here the handle arrives in time and the probe is what hangs. The stub logs a call before it
  // blocks, so remote_admin is in the log throughout.
  test::Stub::instance().hold("remote_admin");
  auto slow = options();
  slow.handshakeTimeout = 50ms;
  EXPECT_EQ(openRemote(slow, test::Stub::api()),
            Result<Connection>(std::unexpected(Error::connectionFailed(refusal(8182)))));
  test::Stub::instance().release();
  test::Stub::instance().waitForCalls("remote_close", 1);
  // The answer that comes too late is still freed, and before the connection is closed.
  EXPECT_EQ(test::Stub::instance().functions(),
            (std::vector<std::string>{"remote_open", "remote_admin", "free", "remote_close"}));
}

#ifndef NDEBUG
TEST(RemoteStubDeathTest, ReleasingAnOpenConnectionAssertsInDebugBuilds) {
  // Runs the child as a fresh start of the test program, since forking a process that already has
  // threads is unreliable.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The body runs in the child, so this process's stub stays untouched. Resetting the pointer
  // drops the last reference without a close, and the assertion's message must match the text
  // below.
  EXPECT_DEATH(
      {
        test::Stub::instance().reset();
        RemoteOptions options;
        options.host = "127.0.0.1";
        options.port = 8182;
        auto opened = openRemote(options, test::Stub::api());
        opened->reset();
      },
      "released without close");
}
#endif

}  // namespace
}  // namespace ostrel::kit
