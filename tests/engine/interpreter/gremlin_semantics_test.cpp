// Gremlin forms users write every day, over the modern graph in both
// layouts: by modulators on the steps that take them, paths as results,
// local scope, named side effects, select on maps and tokens, repeat and
// emit, T tokens, traversal keys, infix and/or, order with tail and range,
// choose options, barriers in branches, mid-traversal inject, where
// patterns, negative numbers and the smaller forms.
//
// Answers are compared as multisets (the members of the top-level array
// sorted) unless a case keeps its order. Where the planner takes a shape,
// the projection executor must give the legacy executor's answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory_resource>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/query/execute_query.h"
#include "engine/query/gremlin_parser.h"
#include "engine/query/value_json.h"
#include "engine/storage/service.h"
#include "tests/support/gremlin_runner.h"
#include "tests/support/modern_graph.h"

namespace ostrel::test {
namespace {

// Checks everyday Gremlin scripts twice over: against a written answer, and between the two
// executors. A Case goes through expectAll, which runs the script, compares the answer with its
// JSON, then executes it again under the planner and, if the planner takes the shape, under the
// legacy executor. Such a script may therefore run three times on one graph and must not write.
// Tests that write call run() directly instead, and their lines depend on the ones before. Every
// test runs once for each storage layout.
struct Case {
  std::string script;
  std::string json;
  // Set where the order of the top-level members is itself under test. The order inside a nested
  // list is compared in either case.
  bool ordered = false;
};

// The members of a top-level JSON array sorted; anything else unchanged.
std::string multiset(const std::string& json) {
  // The last argument turns exceptions off: text that is not JSON gives a discarded value, and the
  // next line hands it back as it came. The "ERROR:..." strings from execute() take this way, so
  // they can still be compared.
  auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return json;
  std::vector<std::string> members;
  // dump() writes an object's keys sorted, so two maps with the same entries in another order
  // become equal text. Only the outer array is sorted afterwards: [[1,2]] and [[2,1]] stay
  // different.
  for (const auto& member : parsed) members.push_back(member.dump());
  std::sort(members.begin(), members.end());
  std::string joined = "[";
  for (std::size_t index = 0; index < members.size(); ++index) joined += (index ? "," : "") + members[index];
  return joined + "]";
}

class GremlinSemantics : public ModernGraphTest {
 protected:
  // Runs against the fixture's graph, so what one script writes the next script in the same test
  // sees.
  std::string run(const std::string& script) { return GremlinRunner::runOn(graph(), script); }

  // The executor's JSON answer under `mode`, or "ERROR:<name>".
  std::string execute(const std::string& script, PlannerMode mode) {
    // Bytecode and answer both draw on this arena. Being declared first, it is destroyed last, and
    // the JSON is built as a string of its own before that.
    std::pmr::monotonic_buffer_resource arena;
    auto bytecode = parseTraversal(script, &arena);
    if (!bytecode) return "ERROR:parse";
    QueryConfig config;
    config.service = &service();
    config.allocator = &arena;
    // The mode is the only setting that differs between the two executions expectAll compares.
    config.plannerMode = mode;
    auto answer = executeQuery(config, *bytecode, &arena);
    if (!answer) return "ERROR:" + std::string(errorName(answer.error()));
    std::string json;
    // An answer that cannot be written as JSON becomes a fixed word, so it shows up as a mismatch
    // with a real answer.
    if (!writeValueJson(*answer, json)) return "unwritable";
    return json;
  }

  void expectAll(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      // The failure messages carry the script, as one loop serves many cases and a failed
      // expectation does not stop it.
      std::string answer = run(c.script);
      if (c.ordered) {
        EXPECT_EQ(answer, c.json) << c.script;
      } else {
        EXPECT_EQ(multiset(answer), multiset(c.json)) << c.script << "\n  answered " << answer;
      }
      std::string planned = execute(c.script, PlannerMode::forcePlanner);
      // Under forcePlanner a shape the planner does not take comes back as this error. There is
      // nothing to compare then. Any other error goes on to the comparison and must be matched by
      // the legacy executor.
      if (planned.starts_with("ERROR:PlannerOperatorUnsupported")) continue;
      std::string legacy = execute(c.script, PlannerMode::legacy);
      // Both answers are compared as multisets even for an ordered case; the order was checked
      // above on the answer from run().
      EXPECT_EQ(multiset(planned), multiset(legacy)) << "planner and legacy differ: " << c.script;
    }
  }

