// Layout B's users: one record (users.h) per user in "b_catalog" under
// "user:" + name. Each operation runs its own transaction; "user:" keys are
// local state, so the capture primitives never log them.
#include <lmdb.h>

#include "engine/storage/layout_b_store.h"
#include "engine/storage/lmdb_support.h"
#include "engine/storage/users.h"

namespace ostrel {

bool LayoutBStore::hasUsers() noexcept {
  auto txn = beginReadTxn();
  if (!txn) return false;
  LmdbCursor cursor;
  if (cursor.open(txn->handle(), dbi(LayoutBTable::catalog)) != 0) return false;
  MDB_val key{}, value{};
  if (cursor.seek(kUserCatalogPrefix, key, value) != 0) return false;
  return lmdbBytes(key).starts_with(kUserCatalogPrefix);
}

Result<std::optional<std::string>> LayoutBStore::readUserRecord(std::string_view name) {
  auto key = userCatalogKey(name);
  if (!key) return fail(key.error());
  auto txn = beginReadTxn();
  if (!txn) return fail(txn.error());
  auto found = read(*txn, LayoutBTable::catalog, *key);
  if (!found) return fail(found.error());
  if (!*found) return std::optional<std::string>();
  return std::optional<std::string>(**found);
}

Result<std::optional<std::uint32_t>> LayoutBStore::authenticateUser(std::string_view name, std::string_view password,
                                                                    std::string* verified) {
  auto found = readUserRecord(name);  // its read transaction ends before the digest is computed
  if (!found) return fail(found.error());
  if (!*found) return authenticateMissingUser(password);
  std::string& stored = **found;
  std::optional<std::string> rewrite;
  auto answer = authenticateUserRecord(stored, password, &rewrite);
  bool rewritten = false;
  if (answer && *answer && rewrite) {
    // The older form, upgraded now that the password is known; only if the
    // record is still the one checked (a change meanwhile wins).
    auto key = userCatalogKey(name);
    if (auto txn = beginWriteTxn(); key && txn) {
      auto current = read(*txn, LayoutBTable::catalog, *key);
      if (current && *current && **current == stored && capturedPut(*txn, LayoutBTable::catalog, *key, *rewrite)) {
        rewritten = txn->commit().has_value();
      }
    }
    if (rewritten) noteUserRecordsChanged();
  }
  if (answer && *answer && verified != nullptr) *verified = rewritten ? std::move(*rewrite) : std::move(stored);
  return answer;
}

Result<void> LayoutBStore::addUser(std::string_view name, std::string_view password, std::uint32_t capabilities) {
  auto key = userCatalogKey(name);
  if (!key) return fail(key.error());
  auto record = encodeUserRecord(name, password, capabilities);
  if (!record) return fail(record.error());
  auto txn = beginWriteTxn();
  if (!txn) return fail(txn.error());
  if (auto put = capturedPut(*txn, LayoutBTable::catalog, *key, *record); !put) return fail(put.error());
  if (auto committed = txn->commit(); !committed) return fail(committed.error());
  noteUserRecordsChanged();
  return {};
}

Result<bool> LayoutBStore::deleteUser(std::string_view name) {
  auto key = userCatalogKey(name);
  if (!key) return fail(key.error());
  auto txn = beginWriteTxn();
  if (!txn) return fail(txn.error());
  auto deleted = capturedDelete(*txn, LayoutBTable::catalog, *key);
  if (!deleted) return fail(deleted.error());
  // Committed whether or not the user existed: an empty transaction costs little.
  if (auto committed = txn->commit(); !committed) return fail(committed.error());
  if (*deleted) noteUserRecordsChanged();
  return *deleted;
}

Result<std::pmr::vector<std::pmr::string>> LayoutBStore::listUsers(std::pmr::memory_resource* memory) {
  auto txn = beginReadTxn();
  if (!txn) return fail(txn.error());
  LmdbCursor cursor;
  if (cursor.open(txn->handle(), dbi(LayoutBTable::catalog)) != 0) return fail(Error::LmdbCursorOpenFailed);
  std::pmr::vector<std::pmr::string> names(memory);
  MDB_val key{}, value{};
  int rc = cursor.seek(kUserCatalogPrefix, key, value);
  for (; rc == 0; rc = cursor.step(key, value)) {
    std::string_view k = lmdbBytes(key);
    if (!k.starts_with(kUserCatalogPrefix)) return names;
    names.emplace_back(k.substr(kUserCatalogPrefix.size()));  // built with the list's resource
  }
  if (rc != MDB_NOTFOUND) return fail(Error::LmdbCursorGetFailed);
  return names;
}

}  // namespace ostrel
