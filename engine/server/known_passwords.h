#pragma once
// The passwords that have logged in since the server started, kept only as
// keyed digests, so that the next login of the same user is checked in
// microseconds instead of by the deliberately slow password derivation
// (users.h): a flood of wrong passwords for a user who has logged in then
// costs no derivation and never keeps that user out behind the login
// workers' queue.
//
// What is kept per database and user: HMAC-SHA256, under a key drawn from
// the operating system's random source when the server starts and never
// written anywhere, of the password (with the database and user names) and
// of the stored record the password matched. The digests tell nothing
// without the key, and the key dies with the process; the password itself
// is never kept here.
//
// An entry holds only while the user's stored record is the one it was
// made against: every check reads the record and drops the entry when the
// record changed (new password, new rights, deleted, written again), so a
// change is met at once and the next login derives again. With the same
// record, a password other than the remembered one is wrong: two passwords
// matching one derived digest would be a collision of the derivation.
//
// Bounded: at most `capacity` entries, the oldest given up first; only a
// successful login adds one, so no client without a password can fill it.
//
// Thread safety: every member may be called from any thread; one mutex
// guards the entries and no digest is computed under it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <openssl/types.h>

#include "engine/storage/storage_backend.h"

namespace ostrel {

enum class PasswordVerdict : std::uint8_t {
  unknown,  // no login of this user since the start, or its record changed: derive
  matches,  // the password that logged in before, against the same record
  differs,  // another password against the same record: wrong
};

struct KnownPasswordCheck {
  PasswordVerdict verdict = PasswordVerdict::unknown;
  std::uint32_t capabilities = 0;  // of a match: the record's capability word
  std::string record;              // of a match: the stored record it was checked against
};

class KnownPasswords {
 public:
  static constexpr std::size_t kDefaultCapacity = 65536;
  explicit KnownPasswords(std::size_t capacity = kDefaultCapacity);
  ~KnownPasswords();
  KnownPasswords(const KnownPasswords&) = delete;
  KnownPasswords& operator=(const KnownPasswords&) = delete;

  // Compares `password` with the one that last logged in as `user` on
  // `database`, whose stored record is read from `store`. Costs no
  // derivation whatever it answers; a user without an entry costs no read
  // either. Any failure (of the store, of a digest) answers unknown.
  KnownPasswordCheck check(StorageBackend& store, std::string_view database, std::string_view user,
                           std::string_view password);

  // After a login that derived: `password` matched `record`, the stored
  // record of `user` on `database`.
  void remember(std::string_view database, std::string_view user, std::string_view password,
                std::string_view record);

  std::size_t size();

 private:
  using Tag = std::array<unsigned char, 32>;
  struct Entry {
    Tag password;
    Tag record;
    std::list<std::string>::iterator age;
  };
  std::optional<Tag> passwordTag(std::string_view database, std::string_view user, std::string_view password) const;
  std::optional<Tag> recordTag(std::string_view record) const;
  void forget(const std::string& name, const Tag& record);

  std::array<unsigned char, 32> key_{};
  EVP_MAC* mac_ = nullptr;  // HMAC, fetched once; none when OpenSSL has none (every check answers unknown)
  std::size_t capacity_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;  // by database, NUL, user
  std::list<std::string> byAge_;                    // oldest first
};

}  // namespace ostrel
