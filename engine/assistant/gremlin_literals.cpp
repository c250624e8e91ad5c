/*
 * Turns text into Gremlin string literals, URL parts and comparable names, and runs scripts with
 * their error answers recognised. Percent escaping keeps quotes and control bytes out of a
 * literal, and percentDecode reverses it for text read back. Name normalisation feeds the concept
 * key, so spellings that differ in ASCII case, spacing or surrounding punctuation meet in one key.
 */
#include "engine/assistant/gremlin_literals.h"

#include <cstring>

namespace ostrel {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr std::string_view kErrorPrefix = "[\"ERROR:";
constexpr std::size_t kAnswerCut = 120;
constexpr std::size_t kScriptCut = 160;

void appendPercent(std::string& out, unsigned char byte) {
  out += '%';
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0x0F];
}

// The percent sign is in the set so that decoding is unambiguous: a literal "%27" is stored as
// "%2527" and comes back unchanged. Bytes from 0x80 up pass through, which leaves UTF-8 text
// readable.
bool isPercentEscaped(unsigned char byte) noexcept {
  return byte < 0x20 || byte == '"' || byte == '%' || byte == '\'' || byte == '\\' || byte == 0x7F;
}

bool isUnreserved(unsigned char byte) noexcept {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
         byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

int hexValue(unsigned char byte) noexcept {
  if (byte >= '0' && byte <= '9') return byte - '0';
  if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
  if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
  return -1;
}

bool isWhitespace(unsigned char byte) noexcept { return byte == '\t' || byte == '\n' || byte == '\r' || byte == ' '; }

// strchr also matches the terminating zero of its string, so a zero byte has to be ruled out
// first.
bool isTrimmed(unsigned char byte) noexcept {
  return byte != 0 && std::strchr(" .,;:!?()[]{}\"'`*_", byte) != nullptr;
}

}  // namespace

// Adds the quotes and nothing else; the text must already be free of single quotes, or the literal
// would end early.
std::string quoteGremlinString(std::string_view text) {
  std::string literal;
  literal.reserve(text.size() + 2);
  literal += '\'';
  literal += text;
  literal += '\'';
  return literal;
}

// Chooses the quote the text does not contain, so O'Neil becomes "O'Neil" in double quotes. Text
// with both kinds loses all its quotes, so its literal differs from the text given.
std::string nameLiteral(std::string_view text) {
  if (text.find('\'') == std::string_view::npos) return quoteGremlinString(text);
  if (text.find('"') == std::string_view::npos) {
    std::string literal;
    literal.reserve(text.size() + 2);
    literal += '"';
    literal += text;
    literal += '"';
    return literal;
  }
  std::string kept;
  kept.reserve(text.size());
  for (char byte : text) {
    if (byte != '\'' && byte != '"') kept += byte;
  }
  return quoteGremlinString(kept);
}

std::string percentEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (isPercentEscaped(byte)) {
      appendPercent(out, byte);
    } else {
      out += c;
    }
  }
  return out;
}

// For example, it's 5% becomes 'it%27s 5%25'.
std::string quotedLiteral(std::string_view text) { return quoteGremlinString(percentEscape(text)); }

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Needs two hex digits after the sign. Anything else, such as "%4" at the end or "%zz", is
    // copied as it stands, so decoding never fails.
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hexValue(static_cast<unsigned char>(text[i + 1]));
      int low = hexValue(static_cast<unsigned char>(text[i + 2]));
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high << 4 | low);
        i += 3;
        continue;
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

// Works byte by byte, so a space becomes %20 and é, two bytes in UTF-8, becomes %C3%A9.
std::string urlEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (isUnreserved(byte)) {
      out += c;
    } else {
      appendPercent(out, byte);
    }
  }
  return out;
}

// " (Deep   Learning). " gives "deep learning". A run of whitespace is held back until the next
// visible byte, so leading and trailing runs leave nothing. Only ASCII letters are lowered, and
// text made of punctuation alone gives an empty name.
std::string normalizeName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pendingSpace = false;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (isWhitespace(byte)) {
      if (!out.empty()) pendingSpace = true;
      continue;
    }
    if (pendingSpace) {
      out += ' ';
      pendingSpace = false;
    }
    out += (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte + 32) : c;
  }
  std::size_t begin = 0;
  std::size_t end = out.size();
  while (begin < end && isTrimmed(static_cast<unsigned char>(out[begin]))) ++begin;
  while (end > begin && isTrimmed(static_cast<unsigned char>(out[end - 1]))) --end;
  return out.substr(begin, end - begin);
}

std::string conceptKey(std::string_view text) {
  std::string key = normalizeName(text);
  for (std::string_view article : {std::string_view("the "), std::string_view("an "), std::string_view("a ")}) {
    // At least two bytes must remain after the article: "the cat" becomes "cat", but "a b" stays
    // whole. One article at most is removed.
    if (key.starts_with(article) && key.size() >= article.size() + 2) return key.substr(article.size());
  }
  return key;
}

// Steps back from the limit until the cut falls before the start of a character. With "aé" and a
// limit of 2, byte 2 is the second half of é, so the result is "a".
std::string_view truncateUtf8(std::string_view text, std::size_t maxBytes) noexcept {
  if (text.size() <= maxBytes) return text;
  std::size_t n = maxBytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

bool isErrorAnswer(std::string_view answer) noexcept { return answer.starts_with(kErrorPrefix); }

// An empty answer becomes JSON null. An error answer sets lastGremlinError to its first 120 bytes
// and the first 160 of the script; a failure of the hook itself is passed on without touching that
// message.
Result<Json> runGremlinChecked(NoteToolContext& context, std::string_view script) {
  std::pmr::string answer;
  {
    auto ran = context.hooks->query(*context.hookContext, std::pmr::get_default_resource(), context.database, script);
    if (!ran) return fail(ran.error());
    answer = std::move(*ran);
  }
  if (answer.empty()) return Json();
  if (isErrorAnswer(answer)) {
    std::string message(std::string_view(answer).substr(0, kAnswerCut));
    message += " <- ";
    message += script.substr(0, kScriptCut);
    context.lastGremlinError = std::move(message);
    return fail(Error::GraphError);
  }
  return readJson(answer);
}

}  // namespace ostrel
