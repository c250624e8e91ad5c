/*
 * Follows snapshot files through their life: building a stamped name, reserving it on disk,
 * sealing it after an export, listing a database's own files and pruning old ones. The fixture
 * sets the time zone to UTC around each test, so the fixed moment always gives the stamp
 * 20250303-140509. Since the name is all that ties a file to its database, much of the checking is
 * about which names match and which are left alone.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include "kit/workspace/snapshots.h"
#include "tests/kit/workspace/workspace_test_support.h"

namespace ostrel::kit {
namespace {
namespace fs = std::filesystem;
using testing::TempFolder;
using testing::writeFile;

// The snapshot stamps in these tests are read in UTC.
class SnapshotFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* zone = ::getenv("TZ");
    // Copied into a string because the setenv call below may invalidate the pointer getenv
    // returned.
    if (zone) savedZone_ = zone;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // Puts back the zone of the process, so that later tests see the one they started with. tzset
  // makes the C library read the variable again.
  void TearDown() override {
    if (savedZone_) {
      ::setenv("TZ", savedZone_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // 3 March 2025 14:05:09 UTC.
  static std::chrono::system_clock::time_point moment(int plusSeconds = 0) {
    return std::chrono::system_clock::from_time_t(1741010709 + plusSeconds);
  }

 private:
  // Empty when TZ was not set at all, in which case TearDown removes the variable.
  std::optional<std::string> savedZone_;
};

std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const fs::path& path : paths) out.push_back(path.filename().string());
  return out;
}

TEST_F(SnapshotFiles, NamesSanitiseTheDatabaseAndStampTheMoment) {
  struct Case {
    const char* database;
    const char* file;
  };
  // Letters and digits of any script stay, as do combining marks, dots and hyphens. Each other
  // character becomes one underscore, however many bytes it takes: the four-byte emoji gives a
  // single one.
  constexpr Case kCases[] = {
      {"sales 2024", "sales_2024-20250303-140509.ndjson"},
      {"a/b", "a_b-20250303-140509.ndjson"},
      {"caf\u00e9-\u0661.v2", "caf\u00e9-\u0661.v2-20250303-140509.ndjson"},
      {"e\u0301!", "e\u0301_-20250303-140509.ndjson"},
      {"\U0001F600x", "_x-20250303-140509.ndjson"},
  };
  TempFolder folder;
  for (const Case& c : kCases) {
    EXPECT_EQ(Snapshots::destination(c.database, folder.path(), moment()), folder / c.file) << c.database;
  }
  // Working out a destination must leave the disk untouched; only reserve() creates anything.
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

TEST_F(SnapshotFiles, ReserveNeverReusesANameAndProtectsFolderAndFile) {
  TempFolder root;
  fs::path backups = root / "w" / "backups";
  // All three ask for the same moment. Each finds the earlier names taken and moves its stamp on
  // by a second, giving 09, 10 and 11.
  auto first = Snapshots::reserve("sales", backups, moment());
  auto second = Snapshots::reserve("sales", backups, moment());
  auto third = Snapshots::reserve("sales", backups, moment());
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->filename(), "sales-20250303-140509.ndjson");
  EXPECT_EQ(second->filename(), "sales-20250303-140510.ndjson");
  EXPECT_EQ(third->filename(), "sales-20250303-140511.ndjson");

  struct stat status {};
  ASSERT_EQ(::stat(backups.c_str(), &status), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(first->c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // An export replaces the file with one of its own mode; seal restores 0600.
  fs::remove(*first);
  writeFile(*first, "{}\n");
  // Sets mode 0604 outright, so the check on seal() doesn't depend on the umask.
  fs::permissions(*first, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  ASSERT_TRUE(Snapshots::seal(*first).has_value());
  ASSERT_EQ(::stat(first->c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(SnapshotFiles, ListingRecognisesOnlyTheDatabasesOwnSnapshotsNewestFirst) {
  TempFolder folder;
  // Refused for "a" are another database's files, a letter among the digits, a seven-digit time
  // and a different extension. "a-b-..." must not count as a snapshot of "a" just because it
  // starts the same way. Arabic-Indic digits do count as digits, and they list first because they
  // rank above the ASCII ones.
  for (const char* name : {"a-20250101-000000.ndjson", "a-20250301-120000.ndjson", "a-20241231-235959.ndjson",
                           "a-b-20250301-120000.ndjson", "a-2025030a-120000.ndjson", "a-20250301-120000.json",
                           "a-20250301-1200000.ndjson", "b-20250301-120000.ndjson", "a-\u0661\u0662\u0663\u0664"
                           "0301-120000.ndjson"}) {
    writeFile(folder / name, "");
  }
  EXPECT_EQ(names(Snapshots::existing("a", folder.path())),
            (std::vector<std::string>{"a-\u0661\u0662\u0663\u06640301-120000.ndjson", "a-20250301-120000.ndjson",
                                      "a-20250101-000000.ndjson", "a-20241231-235959.ndjson"}));
  EXPECT_EQ(names(Snapshots::existing("a-b", folder.path())), (std::vector<std::string>{"a-b-20250301-120000.ndjson"}));
  EXPECT_TRUE(Snapshots::existing("a", folder / "missing").empty());
  // The name is sanitised before matching, so "a/b" looks for "a_b-..." and finds nothing until
  // such a file is written.
  EXPECT_EQ(names(Snapshots::existing("a/b", folder.path())), std::vector<std::string>{});
  writeFile(folder / "a_b-20250301-120000.ndjson", "");
  EXPECT_EQ(names(Snapshots::existing("a/b", folder.path())), (std::vector<std::string>{"a_b-20250301-120000.ndjson"}));
}

TEST_F(SnapshotFiles, PruneKeepsTheNewestFive) {
  TempFolder folder;
  // The stamps are a minute apart, from 140509 to 141009, so no reservation has to shift its name.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(Snapshots::reserve("db", folder.path(), moment(i * 60)).has_value());
  // Neither this malformed stamp nor the other database's old file may be counted or deleted.
  writeFile(folder / "db-20250303-14050x.ndjson", "");
  writeFile(folder / "other-20200101-000000.ndjson", "");

  auto deleted = Snapshots::prune("db", folder.path(), Snapshots::kKeepCount);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(names(*deleted), std::vector<std::string>{"db-20250303-140509.ndjson"});
  EXPECT_EQ(Snapshots::existing("db", folder.path()).size(), 5u);
  EXPECT_TRUE(fs::exists(folder / "db-20250303-14050x.ndjson"));
  EXPECT_TRUE(fs::exists(folder / "other-20200101-000000.ndjson"));

  EXPECT_TRUE(Snapshots::prune("db", folder.path(), 5)->empty());
  // A negative count keeps nothing, just as zero would, so the five that remain all go.
  auto all = Snapshots::prune("db", folder.path(), -1);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(names(*all).front(), "db-20250303-141009.ndjson") << "newest deleted first";
  EXPECT_EQ(all->size(), 5u);
  EXPECT_TRUE(Snapshots::existing("db", folder.path()).empty());
}

}  // namespace
}  // namespace ostrel::kit
