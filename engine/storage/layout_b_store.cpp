// Layout B: the environment, transactions with their capture for the
// write-ahead log, dictionaries, counters, vertex creation, document ids,
// and the backend operations.
#include "engine/storage/layout_b_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/base/endian.h"
#include "engine/base/log.h"
#include "engine/base/names.h"
#include "engine/base/system.h"
#include "engine/storage/adjacency_build.h"
#include "engine/storage/layout_b_keys.h"
#include "engine/storage/lmdb_support.h"

namespace ostrel {
namespace {

constexpr std::string_view kFormatName = "layout_b_v3";
constexpr std::string_view kFormatVersion = "v3.0";
// The value stored under this key is the last id handed out, despite the name:
// getOrAddDictionaryId adds 1 to what it reads.
constexpr std::string_view kNextIdKey = "next_id";
constexpr std::string_view kWalAppliedKey = "_meta:wal_applied";
// LMDB must know the number of named databases before the environment opens. The 13 tables below
// fit; a table added past this limit would fail to open.
constexpr unsigned kMaxDatabases = 32;
constexpr unsigned kMaxReaders = 126;

// The position is the LayoutBTable value minus 1, so this order must follow the enumeration. These
// are also the names on disk: renaming one would make open() create an empty table beside the old
// one.
constexpr std::array<std::string_view, kLayoutBTableCount> kTableNames = {
    "b_ids",     "b_vl_dict", "b_el_dict", "b_vp_dict", "b_ep_dict", "b_v_tbl",   "b_e_tbl",
    "b_link_tbl", "b_vp_tbl", "b_ep_tbl",  "b_v_idx",   "b_e_idx",   "b_catalog",
};

// This byte and kDeleteEntry start the entries that record() writes to the log, so their values
// are part of the log's format.
constexpr std::uint8_t kPutEntry = 1;

// The tables whose keys a bulk load makes mostly in ascending order: new
// ids, the rows keyed by them, and the held adjacency rows.
constexpr bool appendsInOrder(LayoutBTable table) noexcept {
  return table == LayoutBTable::vertices || table == LayoutBTable::edges || table == LayoutBTable::links ||
         table == LayoutBTable::vertexProperties || table == LayoutBTable::edgeProperties;
}
constexpr std::uint8_t kDeleteEntry = 2;
// The capture buffer is handed to the log in parts of about this size.
constexpr std::size_t kCaptureStreamBytes = 1 << 20;

// An absolute path gets a single mkdir, so its parent must already exist; a relative or empty path
// goes through makeDirectories.
Result<void> createDatabaseDirectory(const std::string& path) {
  Result<void> made;
  if (!path.empty() && path.front() == '/') {
    if (::mkdir(path.c_str(), 0777) != 0) made = fail(errorFromErrno(errno));
  } else {
    made = makeDirectories(path, 0777);
  }
  // An existing directory is the normal case on a second open. Denied access is let through as
  // well, since the directory may already be there; mdb_env_open then decides whether it can be
  // used.
  if (!made && made.error() != Error::PathAlreadyExists && made.error() != Error::AccessDenied) return made;
  return {};
}

}  // namespace

std::string_view layoutBTableName(LayoutBTable table) noexcept {
  // Table numbers start at 1. Zero and numbers past the last table yield an empty name instead of
  // an index outside the array.
  auto index = static_cast<std::size_t>(table);
  return index >= 1 && index <= kLayoutBTableCount ? kTableNames[index - 1] : std::string_view{};
}

// Catalog keys with these prefixes are written to LMDB but kept out of the log by capturedPut and
// capturedDelete. The shortest prefix has five bytes, so "meta" alone is not reserved while
// "meta:" is.
bool isReservedKey(std::string_view key) noexcept {
  if (key.size() < 5) return false;
  return key.starts_with("user:") || key.starts_with("meta:") || key.starts_with("_meta:");
}

// --- Opening and closing -----------------------------------------------------

Result<std::unique_ptr<LayoutBStore>> LayoutBStore::open(const std::string& path, std::uint64_t mapSize,
                                                         bool noLock) {
  if (auto made = createDatabaseDirectory(path); !made) return fail(made.error());

  MDB_env* env = nullptr;
  if (mdb_env_create(&env) != 0) return fail(Error::LmdbEnvCreateFailed);
  // Closes the environment on an early return. It refers to the local pointer, so the exchange at
  // the end of open() disarms it. Until then the store's own env_ stays null, and the store's
  // destructor does not close the same environment twice.
  struct EnvGuard {
    MDB_env*& env;
    ~EnvGuard() {
      if (env != nullptr) mdb_env_close(env);
    }
  } guard{env};

  std::uint64_t actualMapSize = mapSize == 0 ? kDefaultLayoutBMapSize : mapSize;
  if (mdb_env_set_mapsize(env, actualMapSize) != 0) return fail(Error::LmdbEnvSetMapSizeFailed);
  if (mdb_env_set_maxdbs(env, kMaxDatabases) != 0) return fail(Error::LmdbEnvSetMaxdbsFailed);
  if (mdb_env_set_maxreaders(env, kMaxReaders) != 0) return fail(Error::LmdbEnvSetMaxReadersFailed);
  // MDB_NOTLS ties a reader slot to the transaction object instead of the thread, so one thread
  // can hold several read transactions. With MDB_NOLOCK LMDB does no locking of its own, and the
  // caller must keep writers and readers apart.
  unsigned flags = MDB_NOTLS | (noLock ? MDB_NOLOCK : 0u);
  if (mdb_env_open(env, path.c_str(), flags, 0664) != 0) return fail(Error::LmdbEnvOpenFailed);

  std::unique_ptr<LayoutBStore> store(new LayoutBStore());
  MDB_txn* txn = nullptr;
  if (mdb_txn_begin(env, nullptr, 0, &txn) != 0) return fail(Error::LmdbTxnBeginFailed);
  // The steps run in a lambda so that a failure in the middle leads to the one abort below, which
  // must come before the guard closes the environment.
  auto setUp = [&]() -> Result<void> {
    if (mdb_dbi_open(txn, nullptr, 0, &store->main_) != 0) return fail(Error::LmdbDbiOpenFailed);
    // The format marks are rewritten on every open; a failure to write them
    // leaves the older ones, which name the same format.
    MDB_val key = lmdbValue("_meta:storage_format"), value = lmdbValue(kFormatName);
    (void)mdb_put(txn, store->main_, &key, &value, 0);
    // The handles are opened once, in a write transaction, because LMDB keeps a new handle private
    // to its transaction until that commits. After the commit, later transactions can use them
    // without opening them again.
    for (std::size_t i = 0; i < kLayoutBTableCount; ++i) {
      std::string name(kTableNames[i]);
      if (mdb_dbi_open(txn, name.c_str(), MDB_CREATE, &store->tables_[i]) != 0) return fail(Error::LmdbDbiOpenFailed);
    }
    MDB_dbi catalog = store->dbi(LayoutBTable::catalog);
    key = lmdbValue("meta:storage_format");
    value = lmdbValue(kFormatName);
    (void)mdb_put(txn, catalog, &key, &value, 0);
    key = lmdbValue("meta:storage_version");
    value = lmdbValue(kFormatVersion);
    (void)mdb_put(txn, catalog, &key, &value, 0);
    return {};
  };
  if (auto done = setUp(); !done) {
    mdb_txn_abort(txn);
    return fail(done.error());
  }
  // No abort follows a failed commit: mdb_txn_commit frees the transaction either way.
  if (mdb_txn_commit(txn) != 0) return fail(Error::LmdbTxnCommitFailed);

  store->path_ = path;
  store->mapSize_ = actualMapSize;
  // From here the store owns the environment and closes it in closeEnv().
  store->env_ = std::exchange(env, nullptr);
  return store;
}

Result<std::unique_ptr<StorageBackend>> openLayoutB(const std::string& path, std::uint64_t mapSize, bool noLock,
                                                    std::optional<std::uint32_t>) {
  auto store = LayoutBStore::open(path, mapSize, noLock);
  if (!store) return fail(store.error());
  return std::unique_ptr<StorageBackend>(std::move(*store));
}

LayoutBStore::~LayoutBStore() { closeEnv(); }

// Safe to call again, since the first call leaves env_ null. The held writes include cursors on
// the tables, so they are dropped while the environment is still open. Rows and counters not yet
// written are discarded, not stored.
void LayoutBStore::closeEnv() noexcept {
  if (env_ == nullptr) return;
  captureBuffer_ = std::string();
  capturedTxn_ = nullptr;
  forgetHeldWrites();
  heldRows_.release();
  heldVertices_.clear(false);
  heldCommittedId_ = 0;
  forgetDictionaryCache();
  mdb_env_close(std::exchange(env_, nullptr));
}

StoreCapabilities LayoutBStore::capabilities() const noexcept {
  return StoreCapabilities{true, true, true, true, true, false};
}

// --- Transactions --------------------------------------------------------------

Result<Transaction> LayoutBStore::beginWriteTxn() {
  if (env_ == nullptr) return fail(Error::EnvClosed);
  // After a failed adjacency build the edges lack their rows, so transactions are refused until a
  // build succeeds.
  if (adjacencyBuildFailed_) return fail(Error::AdjacencyDeferred);
  MDB_txn* txn = nullptr;
  if (mdb_txn_begin(env_, nullptr, 0, &txn) != 0) return fail(Error::LmdbTxnBeginFailed);
  // Reset only after mdb_txn_begin has returned: LMDB admits one writer at a time, and clearing
  // earlier could wipe the capture of a writer still at work. That single writer is also why one
  // buffer and one captured handle are enough.
  if (wal_ != nullptr) {
    wal_->discardRecordParts();
    capturedTxn_ = txn;
    captureBuffer_.clear();
    capturedCount_ = 0;
    captureFailed_ = false;
  }
  return wrapTransaction(txn, false);
}

Result<Transaction> LayoutBStore::beginReadTxn() {
  if (env_ == nullptr) return fail(Error::EnvClosed);
  if (adjacencyBuildFailed_) return fail(Error::AdjacencyDeferred);
  MDB_txn* txn = nullptr;
  if (mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn) != 0) return fail(Error::LmdbTxnBeginFailed);
  return wrapTransaction(txn, true);
}

