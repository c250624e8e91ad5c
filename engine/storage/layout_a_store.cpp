// Layout A: the environment, transactions with their capture for the
// write-ahead log, the index registry, and the backend operations other
// than the users'.
#include "engine/storage/layout_a_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <bit>
#include <mutex>
#include <shared_mutex>

#include "engine/base/endian.h"
#include "engine/base/env.h"
#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/storage/layout_a_format.h"
#include "engine/storage/layout_a_keys.h"
#include "engine/storage/lmdb_support.h"

namespace ostrel {
namespace {

constexpr unsigned kMaxDatabases = 16;
constexpr unsigned kMaxReaders = 512;
// First byte of each captured entry. A put entry goes on with a value length and the value after
// its key, a delete entry ends with the key, so this byte decides where an entry ends.
constexpr std::uint8_t kPutEntry = 1;
constexpr std::uint8_t kDeleteEntry = 2;
constexpr std::string_view kStorageFormatKey = "_meta:storage_format";

// Indexed by LayoutATable, so the order must follow that enum. Slot 0 has no name because LMDB
// opens the unnamed main database with a null name.
constexpr std::array<const char*, kLayoutATableCount> kTableNames = {
    nullptr, "vertex_labels", "edge_labels", "indexed_properties", "property_index", "_sys_users",
};

// Closes an environment unless it was handed on.
struct EnvGuard {
  // Null means there is nothing to close. Whoever takes the environment over swaps in null with
  // std::exchange, so it is closed once.
  MDB_env* env = nullptr;
  ~EnvGuard() {
    if (env != nullptr) mdb_env_close(env);
  }
};

// Aborts a transaction unless it was handed on to a commit.
struct TxnGuard {
  // Must be null before mdb_txn_commit is called, not after: a commit frees the transaction even
  // when it fails, and an abort on top would free it twice.
  MDB_txn* txn = nullptr;
  ~TxnGuard() {
    if (txn != nullptr) mdb_txn_abort(txn);
  }
};

// Creates LMDB's environment object with the layout's limits.
Result<void> createEnvironment(EnvGuard& guard, std::uint64_t mapSize) {
  if (mdb_env_create(&guard.env) != 0) {
    guard.env = nullptr;
    return fail(Error::LmdbEnvCreateFailed);
  }
  if (mdb_env_set_mapsize(guard.env, mapSize) != 0) return fail(Error::LmdbEnvSetMapSizeFailed);
  // LMDB accepts the database and reader limits only between mdb_env_create and mdb_env_open, so
  // they are set here and cannot be raised on an open environment.
  if (mdb_env_set_maxdbs(guard.env, kMaxDatabases) != 0) return fail(Error::LmdbEnvSetMaxdbsFailed);
  if (mdb_env_set_maxreaders(guard.env, kMaxReaders) != 0) return fail(Error::LmdbEnvSetMaxReadersFailed);
  return {};
}

// LMDB takes a page size of a power of two from 256 to 65536. The LMDB
// this engine links sets no page size of its own choosing: a new
// environment gets the system's page size, so only that one is accepted.
Result<void> checkNewPageSize(std::uint32_t pageSize) {
  // 12288 is in range but has two bits set (8192 + 4096) and is refused here. 16384 passes this
  // test and is refused by the next one on a system with 4096-byte pages.
  if (pageSize < 256 || pageSize > 65536 || !std::has_single_bit(pageSize)) {
    logError("lmdb", "invalid LMDB page size {}: {}", pageSize, mdb_strerror(EINVAL));
    return fail(Error::InvalidPageSize);
  }
  const auto systemPageSize = static_cast<std::uint32_t>(::sysconf(_SC_PAGESIZE));
  if (pageSize != systemPageSize) {
    logError("lmdb", "invalid LMDB page size {}: this LMDB uses the system page size {}", pageSize, systemPageSize);
    return fail(Error::InvalidPageSize);
  }
  return {};
}

// MDB_NOTLS ties a reader slot to its transaction instead of its thread, so one thread may hold
// several read transactions. With MDB_NOLOCK LMDB does no locking, and the caller must keep to a
// single writer and keep readers off pages being reused.
unsigned environmentFlags(bool noLock) noexcept { return MDB_NOTLS | (noLock ? MDB_NOLOCK : 0u); }

}  // namespace

// --- Index registry and the un-indexed scan cap -------------------------------------

bool IndexRegistry::contains(std::string_view key) const {
  std::shared_lock shared(lock_);
  return names_.find(key) != names_.end();
}

void IndexRegistry::add(std::string_view key) {
  std::unique_lock exclusive(lock_);
  // Adding a name twice changes nothing. A key indexed for both vertices and edges is one name
  // here, so size() counts distinct keys, not registrations.
  names_.emplace(key);
}

void IndexRegistry::clear() {
  std::unique_lock exclusive(lock_);
  names_.clear();
}

std::size_t IndexRegistry::size() const {
  std::shared_lock shared(lock_);
  return names_.size();
}

namespace {
constexpr std::uint64_t kDefaultScanCap = 2'000'000;
std::atomic<std::uint64_t> scanCap{0};
std::atomic<bool> scanCapRead{false};
}  // namespace

std::uint64_t unindexedScanCap() {
  // The acquire pairs with the release below: a thread that sees the flag set also sees the cap
  // stored before it, which is why the cap itself can use relaxed order.
  if (!scanCapRead.load(std::memory_order_acquire)) {
    // Concurrent first readers read the same environment and store the same value.
    scanCap.store(envNumber("OSTRELDB_MAX_SCAN_ROWS", kDefaultScanCap, UINT64_MAX, "lmdb"), std::memory_order_relaxed);
    scanCapRead.store(true, std::memory_order_release);
  }
  return scanCap.load(std::memory_order_relaxed);
}

// Only the flag is dropped. The old cap stays in place until the next unindexedScanCap() call
// reads the environment again.
void reloadUnindexedScanCapForTesting() { scanCapRead.store(false, std::memory_order_release); }

// --- Opening and closing ----------------------------------------------------------

Result<std::unique_ptr<LayoutAStore>> LayoutAStore::open(const std::string& path, std::uint64_t mapSize,
                                                         bool noLock, std::optional<std::uint32_t> pageSize) {
  // The constructor is private, so std::make_unique cannot reach it. The store's env_ stays null
  // until the last step, so on an early return its destructor does nothing and the guard alone
  // closes the environment.
  std::unique_ptr<LayoutAStore> store(new LayoutAStore());
  store->path_ = path;
  store->mapSize_ = mapSize;
  store->noLock_ = noLock;

  EnvGuard guard;
  if (auto created = createEnvironment(guard, mapSize); !created) return fail(created.error());

  const std::string dataFile = path + "/data.mdb";
  // Opened only to learn whether the file exists and how large it is. FileNotFound means a new
  // environment; other errors end the open.
  auto data = File::open(dataFile, O_RDONLY);
  if (!data) {
    if (data.error() != Error::FileNotFound) return fail(data.error());
    // A new environment: the only moment a page size can be chosen.
    if (pageSize) {
      if (auto accepted = checkNewPageSize(*pageSize); !accepted) return fail(accepted.error());
    }
  } else {
    auto size = data->size();
    if (size && *size > mapSize) {
      logError("lmdb", "data.mdb is {} bytes but map_size is {}; refusing start to avoid MDB_MAP_FULL", *size, mapSize);
      return fail(Error::MapSizeTooSmall);
    }
    *data = File();
  }

  // A denied create is let through because the directory may already be there under a parent that
  // cannot be written; mdb_env_open then decides.
  if (auto made = makeDirectories(path, 0777); !made && made.error() != Error::AccessDenied) {
    return fail(made.error());
  }
  if (int rc = mdb_env_open(guard.env, path.c_str(), environmentFlags(noLock), 0664); rc != 0) {
    logError("lmdb", "mdb_env_open failed: rc={} ({}) path={}", rc, mdb_strerror(rc), path);
    return fail(Error::LmdbEnvOpenFailed);
  }
  // An environment recorded with a larger map keeps it.
  if (mdb_env_set_mapsize(guard.env, 0) != 0) return fail(Error::LmdbEnvSetMapSizeFailed);
  store->maxKeyBytes_ = static_cast<std::size_t>(mdb_env_get_maxkeysize(guard.env));

  // The environment is passed as an argument because env_ is not set yet; the guard still owns it
  // and closes it if the set-up fails.
  if (auto set = store->setUpEnvironment(guard.env, true); !set) return fail(set.error());
  store->env_ = std::exchange(guard.env, nullptr);
  return store;
}

Result<std::unique_ptr<StorageBackend>> openLayoutA(const std::string& path, std::uint64_t mapSize, bool noLock,
                                                    std::optional<std::uint32_t> pageSize) {
  auto store = LayoutAStore::open(path, mapSize, noLock, pageSize);
  if (!store) return fail(store.error());
  return std::unique_ptr<StorageBackend>(std::move(*store));
}

// All the work runs in one write transaction, so an early return aborts it through the guard and
// leaves no half-made tables, counts or upgrades on disk. Without checkManifestRecord, as on a
// reload, both the layout marker test and the manifest check are skipped and manifest_ keeps its
// earlier value.
Result<void> LayoutAStore::setUpEnvironment(MDB_env* env, bool checkManifestRecord) {
  TxnGuard guard;
  if (mdb_txn_begin(env, nullptr, 0, &guard.txn) != 0) {
    guard.txn = nullptr;
    return fail(Error::LmdbTxnBeginFailed);
  }
  MDB_txn* txn = guard.txn;
  std::array<MDB_dbi, kLayoutATableCount> handles{};
  if (mdb_dbi_open(txn, nullptr, 0, &handles[0]) != 0) return fail(Error::LmdbDbiOpenFailed);
  if (checkManifestRecord) {
    MDB_val key = lmdbValue(kStorageFormatKey), value{};
    int rc = mdb_get(txn, handles[0], &key, &value);
    // The key's presence alone refuses the environment; its value is not looked at. The test comes
    // before the named databases are created.
    if (rc == 0) return fail(Error::StorageFormatUnsupported);
    if (rc != MDB_NOTFOUND) return fail(Error::LmdbGetFailed);
  }
  for (std::size_t i = 1; i < kLayoutATableCount; ++i) {
    if (mdb_dbi_open(txn, kTableNames[i], MDB_CREATE, &handles[i]) != 0) return fail(Error::LmdbDbiOpenFailed);
  }
  const MDB_dbi vertexLabels = handles[static_cast<std::size_t>(LayoutATable::vertexLabels)];
  const MDB_dbi edgeLabels = handles[static_cast<std::size_t>(LayoutATable::edgeLabels)];
  if (auto checked = checkLabelFormat(txn, vertexLabels, edgeLabels); !checked) return checked;
  if (auto checked = checkEdgeKeyFormat(txn, edgeLabels); !checked) return checked;
  if (auto filled = backfillLabelCounts(txn, vertexLabels); !filled) return filled;
  if (auto filled = backfillLabelCounts(txn, edgeLabels); !filled) return filled;

  // Must come before loadIndexRegistry, which finds its table through dbi().
  tables_ = handles;
  indexRegistry_.clear();
  captureBuffer_.clear();
  capturedCount_ = 0;
  // With no captured transaction, puts and deletes made through the capture functions during
  // set-up are not recorded for the log.
  capturedTxn_ = nullptr;
  if (auto loaded = loadIndexRegistry(txn); !loaded) return loaded;
  if (checkManifestRecord) {
    auto manifest = checkManifest(env, txn, handles[0]);
    if (!manifest) return fail(manifest.error());
    manifest_ = *manifest;
  }
  policyReadOnly_ = readAccessPolicy(txn, handles[0]);
  if (auto upgraded = upgradeIndexFormat(txn); !upgraded) return upgraded;
  // The guard is emptied before the commit runs, since the commit frees the transaction whatever
  // it returns.
  if (mdb_txn_commit(std::exchange(guard.txn, nullptr)) != 0) return fail(Error::LmdbTxnCommitFailed);
  return {};
}

Result<void> LayoutAStore::loadIndexRegistry(MDB_txn* txn) {
  LmdbCursor cursor;
  if (cursor.open(txn, dbi(LayoutATable::indexedProperties)) != 0) return {};
  MDB_val key{}, value{};
  int rc = cursor.step(key, value, MDB_FIRST);
  for (; rc == 0; rc = cursor.step(key, value)) {
    std::string_view k = lmdbBytes(key);
    // A key is the type byte, 0xFF 0xFF and the name: the six bytes 00 FF FF "age" add "age". At
    // least four bytes means a name of one byte or more, and a first byte of 0xFF marks the format
    // version entry, which is no index.
    if (k.size() >= 4 && static_cast<std::uint8_t>(k[0]) != 0xFF) indexRegistry_.add(k.substr(3));
  }
  // MDB_NOTFOUND is the normal end of the walk; another code means the registry may be incomplete,
  // so it fails the caller.
  if (rc != MDB_NOTFOUND) return fail(Error::LmdbCursorFailed);
  return {};
}

LayoutAStore::~LayoutAStore() { closeEnv(); }

// Safe to repeat: a second call, or the destructor after an explicit close, finds env_ null and
// returns. LMDB requires that all transactions and cursors have ended before the environment is
// closed.
void LayoutAStore::closeEnv() noexcept {
  if (env_ == nullptr) return;
  indexRegistry_.clear();
  captureBuffer_ = std::string();
  capturedTxn_ = nullptr;
  {
    std::lock_guard locked(warnedMutex_);
    warnedKeys_.clear();
  }
  mdb_env_close(std::exchange(env_, nullptr));
}

Result<void> LayoutAStore::reloadEnv() {
  // The old environment is closed first because LMDB must not have the same environment open twice
  // in one process. If a later step fails, env_ stays null and new transactions get EnvClosed
  // until a reload succeeds.
  if (env_ != nullptr) mdb_env_close(std::exchange(env_, nullptr));
  indexRegistry_.clear();
  EnvGuard guard;
  // Uses mapSize_, which setMapSize updates, so a size set at run time carries over to the
  // reopened environment.
  if (auto created = createEnvironment(guard, mapSize_); !created) return fail(created.error());
  if (mdb_env_open(guard.env, path_.c_str(), environmentFlags(noLock_), 0664) != 0) {
    return fail(Error::LmdbEnvOpenFailed);
  }
  if (mdb_env_set_mapsize(guard.env, 0) != 0) return fail(Error::LmdbEnvSetMapSizeFailed);
  if (auto set = setUpEnvironment(guard.env, false); !set) return fail(set.error());
  env_ = std::exchange(guard.env, nullptr);
  logInfo("lmdb", "LMDB env reloaded from {}", path_);
  return {};
}

Result<void> LayoutAStore::setMapSize(std::uint64_t bytes) {
  if (env_ == nullptr) return fail(Error::LmdbEnvNotOpen);
  // LMDB allows this only while the process has no active transaction, a condition the caller must
  // meet. The size is remembered only after LMDB has accepted it.
  if (mdb_env_set_mapsize(env_, bytes) != 0) return fail(Error::LmdbEnvSetMapSizeFailed);
  mapSize_ = bytes;
  return {};
}

Result<void> LayoutAStore::copyEnv(std::string_view destination) {
  if (env_ == nullptr) return fail(Error::EnvClosed);
  // LMDB needs a null-terminated path, which a string_view does not promise.
  std::string target(destination);
  // The compacting copy leaves out free pages, so the result can be smaller than the source. It
  // reads from its own snapshot, so writers may go on meanwhile.
  if (int rc = mdb_env_copy2(env_, target.c_str(), MDB_CP_COMPACT); rc != 0) {
    logError("lmdb", "mdb_env_copy2 failed: rc={}", rc);
    return fail(Error::LmdbCopyFailed);
  }
  return {};
}

StoreCapabilities LayoutAStore::capabilities() const noexcept {
  // The flags are positional: reordering the fields of StoreCapabilities changes what this store
  // reports.
  return StoreCapabilities{true, false, false, false, false, true};
}

// --- Transactions -------------------------------------------------------------------

Result<MDB_txn*> LayoutAStore::beginTxnA(unsigned flags) {
  if (env_ == nullptr) return fail(Error::EnvClosed);
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, flags, &txn);
  // Slots left behind by dead processes can cause this. The check frees them, and a second failure
  // of any kind is reported below.
  if (rc == MDB_BAD_RSLOT) {
    int reaped = 0;
    (void)mdb_reader_check(env_, &reaped);
    logWarning("lmdb", "mdb_txn_begin MDB_BAD_RSLOT -- ran reader_check (reaped {}), retrying once", reaped);
    rc = mdb_txn_begin(env_, nullptr, flags, &txn);
  }
  if (rc != 0) {
    logError("lmdb", "mdb_txn_begin failed: rc={} ({}) flags={}", rc, mdb_strerror(rc), flags);
    return fail(Error::LmdbTxnBeginFailed);
  }
  return txn;
}

