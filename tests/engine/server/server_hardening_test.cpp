// A hostile client against a real server on loopback: what a client may do
// before it logs in, which rights it gets where, and what a request can
// never make the server do. Every client read gives up after 10 s.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/base/endian.h"
#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/host/admin_executor.h"
#include "engine/host/engine_handle.h"
#include "engine/server/network_server.h"
#include "engine/server/ostr_frame.h"
#include "engine/server/request_dispatch.h"
#include "engine/server/remote_client.h"
#include "engine/storage/layout_b_store.h"
#include "engine/storage/user_capabilities.h"
#include "engine/storage/users.h"
#include "tests/support/buffer_frame_sink.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

using namespace std::string_literals;
using test::RawClient;
using test::ReceivedFrame;

constexpr std::uint8_t kQuery = 0;
constexpr std::uint8_t kShutdown = 4;
constexpr std::uint8_t kValue = 5;
constexpr std::uint8_t kEnd = 6;
constexpr std::uint8_t kAdmin = 8;
constexpr std::uint8_t kError = 9;
constexpr std::uint8_t kHello = 10;
constexpr std::uint8_t kFlushPrivileges = 11;

class ServerHardening : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogSink([](LogLevel, std::string_view) {});
    auto engine = EngineHandle::open(dir_ / "data", 64ull << 20);
    ASSERT_TRUE(engine);
    engine_ = std::move(*engine);
  }
  void TearDown() override {
    stop();
    setLogSink(nullptr);
  }

  // The engine's runner; a bind on every interface requires logins.
  ServerSettings settings(std::string bind = "0.0.0.0") {
    ServerSettings settings;
    settings.database = "main";
    settings.bindAddress = std::move(bind);
    settings.runner = &runRequestScript;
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

  void stop() {
    if (!server_) return;
    server_->requestStop();
    loop_.join();
    server_.reset();
  }

  void addUser(std::string_view database, std::string_view user, std::string_view password,
               std::uint32_t capabilities) {
    ASSERT_TRUE(engine_->registry().openService(database));
    auto store = engine_->registry().serviceForRequest(engine_->registry().databasePath(database));
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->addUser(user, password, capabilities));
  }

  RawClient client() { return RawClient::tcp(server_->port()); }

  // Sends a hello and reads its answer: true when accepted.
  static bool hello(RawClient& client, std::string_view database, std::string_view user,
                    std::string_view password) {
    std::string body = "\0"s + std::string(user) + "\0"s + std::string(password);
    client.sendFrame(kHello, database, body);
    auto answer = client.readFrame();
    if (!answer || answer->type != kValue) return false;
    auto end = client.readFrame();
    return end && end->type == kEnd;
  }

  // The frames of one request up to its end frame (or an error frame).
  static std::vector<ReceivedFrame> exchange(RawClient& client, std::uint8_t type, std::string_view database,
                                             std::string_view body) {
    client.sendFrame(type, database, body);
    std::vector<ReceivedFrame> frames;
    while (auto frame = client.readFrame()) {
      frames.push_back(*frame);
      if (frame->type == kEnd || (frame->type == kError && type != kQuery)) break;
    }
    return frames;
  }

  // The error name of a request's answer, or "" when it had none.
  static std::string errorOf(const std::vector<ReceivedFrame>& frames) {
    for (const ReceivedFrame& frame : frames) {
      if (frame.type == kError) return test::errorFrameName(frame);
    }
    return "";
  }

  std::string count(RawClient& client, std::string_view database = "") {
    auto frames = exchange(client, kQuery, database, "g.V().count()");
    if (frames.empty() || frames.front().type != kValue) return "error:" + errorOf(frames);
    return frames.front().partTwo;
  }

  test::TempDir dir_;
  std::unique_ptr<EngineHandle> engine_;
  std::unique_ptr<NetworkServer> server_;
  Thread loop_;
  Result<void> ran_;
};

const std::string kLongTwo("\x03\0\0\0\0\0\0\0\x02", 9);
const std::string kLongZero("\x03\0\0\0\0\0\0\0\0", 9);

// Half a script never runs as if it were the whole: the part after the
// traversal is refused with the rest, and nothing is dropped.
TEST_F(ServerHardening, TextAfterTheTraversalIsRefusedAndNothingRuns) {
  start(settings("127.0.0.1"));
  RawClient ostr = client();
  ASSERT_EQ(errorOf(exchange(ostr, kQuery, "", "g.addV('a').addV('b')")), "");
  ASSERT_EQ(count(ostr), kLongTwo);
  for (std::string_view script :
       {"g.V().hasLabel('b').count(); g.V().drop()", "g.V()..drop()", "g.V().\xff()", "g.V().drop", "g.V() g.V().drop()"}) {
    EXPECT_EQ(errorOf(exchange(ostr, kQuery, "", script)), "UnexpectedToken") << script;
  }
  EXPECT_EQ(count(ostr), kLongTwo);
  // One trailing ';' and blanks are fine.
  auto frames = exchange(ostr, kQuery, "", "g.V().count() ;\n");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().partTwo, kLongTwo);
}

// Without bit 0 a user runs no Gremlin, whatever other bits it holds:
// over OSTR and over OSTR inside WebSocket messages alike.
TEST_F(ServerHardening, TheRunGremlinBitIsCheckedOnEveryPath) {
  addUser("main", "writer", "pw", kCapabilityAddElements | kCapabilityDrop);
  addUser("main", "reader", "pw", kCapabilityRunGremlin);
  start(settings());
  RawClient writer = client();
  ASSERT_TRUE(hello(writer, "", "writer", "pw"));
  EXPECT_EQ(count(writer), "error:Unauthorized");
  EXPECT_EQ(errorOf(exchange(writer, kQuery, "", "g.addV('x')")), "Unauthorized");
  RawClient reader = client();
  ASSERT_TRUE(hello(reader, "", "reader", "pw"));
  EXPECT_EQ(count(reader), kLongZero);

  // OSTR inside WebSocket messages.
  auto ws = RemoteConnection::open(fmt::format("ws://127.0.0.1:{}/gremlin", server_->port()),
                                   {"writer", "pw", ""});
  ASSERT_TRUE(ws) << errorName(ws.error());
  auto refused = (*ws)->query("", "g.V().count()");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, R"(["ERROR:Unauthorized"])");
}

// The OSTR client logs in over ws:// to a server that requires logins, and
// a client that has not logged in gets OSTR answers, not a Gremlin 407.
TEST_F(ServerHardening, OstrClientOverWebSocketLogsInToANonLoopbackServer) {
  addUser("main", "ann", "pw", kCapabilityRunGremlin);
  start(settings());
  const std::string url = fmt::format("ws://127.0.0.1:{}/gremlin", server_->port());
  auto remote = RemoteConnection::open(url, {"ann", "pw", ""});
  ASSERT_TRUE(remote) << errorName(remote.error());
  auto answer = (*remote)->query("", "g.inject(1,2).count()");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "2");

  auto wrong = RemoteConnection::open(url, {"ann", "nope", ""});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), Error::AuthenticationFailed);
  auto anonymous = RemoteConnection::open(url, {"", "", ""});
  ASSERT_TRUE(anonymous);
  auto refused = (*anonymous)->query("", "g.inject(1).count()");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, R"(["ERROR:Unauthorized"])");
}

// A hello is not trusted yet: naming a folder of the data folder that holds
// no database makes no database there.
TEST_F(ServerHardening, HelloOnAFolderThatIsNoDatabaseCreatesNothing) {
  addUser("main", "ann", "pw", kCapabilityRunGremlin);
  const std::string folder = engine_->registry().databasePath("plain_folder");
  ASSERT_TRUE(makeDirectories(folder));
  start(settings());
  RawClient ostr = client();
  EXPECT_FALSE(hello(ostr, "plain_folder", "ann", "pw"));
  auto listed = listDirectory(folder);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_TRUE(hello(ostr, "main", "ann", "pw"));
}

// The last string reply of an administration request.
std::string adminReply(RawClient& client, std::string_view command) {
  client.sendFrame(kAdmin, "", command);
  std::string last;
  while (auto frame = client.readFrame()) {
    if (frame->type == kEnd) break;
    if (frame->type == kError) return "error:" + test::errorFrameName(*frame);
    last = test::stringFrameText(*frame);
  }
  return last;
}

std::string fileCommand(std::string_view command, std::string_view file) {
  const std::string_view type = command == "import_file" ? R"(,"import_type":"csv")" : "";
  return fmt::format(R"({{"{}":{{"db_name":"main","file":"{}"{}}}}})", command, file, type);
}

