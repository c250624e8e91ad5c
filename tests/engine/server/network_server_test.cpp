#include "engine/server/network_server.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/host/engine_handle.h"
#include "engine/server/ostr_frame.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

using test::RawClient;
using test::ReceivedFrame;

constexpr std::uint8_t kQuery = 0;
constexpr std::uint8_t kShutdown = 4;
constexpr std::uint8_t kValue = 5;
constexpr std::uint8_t kEnd = 6;
constexpr std::uint8_t kPagePause = 7;
constexpr std::uint8_t kAdmin = 8;
constexpr std::uint8_t kError = 9;
constexpr std::uint8_t kHello = 10;
constexpr std::uint8_t kFlushPrivileges = 11;

std::atomic<bool> slowStarted{false};
std::atomic<bool> slowSawCancel{false};

// Stands in for the query executor: a few fixed scripts.
Result<void> stubRunner(const ScriptRequest& request) {
  if (request.script == "g.V().count()") return request.sink.writeResultFrame(Value::makeLong(0));
  if (request.script == "database") {
    return request.sink.writeResultFrame(Value::makeString(request.database, std::pmr::get_default_resource()));
  }
  if (request.script == "page") {
    for (int i = 0; i < 2; ++i) {
      if (auto written = request.sink.writeResultFrame(Value::makeLong(i)); !written) return written;
    }
    if (request.bookmark != nullptr) {
      request.bookmark->bytes[0] = 'b';
      request.bookmark->bytes[1] = 'm';
      request.bookmark->length = 2;
      request.bookmark->present = true;
    }
    return {};
  }
  if (request.script == "slow") {
    slowStarted = true;
    for (int i = 0; i < 20000 && request.cancel->load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    slowSawCancel = request.cancel->load() != 0;
    return fail(Error::ShuttingDown);
  }
  return fail(Error::UnexpectedToken);
}

class NetworkServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogSink([](LogLevel, std::string_view) {});
    auto engine = EngineHandle::open(dir_ / "data", 64ull << 20);
    ASSERT_TRUE(engine);
    engine_ = std::move(*engine);
    slowStarted = false;
    slowSawCancel = false;
  }
  void TearDown() override {
    stop();
    setLogSink(nullptr);
  }

  ServerSettings settings() {
    ServerSettings settings;
    settings.database = "main";
    settings.bindAddress = "127.0.0.1";
    settings.runner = &stubRunner;
    return settings;
  }

  void start(ServerSettings settings) {
    auto server = NetworkServer::start(engine_->registry(), std::move(settings));
    ASSERT_TRUE(server) << errorName(server.error());
    server_ = std::move(*server);
    auto loop = Thread::start([this] { ran_ = server_->run(); });
    ASSERT_TRUE(loop);
    loop_ = std::move(*loop);
  }
  void start() { start(settings()); }

  void stop() {
    if (!server_) return;
    server_->requestStop();
    loop_.join();
  }

  RawClient client() { return RawClient::tcp(server_->port()); }

  test::TempDir dir_;
  std::unique_ptr<EngineHandle> engine_;
  std::unique_ptr<NetworkServer> server_;
  Thread loop_;
  Result<void> ran_;
};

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
  EXPECT_EQ(value->partTwo, std::string("\x03\0\0\0\0\0\0\0\0", 9));  // long 0
  auto end = ostr.readFrame();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->type, kEnd);
  EXPECT_EQ(end->requestId, requestId(7));
  EXPECT_TRUE(end->partTwo.empty());
}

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
  ostr.sendFrame(kQuery, "", std::string((1u << 20) + 1, ' '));
  auto error = ostr.readFrame();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->type, kError);
  EXPECT_EQ(test::errorFrameName(*error), "PayloadTooLarge");
  EXPECT_TRUE(ostr.closedByPeer());
}

TEST_F(NetworkServerTest, ServerTypesAndUndefinedTypesAreRefusedAndClosed) {
  start();
  for (std::uint8_t type : {std::uint8_t{2}, kValue, kPagePause, std::uint8_t{200}}) {
    RawClient ostr = client();
    ostr.sendFrame(type, "", "");
    auto error = ostr.readFrame();
    ASSERT_TRUE(error) << int(type);
    EXPECT_EQ(test::errorFrameName(*error), "UnknownMessageType");
    EXPECT_TRUE(ostr.closedByPeer()) << int(type);
  }
}

TEST_F(NetworkServerTest, BadMagicVersionOrLengthClosesWithoutReply) {
  start();
  std::string badVersion(kOstrHeaderBytes, '\0');
  writeOstrHeader(badVersion.data(), kQuery, RequestId{}, 0, 0);
  badVersion[4] = 2;
  std::string tooLong(kOstrHeaderBytes, '\0');
  writeOstrHeader(tooLong.data(), kQuery, RequestId{}, 0, (64u << 20) + 1);
  for (const std::string& bytes : {std::string("GREM") + std::string(24, '\0'), badVersion, tooLong}) {
    RawClient ostr = client();
    ostr.send(bytes);
    EXPECT_EQ(ostr.readToEnd(), "");
  }
}