Result<Transaction> LayoutAStore::beginWriteTxn() {
  auto txn = beginTxnA(0);
  if (!txn) return fail(txn.error());
  // Capture starts only for a write transaction begun with a log attached; attaching one later
  // does not capture a transaction already running. Clearing here also drops entries left by an
  // aborted transaction. One buffer is enough because LMDB has one writer at a time.
  if (wal_ != nullptr) {
    capturedTxn_ = *txn;
    captureBuffer_.clear();
    capturedCount_ = 0;
  }
  return wrapTransaction(*txn, false);
}

Result<Transaction> LayoutAStore::beginReadTxn() {
  auto txn = beginTxnA(MDB_RDONLY);
  if (!txn) return fail(txn.error());
  return wrapTransaction(*txn, true);
}

Result<void> LayoutAStore::commitTxn(Transaction& transaction) {
  if (!transaction.active()) return fail(Error::InvalidArgument);
  // From here on this method owns the raw transaction, and each path below either commits or
  // aborts it.
  MDB_txn* txn = releaseTransaction(transaction);
  // Cleared on every path, so a later transaction that happens to get the same address is not
  // taken for the captured one.
  MDB_txn* captured = std::exchange(capturedTxn_, nullptr);

  std::optional<std::uint64_t> recordStart;
  std::uint64_t transactionId = 0;
  // A transaction that changed nothing, or only user records, has a count of 0 and commits without
  // a log record.
  if (captured == txn && capturedCount_ != 0 && wal_ != nullptr) {
    const MDB_dbi main = dbi(LayoutATable::main);
    MDB_val key = lmdbValue(kWalAppliedKeyA), value{};
    std::uint64_t previous = 0;
    // A marker that is absent or not 8 bytes long counts as 0.
    if (mdb_get(txn, main, &key, &value) == 0 && value.mv_size == 8) previous = loadLittle<std::uint64_t>(value.mv_data);
    // The id passes both the stored marker and the log's own counter. With 41 stored and the log
    // at 40 it is 42, and the log moves to 43; with 41 stored and the log at 50 it is 50, then 51.
    transactionId = std::max(previous + 1, wal_->nextTransactionId());
    wal_->setNextTransactionId(transactionId + 1);

    char applied[8];
    storeLittle(applied, transactionId);
    value = lmdbValue({applied, sizeof applied});
    // Written in the same transaction as the data, so marker and changes take effect together. It
    // uses mdb_put directly and so does not appear among the captured entries.
    if (mdb_put(txn, main, &key, &value, 0) != 0) {
      mdb_txn_abort(txn);
      return fail(Error::LmdbPutFailed);
    }
    // The record is appended before the commit, so a change is not committed without its record.
    // If the append fails, the abort also undoes the marker.
    auto start = wal_->appendRecord(transactionId, capturedCount_, captureBuffer_);
    if (!start) {
      mdb_txn_abort(txn);
      return fail(start.error());
    }
    recordStart = *start;
  }
  if (int rc = mdb_txn_commit(txn); rc != 0) {
    logError("lmdb", "mdb_txn_commit failed: rc={} ({})", rc, mdb_strerror(rc));
    if (recordStart) {
      // Takes back the record of a transaction that did not commit; otherwise a replay could apply
      // changes the caller was told had failed.
      if (auto removed = wal_->removeRecord(*recordStart); !removed) {
        logError("lmdb", "WAL: could not remove record tx_id={} after a failed commit ({})", transactionId,
                 errorName(removed.error()));
      }
    }
    return fail(Error::LmdbTxnCommitFailed);
  }
  if (recordStart) wal_->afterCommit();
  return {};
}

