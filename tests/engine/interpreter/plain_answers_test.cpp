// Traversals whose answers were once plainly wrong, each family as a table
// of cases over the modern graph in both layouts: repeat without a bound,
// limit and range counted per pass, loops() from 0, times before and
// after the body; choose and branch with bare and keyed forms; predicates
// joined by and / or / not; select(Pop.all) of a missing label; dedup by
// labels and of property objects; group by an absent key; order by the
// key or value of map entries; where(within / without) against a
// side-effect list; path and simplePath from / to a label; inject inside
// a nested traversal.
//
// None of these shapes is taken by the planner (repeat, choose, select,
// as, inject and properties are outside its operators), so the
// interpreter answers every one of them.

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

class PlainAnswers : public ModernGraphTest {
 protected:
  std::string run(const std::string& script) { return GremlinRunner::runOn(graph(), script); }
  std::string vertex(VertexId id) const { return "g.V(" + std::to_string(id) + ")"; }
  void expectAll(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(run(c.script), c.json) << c.script;
  }
};

TEST_P(PlainAnswers, RepeatRunsUntilItsBoundAndCountsPassesFromZero) {
  std::string marko = vertex(ids().marko);
  std::string ripple = vertex(ids().ripple);
  expectAll({
      // No times and no until: the body runs until no traverser is left,
      // and what dies in the body never comes out.
      {marko + ".repeat(__.out()).values('name')", "[]"},
      {marko + ".repeat(__.out()).count()", "[0]"},
      // A limit in the body lets one traverser through on every pass, not
      // one over the whole loop; so does range(0, 1).
      {ripple + ".repeat(__.limit(1).in()).times(2).values('name')", R"(["marko"])"},
      {ripple + ".repeat(__.range(0, 1).in()).times(2).values('name')", R"(["marko"])"},
      {ripple + ".repeat(__.limit(1).in()).until(__.loops().is(2)).values('name')", R"(["marko"])"},
      // (A range whose end stands before its start is refused before any
      // executor runs: see the query entry's refusals.)
      {"g.V().range(2, 2).count()", "[0]"},
      // loops() reads 0 on the first pass, inside the body and in a by.
      {marko + ".repeat(__.groupCount('passes').by(__.loops()).out()).times(3).cap('passes')",
       R"([{"0":1,"1":3,"2":2}])"},
      {marko + ".repeat(__.out()).until(__.loops().is(1)).values('name').order()", R"(["josh","lop","vadas"])"},
      {marko + ".repeat(__.out()).emit().loops()", "[0,0,0,0,0]"},
      // times(0) before the body lets the traverser through untouched;
      // after it the body still runs once.
      {marko + ".times(0).repeat(__.out()).values('name')", R"(["marko"])"},
      {marko + ".times(1).repeat(__.out('created')).values('name')", R"(["lop"])"},
      {marko + ".repeat(__.out()).times(0).values('name').order()", R"(["josh","lop","vadas"])"},
      {marko + ".emit().times(1).repeat(__.out('knows')).values('name').order()", R"(["josh","marko","vadas"])"},
      // until(or(...)) and until(and(...)) join traversals, not predicates.
      {marko + ".repeat(__.out()).until(__.or(__.loops().is(1))).count()", "[3]"},
      {marko + ".repeat(__.out()).until(or(loops().is(2), has('lang'))).values('name').order()",
       R"(["lop","lop","ripple"])"},
  });
}

