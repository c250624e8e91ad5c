// An empty label or property key is refused by name on every way in: the
// query, document and administration functions of the C interface, the
// server, and each importer with the line and field. No element can carry
// an empty name, so nothing is written; a read that looks one up finds
// nothing.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "engine/host/include/ostreldb.h"
#include "engine/server/ostr_frame.h"
#include "tests/support/loopback_port.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

// The executor choices that run writes: automatic and the legacy executor
// (the planner alone runs none).
constexpr const char* kModes[] = {nullptr, "old"};

class EmptyNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = ostreldb_init((dir_ / "data").c_str(), 64ull << 20);
    ASSERT_NE(engine_, nullptr);
    // Two harbours on a coast road.
    ASSERT_EQ(query("g.addV('harbour').property('name','vardo').count()"), "1");
    ASSERT_EQ(query("g.addV('harbour').property('name','hammerfest').count()"), "1");
    ASSERT_EQ(query("g.V().has('name','vardo').addE('road').to(__.V().has('name','hammerfest')).count()"), "1");
  }
  void TearDown() override {
    ::unsetenv("OSTRELDB_PLANNER_MODE");
    ostreldb_close(engine_);
  }

  std::string take(char* text) {
    std::string copy = text != nullptr ? text : "(null)";
    ostreldb_free(text);
    return copy;
  }
  std::string query(std::string_view script, const char* database = "coast") {
    return take(ostreldb_query(engine_, database, std::string(script).c_str()));
  }
  std::string admin(const std::string& command) { return take(ostreldb_admin_command(engine_, command.c_str())); }
  std::string file(std::string_view name, std::string_view text) {
    const std::string path = dir_ / std::string(name);
    std::ofstream(path) << text;
    return path;
  }

  test::TempDir dir_;
  ostreldb_engine* engine_ = nullptr;
};

void selectMode(const char* mode) {
  if (mode == nullptr) {
    ::unsetenv("OSTRELDB_PLANNER_MODE");
  } else {
    ::setenv("OSTRELDB_PLANNER_MODE", mode, 1);
  }
}

// The script, the error, what the detail says after the position, and the
// text in the script the position points at (its first occurrence).
struct Refusal {
  std::string script;
  std::string_view error;
  std::string_view what;
  std::string_view at;
};

constexpr std::string_view kNoLabel = "gives an empty label; labels are never empty";
constexpr std::string_view kNoKey = "gives an empty property key; property keys are never empty";

TEST_F(EmptyNameTest, GremlinWritesAreRefusedByNameAndStep) {
  auto idOf = [&](std::string_view name) {
    const std::string answer = query(fmt::format("g.V().has('name','{}').id()", name));
    return answer.substr(1, answer.size() - 2);
  };
  const std::string id = idOf("vardo");
  const std::string hammerfest = idOf("hammerfest");
  const Refusal kRefusals[] = {
      {"g.addV('')", "EmptyLabel", kNoLabel, "addV"},
      {"g.inject(1).addV('')", "EmptyLabel", kNoLabel, "addV"},
      {"g.addV(__.constant(''))", "EmptyLabel", kNoLabel, "addV"},
      {"g.V().has('name','vardo').sideEffect(__.addV(''))", "EmptyLabel", kNoLabel, "addV"},
      {"g.addV('harbour').property('', 1)", "EmptyPropertyKey", kNoKey, "property"},
      {"g.addV('harbour').property('name', 'kiberg').property('', 1)", "EmptyPropertyKey", kNoKey, "property('',"},
      {"g.V().has('name','vardo').property('', 1)", "EmptyPropertyKey", kNoKey, "property"},
      {"g.V().has('name','vardo').property(single, '', 1)", "EmptyPropertyKey", kNoKey, "property"},
      {"g.V().has('name','vardo').addE('').to(__.V().has('name','hammerfest'))", "EmptyLabel", kNoLabel, "addE"},
      {"g.addE('').from(__.V().has('name','vardo')).to(__.V().has('name','hammerfest'))", "EmptyLabel", kNoLabel,
       "addE"},
      {"g.V().has('name','vardo').addE('road').property('', 1).to(__.V().has('name','hammerfest'))",
       "EmptyPropertyKey", kNoKey, "property"},
      {"g.V().has('name','vardo').addE('road').to(__.V().has('name','hammerfest')).property('', 1)",
       "EmptyPropertyKey", kNoKey, "property"},
      {"g.E().property('', 1)", "EmptyPropertyKey", kNoKey, "property"},
      {"g.mergeV(['label':''])", "EmptyLabel", "mergeV() gives an empty label; labels are never empty", "mergeV"},
      {"g.mergeV(['name':'kiberg', '':1])", "EmptyPropertyKey",
       "mergeV() gives an empty property key; property keys are never empty", "mergeV"},
      {fmt::format("g.mergeE(['label':'', 'from':{0}, 'to':{0}])", id), "EmptyLabel",
       "mergeE() gives an empty label; labels are never empty", "mergeE"},
      // The road between them is no edge of the empty label to match.
      {fmt::format("g.mergeE(['label':'', 'from':{}, 'to':{}])", id, hammerfest), "EmptyLabel",
       "mergeE() gives an empty label; labels are never empty", "mergeE"},
      {"g.mergeV(['label':'', 'name':'vardo'])", "EmptyLabel", "mergeV() gives an empty label; labels are never empty",
       "mergeV"},
      {fmt::format("g.mergeE(['label':'road', 'from':{0}, 'to':{0}, '':2])", id), "EmptyPropertyKey",
       "mergeE() gives an empty property key; property keys are never empty", "mergeE"},
  };
  for (const char* mode : kModes) {
    selectMode(mode);
    for (const Refusal& refusal : kRefusals) {
      const std::string label = refusal.script + " (mode " + (mode ? mode : "auto") + ")";
      EXPECT_EQ(query(refusal.script), "[\"ERROR:" + std::string(refusal.error) + "\"]") << label;
      EXPECT_EQ(std::string(ostreldb_last_error()), refusal.error) << label;
      const std::size_t position = refusal.script.find(refusal.at);
      ASSERT_NE(position, std::string::npos) << label;
      const std::string step = refusal.at.starts_with("property") ? "property()" : std::string(refusal.at) + "()";
      const std::string what = refusal.what.starts_with("merge") ? std::string(refusal.what)
                                                                 : step + " " + std::string(refusal.what);
      EXPECT_EQ(std::string(ostreldb_last_error_detail()),
                fmt::format("{} at position {}: {}", refusal.error, position, what))
          << label;
    }
  }
  // Nothing was written.
  EXPECT_EQ(query("g.V().count()"), "2");
  EXPECT_EQ(query("g.E().count()"), "1");
  EXPECT_EQ(query("g.V().has('name','vardo').properties().count()"), "1");
  EXPECT_EQ(query("g.E().properties().count()"), "0");
}

