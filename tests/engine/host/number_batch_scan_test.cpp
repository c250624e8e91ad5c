// Columns walked for a count, or a count, sum, mean, max or min of their own
// values, answer as the interpreter answers the same query walked element by
// element (an identity() step keeps the scan from taking it), whole and in
// parts, through either executor: on columns whose runs of numbers end at
// and around the batch size, broken by texts, booleans, nulls and numbers too
// big for 64 bits, with whole numbers past 2^53, negative zero, NaN,
// infinities, sums that overflow, and deleted elements.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/host/include/ostreldb.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

class NumberBatchScanTest : public ::testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override {
    engine_ = ostreldb_init((dir_ / "data").c_str(), 256ull << 20);
    ASSERT_NE(engine_, nullptr);
  }
  void TearDown() override {
    ::unsetenv("OSTRELDB_SCAN_THREADS");
    ::unsetenv("OSTRELDB_PLANNER_MODE");
    ostreldb_close(engine_);
  }

  std::string admin(const std::string& command) {
    char* reply = ostreldb_admin_command(engine_, command.c_str());
    std::string text = reply != nullptr ? reply : "(null)";
    ostreldb_free(reply);
    return text;
  }

  std::string query(const std::string& script, int threads, const char* mode) {
    ::setenv("OSTRELDB_SCAN_THREADS", std::to_string(threads).c_str(), 1);
    if (*mode != '\0') {
      ::setenv("OSTRELDB_PLANNER_MODE", mode, 1);
    } else {
      ::unsetenv("OSTRELDB_PLANNER_MODE");
    }
    char* answer = ostreldb_query_readonly(engine_, "g", script.c_str());
    std::string text = answer != nullptr ? answer : std::string("(null) ") + ostreldb_last_error();
    ostreldb_free(answer);
    return text;
  }

  std::string write(const std::string& script) {
    char* answer = ostreldb_query(engine_, "g", script.c_str());
    std::string text = answer != nullptr ? answer : std::string("(null) ") + ostreldb_last_error();
    ostreldb_free(answer);
    return text;
  }

  // A value of the column "n": mostly small whole numbers and fractions,
  // now and then one past 2^53, the largest, negative zero, or (for some
  // seeds) one whose sum overflows.
  std::string numberText(std::mt19937_64& random, unsigned seed) {
    const auto pick = random() % 100;
    if (pick < 40) return std::to_string(static_cast<std::int64_t>(random() % 2001) - 1000);
    if (pick < 80) return fmt::format("{:.17g}", static_cast<double>(random() % 100000) / 997.0 - 50.0);
    if (pick < 88) return std::to_string(static_cast<std::int64_t>(random() % 7));
    switch (pick) {
      case 88: return "9007199254740993";
      case 89: return "-9007199254740993";
      case 90: return seed % 3 == 0 ? "9223372036854775807" : "1";
      case 91: return "-0.0";
      case 92: return "0.0";
      case 93: return seed % 5 == 0 ? "1e308" : "2";
      case 94: return seed % 5 == 0 ? "-1.7e308" : "-2";
      case 95: return "4.9e-324";
      default: return "0.5";
    }
  }
  std::string otherText(std::mt19937_64& random) {
    switch (random() % 6) {
      case 0: return R"("text")";
      case 1: return R"("a text long enough not to be held inline at all, surely")";
      case 2: return "true";
      case 3: return "false";
      case 4: return "[1,2]";
      default: return "18446744073709551616";
    }
  }

  void writeGraph(unsigned seed) {
    std::mt19937_64 random(seed);
    const std::string file = dir_ / "graph.ndjson";
    std::ofstream out(file);
    const std::size_t kRuns[] = {1, 2, 255, 256, 257, 511, 512, 513, 767, 768};
    int id = 0;
    int edge = 0;
    const bool mixed = seed % 4 != 0;  // some seeds hold numbers only
    for (int run = 0; run < 24; ++run) {
      const std::size_t length = random() % 3 == 0 ? 1 + random() % 600 : kRuns[random() % std::size(kRuns)];
      for (std::size_t i = 0; i < length; ++i) {
        ++id;
        std::string props = fmt::format(R"("idx":{})", id);
        if (random() % 9 != 0) props += fmt::format(R"(,"n":{})", numberText(random, seed));
        if (random() % 3 == 0) props += fmt::format(R"(,"m":{})", random() % 5);
        const char* label = random() % 3 == 0 ? "b" : "a";
        out << fmt::format(R"({{"type":"V","id":{},"label":"{}","props":{{{}}}}})", id, label, props) << '\n';
        if (id > 1) {
          ++edge;
          out << fmt::format(R"({{"type":"E","id":{},"out":{},"in":{},"label":"{}","props":{{"n":{}}}}})", edge,
                             id, id - 1, random() % 2 ? "r" : "s", numberText(random, seed))
              << '\n';
        }
      }
      if (mixed) {
        const std::size_t others = 1 + random() % 3;
        for (std::size_t i = 0; i < others; ++i) {
          ++id;
          const std::string value = otherText(random);
          out << fmt::format(R"({{"type":"V","id":{},"label":"a","props":{{"idx":{},"n":{}}}}})", id, id, value)
              << '\n';
          ++edge;
          out << fmt::format(R"({{"type":"E","id":{},"out":{},"in":{},"label":"r","props":{{"n":{}}}}})", edge, id,
                             id - 1, value)
              << '\n';
        }
      }
    }
    out.close();
    vertices_ = id;
    ASSERT_EQ(admin(R"({"add_database":{"db_name":"g"}})"), R"({"status":"ok","message":"Database initialized"})");
    const std::string reply = admin(fmt::format(R"({{"import_ndjson":{{"db_name":"g","file":"{}"}}}})", file));
    ASSERT_NE(reply.find(R"("status":"ok")"), std::string::npos) << reply;
  }

  test::TempDir dir_;
  ostreldb_engine* engine_ = nullptr;
  int vertices_ = 0;
};

