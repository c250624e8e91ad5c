/*
 * Drives a live NetworkServer over real sockets and checks the exact bytes, closes and errors a
 * client sees on the OSTR, JSON line, WebSocket and Gremlin paths. The fixture opens an engine in
 * a temporary directory, starts the server and runs its loop on a second thread, while the test
 * thread plays the client. Queries go to a stub runner that picks its behaviour from the script
 * text; some later tests plug in the real runner instead. The stub and the tests signal each other
 * through global atomics, reset before each fixture test. A server must be started before a client
 * is made, and stopped before its outcome is read.
 */
#include "engine/server/network_server.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/base/endian.h"
#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/host/engine_handle.h"
#include "engine/query/wire_value.h"
#include "engine/server/ostr_frame.h"
#include "tests/support/raw_client.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

using test::RawClient;
using test::ReceivedFrame;

// Message type bytes as they stand in a frame header. They are kept apart from the OstrMessageType
// enum, so renumbering a type there makes these tests fail instead of moving along with it.
constexpr std::uint8_t kQuery = 0;
constexpr std::uint8_t kShutdown = 4;
constexpr std::uint8_t kValue = 5;
constexpr std::uint8_t kEnd = 6;
constexpr std::uint8_t kPagePause = 7;
constexpr std::uint8_t kAdmin = 8;
constexpr std::uint8_t kError = 9;
constexpr std::uint8_t kHello = 10;
constexpr std::uint8_t kFlushPrivileges = 11;

// Signals between the runner, which runs off the test thread, and the test. The two slow flags go
// from runner to test; gateOpen goes from test to runner. They are atomic because both threads
// touch them without a lock.
std::atomic<bool> slowStarted{false};
std::atomic<bool> slowSawCancel{false};
std::atomic<bool> gateOpen{false};