// The stores read an empty edge label as "every label"; a step given one
// still finds nothing, whichever executor runs it and whatever shortcut
// it takes (the counted chains, repeat walks, degree filters and orders,
// the planner's walks).
TEST_F(EmptyNameTest, GremlinReadsOfAnEmptyNameFindNothing) {
  struct Read {
    std::string_view script;
    std::string_view answer;
    bool planned = false;  // the planner alone runs it too
  };
  constexpr Read kReads[] = {
      {"g.V().hasLabel('')", "[]"},
      {"g.E().hasLabel('')", "[]"},
      {"g.V().has('', 1)", "[]"},
      {"g.V().has('')", "[]"},
      {"g.V().has('').count()", "0"},
      {"g.V().has('harbour', '', 1)", "[]"},
      {"g.V().has('name','vardo').values('')", "[]"},
      {"g.V().values('').count()", "0"},
      {"g.V().groupCount().by('')", "{}"},
      {"g.E().values('')", "[]"},
      {"g.V().hasNot('').count()", "2"},
      {"g.V().has('name','vardo').valueMap('')", "[{}]"},
      // Hops: the empty label is followed to no edge, beside the others.
      {"g.V().out('').count()", "0", true},
      {"g.V().in('').values('name')", "[]", true},
      {"g.V().both('').id()", "[]", true},
      {"g.V().both('').dedup().count()", "0", true},
      {"g.V().hasLabel('harbour').out('').count()", "0", true},
      {"g.V().out().in('').count()", "0", true},
      {"g.V().both('').both().count()", "0", true},
      {"g.V().both().both('').count()", "0", true},
      {"g.V().both().both().both('').count()", "0", true},
      {"g.V().out('').limit(1).values('name')", "[]", true},
      {"g.V().out('road').count()", "1", true},
      {"g.V().outE('')", "[]"},
      {"g.V().inE('').count()", "0"},
      {"g.V().bothE('').count()", "0"},
      {"g.V().bothE('road', '').count()", "2"},
      {"g.V().out('road', '').values('name')", R"(["hammerfest"])"},
      {"g.V().both('').path()", "[]"},
      {"g.V().local(out('')).count()", "0"},
      {"g.V().repeat(out('')).times(1).count()", "0"},
      {"g.V().repeat(both('')).emit().times(2).count()", "0"},
      {"g.V().where(out('')).count()", "0"},
      {"g.V().where(outE('').count().is(0)).count()", "2"},
      {"g.V().order().by(outE('').count()).values('name')", R"(["vardo","hammerfest"])"},
  };
  for (const char* mode : {static_cast<const char*>(nullptr), "old", "planner"}) {
    selectMode(mode);
    for (const Read& read : kReads) {
      if (mode != nullptr && std::string_view(mode) == "planner" && !read.planned) continue;
      EXPECT_EQ(query(read.script), read.answer) << read.script << " (mode " << (mode ? mode : "auto") << ")";
    }
  }
}

