/*
 * Moves a deleted database's exchange folder aside by renaming it under the same parent, so no
 * file is copied; once a room is found the outcome goes to the log, not to the caller.
 */
#include "engine/storage/exchange_room.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <chrono>

#include "engine/base/log.h"
#include "engine/storage/database_name.h"

namespace ostrel {

void setAsideExchangeRoom(const std::string& dataDirectory, std::string_view database) {
  const std::string exchange = dataDirectory + "/" + std::string(kExchangeFolderName) + "/";
  const std::string room = exchange + std::string(database);
  struct stat entry {};
  if (::lstat(room.c_str(), &entry) != 0 || !S_ISDIR(entry.st_mode)) return;  // no room was made
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string stem = fmt::format("{}.deleted-{}", database, seconds);
  // For "shop" at second 1700000000 the first try is "shop.deleted-1700000000", the second adds
  // "-2", and the last adds "-100".
  for (int attempt = 1; attempt <= 100; ++attempt) {
    const std::string name = attempt == 1 ? stem : fmt::format("{}-{}", stem, attempt);
    const std::string aside = exchange + name;
    // rename may replace an empty directory, so a name in use is skipped beforehand; lstat counts
    // a dangling link as in use too.
    if (::lstat(aside.c_str(), &entry) == 0) continue;
    if (::rename(room.c_str(), aside.c_str()) == 0) {
      logInfo("registry", "the exchange room of deleted database '{}' is now '{}/{}'", database, kExchangeFolderName,
              name);
      return;
    }
    logWarning("registry", "could not set aside the exchange room of deleted database '{}': {}", database,
               strerror(errno));
    return;
  }
  logWarning("registry", "could not set aside the exchange room of deleted database '{}': no free name", database);
}

}  // namespace ostrel
