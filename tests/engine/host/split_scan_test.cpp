// Element scans, degree orders, ordered limits and path counts cut into parts walked on
// several threads, through the C interface: each answer equals the single
// walk's (a floating sum to the last bit, being exact), on a graph of two vertex labels
// and two edge labels whose id ranges the cuts fall inside and between.
// OSTRELDB_SCAN_THREADS forces the split on a graph this small (four parts
// a thread); the trace line says it happened.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <boost/multiprecision/cpp_bin_float.hpp>
#include <fmt/format.h>

#include "engine/host/include/ostreldb.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

constexpr int kPeople = 2400;
constexpr int kPlaces = 600;

// A fraction with many significant bits, different for each i.
double scoreOf(int i) { return static_cast<double>((i * 7919) % 10007) / 10007.0 + 1e-9 * i; }

// Out-edges of person i: 0 to 12 "knows" edges, skewed by i.
int knowsOf(int i) { return (i * 5) % 13; }

class SplitScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = ostreldb_init((dir_ / "data").c_str(), 256ull << 20);
    ASSERT_NE(engine_, nullptr);
    ASSERT_TRUE(ostreldb_set_log(OSTRELDB_LOG_INFO, &SplitScanTest::keepLine, this, -1));
    ::setenv("OSTRELDB_TRACE_SOURCE_SCAN", "1", 1);
    writeGraph();
  }
  void TearDown() override {
    ::unsetenv("OSTRELDB_SCAN_THREADS");
    ::unsetenv("OSTRELDB_PLANNER_MODE");
    ::unsetenv("OSTRELDB_TRACE_SOURCE_SCAN");
    ostreldb_set_log(OSTRELDB_LOG_WARNING, nullptr, nullptr, -1);
    ostreldb_close(engine_);
  }

  static void keepLine(int, const char* line, void* context) {
    static_cast<SplitScanTest*>(context)->lines_.emplace_back(line);
  }

  // People and places created in turns (so each label's ids have gaps), the
  // people with an age (most), a score and a name (some); "knows" edges
  // between people with a weight, "visits" edges to places with a weight.
  void writeGraph() {
    const std::string file = dir_ / "graph.ndjson";
    std::ofstream out(file);
    int id = 0;
    std::vector<int> people;
    std::vector<int> places;
    for (int i = 0; i < kPeople; ++i) {
      ++id;
      people.push_back(id);
      std::string props = fmt::format(R"("score":{:.17g})", scoreOf(i));
      if (i % 11 != 0) props += fmt::format(R"(,"age":{})", (i * 37) % 90);
      if (i % 3 == 0) props += fmt::format(R"(,"name":"p{}")", i % 50);
      // Values of every kind in one column, row after row: texts too long
      // to be held inline, whole numbers, fractions, booleans.
      switch (i % 5) {
        case 0: props += fmt::format(R"(,"note":"a note longer than any short text {}")", i % 7); break;
        case 1: props += fmt::format(R"(,"note":{})", i % 9); break;
        case 2: props += fmt::format(R"(,"note":{}.5)", i % 9); break;
        case 3: props += R"(,"note":true)"; break;
        default: break;
      }
      out << fmt::format(R"({{"type":"V","id":{},"label":"person","props":{{{}}}}})", id, props) << '\n';
      if (i % 4 == 0 && static_cast<int>(places.size()) < kPlaces) {
        ++id;
        places.push_back(id);
        out << fmt::format(R"({{"type":"V","id":{},"label":"place","props":{{"score":{:.17g},"age":{}}}}})", id,
                           scoreOf(i + 5), i % 7)
            << '\n';
      }
    }
    int edge = 0;
    for (int i = 0; i < kPeople; ++i) {
      for (int k = 0; k < knowsOf(i); ++k) {
        const int other = people[(i * 31 + k * 17 + 1) % kPeople];
        ++edge;
        out << fmt::format(R"({{"type":"E","id":{},"out":{},"in":{},"label":"knows","props":{{"weight":{:.17g}}}}})",
                           edge, people[i], other, scoreOf(edge))
            << '\n';
      }
      if (i % 2 == 0) {
        ++edge;
        out << fmt::format(R"({{"type":"E","id":{},"out":{},"in":{},"label":"visits","props":{{"weight":{:.17g}}}}})",
                           edge, people[i], places[i % places.size()], scoreOf(edge + 3))
            << '\n';
      }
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

  // The answer with the walk split across `threads` threads (1: walked
  // whole).
  std::string query(const std::string& script, int threads) {
    ::setenv("OSTRELDB_SCAN_THREADS", std::to_string(threads).c_str(), 1);
    char* answer = ostreldb_query_readonly(engine_, "g", script.c_str());
    std::string text = answer != nullptr ? answer : std::string("(null) ") + ostreldb_last_error();
    ostreldb_free(answer);
    return text;
  }

  // How many trace lines said a walk was split across `threads` threads.
  int splitsSeen(int threads) {
    const std::string wanted = fmt::format(" threads={}", threads);
    int seen = 0;
    for (const std::string& line : lines_) seen += line.find(wanted) != std::string::npos;
    lines_.clear();
    return seen;
  }

  test::TempDir dir_;
  ostreldb_engine* engine_ = nullptr;
  std::vector<std::string> lines_;
};

TEST_F(SplitScanTest, PartsAnswerAsTheSingleWalk) {
  const char* kScripts[] = {
      "g.V().has('age', gt(50)).count()",
      "g.V().hasLabel('person').has('age', lt(10)).count()",
      "g.V().hasLabel('place').has('age').count()",
      "g.V().values('age').count()",
      "g.V().values('score').sum()",
      "g.V().values('score').mean()",
      "g.V().values('score').max()",
      "g.V().values('score').min()",
      "g.V().has('age', gt(20)).values('score').sum()",
      "g.V().hasLabel('place').values('score').sum()",
      "g.V().values('name').max()",
      "g.V().groupCount().by('age')",
      "g.V().hasLabel('person').groupCount().by('name')",
      "g.V().has('age', lt(30)).groupCount().by('name')",
      "g.E().values('weight').sum()",
      "g.E().has('weight', gt(0.5)).count()",
      "g.E().values('weight').count()",
      "g.E().hasLabel('visits').values('weight').sum()",
      "g.E().hasLabel('knows').values('weight').max()",
      "g.V().where(outE('knows').count().is(gt(8))).count()",
      "g.V().where(bothE().count().is(gt(15))).count()",
      "g.V().where(inE('visits').count().is(gte(2))).count()",
      "g.V().order().by(outE('knows').count(), desc).limit(7)",
      "g.V().order().by(inE().count(), desc).limit(40).values('score')",
      "g.V().order().by(outE('visits').count(), desc).limit(3)",
      "g.V().has('age', lt(9)).order().by('name').limit(6)",
      "g.V().hasLabel('person').order().by('score', desc).limit(9).values('age')",
      "g.V().order().by('age').limit(30)",
      "g.V().has('age', gt(40)).has('name', neq('p3')).order().by('score').limit(4)",
  };
  for (const char* script : kScripts) {
    const std::string whole = query(script, 1);
    EXPECT_EQ(splitsSeen(8) + splitsSeen(3), 0) << script;
    EXPECT_EQ(whole.find("ERROR"), std::string::npos) << script << " -> " << whole;
    for (int threads : {8, 3}) {
      EXPECT_EQ(query(script, threads), whole) << script << " on " << threads << " threads";
      EXPECT_EQ(splitsSeen(threads), 1) << script << " on " << threads << " threads";
    }
  }
}

// A column whose rows hold texts, numbers and booleans in turn answers, whole
// and in parts, as the interpreter answers the same query walked element by
// element (an identity() step keeps the scan from taking it).
TEST_F(SplitScanTest, ColumnsOfMixedKindsAnswerAsTheInterpreter) {
  struct Case {
    const char* tail;
    bool splits;  // an equality with a text is looked up, not scanned
  };
  const Case kCases[] = {
      {".values('note').count()", true},
      {".has('note').count()", true},
      {".has('note', gt(3)).count()", true},
      {".has('note', 'a note longer than any short text 3').count()", false},
      {".values('note').max()", true},
      {".values('note').min()", true},
      {".values('note').sum()", true},
      {".has('note', lt(5)).values('score').sum()", true},
      {".groupCount().by('note')", true},
  };
  for (const Case& c : kCases) {
    const std::string walked = query(std::string("g.V().identity()") + c.tail, 1);
    EXPECT_EQ(walked.find("ERROR"), std::string::npos) << c.tail << " -> " << walked.substr(0, 200);
    for (int threads : {1, 3}) {
      EXPECT_EQ(query(std::string("g.V()") + c.tail, threads), walked) << c.tail << " on " << threads << " threads";
      EXPECT_EQ(splitsSeen(threads), c.splits && threads > 1 ? 1 : 0) << c.tail << " on " << threads << " threads";
    }
  }
}

// Counts of paths from every vertex (of one label) are walked in parts, the
// parts' counts added: by the planner's executor, two adjacency steps in
// one walk over the adjacency; by the interpreter (OSTRELDB_PLANNER_MODE=old),
// chains of out(), in(), both() and identity() alone. A chain with dedup(),
// has() or where(), an aggregate of values, and a source with filters or a
// limit walk whole. Each answer equals the single walk's on 3 and 8
// threads, and the two executors answer alike.
TEST_F(SplitScanTest, CountWalksFromEveryVertexAddTheirParts) {
  struct Case {
    const char* script;
    bool plannerSplits;
    bool interpreterSplits;
  };
  const Case kCases[] = {
      {"g.V().out('knows').out('knows').count()", true, true},
      {"g.V().out().out().count()", true, true},
      {"g.V().out('knows').in('knows').count()", true, true},
      {"g.V().both('knows').both().count()", true, true},
      {"g.V().in().count()", false, true},
      {"g.V().out('knows').identity().out('visits').count()", true, true},
      {"g.V().hasLabel('person').out('knows').out('knows').out('knows').count()", false, true},
      {"g.V().hasLabel('place').in('visits').out('knows').count()", true, true},
      {"g.V().hasLabel('place').out().out().count()", true, true},
      {"g.V().hasLabel('nobody').out().count()", false, false},
      {"g.V().out('knows').dedup().out('knows').count()", false, false},
      {"g.V().out('knows').out('knows').dedup().count()", false, false},
      {"g.V().out('knows').has('age', gt(40)).out('knows').count()", false, false},
      {"g.V().out('knows').out('knows').values('age').sum()", false, false},
      {"g.V().has('age', gt(50)).out('knows').out('knows').count()", false, false},
      {"g.V().limit(700).out('knows').out('knows').count()", false, false},
      {"g.V().out('knows').out('knows')", false, false},
  };
  for (const Case& c : kCases) {
    std::string planned;
    for (const char* mode : {"", "old"}) {
      const bool interpreter = *mode != '\0';
      if (interpreter) {
        ::setenv("OSTRELDB_PLANNER_MODE", mode, 1);
      } else {
        ::unsetenv("OSTRELDB_PLANNER_MODE");
      }
      const bool splits = interpreter ? c.interpreterSplits : c.plannerSplits;
      const std::string whole = query(c.script, 1);
      EXPECT_EQ(splitsSeen(8) + splitsSeen(3), 0) << c.script << " " << mode;
      EXPECT_EQ(whole.find("ERROR"), std::string::npos) << c.script << " -> " << whole.substr(0, 200);
      for (int threads : {8, 3}) {
        EXPECT_EQ(query(c.script, threads), whole) << c.script << " on " << threads << " threads " << mode;
        EXPECT_EQ(splitsSeen(threads), splits ? 1 : 0) << c.script << " on " << threads << " threads " << mode;
      }
      if (interpreter) {
        EXPECT_EQ(whole, planned) << c.script;
      } else {
        planned = whole;
      }
    }
    ::unsetenv("OSTRELDB_PLANNER_MODE");
  }
}

// The two-hop count of the generated "knows" edges, worked out here: the
// parts' sum is the whole count.
TEST_F(SplitScanTest, TwoHopCountIsTheGeneratedGraphs) {
  std::uint64_t paths = 0;
  for (int i = 0; i < kPeople; ++i) {
    for (int k = 0; k < knowsOf(i); ++k) paths += knowsOf((i * 31 + k * 17 + 1) % kPeople);
  }
  for (const char* mode : {"", "old"}) {
    ::setenv("OSTRELDB_PLANNER_MODE", mode, 1);
    for (int threads : {1, 3, 8}) {
      EXPECT_EQ(query("g.V().out('knows').out('knows').count()", threads), std::to_string(paths)) << threads;
      EXPECT_EQ(splitsSeen(threads), threads == 1 ? 0 : 1) << threads << " " << mode;
    }
  }
  ::unsetenv("OSTRELDB_PLANNER_MODE");
}

// A floating sum is the exact sum of the generated scores rounded once
// (within half a unit of its last place of the sum worked out in 400
// bits), the same bits split over any number of threads as walked alone.
TEST_F(SplitScanTest, FloatingSumIsExactWhateverTheSplit) {
  using Wide = boost::multiprecision::number<boost::multiprecision::cpp_bin_float<400, boost::multiprecision::digit_base_2>>;
  Wide exact = 0;
  for (int i = 0; i < kPeople; ++i) exact += Wide(scoreOf(i));
  const std::string whole = query("g.V().hasLabel('person').values('score').sum()", 1);
  const double sum = std::strtod(whole.c_str(), nullptr);
  const double unit = std::nextafter(sum, 2 * sum) - sum;
  EXPECT_LE(boost::multiprecision::abs(exact - Wide(sum)), Wide(unit) / 2) << whole;
  for (int threads : {3, 8}) {
    EXPECT_EQ(query("g.V().hasLabel('person').values('score').sum()", threads), whole) << threads;
    EXPECT_EQ(splitsSeen(threads), 1) << threads;
  }

  int ofAge = 0;
  for (int i = 0; i < kPeople; ++i) ofAge += i % 11 != 0 && (i * 37) % 90 > 50;  // places are 6 at most
  EXPECT_EQ(query("g.V().has('age', gt(50)).count()", 8), std::to_string(ofAge));
  EXPECT_EQ(splitsSeen(8), 1);
}

// The parts' group counts are taken from the query's memory: over its
// bound, the split walk is refused as the single walk is.
TEST_F(SplitScanTest, PartsKeepTheQueryMemoryBound) {
  const std::string file = dir_ / "wide.ndjson";
  std::ofstream out(file);
  for (int i = 1; i <= 3000; ++i) {
    out << fmt::format(R"({{"type":"V","id":{},"label":"note","props":{{"text":"{}{}"}}}})", i, std::string(600, 'n'),
                       i)
        << '\n';
  }
  out.close();
  ASSERT_EQ(admin(R"({"add_database":{"db_name":"wide"}})"), R"({"status":"ok","message":"Database initialized"})");
  const std::string reply = admin(fmt::format(R"({{"import_ndjson":{{"db_name":"wide","file":"{}"}}}})", file));
  ASSERT_NE(reply.find(R"("status":"ok")"), std::string::npos) << reply;
  auto groups = [&](int threads) {
    ::setenv("OSTRELDB_SCAN_THREADS", std::to_string(threads).c_str(), 1);
    char* answer = ostreldb_query_readonly(engine_, "wide", "g.V().groupCount().by('text')");
    std::string text = answer != nullptr ? answer : std::string("(null) ") + ostreldb_last_error();
    ostreldb_free(answer);
    return text;
  };
  EXPECT_EQ(groups(1).size(), groups(8).size());
  EXPECT_EQ(splitsSeen(8), 1);
  ::setenv("OSTRELDB_QUERY_MEMORY_MB", "1", 1);
  const std::string whole = groups(1);
  EXPECT_NE(whole.find("QueryResultTooLarge"), std::string::npos) << whole.substr(0, 200);
  EXPECT_EQ(groups(8), whole);
  EXPECT_EQ(splitsSeen(8), 1);
  ::unsetenv("OSTRELDB_QUERY_MEMORY_MB");
}

// A query that writes, and a scan no column drives, are walked whole.
TEST_F(SplitScanTest, WritesAndScansWithoutColumnsAreNotSplit) {
  ::setenv("OSTRELDB_SCAN_THREADS", "8", 1);
  char* added = ostreldb_query(engine_, "g", "g.addV('person').property('age', 99)");
  ASSERT_NE(added, nullptr);
  ostreldb_free(added);
  EXPECT_EQ(query("g.V().has('age', 99).count()", 8), "1");
  EXPECT_EQ(splitsSeen(8), 1);
  EXPECT_EQ(query("g.V().hasLabel('place').count()", 8), std::to_string(kPlaces));
  EXPECT_EQ(splitsSeen(8), 0);
}

}  // namespace
}  // namespace ostrel
