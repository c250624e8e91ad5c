/*
 * Turns environment variables into numbers and flags. envNumber hands the raw text to
 * parseEnvNumber and falls back to the caller's default, silently when the variable is unset and
 * with a warning when its text is refused; envFlag looks at the raw text without trimming.
 */
#include "engine/base/env.h"

#include <cstdlib>

#include "engine/base/log.h"

namespace ostrel {

std::string_view trimEnvText(std::string_view text) noexcept {
  constexpr std::string_view kBlank = " \t\r\n";
  auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

std::optional<std::uint64_t> parseEnvNumber(std::string_view text, std::uint64_t max) noexcept {
  text = trimEnvText(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Catches blank text as well as a lone sign.
  if (text.empty()) return std::nullopt;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      // "1_000" reads as 1000, while "_1", "1_" and "1__0" are refused.
      if (i == 0 || i + 1 == text.size() || !isDigit(text[i - 1]) || !isDigit(text[i + 1])) {
        return std::nullopt;
      }
      continue;
    }
    if (!isDigit(c)) return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Tested only once the whole value is known, so "-0" gives 0 and "-5" is refused.
  if (negative && value != 0) return std::nullopt;
  return value;
}

std::uint64_t envNumber(const char* name, std::uint64_t fallback, std::uint64_t max,
                        std::string_view scope) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return fallback;
  if (auto parsed = parseEnvNumber(raw, max)) return *parsed;
  logWarning(scope, "invalid {} '{}', using default {}", name, trimEnvText(raw), fallback);
  return fallback;
}

bool envFlag(const char* name) noexcept {
  const char* raw = std::getenv(name);
  // Only the exact text "0" or an empty one is false: "00", " 0" and "false" all count as set.
  return raw != nullptr && raw[0] != '\0' && !(raw[0] == '0' && raw[1] == '\0');
}

}  // namespace ostrel
