// What the engine does not build is refused by name through the query
// entry, with the place in the script and what was refused in the last
// error's detail; a refused script writes nothing. And null is a value:
// it is written, looked up and returned as JSON null.
//
// Every refusal table runs under each executor choice (automatic, the
// legacy executor, the planner alone): the refusal comes before either
// runs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/host/include/ostreldb.h"
#include "engine/host/query_entry.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

constexpr const char* kModes[] = {nullptr, "old", "planner"};

class QueryRefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = EngineHandle::open(dir_.path() + "/data", 64ull << 20);
    ASSERT_TRUE(opened.has_value());
    engine_ = std::move(*opened);
    // Three harbours on one coast road.
    ASSERT_EQ(run("g.addV('harbour').property('name','vardo').property('berths',12).count()"), "1");
    ASSERT_EQ(run("g.addV('harbour').property('name','honningsvag').property('berths',30).count()"), "1");
    ASSERT_EQ(run("g.addV('harbour').property('name','hammerfest').property('berths',41).count()"), "1");
    ASSERT_EQ(run("g.V().has('name','vardo').addE('road').to(__.V().has('name','hammerfest')).count()"), "1");
  }
  void TearDown() override {
    ::unsetenv("OSTRELDB_PLANNER_MODE");
    ::unsetenv("OSTRELDB_QUERY_MEMORY_MB");
    ::unsetenv("OSTRELDB_MAX_PENDING_STATES");
  }

  // Each refusal answers its error and its sentence under every executor
  // choice (Refusal and expectedDetail below).
  template <class Refusals>
  void expectRefusedUnderEveryMode(const Refusals& refusals) {
    for (const char* mode : kModes) {
      selectMode(mode);
      for (const auto& refusal : refusals) {
        EXPECT_EQ(run(refusal.script), "[\"ERROR:" + std::string(refusal.error) + "\"]") << refusal.script;
        EXPECT_EQ(ostreldb_last_error_detail(), expectedDetail(refusal)) << refusal.script;
      }
    }
  }

  std::string run(std::string_view script) {
    auto answer = runQueryScript(*engine_, "coast", script, false);
    return answer ? *answer : "(none:" + std::string(errorName(answer.error())) + ")";
  }

  static void selectMode(const char* mode) {
    if (mode == nullptr) {
      ::unsetenv("OSTRELDB_PLANNER_MODE");
    } else {
      ::setenv("OSTRELDB_PLANNER_MODE", mode, 1);
    }
  }

  test::TempDir dir_;
  std::unique_ptr<EngineHandle> engine_;
};

// A refusal: the error name, what the detail says after the position, and
// the text in the script the position points at (its first occurrence).
struct Refusal {
  std::string_view script;
  std::string_view error;
  std::string_view what;
  std::string_view at;
};

std::string expectedDetail(const Refusal& refusal) {
  const std::size_t position = refusal.script.find(refusal.at);
  EXPECT_NE(position, std::string_view::npos) << refusal.script;
  return std::string(refusal.error) + " at position " + std::to_string(position) + ": " + std::string(refusal.what);
}

