// The kit's text helpers: UTF-8 repair, Unicode rules, percent coding and
// Gremlin literals.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kit/text/gremlin_literal.h"
#include "kit/text/percent.h"
#include "kit/text/unicode.h"
#include "kit/text/utf8.h"

namespace ostrel::kit {
namespace {

// U+FFFD, the replacement character, in UTF-8. The repair cases build their expected text from it,
// so each r stands for one replacement.
constexpr std::string_view kFffd = "\xEF\xBF\xBD";

TEST(Utf8, RepairReplacesEachMaximalIllFormedSubpartOnce) {
  struct Case { std::string input; std::string repaired; };
  const std::string r(kFffd);
  // A hex escape takes in each hex digit that follows it, so "a\xFF" "b" and "\xE2\x82" "A" are
  // split literals. Joined, the letter would become part of the escape.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC3", r},                          // cut at the end
      {"\xE2\x82", r},                      // one subpart, one replacement
      {"\xE2\x82" "A", r + "A"},
      {"\xC0\xAF", r + r},                  // overlong lead is never valid
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80\x80", r + r},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repairUtf8(c.input), c.repaired) << c.input;
    // Validity is derived from the table: an input is valid exactly when repairing leaves it
    // unchanged, so a new row needs no separate flag.
    EXPECT_EQ(isValidUtf8(c.input), c.input == c.repaired) << c.input;
  }
  // A null C string repairs to the empty string. The cast gives the bare nullptr the type const
  // char*.
  EXPECT_EQ(repairUtf8(static_cast<const char*>(nullptr)), "");
}

TEST(Utf8, TruncationNeverCutsACharacter) {
  // The limit counts bytes. The é takes bytes 4 and 5, so a limit of 4 would split it and the
  // whole character is dropped; a limit of 5 keeps it.
  EXPECT_EQ(truncateUtf8("caf\xC3\xA9", 4), "caf");
  EXPECT_EQ(truncateUtf8("caf\xC3\xA9", 5), "caf\xC3\xA9");
  EXPECT_EQ(truncateUtf8("abc", 10), "abc");
  // The only character needs four bytes, so a limit of 3 leaves nothing.
  EXPECT_EQ(truncateUtf8("\xF0\x9F\x98\x80", 3), "");
}

TEST(Unicode, GraphemeClustersJoinCrLfAndCombiningMarks) {
  struct Case { std::string text; std::vector<std::string> clusters; };
  const Case cases[] = {
      {"", {}},
      {"ab", {"a", "b"}},
      {"a\r\nb", {"a", "\r\n", "b"}},
      {"e\xCC\x81x", {"e\xCC\x81", "x"}},          // e + combining acute
      {"'\xCC\x81'", {"'\xCC\x81", "'"}},          // a quotation mark with a mark is one character
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"}},  // a flag
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // The clusters arrive as views; they are copied into strings so that the vectors can be
    // compared.
    for (std::string_view cluster : graphemeClusters(c.text)) got.emplace_back(cluster);
    EXPECT_EQ(got, c.clusters) << c.text;
  }
  EXPECT_TRUE(isSingleScalar("'", U'\''));
  // The quote and its combining acute form one cluster but two scalars, so this is not a plain
  // quote.
  EXPECT_FALSE(isSingleScalar("'\xCC\x81", U'\''));
}

TEST(Unicode, WhiteSpaceLineBreaksAndTrimming) {
  EXPECT_TRUE(isWhiteSpace(U' '));
  EXPECT_TRUE(isWhiteSpace(U'\u00A0'));
  EXPECT_TRUE(isWhiteSpace(U'\u2028'));
  EXPECT_FALSE(isWhiteSpace(U'x'));
  EXPECT_FALSE(isWhiteSpace(U'\u200B'));  // zero width space has no White_Space
  EXPECT_TRUE(isLineBreak(U'\u0085'));
  EXPECT_FALSE(isLineBreak(U'\t'));
  // Trimming goes by Unicode white space, so the multi-byte U+00A0, U+3000, U+2029 and U+0085 go
  // from the ends as well as the ASCII blanks.
  EXPECT_EQ(trimWhiteSpace(" \t\r\n\u00A0\u3000 g.V() \u2029\u0085"), "g.V()");
  EXPECT_EQ(trimWhiteSpace("  "), "");
  EXPECT_EQ(trimWhiteSpace("a b"), "a b");
}

TEST(Unicode, CanonicalEquivalenceAndOrder) {
  const std::string composedE = "caf\xC3\xA9";
  const std::string decomposedE = "cafe\xCC\x81";
  EXPECT_EQ(composed(decomposedE), composedE);
  EXPECT_TRUE(canonicallyEqual(composedE, decomposedE));
  // Neither spelling sorts before the other, which keeps the order consistent with
  // canonicallyEqual.
  EXPECT_FALSE(canonicallyLess(composedE, decomposedE));
  EXPECT_FALSE(canonicallyLess(decomposedE, composedE));
  // 'B' is 0x42 and 'a' is 0x61, so upper case sorts first.
  EXPECT_TRUE(canonicallyLess("B", "a"));  // byte order for ASCII
  EXPECT_TRUE(canonicallyLess("a", "\xC3\xA9"));
}

TEST(Percent, EscapesExactlyTheUnsafeBytesAndDecodesBack) {
  struct Case { std::string text; std::string escaped; };
  // The percent sign is itself escaped, or decoding could not tell it from an escape. Hex digits
  // come out in upper case, and bytes of non-ASCII characters pass through.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"it's", "it%27s"},
      {"a\"b%c\\d", "a%22b%25c%5Cd"},
      {"line\nbreak\t\x7F", "line%0Abreak%09%7F"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percentEscape(c.text), c.escaped);
    EXPECT_EQ(percentDecode(c.escaped), c.text);
  }
  EXPECT_EQ(quotedLiteral("it's"), "'it%27s'");
  // Decoding takes hex digits in either case: 0x4A is J. A percent sign without two hex digits
  // after it stays as written, as in %zz and the cut %4.
  EXPECT_EQ(percentDecode("%4a%4A%zz%4"), "JJ%zz%4");
}

TEST(GremlinLiteral, ChoosesTheQuoteTheTextLacks) {
  EXPECT_EQ(chooseQuotedLiteral("Ada"), "'Ada'");
  EXPECT_EQ(chooseQuotedLiteral("say \"hi\""), "'say \"hi\"'");
  EXPECT_EQ(chooseQuotedLiteral("it's"), "\"it's\"");
  // With both kinds of quote in the text neither can enclose it, so there is no literal.
  EXPECT_EQ(chooseQuotedLiteral("it's \"x\""), std::nullopt);
  // The backslash and the line break are kept as they are; choosing a quote adds no escapes.
  EXPECT_EQ(chooseQuotedLiteral("back\\slash\n"), "'back\\slash\n'");
  EXPECT_EQ(quoteGremlinString("%27"), "'%27'");
}

}  // namespace
}  // namespace ostrel::kit
