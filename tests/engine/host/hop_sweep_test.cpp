// Hops out of a large merge point (or out of every vertex, after V())
// taken in one pass over the adjacency, through the C interface: on a
// graph where thousands of vertices wait before a hop whose vertices
// merge again, every walk
// answers with bulking on (the hop swept, as the trace line says) as with
// it switched off (OSTRELDB_NO_BULK: each walk apart, one by one), in the
// same order, by the planner's choice of executor and by the interpreter
// alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/host/include/ostreldb.h"
#include "engine/storage/layout_a_store.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

constexpr int kPeople = 5000;

class HopSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = ostreldb_init((dir_ / "data").c_str(), 256ull << 20);
    ASSERT_NE(engine_, nullptr);
    ASSERT_TRUE(ostreldb_set_log(OSTRELDB_LOG_INFO, &HopSweepTest::keepLine, this, -1));
    ::setenv("OSTRELDB_TRACE_SOURCE_SCAN", "1", 1);
    writeGraph();
  }
  void TearDown() override {
    ::unsetenv("OSTRELDB_NO_BULK");
    ::unsetenv("OSTRELDB_PLANNER_MODE");
    ::unsetenv("OSTRELDB_TRACE_SOURCE_SCAN");
    ostreldb_set_log(OSTRELDB_LOG_WARNING, nullptr, nullptr, -1);
    ostreldb_close(engine_);
  }

  static void keepLine(int, const char* line, void* context) {
    static_cast<HopSweepTest*>(context)->lines_.emplace_back(line);
  }

  // Persons with an age and a name; three "knows" edges each to others
  // spread over the ids (some twice, one a loop), and a "likes" edge from
  // every third.
  void writeGraph() {
    const std::string file = dir_ / "graph.ndjson";
    std::ofstream out(file);
    for (int i = 1; i <= kPeople; ++i) {
      out << fmt::format(R"({{"type":"V","id":{},"label":"person","props":{{"age":{},"name":"p{}"}}}})", i,
                         (i * 37) % 90, i % 700)
          << '\n';
    }
    int edge = 0;
    auto link = [&](int from, int to, std::string_view label) {
      out << fmt::format(R"({{"type":"E","id":{},"out":{},"in":{},"label":"{}","props":{{}}}})", ++edge, from, to,
                         label)
          << '\n';
    };
    for (int i = 1; i <= kPeople; ++i) {
      link(i, (i * 7 + 3) % kPeople + 1, "knows");
      link(i, (i * 131 + 17) % kPeople + 1, "knows");
      link(i, i % 50 == 0 ? i : (i * 7 + 3) % kPeople + 1, "knows");
      if (i % 3 == 0) link(i, (i * 11) % kPeople + 1, "likes");
    }
    out.close();
    ASSERT_EQ(admin(R"({"add_database":{"db_name":"g"}})"), R"({"status":"ok","message":"Database initialized"})");
    const std::string reply = admin(fmt::format(R"({{"import_ndjson":{{"db_name":"g","file":"{}"}}}})", file));
    ASSERT_NE(reply.find(R"("status":"ok")"), std::string::npos) << reply;
  }

  std::string admin(const std::string& command) {
    char* reply = ostreldb_admin_command(engine_, command.c_str());
    std::string text = reply != nullptr ? reply : "(null)";
    ostreldb_free(reply);
    return text;
  }

  std::string query(std::string_view script, const char* database = "g") {
    char* answer = ostreldb_query_readonly(engine_, database, std::string(script).c_str());
    std::string text = answer != nullptr ? answer : std::string("(null) ") + ostreldb_last_error();
    ostreldb_free(answer);
    return text;
  }

  // How many trace lines said a hop was swept, since the last call.
  int sweepsSeen() {
    int seen = 0;
    for (const std::string& line : lines_) seen += line.find("hop_sweep") != std::string::npos;
    lines_.clear();
    return seen;
  }

  test::TempDir dir_;
  ostreldb_engine* engine_ = nullptr;
  std::vector<std::string> lines_;
};

