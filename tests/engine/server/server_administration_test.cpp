// Who may administer what, against a real server on loopback with three
// databases: "main", the served one, with the server administrator
// "admin"; "alpha" with "uadm", who holds every right there and nowhere
// else; and "gamma", which has no users and one vertex written by the host
// program through the C interface. Every client read gives up after 10 s.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/base/endian.h"
#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/host/engine_handle.h"
#include "engine/host/include/ostreldb.h"
#include "engine/server/network_server.h"
#include "engine/server/ostr_frame.h"
#include "engine/server/remote_client.h"
#include "engine/storage/user_capabilities.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

using namespace std::string_literals;
using test::RawClient;
using test::ReceivedFrame;

constexpr std::uint8_t wire(OstrMessageType type) { return static_cast<std::uint8_t>(type); }
constexpr std::uint8_t kQuery = wire(OstrMessageType::query);
constexpr std::uint8_t kShutdown = wire(OstrMessageType::remoteShutdown);
constexpr std::uint8_t kValue = wire(OstrMessageType::value);
constexpr std::uint8_t kEnd = wire(OstrMessageType::end);
constexpr std::uint8_t kAdmin = wire(OstrMessageType::adminCommand);
constexpr std::uint8_t kError = wire(OstrMessageType::error);
constexpr std::uint8_t kHello = wire(OstrMessageType::saslPlainHello);
constexpr std::uint8_t kFlushPrivileges = wire(OstrMessageType::flushPrivileges);
constexpr std::uint8_t kMcpHello = wire(OstrMessageType::mcpHello);

const std::string kOneVertex("\x03\0\0\0\0\0\0\0\x01", 9);
const std::string kNoVertex("\x03\0\0\0\0\0\0\0\0", 9);

// GraphBinary as a Gremlin driver writes it: a text with its length, and
// the same as a typed String value.
std::string sized(std::string_view text) {
  std::string out;
  appendBig(out, static_cast<std::uint32_t>(text.size()));
  return out + std::string(text);
}
std::string typedString(std::string_view text) { return "\x03\x00"s + sized(text); }

// One Gremlin request: its op and its arguments, each value typed.
std::string gremlinRequest(std::string_view op, const std::vector<std::pair<std::string_view, std::string>>& arguments) {
  std::string out = "\x81"s + std::string(16, '\x01') + sized(op) + sized("");
  appendBig(out, static_cast<std::uint32_t>(arguments.size()));
  for (const auto& [key, value] : arguments) out += typedString(key) + value;
  return out;
}

