// Layout B's side of log recovery: applying one logged transaction, and the
// marks of replayed older-format transactions.
#include <lmdb.h>

#include "engine/base/endian.h"
#include "engine/storage/layout_b_index_build.h"
#include "engine/storage/layout_b_store.h"
#include "engine/storage/lmdb_support.h"
#include "engine/storage/wal.h"

namespace ostrel {
namespace {

constexpr std::string_view kAppliedKey = "_meta:wal_applied";
constexpr std::string_view kOlderReplayedPrefix = "_meta:wal_v1_replayed:";

// The key ends in the id's raw big-endian bytes, not its digits, so the marks sort in id order.
std::string olderReplayedKey(std::uint64_t transactionId) {
  std::string key(kOlderReplayedPrefix);
  appendBig(key, transactionId);
  return key;
}

// Aborts the transaction unless it was handed on to a commit.
struct TxnGuard {
  MDB_txn* txn = nullptr;
  ~TxnGuard() {
    if (txn) mdb_txn_abort(txn);
  }
};

}  // namespace

Result<void> LayoutBStore::applyWalRecord(const WalRecordView& view) {
  if (env_ == nullptr) return fail(Error::EnvClosed);
  forgetDictionaryCache();
  // Decoding comes before the transaction begins, so a malformed record fails with the database
  // untouched. The bounds 1 to kLayoutBTableCount keep the cast to LayoutBTable below in range.
  auto entries = decodeWalEntries(WalRecord{view.transactionId, view.entryCount, view.entries}, 1,
                                  static_cast<std::uint8_t>(kLayoutBTableCount));
  if (!entries) return fail(entries.error());

  // A plain transaction: nothing applied here goes back into the log.
  TxnGuard guard;
  if (mdb_txn_begin(env_, nullptr, 0, &guard.txn) != 0) {
    guard.txn = nullptr;
    return fail(Error::LmdbTxnBeginFailed);
  }
  const MDB_dbi catalog = dbi(LayoutBTable::catalog);
  bool rebuildVertexIndexes = false;
  bool rebuildEdgeIndexes = false;
  for (const auto& entry : *entries) {
    const MDB_dbi table = dbi(static_cast<LayoutBTable>(entry.table));
    // Returning here aborts the whole record, including puts already made for earlier entries.
    if (table == catalog && isReservedKey(entry.key)) return fail(Error::LocalCatalogKeyInWal);
    MDB_val key = lmdbValue(entry.key);
    if (entry.op == WalOp::put) {
      if (table == catalog) {
        // The lookup has to come before the put, after which the key would be found in any case.
        // Only an index definition new to the catalog asks for a rebuild; rewriting an existing
        // one does not.
        MDB_val existing{};
        int rc = mdb_get(guard.txn, catalog, &key, &existing);
        if (rc != 0 && rc != MDB_NOTFOUND) return fail(Error::LmdbGetFailed);
        if (rc == MDB_NOTFOUND) {
          rebuildVertexIndexes |= entry.key.size() >= 11 && entry.key.starts_with("idx:vertex:");
          rebuildEdgeIndexes |= entry.key.size() >= 9 && entry.key.starts_with("idx:edge:");
        }
      }
      MDB_val value = lmdbValue(entry.value);
      if (mdb_put(guard.txn, table, &key, &value, 0) != 0) return fail(Error::LmdbPutFailed);
    } else {
      int rc = mdb_del(guard.txn, table, &key, nullptr);
      // A missing key counts as deleted, so a record can be applied a second time.
      if (rc != 0 && rc != MDB_NOTFOUND) return fail(Error::LmdbDelFailed);
    }
  }
  // Rebuilt once after the last entry, so the indexes cover the rows of this record, and in the
  // same transaction, so they are kept or dropped together with it.
  if (rebuildVertexIndexes) {
    if (auto built = rebuildLayoutBIndexes(*this, guard.txn, ElementKind::vertex); !built) return built;
  }
  if (rebuildEdgeIndexes) {
    if (auto built = rebuildLayoutBIndexes(*this, guard.txn, ElementKind::edge); !built) return built;
  }
  char applied[8];
  // The id is committed together with the entries, so the mark can neither run ahead of the data
  // nor lag behind it.
  storeLittle(applied, view.transactionId);
  MDB_val appliedKey = lmdbValue(kAppliedKey);
  MDB_val appliedValue = lmdbValue({applied, sizeof applied});
  if (mdb_put(guard.txn, catalog, &appliedKey, &appliedValue, 0) != 0) return fail(Error::LmdbPutFailed);
  // LMDB frees the handle even when the commit fails, so the guard is emptied first and cannot
  // abort a freed transaction.
  int rc = mdb_txn_commit(std::exchange(guard.txn, nullptr));
  if (rc != 0) return fail(Error::LmdbTxnCommitFailed);
  return {};
}

// Only the presence of the mark counts; its value is not looked at.
Result<bool> LayoutBStore::olderWalRecordReplayed(Transaction& txn, std::uint64_t transactionId) {
  auto found = read(txn, LayoutBTable::catalog, olderReplayedKey(transactionId));
  if (!found) return fail(found.error());
  return found->has_value();
}

Result<void> LayoutBStore::markOlderWalRecordReplayed(Transaction& txn, std::uint64_t transactionId) {
  // A "_meta:" key: local state, never logged.
  return capturedPut(txn, LayoutBTable::catalog, olderReplayedKey(transactionId), "1");
}

}  // namespace ostrel
