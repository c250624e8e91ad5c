// Fuzz target: the CQL lexer on arbitrary bytes, with and without a trace
// sink. It must always advance, end at eof, hand out only slices of the
// text, and produce one trace line (without a line break) per token.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/documents/cql_lexer.h"

namespace {

using namespace ostrel;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

bool insideOf(std::string_view slice, std::string_view text) {
  return slice.data() >= text.data() && slice.data() + slice.size() <= text.data() + text.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::size_t skipped = 0;
  CqlTraceSink sink = [&](std::string_view line) {
    check(line.find('\n') == std::string_view::npos);
    ++skipped;
  };
  const CqlTraceSink* traced = &sink;
  for (const CqlTraceSink* trace : {static_cast<const CqlTraceSink*>(nullptr), traced}) {
    CqlLexer lexer(text, trace);
    for (std::size_t tokens = 0;; ++tokens) {
      std::size_t before = lexer.position();
      CqlToken token = lexer.nextToken();
      check(lexer.position() <= size);
      std::string line = cqlTokenTraceLine(token);
      check(line.find('\n') == std::string::npos && line.find('\r') == std::string::npos);
      check(token.tag != CqlTag::invalid);
      if (token.tag == CqlTag::eof) {
        check(token.text.empty() && lexer.position() == size);
        check(lexer.nextToken().tag == CqlTag::eof);
        break;
      }
      check(lexer.position() > before);
      check(insideOf(token.text, text));
      check(tokens <= size);
    }
  }
  check(skipped <= size);
  return 0;
}