// File names from the network stay inside the exchange folder; no export
// replaces a database's files; the host program keeps its own paths.
TEST_F(ServerHardening, NetworkFileArgumentsStayInTheExchangeFolder) {
  start(settings("127.0.0.1"));
  RawClient admin = client();
  ASSERT_EQ(errorOf(exchange(admin, kQuery, "", "g.addV('a')")), "");
  const std::string data = dir_ / "data";
  const std::string outside = dir_ / "outside.ndjson";
  for (std::string_view command : {"export_file", "import_ndjson", "import_file"}) {
    for (const std::string& file : {""s, "."s, ".."s, "../outside.ndjson"s, outside, "main/data.mdb"s, "a\\u0001"s}) {
      const std::string reply = adminReply(admin, fileCommand(command, file));
      EXPECT_NE(reply.find("BadPathName"), std::string::npos) << command << " " << file << ": " << reply;
    }
  }
  EXPECT_FALSE(pathExists(outside));

  // A plain name: the file is written and read in the exchange folder.
  EXPECT_EQ(adminReply(admin, fileCommand("export_file", "out.ndjson")), R"({"status":"ok","message":"Exported"})");
  const std::string exchanged = data + "/.exchange/out.ndjson";
  EXPECT_TRUE(pathExists(exchanged));
  struct stat folder {};
  ASSERT_EQ(::stat((data + "/.exchange").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(adminReply(admin, fileCommand("import_ndjson", "out.ndjson")),
            R"({"status":"ok","message":"Imported","vertices":1,"edges":0})");

  // A link in the exchange folder is never followed, in either direction.
  const std::string databaseFile = data + "/main/data.mdb";
  auto before = readWholeFile(databaseFile);
  ASSERT_TRUE(before);
  ASSERT_EQ(::symlink(databaseFile.c_str(), (data + "/.exchange/link.ndjson").c_str()), 0);
  ASSERT_EQ(::mkdir((data + "/.exchange/folder").c_str(), 0700), 0);
  for (std::string_view file : {"link.ndjson", "folder"}) {
    for (std::string_view command : {"export_file", "import_ndjson"}) {
      const std::string reply = adminReply(admin, fileCommand(command, file));
      EXPECT_NE(reply.find("BadPathName"), std::string::npos) << command << " " << file << ": " << reply;
    }
  }
  struct stat link {};
  ASSERT_EQ(::lstat((data + "/.exchange/link.ndjson").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));

  // In the host's own process paths are the host's, but none replaces a
  // file in a database's directory.
  struct Case {
    std::string file;
    bool refused;
  };
  const Case cases[] = {{data + "/main/data.mdb", true}, {data + "/main/../main/copy.ndjson", true},
                        {outside, false}};
  for (const Case& c : cases) {
    test::BufferFrameSink sink;
    auto ran = executeAdminCommand(engine_->registry(), fileCommand("export_file", c.file), AdminReplyChannel{sink});
    ASSERT_TRUE(ran) << c.file;
    EXPECT_EQ(sink.bytesWritten.find("AccessDenied") != std::string::npos, c.refused) << c.file;
  }
  EXPECT_TRUE(pathExists(outside));
  EXPECT_FALSE(pathExists(data + "/main/copy.ndjson"));
}

constexpr std::string_view kListDatabases = R"({"list_databases":{}})";

// A loopback server without authentication trusts local clients only while
// no user exists: then administration, shutdown and data need a login.
TEST_F(ServerHardening, OnLoopbackAdministrationNeedsALoginOnceUsersExist) {
  start(settings("127.0.0.1"));
  RawClient anonymous = client();
  EXPECT_EQ(adminReply(anonymous, kListDatabases).find("error:"), std::string::npos);
  EXPECT_EQ(adminReply(anonymous, R"({"add_user":{"db_name":"main","username":"root","password":"pw",)"
                                  R"("capabilities":15}})"),
            R"({"status":"ok","message":"User created"})");
  EXPECT_EQ(adminReply(anonymous, kListDatabases), "error:Unauthorized");
  EXPECT_EQ(errorOf(exchange(anonymous, kShutdown, "", "")), "Unauthorized");
  EXPECT_EQ(count(anonymous), "error:Unauthorized");  // data too, once users exist

  RawClient root = client();
  ASSERT_TRUE(hello(root, "", "root", "pw"));
  EXPECT_NE(adminReply(root, kListDatabases).find("main"), std::string::npos);
  EXPECT_EQ(count(root), kLongZero);  // the shutdown was refused
}

// A login's rights hold on its own database; elsewhere the same user and
// password have the rights recorded there, or none.
TEST_F(ServerHardening, RightsArePerDatabase) {
  addUser("main", "ann", "pw", kCapabilityRunGremlin);
  addUser("sales", "ann", "pw", kCapabilityRunGremlin | kCapabilityAddElements);
  addUser("hr", "bob", "pw", kCapabilityFullRights);
  addUser("other", "ann", "another", kCapabilityFullRights);
  start(settings());
  RawClient ann = client();
  ASSERT_TRUE(hello(ann, "main", "ann", "pw"));
  EXPECT_EQ(errorOf(exchange(ann, kQuery, "main", "g.addV('x')")), "Unauthorized");
  EXPECT_EQ(errorOf(exchange(ann, kQuery, "sales", "g.addV('x')")), "");
  EXPECT_EQ(count(ann, "sales"), std::string("\x03\0\0\0\0\0\0\0\x01", 9));
  EXPECT_EQ(count(ann, "hr"), "error:Unauthorized");
  EXPECT_EQ(count(ann, "other"), "error:Unauthorized");
  EXPECT_EQ(count(ann, "main"), kLongZero);

  auto ws = RemoteConnection::open(fmt::format("ws://127.0.0.1:{}/gremlin", server_->port()), {"ann", "pw", "main"});
  ASSERT_TRUE(ws) << errorName(ws.error());
  EXPECT_EQ((*ws)->query("hr", "g.V().count()").value_or(""), R"(["ERROR:Unauthorized"])");
  EXPECT_EQ((*ws)->query("sales", "g.V().count()").value_or(""), "1");

  // An administrator of one database is none of another with users.
  RawClient bob = client();
  ASSERT_TRUE(hello(bob, "hr", "bob", "pw"));
  EXPECT_EQ(adminReply(bob, R"({"list_users":{"db_name":"main"}})"), "error:Unauthorized");
  EXPECT_EQ(adminReply(bob, R"({"list_users":{"db_name":"hr"}})"), R"({"status":"ok","result":["bob"]})");
}

// Only an administrator creates databases over the network; a query naming
// a missing database creates nothing.
TEST_F(ServerHardening, CreatingADatabaseNeedsTheAdministerBit) {
  addUser("main", "ann", "pw", kCapabilityRunGremlin | kCapabilityAddElements | kCapabilityDrop);
  addUser("main", "root", "pw", kCapabilityFullRights);
  start(settings());
  RawClient ann = client();
  ASSERT_TRUE(hello(ann, "main", "ann", "pw"));
  for (std::string_view name : {"made_by_query", "made_by_admin"}) {
    EXPECT_EQ(count(ann, name), "error:DatabaseNotFound") << name;
    EXPECT_FALSE(pathExists(engine_->registry().databasePath(name))) << name;
  }
  EXPECT_EQ(adminReply(ann, R"({"add_database":{"db_name":"made_by_admin"}})"), "error:Unauthorized");
  EXPECT_FALSE(pathExists(engine_->registry().databasePath("made_by_admin")));

  RawClient root = client();
  ASSERT_TRUE(hello(root, "main", "root", "pw"));
  EXPECT_EQ(adminReply(root, R"({"add_database":{"db_name":"made_by_admin"}})"),
            R"({"status":"ok","message":"Database initialized"})");
  EXPECT_EQ(adminReply(root, R"({"add_user":{"db_name":"made_by_admin","username":"ann","password":"pw",)"
                             R"("capabilities":1}})"),
            R"({"status":"ok","message":"User created"})");
  EXPECT_EQ(count(ann, "made_by_admin"), kLongZero);
}

using namespace std::chrono_literals;

// Silent connections are closed at the login time limit and one address
// holds a bounded number: a client that logs in is served soon.
TEST_F(ServerHardening, SilentConnectionsCannotLockOutALogin) {
  addUser("main", "ann", "pw", kCapabilityRunGremlin);
  ServerSettings config = settings();
  config.maxConnections = 48;
  config.maxConnectionsPerAddress = 40;
  config.loginTimeout = 400ms;
  start(config);
  std::vector<RawClient> silent;
  for (int i = 0; i < 120; ++i) silent.push_back(client());
  bool served = false;
  const auto deadline = std::chrono::steady_clock::now() + 8s;
  while (!served && std::chrono::steady_clock::now() < deadline) {
    RawClient ann = client();
    served = hello(ann, "", "ann", "pw") && count(ann) == kLongZero;
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
  // Every silent one was closed: refused over the caps, or timed out.
  for (RawClient& connection : silent) {
    (void)connection.readToEnd();
    EXPECT_TRUE(connection.closedByPeer());
  }
}

TEST_F(ServerHardening, IdleConnectionsAreClosed) {
  ServerSettings config = settings("127.0.0.1");
  config.idleTimeout = 300ms;
  start(config);
  RawClient idle = client();
  EXPECT_EQ(count(idle), kLongZero);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(idle.readToEnd(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 9s);  // closed by the server, not the read timeout
}

// Before a login only a few KiB are read: clients announcing 64 MiB parts
// are closed at once and hold nothing.
TEST_F(ServerHardening, BeforeALoginOnlySmallFramesAreRead) {
  addUser("main", "ann", "pw", kCapabilityRunGremlin);
  ServerSettings config = settings();
  config.maxBufferedBytes = 4u << 20;
  start(config);
  std::string header(kOstrHeaderBytes, '\0');
  writeOstrHeader(header.data(), kQuery, RequestId{}, 0, 64u << 20);
  const std::string chunk(200u << 10, 'x');
  std::vector<RawClient> greedy;
  for (int i = 0; i < 16; ++i) {
    greedy.push_back(client());
    greedy.back().send(header);
    greedy.back().send(chunk);
  }
  for (RawClient& connection : greedy) EXPECT_TRUE(connection.closedByPeer());
  RawClient ann = client();
  ASSERT_TRUE(hello(ann, "", "ann", "pw"));
  EXPECT_EQ(count(ann), kLongZero);
}

// Over the buffered-bytes cap the connection holding the most goes, not
// the one that happened to read next.
TEST_F(ServerHardening, OverTheBufferCapTheLargestHolderIsClosed) {
  ServerSettings config = settings("127.0.0.1");
  config.maxBufferedBytes = 1u << 20;
  start(config);
  RawClient hog = client();
  EXPECT_EQ(count(hog), kLongZero);  // past its first request: no pre-login budget
  std::string header(kOstrHeaderBytes, '\0');
  writeOstrHeader(header.data(), kQuery, RequestId{}, 0, 900u << 10);
  hog.send(header);
  hog.send(std::string(800u << 10, ' '));
  RawClient other = client();
  EXPECT_EQ(count(other), kLongZero);  // the hog's bytes have arrived
  const std::string script = "g.V().count()" + std::string(300u << 10, ' ');
  auto frames = exchange(other, kQuery, "", script);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().partTwo, kLongZero);
  EXPECT_EQ(hog.readToEnd(), "");
}

// With the shared receive budget full the newcomer is refused with the
// busy line, and the clients already connected keep their connections.
TEST_F(ServerHardening, AFullBudgetRefusesTheNewcomerOnly) {
  constexpr std::size_t kCap = 256u << 10;
  ServerSettings config = settings("127.0.0.1");
  config.maxBufferedBytes = kCap;
  start(config);
  RawClient other = client();
  EXPECT_EQ(count(other), kLongZero);
  // A frame that holds exactly the budget until its last part arrives.
  RawClient hog = client();
  EXPECT_EQ(count(hog), kLongZero);  // past its first request: no pre-login budget
  std::string header(kOstrHeaderBytes, '\0');
  writeOstrHeader(header.data(), kQuery, RequestId{}, 0, 900u << 10);
  hog.send(header);
  hog.send(std::string(kCap - kOstrHeaderBytes, ' '));

  // Any further byte read would pass the cap and close the hog, so the
  // newcomer sends none; it comes once the hog's bytes have been read
  // (a quarter of a MiB over loopback: a second leaves room on a loaded
  // machine).
  std::this_thread::sleep_for(1000ms);
  RawClient newcomer = client();
  const std::string refusal = newcomer.readToEnd();
  EXPECT_EQ(refusal, R"x({"status":"error","message":"server busy (597)"})x" "\n");
  EXPECT_EQ(server_->liveConnections(), 2u);  // the hog and the other stay
  EXPECT_EQ(count(other), kLongZero);  // (its bytes pass the cap: the hog goes)
}

// A WebSocket message held for authentication counts against what the
// connection may hold before it logs in.
TEST_F(ServerHardening, AMessageHeldForAuthenticationCounts) {
  addUser("main", "ann", "pw", kCapabilityRunGremlin);
  start(settings());
  RawClient ws = client();
  ASSERT_TRUE(ws.upgradeAsDriver());
  std::string eval("\x81", 1);
  eval.append(16, '\x01');
  eval += std::string("\0\0\0\x04", 4) + "eval" + std::string("\0\0\0\0\0\0\0\0", 8);
  eval.append(40u << 10, ' ');  // an unread tail: held as it is
  ws.sendWebSocketFrame(0x82, eval);
  auto challenge = ws.readWebSocketFrame();
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->opcode(), 0x2);
  ws.sendWebSocketFrame(0x82, eval);  // 80 KiB held and received: over the limit
  EXPECT_EQ(ws.readToEnd(), "");
}

// A failed login makes the next one from the same address wait, longer
// after every failure.
TEST_F(ServerHardening, FailedLoginsAreThrottledPerAddress) {
  addUser("main", "ann", "pw", kCapabilityRunGremlin);
  ServerSettings config = settings();
  config.loginFailureDelay = 1s;
  config.loginRefusalDelay = 0ms;  // the throttle alone: refusals are answered at once
  start(config);
  RawClient first = client();
  EXPECT_FALSE(hello(first, "", "ann", "wrong"));
  EXPECT_FALSE(hello(first, "", "ann", "pw"));  // refused unchecked
  RawClient second = client();
  EXPECT_FALSE(hello(second, "", "ann", "pw"));  // the same address
  std::this_thread::sleep_for(1100ms);
  EXPECT_FALSE(hello(first, "", "ann", "wrong"));  // the second failure: 2 s
  std::this_thread::sleep_for(1100ms);
  EXPECT_FALSE(hello(second, "", "ann", "pw"));
  std::this_thread::sleep_for(1000ms);
  EXPECT_TRUE(hello(second, "", "ann", "pw"));
  EXPECT_TRUE(hello(first, "", "ann", "pw"));  // a success clears the record
}

// A client naming many databases keeps only a bounded number open: the
// least recently used idle ones close and reopen when named again.
TEST_F(ServerHardening, OpenDatabasesAreCapped) {
  engine_.reset();
  ASSERT_EQ(::setenv("OSTRELDB_MAX_OPEN_DATABASES", "4", 1), 0);
  auto engine = EngineHandle::open(dir_ / "capped", 64ull << 20);
  ::unsetenv("OSTRELDB_MAX_OPEN_DATABASES");
  ASSERT_TRUE(engine);
  engine_ = std::move(*engine);
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) {
    names.push_back(fmt::format("db{}", i));
    addUser(names.back(), "ann", "pw", kCapabilityRunGremlin);
  }
  EXPECT_LE(engine_->registry().openStoreCount(), 4u);
  start(settings());
  RawClient ann = client();
  ASSERT_TRUE(hello(ann, "db0", "ann", "pw"));
  for (int round = 0; round < 2; ++round) {
    for (const std::string& name : names) EXPECT_EQ(count(ann, name), kLongZero) << name;
    EXPECT_LE(engine_->registry().openStoreCount(), 4u);
  }
}


// --- Loopback gets the same limits ----------------------------------------------------

// On a loopback server without users a connection is past its login once a
// request of its was answered; until then it is closed at the login time
// limit like anywhere else.
TEST_F(ServerHardening, OnLoopbackSilentConnectionsCloseAtTheLoginTimeLimit) {
  ServerSettings config = settings("127.0.0.1");
  config.loginTimeout = 300ms;
  start(config);
  std::vector<RawClient> silent;
  for (int i = 0; i < 8; ++i) silent.push_back(client());
  for (RawClient& connection : silent) {
    EXPECT_EQ(connection.readToEnd(), "");
    EXPECT_TRUE(connection.closedByPeer());
  }
  RawClient served = client();
  EXPECT_EQ(count(served), kLongZero);
  EXPECT_EQ(count(served), kLongZero);
}

// One client address holds a bounded number of connections on loopback too
// (127.0.0.0/8 counts as one); at the cap the oldest that has not logged in
// makes room, so a real client still gets in.
TEST_F(ServerHardening, OnLoopbackTheAddressCapMakesRoomForARealClient) {
  ServerSettings config = settings("127.0.0.1");
  config.maxConnectionsPerAddress = 8;
  config.loginTimeout = 60s;
  start(config);
  RawClient early = client();
  EXPECT_EQ(count(early), kLongZero);  // past its login: never made room of
  std::vector<RawClient> silent;
  for (int i = 0; i < 20; ++i) silent.push_back(client());
  // 1 served and 20 silent over a cap of 8: the 13 oldest silent ones went.
  for (int i = 0; i < 13; ++i) EXPECT_TRUE(silent[static_cast<std::size_t>(i)].closedByPeer()) << i;
  RawClient late = client();
  EXPECT_EQ(count(late), kLongZero);
  EXPECT_EQ(count(early), kLongZero);
  EXPECT_LE(server_->liveConnections(), 8u);
}

// Clients declaring 64 MiB parts before their first request are closed on a
// loopback bind as well, and hold nothing.
TEST_F(ServerHardening, OnLoopbackThePreLoginBudgetHolds) {
  ServerSettings config = settings("127.0.0.1");
  config.maxBufferedBytes = 4u << 20;
  start(config);
  std::string header(kOstrHeaderBytes, '\0');
  writeOstrHeader(header.data(), kQuery, RequestId{}, 0, 64u << 20);
  const std::string chunk(200u << 10, 'x');
  std::vector<RawClient> greedy;
  for (int i = 0; i < 16; ++i) {
    greedy.push_back(client());
    greedy.back().send(header);
    greedy.back().send(chunk);
  }
  for (RawClient& connection : greedy) EXPECT_TRUE(connection.closedByPeer());
  RawClient served = client();
  EXPECT_EQ(count(served), kLongZero);
  // Past its first request a client sends what it needs.
  auto frames = exchange(served, kQuery, "", "g.V().count()" + std::string(300u << 10, ' '));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().partTwo, kLongZero);
}