TEST_F(HopSweepTest, SweptHopsAnswerAsTheWalksOneByOne) {
  struct Walk {
    std::string_view script;
    bool swept;  // the interpreter alone sweeps a hop
  };
  constexpr Walk kWalks[] = {
      // Group counts: keys in the order they first come.
      {"g.V().out('knows').in('knows').groupCount().by('age')", true},
      {"g.V().out().out().groupCount().by('name')", true},
      {"g.V().in('knows').both('knows').groupCount()", true},
      // Dedup, then what is handed on in the order the walks give.
      {"g.V().in().out().out().dedup().values('name')", true},
      {"g.V().both().in('knows').out('likes').dedup().id()", true},
      // Aggregates over hops from every vertex: merged on the way, not
      // walked path by path.
      {"g.V().in().out().in().dedup().values('age').max()", true},
      {"g.V().out('knows').in('knows').out().values('age').sum()", true},
      {"g.V().both().both().values('age').mean()", true},
      // A count of hops (and dedup) alone is walked by ids from each
      // vertex, each vertex's count below it remembered.
      {"g.V().out().in().out().dedup().count()", false},
      {"g.V().out().in().out().count()", false},
  };
  for (const Walk& walk : kWalks) {
    for (const char* planner : {"", "old"}) {
      ::setenv("OSTRELDB_PLANNER_MODE", planner, 1);
      ::unsetenv("OSTRELDB_NO_BULK");
      const std::string bulked = query(walk.script);
      const int swept = sweepsSeen();
      ::setenv("OSTRELDB_NO_BULK", "1", 1);
      const std::string apart = query(walk.script);
      EXPECT_EQ(sweepsSeen(), 0) << walk.script;
      EXPECT_EQ(bulked, apart) << walk.script << " (planner mode '" << planner << "')";
      EXPECT_EQ(bulked.find("ERROR"), std::string::npos) << walk.script << ": " << bulked;
      // The planner may answer a walk another way.
      if (std::string_view(planner) == "old") {
        EXPECT_EQ(swept > 0, walk.swept) << walk.script;
      }
    }
  }
}

// Few waiting, or a hop the sweep does not take (two labels, edges):
// walked one by one.
TEST_F(HopSweepTest, SmallOrOtherHopsAreWalkedOneByOne) {
  ::setenv("OSTRELDB_PLANNER_MODE", "old", 1);
  for (std::string_view walk : {"g.V().has('age', 3).out().out().groupCount().by('age')",
                                "g.V().has('age', gte(0)).out().out('knows', 'likes').groupCount().by('age')",
                                "g.V().has('age', gte(0)).out().outE().inV().groupCount().by('age')"}) {
    const std::string bulked = query(walk);
    EXPECT_EQ(sweepsSeen(), 0) << walk;
    ::setenv("OSTRELDB_NO_BULK", "1", 1);
    EXPECT_EQ(query(walk), bulked) << walk;
    ::unsetenv("OSTRELDB_NO_BULK");
    lines_.clear();
  }
}

// A database of the older layout, whose store cannot scan its adjacency:
// the same walks go one by one, nothing lost from where they wait.
TEST_F(HopSweepTest, AStoreThatCannotScanWalksOneByOne) {
  ostreldb_close(engine_);
  {
    auto older = LayoutAStore::open((dir_ / "data") + "/old", 256ull << 20, false, std::nullopt);
    ASSERT_TRUE(older);
  }
  engine_ = ostreldb_init((dir_ / "data").c_str(), 256ull << 20);
  ASSERT_NE(engine_, nullptr);
  const std::string file = dir_ / "graph.ndjson";
  const std::string reply = admin(fmt::format(R"({{"import_ndjson":{{"db_name":"old","file":"{}"}}}})", file));
  ASSERT_NE(reply.find(R"("status":"ok")"), std::string::npos) << reply;
  for (std::string_view walk : {"g.V().out().out().values('age').max()", "g.V().both().both().values('age').mean()",
                                "g.V().out('knows').in('knows').groupCount().by('age')"}) {
    for (const char* planner : {"", "old"}) {
      ::setenv("OSTRELDB_PLANNER_MODE", planner, 1);
      ::unsetenv("OSTRELDB_NO_BULK");
      const std::string bulked = query(walk, "old");
      ::setenv("OSTRELDB_NO_BULK", "1", 1);
      EXPECT_EQ(bulked, query(walk, "old")) << walk << " (planner mode '" << planner << "')";
      EXPECT_NE(bulked, "[]") << walk;
    }
  }
  EXPECT_EQ(sweepsSeen(), 0);
}

}  // namespace
}  // namespace ostrel
