// The few Unicode rules the workspace code needs, over ICU: white space at
// the ends of a name, canonical composition for comparing, and user-perceived
// characters (grapheme clusters). Private to kit/workspace.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::kit::workspace_unicode {

// The text without Unicode white space (line breaks included) at both ends.
std::string trimWhitespace(std::string_view text);

// The canonically composed form (NFC). Text that is not valid UTF-8 comes
// back unchanged.
std::string composed(std::string_view text);

// Ascending framework order: the Unicode scalar values of the canonically
// composed forms, which is byte order of their UTF-8.
bool lessInUnicodeOrder(std::string_view left, std::string_view right);

// The grapheme clusters of the text, in order, as views into it.
std::vector<std::string_view> graphemes(std::string_view text);

// True when the first scalar of the cluster is a letter or a number
// (general categories L* and N*).
bool isLetterOrNumber(std::string_view cluster);

// True when the first scalar of the cluster is a number (general category N*).
bool isNumber(std::string_view cluster);

}  // namespace ostrel::kit::workspace_unicode
