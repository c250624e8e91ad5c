/*
 * Tests the byte format of user records and the user operations that a Layout B store builds on
 * it. The format tests encode, decode and authenticate plain strings without a store. The store
 * tests go through the fixture, and where they need a broken or older record they put its bytes
 * straight into the catalog table under "user:" plus the name. A wrong password or an unknown name
 * gives an empty answer, while a malformed record or an invalid name gives an error, and the tests
 * keep these two outcomes apart.
 */
#include "engine/storage/users.h"

#include <gtest/gtest.h>
#include <lmdb.h>

#include <memory_resource>
#include <string>
#include <vector>

#include "tests/engine/storage/layout_b_fixture.h"
#include "tests/engine/storage/users_contract.h"

namespace ostrel::test {
namespace {

// The bytes count up from 0, so digests made with this salt can be compared with constants; a
// random salt would change them on every run.
UserSalt countingSalt() {
  UserSalt salt;
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<unsigned char>(i);
  return salt;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: as a negative signed char, a byte such as 0xc0 would give a
  // negative index into the digits. Here it gives 12 and 0, so "c0".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// A record in the older form: one SHA-256 over the salt and the password.
std::string olderRecord(std::string_view name, std::string_view password, std::uint32_t capabilities) {
  // The result is 16 bytes of salt, 32 of digest, 4 of capabilities, 1 of name length and then the
  // name. Nothing follows the name, which is what sets this form apart from the newer one.
  const UserSalt salt = countingSalt();
  const UserDigest digest = must(userPasswordDigest(salt, password));
  std::string record(reinterpret_cast<const char*>(salt.data()), salt.size());
  record.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  // Lowest byte first, whatever the byte order of the machine: 5 becomes 05 00 00 00.
  for (int shift = 0; shift < 32; shift += 8) record.push_back(static_cast<char>((capabilities >> shift) & 0xFF));
  record.push_back(static_cast<char>(name.size()));
  record.append(name);
  return record;
}

// --- The record format --------------------------------------------------------------

TEST(UserRecordFormat, LaysOutSaltDigestCapabilitiesNameAndDerivation) {
  // The four capability bytes all differ, so a wrong byte order cannot pass unnoticed.
  std::string record = must(encodeUserRecordWithSalt("ada", "secret", 0x01020307, countingSalt()));
  // 16 salt + 32 digest + 4 capabilities + 1 name length + 3 name + 5 derivation = 61.
  ASSERT_EQ(record.size(), 61u);
  EXPECT_EQ(hex(record.substr(0, 16)), "000102030405060708090a0b0c0d0e0f");
  // PBKDF2-HMAC-SHA256 of the password with the salt, 600,000 rounds.
  EXPECT_EQ(hex(record.substr(16, 32)), "40595f52de533962fe67dfc916702017baa23908e1e26ea122766e9215bcd403");
  EXPECT_EQ(hex(record.substr(48, 4)), "07030201");  // little-endian
  EXPECT_EQ(record[52], 3);
  EXPECT_EQ(record.substr(53, 3), "ada");
  // 600,000 is 0x000927c0, stored lowest byte first as c0 27 09 00 after the derivation byte 01.
  EXPECT_EQ(hex(record.substr(56)), "01c0270900");  // derivation 1, 600,000 little-endian

  std::string empty = must(encodeUserRecordWithSalt("ada", "", 0, countingSalt()));
  EXPECT_EQ(hex(empty.substr(16, 32)), "ffa81c4acdf4b1394384005f0aaf083dd4c7bae97d8dc466581ecf75bb005eb9");
}

TEST(UserRecordFormat, TheOlderFormIsStillVerifiedAndAskedToBeRewritten) {
  std::pmr::monotonic_buffer_resource memory;
  const std::string older = olderRecord("ada", "secret", 7);
  // 53 fixed bytes and the 3 of "ada"; the five derivation bytes of the newer form are absent.
  ASSERT_EQ(older.size(), 56u);
  // SHA-256 over the salt followed by the password.
  EXPECT_EQ(hex(older.substr(16, 32)), "67557c0d86179c45199f096d85b7aeb2b8b34bf423c403ba517f72bcc5913c4c");
  UserRecord decoded = must(decodeUserRecord(older, &memory));
  // The older form stores no round count, and the decoder reports that as 0.
  EXPECT_EQ(decoded.iterations, 0u);
  EXPECT_TRUE(needsRehash(decoded));
  // Filled by authentication only when the password matches and the record is in the older form.
  // The wrong password is tried first, so a value seen later must come from the good one.
  std::optional<std::string> rewrite;
  EXPECT_EQ(must(authenticateUserRecord(older, "wrong", &rewrite)), std::nullopt);
  EXPECT_FALSE(rewrite);  // only a good password is worth a rewrite
  EXPECT_EQ(must(authenticateUserRecord(older, "secret", &rewrite)), std::optional<std::uint32_t>(7));
  ASSERT_TRUE(rewrite);
  UserRecord fresh = must(decodeUserRecord(*rewrite, &memory));
  EXPECT_EQ(fresh.name, "ada");
  EXPECT_EQ(fresh.capabilities, 7u);
  EXPECT_EQ(fresh.iterations, kUserKdfIterations);
  EXPECT_FALSE(needsRehash(fresh));
  EXPECT_EQ(must(authenticateUserRecord(*rewrite, "secret")), std::optional<std::uint32_t>(7));

  // A second variable is needed because the record being checked is the string held in the first
  // one, and the check must start from an empty optional.
  std::optional<std::string> again;
  EXPECT_EQ(must(authenticateUserRecord(*rewrite, "secret", &again)), std::optional<std::uint32_t>(7));
  EXPECT_FALSE(again);  // already in the form written now
}

TEST(UserRecordFormat, DecodesWhatItEncodesAndChecksPasswords) {
  std::pmr::monotonic_buffer_resource memory;
  std::string record = must(encodeUserRecord("ada", "secret", 7));
  UserRecord decoded = must(decodeUserRecord(record, &memory));
  EXPECT_EQ(decoded.name, "ada");
  EXPECT_EQ(decoded.capabilities, 7u);
  EXPECT_TRUE(must(passwordMatches(decoded, "secret")));
  EXPECT_FALSE(must(passwordMatches(decoded, "Secret")));
  EXPECT_FALSE(must(passwordMatches(decoded, "")));
  EXPECT_EQ(must(authenticateUserRecord(record, "secret")), std::optional<std::uint32_t>(7));
  EXPECT_EQ(must(authenticateUserRecord(record, "wrong")), std::nullopt);
  // A fresh salt on every write: the same user twice gives two records.
  EXPECT_NE(must(encodeUserRecord("ada", "secret", 7)), record);
}

TEST(UserRecordFormat, RefusesMalformedRecordsAndNames) {
  std::pmr::monotonic_buffer_resource memory;
  std::string record = must(encodeUserRecord("ada", "pw", 1));
  struct Case {
    std::string bytes;
    const char* what;
  };
  // The record for "ada" is 61 bytes long. Cutting at 52 loses the name length, at 55 the last
  // letter of the name, and at 57 all but one byte of the derivation. A cut at exactly 56 is not
  // listed because that length is a valid older record. The replaced tails need their explicit
  // length of 5, since they contain zero bytes.
  const Case kCases[] = {
      {"", "empty"},
      {record.substr(0, 52), "shorter than the fixed part"},
      {record.substr(0, 55), "name cut short"},
      {record + "x", "longer than its name length and derivation"},
      {record.substr(0, 57), "derivation cut short"},
      {record.substr(0, 56) + std::string("\x02\x10\0\0\0", 5), "unknown derivation"},
      {record.substr(0, 56) + std::string("\x01\0\0\0\0", 5), "no rounds"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(errorOf(decodeUserRecord(c.bytes, &memory)), Error::InvalidUserRecord) << c.what;
    // The password is the right one, so the error can only come from the shape of the record.
    EXPECT_EQ(errorOf(authenticateUserRecord(c.bytes, "pw")), Error::InvalidUserRecord) << c.what;
  }
  // A 255-byte name is the longest: 53 + 255 + 5 = 313 bytes.
  std::string longest = must(encodeUserRecord(std::string(255, 'n'), "pw", 1));
  EXPECT_EQ(longest.size(), 313u);
  EXPECT_EQ(must(decodeUserRecord(longest, &memory)).name.size(), 255u);
  // The name length is stored in a single byte, which cannot hold 256.
  EXPECT_EQ(errorOf(encodeUserRecord(std::string(256, 'n'), "pw", 1)), Error::InvalidUsername);

  EXPECT_EQ(must(userCatalogKey("ada")), "user:ada");
  EXPECT_EQ(errorOf(userCatalogKey("")), Error::InvalidUsername);
  EXPECT_EQ(errorOf(userCatalogKey(std::string(256, 'n'))), Error::InvalidUsername);
}

// --- Layout B's users ------------------------------------------------------------------

class LayoutBUsersTest : public LayoutBTest {
 protected:
  // The names are copied into ordinary strings because the memory resource, and whatever the list
  // allocated from it, is gone when this returns.
  std::vector<std::string> users() {
    std::pmr::monotonic_buffer_resource memory;
    auto names = must(store().listUsers(&memory));
    return std::vector<std::string>(names.begin(), names.end());
  }
};

TEST_F(LayoutBUsersTest, UsersAreCreatedAuthenticatedListedAndDeleted) {
  EXPECT_FALSE(store().hasUsers());
  EXPECT_TRUE(users().empty());
  // "bea" is added before "ada", so the sorted list expected below cannot be mere insertion order.
  must(store().addUser("bea", "pw-b", 3));
  EXPECT_TRUE(store().hasUsers());
  must(store().addUser("ada", "pw-a", 1));
  must(store().addUser("root", "", 7));  // the empty password is a password

  EXPECT_EQ(users(), (std::vector<std::string>{"ada", "bea", "root"}));
  EXPECT_EQ(must(store().authenticateUser("ada", "pw-a")), std::optional<std::uint32_t>(1));
  EXPECT_EQ(must(store().authenticateUser("bea", "pw-b")), std::optional<std::uint32_t>(3));
  EXPECT_EQ(must(store().authenticateUser("root", "")), std::optional<std::uint32_t>(7));
  // A wrong password and an unknown name are answers, not errors.
  EXPECT_EQ(must(store().authenticateUser("ada", "pw-b")), std::nullopt);
  EXPECT_EQ(must(store().authenticateUser("root", "x")), std::nullopt);
  EXPECT_EQ(must(store().authenticateUser("cyd", "pw-a")), std::nullopt);

  EXPECT_TRUE(must(store().deleteUser("bea")));
  // Deleting a name that is no longer there answers false and is not an error.
  EXPECT_FALSE(must(store().deleteUser("bea")));
  EXPECT_EQ(must(store().authenticateUser("bea", "pw-b")), std::nullopt);
  EXPECT_EQ(users(), (std::vector<std::string>{"ada", "root"}));
}

// The shared checks compare the derivation count and the generation before and after single calls,
// so nothing else may derive keys or change users while they run. They lower the derivation rounds
// to 1000 first and set the value back to 0 at the end.
TEST_F(LayoutBUsersTest, MissingUsersDeriveAndChangesMoveTheGeneration) { test::expectUsersContract(store()); }

TEST_F(LayoutBUsersTest, AddingAUserAgainReplacesItsPasswordAndCapabilities) {
  must(store().addUser("ada", "old", 1));
  must(store().addUser("ada", "new", 6));
  EXPECT_EQ(must(store().authenticateUser("ada", "old")), std::nullopt);
  EXPECT_EQ(must(store().authenticateUser("ada", "new")), std::optional<std::uint32_t>(6));
  // A second add under the same name overwrites the record, so the list still holds one entry.
  EXPECT_EQ(users(), std::vector<std::string>{"ada"});
}

TEST_F(LayoutBUsersTest, NamesAreOneTo255Bytes) {
  std::string longest(255, 'n');
  must(store().addUser(longest, "pw", 1));
  EXPECT_EQ(users(), std::vector<std::string>{longest});
  EXPECT_EQ(must(store().authenticateUser(longest, "pw")), std::optional<std::uint32_t>(1));
  // One length on each side of the allowed range, 0 and 256. All three operations refuse the name
  // itself, unlike an unknown but valid name, which only gives an empty answer.
  for (const std::string& bad : {std::string(), std::string(256, 'n')}) {
    EXPECT_EQ(errorOf(store().addUser(bad, "pw", 1)), Error::InvalidUsername);
    EXPECT_EQ(errorOf(store().authenticateUser(bad, "pw")), Error::InvalidUsername);
    EXPECT_EQ(errorOf(store().deleteUser(bad)), Error::InvalidUsername);
  }
  EXPECT_EQ(users(), std::vector<std::string>{longest});
}

TEST_F(LayoutBUsersTest, ACorruptRecordFailsItsAuthentication) {
  {
    auto txn = write();
    // Byte 52 holds the name length, and 'x' is 120, so the record would need at least 53 + 120 =
    // 173 bytes but has 60.
    must(store().capturedPut(txn, LayoutBTable::catalog, "user:eve", std::string(60, 'x')));
    must(txn.commit());
  }
  EXPECT_EQ(errorOf(store().authenticateUser("eve", "pw")), Error::InvalidUserRecord);
}

TEST_F(LayoutBUsersTest, AnOlderRecordIsRewrittenAtTheNextGoodLogin) {
  const std::string older = olderRecord("ada", "secret", 5);
  {
    auto txn = write();
    must(store().capturedPut(txn, LayoutBTable::catalog, "user:ada", older));
    must(txn.commit());
  }
  // Reads the raw record in a new read transaction on each call, so it sees the latest commit. The
  // bytes are copied out because LMDB's pointers are valid only while the transaction lasts.
  auto stored = [&] {
    auto txn = must(store().beginReadTxn());
    char name[] = "user:ada";
    // The key is the 8 characters without the terminating zero, which is not part of the stored
    // key.
    MDB_val key{sizeof name - 1, name}, value{};
    if (mdb_get(txn.handle(), store().dbi(LayoutBTable::catalog), &key, &value) != 0) return std::string();
    return std::string(static_cast<const char*>(value.mv_data), value.mv_size);
  };
  EXPECT_EQ(must(store().authenticateUser("ada", "wrong")), std::nullopt);
  // A failed login must leave the stored bytes exactly as they were.
  EXPECT_EQ(stored(), older);
  EXPECT_EQ(must(store().authenticateUser("ada", "secret")), std::optional<std::uint32_t>(5));
  std::pmr::monotonic_buffer_resource memory;
  // The round count has moved from 0 to the current one, which proves that the login stored the
  // new record.
  EXPECT_EQ(must(decodeUserRecord(stored(), &memory)).iterations, kUserKdfIterations);
  EXPECT_EQ(must(store().authenticateUser("ada", "secret")), std::optional<std::uint32_t>(5));
  EXPECT_EQ(must(store().authenticateUser("ada", "wrong")), std::nullopt);
}

TEST_F(LayoutBUsersTest, ListingSkipsOtherCatalogKeysAndUsersStayOutOfTheLog) {
  RecordingWal wal;
  store().attachWal(&wal);
  {
    auto txn = write();
    must(store().capturedPut(txn, LayoutBTable::catalog, "idx:vertex::name", "\x01"));
    // This key and the next share the letters "user" but lack the colon, so a listing that matched
    // only those letters would wrongly include them.
    must(store().capturedPut(txn, LayoutBTable::catalog, "usera", "not a user"));
    must(store().capturedPut(txn, LayoutBTable::catalog, "userz", "not a user"));
    must(txn.commit());
  }
  // Counted after the direct catalog writes, so that only the user changes below are measured.
  std::size_t records = wal.records.size();
  must(store().addUser("ada", "pw", 1));
  EXPECT_TRUE(must(store().deleteUser("ada")));
  EXPECT_FALSE(must(store().deleteUser("ada")));
  must(store().addUser("bea", "pw", 1));
  EXPECT_EQ(wal.records.size(), records);  // no user change reaches the log
  // The store outlives this local log, so it must be detached before the test returns.
  store().attachWal(nullptr);
  EXPECT_EQ(users(), std::vector<std::string>{"bea"});
}

}  // namespace
}  // namespace ostrel::test
