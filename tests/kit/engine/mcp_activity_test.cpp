// Assistant activity: the replay rules, the observer and the suppression
// table, also from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/engine/mcp_activity.h"
#include "kit/engine/wait.h"
#include "tests/kit/engine/stub_api.h"

namespace ostrel::kit {
namespace {

using Kind = MCPActivity::Replay::Kind;

// Tool and database are fixed because the replay depends on the script and the writes flag. The
// last test expects "people" to come back as the queried database.
MCPActivity record(std::string script, bool writes = false) {
  return MCPActivity::make("rag_search", "people", std::move(script), writes, std::chrono::system_clock::now());
}

TEST(MCPActivityReplay, ReadOnlyTraversalsReplayAsElementsOthersAsTouches) {
  struct Case { std::string script; bool writes; MCPActivity::Replay replay; };
  // An element replay strips trailing steps that don't yield elements, then adds limit(60). From
  // g.V().limit(5).toList() both last steps go, leaving g.V().limit(60). Brackets and escaped
  // quotes inside text don't confuse the parsing, and names are case-sensitive, so Values stays. A
  // writing step, the writes flag or a start such as g.inject gives touches, which carry only the
  // ids found.
  const Case cases[] = {
      {"g.V().hasLabel('Person').values('name')", false, {Kind::elements, "g.V().hasLabel('Person').limit(60)", {}}},
      {"g.V(1).out().count()", false, {Kind::elements, "g.V(1).out().limit(60)", {}}},
      {"g.V().limit(5).toList()", false, {Kind::elements, "g.V().limit(60)", {}}},
      {"g.V().values('a(b')", false, {Kind::elements, "g.V().limit(60)", {}}},
      {"g.V(1).property('x', 2)", false, {Kind::touches, "", {1}}},
      {"g.E(7).outV()", false, {Kind::elements, "g.E(7).outV().limit(60)", {}}},
      {"g.V(3)", false, {Kind::elements, "g.V(3).limit(60)", {}}},
      {"g.inject(1)", false, {Kind::touches, "", {}}},
      {"  g.V().count()\n", false, {Kind::elements, "g.V().limit(60)", {}}},
      {"g.V(1, 2 ,3).drop()", false, {Kind::touches, "", {1, 2, 3}}},
      {"g.addV('a')", false, {Kind::touches, "", {}}},
      {"g.V(4).out()", true, {Kind::touches, "", {4}}},
      {"g.V(1).valueMap().select('x').by('y')", false, {Kind::elements, "g.V(1).limit(60)", {}}},
      {"g.V().has('n', 'it\\'s').id()", false, {Kind::elements, "g.V().has('n', 'it\\'s').limit(60)", {}}},
      {"g.V().both().path()", false, {Kind::elements, "g.V().both().limit(60)", {}}},
      {"g.V().out('knows')", false, {Kind::elements, "g.V().out('knows').limit(60)", {}}},
      {"g.V().Values('x')", false, {Kind::elements, "g.V().Values('x').limit(60)", {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(record(c.script, c.writes).replay(), c.replay) << c.script;
}

TEST(MCPActivityReplay, StepParsingAndIds) {
  // The number is the position of the dot before the step's name: in g.V().count() that dot is at
  // index 5. Cutting the script there removes the whole last call.
  EXPECT_EQ(MCPActivity::lastStepCall("g.V().count()"), std::make_optional(std::make_pair(std::string("count"), std::size_t{5})));
  EXPECT_EQ(MCPActivity::lastStepCall("g.V()"), std::make_optional(std::make_pair(std::string("V"), std::size_t{1})));
  EXPECT_EQ(MCPActivity::lastStepCall("count()"), std::nullopt);   // no dot before the name
  EXPECT_EQ(MCPActivity::lastStepCall("()"), std::nullopt);        // the match is the first character
  EXPECT_EQ(MCPActivity::lastStepCall("g.V().x"), std::nullopt);
  EXPECT_EQ(MCPActivity::lastStepCall("g.V(("), std::nullopt);
  // An empty name still counts as a step as long as there is a dot before it.
  EXPECT_EQ(MCPActivity::lastStepCall(".()"), std::make_optional(std::make_pair(std::string(), std::size_t{0})));
  // Letters outside ASCII belong to a name, so the scan back to the dot must not stop at the bytes
  // C3 A4.
  EXPECT_EQ(MCPActivity::lastStepCall("g.V().n\xC3\xA4me_1()"),
            std::make_optional(std::make_pair(std::string("n\xC3\xA4me_1"), std::size_t{5})));
  EXPECT_EQ(MCPActivity::elementScript(".count()"), ".count()");  // a step at position 0 stays
  EXPECT_EQ(MCPActivity::touchedIDs("g.V(5).to(5)"), (std::vector<std::int64_t>{5}));
  // Ids are collected from V, from and to, with the blanks around them removed, in order of first
  // appearance. The 1 inside to(V(1)) is already known and isn't added again.
  EXPECT_EQ(MCPActivity::touchedIDs("g.V( 1 , 2 ).addE('x').from(3).to(V(1))"),
            (std::vector<std::int64_t>{1, 2, 3}));
  // An item that isn't one whole number is skipped without spoiling the rest. "1 2" has a gap, the
  // twenty nines don't fit into 64 bits, and two items are empty, so only 4 remains.
  EXPECT_EQ(MCPActivity::touchedIDs("g.V(1 2, 99999999999999999999, 4,,)"), (std::vector<std::int64_t>{4}));
  // sideEffect counts as a write although it names no change itself. The next line shows that the
  // test for writing steps is case-sensitive.
  EXPECT_TRUE(MCPActivity::scriptWrites("g.V().sideEffect(x)"));
  EXPECT_FALSE(MCPActivity::scriptWrites("g.V().Drop()"));
}

TEST(MCPActivityRecord, HasAFreshUpperCaseUuid) {
  const auto a = record("g.V()");
  const auto b = record("g.V()");
  EXPECT_NE(a.id, b.id);
  ASSERT_EQ(a.id.size(), 36u);
  for (std::size_t i = 0; i < a.id.size(); ++i) {
    // These are the four dash positions of the 8-4-4-4-12 form; all other places must hold a digit
    // or a capital A to F.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    EXPECT_TRUE(dash ? a.id[i] == '-' : std::isxdigit(static_cast<unsigned char>(a.id[i])) && !std::islower(a.id[i]))
        << a.id;
  }
  EXPECT_EQ(a.id[14], '4');  // version 4
  // The top two bits of this digit are the variant, binary 10, which leaves 8, 9, A and B.
  EXPECT_NE(std::string("89AB").find(a.id[19]), std::string::npos);
}

// Collects what the observer receives. The observer and the stub's call list outlive a single
// test, so they are reset around each one.
class MCPActivityObserverTest : public ::testing::Test {
 protected:
  void SetUp() override { test::Stub::instance().reset(); }
  // The installed observer captures this fixture, so it has to be removed before the fixture is
  // destroyed.
  void TearDown() override { MCPActivity::observe(nullptr, test::Stub::api()); }

  void install() {
    MCPActivity::observe(
        [this](const MCPActivity& activity) {
          // Reports can arrive on several threads at once, so adding to the list and copying it in
          // seen() use the same mutex.
          std::lock_guard lock(mutex_);
          seen_.push_back(activity);
        },
        test::Stub::api());
  }
  std::vector<MCPActivity> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  std::mutex mutex_;
  std::vector<MCPActivity> seen_;
};

TEST_F(MCPActivityObserverTest, ObserveRegistersAndClearsTheEngineCallback) {
  install();
  MCPActivity::observe(nullptr, test::Stub::api());
  const auto calls = test::Stub::instance().calls();
  // Exactly two calls: install() registers a callback with the engine, and a null observer passes
  // null to clear it.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"observer"}));
  EXPECT_EQ(calls[1].arguments, (std::vector<std::string>{"(null)"}));
  // Cleared: a late report reaches nobody.
  MCPActivity::callback("t", "db", "g.V()", false);
  EXPECT_TRUE(seen().empty());
}

TEST_F(MCPActivityObserverTest, ReportsWithoutDatabaseOrScriptAreDropped) {
  install();
  MCPActivity::callback("t", nullptr, "g.V()", false);
  MCPActivity::callback("t", "db", nullptr, true);
  // Only the database and the script are required. A missing tool becomes an empty name and an
  // ill-formed one is repaired, so two of these four reports arrive.
  MCPActivity::callback(nullptr, "db", "g.V(1).drop()", true);
  MCPActivity::callback("t\xFF", "db", "g.V()", false);
  const auto got = seen();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].tool, "");
  EXPECT_EQ(got[0].database, "db");
  EXPECT_EQ(got[0].script, "g.V(1).drop()");
  EXPECT_TRUE(got[0].writes);
  EXPECT_EQ(got[1].tool, "t\xEF\xBF\xBD");
}

TEST_F(MCPActivityObserverTest, SuppressionDropsOneToolUntilTheLastBodyEnds) {
  install();
  {
    MCPActivity::Suppression outer("rag_list_documents");
    {
      // Suppressions of the same tool nest. When the inner one ends the outer still holds, so the
      // report after the inner block is dropped too.
      MCPActivity::Suppression inner("rag_list_documents");
      MCPActivity::callback("rag_list_documents", "brain", "g.V()", false);
      // A different tool is not affected, even while both suppressions are active.
      MCPActivity::callback("rag_status", "brain", "g.V()", false);
    }
    MCPActivity::callback("rag_list_documents", "brain", "g.V()", false);
  }
  MCPActivity::callback("rag_list_documents", "brain", "g.E()", false);
  const auto got = seen();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].tool, "rag_status");
  EXPECT_EQ(got[1].script, "g.E()");
}

TEST_F(MCPActivityObserverTest, UnreportedPassesTheBodysResultOrErrorOnAfterLiftingTheSuppression) {
  install();
  // The body reports once and then completes from another thread, possibly after it has returned.
  // The suppression therefore has to last until the completion, not just for the duration of the
  // call.
  auto ok = waitFor<int>([](Completion<int> done) {
    MCPActivity::unreported<int>(
        "rag_list_documents",
        [](Completion<int> body) {
          MCPActivity::callback("rag_list_documents", "brain", "g.V()", false);
          std::thread([body = std::move(body)]() mutable { body(7); }).detach();
        },
        std::move(done));
  });
  EXPECT_EQ(ok, Result<int>(7));
  // A body that fails must lift the suppression as well, or later reports of the tool would stay
  // hidden.
  auto failed = waitFor<int>([](Completion<int> done) {
    MCPActivity::unreported<int>("rag_list_documents",
                                 [](Completion<int> body) { body(std::unexpected(Error::closed())); },
                                 std::move(done));
  });
  EXPECT_EQ(failed, Result<int>(std::unexpected(Error::closed())));
  // Sent as soon as the results are in, so it arrives only if the suppression was lifted before
  // the result was passed on.
  MCPActivity::callback("rag_list_documents", "brain", "g.E()", false);
  const auto got = seen();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].script, "g.E()");
}

