#include "engine/storage/users.h"

#include <gtest/gtest.h>

#include <memory_resource>
#include <string>
#include <vector>

#include "tests/engine/storage/layout_b_fixture.h"

namespace ostrel::test {
namespace {

UserSalt countingSalt() {
  UserSalt salt;
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<unsigned char>(i);
  return salt;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// --- The record format --------------------------------------------------------------

TEST(UserRecordFormat, LaysOutSaltDigestCapabilitiesAndName) {
  std::string record = must(encodeUserRecordWithSalt("ada", "secret", 0x01020307, countingSalt()));
  ASSERT_EQ(record.size(), 56u);
  EXPECT_EQ(hex(record.substr(0, 16)), "000102030405060708090a0b0c0d0e0f");
  // SHA-256 over the salt followed by the password.
  EXPECT_EQ(hex(record.substr(16, 32)), "67557c0d86179c45199f096d85b7aeb2b8b34bf423c403ba517f72bcc5913c4c");
  EXPECT_EQ(hex(record.substr(48, 4)), "07030201");  // little-endian
  EXPECT_EQ(record[52], 3);
  EXPECT_EQ(record.substr(53), "ada");

  // The empty password hashes the salt alone.
  std::string empty = must(encodeUserRecordWithSalt("ada", "", 0, countingSalt()));
  EXPECT_EQ(hex(empty.substr(16, 32)), "be45cb2605bf36bebde684841a28f0fd43c69850a3dce5fedba69928ee3a8991");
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
  const Case kCases[] = {
      {"", "empty"},
      {record.substr(0, 52), "shorter than the fixed part"},
      {record.substr(0, 55), "name cut short"},
      {record + "x", "longer than its name length"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(errorOf(decodeUserRecord(c.bytes, &memory)), Error::InvalidUserRecord) << c.what;
    EXPECT_EQ(errorOf(authenticateUserRecord(c.bytes, "pw")), Error::InvalidUserRecord) << c.what;
  }
  // A 255-byte name is the longest: 53 + 255 = 308 bytes.
  std::string longest = must(encodeUserRecord(std::string(255, 'n'), "pw", 1));
  EXPECT_EQ(longest.size(), 308u);
  EXPECT_EQ(must(decodeUserRecord(longest, &memory)).name.size(), 255u);
  EXPECT_EQ(errorOf(encodeUserRecord(std::string(256, 'n'), "pw", 1)), Error::InvalidUsername);

  EXPECT_EQ(must(userCatalogKey("ada")), "user:ada");
  EXPECT_EQ(errorOf(userCatalogKey("")), Error::InvalidUsername);
  EXPECT_EQ(errorOf(userCatalogKey(std::string(256, 'n'))), Error::InvalidUsername);
}

// --- Layout B's users ------------------------------------------------------------------

class LayoutBUsersTest : public LayoutBTest {
 protected:
  std::vector<std::string> users() {
    std::pmr::monotonic_buffer_resource memory;
    auto names = must(store().listUsers(&memory));
    return std::vector<std::string>(names.begin(), names.end());
  }
};

TEST_F(LayoutBUsersTest, UsersAreCreatedAuthenticatedListedAndDeleted) {
  EXPECT_FALSE(store().hasUsers());
  EXPECT_TRUE(users().empty());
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
  EXPECT_FALSE(must(store().deleteUser("bea")));
  EXPECT_EQ(must(store().authenticateUser("bea", "pw-b")), std::nullopt);
  EXPECT_EQ(users(), (std::vector<std::string>{"ada", "root"}));
}

TEST_F(LayoutBUsersTest, AddingAUserAgainReplacesItsPasswordAndCapabilities) {
  must(store().addUser("ada", "old", 1));
  must(store().addUser("ada", "new", 6));
  EXPECT_EQ(must(store().authenticateUser("ada", "old")), std::nullopt);
  EXPECT_EQ(must(store().authenticateUser("ada", "new")), std::optional<std::uint32_t>(6));
  EXPECT_EQ(users(), std::vector<std::string>{"ada"});
}

TEST_F(LayoutBUsersTest, NamesAreOneTo255Bytes) {
  std::string longest(255, 'n');
  must(store().addUser(longest, "pw", 1));
  EXPECT_EQ(users(), std::vector<std::string>{longest});
  EXPECT_EQ(must(store().authenticateUser(longest, "pw")), std::optional<std::uint32_t>(1));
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
    must(store().capturedPut(txn, LayoutBTable::catalog, "user:eve", std::string(60, 'x')));
    must(txn.commit());
  }
  EXPECT_EQ(errorOf(store().authenticateUser("eve", "pw")), Error::InvalidUserRecord);
}

TEST_F(LayoutBUsersTest, ListingSkipsOtherCatalogKeysAndUsersStayOutOfTheLog) {
  RecordingWal wal;
  store().attachWal(&wal);
  {
    auto txn = write();
    must(store().capturedPut(txn, LayoutBTable::catalog, "idx:vertex::name", "\x01"));
    must(store().capturedPut(txn, LayoutBTable::catalog, "usera", "not a user"));
    must(store().capturedPut(txn, LayoutBTable::catalog, "userz", "not a user"));
    must(txn.commit());
  }
  std::size_t records = wal.records.size();
  must(store().addUser("ada", "pw", 1));
  EXPECT_TRUE(must(store().deleteUser("ada")));
  EXPECT_FALSE(must(store().deleteUser("ada")));
  must(store().addUser("bea", "pw", 1));
  EXPECT_EQ(wal.records.size(), records);  // no user change reaches the log
  store().attachWal(nullptr);
  EXPECT_EQ(users(), std::vector<std::string>{"bea"});
}

}  // namespace
}  // namespace ostrel::test
