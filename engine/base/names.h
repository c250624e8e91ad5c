#pragma once
// Labels and property keys: byte strings of valid UTF-8, at most 500 bytes
// and at most 128 code points; what is written is never empty.

#include <cstddef>
#include <optional>
#include <string_view>

#include "engine/base/error.h"

namespace ostrel {

inline constexpr std::size_t kMaxNameBytes = 500;
inline constexpr std::size_t kMaxNameCodePoints = 128;

// Fails with NameTooLong or InvalidUtf8Name.
Result<void> checkName(std::string_view name);

// A label or property key given to a write: not empty (EmptyLabel,
// EmptyPropertyKey: no element can carry an empty name, and LMDB holds no
// empty key), then checkName.
Result<void> checkLabel(std::string_view label);
Result<void> checkPropertyKey(std::string_view key);

// The number of code points of valid UTF-8 text, or none when the text is
// not valid UTF-8 (overlong forms, surrogates and values past U+10FFFF are
// invalid).
std::optional<std::size_t> utf8CodePointCount(std::string_view text) noexcept;

}  // namespace ostrel
