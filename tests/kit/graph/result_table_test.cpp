/*
 * Checks how a JSON answer becomes a table of text cells and how that table is written out again.
 * Parsing comes first and refuses text that is malformed or nested too deeply; the parsed value
 * then decides the columns, and cellText turns each value into a string. Answers made only of
 * objects get a column per key, and others share the single column named value. CSV output works
 * from the finished cells, while pretty printing goes straight from the JSON text and returns
 * unreadable text unchanged.
 */
#include "kit/graph/result_table.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::kit {
namespace {

using Cells = std::vector<std::vector<std::string>>;

// One answer with the table expected from it. Row ids are left out because they must equal the row
// index, which the test checks itself.
struct TableCase {
  std::string_view name;
  std::string_view json;
  std::vector<std::string> columns;
  Cells cells;
};

// Answers as the engine writes them: vertices, edges, element maps, value
// maps, scalars, lists and the failure form.
const TableCase kTableCases[] = {
    {"empty array", "[]", {"value"}, {}},
    {"bare number", "5", {"value"}, {{"5"}}},
    {"bare null", "null", {"value"}, {{"null"}}},
    {"bare string", R"("hi")", {"value"}, {{"hi"}}},
    {"count answer", "[3]", {"value"}, {{"3"}}},
    {"booleans", "[true,false,1]", {"value"}, {{"true"}, {"false"}, {"1"}}},
    {"integral and fractional doubles", "[2.0,-3.0,0.5,1e20]", {"value"}, {{"2"}, {"-3"}, {"0.5"}, {"100000000000000000000"}}},
    {"large integers", "[-9223372036854775808,18446744073709551615]", {"value"},
     {{"-9223372036854775808"}, {"18446744073709551615"}}},
    {"single object", R"({"a":1})", {"a"}, {{"1"}}},
    {"objects with different keys", R"([{"name":"a"},{"age":3}])", {"age", "name"}, {{"", "a"}, {"3", ""}}},
    {"leading columns", R"([{"x":1,"t.label":"p","label":"l","t.id":2,"id":3}])",
     {"id", "t.id", "label", "t.label", "x"}, {{"3", "2", "l", "p", "1"}}},
    {"vertices", R"([{"id":1,"label":"person","properties":{"name":["Ada"]}}])", {"id", "label", "properties"},
     {{"1", "person", R"({"name":["Ada"]})"}}},
    {"edges", R"([{"id":7,"label":"knows","inV":2,"outV":1}])", {"id", "label", "inV", "outV"},
     {{"7", "knows", "2", "1"}}},
    {"element maps", R"([{"t.id":3,"t.label":"tool","zeta":"z","name":"lathe"}])", {"t.id", "t.label", "name", "zeta"},
     {{"3", "tool", "lathe", "z"}}},
    {"value map lists", R"([{"name":["Ada"],"pair":[1,2],"none":[]}])", {"name", "none", "pair"},
     {{"Ada", "[]", "[1,2]"}}},
    {"null member", R"([{"a":null,"b":1},{"b":2}])", {"a", "b"}, {{"null", "1"}, {"", "2"}}},
    {"object and number mix", R"([{"b":1,"a":"x/y"},4])", {"value"}, {{R"({"a":"x/y","b":1})"}, {"4"}}},
    {"empty objects", "[{},{}]", {}, {{}, {}}},
    {"failure answer", R"(["ERROR:UnknownStep"])", {"value"}, {{"ERROR:UnknownStep"}}},
    {"nested single lists", "[[[7]]]", {"value"}, {{"7"}}},
    {"path-like nested", R"([[{"id":1},{"id":2}]])", {"value"}, {{R"([{"id":1},{"id":2}])"}}},
};

// Columns are the union of the keys, with id, t.id, label and t.label in front and the others
// sorted. A key missing from an object gives an empty cell, but an explicit null gives the text
// null: [{"a":null,"b":1},{"b":2}] has the rows null, 1 and empty, 2. One non-object among the
// entries is enough to put everything into the value column.
TEST(ResultTableTest, ReadsAnswers) {
  for (const TableCase& c : kTableCases) {
    SCOPED_TRACE(c.name);
    const std::optional<ResultTable> table = ResultTable::fromJson(c.json);
    // The optional is dereferenced below, so the test has to stop here if there is no table.
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->columns(), c.columns);
    ASSERT_EQ(table->rows().size(), c.cells.size());
    for (std::size_t i = 0; i < c.cells.size(); ++i) {
      EXPECT_EQ(table->rows()[i].id, static_cast<std::int64_t>(i));
      EXPECT_EQ(table->rows()[i].cells, c.cells[i]);
    }
  }
}