// With every slot held by connections that never log in, a newcomer takes
// the oldest one's place; logged-in connections are never made room of.
TEST_F(ServerHardening, AFloodThatNeverLogsInCannotTakeTheLastSlot) {
  addUser("main", "ann", "pw", kCapabilityRunGremlin);
  ServerSettings config = settings();
  config.maxConnections = 24;
  config.maxConnectionsPerAddress = 0;
  config.loginTimeout = 60s;
  start(config);
  std::vector<RawClient> flood;
  for (int i = 0; i < 24; ++i) flood.push_back(client());
  RawClient ann = client();
  ASSERT_TRUE(hello(ann, "", "ann", "pw"));
  EXPECT_EQ(count(ann), kLongZero);
  EXPECT_TRUE(flood.front().closedByPeer());
  for (int i = 0; i < 60; ++i) flood.push_back(client());  // the flood goes on
  EXPECT_TRUE(flood[30].closedByPeer());
  EXPECT_EQ(count(ann), kLongZero);
  RawClient bea = client();
  ASSERT_TRUE(hello(bea, "", "ann", "pw"));
  EXPECT_EQ(count(bea), kLongZero);
}

// --- When users exist, data needs a login on any bind ----------------------------------

std::string lineReply(RawClient& client, std::string_view line) {
  client.send(std::string(line) + "\n");
  return client.readLine().value_or("(closed)");
}

TEST_F(ServerHardening, OnLoopbackADatabaseWithUsersAnswersOnlyLoggedInRequests) {
  addUser("main", "root", "pw", kCapabilityFullRights);
  addUser("private", "bob", "pw", kCapabilityFullRights);
  ServerSettings config = settings("127.0.0.1");
  config.loginTimeout = 120s;
  start(config);

  // OSTR: neither the served database nor another with users.
  for (std::string_view database : {"main", "private"}) {
    RawClient anonymous = client();
    EXPECT_EQ(errorOf(exchange(anonymous, kQuery, database, "g.addV('x')")), "Unauthorized") << database;
  }

  // Lines: no hello exists there, so nothing runs; "use" makes nothing.
  RawClient line = client();
  EXPECT_NE(lineReply(line, R"({"op":"store","entity":{"a":1}})").find("Unauthorized"), std::string::npos);
  EXPECT_NE(lineReply(line, R"({"op":"use","database":"private"})").find("Unauthorized"), std::string::npos);
  EXPECT_NE(lineReply(line, R"({"op":"use","database":"brandnew"})").find("Unauthorized"), std::string::npos);
  EXPECT_FALSE(pathExists(engine_->registry().databasePath("brandnew")));

  // WebSocket: an eval without a login is challenged, never run.
  auto ws = RemoteConnection::open(fmt::format("ws://127.0.0.1:{}/gremlin", server_->port()), {});
  if (ws) {
    auto answer = (*ws)->query("main", "g.addV('x')");
    EXPECT_TRUE(!answer || answer->find("ERROR") != std::string::npos) << answer.value_or("");
  }

  // A login gets its own rights; nothing was written by the others.
  RawClient root = client();
  ASSERT_TRUE(hello(root, "", "root", "pw"));
  EXPECT_EQ(count(root), kLongZero);
  EXPECT_EQ(count(root, "private"), "error:Unauthorized");
  RawClient bob = client();
  ASSERT_TRUE(hello(bob, "private", "bob", "pw"));
  EXPECT_EQ(count(bob, "private"), kLongZero);
}

