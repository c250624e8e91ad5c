#pragma once
// The engine's table of databases. A database is a directory under the
// root path, named by the database name; it opens lazily on the first
// request that names it (store, then write-ahead-log recovery, then the
// Service) and stays open until it is deleted, pruned or the registry
// closes.
//
// Thread safety: every function may be called from any thread. Lookups take
// the lock shared; map changes and whole opens (including log recovery)
// take it exclusive, so two opens of one name give one Service. Lock order:
// the registry lock, then a Service's lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/rw_lock.h"
#include "engine/storage/graph_store.h"
#include "engine/storage/service.h"
#include "engine/storage/storage_backend.h"

namespace ostrel {

// Opens a database directory as one layout: (path, map size, no-lock, page size).
using StoreOpener = Result<std::unique_ptr<StorageBackend>> (*)(const std::string& path, std::uint64_t mapSize,
                                                                bool noLock, std::optional<std::uint32_t> pageSize);

struct RegistrySettings {
  std::string rootPath;
  std::uint64_t defaultMapSize = 1ull << 30;
  StoreOpener layoutBOpener = nullptr;  // none: layout B cannot be opened
  StoreOpener layoutAOpener = nullptr;  // none: layout A cannot be opened
  std::optional<std::uint32_t> pageSize;
  StorageFormat defaultFormat = StorageFormat::layoutB;
  bool noWal = false;    // services open without a log (no crash durability)
  bool standby = false;  // services open read-only
  bool noLock = false;   // LMDB without its lock file
  // Open databases kept at most (0: no cap): past it, the least recently
  // used ones that nothing holds are closed (they reopen when named again),
  // and when every open one is in use, opening another fails with
  // TooManyOpenDatabases, so requests naming many databases cannot use up
  // file descriptors.
  std::size_t maxOpenDatabases = 0;
};

// What a directory holds: none when it holds no database yet.
// StorageFormatUnknown for markers of neither layout.
Result<std::optional<StorageFormat>> detectStorageFormat(const std::string& directory);

class Registry {
 public:
  // Creates the data directory (an existing one, or a refused creation, is
  // accepted) and an empty registry; opens no database.
  static std::unique_ptr<Registry> init(RegistrySettings settings);

  // Closes every service, then every store.
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  const RegistrySettings& settings() const noexcept { return settings_; }
  std::string databasePath(std::string_view name) const;

  // The open service of that name, or null.
  std::shared_ptr<Service> findService(std::string_view name);

  // True when `name` is a valid database name whose directory holds a
  // database (its data file), open or not. Looks at the disk only.
  bool holdsDatabase(std::string_view name) const;

  // The service of that name, opening it when needed: the directory is
  // created (unless createIfMissing is false: DatabaseNotFound for a
  // database that does not exist), the store opened or reused, the log
  // recovered and attached. InvalidDatabaseName before any file operation.
  Result<std::shared_ptr<Service>> openService(std::string_view name, std::optional<std::uint64_t> mapSize = {},
                                               bool createIfMissing = true);

  // The open store of a database directory (databasePath of a name),
  // opening it when none is open (a directory without a database gets an
  // empty one in the default format) without opening a Service. The lookup
  // takes the lock shared, the open exclusive, so two requests open a store
  // once.
  Result<std::shared_ptr<StorageBackend>> serviceForRequest(const std::string& directoryPath);

  // Closes the database (waiting for its running transactions) and deletes
  // its directory tree. A database that is not open is deleted from disk
  // all the same; a name without a directory counts as deleted. A tree that
  // cannot be removed is the removal's error: the database is then closed
  // and forgotten, but its files stay. Either way the user records count
  // as changed (noteUserRecordsChanged), so no login outlives its database.
  Result<void> deleteDatabase(std::string_view name);

  // Forgets open databases whose directory was removed behind the engine's
  // back (the directory is gone: not on any other failure).
  void pruneStaleRegistryEntries();

  // The names of the open databases, in no set order.
  std::vector<std::string> openNames();

  // Closes every service and store; the registry stays usable (empty).
  void closeAll();

  // For tests: the number of open stores.
  std::size_t openStoreCount();

 private:
  explicit Registry(RegistrySettings settings) : settings_(std::move(settings)) {}
  // Caller holds the lock exclusive.
  Result<std::shared_ptr<StorageBackend>> getOrOpenStore(const std::string& path, std::optional<std::uint64_t> mapSize);
  Result<std::shared_ptr<Service>> openServiceLocked(const std::string& name, std::optional<std::uint64_t> mapSize);
  // Notes a use of the database at `path` (the lock held either way).
  void touch(const std::string& path) noexcept;
  // Closes least recently used idle databases, but `keep`, while more than
  // the cap are open. Caller holds the lock exclusive.
  void closeIdleOverCap(const std::string& keep);

  RegistrySettings settings_;
  RwLock lock_;
  std::unordered_map<std::string, std::shared_ptr<Service>> services_;
  std::unordered_map<std::string, std::shared_ptr<StorageBackend>> stores_;
  // The last use of each open store by path: entries are added and removed
  // under the exclusive lock, their values set under either.
  std::unordered_map<std::string, std::atomic<std::uint64_t>> lastUse_;
  std::atomic<std::uint64_t> useClock_{0};
};

// The current database of one request or connection.
class DatabaseSelection {
 public:
  explicit DatabaseSelection(Registry& registry) : registry_(&registry) {}

  // Selects the database, opening it when needed (a missing database is
  // created unless createIfMissing is false). On failure the selection is
  // unchanged.
  Result<void> switchDatabase(std::string_view name, bool createIfMissing = true);

  // The selected service; NoDatabaseSelected before the first switch.
  Result<std::shared_ptr<Service>> current() const;
  const std::string& name() const noexcept { return name_; }
  Registry& registry() const noexcept { return *registry_; }

 private:
  Registry* registry_;
  std::shared_ptr<Service> current_;
  std::string name_;
};

}  // namespace ostrel
