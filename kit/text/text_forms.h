#pragma once
// Small text rules shared by the documents and patterns code: trimming of
// space separators and tabs, strict number texts, the file-browser order of
// titles, and the UTF-16 length of UTF-8 text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::kit {

// `text` without space separators (Unicode Zs) or tabs at either end; line
// breaks stay. Ill-formed UTF-8 is trimmed of ASCII blanks and tabs only.
std::string_view trimSpacesAndTabs(std::string_view text) noexcept;

// An optional "+" or "-" and one or more ASCII digits, fitting 64 bits.
std::optional<std::int64_t> parseDecimalInteger(std::string_view text) noexcept;

// A floating-point number as strtod reads it in the C locale, the whole
// text consumed and no leading white space; finite values only.
std::optional<double> parseCDouble(std::string_view text);

// The order a file browser gives names: caseless, digit runs by their
// numeric value (ICU collation of the root locale with numeric ordering).
// Negative, zero or positive.
int compareLikeFileNames(std::string_view a, std::string_view b);

// Percent-encoding outside the unreserved characters of RFC 3986 (ASCII
// letters and digits, "-", ".", "_", "~"): every other byte becomes "%"
// and two upper-case hexadecimal digits.
std::string percentEncodeUnreserved(std::string_view text);

// The number of UTF-16 code units of the first `bytes` bytes of UTF-8 text.
std::size_t utf16Length(std::string_view text) noexcept;

}  // namespace ostrel::kit
