#pragma once
// Reading and writing the JSON of engine answers for the graph data.
//
// Answers are parsed with nlohmann-json. The writer is our own so that its
// text is the framework's: object keys in ascending order at every depth,
// "/" not escaped, a number that holds an integral value written without a
// fraction, and bytes that are not UTF-8 written as U+FFFD instead of
// failing. Every function is pure and safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrel::kit {

using Json = nlohmann::json;

// Whether a bare scalar (a number, string, true, false or null) is a whole
// JSON text. Engine answers allow fragments; documents and files do not.
enum class JsonFragments { allowed, refused };

// Containers nested deeper than this make a text unreadable, as they do for
// the platform readers; it also bounds the recursion of every walk below.
inline constexpr int kMaxJsonNesting = 512;

// The value of one JSON text, or nothing when the text is not JSON (or,
// with fragments refused, when its top level is not an array or object).
std::optional<Json> readJsonText(std::string_view text, JsonFragments fragments);

// The element maps of an answer: the objects among the elements of a
// top-level array in order, or the top-level object alone. Other elements,
// and arrays inside the top-level array, are skipped. The pointers borrow
// from `answer`.
std::vector<const Json*> elementMaps(const Json& answer);

// One JSON value read as a 64-bit element id:
// - a number: its value with any fraction cut toward zero; a number outside
//   the signed 64-bit range (or not finite) gives nothing;
// - true 1, false 0;
// - a string: an optional "+" or "-" and one or more ASCII digits, nothing
//   else, within the signed 64-bit range;
// - an object: the id read from its "id" entry;
// - anything else: nothing.
std::optional<std::int64_t> readJsonId(const Json& value);

// The compact JSON text of a value (no insignificant white space).
void appendCompactJson(std::string& out, const Json& value);
std::string compactJsonText(const Json& value);

// The indented JSON text of a value, one member or element a line.
std::string indentedJsonText(const Json& value);

// The decimal text of a JSON number: integers by their digits, an integral
// double without a fraction, any other double in the shortest form that
// reads back to it.
void appendJsonNumber(std::string& out, const Json& number);

}  // namespace ostrel::kit