class ServerAdministration : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogSink([](LogLevel, std::string_view) {});
    openEngine();
    // Set up by the host program, then the engine starts again: the server
    // finds gamma on disk and opens it only when a request needs it.
    ASSERT_EQ(hostAdmin(R"({"add_user":{"db_name":"main","username":"admin","password":"pw","capabilities":15}})"),
              R"({"status":"ok","message":"User created"})");
    ASSERT_EQ(hostAdmin(R"({"add_user":{"db_name":"alpha","username":"uadm","password":"pw",)"
                        R"("capabilities":2147483647}})"),
              R"({"status":"ok","message":"User created"})");
    ASSERT_EQ(hostQuery("gamma", "g.addV('secret').property('code','g-7').count()"), "1");
    ASSERT_NO_FATAL_FAILURE(restart());
  }

  void TearDown() override {
    stopServer();
    setLogSink(nullptr);
  }

  // The engine starts again with a server on it: nothing is open but what
  // a request opens.
  void restart() {
    stopServer();
    engine_.reset();
    openEngine();
    ASSERT_EQ(engine_->registry().findService("gamma"), nullptr);
    ServerSettings settings;
    settings.database = "main";
    settings.bindAddress = "127.0.0.1";
    settings.runner = &runRequestScript;
    // A connection whose login ended is closed at this limit, counted from
    // its accept: far beyond the test, however slow the machine.
    settings.loginTimeout = std::chrono::minutes(10);
    auto server = NetworkServer::start(engine_->registry(), std::move(settings));
    ASSERT_TRUE(server) << errorName(server.error());
    server_ = std::move(*server);
    auto loop = Thread::start([this] { ran_ = server_->run(); });
    ASSERT_TRUE(loop);
    loop_ = std::move(*loop);
  }

  void stopServer() {
    if (!server_) return;
    server_->requestStop();
    loop_.join();
    server_.reset();
  }

  void openEngine() {
    auto engine = EngineHandle::open(dir_ / "data", 64ull << 20);
    ASSERT_TRUE(engine);
    engine_ = std::move(*engine);
  }

  // The host program's own calls, which no right limits.
  std::string hostAdmin(std::string_view command) {
    return takeText(ostreldb_admin_command(engine_->toC(), std::string(command).c_str()));
  }
  std::string hostQuery(std::string_view database, std::string_view script) {
    return takeText(ostreldb_query(engine_->toC(), std::string(database).c_str(), std::string(script).c_str()));
  }
  static std::string takeText(char* text) {
    if (text == nullptr) return "(null)";
    std::string copy = text;
    ostreldb_free(text);
    return copy;
  }

  // A client logged in on `database`.
  RawClient login(std::string_view database, std::string_view user) {
    RawClient client = RawClient::tcp(server_->port());
    client.sendFrame(kHello, database, "\0"s + std::string(user) + "\0pw"s);
    auto accepted = client.readFrame();
    EXPECT_TRUE(accepted && accepted->type == kValue) << user;
    auto end = client.readFrame();
    EXPECT_TRUE(end && end->type == kEnd) << user;
    return client;
  }

  // The answer to one request: a query's first value, the last string
  // reply of an administration command, "error:<name>" for an error frame,
  // "end" for a bare end frame, "(no answer)" when the server sent nothing
  // before closing. A failed query's error frame is followed by its end
  // frame; a refused request has only the error frame.
  static std::string request(RawClient& client, std::uint8_t type, std::string_view database,
                             std::string_view body) {
    client.sendFrame(type, database, body);
    std::optional<std::string> answer;
    while (auto frame = client.readFrame()) {
      if (frame->type == kError) {
        answer = "error:" + test::errorFrameName(*frame);
        if (type != kQuery) return *answer;
      } else if (frame->type == kEnd) {
        return answer.value_or("end");
      } else if (type == kQuery) {
        if (!answer) answer = frame->partTwo;
      } else {
        answer = test::stringFrameText(*frame);
      }
    }
    return answer.value_or("(no answer)");
  }

  // The status of a Gremlin count on `database` (the request's traversal
  // source names it) from a driver that logs in as `user` on the served
  // database: the request is held for the login and answered after it.
  int gremlinCount(std::string_view user, std::string_view database) {
    RawClient ws = RawClient::tcp(server_->port());
    EXPECT_TRUE(ws.upgradeAsDriver());
    std::string aliases = "\x0A\x00"s;
    appendBig(aliases, std::uint32_t{1});
    aliases += typedString("g") + typedString(database);
    ws.sendWebSocketFrame(0x82, gremlinRequest("eval", {{"gremlin", typedString("g.V().count()")}, {"aliases", aliases}}));
    EXPECT_EQ(gremlinStatus(ws), 407);
    const std::string credentials = "\0"s + std::string(user) + "\0pw"s;
    ws.sendWebSocketFrame(0x82, gremlinRequest("authentication", {{"sasl", typedString(credentials)}}));
    return gremlinStatus(ws);
  }
  // The status code of the next answer, or -1.
  static int gremlinStatus(RawClient& ws) {
    auto answer = ws.readWebSocketFrame();
    constexpr std::size_t kStatusOffset = 18;  // after the version and the request id
    if (!answer || answer->payload.size() < kStatusOffset + 4) return -1;
    return static_cast<int>(loadBig<std::uint32_t>(answer->payload.data() + kStatusOffset));
  }

  std::string count(RawClient& client, std::string_view database) {
    return request(client, kQuery, database, "g.V().count()");
  }

  std::string databasePath(std::string_view name) { return engine_->registry().databasePath(name); }
  std::string exchangeFile(std::string_view name) { return (dir_ / "data/.exchange/") + std::string(name); }

  // gamma as the host program sees it: still there, its one vertex, no user.
  void expectGammaUntouched() {
    EXPECT_EQ(hostQuery("gamma", "g.V().has('code','g-7').count()"), "1");
    EXPECT_EQ(hostAdmin(R"({"list_users":{"db_name":"gamma"}})"), R"({"status":"ok","result":[]})");
  }

  test::TempDir dir_;
  std::unique_ptr<EngineHandle> engine_;
  std::unique_ptr<NetworkServer> server_;
  Thread loop_;
  Result<void> ran_;
};

