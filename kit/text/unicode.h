#pragma once
// The Unicode rules the kit's texts follow, from ICU: extended grapheme
// clusters (what a user sees as one character), the White_Space property,
// the trimming set of white space and line breaks, and canonical
// composition (NFC), by which two kit strings compare equal and sort.
//
// Every function takes well-formed UTF-8; repair outside text first
// (utf8.h).

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::kit {

// The extended grapheme clusters of `text`, in order, as views into it. A
// carriage return followed by a line feed is one cluster, and so is a
// letter with its combining marks.
std::vector<std::string_view> graphemeClusters(std::string_view text);

// The first scalar of a non-empty cluster.
char32_t firstScalar(std::string_view cluster) noexcept;

// True when the cluster is exactly one scalar and that scalar is `scalar`.
bool isSingleScalar(std::string_view cluster, char32_t scalar) noexcept;

// The Unicode White_Space property.
bool isWhiteSpace(char32_t scalar) noexcept;

// Line breaks: U+000A..U+000D, U+0085, U+2028, U+2029.
bool isLineBreak(char32_t scalar) noexcept;

// Letters and digits in the Unicode sense.
bool isLetterOrDigit(char32_t scalar) noexcept;

// The set trimmed from both ends of names and statements: the space
// separators (general category Zs), U+0009..U+000D, U+0085, U+2028 and
// U+2029.
bool isTrimmable(char32_t scalar) noexcept;

// `text` without trimmable scalars at either end.
std::string_view trimWhiteSpace(std::string_view text) noexcept;

// The canonically composed form (NFC).
std::string composed(std::string_view text);

// Equality up to canonical equivalence, and the kit's ascending order: the
// scalars of the composed forms compared one by one (byte order for ASCII,
// since UTF-8 keeps scalar order).
bool canonicallyEqual(std::string_view a, std::string_view b);
bool canonicallyLess(std::string_view a, std::string_view b);

}  // namespace ostrel::kit
