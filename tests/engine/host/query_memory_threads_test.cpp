// Queries on several threads at once through the C interface, on one
// engine, under a small working-memory bound: each answers what it answers
// alone (those past the bound QueryResultTooLarge, every time), while the
// threads' arenas take and give back the process's kept chunks between
// them. The sanitizer build checks that no block of one query is handed to
// another or used after its query ended.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/host/include/ostreldb.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

constexpr int kPeople = 1500;

class QueryMemoryThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Room for the walks below, not for the runaways.
    ::setenv("OSTRELDB_QUERY_MEMORY_MB", "8", 1);
    engine_ = ostreldb_init((dir_ / "data").c_str(), 256ull << 20);
    ASSERT_NE(engine_, nullptr);
    writeGraph();
  }
  void TearDown() override {
    ::unsetenv("OSTRELDB_QUERY_MEMORY_MB");
    ostreldb_close(engine_);
  }

  // People on a ring with chords, each "knows" 1 to 4 others, named p<i>.
  void writeGraph() {
    const std::string file = dir_ / "graph.ndjson";
    std::ofstream out(file);
    for (int i = 0; i < kPeople; ++i) {
      out << fmt::format(R"({{"type":"V","id":{},"label":"person","props":{{"name":"p{}","age":{}}}}})", i + 1, i,
                         (i * 37) % 90)
          << '\n';
    }
    int edge = 0;
    for (int i = 0; i < kPeople; ++i) {
      for (int k = 0; k <= i % 4; ++k) {
        const int other = (i + 1 + k * 97) % kPeople;
        out << fmt::format(R"({{"type":"E","id":{},"out":{},"in":{},"label":"knows","props":{{"weight":{}}}}})",
                           ++edge, i + 1, other + 1, (i + k) % 10)
            << '\n';
      }
    }
    out.close();
    char* reply = ostreldb_admin_command(engine_, R"({"add_database":{"db_name":"g"}})");
    ASSERT_NE(reply, nullptr);
    ostreldb_free(reply);
    reply = ostreldb_admin_command(engine_, fmt::format(R"({{"import_ndjson":{{"db_name":"g","file":"{}"}}}})", file).c_str());
    ASSERT_NE(reply, nullptr);
    EXPECT_NE(std::string(reply).find(R"("status":"ok")"), std::string::npos) << reply;
    ostreldb_free(reply);
  }

  std::string ask(const std::string& script) {
    char* answer = ostreldb_query_readonly(engine_, "g", script.c_str());
    std::string text = answer != nullptr ? answer : std::string("(null) ") + ostreldb_last_error();
    ostreldb_free(answer);
    return text;
  }

  test::TempDir dir_;
  ostreldb_engine* engine_ = nullptr;
};

TEST_F(QueryMemoryThreadsTest, ThreadsAnswerAsAloneWhileSomeReachTheBound) {
  const std::vector<std::string> scripts = {
      // First-visit searches (walked by ids, loop counters shared).
      "g.V().has('name','p0').repeat(out().simplePath()).until(has('name','p1400')).limit(1).path().by('name')",
      "g.V().has('name','p7').repeat(both().simplePath()).until(has('age', 89)).path().limit(1)",
      "g.V().has('name','p3').repeat(in('knows')).until(has('name','p900')).path().limit(1)",
      // Merge points: hops adding bulk to a waiting traverser.
      "g.V().out().out().out().count()",
      "g.V().both().both().groupCount().by('age').select(values).unfold().sum()",
      "g.V().out().in().dedup().count()",
      "g.V().outE().values('weight').sum()",
      // Many traversers made and dropped, and kept ones.
      "g.V().repeat(out()).times(3).path().count()",
      "g.V().values('name').order().limit(5)",
      // Runaways: past the bound every time.
      "g.V().both().both().both().path().fold().count(local)",
      "g.V().repeat(both().union(identity(), identity())).times(40).order().by(id)",
      "g.inject(1).repeat(union(identity(), identity())).times(40).path().fold()",
  };
  std::vector<std::string> alone;
  for (const std::string& script : scripts) alone.push_back(ask(script));
  for (std::size_t i = 9; i < scripts.size(); ++i) EXPECT_EQ(alone[i], R"(["ERROR:QueryResultTooLarge"])") << scripts[i];
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(alone[i].find("ERROR"), std::string::npos) << scripts[i] << alone[i];

  constexpr int kThreads = 6;
  constexpr int kRounds = 3;
  std::vector<std::vector<std::string>> answers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (std::size_t i = 0; i < scripts.size(); ++i) {
          // Each thread starts at another script, so different ones overlap.
          const std::size_t at = (i + static_cast<std::size_t>(t) * 5) % scripts.size();
          answers[t].push_back(std::to_string(at) + " " + ask(scripts[at]));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(answers[t].size(), kRounds * scripts.size());
    for (const std::string& answer : answers[t]) {
      const std::size_t at = std::stoul(answer.substr(0, answer.find(' ')));
      EXPECT_EQ(answer.substr(answer.find(' ') + 1), alone[at]) << scripts[at];
    }
  }
}

}  // namespace
}  // namespace ostrel
