// Walks from one vertex asked through the C entry: hops filtered on stored
// properties, on labels and on side-effect lists, deduplicated and counted;
// searches that repeat until a condition; paths and simplePath. Each
// question is asked twice where it can be: in the shape the engine answers
// by a walk over ids or an inline test, and in a shape that goes through
// nested traversals (fold()/count(local), filter(...)), and both must give
// the answer worked out by hand.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "engine/host/include/ostreldb.h"
#include "tests/support/scripted_graph.h"

namespace ostrel {
namespace {

// ann knows bob, cat and dan; bob knows cat, eve and ann; cat knows eve
// and fay; dan knows fay and ann; eve knows gus; fay knows gus. bob knows
// eve twice (two edges). Ages: ann 40, bob 55, cat 60, dan 20, eve 70,
// fay 51, gus 90 (gus has no "tag"; the others have tag 'x').
constexpr std::string_view kGraph =
    "g.addV('person').property('name','ann').property('age',40).property('tag','x').as('ann')"
    ".addV('person').property('name','bob').property('age',55).property('tag','x').as('bob')"
    ".addV('person').property('name','cat').property('age',60).property('tag','x').as('cat')"
    ".addV('person').property('name','dan').property('age',20).property('tag','x').as('dan')"
    ".addV('person').property('name','eve').property('age',70).property('tag','x').as('eve')"
    ".addV('person').property('name','fay').property('age',51).property('tag','x').as('fay')"
    ".addV('person').property('name','gus').property('age',90).as('gus')"
    ".addE('knows').from('ann').to('bob').addE('knows').from('ann').to('cat').addE('knows').from('ann').to('dan')"
    ".addE('knows').from('bob').to('cat').addE('knows').from('bob').to('eve').addE('knows').from('bob').to('eve')"
    ".addE('knows').from('bob').to('ann').addE('knows').from('cat').to('eve').addE('knows').from('cat').to('fay')"
    ".addE('knows').from('dan').to('fay').addE('knows').from('dan').to('ann').addE('knows').from('eve').to('gus')"
    ".addE('knows').from('fay').to('gus').count()";

class WalkAnswers : public test::ScriptedGraph {
 protected:
  WalkAnswers() : ScriptedGraph("walks", kGraph) {}
};

struct Case {
  std::string_view steps;  // after g.V().has('name', 'ann')
  std::string_view count;  // the answer of .count(); [count] that of .fold().count(local)
};

// The same hops counted straight, and once the stream was folded (no walk
// over ids takes a fold).
TEST_F(WalkAnswers, FilteredHopsCountAsTheirStreams) {
  constexpr Case kCases[] = {
      // Two hops: bob->cat, bob->eve twice, bob->ann, cat->eve, cat->fay, dan->fay, dan->ann.
      {".out('knows').out('knows')", "8"},
      {".out('knows').out('knows').dedup()", "4"},
      {".out('knows').out('knows').has('age', gt(50))", "6"},
      {".out('knows').out('knows').has('age', gt(50)).dedup()", "3"},
      {".out('knows').out('knows').has('age', 60)", "1"},
      {".out('knows').out('knows').has('tag')", "8"},
      {".out('knows').out('knows').out('knows').has('tag')", "8"},
      {".out('knows').out('knows').has('nothing')", "0"},
      {".out('knows').out('knows').has('age', gt(50)).has('age', lt(65))", "3"},
      // Labels: the start, as('me'), is no friend of a friend but twice.
      {".as('me').out('knows').out('knows').where(neq('me'))", "6"},
      {".as('me').out('knows').out('knows').where(eq('me'))", "2"},
      {".as('me').out('knows').aggregate('direct').out('knows').where(without('direct'))", "7"},
      {".as('me').out('knows').aggregate('direct').out('knows').where(within('direct'))", "1"},
      {".as('me').out('knows').aggregate('direct').out('knows').where(neq('me')).where(without('direct'))"
       ".has('age', gt(50)).dedup()",
       "2"},
      {".as('me').out('knows').aggregate('direct').out('knows').where(neq('me')).where(without('direct')).dedup()",
       "2"},
  };
  for (const Case& c : kCases) {
    const std::string walk = "g.V().has('name', 'ann')" + std::string(c.steps);
    EXPECT_EQ(ask(walk + ".count()"), c.count) << c.steps;
    EXPECT_EQ(ask(walk + ".fold().count(local)"), "[" + std::string(c.count) + "]") << c.steps;
  }
}

// From every vertex, labels and lists differ per start: a count kept for a
// vertex reached from one start must not answer for another.
TEST_F(WalkAnswers, LabelledFiltersFromEveryStartCountEachStartsOwn) {
  constexpr std::string_view kScripts[] = {
      "g.V().as('me').out('knows').out('knows').where(neq('me'))",
      "g.V().as('me').out('knows').out('knows').where(eq('me'))",
      "g.V().as('me').out('knows').out('knows').where(neq('me')).has('age', gt(50)).dedup()",
      "g.V().out('knows').has('age', gt(50)).out('knows').has('age', gt(50))",
      // The tests after the last hop, on every arrival and on the first of each vertex.
      "g.V().as('me').out('knows').out('knows').where(neq('me')).has('age', gt(50))",
      "g.V().out('knows').out('knows').has('age', gt(50))",
      "g.V().out('knows').out('knows').has('age', gt(50)).dedup()",
      "g.V().out('knows').dedup().out('knows').has('tag').dedup().has('age', lt(65))",
  };
  constexpr std::string_view kCounts[] = {"17", "4", "5", "12", "16", "17", "5", "5"};
  for (std::size_t i = 0; i < std::size(kScripts); ++i) {
    EXPECT_EQ(ask(std::string(kScripts[i]) + ".count()"), kCounts[i]) << kScripts[i];
    EXPECT_EQ(ask(std::string(kScripts[i]) + ".fold().count(local)"), "[" + std::string(kCounts[i]) + "]")
        << kScripts[i];
  }
}

// One name both a label (on some traversers) and a list: where() reads the
// label where there is one, the list elsewhere, at one and the same step.
TEST_F(WalkAnswers, ANameThatIsALabelOnSomeTraversersAndAListOnOthers) {
  const std::string walk = "g.V().has('name', 'ann').union(identity().as('d'), identity()).out('knows')"
                           ".aggregate('d').out('knows')";
  // Labelled: the two hops but ann (6) and ann (2); the others: all but cat (7) and cat (1).
  EXPECT_EQ(ask(walk + ".where(without('d')).count()"), "13");
  EXPECT_EQ(ask(walk + ".where(without('d')).fold().count(local)"), "[13]");
  EXPECT_EQ(ask(walk + ".where(within('d')).count()"), "3");
  EXPECT_EQ(ask(walk + ".where(within('d')).fold().count(local)"), "[3]");
  // One dedup for both: cat, eve and fay once, whichever way they came.
  EXPECT_EQ(ask(walk + ".where(without('d')).has('age', gt(50)).dedup().count()"), "3");
  EXPECT_EQ(ask(walk + ".where(without('d')).has('age', gt(50)).dedup().fold().count(local)"), "[3]");
}

// A where() naming nothing the traversal gives is refused, not answered
// as if nothing matched.
TEST_F(WalkAnswers, AWhereNamingNothingIsRefused) {
  const std::string answer = ask("g.V().has('name', 'ann').out('knows').out('knows').where(neq('nobody')).count()");
  EXPECT_EQ(answer, R"(["ERROR:UnresolvedStepLabel"])");
}

// Searches: repeat until a property test or a loop bound; conditions that
// are plain tests of the element and the loop count, and the same wrapped
// in filter() (run as a nested traversal).
TEST_F(WalkAnswers, SearchesStopWhereTheirConditionsSay) {
  struct Search {
    std::string_view condition;  // until(...) argument, written twice below
    std::string_view answer;
  };
  constexpr Search kSearches[] = {
      // ann->bob->eve->gus is the first path found to gus (4 objects).
      {"has('name', 'gus').or().loops().is(4)", "[4]"},
      {"has('name', 'gus')", "[4]"},
      {"loops().is(2).and().has('name', 'eve')", "[3]"},
      {"hasLabel('person').has('name', 'eve').or().loops().is(3)", "[3]"},
      {"not(has('tag'))", "[4]"},
      {"hasNot('tag')", "[4]"},
      {"has('age', gt(65))", "[3]"},
  };
  for (const Search& s : kSearches) {
    for (bool wrapped : {false, true}) {
      const std::string condition =
          wrapped ? "filter(" + std::string(s.condition) + ")" : std::string(s.condition);
      const std::string script = "g.V().has('name', 'ann').repeat(out('knows').simplePath()).until(" + condition +
                                 ").limit(1).path().count(local)";
      EXPECT_EQ(ask(script), s.answer) << script;
    }
  }
}

// The paths a bounded search walks: simplePath drops every path that comes
// back to a vertex, and each path keeps its own objects while sharing the
// start with its siblings.
TEST_F(WalkAnswers, SimplePathsOfABoundedSearch) {
  EXPECT_EQ(ask("g.V().has('name', 'ann').repeat(out('knows').simplePath()).times(2).count()"), "6");
  EXPECT_EQ(ask("g.V().has('name', 'ann').repeat(out('knows')).times(2).count()"), "8");
  // To gus within four hops: ann-bob-eve-gus twice (two edges), ann-bob-cat-eve-gus,
  // ann-bob-cat-fay-gus, ann-cat-eve-gus, ann-cat-fay-gus, ann-dan-fay-gus.
  EXPECT_EQ(ask("g.V().has('name', 'ann').repeat(out('knows').simplePath()).until(has('name', 'gus').or()"
                ".loops().is(4)).has('name', 'gus').count()"),
            "7");
  // From dan without a bound: every simple path to gus, by its length.
  EXPECT_EQ(ask("g.V().has('name', 'dan').repeat(out('knows').simplePath()).until(has('name', 'gus'))"
                ".path().count(local).order().fold()"),
            "[3,5,5,5,5,6,6]");
}

}  // namespace
}  // namespace ostrel