// The open door stays for databases without users, and only for them.
TEST_F(ServerHardening, OnLoopbackADatabaseWithoutUsersStaysOpen) {
  ASSERT_TRUE(engine_->registry().openService("main"));
  ASSERT_TRUE(engine_->registry().openService("notes"));
  addUser("private", "bob", "pw", kCapabilityFullRights);
  start(settings("127.0.0.1"));
  RawClient anonymous = client();
  EXPECT_EQ(errorOf(exchange(anonymous, kQuery, "", "g.addV('x')")), "");
  EXPECT_EQ(count(anonymous, "notes"), kLongZero);
  EXPECT_EQ(count(anonymous, "private"), "error:Unauthorized");

  RawClient line = client();
  EXPECT_EQ(lineReply(line, R"({"op":"use","database":"notes"})"), R"({"status":"ok","message":"Database switched"})");
  EXPECT_NE(lineReply(line, R"({"op":"use","database":"private"})").find("Unauthorized"), std::string::npos);
  EXPECT_NE(lineReply(line, R"({"op":"use","database":"brandnew"})").find("DatabaseNotFound"), std::string::npos);
  EXPECT_FALSE(pathExists(engine_->registry().databasePath("brandnew")));

  // A user added to the served database shuts the door for the
  // connections already open.
  addUser("main", "root", "pw", kCapabilityFullRights);
  EXPECT_EQ(count(anonymous), "error:Unauthorized");
  EXPECT_NE(lineReply(line, R"({"op":"ls"})").find("Unauthorized"), std::string::npos);
}

// Databases held open by connections are bounded: past the bound the
// request is refused with a named error, and the server keeps serving.
TEST_F(ServerHardening, OpenDatabasesHeldByConnectionsAreBoundedWithAClearError) {
  engine_.reset();
  ASSERT_EQ(::setenv("OSTRELDB_MAX_OPEN_DATABASES", "3", 1), 0);
  auto engine = EngineHandle::open(dir_ / "bounded", 64ull << 20);
  ::unsetenv("OSTRELDB_MAX_OPEN_DATABASES");
  ASSERT_TRUE(engine);
  engine_ = std::move(*engine);
  for (std::string_view name : {"main", "db1", "db2", "db3"}) ASSERT_TRUE(engine_->registry().openService(name));
  engine_->registry().closeAll();
  start(settings("127.0.0.1"));
  RawClient first = client();
  RawClient second = client();
  RawClient third = client();
  EXPECT_EQ(lineReply(first, R"({"op":"use","database":"db1"})"), R"({"status":"ok","message":"Database switched"})");
  EXPECT_EQ(lineReply(second, R"({"op":"use","database":"db2"})"), R"({"status":"ok","message":"Database switched"})");
  EXPECT_NE(lineReply(third, R"({"op":"use","database":"db3"})").find("TooManyOpenDatabases"), std::string::npos);
  { RawClient gone = std::move(first); }  // the first connection goes: db1 is no longer held
  RawClient fourth = client();
  EXPECT_EQ(lineReply(fourth, R"({"op":"server_info"})").find("error"), std::string::npos);
}

// --- Names and files ------------------------------------------------------------------

TEST_F(ServerHardening, TheEnginesOwnFileAndFolderNamesAreRefused) {
  start(settings("127.0.0.1"));
  RawClient admin = client();
  ASSERT_EQ(errorOf(exchange(admin, kQuery, "", "g.addV('a')")), "");
  const std::string exchangeFolder = dir_ / "data/.exchange";
  for (std::string_view file : {"data.mdb", "lock.mdb", "wal.log"}) {
    const std::string reply = adminReply(admin, fileCommand("export_file", file));
    EXPECT_NE(reply.find("BadPathName"), std::string::npos) << file << ": " << reply;
    EXPECT_FALSE(pathExists(exchangeFolder + "/" + std::string(file))) << file;
  }
  EXPECT_EQ(adminReply(admin, fileCommand("export_file", "out.ndjson")), R"({"status":"ok","message":"Exported"})");
  for (std::string_view command : {"delete_database", "add_database"}) {
    RawClient other = client();
    other.sendFrame(kAdmin, "", fmt::format(R"({{"{}":{{"db_name":".exchange"}}}})", command));
    EXPECT_EQ(other.readLine().value_or(""), R"({"status":"error","message":"BadPathName"})") << command;
  }
  EXPECT_TRUE(pathExists(exchangeFolder + "/out.ndjson"));
  EXPECT_FALSE(pathExists(exchangeFolder + "/data.mdb"));
}

// A line longer than the import's bound is refused as the reading passes
// the bound: a 4 GiB file without a line feed (sparse) is not read whole.
TEST_F(ServerHardening, AnImportLineOverTheBoundIsRefused) {
  start(settings("127.0.0.1"));
  RawClient admin = client();
  ASSERT_EQ(errorOf(exchange(admin, kQuery, "", "g.addV('a')")), "");
  EXPECT_EQ(adminReply(admin, fileCommand("export_file", "seed.ndjson")), R"({"status":"ok","message":"Exported"})");
  const std::string path = dir_ / "data/.exchange/endless.ndjson";
  {
    auto file = File::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(file);
    ASSERT_EQ(::ftruncate(file->fd(), 4ll << 30), 0);
  }
  // Reading up to the bound (64 MiB) is slow in a sanitizer build on a
  // busy machine: this one answer may take longer than the usual 10 s.
  admin.setReceiveTimeout(300);
  const std::string reply = adminReply(admin, fileCommand("import_ndjson", "endless.ndjson"));
  admin.setReceiveTimeout(10);
  EXPECT_NE(reply.find("MalformedImportLine"), std::string::npos) << reply;
  EXPECT_EQ(count(admin), std::string("\x03\0\0\0\0\0\0\0\x01", 9));  // nothing imported
}

// --- Logins ---------------------------------------------------------------------------

// A flood of failures from fresh addresses never wipes a delay that still
// holds: a full table gives up only addresses whose delay ended, and
// newcomers then share one delay.
TEST(LoginThrottleTable, AFloodOfFreshAddressesKeepsTheDelaysThatHold) {
  LoginThrottle holding(60s, 60s, 4);
  for (std::string_view address : {"a", "b", "c", "d"}) holding.failed(address);
  for (int i = 0; i < 1000; ++i) holding.failed(fmt::format("fresh{}", i));
  EXPECT_EQ(holding.size(), 4u);
  for (std::string_view address : {"a", "b", "c", "d", "fresh1", "never seen"}) {
    EXPECT_FALSE(holding.mayTry(address)) << address;
  }
  holding.succeeded("a");
  EXPECT_EQ(holding.size(), 3u);

  // Delays that ended give their places up, oldest first.
  LoginThrottle passing(0ms, 0ms, 4, 1'000'000);  // the account's bound out of the way
  for (int i = 0; i < 1000; ++i) passing.failed(fmt::format("address{}", i));
  EXPECT_EQ(passing.size(), 4u);
  EXPECT_TRUE(passing.mayTry("address0"));
  EXPECT_TRUE(passing.mayTry("never seen"));
}

// An address that has failed gets one password check at a time; one
// without failures any number.
TEST(LoginThrottleTable, AnAddressWithFailuresGetsOneCheckAtATime) {
  LoginThrottle throttle(0ms, 0ms);
  EXPECT_TRUE(throttle.beginTry("clean"));
  EXPECT_TRUE(throttle.beginTry("clean"));
  throttle.failed("suspect");
  EXPECT_TRUE(throttle.beginTry("suspect"));
  EXPECT_FALSE(throttle.beginTry("suspect"));
  EXPECT_FALSE(throttle.mayTry("suspect"));
  throttle.failed("suspect");  // the check answered
  EXPECT_TRUE(throttle.beginTry("suspect"));
  throttle.ended("suspect");  // no answer: free again
  EXPECT_TRUE(throttle.beginTry("suspect"));
  throttle.succeeded("suspect");
  EXPECT_EQ(throttle.size(), 0u);  // a success clears "suspect"; "clean" never failed
}

// A record in the older form (one SHA-256) still logs in over the network,
// and is stored in the slow form from that login on.
TEST_F(ServerHardening, AnOlderPasswordRecordLogsInAndIsRewritten) {
  addUser("main", "root", "pw", kCapabilityFullRights);
  auto store = engine_->registry().serviceForRequest(engine_->registry().databasePath("main"));
  ASSERT_TRUE(store);
  auto* layoutB = dynamic_cast<LayoutBStore*>(store->get());
  ASSERT_NE(layoutB, nullptr);
  UserSalt salt{};
  salt.fill(7);
  const UserDigest digest = *userPasswordDigest(salt, "old secret");
  std::string older(reinterpret_cast<const char*>(salt.data()), salt.size());
  older.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  older += std::string("\x01\0\0\0\x03", 5) + "ann";
  {
    auto txn = layoutB->beginWriteTxn();
    ASSERT_TRUE(txn);
    ASSERT_TRUE(layoutB->capturedPut(*txn, LayoutBTable::catalog, "user:ann", older));
    ASSERT_TRUE(txn->commit());
  }
  start(settings());
  RawClient ann = client();
  ASSERT_TRUE(hello(ann, "", "ann", "old secret"));
  EXPECT_EQ(count(ann), kLongZero);
  // (The stored form after the login is checked by the storage tests.)
  RawClient again = client();
  ASSERT_TRUE(hello(again, "", "ann", "old secret"));
  EXPECT_EQ(count(again), kLongZero);
}

// --- Logins under load, and rights that change under open connections --------------

// Users written with few derivation rounds, so that their logins cost
// little; the log is kept for the cases that read it.
class ServerLogins : public ServerHardening {
 protected:
  void SetUp() override {
    ServerHardening::SetUp();
    setUserKdfIterations(1000);
    setLogSink([this](LogLevel, std::string_view line) {
      std::lock_guard lock(logMutex_);
      log_.emplace_back(line);
    });
  }
  void TearDown() override {
    ServerHardening::TearDown();
    setUserKdfIterations(0);
  }

