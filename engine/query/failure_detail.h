#pragma once
// The sentence that tells a person what failed and where, beside the error
// name that programs read: "<name> at position <n>: <what>", for example
//   UnrecognizedGremlinStep at position 6: no step named 'outt'
//   UnexpectedToken at position 24: ')'
// The position is the byte offset in the script, counted from 0; without
// one the sentence is "<name>: <what>", and without a what it is the name
// alone. The name always comes first, so the sentence starts like the
// answer ["ERROR:<name>"] it explains.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/query/bytecode.h"

namespace ostrel {

std::string failureDetail(Error error, std::uint32_t position, std::string_view what);

// Writes failureDetail into `out` when `out` is set; a failed allocation
// leaves it empty rather than throwing.
void reportFailureDetail(std::string* out, Error error, std::uint32_t position, std::string_view what) noexcept;

// The byte offset of `token` (a slice of `script`) in `script`, or the
// script's length when the token lies outside it (the end of the text).
std::uint32_t offsetInScript(std::string_view script, std::string_view token) noexcept;

}  // namespace ostrel
