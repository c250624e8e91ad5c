#pragma once
// The whole-number arguments of tool calls (limits, offsets, counts): read
// with the range each tool's description gives, and refused by name when
// they fall outside it, never answered as if another number had been
// given.
//
// Thread safety: pure functions.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <variant>

#include "engine/documents/document_json.h"

namespace ostrel {

// The argument `name` of `arguments`: `fallback` when it is absent or null,
// its value when it is a whole number from `least` to `most`; otherwise the
// refusal text, naming the argument and its range: "'limit' must be an
// integer from 1 to 20", or without an upper bound "'offset' must be an
// integer of at least 0".
std::variant<std::int64_t, std::string> wholeNumberArgument(
    const Json& arguments, std::string_view name, std::int64_t fallback, std::int64_t least,
    std::int64_t most = std::numeric_limits<std::int64_t>::max());

}  // namespace ostrel
