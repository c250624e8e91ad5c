// Tenants of one server against a real server on loopback: "main", the
// served database, with the server administrator "admin"; "alpha" with its
// administrator "uadm"; "beta" with its owner "bown"; and "gamma", which
// has no users. Each database administrator exports and imports in his
// database's own exchange room and lists only the databases he holds rights
// on; the server administrator and the host program keep the whole
// exchange folder. Every client read gives up after 10 s.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/host/engine_handle.h"
#include "engine/host/include/ostreldb.h"
#include "engine/server/network_server.h"
#include "engine/server/ostr_frame.h"
#include "engine/server/remote_client.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

using namespace std::string_literals;
using test::RawClient;

constexpr std::uint8_t wire(OstrMessageType type) { return static_cast<std::uint8_t>(type); }
constexpr std::uint8_t kQuery = wire(OstrMessageType::query);
constexpr std::uint8_t kValue = wire(OstrMessageType::value);
constexpr std::uint8_t kEnd = wire(OstrMessageType::end);
constexpr std::uint8_t kAdmin = wire(OstrMessageType::adminCommand);
constexpr std::uint8_t kError = wire(OstrMessageType::error);
constexpr std::uint8_t kHello = wire(OstrMessageType::saslPlainHello);

// A query's count as the OSTR value frame carries it.
std::string countOf(std::uint8_t n) { return "\x03\0\0\0\0\0\0\0"s + static_cast<char>(n); }

const std::string kExported = R"({"status":"ok","message":"Exported"})";
const std::string kCannotRead = R"({"status":"error","message":"Cannot read the file"})";
const std::string kOutsideRoom =
    R"({"status":"error","code":"BadPathName","message":"file must name a regular file in the database's own )"
    R"(exchange folder, .exchange/<database>"})";
std::string imported(int vertices) {
  return fmt::format(R"({{"status":"ok","message":"Imported","vertices":{},"edges":0}})", vertices);
}

std::string exportTo(std::string_view database, std::string_view file) {
  return fmt::format(R"({{"export_file":{{"db_name":"{}","file":"{}"}}}})", database, file);
}
std::string importFrom(std::string_view database, std::string_view file) {
  return fmt::format(R"({{"import_ndjson":{{"db_name":"{}","file":"{}"}}}})", database, file);
}

class ServerTenants : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogSink([](LogLevel, std::string_view) {});
    auto engine = EngineHandle::open(dir_ / "data", 64ull << 20);
    ASSERT_TRUE(engine);
    engine_ = std::move(*engine);
    for (const auto& [database, user] : {std::pair{"main", "admin"}, {"alpha", "uadm"}, {"beta", "bown"}}) {
      ASSERT_EQ(addUser(database, user, "pw", 2147483647), R"({"status":"ok","message":"User created"})");
    }
    ASSERT_EQ(hostQuery("gamma", "g.addV('gamma-only').count()"), "1");
    ServerSettings settings;
    settings.database = "main";
    settings.bindAddress = "127.0.0.1";
    settings.runner = &runRequestScript;
    auto server = NetworkServer::start(engine_->registry(), std::move(settings));
    ASSERT_TRUE(server) << errorName(server.error());
    server_ = std::move(*server);
    auto loop = Thread::start([this] { ran_ = server_->run(); });
    ASSERT_TRUE(loop);
    loop_ = std::move(*loop);
  }

  void TearDown() override {
    if (server_) {
      server_->requestStop();
      loop_.join();
      server_.reset();
    }
    setLogSink(nullptr);
  }

  // The host program's own calls, which no right limits.
  std::string hostAdmin(std::string_view command) {
    return takeText(ostreldb_admin_command(engine_->toC(), std::string(command).c_str()));
  }
  std::string hostQuery(std::string_view database, std::string_view script) {
    return takeText(ostreldb_query(engine_->toC(), std::string(database).c_str(), std::string(script).c_str()));
  }
  std::string addUser(std::string_view database, std::string_view user, std::string_view password,
                      std::uint32_t capabilities) {
    return hostAdmin(fmt::format(R"({{"add_user":{{"db_name":"{}","username":"{}","password":"{}",)"
                                 R"("capabilities":{}}}}})",
                                 database, user, password, capabilities));
  }
  static std::string takeText(char* text) {
    if (text == nullptr) return "(null)";
    std::string copy = text;
    ostreldb_free(text);
    return copy;
  }

  // A client logged in on `database`.
  RawClient login(std::string_view database, std::string_view user, std::string_view password = "pw") {
    RawClient client = RawClient::tcp(server_->port());
    client.sendFrame(kHello, database, "\0"s + std::string(user) + "\0"s + std::string(password));
    auto accepted = client.readFrame();
    EXPECT_TRUE(accepted && accepted->type == kValue) << user;
    auto end = client.readFrame();
    EXPECT_TRUE(end && end->type == kEnd) << user;
    return client;
  }

  // The answer to one request: a query's first value, the last string reply
  // of an administration command, "error:<name>" for an error frame.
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
  static std::string admin(RawClient& client, std::string_view database, std::string_view command) {
    return request(client, kAdmin, database, command);
  }
  static std::string query(RawClient& client, std::string_view database, std::string_view script) {
    return request(client, kQuery, database, script);
  }

  std::string exchangePath(std::string_view relative) { return (dir_ / "data/.exchange/") + std::string(relative); }
  std::string fileText(std::string_view relative) { return readWholeFile(exchangePath(relative)).value_or("(none)"); }

  test::TempDir dir_;
  std::unique_ptr<EngineHandle> engine_;
  std::unique_ptr<NetworkServer> server_;
  Thread loop_;
  Result<void> ran_;
};