TEST_F(QueryRefusalTest, UnbuiltFormsAreRefusedByNameAndPlace) {
  constexpr Refusal kRefusals[] = {
      // Predicates the engine does not evaluate.
      {"g.V().has('name', P.fooBar('x'))", "UnrecognizedGremlinStep", "no predicate named 'fooBar'", "fooBar"},
      {"g.V().has('name', TextP.regex('^h.*'))", "UnrecognizedGremlinStep", "no predicate named 'regex'", "regex"},
      {"g.V().has('name', notRegex('a'))", "UnrecognizedGremlinStep", "no predicate named 'notRegex'", "notRegex"},
      {"g.V().values('berths').is(P.typeOf(GType.INT))", "UnrecognizedGremlinStep", "no predicate named 'typeOf'",
       "typeOf"},
      {"g.V().has('berths', P.not(P.around(30)))", "UnrecognizedGremlinStep", "no predicate named 'around'",
       "around"},
      {"g.V().hasId(P.closeTo(1))", "UnrecognizedGremlinStep", "no predicate named 'closeTo'", "closeTo"},
      {"g.V().where(__.out('road').has('name', P.like('h%')))", "UnrecognizedGremlinStep",
       "no predicate named 'like'", "like"},
      {"g.V().where(has('name', P.like('h%')))", "UnrecognizedGremlinStep", "no predicate named 'like'", "like"},
      // Merge options.
      {"g.mergeV(['name':'kirkenes']).option(Merge.onCreate, ['berths':5])", "UnrecognizedGremlinStep",
       "option() after mergeV() is not supported", "option"},
      {"g.V().has('name','vardo').mergeE([label:'ferry']).option(Merge.onMatch, ['days':3])",
       "UnrecognizedGremlinStep", "option() after mergeE() is not supported", "option"},
      // Ids are numbers.
      {"g.V('1').values('name')", "UnsupportedGremlinArgument",
       "V() given an id as text: ids are numbers; write the id without quotes", "V("},
      {"g.E('7')", "UnsupportedGremlinArgument",
       "E() given an id as text: ids are numbers; write the id without quotes", "E("},
      {"g.V().hasId('1', null)", "UnsupportedGremlinArgument",
       "hasId() given an id as text: ids are numbers; write the id without quotes", "hasId"},
      {"g.V().hasId(within('1', '2'))", "UnsupportedGremlinArgument",
       "hasId() given an id as text: ids are numbers; write the id without quotes", "hasId"},
      {"g.V().has(T.id, '1')", "UnsupportedGremlinArgument",
       "has(T.id, text): ids are numbers; write the id without quotes", "has("},
      // Conversions and navigation forms.
      {"g.V().values('berths').asNumber(GType.INT)", "UnsupportedGremlinArgument",
       "asNumber() with a number type is not supported; asNumber() takes no argument", "asNumber"},
      {"g.V().to(Direction.OUT, 'road')", "UnrecognizedGremlinStep",
       "to(Direction, ...) as a step is not supported; use out(), in() or both()", "to("},
      {"g.V().from(Direction.IN)", "UnrecognizedGremlinStep",
       "from(Direction, ...) as a step is not supported; use out(), in() or both()", "from"},
      // A range whose end stands before its start, global or local.
      {"g.V().range(2, 1).count()", "UnsupportedGremlinArgument", "range(2, 1): the end comes before the start",
       "range"},
      {"g.V().fold().range(local, 3, 1)", "UnsupportedGremlinArgument", "range(3, 1): the end comes before the start",
       "range"},
      // Property forms with no place in storage.
      {"g.addV('harbour').property(T.id, 77)", "UserSuppliedIdsUnsupported",
       "property(T.id, ...): the engine gives every element its id", "property"},
      {"g.addV('harbour').property(T.label, 'port')", "UnsupportedGremlinArgument",
       "property(T.label, ...): a label is given by addV() or addE()", "property"},
      {"g.addV('harbour').property(['name':'vadso'])", "UnsupportedGremlinArgument",
       "property(Map) is not supported; give each key and value as property(key, value)", "property"},
      {"g.addV('harbour').property(list, 'name', 'vadso')", "UnsupportedGremlinArgument",
       "property(list, ...): a key holds one value; multi-properties are not supported", "property"},
      {"g.addV('harbour').property(VertexProperty.Cardinality.list, 'name', 'vadso')",
       "UnsupportedGremlinArgument",
       "property(list, ...): a key holds one value; multi-properties are not supported", "property"},
      {"g.addV('harbour').property(Cardinality.set, 'name', 'vadso')", "UnsupportedGremlinArgument",
       "property(set, ...): a key holds one value; multi-properties are not supported", "property"},
      {"g.addV('harbour').property('name', 'vadso', 'since', 1833)", "UnsupportedGremlinArgument",
       "property(key, value, key, value, ...): meta-properties are not supported", "property"},
      // A property on a property is a meta-property too, with filters
      // between or inside a nested traversal.
      {"g.V().properties('name').property('since', 1833)", "UnsupportedGremlinArgument",
       "property() on a property: meta-properties are not supported", "property('since'"},
      {"g.V().properties().hasKey('name').dedup().property(single, 'since', 1833)", "UnsupportedGremlinArgument",
       "property() on a property: meta-properties are not supported", "property(single"},
      {"g.V().sideEffect(__.properties('berths').property('since', 1833))", "UnsupportedGremlinArgument",
       "property() on a property: meta-properties are not supported", "property('since'"},
      {"g.mergeV(['name':'vardo', 'berths':Cardinality.list(13)])", "UnsupportedGremlinArgument",
       "Cardinality.list(value): a key holds one value; give the value alone", "Cardinality"},
      {"g.addV('harbour').property('name', null)", "InvalidType",
       "property(key, null): a property value cannot be null", "property"},
      {"g.V().has('name','vardo').property('berths', null)", "InvalidType",
       "property(key, null): a property value cannot be null", "property"},
      {"g.mergeV(null)", "UnsupportedGremlinArgument", "mergeV(null): give a map of what to match", "mergeV"},
      {"g.mergeE(null)", "UnsupportedGremlinArgument", "mergeE(null): give a map of what to match", "mergeE"},
      {"g.mergeV(['name':'vardo', 'berths':null])", "InvalidType",
       "mergeV() with 'berths': null: a property value cannot be null", "mergeV"},
      // Literals the engine has no value for.
      {"g.inject(datetime('2024-05-01T00:00:00Z'))", "UnsupportedLiteral", "datetime() values are not supported",
       "datetime"},
      // A type suffix on a number would read as the number and a bare name.
      {"g.V().has('berths', 12L)", "UnsupportedLiteral",
       "number suffixes such as 'L' are not supported; write the number alone", "L)"},
      {"g.inject(1, 2.5d)", "UnsupportedLiteral",
       "number suffixes such as 'd' are not supported; write the number alone", "d)"},
  };
  for (const char* mode : kModes) {
    selectMode(mode);
    for (const Refusal& refusal : kRefusals) {
      const std::string label = std::string(refusal.script) + " (mode " + (mode ? mode : "auto") + ")";
      EXPECT_EQ(run(refusal.script), "[\"ERROR:" + std::string(refusal.error) + "\"]") << label;
      EXPECT_EQ(std::string(ostreldb_last_error()), refusal.error) << label;
      EXPECT_EQ(ostreldb_last_error_detail(), expectedDetail(refusal)) << label;
    }
    // Nothing refused wrote anything (counted by whichever executor takes
    // the question).
    selectMode(nullptr);
    EXPECT_EQ(run("g.V().count()"), "3");
    EXPECT_EQ(run("g.E().count()"), "1");
    EXPECT_EQ(run("g.V().has('name','vardo').values('berths')"), "[12]");
  }
}