// Held rows and counters are written first, then the log record is appended, and LMDB commits
// last. The transaction is used up on success and on failure alike, except when it was not active
// to begin with.
Result<void> LayoutBStore::commitTxn(Transaction& transaction) {
  if (!transaction.active()) return fail(Error::InvalidArgument);
  // A deferring load holds no rows: they are built after its last commit.
  if (auto written = adjacencyDeferred_ ? Result<void>{} : writeHeldAdjacencyRows(transaction); !written) {
    abortTxn(transaction);
    return written;
  }
  // This must come before the handle is released and the held state forgotten: capturedPut
  // compares the handle with capturedTxn_ to decide whether the counters also go into the log.
  if (auto written = writeHeldCounters(transaction); !written) {
    abortTxn(transaction);
    return written;
  }
  std::optional<std::uint64_t> committedBulk;
  // The id has to be read while the handle is still alive. Forgetting the held writes here also
  // lets go of the table cursors before the commit ends the transaction they belong to.
  if (!transaction.readOnly() && transaction.handle() == heldTxn_) {
    committedBulk = mdb_txn_id(transaction.handle());
    forgetHeldWrites();
  }
  // The vertices a bulk load knows outlive its commit only when it succeeds.
  heldCommittedId_ = 0;
  MDB_txn* txn = releaseTransaction(transaction);
  MDB_txn* captured = std::exchange(capturedTxn_, nullptr);

  // The plain commit covers read transactions, stores without a log, and writers that recorded
  // nothing. A transaction that changed only reserved catalog keys has a count of 0 and leaves no
  // log record.
  if (captured != txn || capturedCount_ == 0 || wal_ == nullptr) {
    if (mdb_txn_commit(txn) != 0) {
      // The cache may hold ids this transaction assigned. With the commit lost, another name could
      // be given the same id, so the cache is emptied on the failure paths.
      forgetDictionaryCache();
      return fail(Error::LmdbTxnCommitFailed);
    }
    if (committedBulk) heldCommittedId_ = *committedBulk;
    return {};
  }

  if (captureFailed_) {
    // Entries handed to the log were lost with a failed write: the record
    // would not hold what the transaction did.
    wal_->discardRecordParts();
    mdb_txn_abort(txn);
    forgetDictionaryCache();
    return fail(Error::WriteFailed);
  }
  MDB_dbi catalog = dbi(LayoutBTable::catalog);
  MDB_val key = lmdbValue(kWalAppliedKey), value{};
  std::uint64_t previous = 0;
  if (mdb_get(txn, catalog, &key, &value) == 0 && value.mv_size == 8) previous = loadLittle<std::uint64_t>(value.mv_data);
  // Takes the larger of the two sources so that ids keep rising even if one lags behind. With 7
  // stored and a log that would give 5, the id is max(8, 5) = 8 and the log continues at 9; with 7
  // stored and a log at 12, it is 12.
  std::uint64_t transactionId = std::max(previous + 1, wal_->nextTransactionId());
  wal_->setNextTransactionId(transactionId + 1);

  char applied[8];
  storeLittle(applied, transactionId);
  value = lmdbValue({applied, sizeof applied});
  // The mark goes into the same LMDB transaction as the data, so both become durable together or
  // not at all. walApplied() reads it back.
  if (mdb_put(txn, catalog, &key, &value, 0) != 0) {
    wal_->discardRecordParts();
    mdb_txn_abort(txn);
    forgetDictionaryCache();
    return fail(Error::LmdbPutFailed);
  }
  // The record is written before LMDB commits, so a committed change is not missing from the log.
  // The count covers the parts already streamed, while the buffer holds only the entries since the
  // last part.
  auto start = wal_->appendRecord(transactionId, capturedCount_, captureBuffer_);
  if (!start) {
    mdb_txn_abort(txn);
    forgetDictionaryCache();
    return fail(start.error());
  }
  // The log already holds a record for changes that LMDB just refused, so it is taken out again;
  // otherwise a replay would bring back a failed transaction.
  if (mdb_txn_commit(txn) != 0) {
    (void)wal_->removeRecord(*start);
    forgetDictionaryCache();
    return fail(Error::LmdbTxnCommitFailed);
  }
  wal_->afterCommit();
  if (committedBulk) heldCommittedId_ = *committedBulk;
  return {};
}

