#pragma once
// Every engine failure is one named error value. The name is what leaves the
// engine (client replies, the "ERROR:<name>" answers, log lines); the number
// behind it never does and may change between builds.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ostrel {

enum class Error : std::uint16_t {
  None = 0,  // no error; never returned inside a Result
#define OSTREL_ERROR(identifier, text) identifier,
#include "engine/base/error_names.inc"
#undef OSTREL_ERROR
};

template <class T>
using Result = std::expected<T, Error>;

// The error's name, for example "OutOfMemory"; empty for Error::None.
std::string_view errorName(Error error) noexcept;

// "error." followed by the name: the form log lines print an error in.
std::string errorLogText(Error error);

// The error whose name is `name`, or Error::None when no error bears it.
Error errorByName(std::string_view name) noexcept;

// Shorthand for the early return of a failure.
inline std::unexpected<Error> fail(Error error) { return std::unexpected(error); }

}  // namespace ostrel