// A merge map names properties and the 'label' entry: a key or a label
// starting with '~' (an element's hidden id or label) would be written as
// a plain property or label of that name. Refused at the merge step under
// every executor choice, before anything is written.
TEST_F(QueryRefusalTest, HiddenNamesInAMergeMap) {
  constexpr Refusal kRefusals[] = {
      {"g.mergeV(['~id':77, 'name':'vadso'])", "UnsupportedGremlinArgument",
       "mergeV() with '~id': a key starting with '~' names a hidden part, not a property", "mergeV"},
      {"g.mergeV(['name':'vadso', '~label':'harbour'])", "UnsupportedGremlinArgument",
       "mergeV() with '~label': a key starting with '~' names a hidden part, not a property", "mergeV"},
      {"g.mergeV(['label':'~harbour', 'name':'vadso'])", "UnsupportedGremlinArgument",
       "mergeV() with label '~harbour': a label starting with '~' is not supported", "mergeV"},
      {"g.mergeE(['label':'road', 'from':1, 'to':2, '~id':9])", "UnsupportedGremlinArgument",
       "mergeE() with '~id': a key starting with '~' names a hidden part, not a property", "mergeE"},
      {"g.mergeE(['label':'~road', 'from':1, 'to':2])", "UnsupportedGremlinArgument",
       "mergeE() with label '~road': a label starting with '~' is not supported", "mergeE"},
      {"g.V().has('name','vardo').map(__.mergeV(['~label':'pier']))", "UnsupportedGremlinArgument",
       "mergeV() with '~label': a key starting with '~' names a hidden part, not a property", "mergeV"},
  };
  for (const char* mode : kModes) {
    selectMode(mode);
    for (const Refusal& refusal : kRefusals) {
      const std::string label = std::string(refusal.script) + " (mode " + (mode ? mode : "auto") + ")";
      EXPECT_EQ(run(refusal.script), "[\"ERROR:" + std::string(refusal.error) + "\"]") << label;
      EXPECT_EQ(ostreldb_last_error_detail(), expectedDetail(refusal)) << label;
    }
    selectMode(nullptr);
    EXPECT_EQ(run("g.V().count()"), "3");
    EXPECT_EQ(run("g.E().count()"), "1");
  }
  // A '~' inside a key or label, not leading it, is an ordinary name.
  EXPECT_EQ(run("g.mergeV(['label':'har~bour', 'na~me':'vadso']).label()"), R"(["har~bour"])");
}