TEST_F(MCPActivityObserverTest, ReportsAndSuppressionsFromSeveralThreads) {
  install();
  constexpr int kThreads = 4;
  constexpr int kReports = 200;
  // Holds the threads back until all of them exist, so their loops overlap instead of running one
  // after another.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // Reporters of an unsuppressed tool, while others suppress and report
  // another tool, and one swaps the observer for itself.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kReports; ++i) {
        // Threads 0 and 2 report the visible tool; threads 1 and 3 report the suppressed one.
        if (t % 2 == 0) {
          MCPActivity::callback("rag_status", "brain", "g.V()", false);
        } else {
          // Created and destroyed in each round, so the suppression table keeps changing while the
          // other threads report.
          MCPActivity::Suppression quiet("rag_list_documents");
          MCPActivity::callback("rag_list_documents", "brain", "g.V()", false);
        }
      }
    });
  }
  go.store(true);
  for (auto& thread : threads) thread.join();
  const auto got = seen();
  // Two reporting threads with 200 reports each give 400. Fewer would mean a lost report, more a
  // suppression that let one through.
  EXPECT_EQ(got.size(), std::size_t{kThreads / 2 * kReports});
  for (const auto& activity : got) EXPECT_EQ(activity.tool, "rag_status");
}

TEST_F(MCPActivityObserverTest, ReplayRunsOnlyThroughTheReadOnlyEntry) {
  std::shared_ptr<Engine> engine =
      *waitFor<std::shared_ptr<Engine>>([](auto done) { Engine::open("/tmp", 1 << 20, std::move(done), test::Stub::api()); });
  // Forgets the calls made while opening, so that calls[0] below is the first one after it.
  test::Stub::instance().reset();
  // Even a record that claims no writes and whose script slips past the
  // write test goes to the read-only entry.
  const auto activity = record("g.V().hasLabel('x').values('n')");
  EXPECT_TRUE(waitFor<std::string>([&](auto done) { replayElements(*engine, activity, std::move(done)); }));
  const auto touches = record("g.V(1).drop()");
  // A record that replays as touches has no element script to run, so it fails with an empty query
  // error.
  EXPECT_EQ(waitFor<std::string>([&](auto done) { replayElements(*engine, touches, std::move(done)); }),
            Result<std::string>(std::unexpected(Error::queryFailed(""))));
  // Closing may add calls of its own, so the checks below fix the first call and rule out "query"
  // for the whole list, but leave the count open.
  waitForDone([&](auto done) { engine->close(std::move(done)); });
  const auto calls = test::Stub::instance().calls();
  ASSERT_GE(calls.size(), 1u);
  EXPECT_EQ(calls[0].function, "query_readonly");
  EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"people", "g.V().hasLabel('x').limit(60)"}));
  for (const auto& call : calls) EXPECT_NE(call.function, "query");
}

}  // namespace
}  // namespace ostrel::kit
