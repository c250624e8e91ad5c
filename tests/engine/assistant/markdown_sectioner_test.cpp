#include "engine/assistant/markdown_sectioner.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel {
namespace {

using Sections = std::vector<MarkdownSection>;

}  // namespace

void PrintTo(const MarkdownSection& section, std::ostream* out) {
  *out << "{" << section.start << ", " << section.end << ", \"" << section.title << "\"}";
}

namespace {

// The sections cover the text in order, none empty, titles within bounds.
void expectCover(std::string_view text, const Sections& sections) {
  std::uint64_t at = 0;
  for (const auto& section : sections) {
    EXPECT_EQ(section.start, at);
    EXPECT_LT(section.start, section.end);
    EXPECT_LE(section.title.size(), kSectionTitleLimit);
    at = section.end;
  }
  if (!sections.empty()) {
    EXPECT_EQ(at, text.size());
  }
}

// `count` lines of exactly 100 bytes each (99 letters and a line feed).
std::string lines(std::size_t count, char letter = 'x') {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += std::string(99, letter) + "\n";
  return text;
}

struct Case {
  std::string_view name;
  std::string text;
  Sections sections;
};

TEST(MarkdownSectionerTest, OutlineAndTitles) {
  const std::string para = std::string(150, 'p') + "\n";  // a piece too long to fold
  const Case kCases[] = {
      {"empty", "", {}},
      {"blank only", " \n\t\r\n\n", {}},
      {"paragraph only", "First line\n" + para, {{0, 11 + 151, "First line"}}},
      {"starts with heading", "# Top\n" + para, {{0, 6 + 151, "Top"}}},
      {"blank lines then heading", "\n\n# Top\n" + para, {{0, 8 + 151, "Top"}}},
      {"paragraph then heading",
       "Intro text\n" + para + "# Next\n" + para,
       {{0, 162, "Intro text"}, {162, 162 + 7 + 151, "Next"}}},
      {"closing signs trimmed", "## Intro ##\n" + para, {{0, 12 + 151, "Intro"}}},
      {"one closing sign", "# C#\n" + para, {{0, 5 + 151, "C"}}},
      {"empty heading takes next line", "# \nBody line\n" + para, {{0, 3 + 10 + 151, "Body line"}}},
      {"carriage return kept", "# Title\r\n" + para, {{0, 9 + 151, "Title\r"}}},
      {"not headings",
       "#word\n####### seven\n#\ttab\n  # indented\n" + para,
       {{0, 6 + 14 + 6 + 13 + 151, "word"}}},
      {"heading inside fence",
       "# A\n" + para + "  ```cpp\n# not a heading\n~~~\n# B\n" + para,
       {{0, 4 + 151 + 9 + 16 + 4, "A"}, {4 + 151 + 9 + 16 + 4, 4 + 151 + 9 + 16 + 4 + 4 + 151, "B"}}},
      {"unclosed fence",
       "# A\n" + para + "```\n# B\n" + para,
       {{0, 4 + 151 + 4 + 4 + 151, "A"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto sections = splitMarkdownSections(c.text);
    EXPECT_EQ(sections, c.sections);
    expectCover(c.text, sections);
  }
}

TEST(MarkdownSectionerTest, LongSectionsAreCutIntoParts) {
  // Exactly the part limit stays whole; one byte more is cut.
  const std::string whole = "# T\n" + std::string(kSectionPartLimit - 4, 'a');
  EXPECT_EQ(splitMarkdownSections(whole), (Sections{{0, 6000, "T"}}));
  const std::string over = whole + std::string(200, 'b');
  EXPECT_EQ(splitMarkdownSections(over), (Sections{{0, 6000, "T"}, {6000, 6200, "T (part 2)"}}));

  // 100-byte lines without blank lines: cut after the last line end before
  // the limit.
  const std::string lined = "# T\n" + lines(90);
  const auto parts = splitMarkdownSections(lined);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], (MarkdownSection{0, 5904, "T"}));
  EXPECT_EQ(parts[1], (MarkdownSection{5904, lined.size(), "T (part 2)"}));

  // The only blank line lies 1500 bytes in: the cut falls at the byte limit,
  // moved back to a character boundary, though later line ends qualify.
  std::string early = "# T\n" + lines(14) + "\n" + lines(20);
  early += std::string(5998 - early.size(), 'y') + "\xC3\xA9" + std::string(3000, 'z');
  // 5998 + 2 puts the cut at 6000 on a whole character; shift it inside one.
  early.insert(0, " ");
  const auto cut = splitMarkdownSections(early);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0].end, 5999u);
  expectCover(early, cut);

  // A blank line past the threshold wins.
  const std::string blank = "# T\n" + lines(30) + "\n" + lines(60);
  EXPECT_EQ(splitMarkdownSections(blank)[0].end, 4u + 3000u + 1u);
}

TEST(MarkdownSectionerTest, TinyPiecesFoldIntoThePreviousSection) {
  const std::string text = "# A\n" + lines(20) + "# Small\nshort\n" + "# C\n" + lines(20);
  const auto sections = splitMarkdownSections(text);
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0], (MarkdownSection{0, 4 + 2000 + 14, "A"}));
  EXPECT_EQ(sections[1].title, "C");
  // The first section is never folded.
  const auto first = splitMarkdownSections("tiny\n# B\n" + lines(3));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].title, "tiny");
  // No fold that would make the entry longer than a part.
  const std::string full = "# A\n" + std::string(5990, 'a') + "\n# B\n" + "bb\n";
  EXPECT_EQ(splitMarkdownSections(full).size(), 2u);
}

TEST(MarkdownSectionerTest, TitlesAreCutToEightyBytesOnCharacterBoundaries) {
  // 79 ASCII bytes, then a two-byte character on bytes 80 and 81.
  const std::string title = std::string(79, 't') + "\xC3\xA9" + "four";
  const auto sections = splitMarkdownSections("# " + title + "\n" + lines(3));
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections[0].title, std::string(79, 't'));
  // A long title loses the end of its part suffix.
  const auto parts = splitMarkdownSections("# " + std::string(78, 'L') + "\n" + std::string(7000, 'a'));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].title, std::string(78, 'L') + " (");
  EXPECT_EQ(partTitle("", 3), " (part 3)");
}

TEST(MarkdownSectionerTest, TextThatIsNotUtf8StillMakesProgress) {
  const std::string inputs[] = {
      std::string(20000, '\x80'),
      "# A\n" + std::string(13000, '\xBF') + "\n# B\n" + std::string(7000, '\x80'),
      std::string(6001, '\xC3'),
  };
  for (const auto& text : inputs) {
    const auto sections = splitMarkdownSections(text);
    EXPECT_FALSE(sections.empty());
    expectCover(text, sections);
    for (const auto& section : sections) EXPECT_LE(section.end - section.start, kSectionPartLimit);
  }
}

}  // namespace
}  // namespace ostrel