// A by() past the number a step takes would be left undone: refused at
// that by(), under every executor choice, before anything runs.
TEST_F(QueryRefusalTest, ByModulatorsBeyondWhatAStepTakes) {
  constexpr Refusal kRefusals[] = {
      {"g.V().groupCount().by('name').by('berths')", "UnrecognizedGremlinStep",
       "groupCount() takes 1 by() modulator; this one would be left undone", "by('berths')"},
      {"g.V().groupCount('n').by('name').by('berths').cap('n')", "UnrecognizedGremlinStep",
       "groupCount() takes 1 by() modulator; this one would be left undone", "by('berths')"},
      {"g.V().aggregate('a').by('name').by('berths').cap('a')", "UnrecognizedGremlinStep",
       "aggregate() takes 1 by() modulator; this one would be left undone", "by('berths')"},
      {"g.V().local(aggregate('a').by('name').by('berths')).cap('a')", "UnrecognizedGremlinStep",
       "aggregate() takes 1 by() modulator; this one would be left undone", "by('berths')"},
      {"g.V().dedup().by('name').by('berths')", "UnrecognizedGremlinStep",
       "dedup() takes 1 by() modulator; this one would be left undone", "by('berths')"},
      {"g.V().sample(1).by('berths').by(T.id)", "UnrecognizedGremlinStep",
       "sample() takes 1 by() modulator; this one would be left undone", "by(T.id)"},
      {"g.V().sack(assign).by('berths').by('name').sack()", "UnrecognizedGremlinStep",
       "sack() takes 1 by() modulator; this one would be left undone", "by('name')"},
      {"g.V().valueMap('name').by(unfold()).by(fold())", "UnrecognizedGremlinStep",
       "valueMap() takes 1 by() modulator; this one would be left undone", "by(fold())"},
      {"g.V().group().by('name').by('berths').by(count())", "UnrecognizedGremlinStep",
       "group() takes 2 by() modulators; this one would be left undone", "by(count())"},
  };
  expectRefusedUnderEveryMode(kRefusals);
  // As many as the step takes still run.
  selectMode(nullptr);
  EXPECT_EQ(run("g.V().groupCount().by('berths').count(local)"), "[3]");
  EXPECT_EQ(run("g.V().group().by('name').by('berths').select('vardo')"), "[[12]]");
  EXPECT_EQ(run("g.V().dedup().by(label).count()"), "1");
  EXPECT_EQ(run("g.V().order().by('berths', desc).by('name').values('name').limit(1)"), R"(["hammerfest"])");
}

// choose() takes values, predicates and Pick tokens as option keys, a
// repeat body takes no inject() and select() takes no traversal: each is
// refused where it stands.
TEST_F(QueryRefusalTest, ChooseKeysAndRepeatBodiesTakeNoStrayTraversals) {
  constexpr Refusal kRefusals[] = {
      {"g.V().choose(values('berths')).option(is(12), constant('small')).option(Pick.none, constant('big'))",
       "UnsupportedGremlinArgument",
       "a traversal is not a choose() option key; give a value, a predicate or a Pick token", "is(12)"},
      {"g.V().choose(values('name')).option(__.is('vardo'), constant(1))", "UnsupportedGremlinArgument",
       "a traversal is not a choose() option key; give a value, a predicate or a Pick token", "__.is"},
      {"g.V().repeat(inject('quay')).times(2)", "UnsupportedGremlinArgument",
       "inject() directly inside repeat() is not supported", "inject"},
      {"g.V().repeat(__.out('road').inject('quay')).times(1)", "UnsupportedGremlinArgument",
       "inject() directly inside repeat() is not supported", "inject"},
      // select() names its keys; a traversal computing one is not built.
      {"g.V().as('h').select(__.constant('h'))", "UnsupportedGremlinArgument",
       "select() of a traversal is not supported; name the label or key", "__.constant"},
      {"g.V().as('h').select(Pop.all, constant('h'))", "UnsupportedGremlinArgument",
       "select() of a traversal is not supported; name the label or key", "constant"},
  };
  expectRefusedUnderEveryMode(kRefusals);
  // Values, predicates (joined too) and Pick tokens remain keys; branch()
  // takes traversals.
  selectMode(nullptr);
  EXPECT_EQ(run("g.V().choose(values('berths')).option(12, constant('small')).option(Pick.none, constant('big'))"
                ".order()"),
            R"(["big","big","small"])");
  EXPECT_EQ(run("g.V().choose(values('berths')).option(P.lt(20).or(P.gt(40)), constant('edge'))"
                ".option(Pick.none, constant('mid')).order()"),
            R"(["edge","edge","mid"])");
  EXPECT_EQ(run("g.V().branch(identity()).option(has('berths', gt(20)), constant('big')).count()"), "2");
  EXPECT_EQ(run("g.V().has('name','vardo').as('h').select(Pop.all, 'h').count(local)"), "[1]");
  EXPECT_EQ(run("g.V().group('g').by('name').select('g').select(Column.keys).count(local)"), "[3,3,3]");
}

