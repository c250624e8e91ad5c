/*
 * Keeps the open databases under one root directory in three maps: stores and last-use numbers by
 * path, services by name. Opening leads from name to path to store to service, then through log
 * recovery; the maps change under the exclusive lock, while plain lookups share it. Closing runs
 * the other way: a service is shut down before the environment under it is closed. With a cap set,
 * opening a store may push out the least recently used idle one. A DatabaseSelection holds on to
 * its service, which keeps that database from counting as idle.
 */
#include "engine/storage/registry.h"

#include <mutex>
#include <shared_mutex>

#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/storage/database_name.h"
#include "engine/storage/exchange_room.h"
#include "engine/storage/users.h"
#include "engine/storage/wal_recovery.h"

namespace ostrel {

std::unique_ptr<Registry> Registry::init(RegistrySettings settings) {
  // An existing data directory is the usual case; a refused creation shows
  // up at the first open instead.
  (void)makeDirectories(settings.rootPath);
  return std::unique_ptr<Registry>(new Registry(std::move(settings)));
}

Registry::~Registry() { closeAll(); }

std::string Registry::databasePath(std::string_view name) const {
  std::string path = settings_.rootPath;
  path += '/';
  path += name;
  return path;
}

// Finds only services already open and returns null otherwise; opening one is left to openService.
std::shared_ptr<Service> Registry::findService(std::string_view name) {
  std::shared_lock shared(lock_);
  auto found = services_.find(std::string(name));
  if (found == services_.end()) return nullptr;
  if (settings_.maxOpenDatabases != 0) touch(databasePath(name));
  return found->second;
}

// Asks the disk, not the maps, so it needs no lock and also answers for databases that are not
// open.
bool Registry::holdsDatabase(std::string_view name) const {
  if (!checkDatabaseName(name)) return false;
  const std::string directory = databasePath(name);
  return isDirectory(directory) && pathExists(directory + "/data.mdb");
}

// Stores the next number of a shared counter, not a time. It changes only the atomic inside an
// existing entry, never the map itself, which is why callers may hold just the shared lock.
void Registry::touch(const std::string& path) noexcept {
  if (auto used = lastUse_.find(path); used != lastUse_.end()) {
    used->second.store(useClock_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
}

// Closes one store per pass until the cap is met or nothing idle is left; a cap of 0 means no
// limit. The caller must hold the exclusive lock, so no new reference can be taken from the maps
// between the count check and the close.
void Registry::closeIdleOverCap(const std::string& keep) {
  const std::size_t cap = settings_.maxOpenDatabases;
  while (cap != 0 && stores_.size() > cap) {
    // Idle: held by the registry alone (its Service, if any, holds the store).
    const std::string* oldest = nullptr;
    std::uint64_t oldestUse = 0;
    for (const auto& [path, store] : stores_) {
      if (path == keep) continue;
      // Drops the root and the slash: with root "/data", "/data/shop" gives "shop".
      const std::string name = path.substr(settings_.rootPath.size() + 1);
      auto service = services_.find(name);
      // A store with a service has two expected owners, the map and the service; without one, just
      // the map. A count above that means someone outside is using it, as does a second reference
      // to the service.
      const long holders = service == services_.end() ? 1 : 2;
      if (store.use_count() != holders || (service != services_.end() && service->second.use_count() != 1)) continue;
      auto used = lastUse_.find(path);
      const std::uint64_t use = used == lastUse_.end() ? 0 : used->second.load(std::memory_order_relaxed);
      if (oldest == nullptr || use < oldestUse) {
        oldest = &path;
        oldestUse = use;
      }
    }
    if (oldest == nullptr) return;  // every open database is in use
    // Copied because oldest points at the key of the map entry that is erased below.
    const std::string path = *oldest;
    const std::string name = path.substr(settings_.rootPath.size() + 1);
    if (auto service = services_.find(name); service != services_.end()) {
      service->second->deinit();
      services_.erase(service);
    }
    if (auto store = stores_.find(path); store != stores_.end()) {
      store->second->graph().closeEnv();
      stores_.erase(store);
    }
    lastUse_.erase(path);
    logInfo("registry", "Closed idle database '{}' ({} open at most).", name, cap);
  }
}

// Needs the exclusive lock. A store that is already open is returned as it is, and mapSize then
// has no effect.
Result<std::shared_ptr<StorageBackend>> Registry::getOrOpenStore(const std::string& path,
                                                                 std::optional<std::uint64_t> mapSize) {
  if (auto found = stores_.find(path); found != stores_.end()) return found->second;
  auto detected = detectStorageFormat(path);
  if (!detected) return fail(detected.error());
  // A detected format wins; the default applies only where detection finds none.
  StorageFormat format = detected->value_or(settings_.defaultFormat);
  StoreOpener opener = format == StorageFormat::layoutA ? settings_.layoutAOpener : settings_.layoutBOpener;
  if (opener == nullptr) return fail(Error::StorageFormatUnsupported);
  auto opened = opener(path, mapSize.value_or(settings_.defaultMapSize), settings_.noLock, settings_.pageSize);
  if (!opened) return fail(opened.error());
  std::shared_ptr<StorageBackend> store = std::move(*opened);
  // Checked before the store enters the maps, so a mismatch leaves the registry as it was.
  if (store->graph().storageFormat() != format) return fail(Error::StorageFormatMismatch);
  stores_.emplace(path, store);
  lastUse_.try_emplace(path, useClock_.fetch_add(1, std::memory_order_relaxed) + 1);
  // With a cap of 8, a ninth store makes the size 9. One idle store is closed to get back to 8; if
  // all the others are busy, the size stays 9 and the new store is refused below.
  closeIdleOverCap(path);
  if (settings_.maxOpenDatabases != 0 && stores_.size() > settings_.maxOpenDatabases) {
    // Every other open database is in use: this one is not kept, so the
    // engine never runs out of file descriptors.
    store->graph().closeEnv();
    stores_.erase(path);
    lastUse_.erase(path);
    logWarning("registry", "refused to open '{}': {} databases are open and in use (limit {})", path,
               stores_.size(), settings_.maxOpenDatabases);
    return fail(Error::TooManyOpenDatabases);
  }
  return store;
}

Result<std::shared_ptr<Service>> Registry::openService(std::string_view name, std::optional<std::uint64_t> mapSize,
                                                       bool createIfMissing) {
  if (auto valid = checkDatabaseName(name); !valid) return fail(valid.error());
  std::unique_lock exclusive(lock_);
  std::string key(name);
  // Looked up again under the exclusive lock, since another thread may have opened the database
  // after the caller's findService came back empty.
  if (auto found = services_.find(key); found != services_.end()) return found->second;
  if (!createIfMissing && !isDirectory(databasePath(name))) return fail(Error::DatabaseNotFound);
  return openServiceLocked(key, mapSize);
}

// Runs under the exclusive lock that openService took. The service enters services_ only as the
// last step, so findService cannot return one whose recovery or adjacency work is still under way.
Result<std::shared_ptr<Service>> Registry::openServiceLocked(const std::string& name,
                                                             std::optional<std::uint64_t> mapSize) {
  std::string directory = databasePath(name);
  if (auto made = makeDirectories(directory); !made) return fail(made.error());
  auto store = getOrOpenStore(directory, mapSize);
  if (!store) return fail(store.error());
  auto service = std::make_shared<Service>(name, *store, settings_.standby);
  if (settings_.noWal) {
    logWarning("registry", "WAL disabled (--no-wal): crash durability off for database '{}'", name);
  } else {
    auto recovered = openAndRecoverWal(*service, directory);
    if (!recovered) return fail(recovered.error());
  }
  // A bulk load cut off by a crash left its edges without their adjacency
  // rows; they are built before anyone reads the database. A standby takes
  // no writes: it serves what it has and says so.
  if (settings_.standby) {
    if (auto marked = service->graph().deferredAdjacencyPending(); marked && *marked) {
      logWarning("registry", "database '{}' holds a bulk load whose adjacency is not built; open it writable", name);
    }
  } else if (auto completed = service->graph().completeDeferredAdjacency(); !completed) {
    logError("registry", "database '{}': building the adjacency of a cut-off bulk load failed: {}", name,
             errorLogText(completed.error()));
    // Not kept: the next open of the database starts afresh and tries again.
    (*store)->graph().closeEnv();
    stores_.erase(directory);
    lastUse_.erase(directory);
    return fail(completed.error());
  }
  services_.emplace(name, service);
  return service;
}

// Tries the shared lock first, so requests for open stores do not wait for each other. What it
// returns is the store, not a Service.
Result<std::shared_ptr<StorageBackend>> Registry::serviceForRequest(const std::string& directoryPath) {
  {
    std::shared_lock shared(lock_);
    if (auto found = stores_.find(directoryPath); found != stores_.end()) {
      touch(directoryPath);
      return found->second;
    }
  }
  // The shared lock was released above, because a shared_mutex cannot be upgraded in place.
  // Another thread may open the store in that gap, so getOrOpenStore searches the map again.
  std::unique_lock exclusive(lock_);
  return getOrOpenStore(directoryPath, std::nullopt);
}

Result<void> Registry::deleteDatabase(std::string_view name) {
  if (auto valid = checkDatabaseName(name); !valid) return fail(valid.error());
  std::unique_lock exclusive(lock_);
  std::string directory = databasePath(name);
  if (auto found = services_.find(std::string(name)); found != services_.end()) {
    // Moved out of the map so that the Service stays alive through deinit after its entry is gone.
    auto service = std::move(found->second);
    services_.erase(found);
    service->deinit();  // waits for the database's running transactions
  }
  if (auto found = stores_.find(directory); found != stores_.end()) {
    // A query still holding the Service sees EnvClosed from here on.
    found->second->graph().closeEnv();
    stores_.erase(found);
  }
  lastUse_.erase(directory);
  // Runs after the environment is closed. If it fails, the database is still closed and out of the
  // maps, and the error goes to the caller.
  auto removed = removeTree(directory);
  // Its user records went with it: logins on it, and rights looked up
  // there, are checked again at their next request, whatever has been made
  // under that name meanwhile.
  noteUserRecordsChanged();
  if (!removed) {
    logWarning("registry", "deleteDatabase: could not remove directory '{}': {}", directory,
               errorLogText(removed.error()));
    return removed;
  }
  setAsideExchangeRoom(settings().rootPath, name);
  logInfo("registry", "Database '{}' deleted.", name);
  return {};
}

// Works in two steps: stale names are copied under the shared lock, so the directory checks do not
// block lookups, and the entries are removed under the exclusive one. Entries may disappear
// between the two, hence the fresh searches.
void Registry::pruneStaleRegistryEntries() {
  std::vector<std::string> stale;
  {
    std::shared_lock shared(lock_);
    for (const auto& [name, service] : services_) {
      auto listed = listDirectory(databasePath(name));
      // Only a directory that is gone is stale; an unreadable one is not.
      if (!listed && (listed.error() == Error::FileNotFound || listed.error() == Error::NotDir)) {
        stale.push_back(name);
      }
    }
  }
  if (stale.empty()) return;
  std::unique_lock exclusive(lock_);
  for (const auto& name : stale) {
    if (auto found = services_.find(name); found != services_.end()) {
      auto service = std::move(found->second);
      services_.erase(found);
      service->deinit();
    }
    if (auto found = stores_.find(databasePath(name)); found != stores_.end()) {
      found->second->graph().closeEnv();
      stores_.erase(found);
    }
    lastUse_.erase(databasePath(name));
    logInfo("registry", "Pruned stale registry entry for '{}' (directory removed externally).", name);
  }
}

std::vector<std::string> Registry::openNames() {
  std::shared_lock shared(lock_);
  std::vector<std::string> names;
  names.reserve(services_.size());
  for (const auto& [name, service] : services_) names.push_back(name);
  return names;
}

// Leaves the maps empty, so a second call, such as the destructor's after an explicit one, finds
// nothing to close.
void Registry::closeAll() {
  std::unique_lock exclusive(lock_);
  // Services first: deinit still calls the store under it.
  for (auto& [name, service] : services_) service->deinit();
  services_.clear();
  for (auto& [path, store] : stores_) store->graph().closeEnv();
  stores_.clear();
  lastUse_.clear();
}

std::size_t Registry::openStoreCount() {
  std::shared_lock shared(lock_);
  return stores_.size();
}

Result<void> DatabaseSelection::switchDatabase(std::string_view name, bool createIfMissing) {
  // Selecting the same name again keeps the service already held, without asking the registry.
  if (current_ && name == name_) return {};
  auto service = registry_->findService(name);
  if (!service) {
    auto opened = registry_->openService(name, std::nullopt, createIfMissing);
    if (!opened) return fail(opened.error());
    service = std::move(*opened);
  }
  // Reached only once a service is in hand, so a failed switch leaves the earlier selection in
  // place.
  current_ = std::move(service);
  name_.assign(name);
  return {};
}

// Hands out a further shared reference, so the caller's service outlives a later switch.
Result<std::shared_ptr<Service>> DatabaseSelection::current() const {
  if (!current_) return fail(Error::NoDatabaseSelected);
  return current_;
}

}  // namespace ostrel
