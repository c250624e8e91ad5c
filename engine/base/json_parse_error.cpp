#include "engine/base/json_parse_error.h"

namespace ostrel {

Error jsonParseError(std::string_view input, std::size_t position, const std::string&,
                     const nlohmann::json::exception& error) noexcept {
  // The library reports a number beyond a double's range on its own.
  if (dynamic_cast<const nlohmann::json::out_of_range*>(&error) != nullptr) return Error::Overflow;
  // Its position counts one past the end once the reader has hit the end
  // of the text: the text stopped inside a value.
  if (position > input.size()) return Error::UnexpectedEndOfInput;
  return Error::SyntaxError;
}

}  // namespace ostrel
