/*
 * Checks the remote client against a real server running in the same process, with the local
 * engine as the reference for what an answer should look like. The fixture opens an engine in a
 * temporary directory; a test calls start() to run a NetworkServer over that engine's registry on
 * its own thread, then open() to connect over TCP, a Unix socket or WebSocket. Server and local
 * calls share one engine, so data written on one side is seen on the other and answers can be
 * compared as text. Later tests need no server and check URL errors, credential exposure,
 * single-valued scripts and error escaping.
 */
#include "engine/server/remote_client.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/endian.h"
#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/host/engine_handle.h"
#include "engine/host/include/ostreldb.h"
#include "engine/host/query_entry.h"
#include "engine/query/wire_value.h"
#include "engine/server/network_server.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

// Stands in for the query executor where a test needs a reply the real one
// does not give on demand: a result cut at the page size.
Result<void> pagingRunner(const ScriptRequest& request) {
  // Two values, 0 and 1, go out before the bookmark is set, so the client already holds rows when
  // it learns that the result was cut.
  for (int i = 0; i < 2; ++i) {
    if (auto written = request.sink.writeResultFrame(Value::makeLong(i)); !written) return written;
  }
  // The request may come without a bookmark to fill, in which case the two values are the whole
  // result.
  if (request.bookmark != nullptr) {
    request.bookmark->bytes.fill('b');
    // This length is the 12 that the truncation test later looks for in the log.
    request.bookmark->length = 12;
    request.bookmark->present = true;
  }
  return {};
}

// Our own server on 127.0.0.1 with an ephemeral port and a Unix socket.
class RemoteClientTest : public ::testing::Test {
 protected:
  // The sink goes in before the engine opens, so lines logged while opening are kept too. It
  // captures this, so TearDown must take it out before the fixture is destroyed.
  void SetUp() override {
    setLogSink([this](LogLevel, std::string_view line) {
      // The server loop runs on another thread and may log while a test reads the lines.
      std::lock_guard lock(logMutex_);
      logLines_.emplace_back(line);
    });
    auto engine = EngineHandle::open(dir_ / "data", 64ull << 20);
    ASSERT_TRUE(engine);
    engine_ = std::move(*engine);
  }
  // Runs even when SetUp failed part way, which stop() allows for by checking server_. The server
  // is stopped before the sink is removed, so its last lines still have somewhere to go.
  void TearDown() override {
    stop();
    setLogSink(nullptr);
  }

  // Left to each test instead of SetUp, so that a test can choose the runner or write data first.
  // A failed ASSERT here leaves only start(), not the calling test.
  void start(RequestScriptRunner runner = &runRequestScript) {
    ServerSettings settings;
    settings.database = "main";
    settings.bindAddress = "127.0.0.1";
    settings.unixSocketPath = dir_ / "ostr.sock";
    settings.loginFailureDelay = std::chrono::milliseconds(0);  // failed logins are tested back to back
    settings.loginRefusalDelay = std::chrono::milliseconds(0);
    settings.runner = runner;
    // The server works on the registry of engine_, so engine_ has to outlive server_.
    auto server = NetworkServer::start(engine_->registry(), std::move(settings));
    ASSERT_TRUE(server) << errorName(server.error());
    server_ = std::move(*server);
    // The thread reaches the server through server_, which therefore must stay set until the
    // thread has been joined.
    auto loop = Thread::start([this] { (void)server_->run(); });
    ASSERT_TRUE(loop);
    loop_ = std::move(*loop);
  }
  // The order matters: the stop request lets run() return, join() waits for that, and only then is
  // the server the thread was using destroyed. Without a started server it does nothing, so a
  // second call is harmless.
  void stop() {
    if (!server_) return;
    server_->requestStop();
    loop_.join();
    server_.reset();
  }

  // The port is known only once the server is bound, so the URL helpers that use it need start()
  // to have succeeded.
  std::string tcpUrl() const { return "tcp://127.0.0.1:" + std::to_string(server_->port()); }
  std::string unixUrl() const { return dir_ / "ostr.sock"; }
  std::string wsUrl() const { return "ws://127.0.0.1:" + std::to_string(server_->port()); }

  // A failure is recorded without ending the test and gives null, so callers assert on the pointer
  // before using it.
  std::unique_ptr<RemoteConnection> open(const std::string& url, const RemoteCredentials& credentials = {}) {
    auto connection = RemoteConnection::open(url, credentials);
    EXPECT_TRUE(connection) << url << ": " << errorName(connection.error());
    return connection ? std::move(*connection) : nullptr;
  }

