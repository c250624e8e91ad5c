/*
 * Prints query values, steps and numbers as Gremlin text, then checks the text, that it can be
 * read again, and that failures come back as errors. Outside the memory test, whole values go
 * through printed(), which turns a failure into "error:" plus its name, so a table row can expect
 * either. Stronger checks feed the output back to the lexer or the literal parser. The last test
 * swaps the default heap for a counting resource.
 */
#include "engine/query/gremlin_printer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tests/engine/query/query_values.h"
#include "tests/support/counting_resource.h"

namespace ostrel {
namespace {

std::pmr::memory_resource* heap() { return std::pmr::get_default_resource(); }

std::string printed(const Value& value) {
  auto text = formatGremlinValue(heap(), value);
  if (!text) return "error:" + std::string(errorName(text.error()));
  return std::string(*text);
}

TEST(GremlinPrinter, Values) {
  struct Case { std::string_view literal; std::string_view text; };
  // The printed form is normalised, so it may differ from the literal: a bare out('knows') gains
  // the "__." prefix and desc gains parentheses.
  constexpr Case kCases[] = {
      {"null", "null"},  // the null value
      {"[name:'x', age:3]", "{'name': 'x', 'age': 3}"},
      {"__.out('knows').count()", "__.out('knows').count()"},
      {"out('knows').count()", "__.out('knows').count()"},
      {"__.__()", "__.__()"},
      {"gt(5)", "gt(5)"},
      {"within('a', 'b')", "within('a', 'b')"},
      {"desc", "desc()"},
      {"P.", "__."},
      {"[]", "[]"},
      {"[:]", "{}"},
      {"true", "true"},
      {"3000000000", "3000000000"},
      {"2.5", "2.5"},
      {"3.0", "3.0"},
      {"where(__.in('a').has('k', within([1, 2])))", "where(__.in('a').has('k', within([1, 2])))"},
      {"\"it's\"", "\"it's\""},
  };
  for (const auto& c : kCases) EXPECT_EQ(printed(test::literal(c.literal)), c.text) << c.literal;

  ValueList items(heap());
  items.push_back(Value::makeInt(1));
  items.push_back(Value::makeString("a", heap()));
  items.push_back(Value());
  EXPECT_EQ(printed(Value::makeList(std::move(items))), "[1, 'a', null]");
  EXPECT_EQ(printed(Value::makeInt(-3)), "-3");
  EXPECT_EQ(printed(Value::makeDouble(-0.5)), "-0.5");
  // Large doubles are written out in full without an exponent, and whole ones keep ".0"; without
  // it the text would read back as an integer.
  EXPECT_EQ(printed(Value::makeDouble(1e21)), "1000000000000000000000.0");
  EXPECT_EQ(printed(Value::makeDouble(std::nan(""))), "nan");
  EXPECT_EQ(printed(Value::makeDouble(-std::numeric_limits<double>::infinity())), "-inf");
  // Kinds with no literal form print as "?", which counts as success: a failure would show the
  // "error:" prefix.
  EXPECT_EQ(printed(Value::makeVertex(1, "person", heap())), "?");
  EXPECT_EQ(printed(Value::makeUuid(Uuid{}, heap())), "?");
}

TEST(GremlinPrinter, PrintedValuesParseBackToTheSameValue) {
  for (const char* literal : {"[1, 'a', [2.5, []], within('p', 3000000000)]", "[x:2.5, 'y':[]]",
                              "__.out('knows').where(__.in('b').count().is(gt(2))).values('n')",
                              "[\"it's\":'say \"hi\"']", "[:]", "0.1", "7.0"}) {
    Value value = test::literal(literal);
    std::string text = printed(value);
    // Only the outermost braces are replaced, so a literal added here must not hold a map inside a
    // list or another map.
    if (value.is(ValueKind::map)) {
      // Maps print with braces; the literal form reads them in brackets.
      text = "[" + text.substr(1, text.size() - 2) + "]";
      // An empty map prints as "{}" and becomes "[]" above, which is the empty list's literal.
      if (text == "[]") text = "[:]";
    }
    EXPECT_TRUE(test::sameValue(test::literal(text), value)) << literal << " printed as " << text;
  }
}

TEST(GremlinPrinter, QuotingCanNeverBeBrokenOutOf) {
  struct Case { std::string_view text; std::string_view quoted; };
  // Nothing is escaped: backslashes and newlines pass through unchanged. Single quotes are the
  // default, a text holding one gets double quotes, and a text holding both kinds is an error.
  constexpr Case kCases[] = {
      {"plain", "'plain'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"back\\slash", "'back\\slash'"},
      {"line\nbreak", "'line\nbreak'"},
      {"it's \"both\"", "error:UnquotableString"},
      {"') .drop() .V('", "\"') .drop() .V('\""},
      {"'\"", "error:UnquotableString"},
  };
  for (const auto& c : kCases) {
    auto quoted = quoteGremlinString(heap(), c.text);
    std::string got = quoted ? std::string(*quoted) : "error:" + std::string(errorName(quoted.error()));
    EXPECT_EQ(got, c.quoted) << c.text;
    if (!quoted) continue;
    // The lexer reads the quoted text back as exactly one string literal.
    GremlinLexer lexer(*quoted);
    Token token = lexer.nextToken();
    EXPECT_EQ(token.kind, TokenKind::string_literal);
    EXPECT_EQ(token.text, c.text);
    // Anything left after the token would mean a quote inside the text had ended the literal
    // early.
    EXPECT_EQ(lexer.nextToken().kind, TokenKind::eof);
  }
  // Map keys and string values are quoted the same way.
  ValueMap map(heap());
  map.put("it's", Value::makeString("a\"b", heap()));
  EXPECT_EQ(printed(Value::makeMap(std::move(map))), "{\"it's\": 'a\"b'}");
  ValueMap both(heap());
  both.put("'\"", Value::makeInt(1));
  // One key that cannot be quoted fails the whole map; no partial text is returned.
  EXPECT_EQ(printed(Value::makeMap(std::move(both))), "error:UnquotableString");
  EXPECT_EQ(printed(test::literal("[\"'\", '\"']")), "[\"'\", '\"']");
}

TEST(GremlinPrinter, StepsAndNumbers) {
  auto bytecode = parseTraversal("g.V().has('name', 'marko').out().limit(2)", heap());
  ASSERT_TRUE(bytecode);
  auto steps = formatGremlinSteps(heap(), bytecode->steps);
  ASSERT_TRUE(steps);
  EXPECT_EQ(*steps, "V().has('name', 'marko').out().limit(2)");
  // The argument text goes in as given, so the caller quotes it first.
  EXPECT_EQ(*formatGremlinStep(heap(), "out", "'knows'"), "out('knows')");
  EXPECT_EQ(*formatGremlinStep(heap(), "count", ""), "count()");
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal
  // before the minus applies.
  EXPECT_EQ(*formatInteger(heap(), -9223372036854775807 - 1), "-9223372036854775808");
  EXPECT_EQ(*formatDouble(heap(), 2.0), "2.0");
  EXPECT_EQ(*formatDouble(heap(), 0.125), "0.125");
}

TEST(GremlinPrinter, TextComesFromTheResource) {
  test::CountingResource memory;
  // Sixty characters exceed the usual in-object string buffer, so printing has to allocate and the
  // forced failure below is reached.
  Value value = test::literal("[name:'" + std::string(60, 'x') + "']");
  {
    auto text = formatGremlinValue(&memory, value);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->get_allocator().resource(), &memory);
  }
  memory.failAfter(0);
  auto failed = formatGremlinValue(&memory, value);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Error::OutOfMemory);
  EXPECT_EQ(memory.outstanding(), 0u);
}

}  // namespace
}  // namespace ostrel