// Stands in for the query executor: a few fixed scripts.
Result<void> stubRunner(const ScriptRequest& request) {
  // The sink's own result is returned, so a failed write becomes the outcome of the query.
  if (request.script == "g.V().count()") return request.sink.writeResultFrame(Value::makeLong(0));
  if (request.script == "database") {
    return request.sink.writeResultFrame(Value::makeString(request.database, std::pmr::get_default_resource()));
  }
  // Writes the values 0 and 1, then leaves a two-byte bookmark and reports success. It is the
  // bookmark, not the return value, that tells the server that the result was paused.
  if (request.script == "page") {
    for (int i = 0; i < 2; ++i) {
      if (auto written = request.sink.writeResultFrame(Value::makeLong(i)); !written) return written;
    }
    // The pointer may be null, so the bookmark is filled in only when the request has room for
    // one.
    if (request.bookmark != nullptr) {
      request.bookmark->bytes[0] = 'b';
      request.bookmark->bytes[1] = 'm';
      request.bookmark->length = 2;
      request.bookmark->present = true;
    }
    return {};
  }
  // The 200,000 characters lie between the two caps that RepliesCountAgainstTheBufferedBytesCap
  // sets, 100,000 and 10,000,000 bytes, so one script covers both outcomes.
  if (request.script == "big") {
    return request.sink.writeResultFrame(Value::makeString(std::string(200'000, 'x'), std::pmr::get_default_resource()));
  }
  // Holds its thread until the test opens the gate. The cancel flag is watched too, so stopping
  // the server still ends the script when a test gives up before opening it.
  if (request.script == "gate") {
    while (!gateOpen.load() && request.cancel->load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return request.sink.writeResultFrame(Value::makeLong(1));
  }
  // Occupies a thread until cancelled. Each of the 20,000 rounds sleeps at least 1 ms, so without
  // a cancel the script gives up after 20 seconds or more instead of hanging the test run.
  if (request.script == "slow") {
    slowStarted = true;
    for (int i = 0; i < 20000 && request.cancel->load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Read after the loop, so it stays false when the script merely ran out of rounds.
    slowSawCancel = request.cancel->load() != 0;
    return fail(Error::ShuttingDown);
  }
  // Any other text fails here. Tests use that as a mark: a different error name for an unknown
  // script means the request was turned down before it reached the runner.
  return fail(Error::UnexpectedToken);
}

// Owns one engine and at most one server at a time. Members are destroyed in reverse order of
// declaration, so the server goes before the engine whose registry it was given, and the directory
// goes last.
class NetworkServerTest : public ::testing::Test {
 protected:
  // The atomics are globals and outlive a test. Without the reset, a gate or slow flag left set by
  // an earlier test would let the next one run ahead of its own runner.
  void SetUp() override {
    setLogSink([](LogLevel, std::string_view) {});
    auto engine = EngineHandle::open(dir_ / "data", 64ull << 20);
    ASSERT_TRUE(engine);
    engine_ = std::move(*engine);
    slowStarted = false;
    slowSawCancel = false;
    gateOpen = false;
  }
  // The loop is stopped before the log sink is restored, so what the server logs while stopping
  // still goes to the silent sink.
  void TearDown() override {
    stop();
    setLogSink(nullptr);
  }

  // Baseline that tests copy and adjust before start(). The port is not set here, so clients ask
  // the running server for it.
  ServerSettings settings() {
    ServerSettings settings;
    settings.database = "main";
    settings.bindAddress = "127.0.0.1";
    settings.runner = &stubRunner;
    settings.loginFailureDelay = std::chrono::milliseconds(0);  // failed logins are tested back to back
    settings.loginRefusalDelay = std::chrono::milliseconds(0);
    return settings;
  }

  // NetworkServer::start already binds, so clients can connect as soon as this returns, even if
  // the loop has not had its first turn. The server is moved into the member before the thread
  // starts, because the thread's lambda reads that member.
  void start(ServerSettings settings) {
    auto server = NetworkServer::start(engine_->registry(), std::move(settings));
    ASSERT_TRUE(server) << errorName(server.error());
    server_ = std::move(*server);
    auto loop = Thread::start([this] { ran_ = server_->run(); });
    ASSERT_TRUE(loop);
    loop_ = std::move(*loop);
  }
  void start() { start(settings()); }

  // The request must come before the join, which would otherwise wait for a loop nobody told to
  // end. The server object is kept, so a test can still query it afterwards. With no server, as
  // when none was started or a test has reset it, this does nothing.
  void stop() {
    if (!server_) return;
    server_->requestStop();
    loop_.join();
  }

  // Needs a started server, since it dereferences the pointer to learn the port.
  RawClient client() { return RawClient::tcp(server_->port()); }

  test::TempDir dir_;
  std::unique_ptr<EngineHandle> engine_;
  std::unique_ptr<NetworkServer> server_;
  Thread loop_;
  // Written by the loop thread when run() returns, so it may be read only after the thread has
  // been joined.
  Result<void> ran_;
};

// Fills the whole id with one byte, which makes an echoed id easy to tell from a zero one or from
// that of another request.
RequestId requestId(std::uint8_t fill) {
  RequestId id;
  id.fill(fill);
  return id;
}

TEST_F(NetworkServerTest, QueryAnswersValueFramesThenEnd) {
  start();
  RawClient ostr = client();
  ostr.sendFrame(kQuery, "", "g.V().count()", requestId(7));
  auto value = ostr.readFrame();
  ASSERT_TRUE(value);
  EXPECT_EQ(value->type, kValue);
  EXPECT_EQ(value->requestId, requestId(7));
  // The explicit length of 9 is one type byte plus eight value bytes. Without it the string would
  // end at the first zero byte.
  EXPECT_EQ(value->partTwo, std::string("\x03\0\0\0\0\0\0\0\0", 9));  // long 0
  auto end = ostr.readFrame();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->type, kEnd);
  EXPECT_EQ(end->requestId, requestId(7));
  EXPECT_TRUE(end->partTwo.empty());
}

// Both requests use one connection, which shows that the database is chosen per request and not
// fixed by the first one. The stub only echoes the name it was handed, so "other" need not exist.
TEST_F(NetworkServerTest, PartOneNamesTheDatabaseElseTheServedOne) {
  start();
  RawClient ostr = client();
  ostr.sendFrame(kQuery, "", "database");
  EXPECT_EQ(test::stringFrameText(*ostr.readFrame()), "main");
  EXPECT_EQ(ostr.readFrame()->type, kEnd);
  ostr.sendFrame(kQuery, "other", "database");
  EXPECT_EQ(test::stringFrameText(*ostr.readFrame()), "other");
  EXPECT_EQ(ostr.readFrame()->type, kEnd);
}

// The stub's two values arrive first; the next frame is the pause, in the place where an unpaged
// query has its end frame. It carries the bookmark bytes as part two.
TEST_F(NetworkServerTest, PagedQueryEndsWithBookmarkFrame) {
  start();
  RawClient ostr = client();
  ostr.sendFrame(kQuery, "", "page");
  EXPECT_EQ(ostr.readFrame()->type, kValue);
  EXPECT_EQ(ostr.readFrame()->type, kValue);
  auto pause = ostr.readFrame();
  ASSERT_TRUE(pause);
  EXPECT_EQ(pause->type, kPagePause);
  EXPECT_EQ(pause->partTwo, "bm");
}

// A script that fails in the runner still gets its end frame, so the client knows the request is
// over and the connection remains usable.
TEST_F(NetworkServerTest, FailedQueryAnswersErrorThenEnd) {
  start();
  RawClient ostr = client();
  ostr.sendFrame(kQuery, "", "nonsense");
  auto error = ostr.readFrame();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->type, kError);
  EXPECT_EQ(test::errorFrameName(*error), "UnexpectedToken");
  EXPECT_EQ(ostr.readFrame()->type, kEnd);
}

TEST_F(NetworkServerTest, ScriptOverOneMebibyteIsRefusedAndClosed) {
  start();
  RawClient ostr = client();
  // Past its first request, so the pre-login byte budget is not what stops it.
  ostr.sendFrame(kQuery, "", "g.V().count()");
  // Reads up to and including the end frame, so that the next frame read belongs to the oversized
  // script. An empty result also ends the loop, in case the connection closes early.
  for (auto frame = ostr.readFrame(); frame && frame->type != kEnd; frame = ostr.readFrame()) {
  }
  // One byte over the limit: 1,048,576 + 1 = 1,048,577 spaces. An off-by-one in the server's
  // comparison would let this through to the runner, which would answer UnexpectedToken.
  ostr.sendFrame(kQuery, "", std::string((1u << 20) + 1, ' '));
  auto error = ostr.readFrame();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->type, kError);
  EXPECT_EQ(test::errorFrameName(*error), "PayloadTooLarge");
  EXPECT_TRUE(ostr.closedByPeer());
}

TEST_F(NetworkServerTest, ServerTypesAndUndefinedTypesAreRefusedAndClosed) {
  start();
  // The server closes after each refusal, so every type needs a connection of its own. Types 5 and
  // 7 are ones the server itself sends; a client may not.
  for (std::uint8_t type : {std::uint8_t{2}, kValue, kPagePause, std::uint8_t{200}}) {
    RawClient ostr = client();
    ostr.sendFrame(type, "", "");
    auto error = ostr.readFrame();
    // Converted to int because a std::uint8_t would be printed as a character.
    ASSERT_TRUE(error) << int(type);
    EXPECT_EQ(test::errorFrameName(*error), "UnknownMessageType");
    EXPECT_TRUE(ostr.closedByPeer()) << int(type);
  }
}

TEST_F(NetworkServerTest, BadMagicVersionOrLengthClosesWithoutReply) {
  start();
  std::string badVersion(kOstrHeaderBytes, '\0');
  writeOstrHeader(badVersion.data(), kQuery, RequestId{}, 0, 0);
  // The version byte follows the four magic bytes, so index 4 turns an otherwise valid header into
  // one of version 2.
  badVersion[4] = 2;
  std::string tooLong(kOstrHeaderBytes, '\0');
  // Announces 67,108,865 bytes, one more than 64 MiB, and sends none of them. The server has to
  // decide on the header alone, without waiting for the body.
  writeOstrHeader(tooLong.data(), kQuery, RequestId{}, 0, (64u << 20) + 1);
  for (const std::string& bytes : {std::string("GREM") + std::string(24, '\0'), badVersion, tooLong}) {
    RawClient ostr = client();
    ostr.send(bytes);
    // An empty read up to the close shows that not even an error frame was sent, unlike the
    // refusal of an unknown type.
    EXPECT_EQ(ostr.readToEnd(), "");
  }
}

// Walks through one life cycle: the first user is added with no login, that user logs in and adds
// a second one, and the flush then makes new connections authenticate. The order matters, since
// each step relies on the state the previous one left.
TEST_F(NetworkServerTest, FlushPrivilegesThenNewConnectionsMustAuthenticate) {
  start();
  RawClient admin = client();
  // Once a user exists, administration needs a login.
  admin.sendFrame(kAdmin, "",
                  R"({"add_user":{"db_name":"main","username":"root","password":"pw","capabilities":15}})");
  EXPECT_EQ(admin.readFrame()->type, kValue);
  EXPECT_EQ(admin.readFrame()->type, kEnd);
  // The body is a zero byte, the user name, a zero byte and the password: 1 + 4 + 1 + 2 = 8 bytes.
  // The length is given because the literal begins with a zero.
  admin.sendFrame(kHello, "", std::string("\0root\0pw", 8));
  EXPECT_EQ(admin.readFrame()->type, kValue);
  EXPECT_EQ(admin.readFrame()->type, kEnd);
  admin.sendFrame(kAdmin, "",
                  R"({"add_user":{"db_name":"main","username":"ann","password":"pw","capabilities":1}})");
  auto created = admin.readFrame();
  ASSERT_TRUE(created);
  EXPECT_EQ(test::stringFrameText(*created), R"({"status":"ok","message":"User created"})");
  EXPECT_EQ(admin.readFrame()->type, kEnd);
  // Answered by an end frame alone, with no value frame before it.
  admin.sendFrame(kFlushPrivileges, "", "");
  EXPECT_EQ(admin.readFrame()->type, kEnd);

  // The connection that flushed keeps its rights.
  admin.sendFrame(kQuery, "", "g.V().count()");
  EXPECT_EQ(admin.readFrame()->type, kValue);
  EXPECT_EQ(admin.readFrame()->type, kEnd);

  // Opened after the flush, so unlike the admin connection it starts without rights.
  RawClient fresh = client();
  fresh.sendFrame(kQuery, "", "g.V().count()");
  auto refused = fresh.readFrame();
  ASSERT_TRUE(refused);
  EXPECT_EQ(test::errorFrameName(*refused), "Unauthorized");

  // The refused query left no end frame behind: the next frame read here is already the answer to
  // this login. The connection also survives the failed attempt, so the right password can follow
  // on it.
  fresh.sendFrame(kHello, "", std::string("\0ann\0wrong", 10));
  EXPECT_EQ(test::errorFrameName(*fresh.readFrame()), "Unauthorized");
  fresh.sendFrame(kHello, "", std::string("\0ann\0pw", 7));
  auto accepted = fresh.readFrame();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->type, kValue);
  EXPECT_TRUE(accepted->partTwo.empty());
  EXPECT_EQ(fresh.readFrame()->type, kEnd);

  fresh.sendFrame(kQuery, "", "g.V().count()");
  EXPECT_EQ(fresh.readFrame()->type, kValue);
  EXPECT_EQ(fresh.readFrame()->type, kEnd);

  // Capability 1 only: no writing step, no drop, no administration.
  for (std::string_view script : {"g.addV('x')", "g.V().drop()", "g.V().union(__.addV('y'))"}) {
    // The stub knows none of these scripts and would answer UnexpectedToken, so Unauthorized
    // proves the check runs before the runner. The union case has its writing step nested in an
    // inner traversal, which a look at the top-level steps alone would miss.
    fresh.sendFrame(kQuery, "", script);
    auto error = fresh.readFrame();
    ASSERT_TRUE(error);
    EXPECT_EQ(test::errorFrameName(*error), "Unauthorized") << script;
    EXPECT_EQ(fresh.readFrame()->type, kEnd);
  }
  // These are refused by message type, with an error and no end frame, so one read per request
  // keeps the stream in step. An accepted shutdown would have given no reply at all.
  for (std::uint8_t type : {kAdmin, kFlushPrivileges, kShutdown}) {
    fresh.sendFrame(type, "", R"({"list_databases":{}})");
    EXPECT_EQ(test::errorFrameName(*fresh.readFrame()), "Unauthorized") << int(type);
  }
}

// No user exists here and nothing was flushed; the bind address alone switches authentication on.
// Both the framed and the line protocol have to honour it.
TEST_F(NetworkServerTest, NonLoopbackBindRequiresAuthenticationFromTheStart) {
  ServerSettings config = settings();
  config.bindAddress = "0.0.0.0";
  start(config);
  EXPECT_TRUE(server_->authRequired().load());
  RawClient ostr = client();
  ostr.sendFrame(kQuery, "", "g.V().count()");
  EXPECT_EQ(test::errorFrameName(*ostr.readFrame()), "Unauthorized");
  RawClient line = client();
  line.send("{\"op\":\"server_info\"}\n");
  auto reply = line.readLine();
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find("Unauthorized"), std::string::npos) << *reply;
}

