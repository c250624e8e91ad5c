#pragma once
// Numbers and dates read from text by the conversion steps (asNumber,
// asDate). Each reader takes the whole text or refuses it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/base/error.h"

namespace ostrel {

// A signed base-10 64-bit integer: an optional "+" or "-", digits, and "_"
// only between digits ("1_000"). None for anything else, an integer
// beyond 64 bits included.
std::optional<std::int64_t> readDecimalInteger(std::string_view text) noexcept;

// A floating-point number: decimal with optional fraction and exponent, a
// hexadecimal float after "0x", inf, infinity or nan in any case; an
// optional sign before any of them. None for anything else, and for a
// decimal beyond the double range.
std::optional<double> readFloatingNumber(std::string_view text) noexcept;

// Milliseconds since 1970-01-01T00:00:00 UTC of "YYYY-MM-DD", optionally
// followed by " " or "T", "hh:mm:ss", an optional ".fraction" (its first
// three digits are milliseconds) and "Z". Fields are read at fixed byte
// positions; a day past its month's end counts on into the next month;
// numeric zone offsets are refused. InvalidDateFormat for any other text.
Result<std::int64_t> parseIsoDate(std::string_view text) noexcept;

}  // namespace ostrel