TEST_P(PlainAnswers, ChooseAndBranchRouteEveryTraverser) {
  expectAll({
      // Bare step calls work as their __. forms.
      {"g.V().hasLabel('person').choose(has('age', gt(30)), constant('old'), constant('young')).order()",
       R"(["old","old","young","young"])"},
      {"g.V().choose(hasLabel('person'), out('created'), identity()).values('name').order()",
       R"(["lop","lop","lop","lop","ripple","ripple"])"},
      // choose with options: the first matching option only; a value no
      // option takes goes on unchanged.
      {"g.V().hasLabel('person').choose(values('age')).option(P.between(26, 30).or(P.gt(34)), constant('a'))"
       ".option(P.gt(34), constant('b')).option(Pick.none, constant('c')).order()",
       R"(["a","a","a","c"])"},
      {"g.V().choose(label()).option('person', constant('p')).order()",
       R"(["p","p","p","p",{"id":)" + std::to_string(ids().lop) + R"(,"label":"software","properties":{}},)"
       R"({"id":)" + std::to_string(ids().ripple) + R"(,"label":"software","properties":{}}])"},
      // A value that is not there runs the Pick.unproductive option.
      {"g.V().choose(values('age')).option(Pick.unproductive, constant('none')).option(Pick.none, "
       "constant('some')).groupCount().select('none', 'some')",
       R"([{"none":2,"some":4}])"},
      // branch runs every matching option; a traversal as a key matches
      // when it yields something from the branch value.
      {"g.V().hasLabel('software').branch(constant(0)).option(0, values('lang')).option(0, values('name'))"
       ".order()",
       R"(["java","java","lop","ripple"])"},
      {"g.V().branch(identity()).option(hasLabel('software'), constant('s')).option(has('age', lt(30)), "
       "constant('y')).groupCount().select('s', 'y')",
       R"([{"s":2,"y":2}])"},
  });
}

TEST_P(PlainAnswers, JoinedPredicatesTestTheWholeJoin) {
  std::string marko = std::to_string(ids().marko);
  expectAll({
      {"g.V().values('age').is(P.not(P.lte(28).and(P.gt(20)))).order()", "[29,32,35]"},
      {"g.V().values('age').is(P.lt(28).or(P.gt(34))).order()", "[27,35]"},
      {"g.V().values('age').is(P.gt(20).and(P.lt(30)).and(P.neq(27)))", "[29]"},
      {"g.V().has('age', P.between(20, 28).or(P.gte(35))).values('name').order()", R"(["peter","vadas"])"},
      {"g.V().hasId(P.neq(" + marko + ")).count()", "[5]"},
      {"g.V().hasId(P.without([])).count()", "[6]"},
      {"g.V().hasId(P.within([])).count()", "[0]"},
      {"g.V().in().hasId(P.not(P.eq(" + marko + "))).values('name').order()", R"(["josh","josh","peter"])"},
  });
}

TEST_P(PlainAnswers, SelectDedupGroupAndOrderReadWhatIsThere) {
  std::string marko = vertex(ids().marko);
  expectAll({
      // Pop.all of a label no step gave selects nothing.
      {"g.V().select(Pop.all, 'a').count()", "[0]"},
      {"g.V().select(Pop.all, 'a', 'b').count()", "[0]"},
      {marko + ".as('a').out('knows').as('a').select(Pop.all, 'a').count(local)", "[2,2]"},
      // dedup by labels: one traverser per pair of labelled values.
      {"g.V().as('a').out().as('b').in().dedup('a', 'b').count()", "[6]"},
      {"g.V().as('a').out().in().dedup('a').count()", "[3]"},
      // Property objects are told apart by their element too.
      {"g.V().properties('lang').dedup().count()", "[2]"},
      {"g.V().both().properties('name').dedup().count()", "[6]"},
      // group by a property leaves out what lacks it.
      {"g.V().group().by('age').by('name').count(local)", "[4]"},
      {"g.V().groupCount().by('lang')", R"([{"java":2}])"},
      // Map entries order by their value or key.
      {"g.inject(['a': 1, 'b': 3, 'c': 2]).unfold().order().by(values, desc)", R"([{"b":3},{"c":2},{"a":1}])"},
      {"g.inject(['b': 1, 'a': 3]).unfold().order().by(keys)", R"([{"a":3},{"b":1}])"},
      {"g.inject(['b': 1, 'a': 3]).unfold().order().by(Column.values)", R"([{"b":1},{"a":3}])"},
      {marko + ".properties().order().by(T.key, Order.desc).key()", R"(["name","age"])"},
  });
}

