// A property() whose key or value traversal yields nothing has nothing to
// write: the query is refused by name (TraversalYieldedNothing) with the
// step's place, and none of its writes stays, whether the property goes
// on a vertex found by a read, on a new vertex after addV(), or on an edge
// before or after to() completes it. A traversal that does yield writes
// as before.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/host/include/ostreldb.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

// The executor choices that run writes: automatic and the legacy executor.
constexpr const char* kModes[] = {nullptr, "old"};

class PropertyFromNothingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = ostreldb_init((dir_ / "data").c_str(), 64ull << 20);
    ASSERT_NE(engine_, nullptr);
    ASSERT_EQ(query("g.addV('person').property('name','marko').property('age',29).count()"), "1");
    ASSERT_EQ(query("g.addV('person').property('name','josh').property('age',32).count()"), "1");
    ASSERT_EQ(query("g.addV('software').property('name','lop').count()"), "1");
    ASSERT_EQ(query("g.V().has('name','marko').addE('knows').to(__.V().has('name','josh')).count()"), "1");
  }
  void TearDown() override {
    ::unsetenv("OSTRELDB_PLANNER_MODE");
    ostreldb_close(engine_);
  }

  std::string query(std::string_view script) {
    char* text = ostreldb_query(engine_, "modern", std::string(script).c_str());
    std::string copy = text != nullptr ? text : "(null)";
    ostreldb_free(text);
    return copy;
  }

  // What the graph holds: every element and property, read back.
  std::string contents() {
    return query("g.V().order().by('name').valueMap(true)") + " " + query("g.E().valueMap(true)") + " " +
           query("g.V().count()") + " " + query("g.E().count()");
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

constexpr std::string_view kNoValue =
    "takes the first result of its value traversal, which yielded nothing here; nothing was written";
constexpr std::string_view kNoKey =
    "takes the first result of its key traversal, which yielded nothing here; nothing was written";

TEST_F(PropertyFromNothingTest, ATraversalThatYieldsNothingIsRefusedAndNothingIsWritten) {
  struct Case {
    std::string_view script;
    std::string_view step;  // how the sentence names the step
    std::string_view what;
    std::string_view at;    // the step the position points at (its first occurrence)
  };
  constexpr Case kCases[] = {
      // Reads, then property().
      {"g.V().has('name','marko').property('w', values('nothing'))", "property('w', ...)", kNoValue, "property"},
      {"g.V().has('name','marko').property('w', __.values('nothing'))", "property('w', ...)", kNoValue, "property"},
      {"g.V().has('name','marko').property(single, 'w', values('nothing'))", "property('w', ...)", kNoValue,
       "property"},
      {"g.V().has('name','marko').property(values('nothing'), 1)", "property()", kNoKey, "property"},
      {"g.V().has('name','marko').property('v', 1).property('w', values('nothing'))", "property('w', ...)", kNoValue,
       "property('w'"},
      // marko has an age and is written first; lop has none: the whole
      // statement goes.
      {"g.V().has('name', within('marko','lop')).property('born', values('age'))",
       "property('born', ...)", kNoValue, "property"},
      {"g.V().has('name','marko').sideEffect(property('w', values('nothing')))", "property('w', ...)", kNoValue,
       "property("},
      {"g.E().property('w', values('nothing'))", "property('w', ...)", kNoValue, "property"},
      // addV: the traversal runs on what came to addV().
      {"g.addV('person').property('name','kim').property('w', values('nothing'))", "property('w', ...)", kNoValue,
       "property('w'"},
      {"g.V().has('name','lop').addV('copy').property('age', values('age'))", "property('age', ...)", kNoValue,
       "property"},
      {"g.V().has('name','lop').addV('copy').property(values('nothing'), 'x')", "property()", kNoKey, "property"},
      // addE before to(): the property waits for the edge.
      {"g.V().has('name','marko').addE('r').property('w', values('nothing')).to(__.V().has('name','josh'))",
       "property('w', ...)", kNoValue, "property"},
      {"g.addE('r').from(__.V().has('name','marko')).property('w', values('age')).to(__.V().has('name','josh'))",
       "property('w', ...)", kNoValue, "property"},
      // addE after to(): the traversal runs on the new edge, which has no age.
      {"g.V().has('name','marko').addE('r').to(__.V().has('name','josh')).property('w', values('age'))",
       "property('w', ...)", kNoValue, "property"},
      {"g.addE('r').from(__.V().has('name','marko')).to(__.V().has('name','josh')).property('w', values('age'))",
       "property('w', ...)", kNoValue, "property"},
  };
  const std::string before = contents();
  for (const char* mode : kModes) {
    selectMode(mode);
    for (const Case& c : kCases) {
      const std::string label = std::string(c.script) + " (mode " + (mode ? mode : "auto") + ")";
      EXPECT_EQ(query(c.script), "[\"ERROR:TraversalYieldedNothing\"]") << label;
      EXPECT_EQ(std::string(ostreldb_last_error()), "TraversalYieldedNothing") << label;
      const std::size_t position = c.script.find(c.at);
      ASSERT_NE(position, std::string_view::npos) << label;
      EXPECT_EQ(std::string(ostreldb_last_error_detail()),
                fmt::format("TraversalYieldedNothing at position {}: {} {}", position, c.step, c.what))
          << label;
      // Read back: nothing of the statement stayed.
      EXPECT_EQ(contents(), before) << label;
    }
  }
}

// Traversals that yield still write, each the first result.
TEST_F(PropertyFromNothingTest, ATraversalThatYieldsStillWrites) {
  struct Case {
    std::string_view script;
    std::string_view answer;
    std::string_view readBack;
    std::string_view stored;
  };
  constexpr Case kCases[] = {
      {"g.V().has('name','marko').property('w', values('age')).values('w')", "[29]",
       "g.V().has('name','marko').values('w')", "[29]"},
      {"g.V().has('name','lop').addV('copy').property('name', values('name')).values('name')", "[\"lop\"]",
       "g.V().hasLabel('copy').values('name')", "[\"lop\"]"},
      {"g.V().has('name','marko').addE('r').property('w', values('age')).to(__.V().has('name','josh')).values('w')",
       "[29]", "g.E().hasLabel('r').values('w')", "[29]"},
      {"g.V().has('name','marko').addE('s').to(__.V().has('name','josh')).property('w', constant(2)).values('w')",
       "[2]", "g.E().hasLabel('s').values('w')", "[2]"},
      {"g.V().has('name','josh').property(constant('k'), values('age')).values('k')", "[32]",
       "g.V().has('name','josh').values('k')", "[32]"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(query(c.script), c.answer) << c.script;
    EXPECT_EQ(query(c.readBack), c.stored) << c.script;
  }
}

}  // namespace
}  // namespace ostrel
