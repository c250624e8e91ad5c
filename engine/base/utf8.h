#pragma once
// UTF-8 checks: names, value text and JSON writers.

#include <cstddef>
#include <string_view>

namespace ostrel {

// The length (1 to 4) of the well-formed UTF-8 sequence that starts at
// `bytes`, or 0 when none does (stray continuation bytes, overlong forms,
// surrogates, values past U+10FFFF, sequences cut off by `available`).
std::size_t utf8SequenceLength(const unsigned char* bytes, std::size_t available) noexcept;

bool isValidUtf8(std::string_view text) noexcept;

}  // namespace ostrel