TEST_P(PlainAnswers, WhereAgainstASideEffectList) {
  expectAll({
      {"g.V().hasLabel('person').aggregate('p').limit(1).V().where(without('p')).values('name').order()",
       R"(["lop","ripple"])"},
      {"g.V().hasLabel('software').aggregate('s').limit(1).V().where(within('s')).values('name').order()",
       R"(["lop","ripple"])"},
      {"g.E().hasLabel('knows').aggregate('k').limit(1).V().outE().where(without('k')).count()", "[4]"},
      // A label of that name is the label's value, not the side effect.
      {"g.V().hasLabel('person').aggregate('p').limit(1).V().as('p').out().where(without('p')).count()", "[6]"},
  });
}

TEST_P(PlainAnswers, PathFromAndToCutThePath) {
  std::string marko = vertex(ids().marko);
  expectAll({
      {marko + ".as('a').out('knows').as('b').out('created').as('c').path().from('b').to('c').by('name')"
               ".map(__.unfold().fold()).dedup().count(local)",
       "[2,2]"},
      {marko + ".as('a').out('knows').as('b').out('created').as('c').path().from('b').to('c').by('name')"
               ".map(__.unfold().limit(1)).dedup()",
       R"(["josh"])"},
      {marko + ".as('a').out('knows').as('b').out('created').path().from('b').by('name').count(local)", "[2,2]"},
      {marko + ".as('a').out('knows').as('b').out('created').path().to('b').by('name')"
               ".map(__.unfold().fold()).dedup()",
       R"([["marko","josh"]])"},
      // A label the path does not hold: no path.
      {marko + ".out().path().from('nowhere').count()", "[0]"},
      // simplePath over the part from b: the cycle back to marko is outside it.
      {marko + ".as('a').out('knows').as('b').in('knows').simplePath().from('b').count()", "[2]"},
      {marko + ".as('a').out('knows').as('b').in('knows').simplePath().count()", "[0]"},
  });
}

TEST_P(PlainAnswers, InjectInsideANestedTraversal) {
  expectAll({
      {"g.union(__.inject(1), __.inject(2)).order()", "[1,2]"},
      {"g.inject('a').concat(__.inject('b'))", R"(["aa"])"},
      {"g.inject('x').union(__.inject('y')).order()", R"(["x","y"])"},
  });
}

TEST_P(PlainAnswers, GroupValuesCollectOnlyWhatIsThere) {
  expectAll({
      // A property-key value by: an element without the property keeps
      // its key with nothing collected.
      {"g.V().group().by(label).by('lang').select('person')", "[[]]"},
      {"g.V().group().by(label).by('lang').select('software')", R"([["java","java"]])"},
      {"g.V().group('g').by('name').by('age').cap('g').select('ripple', 'josh')", R"([{"ripple":[],"josh":[32]}])"},
      // A value traversal that yields nothing leaves its key out.
      {"g.V().group().by('name').by(__.out('created').values('name')).select(keys).unfold().order()",
       R"(["josh","marko","peter"])"},
      {"g.V().group('h').by('name').by(__.in('knows')).cap('h').select(keys).unfold()", R"(["vadas","josh"])"},
      {"g.V().group().by(label).by(__.values('age').is(gt(100))).count(local)", "[0]"},
      // A key traversal giving a collection keys by the collection: equal
      // ones share a key, the three vertices without out-edges here.
      {"g.V().groupCount().by(__.out().values('name').fold()).select(values).unfold().order()", "[1,1,1,3]"},
      {"g.V().groupCount().by(__.out().values('name').fold()).select(keys).unfold().count(local).order()",
       "[0,1,2,3]"},
      {"g.V().group().by(__.valueMap('name')).by(count()).count(local)", "[6]"},
      {"g.V().groupCount('c').by(__.out().fold()).cap('c').count(local)", "[4]"},
      // Number keys: looked up by number, not by their text.
      {"g.V().groupCount().by(__.out().count()).order(local).by(keys)", R"([{"0":3,"1":1,"2":1,"3":1}])"},
      {"g.V().groupCount().by(__.out().count()).select('0', '3')", "[]"},
  });
}