  std::vector<std::string> logLines(std::string_view containing) {
    std::lock_guard lock(logMutex_);
    std::vector<std::string> found;
    for (const std::string& line : log_) {
      if (line.find(containing) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  // Waits (10 s at most) until `done` holds.
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }

  std::mutex logMutex_;
  std::vector<std::string> log_;
};

std::string plainCredentials(std::string_view user, std::string_view password) {
  return "\0"s + std::string(user) + "\0"s + std::string(password);
}

// A Gremlin request as a driver sends it: an op with string arguments.
std::string gremlinRequest(char id, std::string_view op, const std::vector<std::pair<std::string, std::string>>& arguments) {
  auto text = [](std::string_view value) {
    std::string out;
    appendBig(out, static_cast<std::uint32_t>(value.size()));
    return out + std::string(value);
  };
  std::string out = "\x81"s + std::string(16, id) + text(op) + text("");
  appendBig(out, static_cast<std::uint32_t>(arguments.size()));
  for (const auto& [key, value] : arguments) out += "\x03\x00"s + text(key) + "\x03\x00"s + text(value);
  return out;
}

// The status of the next Gremlin answer, or -1.
int gremlinStatus(RawClient& ws) {
  auto answer = ws.readWebSocketFrame();
  if (!answer || answer->payload.size() < 22) return -1;
  return static_cast<int>(loadBig<std::uint32_t>(answer->payload.data() + 18));
}

// The status and the status message of the next Gremlin answer.
std::pair<int, std::string> gremlinAnswer(RawClient& ws) {
  auto answer = ws.readWebSocketFrame();
  if (!answer || answer->payload.size() < 23) return {-1, ""};
  const int status = static_cast<int>(loadBig<std::uint32_t>(answer->payload.data() + 18));
  if (answer->payload[22] != 0 || answer->payload.size() < 27) return {status, ""};
  const std::uint32_t length = loadBig<std::uint32_t>(answer->payload.data() + 23);
  return {status, answer->payload.substr(27, length)};
}

// A Gremlin WebSocket client that logged in with SASL PLAIN: the first
// eval is challenged, held, and answered once the credentials are taken.
RawClient gremlinLogin(RawClient ws, std::string_view user, std::string_view password) {
  EXPECT_TRUE(ws.upgradeAsDriver());
  ws.sendWebSocketFrame(0x82, gremlinRequest(1, "eval", {{"gremlin", "g.V().count()"}}));
  EXPECT_EQ(gremlinStatus(ws), 407);
  ws.sendWebSocketFrame(0x82, gremlinRequest(2, "authentication", {{"sasl", plainCredentials(user, password)}}));
  EXPECT_EQ(gremlinStatus(ws), 200) << user;
  return ws;
}

RawClient gremlinLogin(std::uint16_t port, std::string_view user, std::string_view password) {
  return gremlinLogin(RawClient::tcp(port), user, password);
}

// OSTR frames inside binary WebSocket messages; the answers' messages are
// read as one byte stream.
class OstrInWebSocket {
 public:
  explicit OstrInWebSocket(RawClient& ws) : ws_(ws) {}
  void send(std::uint8_t type, std::string_view body) {
    std::string frame(kOstrHeaderBytes, '\0');
    writeOstrHeader(frame.data(), type, RequestId{}, 0, static_cast<std::uint32_t>(body.size()));
    frame.append(body);
    ws_.sendWebSocketFrame(0x82, frame);
  }
  std::optional<ReceivedFrame> read() {
    for (;;) {
      if (auto header = parseOstrHeader(buffer_); header && buffer_.size() >= header->frameLength()) {
        ReceivedFrame frame;
        frame.type = header->type;
        frame.partTwo = buffer_.substr(kOstrHeaderBytes + header->partOneLength, header->partTwoLength);
        buffer_.erase(0, header->frameLength());
        return frame;
      }
      auto message = ws_.readWebSocketFrame();
      if (!message) return std::nullopt;
      buffer_ += message->payload;
    }
  }
  // The error name of the answer to one request, "" when it was accepted.
  std::string exchange(std::uint8_t type, std::string_view body) {
    send(type, body);
    std::string error = "(no answer)";
    while (auto frame = read()) {
      if (frame->type == kError) return test::errorFrameName(*frame);
      if (frame->type == kEnd) return "";
    }
    return error;
  }

 private:
  RawClient& ws_;
  std::string buffer_;
};

int gremlinEval(RawClient& ws, std::string_view script) {
  ws.sendWebSocketFrame(0x82, gremlinRequest(3, "eval", {{"gremlin", std::string(script)}}));
  return gremlinStatus(ws);
}

// Logins run on login workers of their own: with the only one held and a
// login waiting, clients that logged in are served on every path, and a
// further login from the same address, past its share of the queue, gets
// the busy line rather than a place in the queue.
TEST_F(ServerLogins, LoginsWaitApartAndTheirQueueIsBounded) {
  addUser("main", "reader", "pw", kCapabilityRunGremlin);
  addUser("main", "stale", "pw", kCapabilityRunGremlin);
  addUser("main", "other", "pw", kCapabilityRunGremlin);  // never logged in: its logins derive
  setUserKdfIterations(2000);  // so a good login rewrites its record, which needs the write lock
  ServerSettings config = settings();
  config.loginWorkers = 1;
  config.loginQueue = 16;  // an address's share: 2 logins unanswered
  start(config);
  RawClient reader = client();
  ASSERT_TRUE(hello(reader, "", "reader", "pw"));
  auto overWebSocket =
      RemoteConnection::open(fmt::format("ws://127.0.0.1:{}/gremlin", server_->port()), {"reader", "pw", ""});
  ASSERT_TRUE(overWebSocket) << errorName(overWebSocket.error());
  RawClient gremlin = gremlinLogin(server_->port(), "reader", "pw");

  auto store = engine_->registry().serviceForRequest(engine_->registry().databasePath("main"));
  ASSERT_TRUE(store);
  auto held = (*store)->graph().beginWriteTxn();  // the login worker waits for it below
  ASSERT_TRUE(held);
  const std::uint64_t before = userKeyDerivations();
  RawClient blocked = client();
  blocked.sendFrame(kHello, "", plainCredentials("stale", "pw"));
  // Its password checked and its record derived anew: it now waits for the write lock.
  ASSERT_TRUE(eventually([&] { return userKeyDerivations() >= before + 2; }));
  RawClient waiting = client();
  waiting.sendFrame(kHello, "", plainCredentials("other", "wrong"));
  ASSERT_TRUE(eventually([&] { return server_->queuedLogins() == 1; }));
  RawClient refused = client();
  refused.sendFrame(kHello, "", plainCredentials("other", "pw"));
  EXPECT_NE(refused.readToEnd().find("server busy (597)"), std::string::npos);

  // Meanwhile every client that logged in is served, on every path.
  EXPECT_EQ(count(reader), kLongZero);
  auto answer = (*overWebSocket)->query("", "g.V().count()");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "0");
  EXPECT_EQ(gremlinEval(gremlin, "g.V().count()"), 200);

  (*store)->graph().abortTxn(*held);
  auto accepted = blocked.readFrame();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->type, kValue);
  auto wrong = waiting.readFrame();
  ASSERT_TRUE(wrong);
  EXPECT_EQ(test::errorFrameName(*wrong), "Unauthorized");
}

// Logins from an address with failed logins on record wait apart: with
// their one worker held, a login from another address (here the Unix
// socket) is checked at once.
TEST_F(ServerLogins, LoginsFromAFailedAddressWaitApart) {
  addUser("main", "stale", "pw", kCapabilityRunGremlin);
  setUserKdfIterations(2000);  // "stale" is rewritten at its next good login, which needs the write lock
  addUser("main", "reader", "pw", kCapabilityRunGremlin);
  ServerSettings config = settings();
  config.loginWorkers = 1;
  config.loginFailureDelay = 0ms;
  config.loginFailureMaxDelay = 0ms;
  config.unixSocketPath = dir_ / "server.sock";
  start(config);
  RawClient failed = client();
  EXPECT_FALSE(hello(failed, "", "reader", "wrong"));  // 127.0.0.1 has a failure on record

  auto store = engine_->registry().serviceForRequest(engine_->registry().databasePath("main"));
  ASSERT_TRUE(store);
  auto held = (*store)->graph().beginWriteTxn();
  ASSERT_TRUE(held);
  const std::uint64_t before = userKeyDerivations();
  RawClient blocked = client();
  blocked.sendFrame(kHello, "", plainCredentials("stale", "pw"));
  ASSERT_TRUE(eventually([&] { return userKeyDerivations() >= before + 2; }));
  RawClient local = RawClient::unixSocket(*config.unixSocketPath);
  EXPECT_TRUE(hello(local, "", "reader", "pw"));
  EXPECT_EQ(count(local), kLongZero);
  (*store)->graph().abortTxn(*held);
  auto accepted = blocked.readFrame();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->type, kValue);
}

// A flood of wrong passwords from one address for a user who has not
// logged in costs one derivation: the rest are refused unchecked while the
// address waits out its delay (each logged with the client's address) or,
// past the address's share of the login queue, get the busy line; a client
// that logged in from the same address is served meanwhile.
TEST_F(ServerLogins, AFloodOfWrongPasswordsIsRefusedBeforeAnyDerivation) {
  addUser("main", "reader", "pw", kCapabilityRunGremlin);
  addUser("main", "other", "pw", kCapabilityRunGremlin);
  ServerSettings config = settings();
  config.loginWorkers = 1;
  config.loginFailureDelay = 1h;
  config.loginFailureMaxDelay = 1h;
  start(config);
  RawClient reader = client();
  ASSERT_TRUE(hello(reader, "", "reader", "pw"));

  const std::uint64_t before = userKeyDerivations();
  constexpr int kFlood = 50;
  std::vector<RawClient> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back(client());
    flood.back().sendFrame(kHello, "", plainCredentials("other", fmt::format("guess {}", i)));
  }
  EXPECT_EQ(count(reader), kLongZero);
  std::size_t refused = 0;
  for (RawClient& attacker : flood) {
    if (auto frame = attacker.readFrame()) {
      EXPECT_EQ(test::errorFrameName(*frame), "Unauthorized");
      ++refused;
    } else {
      EXPECT_NE(attacker.readToEnd().find("server busy (597)"), std::string::npos);
    }
  }
  EXPECT_GE(refused, 1u);
  EXPECT_EQ(userKeyDerivations(), before + 1);
  EXPECT_EQ(count(reader), kLongZero);

  // Every failure is in the log with its address, as a line of its own or
  // in the count of those left out once the second is over.
  auto leftOut = [&] {
    std::uint64_t sum = 0;
    for (const std::string& line : logLines("further failed logins were not logged")) {
      sum += std::stoull(line.substr(line.find(": ") + 2));
    }
    return sum;
  };
  const std::size_t lines = logLines("OSTR auth failure (user 'other' from 127.0.0.1").size();
  EXPECT_GE(lines, std::min<std::size_t>(refused, FailedLoginLog::kLinesPerSecond));
  EXPECT_TRUE(eventually([&] { return lines + leftOut() == refused; })) << lines << " + " << leftOut();
  EXPECT_EQ(logLines("refused unchecked").size() + 1, lines);
}

