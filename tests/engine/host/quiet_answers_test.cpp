// Families of questions that once answered otherwise without a word, asked
// through the C entry: an edge's properties are their key and value under
// dedup and order, where(and / or / not) patterns start from their as()
// label, a repeat with a loop name runs its body, without() of nothing
// excludes nothing, a path's keys and values, the properties addV is given
// by traversals, and a side effect filled inside local() adding up.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/support/scripted_graph.h"

namespace ostrel {
namespace {

// Four towns, added in this order: ash (pop 10), birch (20), cedar (30),
// dale (10). Roads: ash->birch 5 km (toll 1), birch->cedar 7, ash->cedar
// 5, cedar->dale 7, dale->ash 2.
constexpr std::string_view kGraph =
    "g.addV('town').property('name','ash').property('pop',10).as('ash')"
    ".addV('town').property('name','birch').property('pop',20).as('birch')"
    ".addV('town').property('name','cedar').property('pop',30).as('cedar')"
    ".addV('town').property('name','dale').property('pop',10).as('dale')"
    ".addE('road').from('ash').to('birch').property('km',5).property('toll',1)"
    ".addE('road').from('birch').to('cedar').property('km',7)"
    ".addE('road').from('ash').to('cedar').property('km',5)"
    ".addE('road').from('cedar').to('dale').property('km',7)"
    ".addE('road').from('dale').to('ash').property('km',2).count()";

class QuietAnswers : public test::ScriptedGraph {
 protected:
  QuietAnswers() : ScriptedGraph("river", kGraph) {}
  void TearDown() override {
    ::unsetenv("OSTRELDB_PLANNER_MODE");
    ScriptedGraph::TearDown();
  }

