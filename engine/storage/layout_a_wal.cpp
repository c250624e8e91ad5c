// Layout A's side of log recovery: the applied mark, applying one logged
// transaction, and the marks of replayed older-format transactions.
#include <lmdb.h>

#include "engine/base/endian.h"
#include "engine/base/log.h"
#include "engine/storage/layout_a_keys.h"
#include "engine/storage/layout_a_store.h"
#include "engine/storage/lmdb_support.h"
#include "engine/storage/wal.h"

namespace ostrel {
namespace {

constexpr std::string_view kOlderReplayedPrefix = "_meta:wal_v1_replayed:";

std::string olderReplayedKey(std::uint64_t transactionId) {
  std::string key(kOlderReplayedPrefix);
  appendBig(key, transactionId);
  return key;
}

struct TxnGuard {
  MDB_txn* txn = nullptr;
  ~TxnGuard() {
    if (txn) mdb_txn_abort(txn);
  }
};

}  // namespace

// LMDB keeps the id of the last committed write transaction in its meta
// page.
Result<std::uint64_t> LayoutAStore::lastWriteId() {
  if (env_ == nullptr) return fail(Error::InvalidArgument);
  MDB_envinfo info{};
  if (mdb_env_info(env_, &info) != 0) return fail(Error::OperationUnsupported);
  return static_cast<std::uint64_t>(info.me_last_txnid);
}

Result<std::uint64_t> LayoutAStore::walApplied() {
  auto txn = beginTxnA(MDB_RDONLY);
  if (!txn) return fail(txn.error());
  TxnGuard guard{*txn};
  auto found = get(guard.txn, LayoutATable::main, kWalAppliedKeyA);
  if (!found) return fail(found.error());
  if (!*found || (*found)->size() != 8) return 0;
  return loadLittle<std::uint64_t>((*found)->data());
}

// Replays the entries byte for byte in a transaction of its own, which is
// never captured (nothing applied goes back into the log), together with
// the record's id as the new applied mark.
Result<void> LayoutAStore::applyWalRecord(const WalRecordView& view) {
  auto entries = decodeWalEntries(WalRecord{view.transactionId, view.entryCount, view.entries}, 0, kLastLoggedTableA);
  if (!entries) return fail(entries.error());
  auto begun = beginTxnA(0);
  if (!begun) return fail(begun.error());
  TxnGuard guard{*begun};
  const std::uint64_t tx = view.transactionId;
  std::vector<std::string_view> registered;
  for (const auto& entry : *entries) {
    const auto table = static_cast<LayoutATable>(entry.table);
    MDB_val key = lmdbValue(entry.key);
    if (entry.op == WalOp::put) {
      MDB_val value = lmdbValue(entry.value);
      if (int rc = mdb_put(guard.txn, dbi(table), &key, &value, 0); rc != 0) {
        logError("lmdb", "WAL apply tx_id={}: mdb_put failed rc={} ({})", tx, rc, mdb_strerror(rc));
        return fail(Error::LmdbPutFailed);
      }
      if (table == LayoutATable::indexedProperties && entry.key.size() >= 4 &&
          static_cast<std::uint8_t>(entry.key[0]) != 0xFF) {
        registered.push_back(entry.key.substr(3));
      }
    } else {
      if (int rc = mdb_del(guard.txn, dbi(table), &key, nullptr); rc != 0 && rc != MDB_NOTFOUND) {
        logError("lmdb", "WAL apply tx_id={}: mdb_del failed rc={} ({})", tx, rc, mdb_strerror(rc));
        return fail(Error::LmdbDelFailed);
      }
    }
  }
  char applied[8];
  storeLittle(applied, tx);
  MDB_val appliedKey = lmdbValue(kWalAppliedKeyA);
  MDB_val appliedValue = lmdbValue({applied, sizeof applied});
  if (mdb_put(guard.txn, dbi(LayoutATable::main), &appliedKey, &appliedValue, 0) != 0) {
    return fail(Error::LmdbPutFailed);
  }
  if (int rc = mdb_txn_commit(std::exchange(guard.txn, nullptr)); rc != 0) {
    logError("lmdb", "WAL apply tx_id={}: mdb_txn_commit failed rc={} ({})", tx, rc, mdb_strerror(rc));
    return fail(Error::LmdbTxnCommitFailed);
  }
  // Known to the store only once the registration is committed.
  for (std::string_view key : registered) indexRegistry_.add(key);
  return {};
}

Result<bool> LayoutAStore::olderWalRecordReplayed(Transaction& txn, std::uint64_t transactionId) {
  auto found = get(txn.handle(), LayoutATable::main, olderReplayedKey(transactionId));
  if (!found) return fail(found.error());
  return found->has_value();
}

// The mark is local state: written with a plain put, never logged.
Result<void> LayoutAStore::markOlderWalRecordReplayed(Transaction& txn, std::uint64_t transactionId) {
  const std::string key = olderReplayedKey(transactionId);
  MDB_val k = lmdbValue(key), v = lmdbValue("1");
  if (mdb_put(txn.handle(), dbi(LayoutATable::main), &k, &v, 0) != 0) return fail(Error::LmdbPutFailed);
  return {};
}

}  // namespace ostrel