TEST_P(NumberBatchScanTest, AnswersAsTheElementByElementWalk) {
  const unsigned seed = GetParam();
  writeGraph(seed);
  std::mt19937_64 random(seed * 7919u + 1);
  // NaN, an infinity and deletions written afterwards, in the middle.
  if (seed % 2 == 1) {
    for (const char* value : {"NaN", "Infinity", "NaN"}) {
      const int at = 1 + static_cast<int>(random() % vertices_);
      const std::string written = write(fmt::format("g.V().has('idx', {}).property('n', {})", at, value));
      EXPECT_EQ(written.find("ERROR"), std::string::npos) << written;
    }
  }
  for (int i = 0; i < 20; ++i) {
    const int at = 1 + static_cast<int>(random() % vertices_);
    const std::string dropped = write(fmt::format("g.V().has('idx', {}).drop()", at));
    EXPECT_EQ(dropped.find("ERROR"), std::string::npos) << dropped;
  }

  const char* kTails[] = {
      ".has('n').count()",
      ".values('n').count()",
      ".values('n').sum()",
      ".values('n').mean()",
      ".values('n').max()",
      ".values('n').min()",
      ".has('n', gt(0)).count()",
      ".has('n', gte(0)).count()",
      ".has('n', lt(0)).count()",
      ".has('n', lte(-0.0)).count()",
      ".has('n', gt(9007199254740992)).count()",
      ".has('n', gte(9007199254740993)).count()",
      ".has('n', lt(-9007199254740992)).count()",
      ".has('n', gt(0.5)).count()",
      ".has('n', gt(NaN)).count()",
      ".has('n', lt(Infinity)).count()",
      ".has('n', gt(0.5)).values('n').sum()",
      ".has('n', lt(3)).values('n').mean()",
      ".has('n', lte(100)).values('n').max()",
      ".has('n', gte(-100)).values('n').min()",
      ".has('n', gt(1)).values('n').count()",
      ".has('n').values('n').sum()",
  };
  const char* kSources[] = {"g.V()", "g.V().hasLabel('a')", "g.V().hasLabel('b')", "g.E()", "g.E().hasLabel('r')"};
  for (const char* source : kSources) {
    for (const char* tail : kTails) {
      const std::string general = query(std::string(source) + ".identity()" + tail, 1, "old");
      EXPECT_EQ(general.find("ERROR"), std::string::npos) << source << tail << " -> " << general;
      for (const char* mode : {"", "old"}) {
        for (int threads : {1, 3}) {
          EXPECT_EQ(query(std::string(source) + tail, threads, mode), general)
              << "seed " << seed << ": " << source << tail << " on " << threads << " threads, mode '" << mode
              << "'";
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, NumberBatchScanTest, ::testing::Values(1u, 3u, 4u, 5u));

}  // namespace
}  // namespace ostrel