void LayoutAStore::abortTxn(Transaction& transaction) noexcept {
  if (!transaction.active()) return;
  MDB_txn* txn = releaseTransaction(transaction);
  // Only the pointer is reset. The buffer and count keep their old content until beginWriteTxn
  // next starts a capture.
  if (txn == capturedTxn_) capturedTxn_ = nullptr;
  mdb_txn_abort(txn);
}

// --- Capture primitives and reads -----------------------------------------------------

void LayoutAStore::record(std::uint8_t op, LayoutATable table, std::string_view key, const std::string_view* value) {
  // Entry form: op, table, key length as little-endian u32, key, and for a put the value length
  // and value. Putting "ab" = "xyz" takes 1 + 1 + 4 + 2 + 4 + 3 = 15 bytes; deleting "ab" takes 8.
  captureBuffer_.push_back(static_cast<char>(op));
  captureBuffer_.push_back(static_cast<char>(table));
  appendLittle(captureBuffer_, static_cast<std::uint32_t>(key.size()));
  captureBuffer_.append(key);
  if (value != nullptr) {
    appendLittle(captureBuffer_, static_cast<std::uint32_t>(value->size()));
    captureBuffer_.append(*value);
  }
  ++capturedCount_;
}

Result<int> LayoutAStore::capturedPutA(MDB_txn* txn, LayoutATable table, std::string_view key,
                                       std::string_view value) {
  MDB_val k = lmdbValue(key), v = lmdbValue(value);
  // Without a refusal set, refusedTable_ is empty and equals no table. A refused put never reaches
  // LMDB but takes the same failure path as a real full map.
  const bool refused = refusedTable_ == table && key.starts_with(refusedPrefix_);
  if (int rc = refused ? MDB_MAP_FULL : mdb_put(txn, dbi(table), &k, &v, 0); rc != 0) {
    logError("lmdb", "mdb_put failed: rc={} ({}) dbi={} key_len={} value_len={} flags=0", rc, mdb_strerror(rc),
             dbi(table), key.size(), value.size());
    // An LMDB code comes back as the value of a successful Result, so callers must test both the
    // Result and the int inside it.
    return rc;
  }
  // The entry is recorded only after LMDB took the put, so the log never holds a refused one. User
  // records stay out: their table number, 5, lies past the last logged table.
  if (txn != capturedTxn_ || table == LayoutATable::users) return 0;
  try {
    record(kPutEntry, table, key, &value);
  } catch (const std::bad_alloc&) {
    // The put already stands in the transaction at this point, so committing it would leave a
    // change the log does not hold; the caller has to abort.
    return fail(Error::OutOfMemory);
  }
  return 0;
}

