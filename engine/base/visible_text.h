#pragma once
// Whether a text shows anything: a name made only of characters that
// render as nothing (spaces of any width, zero-width and format
// characters, direction marks, controls) names nothing a reader can see,
// though its bytes are not empty.
//
// A character is invisible when Unicode gives it the property White_Space
// or Default_Ignorable_Code_Point, or the general category Cc (control),
// Cf (format), Zs, Zl or Zp (separators): U+0020, U+00A0, U+3000, U+200B,
// U+2060, U+FEFF, U+200F, U+00AD, the variation selectors and the Hangul
// fillers among them; and so is the blank braille cell U+2800. Every other
// character is visible, combining marks, private-use characters and
// characters this ICU does not know yet too; so is a byte that starts no
// valid UTF-8 sequence.
//
// Thread safety: pure functions.

#include <string_view>

namespace ostrel {

bool isInvisibleCharacter(char32_t point) noexcept;

// True when the text holds at least one visible character.
bool hasVisibleCharacter(std::string_view text) noexcept;

}  // namespace ostrel
