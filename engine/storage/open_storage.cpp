/*
 * Opens a directory with the store its detected format calls for; an empty optional from detection
 * equals no layout, so it falls through to layout B.
 */
#include "engine/storage/open_storage.h"

#include "engine/storage/layout_a_store.h"
#include "engine/storage/layout_b_store.h"
#include "engine/storage/registry.h"

namespace ostrel {

Result<std::unique_ptr<StorageBackend>> openStorage(const std::string& directory) {
  auto format = detectStorageFormat(directory);
  if (!format) return fail(format.error());
  if (*format == StorageFormat::layoutA) return openLayoutA(directory, kOfflineMapSize, true, std::nullopt);
  return openLayoutB(directory, kOfflineMapSize, true, std::nullopt);
}

}  // namespace ostrel
