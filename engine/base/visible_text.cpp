#include "engine/base/visible_text.h"

#include <unicode/uchar.h>

#include "engine/base/utf8.h"

namespace ostrel {

bool isInvisibleCharacter(char32_t point) noexcept {
  // The blank braille cell is a symbol to Unicode but shows nothing, and is
  // the usual stand-in for a blank name where blanks are refused.
  constexpr char32_t kBrailleBlank = 0x2800;
  if (point == kBrailleBlank) return true;
  const auto c = static_cast<UChar32>(point);
  if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) || u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) {
    return true;
  }
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return false;
  }
}

bool hasVisibleCharacter(std::string_view text) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t at = 0; at < text.size();) {
    const unsigned char lead = bytes[at];
    if (lead < 0x80) {
      if (lead > 0x20 && lead != 0x7F) return true;
      ++at;
      continue;
    }
    const std::size_t length = utf8SequenceLength(bytes + at, text.size() - at);
    if (length == 0) return true;
    char32_t point = lead & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
    for (std::size_t i = 1; i < length; ++i) point = (point << 6) | (bytes[at + i] & 0x3F);
    if (!isInvisibleCharacter(point)) return true;
    at += length;
  }
  return false;
}

}  // namespace ostrel
