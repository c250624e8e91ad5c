/*
 * Drives the admin command interface from outside: a JSON command goes in through the C entry or
 * through executeAdminCommand, and the exact reply text is checked together with what the command
 * left on disk, in the registry and in the log. The AdminEntry fixture owns one engine over a
 * temporary root and records the log lines, so one test can compare those effects. The
 * AdminExecutor tests build a Registry themselves and look at the frames written to a sink.
 * Replies are mostly compared as whole strings, so key order and wording count as part of the
 * contract. Many tests run a table of cases in order on one engine, where a later case may rely on
 * what an earlier one stored.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/host/admin_executor.h"
#include "engine/host/engine_handle.h"
#include "engine/host/include/ostreldb.h"
#include "engine/storage/layout_b_store.h"
#include "tests/support/buffer_frame_sink.h"
#include "tests/support/deep_tree.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

// The same reply answers text that is no JSON, an empty or null command, and a well-formed command
// holding a value out of range, such as capabilities -1.
constexpr std::string_view kInvalidJson = R"({"status":"error","message":"Invalid admin command JSON"})";

// The message goes in unescaped, so these helpers suit texts without quotes, backslashes or
// control characters.
std::string ok(std::string_view message) { return R"({"status":"ok","message":")" + std::string(message) + "\"}"; }
std::string error(std::string_view message) {
  return R"({"status":"error","message":")" + std::string(message) + "\"}";
}
// The code sits between status and message because replies are compared as strings, where another
// key order would not match.
std::string errorCode(std::string_view code, std::string_view message) {
  return R"({"status":"error","code":")" + std::string(code) + R"(","message":")" + std::string(message) + "\"}";
}
// The counts are bare JSON numbers: imported(2, 1) ends in "vertices":2,"edges":1}.
std::string imported(std::uint64_t vertices, std::uint64_t edges) {
  return R"({"status":"ok","message":"Imported","vertices":)" + std::to_string(vertices) + R"(,"edges":)" +
         std::to_string(edges) + "}";
}
// The message is the same whichever line failed; the number and the reason travel in fields of
// their own, which importStopped appends.
constexpr std::string_view kAbortedOnLine =
    "Import aborted on the first invalid NDJSON line; see engine log for line number";
// The failure of an import that began: where it stopped, why, and what it kept.
std::string importStopped(std::string_view code, std::string_view message, std::uint64_t line,
                          std::string_view reason, std::uint64_t vertices, std::uint64_t edges) {
  // Removing the closing brace lets the further fields join the same object: {...,"message":"m"}
  // turns into {...,"message":"m","line":2,...}, and the last append closes it again.
  std::string reply = errorCode(code, message);
  reply.pop_back();
  return reply + R"(,"line":)" + std::to_string(line) + R"(,"reason":")" + std::string(reason) +
         R"(","vertices":)" + std::to_string(vertices) + R"(,"edges":)" + std::to_string(edges) + "}";
}

// Gives each test its own directory and engine, so database names can be reused between tests.
// Helpers that use ASSERT return from the helper alone; the calling test goes on after such a
// failure.
class AdminEntry : public testing::Test {
 protected:
  void SetUp() override {
    engine_ = ostreldb_init(root().c_str(), 64ull << 20);
    ASSERT_NE(engine_, nullptr);
    // Installed after the engine has started, so lines_ holds nothing from the start-up. The
    // callback keeps a pointer to the fixture and has to be taken out before the fixture is
    // destroyed.
    setLogSink([this](LogLevel, std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    // The sink goes first: what the engine logs while closing is then not written into this
    // fixture, and no callback with its pointer outlives it.
    setLogSink(nullptr);
    ostreldb_close(engine_);
  }

  // The engine's root is a subdirectory of dir_, so input and export files placed directly in dir_
  // do not appear among the databases.
  std::string root() const { return dir_ / "data"; }
  // Reaches behind the C handle to the registry the engine itself uses, for state that a reply
  // doesn't show, such as whether a database is still open.
  Registry& registry() { return EngineHandle::fromC(engine_)->registry(); }

  // The reply text, or none when the call returned null.
  std::optional<std::string> admin(std::string_view command) {
    // The view need not end in a null character, so it is copied into a string before c_str(). The
    // reply belongs to the caller: its text is copied out first and the buffer then goes back
    // through ostreldb_free.
    char* reply = ostreldb_admin_command(engine_, std::string(command).c_str());
    // Null is kept apart from an error reply in JSON: a refused name gives no reply at all, with
    // the reason in ostreldb_last_error.
    if (reply == nullptr) return std::nullopt;
    std::string text = reply;
    ostreldb_free(reply);
    return text;
  }

  // Opens the database, creating it when the name is new, and commits one vertex in a transaction
  // of its own. Tests use it both to fill a database and to leave it open in the registry.
  void addVertex(std::string_view database, std::string_view label) {
    auto service = registry().openService(database);
    ASSERT_TRUE(service);
    auto& graph = (*service)->graph();
    auto txn = graph.beginWriteTxn();
    ASSERT_TRUE(txn);
    ASSERT_TRUE(graph.addVertex(*txn, label));
    ASSERT_TRUE(txn->commit());
  }

  // O_TRUNC lets a test write the same path again with shorter text and have nothing of the
  // earlier text remain.
  void writeFile(const std::string& path, std::string_view text) {
    auto file = File::open(path, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->writeAll(text));
  }

  // Compares the complete line, including the level and scope in front. Where a line contains a
  // temporary path or a varying error, tests search lines_ by its start or end instead.
  bool logged(std::string_view line) const { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); }

  test::TempDir dir_;
  ostreldb_engine* engine_ = nullptr;
  // Lines pile up over the whole test; a test that must tie a line to one command clears them
  // before it.
  std::vector<std::string> lines_;
};

TEST_F(AdminEntry, RepliesOfEveryCommand) {
  addVertex("people", "person");
  addVertex("people", "place");
  const std::string exported = dir_ / "people.ndjson";
  struct Case {
    std::string command;
    std::string reply;
  };
  // The order matters: "sized" is added before it is deleted, and "people" is exported before the
  // file is imported as "copy", whose labels are then listed. Deleting a name that never existed
  // is answered as a success.
  const Case kCases[] = {
      {"not json", std::string(kInvalidJson)},
      {R"({"add_database":{"db_name":"sales"}})", ok("Database initialized")},
      {R"({"add_database":{"db_name":"sized","map_size":33554432}})", ok("Database initialized")},
      {R"({"delete_database":{"db_name":"sized"}})", ok("Database deleted")},
      {R"({"delete_database":{"db_name":"never_existed"}})", ok("Database deleted")},
      {R"({"add_index":{"db_name":"on_disk_only","element_type":"vertex","label":"l","property_key":"k"}})",
       error("Database not found")},
      {R"({"add_index":{"db_name":"people","element_type":"vertex","label":"person","property_key":"name"}})",
       errorCode("IndexBackfillRequired", kIndexBackfillRequiredMessage)},
      {R"({"delete_index":{"db_name":"nowhere","element_type":"vertex","label":"l","property_key":"k"}})",
       error("Delete index not yet implemented on Layout A or Layout B")},
      {R"({"list_labels":{"db_name":"people"}})", R"({"status":"ok","result":["person","place"]})"},
      {R"({"list_vertex_labels":{"db_name":"people"}})", R"({"status":"ok","result":["person","place"]})"},
      {R"({"list_labels":{"db_name":"sales"}})", R"({"status":"ok","result":[]})"},
      {R"({"list_indexes":{"db_name":"people"}})", R"({"status":"ok","result":[]})"},
      {R"({"export_file":{"db_name":"on_disk_only","file":"x"}})", error("Database not found")},
      {R"({"export_file":{"db_name":"people","file":")" + exported + "\"}}", ok("Exported")},
      {R"({"export_file":{"db_name":"people","file":")" + (dir_ / "missing/x.ndjson") + "\"}}",
       error("Export failed")},
      {R"({"import_ndjson":{"db_name":"copy","file":")" + exported + "\"}}", imported(2, 0)},
      {R"({"list_labels":{"db_name":"copy"}})", R"({"status":"ok","result":["person","place"]})"},
      {R"({"import_ndjson":{"db_name":"copy","file":")" + (dir_ / "missing.ndjson") + "\"}}",
       error("Cannot read the file")},
      {R"({"import_file":{"db_name":"loaded","file":"f","import_type":"GraphSON"}})",
       error("unknown import_type; use csv, graphson, or apoc")},
      {R"({"import_file":{"db_name":"loaded","file":"f","import_type":"csv","entity_type":"vertex"}})",
       error("csv import requires label")},
      {R"({"import_file":{"db_name":"loaded","file":"f","import_type":"csv","label":""}})",
       error("csv import label must not be empty")},
      {R"({"import_file":{"db_name":"loaded","file":"f","import_type":"csv","label":"p"}})",
       error("csv import requires entity_type")},
  };
  // Makes a directory without opening it through the registry. add_index and export_file still
  // answer "Database not found" for it, so for these two a directory on disk is not enough.
  ASSERT_TRUE(makeDirectories(root() + "/on_disk_only"));
  for (const auto& c : kCases) {
    EXPECT_EQ(admin(c.command), c.reply) << c.command;
  }
  EXPECT_TRUE(isDirectory(root() + "/sales"));
  EXPECT_FALSE(pathExists(root() + "/sized"));
  EXPECT_TRUE(isDirectory(root() + "/loaded"));  // opened before the type is examined
  EXPECT_TRUE(logged("info (server_admin): Delete index requested for: vertex.l.k (not implemented)"));
  EXPECT_TRUE(logged("info (registry): Database 'never_existed' deleted."));
  // The middle of the line holds the temporary directory's path, which differs from run to run, so
  // the two fixed ends are matched.
  EXPECT_TRUE(std::any_of(lines_.begin(), lines_.end(), [](const std::string& line) {
    return line.starts_with("error (server_admin): export_file: 'people' to '") &&
           line.ends_with("missing/x.ndjson' failed: error.FileNotFound");
  }));
  EXPECT_TRUE(std::any_of(lines_.begin(), lines_.end(), [](const std::string& line) {
    return line.starts_with("error (server_admin): import_ndjson: cannot read '");
  }));
}

TEST_F(AdminEntry, AddIndexRegistersOnAnEmptyDatabaseOrWithBackfill) {
  ASSERT_EQ(admin(R"({"add_database":{"db_name":"empty"}})"), ok("Database initialized"));
  auto reply = admin(R"({"add_index":{"db_name":"empty","element_type":"vertex","label":"p","property_key":"k"}})");
  EXPECT_EQ(reply, ok("Index registered"));
  // One committed vertex is enough to change the answer: the same command that succeeded on
  // "empty" is now refused until allow_backfill is given.
  addVertex("full", "p");
  EXPECT_EQ(admin(R"({"add_index":{"db_name":"full","element_type":"vertex","label":"p","property_key":"k"}})"),
            errorCode("IndexBackfillRequired", kIndexBackfillRequiredMessage));
  EXPECT_EQ(admin(R"({"add_index":{"db_name":"full","element_type":"vertex","label":"p","property_key":"k",)"
                  R"("allow_backfill":true}})"),
            ok("Index registered"));
  // One entry per catalog key: the label-less key and the one naming "p".
  EXPECT_EQ(admin(R"({"list_indexes":{"db_name":"full"}})"),
            R"({"status":"ok","result":[{"element_type":"vertex","property_key":"k"},)"
            R"({"element_type":"vertex","property_key":"k"}]})");
}

TEST_F(AdminEntry, Users) {
  // No command has created "guarded" before this one; add_user opens it, and the new database then
  // holds this single user.
  auto reply = admin(R"({"add_user":{"db_name":"guarded","username":"ann","password":"s3cret","capabilities":15}})");
  EXPECT_EQ(reply, ok("User created"));
  EXPECT_EQ(admin(R"({"list_users":{"db_name":"guarded"}})"), R"({"status":"ok","result":["ann"]})");
  EXPECT_EQ(admin(R"({"delete_user":{"db_name":"guarded","username":"ann"}})"), ok("User deleted"));
  // Unlike delete_database, deleting what is no longer there is an error here.
  EXPECT_EQ(admin(R"({"delete_user":{"db_name":"guarded","username":"ann"}})"), error("User not found"));
  // A name that does not exist yet becomes an empty database.
  EXPECT_EQ(admin(R"({"list_users":{"db_name":"brand_new"}})"), R"({"status":"ok","result":[]})");
  EXPECT_TRUE(isDirectory(root() + "/brand_new"));
}

TEST_F(AdminEntry, AUserNameTooLongForItsRecordIsRefusedBeforeAnythingIsStored) {
  // The name is 256 characters long. The refusal comes as a null reply with the reason in the last
  // error, and no "guarded" directory appears, so the length is checked before the database is
  // opened.
  const std::string command = R"({"add_user":{"db_name":"guarded","username":")" + std::string(256, 'u') +
                              R"(","password":"p","capabilities":1}})";
  EXPECT_EQ(admin(command), std::nullopt);
  EXPECT_STREQ(ostreldb_last_error(), "InvalidUsername");
  EXPECT_FALSE(pathExists(root() + "/guarded"));
}

TEST_F(AdminEntry, ListDatabasesListsPlainSubdirectoriesOnly) {
  // "empty_dir" is listed although no database was ever opened in it: being a plain directory is
  // what counts. The hidden directory, the file and the link to a directory are all left out.
  ASSERT_TRUE(makeDirectories(root() + "/empty_dir"));
  ASSERT_TRUE(makeDirectories(root() + "/.hidden"));
  writeFile(root() + "/a_file", "x");
  ASSERT_EQ(::symlink((root() + "/empty_dir").c_str(), (root() + "/a_link").c_str()), 0);
  ASSERT_EQ(admin(R"({"add_database":{"db_name":"sales"}})"), ok("Database initialized"));
  auto reply = admin(R"({"list_databases":{}})");
  ASSERT_TRUE(reply);
  auto parsed = nlohmann::json::parse(*reply);
  EXPECT_EQ(parsed["status"], "ok");
  std::vector<std::string> names = parsed["result"];
  // The order in which a directory is read is unspecified, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"empty_dir", "sales"}));

  // A database whose directory went away behind the engine is forgotten.
  ASSERT_TRUE(removeTree(root() + "/sales"));
  // Clearing here ties the "Pruned" line to the next list command: listing is what drops the stale
  // registry entry.
  lines_.clear();
  reply = admin(R"({"list_databases":{}})");
  EXPECT_EQ(reply, R"({"status":"ok","result":["empty_dir"]})");
  EXPECT_EQ(registry().findService("sales"), nullptr);
  EXPECT_TRUE(logged("info (registry): Pruned stale registry entry for 'sales' (directory removed externally)."));
}

TEST_F(AdminEntry, ListsWriteNamesByTheJsonRules) {
  addVertex("odd", "line\nfeed");
  addVertex("odd", std::string("q\"\\\b\f\x01"));
  EXPECT_EQ(admin(R"({"list_labels":{"db_name":"odd"}})"),
            R"({"status":"ok","result":["line\nfeed","q\"\\\b\f\u0001"]})");
}

TEST_F(AdminEntry, DeleteDatabaseReportsARemovalThatFailed) {
  ASSERT_EQ(admin(R"({"add_database":{"db_name":"stuck"}})"), ok("Database initialized"));
  // Makes the removal fail inside the directory while the database itself is open and healthy. The
  // log names the cause, the reply does not.
  test::makeTreeTooDeepForPaths(root() + "/stuck");
  EXPECT_EQ(admin(R"({"delete_database":{"db_name":"stuck"}})"), error("Failed to delete database"));
  EXPECT_TRUE(logged("error (server_admin): deleteDatabase 'stuck' failed: error.NameTooLong"));
  // The registry lets go of the database even though its files are still there.
  EXPECT_EQ(registry().findService("stuck"), nullptr);
  test::removeDeepTree(root() + "/stuck");
  // Once the obstacle is gone the same command succeeds, although the name is no longer
  // registered, so a failed deletion can be repeated.
  EXPECT_EQ(admin(R"({"delete_database":{"db_name":"stuck"}})"), ok("Database deleted"));
  EXPECT_FALSE(pathExists(root() + "/stuck"));
}

TEST_F(AdminEntry, DeletingAnOpenDatabaseClosesItAndRemovesIt) {
  // The database is still open in the registry when the delete command arrives; the tests below
  // look for it in the registry, on disk and in the list.
  addVertex("doomed", "x");
  EXPECT_EQ(admin(R"({"delete_database":{"db_name":"doomed"}})"), ok("Database deleted"));
  EXPECT_EQ(registry().findService("doomed"), nullptr);
  EXPECT_FALSE(pathExists(root() + "/doomed"));
  EXPECT_EQ(admin(R"({"list_databases":{}})"), R"({"status":"ok","result":[]})");
  EXPECT_TRUE(logged("info (registry): Database 'doomed' deleted."));
}

TEST_F(AdminEntry, ImportFailures) {
  const std::string bad = dir_ / "bad.ndjson";
  writeFile(bad, "{\"type\":\"V\",\"id\":1,\"label\":\"a\"}\n{\"type\":\"E\"\n");
  EXPECT_EQ(admin(R"({"import_ndjson":{"db_name":"target","file":")" + bad + "\"}}"),
            importStopped("MalformedImportLine", kAbortedOnLine, 2, "malformed JSON: UnexpectedEndOfInput", 0, 0));
  EXPECT_TRUE(logged("warning (admin): import line 2: malformed JSON: UnexpectedEndOfInput"));
  // One failure is logged twice: a warning with the line number and reason, then an error naming
  // the file and the database.
  EXPECT_TRUE(logged("error (server_admin): import_ndjson: '" + bad +
                     "' into 'target' failed: error.MalformedImportLine"));
  // The database itself was created by the import and stays, but empty: label "a" went with the
  // batch that was dropped.
  EXPECT_EQ(admin(R"({"list_labels":{"db_name":"target"}})"), R"({"status":"ok","result":[]})");

  // A database that cannot be opened: its name is taken by a file.
  writeFile(root() + "/blocked", "not a directory");
  // Here the import never began, so the reply has neither line nor counts; the cause is found in
  // the log, after "error.".
  EXPECT_EQ(admin(R"({"import_ndjson":{"db_name":"blocked","file":")" + bad + "\"}}"),
            error("Failed to open database"));
  EXPECT_TRUE(std::any_of(lines_.begin(), lines_.end(), [](const std::string& line) {
    return line.starts_with("error (server_admin): import_ndjson: failed to open database 'blocked': error.");
  }));
}

// A completed load leaves the write-ahead log as its header alone: every
// transaction of the load is committed and synced, so the log would only
// hold what the store has. Before the load a plain write is in the log (the
// emptying is the load's); after it, what was loaded stays through a close
// and an open.
TEST_F(AdminEntry, ACompletedLoadLeavesTheWriteAheadLogEmpty) {
  std::string chain;
  // Makes 3000 vertices, then an edge from each id to the next. The edge loop stops at 2999, the
  // last id with a successor, which gives the 2999 edges the query expects after reopening.
  for (int id = 1; id <= 3000; ++id) chain += R"({"type":"V","id":)" + std::to_string(id) + R"(,"label":"person"})" + "\n";
  for (int id = 1; id < 3000; ++id) {
    chain += R"({"type":"E","out":)" + std::to_string(id) + R"(,"in":)" + std::to_string(id + 1) +
             R"(,"label":"next","props":{"w":)" + std::to_string(id) + "}}\n";
  }
  writeFile(dir_ / "chain.ndjson", chain);
  writeFile(dir_ / "places.csv", "id,name\n1,a\n2,b\n3,c\n");
  struct Case {
    std::string database;
    std::string command;
    std::string query;
    std::string count;
  };
  const Case kCases[] = {
      {"chain", R"({"import_ndjson":{"db_name":"chain","file":")" + (dir_ / "chain.ndjson") + "\"}}", "g.E().count()",
       "2999"},
      {"places",
       R"({"import_file":{"db_name":"places","file":")" + (dir_ / "places.csv") +
           R"(","import_type":"csv","label":"place","entity_type":"vertex"}})",
       "g.V().hasLabel('place').count()", "3"},
  };
  // With an error_code, file_size does not throw: on failure it returns the largest value of its
  // type, which can't be mistaken for the 5 bytes of an emptied log.
  auto logBytes = [&](const std::string& database) {
    std::error_code failed;
    return std::filesystem::file_size(root() + "/" + database + "/wal.log", failed);
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.database);
    // Puts a committed write into the log before the load. Its label also keeps it apart from the
    // loaded rows: the "places" query filters by label and finds 3, not 4.
    addVertex(c.database, "earlier");
    EXPECT_GT(logBytes(c.database), 5u);
    auto reply = admin(c.command);
    ASSERT_TRUE(reply);
    // The two import commands end their success replies with different fields, so the common
    // beginning is what is compared.
    EXPECT_TRUE(reply->starts_with(R"({"status":"ok")")) << *reply;
    EXPECT_EQ(logBytes(c.database), 5u);  // "OSTW" and the format byte
  }
  // Closes and opens again on the same root, so the counts below come from what was stored.
  // engine_ takes the new handle, which TearDown then closes.
  ostreldb_close(engine_);
  engine_ = ostreldb_init(root().c_str(), 64ull << 20);
  ASSERT_NE(engine_, nullptr);
  for (const Case& c : kCases) {
    char* answer = ostreldb_query_readonly(engine_, c.database.c_str(), c.query.c_str());
    ASSERT_NE(answer, nullptr) << c.query;
    EXPECT_NE(std::string_view(answer).find(c.count), std::string_view::npos) << answer;
    ostreldb_free(answer);
  }
}

// An import that stops part way says on which line, why, and how many
// elements stayed: the whole batches before the failing line's.
TEST_F(AdminEntry, AnImportThatStopsSaysWhereWhyAndWhatItKept) {
  // These three account for the 3 in each verticesAfter, and show that a stopped import leaves
  // earlier data alone.
  for (int i = 0; i < 3; ++i) addVertex("grown", "earlier");
  auto vertexLines = [](int first, int count) {
    std::string text;
    for (int id = first; id < first + count; ++id) {
      text += R"({"type":"V","id":)" + std::to_string(id) + R"(,"label":"person"})" + "\n";
    }
    return text;
  };
  struct Case {
    std::string name;
    std::string text;
    std::string reply;
    std::uint64_t verticesAfter;
  };
  const Case kCases[] = {
      {"bad id after 5000 lines", vertexLines(1, 5000) + R"({"type":"V","id":"oops","label":"person"})" + "\n" +
                                      vertexLines(5001, 1000),
       importStopped("MalformedImportLine", kAbortedOnLine, 5001, "invalid vertex id", 4000, 0), 3 + 4000},
      {"edge to a vertex the file lacks", vertexLines(1, 2500) + R"({"type":"E","out":1,"in":9999,"label":"k"})" + "\n",
       importStopped("MalformedImportLine", kAbortedOnLine, 2501, "edge references unknown in vertex", 2000, 0),
       3 + 4000 + 2000},
      {"good file", vertexLines(1, 2) + R"({"type":"E","out":1,"in":2,"label":"k"})" + "\n", imported(2, 1),
       3 + 4000 + 2000 + 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_ / "grown.ndjson";
    writeFile(file, c.text);
    EXPECT_EQ(admin(R"({"import_ndjson":{"db_name":"grown","file":")" + file + "\"}}"), c.reply);
    // Uses the service the import left open in the registry, and a new read transaction for each
    // case so that it sees that case's commits.
    auto service = registry().findService("grown");
    ASSERT_TRUE(service);
    auto txn = service->graph().beginReadTxn();
    ASSERT_TRUE(txn);
    EXPECT_EQ(service->graph().vertexCount(*txn), c.verticesAfter);
  }
}

// The import looks a few lines ahead for the ends of the edges to come;
// text that only looks like an edge's ends (in strings, in props, far past
// the file's ids, too long for a number) changes nothing it answers.
TEST_F(AdminEntry, LinesThatOnlyLookLikeEdgeEndsImportAsWritten) {
  // The fourth id, 4000000000, is above 2147483647, the largest signed 32-bit value, and far from
  // the ids 1 to 3 around it.
  const std::string people = R"({"type":"V","id":1,"label":"p","props":{"name":"a"}})" "\n"
                             R"({"type":"V","id":2,"label":"p","props":{"name":"b"}})" "\n"
                             R"({"type":"V","id":3,"label":"p","props":{"name":"c"}})" "\n"
                             R"({"type":"V","id":4000000000,"label":"p","props":{"name":"far"}})" "\n";
  struct Case {
    std::string database;
    std::string text;
    std::string reply;
    std::string query;
    std::string answer;
  };
  const Case kCases[] = {
      {"quoted",
       people + R"({"type":"E","label":"k","props":{"note":"\"in\":3, \"out\":3","out":3},"out":1,"in":2})" "\n" +
           R"({"type":"E","in" : 1,"label":"k","out":3,"props":{"in":"x"}})" "\n",
       imported(4, 2), "g.V().has('name','a').out('k').has('name','b').count()", "1"},
      {"reversed", people + R"({"type":"E","in":1,"out":3,"label":"k"})" "\n",
       imported(4, 1), "g.V().has('name','c').out('k').has('name','a').count()", "1"},
      {"far", people + R"({"type":"E","out":4000000000,"in":1,"label":"k"})" "\n",
       imported(4, 1), "g.V().has('name','far').out('k').has('name','a').count()", "1"},
      {"before its vertex", R"({"type":"E","out":1,"in":2,"label":"k"})" "\n" + people,
       importStopped("MalformedImportLine", kAbortedOnLine, 1, "edge references unknown out vertex", 0, 0),
       "g.E().count()", "0"},
      {"too long", people + R"({"type":"E","out":1,"in":123456789012345678901234567890,"label":"k"})" "\n",
       importStopped("MalformedImportLine", kAbortedOnLine, 5, "invalid edge in", 0, 0), "g.E().count()", "0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.database);
    const std::string file = dir_ / (c.database + ".ndjson");
    writeFile(file, c.text);
    EXPECT_EQ(admin(R"({"import_ndjson":{"db_name":")" + c.database + R"(","file":")" + file + "\"}}"), c.reply);
    // Each case has its own database, so the answers need no allowance for other cases. After a
    // stopped import the database can still be queried and answers 0 edges.
    char* answer = ostreldb_query_readonly(engine_, c.database.c_str(), c.query.c_str());
    ASSERT_NE(answer, nullptr) << c.query;
    EXPECT_EQ(std::string(answer), c.answer) << c.query;
    ostreldb_free(answer);
  }
}

// The import reads lines ahead in chunks of 512 lines (fewer when they are
// long) and leaves very long lines to itself: where a chunk ends or which
// lines are long changes nothing it imports, keeps or reports.
TEST_F(AdminEntry, WhereTheLinesAreReadChangesNothingAnImportKeepsOrSays) {
  auto vertexLines = [](int first, int count) {
    std::string text;
    for (int id = first; id < first + count; ++id) {
      text += R"({"type":"V","id":)" + std::to_string(id) + R"(,"label":"person"})" + "\n";
    }
    return text;
  };
  const std::string bad = R"({"type":"V","id":"oops","label":"person"})" "\n";
  // A vertex whose "blob" is `bytes` long: above 64 KiB the import reads it
  // itself; below, several fill the 256 KiB of a chunk before 512 lines.
  auto blobLine = [](int id, std::size_t bytes) {
    // The name makes one blob easy to find, and the fill letter depends on the id, so a blob
    // stored under the wrong vertex shows: id 21 is filled with 'v', id 42 with 'q'.
    return R"({"type":"V","id":)" + std::to_string(id) + R"(,"label":"blob","props":{"name":"b)" +
           std::to_string(id) + R"(","blob":")" + std::string(bytes, static_cast<char>('a' + id % 26)) + "\"}}\n";
  };
  std::string mixed;
  int id = 1;
  // Each round writes 20 short lines and one blob, so blobs get the ids 21, 42, ... 840. Even
  // rounds are over the 65536-byte limit with 71680 bytes; odd rounds stay under it with 61440, of
  // which five overfill a chunk.
  for (int round = 0; round < 40; ++round) {
    mixed += vertexLines(id, 20);
    id += 20;
    mixed += blobLine(id++, round % 2 == 0 ? 70 * 1024 : 60 * 1024);
  }
  const int mixedLines = id - 1;  // 840
  // Joins a blob from a line above the limit (21, round 0) to one from a line below it (42, round
  // 1), so both ways of reading must record the ids the edge refers to.
  mixed += R"({"type":"E","out":21,"in":42,"label":"k"})" "\n";
  // A line whose string never ends, long and short: the same reason.
  auto unterminated = [](std::string line) { return line.substr(0, line.size() - 4) + "\n"; };
  // The vertex id is 841 but the failing line is 842, since the edge takes a line of its own;
  // hence mixedLines + 2 in the expected reply.
  const std::string mixedBad = mixed + unterminated(blobLine(mixedLines + 1, 70 * 1024));
  // Short lines of many props, a few of them far longer.
  std::string manyProps;
  for (int v = 1; v <= 1100; ++v) {
    manyProps += R"({"type":"V","id":)" + std::to_string(v) + R"(,"label":"wide","props":{)";
    // Vertices 100, 200, ... 1100 get 300 props and the others 20. Each prop holds the vertex's
    // id, so a value read from another line would be noticed.
    const int props = v % 100 == 0 ? 300 : 20;
    for (int p = 0; p < props; ++p) manyProps += (p ? ",\"p" : "\"p") + std::to_string(p) + "\":" + std::to_string(v);
    manyProps += "}}\n";
  }
  struct Case {
    std::string database;
    std::string text;
    std::string reply;
    std::string vertices;  // g.V().count() after
  };
  const Case kCases[] = {
      {"bad_512", vertexLines(1, 511) + bad + vertexLines(513, 600),
       importStopped("MalformedImportLine", kAbortedOnLine, 512, "invalid vertex id", 0, 0), "0"},
      {"bad_513", vertexLines(1, 512) + bad + vertexLines(514, 600),
       importStopped("MalformedImportLine", kAbortedOnLine, 513, "invalid vertex id", 0, 0), "0"},
      {"bad_2048", vertexLines(1, 2047) + bad + vertexLines(2049, 600),
       importStopped("MalformedImportLine", kAbortedOnLine, 2048, "invalid vertex id", 2000, 0), "2000"},
      {"bad_2049", vertexLines(1, 2048) + bad + vertexLines(2050, 600),
       importStopped("MalformedImportLine", kAbortedOnLine, 2049, "invalid vertex id", 2000, 0), "2000"},
      {"bad_4097_last", vertexLines(1, 4096) + bad,
       importStopped("MalformedImportLine", kAbortedOnLine, 4097, "invalid vertex id", 4000, 0), "4000"},
      {"blank_at_512", vertexLines(1, 512) + "\r\n" + vertexLines(513, 512), imported(1024, 0), "1024"},
      {"blanks_then_bad", vertexLines(1, 511) + "\n\r\n  \t\r\n" + vertexLines(512, 512) + bad,
       importStopped("MalformedImportLine", kAbortedOnLine, 1027, "invalid vertex id", 0, 0), "0"},
      {"no_newline_1024", [&] {
         std::string text = vertexLines(1, 1024);
         // Drops the final newline, so the last line ends with the file; it still has to be
         // imported.
         text.pop_back();
         return text;
       }(),
       imported(1024, 0), "1024"},
      {"no_newline_bad_2048", [&] {
         std::string text = vertexLines(1, 2047) + bad;
         // Here the unterminated last line is the bad one, and it must still be reported with its
         // own number, 2048.
         text.pop_back();
         return text;
       }(),
       importStopped("MalformedImportLine", kAbortedOnLine, 2048, "invalid vertex id", 2000, 0), "2000"},
      {"long_and_short", mixed, imported(mixedLines, 1), std::to_string(mixedLines)},
      {"long_last_bad", mixedBad,
       importStopped("MalformedImportLine", kAbortedOnLine, static_cast<std::uint64_t>(mixedLines) + 2,
                     "malformed JSON: UnexpectedEndOfInput", 0, 0),
       "0"},
      {"many_props", manyProps, imported(1100, 0), "1100"},
      {"short_last_bad", vertexLines(1, 3) + unterminated(blobLine(4, 10)),
       importStopped("MalformedImportLine", kAbortedOnLine, 4, "malformed JSON: UnexpectedEndOfInput", 0, 0),
       "0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.database);
    const std::string file = dir_ / (c.database + ".ndjson");
    writeFile(file, c.text);
    EXPECT_EQ(admin(R"({"import_ndjson":{"db_name":")" + c.database + R"(","file":")" + file + "\"}}"), c.reply);
    char* answer = ostreldb_query_readonly(engine_, c.database.c_str(), "g.V().count()");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(std::string(answer), c.vertices);
    ostreldb_free(answer);
  }
  // The long lines and the short ones around them kept what they said.
  struct Query {
    std::string database;
    std::string query;
    std::string answer;
  };
  // The counts follow from the generators: 40 rounds give 40 blobs and 40 * 20 = 800 persons; p299
  // exists on the 11 multiples of 100 up to 1100. Vertex 701 stops at p19, so asking it for p20
  // finds nothing, and it has 20 properties in all.
  const Query kQueries[] = {
      {"long_and_short", "g.V().hasLabel('blob').count()", "40"},
      {"long_and_short", "g.V().has('name','b21').out('k').has('name','b42').count()", "1"},
      {"long_and_short", "g.V().hasLabel('person').count()", "800"},
      {"many_props", "g.V().has('p19').count()", "1100"},
      {"many_props", "g.V().has('p299').count()", "11"},
      {"many_props", "g.V().has('p299',700).has('p0',700).count()", "1"},
      {"many_props", "g.V().has('p19',701).has('p20').count()", "0"},
      {"many_props", "g.V().has('p19',701).properties().count()", "20"},
  };
  for (const Query& q : kQueries) {
    char* answer = ostreldb_query_readonly(engine_, q.database.c_str(), q.query.c_str());
    ASSERT_NE(answer, nullptr) << q.query;
    EXPECT_EQ(std::string(answer), q.answer) << q.query;
    ostreldb_free(answer);
  }
  for (int blob : {21, 42, 840}) {
    const std::string query = "g.V().has('name','b" + std::to_string(blob) + "').values('blob')";
    char* answer = ostreldb_query_readonly(engine_, "long_and_short", query.c_str());
    ASSERT_NE(answer, nullptr) << query;
    // blob / 21 is the round counted from 1, so odd results are the 70 KiB rounds: 21 gives 1,
    // while 42 and 840 give 2 and 40, both 60 KiB. Searching for the full run of letters fails if
    // a blob was cut short.
    const std::size_t bytes = (blob / 21) % 2 == 1 ? 70 * 1024 : 60 * 1024;
    EXPECT_NE(std::string_view(answer).find(std::string(bytes, static_cast<char>('a' + blob % 26))),
              std::string_view::npos)
        << query;
    ostreldb_free(answer);
  }
}

TEST_F(AdminEntry, ABadDatabaseNameIsRefusedBeforeAnythingHappens) {
  const std::string_view kNames[] = {R"("")", R"(".")", R"("..")", R"("a/b")", R"("../escape")",
                                     R"("a\u0000b")", R"([46,46])"};
  const std::string_view kCommands[] = {
      R"({"add_database":{"db_name":%}})",
      R"({"delete_database":{"db_name":%}})",
      R"({"list_users":{"db_name":%}})",
      R"({"delete_index":{"db_name":%,"element_type":"vertex","label":"l","property_key":"k"}})",
      R"({"import_ndjson":{"db_name":%,"file":"f"}})",
  };
  for (auto name : kNames) {
    for (auto pattern : kCommands) {
      std::string command(pattern);
      // The percent sign marks where the name goes; each pattern has one. The refusal precedes the
      // rest of the command: import_ndjson names a file "f" that was never made, yet the name is
      // what is reported.
      command.replace(command.find('%'), 1, name);
      // Without this, the line logged for an earlier combination would satisfy the check for the
      // present one.
      lines_.clear();
      EXPECT_EQ(admin(command), std::nullopt) << command;
      EXPECT_STREQ(ostreldb_last_error(), "BadPathName") << command;
      EXPECT_TRUE(logged("error (ffi): ostreldb_admin_command failed: BadPathName")) << command;
    }
  }
  EXPECT_EQ(listDirectory(root())->size(), 0u);
  // From the root, ".." is dir_ itself, so a deletion that followed that name would have taken
  // this directory.
  EXPECT_TRUE(isDirectory(dir_.path()));
}

TEST_F(AdminEntry, AParseFailureLogsTheCommandAndLengthNeverThePassword) {
  // The -1 does not fit an unsigned field, so parsing stops with Overflow after the password has
  // been read. The caller gets the general reply; the log gets the command's name and its length
  // in bytes.
  const std::string command = R"({"add_user":{"db_name":"d","username":"ann","password":"hunter2","capabilities":-1}})";
  EXPECT_EQ(admin(command), kInvalidJson);
  EXPECT_TRUE(logged("error (server_admin): Failed to parse admin command: error.Overflow (command: add_user, " +
                     std::to_string(command.size()) + " bytes)"));
  // Looks through all recorded lines, not just the parse error, for the password.
  for (const auto& line : lines_) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  EXPECT_EQ(admin(""), kInvalidJson);
  EXPECT_TRUE(logged(
      "error (server_admin): Failed to parse admin command: error.UnexpectedEndOfInput (command: unknown, 0 bytes)"));
}

TEST_F(AdminEntry, NullArguments) {
  // Calls the C function directly, because admin() takes a string and can't pass null. A null
  // engine gives a null reply; a null command is answered like invalid JSON.
  EXPECT_EQ(ostreldb_admin_command(nullptr, R"({"list_databases":{}})"), nullptr);
  char* reply = ostreldb_admin_command(engine_, nullptr);
  ASSERT_NE(reply, nullptr);
  // The view makes this a comparison of text; with the bare pointer it would compare addresses.
  EXPECT_EQ(std::string_view(reply), kInvalidJson);
  ostreldb_free(reply);
}

// Settings for tests that make a Registry without an engine. A caller can change fields before
// Registry::init, as the standby test does.
RegistrySettings registrySettings(const std::string& root) {
  RegistrySettings settings;
  settings.rootPath = root;
  settings.defaultMapSize = 64ull << 20;
  settings.layoutBOpener = openLayoutB;
  return settings;
}

TEST(AdminExecutor, IndexListJson) {
  std::pmr::vector<IndexDef> indexes;
  std::string out;
  // An empty list is written as [], not as null or as nothing.
  ASSERT_TRUE(writeIndexListJson(indexes, out));
  EXPECT_EQ(out, "[]");
  indexes.push_back({std::pmr::string("vertex"), std::pmr::string("name")});
  indexes.push_back({std::pmr::string("edge"), std::pmr::string("we\"ird\x01")});
  // Emptied so that the second list is compared alone. It has a quote and a control character in a
  // key, which must come out escaped.
  out.clear();
  ASSERT_TRUE(writeIndexListJson(indexes, out));
  EXPECT_EQ(out, R"([{"element_type":"vertex","property_key":"name"},{"element_type":"edge","property_key":"we\"ird\u0001"}])");
}

// The network path: frames carry the request's id; the executor writes one
// final frame and never the end frame.
TEST(AdminExecutor, WritesOneFrameWithTheRequestId) {
  test::TempDir dir;
  auto registry = Registry::init(registrySettings(dir / "data"));
  RequestId id{};
  // A non-zero pattern, since an id of zeros in the frame could also be a header field nobody
  // filled in.
  id.fill(0xAB);
  // The second request is valid JSON but no command object. Both calls return success with one
  // frame: a refused command is a reply, not a failure of the call.
  for (std::string_view request : {R"({"add_database":{"db_name":"x"}})", "[]"}) {
    test::BufferFrameSink sink;
    ASSERT_TRUE(executeAdminCommand(*registry, request, {sink, id}));
    ASSERT_EQ(sink.writes, 1);
    auto frame = peekOstrFrame(sink.bytesWritten);
    ASSERT_TRUE(frame && *frame);
    EXPECT_EQ((*frame)->header.type, kOstrValueFrame);
    EXPECT_EQ((*frame)->header.requestId, id);
    // The one frame's length equals the bytes written, so nothing follows it in the sink.
    EXPECT_EQ((*frame)->header.frameLength(), sink.bytesWritten.size());
  }
  test::BufferFrameSink broken;
  // When the reply can't be written, the call itself fails and hands the sink's BrokenPipe to its
  // caller.
  broken.failWrites = true;
  setLogSink([](LogLevel, std::string_view) {});
  EXPECT_EQ(executeAdminCommand(*registry, "[]", {broken, id}).error(), Error::BrokenPipe);
  // The sink is global to the process, so it is reset for the tests that follow.
  setLogSink(nullptr);
}

TEST(AdminExecutor, AStandbyRefusesImports) {
  test::TempDir dir;
  RegistrySettings settings = registrySettings(dir / "data");
  // Has to be set before the registry is created from these settings.
  settings.standby = true;
  auto registry = Registry::init(settings);
  {
    auto file = File::open(dir / "one.ndjson", O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->writeAll("{\"type\":\"V\",\"id\":1,\"label\":\"a\"}\n"));
  }
  std::vector<std::string> lines;
  // The callback refers to the local vector, so it is removed as soon as the command has run.
  setLogSink([&](LogLevel, std::string_view line) { lines.emplace_back(line); });
  test::BufferFrameSink sink;
  const std::string request = R"({"import_ndjson":{"db_name":"replica","file":")" + (dir / "one.ndjson") + "\"}}";
  ASSERT_TRUE(executeAdminCommand(*registry, request, {sink, {}}));
  setLogSink(nullptr);
  // The reply has a code but no line or counts, the form of a refusal and not of an import that
  // stopped part way. The call still returned success, since the reply was written.
  EXPECT_EQ(lastStringReplyText(sink.bytesWritten), errorCode("StandbyReadOnly", "Import failed"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "error (server_admin): import_ndjson: '" + (dir / "one.ndjson") +
                              "' into 'replica' failed: error.StandbyReadOnly");
  auto service = registry->findService("replica");
  // The import opened the database before it was refused, so the registry knows it, but it holds
  // no vertex.
  ASSERT_TRUE(service);
  auto txn = service->graph().beginReadTxn();
  ASSERT_TRUE(txn);
  EXPECT_EQ(service->graph().vertexCount(*txn), 0u);
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

// Through the C entry only the final reply comes back, never a progress
// report, however many batches the import commits.
TEST(AdminEntryImport, CsvImportAnswersOnlyTheFinalSummary) {
  test::TempDir dir;
  // Opens an engine of its own, with a larger size than the AdminEntry fixture gives.
  ostreldb_engine* engine = ostreldb_init((dir / "data").c_str(), 256ull << 20);
  ASSERT_NE(engine, nullptr);
  std::string csv = "id,name\n";
  for (int i = 0; i < 2500; ++i) csv += std::to_string(i) + ",n" + std::to_string(i) + "\n";
  {
    auto file = File::open(dir / "people.csv", O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->writeAllAt(csv, 0));
  }
  std::string command = R"({"import_file":{"db_name":"loaded","file":")" + (dir / "people.csv") +
                        R"(","import_type":"csv","entity_type":"vertex","label":"person","batch_size":1000}})";
  char* reply = ostreldb_admin_command(engine, command.c_str());
  ASSERT_NE(reply, nullptr);
  std::string text = reply;
  ostreldb_free(reply);
  EXPECT_EQ(text.find("progress"), std::string::npos) << text;
  // 2500 rows in batches of 1000 make 1000 + 1000 + 500, so 3 batches. The header line is not
  // among the records.
  EXPECT_NE(text.find(R"("total_records":2500,"errors":0,"batches":3)"), std::string::npos) << text;
  ostreldb_close(engine);
}

}  // namespace
}  // namespace ostrel
