#pragma once
// Cuts a console text into the Gremlin statements to run, in order. A
// statement ends at a semicolon or a blank line outside quoted text and
// outside parentheses, brackets and braces; a single line break never ends
// one. Characters are extended grapheme clusters: a quotation mark with a
// combining mark is an ordinary character, and CR LF is one line break.

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::kit::GremlinScript {

// The statements, each trimmed of white space and line breaks and never
// empty. Ill-formed UTF-8 is repaired first. One pass; never fails.
std::vector<std::string> statements(std::string_view text);

}  // namespace ostrel::kit::GremlinScript
