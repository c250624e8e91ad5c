// Answers asked through the C entry where the kind of a value decides the
// result: map keys keep their kind inside a query (numbers, texts,
// booleans, elements, lists), an entry unfolded from a map gives its key
// and value, mean() of nothing is nothing, and the text steps answer as
// Gremlin does where a position or separator is out of the ordinary. Each
// question is asked with the engine choosing its executor and with the
// interpreter forced, and both must give the answer worked out by hand.

#include <gtest/gtest.h>

#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "engine/host/include/ostreldb.h"
#include "tests/support/scripted_graph.h"

namespace ostrel {
namespace {

// Five people and two tools: ann 30, bob 41, cat 30, dan 100, eve without
// an age; ann rated saw 0.5 and drill 1.0, bob rated saw 0.25; ann knows
// bob.
constexpr std::string_view kGraph =
    "g.addV('person').property('name','ann').property('age',30).as('ann')"
    ".addV('person').property('name','bob').property('age',41).as('bob')"
    ".addV('person').property('name','cat').property('age',30)"
    ".addV('person').property('name','dan').property('age',100)"
    ".addV('person').property('name','eve')"
    ".addV('tool').property('name','saw').as('saw')"
    ".addV('tool').property('name','drill').as('drill')"
    ".addE('rated').from('ann').to('saw').property('weight',0.5)"
    ".addE('rated').from('ann').to('drill').property('weight',1.0)"
    ".addE('rated').from('bob').to('saw').property('weight',0.25)"
    ".addE('knows').from('ann').to('bob').count()";

class ValueKindAnswers : public test::ScriptedGraph {
 protected:
  ValueKindAnswers() : ScriptedGraph("kinds", kGraph) {}

  // The answer with the executor the engine picks, after checking that the
  // interpreter alone gives the same.
  std::string askBoth(const std::string& script) {
    ::setenv("OSTRELDB_PLANNER_MODE", "old", 1);
    std::string forced = ask(script);
    ::unsetenv("OSTRELDB_PLANNER_MODE");
    std::string chosen = ask(script);
    EXPECT_EQ(chosen, forced) << script;
    return chosen;
  }

  struct Case {
    std::string_view script;
    std::string_view json;
  };

