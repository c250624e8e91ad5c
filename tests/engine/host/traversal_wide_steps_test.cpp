// Steps that count or remember across the whole traversal, asked through
// the C entry: a limit, range, skip or dedup inside a branch of union,
// choose or branch is one step of the traversal, so it counts over every
// traverser that enters the branch, where one inside local(), flatMap(),
// where() or coalesce() starts again for each traverser. A repeat whose
// body holds a dedup goes pass by pass over every traverser that reaches
// it, and a limit in a repeat body, nested in a branch or not, counts each
// pass on its own. Beside them: order() of map keys sorts the T tokens by
// their names, a side-effect groupCount inside local() adds up over every
// traverser, and addV() refuses a key given twice.
//
// Every question is asked under the planner's choice of executor and the
// interpreter alone (OSTRELDB_PLANNER_MODE=old), with bulking on and off
// (OSTRELDB_NO_BULK): all four answers must be the one worked out by hand.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/support/scripted_graph.h"

namespace ostrel {
namespace {

// Readers ada (30), bo (41) and cy (25); books dune, emma and faust. ada
// read dune and emma, bo read emma and faust, cy read faust; ada knows bo
// and bo knows cy.
constexpr std::string_view kGraph =
    "g.addV('reader').property('name','ada').property('age',30).as('ada')"
    ".addV('reader').property('name','bo').property('age',41).as('bo')"
    ".addV('reader').property('name','cy').property('age',25).as('cy')"
    ".addV('book').property('name','dune').property('pages',412).as('dune')"
    ".addV('book').property('name','emma').property('pages',320).as('emma')"
    ".addV('book').property('name','faust').property('pages',150).as('faust')"
    ".addE('read').from('ada').to('dune').addE('read').from('ada').to('emma')"
    ".addE('read').from('bo').to('emma').addE('read').from('bo').to('faust')"
    ".addE('read').from('cy').to('faust')"
    ".addE('knows').from('ada').to('bo').addE('knows').from('bo').to('cy').count()";

struct Case {
  std::string_view script;
  std::string_view answer;
};

class TraversalWideSteps : public test::ScriptedGraph {
 protected:
  TraversalWideSteps() : ScriptedGraph("library", kGraph) {}
  void TearDown() override {
    ::unsetenv("OSTRELDB_NO_BULK");
    ::unsetenv("OSTRELDB_PLANNER_MODE");
    ScriptedGraph::TearDown();
  }