// A group's value traversal runs on each member's traverser, so it reads
// the step labels and the path behind the member, as a key traversal does.
TEST_P(PlainAnswers, GroupValueTraversalsReadLabelsAndPath) {
  expectAll({
      // Who made each piece of software, read back through a label.
      {"g.V().hasLabel('person').as('maker').out('created').group().by('name')"
       ".by(__.select('maker').values('name').order().fold()).select('lop', 'ripple')",
       R"([{"lop":["josh","marko","peter"],"ripple":["josh"]}])"},
      // The same into a named group, reduced when cap reads it.
      {"g.V().hasLabel('person').as('maker').out('created').group('eldest').by('name')"
       ".by(__.select('maker').values('age').max()).cap('eldest').select('lop', 'ripple')",
       R"([{"lop":35,"ripple":32}])"},
      // Key and value both read labels, neither the member itself.
      {"g.V().as('from').out().as('to').group().by(__.select('from').values('name'))"
       ".by(__.select('to').values('name').order().fold()).select('marko', 'josh', 'peter')",
       R"([{"marko":["josh","lop","vadas"],"josh":["lop","ripple"],"peter":["lop"]}])"},
      // The path that led to each member.
      {"g.V().has('name','marko').out('knows').group().by('name')"
       ".by(__.path().by('name').unfold().fold()).select('vadas', 'josh')",
       R"([{"vadas":["marko","vadas"],"josh":["marko","josh"]}])"},
      // A group inside the value traversal still sees the outer labels.
      {"g.V().hasLabel('person').as('p').out('created').as('s').group().by(__.select('p').values('name'))"
       ".by(__.group().by(__.select('s').values('name')).by(__.select('p').values('age').sum()))"
       ".select('marko', 'josh')",
       R"([{"marko":{"lop":29},"josh":{"lop":32,"ripple":32}}])"},
      // A label no member carries gives nothing, so the key is left out.
      {"g.V().hasLabel('software').group().by('name').by(__.select('nobody')).count(local)", "[0]"},
  });
}

TEST_P(PlainAnswers, PropertiesGivenBeforeAnEdgesEndsGoWithTheEdge) {
  std::string marko = vertex(ids().marko);
  std::string lop = std::to_string(ids().lop);
  std::string vadas = std::to_string(ids().vadas);
  expectAll({
      {marko + ".addE('rates').property('stars', 4).to(__.V(" + lop + ")).values('stars')", "[4]"},
      // The vertex the edge starts from keeps only its own properties.
      {marko + ".properties().key().order()", R"(["age","name"])"},
      {"g.addE('met').property('place', 'fair').property('year', 2001).from(__.V(" + vadas + ")).to(__.V(" + lop +
           ")).valueMap().select('place', 'year')",
       R"([{"place":["fair"],"year":[2001]}])"},
      {"g.union(__.addE('met').property('place', 'port').from(__.V(" + vadas + ")).to(__.V(" + lop +
           "))).values('place')",
       R"(["port"])"},
      // Given between the two ends, it still waits for the edge.
      {"g.addE('met').from(__.V(" + vadas + ")).property('place', 'dock').to(__.V(" + lop + ")).values('place')",
       R"(["dock"])"},
      {"g.E().hasLabel('met').count()", "[3]"},
      // From a vertex too: both ends are the ones named, not the vertex the
      // walk stands on, whichever end is named first.
      {marko + ".as('m').addE('owes').from(__.V(" + vadas + ")).property('sum', 5).to(__.V(" + lop +
           ")).project('o', 'i', 's').by(__.outV().values('name')).by(__.inV().values('name')).by('sum')",
       R"([{"o":"vadas","i":"lop","s":5}])"},
      {marko + ".as('m').addE('owes').to(__.V(" + lop + ")).property('sum', 6).from('m')"
               ".project('o', 'i', 's').by(__.outV().values('name')).by(__.inV().values('name')).by('sum')",
       R"([{"o":"marko","i":"lop","s":6}])"},
      {"g.E().hasLabel('owes').count()", "[2]"},
      // A property() inside the traversal that makes an end belongs to that
      // end, though the traverser running it carries the pending edge.
      {marko + ".addE('drew').to(__.addV('sketch').property('title', 'harbour')).inV().addE('drew')"
               ".from(__.addV('sketch').property('title', 'quay')).property('ink', 'sepia').outV().values('title')",
       R"(["quay"])"},
      {"g.V().hasLabel('sketch').values('title').order()", R"(["harbour","quay"])"},
      {"g.E().hasLabel('drew').has('ink', 'sepia').count()", "[1]"},
      // A value that cannot be stored is refused when the edge is written.
      {marko + ".addE('rates').property('stars', [1, 2]).to(__.V(" + lop + "))", R"(["ERROR:InvalidType"])"},
  });
}