  void expectAnswers(std::span<const Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(askBoth(std::string(c.script)), c.json) << c.script;
  }
};

TEST_F(ValueKindAnswers, MapKeysKeepTheirKind) {
  constexpr Case kCases[] = {
      // Numbers: compared and ordered as numbers; JSON names them by text.
      {"g.V().hasLabel('person').groupCount().by('age').select(keys).unfold().is(gt(35)).order()", "[41,100]"},
      {"g.V().hasLabel('person').groupCount().by('age').order(local).by(keys)", R"([{"30":2,"41":1,"100":1}])"},
      {"g.V().hasLabel('person').groupCount().by('age').order(local).by(keys, desc)",
       R"([{"100":1,"41":1,"30":2}])"},
      {"g.inject(9, 10, 100).groupCount().order(local).by(keys)", R"([{"9":1,"10":1,"100":1}])"},
      {"g.V().hasLabel('person').groupCount().by('age').select(keys).unfold().sum()", "171"},
      // A number and its text are two keys; 1 and 1.0 are one.
      {"g.inject(1, '1').groupCount().count(local)", "[2]"},
      {"g.inject(1, '1', 1).groupCount().select(values).unfold().order()", "[1,2]"},
      {"g.inject(1, 1.0, 1).groupCount().select(values)", "[[3]]"},
      {"g.inject(1, '1').groupCount().select(keys).unfold().is(1)", "[1]"},
      // Booleans, lists and elements.
      {"g.inject(true, false, true).groupCount().order(local).by(values, desc)", R"([{"true":2,"false":1}])"},
      {"g.inject(true, false, true).groupCount().select(keys).unfold().is(true)", "[true]"},
      {"g.inject([1, 2], [1, 2], [3]).groupCount().order(local).by(values)", R"([{"[3]":1,"[1,2]":2}])"},
      {"g.inject([1, 2]).groupCount().select(keys).unfold().count(local)", "[2]"},
      {"g.V().hasLabel('tool').groupCount().select(keys).unfold().values('name').order()", R"(["drill","saw"])"},
      {"g.V().hasLabel('person').has('age', 30).groupCount().select(keys).unfold().label().dedup()", R"(["person"])"},
      // group, a side-effect groupCount and tree key the same way.
      {"g.V().hasLabel('person').group().by('age').by(values('name').order().fold()).order(local).by(keys)",
       R"([{"30":["ann","cat"],"41":["bob"],"100":["dan"]}])"},
      {"g.V().hasLabel('person').groupCount('a').by('age').cap('a').select(keys).unfold().is(lt(35))", "[30]"},
      {"g.V().has('name', 'ann').out('rated').tree().by('name').select(keys).unfold()", R"(["ann"])"},
      // An entry sorts by its key as a number.
      {"g.V().hasLabel('person').groupCount().by('age').unfold().order().by(keys, desc).select(keys)", "[100,41,30]"},
  };
  expectAnswers(kCases);
}

// The storage scan that counts a property's values without walking
// traversers keys its counts as the interpreter does.
TEST_F(ValueKindAnswers, ScannedGroupCountsKeyAsTheInterpreter) {
  for (std::string_view by : {"'age'", "'name'", "'weight'"}) {
    for (std::string_view start : {"g.V()", "g.E()"}) {
      std::string scanned = ask(std::string(start) + ".groupCount().by(" + std::string(by) + ")");
      std::string walked = ask(std::string(start) + ".fold().unfold().groupCount().by(" + std::string(by) + ")");
      EXPECT_EQ(scanned, walked) << start << " " << by;
    }
  }
  EXPECT_EQ(ask("g.V().groupCount().by('age').select(keys).unfold().is(gt(35)).order()"), "[41,100]");
}

TEST_F(ValueKindAnswers, EntriesGiveTheirKeyAndValue) {
  constexpr Case kCases[] = {
      {"g.V().groupCount().by(label).unfold().order().by(values, desc).limit(1).select(keys)", R"(["person"])"},
      {"g.V().groupCount().by(label).unfold().order().by(values, desc).limit(1).select(values)", "[5]"},
      {"g.V().groupCount().by(label).unfold().order().by(keys).select(keys)", R"(["person","tool"])"},
      // A map that is no entry, even of one key, gives the list of them.
      {"g.V().hasLabel('tool').groupCount().by(label).select(keys)", R"([["tool"]])"},
      {"g.V().hasLabel('tool').groupCount().by(label).select(values)", "[[2]]"},
      {"g.V().hasLabel('tool').groupCount().by(label).order().by(keys).select(values)", "[[2]]"},
  };
  expectAnswers(kCases);
}

TEST_F(ValueKindAnswers, MeanOfNothingIsNothing) {
  constexpr Case kCases[] = {
      {"g.V().has('name', 'eve').values('age').mean()", "[]"},
      {"g.V().values('nothing').mean()", "[]"},
      {"g.V().has('name', 'eve').values('age').sum()", "0"},
      {"g.V().values('nothing').sum()", "0"},
      {"g.V().hasLabel('person').values('age').mean()", "50.25"},
      // A person without rated edges has no mean, and so no key.
      {"g.V().hasLabel('person').group().by('name').by(outE('rated').values('weight').mean()).order(local).by(keys)",
       R"([{"ann":0.75,"bob":0.25}])"},
      {"g.V().hasLabel('person').group().by('name').by(outE('rated').values('weight').sum()).order(local).by(keys)",
       R"([{"ann":1.5,"bob":0.25,"cat":0,"dan":0,"eve":0}])"},
  };
  expectAnswers(kCases);
}

TEST_F(ValueKindAnswers, TextStepsAnswerAsGremlin) {
  constexpr Case kCases[] = {
      // A negative position counts from the end.
      {"g.inject('ripple').substring(1, -1)", R"(["ippl"])"},
      {"g.inject('ripple').substring(-3)", R"(["ple"])"},
      {"g.inject('ripple').substring(-3, -1)", R"(["pl"])"},
      {"g.inject('lop').substring(-4, 2)", R"(["lo"])"},
      {"g.inject('ripple').substring(-4, 2)", R"([""])"},
      {"g.inject('ripple').substring(4, 2)", R"([""])"},
      {"g.inject('ripple').substring(2, 100)", R"(["pple"])"},
      // split('') gives the characters, a multi-byte one whole.
      {"g.inject('abc').split('')", R"([["a","b","c"]])"},
      {"g.inject('a\u00e9b').split('')", "[[\"a\",\"\u00e9\",\"b\"]]"},
      {"g.inject('').split('')", R"([[""]])"},
      {"g.inject('a,b').split(',')", R"([["a","b"]])"},
      // concat() skips nulls; only all nulls answer null.
      {"g.inject(null).concat()", "[null]"},
      {"g.inject(null).concat(null)", "[null]"},
      {"g.inject(null).concat('a', null, 'b')", R"(["ab"])"},
      {"g.inject('a').concat(null, 'b')", R"(["ab"])"},
      // valueMap() takes one by(), run on each key's list.
      {"g.V().has('name', 'ann').valueMap('name', 'age').by(unfold())", R"([{"name":"ann","age":30}])"},
      {"g.V().has('name', 'ann').valueMap('name').by(count(local))", R"([{"name":1}])"},
      {"g.V().has('name', 'ann').valueMap('name').by(is('x'))", R"(["ERROR:InvalidType"])"},
      {"g.V().has('name', 'ann').valueMap('name').by(unfold()).by(unfold())",
       R"(["ERROR:UnrecognizedGremlinStep"])"},
  };
  expectAnswers(kCases);
}

}  // namespace
}  // namespace ostrel
