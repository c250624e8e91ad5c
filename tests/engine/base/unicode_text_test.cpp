#include <gtest/gtest.h>

#include <string>

#include "engine/base/unicode_forms.h"
#include "engine/base/visible_text.h"

namespace ostrel {
namespace {

TEST(UnicodeForms, ComposedAndDecomposed) {
  struct Case {
    std::string text, nfc, nfd;
  };
  const Case kCases[] = {
      {"plain ascii", "plain ascii", "plain ascii"},
      {"Caf\u00e9", "Caf\u00e9", "Cafe\u0301"},
      {"Cafe\u0301", "Caf\u00e9", "Cafe\u0301"},
      {"\u1e9b\u0323", "\u1e9b\u0323", "\u017f\u0323\u0307"},  // marks reordered canonically
      {"\u212b", "\u00c5", "A\u030a"},                           // the Angstrom sign is Å
      {"\ud55c", "\ud55c", "\u1112\u1161\u11ab"},                // Hangul syllables
      {"\xff\xfe", "\xff\xfe", "\xff\xfe"},                      // not UTF-8: kept
      {"", "", ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(nfcText(c.text), c.nfc) << c.text;
    EXPECT_EQ(nfdText(c.text), c.nfd) << c.text;
    EXPECT_EQ(isNfcText(c.text), c.text == c.nfc) << c.text;
  }
}

TEST(VisibleText, ATextShowsSomethingWhenOneCharacterDoes) {
  struct Case {
    std::string text;
    bool visible;
  };
  const Case kCases[] = {
      {"", false},
      {" \t\r\n", false},
      {"\u00a0", false},        // no-break space
      {"\u3000", false},        // ideographic space
      {"\u200b", false},        // zero width space
      {"\u2060", false},        // word joiner
      {"\ufeff", false},        // byte order mark
      {"\u200f\u200e", false},  // direction marks
      {"\u202a\u202c\u2066\u2069\u061c", false},  // embeddings, isolates, the Arabic letter mark
      {"\u00ad", false},        // soft hyphen
      {"\u3164\u115f", false},  // Hangul fillers
      {"\ufe0f", false},        // variation selector
      {"\u2028\u2029", false},  // line and paragraph separators
      {"\x01\x7f", false},      // controls
      {"a", true},
      {"\u200bA", true},
      {"\u0301", true},       // a combining mark shows
      {"\U0001F6A2", true},   // an emoji
      {"\u2800", false},      // the blank braille cell
      {"\u2800x", true},
      {"\ue000", true},       // a private-use character
      {"\U000e0020", false},  // tag space
      {"\xff", true},         // a byte that starts no character stands for itself
  };
  for (const Case& c : kCases) EXPECT_EQ(hasVisibleCharacter(c.text), c.visible) << c.text;
}

}  // namespace
}  // namespace ostrel
