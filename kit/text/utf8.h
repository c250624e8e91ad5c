#pragma once
// UTF-8 checking and repair. Text from outside (engine answers, file names,
// callbacks) is repaired rather than refused: every ill-formed sequence
// becomes U+FFFD, one replacement per maximal ill-formed subpart, as the
// Unicode standard recommends (and as ICU and web browsers do).

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::kit {

// True when `text` is well-formed UTF-8 (no surrogates, no overlong forms,
// nothing above U+10FFFF).
bool isValidUtf8(std::string_view text) noexcept;

// A copy of `text` with every ill-formed sequence replaced by U+FFFD. Valid
// text comes back byte for byte.
std::string repairUtf8(std::string_view text);

// Repairs a NUL-terminated text; null gives the empty text.
std::string repairUtf8(const char* text);

// Decodes the scalar that starts at `text[offset]`, which must be the start
// of a well-formed sequence; sets `length` to its byte count.
char32_t decodeScalar(std::string_view text, std::size_t offset, std::size_t& length) noexcept;

// Appends the UTF-8 form of a scalar value.
void appendUtf8(std::string& out, char32_t scalar);

// The longest prefix of `text` of at most `limit` bytes that does not cut a
// UTF-8 character.
std::string_view truncateUtf8(std::string_view text, std::size_t limit) noexcept;

}  // namespace ostrel::kit