  // Each case read-only under both executors, bulking on and off.
  template <std::size_t N>
  void expectAll(const Case (&cases)[N]) {
    for (const char* planner : {"", "old"}) {
      ::setenv("OSTRELDB_PLANNER_MODE", planner, 1);
      for (bool bulking : {true, false}) {
        if (bulking) {
          ::unsetenv("OSTRELDB_NO_BULK");
        } else {
          ::setenv("OSTRELDB_NO_BULK", "1", 1);
        }
        for (const Case& c : cases) {
          EXPECT_EQ(ask(std::string(c.script)), c.answer)
              << c.script << " (planner mode '" << planner << "', bulking " << (bulking ? "on" : "off") << ")";
        }
      }
    }
  }
};

TEST_F(TraversalWideSteps, BranchesOfUnionAndChooseCountOverEveryTraverser) {
  constexpr Case kCases[] = {
      // ada's first book and ada's first friend: one of each for all three.
      {"g.V().hasLabel('reader').union(out('read').limit(1), out('knows').limit(1)).values('name').order().fold()",
       R"(["bo","dune"])"},
      // Five readings arrive: dune, emma (ada), emma, faust (bo), faust (cy).
      {"g.V().hasLabel('reader').union(out('read').dedup()).values('name').order().fold()",
       R"(["dune","emma","faust"])"},
      {"g.V().hasLabel('reader').union(out('read').range(1, 3)).values('name').order().fold()", R"(["emma","emma"])"},
      {"g.V().hasLabel('reader').branch(label).option('reader', out('read').skip(1)).values('name').order().fold()",
       R"(["emma","emma","faust","faust"])"},
      // ada and bo are over 28; cy takes the other way.
      {"g.V().hasLabel('reader').choose(has('age', gt(28)), out('read').dedup().values('name'), constant('young'))"
       ".order().fold()",
       R"(["dune","emma","faust","young"])"},
  };
  expectAll(kCases);
}

TEST_F(TraversalWideSteps, LocalTraversalsStartAgainForEachTraverser) {
  constexpr Case kCases[] = {
      {"g.V().hasLabel('reader').local(out('read').limit(1)).values('name').order().fold()",
       R"(["dune","emma","faust"])"},
      {"g.V().hasLabel('reader').flatMap(out('read').dedup()).values('name').order().fold()",
       R"(["dune","emma","emma","faust","faust"])"},
      {"g.V().hasLabel('reader').where(out('read').dedup().has('name','emma')).values('name').order().fold()",
       R"(["ada","bo"])"},
      {"g.V().hasLabel('reader').coalesce(out('read').limit(1)).values('name').order().fold()",
       R"(["dune","emma","faust"])"},
      {"g.V().hasLabel('reader').optional(out('read').limit(1)).values('name').order().fold()",
       R"(["dune","emma","faust"])"},
      // Each reader walks on its own: ada reaches bo, then cy and ada again.
      {"g.V().hasLabel('reader').local(repeat(dedup().both('knows')).times(2)).values('name').fold()",
       R"(["cy","ada","bo","bo","cy","ada"])"},
  };
  expectAll(kCases);
}

TEST_F(TraversalWideSteps, ARepeatBodyCountsOverTheWholePass) {
  constexpr Case kCases[] = {
      // Every vertex passes the dedup in the first pass; all that the
      // second pass reaches was seen there.
      {"g.V().repeat(dedup().both()).times(2).count()", "0"},
      {"g.V().hasLabel('reader').repeat(dedup().both('knows')).times(2).values('name').fold()", "[]"},
      {"g.V().hasLabel('reader').repeat(dedup().both('knows')).times(2).limit(5).values('name').fold()", "[]"},
      // The first pass emits bo; cy and ada; bo. The second lets none by.
      {"g.V().hasLabel('reader').repeat(dedup().both('knows')).emit().times(2).values('name').order().fold()",
       R"(["ada","bo","bo","cy"])"},
      // One x per pass: the first pass makes x beside the three readers,
      // the second x beside those four.
      {"g.V().hasLabel('reader').repeat(union(constant('x').limit(1), identity())).times(2).count()", "5"},
      {"g.V().hasLabel('reader').repeat(union(constant('x').limit(1), identity())).times(2).is('x').count()", "2"},
      // Pass one: bo and cy by out('knows'), and an x; pass two: cy again
      // is no longer new, and one x.
      {"g.V().hasLabel('reader').repeat(union(out('knows').dedup(), constant('x').limit(1))).times(2).fold()",
       R"(["x"])"},
      // A limit right in the body: one per pass.
      {"g.V().hasLabel('reader').repeat(out('knows').limit(1)).times(2).values('name')", R"(["cy"])"},
  };
  expectAll(kCases);
}

TEST_F(TraversalWideSteps, TokenKeysSortByTheirNames) {
  constexpr Case kCases[] = {
      {"g.V().has('name','ada').elementMap().order(local).by(keys).select(keys)",
       R"([["age","t.id","t.label","name"]])"},
      {"g.V().has('name','ada').elementMap().order(local).by(keys, desc).select(keys)",
       R"([["name","t.label","t.id","age"]])"},
      {"g.V().has('name','ada').valueMap(true).order(local).select(keys)", R"([["age","t.id","t.label","name"]])"},
      {"g.V().has('name','ada').elementMap().unfold().order().by(keys).select(keys)",
       R"(["age","t.id","t.label","name"])"},
      // Values that read "t.id" are text like any other.
      {"g.inject('t.id', 'name', 'id').order()", R"(["id","name","t.id"])"},
  };
  expectAll(kCases);
}

TEST_F(TraversalWideSteps, ASideEffectGroupCountInsideLocalAddsUp) {
  constexpr Case kCases[] = {
      {"g.V().hasLabel('reader').local(out('read').groupCount('seen').by('name')).cap('seen')",
       R"([{"dune":1,"emma":2,"faust":2}])"},
      {"g.V().hasLabel('reader').local(out('read').groupCount('seen').by('name')).count()", "5"},
  };
  expectAll(kCases);
}

TEST_F(TraversalWideSteps, ANewVertexTakesOneValuePerKey) {
  constexpr Case kWrites[] = {
      {"g.addV('book').property('name','gogol').property('name','hesse')", R"(["ERROR:UnsupportedGremlinArgument"])"},
      {"g.addV('book').property('name','gogol').property('pages',9).property('name','hesse')",
       R"(["ERROR:UnsupportedGremlinArgument"])"},
      // single replaces the value given before.
      {"g.addV('book').property('name','gogol').property(single,'name','hesse').values('name')", R"(["hesse"])"},
      {"g.addV('book').property('name','ibsen').property('pages',88).values('pages')", "[88]"},
      // On a vertex that exists, property() sets the value.
      {"g.V().has('name','ibsen').property('name','joyce').values('name')", R"(["joyce"])"},
  };
  for (const Case& c : kWrites) EXPECT_EQ(ask(std::string(c.script), false), c.answer) << c.script;
  // The refused writes left nothing behind.
  EXPECT_EQ(ask("g.V().hasLabel('book').values('name').order().fold()"),
            R"(["dune","emma","faust","hesse","joyce"])");
}

}  // namespace
}  // namespace ostrel