  struct Case {
    std::string_view script;
    std::string_view answer;
  };
  // Read-only questions, under the interpreter forced and under the
  // automatic choice (none of these shapes is the planner's).
  void expectEverywhere(std::span<const Case> cases) {
    for (const char* mode : {"old", "auto"}) {
      ::setenv("OSTRELDB_PLANNER_MODE", mode, 1);
      for (const Case& c : cases) EXPECT_EQ(ask(std::string(c.script)), c.answer) << mode << ": " << c.script;
    }
    ::unsetenv("OSTRELDB_PLANNER_MODE");
  }
};

TEST_F(QuietAnswers, AnEdgesPropertiesAreTheirKeyAndValue) {
  constexpr Case kCases[] = {
      // km 5, 7, 5, 7, 2 and toll 1: four distinct properties
      {"g.E().properties().dedup().count()", "4"},
      {"g.E().properties('km').dedup().value()", "[5,7,2]"},
      // a vertex's property is also its vertex: ash's and dale's pop 10 are two
      {"g.V().properties('pop').dedup().count()", "4"},
      {"g.V().values('pop').dedup().count()", "3"},
      // ordered by key, then value
      {"g.E().properties().order().value()", "[2,5,5,7,7,1]"},
      {"g.E().properties().order().by(desc).value()", "[1,7,7,5,5,2]"},
      {"g.E().properties('km').order().by(desc).value()", "[7,7,5,5,2]"},
      // a vertex's properties have no order of their own: by(value) gives one
      {"g.V().properties('pop').order().by(value, desc).value()", "[30,20,10,10]"},
      {"g.V().properties().order().by(desc)", R"(["ERROR:UnsupportedGremlinArgument"])"},
      {"g.V().properties().order()", R"(["ERROR:UnsupportedGremlinArgument"])"},
  };
  expectEverywhere(kCases);
}

TEST_F(QuietAnswers, WherePatternsJoinedByAndOrNotStartFromTheirLabels) {
  constexpr Case kCases[] = {
      {"g.V().as('a').out('road').as('b').where(and(as('a').values('pop').is(gt(15)),"
       " as('b').values('pop').is(gt(25)))).select('b').values('name')",
       R"(["cedar"])"},
      {"g.V().as('a').out('road').as('b').where(or(as('a').has('name','dale'), as('b').has('name','birch')))"
       ".select('a').values('name')",
       R"(["ash","dale"])"},
      {"g.V().as('a').out('road').where(not(as('a').has('name','ash'))).values('name')",
       R"(["cedar","dale","ash"])"},
      // a pattern that ends on a label: b leads back to a in two roads
      {"g.V().as('a').out('road').as('b').where(and(as('b').out('road').out('road').as('a'),"
       " as('a').has('pop', 10))).select('b').values('name')",
       R"(["cedar","ash"])"},
      {"g.V().as('a').out('road').as('b').where(__.not(as('b').out('road').out('road').as('a')))"
       ".select('a').values('name')",
       R"(["ash","birch"])"},
      // predicates joined by and / or stay predicates
      {"g.V().values('pop').where(and(gt(15), lt(25)))", "[20]"},
  };
  expectEverywhere(kCases);
}

TEST_F(QuietAnswers, ARepeatWithALoopNameRunsItsBody) {
  constexpr Case kCases[] = {
      {"g.V().has('name','ash').repeat('r', out('road')).times(2).values('name')", R"(["cedar","dale"])"},
      {"g.V().has('name','ash').repeat('r', __.out('road')).times(2).values('name')", R"(["cedar","dale"])"},
      {"g.V().has('name','ash').repeat(out('road')).times(2).values('name')", R"(["cedar","dale"])"},
  };
  expectEverywhere(kCases);
}

TEST_F(QuietAnswers, WithoutOfNothingExcludesNothing) {
  constexpr Case kCases[] = {
      {"g.V().has('pop', without()).values('name')", R"(["ash","birch","cedar","dale"])"},
      {"g.V().has('pop', P.without()).count()", "4"},
      {"g.V().has('pop', within()).count()", "0"},
      {"g.V().values('pop').is(without()).count()", "4"},
      {"g.V().hasLabel('town').has('pop', without()).count()", "4"},
      {"g.V().has('name', without([])).count()", "4"},
  };
  expectEverywhere(kCases);
}

TEST_F(QuietAnswers, APathHasKeysAndValues) {
  constexpr Case kCases[] = {
      {"g.V().has('name','ash').as('x').out('road').as('y').path().select(keys)",
       R"([[["x"],["y"]],[["x"],["y"]]])"},
      {"g.V().has('name','ash').out('road').path().by('name').select(values)",
       R"([["ash","birch"],["ash","cedar"]])"},
      {"g.V().has('name','ash').out('road').path().select(keys)", "[[[],[]],[[],[]]]"},
  };
  expectEverywhere(kCases);
}

TEST_F(QuietAnswers, AddVTakesPropertiesFromTheIncomingTraverser) {
  struct Write {
    std::string_view script;
    std::string_view answer;
  };
  constexpr Write kWrites[] = {
      {"g.V().has('name','ash').addV('copy').property('name', __.values('name')).values('name')", R"(["ash"])"},
      {"g.V().has('name','birch').addV('copy').property(__.constant('from'), __.values('name')).values('from')",
       R"(["birch"])"},
      {"g.V().has('name','cedar').addV('copy').property('name', 'c2').property('pop', values('pop')).valueMap()",
       R"([{"name":["c2"],"pop":[30]}])"},
      // a traversal that yields nothing has no value to write: refused,
      // and the new vertex is not kept
      {"g.V().has('name','dale').addV('copy').property('name', __.values('colour')).values('name').count()",
       R"(["ERROR:TraversalYieldedNothing"])"},
      // on an element that exists, property() reads that element
      {"g.V().has('name','birch').property('twin', __.values('pop')).values('twin')", "[20]"},
  };
  for (const Write& w : kWrites) EXPECT_EQ(ask(std::string(w.script), false), w.answer) << w.script;
  EXPECT_EQ(ask("g.V().hasLabel('copy').count()"), "3");
}

TEST_F(QuietAnswers, ASideEffectFilledInsideLocalAddsUp) {
  constexpr Case kCases[] = {
      {"g.V().local(out('road').groupCount('a').by('name')).cap('a')",
       R"([{"birch":1,"cedar":2,"dale":1,"ash":1}])"},
      {"g.V().local(groupCount('a').by(label).select('a'))",
       R"([{"town":1},{"town":2},{"town":3},{"town":4}])"},
      {"g.V().local(groupCount('a').by(label)).cap('a')", R"([{"town":4}])"},
      {"g.V().local(aggregate('x').by('name')).cap('x')", R"([["ash","birch","cedar","dale"]])"},
  };
  expectEverywhere(kCases);
}

// sack() folds its operand from a following by() into the sack; a value
// given to it in place of by() was dropped unread, and a sack() with no
// operator dropped the traverser.
TEST_F(QuietAnswers, ASackTakesItsOperandFromBy) {
  constexpr Case kCases[] = {
      {"g.V().has('name','ash').sack(assign).by('pop').sack()", "[10]"},
      {"g.V().has('name','ash').sack(assign).by('pop').outE().sack(sum).by('km').sack().order()", "[15,15]"},
      {"g.V().has('name','ash').sack(sum, 2).sack()", R"(["ERROR:UnsupportedGremlinArgument"])"},
      {"g.V().has('name','ash').sack(1).sack()", R"(["ERROR:UnsupportedGremlinArgument"])"},
  };
  expectEverywhere(kCases);
}

}  // namespace
}  // namespace ostrel