// A step no family knows is refused before anything runs, by name and
// place, also where no traverser would ever reach it (an empty start, a
// filter nothing passes, a branch not taken).
TEST_F(QueryRefusalTest, UnknownStepsAreNamedBeforeAnythingRuns) {
  constexpr Refusal kRefusals[] = {
      {"g.V().outt('road')", "UnrecognizedGremlinStep", "no step named 'outt'", "outt"},
      {"g.V().out('road').sideEfect(__.count())", "UnrecognizedGremlinStep", "no step named 'sideEfect'",
       "sideEfect"},
      {"g.V().where(__.out('road').valuez('name'))", "UnrecognizedGremlinStep", "no step named 'valuez'", "valuez"},
      {"g.V().has('name','vardo').addE('road').to(__.V().has('name','vardo')).propertie('km', 3)",
       "UnrecognizedGremlinStep", "no step named 'propertie'", "propertie"},
      {"g.V().has('name','nowhere').outt('road')", "UnrecognizedGremlinStep", "no step named 'outt'", "outt"},
      {"g.E().hasLabel('tunnel').inV().valuez('name')", "UnrecognizedGremlinStep", "no step named 'valuez'",
       "valuez"},
      {"g.V().coalesce(__.values('name'), __.outt())", "UnrecognizedGremlinStep", "no step named 'outt'", "outt"},
      {"g.V().has('name','vardo').sideEffect(__.addV('bay')).out('tunnel').lenght()", "UnrecognizedGremlinStep",
       "no step named 'lenght'", "lenght"},
  };
  for (const char* mode : {static_cast<const char*>(nullptr), "old"}) {
    selectMode(mode);
    for (const Refusal& refusal : kRefusals) {
      EXPECT_EQ(run(refusal.script), "[\"ERROR:" + std::string(refusal.error) + "\"]") << refusal.script;
      EXPECT_EQ(ostreldb_last_error_detail(), expectedDetail(refusal)) << refusal.script;
    }
    // The edge and the vertex added before the unknown step were not kept.
    EXPECT_EQ(run("g.E().count()"), "1");
    EXPECT_EQ(run("g.V().count()"), "3");
  }
}

