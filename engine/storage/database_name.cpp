/*
 * Judges a name by its bytes alone, without looking at the disk.
 */
#include "engine/storage/database_name.h"

namespace ostrel {

Result<void> checkDatabaseName(std::string_view name) {
  if (name.empty() || name.size() > kMaxDatabaseNameBytes || name == "." || name == ".." ||
      name == kExchangeFolderName) {
    return fail(Error::InvalidDatabaseName);
  }
  // As unsigned char, bytes from 0x80 up (UTF-8 letters) stay above 0x20 instead of turning
  // negative where char is signed.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return fail(Error::InvalidDatabaseName);
  }
  return {};
}

bool isDatabaseFileName(std::string_view name) noexcept {
  return name == "data.mdb" || name == "lock.mdb" || name == "wal.log";
}

}  // namespace ostrel