TEST(ResultTableTest, TextThatIsNotJsonGivesNoTable) {
  // The list includes complete JSON followed by more text, a NaN literal, which JSON does not
  // have, and a string holding a byte that is not UTF-8.
  for (std::string_view text : {"word", "", "   ", "[1,", R"({"a":})", "[1] x", "NaN", "\"\xff\""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ResultTable::fromJson(text).has_value());
    EXPECT_EQ(ResultTable::prettyPrinted(text), text);
  }
}

TEST(ResultTableTest, NestingBeyondTheLimitIsNotRead) {
  // One level more than the limit fails, while exactly the limit is still read.
  const std::string deep = std::string(kMaxJsonNesting + 1, '[') + std::string(kMaxJsonNesting + 1, ']');
  EXPECT_FALSE(ResultTable::fromJson(deep).has_value());
  const std::string allowed = std::string(kMaxJsonNesting, '[') + std::string(kMaxJsonNesting, ']');
  EXPECT_TRUE(ResultTable::fromJson(allowed).has_value());
  // Brackets inside strings do not count.
  EXPECT_TRUE(ResultTable::fromJson("[\"" + std::string(1000, '[') + "\"]").has_value());
}

TEST(ResultTableTest, CellTextOfValues) {
  struct Case {
    std::string_view json;
    std::string_view text;
  };
  // A string on its own loses its quotes, and a list of one element is replaced by that element,
  // repeatedly: [["x"]] becomes x. Longer lists and objects turn into compact JSON, where strings
  // keep their quotes and escapes and object keys are sorted at each level. An empty list has
  // nothing to unwrap and stays [].
  constexpr Case kCases[] = {
      {R"("a\"b")", "a\"b"},
      {R"(["x"])", "x"},
      {R"([["x"]])", "x"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"true", "true"},
      {"0", "0"},
      {"-12", "-12"},
      {"12.5", "12.5"},
      {"-0.0", "-0"},
      {"1e300", ""},  // checked by its properties below
      {R"({"b":1,"a":"x/y"})", R"({"a":"x/y","b":1})"},
      {R"({"z":{"d":1,"c":[true,null]}})", R"({"z":{"c":[true,null],"d":1}})"},
      {R"(["a\nb",2])", R"(["a\nb",2])"},
      {R"(["\u00e9\u0001"])", "\xC3\xA9\x01"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    const Json value = Json::parse(c.json);
    if (c.json == "1e300") {
      const std::string text = ResultTable::cellText(value);
      // Integral doubles are written out without an exponent: a 1 and 300 more digits make 301
      // characters. The digits themselves are checked only by reading the number back.
      EXPECT_EQ(text.size(), 301u);
      EXPECT_EQ(text.find('.'), std::string::npos);
      EXPECT_EQ(std::stod(text), 1e300);
      continue;
    }
    EXPECT_EQ(ResultTable::cellText(value), c.text);
  }
}

TEST(ResultTableTest, NonIntegralNumbersReadBack) {
  for (double number : {0.1, 1.0 / 3, -2.5e-8, 123456.789, 6.02214076e23 + 0.5}) {
    const std::string text = ResultTable::cellText(Json(number));
    // The comparison is exact, so the text needs enough digits to restore the same double;
    // 0.333333 would not do for 1.0 / 3.
    EXPECT_EQ(std::stod(text), number) << text;
  }
}

TEST(ResultTableTest, CompactJsonReplacesInvalidUtf8) {
  // Two elements are needed, since a single one would be unwrapped and not written as JSON. The
  // byte FF comes out as U+FFFD.
  const Json value = Json::array({std::string("a\xff"), std::string("b")});
  EXPECT_EQ(ResultTable::cellText(value), "[\"a\xEF\xBF\xBD\",\"b\"]");
}

