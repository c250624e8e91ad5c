/*
 * Holds the reset scripts to the label table entry by entry, and pins in two tables how database
 * names are listed and which one is served.
 */
#include <gtest/gtest.h>

#include "kit/workspace/knowledge.h"

namespace ostrel::kit {
namespace {

using Names = std::vector<std::string>;

TEST(Knowledge, ResetScriptsDropDocumentKnowledgeOnly) {
  // Has to stop the test on a mismatch, since the loop indexes both arrays with one counter.
  ASSERT_EQ(Knowledge::kResetScripts.size(), Knowledge::kLabels.size());
  for (std::size_t i = 0; i < Knowledge::kLabels.size(); ++i) {
    EXPECT_EQ(Knowledge::kResetScripts[i], "g.V().hasLabel('" + std::string(Knowledge::kLabels[i]) + "').drop()");
    EXPECT_EQ(Knowledge::kResetScripts[i].find(Knowledge::kMemoryLabel), std::string_view::npos);
  }
  EXPECT_EQ(Knowledge::kMemoryLabel, "Root");
}

TEST(DefaultDatabaseRules, Listed) {
  struct Case {
    Names existing;
    bool appOwned;
    Names listed;
  };
  // When app-owned, a missing "default" is added and the whole sorted without regard to case;
  // otherwise the given order stays.
  const Case cases[] = {
      {{"b", "A"}, true, {"A", "b", "default"}},
      {{"zeta", "default", "alpha"}, true, {"zeta", "default", "alpha"}},
      {{"b", "A"}, false, {"b", "A"}},
      {{}, false, {}},
      {{}, true, {"default"}},
      {{"\u00e9t\u00e9", "e\u0301a"}, true, {"default", "e\u0301a", "\u00e9t\u00e9"}},
  };
  for (const Case& c : cases) EXPECT_EQ(DefaultDatabase::listed(c.existing, c.appOwned), c.listed);
}

TEST(DefaultDatabaseRules, Served) {
  struct Case {
    Names existing;
    bool appOwned;
    std::string served;
  };
  // "default" wins if app-owned, present or nothing exists; otherwise "alpha" beats the earlier
  // "zeta".
  const Case cases[] = {
      {{"zeta", "alpha"}, false, "alpha"},
      {{}, false, "default"},
      {{"zeta", "alpha"}, true, "default"},
      {{"zeta", "default"}, false, "default"},
  };
  for (const Case& c : cases) EXPECT_EQ(DefaultDatabase::served(c.existing, c.appOwned), c.served);
}

}  // namespace
}  // namespace ostrel::kit
