/*
 * Escapes bytes as "%XX" and turns them back. Because "%" is itself escaped, decoding an escaped
 * text restores it exactly.
 */
#include "kit/text/percent.h"

namespace ostrel::kit {
namespace {

bool needsEscape(unsigned char byte) noexcept {
  return byte < 0x20 || byte == 0x7F || byte == '"' || byte == '%' || byte == '\'' || byte == '\\';
}

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string percentEscape(std::string_view text) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // A signed char above 0x7F would be negative and index outside kDigits.
    const auto byte = static_cast<unsigned char>(c);
    if (needsEscape(byte)) {
      out += '%';
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

std::string quotedLiteral(std::string_view text) { return "'" + percentEscape(text) + "'"; }

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" is copied as it stands. Decoded
    // bytes are not scanned again: "%2541" gives "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace ostrel::kit
