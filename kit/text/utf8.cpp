/*
 * Checks, repairs, decodes, encodes and cuts UTF-8. Checking and repairing share sequenceLength,
 * which holds the rules for well-formed bytes. decodeScalar applies none of them and may read past
 * the end of a cut sequence, so text of unknown origin must go through isValidUtf8 or repairUtf8
 * first.
 */
#include "kit/text/utf8.h"

#include <cstdint>

namespace ostrel::kit {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The byte count of the well-formed sequence at `offset`, or 0 with
// `subpart` set to the length of the maximal ill-formed subpart there.
std::size_t sequenceLength(std::string_view text, std::size_t offset, std::size_t& subpart) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[offset + i]); };
  const std::uint8_t lead = byte(0);
  // At least one byte is always reported as bad, so the repair loop moves forward even on a stray
  // lead.
  subpart = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  // 0xC0 and 0xC1 could only begin overlong forms and fall through to the refusal.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // Only the second byte has a narrower range. After 0xE0 or 0xF0 a lower one would be overlong;
    // after 0xED it would reach the surrogates, and after 0xF4 it would pass U+10FFFF.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (offset + i >= text.size()) return 0;
    const std::uint8_t next = byte(i);
    const std::uint8_t min = i == 1 ? low : 0x80;
    const std::uint8_t max = i == 1 ? high : 0xBF;
    if (next < min || next > max) return 0;
    // Counts the bytes accepted so far. For E2 82 41 it ends at 2, so repair writes one U+FFFD for
    // E2 82 and then keeps the "A".
    subpart = i + 1;
  }
  return length;
}

}  // namespace

bool isValidUtf8(std::string_view text) noexcept {
  std::size_t offset = 0;
  while (offset < text.size()) {
    std::size_t subpart = 0;
    const std::size_t length = sequenceLength(text, offset, subpart);
    if (length == 0) return false;
    offset += length;
  }
  return true;
}

std::string repairUtf8(std::string_view text) {
  if (isValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t offset = 0;
  while (offset < text.size()) {
    std::size_t subpart = 0;
    const std::size_t length = sequenceLength(text, offset, subpart);
    if (length == 0) {
      out += kReplacement;
      offset += subpart;
    } else {
      out.append(text.substr(offset, length));
      offset += length;
    }
  }
  return out;
}

// Null is caught here because building a string_view from it would read through the pointer.
std::string repairUtf8(const char* text) { return text == nullptr ? std::string() : repairUtf8(std::string_view(text)); }

char32_t decodeScalar(std::string_view text, std::size_t offset, std::size_t& length) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[offset + i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) {
    length = 1;
    return lead;
  }
  // The lead byte alone chooses the length, and the payload bits are joined six at a time: E2 82
  // AC gives 0x20AC.
  if (lead < 0xE0) {
    length = 2;
    return (char32_t(lead & 0x1F) << 6) | (byte(1) & 0x3F);
  }
  if (lead < 0xF0) {
    length = 3;
    return (char32_t(lead & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
  }
  length = 4;
  return (char32_t(lead & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) | (char32_t(byte(2) & 0x3F) << 6) |
         (byte(3) & 0x3F);
}

// The limits are what 7, 11 and 16 payload bits can hold. Surrogates and values above U+10FFFF are
// not filtered, so the caller must pass a real scalar value.
void appendUtf8(std::string& out, char32_t scalar) {
  if (scalar < 0x80) {
    out += static_cast<char>(scalar);
  } else if (scalar < 0x800) {
    out += static_cast<char>(0xC0 | (scalar >> 6));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else if (scalar < 0x10000) {
    out += static_cast<char>(0xE0 | (scalar >> 12));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (scalar >> 18));
    out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  }
}

std::string_view truncateUtf8(std::string_view text, std::size_t limit) noexcept {
  if (text.size() <= limit) return text;
  // text[end] is the first byte left out; if it is a continuation byte, the cut would split a
  // character. Cutting "aé" (61 C3 A9) at 2 moves back to 1 and gives "a".
  std::size_t end = limit;
  while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace ostrel::kit
