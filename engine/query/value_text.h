#pragma once
// The one text form of a Value, used wherever a step needs text from a value
// of any kind (format placeholders, conjoin, the keys of dedup, group and
// groupCount):
//   int, long   signed decimal ("-42")
//   double      shortest round-trip digits without exponent; integral
//               values without point ("3"); "nan", "inf", "-inf"
//   string      its bytes unchanged
//   vertex      "v" and the id as a signed 64-bit decimal ("v12")
//   edge        "e" and the id likewise
//   boolean     "true" or "false"
//   every other kind (list, set, map and null_val included): "null"

#include <memory_resource>
#include <string>

#include "engine/base/error.h"
#include "engine/query/value.h"

namespace ostrel {

// The text of `value`, allocated from `resource`; fails only with
// OutOfMemory.
Result<std::pmr::string> valueToText(std::pmr::memory_resource* resource, const Value& value);

// Appends the same text to `out` (for callers that build keys in a reused
// buffer). Throws std::bad_alloc.
void appendValueText(std::pmr::string& out, const Value& value);

}  // namespace ostrel
