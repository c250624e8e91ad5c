#pragma once
// Numeric settings read from OSTRELDB_* environment variables.

#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrel {

// Parses a decimal number no greater than `max`: spaces, tabs, CR and LF are
// trimmed at both ends; an optional leading "+"; "_" allowed between two
// digits; a leading "-" accepted only when the number is zero. None when the
// text does not parse or the number exceeds `max`.
std::optional<std::uint64_t> parseEnvNumber(std::string_view text, std::uint64_t max = UINT64_MAX) noexcept;

// The text trimmed as parseEnvNumber trims it.
std::string_view trimEnvText(std::string_view text) noexcept;

// The value of the variable `name` when it is set and parses; otherwise
// `fallback`. A set value that does not parse logs a warning in `scope`:
// "invalid <name> '<trimmed text>', using default <fallback>".
std::uint64_t envNumber(const char* name, std::uint64_t fallback, std::uint64_t max = UINT64_MAX,
                        std::string_view scope = "interpreter");

// True when the variable is set to anything but "" or "0".
bool envFlag(const char* name) noexcept;

}  // namespace ostrel