TEST_P(PlainAnswers, MergeJoinsLikeWithLike) {
  expectAll({
      {"g.inject(['x', 'y']).merge(['y', 'z'])", R"([["x","y","z"]])"},
      {"g.inject(['p': 1]).merge(['q': 2])", R"([{"p":1,"q":2}])"},
      {"g.V().hasLabel('software').values('name').fold().merge(__.constant(['zz']))", R"([["lop","ripple","zz"]])"},
      // Anything else is refused, not handed on unchanged.
      {"g.inject(['x']).merge(['p': 1])", R"(["ERROR:InvalidType"])"},
      {"g.inject(['p': 1]).merge(['x'])", R"(["ERROR:InvalidType"])"},
      {"g.inject(7).merge(['x'])", R"(["ERROR:InvalidType"])"},
      {"g.inject(null).merge(['x'])", R"(["ERROR:InvalidType"])"},
      {"g.inject(['x']).merge(null)", R"(["ERROR:InvalidType"])"},
      {"g.inject(['x']).merge(3)", R"(["ERROR:InvalidType"])"},
      {"g.inject(['x']).merge()", R"(["ERROR:InvalidType"])"},
      {"g.inject(['x']).merge(__.constant('y'))", R"(["ERROR:InvalidType"])"},
      {"g.inject(['x']).merge(__.V().limit(0))", R"(["ERROR:InvalidType"])"},
  });
}

TEST_P(PlainAnswers, AGlobalScopeTokenCountsLikeNone) {
  expectAll({
      {"g.V().values('age').order().tail(global, 3)", "[29,32,35]"},
      {"g.V().values('age').order().tail(Scope.global, 1)", "[35]"},
      {"g.V().values('age').order().limit(global, 2)", "[27,29]"},
      {"g.V().values('age').order().by(desc).limit(Scope.global, 1)", "[35]"},
      {"g.V().values('age').order().range(global, 1, 3)", "[29,32]"},
      {"g.V().values('age').order().skip(global, 3)", "[35]"},
      // After order a local limit still cuts each element, not the stream.
      {"g.V().hasLabel('person').values('age').fold().order().limit(local, 2).count(local)", "[2]"},
      {"g.V().values('age').fold().order().limit(local, 2).count()", "[1]"},
  });
}

TEST_P(PlainAnswers, PathKeepsWhatNestedStepsArrivedAt) {
  std::string marko = vertex(ids().marko);
  expectAll({
      // map and flatMap: one path entry for the result, none for the way.
      {marko + ".map(__.out('knows').values('age').max()).path().count(local)", "[2]"},
      {marko + ".map(__.out('knows').values('age').max()).path().unfold().tail()", "[32]"},
      {marko + ".flatMap(__.out('created').in('created')).path().count(local).dedup()", "[2]"},
      {marko + ".flatMap(__.out('created').in('created')).path().by('name').tail(local, 1).unfold().order()",
       R"(["josh","marko","peter"])"},
      // Injected values start their paths.
      {"g.inject('a', null).path()", R"([["a"],[null]])"},
      {"g.inject(7).map(__.math('_ * 2')).path()", "[[7,14]]"},
      {marko + ".values('name').inject('zed').path().count(local).order()", "[1,2]"},
  });
}

