#pragma once
// Database names become directory names under the data folder, so a name
// must be one plain directory entry: never a path that leaves the folder.

#include <string_view>

#include "engine/base/error.h"

namespace ostrel {

inline constexpr std::size_t kMaxDatabaseNameBytes = 255;

// InvalidDatabaseName for an empty name, a name over 255 bytes, "." or "..",
// or a name holding "/", "\", NUL or another control byte.
Result<void> checkDatabaseName(std::string_view name);

}  // namespace ostrel
