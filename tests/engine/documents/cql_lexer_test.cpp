/*
 * Feeds CQL text to the lexer and compares what comes back with expected token and trace strings.
 * The helper pulls tokens one by one until eof and turns them into "tag:text" strings, so a whole
 * statement can be checked with one list comparison. A sink passed to the lexer receives the lines
 * about skipped bytes, and the line formatters are also called directly.
 */
#include "engine/documents/cql_lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel {
namespace {

// Every token up to and including eof, as "tag:text".
std::vector<std::string> tokens(std::string_view text, const CqlTraceSink* trace = nullptr) {
  std::vector<std::string> out;
  CqlLexer lexer(text, trace);
  while (true) {
    CqlToken token = lexer.nextToken();
    out.push_back(std::string(cqlTagName(token.tag)) + ":" + std::string(token.text));
    if (token.tag == CqlTag::eof) return out;
    // A token other than eof should use up at least one byte, so n bytes give at most n + 1
    // entries: "x=1" gives 4 with eof, exactly the limit. Going past it is reported as a failure
    // instead of looping forever.
    if (out.size() > text.size() + 1) {
      ADD_FAILURE() << "the lexer does not advance on " << text;
      return out;
    }
  }
}

using Tokens = std::vector<std::string>;

TEST(CqlLexer, Tokens) {
  struct Case {
    std::string_view text;
    Tokens tokens;
  };
  // Keywords match in any case but keep their spelling, and only as whole words, so "getter" stays
  // an identifier. Quotes are stripped from string literals. Number runs are not validated here:
  // "1.2.3" is one token, while "1e5" splits into 1 and e5.
  const Case kCases[] = {
      {"get Name where name = 'Ada'",
       {"get:get", "identifier:Name", "where:where", "identifier:name", "equals:=", "string_literal:Ada", "eof:"}},
      {"Get gEt GET upsert WITH children Where",
       {"get:Get", "get:gEt", "get:GET", "upsert:upsert", "with:WITH", "children:children", "where:Where", "eof:"}},
      {"GET x WHERE y = -3.5 WITH children",
       {"get:GET", "identifier:x", "where:WHERE", "identifier:y", "equals:=", "number_literal:-3.5", "with:WITH",
        "children:children", "eof:"}},
      {"", {"eof:"}},
      {" \t\r\n\v\f", {"eof:"}},
      {"'never closed", {"string_literal:never closed", "eof:"}},
      {"''", {"string_literal:", "eof:"}},
      {"x=1", {"identifier:x", "equals:=", "number_literal:1", "eof:"}},
      {"a\"b", {"identifier:a", "identifier:b", "eof:"}},
      {"- 1.2.3 007 1e5", {"number_literal:-", "number_literal:1.2.3", "number_literal:007", "number_literal:1",
                           "identifier:e5", "eof:"}},
      {"a:b_c _x getter", {"identifier:a:b_c", "identifier:_x", "identifier:getter", "eof:"}},
      {"caf\xC3\xA9", {"identifier:caf", "eof:"}},
      {"(x, 'y z')", {"identifier:x", "string_literal:y z", "eof:"}},
  };
  for (const auto& c : kCases) EXPECT_EQ(tokens(c.text), c.tokens) << c.text;
}

TEST(CqlLexer, EofRepeatsAtTheEnd) {
  CqlLexer lexer("x");
  EXPECT_EQ(lexer.nextToken().tag, CqlTag::identifier);
  for (int i = 0; i < 3; ++i) {
    CqlToken token = lexer.nextToken();
    EXPECT_EQ(token.tag, CqlTag::eof);
    EXPECT_TRUE(token.text.empty());
    // The position stays at the text's length, 1, however often eof is asked for.
    EXPECT_EQ(lexer.position(), 1u);
  }
}

TEST(CqlLexer, SkippedBytesAreTracedOnlyWithASink) {
  std::vector<std::string> lines;
  CqlTraceSink sink = [&](std::string_view line) { lines.emplace_back(line); };
  EXPECT_EQ(tokens("a\"b", &sink), (Tokens{"identifier:a", "identifier:b", "eof:"}));
  EXPECT_EQ(lines, (std::vector<std::string>{"[CQL] Unrecognized character: 0x22 ('\"') at index 1"}));

  lines.clear();
  tokens("\xC3\xA9,", &sink);
  // Indexes count bytes, not characters: the two-byte é gives two lines, at 0 and 1. Bytes that
  // cannot be printed show as a space.
  EXPECT_EQ(lines, (std::vector<std::string>{"[CQL] Unrecognized character: 0xc3 (' ') at index 0",
                                             "[CQL] Unrecognized character: 0xa9 (' ') at index 1",
                                             "[CQL] Unrecognized character: 0x2c (',') at index 2"}));
  EXPECT_EQ(cqlUnrecognizedTraceLine(0x01, 7), "[CQL] Unrecognized character: 0x1 (' ') at index 7");
}

TEST(CqlLexer, TokenTraceLines) {
  EXPECT_EQ(cqlTokenTraceLine({"Ada", CqlTag::string_literal}), "[CQL] Token: tag=string_literal, slice='Ada'");
  EXPECT_EQ(cqlTokenTraceLine({"", CqlTag::eof}), "[CQL] Token: tag=eof, slice=''");
  // A string literal may hold line breaks; the trace stays one line.
  EXPECT_EQ(cqlTokenTraceLine({"a\nb", CqlTag::string_literal}), "[CQL] Token: tag=string_literal, slice='a\\x0ab'");
  EXPECT_EQ(cqlTagName(CqlTag::invalid), "invalid");
}

}  // namespace
}  // namespace ostrel