// At most kLinesPerSecond lines a second; the rest are counted, and the
// count is said once the second is over.
TEST(FailedLoginLogTest, LinesAreRateLimitedWithACountOfThoseLeftOut) {
  std::vector<std::string> lines;
  setLogSink([&](LogLevel, std::string_view line) { lines.emplace_back(line); });
  FailedLoginLog log;
  const auto start = FailedLoginLog::Clock::now();
  for (int i = 0; i < 25; ++i) log.note("OSTR auth failure", "ann", fmt::format("192.0.2.{}", i), {}, start);
  log.flush(start + 500ms);
  ASSERT_EQ(lines.size(), FailedLoginLog::kLinesPerSecond);
  EXPECT_EQ(lines[3], "warning (dispatch): OSTR auth failure (user 'ann' from 192.0.2.3)");
  log.flush(start + 1s);
  ASSERT_EQ(lines.size(), FailedLoginLog::kLinesPerSecond + 1);
  EXPECT_EQ(lines.back(), "warning (dispatch): 5 further failed logins were not logged (at most 20 lines a second)");
  log.note("OSTR auth failure", "ann", "192.0.2.9", {}, start + 1100ms);  // the same line again is said again
  log.note("OSTR auth failure", "ann", "192.0.2.9", {}, start + 1200ms);
  EXPECT_EQ(lines.size(), FailedLoginLog::kLinesPerSecond + 3);
  setLogSink(nullptr);
}

// A name without a record costs the same derivation as a wrong password,
// on every login path. Once a user has logged in, its logins cost none:
// the right password and a wrong one are both told from the one that
// logged in (the refusals are then equalled by the refusal delay).
TEST_F(ServerLogins, AMissingUserCostsTheSameDerivationAsAWrongPassword) {
  addUser("main", "reader", "pw", kCapabilityRunGremlin);
  ServerSettings config = settings();
  config.loginFailureDelay = 0ms;  // every login is checked
  config.loginFailureMaxDelay = 0ms;
  config.loginRefusalDelay = 0ms;
  start(config);
  struct Case {
    std::string_view user;
    std::string_view password;
    bool accepted;
    int ostrDerivations;       // for the OSTR hello
    int webSocketDerivations;  // for the SASL authentication after it
  };
  constexpr Case kCases[] = {
      {"reader", "wrong", false, 1, 1},
      {"nobody", "wrong", false, 1, 1},
      {"reader", "pw", true, 1, 0},  // known once the hello got in
      {"reader", "wrong", false, 0, 0},
      {"nobody", "wrong", false, 1, 1},
  };
  for (const Case& c : kCases) {
    const std::uint64_t before = userKeyDerivations();
    RawClient ostr = client();
    EXPECT_EQ(hello(ostr, "", c.user, c.password), c.accepted) << c.user;
    EXPECT_EQ(userKeyDerivations(), before + c.ostrDerivations) << c.user;

    RawClient ws = RawClient::tcp(server_->port());
    ASSERT_TRUE(ws.upgradeAsDriver());
    ws.sendWebSocketFrame(0x82, gremlinRequest(2, "authentication", {{"sasl", plainCredentials(c.user, c.password)}}));
    EXPECT_EQ(gremlinStatus(ws), c.accepted ? 200 : 401) << c.user;
    EXPECT_EQ(userKeyDerivations(), before + c.ostrDerivations + c.webSocketDerivations) << c.user;
  }
}

// A change of a user reaches its open connections at their next request,
// on every path: OSTR, OSTR inside WebSocket messages and Gremlin over
// WebSocket. Other clients are served throughout.
TEST_F(ServerLogins, ChangedUsersReachTheirOpenConnections) {
  constexpr std::uint32_t kWriter = kCapabilityRunGremlin | kCapabilityAddElements | kCapabilityDrop;
  const std::string refused = R"(["ERROR:Unauthorized"])";
  struct Case {
    std::string_view what;
    std::string_view command;  // sent by the administrator
    std::string countAnswer;   // over OSTR and OSTR inside WebSocket messages
    std::string addAnswer;
    int gremlinStatus;  // 407: the login ended, the driver is asked to log in again
  };
  const Case kCases[] = {
      {"deleted", R"({"delete_user":{"db_name":"main","username":"user"}})", refused, refused, 407},
      {"rights set to 0", R"({"add_user":{"db_name":"main","username":"user","password":"pw","capabilities":0}})",
       refused, refused, 403},
      {"a new password", R"({"add_user":{"db_name":"main","username":"user","password":"new","capabilities":7}})",
       refused, refused, 407},
      {"reading rights only", R"({"add_user":{"db_name":"main","username":"user","password":"pw","capabilities":1}})",
       "0", refused, 200},
  };
  addUser("main", "admin", "pw", kCapabilityFullRights);
  start(settings());
  RawClient admin = client();
  ASSERT_TRUE(hello(admin, "", "admin", "pw"));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    addUser("main", "user", "pw", kWriter);
    std::vector<std::unique_ptr<RemoteConnection>> ostr;
    for (std::string_view url : {"tcp://127.0.0.1:{}", "ws://127.0.0.1:{}/gremlin"}) {
      auto opened = RemoteConnection::open(fmt::format(fmt::runtime(url), server_->port()), {"user", "pw", ""});
      ASSERT_TRUE(opened) << url << ": " << errorName(opened.error());
      ostr.push_back(std::move(*opened));
      ASSERT_EQ((*ostr.back()->query("", "g.addV('x').count()")), "1");
      ASSERT_TRUE(ostr.back()->query("", "g.V().drop()"));
    }
    RawClient gremlin = gremlinLogin(server_->port(), "user", "pw");

    ASSERT_EQ(errorOf(exchange(admin, kAdmin, "", c.command)), "");
    for (auto& connection : ostr) {
      EXPECT_EQ(connection->query("", "g.V().count()").value_or("(failed)"), c.countAnswer);
      EXPECT_EQ(connection->query("", "g.addV('x').count()").value_or("(failed)"), c.addAnswer);
    }
    EXPECT_EQ(gremlinEval(gremlin, "g.V().count()"), c.gremlinStatus);
    EXPECT_EQ(count(admin), kLongZero);
  }
}

// FLUSH PRIVILEGES reaches open connections too: one let in without a
// login (loopback, no user yet) loses that grant at its next request, on
// the line protocol as on OSTR, and every login reads its record again.
TEST_F(ServerLogins, FlushPrivilegesEndsOpenAccessOfOpenConnections) {
  ASSERT_TRUE(engine_->registry().openService("main"));
  start(settings("127.0.0.1"));
  RawClient line = client();
  EXPECT_EQ(lineReply(line, R"({"op":"use","database":"main"})"), R"({"status":"ok","message":"Database switched"})");
  auto ostr = RemoteConnection::open(fmt::format("tcp://127.0.0.1:{}", server_->port()), {});
  ASSERT_TRUE(ostr);
  EXPECT_EQ((*ostr)->query("", "g.V().count()").value_or("(failed)"), "0");
  RawClient flusher = client();
  const std::uint64_t generation = userRecordsGeneration();
  ASSERT_EQ(errorOf(exchange(flusher, kFlushPrivileges, "", "")), "");
  EXPECT_NE(userRecordsGeneration(), generation);
  EXPECT_NE(lineReply(line, R"({"op":"use","database":"main"})").find("Unauthorized"), std::string::npos);
  EXPECT_EQ((*ostr)->query("", "g.V().count()").value_or("(failed)"), R"(["ERROR:Unauthorized"])");
}

