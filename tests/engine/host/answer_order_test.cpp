// The order answers come in, asked through the C entry: what a nested
// traversal makes for one traverser goes on in the order it was made (an
// order() written inside local, flatMap, union, coalesce, optional, choose
// or a repeat body holds), inject hands its values on as written and still
// injects when nothing reached it, and the source steps hand elements on
// in the order they are stored (V(ids) in the order of the ids) under both
// executors.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/support/scripted_graph.h"

namespace ostrel {
namespace {

// Three readers and three books, added in this order. ada read dune (3
// stars), emma (5) and faust (1); bo read emma (4); cy knows ada and bo.
constexpr std::string_view kGraph =
    "g.addV('reader').property('name','ada').property('age',36).as('ada')"
    ".addV('reader').property('name','bo').property('age',25).as('bo')"
    ".addV('reader').property('name','cy').property('age',41).as('cy')"
    ".addV('book').property('name','dune').property('pages',412).as('dune')"
    ".addV('book').property('name','emma').property('pages',474).as('emma')"
    ".addV('book').property('name','faust').property('pages',158).as('faust')"
    ".addE('read').from('ada').to('dune').property('stars',3)"
    ".addE('read').from('ada').to('emma').property('stars',5)"
    ".addE('read').from('ada').to('faust').property('stars',1)"
    ".addE('read').from('bo').to('emma').property('stars',4)"
    ".addE('knows').from('cy').to('ada').addE('knows').from('cy').to('bo').count()";

class AnswerOrder : public test::ScriptedGraph {
 protected:
  AnswerOrder() : ScriptedGraph("shelf", kGraph) {}
  void TearDown() override {
    ::unsetenv("OSTRELDB_PLANNER_MODE");
    ScriptedGraph::TearDown();
  }
};

struct Case {
  std::string_view script;
  std::string_view answer;
};

// Each nested step hands on what its traversal made in that order: an
// order() inside it is the order that comes out.
TEST_F(AnswerOrder, NestedResultsKeepTheOrderTheyWereMadeIn) {
  constexpr Case kCases[] = {
      // local
      {"g.V().has('name','ada').local(outE().order().by('stars')).values('stars')", "[1,3,5]"},
      {"g.V().has('name','ada').local(outE().order().by('stars', desc)).values('stars')", "[5,3,1]"},
      {"g.V().hasLabel('reader').local(outE('read').order().by('stars', desc).limit(1)).values('stars')", "[5,4]"},
      // flatMap
      {"g.V().has('name','ada').flatMap(out().order().by('name', desc)).values('name')",
       R"(["faust","emma","dune"])"},
      {"g.V().has('name','ada').flatMap(out().order().by('pages')).values('pages')", "[158,412,474]"},
      // union: branch after branch, each branch's results in their order
      {"g.V().has('name','ada').union(values('name'), values('age'))", R"(["ada",36])"},
      {"g.V().has('name','ada').union(constant(1), constant(2), constant(3))", "[1,2,3]"},
      {"g.V().has('name','ada').union(out().order().by('name', desc).values('name'), constant('end'))",
       R"(["faust","emma","dune","end"])"},
      // coalesce and optional
      {"g.V().has('name','ada').coalesce(out('wrote'), out().order().by('name')).values('name')",
       R"(["dune","emma","faust"])"},
      {"g.V().has('name','ada').optional(out().order().by('name', desc)).values('name')",
       R"(["faust","emma","dune"])"},
      // choose, by condition and by option
      {"g.V().has('name','ada').choose(hasLabel('reader'), out().order().by('pages', desc), identity())"
       ".values('name')",
       R"(["emma","dune","faust"])"},
      {"g.V().has('name','ada').choose(label()).option('reader', out().order().by('name')).values('name')",
       R"(["dune","emma","faust"])"},
      // a repeat's body, and what emit hands out before the body goes on
      // (the order inside the body sorts each pass as a whole)
      {"g.V().has('name','cy').repeat(out().order().by('name', desc)).times(2).values('name')",
       R"(["faust","emma","emma","dune"])"},
      {"g.V().has('name','cy').repeat(out().order().by('name', desc)).emit().values('name')",
       R"(["bo","ada","faust","emma","emma","dune"])"},
      {"g.V().has('name','cy').repeat(local(out().order().by('name', desc))).times(2).values('name')",
       R"(["emma","faust","emma","dune"])"},
      // nested inside nested
      {"g.V().has('name','ada').local(union(out().order().by('name').values('name'), constant('z')))",
       R"(["dune","emma","faust","z"])"},
      // unfold and values(k1, k2) hand on in their own order
      {"g.inject([3, 1, 2]).unfold()", "[3,1,2]"},
      {"g.V().has('name','dune').values('pages', 'name')", R"([412,"dune"])"},
  };
  for (const Case& c : kCases) EXPECT_EQ(ask(std::string(c.script)), c.answer) << c.script;
}

// inject hands its values on as written, at the start and later, and a
// stream that brought nothing still gets them.
TEST_F(AnswerOrder, InjectKeepsItsOrderAndInjectsAfterNothing) {
  constexpr Case kCases[] = {
      {"g.inject(1, 2, 3)", "[1,2,3]"},
      {"g.inject(1, 2, 3).limit(1)", "[1]"},
      {"g.inject(1, 2, 3).tail(1)", "[3]"},
      {"g.inject(1, 2, 3).fold()", "[1,2,3]"},
      // the later value of a key is the one kept
      {"g.inject(['k':1], ['k':2]).fold([:], addAll)", R"({"k":2})"},
      // after a step, the values go first, as written
      {"g.V().has('name','ada').values('name').inject('x', 'y')", R"(["x","y","ada"])"},
      // after a stream that brought nothing
      {"g.V().values('colour').inject(1)", "[1]"},
      {"g.V().values('colour').inject(1, 2).fold()", "[1,2]"},
      {"g.V().hasLabel('nobody').inject('a').count()", "1"},
      {"g.V().values('colour').inject()", "[]"},
      {"g.V().values('colour').inject(7).is(7).count()", "1"},
  };
  for (const Case& c : kCases) EXPECT_EQ(ask(std::string(c.script)), c.answer) << c.script;
}

// Sources hand elements on in the order they are stored, V(ids) in the
// order of the ids, and the planner's executor answers as the
// interpreter does where it takes the shape.
TEST_F(AnswerOrder, SourcesAnswerInStoredOrderUnderBothExecutors) {
  // One id, out of its answer "[id]".
  auto idOf = [&](std::string_view name) {
    const std::string answer = ask("g.V().has('name','" + std::string(name) + "').id()");
    return answer.substr(1, answer.size() - 2);
  };
  const std::string byIds = "g.V(" + idOf("cy") + "," + idOf("ada") + ").values('name')";
  const Case kCases[] = {
      {"g.V().values('name')", R"(["ada","bo","cy","dune","emma","faust"])"},
      {"g.V().hasLabel('book').values('name')", R"(["dune","emma","faust"])"},
      {"g.V().limit(2).values('name')", R"(["ada","bo"])"},
      {"g.V().range(1, 3).values('name')", R"(["bo","cy"])"},
      {"g.V().has('name','cy').out().values('name')", R"(["ada","bo"])"},
      {"g.V().hasLabel('reader').out('read').values('name')", R"(["dune","emma","faust","emma"])"},
      {"g.V().hasLabel('reader').out('read').dedup().values('name')", R"(["dune","emma","faust"])"},
      {"g.V().order().by('name').limit(2).values('name')", R"(["ada","bo"])"},
      {"g.V().order().by('pages').limit(2).values('name')", R"(["faust","dune"])"},
      {byIds, R"(["cy","ada"])"},
  };
  for (const char* mode : {"old", "planner"}) {
    ::setenv("OSTRELDB_PLANNER_MODE", mode, 1);
    for (const Case& c : kCases) EXPECT_EQ(ask(std::string(c.script)), c.answer) << mode << ": " << c.script;
  }
  ::unsetenv("OSTRELDB_PLANNER_MODE");
  // Shapes only the interpreter takes, in the same order.
  constexpr Case kInterpreted[] = {
      {"g.V().hasLabel('book').values('name').fold()", R"(["dune","emma","faust"])"},
      {"g.V().has('age', gt(30)).values('name')", R"(["ada","cy"])"},
      {"g.V().order().by('name', desc).limit(2).values('name')", R"(["faust","emma"])"},
      {"g.E().values('stars')", "[3,5,1,4]"},
      {"g.V().has('name','ada').outE().values('stars')", "[3,5,1]"},
      {"g.V().has('name','ada').out().path().by('name')",
       R"([["ada","dune"],["ada","emma"],["ada","faust"]])"},
  };
  for (const Case& c : kInterpreted) EXPECT_EQ(ask(std::string(c.script)), c.answer) << c.script;
}

}  // namespace
}  // namespace ostrel
