#pragma once
// The Gremlin lexer: splits a script into tokens in place (a token's text is
// a slice of the input, never a copy). The language it reads is small on
// purpose: no escape sequences (a backslash is an ordinary byte inside a
// string), no comments, and no number suffixes (5L is the number 5 followed
// by the identifier L). A number may carry a leading minus sign where a
// value starts (after "(", ",", "[" or ":", or at the start): is(-1),
// [a: -0.5]; a "-" anywhere else is an invalid byte, so 5-3 is no
// expression.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ostrel {

enum class TokenKind : std::uint8_t {
  identifier = 0,      // a letter or "_", then letters, digits and "_"
  string_literal = 1,  // the bytes between a quote and the next same quote
  number = 2,          // an optional "-", a digit, then digits and at most one "."
  dot = 3,
  open_paren = 4,
  close_paren = 5,
  comma = 6,
  open_bracket = 7,
  close_bracket = 8,
  colon = 9,
  invalid = 10,  // any other single byte
  eof = 11,
};

// "identifier", "string_literal", ..., "eof": the names parse failures are
// logged with.
std::string_view tokenKindName(TokenKind kind) noexcept;

struct Token {
  // A slice of the input; for a string literal the part between the quotes.
  std::string_view text;
  TokenKind kind = TokenKind::eof;
};

class GremlinLexer {
 public:
  explicit GremlinLexer(std::string_view input) noexcept : input_(input) {}

  // The next token; advances past it. At the end: eof, again and again.
  Token nextToken() noexcept;

  std::size_t position() const noexcept { return position_; }

 private:
  std::string_view input_;
  std::size_t position_ = 0;
};

}  // namespace ostrel
