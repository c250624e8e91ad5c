/*
 * Puts text between quotation marks for Gremlin, either picking a mark the text does not contain
 * or using apostrophes without looking inside.
 */
#include "kit/text/gremlin_literal.h"

namespace ostrel::kit {

std::optional<std::string> chooseQuotedLiteral(std::string_view text) {
  const bool apostrophe = text.find('\'') != std::string_view::npos;
  if (!apostrophe) return "'" + std::string(text) + "'";
  if (text.find('"') != std::string_view::npos) return std::nullopt;
  return "\"" + std::string(text) + "\"";
}

std::string quoteGremlinString(std::string_view text) { return "'" + std::string(text) + "'"; }

}  // namespace ostrel::kit
