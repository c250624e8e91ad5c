// asString, substring, trim, case, replace, split, length, reverse, concat
// and format, end to end on a fresh store.

#include <gtest/gtest.h>

#include "tests/support/gremlin_runner.h"

namespace ostrel::test {
namespace {

// Each script runs through a GremlinRunner and its whole answer is compared as JSON text, so
// brackets, quotes and number form all count. A failing run answers a list holding one "ERROR:..."
// string, while a dropped traverser leaves an empty list. The table cases start from injected
// values and need no stored data; the second test first adds a vertex, because format can also
// fill its placeholders from an element's properties.
struct Case {
  // A view owns no text: it suits the literals of the constexpr table, but a script concatenated
  // at run time would have to outlive its Case.
  std::string_view script;
  std::string_view json;
};

TEST(StringSteps, ValueCases) {
  constexpr Case kCases[] = {
      {"g.inject(true).asString()", R"(["true"])"},
      {"g.inject(3.0).asString()", R"(["3"])"},
      {"g.inject(42).asString()", R"(["42"])"},
      {"g.inject([1]).asString()", R"(["ERROR:InvalidType"])"},
      {"g.inject('hello').substring(1, 100)", R"(["ello"])"},
      {"g.inject('hello').substring(3, 1)", R"([""])"},
      {"g.inject('hello').substring('1')", R"(["ERROR:InvalidType"])"},
      {"g.inject('hello').substring(1, 'x')", R"(["ERROR:InvalidType"])"},
      {"g.inject('hello').substring()", R"(["ERROR:InvalidType"])"},
      {"g.inject('a,,b').split(',')", R"([["a","","b"]])"},
      {"g.inject(',a,').split(',')", R"([["","a",""]])"},
      {"g.inject('abc').split('')", R"([["a","b","c"]])"},
      {"g.inject('a--b--').split('--')", R"([["a","b",""]])"},
      {"g.inject(5).split(',')", R"(["ERROR:InvalidType"])"},
      {"g.inject('aaa').replace('aa', 'b')", R"(["ba"])"},
      {"g.inject('abc').replace('', 'x')", R"(["abc"])"},
      {"g.inject('abab').replace('b', '')", R"(["aa"])"},
      {"g.inject('abc').replace('b', 1)", R"(["abc"])"},
      {"g.inject([1, 2]).length()", R"(["ERROR:InvalidType"])"},
      {"g.inject('h\u00e9').length()", "[3]"},
      {"g.inject([1, 2]).reverse()", "[[2,1]]"},
      {"g.inject('abc').reverse()", R"(["cba"])"},
      {"g.inject('\t x \n').trim()", R"(["x"])"},
      {"g.inject('  x  ').lTrim()", R"(["x  "])"},
      {"g.inject('  x  ').rTrim()", R"(["  x"])"},
      {"g.inject('\u00a0x').trim()", "[\"\u00a0x\"]"},
      {"g.inject('aB\u00e9z').toUpper()", "[\"AB\u00e9Z\"]"},
      {"g.inject('aB\u00c9Z').toLower()", "[\"ab\u00c9z\"]"},
      {"g.inject(1).toUpper()", R"(["ERROR:InvalidType"])"},
      {"g.inject('a').concat('b', 'c')", R"(["abc"])"},
      {"g.inject('a').concat()", R"(["a"])"},
      {"g.inject('a').concat(__.length())", R"(["a"])"},
      {"g.inject('a').concat(__.asString(), __.toUpper())", R"(["aaA"])"},
      {"g.inject('a').concat(__.fail('x'))", R"(["ERROR:GremlinFail"])"},
      {"g.inject('a').concat(__.none())", R"(["a"])"},
      {"g.inject('a').concat(gt(1))", R"(["ERROR:InvalidType"])"},
      {"g.inject('a').concat(1, 'b')", R"(["ERROR:InvalidType"])"},
      {"g.inject('a').concat(null, 'b')", R"(["ab"])"},
      {"g.inject(1).concat('b')", R"(["ERROR:InvalidType"])"},
      {"g.inject('x').format('100%')", R"(["100%"])"},
      {"g.inject('x').format('%{')", R"(["%{"])"},
      {"g.inject('x').format('%%{_}')", R"(["%%{_}"])"},
      {"g.inject(5).format('%{_}')", R"(["5"])"},
      {"g.inject(5).format('n=%{_}!')", R"(["n=5!"])"},
      {"g.inject(5).format('%{missing}')", "[]"},
      {"g.inject(5).format(1)", R"(["ERROR:InvalidType"])"},
      {"g.inject(5).format()", R"(["ERROR:InvalidType"])"},
  };
  // One store serves all cases, since no script here writes to it.
  GremlinRunner gremlin;
  // The script is printed on failure because many cases share the same expected error.
  for (const Case& c : kCases) EXPECT_EQ(gremlin.run(c.script), c.json) << c.script;
}

TEST(StringSteps, FormatReadsPropertiesOfElementsFirst) {
  GremlinRunner gremlin;
  VertexId ann = gremlin.addVertex("person", {{"name", PropertyValue::string("ann")}});
  const std::string id = std::to_string(ann);
  EXPECT_EQ(gremlin.run("g.V(" + id + ").format('%{name}!')"), R"(["ann!"])");
  // A vertex with a name but no age, and no label age: dropped.
  EXPECT_EQ(gremlin.run("g.V(" + id + ").format('%{name} is %{age}')"), "[]");
  // The placeholder %{_} stands for the traverser's own value, here the vertex's text form: id 7
  // would give ["v7"].
  EXPECT_EQ(gremlin.run("g.V(" + id + ").format('%{_}')"), R"(["v)" + id + R"("])");
  // A vertex is not turned into text: asString refuses it.
  EXPECT_EQ(gremlin.run("g.V(" + id + ").asString()"), R"(["ERROR:InvalidType"])");
}

}  // namespace
}  // namespace ostrel::test
