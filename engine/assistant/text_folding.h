#pragma once
// Case folding and word splitting for the memory search: Unicode letters of
// every script compare without case ("TOMÁS" finds "Tomás"), through the C
// library's UTF-8 character tables (one C.UTF-8 locale for the process).
// Bytes that are not valid UTF-8 are kept as they are.
//
// Thread safety: pure functions; the locale is made once, on first use.

#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// The text with every character in its lower-case form.
std::string foldCase(std::string_view text);

// The words of an already folded text: runs of letters and digits (any
// script); everything else separates them.
std::vector<std::string> foldedWords(std::string_view folded);

// At most `maxBytes` bytes of a text, cut at a character boundary and then
// ended by an ellipsis, with whitespace runs shown as one blank.
std::string textPreview(std::string_view text, std::size_t maxBytes);

}  // namespace ostrel
