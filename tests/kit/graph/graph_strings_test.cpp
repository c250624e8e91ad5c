/*
 * Checks helpers that compare, order, trim, search and percent-decode UTF-8 text. Two byte
 * spellings of é link the equality, ordering and search tests, since a pair that compares equal
 * must also share a map key and match in a search. Invalid UTF-8 goes through the first two tests
 * as well, where it has to equal itself and keep a fixed place in the order.
 */
#include "kit/graph/graph_strings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace ostrel::kit {
namespace {

const std::string kComposed = "caf\xC3\xA9";     // café, é as one code point
const std::string kDecomposed = "cafe\xCC\x81";  // e and a combining acute
// The byte FF cannot occur in UTF-8, so this text has no canonical form to compare by.
const std::string kInvalid = "caf\xFF";

TEST(GraphStringsTest, CanonicalEquality) {
  EXPECT_TRUE(canonicallyEqual(kComposed, kDecomposed));
  EXPECT_FALSE(canonicallyEqual(kComposed, "cafe"));
  EXPECT_FALSE(canonicallyEqual(kInvalid, kComposed));
  EXPECT_TRUE(canonicallyEqual(kInvalid, kInvalid));
  EXPECT_EQ(canonicalComposition(kDecomposed), kComposed);
  EXPECT_EQ(canonicalComposition(kInvalid), kInvalid);
}

TEST(GraphStringsTest, AscendingOrderIsAStrictWeakOrder) {
  EXPECT_TRUE(canonicallyLess("B", "a"));  // code point order, not collation
  EXPECT_TRUE(canonicallyLess("a", "ab"));
  EXPECT_FALSE(canonicallyLess(kComposed, kDecomposed));
  EXPECT_FALSE(canonicallyLess(kDecomposed, kComposed));
  // A mix of composed, decomposed, invalid and ASCII texts sorts
  // consistently and keys one map entry per canonical text.
  std::vector<std::string> texts = {kInvalid, kDecomposed, "cafe", kComposed, "caf", "\xE2\x80\xA8", ""};
  std::sort(texts.begin(), texts.end(), CanonicalLess());
  for (std::size_t i = 0; i + 1 < texts.size(); ++i) EXPECT_FALSE(canonicallyLess(texts[i + 1], texts[i]));
  std::map<std::string, int, CanonicalLess> keyed;
  for (const std::string& text : texts) ++keyed[text];
  // Seven texts give six keys, because the composed and the decomposed café are equivalent under
  // CanonicalLess.
  EXPECT_EQ(keyed.size(), texts.size() - 1);
  EXPECT_EQ(keyed[kComposed], 2);
}

TEST(GraphStringsTest, Trimming) {
  EXPECT_EQ(trimmedOfSpacesAndTabs(" \t ada \xC2\xA0"), "ada");  // ends with a no-break space
  EXPECT_EQ(trimmedOfSpacesAndTabs("\xE3\x80\x80x y\xE2\x80\x83"), "x y");
  // Line feeds stay: only blanks such as spaces, tabs, U+00A0 and U+3000 go.
  EXPECT_EQ(trimmedOfSpacesAndTabs("\nada\n"), "\nada\n");
  EXPECT_EQ(trimmedOfSpacesAndTabs(" \t "), "");
  EXPECT_EQ(trimmedOfSpacesAndTabs(""), "");
}

TEST(GraphStringsTest, CaselessContainment) {
  const CaselessNeedle needle("ADA");
  EXPECT_TRUE(needle.foundIn("Ada Lovelace"));
  EXPECT_TRUE(needle.foundIn("lovelace, ada"));
  EXPECT_FALSE(needle.foundIn("Ad a"));
  // ß folds to ss. The literal is split because the hex escape would otherwise take the e as
  // another digit.
  EXPECT_TRUE(CaselessNeedle("STRASSE").foundIn("Hauptstra\xC3\x9F" "e"));  // full case folding
  EXPECT_TRUE(CaselessNeedle(kComposed).foundIn("CAFE\xCC\x81"));
}

TEST(GraphStringsTest, PercentDecoding) {
  EXPECT_EQ(percentDecoded("My%20File"), "My File");
  EXPECT_EQ(percentDecoded("a+b"), "a+b");
  EXPECT_EQ(percentDecoded("%c3%A9"), "\xC3\xA9");
  EXPECT_EQ(percentDecoded("100%"), std::nullopt);
  EXPECT_EQ(percentDecoded("%2"), std::nullopt);
  EXPECT_EQ(percentDecoded("%zz"), std::nullopt);
  // The escape is well formed, but the decoded byte is not UTF-8.
  EXPECT_EQ(percentDecoded("%FF"), std::nullopt);
  EXPECT_EQ(percentDecoded(""), "");
}

}  // namespace
}  // namespace ostrel::kit