// beta's owner keeps his export in beta's room: alpha's administrator can
// neither read it, overwrite it, nor learn which names exist outside his
// own room, and beta's owner's round trip brings back beta's data only.
TEST_F(ServerTenants, EachDatabaseAdministratorExchangesFilesInHisOwnRoom) {
  RawClient bown = login("beta", "bown");
  RawClient uadm = login("alpha", "uadm");
  ASSERT_EQ(query(bown, "beta", "g.addV('beta-secret').property('code','b-1').count()"), countOf(1));
  ASSERT_EQ(admin(bown, "beta", exportTo("beta", "beta-backup.ndjson")), kExported);
  EXPECT_FALSE(pathExists(exchangePath("beta-backup.ndjson")));
  const std::string backup = fileText("beta/beta-backup.ndjson");
  ASSERT_NE(backup.find("b-1"), std::string::npos) << backup;
  struct stat room {};
  ASSERT_EQ(::stat(exchangePath("beta").c_str(), &room), 0);
  EXPECT_EQ(room.st_mode & 0777, 0700u);
  // An export of the older layout, straight in the exchange folder.
  ASSERT_EQ(hostAdmin(exportTo("gamma", exchangePath("legacy.ndjson"))), kExported);

  // alpha's administrator tries beta's file by every name he might use:
  // a name that exists elsewhere is answered as one that exists nowhere.
  struct Case {
    std::string file;
    std::string reply;
  };
  const Case kAttempts[] = {
      {"beta-backup.ndjson", kCannotRead},     {"no-such-file.ndjson", kCannotRead},
      {"legacy.ndjson", kCannotRead},          {"beta/beta-backup.ndjson", kOutsideRoom},
      {"beta/no-such-file.ndjson", kOutsideRoom}, {"../beta/beta-backup.ndjson", kOutsideRoom},
      {"../legacy.ndjson", kOutsideRoom},      {"../no-such-file.ndjson", kOutsideRoom},
      {"alpha/beta-backup.ndjson", kOutsideRoom},
  };
  for (const Case& c : kAttempts) {
    EXPECT_EQ(admin(uadm, "alpha", importFrom("alpha", c.file)), c.reply) << c.file;
    const std::string graphson = admin(
        uadm, "alpha",
        fmt::format(R"({{"import_file":{{"db_name":"alpha","file":"{}","import_type":"graphson"}}}})", c.file));
    EXPECT_TRUE(graphson.starts_with(R"({"status":"error")")) << c.file << ": " << graphson;
  }
  EXPECT_EQ(query(uadm, "alpha", "g.V().count()"), countOf(0));

  // Nor does he overwrite it: his export of the same name lands in alpha's
  // room, and a name outside it is refused.
  ASSERT_EQ(query(uadm, "alpha", "g.addV('planted').count()"), countOf(1));
  EXPECT_EQ(admin(uadm, "alpha", exportTo("alpha", "beta-backup.ndjson")), kExported);
  EXPECT_EQ(admin(uadm, "alpha", exportTo("alpha", "beta/beta-backup.ndjson")), kOutsideRoom);
  EXPECT_EQ(admin(uadm, "alpha", exportTo("alpha", "../legacy.ndjson")), kOutsideRoom);
  EXPECT_NE(fileText("alpha/beta-backup.ndjson").find("planted"), std::string::npos);
  EXPECT_EQ(fileText("beta/beta-backup.ndjson"), backup);
  EXPECT_EQ(fileText("legacy.ndjson").find("planted"), std::string::npos);
  // Meanwhile alpha's administrator is served in his own room.
  EXPECT_EQ(admin(uadm, "alpha", importFrom("alpha", "beta-backup.ndjson")), imported(1));

  // beta's owner's round trip takes in beta's own data and nothing else.
  (void)query(bown, "beta", "g.V().drop()");
  ASSERT_EQ(query(bown, "beta", "g.V().count()"), countOf(0));
  EXPECT_EQ(admin(bown, "beta", importFrom("beta", "beta-backup.ndjson")), imported(1));
  EXPECT_EQ(query(bown, "beta", "g.V().has('code','b-1').count()"), countOf(1));
  EXPECT_EQ(query(bown, "beta", "g.V().hasLabel('planted').count()"), countOf(0));
  EXPECT_EQ(admin(bown, "beta", importFrom("beta", "alpha/beta-backup.ndjson")), kOutsideRoom);
  EXPECT_EQ(query(bown, "beta", "g.V().count()"), countOf(1));
}