// A step handed an input it cannot work on refuses it where a traverser
// reaches it, by name and place, instead of answering with the input
// unchanged; a null stays null in the string steps.
TEST_F(QueryRefusalTest, InputsAStepCannotWorkOnAreRefusedWhereReached) {
  constexpr Refusal kRefusals[] = {
      // String steps take a string (or, in local scope, a list of them).
      {"g.V().values('name').fold().toUpper()", "InvalidType", "toUpper() takes a string; it was given a list",
       "toUpper"},
      {"g.V().values('berths').fold().trim(local)", "InvalidType", "trim() takes a string; it was given a number",
       "trim"},
      {"g.V().values('berths').substring(1)", "InvalidType", "substring() takes a string; it was given a number",
       "substring"},
      {"g.V().split(',')", "InvalidType", "split() takes a string; it was given a vertex", "split"},
      {"g.V().valueMap().length()", "InvalidType", "length() takes a string; it was given a map", "length"},
      {"g.V().values('berths').concat('m')", "InvalidType", "concat() takes a string; it was given a number",
       "concat"},
      {"g.V().values('name').fold().replace(local, 'a', 'e').lTrim()", "InvalidType",
       "lTrim() takes a string; it was given a list", "lTrim"},
      // Conversions refuse what they cannot convert.
      {"g.V().has('name','vardo').asString()", "InvalidType",
       "asString() takes a number, a boolean or a string; it was given a vertex", "asString"},
      {"g.inject(null).asString()", "InvalidType",
       "asString() takes a number, a boolean or a string; it was given null", "asString"},
      {"g.inject(null).asBool()", "InvalidType", "asBool() takes a number, a string or a boolean; it was given null",
       "asBool"},
      {"g.V().values('berths').fold().asBool()", "InvalidType",
       "asBool() takes a number, a string or a boolean; it was given a list", "asBool"},
      {"g.V().values('name').asNumber()", "InvalidType",
       "asNumber() was given a string that does not read as a number", "asNumber"},
      {"g.E().asNumber()", "InvalidType", "asNumber() takes a number, a string or a boolean; it was given an edge",
       "asNumber"},
      // Collection steps join a list with a list.
      {"g.V().values('name').difference(['vardo'])", "InvalidType",
       "difference() takes a list; it was given a string", "difference"},
      {"g.inject(null).combine(['vardo'])", "InvalidType", "combine() takes a list; it was given null", "combine"},
      {"g.V().values('name').fold().intersect(null)", "InvalidType",
       "intersect() takes a list or a traversal yielding one; it was given null", "intersect"},
      {"g.V().values('berths').fold().disjunct(12)", "InvalidType",
       "disjunct() takes a list or a traversal yielding one; it was given a number", "disjunct"},
      {"g.V().values('name').fold().product(__.V())", "InvalidType",
       "the traversal given to product() must yield a list; it yielded a vertex", "product"},
      {"g.V().values('name').fold().combine(__.V().has('name','kirkenes'))", "InvalidType",
       "the traversal given to combine() must yield a list; it yielded nothing", "combine"},
      {"g.V().values('name').fold().difference()", "InvalidType", "difference() needs a list to join with",
       "difference"},
      {"g.V().values('berths').conjoin(',')", "InvalidType", "conjoin() takes a list; it was given a number",
       "conjoin"},
      {"g.V().values('name').fold().conjoin(3)", "InvalidType",
       "conjoin() takes a text to put between the items; it was given a number", "conjoin"},
      // Arguments of a kind the step cannot use, and dates that are none.
      {"g.V().values('name').substring('2')", "InvalidType",
       "substring() takes a whole start and an optional whole end", "substring"},
      {"g.inject('h\u00f8vik').substring(2)", "InvalidType",
       "substring() position 2 falls inside a character; positions count bytes", "substring"},
      {"g.V().values('name').split(4)", "InvalidType", "split() takes a text separator; it was given a number",
       "split"},
      {"g.V().values('name').concat(' ', ['north'])", "InvalidType",
       "concat() takes texts or traversals; it was given a list", "concat"},
      {"g.V().valueMap('name').format('%{name} harbour')", "InvalidType",
       "format() cannot write a list into '%{name}'", "format"},
      {"g.V().format(7)", "InvalidType", "format() takes a text pattern: format('%{name}')", "format"},
      {"g.V().values('name').dateAdd('day', 1)", "InvalidType", "dateAdd() takes a date; it was given a string",
       "dateAdd"},
      {"g.V().values('berths').dateAdd('day', 0.5)", "InvalidType",
       "dateAdd() takes a whole amount; it was given a number", "dateAdd"},
      {"g.V().values('berths').dateDiff(__.values('name'))", "InvalidType",
       "dateDiff() takes a date, or a traversal whose first result is one, to count from", "dateDiff"},
      // math() variables name a number.
      {"g.V().values('berths').math('_ / crew')", "UnresolvedStepLabel",
       "math() variable 'crew' names no as() label or map entry", "math"},
      {"g.V().as('h').math('h + 1')", "InvalidType", "math() variable 'h' is a vertex, not a number", "math"},
      // fold(seed, operator) folds what its operator combines.
      {"g.V().values('berths').fold(0)", "UnsupportedGremlinArgument",
       "fold() takes a seed and an operator: fold(0, sum)", "fold"},
      {"g.V().values('berths').fold(0, plus)", "UnsupportedGremlinArgument", "fold() has no operator named 'plus'",
       "fold"},
      {"g.V().values('name').fold(0, sum)", "InvalidType", "fold() with sum cannot take in a string", "fold"},
      {"g.V().values('berths').fold([:], addAll)", "InvalidType", "fold() with addAll cannot take in a number",
       "fold"},
      // Properties have neither an id nor an order of their own here.
      {"g.V().properties('name').id()", "UnsupportedGremlinArgument", "id() of a property: properties have no ids",
       "id()"},
      {"g.V().properties().order().value()", "UnsupportedGremlinArgument",
       "order() of a vertex's properties needs by(key) or by(value): they have no order of their own", "order"},
      // A property reached past what the check before the run reads is
      // still no place for a property of its own.
      {"g.V().properties('name').as('p').select('p').property('since', 1833)", "UnsupportedGremlinArgument",
       "property() on a property: meta-properties are not supported", "property('since'"},
      // Only a vertex or an edge holds a property.
      {"g.V().values('name').property('since', 1833)", "InvalidType",
       "property() takes a vertex or an edge; it was given a string", "property"},
      {"g.inject(1).property('since', 1833)", "InvalidType",
       "property() takes a vertex or an edge; it was given a number", "property"},
      // sum and mean in local scope add numbers only.
      {"g.V().values('name').fold().sum(local)", "InvalidType",
       "sum(local) takes a list of numbers; it was given a string in it", "sum"},
      // A refused step keeps nothing written before it.
      {"g.addV('harbour').property('name','kiberg').values('name').fold().toLower()", "InvalidType",
       "toLower() takes a string; it was given a list", "toLower"},
  };
  for (const char* mode : {static_cast<const char*>(nullptr), "old"}) {
    selectMode(mode);
    for (const Refusal& refusal : kRefusals) {
      const std::string label = std::string(refusal.script) + " (mode " + (mode ? mode : "auto") + ")";
      EXPECT_EQ(run(refusal.script), "[\"ERROR:" + std::string(refusal.error) + "\"]") << label;
      EXPECT_EQ(ostreldb_last_error_detail(), expectedDetail(refusal)) << label;
    }
    EXPECT_EQ(run("g.V().count()"), "3");
  }
  // Null passes through the string steps as null; properties ordered by
  // their value are answered.
  EXPECT_EQ(run("g.inject(null, 'Vardo').toLower().fold()"), R"([null,"vardo"])");
  EXPECT_EQ(run("g.V().properties('berths').order().by(value).value()"), "[12,30,41]");
}