// Stopping the server and FLUSH PRIVILEGES act on the whole server: an
// administrator of one database, or a user of the served one without the
// administer bit, is refused whatever database he names, and the server
// administrator is served meanwhile.
TEST_F(ServerAdministration, OnlyTheServerAdministratorStopsOrFlushes) {
  ASSERT_EQ(hostAdmin(R"({"add_user":{"db_name":"main","username":"writer","password":"pw","capabilities":7}})"),
            R"({"status":"ok","message":"User created"})");
  RawClient uadm = login("alpha", "uadm");
  RawClient writer = login("main", "writer");
  RawClient admin = login("main", "admin");
  struct Case {
    RawClient& client;
    std::uint8_t type;
    std::string_view database;
  };
  const Case cases[] = {
      {uadm, kShutdown, "alpha"},        {uadm, kShutdown, ""},        {uadm, kShutdown, "main"},
      {uadm, kShutdown, "gamma"},        {uadm, kFlushPrivileges, "alpha"},
      {uadm, kFlushPrivileges, ""},      {uadm, kFlushPrivileges, "gamma"},
      {writer, kShutdown, ""},           {writer, kFlushPrivileges, "main"},
  };
  for (const Case& c : cases) {
    const std::string label = fmt::format("type {} naming '{}'", c.type, c.database);
    EXPECT_EQ(request(c.client, c.type, c.database, ""), "error:Unauthorized") << label;
    EXPECT_FALSE(server_->authRequired().load()) << label;
    EXPECT_EQ(count(admin, "main"), kNoVertex) << label;
    EXPECT_EQ(count(c.client, &c.client == &uadm ? "alpha" : "main"), kNoVertex) << label;
  }
  // A new client is still let in and served.
  RawClient later = login("main", "admin");
  EXPECT_EQ(count(later, "main"), kNoVertex);

  EXPECT_EQ(request(admin, kFlushPrivileges, "", ""), "end");
  EXPECT_TRUE(server_->authRequired().load());
  EXPECT_EQ(request(admin, kShutdown, "alpha", ""), "(no answer)");
  loop_.join();
  server_.reset();
  EXPECT_TRUE(ran_);
}