Result<int> LayoutAStore::capturedDeleteA(MDB_txn* txn, LayoutATable table, std::string_view key) {
  MDB_val k = lmdbValue(key);
  int rc = mdb_del(txn, dbi(table), &k, nullptr);
  // Nothing was changed, so nothing is recorded, and an absent key is not logged as a failure.
  if (rc == MDB_NOTFOUND) return rc;
  if (rc != 0) {
    logError("lmdb", "mdb_del failed: rc={} ({}) dbi={} key_len={}", rc, mdb_strerror(rc), dbi(table), key.size());
    return rc;
  }
  if (txn != capturedTxn_ || table == LayoutATable::users) return 0;
  try {
    record(kDeleteEntry, table, key, nullptr);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return 0;
}

Result<int> LayoutAStore::capturedCursorDeleteA(MDB_txn* txn, LayoutATable table, MDB_cursor* cursor) {
  const bool recorded = txn == capturedTxn_ && table != LayoutATable::users;
  std::string key;
  if (recorded) {
    MDB_val k{}, v{};
    if (int rc = mdb_cursor_get(cursor, &k, &v, MDB_GET_CURRENT); rc != 0) return rc;
    // The key is copied before the delete because the view points into the page that the delete is
    // about to change.
    key.assign(lmdbBytes(k));
  }
  if (int rc = mdb_cursor_del(cursor, 0); rc != 0) return rc;
  if (!recorded) return 0;
  try {
    record(kDeleteEntry, table, key, nullptr);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return 0;
}

Result<std::optional<std::string_view>> LayoutAStore::get(MDB_txn* txn, LayoutATable table,
                                                          std::string_view key) const {
  MDB_val k = lmdbValue(key), v{};
  int rc = mdb_get(txn, dbi(table), &k, &v);
  if (rc == MDB_NOTFOUND) return std::nullopt;
  if (rc != 0) return fail(Error::LmdbGetFailed);
  // The view points into LMDB's own memory and holds only until the transaction writes or ends;
  // callers that need it longer must copy it.
  return lmdbBytes(v);
}

// --- Backend ------------------------------------------------------------------------

void LayoutAStore::readerCheck() noexcept {
  if (env_ == nullptr) return;
  int dead = 0;
  // Frees the reader slots of processes that have died, whose old snapshots would otherwise keep
  // pages from being reused.
  int rc = mdb_reader_check(env_, &dead);
  if (rc != 0) logWarning("", "mdb_reader_check failed: rc={} ({})", rc, mdb_strerror(rc));
}

Result<std::pmr::vector<IndexDef>> LayoutAStore::listIndexes(std::pmr::memory_resource* memory) {
  if (env_ == nullptr) return fail(Error::EnvClosed);
  TxnGuard guard;
  if (mdb_txn_begin(env_, nullptr, MDB_RDONLY, &guard.txn) != 0) {
    guard.txn = nullptr;
    return fail(Error::LmdbTxnBeginFailed);
  }
  LmdbCursor cursor;
  // Reads the table, not the in-memory registry, because the registry does not keep the element
  // type.
  if (cursor.open(guard.txn, dbi(LayoutATable::indexedProperties)) != 0) return fail(Error::LmdbCursorOpenFailed);
  std::pmr::vector<IndexDef> definitions(memory);
  MDB_val key{}, value{};
  int rc = cursor.step(key, value, MDB_FIRST);
  for (; rc == 0; rc = cursor.step(key, value)) {
    std::string_view k = lmdbBytes(key);
    if (k.size() < 4 || static_cast<std::uint8_t>(k[0]) == 0xFF) continue;
    // A key registered for both kinds gives two definitions. The strings are copies, so they
    // outlive the read transaction that the guard ends on return.
    definitions.push_back(IndexDef{std::pmr::string(k[0] == 1 ? "edge" : "vertex", memory),
                                   std::pmr::string(k.substr(3), memory)});
  }
  if (rc != MDB_NOTFOUND) return fail(Error::LmdbCursorFailed);
  return definitions;
}

Result<std::pmr::vector<std::pmr::string>> LayoutAStore::listLabels(std::pmr::memory_resource* memory) {
  return listVertexLabels(memory);
}

// The labels some vertex carries, in label id order: one seek per label,
// never a walk over a label's vertices. The built-in "vertex" (id 0) is
// never listed.
Result<std::pmr::vector<std::pmr::string>> LayoutAStore::listVertexLabels(std::pmr::memory_resource* memory) {
  if (env_ == nullptr) return fail(Error::EnvClosed);
  TxnGuard guard;
  if (mdb_txn_begin(env_, nullptr, MDB_RDONLY, &guard.txn) != 0) {
    guard.txn = nullptr;
    return fail(Error::LmdbTxnBeginFailed);
  }
  LmdbCursor cursor;
  if (cursor.open(guard.txn, dbi(LayoutATable::vertexLabels)) != 0) return fail(Error::LmdbCursorOpenFailed);
  std::pmr::vector<std::pmr::string> names(memory);
  std::uint32_t labelId = 1;
  while (true) {
    MDB_val key{}, value{};
    // Element id 0 gives the lowest key the label can have, so the seek lands on its first entry
    // or, if it has none, on whatever follows.
    auto first = labelIndexKeyA(labelId, 0);
    int rc = cursor.seek({first.data(), first.size()}, key, value);
    if (rc == MDB_NOTFOUND) break;
    if (rc != 0) return fail(Error::LmdbCursorFailed);
    std::string_view k = lmdbBytes(key);
    // Index keys start with a zero byte because ids fit in three bytes of the big-endian u32. The
    // names and counters in the same table start with letters or an underscore and sort after
    // them, so the first such key ends the walk.
    if (k.size() < kLabelIndexKeyBytesA || k[0] != '\0') break;
    // Takes the id actually found, which skips gaps. With labels 1 and 3 in use, the seek for 1
    // finds 1, the seek for 2 finds 3, and the seek for 4 runs past the index entries and ends the
    // loop.
    labelId = loadBig<std::uint32_t>(k.data());
    auto name = labelNameById(guard.txn, LayoutATable::vertexLabels, labelId, memory);
    if (!name) return fail(name.error());
    names.push_back(std::move(*name));
    // Stops at the largest id, so no key is built for an id beyond the allowed range.
    if (labelId >= kMaxLabelIdA) break;
    ++labelId;
  }
  return names;
}

}  // namespace ostrel
