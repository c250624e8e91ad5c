// Searches asked through the C entry: a repeat of hops and simplePath()
// until a name or a bound, the has() after it, a limit, and the paths that
// come out. The engine walks such a loop over vertex ids in a query that
// only reads; every answer is also asked ways that walk cannot take (an
// identity() in the loop's body, and the query with a step that may write,
// which runs it in a writing transaction), and all must give the answer
// written here. The graph
// has several ways of one length to a goal, ways that come back on
// themselves, two edges between one pair, a place five hops out and one
// that nothing reaches; each search is asked with and without an index on
// "name".

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "engine/host/include/ostreldb.h"
#include "tests/support/scripted_graph.h"

namespace ostrel {
namespace {

// Places (label 'place') s, a, b, c, d, e, t, f, g, h, i, far, lost and a
// shed also named t. Roads: s->a, s->b, s->c, a->d twice, b->d, c->e,
// e->c, d->t, e->t, d->s, t->a, s->f->g->h->i->far, b->shed; one rail c->t.
constexpr std::string_view kGraph =
    "g.addV('place').property('name','s').as('s').addV('place').property('name','a').as('a')"
    ".addV('place').property('name','b').as('b').addV('place').property('name','c').as('c')"
    ".addV('place').property('name','d').as('d').addV('place').property('name','e').as('e')"
    ".addV('place').property('name','t').as('t').addV('place').property('name','f').as('f')"
    ".addV('place').property('name','g').as('g').addV('place').property('name','h').as('h')"
    ".addV('place').property('name','i').as('i').addV('place').property('name','far').as('far')"
    ".addV('place').property('name','lost').as('lost').addV('shed').property('name','t').as('u')"
    ".addE('road').from('s').to('a').addE('road').from('s').to('b').addE('road').from('s').to('c')"
    ".addE('road').from('a').to('d').addE('road').from('a').to('d').addE('road').from('b').to('d')"
    ".addE('road').from('c').to('e').addE('road').from('e').to('c').addE('road').from('d').to('t')"
    ".addE('road').from('e').to('t').addE('road').from('d').to('s').addE('road').from('t').to('a')"
    ".addE('road').from('s').to('f').addE('road').from('f').to('g').addE('road').from('g').to('h')"
    ".addE('road').from('h').to('i').addE('road').from('i').to('far').addE('road').from('b').to('u')"
    ".addE('rail').from('c').to('t').count()";

// A step that makes a query a writing one, and writes nothing.
constexpr std::string_view kMayWrite = ".sideEffect(hasLabel('nowhere').property('seen', 1))";

class SearchAnswers : public test::ScriptedGraph {
 protected:
  SearchAnswers() : ScriptedGraph("roads", kGraph) {}

  void indexNames() {
    char* answer = ostreldb_admin_command(
        engine_,
        R"({"add_index":{"db_name":"roads","element_type":"vertex","label":"place","property_key":"name",)"
        R"("allow_backfill":true}})");
    ASSERT_NE(answer, nullptr) << ostreldb_last_error();
    EXPECT_NE(std::string_view(answer).find("\"ok\""), std::string_view::npos) << answer;
    ostreldb_free(answer);
  }

  // `script` with a step that could write (on no vertex) before its loop:
  // asked in a writing transaction.
  static std::string writing(std::string script) {
    const std::size_t loop = std::min(script.find(".repeat("), script.find(".until("));
    script.insert(loop, kMayWrite);
    return script;
  }

  // `steps` with each BODY as a body the walk takes and as one it does not
  // (an identity() in it), and in a writing transaction.
  void expectAnswer(std::string_view steps, std::string_view answer) {
    auto with = [&](std::string_view body) {
      std::string script(steps);
      for (std::size_t at; (at = script.find("BODY")) != std::string::npos;) script.replace(at, 4, body);
      return script;
    };
    const std::string walked = with("out('road').simplePath()");
    const std::string general = with("out('road').identity().simplePath()");
    EXPECT_EQ(ask(walked), answer) << walked;
    EXPECT_EQ(ask(general), answer) << general;
    EXPECT_EQ(ask(writing(walked), false), answer) << writing(walked);
  }