void LayoutBStore::abortTxn(Transaction& transaction) noexcept {
  if (!transaction.active()) return;
  // Names added by this writer vanish with the abort, so their cached ids must go too. A read
  // transaction leaves the cache alone because it belongs to the writer, which may be running on
  // another thread.
  if (!transaction.readOnly()) forgetDictionaryCache();
  MDB_txn* txn = releaseTransaction(transaction);
  if (txn == capturedTxn_) {
    capturedTxn_ = nullptr;
    if (wal_ != nullptr) wal_->discardRecordParts();
  }
  // Vertices remembered during the load may have been created by it and are gone after the abort,
  // so they are forgotten along with the rows, counters and cursors. This happens before
  // mdb_txn_abort ends the transaction the cursors belong to.
  if (!transaction.readOnly() && txn == heldTxn_) {
    forgetHeldWrites();
    heldVertices_.clear();
    heldCommittedId_ = 0;
  }
  mdb_txn_abort(txn);
}

// Marks the transaction as a bulk load, whose counters, adjacency rows and known vertices are kept
// in memory. Known vertices carry over only between adjacent transactions: after a load committed
// as 20, transaction 21 keeps them, while 22 means another writer came between and clears them. A
// second call for the same transaction changes nothing, so rows already held survive.
void LayoutBStore::holdBulkWrites(Transaction& txn) noexcept {
  if (!txn.active() || txn.readOnly() || txn.handle() == heldTxn_) return;
  forgetHeldWrites();
  heldTxn_ = txn.handle();
  // Another writer in between may have dropped vertices.
  if (heldCommittedId_ == 0 || mdb_txn_id(heldTxn_) != heldCommittedId_ + 1) heldVertices_.clear();
}

// Returns true if the adjacency rows may be left out for now, and false if the store already has
// edges or links, in which case the load must keep the rows as it goes. Asking again while
// deferring returns true without a new transaction.
Result<bool> LayoutBStore::deferAdjacency() {
  if (env_ == nullptr) return fail(Error::EnvClosed);
  if (adjacencyDeferred_) return true;
  MDB_txn* txn = nullptr;
  // Begun directly instead of through beginWriteTxn, so the capture is not set up and the mark
  // does not enter the log.
  if (mdb_txn_begin(env_, nullptr, 0, &txn) != 0) return fail(Error::LmdbTxnBeginFailed);
  MDB_stat links{}, edges{};
  if (mdb_stat(txn, dbi(LayoutBTable::links), &links) != 0 || mdb_stat(txn, dbi(LayoutBTable::edges), &edges) != 0) {
    mdb_txn_abort(txn);
    return fail(Error::LmdbStatFailed);
  }
  if (links.ms_entries != 0 || edges.ms_entries != 0) {
    mdb_txn_abort(txn);
    return false;
  }
  // Committed before any deferred edge: a log replay of the load's
  // transactions finds it already in place.
  MDB_val key = lmdbValue(kAdjacencyDeferredKey), value = lmdbValue("1");
  if (mdb_put(txn, dbi(LayoutBTable::catalog), &key, &value, 0) != 0) {
    mdb_txn_abort(txn);
    return fail(Error::LmdbPutFailed);
  }
  if (mdb_txn_commit(txn) != 0) return fail(Error::LmdbTxnCommitFailed);
  // Set only once the mark is committed, so that a crash during the load still leaves the mark for
  // the next open to find.
  adjacencyDeferred_ = true;
  return true;
}

