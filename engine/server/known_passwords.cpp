/*
 * Answers a repeat login from keyed digests of an earlier successful one. The check copies the
 * entry under the mutex, then reads the user's stored record and compares its digest, and only
 * then compares the password's digest. Entries come from remember, called after a derived login,
 * and leave through forget or to make room for a newer one. The map and the age list change
 * together under the mutex, each entry holding its own place in the list.
 */
#include "engine/server/known_passwords.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <memory_resource>

#include "engine/base/endian.h"
#include "engine/storage/users.h"

namespace ostrel {

namespace {

struct MacContextFree {
  void operator()(EVP_MAC_CTX* context) const noexcept { EVP_MAC_CTX_free(context); }
};

// HMAC-SHA256 under `key` of the parts, each after its length (so that no
// two different lists of parts give the same input).
bool hmac(EVP_MAC* mac, const std::array<unsigned char, 32>& key, std::initializer_list<std::string_view> parts,
          std::array<unsigned char, 32>& out) {
  if (mac == nullptr) return false;
  std::unique_ptr<EVP_MAC_CTX, MacContextFree> context(EVP_MAC_CTX_new(mac));
  if (!context) return false;
  char digest[] = "SHA256";
  // The length 0 makes OpenSSL measure the digest name itself, so the array must end in a NUL.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(context.get(), key.data(), key.size(), params) != 1) return false;
  for (std::string_view part : parts) {
    // Example: "ab", "c" is fed as 2, ab, 1, c but "a", "bc" as 1, a, 2, bc, though the joined
    // text is the same.
    unsigned char length[8];
    storeBig(reinterpret_cast<char*>(length), static_cast<std::uint64_t>(part.size()));
    if (EVP_MAC_update(context.get(), length, sizeof length) != 1 ||
        EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(part.data()), part.size()) != 1) {
      return false;
    }
  }
  std::size_t written = 0;
  return EVP_MAC_final(context.get(), out.data(), &written, out.size()) == 1 && written == out.size();
}

std::string entryName(std::string_view database, std::string_view user) {
  // A database name never holds a NUL, so the split is unambiguous.
  std::string name;
  name.reserve(database.size() + 1 + user.size());
  name.append(database).push_back('\0');
  name.append(user);
  return name;
}

}  // namespace

// At least 1: with 0, the first remember would take the front of an empty age list.
KnownPasswords::KnownPasswords(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
  ::arc4random_buf(key_.data(), key_.size());
  mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
}

KnownPasswords::~KnownPasswords() {
  // Unlike a plain memset before destruction, this call is not optimised away.
  OPENSSL_cleanse(key_.data(), key_.size());
  EVP_MAC_free(mac_);
}

std::optional<KnownPasswords::Tag> KnownPasswords::passwordTag(std::string_view database, std::string_view user,
                                                               std::string_view password) const {
  Tag tag;
  // The leading label keeps password digests and record digests apart under the one key.
  if (!hmac(mac_, key_, {"password", database, user, password}, tag)) return std::nullopt;
  return tag;
}

std::optional<KnownPasswords::Tag> KnownPasswords::recordTag(std::string_view record) const {
  Tag tag;
  if (!hmac(mac_, key_, {"record", record}, tag)) return std::nullopt;
  return tag;
}

KnownPasswordCheck KnownPasswords::check(StorageBackend& store, std::string_view database, std::string_view user,
                                         std::string_view password) {
  const std::string name = entryName(database, user);
  Entry known;
  {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(name);
    if (found == entries_.end()) return {};
    // Copied because another thread may replace or erase the entry once the lock is released; the
    // copy's age iterator must not be used after that.
    known = found->second;
  }
  auto stored = store.readUserRecord(user);
  if (!stored || !*stored) {
    forget(name, known.record);
    return {};
  }
  auto current = recordTag(**stored);
  if (!current || CRYPTO_memcmp(current->data(), known.record.data(), current->size()) != 0) {
    // Without a digest nothing is known about the record, so the entry stays.
    if (current) forget(name, known.record);
    return {};
  }
  std::pmr::monotonic_buffer_resource memory;
  auto decoded = decodeUserRecord(**stored, &memory);
  auto given = passwordTag(database, user, password);
  if (!decoded || !given) return {};
  KnownPasswordCheck answer;
  // The record is already known to be unchanged here, so a mismatch is a final answer.
  if (CRYPTO_memcmp(given->data(), known.password.data(), given->size()) != 0) {
    answer.verdict = PasswordVerdict::differs;
    return answer;
  }
  answer.verdict = PasswordVerdict::matches;
  answer.capabilities = decoded->capabilities;
  answer.record = std::move(**stored);
  return answer;
}

void KnownPasswords::remember(std::string_view database, std::string_view user, std::string_view password,
                              std::string_view record) {
  auto passwordDigest = passwordTag(database, user, password);
  auto recordDigest = recordTag(record);
  if (!passwordDigest || !recordDigest) return;
  std::string name = entryName(database, user);
  std::lock_guard lock(mutex_);
  auto found = entries_.find(name);
  // The entry keeps its place in the age list: a repeated login does not make it younger.
  if (found != entries_.end()) {
    found->second.password = *passwordDigest;
    found->second.record = *recordDigest;
    return;
  }
  if (entries_.size() >= capacity_) {
    // The map goes first, since the list's front is the key to erase. With capacity 2 holding a
    // then b, adding c drops a.
    entries_.erase(byAge_.front());
    byAge_.pop_front();
  }
  // The list takes its copy before the name is moved into the map; its iterator stays valid while
  // other entries come and go.
  byAge_.push_back(name);
  entries_.emplace(std::move(name), Entry{*passwordDigest, *recordDigest, std::prev(byAge_.end())});
}

void KnownPasswords::forget(const std::string& name, const Tag& record) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(name);
  // Only the entry that was checked: a login may have remembered a newer one meanwhile.
  if (found == entries_.end() || found->second.record != record) return;
  // The list node goes first, as erasing the map entry destroys the iterator to it.
  byAge_.erase(found->second.age);
  entries_.erase(found);
}

std::size_t KnownPasswords::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace ostrel