// Forms that ask for nothing are not refused.
TEST_F(QueryRefusalTest, FormsThatAskForNothingRun) {
  constexpr std::string_view kScripts[] = {
      "g.V().has('name','vardo').property([:]).values('name')",
      "g.V().has('name','vardo').property(set, null).values('name')",
      "g.mergeV(['name':'vardo']).option(Merge.onMatch, null).values('name')",
      "g.V().has('name','vardo').properties('name').property([:]).value()",
  };
  for (const char* mode : {static_cast<const char*>(nullptr), "old"}) {
    selectMode(mode);
    for (std::string_view script : kScripts) EXPECT_EQ(run(script), R"(["vardo"])") << script;
  }
  EXPECT_EQ(run("g.V().count()"), "3");
}

// Only g starts a traversal: another source name is refused before a
// database is touched, so x.V().drop() deletes nothing.
TEST_F(QueryRefusalTest, OnlyGIsASource) {
  constexpr Refusal kRefusals[] = {
      {"x.V().drop()", "UnexpectedToken", "a traversal starts with g, not 'x'", "x"},
      {"__.V().drop()", "UnexpectedToken", "a traversal starts with g, not '__'", "__"},
      {"graph.E().drop()", "UnexpectedToken", "a traversal starts with g, not 'graph'", "graph"},
  };
  for (const char* mode : kModes) {
    selectMode(mode);
    for (const Refusal& refusal : kRefusals) {
      EXPECT_EQ(run(refusal.script), "[\"ERROR:UnexpectedToken\"]") << refusal.script;
      EXPECT_EQ(ostreldb_last_error_detail(), expectedDetail(refusal)) << refusal.script;
    }
    selectMode(nullptr);
    EXPECT_EQ(run("g.V().count()"), "3");
    EXPECT_EQ(run("g.E().count()"), "1");
  }
  // __ still starts a traversal inside one.
  EXPECT_EQ(run("g.V().has('name','vardo').where(__.out('road')).values('name')"), R"(["vardo"])");
}

// A script that does not parse says where it stopped and what stood there.
TEST_F(QueryRefusalTest, ParseFailuresPoint) {
  constexpr Refusal kRefusals[] = {
      {"g.V().has('name', 'vardo')).out('road')", "UnexpectedToken", "')' after the end of the traversal", "))"},
      {"g.V().count()\ng.E().count()", "UnexpectedToken",
       "'g' after the end of the traversal: a query runs one statement (the console runs statements separated "
       "by ';' or a blank line one at a time)",
       "\ng"},
      {"g.V().has('name'", "UnexpectedToken", "the script ends here", ""},
      {"g.V()..count()", "UnexpectedToken", "'.'", ".."},
      {"g.V(1 2", "UnexpectedToken", "the script ends here", ""},
      {"g.V().has('name', 'vardo'", "UnexpectedToken", "the script ends here", ""},
  };
  for (const Refusal& refusal : kRefusals) {
    EXPECT_EQ(run(refusal.script), "[\"ERROR:" + std::string(refusal.error) + "\"]") << refusal.script;
    std::string detail = ostreldb_last_error_detail();
    if (refusal.at.empty()) {
      EXPECT_EQ(detail, std::string(refusal.error) + " at position " + std::to_string(refusal.script.size()) + ": " +
                            std::string(refusal.what))
          << refusal.script;
    } else {
      // The parse stops at the second character of `at`: the second
      // statement's g, the second of two dots or brackets.
      const std::size_t found = refusal.script.find(refusal.at);
      ASSERT_NE(found, std::string_view::npos);
      EXPECT_EQ(detail, std::string(refusal.error) + " at position " + std::to_string(found + 1) + ": " +
                            std::string(refusal.what))
          << refusal.script;
    }
  }
}

// After a success the detail is left as it was: it tells the last failure.
TEST_F(QueryRefusalTest, DetailBelongsToTheLastFailure) {
  EXPECT_EQ(run("g.V().outt()"), R"(["ERROR:UnrecognizedGremlinStep"])");
  EXPECT_EQ(run("g.V().count()"), "3");
  EXPECT_STREQ(ostreldb_last_error_detail(), "UnrecognizedGremlinStep at position 6: no step named 'outt'");
  // A failure without a place in the script is its name alone.
  EXPECT_EQ(run("g.inject(1).fail()"), R"(["ERROR:GremlinFail"])");
  EXPECT_STREQ(ostreldb_last_error(), "GremlinFail");
  EXPECT_STREQ(ostreldb_last_error_detail(), "GremlinFail");
}

struct Answer {
  std::string_view script;
  std::string_view json;
};

