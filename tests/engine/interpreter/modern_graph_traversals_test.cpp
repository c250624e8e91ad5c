// Whole traversals over the modern graph in both layouts, with every step
// family registered: paths, grouping, repeat loops, projections and dedup
// as a user writes them. Orders that would depend on a layout's scan order
// are fixed with order() first.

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

class ModernGraphTraversals : public ModernGraphTest {
 protected:
  std::string run(const std::string& script) { return GremlinRunner::runOn(graph(), script); }
  std::string marko() const { return "g.V(" + std::to_string(ids().marko) + ")"; }
  void expectAll(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(run(c.script), c.json) << c.script;
  }
};

TEST_P(ModernGraphTraversals, PathsFromMarkoTwoStepsOut) {
  std::string m = marko();
  expectAll({
      {m + ".out().out().path().by('name').local(__.unfold().fold())",
       R"([["marko","josh","lop"],["marko","josh","ripple"]])"},
      {m + ".out().out().path().unfold().count()", "[6]"},
      {m + ".outE('knows').inV().has('name', 'josh').path().by('name').by('weight').local(__.unfold().fold())",
       R"([["marko",1,"josh"]])"},
      // A by that finds nothing on one object drops the whole path.
      {m + ".out().out().path().by('name').by('weight')", "[]"},
      {m + ".out().out().simplePath().count()", "[2]"},
      {m + ".out('knows').in('knows').cyclicPath().count()", "[2]"},
      {m + ".out('knows').in('knows').simplePath().count()", "[0]"},
      {m + ".as('a').out('knows').as('b').select('a', 'b').count()", "[2]"},
  });
}

TEST_P(ModernGraphTraversals, GroupingAndSideEffects) {
  expectAll({
      {"g.V().order().by('name').groupCount().by(label)", R"([{"person":4,"software":2}])"},
      {"g.V().order().by('name').group().by(label).by(count())", R"([{"person":4,"software":2}])"},
      {"g.V().order().by('name').values('age').groupCount()", R"([{"32":1,"29":1,"35":1,"27":1}])"},
      // The step after the grouping runs once, on the map.
      {"g.V().groupCount().by(label).count()", "[1]"},
      {"g.V().groupCount().count()", "[1]"},
      {"g.V().hasLabel('person').aggregate('p').cap('p').count(local)", "[4]"},
      {"g.V().hasLabel('person').store('p').cap('p').count(local)", "[4]"},
      {"g.V().out().out().tree().by('name')", R"([{"marko":{"josh":{"lop":{},"ripple":{}}}}])"},
      {"g.E().subgraph('s').cap('s').count(local)", "[2]"},
      {"g.V().hasLabel('person').order().by('name').sack('sum').by('age').sack()", "[32,29,35,27]"},
  });
}

TEST_P(ModernGraphTraversals, NestedStepsKeepOrExtendTheHistory) {
  std::string m = marko();
  expectAll({
      // map and flatMap hand on the entering traverser on the results: its
      // path grows by the result alone.
      {m + ".map(__.out()).count()", "[1]"},
      {m + ".flatMap(__.out()).path().unfold().count()", "[6]"},
      {m + ".map(__.out()).path().unfold().count()", "[2]"},
      // union, coalesce and optional hand on the nested traversers, paths
      // extended by the branch.
      {m + ".union(__.out('knows'), __.out('created')).path().unfold().count()", "[6]"},
      {m + ".coalesce(__.out('none'), __.out('created')).path().by('name').local(__.unfold().fold())",
       R"([["marko","lop"]])"},
      {m + ".coalesce(__.out('none'), __.constant('c'))", R"(["c"])"},
      {m + ".in().optional(__.out()).values('name')", "[]"},
      {"g.V(" + std::to_string(ids().vadas) + ").optional(__.out()).values('name')", R"(["vadas"])"},
      {m + ".local(__.out().count())", "[3]"},
      {"g.V().local(__.out().count()).sum()", "[6]"},
  });
}

TEST_P(ModernGraphTraversals, RepeatLoops) {
  std::string m = marko();
  expectAll({
      {m + ".repeat(out()).times(2).values('name')", R"(["lop","ripple"])"},
      {"g.V().repeat(out()).times(2).values('name')", R"(["lop","ripple"])"},
      // No modulator: the body runs until no traverser is left.
      {m + ".repeat(out()).values('name').order()", "[]"},
      // times after the body is tested after a pass: times(0) runs it once;
      // before the body it is tested first.
      {m + ".repeat(out()).times(0).values('name').order()", R"(["josh","lop","vadas"])"},
      {m + ".times(0).repeat(out()).values('name')", R"(["marko"])"},
      // emit after the repeat hands out every pass, not the input; the last
      // pass once.
      {m + ".repeat(out()).times(2).emit().values('name').order()",
       R"(["josh","lop","lop","ripple","vadas"])"},
      // until after the repeat is tested after the first pass, before it on
      // arrival.
      {m + ".repeat(out()).until(has('name', 'marko')).count()", "[0]"},
      {m + ".until(has('name', 'marko')).repeat(out()).values('name')", R"(["marko"])"},
      // until without times: as long as it takes.
      {m + ".repeat(out()).until(has('name', 'ripple')).values('name')", R"(["ripple"])"},
      // times and until: whichever comes first.
      {m + ".repeat(out()).times(3).until(has('name', 'josh')).values('name')", R"(["josh"])"},
      {m + ".repeat(out()).times(1).until(has('name', 'ripple')).values('name').order()",
       R"(["josh","lop","vadas"])"},
      // until('key', 'value') after the repeat tests the vertex's property.
      {m + ".repeat(out()).until('name', 'ripple').values('name')", R"(["ripple"])"},
      {m + ".repeat(out()).times(5).until('name', 'ripple').values('name')", R"(["ripple"])"},
      // An until without a usable condition bounds nothing: one pass, or
      // times passes.
      {m + ".until('name', 'marko').repeat(out()).values('name').order()", R"(["josh","lop","vadas"])"},
      {m + ".repeat(out()).until(5).values('name').order()", R"(["josh","lop","vadas"])"},
      {m + ".repeat(out()).until().times(2).values('name').order()", R"(["lop","ripple"])"},
      // No body: the traverser is dropped at its first pass.
      {m + ".repeat()", "[]"},
      {m + ".repeat('x').times(2)", "[]"},
      // A repeat inside a repeat's body loops in its own counter.
      {m + ".repeat(__.repeat(out()).times(1)).times(2).values('name').order()", R"(["lop","ripple"])"},
      {m + ".repeat(out()).times(2).path().by('name').local(__.unfold().fold())",
       R"([["marko","josh","lop"],["marko","josh","ripple"]])"},
  });
}

