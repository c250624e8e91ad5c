// Layout A's users: one record per user in "_sys_users" under the bare
// name, outside the write-ahead log (each change commits in a transaction
// of its own).
//
// User record, 53 + n bytes: salt (16 random bytes, new on every write),
// SHA-256 of salt followed by the password (32), capability word (u32
// little-endian), name length n (1), name. The password is never stored.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <memory>

#include "engine/base/endian.h"
#include "engine/storage/layout_a_store.h"
#include "engine/storage/lmdb_support.h"

namespace ostrel {
namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kDigestBytes = 32;
constexpr std::size_t kUserRecordHeadBytes = kSaltBytes + kDigestBytes + 4 + 1;
constexpr std::size_t kMaxUserNameBytes = 255;

using Salt = std::array<unsigned char, kSaltBytes>;
using Digest = std::array<unsigned char, kDigestBytes>;

Result<Digest> saltedDigest(const Salt& salt, std::string_view password) {
  Digest digest;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned int length = 0;
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), salt.data(), salt.size()) != 1 ||
      EVP_DigestUpdate(context.get(), password.data(), password.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size()) {
    return fail(Error::CryptoFailure);
  }
  return digest;
}

struct DecodedUser {
  Salt salt;
  Digest digest;
  std::uint32_t capabilities = 0;
};

Result<DecodedUser> decodeUserRecord(std::string_view record) {
  if (record.size() < kUserRecordHeadBytes) return fail(Error::InvalidUserRecord);
  const std::size_t nameBytes = static_cast<unsigned char>(record[kUserRecordHeadBytes - 1]);
  if (record.size() != kUserRecordHeadBytes + nameBytes) return fail(Error::InvalidUserRecord);
  DecodedUser user;
  std::memcpy(user.salt.data(), record.data(), kSaltBytes);
  std::memcpy(user.digest.data(), record.data() + kSaltBytes, kDigestBytes);
  user.capabilities = loadLittle<std::uint32_t>(record.data() + kSaltBytes + kDigestBytes);
  return user;
}

struct TxnGuard {
  MDB_txn* txn = nullptr;
  ~TxnGuard() {
    if (txn) mdb_txn_abort(txn);
  }
};

}  // namespace

Result<void> LayoutAStore::addUser(std::string_view name, std::string_view password, std::uint32_t capabilities) {
  if (name.size() > kMaxUserNameBytes) return fail(Error::InvalidUsername);
  auto begun = beginTxnA(0);
  if (!begun) return fail(begun.error());
  TxnGuard guard{*begun};

  Salt salt;
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return fail(Error::CryptoFailure);
  auto digest = saltedDigest(salt, password);
  if (!digest) return fail(digest.error());
  std::string record;
  record.reserve(kUserRecordHeadBytes + name.size());
  record.append(reinterpret_cast<const char*>(salt.data()), salt.size());
  record.append(reinterpret_cast<const char*>(digest->data()), digest->size());
  appendLittle(record, capabilities);
  record.push_back(static_cast<char>(name.size()));
  record.append(name);

  // An empty name reaches LMDB, which refuses empty keys.
  MDB_val key = lmdbValue(name), value = lmdbValue(record);
  if (mdb_put(guard.txn, dbi(LayoutATable::users), &key, &value, 0) != 0) return fail(Error::LmdbPutFailed);
  if (mdb_txn_commit(std::exchange(guard.txn, nullptr)) != 0) return fail(Error::LmdbCommitFailed);
  return {};
}

Result<std::optional<std::uint32_t>> LayoutAStore::authenticateUser(std::string_view name, std::string_view password) {
  DecodedUser user;
  {
    auto begun = beginTxnA(MDB_RDONLY);
    if (!begun) return fail(begun.error());
    TxnGuard guard{*begun};
    MDB_val key = lmdbValue(name), value{};
    int rc = mdb_get(guard.txn, dbi(LayoutATable::users), &key, &value);
    if (rc == MDB_NOTFOUND) return std::nullopt;
    if (rc != 0) return fail(Error::DbGetFailed);
    auto decoded = decodeUserRecord(lmdbBytes(value));
    if (!decoded) return fail(decoded.error());
    user = *decoded;
  }  // the read transaction ends before the hashing
  auto digest = saltedDigest(user.salt, password);
  if (!digest) return fail(digest.error());
  // Every byte is compared, whatever differs first.
  if (CRYPTO_memcmp(digest->data(), user.digest.data(), kDigestBytes) != 0) return std::nullopt;
  return user.capabilities;
}

Result<bool> LayoutAStore::deleteUser(std::string_view name) {
  auto begun = beginTxnA(0);
  if (!begun) return fail(begun.error());
  TxnGuard guard{*begun};
  MDB_val key = lmdbValue(name);
  int rc = mdb_del(guard.txn, dbi(LayoutATable::users), &key, nullptr);
  if (rc == MDB_NOTFOUND) return false;
  if (rc != 0) return fail(Error::LmdbDelFailed);
  if (mdb_txn_commit(std::exchange(guard.txn, nullptr)) != 0) return fail(Error::LmdbCommitFailed);
  return true;
}

Result<std::pmr::vector<std::pmr::string>> LayoutAStore::listUsers(std::pmr::memory_resource* memory) {
  if (env_ == nullptr) return fail(Error::EnvClosed);
  TxnGuard guard;
  if (mdb_txn_begin(env_, nullptr, MDB_RDONLY, &guard.txn) != 0) {
    guard.txn = nullptr;
    return fail(Error::LmdbTxnBeginFailed);
  }
  LmdbCursor cursor;
  if (cursor.open(guard.txn, dbi(LayoutATable::users)) != 0) return fail(Error::LmdbCursorOpenFailed);
  std::pmr::vector<std::pmr::string> names(memory);
  MDB_val key{}, value{};
  int rc = cursor.step(key, value, MDB_FIRST);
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
  return cursor.step(key, value, MDB_FIRST) == 0;
}

}  // namespace ostrel