TEST_F(QueryRefusalTest, NullIsAValue) {
  constexpr Answer kAnswers[] = {
      {"g.inject(null)", "[null]"},
      {"g.inject([1, null, 'a'])", R"([[1,null,"a"]])"},
      {"g.V().constant(null)", "[null,null,null]"},
      {"g.V().limit(1).project('n').by(constant(null))", R"([{"n":null}])"},
      {"g.inject([null, 2])", "[[null,2]]"},
      {"g.V(null)", "[]"},
      {"g.E(null)", "[]"},
      {"g.V(null).count()", "0"},
      {"g.E(null).count()", "0"},
      {"g.V(null).drop()", "[]"},
      {"g.inject(null).is(null)", "[null]"},
      {"g.inject(null, 1).is(lte(null))", "[null]"},
      {"g.inject(null, 1).is(gte(null))", "[null]"},
      {"g.inject(null, 1).is(gt(null))", "[]"},
      {"g.inject(null, 1).is(neq(null))", "[1]"},
      {"g.inject(NaN).is(lte(null))", "[]"},
      {"g.inject(NaN).is(neq(null))", R"(["nan"])"},
      {"g.inject(null).coalesce(is(null), constant('set'))", "[null]"},
      {"g.inject(2).coalesce(is(null), constant('set'))", R"(["set"])"},
  };
  for (const char* mode : {static_cast<const char*>(nullptr), "old"}) {
    selectMode(mode);
    for (const Answer& answer : kAnswers) EXPECT_EQ(run(answer.script), answer.json) << answer.script;
    // V(null).drop() removed nothing.
    EXPECT_EQ(run("g.V().count()"), "3");
  }
}

// A traversal whose results multiply without end, each one kept, stops
// at the bound of a query's working memory and says so, instead of growing
// until its time limit; a query within the bound still answers, and
// nothing is written.
TEST_F(QueryRefusalTest, ARunawayQueryStopsAtItsWorkingMemory) {
  ::setenv("OSTRELDB_QUERY_MEMORY_MB", "16", 1);
  constexpr std::string_view kRunaways[] = {
      "g.inject(1).repeat(union(identity(), identity())).times(40).path().fold()",
      "g.V().repeat(both().union(identity(), identity())).times(40).order().by(id)",
      "g.V().has('name','vardo').repeat(union(identity(), addV('buoy').property('n', 1))).times(40).fold()",
      // Passes held whole, one after the other.
      "g.V().repeat(both().union(identity(), identity())).times(40).limit(1)",
  };
  for (std::string_view script : kRunaways) {
    EXPECT_EQ(run(script), R"(["ERROR:QueryResultTooLarge"])") << script;
    EXPECT_STREQ(ostreldb_last_error_detail(),
                 "QueryResultTooLarge: the query needed more than 16 MiB of working memory")
        << script;
  }
  EXPECT_EQ(run("g.inject(1).repeat(union(identity(), identity())).times(4).path().count()"), "16");
  EXPECT_EQ(run("g.V().count()"), "3");
}

// A query holding more traversers or results at once than a query may
// says the bound it passed, by default and on the interpreter alike.
TEST_F(QueryRefusalTest, AQueryPastTheTraverserBoundSaysTheBound) {
  ::setenv("OSTRELDB_MAX_PENDING_STATES", "5", 1);
  for (const char* mode : {static_cast<const char*>(nullptr), "old"}) {
    selectMode(mode);
    for (std::string_view script : {"g.inject(1).repeat(union(identity(), identity())).times(4)",
                                    "g.V().as('a').V().as('b').select('a', 'b')"}) {
      EXPECT_EQ(run(script), R"(["ERROR:QueryResultTooLarge"])") << script << " " << (mode ? mode : "");
      EXPECT_STREQ(ostreldb_last_error_detail(),
                   "QueryResultTooLarge: the query held more than 5 traversers or results at once")
          << script << " " << (mode ? mode : "");
    }
  }
  selectMode(nullptr);
  ::unsetenv("OSTRELDB_MAX_PENDING_STATES");
  EXPECT_EQ(run("g.V().as('a').V().as('b').select('a', 'b').count()"), "9");
}

// What a query frees is used again and counts no more: walks that make and
// drop many more traversers than the bound would hold at once answer
// within it.
TEST_F(QueryRefusalTest, FreedWorkingMemoryIsUsedAgain) {
  ::setenv("OSTRELDB_QUERY_MEMORY_MB", "1", 1);
  EXPECT_EQ(run("g.V().repeat(both().union(identity(), identity())).times(14).count()"), "32768");
  EXPECT_EQ(run("g.inject(1).repeat(union(identity(), identity())).times(16).path().count()"), "65536");
}

}  // namespace
}  // namespace ostrel
