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
// holding no letter, digit or symbol (math, currency, modifier and other
// symbols, emoji among them: "🚢", "++") is no word.
std::vector<std::string> foldedWords(std::string_view folded);

// The parts of a folded word that a search finds it by besides the whole:
// each run of letters and digits and each run of symbols between the
// punctuation inside the word or where one kind meets the other
// ("path.basename": "path", "basename"; "c++": "c", "++"; "ship🚢": "ship",
// "🚢"; combining marks and format characters such as the zero-width
// joiner stay in their run), and, for a word of at most 64 bytes, the
// word from the start of each later run on ("path.basename.js":
// "basename.js", "js"). Empty for a word of one run; never the word
// itself. The views point into `word`.
std::vector<std::string_view> wordParts(std::string_view word);

// The words followed by the parts of each (wordParts), as a search matches
// a memory's texts.
std::vector<std::string> withWordParts(std::vector<std::string> words);

// At most `maxBytes` bytes of a text, cut at a character boundary and then
// ended by an ellipsis, with whitespace runs shown as one blank.
std::string textPreview(std::string_view text, std::size_t maxBytes);

}  // namespace ostrel
