#pragma once
// Opening one database directory outside the registry (the offline
// administration functions): the layout its markers name, or layout B for
// a directory that holds no database yet, which is thereby created.
// The environment is opened with a 16 GiB map and without LMDB's lock
// file, so no engine may have the database open at the same time.

#include <memory>
#include <string>

#include "engine/base/error.h"
#include "engine/storage/storage_backend.h"

namespace ostrel {

inline constexpr std::uint64_t kOfflineMapSize = 16ull << 30;

Result<std::unique_ptr<StorageBackend>> openStorage(const std::string& directory);

}  // namespace ostrel
