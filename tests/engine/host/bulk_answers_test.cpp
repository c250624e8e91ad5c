// Bulking asked through the C entry: each walk is answered with bulking on
// and with it switched off (OSTRELDB_NO_BULK), by the planner's choice of
// executor and by the interpreter alone (OSTRELDB_PLANNER_MODE=old), and
// every answer must be the same, in the same order. Walks that keep a path,
// a sack, loop counters or labels keep their traversers apart; the rest
// merge where many ways meet.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/storage/layout_b_codec.h"
#include "engine/storage/layout_b_keys.h"
#include "engine/storage/layout_b_store.h"
#include "tests/support/scripted_graph.h"

namespace ostrel {
namespace {

// ann knows bob, cat and dan; bob knows cat, eve (twice) and ann; cat knows
// eve and fay; dan knows fay and ann; eve knows gus; fay knows gus. Ages:
// ann 40, bob 55, cat 60, dan 20, eve 70, fay 51, gus 90; each edge a
// weight (halves and quarters: sums come out exact in any order).
constexpr std::string_view kGraph =
    "g.addV('person').property('name','ann').property('age',40).as('ann')"
    ".addV('person').property('name','bob').property('age',55).as('bob')"
    ".addV('person').property('name','cat').property('age',60).as('cat')"
    ".addV('person').property('name','dan').property('age',20).as('dan')"
    ".addV('person').property('name','eve').property('age',70).as('eve')"
    ".addV('person').property('name','fay').property('age',51).as('fay')"
    ".addV('person').property('name','gus').property('age',90).as('gus')"
    ".addE('knows').from('ann').to('bob').property('weight',0.5)"
    ".addE('knows').from('ann').to('cat').property('weight',0.25)"
    ".addE('knows').from('ann').to('dan').property('weight',1.5)"
    ".addE('knows').from('bob').to('cat').property('weight',2.0)"
    ".addE('knows').from('bob').to('eve').property('weight',0.75)"
    ".addE('knows').from('bob').to('eve').property('weight',0.5)"
    ".addE('knows').from('bob').to('ann').property('weight',1.25)"
    ".addE('knows').from('cat').to('eve').property('weight',0.5)"
    ".addE('knows').from('cat').to('fay').property('weight',3.0)"
    ".addE('knows').from('dan').to('fay').property('weight',0.25)"
    ".addE('knows').from('dan').to('ann').property('weight',1.0)"
    ".addE('knows').from('eve').to('gus').property('weight',2.5)"
    ".addE('knows').from('fay').to('gus').property('weight',0.5)"
    ".count()";

class BulkAnswersOf : public test::ScriptedGraph {
 protected:
  explicit BulkAnswersOf(std::string_view graph) : ScriptedGraph("bulk", graph) {}
  void TearDown() override {
    ::unsetenv("OSTRELDB_NO_BULK");
    ::unsetenv("OSTRELDB_PLANNER_MODE");
    ScriptedGraph::TearDown();
  }