TEST_F(NetworkServerTest, LineProtocolAnswersServerInfoAndUse) {
  ASSERT_TRUE(engine_->registry().openService("other"));  // "use" opens a database, never makes one
  start();
  RawClient line = client();
  // Three lines go out in one write, the middle one empty. Only two replies are expected, so the
  // empty line must be skipped rather than answered with an error.
  line.send("{\"op\":\"server_info\"}\n\n{\"op\":\"use\",\"database\":\"other\"}\n");
  auto info = line.readLine();
  ASSERT_TRUE(info);
  // Only the beginning is compared, because the version text that follows changes between
  // releases.
  EXPECT_TRUE(info->starts_with(R"({"status":"ok","message":{"version")")) << *info;
  auto used = line.readLine();
  ASSERT_TRUE(used);
  EXPECT_EQ(*used, R"({"status":"ok","message":"Database switched"})");
  line.send("{\"op\":\"use\",\"database\":\"../x\"}\n");
  auto refused = line.readLine();
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("InvalidDatabaseName"), std::string::npos) << *refused;
}

TEST_F(NetworkServerTest, HttpRequestLineClosesALineConnection) {
  start();
  RawClient browser = client();
  // A valid line request follows the HTTP head. Nothing at all may come back, which shows that the
  // connection was dropped at the request line and the later line never got an answer.
  browser.send("POST /run HTTP/1.1\r\nHost: x\r\n\r\n{\"op\":\"server_info\"}\n");
  EXPECT_EQ(browser.readToEnd(), "");
}

// The accept value is the Base64 form of a SHA-1 over the client's key and a GUID fixed by the
// WebSocket standard. The tests send the same key throughout, so the whole reply can be compared
// as constant text.
constexpr std::string_view kAccepted =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
constexpr std::string_view kForbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

TEST_F(NetworkServerTest, WebSocketUpgradeAcceptsAKeyInAnyLetterCase) {
  start();
  for (std::string_view name : {"Sec-WebSocket-Key", "sec-websocket-key", "SEC-WEBSOCKET-KEY", "\tsEc-WeBsOcKeT-kEy"}) {
    RawClient ws = client();
    std::string headers = "Host: 127.0.0.1:8182\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Version: 13\r\n";
    headers += name;
    // Two spaces before the value and one after it. If they were not trimmed they would enter the
    // hash, and the accept value would no longer match.
    headers += ":  dGhlIHNhbXBsZSBub25jZQ== \r\n";
    EXPECT_EQ(ws.upgrade(headers), kAccepted) << name;
    // Framed from now on: a ping is answered.
    ws.sendWebSocketFrame(0x89, "hi");
    auto pong = ws.readWebSocketFrame();
    ASSERT_TRUE(pong) << name;
    // 0x8A is the final-frame bit 0x80 plus opcode 10, a pong; the ping above is 0x80 plus opcode
    // 9.
    EXPECT_EQ(pong->first, 0x8A);
    EXPECT_EQ(pong->payload, "hi");
  }
}

