/*
 * Reads the data directory in a single pass. Once it is open, the end of the entries and both
 * kinds of failure reach the same closedir, and a failure discards the names gathered so far.
 */
#include "engine/storage/database_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <new>

#include "engine/base/system.h"

namespace ostrel {

Result<std::vector<std::string>> listDatabaseNames(const std::string& rootPath) {
  DIR* dir = ::opendir(rootPath.c_str());
  if (dir == nullptr) return fail(errorFromErrno(errno));
  std::vector<std::string> names;
  Error failure = Error::None;
  try {
    for (;;) {
      // readdir returns null both at the end and on an error, and leaves errno untouched at the
      // end, so only a zero set before each call tells the two apart.
      errno = 0;
      dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) failure = errorFromErrno(errno);
        break;
      }
      if (entry->d_name[0] == '.') continue;
      bool directory = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        // Some file systems leave the kind open: ask without following links.
        struct stat st{};
        directory = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (directory) names.emplace_back(entry->d_name);
    }
  } catch (const std::bad_alloc&) {
    failure = Error::OutOfMemory;
  }
  ::closedir(dir);
  if (failure != Error::None) return fail(failure);
  return names;
}

}  // namespace ostrel
