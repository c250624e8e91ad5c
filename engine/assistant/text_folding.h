#pragma once
// Case folding and word splitting for the memory search: Unicode letters of
// every script compare without case, with Unicode's full case folding
// (ICU): "TOMÁS" finds "Tomás", "STRASSE" finds "straße", "ΣΊΣΥΦΟΣ" finds
// "σίσυφος"; and canonically equivalent texts compare equal: folded text
// is in NFC, so "Café" with a precomposed é and with an e and a combining
// accent fold alike. Letters and digits are told apart through the C
// library's UTF-8 character tables (one C.UTF-8 locale for the process),
// symbols and the parts of words through ICU's character categories.
// Bytes that are not valid UTF-8 are kept as they are.
//
// Thread safety: pure functions; the locale and the case map are made
// once, on first use.

#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// The text case-folded (Unicode full case folding) in NFC: the canonical
// caseless form NFC(fold(NFD(text))).
std::string foldCase(std::string_view text);

// The words of an already folded text, as the search matches them: runs
// of characters between blanks and separators (brackets, quotes, commas,
// semicolons, ! ? / \\ | = * ~ ` ^), with the sentence punctuation at their
// ends taken off (. : ' - _ and their kin); a word keeps the symbols
// inside it and those it ends in ("team-3", "c++", "node.js", "c#"). A run
// holding no letter or digit is no word.
std::vector<std::string> foldedWords(std::string_view folded);

// At most `maxBytes` bytes of a text, cut at a character boundary and then
// ended by an ellipsis, with whitespace runs shown as one blank.
std::string textPreview(std::string_view text, std::size_t maxBytes);

}  // namespace ostrel
