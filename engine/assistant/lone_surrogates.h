#pragma once
// JSON text may escape a lone UTF-16 surrogate ("\ud800" with no partner,
// or "\udc00" with none before it): legal JSON text, but no character, so
// the JSON reader refuses the whole text. These find where such escapes
// stand, so that a request holding one is still answered by its id, naming
// the member that holds it, instead of being refused as unreadable.
//
// Thread safety: pure functions.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// The offsets (of the backslash) of the escapes of lone surrogates inside
// the string literals of `text`, in text order. Text outside string
// literals is skipped as it comes; the text need not be valid JSON.
std::vector<std::size_t> findLoneSurrogateEscapes(std::string_view text);

// The same text with each escape `findLoneSurrogateEscapes` found written
// "\ufffd" (the replacement character), of the same length, so offsets
// into either text agree.
std::string replaceLoneSurrogateEscapes(std::string_view text, const std::vector<std::size_t>& escapes);

// Where an offset inside a string literal of a JSON text lies: the path of
// the value that holds it, members joined by '.', array items as [index]
// ("params.arguments.entities[2].name"; empty for a top-level string); when
// it lies in a member's name, the path of the object that has the member.
struct JsonPlace {
  std::string path;
  bool inMemberName = false;
};

// The place of `offset` in `text`, which must be well-formed JSON (as after
// replaceLoneSurrogateEscapes); none when the offset lies in no string.
// Member names are written as the text spells them, escapes and all.
std::optional<JsonPlace> jsonPlaceOf(std::string_view text, std::size_t offset);

}  // namespace ostrel