TEST_F(NetworkServerTest, FlushPrivilegesThenNewConnectionsMustAuthenticate) {
  start();
  RawClient admin = client();
  admin.sendFrame(kAdmin, "",
                  R"({"add_user":{"db_name":"main","username":"ann","password":"pw","capabilities":1}})");
  auto created = admin.readFrame();
  ASSERT_TRUE(created);
  EXPECT_EQ(test::stringFrameText(*created), R"({"status":"ok","message":"User created"})");
  EXPECT_EQ(admin.readFrame()->type, kEnd);
  admin.sendFrame(kFlushPrivileges, "", "");
  EXPECT_EQ(admin.readFrame()->type, kEnd);

  // The connection that flushed keeps its rights.
  admin.sendFrame(kQuery, "", "g.V().count()");
  EXPECT_EQ(admin.readFrame()->type, kValue);
  EXPECT_EQ(admin.readFrame()->type, kEnd);

  RawClient fresh = client();
  fresh.sendFrame(kQuery, "", "g.V().count()");
  auto refused = fresh.readFrame();
  ASSERT_TRUE(refused);
  EXPECT_EQ(test::errorFrameName(*refused), "Unauthorized");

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
    fresh.sendFrame(kQuery, "", script);
    auto error = fresh.readFrame();
    ASSERT_TRUE(error);
    EXPECT_EQ(test::errorFrameName(*error), "Unauthorized") << script;
    EXPECT_EQ(fresh.readFrame()->type, kEnd);
  }
  for (std::uint8_t type : {kAdmin, kFlushPrivileges, kShutdown}) {
    fresh.sendFrame(type, "", R"({"list_databases":{}})");
    EXPECT_EQ(test::errorFrameName(*fresh.readFrame()), "Unauthorized") << int(type);
  }
}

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
  start();
  RawClient line = client();
  line.send("{\"op\":\"server_info\"}\n\n{\"op\":\"use\",\"database\":\"other\"}\n");
  auto info = line.readLine();
  ASSERT_TRUE(info);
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
  browser.send("POST /run HTTP/1.1\r\nHost: x\r\n\r\n{\"op\":\"server_info\"}\n");
  EXPECT_EQ(browser.readToEnd(), "");
}

TEST_F(NetworkServerTest, WebSocketUpgradeIsNotServedYet) {
  start();
  RawClient upgrade = client();
  upgrade.send("GET / HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  EXPECT_TRUE(upgrade.readToEnd().starts_with("HTTP/1.1 501 "));
}

TEST_F(NetworkServerTest, FullRingAnswersTheBusyLineAndCloses) {
  ServerSettings config = settings();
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
    if (answer == "{\"status\":\"error\",\"message\":\"server busy (597)\"}\n") break;
    ASSERT_EQ(i, 0) << answer;  // only the first attempt may race the queueing
  }
  stop();
  EXPECT_TRUE(slowSawCancel);
  EXPECT_TRUE(server_->clean());
  EXPECT_TRUE(ran_);
}

TEST_F(NetworkServerTest, StopCancelsARunningQuery) {
  start();
  RawClient ostr = client();
  ostr.sendFrame(kQuery, "", "slow");
  while (!slowStarted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop();
  EXPECT_TRUE(slowSawCancel);
  EXPECT_TRUE(server_->clean());
}

TEST_F(NetworkServerTest, ClientLeavingCancelsItsQuery) {
  start();
  {
    RawClient ostr = client();
    ostr.sendFrame(kQuery, "", "slow");
    while (!slowStarted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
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
  loop_.join();
  EXPECT_TRUE(ran_);
  EXPECT_EQ(ostr.readToEnd(), "");
  server_.reset();
}

TEST_F(NetworkServerTest, ConnectionsOverTheCapGetTheBusyLine) {
  ServerSettings config = settings();
  config.maxConnections = 1;
  start(config);
  RawClient first = client();
  first.sendFrame(kQuery, "", "g.V().count()");
  EXPECT_EQ(first.readFrame()->type, kValue);
  RawClient second = client();
  EXPECT_EQ(second.readToEnd(), "{\"status\":\"error\",\"message\":\"server busy (597)\"}\n");
}

TEST_F(NetworkServerTest, UnixSocketIsOwnerOnlyAndRemovedAtStop) {
  ServerSettings config = settings();
  config.unixSocketPath = dir_ / "s.sock";
  start(config);
  struct stat info {};
  ASSERT_EQ(::lstat(config.unixSocketPath->c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  RawClient ostr = RawClient::unixSocket(*config.unixSocketPath);
  ostr.sendFrame(kQuery, "", "g.V().count()");
  EXPECT_EQ(ostr.readFrame()->type, kValue);
  stop();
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
    auto server = NetworkServer::start(engine_->registry(), config);
    ASSERT_FALSE(server) << c.address;
    EXPECT_EQ(server.error(), c.error) << c.database << " " << c.address;
  }
  EXPECT_TRUE(pathExists(dir_ / "file"));  // never removed
}

TEST_F(NetworkServerTest, PortInUseIsRefused) {
  start();
  ServerSettings config = settings();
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

}  // namespace
}  // namespace ostrel
