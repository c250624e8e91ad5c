#pragma once
// Gremlin string literals for generated scripts. The engine's Gremlin
// reader ends a string literal at the next quotation mark of the same kind
// and knows no escapes, so a text is quoted by choosing the mark it does
// not contain.

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::kit {

// 'text' when the text has no apostrophe, "text" when it has one but no
// double quotation mark; none when it holds both. Nothing inside is
// changed.
std::optional<std::string> chooseQuotedLiteral(std::string_view text);

// 'text' with nothing escaped: for texts the caller has already made safe
// (percentEscape, or digits).
std::string quoteGremlinString(std::string_view text);

}  // namespace ostrel::kit