TEST_P(ModernGraphTraversals, ProjectionsAndDedup) {
  std::string m = marko();
  expectAll({
      {m + ".project('name', 'n').by('name').by(out().count())", R"([{"name":"marko","n":3}])"},
      {"g.V().hasLabel('person').order().by('name').project('name', 'n').by('name').by(out().count())",
       R"([{"name":"josh","n":2},{"name":"marko","n":3},{"name":"peter","n":1},{"name":"vadas","n":0}])"},
      {m + ".out('knows').values('name').order().fold().index()", R"([[["josh",0],["vadas",1]]])"},
      {m + ".values('age').math('_ * 2')", "[58]"},
      {m + ".values('name').math('_ * 2')", R"(["ERROR:InvalidType"])"},
      {m + ".math('1 +')", R"(["ERROR:MathSyntaxError"])"},
      // dedup by typed value: equal lists once, 1 and 1.0 once, "1" apart.
      {"g.inject([1, 2], [2, 1], [1, 2]).dedup()", "[[1,2],[2,1]]"},
      {"g.inject(1, 1.0, '1').dedup().count()", "[2]"},
      {"g.V().out().dedup().count()", "[4]"},
      {"g.V().out().values('name').dedup().order()", R"(["josh","lop","ripple","vadas"])"},
      {"g.V().both().dedup().by(label).count()", "[2]"},
  });
}

// Enum tokens (T, Column, Direction, Order, ...) reach the steps as their
// names, the same strings a script could write, which is also how a driver
// sends them. Only the steps that read token names (by, hasLabel's own
// argument, valueMap's switch) treat them as tokens; everywhere else the
// name is an ordinary key, and the sibling outputs of one step run last
// pushed first.
TEST_P(ModernGraphTraversals, EnumTokensArriveAsTheirNames) {
  std::string m = marko();
  std::string v = std::to_string(ids().vadas);
  std::string knowsVadas = "'knows', weight: 0.5]";
  expectAll({
      // has() with T.label / T.id tests the label / the id.
      {"g.V().has(T.label, 'software').count()", "[2]"},
      {"g.V().has('label', 'software').count()", "[2]"},
      {"g.V().has(T.id, " + std::to_string(ids().marko) + ").count()", "[1]"},
      {"g.V().hasLabel('software').count()", "[2]"},
      {"g.V().hasId(" + std::to_string(ids().marko) + ").values('name')", R"(["marko"])"},
      {"g.V().order().by(T.label, Order.desc).by('name').limit(1).values('name')", R"(["lop"])"},
      // select(Column.keys) on a map answers its keys; a label of that name
      // is looked up as one.
      {"g.V().groupCount().by(T.label).select(Column.keys).count(local)", "[2]"},
      {"g.V().hasLabel('person').as('keys').select(Column.keys).count()", "[4]"},
      // Siblings run in the order they were made: inject and V(ids) in
      // argument order, values(keys) and unfold in order.
      {"g.inject(1, 2, 3)", "[1,2,3]"},
      {"g.V(" + std::to_string(ids().marko) + ", " + v + ").values('name')", R"(["marko","vadas"])"},
      {m + ".values('name', 'age')", R"(["marko",29])"},
      {"g.inject([1, 2, 3]).unfold()", "[1,2,3]"},
      // mergeE reads the endpoints from "from" and "to" only: OUT / IN
      // keys (Direction names) leave the map without endpoints, refused.
      {m + ".mergeE([OUT: " + std::to_string(ids().marko) + ", IN: " + v + ", label: " + knowsVadas + ")",
       R"(["ERROR:UnsupportedGremlinArgument"])"},
      {"g.E().count()", "[6]"},
      {"g.mergeE([from: " + std::to_string(ids().marko) + ", to: " + v + ", label: " + knowsVadas +
           ").id()",
       "[" + std::to_string(ids().markoKnowsVadas) + "]"},
      {"g.E().count()", "[6]"},
      {m + ".toE(Direction.OUT)", R"(["ERROR:UnrecognizedGremlinStep"])"},
  });
}

INSTANTIATE_TEST_SUITE_P(BothLayouts, ModernGraphTraversals, kBothLayouts, layoutName);

}  // namespace
}  // namespace ostrel::test