// Builds the rows that a deferring load left out. It serves the end of a load in this process, a
// retry after a failed build, and a load that a crash cut off, which is known only by its mark in
// the catalog. Without any of these it returns success and does nothing.
Result<void> LayoutBStore::completeDeferredAdjacency() {
  if (env_ == nullptr) return fail(Error::EnvClosed);
  // A logged transaction that the next open applies again would bring
  // back edges without rows once the mark is gone: the build waits for
  // that open.
  if (wal_ != nullptr && wal_->writesSuspended()) {
    adjacencyBuildFailed_ = true;
    logError("lmdb_b", "the deferred adjacency of '{}' waits for the next open: the write-ahead log refuses writes",
             path_);
    return fail(Error::WalWritesSuspended);
  }
  if (!adjacencyDeferred_ && !adjacencyBuildFailed_) {
    // Only a load cut off by a crash leaves the mark behind.
    auto marked = deferredAdjacencyPending();
    if (!marked) return fail(marked.error());
    if (!*marked) return {};
    logWarning("lmdb_b", "building the adjacency of a bulk load that was cut off in '{}'", path_);
  }
  auto built = buildAdjacency(*this, adjacencySortRows);
  if (!built) {
    // The edges stay without their rows: no transaction is handed out
    // until the open of the database builds them.
    adjacencyBuildFailed_ = true;
    logError("lmdb_b", "building the deferred adjacency of '{}' failed: {}; the database is refused until it is "
                       "opened again", path_, errorLogText(built.error()));
    return fail(built.error());
  }
  // Cleared only after the build succeeded; from here beginReadTxn and beginWriteTxn hand out
  // transactions again.
  adjacencyDeferred_ = false;
  adjacencyBuildFailed_ = false;
  return {};
}

Result<bool> LayoutBStore::deferredAdjacencyPending() {
  // The flags are checked before the catalog because beginReadTxn refuses to start after a failed
  // build, and the question would end in an error instead of an answer.
  if (adjacencyDeferred_ || adjacencyBuildFailed_) return true;
  auto txn = beginReadTxn();
  if (!txn) return fail(txn.error());
  auto mark = read(*txn, LayoutBTable::catalog, kAdjacencyDeferredKey);
  if (!mark) return fail(mark.error());
  return mark->has_value();
}

// Only positive answers are remembered. A missing vertex is looked up again next time, since the
// load may add it in between; capturedDelete takes a deleted vertex out of the set.
Result<bool> LayoutBStore::endpointExists(Transaction& txn, VertexId vertex) {
  const bool held = !txn.readOnly() && txn.handle() == heldTxn_;
  if (held && heldVertices_.contains(vertex)) return true;
  auto exists = vertexExists(txn, vertex);
  if (!exists || !*exists || !held) return exists;
  try {
    heldVertices_.insert(vertex);
  } catch (const std::bad_alloc&) {
    // Not remembered: looked up again next time.
  }
  return true;
}

// Drops the held state without writing it, so a commit must have stored the rows and counters
// first. The known vertices are left alone because they may serve the next transaction of the same
// load.
void LayoutBStore::forgetHeldWrites() noexcept {
  heldTxn_ = nullptr;
  heldRows_.clear();
  heldCounters_ = {};
  for (auto& keys : indexedKeys_) keys.clear();
  tableEnds_ = {};
}

Result<void> LayoutBStore::writeHeldCounters(Transaction& txn) {
  if (txn.readOnly() || txn.handle() != heldTxn_) return {};
  // The order must match the slots in nextCounter: 0 for vertices, 1 for edges.
  constexpr std::string_view kNames[] = {"v_counter", "e_counter"};
  for (std::size_t i = 0; i < heldCounters_.size(); ++i) {
    // Zero means the load never drew from this counter. Writing it would set the stored counter
    // back and give out old ids again.
    if (heldCounters_[i] == 0) continue;
    char bytes[8];
    storeBig(bytes, heldCounters_[i]);
    if (auto put = capturedPut(txn, LayoutBTable::ids, kNames[i], {bytes, 8}); !put) return put;
    // Back to zero, so that a later nextCounter in this transaction reads the value just stored,
    // and a second call here writes nothing.
    heldCounters_[i] = 0;
  }
  return {};
}