  // Folds a failed call into text such as "(failed:EndOfStream)", so one comparison covers both
  // cases. Errors that the server reports for a script arrive differently, as a successful answer
  // of the form ["ERROR:name"].
  static std::string answer(RemoteConnection& connection, std::string_view database, std::string_view script) {
    auto text = connection.query(database, script);
    return text ? *text : "(failed:" + std::string(errorName(text.error())) + ")";
  }

  // Matches on a part of a line, under the same mutex as the sink.
  bool logged(std::string_view part) {
    std::lock_guard lock(logMutex_);
    for (const auto& line : logLines_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // Members are destroyed in reverse order, so the engine goes before the directory that holds its
  // data, and the server before the engine.
  test::TempDir dir_;
  std::unique_ptr<EngineHandle> engine_;
  std::unique_ptr<NetworkServer> server_;
  Thread loop_;
  std::mutex logMutex_;
  std::vector<std::string> logLines_;
};

// Every script is compared both with fixed JSON and with the local engine's answer, so a mistake
// shared by both sides would still show.
TEST_F(RemoteClientTest, AnswersAsTheLocalEngineOverEveryTransport) {
  start();
  struct Case { std::string_view script; std::string_view json; };
  constexpr Case kCases[] = {
      {"g.inject([1, 2, 3])", "[[1,2,3]]"},
      {"g.inject('a')", "[\"a\"]"},
      {"g.inject([2.5, true])", "[[2.5,true]]"},
      {"g.V().count()", "0"},                    // one bare value for an aggregate
      {"g.inject(1).fold()", "[1]"},
      {"g.inject([1, 2]).count(local)", "[2]"},  // count(local) stays a list
      {"g.inject(5).count().as('n')", "1"},     // as() after the aggregate changes nothing
      {"g.inject(7)", "[7]"},                    // a list even for one value
      {"g.V()", "[]"},
      {"g.V().count().is(5)", "[]"},             // no value, single-valued script: still []
      {"g.inject(['a':1, 'b':[true]])", R"([{"a":1,"b":[true]}])"},
      {"g.V(", R"(["ERROR:UnexpectedToken"])"},
  };
  // The braced list keeps its temporary strings alive for the whole loop, so the reference stays
  // valid. WebSocket is tried with and without a path.
  for (const std::string& url : {tcpUrl(), unixUrl(), wsUrl(), wsUrl() + "/gremlin"}) {
    auto remote = open(url);
    ASSERT_NE(remote, nullptr);
    for (const auto& c : kCases) {
      EXPECT_EQ(answer(*remote, "main", c.script), c.json) << url << " " << c.script;
      auto local = runQueryScript(*engine_, "main", c.script, false);
      ASSERT_TRUE(local);
      // Running a script a second time gives the same answer because none of these scripts changes
      // the database.
      EXPECT_EQ(answer(*remote, "main", c.script), *local) << url << " " << c.script;
    }
  }
}

TEST_F(RemoteClientTest, ElementsComeBackAsTheLocalEngineWritesThem) {
  start();
  auto remote = open(tcpUrl());
  ASSERT_NE(remote, nullptr);
  // Only the opening is checked, a list whose first item is an object. It also proves that the
  // write succeeded, so the reads below have elements to compare.
  ASSERT_EQ(answer(*remote, "main", "g.addV('person').as('a').addV('dog').addE('owns').from('a')").substr(0, 2),
            "[{");
  for (std::string_view script : {"g.V()", "g.E()", "g.V().valueMap()", "g.V().label().groupCount()"}) {
    auto local = runQueryScript(*engine_, "main", script, false);
    ASSERT_TRUE(local);
    EXPECT_EQ(answer(*remote, "main", script), *local) << script;
  }
}

// Streamed vertices carry their property maps, as the C interface answers
// them, wherever they stand in a row; a write script's vertex carries what
// the script set.
TEST_F(RemoteClientTest, StreamedVerticesCarryTheirProperties) {
  // Written through the local engine before the server starts. The label 'a' marks ada, and the
  // edge runs from her to bob, the current vertex, so out('knows') from ada reaches bob.
  ASSERT_TRUE(runQueryScript(*engine_, "main",
                             "g.addV('person').property('name','ada').property('born',1815).as('a')"
                             ".addV('person').property('name','bob').addE('knows').from('a')",
                             false));
  start();
  struct Case {
    std::string_view script;
    std::string_view part;  // a piece every answer holds
  };
  // The closing brackets pin down where the vertex stands: in the path answer }}]] ends a vertex
  // inside an inner list, while in the project answer }}}] ends one that is a map's value.
  constexpr Case kCases[] = {
      {"g.V().has('name','ada')", R"("label":"person","properties":{"name":"ada","born":1815}})"},
      {"g.V().hasLabel('person').order().by('name').fold()", R"("properties":{"name":"bob"}}])"},
      {"g.V().has('name','ada').out('knows').path()", R"("properties":{"name":"bob"}}]])"},
      {"g.V().has('name','bob').project('v').by()", R"("properties":{"name":"bob"}}}])"},
  };
  for (const std::string& url : {tcpUrl(), unixUrl(), wsUrl()}) {
    auto remote = open(url);
    ASSERT_NE(remote, nullptr);
    for (const auto& c : kCases) {
      auto local = runQueryScript(*engine_, "main", c.script, false);
      ASSERT_TRUE(local);
      // Checks the local answer for the piece first; the exact comparison that follows then proves
      // it for the remote answer as well.
      EXPECT_NE(local->find(c.part), std::string::npos) << *local;
      EXPECT_EQ(answer(*remote, "main", c.script), *local) << url << " " << c.script;
    }
    // Each pass leaves one more city behind. The cases above select by person name or label, so
    // their answers stay the same on the next URL.
    const std::string added = answer(*remote, "main", "g.addV('city').property('name','Turin')");
    EXPECT_NE(added.find(R"("label":"city","properties":{"name":"Turin"}})"), std::string::npos) << url << " " << added;
  }
}

TEST_F(RemoteClientTest, EmptyDatabaseNameRunsOnTheServedDatabase) {
  start();
  auto remote = open(tcpUrl());
  ASSERT_NE(remote, nullptr);
  // The vertex goes in under the empty name and is counted under "main" on the next line, which
  // shows that both names reach the same database.
  EXPECT_EQ(answer(*remote, "", "g.addV('x').count()"), "1");
  EXPECT_EQ(answer(*remote, "main", "g.V().count()"), "1");
  // A name this test never created answers like an empty database, not with an error.
  EXPECT_EQ(answer(*remote, "other", "g.V().count()"), "0");
}

TEST_F(RemoteClientTest, AdminCommandAnswersTheFinalStatusReply) {
  start();
  // The second pass adds "sales" again over WebSocket and expects the same reply, so repeating the
  // command is not an error.
  for (const std::string& url : {tcpUrl(), wsUrl()}) {
    auto remote = open(url);
    ASSERT_NE(remote, nullptr);
    auto added = remote->admin(R"({"add_database":{"db_name":"sales"}})");
    ASSERT_TRUE(added) << url << ": " << errorName(added.error());
    EXPECT_EQ(*added, R"({"status":"ok","message":"Database initialized"})") << url;
    // The call itself succeeds here: a refusal sent as a status reply is returned as text. A
    // refusal sent as an error frame fails the call with RemoteError instead, as a later test
    // shows.
    auto refused = remote->admin("not json");
    ASSERT_TRUE(refused) << url;
    EXPECT_NE(refused->find("\"status\":\"error\""), std::string::npos) << *refused;
    EXPECT_EQ(answer(*remote, "sales", "g.V().count()"), "0") << url;
  }
}

TEST_F(RemoteClientTest, PagedResultIsReportedTruncatedNotCutSilently) {
  start(&pagingRunner);
  for (const std::string& url : {tcpUrl(), wsUrl()}) {
    auto remote = open(url);
    ASSERT_NE(remote, nullptr);
    // The runner wrote 0 and 1, yet neither appears: a cut result is replaced whole by the error.
    EXPECT_EQ(answer(*remote, "main", "g.V()"), R"(["ERROR:ResultTruncated"])") << url;
    // The connection stays in step for the next request.
    EXPECT_EQ(answer(*remote, "main", "g.V()"), R"(["ERROR:ResultTruncated"])") << url;
  }
  EXPECT_TRUE(logged("bookmark of 12 bytes"));
}

TEST_F(RemoteClientTest, ErrorFrameEndsTheReplyWithOrWithoutAnEndFrame) {
  start();
  auto admin = open(tcpUrl());
  ASSERT_NE(admin, nullptr);
  // The user has to exist before logins become required, because this connection has none. With
  // capabilities 1, ann can run g.inject below but not g.addV.
  ASSERT_TRUE(admin->admin(R"({"add_user":{"db_name":"main","username":"ann","password":"pw","capabilities":1}})"));
  // Switched on while the server runs; the connections opened from here on are subject to it.
  server_->authRequired().store(true);

  // Without a login the server answers an error frame and no end frame.
  auto anonymous = open(tcpUrl());
  ASSERT_NE(anonymous, nullptr);
  EXPECT_EQ(answer(*anonymous, "main", "g.V().count()"), R"(["ERROR:Unauthorized"])");
  // The repeat shows that the client did not keep waiting for an end frame after the first error.
  EXPECT_EQ(answer(*anonymous, "main", "g.V().count()"), R"(["ERROR:Unauthorized"])");
  auto refused = anonymous->admin(R"({"list_databases":{}})");
  ASSERT_FALSE(refused);
  // An admin call has no ["ERROR:...] form for this, so the error frame surfaces as a failed
  // result.
  EXPECT_EQ(refused.error(), Error::RemoteError);

  // A refused write answers an error frame and then an end frame, which
  // must not be taken for the end of the next reply.
  auto reader = open(tcpUrl(), {"ann", "pw", "main"});
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(answer(*reader, "main", "g.addV('x')"), R"(["ERROR:Unauthorized"])");
  // If the end frame of the refused write were still pending, it would finish this reply before
  // its value arrived. The same pairing follows with a script that does not parse.
  EXPECT_EQ(answer(*reader, "main", "g.inject(4)"), "[4]");
  EXPECT_EQ(answer(*reader, "main", "g.V("), R"(["ERROR:UnexpectedToken"])");
  EXPECT_EQ(answer(*reader, "main", "g.inject(5)"), "[5]");
}

TEST_F(RemoteClientTest, FailedQueryOverWebSocketEndsAtItsErrorFrame) {
  start();
  auto remote = open(wsUrl());
  ASSERT_NE(remote, nullptr);
  // Over WebSocket a failed query gets its error frame and no end frame.
  EXPECT_EQ(answer(*remote, "main", "g.V("), R"(["ERROR:UnexpectedToken"])");
  // A good answer on the same connection shows that the client neither hung on a missing end frame
  // nor lost its place.
  EXPECT_EQ(answer(*remote, "main", "g.inject(6)"), "[6]");
}

TEST_F(RemoteClientTest, LoginSucceedsOrFailsWithAuthenticationFailed) {
  start();
  auto admin = open(unixUrl());
  ASSERT_NE(admin, nullptr);
  // As before, the user is added while no login is needed; the flag set next would shut out this
  // anonymous connection.
  ASSERT_TRUE(admin->admin(R"({"add_user":{"db_name":"main","username":"ann","password":"pw","capabilities":15}})"));
  server_->authRequired().store(true);
  struct Case { RemoteCredentials credentials; Error error; };
  const Case cases[] = {
      {{"ann", "pw", "main"}, Error::None},
      {{"ann", "pw", ""}, Error::None},  // the server's default database
      {{"ann", "wrong", "main"}, Error::AuthenticationFailed},
      {{"bob", "pw", "main"}, Error::AuthenticationFailed},
  };
  for (const auto& c : cases) {
    // Calls RemoteConnection::open directly, since the fixture's open() would record each expected
    // refusal as a test failure. An unknown user and a wrong password must give the same error.
    auto connection = RemoteConnection::open(tcpUrl(), c.credentials);
    if (c.error == Error::None) {
      ASSERT_TRUE(connection) << c.credentials.user << ": " << errorName(connection.error());
      EXPECT_EQ(answer(**connection, "main", "g.V().count()"), "0");
    } else {
      ASSERT_FALSE(connection) << c.credentials.password;
      EXPECT_EQ(connection.error(), c.error);
    }
  }
  // Over WebSocket the OSTR hello is answered in OSTR as well.
  auto overWebSocket = RemoteConnection::open(wsUrl(), {"ann", "pw", "main"});
  ASSERT_TRUE(overWebSocket) << errorName(overWebSocket.error());
  EXPECT_EQ(answer(**overWebSocket, "main", "g.V().count()"), "0");
  // Loopback: no warning about credentials in clear.
  EXPECT_FALSE(logged("unencrypted"));
}

TEST(RemoteClientUrls, BadUrlsFailWithTheirErrorNames) {
  test::TempDir dir;
  // A port nothing listens on: bind one, then close it.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing leaves port 0, which asks the system to pick a free port; getsockname() then reads
  // back which one. The socket never listens.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string closedPort = std::to_string(ntohs(address.sin_port));
  ::close(probe);

  // Pads the path to exactly 103 bytes: a 20-byte prefix gets 83 letters. The prefix must not be
  // longer than 103 bytes, as the subtraction is unsigned. One more letter gives the path that
  // must be refused for its length.
  std::string path103 = dir.path() + "/";
  path103 += std::string(103 - path103.size(), 's');
  const std::string path104 = path103 + "s";
  struct Case { std::string url; Error error; };
  const Case cases[] = {
      {"tcp://127.0.0.1:65536", Error::InvalidPort},
      {"tcp://127.0.0.1:http", Error::InvalidPort},
      {"tcp://127.0.0.1:", Error::InvalidPort},
      {"tcp://127.0.0.1:-1", Error::InvalidPort},
      {"tcp://example.com:80", Error::InvalidAddress},  // names are not resolved
      {"tcp://[::1]:80", Error::InvalidAddress},
      {"tcp://127.0.0.1", Error::InvalidAddress},
      {"ws://127.0.0.1/path", Error::InvalidAddress},
      {"ws://127.0.0.1:99999/", Error::InvalidPort},
      {"tcp://127.0.0.1:" + closedPort, Error::ConnectionRefused},
      {"tcp://localhost:" + closedPort, Error::ConnectionRefused},  // localhost is 127.0.0.1
      {path104, Error::PathTooLong},
      {path103, Error::ConnectFailed},  // tried: 103 bytes fit
      {"abc", Error::ConnectFailed},    // shorter than any scheme: a path
  };
  for (const auto& c : cases) {
    auto connection = RemoteConnection::open(c.url, {});
    ASSERT_FALSE(connection) << c.url;
    // Compared by name so that a failure prints readable text.
    EXPECT_EQ(errorName(connection.error()), errorName(c.error)) << c.url;
  }
}

TEST(RemoteClientUrls, CredentialsInClearOnlyToOtherMachines) {
  struct Case { std::string_view url; bool clear; };
  constexpr Case kCases[] = {
      {"tcp://10.0.0.5:8080", true},
      {"ws://192.168.1.2:8080/gremlin", true},
      {"ws://fe80::1:8080", true},
      {"tcp://127.0.0.1:8080", false},
      {"tcp://127.8.9.10:8080", false},
      {"tcp://localhost:8080", false},
      {"tcp://::1:8080", false},
      {"ws://::ffff:127.0.0.1:80/", false},
      {"wss://10.0.0.5:8443/", false},  // encrypted
      {"/tmp/ostr.sock", false},        // this machine
  };
  for (const auto& c : kCases) EXPECT_EQ(credentialsTravelInClear(c.url), c.clear) << c.url;
}

TEST(RemoteClientAnswers, SingleValueScripts) {
  struct Case { std::string_view script; bool single; };
  // True marks scripts answered by one bare value, as 0 for g.V().count(), and false those
  // answered by a list. A count nested in by() does not make a script single-valued, a filter such
  // as is() after the aggregate undoes it, and a script that does not parse is false.
  constexpr Case kCases[] = {
      {"g.V().count()", true},
      {"g.V().count(local)", false},
      {"g.V().count(Scope.local)", false},
      {"g.V().count(global)", true},
      {"g.V().count().as('a')", true},
      {"g.V().group().by('x').by(count())", false},
      {"g.V().groupCount().by('name')", true},
      {"g.V().values('age').sum()", true},
      {"g.V().values('age').mean()", true},
      {"g.V().values('age').max()", true},
      {"g.V().values('age').min()", true},
      {"g.V().fold()", true},
      {"g.V().out().tree()", true},
      {"g.V().values('age')", false},
      {"g.V().count().is(1)", false},
      {"g", false},
      {"g.V(", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(answersSingleValue(c.script), c.single) << c.script;
}

TEST(RemoteClientAnswers, ErrorTextIsEscapedAsJson) {
  struct Case { std::string_view text; std::string_view json; };
  constexpr Case kCases[] = {
      {"TraversalTimeout", R"(["ERROR:TraversalTimeout"])"},
      {"say \"no\"", R"(["ERROR:say \"no\""])"},
      {"a\\b", R"(["ERROR:a\\b"])"},
      {"l\nr\rt\t", R"(["ERROR:l\nr\rt\t"])"},
      {std::string_view("\x01\x1f\x7f", 3), "[\"ERROR:\\u0001\\u001f\x7f\"]"},
      {"caf\xc3\xa9", "[\"ERROR:caf\xc3\xa9\"]"},
  };
  for (const auto& c : kCases) EXPECT_EQ(remoteErrorJson(c.text), c.json) << c.text;
}

}  // namespace
}  // namespace ostrel
