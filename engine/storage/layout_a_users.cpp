// Layout A's users: one record per user (users.h) in "_sys_users" under the
// bare name, outside the write-ahead log (each change commits in a
// transaction of its own).
#include <string>

#include "engine/storage/layout_a_store.h"
#include "engine/storage/lmdb_support.h"
#include "engine/storage/users.h"

namespace ostrel {
namespace {

// Aborts the transaction it holds on scope exit, so an early return leaves nothing open and
// discards uncommitted writes. Code that commits must clear txn first.
struct TxnGuard {
  MDB_txn* txn = nullptr;
  ~TxnGuard() {
    if (txn) mdb_txn_abort(txn);
  }
};

}  // namespace

Result<void> LayoutAStore::addUser(std::string_view name, std::string_view password, std::uint32_t capabilities) {
  // A name of exactly kMaxUserNameBytes still passes; only longer ones are refused, before a
  // transaction is opened.
  if (name.size() > kMaxUserNameBytes) return fail(Error::InvalidUsername);
  auto begun = beginTxnA(0);
  if (!begun) return fail(begun.error());
  TxnGuard guard{*begun};

  auto record = encodeUserRecord(name, password, capabilities);
  if (!record) return fail(record.error());

  // An empty name reaches LMDB, which refuses empty keys.
  MDB_val key = lmdbValue(name), value = lmdbValue(*record);
  // With no put flags, LMDB replaces the value of an existing key, so adding a name that is
  // already there overwrites its record.
  if (mdb_put(guard.txn, dbi(LayoutATable::users), &key, &value, 0) != 0) return fail(Error::LmdbPutFailed);
  // mdb_txn_commit frees the handle even when it fails, so the guard is emptied before the call;
  // otherwise it would abort a freed transaction.
  if (mdb_txn_commit(std::exchange(guard.txn, nullptr)) != 0) return fail(Error::LmdbCommitFailed);
  noteUserRecordsChanged();
  return {};
}

Result<std::optional<std::string>> LayoutAStore::readUserRecord(std::string_view name) {
  auto begun = beginTxnA(MDB_RDONLY);
  if (!begun) return fail(begun.error());
  TxnGuard guard{*begun};
  MDB_val key = lmdbValue(name), value{};
  int rc = mdb_get(guard.txn, dbi(LayoutATable::users), &key, &value);
  // An absent name is a normal answer, an empty optional, kept apart from a failed read.
  if (rc == MDB_NOTFOUND) return std::optional<std::string>();
  if (rc != 0) return fail(Error::DbGetFailed);
  // The bytes are copied because LMDB's memory is valid only until the transaction ends, which
  // happens as this returns.
  return std::optional<std::string>(lmdbBytes(value));
}

Result<std::optional<std::uint32_t>> LayoutAStore::authenticateUser(std::string_view name, std::string_view password,
                                                                    std::string* verified) {
  auto stored = readUserRecord(name);  // its read transaction ends before the hashing
  if (!stored) return fail(stored.error());
  if (!*stored) return authenticateMissingUser(password);
  std::string& record = **stored;
  std::optional<std::string> rewrite;
  auto answer = authenticateUserRecord(record, password, &rewrite);
  bool rewritten = false;
  // A failed upgrade is not reported: the password was still right, so the answer stands and the
  // old record stays.
  if (answer && *answer && rewrite) {
    // The older form, upgraded now that the password is known; only if the
    // record is still the one checked (a change meanwhile wins).
    if (auto begun = beginTxnA(0)) {
      TxnGuard guard{*begun};
      MDB_val key = lmdbValue(name), value{};
      // LMDB admits one write transaction at a time, so nobody can change the record between this
      // comparison and the put.
      if (mdb_get(guard.txn, dbi(LayoutATable::users), &key, &value) == 0 && lmdbBytes(value) == record) {
        MDB_val fresh = lmdbValue(*rewrite);
        if (mdb_put(guard.txn, dbi(LayoutATable::users), &key, &fresh, 0) == 0) {
          rewritten = mdb_txn_commit(std::exchange(guard.txn, nullptr)) == 0;
        }
      }
    }
    if (rewritten) noteUserRecordsChanged();
  }
  // Filled only on success: with the upgraded record if its commit went through, otherwise with
  // the bytes the password was checked against.
  if (answer && *answer && verified != nullptr) *verified = rewritten ? std::move(*rewrite) : std::move(record);
  return answer;
}

Result<bool> LayoutAStore::deleteUser(std::string_view name) {
  auto begun = beginTxnA(0);
  if (!begun) return fail(begun.error());
  TxnGuard guard{*begun};
  MDB_val key = lmdbValue(name);
  int rc = mdb_del(guard.txn, dbi(LayoutATable::users), &key, nullptr);
  // Nothing was changed, so the guard aborts and noteUserRecordsChanged is not called.
  if (rc == MDB_NOTFOUND) return false;
  if (rc != 0) return fail(Error::LmdbDelFailed);
  if (mdb_txn_commit(std::exchange(guard.txn, nullptr)) != 0) return fail(Error::LmdbCommitFailed);
  noteUserRecordsChanged();
  return true;
}

Result<std::pmr::vector<std::pmr::string>> LayoutAStore::listUsers(std::pmr::memory_resource* memory) {
  if (env_ == nullptr) return fail(Error::EnvClosed);
  TxnGuard guard;
  if (mdb_txn_begin(env_, nullptr, MDB_RDONLY, &guard.txn) != 0) {
    // A failed begin leaves no usable handle, so the guard must not abort one.
    guard.txn = nullptr;
    return fail(Error::LmdbTxnBeginFailed);
  }
  LmdbCursor cursor;
  if (cursor.open(guard.txn, dbi(LayoutATable::users)) != 0) return fail(Error::LmdbCursorOpenFailed);
  std::pmr::vector<std::pmr::string> names(memory);
  MDB_val key{}, value{};
  int rc = cursor.step(key, value, MDB_FIRST);
  // Each name is copied into the caller's memory resource, since the key bytes go away with the
  // transaction.
  for (; rc == 0; rc = cursor.step(key, value)) names.emplace_back(lmdbBytes(key));
  // A failing step is an error, never a shorter list.
  if (rc != MDB_NOTFOUND) return fail(Error::LmdbCursorGetFailed);
  return names;
}

bool LayoutAStore::hasUsers() noexcept {
  if (env_ == nullptr) return false;
  TxnGuard guard;
  if (mdb_txn_begin(env_, nullptr, MDB_RDONLY, &guard.txn) != 0) {
    guard.txn = nullptr;
    return false;
  }
  LmdbCursor cursor;
  if (cursor.open(guard.txn, dbi(LayoutATable::users)) != 0) return false;
  MDB_val key{}, value{};
  // Stepping to the first key is enough, so the cost does not grow with the number of users.
  return cursor.step(key, value, MDB_FIRST) == 0;
}

}  // namespace ostrel