// The server administrator keeps the whole exchange folder: plain names
// straight in it, as before the rooms (an older export is found where it
// was made), and "<database>/<name>" in any database's room; the host
// program keeps its own paths.
TEST_F(ServerTenants, TheServerAdministratorAndTheHostKeepTheWholeFolder) {
  RawClient bown = login("beta", "bown");
  ASSERT_EQ(query(bown, "beta", "g.addV('beta-secret').count()"), countOf(1));
  ASSERT_EQ(admin(bown, "beta", exportTo("beta", "beta-backup.ndjson")), kExported);

  RawClient server = login("main", "admin");
  struct Case {
    std::string command;
    std::string reply;
  };
  const Case kCases[] = {
      // The older layout: written and read straight in the folder.
      {exportTo("gamma", "gamma.ndjson"), kExported},
      {importFrom("main", "gamma.ndjson"), imported(1)},
      // Any database's room.
      {importFrom("main", "beta/beta-backup.ndjson"), imported(1)},
      {exportTo("gamma", "beta/from-gamma.ndjson"), kExported},
      {importFrom("main", "beta/missing.ndjson"), kCannotRead},
      // Still nothing outside the folder, nor a database's own file.
      {importFrom("main", "../main/data.mdb"),
       R"({"status":"error","code":"BadPathName","message":"file must name a regular file in the data folder's )"
       R"(.exchange folder"})"},
      {exportTo("main", "beta/data.mdb"),
       R"({"status":"error","code":"BadPathName","message":"file must name a regular file in the data folder's )"
       R"(.exchange folder"})"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(admin(server, "", c.command), c.reply) << c.command;
  }
  EXPECT_TRUE(pathExists(exchangePath("gamma.ndjson")));
  EXPECT_TRUE(pathExists(exchangePath("beta/from-gamma.ndjson")));
  EXPECT_EQ(query(server, "main", "g.V().count()"), countOf(2));
  // beta's owner finds in his room what the server administrator put there.
  EXPECT_EQ(admin(bown, "beta", importFrom("beta", "from-gamma.ndjson")), imported(1));

  // The host program reads and writes anywhere in the folder by path
  // (alpha's room is made by alpha's administrator's first try).
  RawClient uadm = login("alpha", "uadm");
  EXPECT_EQ(admin(uadm, "alpha", importFrom("alpha", "from-host.ndjson")), kCannotRead);
  EXPECT_EQ(hostAdmin(importFrom("gamma", exchangePath("beta/beta-backup.ndjson"))), imported(1));
  EXPECT_EQ(hostAdmin(exportTo("beta", exchangePath("alpha/from-host.ndjson"))), kExported);
  EXPECT_EQ(hostQuery("gamma", "g.V().hasLabel('beta-secret').count()"), "1");
  EXPECT_EQ(admin(uadm, "alpha", importFrom("alpha", "from-host.ndjson")), imported(2));
}

