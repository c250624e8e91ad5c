#pragma once
// The lexer of CQL, the document layer's small query language:
//
//   GET <name> WHERE <key> = <value> [WITH CHILDREN]
//   UPSERT <JSON document>
//
// It cuts the query text into words, single-quoted strings, numbers and
// "=". Keywords are matched ASCII case-insensitively; token texts are
// slices of the query text, valid as long as the text is.
//
// Bytes it does not recognise (double quotes, commas, parentheses, every
// byte from 0x80 up) are skipped, so they never reach the parser. With a
// trace sink each skipped byte is reported there; without one the lexer is
// silent, so a junk line cannot flood the log.
//
// Thread safety: one lexer per thread; the trace sink is called on the
// lexer's thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ostrel {

// The numbers and names are those the token trace prints.
enum class CqlTag : std::uint8_t {
  get = 0,
  upsert = 1,
  where = 2,
  with = 3,
  children = 4,
  identifier = 5,
  string_literal = 6,
  number_literal = 7,
  equals = 8,
  eof = 9,
  invalid = 10,  // never produced by the lexer
};

// "get", "upsert", ... "invalid".
std::string_view cqlTagName(CqlTag tag) noexcept;

struct CqlToken {
  std::string_view text;  // a slice of the query text; empty for eof
  CqlTag tag = CqlTag::eof;
};

// Receives one trace line at a time, without its line feed.
using CqlTraceSink = std::function<void(std::string_view line)>;

class CqlLexer {
 public:
  // `trace` (may be null) must outlive the lexer.
  explicit CqlLexer(std::string_view text, const CqlTraceSink* trace = nullptr) noexcept
      : text_(text), trace_(trace) {}

  // The next token; the position moves past it. At the end of the text
  // every call answers eof again.
  //  - white space (bytes 0x09 to 0x0D and the blank) is skipped;
  //  - a word starts with an ASCII letter or "_" and goes on over letters,
  //    digits, ":" and "_";
  //  - "'" starts a string that runs to the next "'" (no escapes; without a
  //    closing quote, to the end of the text); the token text is the bytes
  //    between the quotes;
  //  - "-" or a digit starts a number that goes on over digits and "." (its
  //    form is not checked: "-", "1.2.3" and "007" are numbers; "1e5" is the
  //    number 1 and the word e5);
  //  - "=" is equals.
  CqlToken nextToken();

  std::size_t position() const noexcept { return position_; }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
  const CqlTraceSink* trace_;
};

// "[CQL] Token: tag=<tag name>, slice='<text>'", control bytes of the text
// written as \xHH.
std::string cqlTokenTraceLine(const CqlToken& token);
// "[CQL] Unrecognized character: 0x<hex> ('<byte or blank>') at index <n>".
std::string cqlUnrecognizedTraceLine(unsigned char byte, std::size_t index);

// The trace sink of the process: none unless the environment variable
// OSTRELDB_TRACE_CQL is set (to anything but "" or "0"), in which case
// lines go to standard error as they are, without a log prefix. Tests
// install their own with setCqlTraceSink (while no statement runs: the
// pointer cqlTraceSink hands out is to the installed sink); an empty sink
// turns tracing off.
const CqlTraceSink* cqlTraceSink() noexcept;
void setCqlTraceSink(CqlTraceSink sink);

}  // namespace ostrel
