/*
 * Cuts a script into tokens in one forward pass, with each token's text a view into the input. A
 * table sorts every byte into blank, digit, letter or other, and nextToken() skips blanks and then
 * branches on the class of the first byte. The only state between calls is the offset of the next
 * unread byte, so copying a lexer is enough to look ahead. Nothing here fails: bytes that fit no
 * token come back as invalid, and the caller decides what to do with them.
 */
#include "engine/query/gremlin_lexer.h"

#include <array>

namespace ostrel {
namespace {

// Byte classes, looked up once per byte.
enum ByteClass : std::uint8_t { kOther = 0, kBlank = 1, kDigit = 2, kLetter = 4 };

// Filled at compile time. Bytes 9 to 13 are tab to carriage return. Bytes from 0x80 up stay
// kOther, so outside a string each byte of a non-ASCII character becomes an invalid token of its
// own.
constexpr std::array<std::uint8_t, 256> kClasses = [] {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 9; c <= 13; ++c) classes[c] = kBlank;
  classes[' '] = kBlank;
  for (int c = '0'; c <= '9'; ++c) classes[c] = kDigit;
  for (int c = 'a'; c <= 'z'; ++c) classes[c] = kLetter;
  for (int c = 'A'; c <= 'Z'; ++c) classes[c] = kLetter;
  classes['_'] = kLetter;
  return classes;
}();

bool isBlank(unsigned char c) noexcept { return kClasses[c] == kBlank; }
bool isDigit(unsigned char c) noexcept { return kClasses[c] == kDigit; }
bool isLetter(unsigned char c) noexcept { return kClasses[c] == kLetter; }
bool isWordByte(unsigned char c) noexcept { return (kClasses[c] & (kDigit | kLetter)) != 0; }

}  // namespace

std::string_view tokenKindName(TokenKind kind) noexcept {
  static constexpr std::array<std::string_view, 12> kNames = {
      "identifier", "string_literal", "number",        "dot",   "open_paren", "close_paren",
      "comma",      "open_bracket",   "close_bracket", "colon", "invalid",    "eof",
  };
  auto index = static_cast<std::size_t>(kind);
  return index < kNames.size() ? kNames[index] : std::string_view{};
}

// Hot path: runs once per byte of every script.
Token GremlinLexer::nextToken() noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(input_.data());
  const std::size_t size = input_.size();
  while (position_ < size && isBlank(bytes[position_])) ++position_;
  if (position_ == size) return {input_.substr(size), TokenKind::eof};

  const std::size_t start = position_;
  const unsigned char first = bytes[start];
  auto single = [&](TokenKind kind) {
    ++position_;
    return Token{input_.substr(start, 1), kind};
  };

  if (first == '\'' || first == '"') {
    std::size_t close = input_.find(static_cast<char>(first), start + 1);
    // Without a closing quote the string takes the rest of the input, and the next call returns
    // eof.
    if (close == std::string_view::npos) {
      position_ = size;
      return {input_.substr(start + 1), TokenKind::string_literal};
    }
    position_ = close + 1;
    return {input_.substr(start + 1, close - start - 1), TokenKind::string_literal};
  }
  // A minus sign directly before a digit, where a value starts.
  bool signedNumber = false;
  // Whether a minus belongs to the number depends on the last byte before it that is not blank;
  // the start of the input counts as "(". In "is( -1)" that byte is "(", giving the number -1; in
  // "5-3" it is "5", so the minus falls through to invalid.
  if (first == '-' && start + 1 < size && isDigit(bytes[start + 1])) {
    std::size_t before = start;
    while (before > 0 && isBlank(bytes[before - 1])) --before;
    const unsigned char previous = before == 0 ? '(' : bytes[before - 1];
    signedNumber = previous == '(' || previous == ',' || previous == '[' || previous == ':';
  }
  if (isDigit(first) || signedNumber) {
    bool seenDot = false;
    // The byte after an accepted minus is already known to be a digit, so both are passed at once.
    position_ += signedNumber ? 2 : 1;
    while (position_ < size) {
      unsigned char c = bytes[position_];
      if (isDigit(c)) {
        // Only the first dot joins the number: "1.2.3" gives 1.2, a dot and 3.
        ++position_;
      } else if (c == '.' && !seenDot) {
        seenDot = true;
        ++position_;
      } else {
        break;
      }
    }
    // An exponent: e or E, an optional sign, digits (1e16, 2.5E-3).
    if (position_ < size && (bytes[position_] == 'e' || bytes[position_] == 'E')) {
      std::size_t digits = position_ + 1;
      if (digits < size && (bytes[digits] == '+' || bytes[digits] == '-')) ++digits;
      // The exponent is taken only when a digit follows. Otherwise position_ stays on the "e",
      // which is no suffix letter, so "1e" ends up invalid below.
      if (digits < size && isDigit(bytes[digits])) {
        position_ = digits;
        while (position_ < size && isDigit(bytes[position_])) ++position_;
      }
    }
    // Letters run on from the digits: a type suffix (5L, 2.5d) reads as a
    // name of its own, refused by name later; any other (12abc) is no
    // number.
    if (position_ < size && isWordByte(bytes[position_])) {
      constexpr std::string_view kSuffixes = "LlDdFfIiNnMmBbSs";
      // A suffix is exactly one listed letter with no word byte after it. "5L" returns 5 and
      // leaves L for the next call, while "5Lx" is swallowed whole as one invalid token.
      const bool suffix = kSuffixes.find(static_cast<char>(bytes[position_])) != std::string_view::npos &&
                          (position_ + 1 == size || !isWordByte(bytes[position_ + 1]));
      if (!suffix) {
        while (position_ < size && isWordByte(bytes[position_])) ++position_;
        return {input_.substr(start, position_ - start), TokenKind::invalid};
      }
    }
    return {input_.substr(start, position_ - start), TokenKind::number};
  }
  if (isLetter(first)) {
    ++position_;
    while (position_ < size && isWordByte(bytes[position_])) ++position_;
    return {input_.substr(start, position_ - start), TokenKind::identifier};
  }
  switch (first) {
    case '.': return single(TokenKind::dot);
    case '(': return single(TokenKind::open_paren);
    case ')': return single(TokenKind::close_paren);
    case ',': return single(TokenKind::comma);
    case '[': return single(TokenKind::open_bracket);
    case ']': return single(TokenKind::close_bracket);
    case ':': return single(TokenKind::colon);
    default: return single(TokenKind::invalid);
  }
}

}  // namespace ostrel