// A flood of wrong passwords for a user who has logged in, from 200 client
// addresses at once, while every login that is not let in at once waits
// behind a held login worker and their queue is full: the flood is refused
// by name (or, when the queue of addresses that failed before is full,
// turned away busy) without a derivation, a wrong password from a fresh
// address is turned away busy whoever it names, and meanwhile known users
// get in (over OSTR and WebSocket SASL, from a fresh address and from one
// that logged in before) and a logged-in client's query is answered.
TEST_F(ServerLogins, KnownUsersGetInDuringAFloodOfWrongPasswordsFromManyAddresses) {
  addUser("main", "admin", "pw", kCapabilityFullRights);
  addUser("main", "reader", "pw", kCapabilityRunGremlin);
  addUser("main", "stale", "pw", kCapabilityRunGremlin);
  addUser("main", "never", "pw", kCapabilityRunGremlin);  // never logs in
  setUserKdfIterations(2000);  // "stale" is rewritten at its next good login, which needs the write lock
  ServerSettings config = settings();
  config.loopbackAddressesApart = true;  // each 127.x.y.z a client address of its own
  config.loginWorkers = 1;
  config.loginQueue = 8;  // an address's share, and an account's line: 1
  config.loginRefusalDelay = 20ms;
  // The account's bound is LoginLimits' case: out of the way here, so that
  // a known user gets in from a fresh address too.
  config.accountFailureLimit = 1'000'000;
  start(config);
  const std::uint16_t port = server_->port();
  RawClient admin = RawClient::tcpFrom(port, "127.0.0.2");
  ASSERT_TRUE(hello(admin, "", "admin", "pw"));
  RawClient reader = gremlinLogin(RawClient::tcpFrom(port, "127.0.0.3"), "reader", "pw");

  // One wrong password for admin from each of 200 addresses, until each
  // was refused: from then on their logins wait apart from everyone else's.
  constexpr int kAddresses = 200;
  const auto attackerAddress = [](int n) { return fmt::format("127.0.1.{}", n + 1); };
  // A wrong password for admin: 1 refused, 0 turned away busy, -1 anything else.
  const auto guess = [&](std::optional<RawClient>& attacker, int n, int guess) {
    if (!attacker) attacker.emplace(RawClient::tcpFrom(port, attackerAddress(n)));
    attacker->sendFrame(kHello, "", plainCredentials("admin", fmt::format("guess {}", guess)));
    auto answer = attacker->readFrame();
    if (answer) return answer->type == kError && test::errorFrameName(*answer) == "Unauthorized" ? 1 : -1;
    const bool busy = attacker->readToEnd().find("server busy (597)") != std::string::npos;
    attacker.reset();
    if (busy) std::this_thread::sleep_for(5ms);  // then connect again
    return busy ? 0 : -1;
  };
  std::atomic<int> otherAnswers{0};
  {
    std::atomic<int> refusedOnce{0};
    const auto giveUp = std::chrono::steady_clock::now() + 60s;  // a hang guard only
    std::vector<std::thread> firstGuesses;
    for (int n = 0; n < kAddresses; ++n) {
      firstGuesses.emplace_back([&, n] {
        std::optional<RawClient> attacker;
        for (int answer = 0; answer == 0 && std::chrono::steady_clock::now() < giveUp;) {
          answer = guess(attacker, n, 0);
          if (answer < 0) ++otherAnswers;
          if (answer > 0) ++refusedOnce;
        }
      });
    }
    for (std::thread& thread : firstGuesses) thread.join();
    ASSERT_EQ(refusedOnce.load(), kAddresses);
  }

  // The login worker held, and its queue filled with logins of users not
  // known yet: any login that is not let in at once now waits or is turned away.
  auto store = engine_->registry().serviceForRequest(engine_->registry().databasePath("main"));
  ASSERT_TRUE(store);
  auto held = (*store)->graph().beginWriteTxn();
  ASSERT_TRUE(held);
  const std::uint64_t before = userKeyDerivations();
  RawClient blocked = RawClient::tcpFrom(port, "127.0.0.4");
  blocked.sendFrame(kHello, "", plainCredentials("stale", "pw"));
  ASSERT_TRUE(eventually([&] { return userKeyDerivations() >= before + 2; }));
  const std::uint64_t derivations = userKeyDerivations();
  std::vector<RawClient> queued;
  for (int i = 0; i < 8; ++i) {  // names of their own: each account has one derivation under way
    queued.push_back(RawClient::tcpFrom(port, fmt::format("127.0.3.{}", i + 1)));
    queued.back().sendFrame(kHello, "", plainCredentials(fmt::format("ghost{}", i), "guess"));
  }
  ASSERT_TRUE(eventually([&] { return server_->queuedLogins() == 8; }));
  // Turned away alike, so the answer tells nothing of the user named.
  struct TurnedAway {
    std::string_view what;
    std::string_view user;
  };
  constexpr TurnedAway kTurnedAway[] = {
      {"a user who has logged in", "admin"},
      {"a user who has not", "never"},
      {"a name without a user", "ghost"},
  };
  std::string firstAnswer;
  for (std::size_t i = 0; i < std::size(kTurnedAway); ++i) {
    RawClient fresh = RawClient::tcpFrom(port, fmt::format("127.0.3.{}", 100 + i));
    fresh.sendFrame(kHello, "", plainCredentials(kTurnedAway[i].user, "guess"));
    const std::string answer = fresh.readToEnd();
    EXPECT_NE(answer.find("server busy (597)"), std::string::npos) << kTurnedAway[i].what << ": " << answer;
    if (i == 0) firstAnswer = answer;
    EXPECT_EQ(answer, firstAnswer) << kTurnedAway[i].what;
  }

  // The 200 addresses loop wrong passwords for admin, each on a connection of its own.
  std::atomic<bool> flooding{true};
  std::atomic<int> answered{0};
  std::vector<std::thread> flood;
  for (int n = 0; n < kAddresses; ++n) {
    flood.emplace_back([&, n] {
      std::optional<RawClient> attacker;
      for (int count = 1; flooding.load(); ++count) {
        if (guess(attacker, n, count) < 0) {
          ++otherAnswers;
          return;
        }
        ++answered;
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return answered.load() >= 2 * kAddresses; })) << answered.load();

  // Meanwhile: known users get in, and a logged-in client is served.
  RawClient fresh = RawClient::tcpFrom(port, "127.0.2.1");
  EXPECT_TRUE(hello(fresh, "", "admin", "pw"));
  RawClient again = RawClient::tcpFrom(port, "127.0.0.2");  // the address that logged in before
  EXPECT_TRUE(hello(again, "", "admin", "pw"));
  RawClient driver = gremlinLogin(RawClient::tcpFrom(port, "127.0.2.2"), "reader", "pw");
  EXPECT_EQ(gremlinEval(driver, "g.V().count()"), 200);
  EXPECT_EQ(count(admin), kLongZero);
  EXPECT_EQ(gremlinEval(reader, "g.V().count()"), 200);
  const int answeredMeanwhile = answered.load();
  EXPECT_TRUE(eventually([&] { return answered.load() >= answeredMeanwhile + kAddresses; }));  // still flooding

  flooding = false;
  for (std::thread& thread : flood) thread.join();
  EXPECT_EQ(otherAnswers.load(), 0);
  // Not one derivation for the flood, nor for the known users' logins.
  EXPECT_EQ(userKeyDerivations(), derivations);
  EXPECT_GE(logLines("OSTR auth failure (user 'admin' from 127.0.1.").size(), 1u);

  (*store)->graph().abortTxn(*held);
  auto accepted = blocked.readFrame();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->type, kValue);
  for (RawClient& waiting : queued) {
    auto answer = waiting.readFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(test::errorFrameName(*answer), "Unauthorized");
  }
}

// Every refused login is answered after the same delay, spent on a timer:
// a wrong password for a user who has logged in (no derivation), for one
// who has not and for a name without a user (one derivation each), and a
// refusal of an address that must wait (none). With a delay of an hour
// none is answered while the server serves others; with a short one all
// are, refused by name.
TEST_F(ServerLogins, RefusedLoginsAreAnsweredAfterTheSameDelay) {
  addUser("main", "admin", "pw", kCapabilityFullRights);
  addUser("main", "reader", "pw", kCapabilityRunGremlin);
  struct Case {
    std::string_view what;
    std::string_view address;
    std::string_view user;
    int derivations;
  };
  constexpr Case kCases[] = {
      {"a user who has logged in", "127.0.4.1", "admin", 0},
      {"a user who has not", "127.0.4.2", "reader", 1},
      {"a name without a user", "127.0.4.3", "nobody", 1},
      {"an address that must wait", "127.0.4.1", "admin", 0},
  };
  for (const auto delay : {std::chrono::milliseconds(1h), std::chrono::milliseconds(10ms)}) {
    {
      std::lock_guard lock(logMutex_);
      log_.clear();
    }
    ServerSettings config = settings();
    config.loopbackAddressesApart = true;
    config.loginRefusalDelay = delay;
    start(config);
    RawClient admin = RawClient::tcpFrom(server_->port(), "127.0.0.2");
    ASSERT_TRUE(hello(admin, "", "admin", "pw"));
    std::vector<RawClient> refused;
    for (const Case& c : kCases) {
      const std::uint64_t before = userKeyDerivations();
      refused.push_back(RawClient::tcpFrom(server_->port(), std::string(c.address)));
      refused.back().sendFrame(kHello, "", plainCredentials(c.user, "wrong"));
      // Decided (and logged) at once, answered later.
      ASSERT_TRUE(eventually([&] {
        return logLines(fmt::format("OSTR auth failure (user '{}' from {}", c.user, c.address)).size() >=
               static_cast<std::size_t>(&c == &kCases[3] ? 2 : 1);
      })) << c.what;
      EXPECT_EQ(userKeyDerivations(), before + c.derivations) << c.what;
    }
    if (delay == 1h) {
      // Held: no worker is taken, the server serves others meanwhile.
      EXPECT_EQ(count(admin), kLongZero);
      for (std::size_t i = 0; i < refused.size(); ++i) EXPECT_FALSE(refused[i].hasBytesNow()) << kCases[i].what;
    } else {
      for (std::size_t i = 0; i < refused.size(); ++i) {
        auto answer = refused[i].readFrame();
        ASSERT_TRUE(answer) << kCases[i].what;
        EXPECT_EQ(test::errorFrameName(*answer), "Unauthorized") << kCases[i].what;
      }
    }
    stop();
  }
}

// A login keeps its place in its address's share of the login queue from
// its arrival to its answer, a refusal's delay included, however it was
// decided: after a wrong password for a user who has logged in (decided in
// microseconds), for one who has not and for a name without a user (each
// derived), the address's next login is turned away busy alike.
TEST_F(ServerLogins, AnUnansweredRefusalKeepsItsPlaceWhateverItNamed) {
  addUser("main", "admin", "pw", kCapabilityFullRights);
  addUser("main", "reader", "pw", kCapabilityRunGremlin);
  ServerSettings config = settings();
  config.loopbackAddressesApart = true;
  config.loginQueue = 8;  // an address's share: 1
  config.loginRefusalDelay = 1h;
  start(config);
  RawClient admin = RawClient::tcpFrom(server_->port(), "127.0.0.2");
  ASSERT_TRUE(hello(admin, "", "admin", "pw"));
  struct Case {
    std::string_view what;
    std::string_view address;
    std::string_view user;
  };
  constexpr Case kCases[] = {
      {"a user who has logged in", "127.0.6.1", "admin"},
      {"a user who has not", "127.0.6.2", "reader"},
      {"a name without a user", "127.0.6.3", "nobody"},
  };
  for (const Case& c : kCases) {
    RawClient refused = RawClient::tcpFrom(server_->port(), std::string(c.address));
    refused.sendFrame(kHello, "", plainCredentials(c.user, "wrong"));
    ASSERT_TRUE(eventually([&] {
      return !logLines(fmt::format("OSTR auth failure (user '{}' from {}", c.user, c.address)).empty();
    })) << c.what;
    RawClient next = RawClient::tcpFrom(server_->port(), std::string(c.address));
    next.sendFrame(kHello, "", plainCredentials(c.user, "another"));
    EXPECT_NE(next.readToEnd().find("server busy (597)"), std::string::npos) << c.what;
    EXPECT_FALSE(refused.hasBytesNow()) << c.what;
  }
  EXPECT_EQ(count(admin), kLongZero);
}