TEST_F(NetworkServerTest, WebSocketUpgradeRefusals) {
  start();
  struct Case { std::string headers; std::string_view reply; };
  const std::string key = "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  // Only the head is spelled out. The 48 bytes of body it announces are not part of the
  // comparison.
  const std::string noKey = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 48\r\n"
                            "Connection: close\r\n\r\n";
  const Case kCases[] = {
      {"Host: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n", noKey},  // a wrong upgrade
      {"Host: 127.0.0.1\r\nOrigin: http://evil.example\r\n" + key, kForbidden},  // a web page
      {"Host: 127.0.0.1\r\norigin: null\r\n" + key, kForbidden},
      {key, kForbidden},                                                  // no Host on a loopback bind
      {"Host: evil.example\r\n" + key, kForbidden},                      // a rebound name
      {"Host: 127.0.0.1.evil.example:8182\r\n" + key, kForbidden},
      {"Host: localhost:8182\r\n" + key, kAccepted},
      {"Host: [::1]:8182\r\n" + key, kAccepted},
  };
  for (const Case& c : kCases) {
    RawClient ws = client();
    EXPECT_EQ(ws.upgrade(c.headers), c.reply) << c.headers;
    // Checked for refusals only, since an accepted connection stays open for frames.
    if (c.reply != kAccepted) {
      EXPECT_TRUE(ws.closedByPeer()) << c.headers;
    }
  }
}

// The counterpart of the refused web page case: the same kind of request, Origin included, gets
// the normal 101 reply once the setting is on.
TEST_F(NetworkServerTest, OriginIsAcceptedWhenTheSettingAllowsIt) {
  ServerSettings config = settings();
  config.allowWebSocketOrigin = true;
  start(config);
  RawClient ws = client();
  EXPECT_EQ(ws.upgrade("Host: localhost\r\nOrigin: http://app.example\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Version: 13\r\n"),
            kAccepted);
}

TEST(ServerSettings, OriginSwitchComesFromTheEnvironment) {
  struct Case { const char* value; bool allowed; };
  // A null value means the variable is unset, which is a different state from being set to an
  // empty string. Both must leave the switch off, as must "0".
  constexpr Case kCases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}};
  for (const Case& c : kCases) {
    if (c.value == nullptr) {
      ::unsetenv("OSTRELDB_ALLOW_WS_ORIGIN");
    } else {
      ::setenv("OSTRELDB_ALLOW_WS_ORIGIN", c.value, 1);
    }
    // The fallback text is needed because streaming a null char pointer is undefined behaviour.
    EXPECT_EQ(ServerSettings::fromEnvironment().allowWebSocketOrigin, c.allowed) << (c.value ? c.value : "unset");
  }
  ::unsetenv("OSTRELDB_ALLOW_WS_ORIGIN");
}