TEST_F(EmptyNameTest, DocumentsAreRefusedByName) {
  auto document = [&](std::string_view command) {
    return take(ostreldb_document(engine_, "papers", std::string(command).c_str()));
  };
  ASSERT_EQ(document(R"({"op":"store","label":"note","entity":{"title":"kept"}})"),
            "{\"status\":\"ok\",\"message\":{\"_label\":\"note\",\"_id\":1}}\n");
  struct Case {
    std::string_view command;
    std::string_view error;
  };
  constexpr Case kCases[] = {
      {R"({"op":"store","label":"note","entity":{"":1}})", "EmptyPropertyKey"},
      {R"({"op":"store","label":"note","entity":{"title":"x","inner":{"":1}}})", "EmptyPropertyKey"},
      {R"({"op":"store","label":"","entity":{"title":"x"}})", "EmptyLabel"},
      {R"({"op":"store_many","label":"note","entities":[{"title":"y"},{"":2}]})", "EmptyPropertyKey"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(document(c.command),
              fmt::format("{{\"status\":\"error\",\"code\":\"{0}\",\"message\":\"{0}\"}}\n", c.error))
        << c.command;
  }
  EXPECT_EQ(query("g.V().count()", "papers"), "1");
}

// One import per importer: the records with an empty name are refused with
// the line and the field, the others load.
TEST_F(EmptyNameTest, ImportsSayTheLineAndTheField) {
  struct Case {
    std::string_view name;
    const char* database;
    std::string_view command;  // {} stands for the file's path
    std::string_view text;
    std::string_view reply;
    std::string_view error;
    std::string_view detail;
    std::string_view vertices;  // in the database afterwards
  };
  const Case kCases[] = {
      {"empty.ndjson", "nd", R"({{"import_ndjson":{{"db_name":"nd","file":"{}"}}}})",
       "{\"type\":\"V\",\"id\":1,\"label\":\"p\",\"props\":{\"a\":1}}\n"
       "{\"type\":\"V\",\"id\":2,\"label\":\"p\",\"props\":{\"b\":2,\"\":1}}\n",
       R"({"status":"error","code":"EmptyPropertyKey","message":"Import failed","line":2,"reason":"EmptyPropertyKey","vertices":0,"edges":0,"detail":"EmptyPropertyKey: line 2, field \"\" of props"})",
       "EmptyPropertyKey", R"(EmptyPropertyKey: line 2, field "" of props)", "0"},
      {"label.ndjson", "nd2", R"({{"import_ndjson":{{"db_name":"nd2","file":"{}"}}}})",
       "{\"type\":\"V\",\"id\":1,\"label\":\"p\",\"props\":{}}\n"
       "{\"type\":\"V\",\"id\":2,\"label\":\"p\",\"props\":{}}\n"
       "{\"type\":\"E\",\"id\":1,\"out\":1,\"in\":2,\"label\":\"\",\"props\":{}}\n",
       R"({"status":"error","code":"EmptyLabel","message":"Import failed","line":3,"reason":"EmptyLabel","vertices":0,"edges":0,"detail":"EmptyLabel: line 3, field \"label\""})",
       "EmptyLabel", R"(EmptyLabel: line 3, field "label")", "0"},
      {"empty.graphson", "gs", R"({{"import_file":{{"db_name":"gs","file":"{}","import_type":"graphson"}}}})",
       "{\"@type\":\"g:Vertex\",\"@value\":{\"id\":1,\"label\":\"p\",\"properties\":{\"a\":1}}}\n"
       "{\"@type\":\"g:Vertex\",\"@value\":{\"id\":2,\"label\":\"p\",\"properties\":{\"\":1}}}\n"
       "{\"@type\":\"g:Vertex\",\"@value\":{\"id\":3,\"label\":\"\",\"properties\":{\"a\":3}}}\n",
       R"({"status":"error","code":"EmptyPropertyKey","message":"Import failed: 2 record(s) were skipped","line":2,"detail":"EmptyPropertyKey: line 2, field \"\" of properties"})",
       "EmptyPropertyKey", R"(EmptyPropertyKey: line 2, field "" of properties)", "1"},
      {"empty.apoc", "ap", R"({{"import_file":{{"db_name":"ap","file":"{}","import_type":"apoc"}}}})",
       "{\"type\":\"node\",\"id\":\"1\",\"labels\":[\"p\"],\"properties\":{\"a\":1}}\n"
       "{\"type\":\"node\",\"id\":\"2\",\"labels\":[\"p\"],\"properties\":{\"a\":2}}\n"
       "{\"type\":\"node\",\"id\":\"3\",\"labels\":[\"\"],\"properties\":{}}\n"
       "{\"type\":\"relationship\",\"label\":\"r\",\"start\":{\"id\":\"1\"},\"end\":{\"id\":\"2\"},"
       "\"properties\":{\"\":1}}\n",
       R"({"status":"error","code":"EmptyLabel","message":"Import failed: 2 record(s) were skipped","line":3,"detail":"EmptyLabel: line 3, field \"labels\""})",
       "EmptyLabel", R"(EmptyLabel: line 3, field "labels")", "2"},
      {"empty.csv", "cs",
       R"({{"import_file":{{"db_name":"cs","file":"{}","import_type":"csv","label":"p","entity_type":"vertex"}}}})",
       "id,name,,age\n1,ann,,30\n2,bob,x,40\n",
       R"({"status":"error","code":"EmptyPropertyKey","message":"Import failed: 1 record(s) were skipped","line":3,"detail":"EmptyPropertyKey: line 3, field 3, whose header is empty"})",
       "EmptyPropertyKey", "EmptyPropertyKey: line 3, field 3, whose header is empty", "1"},
  };
  for (const Case& c : kCases) {
    const std::string path = file(c.name, c.text);
    const std::string command = fmt::format(fmt::runtime(c.command), path);
    EXPECT_EQ(admin(command), c.reply) << c.name;
    EXPECT_EQ(std::string(ostreldb_last_error()), c.error) << c.name;
    EXPECT_EQ(std::string(ostreldb_last_error_detail()), c.detail) << c.name;
    EXPECT_EQ(query("g.V().count()", c.database), c.vertices) << c.name;
  }
  // The loaded records are whole; no empty key or label was kept.
  EXPECT_EQ(query("g.V().hasLabel('p').values('a')", "gs"), "[1]");
  EXPECT_EQ(query("g.V().hasLabel('p').values('name')", "cs"), "[\"ann\"]");
  EXPECT_EQ(query("g.E().count()", "ap"), "0");
}