TEST(ResultTableTest, CsvQuotesFieldsThatNeedIt) {
  // Commas and quotes force quoting, and so does any of the line breaks tried here: CR, LF,
  // vertical tab, form feed, U+0085, U+2028 and U+2029. Outer blanks and accented letters do not.
  // A quote inside a field is doubled, so say "hi" becomes "say ""hi""".
  const ResultTable table({"name", "note,s"}, {
                                                  {0, {"plain", " blanks kept "}},
                                                  {1, {"a,b", "say \"hi\""}},
                                                  {2, {"cr\rhere", "lf\nhere"}},
                                                  {3, {"line\xE2\x80\xA8sep", "nel\xC2\x85x"}},
                                                  {4, {"para\xE2\x80\xA9", "vt\x0B ff\x0C"}},
                                                  {5, {"", "\xC3\xA9t\xC3\xA9"}},
                                              });
  EXPECT_EQ(table.csv(),
            "name,\"note,s\"\r\n"
            "plain, blanks kept \r\n"
            "\"a,b\",\"say \"\"hi\"\"\"\r\n"
            "\"cr\rhere\",\"lf\nhere\"\r\n"
            "\"line\xE2\x80\xA8sep\",\"nel\xC2\x85x\"\r\n"
            "\"para\xE2\x80\xA9\",\"vt\x0B ff\x0C\"\r\n"
            ",\xC3\xA9t\xC3\xA9\r\n");
}

TEST(ResultTableTest, CsvOfEmptyTables) {
  EXPECT_EQ(ResultTable::fromJson("[]")->csv(), "value\r\n");
  // A header and two rows without columns are three empty lines, each with its own CRLF.
  EXPECT_EQ(ResultTable::fromJson("[{},{}]")->csv(), "\r\n\r\n\r\n");
  EXPECT_EQ(ResultTable::fromJson(R"([{"a":"x,y"}])")->csv(), "a\r\n\"x,y\"\r\n");
}

TEST(ResultTableTest, PrettyPrintedSortsKeysAndKeepsSlashes) {
  // Integral doubles lose their fraction here too, so 2.0 prints as 2, and an empty object stays
  // on one line.
  EXPECT_EQ(ResultTable::prettyPrinted(R"({"b":[1,2.0],"a":"x/y","c":{}})"),
            "{\n  \"a\": \"x/y\",\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": {}\n}");
  EXPECT_EQ(ResultTable::prettyPrinted("5"), "5");
  EXPECT_EQ(ResultTable::prettyPrinted(" \"a/b\" "), "\"a/b\"");
  EXPECT_EQ(ResultTable::prettyPrinted("[]"), "[]");
}

TEST(ResultTableTest, EqualityIsCanonical) {
  const ResultTable composed({"caf\xC3\xA9"}, {{0, {"\xC3\xA9"}}});
  const ResultTable decomposed({"cafe\xCC\x81"}, {{0, {"e\xCC\x81"}}});
  EXPECT_EQ(composed, decomposed);
  EXPECT_NE(composed, ResultTable({"cafe"}, {{0, {"e"}}}));
  // The texts are the same, but the row id differs, and it is part of equality.
  EXPECT_NE(composed, ResultTable({"caf\xC3\xA9"}, {{1, {"\xC3\xA9"}}}));
}

TEST(ResultTableTest, JsonDocumentsRefuseBareScalarsWhenAsked) {
  // Refusing fragments means that the top level must be an array or an object.
  EXPECT_FALSE(readJsonText("5", JsonFragments::refused).has_value());
  EXPECT_FALSE(readJsonText("\"x\"", JsonFragments::refused).has_value());
  EXPECT_TRUE(readJsonText("[5]", JsonFragments::refused).has_value());
  EXPECT_TRUE(readJsonText("{}", JsonFragments::refused).has_value());
  EXPECT_TRUE(readJsonText("5", JsonFragments::allowed).has_value());
}

}  // namespace
}  // namespace ostrel::kit