TEST_P(PlainAnswers, WherePredicatesJoinedOverLabels) {
  std::string marko = vertex(ids().marko);
  expectAll({
      // Labels and side effects are read inside not / and / or too.
      {marko + ".out('knows').aggregate('k').in('knows').out().where(P.not(P.within('k'))).values('name')",
       R"(["lop","lop"])"},
      {marko + ".out('knows').aggregate('k').in('knows').out().where(P.without('k').and(P.within('k'))).count()",
       "[0]"},
      {"g.V().as('p').out('created').in('created').as('q').where('q', P.not(P.eq('p'))).count()", "[6]"},
      {"g.V().as('p').out('created').in('created').as('q').where('q', P.eq('p').or(P.neq('p'))).count()", "[10]"},
      {"g.V().hasLabel('person').as('p').out('knows').as('q').where('p', P.gt('q').or(P.eq('q'))).by('age')"
       ".select('q').values('name').order()",
       R"(["vadas"])"},
      // A name that no step gives as a label or a side effect is refused
      // where an element would be compared with it as a text.
      {marko + ".out().where(P.neq('nobody'))", R"(["ERROR:UnresolvedStepLabel"])"},
      {marko + ".out().where(P.not(P.within('nobody')))", R"(["ERROR:UnresolvedStepLabel"])"},
      // One that a later step gives is still empty where it is met first.
      {marko + ".repeat(__.outE().where(P.without('seen')).aggregate('seen').inV()).times(2).count()", "[2]"},
  });
}

TEST_P(PlainAnswers, ALabelNamesWhatTheTraverserStandsOn) {
  std::string marko = vertex(ids().marko);
  expectAll({
      // Each as() after a step that changed the value labels that value.
      {marko + ".values('name').as('n').concat('!').as('n').concat('?').as('n').select(Pop.all, 'n')",
       R"([["marko","marko!","marko!?"]])"},
      {marko + ".values('name').as('n').concat('!').as('n').select(Pop.first, 'n')", R"(["marko"])"},
      {marko + ".values('name').as('n').concat('!').as('n').path()", R"([[{"id":)" + std::to_string(ids().marko) +
                                                                          R"(,"label":"person","properties":{}},"marko","marko!"]])"},
      // A filter leaves the value as it was: one entry keeps both labels.
      {marko + ".as('p').has('age').as('q').path().count(local)", "[1]"},
      {marko + ".as('p').has('age').as('q').select('p', 'q').by('name')", R"([{"p":"marko","q":"marko"}])"},
  });
}

TEST_P(PlainAnswers, MapsUnfoldInOrderAndEmptySideEffectsKeepTheirKind) {
  std::string marko = vertex(ids().marko);
  expectAll({
      {"g.inject(['k': 1, 'j': 2, 'i': 3]).unfold()", R"([{"k":1},{"j":2},{"i":3}])"},
      {marko + ".project('x', 'y').by('age').by('name').unfold().limit(1)", R"([{"x":29}])"},
      // A side effect no traverser reached: an empty map for the map
      // builders, an empty list for the list builders.
      {"g.V().hasLabel('nothing').groupCount('gc').cap('gc')", "[{}]"},
      {"g.V().hasLabel('nothing').group('gr').by('name').cap('gr')", "[{}]"},
      {"g.V().hasLabel('nothing').tree('tr').cap('tr')", "[{}]"},
      {"g.V().hasLabel('nothing').aggregate('ag').cap('ag')", "[[]]"},
      {"g.V().hasLabel('nothing').store('st').cap('st')", "[[]]"},
  });
}

INSTANTIATE_TEST_SUITE_P(BothLayouts, PlainAnswers, kBothLayouts, layoutName);

}  // namespace
}  // namespace ostrel::test
