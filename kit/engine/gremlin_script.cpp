/*
 * Walks the text cluster by cluster, gathering the current statement and storing it, trimmed, at
 * each separator and at the end. The quote, escape and depth state decides whether a separator
 * counts, so a quotation mark or bracket that is never closed keeps the rest of the text in one
 * statement.
 */
#include "kit/engine/gremlin_script.h"

#include "kit/text/unicode.h"
#include "kit/text/utf8.h"

namespace ostrel::kit::GremlinScript {
namespace {

void finish(std::string& current, std::vector<std::string>& statements) {
  std::string_view trimmed = trimWhiteSpace(current);
  if (!trimmed.empty()) statements.emplace_back(trimmed);
  current.clear();
}

bool isSpecial(std::string_view cluster, char c) { return cluster.size() == 1 && cluster[0] == c; }

}  // namespace

std::vector<std::string> statements(std::string_view input) {
  const std::string text = repairUtf8(input);
  std::vector<std::string> result;
  std::string current;
  char quote = 0;  // the opening mark while inside quoted text
  bool escaped = false;
  std::size_t depth = 0;
  bool blankSoFar = false;

  for (std::string_view c : graphemeClusters(text)) {
    if (quote != 0) {
      current += c;
      if (escaped) {
        escaped = false;
      } else if (isSpecial(c, '\\')) {
        escaped = true;
      } else if (isSpecial(c, quote)) {
        quote = 0;
      }
      continue;
    }
    if (isSpecial(c, '\'') || isSpecial(c, '"')) {
      quote = c[0];
    } else if (isSpecial(c, '(') || isSpecial(c, '[') || isSpecial(c, '{')) {
      ++depth;
    } else if (isSpecial(c, ')') || isSpecial(c, ']') || isSpecial(c, '}')) {
      // A stray closing mark is ignored; without the test the unsigned depth would wrap round and
      // later separators would no longer split.
      if (depth > 0) --depth;
    } else if (isSpecial(c, ';') && depth == 0) {
      finish(current, result);
      blankSoFar = false;
      continue;
    }
    const char32_t first = firstScalar(c);
    if (isLineBreak(first)) {
      // Set when only white space has come since the last line break, so a line of blanks counts
      // as a blank line.
      if (depth == 0 && blankSoFar) {
        finish(current, result);
        continue;  // blankSoFar stays set
      }
      blankSoFar = true;
    } else if (!isWhiteSpace(first)) {
      blankSoFar = false;
    }
    current += c;
  }
  finish(current, result);
  return result;
}

}  // namespace ostrel::kit::GremlinScript
