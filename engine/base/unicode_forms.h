#pragma once
// Unicode normalization of UTF-8 text (ICU): a text and its canonically
// equivalent forms. "Café" can arrive precomposed (U+00E9, NFC) or as "e"
// followed by U+0301 (NFD); both are the same text to a reader, and code
// that compares texts as a reader does compares their NFC forms.
//
// Text that is not valid UTF-8 is returned unchanged: it has no
// normalization form. ASCII text is every form of itself and costs one scan.
//
// Thread safety: pure functions (ICU's normalizers are made once and
// shared).

#include <string>
#include <string_view>

namespace ostrel {

// The text in Normalization Form C (canonical composition).
std::string nfcText(std::string_view text);

// The text in Normalization Form D (canonical decomposition).
std::string nfdText(std::string_view text);

// True when nfcText(text) == text.
bool isNfcText(std::string_view text) noexcept;

// True when every byte of the text is ASCII: such a text is each of its
// normalization forms.
bool isAsciiText(std::string_view text) noexcept;

}  // namespace ostrel