  std::string id(VertexId vertex) const { return std::to_string(vertex); }
};

// Several by() modulators are handed out in turn, and a single one serves all the labels:
// select('a','b').by('name').by('age') pairs marko's name with an age, while by('name') alone
// gives two names.
TEST_P(GremlinSemantics, ByModulatorsAreHonoured) {
  // The sums follow from marko's 29, vadas's 27 and josh's 32: 'a + b' gives 56 and 61, '_ - a'
  // gives -2 and 3. A modulator that finds nothing drops the traverser, as with lop, which has no
  // age. by(label) makes person, software, person a cyclic path, though its vertices differ.
  expectAll({
      {"g.V().has('name','marko').as('a').out('knows').as('b').select('a','b').by('name')",
       R"([{"a":"marko","b":"vadas"},{"a":"marko","b":"josh"}])"},
      {"g.V().has('name','marko').as('a').out('knows').as('b').select('a','b').by('name').by('age')",
       R"([{"a":"marko","b":27},{"a":"marko","b":32}])"},
      {"g.V().has('name','marko').as('a').out('knows').select('a').by('name')", R"(["marko","marko"])"},
      {"g.V().has('name','marko').as('a').out('knows').where(gt('a')).by('age').values('name')", R"(["josh"])"},
      {"g.V().has('name','marko').as('a').out('knows').as('b').where('a', lt('b')).by('age').values('name')",
       R"(["josh"])"},
      {"g.V().has('name','marko').as('a').out('knows').as('b').math('a + b').by('age')", "[56,61]"},
      {"g.V().has('name','marko').as('a').out('knows').math('_ - a').by('age')", "[-2,3]"},
      {"g.V().dedup().by(label).count()", "[2]"},
      {"g.V().hasLabel('person').aggregate('x').by('name').cap('x').unfold()",
       R"(["marko","vadas","josh","peter"])"},
      {"g.V().hasLabel('person').store('x').by('age').cap('x').unfold()", "[29,27,32,35]"},
      {"g.V().has('name','marko').out('created').path().by('name')", R"([["marko","lop"]])"},
      {"g.V().has('name','marko').out('created').in('created').simplePath().values('name')",
       R"(["josh","peter"])"},
      {"g.V().has('name','marko').out('created').in('created').simplePath().by(label).values('name')", "[]"},
      {"g.V().has('name','marko').out('created').in('created').cyclicPath().by(label).values('name')",
       R"(["marko","josh","peter"])"},
      {"g.V().has('name','marko').format('%{_} is %{_}').by('name').by('age')", R"(["marko is 29"])"},
      {"g.V().has('name','marko').format('%{name} knows %{_}').by(__.out('knows').count())",
       R"(["marko knows 2"])"},
      {"g.V().has('name','lop').format('%{_} is %{_}').by('name').by('age')", "[]"},
      {"g.V().has('name','marko').as('a').out('knows').as('b').select('a','b').by('name').by(__.in('knows').count())",
       R"([{"a":"marko","b":1},{"a":"marko","b":1}])"},
      {"g.V().has('name','marko').as('a').out('knows').select('a').by('nothing')", "[]"},
  });
}

// A path is answered as a list, so the steps that work on lists accept it directly.
TEST_P(GremlinSemantics, PathsAreListsOfTheirObjects) {
  std::string lop = R"({"id":)" + id(ids().lop) + R"(,"label":"software","properties":{}})";
  std::string answer = run("g.V().has('name','marko').out('created').path()");
  EXPECT_EQ(answer.find("unsupported"), std::string::npos) << answer;
  // Only the start is compared: an outer array, the path's own array, then marko as the first
  // object.
  EXPECT_TRUE(answer.starts_with(R"([[{"id":)" + id(ids().marko))) << answer;
  // The path from marko to lop has two members, which is what count(local), limit(local, 1) and
  // index() work on here. index() pairs each member with its position, counted from 0.
  expectAll({
      {"g.V().has('name','marko').out().path().by('name')", R"([["marko","lop"],["marko","vadas"],["marko","josh"]])"},
      {"g.V().has('name','marko').out('created').path().count(local)", "[2]"},
      {"g.V().has('name','marko').out('created').path().by('name').unfold()", R"(["marko","lop"])"},
      {"g.V().has('name','marko').out('created').path().by('name').index()", R"([[["marko",0],["lop",1]]])"},
      {"g.V().has('name','marko').out('created').path().by('name').conjoin('-')", R"(["marko-lop"])"},
      {"g.V().has('name','marko').out('created').path().by('name').combine(['x'])", R"([["marko","lop","x"]])"},
      {"g.V().has('name','marko').out('created').path().by('name').intersect(['lop'])", R"([["lop"]])"},
      {"g.V().has('name','marko').out('created').path().by('name').limit(local, 1)", R"([["marko"]])"},
  });
}

// Local scope treats each incoming list as the whole input and answers once for it, so
// limit(local, 1) yields a list of one, not the bare member.
TEST_P(GremlinSemantics, LocalScopeWorksOnEachCollection) {
  // Positions count from 0 and the high end is left out: range(local, 1, 3) of [3,1,2] gives
  // [1,2]. A high of -1 means no end, and a limit past the length keeps the whole list. max(local)
  // of an empty list yields nothing. A null member passes through trim(local), while a number is
  // an error. All four age counts are 1, so the descending sort leaves 29 in front.
  expectAll({
      {"g.inject([3,1,2]).sum(local)", "[6]"},
      {"g.inject([3,1,2]).mean(local)", "[2]"},
      {"g.inject([3,1,2]).max(local)", "[3]"},
      {"g.inject([3,1,2]).min(local)", "[1]"},
      {"g.inject(['b','c','a']).max(local)", R"(["c"])"},
      {"g.inject([]).max(local)", "[]"},
      {"g.inject([3,1,2]).limit(local, 1)", "[[3]]"},
      {"g.inject([3,1,2]).limit(local, 5)", "[[3,1,2]]"},
      {"g.inject([3,1,2]).range(local, 1, 3)", "[[1,2]]"},
      {"g.inject([3,1,2]).range(local, 1, -1)", "[[1,2]]"},
      {"g.inject([3,1,2]).skip(local, 2)", "[[2]]"},
      {"g.inject([3,1,2]).tail(local)", "[[2]]"},
      {"g.inject([3,1,2]).tail(local, 2)", "[[1,2]]"},
      {"g.inject([3,1,2]).order(local)", "[[1,2,3]]", true},
      {"g.inject([3,1,2]).order(local).by(desc)", "[[3,2,1]]", true},
      {"g.inject([3,1,2,1,3]).dedup(local)", "[[3,1,2]]"},
      {"g.inject(7).sum(local)", "[7]"},
      {"g.V().hasLabel('person').values('age').fold().sum(local)", "[123]"},
      {"g.V().hasLabel('person').values('age').fold().order(local).limit(local, 2)", "[[27,29]]"},
      {"g.V().hasLabel('person').fold().order(local).by('age', desc).unfold().values('name')",
       R"(["peter","josh","marko","vadas"])", true},
      {"g.V().values('age').groupCount().order(local).by(values, desc).limit(local, 1)", R"([{"29":1}])"},
      {"g.V().hasLabel('person').values('name').fold().limit(local, 2).count(local)", "[2]"},
      // String steps in local scope work on each member of a list.
      {"g.V().hasLabel('software').values('name').fold().toUpper(local).unfold()", R"(["LOP","RIPPLE"])"},
      {"g.inject([' a ', 'b ', null]).trim(local)", R"([["a","b",null]])"},
      {"g.inject([' a ', 'b ', 3]).trim(local)", R"(["ERROR:InvalidType"])"},
      {"g.inject(['ab', 'abc']).length(local)", "[[2,3]]"},
      {"g.inject(['abc', 'bcd']).substring(local, 1, 2)", R"([["b","c"]])"},
      {"g.inject(['a-b', 'c']).split(local, '-')", R"([[["a","b"],["c"]]])"},
      {"g.inject(['ab']).replace(local, 'a', 'x')", R"([["xb"]])"},
      {"g.inject('ab').toUpper(local)", R"(["AB"])"},
      // The global forms are unchanged.
      {"g.V().values('age').sum()", "[123]"},
      {"g.V().values('age').limit(2).count()", "[2]"},
  });
}

// A step that names a side effect hands its traversers on: after groupCount('a') four are still
// there, three at lop and one at ripple.
TEST_P(GremlinSemantics, NamedSideEffectsAreReadByCapAndSelect) {
  // A side effect belongs to the whole query, so counts written inside local() for each vertex add
  // up in one map. cap() with several names answers a map and leaves out a name nobody wrote, here
  // 'b'. The where(within('s')) case finds marko, josh and peter, who each point at a software
  // vertex.
  expectAll({
      {"g.V().out('created').groupCount('a').by('name').cap('a')", R"([{"lop":3,"ripple":1}])"},
      {"g.V().out('created').groupCount('a').by('name').count()", "[4]"},
      {"g.V().out('created').groupCount('a').by('name').select('a').limit(1)", R"([{"lop":3,"ripple":1}])"},
      {"g.V().hasLabel('person').group('a').by('age').by('name').cap('a').unfold().where(select(keys).is(29))"
       ".select(values)",
       R"([["marko"]])"},
      // Keys keep their kind: the text '29' names no number key.
      {"g.V().hasLabel('person').group('a').by('age').by('name').cap('a').select('29')", "[]"},
      {"g.V().group('a').by(label).by(count()).cap('a')", R"([{"person":4,"software":2}])"},
      {"g.V().group('a').by(label).by(values('name').fold()).cap('a').select('software')",
       R"([["lop","ripple"]])"},
      {"g.V().hasLabel('person').aggregate('x').by('name').select('x').limit(1).count(local)", "[4]"},
      {"g.V().hasLabel('person').store('x').cap('x').count(local)", "[4]"},
      // Side effects written and read inside nested traversals.
      {"g.V().local(__.out('created').groupCount('a').by('name')).cap('a')", R"([{"lop":3,"ripple":1}])"},
      {"g.V().sideEffect(__.hasLabel('software').aggregate('s')).cap('s').count(local)", "[2]"},
      {"g.V().hasLabel('software').aggregate('s').count().V().hasLabel('person')"
       ".where(__.out().where(within('s'))).count()",
       "[3]"},
      {"g.V().out('created').groupCount('a').by('name').cap('a', 'b')", R"([{"a":{"lop":3,"ripple":1}}])"},
  });
}

// select() of a name reads the current map if there is one, and otherwise the labelled steps
// behind the traverser.
TEST_P(GremlinSemantics, SelectReadsMapsTokensAndPops) {
  // With the label 'a' given twice, first answers marko, last the friend and all a list of both,
  // hence two members for each of two traversers. mixed gives the bare object when the label was
  // set only once. valueMap() holds lists, so its name comes out as ["marko"], while project()
  // with by('age') gives the plain 29.
  expectAll({
      {"g.V().has('name','marko').valueMap().select('name')", R"([["marko"]])"},
      {"g.V().has('name','marko').valueMap().select('name','age')", R"([{"name":["marko"],"age":[29]}])"},
      {"g.V().has('name','marko').project('n','a').by('name').by('age').select('a')", "[29]"},
      {"g.V().values('age').groupCount().select(keys).unfold()", "[29,27,32,35]"},
      {"g.V().values('age').groupCount().select(values).unfold()", "[1,1,1,1]"},
      {"g.V().values('age').groupCount().select(Column.keys).count(local)", "[4]"},
      {"g.V().has('name','marko').as('a').out('knows').as('a').select(first, 'a').values('name')",
       R"(["marko","marko"])"},
      {"g.V().has('name','marko').as('a').out('knows').as('a').select(last, 'a').values('name')",
       R"(["vadas","josh"])"},
      {"g.V().has('name','marko').as('a').out('knows').as('a').select(all, 'a').count(local)", "[2,2]"},
      {"g.V().has('name','marko').as('a').out('knows').as('a').select(Pop.all, 'a').unfold().values('name')",
       R"(["marko","vadas","marko","josh"])"},
      {"g.V().has('name','marko').as('a').out('knows').select(mixed, 'a').values('name')", R"(["marko","marko"])"},
      {"g.V().has('name','marko').as('a').select('a').values('name')", R"(["marko"])"},
  });
}

// An emit() after repeat() hands on the result of each pass; placed before, it hands on the
// starting vertex too.
TEST_P(GremlinSemantics, RepeatEmitsAfterEachPass) {
  // A traverser that is emitted and finishes in the same pass comes out once, so josh gives ripple
  // and lop, not four names. Finished traversers leave without the emit test: with
  // emit(hasLabel('person')) the first pass gives vadas and josh, yet ripple and lop still follow.
  // In the nested case, marko's out() reaches lop, vadas and josh, and the inner in() returns
  // marko three times, josh and peter.
  expectAll({
      {"g.V().has('name','josh').repeat(out()).times(1).emit().values('name')", R"(["ripple","lop"])"},
      {"g.V().has('name','josh').emit().repeat(out()).times(1).values('name')", R"(["josh","ripple","lop"])"},
      {"g.V().has('name','marko').repeat(out()).times(2).emit().values('name')",
       R"(["lop","vadas","josh","ripple","lop"])"},
      {"g.V().has('name','marko').repeat(out()).until(__.outE().count().is(0)).emit().values('name')",
       R"(["lop","vadas","josh","ripple","lop"])"},
      {"g.V().has('name','marko').repeat(out()).times(2).emit(has('lang')).values('name')",
       R"(["lop","ripple","lop"])"},
      {"g.V().has('name','marko').repeat(out()).times(2).emit(__.hasLabel('person')).values('name')",
       R"(["vadas","josh","ripple","lop"])"},
      {"g.V().has('name','marko').repeat(__.out().repeat(__.in()).times(1)).times(1).values('name')",
       R"(["marko","marko","josh","peter","marko"])"},
      {"g.V().has('name','marko').repeat(__.out('knows').repeat(__.out('created')).times(1)).times(1)"
       ".values('name')",
       R"(["ripple","lop"])"},
      // The inner repeat's counter does not outlive it: loops() in the outer
      // until reads the outer counter.
      {"g.V().has('name','marko').repeat(__.out('knows').repeat(__.both('created')).times(2))"
       ".until(__.loops().is(1)).values('name')",
       R"(["josh","marko","josh","peter"])"},
  });
}

// T.label and the bare label token mean the same in has(). On property objects hasKey(),
// hasValue(), T.key and T.value test the property itself, not the vertex that owns it.
TEST_P(GremlinSemantics, TokensAndPropertyObjectsInFilters) {
  expectAll({
      {"g.V().has(T.label, 'person').count()", "[4]"},
      {"g.V().has(T.label, within('software', 'x')).values('name')", R"(["lop","ripple"])"},
      {"g.V().has(label, 'software').count()", "[2]"},
      {"g.V().has(T.id, " + id(ids().josh) + ").values('name')", R"(["josh"])"},
      {"g.V().has(T.id, within(" + id(ids().josh) + ", " + id(ids().lop) + ")).count()", "[2]"},
      {"g.V().properties().hasKey('age').value()", "[29,27,32,35]"},
      {"g.V().properties().hasKey('age').hasValue(gt(30)).value()", "[32,35]"},
      {"g.V().properties().hasValue('lop').key()", R"(["name"])"},
      {"g.V().properties().has(T.key, 'lang').value()", R"(["java","java"])"},
      {"g.V().properties().has(T.value, 27).key()", R"(["age"])"},
  });
}

// Right after V(), has(T.label / T.id, predicate) filters by the vertex's
// label and id, as it does further down a traversal, not by a property of
// that name.
TEST_P(GremlinSemantics, TokenPredicatesAfterTheSourceTestLabelAndId) {
  // The ids are read from the fixture and spliced in, because the graph decides them when it is
  // built.
  const std::string josh = id(ids().josh), lop = id(ids().lop);
  // The filters must give the same answer before and after has('age', ...), since the step next to
  // V() can take another way. Of the six vertices neq(josh) leaves 5 and without(josh, lop) leaves
  // 4, and gte with lte of one id leaves that vertex alone. gt('r') compares text: "software"
  // sorts after it, "person" before.
  expectAll({
      {"g.V().has(T.label, neq('person')).values('name')", R"(["lop","ripple"])"},
      {"g.V().has(T.label, without('person', 'x')).values('name')", R"(["lop","ripple"])"},
      {"g.V().has(T.label, startingWith('soft')).count()", "[2]"},
      {"g.V().has(T.label, gt('r')).count()", "[2]"},
      {"g.V().has(T.label, neq('software')).has('age', gt(30)).values('name')", R"(["josh","peter"])"},
      {"g.V().has('age', gt(30)).has(T.label, neq('software')).values('name')", R"(["josh","peter"])"},
      {"g.V().has(T.label, neq('person')).count()", "[2]"},
      {"g.V().hasLabel('person').has(T.label, neq('person')).count()", "[0]"},
      {"g.V().has(T.id, neq(" + josh + ")).count()", "[5]"},
      {"g.V().has(T.id, without(" + josh + ", " + lop + ")).count()", "[4]"},
      {"g.V().has(T.id, gte(" + josh + ")).has(T.id, lte(" + josh + ")).values('name')", R"(["josh"])"},
      {"g.V().has(T.id, " + lop + ").values('name')", R"(["lop"])"},
      {"g.V().has(T.label, 'person').count()", "[4]"},
      {"g.V().has(T.label, within('software')).count()", "[2]"},
      {"g.V().out().has(T.label, neq('person')).dedup().values('name')", R"(["lop","ripple"])"},
  });
}

// The key traversal runs for each vertex on its own, while the value traversal sees the whole
// group, so by(count()) gives 4 and 2.
TEST_P(GremlinSemantics, GroupsKeyedByATraversal) {
  // By edges at either end marko, lop and josh have 3, while vadas, ripple and peter have 1.
  // Following out() instead gives marko 3, josh 2, peter 1 and the other three 0.
  expectAll({
      {"g.V().groupCount().by(bothE().count())", R"([{"3":3,"1":3}])"},
      {"g.V().groupCount().by(__.out().count())", R"([{"3":1,"0":3,"2":1,"1":1}])"},
      {"g.V().group().by(__.inE().count()).by('name').unfold().where(select(keys).is(3)).select(values)",
       R"([["lop"]])"},
      {"g.V().hasLabel('person').group().by(__.out('created').values('name')).by('name').select('lop').unfold()",
       R"(["josh","marko","peter"])"},
      {"g.V().group().by(label).by(values('name')).select('software').unfold()", R"(["lop","ripple"])"},
      {"g.V().group().by(label).by(count())", R"([{"person":4,"software":2}])"},
      {"g.V().group().by(label).by(label).select('person')", R"([["person","person","person","person"]])"},
  });
}

// An infix and() or or() splits the steps around it into operands, and the traverser that passes
// is the one that came in, not an operand's result.
TEST_P(GremlinSemantics, InfixAndOr) {
  std::string marko = R"({"id":)" + id(ids().marko) + R"(,"label":"person","properties":{}})";
  // The precedence case tells the two readings apart. As marko or (lop and java) it answers both
  // names; as (marko or lop) and java it would lose marko, who has no lang.
  expectAll({
      // The right side runs to the end of the traversal, as in and(a, b).
      {"g.V().has('name','marko').and().has('age',29)", "[" + marko + "]"},
      {"g.V().where(__.has('name','marko').and().has('age',29)).values('name')", R"(["marko"])"},
      {"g.V().where(__.has('name','marko').and().has('age',30)).values('name')", "[]"},
      {"g.V().where(__.has('name','marko').or().has('age',27)).values('name')", R"(["marko","vadas"])"},
      // and binds more tightly than or.
      {"g.V().where(__.has('name','marko').or().has('name','lop').and().has('lang','java')).values('name')",
       R"(["marko","lop"])"},
      {"g.V().where(__.has('name','marko').and().has('age',29).or().has('name','lop')).values('name')",
       R"(["marko","lop"])"},
      {"g.V().where(__.out('created').and().out('knows')).values('name')", R"(["marko"])"},
      {"g.V().where(__.out('knows').or().in('knows')).values('name')", R"(["marko","vadas","josh"])"},
  });
}

// The cases are marked ordered, because the multiset comparison would accept the right members in
// a wrong order.
TEST_P(GremlinSemantics, OrderThenTailOrRangeKeepsTheOrder) {
  // The sorted names are josh, lop, marko, peter, ripple, vadas: tail(2) gives the last two still
  // ascending, and range(1, 3) gives lop and marko. Lists compare member by member and a list that
  // is a prefix of another comes first, so [1] stands before [1,2]. Paths and maps can be sorted
  // as well.
  expectAll({
      {"g.V().values('name').order().tail(2)", R"(["ripple","vadas"])", true},
      {"g.V().values('name').order().tail(1)", R"(["vadas"])", true},
      {"g.V().values('name').order().range(1, 3)", R"(["lop","marko"])", true},
      {"g.V().values('name').order().by(desc).tail(3)", R"(["marko","lop","josh"])", true},
      {"g.V().order().by('name').tail(2).values('name')", R"(["ripple","vadas"])", true},
      {"g.inject([2,1],[1,3],[1,2],[1]).order()", "[[1],[1,2],[1,3],[2,1]]", true},
      {"g.inject([2,1],[1,3],[1,2]).order().by(desc)", "[[2,1],[1,3],[1,2]]", true},
      {"g.V().has('name','marko').out().path().by('name').order()",
       R"([["marko","josh"],["marko","lop"],["marko","vadas"]])", true},
      {"g.V().hasLabel('person').valueMap('name').order()",
       R"([{"name":["josh"]},{"name":["marko"]},{"name":["peter"]},{"name":["vadas"]}])", true},
  });
}

// choose() takes one option per traverser, the first that matches in written order; branch() takes
// all that match.
TEST_P(GremlinSemantics, ChooseTakesTheFirstMatchingOption) {
  // Ages 29 and 27 satisfy both lt(30) and gt(20), yet only 'young' comes out. In the branch()
  // case marko matches his own option and any, so he yields 29 and an x, and four people give five
  // results. option(none, ...) serves those no other option took.
  expectAll({
      {"g.V().hasLabel('person').choose(values('age')).option(29, constant('a')).option(29, constant('b'))"
       ".option(none, constant('c'))",
       R"(["a","c","c","c"])"},
      {"g.V().choose(T.label).option('person', values('name')).option('software', constant('sw'))",
       R"(["marko","vadas","josh","peter","sw","sw"])"},
      {"g.V().choose(label).option('software', values('lang')).option(none, constant('p'))",
       R"(["p","p","p","p","java","java"])"},
      // vadas and peter, whom no option takes, go on unchanged.
      {"g.V().hasLabel('person').choose(values('name')).option('marko', values('age')).option('josh', constant(1))"
       ".union(__.hasLabel('person').values('name'), __.not(__.hasLabel('person')))",
       R"(["vadas","peter",29,1])"},
      {"g.V().hasLabel('person').choose(values('age')).option(lt(30), constant('young')).option(gt(20), constant('adult'))",
       R"(["young","young","adult","adult"])"},
      {"g.V().hasLabel('person').branch(values('name')).option('marko', values('age')).option(any, constant('x'))",
       R"([29,"x","x","x","x"])"},
  });
}

// A barrier inside a branch gathers all the traversers sent into that branch, not one at a time:
// out().count() answers 6 once instead of a count for each vertex.
TEST_P(GremlinSemantics, BarriersInUnionBranchesSeeEveryTraverser) {
  // In choose() the barrier sees just the traversers routed to it: two people are over 30, so
  // count() gives 2, and the other two each give 'young'. Without a third argument those who fail
  // the test go on unchanged, which keeps the last count at 4.
  expectAll({
      {"g.V().union(out().count(), in().count())", "[6,6]"},
      {"g.V().union(__.out().count(), __.in().count())", "[6,6]"},
      {"g.V().hasLabel('person').union(__.values('age').sum(), __.values('name').order().limit(1))",
       R"([123,"josh"])"},
      {"g.V().hasLabel('person').union(__.values('age').fold(), __.count()).count()", "[2]"},
      {"g.V().union(__.out('knows'), __.in('knows')).values('name')", R"(["vadas","josh","marko","marko"])"},
      {"g.V().has('name','marko').union(__.out().count(), __.constant('m'))", R"([3,"m"])"},
      {"g.V().union(__.out().values('name').groupCount()).select('lop')", "[3]"},
      {"g.V().hasLabel('person').choose(__.values('age').is(gt(30)), __.count(), __.constant('young'))",
       R"([2,"young","young"])"},
      {"g.V().choose(label).option('person', __.count()).option('software', __.values('name').order().limit(1))",
       R"([4,"lop"])"},
      {"g.V().hasLabel('person').choose(__.values('age').is(gt(30)), __.values('name')).count()", "[4]"},
  });
}

// inject() adds its values once to what already flows, so four ages and two injected numbers count
// 6. Where in the stream they enter is not compared here.
TEST_P(GremlinSemantics, MidTraversalInjectAddsToTheStream) {
  expectAll({
      {"g.V().values('age').inject(1000)", "[1000,29,27,32,35]"},
      {"g.V().values('age').inject(1, 2).count()", "[6]"},
      {"g.inject(1, 2).inject(3)", "[1,2,3]"},
      {"g.inject(5)", "[5]"},
      {"g.V().has('name','marko').values('name').inject('x').fold().count(local)", "[2]"},
  });
}

// Inside where(), a leading as('a') starts from the object labelled a, and a closing as('b')
// requires the walk to end at the object labelled b. josh knows nobody, so his pattern case is
// empty.
TEST_P(GremlinSemantics, WherePatternsAndSideEffectPredicates) {
  // count() between aggregate() and V() leaves a single traverser, so x is complete and V() starts
  // only once. within('x') then reads the side effect by name: of the people's out() neighbours,
  // lop stays three times and ripple once, while vadas and josh fall out.
  expectAll({
      {"g.V().as('a').out('created').where(__.as('a').values('name').is('josh')).values('name')",
       R"(["ripple","lop"])"},
      {"g.V().has('name','marko').as('a').out('knows').as('b').where(__.as('a').out('knows').as('b'))"
       ".values('name')",
       R"(["vadas","josh"])"},
      {"g.V().as('a').out('created').as('b').where(__.as('b').in('created').has('name','peter'))"
       ".select('a').values('name')",
       R"(["marko","josh","peter"])"},
      {"g.V().has('name','josh').as('a').out('created').in('created').as('b')"
       ".where(__.as('a').out('knows').as('b')).values('name')",
       "[]"},
      {"g.V().hasLabel('software').aggregate('x').count().V().hasLabel('person').out().where(within('x'))"
       ".values('name')",
       R"(["lop","lop","ripple","lop"])"},
      {"g.V().has('name','marko').aggregate('x').out('knows').out().where(without('x')).values('name')",
       R"(["ripple","lop"])"},
      {"g.V().hasLabel('person').values('age').aggregate('x').count().V().values('age').where(within('x')).count()",
       "[4]"},
  });
}

// A minus sign belongs to the literal and must stand directly before its digits. An id of -1 is no
// error and matches no vertex.
TEST_P(GremlinSemantics, NegativeNumberLiterals) {
  expectAll({
      {"g.inject(-1)", "[-1]"},
      {"g.inject(-1).is(-1)", "[-1]"},
      {"g.inject(-2.5, 3).is(lt(-1))", "[-2.5]"},
      {"g.inject([a: -0.5])", R"([{"a":-0.5}])"},
      {"g.inject([-1, -2]).sum(local)", "[-3]"},
      {"g.V().values('age').is(gt(-100)).count()", "[4]"},
      {"g.V(-1).count()", "[0]"},
      {"g.inject(-2147483648)", "[-2147483648]"},
  });
  // There is no arithmetic in arguments: neither a subtraction nor a minus followed by a space
  // parses. The errors are compared as exact text.
  EXPECT_EQ(run("g.inject(5-3)"), R"(["ERROR:UnexpectedCharacter"])");
  EXPECT_EQ(run("g.inject(- 3)"), R"(["ERROR:UnexpectedCharacter"])");
}

// Forms that need no graph walk of their own, each with the case that tells it from its neighbour.
TEST_P(GremlinSemantics, SmallerForms) {
  // fold(0, sum) starts from its seed, so an empty input answers 0. none(gt(40)) passes a list
  // when no member matches: with ages up to 35 the whole list goes on, while gt(30) is met by 32
  // and 35 and drops it. A label set inside local() can be selected outside it. Properties are
  // told apart by their owner, so two lang values of "java" survive dedup().
  expectAll({
      {"g.V().values('age').fold(0, sum)", "[123]"},
      {"g.V().has('name', 'nobody').values('age').fold(0, sum)", "[0]"},
      {"g.inject([1], [2, 3]).fold([], addAll).unfold()", "[1,2,3]"},
      {"g.V().has('name','marko').elementMap('name')",
       R"([{"t.id":)" + id(ids().marko) + R"(,"t.label":"person","name":"marko"}])"},
      {"g.V().hasLabel('person').values('age').fold().none(gt(40)).count(local)", "[4]"},
      {"g.V().hasLabel('person').values('age').fold().none(gt(30))", "[]"},
      {"g.V().has('name', gt('p')).values('name')", R"(["peter","ripple","vadas"])"},
      {"g.V().values('name').is(lt('l'))", R"(["josh"])"},
      {"g.V().values('name').where(gte('r'))", R"(["ripple","vadas"])"},
      {"g.V().values('name').max()", R"(["vadas"])"},
      {"g.V().values('name').min()", R"(["josh"])"},
      {"g.V().values('age').max()", "[35]"},
      {"g.V().has('name','marko').local(__.out('knows').as('x')).select('x').values('name')",
       R"(["vadas","josh"])"},
      {"g.V().has('name','marko').local(__.out('created')).path().count(local)", "[2]"},
      {"g.V().has('name','marko').local(__.out().count())", "[3]"},
      // Two software vertices' lang properties are two properties.
      {"g.V().properties('lang').dedup().count()", "[2]"},
      {"g.V().properties('age').dedup().count()", "[4]"},
  });
}

// These lines call run() directly: each script must write exactly once, and the later counts rely
// on the earlier writes.
TEST_P(GremlinSemantics, WritesTakeTraversalValues) {
  EXPECT_EQ(run("g.addV(constant('robot')).label()"), R"(["robot"])");
  EXPECT_EQ(run("g.V().hasLabel('robot').count()"), "[1]");
  EXPECT_EQ(run("g.V().has('name','marko').property('nick', __.values('name')).values('nick')"), R"(["marko"])");
  // A value traversal that yields nothing has no value to write.
  EXPECT_EQ(run("g.V().has('name','marko').property('none', __.out('nothing')).values('none')"),
            R"(["ERROR:TraversalYieldedNothing"])");
  // The failed property() above left nothing behind under its key.
  EXPECT_EQ(run("g.V().has('name','marko').values('none')"), "[]");
  EXPECT_EQ(run("g.V().has('name','marko').addE(constant('likes')).to(__.V().has('name','lop')).label()"),
            R"(["likes"])");
  // Reading the edge back shows that both its label and its target came from their traversals.
  EXPECT_EQ(run("g.V().has('name','marko').out('likes').values('name')"), R"(["lop"])");
  // mergeV with an empty match map matches every vertex; nothing is created.
  EXPECT_EQ(run("g.mergeV([:]).count()"), "[7]");
  // Seven is the six vertices of the modern graph and the robot added above, so mergeV created
  // none.
  EXPECT_EQ(run("g.V().count()"), "[7]");
}

// properties('k').drop() removes the key from its vertex or edge and
// leaves the rest; the cases run in order, each seeing the ones before.
TEST_P(GremlinSemantics, DroppingAPropertyRemovesIt) {
  // The edge is addressed by its id, so that the first weight dropped is this one and no other.
  const std::string knowsJosh = "g.E(" + std::to_string(ids().markoKnowsJosh) + ")";
  // Layout A keeps a weight in every edge record: dropping it zeroes it,
  // which no listing shows but a read of the key still answers.
  const bool recordWeight = GetParam() == StorageFormat::layoutA;
  // The weights count down as the cases run. Six edges lose one to the first drop, leaving 5, and
  // josh's two created edges lose theirs, leaving 3 with 0.5, 0.4 and 0.2, which sum to 1.1. vadas
  // keeps his 27 because the invalid property() fails the script and undoes its drop. Dropping all
  // properties at the end leaves the 6 vertices and 6 edges in place.
  const std::vector<Case> cases = {
      {"g.V().has('name','marko').properties('age').drop()", "[]"},
      {"g.V().has('name','marko').values('age')", "[]"},
      {"g.V().has('name','marko').values('name')", R"(["marko"])"},
      {"g.V().has('age', 29).count()", "[0]"},
      {"g.V().values('age').order().fold()", "[[27,32,35]]"},
      // An absent key drops nothing and is no error.
      {"g.V().has('name','marko').properties('age', 'nothing').drop()", "[]"},
      {knowsJosh + ".properties('weight').drop()", "[]"},
      {knowsJosh + ".values('weight')", recordWeight ? "[0]" : "[]"},
      {knowsJosh + ".properties().count()", "[0]"},
      {"g.E().properties('weight').count()", "[5]"},
      {"g.V().has('name','josh').outE('created').properties().drop()", "[]"},
      {"g.E().properties('weight').count()", "[3]"},
      {"g.E().values('weight').sum()", "[1.1]"},
      // A failing script writes nothing, its property drops included.
      {"g.V().has('name','vadas').sideEffect(__.properties('age').drop()).property('k', null)",
       R"(["ERROR:InvalidType"])"},
      {"g.V().has('name','vadas').values('age')", "[27]"},
      {"g.V().properties().drop()", "[]"},
      {"g.V().properties().count()", "[0]"},
      {"g.V().count()", "[6]"},
      {"g.E().count()", "[6]"},
  };
  // Each script runs once and in the listed order, as a repeated run would meet a graph already
  // changed by its own drop.
  for (const Case& c : cases) EXPECT_EQ(run(c.script), c.json) << c.script;
}

// An edge's element map holds its stored properties; only layout A keeps a
// weight and a timestamp in the edge record, and shows them too.
TEST_P(GremlinSemantics, EdgeElementMapsHoldWhatTheEdgeStores) {
  // marko has one created edge, so the answer is a single list of keys and their order is compared
  // exactly.
  const std::string keys = run("g.V().has('name','marko').outE('created').elementMap().select(keys)");
  const std::string expected = GetParam() == StorageFormat::layoutA
                                   ? R"([["t.id","t.label","IN","OUT","weight","timestamp"]])"
                                   : R"([["t.id","t.label","IN","OUT","weight"]])";
  EXPECT_EQ(keys, expected);
}

// Runs each test above once for every layout in kBothLayouts, with layoutName naming the runs. A
// test added with TEST_P is covered without further registration, and its expected answers must
// hold in both layouts or branch on GetParam().
INSTANTIATE_TEST_SUITE_P(BothLayouts, GremlinSemantics, kBothLayouts, layoutName);

}  // namespace
}  // namespace ostrel::test