// Remembers the last key of the table so that ascending keys can be appended without a search.
// With a last key of 10, key 11 is appended and becomes the last, while key 7 takes the ordinary
// put. After a delete the remembered key may lie above the real last one, which costs an ordinary
// put but breaks no order.
int LayoutBStore::heldPut(MDB_txn* txn, LayoutBTable table, MDB_val& key, MDB_val& value) {
  TableEnd& end = tableEnds_[static_cast<std::size_t>(table) - 1];
  if (!end.known) {
    if (int rc = end.cursor.open(txn, dbi(table)); rc != 0) return rc;
    MDB_val last{}, ignored{};
    int rc = end.cursor.step(last, ignored, MDB_LAST);
    if (rc != 0 && rc != MDB_NOTFOUND) return rc;
    // A last key too long for the buffer cannot be remembered. The write goes the ordinary way and
    // the end stays unknown, so the next put looks again.
    if (rc == 0 && last.mv_size > end.key.size()) return mdb_put(txn, dbi(table), &key, &value, 0);
    // An empty table gives size 0. A non-empty key sorts after the empty one, so the first row is
    // already appended.
    end.size = rc == 0 ? static_cast<std::uint8_t>(last.mv_size) : 0;
    if (end.size > 0) std::memcpy(end.key.data(), last.mv_data, end.size);
    end.known = true;
  }
  // One cursor per table: LMDB places a key that falls inside the cursor's
  // page without descending the tree again. LMDB's order: bytes, then length.
  const std::string_view wanted = lmdbBytes(key);
  const std::string_view last(end.key.data(), end.size);
  if (wanted.size() > end.key.size() || wanted <= last) return mdb_cursor_put(end.cursor.get(), &key, &value, 0);
  // MDB_APPEND skips the search for the place and is refused by LMDB if the key is not above the
  // last one, hence the comparison before it. The remembered key changes only after the append has
  // succeeded.
  if (int rc = mdb_cursor_put(end.cursor.get(), &key, &value, MDB_APPEND); rc != 0) return rc;
  std::memcpy(end.key.data(), wanted.data(), wanted.size());
  end.size = static_cast<std::uint8_t>(wanted.size());
  return 0;
}

Result<void> LayoutBStore::writeHeldAdjacencyRows(Transaction& txn) {
  // Read transactions (other threads) never touch the writer's rows.
  if (txn.readOnly() || txn.handle() != heldTxn_) return {};
  // Nothing to write that would make the deferred adjacency whole.
  if (adjacencyDeferred_) return fail(Error::AdjacencyDeferred);
  if (heldRows_.empty()) return {};
  // The rows go through capturedPut, so they reach the log like other writes. Besides the commit,
  // read() and capturedDelete call this before they touch the links table, because LMDB does not
  // yet know the held rows.
  return heldRows_.drain([&](std::string_view key, std::string_view value) {
    return capturedPut(txn, LayoutBTable::links, key, value);
  });
}

// --- Capture primitives --------------------------------------------------------

