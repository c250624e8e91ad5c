// Steps that turn one value into another and once answered wrongly in
// silence, each family as a table of cases on a small graph of lighthouses
// and the keepers who tend them: string steps on null, on lists and on
// paths (reverse); split(null); format and math reading the entries of a
// map element; sum and mean of a collection in local scope; index of a
// single value; fold(seed, addAll) into a map; dateDiff against null; the
// sack read into the path. The refusals of inputs a step cannot work on
// are tabled through the query entry (query_refusal_test.cpp).
//
// None of these shapes is taken by the planner (string, collection and
// conversion steps, fold, local scope, math, sack and path are outside its
// operators), so the interpreter answers every one of them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/gremlin_runner.h"

namespace ostrel::test {
namespace {

struct Case {
  std::string script;
  std::string json;
};

class ValueStepAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    skerry_ = gremlin_.addVertex("lighthouse", {{"name", PropertyValue::string("skerry")},
                                                {"height", PropertyValue::integer(22)}});
    tor_ = gremlin_.addVertex("lighthouse", {{"name", PropertyValue::string("tor")},
                                             {"height", PropertyValue::integer(40)}});
    ida_ = gremlin_.addVertex("keeper", {{"name", PropertyValue::string("ida")},
                                         {"years", PropertyValue::integer(12)}});
    gremlin_.addEdge(ida_, skerry_, "tends", {{"nights", PropertyValue::integer(300)}});
    gremlin_.addEdge(ida_, tor_, "tends", {{"nights", PropertyValue::integer(65)}});
  }

  void expectAll(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(gremlin_.run(c.script), c.json) << c.script;
  }

  GremlinRunner gremlin_;
  VertexId skerry_ = 0;
  VertexId tor_ = 0;
  VertexId ida_ = 0;
};

TEST_F(ValueStepAnswers, StringStepsKeepNullAndReverseListsAndPaths) {
  expectAll({
      // A null element stays null; a string beside it is worked on.
      {"g.inject(null).toLower()", "[null]"},
      {"g.inject(null).substring(1)", "[null]"},
      {"g.inject(null).split(',')", "[null]"},
      {"g.inject(['Tor', null]).toUpper(local)", R"([["TOR",null]])"},
      // reverse turns a list, or a path, end to front; a number is kept.
      {"g.inject(['keel', 'mast', 'helm']).reverse()", R"([["helm","mast","keel"]])"},
      {"g.V().hasLabel('keeper').out('tends').has('name','tor').path().by('name').reverse()",
       R"([["tor","ida"]])"},
      {"g.V().hasLabel('keeper').values('years').reverse()", "[12]"},
      // A multi-byte character keeps its bytes in order when turned round.
      {"g.inject('n\u00e6s').reverse()", "[\"s\u00e6n\"]"},
      // split(null) cuts at runs of white space and keeps no empty piece.
      {"g.inject('  beam  and\tlens ').split(null)", R"([["beam","and","lens"]])"},
      {"g.inject('').split(null)", "[[]]"},
      {"g.inject(['a b', 'c']).split(local, null)", R"([[["a","b"],["c"]]])"},
      // The word local written as a text is a text, not the scope.
      {"g.inject('local lamp').replace('local', 'harbour')", R"(["harbour lamp"])"},
      {"g.inject('a local b').split('local')", R"([["a "," b"]])"},
      {"g.inject(['a-b']).replace(local, '-', '+')", R"([["a+b"]])"},
  });
}

TEST_F(ValueStepAnswers, FormatAndMathReadTheEntriesOfAMap) {
  expectAll({
      {"g.V().hasLabel('lighthouse').project('n', 'h').by('name').by('height').format('%{n}: %{h} m')"
       ".order()",
       R"(["skerry: 22 m","tor: 40 m"])"},
      {"g.V().hasLabel('lighthouse').elementMap().format('%{name} is %{height} m').order()",
       R"(["skerry is 22 m","tor is 40 m"])"},
      // A map without the entry: the traverser is dropped as for a vertex.
      {"g.V().hasLabel('keeper').elementMap().format('%{name} is %{height} m')", "[]"},
      // An entry of the map wins over an as() label of the same name.
      {"g.inject(7).as('h').project('h').by(constant(3)).format('%{h}')", R"(["3"])"},
      {"g.V().hasLabel('lighthouse').project('h', 'k').by('height').by(__.in('tends').count()).math('h * k')"
       ".order()",
       "[22,40]"},
      {"g.V().hasLabel('lighthouse').project('h', 'n').by('height').by('name').order().by(__.math('h / 2'), desc)"
       ".select('n')",
       R"(["tor","skerry"])"},
  });
}

TEST_F(ValueStepAnswers, LocalSumAndMeanOfNothingAnswerNothing) {
  expectAll({
      {"g.V().values('depth').fold().sum(local)", "[]"},
      {"g.V().values('depth').fold().mean(local)", "[]"},
      {"g.inject([null]).sum(local)", "[]"},
      {"g.V().hasLabel('lighthouse').values('height').fold().sum(local)", "[62]"},
      {"g.V().hasLabel('lighthouse').values('height').fold().mean(local)", "[31]"},
      {"g.inject([4, null, 2]).mean(local)", "[3]"},
      // One answer per list that has numbers; an empty list gives none.
      {"g.V().local(__.outE('tends').values('nights').fold()).sum(local)", "[365]"},
      // A member that is no number is refused, not skipped.
      {"g.inject([1, 'two']).sum(local)", R"(["ERROR:InvalidType"])"},
  });
}

TEST_F(ValueStepAnswers, IndexFoldAndDateDiffTakeWhatTheyAreGiven) {
  expectAll({
      // A single value is a collection of itself.
      {"g.V().hasLabel('keeper').values('years').index()", "[[[12,0]]]"},
      {"g.inject('lamp').index().unfold().unfold()", R"(["lamp",0])"},
      // addAll puts the entries of maps into a map seed.
      {"g.inject(['wick': 1]).fold(['oil': 2], addAll).unfold().count()", "[2]"},
      {"g.inject(['wick': 1]).fold(['oil': 2], addAll).select('oil', 'wick')", R"([{"oil":2,"wick":1}])"},
      // Seeded folds with the sack operators; nothing folded is the seed.
      {"g.V().hasLabel('lighthouse').values('height').fold(0, sum)", "[62]"},
      {"g.V().hasLabel('lighthouse').values('height').fold(100, min)", "[22]"},
      {"g.V().values('depth').fold(7, mult)", "[7]"},
      // null as the other date is the epoch.
      {"g.inject(86400000).dateDiff(null)", "[86400000]"},
      {"g.inject(5000).dateDiff(__.constant(null))", "[5000]"},
  });
}

TEST_F(ValueStepAnswers, AReadSackJoinsThePath) {
  expectAll({
      {"g.V().hasLabel('keeper').sack(assign).by('years').sack().path().unfold().tail()", "[12]"},
      {"g.V().hasLabel('keeper').sack(assign).by('years').sack().path().count(local)", "[2]"},
      {"g.V().hasLabel('keeper').sack(assign).by(constant(true)).sack(and).by(__.out().count().is(gt(5)).count()"
       ".asBool()).sack().path().count(local)",
       "[2]"},
  });
}

}  // namespace
}  // namespace ostrel::test