// A database deleted and made again under its name, perhaps for another
// tenant, starts with an empty room: the files of the one before are set
// aside where the server administrator still reaches them.
TEST_F(ServerTenants, ADeletedDatabasesRoomIsSetAside) {
  {
    // beta's owner exports, then deletes his database.
    RawClient bown = login("beta", "bown");
    ASSERT_EQ(query(bown, "beta", "g.addV('beta-secret').count()"), countOf(1));
    ASSERT_EQ(admin(bown, "beta", exportTo("beta", "beta-backup.ndjson")), kExported);
    ASSERT_EQ(admin(bown, "beta", R"({"delete_database":{"db_name":"beta"}})"),
              R"({"status":"ok","message":"Database deleted"})");
  }
  RawClient server = login("main", "admin");
  ASSERT_EQ(addUser("beta", "newowner", "pw", 2147483647), R"({"status":"ok","message":"User created"})");
  RawClient newOwner = login("beta", "newowner");
  EXPECT_EQ(admin(newOwner, "beta", importFrom("beta", "beta-backup.ndjson")), kCannotRead);
  EXPECT_EQ(query(newOwner, "beta", "g.V().count()"), countOf(0));

  auto entries = listDirectory(exchangePath(""));
  ASSERT_TRUE(entries);
  auto aside = std::find_if(entries->begin(), entries->end(),
                            [](const std::string& name) { return name.starts_with("beta.deleted-"); });
  ASSERT_NE(aside, entries->end());
  EXPECT_EQ(admin(server, "main", importFrom("main", *aside + "/beta-backup.ndjson")), imported(1));
  EXPECT_EQ(query(server, "main", "g.V().hasLabel('beta-secret').count()"), countOf(1));
  // So is the room of a database the host program deletes.
  ASSERT_EQ(admin(newOwner, "beta", exportTo("beta", "second.ndjson")), kExported);
  ASSERT_EQ(hostAdmin(R"({"delete_database":{"db_name":"beta"}})"), R"({"status":"ok","message":"Database deleted"})");
  EXPECT_FALSE(pathExists(exchangePath("beta")));
}

// list_databases names to each caller the databases he holds rights on;
// the server administrator sees every one.
TEST_F(ServerTenants, EachCallerListsTheDatabasesHeHoldsRightsOn) {
  // "both" administers alpha and reads beta with the same password; on main
  // a user of that name has another password.
  ASSERT_EQ(addUser("alpha", "both", "pw2", 15), R"({"status":"ok","message":"User created"})");
  ASSERT_EQ(addUser("beta", "both", "pw2", 1), R"({"status":"ok","message":"User created"})");
  ASSERT_EQ(addUser("main", "both", "other", 15), R"({"status":"ok","message":"User created"})");
  auto names = [](std::string reply) {
    auto parsed = nlohmann::json::parse(reply, nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("result")) return reply;
    auto list = parsed["result"].get<std::vector<std::string>>();
    std::sort(list.begin(), list.end());
    return fmt::format("{}", fmt::join(list, ","));
  };
  struct Case {
    std::string_view login;
    std::string_view user;
    std::string_view password;
    std::string listed;
  };
  const Case kCases[] = {
      {"main", "admin", "pw", "alpha,beta,gamma,main"},
      {"alpha", "uadm", "pw", "alpha"},
      {"beta", "bown", "pw", "beta"},
      // His rights on beta are not looked up for a listing: no password is
      // checked to name a database (below, once he has used beta).
      {"alpha", "both", "pw2", "alpha"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("{} on {}", c.user, c.login));
    RawClient client = login(c.login, c.user, c.password);
    EXPECT_EQ(names(admin(client, "", R"({"list_databases":{}})")),
              c.login == "main" ? c.listed : "error:Unauthorized");  // naming main, where only admin administers
    EXPECT_EQ(names(admin(client, c.login, R"({"list_databases":{}})")), c.listed);
    // OSTR inside WebSocket messages answers the same.
    auto ws = RemoteConnection::open(fmt::format("ws://127.0.0.1:{}/gremlin", server_->port()),
                                     {c.user, c.password, c.login});
    ASSERT_TRUE(ws) << errorName(ws.error());
    EXPECT_EQ(names((*ws)->admin(R"({"list_databases":{}})").value_or("(failed)")),
              c.login == "main" ? c.listed : "(failed)");
  }
  // Once a query of his has been let in on beta, the listing names beta
  // too; main, where his password is not the one of main's "both", never,
  // and the listings checked no password there.
  RawClient both = login("alpha", "both", "pw2");
  EXPECT_EQ(names(admin(both, "alpha", R"({"list_databases":{}})")), "alpha");
  EXPECT_EQ(query(both, "beta", "g.V().count()"), countOf(0));
  EXPECT_EQ(names(admin(both, "alpha", R"({"list_databases":{}})")), "alpha,beta");
  EXPECT_EQ(names(admin(both, "alpha", R"({"list_databases":{}})")), "alpha,beta");
  // The host program lists every database.
  EXPECT_EQ(names(hostAdmin(R"({"list_databases":{}})")), "alpha,beta,gamma,main");
}

}  // namespace
}  // namespace ostrel