  // The answer with bulking on and with it off, both executors' way and
  // the interpreter's.
  void expectSameAnswers(std::string_view query) {
    const std::string script(query);
    for (const char* planner : {"", "old"}) {
      ::setenv("OSTRELDB_PLANNER_MODE", planner, 1);
      ::unsetenv("OSTRELDB_NO_BULK");
      const std::string bulked = ask(script);
      ::setenv("OSTRELDB_NO_BULK", "1", 1);
      const std::string apart = ask(script);
      ::unsetenv("OSTRELDB_NO_BULK");
      EXPECT_EQ(bulked, apart) << query << " (planner mode '" << planner << "')";
      EXPECT_EQ(bulked.find("ERROR"), std::string::npos) << query << ": " << bulked;
    }
  }
};

class BulkAnswers : public BulkAnswersOf {
 protected:
  BulkAnswers() : BulkAnswersOf(kGraph) {}
};

// Walks that meet on vertices, closed by what takes the bulk in.
TEST_F(BulkAnswers, MergedWalksAnswerAsTheWalksApart) {
  constexpr std::string_view kWalks[] = {
      // Counts, sums and extremes.
      "g.V().out().out().out().count()",
      "g.V().out('knows').out('knows').count()",
      "g.V().out().in().count()",
      "g.V().both().both().count()",
      "g.V().outE().inV().out().count()",
      "g.V().out().in().values('age').sum()",
      "g.V().out().in().values('age').mean()",
      "g.V().out().in().values('age').max()",
      "g.V().out().out().values('name').min()",
      "g.V().out('knows').outE().values('weight').sum()",
      "g.V().out().has('age', gt(50)).out().count()",
      "g.V().out().out().count().is(gt(3))",
      // Group counts: the keys in the order they first come.
      "g.V().out().in().groupCount().by('age')",
      "g.V().out().in().groupCount().by('name')",
      "g.V().out().out().groupCount()",
      "g.V().both().both().groupCount().by(label)",
      // Dedup: the first of each, in the order the walks give.
      "g.V().both().both().dedup().count()",
      "g.V().both().both().dedup().values('name')",
      "g.V().out().out().has('age', gt(50)).dedup().values('name')",
      "g.V().out().out().values('name').dedup()",
      "g.V().out().dedup().out().dedup().out().values('name')",
      "g.V().out().in().dedup().out().count()",
      // No absorber: every walk is its own answer.
      "g.V().out().out().values('name')",
      "g.V().out().in().out().id()",
      // Order the query fixes.
      "g.V().out().in().order().by('name').values('name')",
      "g.V().out().out().dedup().order().by('age', desc).values('name')",
  };
  for (std::string_view walk : kWalks) expectSameAnswers(walk);
  // Strings compare by their bytes, walked by ids or merged.
  for (const char* bulking : {"0", "1"}) {
    ::setenv("OSTRELDB_NO_BULK", bulking, 1);
    EXPECT_EQ(ask("g.V().out().out().values('name').min()"), R"("ann")") << bulking;
    EXPECT_EQ(ask("g.V().out().out().values('name').max()"), R"("gus")") << bulking;
  }
  ::unsetenv("OSTRELDB_NO_BULK");
}

// What keeps traversers apart: a path, a sack, loop counters, labels.
TEST_F(BulkAnswers, PathSackLoopsAndLabelsKeepWalksApart) {
  constexpr std::string_view kWalks[] = {
      // Paths.
      "g.V().out().out().path().count()",
      "g.V().out().out().path().dedup().count()",
      "g.V().out().out().simplePath().count()",
      "g.V().out().out().path().by('name')",
      "g.V().out().outE().otherV().groupCount().by('name')",
      "g.V().both().bothE().otherV().dedup().count()",
      "g.V().has('name', 'ann').repeat(out().simplePath()).until(has('name', 'gus')).path().by('name').limit(1)",
      "g.V().has('name', 'ann').repeat(out().simplePath()).until(has('name', 'gus')).path().by('name')",
      // Sacks.
      "g.V().sack(assign).by('age').out().out().sack().sum()",
      "g.V().sack(assign).by('age').out().in().sack().groupCount()",
      "g.V().sack(assign).by('name').both().both().sack().dedup()",
      // Loops.
      "g.V().repeat(out()).times(2).count()",
      "g.V().repeat(out()).times(2).dedup().values('name')",
      "g.V().emit().repeat(out()).times(2).values('name').dedup()",
      "g.V().repeat(out().simplePath()).until(loops().is(2)).groupCount().by('name')",
      "g.V().repeat(out().simplePath()).until(has('name', 'gus')).loops().groupCount()",
      // Labels.
      "g.V().out().as('x').out().select('x').dedup().values('name')",
      "g.V().as('a').out().out().where(neq('a')).count()",
      "g.V().as('a').out().out().select('a').groupCount().by('name')",
      "g.V().out().as('x').out().as('y').select('x', 'y').by('name').dedup()",
  };
  for (std::string_view walk : kWalks) expectSameAnswers(walk);
}

// Weight sums read each edge's property, whatever its adjacency rows keep:
// whole numbers, 0, a weight set to no number after a number (the rows
// keep the number), one removed, one given twice.
TEST_F(BulkAnswers, WeightSumsAnswerAsThePropertiesRead) {
  struct Write {
    std::string_view script;
    std::string_view answer;
  };
  constexpr Write kWrites[] = {
      {"g.E().has('weight', 2.0).property('weight', 'heavy').count()", "1"},
      {"g.E().has('weight', 3.0).properties('weight').drop().count()", "0"},
      {"g.E().has('weight', 2.5).property('weight', 4).count()", "1"},
      {"g.E().has('weight', 1.0).property('weight', 0).count()", "1"},
      {"g.V().has('name', 'fay').addE('knows').to(V().has('name', 'ann')).property('weight', 1.5)"
       ".property('weight', 'light').count()",
       "1"},
      {"g.V().has('name', 'gus').addE('knows').to(V().has('name', 'ann')).property('weight', 'light')"
       ".property('weight', 0.75).count()",
       "1"},
      {"g.E().has('weight', 0.25).property('since', 2020).count()", "2"},
  };
  for (const Write& write : kWrites) EXPECT_EQ(ask(std::string(write.script), false), write.answer) << write.script;
  constexpr std::string_view kSums[] = {
      "g.V().outE().values('weight').sum()",
      "g.V().out('knows').outE().values('weight').sum()",
      "g.V().out().inE('knows').values('weight').mean()",
      "g.V().both().bothE().values('weight').sum()",
      "g.V().out().out().outE().values('weight').mean()",
  };
  for (std::string_view sum : kSums) expectSameAnswers(sum);
  // The values themselves, each edge's in the order its vertex lists its
  // edges: edges read for their properties alone where no path is kept.
  constexpr std::string_view kReads[] = {
      "g.V().outE().values('weight')",
      "g.V().out().outE('knows').values('weight').fold()",
      "g.V().outE().values('since', 'weight', 'nothing')",
      "g.V().in().inE().values('weight').groupCount()",
      "g.V().both().bothE().values('weight').dedup()",
      "g.V().out().outE().values('weight').is(gt(1)).count()",
      "g.V().has('name', 'fay').outE().values('weight')",
  };
  for (std::string_view read : kReads) expectSameAnswers(read);
  EXPECT_EQ(ask("g.V().has('name', 'fay').outE().values('weight')"), R"(["light",0.5])");
  EXPECT_EQ(ask("g.V().outE().values('weight').sum()"), "10.75");
  EXPECT_EQ(ask("g.E().has('weight', within('heavy', 'light')).count()"), "2");
}

// Rows other writers left: a whole number kept as such in the weight's row
// (its adjacency copy the nearest double), and a file from before the copies were
// marked whose weight was later set to text (its copy still the number).
// Neither copy is the property: the answers are the rows'.
TEST_F(BulkAnswers, UnmarkedWeightCopiesAnswerAsThePropertiesRead) {
  ostreldb_close(engine_);
  engine_ = nullptr;
  {
    auto store = LayoutBStore::open(dir_.path() + "/data/bulk", 64ull << 20, false);
    ASSERT_TRUE(store);
    auto txn = (*store)->beginWriteTxn();
    ASSERT_TRUE(txn);
    auto vertexNamed = [&](const char* name) {
      auto found = (*store)->findVertexByKey(*txn, "name", PropertyValue::string(name));
      EXPECT_TRUE(found && *found) << name;
      return found && *found ? **found : VertexId{0};
    };
    auto weightKey = (*store)->findDictionaryId(*txn, LayoutBTable::edgeKeys, "weight");
    ASSERT_TRUE(weightKey && *weightKey);
    struct Rewrite {
      const char* out;
      const char* in;
      PropertyValue row;  // the weight's property row
      double copy;        // both adjacency rows, unmarked
    };
    const Rewrite kRewrites[] = {
        // Past 2^53: the double copy is not the whole number.
        {"ann", "bob", PropertyValue::integer(9007199254740993), 9007199254740993.0},
        {"cat", "fay", PropertyValue::string("old"), 3.0},
    };
    for (const Rewrite& rewrite : kRewrites) {
      const VertexId out = vertexNamed(rewrite.out), in = vertexNamed(rewrite.in);
      auto edges = (*store)->outEdgeCursor(*txn, out, "knows", nullptr);
      ASSERT_TRUE(edges);
      EdgeView view;
      EdgeId edge = 0;
      for (auto more = (*edges)->next(view); more && *more; more = (*edges)->next(view)) {
        if (view.in == in) edge = view.id;
      }
      ASSERT_NE(edge, 0u) << rewrite.out << " -> " << rewrite.in;
      char bytes[32];
      auto size = encodeStoredValue(rewrite.row, bytes);
      ASSERT_TRUE(size);
      ASSERT_TRUE((*store)->capturedPut(*txn, LayoutBTable::edgeProperties, PropertyRowKey(edge, **weightKey).view(),
                                        {bytes, *size}));
      const AdjacencyWeightValue copy(rewrite.copy, false);
      for (const AdjacencyKey& side : {AdjacencyKey(out, kAdjacencyOut, labelIdOf(edge), in, counterOf(edge)),
                                       AdjacencyKey(in, kAdjacencyIn, labelIdOf(edge), out, counterOf(edge))}) {
        ASSERT_TRUE((*store)->capturedPut(*txn, LayoutBTable::links, side.view(), copy.view()));
      }
    }
    ASSERT_TRUE(txn->commit());
  }
  engine_ = ostreldb_init((dir_.path() + "/data").c_str(), 64ull << 20);
  ASSERT_NE(engine_, nullptr);

  constexpr std::string_view kQueries[] = {
      "g.V().outE().values('weight').fold()",
      "g.V().out('knows').outE().values('weight').fold()",
      "g.V().both().bothE().values('weight').fold()",
      "g.V().has('name', 'cat').in().outE().values('weight').sum()",
  };
  for (std::string_view query : kQueries) expectSameAnswers(query);
  EXPECT_EQ(ask("g.V().has('name', 'ann').outE().values('weight')"), "[9007199254740993,0.25,1.5]");
  EXPECT_EQ(ask("g.V().has('name', 'cat').outE().values('weight')"), R"([0.5,"old"])");
  EXPECT_EQ(ask("g.V().has('name', 'cat').outE().values('weight').sum()"), "0.5");
}

// Searches for the nearest match, where only the first traverser to reach
// a vertex goes on: the hop of the body is walked by vertex ids with
// bulking on, through the body's run with it off.
TEST_F(BulkAnswers, FirstVisitSearchesAnswerAsTheBodysRun) {
  constexpr std::string_view kSearches[] = {
      "g.V().has('name', 'ann').repeat(out().simplePath()).until(has('name', 'fay')).limit(1).path().by('name')",
      "g.V().has('name', 'ann').repeat(out()).until(has('name', 'gus')).path().limit(1)",
      "g.V().has('name', 'gus').repeat(in('knows').simplePath()).until(has('name', 'dan')).limit(1).path().by('name')",
      "g.V().has('name', 'eve').repeat(both().simplePath()).until(has('name', 'dan')).path().limit(1)",
      "g.V().has('name', 'ann').repeat(out().simplePath().simplePath()).until(has('age', gt(60))).values('name').limit(1)",
      // A path that holds vertices from before the loop: simplePath reads them too.
      "g.V().has('name', 'bob').out('knows').repeat(out().simplePath()).until(has('name', 'ann')).limit(1).path().by('name')",
      "g.V().has('name', 'dan').out().repeat(both().simplePath()).until(has('name', 'bob')).path().limit(1)",
      "g.V().has('name', 'bob').out().out().repeat(both().simplePath()).until(has('name', 'dan')).path().limit(1)",
      // Emitted on the way, and searches that find nothing.
      "g.V().has('name', 'ann').emit().repeat(out().simplePath()).until(has('name', 'gus')).values('name').limit(1)",
      "g.V().has('name', 'ann').repeat(out().simplePath()).until(has('name', 'nobody')).path().limit(1)",
      "g.V().has('name', 'gus').repeat(out().simplePath()).until(has('name', 'ann')).path().limit(1)",
      // From every vertex: the limit closes after the first start's search.
      "g.V().repeat(both().simplePath()).until(has('name', 'gus')).limit(1).path().by('name')",
  };
  for (std::string_view search : kSearches) expectSameAnswers(search);
}

// Scores and weights in tenths, thirds and far apart in size: added one by
// one in different orders their sums round differently, so only sums kept
// exact until answered come out alike whichever way the walks go (merged
// and released by vertex id, or each walk apart in the order it ran). A
// 0 and a -0 (g before h by id, h reached first): max and min keep the
// first of the two, so their walks keep the order of arrival.
constexpr std::string_view kFractionalGraph =
    "g.addV('item').property('score',0.1).as('a')"
    ".addV('item').property('score',0.2).as('b')"
    ".addV('item').property('score',0.3333333333333333).as('c')"
    ".addV('item').property('score',1e16).as('d')"
    ".addV('item').property('score',-1e16).as('e')"
    ".addV('item').property('score',0.7).as('f')"
    ".addV('item').property('score',0.0).as('g')"
    ".addV('item').property('score',-0.0).as('h')"
    ".addE('link').from('a').to('h').property('weight',0.0)"
    ".addE('link').from('b').to('g').property('weight',-0.0)"
    ".addE('link').from('a').to('b').property('weight',0.1)"
    ".addE('link').from('a').to('c').property('weight',0.2)"
    ".addE('link').from('a').to('d').property('weight',1e16)"
    ".addE('link').from('b').to('c').property('weight',0.3)"
    ".addE('link').from('b').to('e').property('weight',-1e16)"
    ".addE('link').from('c').to('a').property('weight',0.7)"
    ".addE('link').from('c').to('f').property('weight',1.1)"
    ".addE('link').from('d').to('f').property('weight',0.01)"
    ".addE('link').from('e').to('a').property('weight',2.2)"
    ".addE('link').from('f').to('b').property('weight',3.3)"
    ".addE('link').from('f').to('e').property('weight',0.1)"
    ".count()";

class FractionalBulkAnswers : public BulkAnswersOf {
 protected:
  FractionalBulkAnswers() : BulkAnswersOf(kFractionalGraph) {}
};

TEST_F(FractionalBulkAnswers, SumsAreExactAndExtremesKeepTheOrderOfArrival) {
  constexpr std::string_view kSums[] = {
      "g.V().out().out().values('score').sum()",
      "g.V().both().both().values('score').sum()",
      "g.V().out().in().out().values('score').mean()",
      "g.V().out().outE().values('weight').sum()",
      "g.V().both().both().outE().values('weight').sum()",
      "g.V().out().out().out().inE().values('weight').mean()",
      "g.V().both().both().dedup().values('score').sum()",
      "g.V().out().out().values('score').fold().sum(local)",
      "g.V().out().has('score', lte(0)).values('score').max()",
      "g.V().out().has('score', gte(-0.5)).values('score').min()",
      "g.V().both().both().has('score', lte(0)).values('score').dedup().sum()",
      "g.V().out().outE().has('weight', lte(0)).values('weight').max()",
  };
  for (std::string_view sum : kSums) expectSameAnswers(sum);
  // The same numbers met in another order: the edges by their vertices, and
  // the edge table's own order; the scores in both directions.
  EXPECT_EQ(ask("g.V().outE().values('weight').sum()"), ask("g.E().values('weight').sum()"));
  EXPECT_EQ(ask("g.V().outE().values('weight').sum()"), ask("g.V().inE().values('weight').sum()"));
  EXPECT_EQ(ask("g.V().values('score').sum()"), ask("g.V().order().by('score', desc).values('score').sum()"));
  // 1e16 and -1e16 cancel; what is left is the small ones, exactly.
  EXPECT_EQ(ask("g.V().values('score').sum()"), "1.3333333333333333");
  EXPECT_EQ(ask("g.V().values('score').mean()"), ask("g.V().values('score').fold().mean(local)"));
}

// a reaches b (0) twice, c reaches d (-0) once: the walk from a merges
// into a traverser of bulk 2, the one from c stays of bulk 1, and max()
// and min() must still meet b's number first, as the walks one by one do.
constexpr std::string_view kSignedZeroGraph =
    "g.addV('s').as('a').addV('n').property('x',0.0).as('b')"
    ".addV('s').as('c').addV('n').property('x',-0.0).as('d')"
    ".addE('e').from('a').to('b').addE('e').from('a').to('b').addE('e').from('c').to('d')"
    ".count()";

class SignedZeroBulkAnswers : public BulkAnswersOf {
 protected:
  SignedZeroBulkAnswers() : BulkAnswersOf(kSignedZeroGraph) {}
};

TEST_F(SignedZeroBulkAnswers, ExtremesMeetTheirNumbersInTheWalksOrder) {
  for (std::string_view walk : {"g.E().hasLabel('e').outV().out().values('x').max()",
                                "g.E().hasLabel('e').outV().out().values('x').min()",
                                "g.V().hasLabel('s').out().values('x').max()",
                                "g.E().outV().out().values('x').sum()"}) {
    expectSameAnswers(walk);
  }
}

}  // namespace
}  // namespace ostrel
