#include "engine/base/names.h"

namespace ostrel {

std::optional<std::size_t> utf8CodePointCount(std::string_view text) noexcept {
  std::size_t count = 0;
  std::size_t i = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  while (i < text.size()) {
    unsigned char lead = bytes[i];
    std::size_t length;
    char32_t cp;
    if (lead < 0x80) {
      length = 1;
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      cp = lead & 0x07;
    } else {
      return std::nullopt;
    }
    if (i + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      unsigned char c = bytes[i + k];
      if ((c & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return std::nullopt;
    }
    i += length;
    ++count;
  }
  return count;
}

Result<void> checkName(std::string_view name) {
  if (name.size() > kMaxNameBytes) return fail(Error::NameTooLong);
  auto count = utf8CodePointCount(name);
  if (!count) return fail(Error::InvalidUtf8Name);
  if (*count > kMaxNameCodePoints) return fail(Error::NameTooLong);
  return {};
}

}  // namespace ostrel
