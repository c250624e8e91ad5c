// match: labelled patterns bound against each traverser, end to end on the
// modern graph in both layouts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/gremlin_runner.h"
#include "tests/support/modern_graph.h"

namespace ostrel::test {
namespace {

struct Case {
  std::string script;
  std::string json;
};

class MatchSteps : public ModernGraphTest {
 protected:
  std::string run(const std::string& script) { return GremlinRunner::runOn(graph(), script); }
  std::string marko() const { return "g.V(" + std::to_string(ids().marko) + ")"; }
  std::string josh() const { return "g.V(" + std::to_string(ids().josh) + ")"; }
  void expectAll(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(run(c.script), c.json) << c.script;
  }
};

// n patterns a0->a1, a1->a2, ... each an identity step: one solution.
std::string chainOfPatterns(int n) {
  std::string script = "g.inject(7).match(";
  for (int i = 0; i < n; ++i) {
    if (i > 0) script += ", ";
    script += "__.as('a" + std::to_string(i) + "').identity().as('a" + std::to_string(i + 1) + "')";
  }
  return script + ")";
}

TEST_P(MatchSteps, BindsChainsOfLabels) {
  std::string m = marko();
  expectAll({
      // a -> b -> c: every two-step out-path from marko is one solution.
      {m + ".match(__.as('a').out().as('b'), __.as('b').out().as('c')).select('c').values('name').order()",
       R"(["lop","ripple"])"},
      {m + ".match(__.as('a').out().as('b'), __.as('b').out().as('c')).select('b').values('name')",
       R"(["josh","josh"])"},
      {m + ".match(__.as('a').out().as('b'), __.as('b').out().as('c')).select('a').values('name').dedup()",
       R"(["marko"])"},
      // The solution is a map of the pattern labels in pattern order.
      {m + ".match(__.as('a').out().as('b'), __.as('b').out().as('c')).unfold().count()", "[6]"},
      {"g.inject(7).match(__.as('x').as('y'))", R"([{"x":7,"y":7}])"},
      // Patterns in any order: the root is the start label no pattern ends at.
      {m + ".match(__.as('b').out().as('c'), __.as('a').out('knows').as('b')).select('c').values('name').order()",
       R"(["lop","ripple"])"},
      // A bound end label keeps only the results equal to its value: of the
      // people marko knows, josh created what marko created (lop).
      {m + ".match(__.as('a').out('created').as('c'), __.as('a').out('knows').as('b'), "
           "__.as('b').out('created').as('c')).select('b').values('name')",
       R"(["josh"])"},
      {josh() + ".match(__.as('a').out('created').as('b'), __.as('b').in('created').as('a'))"
                ".select('b').values('name').order()",
       R"(["lop","ripple"])"},
      // A label bound before the step is the pattern's start.
      {m + ".out('knows').as('p').match(__.as('p').out('created').as('s')).select('s').values('name').order()",
       R"(["lop","ripple"])"},
      // An unlabelled pattern runs from the candidate's element.
      {m + ".match(__.out('knows').count().is(2)).count()", "[1]"},
      {m + ".match(__.out('knows').count().is(5)).count()", "[0]"},
  });
}

TEST_P(MatchSteps, RefusesWhatItCannotBind) {
  expectAll({
      // No patterns: the traverser is dropped.
      {"g.inject(1).match()", "[]"},
      {"g.inject(1).match('x')", R"(["ERROR:UnsupportedGremlinArgument"])"},
      // A start label that can never be bound fails instead of answering
      // nothing.
      {"g.inject(1).match(__.as('a').identity().as('b'), __.as('c').identity().as('d'), "
       "__.as('d').identity().as('c'))",
       R"(["ERROR:UnsupportedGremlinArgument"])"},
      // A pattern may not hold a labelled pattern of its own.
      {"g.inject(1).match(__.as('a').where(__.as('a').identity()).as('b'))",
       R"(["ERROR:UnsupportedGremlinArgument"])"},
      {"g.inject(1).match(__.as('a').where(__.identity()).as('b')).count()", "[1]"},
  });
}

TEST_P(MatchSteps, AcceptsAtMostSixtyFourPatterns) {
  expectAll({
      {chainOfPatterns(1) + ".count()", "[1]"},
      {chainOfPatterns(63) + ".select('a63')", "[7]"},
      {chainOfPatterns(64) + ".select('a64')", "[7]"},
      {chainOfPatterns(64) + ".unfold().count()", "[65]"},
      {chainOfPatterns(65), R"(["ERROR:UnsupportedGremlinArgument"])"},
  });
}

INSTANTIATE_TEST_SUITE_P(BothLayouts, MatchSteps, kBothLayouts, layoutName);

}  // namespace
}  // namespace ostrel::test