// A refused login on a connection that had logged in leaves no rights
// behind, on every path: after it the connection's writes are refused as
// on a new connection, while the client that stays logged in is served.
TEST_F(ServerLogins, ARefusedLoginEndsTheEarlierLogin) {
  addUser("main", "admin", "pw", kCapabilityFullRights);
  addUser("other", "admin", "pw", kCapabilityFullRights);  // rights elsewhere, looked up once and kept
  ServerSettings config = settings();
  config.loginRefusalDelay = 10ms;
  config.loopbackAddressesApart = true;  // one path's refusal does not make the next one's address wait
  start(config);
  RawClient observer = client();
  ASSERT_TRUE(hello(observer, "", "admin", "pw"));
  const auto vertices = [&] { return count(observer); };
  std::string expected = kLongZero;
  auto oneMore = [&] {
    std::string next = expected;
    next.back() = static_cast<char>(next.back() + 1);
    return next;
  };

  // OSTR.
  RawClient ostr = RawClient::tcpFrom(server_->port(), "127.0.5.1");
  ASSERT_TRUE(hello(ostr, "", "admin", "pw"));
  ASSERT_EQ(errorOf(exchange(ostr, kQuery, "", "g.addV('x')")), "");
  expected = oneMore();
  ASSERT_EQ(count(ostr, "other"), kLongZero);
  EXPECT_FALSE(hello(ostr, "", "admin", "wrong"));
  for (std::string_view database : {"main", "other"}) {
    for (std::uint8_t type : {kQuery, kAdmin}) {
      const std::string listUsers = fmt::format(R"({{"list_users":{{"db_name":"{}"}}}})", database);
      ostr.sendFrame(type, database, type == kQuery ? "g.addV('x')" : listUsers);
      auto refusal = ostr.readFrame();  // the refusal of a connection without a login: one error frame
      ASSERT_TRUE(refusal);
      EXPECT_EQ(test::errorFrameName(*refusal), "Unauthorized") << database << " " << int{type};
    }
  }
  EXPECT_EQ(vertices(), expected);
  EXPECT_EQ(count(observer, "other"), kLongZero);

  // OSTR inside WebSocket messages.
  RawClient ws = RawClient::tcpFrom(server_->port(), "127.0.5.2");
  ASSERT_TRUE(ws.upgradeAsDriver());
  OstrInWebSocket inside(ws);
  ASSERT_EQ(inside.exchange(kHello, plainCredentials("admin", "pw")), "");
  ASSERT_EQ(inside.exchange(kQuery, "g.addV('x')"), "");
  expected = oneMore();
  EXPECT_EQ(inside.exchange(kHello, plainCredentials("admin", "wrong")), "Unauthorized");
  EXPECT_EQ(inside.exchange(kQuery, "g.addV('x')"), "Unauthorized");
  EXPECT_EQ(vertices(), expected);
  // A hello that cannot be read (its header names a database longer than
  // the message) ends the earlier login too.
  RawClient wsUnread = RawClient::tcpFrom(server_->port(), "127.0.5.5");
  ASSERT_TRUE(wsUnread.upgradeAsDriver());
  OstrInWebSocket insideUnread(wsUnread);
  ASSERT_EQ(insideUnread.exchange(kHello, plainCredentials("admin", "pw")), "");
  std::string unreadable(kOstrHeaderBytes, '\0');
  writeOstrHeader(unreadable.data(), kHello, RequestId{}, 200, 5);
  wsUnread.sendWebSocketFrame(0x82, unreadable);
  ASSERT_TRUE(wsUnread.readWebSocketFrame());  // its refusal, as a Gremlin error: no OSTR header could be read
  EXPECT_EQ(insideUnread.exchange(kQuery, "g.addV('x')"), "Unauthorized");
  EXPECT_EQ(vertices(), expected);

  // Gremlin over WebSocket, SASL PLAIN.
  RawClient gremlin = gremlinLogin(RawClient::tcpFrom(server_->port(), "127.0.5.3"), "admin", "pw");
  ASSERT_EQ(gremlinEval(gremlin, "g.addV('x')"), 200);
  expected = oneMore();
  gremlin.sendWebSocketFrame(0x82, gremlinRequest(4, "authentication", {{"sasl", plainCredentials("admin", "no")}}));
  EXPECT_EQ(gremlinStatus(gremlin), 401);
  EXPECT_EQ(gremlinEval(gremlin, "g.addV('x')"), 407);  // asked to log in, not run
  EXPECT_EQ(vertices(), expected);
  // An authentication request whose arguments cannot be read (its first
  // key is an integer, not a string) ends the earlier login as well.
  RawClient unread = gremlinLogin(RawClient::tcpFrom(server_->port(), "127.0.5.4"), "admin", "pw");
  std::string request = gremlinRequest(5, "authentication", {{"sasl", plainCredentials("admin", "pw")}});
  const std::size_t firstKey = request.size() - (2 + 4 + 4 + 2 + 4 + plainCredentials("admin", "pw").size());
  ASSERT_EQ(request.substr(firstKey, 2), "\x03\x00"s);
  request[firstKey] = '\x01';
  unread.sendWebSocketFrame(0x82, request);
  EXPECT_EQ(gremlinStatus(unread), 401);
  EXPECT_EQ(gremlinEval(unread, "g.addV('x')"), 407);
  EXPECT_EQ(vertices(), expected);
}

// WebSocket strictness on the wire: upgrades that are no handshake of
// version 13 are refused with 400 or 426 (and the version it speaks), a
// text message that is not UTF-8 closes the connection with 1007, and a
// request that cannot run is answered with why; a driver is served
// throughout.
TEST_F(ServerHardening, WebSocketHandshakesAndMessagesAreStrict) {
  start(settings("127.0.0.1"));  // no user: every connection is let in
  RawClient driver = client();
  ASSERT_TRUE(driver.upgradeAsDriver());

  struct Upgrade {
    std::string_view what;
    std::string head;
    std::string_view statusLine;
  };
  const std::string common = "Host: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string_view wrongVersion = "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\n";
  const std::string_view badRequest = "HTTP/1.1 400 Bad Request\r\n";
  const Upgrade kUpgrades[] = {
      {"version 8", "GET / HTTP/1.1\r\n" + common + key + "Sec-WebSocket-Version: 8\r\n", wrongVersion},
      {"no version", "GET / HTTP/1.1\r\n" + common + key, wrongVersion},
      {"a 3-byte key", "GET / HTTP/1.1\r\n" + common + "Sec-WebSocket-Key: YWJj\r\nSec-WebSocket-Version: 13\r\n",
       badRequest},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n" + common + key + "Sec-WebSocket-Version: 13\r\n", badRequest},
      {"no key", "GET / HTTP/1.1\r\n" + common + "Sec-WebSocket-Version: 13\r\n", badRequest},
      {"no Upgrade header", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n" + key +
           "Sec-WebSocket-Version: 13\r\n",
       badRequest},
      {"version 13", "GET / HTTP/1.1\r\n" + common + key + "Sec-WebSocket-Version: 13\r\n",
       "HTTP/1.1 101 Switching Protocols\r\n"},
  };
  for (const Upgrade& c : kUpgrades) {
    RawClient ws = client();
    ws.send(c.head + "\r\n");
    std::string reply;
    while (auto line = ws.readLine()) {
      reply += *line + "\n";
      if (*line == "\r") break;
    }
    EXPECT_TRUE(reply.starts_with(c.statusLine)) << c.what << ": " << reply;
    if (!c.statusLine.starts_with("HTTP/1.1 101 ")) {
      EXPECT_TRUE(ws.readToEnd().ends_with("\n")) << c.what;  // the body that says why, then the close
    }
    EXPECT_EQ(gremlinEval(driver, "g.V().count()"), 200) << c.what;
  }

  // A text message that is not UTF-8: closed with 1007, nothing run.
  RawClient text = client();
  ASSERT_TRUE(text.upgradeAsDriver());
  text.sendWebSocketFrame(0x81, gremlinRequest(5, "eval", {{"gremlin", "g.addV('x\xff')"}}));
  auto close = text.readWebSocketFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode(), 0x8);
  EXPECT_EQ(close->payload, "\x03\xef"s + "text message is not UTF-8");
  EXPECT_TRUE(text.closedByPeer());
  RawClient ostr = client();
  EXPECT_EQ(count(ostr), kLongZero);
  EXPECT_EQ(gremlinEval(driver, "g.V().count()"), 200);

  // Requests that cannot run are answered with why.
  std::string list = "\x81"s + std::string(16, '\x06');
  appendBig(list, static_cast<std::uint32_t>(4));
  list += "eval";
  appendBig(list, static_cast<std::uint32_t>(0));
  appendBig(list, static_cast<std::uint32_t>(1));
  list += "\x03\x00"s;
  appendBig(list, static_cast<std::uint32_t>(7));
  list += "gremlin\x09\x00"s;
  appendBig(list, static_cast<std::uint32_t>(1));
  list += "\x03\x00"s;
  appendBig(list, static_cast<std::uint32_t>(5));
  list += "g.V()";
  driver.sendWebSocketFrame(0x82, list);
  const std::string notAList =
      "The [gremlin] argument of a [eval] request must be a script string or a bytecode traversal, not a list";
  EXPECT_EQ(gremlinAnswer(driver), std::make_pair(499, notAList));
  driver.sendWebSocketFrame(0x82, gremlinRequest(7, "eval", {}));
  EXPECT_EQ(gremlinAnswer(driver).first, 499);
  // A text message in UTF-8 is read like a binary one (this one holds no
  // request) and the connection goes on.
  driver.sendWebSocketFrame(0x81, "gr\xc3\xbc\xc3\x9f");
  EXPECT_EQ(gremlinAnswer(driver), std::make_pair(499, std::string("NoGremlinHeader")));
  EXPECT_EQ(gremlinEval(driver, "g.V().count()"), 200);
}
}  // namespace
}  // namespace ostrel

// The key a client's limits are counted under: loopback as one address,
// IPv4 (plain or mapped) by its address, IPv6 by its /64, so a site cannot
// dodge the per-address cap or the login delay by moving within its prefix.
TEST(ClientAddressKey, CountsLoopbackAsOneAndIpv6ByItsSlash64) {
  auto keyOf = [](const char* text, bool loopbackApart = false) {
    sockaddr_storage storage{};
    if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in*>(&storage)->sin_addr) == 1) {
      storage.ss_family = AF_INET;
    } else {
      EXPECT_EQ(inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr), 1) << text;
      storage.ss_family = AF_INET6;
    }
    return ostrel::clientAddressKey(reinterpret_cast<const sockaddr*>(&storage), loopbackApart);
  };
  struct Case {
    const char* first;
    const char* second;
    bool sameKey;
  };
  constexpr Case kCases[] = {
      {"127.0.0.1", "127.8.9.10", true},
      {"127.0.0.1", "::ffff:127.0.0.2", true},
      {"192.0.2.7", "::ffff:192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::1", "2001:db8::1", false},
      {"::1", "127.0.0.1", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(keyOf(c.first) == keyOf(c.second), c.sameKey) << c.first << " and " << c.second;
    EXPECT_FALSE(keyOf(c.first).empty()) << c.first;
  }
  // Apart when asked (tests that stand many clients on loopback).
  EXPECT_NE(keyOf("127.0.0.1", true), keyOf("127.8.9.10", true));
  EXPECT_EQ(keyOf("127.0.0.2", true), keyOf("::ffff:127.0.0.2", true));
  sockaddr_storage local{};
  local.ss_family = AF_UNIX;
  EXPECT_EQ(ostrel::clientAddressKey(reinterpret_cast<const sockaddr*>(&local)), "");
}
