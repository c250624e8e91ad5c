/*
 * Cuts a query text into tokens on demand and supplies the lines and the sink for tracing them.
 * Each call skips white space and lets the next byte decide the kind of token; a byte that starts
 * none is reported to the sink, if there is one, and the search goes on behind it. A lexer changes
 * nothing but its own position. The sink is shared by the process, guarded by a mutex and settled
 * on first use or by an explicit call.
 */
#include "engine/documents/cql_lexer.h"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <mutex>

#include "engine/base/env.h"

namespace ostrel {
namespace {

// Indexed by the value of CqlTag, so the order must follow the enum.
constexpr std::array<std::string_view, 11> kTagNames = {
    "get", "upsert", "where", "with", "children", "identifier", "string_literal", "number_literal", "equals", "eof",
    "invalid",
};

bool isSpace(unsigned char c) noexcept { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
bool isLetter(unsigned char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }
bool isWordByte(unsigned char c) noexcept { return isLetter(c) || isDigit(c) || c == ':' || c == '_'; }

bool equalsIgnoringAsciiCase(std::string_view word, std::string_view keyword) noexcept {
  if (word.size() != keyword.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    auto c = static_cast<unsigned char>(word[i]);
    // Only the word is folded, so the keywords it is compared with must be in upper case.
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if (c != static_cast<unsigned char>(keyword[i])) return false;
  }
  return true;
}

CqlTag wordTag(std::string_view word) noexcept {
  struct Keyword {
    std::string_view text;
    CqlTag tag;
  };
  static constexpr Keyword kKeywords[] = {
      {"GET", CqlTag::get},   {"UPSERT", CqlTag::upsert},     {"WHERE", CqlTag::where},
      {"WITH", CqlTag::with}, {"CHILDREN", CqlTag::children},
  };
  // The whole word has to match: "get" is a keyword, "gets" an identifier.
  for (const auto& keyword : kKeywords) {
    if (equalsIgnoringAsciiCase(word, keyword.text)) return keyword.tag;
  }
  return CqlTag::identifier;
}

// The sink of the process, chosen once from the environment unless a test
// replaced it.
struct TraceState {
  std::mutex mutex;
  bool chosen = false;
  CqlTraceSink sink;
};

TraceState& traceState() {
  static TraceState state;
  return state;
}

}  // namespace

std::string_view cqlTagName(CqlTag tag) noexcept {
  auto index = static_cast<std::size_t>(tag);
  return index < kTagNames.size() ? kTagNames[index] : std::string_view();
}

CqlToken CqlLexer::nextToken() {
  const std::size_t size = text_.size();
  // Made unsigned so that bytes from 0x80 up do not turn negative where char is signed.
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(text_[i]); };
  while (true) {
    while (position_ < size && isSpace(at(position_))) ++position_;
    if (position_ >= size) return {text_.substr(size), CqlTag::eof};

    const std::size_t start = position_;
    const unsigned char c = at(start);
    if (isLetter(c) || c == '_') {
      while (position_ < size && isWordByte(at(position_))) ++position_;
      std::string_view word = text_.substr(start, position_ - start);
      return {word, wordTag(word)};
    }
    if (c == '\'') {
      std::size_t close = text_.find('\'', start + 1);
      // For 'ab' at index 0 the closing quote is at 3, the slice is two bytes from index 1, and
      // the position moves to 4. Without the closing quote the slice is the same and the position
      // stops at 3, the end.
      std::size_t end = close == std::string_view::npos ? size : close;
      position_ = close == std::string_view::npos ? size : close + 1;
      return {text_.substr(start + 1, end - start - 1), CqlTag::string_literal};
    }
    if (c == '-' || isDigit(c)) {
      // The first byte is taken unconditionally, which is what makes a lone "-" a token.
      ++position_;
      while (position_ < size && (isDigit(at(position_)) || at(position_) == '.')) ++position_;
      return {text_.substr(start, position_ - start), CqlTag::number_literal};
    }
    if (c == '=') {
      ++position_;
      return {text_.substr(start, 1), CqlTag::equals};
    }
    // Both tests matter: calling an empty std::function throws. The line is formatted only when
    // someone receives it.
    if (trace_ != nullptr && *trace_) (*trace_)(cqlUnrecognizedTraceLine(c, start));
    ++position_;
  }
}

std::string cqlTokenTraceLine(const CqlToken& token) {
  std::string line = "[CQL] Token: tag=";
  line += cqlTagName(token.tag);
  line += ", slice='";
  for (unsigned char c : token.text) {
    // A tab becomes \x09; bytes from 0x80 up go through unchanged.
    if (c < 0x20 || c == 0x7F) {
      line += fmt::format("\\x{:02x}", c);
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  line += '\'';
  return line;
}

std::string cqlUnrecognizedTraceLine(unsigned char byte, std::size_t index) {
  char shown = byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : ' ';
  return fmt::format("[CQL] Unrecognized character: 0x{:x} ('{}') at index {}", byte, shown, index);
}

const CqlTraceSink* cqlTraceSink() noexcept {
  TraceState& state = traceState();
  std::lock_guard guard(state.mutex);
  // The environment is read at most once, so changing the variable later has no effect.
  if (!state.chosen) {
    state.chosen = true;
    if (envFlag("OSTRELDB_TRACE_CQL")) {
      state.sink = [](std::string_view line) {
        // The line feed is joined on first so that the line goes out in a single write.
        std::string withEnd(line);
        withEnd += '\n';
        std::fwrite(withEnd.data(), 1, withEnd.size(), stderr);
      };
    }
  }
  return state.sink ? &state.sink : nullptr;
}

void setCqlTraceSink(CqlTraceSink sink) {
  TraceState& state = traceState();
  std::lock_guard guard(state.mutex);
  // Also marks an empty sink as chosen; otherwise the next cqlTraceSink call could turn tracing
  // back on from the environment.
  state.chosen = true;
  state.sink = std::move(sink);
}

}  // namespace ostrel
