// The console's statement splitter, as a table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/engine/gremlin_script.h"

namespace ostrel::kit {
namespace {

// The name serves only to identify a failing row; the statements are compared in order and in
// full.
struct Case {
  std::string name;
  std::string text;
  std::vector<std::string> statements;
};

TEST(GremlinScript, SplitsAtSemicolonsAndBlankLinesOutsideQuotesAndBrackets) {
  // The rows fix how the rules meet. Brackets of all kinds share one depth, so "(]" is balanced,
  // and a stray closing bracket doesn't take the depth below zero: in ")); a; b" both semicolons
  // still split. A backslash escapes only inside quotes, so in a\'b;c' the quote opens and
  // protects the semicolon.
  const Case cases[] = {
      {"empty", "", {}},
      {"only white space", " \n\t\r\n \u2028 ", {}},
      {"semicolons", "g.V().count(); g.E().count()", {"g.V().count()", "g.E().count()"}},
      {"one line break continues", "g.V()\n.count()", {"g.V()\n.count()"}},
      {"blank line ends", "g.V()\n\ng.E()", {"g.V()", "g.E()"}},
      {"blank line with blanks and tabs", "g.V()\n \t \ng.E()", {"g.V()", "g.E()"}},
      {"crlf pairs", "g.V()\r\n\r\ng.E()", {"g.V()", "g.E()"}},
      {"one crlf continues", "g.V()\r\n.count()", {"g.V()\r\n.count()"}},
      {"first line break alone", "\ng.V()", {"g.V()"}},
      {"quoted semicolon", "g.V().has('name', 'a;b')", {"g.V().has('name', 'a;b')"}},
      {"double-quoted semicolon", "g.V().has(\"n\", \"a;b\"); x", {"g.V().has(\"n\", \"a;b\")", "x"}},
      {"semicolon in parentheses", "g.V().union(count(); count())", {"g.V().union(count(); count())"}},
      {"semicolon in brackets and braces", "[1;2]; {a;b}", {"[1;2]", "{a;b}"}},
      {"escaped quote", "g.V().has('n', 'it\\'s;x')", {"g.V().has('n', 'it\\'s;x')"}},
      {"escaped backslash ends quote", "'a\\\\';b", {"'a\\\\'", "b"}},
      {"apostrophe inside double quotes", "\"it's\"; y", {"\"it's\"", "y"}},
      {"stray closing bracket", ")); a; b", {"))", "a", "b"}},
      {"kinds are counted together", "(]; a", {"(]", "a"}},
      {"three semicolons", "a;;;b", {"a", "b"}},
      {"unclosed quote keeps the rest", "a; 'b; c\n\nd", {"a", "'b; c\n\nd"}},
      {"blank line in parentheses", "g.V(\n\n1)", {"g.V(\n\n1)"}},
      {"blank line in quotes", "'a\n\nb'", {"'a\n\nb'"}},
      {"inner spacing kept", "  g.V()  .count()  ", {"g.V()  .count()"}},
      {"backslash outside quotes is ordinary", "a\\'b;c'", {"a\\'b;c'"}},
      {"quote with combining mark is ordinary", "a'\xCC\x81; b", {"a'\xCC\x81", "b"}},
      {"line separator breaks", "a\u2028\u2028b", {"a", "b"}},
      {"next line breaks", "a\u0085 \u0085b", {"a", "b"}},
      {"several blank lines", "a\n\n\n\nb", {"a", "b"}},
      {"non-breaking space is white", "a\n\u00A0\nb", {"a", "b"}},
      {"semicolon resets blank", "a;\nb\n\nc", {"a", "b", "c"}},
  };
  // Statements come back trimmed at both ends but unchanged inside, and empty ones are dropped, so
  // "a;;;b" gives two.
  for (const auto& c : cases) {
    EXPECT_EQ(GremlinScript::statements(c.text), c.statements) << c.name;
  }
}

// The single bad byte FF becomes the replacement character, EF BF BD in UTF-8. The quotes around
// it still pair up, so the semicolon after them splits as usual.
TEST(GremlinScript, IllFormedUtf8IsRepairedNotRefused) {
  EXPECT_EQ(GremlinScript::statements("g.V('\xFF'); x"),
            (std::vector<std::string>{"g.V('\xEF\xBF\xBD')", "x"}));
}

}  // namespace
}  // namespace ostrel::kit
