#pragma once
// A database user's stored record: the same bytes in both layouts, so a
// database keeps its users whichever engine wrote them.
//
//   offset  width  field
//        0     16  salt: random bytes, drawn anew on every write
//       16     32  digest of the password under the salt (below)
//       48      4  capability word, little-endian
//       52      1  name length n
//       53      n  name bytes (compared byte for byte, no character check)
//     53+n      1  derivation: 1, PBKDF2-HMAC-SHA256      } absent in the
//     54+n      4  its iterations, little-endian          } older form
//
// Records are written in the longer form: the digest is PBKDF2-HMAC-SHA256
// of the password with the salt, kUserKdfIterations rounds, so a stolen
// record costs a guesser that many hashes per guess. The older form (53 + n
// bytes) holds one SHA-256 over the salt followed by the password; it is
// still verified, and a store rewrites it in the longer form at the user's
// next good login (needsRehash).
//
// The password is never stored; any byte string, the empty one included,
// is a valid password. Where the record lives is the layout's business:
// layout A keys it by the bare name in "_sys_users", layout B by "user:" +
// name in "b_catalog" (userCatalogKey). Users live outside the write-ahead
// log: a user change is its own transaction and is never replayed.
//
// Capability bits the network server reads (the other 29 mean nothing to
// storage and are kept as given): 1 runs Gremlin requests, 2 scripts that
// add vertices or edges, 4 scripts that drop.
//
// A name without a record is answered after the same derivation as a wrong
// password (authenticateMissingUser), so the time a login takes does not
// tell which names exist.
//
// Every function here is pure apart from the random salt, the rounds and
// the generation below; all may be called from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/storage/user_capabilities.h"

namespace ostrel {

inline constexpr std::size_t kUserSaltBytes = 16;
inline constexpr std::size_t kUserDigestBytes = 32;
inline constexpr std::size_t kUserRecordFixedBytes = 53;  // the record without its name
inline constexpr std::size_t kMaxUserNameBytes = 255;     // the width of the length byte
inline constexpr std::string_view kUserCatalogPrefix = "user:";
inline constexpr std::size_t kUserKdfTrailerBytes = 5;  // derivation byte and iterations
inline constexpr std::uint8_t kUserKdfPbkdf2Sha256 = 1;
inline constexpr std::uint32_t kUserKdfIterations = 600'000;

using UserSalt = std::array<unsigned char, kUserSaltBytes>;
using UserDigest = std::array<unsigned char, kUserDigestBytes>;

// A decoded record. The name is a copy made with the decoder's resource.
struct UserRecord {
  std::pmr::string name;
  std::uint32_t capabilities = 0;
  UserSalt salt{};
  UserDigest digest{};
  // PBKDF2 rounds; 0 for the older single SHA-256.
  std::uint32_t iterations = 0;
};

// The rounds new records are written with: kUserKdfIterations unless tests
// lowered them, so that their logins cost little. A record keeps its own
// count, so the number only changes what is written meanwhile.
std::uint32_t userKdfIterations() noexcept;
// 0 restores kUserKdfIterations.
void setUserKdfIterations(std::uint32_t iterations) noexcept;

// True when the record is not in the form written now, so a good login
// should write it again.
inline bool needsRehash(const UserRecord& record) noexcept { return record.iterations < userKdfIterations(); }

// A number that changes whenever a user record of any database of this
// process is written or deleted (a deleted database deletes its records),
// and whenever the server is asked to flush privileges. A connection that
// checked its rights under the same number holds rights that are still
// current; under another it reads its record again. Never repeats.
std::uint64_t userRecordsGeneration() noexcept;
void noteUserRecordsChanged() noexcept;

// Password derivations (userPasswordKey) this process has run: what logins
// cost, for status figures and tests.
std::uint64_t userKeyDerivations() noexcept;

// The record of a user with a freshly drawn salt (the operating system's
// cryptographic random source). InvalidUsername for a name longer than 255
// bytes; the empty name is left to the layout (layout B refuses it, layout A
// lets LMDB refuse the empty key).
Result<std::string> encodeUserRecord(std::string_view name, std::string_view password, std::uint32_t capabilities);

// The same with the caller's salt.
Result<std::string> encodeUserRecordWithSalt(std::string_view name, std::string_view password,
                                             std::uint32_t capabilities, const UserSalt& salt);

// Reads a stored record of either form. InvalidUserRecord when it is
// shorter than 53 bytes, its length is neither 53 + its name-length byte nor
// that and the 5-byte trailer, or the trailer names no known derivation or
// 0 iterations; OutOfMemory.
Result<UserRecord> decodeUserRecord(std::string_view bytes, std::pmr::memory_resource* memory);

// SHA-256(salt ‖ password), the older form. OutOfMemory when the digest
// cannot be set up.
Result<UserDigest> userPasswordDigest(const UserSalt& salt, std::string_view password);

// PBKDF2-HMAC-SHA256(password, salt, iterations), 32 bytes.
// userKeyDerivations() counts the calls this process made.
Result<UserDigest> userPasswordKey(const UserSalt& salt, std::string_view password, std::uint32_t iterations);

// True when the password's digest under the record's salt equals the stored
// digest. The 32 bytes are compared in constant time, so the time taken
// tells nothing about how much of a guess was right.
Result<bool> passwordMatches(const UserRecord& record, std::string_view password);

// What authentication answers for a stored record: its capability word when
// the password matches, none when it does not; the decoder's errors. With
// `rewrite`, a match on a record in the older form also gives the record to
// store in its place (same name, password and capabilities, a fresh salt).
Result<std::optional<std::uint32_t>> authenticateUserRecord(std::string_view recordBytes, std::string_view password,
                                                            std::optional<std::string>* rewrite = nullptr);

// What authentication answers for a name without a record: none, after the
// derivation a record of the current form would cost (under a stand-in salt
// drawn once per process), so that a missing user and a wrong password take
// the same time.
Result<std::optional<std::uint32_t>> authenticateMissingUser(std::string_view password);

// Layout B's catalog key, "user:" + name. InvalidUsername for an empty name
// or one longer than 255 bytes.
Result<std::string> userCatalogKey(std::string_view name);

}  // namespace ostrel
