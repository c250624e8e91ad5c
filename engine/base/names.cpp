/*
 * Checks names by size first and then by decoding them, with the empty case refused separately for
 * labels and property keys.
 */
#include "engine/base/names.h"

#include "engine/base/utf8.h"

namespace ostrel {

std::optional<std::size_t> utf8CodePointCount(std::string_view text) noexcept {
  std::size_t count = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size(); ++count) {
    // Passing the bytes left lets a sequence cut off by the end of the text be refused.
    std::size_t length = utf8SequenceLength(bytes + i, text.size() - i);
    if (length == 0) return std::nullopt;
    i += length;
  }
  return count;
}

Result<void> checkName(std::string_view name) {
  if (name.size() > kMaxNameBytes) return fail(Error::NameTooLong);
  auto count = utf8CodePointCount(name);
  if (!count) return fail(Error::InvalidUtf8Name);
  // Both limits matter: 200 two-byte characters are only 400 bytes but exceed 128 code points.
  if (*count > kMaxNameCodePoints) return fail(Error::NameTooLong);
  return {};
}

Result<void> checkLabel(std::string_view label) {
  if (label.empty()) return fail(Error::EmptyLabel);
  return checkName(label);
}

Result<void> checkPropertyKey(std::string_view key) {
  if (key.empty()) return fail(Error::EmptyPropertyKey);
  return checkName(key);
}

}  // namespace ostrel
