#pragma once
// Decimal text of numbers, shared by the JSON writer, the text forms of
// values and the Gremlin printer. Doubles are written with the fewest digits
// that read back to the same double, in positional notation without an
// exponent (1e21 is a 1 and 21 zeros, 2.5 is "2.5", 3.0 is "3").

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ostrel::detail {

// Enough for every finite double in shortest positional form: at most 17
// significant digits, and at most 309 digits before the point or 323 zeros
// after it, plus sign and point.
inline constexpr std::size_t kMaxFixedDoubleBytes = 400;

template <class String>
void appendInteger(String& out, std::int64_t number) {
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
  out.append(buffer, static_cast<std::size_t>(end - buffer));
}

template <class String>
void appendUnsigned(String& out, std::uint64_t number) {
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
  out.append(buffer, static_cast<std::size_t>(end - buffer));
}

// A finite double, shortest round-trip digits, no exponent.
template <class String>
void appendFixedDouble(String& out, double number) {
  char buffer[kMaxFixedDoubleBytes];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed).ptr;
  out.append(buffer, static_cast<std::size_t>(end - buffer));
}

// The bare text of a non-finite double: "nan", "inf" or "-inf".
inline std::string_view nonFiniteText(double number) noexcept {
  if (std::isnan(number)) return "nan";
  return number < 0 ? "-inf" : "inf";
}

}  // namespace ostrel::detail