Result<void> LayoutBStore::record(std::uint8_t op, LayoutBTable table, std::string_view key,
                                  const std::string_view* value) {
  // Hot path: once per write of a logged transaction (every row of a bulk
  // load). The entry is laid out in place, the buffer grown once.
  const std::size_t start = captureBuffer_.size();
  // Operation and table take one byte each, then comes the key length in four bytes, the key, and
  // for a put the value length and the value. A put with an 8-byte key and an empty value takes 2
  // + 4 + 8 + 4 = 18 bytes; a delete of the same key takes 14, with no value length at all.
  const std::size_t size = 2 + 4 + key.size() + (value != nullptr ? 4 + value->size() : 0);
  try {
    // Grows the buffer without zeroing the new bytes first, so the lambda must fill all of them:
    // it writes exactly the size computed above.
    captureBuffer_.resize_and_overwrite(start + size, [&](char* data, std::size_t) {
      char* at = data + start;
      at[0] = static_cast<char>(op);
      at[1] = static_cast<char>(table);
      storeLittle(at + 2, static_cast<std::uint32_t>(key.size()));
      at += 6;
      if (!key.empty()) std::memcpy(at, key.data(), key.size());
      at += key.size();
      if (value != nullptr) {
        storeLittle(at, static_cast<std::uint32_t>(value->size()));
        if (!value->empty()) std::memcpy(at + 4, value->data(), value->size());
      }
      return start + size;
    });
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  // Counts the entries of the whole transaction and is not reset when a part is streamed, since
  // commitTxn passes the total to the log.
  ++capturedCount_;
  // A large transaction streams its entries into the log as it goes: the
  // buffer stays small (and warm) however much the transaction writes.
  if (captureBuffer_.size() < kCaptureStreamBytes || wal_ == nullptr) return {};
  if (auto streamed = wal_->appendRecordPart(captureBuffer_); !streamed) {
    // Remembered beyond this call: even if the caller carries on after the error, commitTxn sees
    // the flag and refuses to commit.
    captureFailed_ = true;
    return streamed;
  }
  captureBuffer_.clear();
  return {};
}

// LMDB gets the write first and the log entry follows, so a refused put is not recorded. Key and
// value are read again for the entry, so they must not be views into LMDB's pages, which the put
// may change.
Result<void> LayoutBStore::capturedPut(Transaction& txn, LayoutBTable table, std::string_view key,
                                       std::string_view value) {
  MDB_val k = lmdbValue(key), v = lmdbValue(value);
  if (txn.handle() == heldTxn_ && appendsInOrder(table)) {
    if (heldPut(txn.handle(), table, k, v) != 0) return fail(Error::LmdbPutFailed);
  } else if (mdb_put(txn.handle(), dbi(table), &k, &v, 0) != 0) {
    return fail(Error::LmdbPutFailed);
  }
  // Index definitions live in the catalog, so a change there may make the remembered indexed keys
  // stale.
  if (table == LayoutBTable::catalog && txn.handle() == heldTxn_) {
    for (auto& keys : indexedKeys_) keys.clear();
  }
  if (txn.handle() != capturedTxn_) return {};
  if (table == LayoutBTable::catalog && isReservedKey(key)) return {};
  return record(kPutEntry, table, key, &value);
}

Result<bool> LayoutBStore::capturedDelete(Transaction& txn, LayoutBTable table, std::string_view key) {
  // A held row for this key must reach LMDB before the delete. Otherwise the delete would miss it
  // and the commit would write it afterwards.
  if (table == LayoutBTable::links) {
    if (auto written = writeHeldAdjacencyRows(txn); !written) return fail(written.error());
  }
  MDB_val k = lmdbValue(key);
  int rc = mdb_del(txn.handle(), dbi(table), &k, nullptr);
  // Deleting an absent key is no error: the caller gets false and nothing is recorded.
  if (rc == MDB_NOTFOUND) return false;
  if (rc != 0) return fail(Error::LmdbDelFailed);
  if (table == LayoutBTable::catalog && txn.handle() == heldTxn_) {
    for (auto& keys : indexedKeys_) keys.clear();
  }
  if (table == LayoutBTable::vertices && key.size() == 8) heldVertices_.erase(loadBig<std::uint64_t>(key.data()));
  if (txn.handle() != capturedTxn_) return true;
  if (table == LayoutBTable::catalog && isReservedKey(key)) return true;
  if (auto recorded = record(kDeleteEntry, table, key, nullptr); !recorded) return fail(recorded.error());
  return true;
}

// --- Reads, dictionaries and counters -------------------------------------------

Result<std::optional<std::string_view>> LayoutBStore::read(Transaction& txn, LayoutBTable table,
                                                           std::string_view key) {
  // A writer must see its own links, and rows still held in memory are not in LMDB yet. This means
  // that a read of the links table can write, and can fail for that reason.
  if (table == LayoutBTable::links && !txn.readOnly()) {
    if (auto written = writeHeldAdjacencyRows(txn); !written) return fail(written.error());
  }
  // LMDB holds no empty key and refuses to look one up: an empty name (a
  // label or property key asked for in a read) is simply absent.
  if (key.empty()) return std::nullopt;
  MDB_val k = lmdbValue(key), v{};
  int rc = mdb_get(txn.handle(), dbi(table), &k, &v);
  if (rc == MDB_NOTFOUND) return std::nullopt;
  if (rc != 0) return fail(Error::LmdbGetFailed);
  // The view points into LMDB's memory. It holds until the transaction ends or, in a write
  // transaction, until the next write, so a caller that needs it longer must copy it.
  return lmdbBytes(v);
}

Result<std::optional<std::uint16_t>> LayoutBStore::findDictionaryId(Transaction& txn, LayoutBTable dictionary,
                                                                    std::string_view name) {
  auto found = read(txn, dictionary, name);
  if (!found) return fail(found.error());
  if (!*found || (*found)->size() < 2) return std::nullopt;
  return loadBig<std::uint16_t>((*found)->data());
}

// The last-name pointers point at entries of these maps, so both must be emptied together. For the
// same reason the cache must be a container whose entries stay in place when others are added.
void LayoutBStore::forgetDictionaryCache() noexcept {
  for (auto& names : dictionaryCache_) names.clear();
  lastDictionaryName_ = {};
}

// Looks for the name in three places, cheapest first: the last name used for this dictionary, the
// cache, and the table. Only then does it assign a new id, with three puts: the id counter, name
// to id, and id to name.
Result<std::uint16_t> LayoutBStore::getOrAddDictionaryId(Transaction& txn, LayoutBTable dictionary,
                                                         std::string_view name) {
  // No element carries an empty name; the writes check before they come
  // here, and this holds whoever calls.
  if (name.empty()) {
    const bool labels = dictionary == LayoutBTable::vertexLabels || dictionary == LayoutBTable::edgeLabels;
    return fail(labels ? Error::EmptyLabel : Error::EmptyPropertyKey);
  }
  // The four dictionaries are tables 2..5.
  const auto slot = static_cast<std::size_t>(dictionary) - static_cast<std::size_t>(LayoutBTable::vertexLabels);
  // Read transactions go past the cache: they may run on other threads, and the cache can hold ids
  // that are not committed yet.
  auto* cache = !txn.readOnly() && slot < dictionaryCache_.size() ? &dictionaryCache_[slot] : nullptr;
  if (cache != nullptr) {
    if (const auto* last = lastDictionaryName_[slot]; last != nullptr && last->first == name) return last->second;
    if (auto found = cache->find(name); found != cache->end()) {
      lastDictionaryName_[slot] = &*found;
      return found->second;
    }
  }
  auto remember = [&](std::uint16_t id) {
    if (cache == nullptr) return;
    try {
      lastDictionaryName_[slot] = &*cache->emplace(std::string(name), id).first;
    } catch (const std::bad_alloc&) {
      // A name left out of the cache is looked up again next time.
    }
  };
  auto existing = findDictionaryId(txn, dictionary, name);
  if (!existing) return fail(existing.error());
  if (*existing) {
    remember(**existing);
    return **existing;
  }

  auto last = read(txn, dictionary, kNextIdKey);
  if (!last) return fail(last.error());
  // If the stored value is 4, the new id is 5; an empty dictionary starts at 1. The sum is made in
  // 32 bits, so 65535 gives 65536 and not a wrapped 0 that would pass the limit check.
  std::uint32_t id = (*last && (*last)->size() >= 2) ? loadBig<std::uint16_t>((*last)->data()) + 1u : 1u;
  if (id > kMaxLayoutBNameId) return fail(Error::LabelLimitReached);

  char idBytes[2];
  storeBig(idBytes, static_cast<std::uint16_t>(id));
  std::string_view idView(idBytes, 2);
  // The key from id to name is a zero byte and the id in big-endian order: id 5 becomes 00 00 05,
  // id 258 becomes 00 01 02. The zero byte puts these keys ahead of ordinary names, and
  // listVertexLabels scans them by it.
  char reverse[3] = {0, idBytes[0], idBytes[1]};
  if (auto put = capturedPut(txn, dictionary, kNextIdKey, idView); !put) return fail(put.error());
  if (auto put = capturedPut(txn, dictionary, name, idView); !put) return fail(put.error());
  if (auto put = capturedPut(txn, dictionary, {reverse, 3}, name); !put) return fail(put.error());
  // Remembered only after all three puts, so a failed write leaves no id in the cache that the
  // table lacks.
  remember(static_cast<std::uint16_t>(id));
  return static_cast<std::uint16_t>(id);
}

Result<bool> LayoutBStore::dictionaryName(Transaction& txn, LayoutBTable dictionary, std::uint16_t id,
                                          std::string& out) {
  char reverse[3] = {0};
  storeBig(reverse + 1, id);
  auto found = read(txn, dictionary, {reverse, 3});
  if (!found) return fail(found.error());
  // An unknown id gives false and leaves the output string as it was. A found name is copied, so
  // it outlives the transaction.
  if (!*found) return false;
  out.assign(**found);
  return true;
}

Result<std::uint64_t> LayoutBStore::nextCounter(Transaction& txn, std::string_view counterName) {
  // A bulk load keeps the counters in memory and stores them at its commit.
  std::uint64_t* held = nullptr;
  if (!txn.readOnly() && txn.handle() == heldTxn_) {
    if (counterName == "v_counter") held = &heldCounters_[0];
    if (counterName == "e_counter") held = &heldCounters_[1];
  }
  // Zero marks a counter not yet read in this transaction. With 41 stored, the first call of a
  // load reads it and returns 42, the second returns 43 from memory, and the commit stores 43.
  if (held != nullptr && *held != 0) return ++*held;
  auto last = read(txn, LayoutBTable::ids, counterName);
  if (!last) return fail(last.error());
  std::uint64_t next = (*last && (*last)->size() >= 8) ? loadBig<std::uint64_t>((*last)->data()) + 1 : 1;
  if (held != nullptr) return *held = next;
  // Outside a bulk load the new value is stored at once, so the next call in this transaction
  // reads it back.
  char bytes[8];
  storeBig(bytes, next);
  if (auto put = capturedPut(txn, LayoutBTable::ids, counterName, {bytes, 8}); !put) return fail(put.error());
  return next;
}

// --- Vertex creation and document ids -------------------------------------------

Result<VertexId> LayoutBStore::addVertex(Transaction& txn, std::string_view label) {
  if (auto checked = checkLabel(label); !checked) return fail(checked.error());
  auto labelId = getOrAddDictionaryId(txn, LayoutBTable::vertexLabels, label);
  if (!labelId) return fail(labelId.error());
  auto counter = nextCounter(txn, "v_counter");
  if (!counter) return fail(counter.error());
  // Both parts are checked before makeElementId joins them into one id. Zero is refused for both,
  // as numbering starts at 1.
  if (*labelId == 0) return fail(Error::LabelIdZero);
  if (*labelId > kMaxLayoutBNameId) return fail(Error::LabelIdOverflow);
  if (*counter == 0) return fail(Error::CounterZero);
  if (*counter > kMaxLayoutBCounter) return fail(Error::CounterOverflow);
  VertexId id = makeElementId(*labelId, *counter);
  // The row has no value: its presence under the id is what tells that the vertex exists, and
  // resolveDocumentId relies on that.
  if (auto put = capturedPut(txn, LayoutBTable::vertices, IdKey(id).view(), {}); !put) return fail(put.error());
  // Edges of the same load often point to vertices just created; remembering them here spares
  // endpointExists the lookup.
  if (!txn.readOnly() && txn.handle() == heldTxn_) {
    try {
      heldVertices_.insert(id);
    } catch (const std::bad_alloc&) {
      // Not remembered: an edge to it looks it up.
    }
  }
  return id;
}

Result<void> LayoutBStore::addVertexWithId(Transaction&, std::string_view, VertexId) {
  return fail(Error::UserSuppliedIdsUnsupported);
}

Result<std::uint64_t> LayoutBStore::nextVertexId(Transaction&) { return fail(Error::UserSuppliedIdsUnsupported); }

// Layout B chooses every id itself, so there is no counter for a caller to raise.
Result<void> LayoutBStore::advanceNextVertexId(Transaction&, std::uint64_t) { return {}; }

// Rebuilds the id that addVertex made from the same label and counter, then checks that the vertex
// is still there. The label is only looked up, never added, so this also works in a read
// transaction.
Result<VertexId> LayoutBStore::resolveDocumentId(Transaction& txn, std::string_view label, std::uint64_t counter) {
  if (counter == 0 || counter > kMaxLayoutBCounter) return fail(Error::InvalidDocumentCounter);
  auto labelId = findDictionaryId(txn, LayoutBTable::vertexLabels, label);
  if (!labelId) return fail(labelId.error());
  // A label never assigned and a vertex that is missing under a known label give different errors,
  // so the caller can tell which half was wrong.
  if (!*labelId) return fail(Error::UnknownDocumentLabel);
  if (**labelId == 0) return fail(Error::LabelIdZero);
  if (**labelId > kMaxLayoutBNameId) return fail(Error::LabelIdOverflow);
  VertexId id = makeElementId(**labelId, counter);
  auto found = read(txn, LayoutBTable::vertices, IdKey(id).view());
  if (!found) return fail(found.error());
  if (!*found) return fail(Error::DocumentVertexNotFound);
  return id;
}

// --- Environment ----------------------------------------------------------------

Result<void> LayoutBStore::setMapSize(std::uint64_t bytes) {
  if (env_ == nullptr) return fail(Error::EnvClosed);
  // LMDB allows a new size on an open environment only while this process has no active
  // transaction in it; the caller must see to that. The stored size changes only after LMDB has
  // accepted the new one.
  if (mdb_env_set_mapsize(env_, bytes) != 0) return fail(Error::LmdbEnvSetMapSizeFailed);
  mapSize_ = bytes;
  return {};
}

Result<void> LayoutBStore::copyEnv(std::string_view destination) {
  if (env_ == nullptr) return fail(Error::EnvClosed);
  std::string target(destination);
  // Compacting leaves free pages out of the copy, so it can be smaller than the source. LMDB
  // expects the target to be an existing, empty directory.
  if (mdb_env_copy2(env_, target.c_str(), MDB_CP_COMPACT) != 0) return fail(Error::LmdbCopyFailed);
  return {};
}

// The environment of layout B never needs reopening.
Result<void> LayoutBStore::reloadEnv() { return {}; }

// LMDB keeps the id of the last committed write transaction in its meta
// page.
Result<std::uint64_t> LayoutBStore::lastWriteId() {
  if (env_ == nullptr) return fail(Error::InvalidArgument);
  MDB_envinfo info{};
  if (mdb_env_info(env_, &info) != 0) return fail(Error::OperationUnsupported);
  return static_cast<std::uint64_t>(info.me_last_txnid);
}

// The counterpart of the mark that commitTxn writes with each logged transaction. A missing mark,
// or one that is not 8 bytes long, counts as 0, meaning that nothing from the log has been
// applied.
Result<std::uint64_t> LayoutBStore::walApplied() {
  auto txn = beginReadTxn();
  if (!txn) return fail(txn.error());
  auto found = read(*txn, LayoutBTable::catalog, kWalAppliedKey);
  if (!found) return fail(found.error());
  if (!*found || (*found)->size() != 8) return 0;
  return loadLittle<std::uint64_t>((*found)->data());
}


// --- Backend -------------------------------------------------------------------

void LayoutBStore::readerCheck() noexcept {
  if (env_ == nullptr) return;
  int dead = 0;
  // Frees reader slots left by processes that died. Such a slot would keep LMDB from reusing the
  // pages its old snapshot could still see, and the file would grow. A failure is only logged,
  // since no data depends on it.
  int rc = mdb_reader_check(env_, &dead);
  if (rc != 0) logWarning("", "mdb_reader_check failed: rc={} ({})", rc, mdb_strerror(rc));
}

Result<std::pmr::vector<std::pmr::string>> LayoutBStore::listLabels(std::pmr::memory_resource* memory) {
  return listVertexLabels(memory);
}

// Every name the vertex-label dictionary ever assigned, in id order.
Result<std::pmr::vector<std::pmr::string>> LayoutBStore::listVertexLabels(std::pmr::memory_resource* memory) {
  auto txn = beginReadTxn();
  if (!txn) return fail(txn.error());
  LmdbCursor cursor;
  if (cursor.open(txn->handle(), dbi(LayoutBTable::vertexLabels)) != 0) return fail(Error::LmdbCursorOpenFailed);
  std::pmr::vector<std::pmr::string> names(memory);
  MDB_val key{}, value{};
  // Starts at the first key not below a single zero byte, which is the first id-to-name row. The
  // length is given explicitly because a C string would end at that zero and yield an empty key.
  int rc = cursor.seek(std::string_view("\0", 1), key, value);
  for (; rc == 0; rc = cursor.step(key, value)) {
    std::string_view k = lmdbBytes(key);
    // The id-to-name rows lie together, so the first key of another shape, such as next_id, ends
    // the list. The big-endian ids make the key order the id order.
    if (k.size() != 3 || k[0] != 0) return names;
    names.emplace_back(lmdbBytes(value));  // built with the list's resource
  }
  // Running off the end of the table is a normal end of the scan; other codes are real failures.
  if (rc != MDB_NOTFOUND) return fail(Error::LmdbCursorFailed);
  return names;
}

Result<std::pmr::vector<IndexDef>> LayoutBStore::listIndexes(std::pmr::memory_resource* memory) {
  auto txn = beginReadTxn();
  if (!txn) return fail(txn.error());
  return scanIndexDefinitions(memory, txn->handle(), dbi(LayoutBTable::catalog));
}

// Works on a bare transaction and table handle, so it can run without a store object. It walks the
// whole catalog and picks out the index keys; the values are not looked at.
Result<std::pmr::vector<IndexDef>> scanIndexDefinitions(std::pmr::memory_resource* memory, MDB_txn* txn,
                                                        MDB_dbi catalog) {
  LmdbCursor cursor;
  if (cursor.open(txn, catalog) != 0) return fail(Error::LmdbCursorOpenFailed);
  std::pmr::vector<IndexDef> definitions(memory);
  MDB_val key{}, value{};
  int rc = cursor.step(key, value, MDB_FIRST);
  for (; rc == 0; rc = cursor.step(key, value)) {
    std::string_view k = lmdbBytes(key);
    if (!k.starts_with("idx:")) continue;
    // Position 3 is the colon of "idx:". For "idx:A:b:c:d" the next colons are at 5 and 7, so the
    // type is "A", the part "b" is skipped, and the property is "c:d": colons after the third one
    // belong to the property.
    std::size_t first = 3;
    std::size_t second = k.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::size_t third = k.find(':', second + 1);
    if (third == std::string_view::npos) continue;
    std::string_view type = k.substr(first + 1, second - first - 1);
    std::string_view property = k.substr(third + 1);
    // Keys with too few parts or an empty type or property are passed over, so one malformed entry
    // does not fail the whole list.
    if (type.empty() || property.empty()) continue;
    // Copied into the caller's memory, because the views end with the transaction.
    definitions.push_back(IndexDef{std::pmr::string(type, memory), std::pmr::string(property, memory)});
  }
  if (rc != MDB_NOTFOUND) return fail(Error::LmdbCursorFailed);
  return definitions;
}

}  // namespace ostrel
