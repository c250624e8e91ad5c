#include "engine/assistant/text_folding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel {
namespace {

TEST(TextFolding, FoldedTextIsCaselessAndComposed) {
  struct Case {
    std::string text, folded;
  };
  const Case kCases[] = {
      {"Plain ASCII", "plain ascii"},
      {"CAF\u00c9", "caf\u00e9"},
      {"CAFE\u0301", "caf\u00e9"},  // decomposed: folded to the composed form
      {"A\u0301", "\u00e1"},        // a mark on the ASCII letter before it
      {"Two CAFE\u0301S, one CAF\u00c9", "two caf\u00e9s, one caf\u00e9"},
      {"Stra\u00dfe", "strasse"},
      {"\u212b", "\u00e5"},
      {"\u0399\u0308\u0301", "\u0390"},  // a capital iota with both marks: as the small letter composed
  };
  for (const Case& c : kCases) EXPECT_EQ(foldCase(c.text), c.folded) << c.text;
}

TEST(TextFolding, WordsHoldLettersDigitsOrSymbols) {
  struct Case {
    std::string folded;
    std::vector<std::string> words;
  };
  const Case kCases[] = {
      {"path.basename src/main", {"path.basename", "src", "main"}},
      {"c++ and c# notes.", {"c++", "and", "c#", "notes"}},
      {"\U0001F6A2 fleet \u2192 ++", {"\U0001F6A2", "fleet", "\u2192", "++"}},
      {"... - : # @", {}},
  };
  for (const Case& c : kCases) EXPECT_EQ(foldedWords(c.folded), c.words) << c.folded;
}

TEST(TextFolding, PartsOfAWord) {
  struct Case {
    std::string word;
    std::vector<std::string_view> parts;
  };
  const Case kCases[] = {
      {"basename", {}},
      {"path.basename", {"path", "basename"}},
      {"path.basename.js", {"path", "basename", "js", "basename.js"}},
      {"team-3", {"team", "3"}},
      {"c++", {"c", "++"}},
      {"#tag", {"tag"}},
      {"ship\U0001F6A2", {"ship", "\U0001F6A2"}},
      {"o'neill", {"o", "neill"}},
      {"\U0001F468\u200d\U0001F469\u200d\U0001F467", {}},  // one emoji sequence joined by ZWJ
      {"\u2764\ufe0f!", {"\u2764\ufe0f"}},                    // the variation selector stays with its emoji
      {"cafe\u0301.menu", {"cafe\u0301", "menu"}},            // a combining mark stays with its letter
      {"x\u00b2+y\u00b2", {"x\u00b2", "+", "y\u00b2", "+y\u00b2"}},
  };
  for (const Case& c : kCases) EXPECT_EQ(wordParts(c.word), c.parts) << c.word;
  // A long word keeps its parts and no tails.
  std::string longWord;
  for (int i = 0; i < 40; ++i) longWord += (i > 0 ? "." : "") + std::to_string(i);
  EXPECT_EQ(wordParts(longWord).size(), 40u);
}

}  // namespace
}  // namespace ostrel