TEST_F(NetworkServerTest, CurlUpgradeGetsTheAcceptValueAndIsRefusedWithAnOrigin) {
  if (!pathExists("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed (scripts/install-deps)";
  start();
  // The body curl sends after the head is a masked close frame: the server
  // answers it and closes, so curl ends without a timeout.
  const std::string close = dir_ / "close";
  {
    File file = *File::open(close, O_CREAT | O_WRONLY);
    // 0x88 is a final close frame. 0x80 is the mask bit with a length of 0, and the four mask
    // bytes follow because a client must mask even an empty frame.
    const char frame[] = {static_cast<char>(0x88), static_cast<char>(0x80), 1, 2, 3, 4};
    ASSERT_TRUE(file.writeAll(std::string_view(frame, sizeof frame)));
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/gremlin";
  // Sending data would make curl use POST, so GET is forced. The -i option puts the response head
  // into the output, where it can be checked, and -s keeps the progress meter out.
  std::vector<std::string> command = {"/usr/bin/curl", "-s",  "-i", "-X", "GET", "--data-binary", "@" + close,
                                      "-H", "Connection: Upgrade", "-H", "Upgrade: websocket",
                                      "-H", "Sec-WebSocket-Version: 13",
                                      "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", url};
  std::string upgraded = test::runProgram(command);
  EXPECT_TRUE(upgraded.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << upgraded;
  EXPECT_NE(upgraded.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << upgraded;
  EXPECT_TRUE(upgraded.ends_with(std::string("\x88\x00", 2))) << upgraded;  // the answering close frame

  // Inserted before the last element, so that the URL stays the final argument.
  command.insert(command.end() - 1, {"-H", "Origin: http://evil.example"});
  EXPECT_EQ(test::runProgram(command), kForbidden);
}

// A WebSocket exchange: frames the client sends, frames it must get back
// (first byte and payload), and whether the server closes afterwards.
struct WebSocketCase {
  std::string name;
  // The first byte is given whole, flags and opcode together, so a case can build invalid
  // combinations. Masking is on by default, as the standard demands of clients. A length form of
  // 126 forces the 16-bit length field even for a payload that would fit the short one.
  struct Sent { std::uint8_t first; std::string payload; bool masked = true; std::uint8_t lengthForm = 0; };
  std::vector<Sent> sent;
  std::vector<std::pair<std::uint8_t, std::string>> replies;
  // When false, the connection must still answer a ping after the last reply.
  bool closes = false;
};

// The fill byte becomes the request id, which lets a case with several queries tell whose answer
// came back.
std::string ostrQueryFrame(std::string_view script, std::uint8_t fill) {
  std::string frame;
  RequestId id;
  id.fill(fill);
  (void)appendOstrFrame(frame, OstrMessageType::query, id, "", script);
  return frame;
}

std::string errorFrame(std::uint8_t fill, std::string_view name) {
  std::string frame(kOstrHeaderBytes, '\0');
  RequestId id;
  id.fill(fill);
  // The 5 added to the size is one tag byte plus a four-byte length, and has nothing to do with
  // the tag's own value of 5. For "UnexpectedToken", 15 letters, the body is 20 bytes: 5, then 0 0
  // 0 15, then the name.
  writeOstrHeader(frame.data(), kError, id, 0, static_cast<std::uint32_t>(name.size() + 5));
  frame.push_back(5);
  appendBig(frame, static_cast<std::uint32_t>(name.size()));
  frame.append(name);
  return frame;
}

// The stub runner's answer to "g.V().count()": one value frame holding 0.
std::string zeroValueFrame(std::uint8_t fill) {
  // Encoded before the header, because the header has to state the body's size.
  std::string body;
  (void)encodeWireValue(body, Value::makeLong(0));
  std::string frame(kOstrHeaderBytes, '\0');
  RequestId id;
  id.fill(fill);
  writeOstrHeader(frame.data(), kValue, id, 0, static_cast<std::uint32_t>(body.size()));
  return frame + body;
}

// Both part lengths are zero, so the header is the entire frame.
std::string endFrame(std::uint8_t fill) {
  std::string frame(kOstrHeaderBytes, '\0');
  RequestId id;
  id.fill(fill);
  writeOstrHeader(frame.data(), kEnd, id, 0, 0);
  return frame;
}

// The Gremlin answer to a message that holds no request: 499 (malformed)
// with the error's name and an all-zero request id.
std::string noGremlinHeaderResponse() {
  // Builds 52 bytes: two leading bytes, 16 id bytes, the status at offset 18, a flag byte, the
  // name's length and its 15 letters, two empty maps, and two bytes for the absent result.
  // readGremlinStatus relies on the same offset for the status.
  const std::string_view name = "NoGremlinHeader";
  std::string message("\x81\x00", 2);
  message.append(16, '\0');
  appendBig(message, std::uint32_t{499});
  message.push_back('\0');
  appendBig(message, static_cast<std::uint32_t>(name.size()));
  message.append(name);
  appendBig(message, std::uint32_t{0});
  appendBig(message, std::uint32_t{0});
  message.append("\xFE\x01", 2);
  return message;
}

TEST_F(NetworkServerTest, WebSocketFrames) {
  const std::string query = ostrQueryFrame("g.V().count()", 3);
  const std::string ping200(200, 'p');
  // Close codes travel as two big-endian bytes: 0x03EA is 3 * 256 + 234 = 1002, a protocol error,
  // and 0x03E8 is 1000, a normal close.
  const std::string close1002("\x03\xea", 2);
  const std::string close1000("\x03\xe8", 2);
  // First bytes combine 0x80 for the final fragment with the opcode, so 0x02 starts a fragmented
  // binary message, 0x00 continues it and 0x80 ends it. Control frames may hold at most 125 bytes
  // and may not be fragmented, yet may arrive between fragments, which is why the "mid" pong comes
  // before the query's answer. 0xC2 sets a reserved bit, and 0x83 uses opcode 3, which the
  // standard leaves undefined. The unmasked case closes without any close frame.
  const WebSocketCase kCases[] = {
      {"ping of 125 bytes", {{0x89, ping200.substr(0, 125)}}, {{0x8A, ping200.substr(0, 125)}}},
      {"ping of 200 bytes", {{0x89, ping200}}, {{0x88, close1002}}, true},
      {"close of 126 bytes", {{0x88, close1000 + std::string(124, 'r')}}, {{0x88, close1002}}, true},
      {"fragmented ping", {{0x09, "p"}}, {{0x88, close1002}}, true},
      {"pong ignored, binary OSTR message",
       {{0x8A, "x"}, {0x82, query}},
       {{0x82, zeroValueFrame(3)}, {0x82, endFrame(3)}}},
      {"fragmented message reassembled",
       {{0x02, query.substr(0, 2)}, {0x89, "mid"}, {0x00, query.substr(2, 20)}, {0x80, query.substr(22)}},
       {{0x8A, "mid"}, {0x82, zeroValueFrame(3)}, {0x82, endFrame(3)}}},
      {"16-bit length of a short message",
       {{0x82, query, true, 126}},
       {{0x82, zeroValueFrame(3)}, {0x82, endFrame(3)}}},
      {"two messages in a row",
       {{0x82, query}, {0x82, ostrQueryFrame("x", 4)}},
       {{0x82, zeroValueFrame(3)}, {0x82, endFrame(3)}, {0x82, errorFrame(4, "UnexpectedToken")}}},
      {"text message without a request", {{0x81, "g.V()"}}, {{0x82, noGremlinHeaderResponse()}}},
      {"binary message without a request", {{0x82, "hello"}}, {{0x82, noGremlinHeaderResponse()}}},
      {"reserved bit", {{0xC2, query}}, {{0x88, close1002}}, true},
      {"reserved opcode", {{0x83, "x"}}, {{0x88, close1002}}, true},
      {"continuation first", {{0x80, "x"}}, {{0x88, close1002}}, true},
      {"close answered by close", {{0x88, close1000}}, {{0x88, close1000}}, true},
      {"empty close answered by empty close", {{0x88, ""}}, {{0x88, ""}}, true},
      {"unmasked frame", {{0x82, query, false}}, {}, true},
  };
  start();
  for (const WebSocketCase& c : kCases) {
    RawClient ws = client();
    ASSERT_TRUE(ws.upgradeAsDriver()) << c.name;
    // All frames of a case go out before any reply is read, so the server may find several of them
    // waiting at once.
    for (const auto& frame : c.sent) ws.sendWebSocketFrame(frame.first, frame.payload, frame.masked, frame.lengthForm);
    for (const auto& [first, payload] : c.replies) {
      auto reply = ws.readWebSocketFrame();
      ASSERT_TRUE(reply) << c.name;
      // The standard forbids a server to mask its frames.
      EXPECT_FALSE(reply->masked) << c.name;
      EXPECT_EQ(reply->first, first) << c.name;
      EXPECT_EQ(reply->payload, payload) << c.name;
    }
    // A closing case may send nothing after the listed replies. The others prove with a ping that
    // the connection is alive, and also that no extra frame follows: a failed query inside a
    // WebSocket ends with its error frame, whereas on a plain connection an end frame comes after
    // it.
    if (c.closes) {
      EXPECT_EQ(ws.readToEnd(), "") << c.name;
    } else {
      ws.sendWebSocketFrame(0x89, "still there");
      auto pong = ws.readWebSocketFrame();
      ASSERT_TRUE(pong) << c.name;
      EXPECT_EQ(pong->payload, "still there") << c.name;
    }
  }
}

// Each fragment of 60,000 bytes fits under the cap of 100,000, but together they make 120,000. The
// connection is closed only if the server counts what it already holds for the unfinished message.
TEST_F(NetworkServerTest, AMessageBeingReassembledCountsAgainstTheBufferedBytesCap) {
  ServerSettings config = settings();
  config.maxBufferedBytes = 100'000;
  start(config);
  RawClient ws = client();
  ASSERT_TRUE(ws.upgradeAsDriver());
  ws.sendWebSocketFrame(0x02, std::string(60'000, 'a'));
  ws.sendWebSocketFrame(0x89, "first");
  auto pong = ws.readWebSocketFrame();  // the first fragment is held by now
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload, "first");
  ws.sendWebSocketFrame(0x00, std::string(60'000, 'b'));
  ws.sendWebSocketFrame(0x89, "second");
  EXPECT_FALSE(ws.readWebSocketFrame());  // closed: no pong
}

TEST_F(NetworkServerTest, RepliesCountAgainstTheBufferedBytesCap) {
  struct Case {
    std::uint64_t cap;
    bool served;
  };
  // The reply itself is over 200,000 bytes. Under the small cap no value frame may arrive; under
  // the large one it must.
  for (const Case c : {Case{100'000, false}, Case{10'000'000, true}}) {
    ServerSettings config = settings();
    config.maxBufferedBytes = c.cap;
    start(config);
    RawClient ostr = client();
    ostr.sendFrame(kQuery, "", "big");
    auto value = ostr.readFrame();
    EXPECT_EQ(value.has_value(), c.served) << c.cap;
    if (value) {
      EXPECT_EQ(value->type, kValue) << c.cap;
    }
    // Both runs share one test, so the first server has to be stopped and destroyed before start()
    // puts the next one, and its thread, into the same members.
    stop();
    server_.reset();
  }
}

TEST_F(NetworkServerTest, WebSocketLengthOverSixtyFourMebibytesCloses) {
  start();
  RawClient ws = client();
  ASSERT_TRUE(ws.upgradeAsDriver());
  // 0x82 is a final binary frame. 0xFF is the mask bit plus 127, which says that a 64-bit length
  // follows. After that length and the four mask bytes no payload is sent, so the server must
  // refuse on the announced size of 67,108,865 bytes alone.
  std::string header("\x82\xff", 2);
  appendBig(header, static_cast<std::uint64_t>((64u << 20) + 1));
  header.append("mask");
  ws.send(header);
  EXPECT_EQ(ws.readToEnd(), "");
}

TEST_F(NetworkServerTest, FullRingAnswersTheBusyLineAndCloses) {
  ServerSettings config = settings();
  // One worker and one place in the ring: the slow query takes the worker, the second query takes
  // the place, and the third finds no room. The slow query must have started before the second is
  // sent, or it might still occupy the place itself.
  config.pool.workers = 1;
  config.pool.capacity = 1;
  start(config);
  RawClient running = client();
  running.sendFrame(kQuery, "", "slow");
  while (!slowStarted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  RawClient queued = client();
  queued.sendFrame(kQuery, "", "g.V().count()");
  // The queued job fills the ring; give the loop time to queue it.
  for (int i = 0; i < 1000; ++i) {
    RawClient busy = client();
    busy.sendFrame(kQuery, "", "g.V().count()");
    std::string answer = busy.readToEnd();
    // The refusal is a plain JSON line even though the client spoke OSTR frames, and the
    // connection closes right after it.
    if (answer == "{\"status\":\"error\",\"message\":\"server busy (597)\"}\n") break;
    ASSERT_EQ(i, 0) << answer;  // only the first attempt may race the queueing
  }
  stop();
  // Safe to compare only now: stop() has joined the loop, and the slow script has been told to
  // give up.
  EXPECT_TRUE(slowSawCancel);
  EXPECT_TRUE(server_->clean());
  EXPECT_TRUE(ran_);
}

TEST_F(NetworkServerTest, FullRingClosesAWebSocketWithTryAgainLater) {
  ServerSettings config = settings();
  config.pool.workers = 1;
  config.pool.capacity = 1;
  start(config);
  RawClient ws = client();
  // Upgraded while the pool is still idle. The refusal further down therefore concerns the query,
  // not the upgrade.
  ASSERT_TRUE(ws.upgradeAsDriver());
  RawClient running = client();
  running.sendFrame(kQuery, "", "slow");
  while (!slowStarted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  RawClient queued = client();
  queued.sendFrame(kQuery, "", "g.V().count()");
  while (server_->queuedJobs() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::string frame;
  ASSERT_TRUE(appendOstrFrame(frame, OstrMessageType::query, RequestId{}, "", "g.V().count()"));
  ws.sendWebSocketFrame(0x82, frame);
  // A close frame with 1013, not the busy line inside the WebSocket stream.
  auto reply = ws.readWebSocketFrame();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->first, 0x88);
  // 0x03F5 is 3 * 256 + 245 = 1013, the code for "try again later".
  EXPECT_EQ(reply->payload, std::string("\x03\xF5", 2));
  EXPECT_EQ(ws.readToEnd(), "");
  stop();
}

TEST_F(NetworkServerTest, WithTheDefaultRingFullTheNextRequestGetsTheBusyLine) {
  // Both ends of 1,026 connections live in this process.
  constexpr rlim_t kDescriptors = 2 * 1026 + 64;
  // The limit needed is 2 * 1026 + 64 = 2116 descriptors, the 64 being room for everything else
  // the process has open. A process may raise its soft limit up to the hard one without
  // privileges, so the test is skipped only when the hard limit is too low.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < kDescriptors) {
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kDescriptors) {
      GTEST_SKIP() << "the descriptor limit " << limit.rlim_max << " is below " << kDescriptors;
    }
    limit.rlim_cur = kDescriptors;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  ServerSettings config = settings();
  config.pool.workers = 1;  // the default ring of 1024 jobs
  config.maxConnectionsPerAddress = 0;  // every client comes from 127.0.0.1
  start(config);
  // One request runs and 1024 wait in the ring.
  std::vector<RawClient> waiting;
  // 1025 clients are one running plus 1024 queued. With one fewer, the ring would have a place
  // left and the extra request would be queued instead of refused.
  for (int i = 0; i < 1025; ++i) {
    waiting.push_back(client());
    waiting.back().sendFrame(kQuery, "", "gate");
  }
  while (server_->queuedJobs() < 1024) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  RawClient busy = client();
  busy.sendFrame(kQuery, "", "g.V().count()");
  EXPECT_EQ(busy.readToEnd(), "{\"status\":\"error\",\"message\":\"server busy (597)\"}\n");
  // The others are served once the running one lets go.
  gateOpen = true;
  // Once open, the gate stays open, so the queued scripts pass it without waiting. Reading the
  // clients one by one is fine, since each reply waits in its own socket.
  for (RawClient& served : waiting) {
    auto value = served.readFrame();
    ASSERT_TRUE(value);
    EXPECT_EQ(value->type, kValue);
    EXPECT_EQ(served.readFrame()->type, kEnd);
  }
}

TEST_F(NetworkServerTest, StopCancelsARunningQuery) {
  start();
  RawClient ostr = client();
  // The test waits for the script to start before stopping, because a query stopped while still
  // queued would never set the flag that is checked.
  ostr.sendFrame(kQuery, "", "slow");
  while (!slowStarted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop();
  EXPECT_TRUE(slowSawCancel);
  EXPECT_TRUE(server_->clean());
}

TEST_F(NetworkServerTest, ClientLeavingCancelsItsQuery) {
  start();
  {
    // The inner scope destroys the client while its query is running, and that closes the
    // connection.
    RawClient ostr = client();
    ostr.sendFrame(kQuery, "", "slow");
    while (!slowStarted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Waits for 10,000 rounds of at least 1 ms each and leaves early once the flag is set. A new
  // client then shows that the server goes on serving after the cancel.
  for (int i = 0; i < 10000 && !slowSawCancel; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(slowSawCancel);
  RawClient next = client();
  next.sendFrame(kQuery, "", "g.V().count()");
  EXPECT_EQ(next.readFrame()->type, kValue);
}

TEST_F(NetworkServerTest, RemoteShutdownStopsTheLoopWithoutAReply) {
  start();
  RawClient ostr = client();
  ostr.sendFrame(kShutdown, "", "");
  // Joins without asking for a stop, so the shutdown frame alone must end the loop; if it were
  // ignored, the test would hang here.
  loop_.join();
  EXPECT_TRUE(ran_);
  EXPECT_EQ(ostr.readToEnd(), "");
  // With the pointer empty, the stop() in TearDown returns at once instead of joining the same
  // thread again.
  server_.reset();
}

TEST_F(NetworkServerTest, ConnectionsOverTheCapGetTheBusyLine) {
  ServerSettings config = settings();
  config.maxConnections = 1;
  start(config);
  RawClient first = client();
  first.sendFrame(kQuery, "", "g.V().count()");
  // Reading a reply proves that the first connection has been accepted and counted before the
  // second one is tried. The second sends nothing, so it is turned away for its number and not for
  // a request.
  EXPECT_EQ(first.readFrame()->type, kValue);
  RawClient second = client();
  EXPECT_EQ(second.readToEnd(), "{\"status\":\"error\",\"message\":\"server busy (597)\"}\n");
}

TEST_F(NetworkServerTest, UnixSocketIsOwnerOnlyAndRemovedAtStop) {
  ServerSettings config = settings();
  config.unixSocketPath = dir_ / "s.sock";
  start(config);
  struct stat info {};
  // lstat looks at the path itself and would not follow a symbolic link, so the check holds for
  // the entry the server made.
  ASSERT_EQ(::lstat(config.unixSocketPath->c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  RawClient ostr = RawClient::unixSocket(*config.unixSocketPath);
  ostr.sendFrame(kQuery, "", "g.V().count()");
  EXPECT_EQ(ostr.readFrame()->type, kValue);
  stop();
  // Removal of the socket file is checked once the server has been both stopped and destroyed.
  server_.reset();
  EXPECT_FALSE(pathExists(*config.unixSocketPath));
}

TEST_F(NetworkServerTest, RefusedStarts) {
  File regular = *File::open(dir_ / "file", O_CREAT | O_WRONLY);
  struct Case {
    std::string database;
    std::string address;
    std::optional<std::string> socketPath;
    Error error;
  };
  // Each row spoils one setting and keeps the others valid, so the error can be traced to it.
  // "localhost" is refused because the bind address must be a literal address, not a name. The
  // last path has 5 + 100 = 105 characters.
  const Case kCases[] = {
      {"", "127.0.0.1", {}, Error::InvalidDatabaseName},
      {"../x", "127.0.0.1", {}, Error::InvalidDatabaseName},
      {"main", "localhost", {}, Error::InvalidIPAddressFormat},
      {"main", "127.0.0.1", dir_ / "file", Error::PathAlreadyExists},
      {"main", "127.0.0.1", "/tmp/" + std::string(100, 'x'), Error::NameTooLong},
  };
  for (const Case& c : kCases) {
    ServerSettings config = settings();
    config.database = c.database;
    config.bindAddress = c.address;
    config.unixSocketPath = c.socketPath;
    // Calls the server directly, since the fixture's start() treats a refusal as a failed test.
    // The member stays empty and TearDown has nothing to stop.
    auto server = NetworkServer::start(engine_->registry(), config);
    ASSERT_FALSE(server) << c.address;
    EXPECT_EQ(server.error(), c.error) << c.database << " " << c.address;
  }
  EXPECT_TRUE(pathExists(dir_ / "file"));  // never removed
}

TEST_F(NetworkServerTest, PortInUseIsRefused) {
  start();
  ServerSettings config = settings();
  // Takes the port the running server actually got, so the clash is certain whichever port that
  // is.
  config.port = server_->port();
  auto second = NetworkServer::start(engine_->registry(), config);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), Error::AddressInUse);
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

// The engine's own runner: a real count over the wire.
TEST_F(NetworkServerTest, TheEngineRunnerAnswersARealQuery) {
  // The local variable hides the fixture method of the same name, even in its own initializer,
  // hence the explicit this.
  auto settings = this->settings();
  settings.runner = &runRequestScript;
  start(std::move(settings));
  RawClient ostr = client();
  ostr.sendFrame(kQuery, "", "g.inject(1,2,3).count()", requestId(9));
  auto value = ostr.readFrame();
  ASSERT_TRUE(value);
  EXPECT_EQ(value->type, kValue);
  EXPECT_EQ(value->partTwo, std::string("\x03\0\0\0\0\0\0\0\x03", 9));  // long 3
  auto end = ostr.readFrame();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->type, kEnd);
}


// OSTR frames carried in binary WebSocket messages: the payloads of
// successive messages are one byte stream.
class OstrOverWebSocket {
 public:
  // Keeps only a reference, so the client must outlive this object.
  explicit OstrOverWebSocket(RawClient& client) : client_(client) {}

  // Takes the type as a plain byte, so a test can also send types that are not served inside
  // WebSocket messages. Each call makes one frame in one message.
  void send(std::uint8_t type, std::string_view partOne, std::string_view partTwo, std::uint8_t fill = 1) {
    std::string frame;
    ASSERT_TRUE(appendOstrFrame(frame, static_cast<OstrMessageType>(type), requestId(fill), partOne, partTwo));
    client_.sendWebSocketFrame(0x82, frame);
  }

  // Returns the first whole frame in the buffer, and fetches another message only when there is
  // none. If a value and an end frame came in one message, the first call would return the value
  // and the second the end frame without touching the socket. Returns nothing once no further
  // message can be read.
  std::optional<test::ReceivedFrame> read() {
    while (true) {
      auto frame = peekOstrFrame(stream_);
      if (frame && *frame) {
        test::ReceivedFrame received{(*frame)->header.type, (*frame)->header.requestId,
                                     std::string((*frame)->partTwo)};
        // Erased only after part two has been copied out, and by the full frame length, so the
        // buffer starts at the next frame's header.
        stream_.erase(0, (*frame)->header.frameLength());
        return received;
      }
      auto message = client_.readWebSocketFrame();
      if (!message) return std::nullopt;
      stream_ += message->payload;
    }
  }

  // One whole Gremlin response message: its status code.
  std::optional<std::int32_t> readGremlinStatus() {
    auto message = client_.readWebSocketFrame();
    // 22 is the smallest size that holds a status: two leading bytes, 16 id bytes and the
    // four-byte code at offset 18. Anything shorter, or with another first byte, gives no status.
    if (!message || message->payload.size() < 22 || message->payload[0] != '\x81') return std::nullopt;
    return static_cast<std::int32_t>(loadBig<std::uint32_t>(message->payload.data() + 18));
  }

 private:
  RawClient& client_;
  // Bytes received but not yet returned as a frame; it may hold part of one or several.
  std::string stream_;
};

// Builds a request with exactly one string argument. After the version byte come the id at offset
// 1, the length of the operation at 17 and its name at 21. Then follow an empty processor name, an
// argument count of 1, and the key and text, each marked as a string that is present. Unlike in a
// response, no flag byte stands before the id.
std::string gremlinRequest(std::uint8_t fill, std::string_view op, std::string_view key, std::string_view text) {
  std::string message("\x81", 1);
  message.append(16, static_cast<char>(fill));
  appendBig(message, static_cast<std::uint32_t>(op.size()));
  message.append(op);
  appendBig(message, std::uint32_t{0});
  appendBig(message, std::uint32_t{1});
  message.append("\x03\x00", 2);
  appendBig(message, static_cast<std::uint32_t>(key.size()));
  message.append(key);
  message.append("\x03\x00", 2);
  appendBig(message, static_cast<std::uint32_t>(text.size()));
  message.append(text);
  return message;
}

// One server meets three connections: an OSTR client accepted while authentication is off, an OSTR
// client accepted while it is on, and a Gremlin driver accepted while it is on. The real runner is
// used, so the counts come from executed queries.
TEST_F(NetworkServerTest, OstrAndGremlinInsideWebSocketMessages) {
  auto settings = this->settings();
  settings.runner = &runRequestScript;
  start(std::move(settings));

  // Accepted while authentication is off: administration runs at once.
  RawClient first = client();
  ASSERT_TRUE(first.upgradeAsDriver());
  OstrOverWebSocket admin(first);
  admin.send(kAdmin, "", R"({"add_user":{"db_name":"main","username":"ann","password":"pw","capabilities":1}})");
  auto created = admin.read();
  ASSERT_TRUE(created);
  EXPECT_EQ(test::stringFrameText(*created), R"({"status":"ok","message":"User created"})");
  EXPECT_EQ(admin.read()->type, kEnd);
  // The served database has a user now: this connection logs in too.
  admin.send(kHello, "", std::string("\0ann\0pw", 7));
  EXPECT_EQ(admin.read()->type, kValue);
  EXPECT_EQ(admin.read()->type, kEnd);
  // FLUSH PRIVILEGES is not served inside WebSocket messages: refused by name.
  admin.send(kFlushPrivileges, "", "");
  auto unsupported = admin.read();
  ASSERT_TRUE(unsupported);
  EXPECT_EQ(test::errorFrameName(*unsupported), "OperationUnsupported");
  admin.send(kQuery, "", "g.inject(1,2,3).count()", 9);
  auto counted = admin.read();
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->type, kValue);
  EXPECT_EQ(counted->requestId, requestId(9));
  EXPECT_EQ(counted->partTwo, std::string("\x03\0\0\0\0\0\0\0\x03", 9));
  EXPECT_EQ(admin.read()->type, kEnd);
  // Adding a user made this connection log in, yet the server-wide flag is still off. The two
  // rules are separate.
  EXPECT_FALSE(server_->authRequired().load());

  // The flag is set directly, since the flush was refused on this connection, and before the next
  // client connects, so that client starts under the new rule.
  server_->authRequired().store(true);
  RawClient second = client();
  ASSERT_TRUE(second.upgradeAsDriver());
  OstrOverWebSocket ann(second);
  // An OSTR client reads OSTR frames: refused, never a Gremlin challenge.
  ann.send(kQuery, "", "g.inject(1).count()");
  EXPECT_EQ(test::errorFrameName(*ann.read()), "Unauthorized");
  ann.send(kHello, "", std::string("\0ann\0wrong", 10));
  EXPECT_EQ(test::errorFrameName(*ann.read()), "Unauthorized");
  ann.send(kHello, "", std::string("\0ann\0pw", 7));
  EXPECT_EQ(ann.read()->type, kValue);
  EXPECT_EQ(ann.read()->type, kEnd);
  ann.send(kQuery, "", "g.inject(1,2,3).count()", 9);
  EXPECT_EQ(ann.read()->type, kValue);
  EXPECT_EQ(ann.read()->type, kEnd);
  ann.send(kQuery, "", "g.addV('x')", 10);
  // As with the refused query above, no end frame follows the error; the next read already belongs
  // to the administration request.
  EXPECT_EQ(test::errorFrameName(*ann.read()), "Unauthorized");
  ann.send(kAdmin, "", R"({"list_databases":{}})", 11);
  EXPECT_EQ(test::errorFrameName(*ann.read()), "Unauthorized");

  // A Gremlin driver: challenged, then answered under its first request's id.
  RawClient third = client();
  ASSERT_TRUE(third.upgradeAsDriver());
  OstrOverWebSocket driver(third);
  third.sendWebSocketFrame(0x82, gremlinRequest(4, "eval", "gremlin", "g.inject(1,2,3).count()"));
  // 407 is the Gremlin status that asks the client to authenticate. The query sent with it has not
  // been answered yet.
  EXPECT_EQ(driver.readGremlinStatus(), 407);
  third.sendWebSocketFrame(0x82, gremlinRequest(5, "authentication", "sasl", "AGFubgBwdw=="));
  auto answer = third.readWebSocketFrame();
  ASSERT_TRUE(answer);
  // Checked before the id and status are taken out, since reading the status from a shorter
  // payload would run past its end.
  ASSERT_GE(answer->payload.size(), 22u);
  // The login message had id bytes of 5, but the answer carries 4, the id of the query. The server
  // therefore kept the query through the challenge and ran it after the login, without the driver
  // sending it again.
  EXPECT_EQ(answer->payload.substr(2, 16), std::string(16, '\x04'));
  EXPECT_EQ(loadBig<std::uint32_t>(answer->payload.data() + 18), 200u);
}

}  // namespace
}  // namespace ostrel
