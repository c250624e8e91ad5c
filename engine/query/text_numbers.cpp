/*
 * Reads whole numbers, floating-point numbers and ISO dates from text, answering nothing or an
 * error when the form does not match. The date reader cuts its fields at fixed positions, passes
 * each through the integer reader, checks the ranges and combines them into milliseconds. The
 * readers share no state.
 */
#include "engine/query/text_numbers.h"

#include <charconv>
#include <limits>

#include "engine/query/step_library.h"

namespace ostrel {

std::optional<std::int64_t> readDecimalInteger(std::string_view text) noexcept {
  std::size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  if (at == text.size()) return std::nullopt;
  // Accumulated negatively so that the most negative long reads back.
  std::int64_t value = 0;
  bool seenDigit = false;
  for (; at < text.size(); ++at) {
    const char byte = text[at];
    if (byte == '_') {
      // Only between digits: after one, and before another (through a run
      // of underscores).
      const bool more = at + 1 < text.size() && (text[at + 1] == '_' || (text[at + 1] >= '0' && text[at + 1] <= '9'));
      if (!seenDigit || !more) return std::nullopt;
      continue;
    }
    if (byte < '0' || byte > '9') return std::nullopt;
    // "12" runs 0, -1, -12 and is negated at the end. Either step reports overflow instead of
    // wrapping.
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, byte - '0', &value)) {
      return std::nullopt;
    }
    seenDigit = true;
  }
  if (!seenDigit) return std::nullopt;
  if (negative) return value;
  // "9223372036854775808" without a minus gets this far, but its positive value does not fit, so
  // negating it would overflow.
  if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -value;
}

std::optional<double> readFloatingNumber(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // from_chars takes a minus of its own, so without this check "+-1" would read as -1.
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  auto format = std::chars_format::general;
  // from_chars does not accept the "0x" prefix, so it is removed here. A bare "0x" stays decimal
  // and is refused below, because parsing stops at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    format = std::chars_format::hex;
    text.remove_prefix(2);
    if (text[0] == '+' || text[0] == '-') return std::nullopt;
  }
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, format);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

namespace {

// substr throws when `from` is past the end, which would terminate in a noexcept function, so
// callers check the text's length first.
std::optional<std::int64_t> field(std::string_view text, std::size_t from, std::size_t length) noexcept {
  return readDecimalInteger(text.substr(from, length));
}

}  // namespace

Result<std::int64_t> parseIsoDate(std::string_view text) noexcept {
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return fail(Error::InvalidDateFormat);
  auto year = field(text, 0, 4);
  auto month = field(text, 5, 2);
  auto day = field(text, 8, 2);
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) {
    return fail(Error::InvalidDateFormat);
  }
  std::int64_t hour = 0, minute = 0, second = 0, millis = 0;
  if (text.size() > 10) {
    // The length test comes before the reads at 13 and 16, which it keeps in bounds.
    if ((text[10] != ' ' && text[10] != 'T') || text.size() < 19 || text[13] != ':' || text[16] != ':') {
      return fail(Error::InvalidDateFormat);
    }
    auto h = field(text, 11, 2);
    auto m = field(text, 14, 2);
    auto s = field(text, 17, 2);
    if (!h || !m || !s) return fail(Error::InvalidDateFormat);
    hour = *h;
    minute = *m;
    second = *s;
    if (text.size() > 19) {
      std::size_t at = 19;
      bool complete = false;
      if (text[19] == '.') {
        at = 20;
        int digits = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
          if (digits < 3) millis = millis * 10 + (text[at] - '0');
          ++digits;
          ++at;
        }
        // Pads a short fraction: ".5" gives 5, then 500. Digits past the third are skipped, so
        // ".1239" gives 123.
        for (; digits < 3; ++digits) millis *= 10;
        // When this is false, `at` is still inside the text, so the zone check can read text[at].
        complete = at == text.size();
      }
      // Only "Z" ends a zone: numeric offsets are refused, and nothing
      // after the "Z" is read.
      if (!complete && text[at] != 'Z' && text[at] != 'z') return fail(Error::InvalidDateFormat);
    }
    // Second 60 is accepted and gives the same instant as second 0 of the next minute.
    if (hour < 0 || hour >= 24 || minute < 0 || minute >= 60 || second < 0 || second > 60) {
      return fail(Error::InvalidDateFormat);
    }
  }
  const std::int64_t days = daysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  // 1970-01-02T00:00:01.5 gives (86400 + 1) * 1000 + 500 = 86401500. Before 1970 the days are
  // negative and the time of day still counts forward.
  return ((days * 86400 + hour * 3600 + minute * 60 + second) * 1000) + millis;
}

}  // namespace ostrel