// Every administration command is checked on the database it acts on, not
// on the one the connection logged in to: over his login on alpha, uadm
// can neither take gamma (a database without users), copy it out, delete
// it nor make new databases; on alpha he keeps every right.
TEST_F(ServerAdministration, AnAdministratorOfOneDatabaseStaysInsideIt) {
  RawClient uadm = login("alpha", "uadm");
  RawClient admin = login("main", "admin");
  const std::string kRefused = "error:Unauthorized";
  const std::vector<std::string> refused = {
      R"({"add_user":{"db_name":"gamma","username":"uadm","password":"pw","capabilities":15}})",
      R"({"delete_user":{"db_name":"gamma","username":"nobody"}})",
      R"({"list_users":{"db_name":"gamma"}})",
      R"({"list_labels":{"db_name":"gamma"}})",
      R"({"list_vertex_labels":{"db_name":"gamma"}})",
      R"({"list_indexes":{"db_name":"gamma"}})",
      R"({"add_index":{"db_name":"gamma","element_type":"vertex","label":"secret","property_key":"code",)"
      R"("allow_backfill":true}})",
      R"({"delete_index":{"db_name":"gamma","element_type":"vertex","label":"secret","property_key":"code"}})",
      R"({"export_file":{"db_name":"gamma","file":"gamma.ndjson"}})",
      R"({"import_ndjson":{"db_name":"gamma","file":"gamma.ndjson"}})",
      R"({"import_file":{"db_name":"gamma","file":"gamma.csv","import_type":"csv","label":"x",)"
      R"("entity_type":"vertex"}})",
      R"({"add_database":{"db_name":"gamma"}})",
      R"({"delete_database":{"db_name":"gamma"}})",
      R"({"add_user":{"db_name":"main","username":"uadm","password":"pw","capabilities":15}})",
      R"({"delete_database":{"db_name":"main"}})",
      // New databases have no users yet: the server administrator's.
      R"({"add_database":{"db_name":"made_by_uadm"}})",
      R"({"import_ndjson":{"db_name":"made_by_import","file":"gamma.ndjson"}})",
      R"({"list_users":{"db_name":"made_by_listing"}})",
  };
  for (const std::string& command : refused) {
    // The request names alpha, where uadm is an administrator.
    EXPECT_EQ(request(uadm, kAdmin, "alpha", command), kRefused) << command;
    EXPECT_EQ(count(admin, "main"), kNoVertex) << command;
  }
  expectGammaUntouched();
  EXPECT_EQ(count(uadm, "gamma"), kRefused);
  EXPECT_FALSE(pathExists(exchangeFile("gamma.ndjson")));
  for (std::string_view name : {"made_by_uadm", "made_by_import", "made_by_listing"}) {
    EXPECT_FALSE(pathExists(databasePath(name))) << name;
  }
  // Nothing of gamma reaches alpha: there is no export to import.
  EXPECT_EQ(request(uadm, kAdmin, "alpha", R"({"import_ndjson":{"db_name":"alpha","file":"gamma.ndjson"}})"),
            R"({"status":"error","message":"Cannot read the file"})");
  EXPECT_EQ(count(uadm, "alpha"), kNoVertex);

  // OSTR inside WebSocket messages is checked the same way.
  auto overWebSocket =
      RemoteConnection::open(fmt::format("ws://127.0.0.1:{}/gremlin", server_->port()), {"uadm", "pw", "alpha"});
  ASSERT_TRUE(overWebSocket) << errorName(overWebSocket.error());
  auto taken = (*overWebSocket)->admin(refused.front());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), Error::RemoteError);
  EXPECT_EQ((*overWebSocket)->admin(R"({"list_users":{"db_name":"alpha"}})").value_or(""),
            R"({"status":"ok","result":["uadm"]})");
  expectGammaUntouched();

  // On alpha uadm keeps every right.
  struct Case {
    std::string command;
    std::string reply;
  };
  const Case own[] = {
      {R"({"add_user":{"db_name":"alpha","username":"reader","password":"pw","capabilities":1}})",
       R"({"status":"ok","message":"User created"})"},
      {R"({"list_users":{"db_name":"alpha"}})", R"({"status":"ok","result":["reader","uadm"]})"},
      {R"({"export_file":{"db_name":"alpha","file":"alpha.ndjson"}})", R"({"status":"ok","message":"Exported"})"},
      {R"({"import_ndjson":{"db_name":"alpha","file":"alpha.ndjson"}})",
       R"({"status":"ok","message":"Imported","vertices":0,"edges":0})"},
      {R"({"list_databases":{}})", ""},
  };
  for (const Case& c : own) {
    const std::string reply = request(uadm, kAdmin, "alpha", c.command);
    if (c.reply.empty()) {
      EXPECT_NE(reply.find("\"alpha\""), std::string::npos) << c.command << ": " << reply;
    } else {
      EXPECT_EQ(reply, c.reply) << c.command;
    }
  }
}

