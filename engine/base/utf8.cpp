/*
 * Measures one UTF-8 sequence from its lead byte and the bytes after it, and validates a whole
 * text by stepping from sequence to sequence until one measures 0.
 */
#include "engine/base/utf8.h"

#include <cstdint>
#include <cstring>

namespace ostrel {

// The well-formed byte sequences of Unicode's table 3-7.
std::size_t utf8SequenceLength(const unsigned char* bytes, std::size_t available) noexcept {
  // Read before `available` is looked at, so at least one byte must be there.
  const unsigned char lead = bytes[0];
  if (lead < 0x80) return 1;
  auto continuation = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return i < available && bytes[i] >= low && bytes[i] <= high;
  };
  // Leads C0 and C1 could only start overlong forms and fall through to 0.
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    // E0 80 80 would be an overlong zero, and ED A0 80 the surrogate U+D800.
    unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return continuation(1, low, high) && continuation(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    // F0 90 starts at U+10000; F4 8F ends at U+10FFFF.
    unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return continuation(1, low, high) && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

bool isValidUtf8(std::string_view text) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  // ASCII runs eight bytes at a time.
  while (i < size) {
    if (i + 8 <= size) {
      std::uint64_t word;
      // Copied because the position may be unaligned; the mask tests every byte's top bit, so byte
      // order is irrelevant.
      std::memcpy(&word, bytes + i, sizeof word);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    std::size_t length = utf8SequenceLength(bytes + i, size - i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace ostrel
