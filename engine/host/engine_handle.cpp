/*
 * Opens an engine over a data directory and keeps the per-thread error texts of the C layer.
 * Opening first makes the directory, then hands the registry its root, map size, the openers of
 * both storage layouts and a cap on open databases. Texts for C callers are copied to the C heap.
 */
#include "engine/host/engine_handle.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/base/env.h"
#include "engine/base/system.h"
#include "engine/storage/layout_a_store.h"
#include "engine/storage/layout_b_store.h"

namespace ostrel {
namespace {

// Per thread, so a failure on one thread never replaces the reason another is about to read.
thread_local std::string tLastError;
thread_local std::string tLastErrorDetail;

// Open databases kept at most by default: an open database holds about
// four descriptors (the LMDB data and lock files, its meta writer and the
// log), and a quarter of the process's allowance stays for sockets and the
// rest. Between 8 and 256.
std::uint64_t defaultOpenDatabaseCap() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 256;
  const std::uint64_t descriptors = static_cast<std::uint64_t>(limit.rlim_cur);
  // Three quarters of the descriptors, at four per database: a limit of 1024 gives 192, while 32
  // gives 6 and is raised to 8.
  return std::clamp<std::uint64_t>(descriptors * 3 / 4 / 4, 8, 256);
}

Result<void> createDataDirectory(const std::string& path) {
  if (path.empty()) return fail(Error::BadPathName);
  if (path.front() != '/') return makeDirectories(path);
  // Makes only the last directory, so a missing parent fails with ENOENT. The tolerated codes let
  // opening go on over a directory that exists or that this process may not create.
  if (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST || errno == EACCES || errno == EPERM) return {};
  return fail(errorFromErrno(errno));
}

}  // namespace

Result<std::unique_ptr<EngineHandle>> EngineHandle::open(std::string_view dataDirectory, std::uint64_t mapSize) {
  keepFreedMemoryOnce();
  std::string root(dataDirectory);
  if (auto made = createDataDirectory(root); !made) return fail(made.error());
  RegistrySettings settings;
  settings.rootPath = std::move(root);
  settings.defaultMapSize = mapSize;
  settings.layoutBOpener = openLayoutB;
  settings.layoutAOpener = openLayoutA;
  settings.maxOpenDatabases =
      envNumber("OSTRELDB_MAX_OPEN_DATABASES", defaultOpenDatabaseCap(), 1'000'000, "registry");
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<EngineHandle>(new EngineHandle(Registry::init(std::move(settings))));
}

void setLastError(std::string_view reason) {
  tLastError.assign(reason);
  // Resets the detail too, so a sentence from an earlier failure cannot stay beside a new name; a
  // specific detail must therefore be set afterwards.
  tLastErrorDetail.assign(reason);
}
void setLastError(Error error) { setLastError(errorName(error)); }
const char* lastError() noexcept { return tLastError.c_str(); }

void setLastErrorDetail(std::string_view detail) { tLastErrorDetail.assign(detail); }
const char* lastErrorDetail() noexcept { return tLastErrorDetail.c_str(); }

char* duplicateForC(std::string_view text) noexcept {
  // The extra byte holds the NUL and keeps the request above zero for an empty text, so null can
  // only mean that the allocation failed.
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

}  // namespace ostrel
