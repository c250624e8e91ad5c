#pragma once
// The JSON values of the document layer: what commands, documents and
// replies are made of, how their text is read, and how a value is written
// back out.
//
// A value is an nlohmann ordered_json: object members keep the order of the
// text, and putting a member that is already there replaces its value in
// its place. Integers are held signed: every integer the reader gives is a
// number_integer. An integer literal outside the signed 64-bit range is
// held as its decimal text (a "big integer", below), so nothing of it is
// lost and a store can refuse it by name.
//
// Thread safety: plain values; no shared state.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/base/error.h"

namespace ostrel {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects the reader accepts. Every walk of a
// read value (writing, copying, freeing) recurses at most this deep, so no
// input text can exhaust a stack.
inline constexpr std::size_t kMaxJsonDepth = 1000;

// An integer literal that does not fit a signed 64-bit integer, held as its
// text (an optional "-" and decimal digits).
Json makeBigInteger(std::string_view digits);
bool isBigInteger(const Json& value) noexcept;
std::string_view bigIntegerText(const Json& value) noexcept;

// The value as a signed 64-bit integer when it is a JSON integer.
std::optional<std::int64_t> jsonInteger(const Json& value) noexcept;
// The text when the value is a string.
std::optional<std::string_view> jsonString(const Json& value) noexcept;
// The member's value, or null when the object lacks it (or is no object).
const Json* jsonMember(const Json& object, std::string_view name) noexcept;

// Empties every array and object inside `value`, innermost first, so that
// destroying it allocates nothing. The library's own teardown first moves a
// container's elements into a list of that size: for a large value that is
// a large allocation made in a destructor, where failing ends the process,
// and needless memory where it succeeds. Recurses as deep as the value nests.
void releaseJson(Json& value) noexcept;

// Reads one JSON text: one value, optionally surrounded by white space.
// SyntaxError for malformed text or text after the value;
// UnexpectedEndOfInput when the text ends inside the value (the empty text
// included); NestingTooDeep beyond kMaxJsonDepth; OutOfMemory.
Result<Json> readJson(std::string_view text);

// Reads one JSON text whose value must be an object, handing each member to
// `member` as soon as its value is complete, in text order, without keeping
// the object. `numberText` is the member value's text when that value is a
// number (so "-0" stays "-0"), otherwise empty. The first error a callback
// returns ends the read and is the result. UnexpectedToken when the value is
// not an object; `end` runs when the object closes, before any trailing
// text is looked at. Other errors as readJson.
struct JsonMemberReader {
  std::function<Result<void>(std::string& name, Json&& value, std::string_view numberText)> member;
  std::function<Result<void>()> end;
};
Result<void> readJsonObjectMembers(std::string_view text, const JsonMemberReader& reader);

// Appends the minified text of the value: no white space; strings with the
// escapes \" \\ \b \f \n \r \t and \u00xx for other bytes below 0x20, every
// other byte unchanged, a string that is not UTF-8 as an array of its byte
// values; integers in decimal; floats in their shortest round-trip form,
// with ".0" when that form looks whole, non-finite ones as null; big
// integers as their digits; members in order. Fails only with OutOfMemory.
Result<void> writeJson(const Json& value, std::string& out);
// The same, as a new text; throws std::bad_alloc.
std::string jsonText(const Json& value);

}  // namespace ostrel