  void expectSearches();

};

struct Case {
  std::string_view steps;  // BODY: the repeat's body, written in twice
  std::string_view answer;
};

// The loop hands on what leaves in the order a depth-first walk meets it,
// each vertex's neighbours in the order the hop hands them on: from s,
// a's way, then b's, c's and f's.
constexpr Case kSearches[] = {
    // The first way to a name, with several of one length and a cycle c<->e.
    {"S.repeat(BODY).until(has('name','t').or().loops().is(4)).has('name','t').limit(1).path().by('name')",
     R"([["s","a","d","t"]])"},
    {"S.repeat(BODY).until(has('name','t').or().loops().is(4)).has('name','t').limit(1).path().count(local)", "[4]"},
    {"S.repeat(BODY).until(has('name','t').or().loops().is(4)).has('name','t').limit(2).path().by('name')",
     R"([["s","a","d","t"],["s","a","d","t"]])"},
    // Every way: the two roads a->d give two equal paths.
    {"S.repeat(BODY).until(has('name','t').or().loops().is(4)).has('name','t').path().by('name').fold()",
     R"([["s","a","d","t"],["s","a","d","t"],["s","b","d","t"],["s","b","t"],["s","c","e","t"]])"},
    {"S.repeat(BODY).until(has('name','t').or().loops().is(4)).path().by('name').fold()",
     R"([["s","a","d","t"],["s","a","d","t"],["s","b","d","t"],["s","b","t"],["s","c","e","t"],["s","f","g","h","i"]])"},
    {"S.repeat(BODY).until(has('name','d').or().loops().is(4)).has('name','d').limit(1).path().by('name')",
     R"([["s","a","d"]])"},
    {"S.repeat(BODY).until(has('name','i').or().loops().is(4)).has('name','i').limit(1).path().count(local)", "[5]"},
    // Five hops out, and nowhere: nothing within four hops.
    {"S.repeat(BODY).until(has('name','far').or().loops().is(4)).has('name','far').limit(1).path().count(local)", "[]"},
    {"S.repeat(BODY).until(has('name','lost').or().loops().is(4)).has('name','lost').limit(2).path().by('name')", "[]"},
    {"S.repeat(BODY).until(has('name','lost').or().loops().is(4)).path().by('name').fold()",
     R"([["s","b","d","t","a"],["s","c","e","t","a"],["s","f","g","h","i"]])"},
    // No bound but the condition; a condition before the loop; times.
    {"S.repeat(BODY).until(has('name','t')).path().by('name').fold()",
     R"([["s","a","d","t"],["s","a","d","t"],["s","b","d","t"],["s","b","t"],["s","c","e","t"]])"},
    {"S.until(has('name','s')).repeat(BODY).path().by('name').fold()", R"([["s"]])"},
    {"S.until(has('name','a')).repeat(BODY).times(3).path().by('name').fold()",
     R"([["s","a"],["s","b","d","t"],["s","c","e","t"],["s","f","g","h"]])"},
    {"S.repeat(BODY).times(3).until(has('name','d')).path().by('name').fold()",
     R"([["s","a","d"],["s","a","d"],["s","b","d"],["s","c","e","t"],["s","f","g","h"]])"},
    {"S.repeat(BODY).until(loops().is(2)).path().by('name').fold()",
     R"([["s","a","d"],["s","a","d"],["s","b","d"],["s","b","t"],["s","c","e"],["s","f","g"]])"},
    // A path that already holds s before the loop: no way back through it.
    {"S.out('road').repeat(BODY).until(has('name','s').or().loops().is(3)).path().by('name').fold()",
     R"([["s","b","d","t","a"],["s","c","e","t","a"],["s","f","g","h","i"]])"},
    // What leaves carries no loop counter, keeps its labels, and goes on
    // through the steps after in the order it left.
    {"S.repeat(BODY).until(has('name','t').or().loops().is(4)).has('name','t').loops().fold()", "[0,0,0,0,0]"},
    {"S.as('x').repeat(BODY).until(has('name','t').or().loops().is(4)).has('name','t').select('x').values('name')"
     ".fold()",
     R"(["s","s","s","s","s"])"},
    {"S.repeat(BODY).until(has('name','t').or().loops().is(4)).has('name',within('t','d')).path().by('name').fold()",
     R"([["s","a","d","t"],["s","a","d","t"],["s","b","d","t"],["s","b","t"],["s","c","e","t"]])"},
    {"S.repeat(BODY).until(has('name','t').or().loops().is(4)).has('name','t').count()", "5"},
    {"S.repeat(BODY).until(has('name','t').or().loops().is(4)).has('name','t').path().by('name').limit(3)",
     R"([["s","a","d","t"],["s","a","d","t"],["s","b","d","t"]])"},
    {"S.repeat(BODY).until(has('name','t').or().loops().is(4)).has('name','t').hasLabel('shed').path().by('name')"
     ".fold()",
     R"([["s","b","t"]])"},
    {"S.repeat(BODY).until(has('name','t').or().loops().is(4)).has('name','t').aggregate('x').limit(1).cap('x')"
     ".unfold().values('name').fold()",
     R"(["t","t","t","t","t"])"},
    {"S.repeat(BODY).until(has('name','t').or().loops().is(4)).has('name','t').order().by(path().count(local)).limit(1)"
     ".path().by('name')",
     R"([["s","b","t"]])"},
    // A condition only a nested run answers.
    {"S.repeat(BODY).until(filter(has('name','t')).or().loops().is(4)).has('name','t').path().by('name').fold()",
     R"([["s","a","d","t"],["s","a","d","t"],["s","b","d","t"],["s","b","t"],["s","c","e","t"]])"},
    // From every place: each start's ways before the next start's.
    {"g.V().repeat(BODY).until(has('name','t').or().loops().is(2)).has('name','t').path().by('name').fold()",
     R"([["s","b","t"],["a","d","t"],["a","d","t"],["b","d","t"],["b","t"],["c","e","t"],["d","t"],["e","t"]])"},
    {"g.V().hasLabel('place').repeat(BODY).until(has('name','t').or().loops().is(3)).has('name','t').limit(3)"
     ".path().by('name')",
     R"([["s","a","d","t"],["s","a","d","t"],["s","b","d","t"]])"},
};

// Other bodies, each asked as written and with an identity() after it.
constexpr Case kBodies[] = {
    {"S.repeat(out('road')BODY).until(has('name','t').or().loops().is(3)).has('name','t').path().by('name').fold()",
     R"([["s","a","d","t"],["s","a","d","t"],["s","b","d","t"],["s","b","t"],["s","c","e","t"]])"},
    {"S.repeat(out('road')BODY).until(has('name','s').or().loops().is(3)).has('name','s').path().by('name').fold()",
     R"([["s","a","d","s"],["s","a","d","s"],["s","b","d","s"]])"},
    {"S.repeat(both('road').simplePath()BODY).until(has('name','t').or().loops().is(3)).has('name','t').path()"
     ".by('name').fold()",
     R"([["s","a","d","t"],["s","a","d","t"],["s","a","t"],["s","b","d","t"],["s","b","t"],["s","c","e","t"],["s","c","e","t"],["s","d","t"],["s","d","a","t"],["s","d","a","t"],["s","d","b","t"]])"},
    {"S.repeat(out().simplePath()BODY).until(has('name','t').or().loops().is(3)).has('name','t').path().by('name')"
     ".fold()",
     R"([["s","a","d","t"],["s","a","d","t"],["s","b","d","t"],["s","b","t"],["s","c","e","t"],["s","c","t"]])"},
    {"S.repeat(in('road').simplePath()BODY).until(has('name','t').or().loops().is(3)).has('name','t').path()"
     ".by('name').fold()",
     R"([["s","d","a","t"],["s","d","a","t"]])"},
    {"S.repeat(out('road').out('road').simplePath()BODY).until(has('name','t').or().loops().is(3)).has('name','t')"
     ".path().by('name').fold()",
     R"([["s","b","t"]])"},
    {"S.repeat(out('road').simplePath().out('road')BODY).until(has('name','s').or().loops().is(3)).has('name','s')"
     ".path().by('name').fold()",
     R"([["s","c","e","t","a","d","s"],["s","c","e","t","a","d","s"]])"},
    {"S.repeat(in('road').simplePath()BODY).until(has('name','c').or().loops().is(3)).has('name','c').path()"
     ".by('name').fold()",
     "[]"},
};

void SearchAnswers::expectSearches() {
  const std::string start = "g.V().has('place','name','s')";
  auto written = [&](std::string_view steps) {
    std::string script(steps);
    if (script.starts_with("S.")) script.replace(0, 1, start);
    return script;
  };
  for (const Case& c : kSearches) expectAnswer(written(c.steps), c.answer);
  for (const Case& c : kBodies) {
    const std::string plain = written(c.steps);
    std::string bare = plain;
    bare.replace(bare.find("BODY"), 4, "");
    std::string identity = plain;
    identity.replace(identity.find("BODY"), 4, ".identity()");
    EXPECT_EQ(ask(bare), c.answer) << bare;
    EXPECT_EQ(ask(identity), c.answer) << identity;
    EXPECT_EQ(ask(writing(bare), false), c.answer) << writing(bare);
  }
}

TEST_F(SearchAnswers, WithoutAnIndex) { expectSearches(); }

TEST_F(SearchAnswers, WithAnIndexOnTheName) {
  indexNames();
  expectSearches();
}

// A way of 300 steps, c0 -> c1 -> ... -> c299 -> end, and a short one,
// c0 -> end, met first: deeper than the walk by ids goes, so the search
// is walked the general way, and what the walk found before it gave up is
// not handed on twice.
TEST_F(SearchAnswers, AWayDeeperThanTheWalkGoesIsWalkedTheGeneralWay) {
  // end is stored before c1, so c0's road to it is the one met first.
  std::string chain = "g.addV('step').property('name','c0').as('c0').addV('step').property('name','end').as('e')"
                      ".addE('next').from('c0').to('e').select('c0').as('p')";
  for (int at = 1; at < 300; ++at) {
    chain += ".addV('step').property('name','c" + std::to_string(at) +
             "').as('n').addE('next').from('p').to('n').select('n').as('p')";
  }
  chain += ".addE('next').from('p').to('e').count()";
  ASSERT_EQ(ask(chain, false), "1");
  const std::string start = "g.V().has('step','name','c0')";
  constexpr Case kCases[] = {
      {".repeat(BODY).until(has('name','end')).path().count(local).fold()", "[2,301]"},
      {".repeat(BODY).until(has('name','end')).has('name','end').limit(2).path().count(local)", "[2,301]"},
      {".repeat(BODY).until(has('name','c299')).has('name','c299').limit(1).path().count(local)", "[300]"},
  };
  for (const Case& c : kCases) {
    std::string script = start + std::string(c.steps);
    script.replace(script.find("BODY"), 4, "out('next').simplePath()");
    EXPECT_EQ(ask(script), c.answer) << script;
    std::string general = start + std::string(c.steps);
    general.replace(general.find("BODY"), 4, "out('next').identity().simplePath()");
    EXPECT_EQ(ask(general), c.answer) << general;
  }
}

// A fan: hub -> ten 'kid' places -> ten 'grand' places each, each of those
// with an 'f' road to each of twenty 'leaf' places. Searches whose
// leaving ways, handed on together, would wait beside each other where
// the general way hands each on as it leaves: with room for only 110
// waiting states the answers are still the general way's, with no
// QueryResultTooLarge.
TEST_F(SearchAnswers, LeavingWaysNeverCrowdTheWaitingStates) {
  std::string places = "g.addV('hub').property('name','hub')";
  for (int leaf = 0; leaf < 20; ++leaf) places += ".addV('leaf').property('name','leaf" + std::to_string(leaf) + "')";
  for (int kid = 0; kid < 10; ++kid) {
    places += ".addV('kid').property('name','kid" + std::to_string(kid) + "')";
    for (int grand = 0; grand < 10; ++grand) {
      places += ".addV('grand').property('name','gr" + std::to_string(kid * 10 + grand) + "')";
    }
  }
  ASSERT_EQ(ask(places + ".count()", false), "1");
  for (int kid = 0; kid < 10; ++kid) {
    const std::string name = "'kid" + std::to_string(kid) + "'";
    ASSERT_EQ(ask("g.V().has('name'," + name + ").as('k').V().has('name','hub').addE('t').to('k').count()", false), "1");
    for (int grand = 0; grand < 10; ++grand) {
      const std::string grandName = "'gr" + std::to_string(kid * 10 + grand) + "'";
      ASSERT_EQ(ask("g.V().has('name'," + grandName + ").as('g').V().has('name'," + name +
                        ").addE('t').to('g').select('g').as('g').V().hasLabel('leaf').addE('f').from('g').count()",
                    false),
                "20");
    }
  }
  ::setenv("OSTRELDB_MAX_PENDING_STATES", "110", 1);
  constexpr Case kCases[] = {
      {".repeat(BODY).times(2).out('f').values('name').fold().count(local)", "[2000]"},
      {".repeat(BODY).times(2).limit(100).out('f').count()", "2000"},
      {".repeat(BODY).times(2).limit(100).path().count()", "100"},
      {".repeat(BODY).times(2).limit(50).path().count(local).fold().count(local)", "[50]"},
      {".repeat(BODY).until(hasLabel('grand')).limit(3).out('f').limit(3).values('name').fold()",
       R"(["leaf0","leaf1","leaf2"])"},
  };
  for (const Case& c : kCases) {
    for (std::string_view body : {"out('t').simplePath()", "out('t').identity().simplePath()"}) {
      std::string script = "g.V().has('hub','name','hub')" + std::string(c.steps);
      script.replace(script.find("BODY"), 4, body);
      EXPECT_EQ(ask(script), c.answer) << script;
    }
  }
  ::unsetenv("OSTRELDB_MAX_PENDING_STATES");
}

// A key longer than the index catalogue can name has no index: has() on it
// reads the property, whichever way the query goes to the vertices (the
// source's index probe, the planner's, the test asked of many), and
// however often it is asked.
TEST_F(SearchAnswers, EqualityTestsOnAKeyNoIndexCanHold) {
  indexNames();
  const std::string key(250, 'k');
  constexpr Case kCases[] = {
      {".has('KEY','x')", "[]"},
      {".has('KEY','x').count()", "0"},
      {".hasLabel('place').has('KEY','x')", "[]"},
      {".has('name','s').has('KEY','x')", "[]"},
      {".has('KEY','x').values('name').fold()", "[]"},
      {".both().has('KEY','t').count()", "0"},
  };
  for (const Case& c : kCases) {
    for (std::string_view start : {"g.V()", "g.V().identity()"}) {
      std::string script = std::string(start) + std::string(c.steps);
      script.replace(script.find("KEY"), 3, key);
      EXPECT_EQ(ask(script), c.answer) << start << c.steps;
    }
  }
}

// has('name', ...) asked of many vertices: with an index on the key, the
// vertices holding the value are looked up once; every label's vertices
// count (the index covers them all), a value no vertex holds matches
// none, and a number is never the string.
TEST_F(SearchAnswers, ManyEqualityTestsAnswerAsOneByOne) {
  constexpr Case kCases[] = {
      {"g.V().out().has('name','t').count()", "4"},
      {"g.V().both().has('name','t').count()", "5"},
      {"g.V().both().both().has('name','t').count()", "19"},
      {"g.V().both().both().has('name','t').fold().count(local)", "[19]"},
      {"g.V().both().both().identity().has('name','t').path().count()", "19"},
      {"g.V().both().both().has('name','t').hasLabel('shed').count()", "3"},
      {"g.V().both().both().has('name','lost').count()", "0"},
      {"g.V().both().both().has('name','nobody').count()", "0"},
      {"g.V().both().both().has('name',1).count()", "0"},
      {"g.V().both().both().has('name','t').dedup().values('name').fold()", R"(["t","t"])"},
      {"g.V().both().both().filter(has('name','d')).count()", "20"},
      {"g.V().both().both().where(has('name','d')).count()", "20"},
  };
  for (bool indexed : {false, true}) {
    if (indexed) indexNames();
    for (const Case& c : kCases) {
      EXPECT_EQ(ask(std::string(c.steps)), c.answer) << c.steps << (indexed ? " (indexed)" : "");
      std::string writing(c.steps);
      writing.insert(std::string_view("g.V()").size(), kMayWrite);
      EXPECT_EQ(ask(writing, false), c.answer) << writing;
    }
  }
}

}  // namespace
}  // namespace ostrel