// A database without users is the server administrator's: he queries it
// and administers it, whatever database his requests name.
TEST_F(ServerAdministration, TheServerAdministratorManagesADatabaseWithoutUsers) {
  RawClient admin = login("main", "admin");
  EXPECT_EQ(count(admin, "gamma"), kOneVertex);
  struct Case {
    std::string_view arrival;
    std::string command;
    std::string reply;
  };
  const Case cases[] = {
      {"", R"({"list_labels":{"db_name":"gamma"}})", R"({"status":"ok","result":["secret"]})"},
      {"gamma", R"({"list_users":{"db_name":"gamma"}})", R"({"status":"ok","result":[]})"},
      {"", R"({"add_database":{"db_name":"made_by_admin"}})", R"({"status":"ok","message":"Database initialized"})"},
      {"", R"({"delete_database":{"db_name":"made_by_admin"}})", R"({"status":"ok","message":"Database deleted"})"},
      {"", R"({"add_user":{"db_name":"gamma","username":"guest","password":"pw","capabilities":1}})",
       R"({"status":"ok","message":"User created"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(request(admin, kAdmin, c.arrival, c.command), c.reply) << c.command;
  }
  // gamma has a user now: its own rights rule there, and the server
  // administrator holds none.
  EXPECT_EQ(count(admin, "gamma"), "error:Unauthorized");
  EXPECT_EQ(request(admin, kAdmin, "", R"({"list_users":{"db_name":"gamma"}})"), "error:Unauthorized");
  RawClient guest = login("gamma", "guest");
  EXPECT_EQ(count(guest, "gamma"), kOneVertex);
}

// A database without users is the server administrator's on every route:
// OSTR, OSTR inside WebSocket messages, a Gremlin request whose traversal
// source names it, and the MCP hello. A user of the served database
// without the administer bit gets no more there than uadm; and the server
// administrator holds no right on a database that has users of its own.
TEST_F(ServerAdministration, OnlyTheServerAdministratorReachesADatabaseWithoutUsers) {
  ASSERT_EQ(hostAdmin(R"({"add_user":{"db_name":"main","username":"writer","password":"pw","capabilities":7}})"),
            R"({"status":"ok","message":"User created"})");
  struct Case {
    std::string_view user;
    std::string_view login;  // the database the user logs in to
    std::string_view database;
    bool served;
  };
  constexpr Case kCases[] = {
      {"uadm", "alpha", "gamma", false},
      {"writer", "main", "gamma", false},
      {"admin", "main", "alpha", false},
      {"admin", "main", "gamma", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("{} on {}", c.user, c.database));
    RawClient ostr = login(c.login, c.user);
    EXPECT_EQ(count(ostr, c.database), c.served ? kOneVertex : "error:Unauthorized");
    // Accepted, the MCP hello is answered with an empty value.
    EXPECT_EQ(request(ostr, kMcpHello, c.database, ""), c.served ? "" : "error:Unauthorized");
    auto ws = RemoteConnection::open(fmt::format("ws://127.0.0.1:{}/gremlin", server_->port()),
                                     {c.user, "pw", c.login});
    ASSERT_TRUE(ws) << errorName(ws.error());
    EXPECT_EQ((*ws)->query(c.database, "g.V().count()").value_or("(failed)"),
              c.served ? "1" : R"(["ERROR:Unauthorized"])");
    // A Gremlin login is made on the served database only.
    if (c.login == "main") {
      EXPECT_EQ(gremlinCount(c.user, c.database), c.served ? 200 : 403);
    }
  }
  expectGammaUntouched();
}

// The commands that need a database's Service (export_file, add_index)
// find any database on disk, open or not since the engine started; a name
// that holds none is answered so, and nothing is made. Each case runs on an
// engine that has just started: a login opens its database's store, never
// its Service.
TEST_F(ServerAdministration, CommandsFindADatabaseNothingHasOpened) {
  ASSERT_TRUE(makeDirectories(databasePath("empty_folder")));
  const std::string kNotFound = R"({"status":"error","message":"Database not found"})";
  const std::string kExported = R"({"status":"ok","message":"Exported"})";
  const std::string kRegistered = R"({"status":"ok","message":"Index registered"})";
  auto exportOf = [](std::string_view database) {
    return fmt::format(R"({{"export_file":{{"db_name":"{}","file":"{}.ndjson"}}}})", database, database);
  };
  auto indexOn = [](std::string_view database) {
    return fmt::format(R"({{"add_index":{{"db_name":"{}","element_type":"vertex","label":"secret",)"
                       R"("property_key":"code","allow_backfill":true}}}})",
                       database);
  };
  struct Case {
    std::string_view login;  // the database whose user sends the command
    std::string command;
    std::string reply;
  };
  const Case cases[] = {
      {"alpha", exportOf("alpha"), kExported},        {"main", exportOf("gamma"), kExported},
      {"alpha", indexOn("alpha"), kRegistered},       {"main", indexOn("gamma"), kRegistered},
      {"main", exportOf("nowhere"), kNotFound},       {"main", exportOf("empty_folder"), kNotFound},
      {"main", indexOn("nowhere"), kNotFound},        {"main", indexOn("empty_folder"), kNotFound},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(restart());
    RawClient client = login(c.login, c.login == "alpha" ? "uadm" : "admin");
    EXPECT_EQ(request(client, kAdmin, c.login, c.command), c.reply) << c.command;
  }
  auto exported = readWholeFile(exchangeFile("gamma.ndjson"));
  ASSERT_TRUE(exported);
  EXPECT_NE(exported->find("g-7"), std::string::npos) << *exported;
  EXPECT_NE(hostAdmin(R"({"list_indexes":{"db_name":"gamma"}})").find(R"("property_key":"code")"), std::string::npos);
  EXPECT_FALSE(pathExists(databasePath("nowhere")));
  EXPECT_FALSE(pathExists(databasePath("empty_folder") + "/data.mdb"));
}

// A deleted database takes its logins with it: once uadm has deleted alpha
// and the server administrator has made a new database of that name,
// uadm's open connections can neither read, write nor administer it (a
// connection whose login ended is then closed like any that has not
// logged in, so each is asked once).
TEST_F(ServerAdministration, ALoginEndsWithItsDatabase) {
  RawClient uadm = login("alpha", "uadm");
  RawClient uadmQuerying = login("alpha", "uadm");
  RawClient admin = login("main", "admin");
  ASSERT_EQ(request(uadm, kAdmin, "alpha", R"({"delete_database":{"db_name":"alpha"}})"),
            R"({"status":"ok","message":"Database deleted"})");
  ASSERT_EQ(request(admin, kAdmin, "", R"({"add_database":{"db_name":"alpha"}})"),
            R"({"status":"ok","message":"Database initialized"})");
  ASSERT_EQ(request(admin, kQuery, "alpha", "g.addV('new').count()"), kOneVertex);
  EXPECT_EQ(request(uadm, kAdmin, "alpha", R"({"list_users":{"db_name":"alpha"}})"), "error:Unauthorized");
  // Refused before it runs: the error frame comes alone.
  uadmQuerying.sendFrame(kQuery, "alpha", "g.addV('uadm').count()");
  auto refused = uadmQuerying.readFrame();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->type, kError);
  EXPECT_EQ(test::errorFrameName(*refused), "Unauthorized");
  EXPECT_EQ(count(admin, "alpha"), kOneVertex);
}

}  // namespace
}  // namespace ostrel
