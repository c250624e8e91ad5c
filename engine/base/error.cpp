/*
 * Translates error values to names and back through one table. The table includes the same list
 * that makes the enum, so an error's number is its index, with the empty name of Error::None at 0.
 */
#include "engine/base/error.h"

#include <array>

namespace ostrel {
namespace {

constexpr std::array kNames = {
    std::string_view{},
#define OSTREL_ERROR(identifier, text) std::string_view{text},
#include "engine/base/error_names.inc"
#undef OSTREL_ERROR
};

}  // namespace

std::string_view errorName(Error error) noexcept {
  auto index = static_cast<std::size_t>(error);
  return index < kNames.size() ? kNames[index] : std::string_view{};
}

std::string errorLogText(Error error) {
  std::string text = "error.";
  text += errorName(error);
  return text;
}

Error errorByName(std::string_view name) noexcept {
  if (name.empty()) return Error::None;
  for (std::size_t i = 1; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<Error>(i);
  }
  return Error::None;
}

}  // namespace ostrel
