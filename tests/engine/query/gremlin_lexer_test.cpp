/*
 * Checks how the lexer cuts a script into tokens, mostly by table: a case pairs an input with the
 * whole token sequence it must give. A helper pulls tokens one at a time until eof and joins them
 * into one line, so a case fails if a kind, a text or the number of tokens differs. Separate tests
 * pin down that token text points into the input, that the end can be read repeatedly, and how
 * kinds are named.
 */
#include "engine/query/gremlin_lexer.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel {
namespace {

// The tokens of `input` written as "kind:text" joined by blanks.
std::string tokens(std::string_view input) {
  GremlinLexer lexer(input);
  std::string out;
  while (true) {
    // Only eof ends the loop. An invalid token is written like any other, so a case also shows
    // where reading resumes after it.
    Token token = lexer.nextToken();
    if (!out.empty()) out += ' ';
    out += tokenKindName(token.kind);
    if (token.kind == TokenKind::eof) break;
    out += ':';
    out += token.text;
  }
  return out;
}

TEST(GremlinLexer, Tokens) {
  struct Case { std::string_view input; std::string_view tokens; };
  constexpr Case kCases[] = {
      {"", "eof"},
      {" \t\n\v\f\r ", "eof"},
      {"g.V()", "identifier:g dot:. identifier:V open_paren:( close_paren:) eof"},
      {"has('name','marko')",
       "identifier:has open_paren:( string_literal:name comma:, string_literal:marko close_paren:) eof"},
      {"[a:1]", "open_bracket:[ identifier:a colon:: number:1 close_bracket:] eof"},
      {"_x9 X_1", "identifier:_x9 identifier:X_1 eof"},
      // Numbers: digits and at most one dot, a leading minus where a value
      // starts; no suffixes.
      {"5L", "number:5 identifier:L eof"},
      {"1e16 2.5E-3 7e+1", "number:1e16 number:2.5E-3 number:7e+1 eof"},
      {"1e 12ab 5Lx", "invalid:1e invalid:12ab invalid:5Lx eof"},
      {"0.5", "number:0.5 eof"},
      {"1.2.3", "number:1.2 dot:. number:3 eof"},
      {"7.", "number:7. eof"},
      {"-1", "number:-1 eof"},
      {"x(-2.5,-3)", "identifier:x open_paren:( number:-2.5 comma:, number:-3 close_paren:) eof"},
      {"[a: -1]", "open_bracket:[ identifier:a colon:: number:-1 close_bracket:] eof"},
      {"5-3", "number:5 invalid:- number:3 eof"},
      {"x(- 3)", "identifier:x open_paren:( invalid:- number:3 close_paren:) eof"},
      {"a-1", "identifier:a invalid:- number:1 eof"},
      // Strings: no escapes; the closing quote is the next same quote.
      {"'it''s'", "string_literal:it string_literal:s eof"},
      {"\"it's\"", "string_literal:it's eof"},
      {"'a\\'", "string_literal:a\\ eof"},
      {"'abc", "string_literal:abc eof"},
      {"\"", "string_literal: eof"},
      {"'a\nb'", "string_literal:a\nb eof"},
      // Anything else is one invalid byte.
      {"#;{}", "invalid:# invalid:; invalid:{ invalid:} eof"},
      {"\xC3\xA9", "invalid:\xC3 invalid:\xA9 eof"},
      {"a b", "identifier:a identifier:b eof"},
  };
  for (const auto& c : kCases) EXPECT_EQ(tokens(c.input), c.tokens) << c.input;
}

TEST(GremlinLexer, TokensAreSlicesOfTheInput) {
  std::string input = "out('knows')";
  GremlinLexer lexer(input);
  (void)lexer.nextToken();
  (void)lexer.nextToken();
  // The third token is the string without its quotes: o, u, t, ( and ' take offsets 0 to 4, so its
  // text starts at 5. Comparing addresses, not contents, proves that nothing was copied.
  Token text = lexer.nextToken();
  EXPECT_EQ(text.text.data(), input.data() + 5);
  EXPECT_EQ(text.text.size(), 5u);
}

TEST(GremlinLexer, StaysAtTheEnd) {
  GremlinLexer lexer("x");
  EXPECT_EQ(lexer.nextToken().kind, TokenKind::identifier);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lexer.nextToken().kind, TokenKind::eof);
  // Asking for eof again must not move the position past the input, which is one byte long.
  EXPECT_EQ(lexer.position(), 1u);
}

TEST(GremlinLexer, KindNames) {
  EXPECT_EQ(tokenKindName(TokenKind::string_literal), "string_literal");
  EXPECT_EQ(tokenKindName(TokenKind::close_bracket), "close_bracket");
  // A number that stands for no named kind gives an empty name.
  EXPECT_EQ(tokenKindName(static_cast<TokenKind>(12)), "");
}

}  // namespace
}  // namespace ostrel
