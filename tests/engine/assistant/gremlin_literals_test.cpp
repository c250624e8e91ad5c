/*
 * Checks the functions that turn free text into Gremlin string literals, URL parts and comparison
 * keys. A table pins exact outputs, a round trip covers all byte values, and the last test runs
 * the literals through a real engine. That test counts vertices after each attempted drop, so text
 * that escaped its literal would show up as a changed count.
 */
#include "engine/assistant/gremlin_literals.h"

#include <gtest/gtest.h>

#include "engine/host/engine_handle.h"
#include "engine/host/query_entry.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

struct Case {
  std::string (*operation)(std::string_view);
  std::string_view input;
  std::string_view output;
};

TEST(GremlinLiteralsTest, TextOperations) {
  using namespace std::string_view_literals;
  // nameLiteral picks the quote the name does not contain; with both kinds present it removes them
  // all, so `a'b"c` becomes 'abc'. Decoding leaves incomplete or non-hex sequences alone: in
  // "%%41" the first percent sign stays and %41 becomes A. conceptKey drops one leading article,
  // but keeps "the x" whole. The sv suffix keeps the text after the zero byte.
  const Case kCases[] = {
      {nameLiteral, "Ada", "'Ada'"},
      {nameLiteral, "Ada's notes", "\"Ada's notes\""},
      {nameLiteral, "a'b\"c", "'abc'"},
      {nameLiteral, "", "''"},
      {nameLiteral, "back\\slash %41", "'back\\slash %41'"},
      {percentEscape, "50% 'off'", "50%25 %27off%27"},
      {percentEscape, "\t\\\x7F", "%09%5C%7F"},
      {percentEscape, "\xC3\xA9", "\xC3\xA9"},
      {percentEscape, "a\0b"sv, "a%00b"},
      {quotedLiteral, "it's \"x\"", "'it%27s %22x%22'"},
      {percentDecode, "%41%62", "Ab"},
      {percentDecode, "%4", "%4"},
      {percentDecode, "%zz", "%zz"},
      {percentDecode, "a%", "a%"},
      {percentDecode, "%%41", "%A"},
      {urlEncode, "a b/\xC3\xBC", "a%20b%2F%C3%BC"},
      {urlEncode, "A-Z_0.9~", "A-Z_0.9~"},
      {normalizeName, "  Hello,\n\n  World!  ", "hello, world"},
      {normalizeName, "***", ""},
      {normalizeName, "\tA\tB", "a b"},
      {conceptKey, "The Hidden Garden", "hidden garden"},
      {conceptKey, "the x", "the x"},
      {conceptKey, "A", "a"},
      {conceptKey, "An Apple Pie", "apple pie"},
      {conceptKey, "the the end", "the end"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.operation(c.input), c.output) << c.input;
  }
}

TEST(GremlinLiteralsTest, PercentDecodeUndoesBothEncodings) {
  std::string every;
  for (int byte = 0; byte < 256; ++byte) every += static_cast<char>(byte);
  EXPECT_EQ(percentDecode(percentEscape(every)), every);
  EXPECT_EQ(percentDecode(urlEncode(every)), every);
  // With neither quote left in the output, escaped text fits into a literal of either kind.
  EXPECT_EQ(percentEscape(every).find_first_of("'\""), std::string::npos);
}

TEST(GremlinLiteralsTest, TruncatesOnCharacterBoundaries) {
  // Four bytes, with the middle character taking two. A limit of 2 would split it, so the cut
  // moves back to 1. The literal is written in two parts because a following b would be read as
  // another hex digit.
  const std::string_view text = "a\xC3\xB1" "b";
  EXPECT_EQ(truncateUtf8(text, 2), "a");
  EXPECT_EQ(truncateUtf8(text, 3), "a\xC3\xB1");
  EXPECT_EQ(truncateUtf8(text, 0), "");
  EXPECT_EQ(truncateUtf8(text, 4), text);
  EXPECT_EQ(truncateUtf8(text, 99), text);
}

// The lexer knows no escapes: whatever a name holds, the literal ends where
// it began, so a name that tries to close the literal and add steps is only
// a name that matches nothing.
TEST(GremlinLiteralsTest, HostileNamesStayInsideTheirLiteral) {
  test::TempDir dir;
  auto engine = EngineHandle::open(dir / "data", 64ull << 20);
  ASSERT_TRUE(engine.has_value());
  // Errors become text as well, so a script that fails to parse does not end the test.
  auto run = [&](std::string_view script) {
    auto answer = runQueryScript(**engine, "brain", script, false);
    return answer ? *answer : std::string(errorName(answer.error()));
  };
  run("g.addV('Root').property('name','keep')");
  const std::string_view kHostile[] = {
      "x').drop().V().hasLabel('",
      "x\").drop().V().hasLabel(\"",
      "x'\").drop().V().hasLabel('\"",
      "\\').drop().V().hasLabel('",
  };
  const std::string before = run("g.V().count()");
  for (std::string_view name : kHostile) {
    const std::string literal = nameLiteral(name);
    run("g.V().has('name', " + literal + ").drop()");
    run("g.V().has('name', " + literal + ").values('name')");
    EXPECT_EQ(run("g.V().count()"), before) << name;
    const std::string quoted = quotedLiteral(name);
    run("g.V().has('name', " + quoted + ").drop()");
    EXPECT_EQ(run("g.V().count()"), before) << name;
    run("g.V().has('name', '" + urlEncode(name) + "').drop()");
    EXPECT_EQ(run("g.V().count()"), before) << name;
  }
  // Proves that the setup worked. If every count had failed with the same error name, the
  // comparisons in the loop would still have passed.
  EXPECT_EQ(before, "1");
}

}  // namespace
}  // namespace ostrel
