#pragma once
// The JSON form of a Value: the text the C query functions return to the
// app, for results of the embedded engine and of remote servers alike.
// Its bytes are fixed; clients parse them:
// - minified, no blanks or line breaks;
// - int and long in decimal; doubles in the shortest positional form that
//   reads back the same (2.5, 1e21 as 22 digits), NaN as "nan", infinities
//   as "inf" and "-inf" (strings);
// - strings with the escapes \" \\ \b \f \n \r \t and \u00xx for other
//   bytes below 0x20, every other byte unchanged; a string that is not valid
//   UTF-8 as an array of its byte values;
// - list and set as arrays; map as an object in insertion order (a key that
//   is not valid UTF-8 has each invalid byte replaced by U+FFFD, so the text
//   stays valid JSON); a key of another kind than string is named by its
//   text: a number as written here, "true", "false", "null", a vertex as "v"
//   and its id ("v12"), an edge as "e" and its id, a list, set or map by
//   its JSON text ("[1,2]"); two keys of one text (1 and "1") both stay;
// - vertex as {"id","label","properties"}, edge as {"id","label","inV",
//   "outV"}, ids as signed 64-bit integers; vertex_property as
//   {"key","value"}; path as the array of its objects (labels are not
//   written); symbolic as "(SymbolicExpr)"; bytecode, uuid, predicate,
//   bulk_set and traverser as "(unsupported type)".

#include <memory_resource>
#include <string>

#include "engine/base/error.h"
#include "engine/query/value.h"

namespace ostrel {

// Appends the JSON text of `value` to `out`. Fails only with OutOfMemory;
// what was written stays written.
Result<void> writeValueJson(const Value& value, std::string& out);
Result<void> writeValueJson(const Value& value, std::pmr::string& out);

// The two string forms above for writers of other JSON trees (documents):
// a string value (an array of byte values when not UTF-8), and a member
// name (always a string, bytes that are not UTF-8 as U+FFFD). Throw
// std::bad_alloc when memory runs out.
void appendJsonStringValue(std::string& out, std::string_view bytes);
void appendJsonMemberName(std::string& out, std::string_view key);

// The text that names the map key `key` of a kind other than string in the
// JSON form above (and on the OSTR wire, whose map keys are strings).
// Throws std::bad_alloc.
std::string mapKeyText(const Value& key);

}  // namespace ostrel
