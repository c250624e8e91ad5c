#pragma once
// Database names become directory names under the data folder, so a name
// must be one plain directory entry: never a path that leaves the folder.

#include <string_view>

#include "engine/base/error.h"

namespace ostrel {

inline constexpr std::size_t kMaxDatabaseNameBytes = 255;

// The folder under the data folder where network requests read and write
// files (import and export), with a room per database named after it: the
// engine's own, never a database.
inline constexpr std::string_view kExchangeFolderName = ".exchange";

// InvalidDatabaseName for an empty name, a name over 255 bytes, "." or "..",
// a name holding "/", "\", NUL or another control byte, or the name of the
// engine's own folder beside the databases (kExchangeFolderName).
Result<void> checkDatabaseName(std::string_view name);

// True for the names of the files the engine keeps in a database's
// directory ("data.mdb", "lock.mdb", "wal.log"): a file of that name
// elsewhere would make its folder look like a database.
bool isDatabaseFileName(std::string_view name) noexcept;

}  // namespace ostrel