// The server refuses the same writes by name: a Gremlin query over OSTR
// and a document over the line protocol.
TEST_F(EmptyNameTest, TheServerRefusesByName) {
  const std::uint16_t port = test::freeLoopbackPort();
  ASSERT_EQ(ostreldb_serve(engine_, "coast", "127.0.0.1", port, nullptr), 0) << ostreldb_serve_error();

  struct Case {
    std::string_view script;
    std::string_view error;
  };
  constexpr Case kCases[] = {
      {"g.addV('')", "EmptyLabel"},
      {"g.V().has('name','vardo').property('', 1)", "EmptyPropertyKey"},
      {"g.V().has('name','vardo').addE('').to(__.V().has('name','hammerfest'))", "EmptyLabel"},
  };
  for (const Case& c : kCases) {
    auto ostr = test::RawClient::tcp(port);
    ostr.sendFrame(static_cast<std::uint8_t>(OstrMessageType::query), "", c.script);
    auto error = ostr.readFrame();
    ASSERT_TRUE(error) << c.script;
    EXPECT_EQ(error->type, static_cast<std::uint8_t>(OstrMessageType::error)) << c.script;
    EXPECT_EQ(test::errorFrameName(*error), c.error) << c.script;
  }
  // A database of documents: its document indexes come with its first one.
  char* first = ostreldb_document(engine_, "papers", R"({"op":"store","label":"note","entity":{"title":"kept"}})");
  ASSERT_NE(first, nullptr);
  ostreldb_free(first);
  auto line = test::RawClient::tcp(port);
  line.send(R"({"op":"use","database":"papers"})" "\n");
  EXPECT_EQ(line.readLine(), R"({"status":"ok","message":"Database switched"})");
  line.send(R"({"op":"store","label":"note","entity":{"":1}})" "\n");
  EXPECT_EQ(line.readLine(), R"({"status":"error","code":"EmptyPropertyKey","message":"EmptyPropertyKey"})");
  line.send(R"({"op":"store","label":"","entity":{"title":"x"}})" "\n");
  EXPECT_EQ(line.readLine(), R"({"status":"error","code":"EmptyLabel","message":"EmptyLabel"})");
  EXPECT_EQ(query("g.V().count()", "papers"), "1");
  EXPECT_TRUE(ostreldb_stop_serving(engine_));
  EXPECT_EQ(query("g.V().count()"), "2");
  EXPECT_EQ(query("g.E().count()"), "1");
}

}  // namespace
}  // namespace ostrel
