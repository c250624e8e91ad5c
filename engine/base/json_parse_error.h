#pragma once
// The error name of a JSON text the JSON library refused: text that ends
// inside a value is UnexpectedEndOfInput, a number beyond a double's range
// Overflow, any other malformed text SyntaxError. For the parse_error event
// of the library's event reader.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "engine/base/error.h"

namespace ostrel {

// `position` and `lastToken` as the event reader reports them.
Error jsonParseError(std::string_view input, std::size_t position, const std::string& lastToken,
                     const nlohmann::json::exception& error) noexcept;

}  // namespace ostrel
