// Layout A's environment: the open-time markers and manifest, the map-size
// and page-size checks, closing, reloading and copying, index listings,
// the capture of write transactions for the log, and users.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "engine/storage/layout_a_format.h"
#include "engine/storage/layout_b_store.h"
#include "engine/storage/registry.h"
#include "engine/storage/users.h"
#include "engine/storage/wal.h"
#include "tests/engine/storage/layout_a_fixture.h"
#include "tests/engine/storage/users_contract.h"

namespace ostrel::test {
namespace {

// Tests a layout A store as an LMDB environment: what opening writes, checks and refuses, and what
// survives a close, copy or replay. LayoutATest cases start from the store their fixture has
// opened, while LayoutAOpen cases work in a directory of their own, which some fill with raw rows
// or a changed file before the store sees it. rawValue reads stored bytes directly, so the on-disk
// formats are pinned apart from the store's own decoding. In the capture tests an attached
// RecordingWal shows what a commit sent to the log.
std::uint32_t systemPageSize() { return static_cast<std::uint32_t>(::sysconf(_SC_PAGESIZE)); }

// Asks the linked library at run time, so the expected log line follows whichever LMDB is in use.
std::string lmdbVersionText() {
  int major = 0, minor = 0, patch = 0;
  mdb_version(&major, &minor, &patch);
  return fmt::format("{}.{}.{}", major, minor, patch);
}

// LMDB raises this id when a write commits, so an equal id before and after shows that nothing was
// written.
std::uint64_t lastTransactionId(LayoutAStore& store) {
  MDB_envinfo info{};
  EXPECT_EQ(mdb_env_info(store.env(), &info), 0);
  return info.me_last_txnid;
}

TEST_F(LayoutATest, ANewEnvironmentGetsItsMarkersAndAManifestOnce) {
  auto txn = read();
  for (LayoutATable labels : {LayoutATable::vertexLabels, LayoutATable::edgeLabels}) {
    EXPECT_EQ(rawValue(store(), txn, labels, "_meta:label_format"), "u32");
    EXPECT_EQ(rawValue(store(), txn, labels, "_meta:label_counts"), "1");
  }
  EXPECT_EQ(rawValue(store(), txn, LayoutATable::edgeLabels, "_meta:edge_key_format"), "id");
  // The first byte sorts the marker behind the registrations, which begin with 0 or 1.
  EXPECT_EQ(rawValue(store(), txn, LayoutATable::indexedProperties, std::string("\xFF" "index_format", 13)),
            std::string(1, '\x02'));
  auto manifest = rawValue(store(), txn, LayoutATable::main, "_sys:manifest");
  ASSERT_TRUE(manifest);
  // Two 4-byte words, schema version and page size, then three 2-byte parts of the LMDB version: 8
  // + 6 = 14.
  ASSERT_EQ(manifest->size(), 14u);
  std::uint32_t schema = 0, pageSize = 0;
  std::memcpy(&schema, manifest->data(), 4);
  std::memcpy(&pageSize, manifest->data() + 4, 4);
  EXPECT_EQ(schema, 1u);
  EXPECT_EQ(pageSize, systemPageSize());
  EXPECT_EQ(store().manifest().pageSize, systemPageSize());
  EXPECT_FALSE(rawValue(store(), txn, LayoutATable::main, "_meta:storage_format"));
  // open() replaces the store, so this transaction must end while its environment is still there.
  txn.abort();

  // A second open writes nothing and logs no manifest line.
  const std::uint64_t before = lastTransactionId(store());
  LogCapture log;
  open();
  EXPECT_EQ(lastTransactionId(store()), before);
  EXPECT_FALSE(log.hasPrefix("info (manifest)"));
  EXPECT_EQ(store().manifest().schemaVersion, 1u);
}

TEST(LayoutAOpen, TheFirstOpenLogsTheManifestAndTheIndexFormat) {
  TempDir dir;
  LogCapture log;
  auto store = must(LayoutAStore::open(dir / "fresh/db", 64ull << 20, false, std::nullopt));
  ASSERT_TRUE(store);
  EXPECT_TRUE(log.has(fmt::format("info (manifest): manifest: schema_version=1 page_size={} lmdb={}",
                                  systemPageSize(), lmdbVersionText())))
      << fmt::format("{}", fmt::join(log.lines, "\n"));
  EXPECT_TRUE(log.has("info (lmdb): index format upgraded to v2 (0 of 0 vertex index(es) rebuilt)"));
  EXPECT_TRUE(isDirectory(dir / "fresh/db"));
}

TEST(LayoutAOpen, LmdbsOwnToolsReadTheMarkersAndTheManifest) {
  TempDir dir;
  { must(LayoutAStore::open(dir / "db", 64ull << 20, false, std::nullopt)); }
  // The store has been closed by the block above, so mdb_stat reads only what reached the disk.
  std::string stat = runProgram({"mdb_stat", "-a", dir / "db"});
  for (const char* name : {"vertex_labels", "edge_labels", "indexed_properties", "property_index", "_sys_users"}) {
    EXPECT_NE(stat.find(fmt::format("Status of {}\n", name)), std::string::npos) << name;
  }
  auto main = dumpDatabase(dir / "db", "");
  std::string manifest;
  for (const auto& [key, value] : main) {
    if (key == hexOf("_sys:manifest")) manifest = value;
  }
  int major = 0, minor = 0, patch = 0;
  mdb_version(&major, &minor, &patch);
  std::string expected;
  // Rebuilds the 14 bytes in the host's byte order and compares them as hex, the form in which the
  // dump gives keys and values.
  for (std::uint32_t word : {1u, systemPageSize()}) expected.append(reinterpret_cast<const char*>(&word), 4);
  for (int part : {major, minor, patch}) {
    auto half = static_cast<std::uint16_t>(part);
    expected.append(reinterpret_cast<const char*>(&half), 2);
  }
  EXPECT_EQ(manifest, hexOf(expected));
  auto edgeLabels = dumpDatabase(dir / "db", "edge_labels");
  EXPECT_NE(std::find(edgeLabels.begin(), edgeLabels.end(),
                      std::pair{hexOf("_meta:edge_key_format"), hexOf("id")}),
            edgeLabels.end());
}

TEST(LayoutAOpen, RefusesADataFileLargerThanTheMap) {
  TempDir dir;
  { must(LayoutAStore::open(dir / "db", 64ull << 20, false, std::nullopt)); }
  {
    auto data = File::open(dir / "db/data.mdb", O_RDWR);
    ASSERT_TRUE(data);
    ASSERT_TRUE(data->truncate(200ull << 20));  // sparse
  }
  LogCapture log;
  // The check goes by the file's length. Stretching added no data, but 200 MiB does not fit a 100
  // MiB map; the 256 MiB map further down opens the same file.
  auto refused = LayoutAStore::open(dir / "db", 100ull << 20, false, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::MapSizeTooSmall);
  EXPECT_TRUE(log.has(fmt::format("error (lmdb): data.mdb is {} bytes but map_size is {}; refusing start to avoid "
                                  "MDB_MAP_FULL",
                                  200ull << 20, 100ull << 20)));
  EXPECT_TRUE(LayoutAStore::open(dir / "db", 256ull << 20, false, std::nullopt));
}

TEST(LayoutAOpen, RefusesALayoutBDatabase) {
  TempDir dir;
  { must(LayoutBStore::open(dir / "db", 64ull << 20, false)); }
  // The layout B store is closed by now, so the refusal rests on what it left on disk.
  auto refused = LayoutAStore::open(dir / "db", 64ull << 20, false, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::StorageFormatUnsupported);
}

TEST(LayoutAOpen, APageSizeAppliesOnlyToANewEnvironment) {
  TempDir dir;
  auto created = LayoutAStore::open(dir / "db", 64ull << 20, false, systemPageSize());
  ASSERT_TRUE(created) << errorName(created.error());
  EXPECT_EQ((*created)->manifest().pageSize, systemPageSize());
  // The result holds the owning pointer, so this closes the environment. LMDB must not have one
  // environment open twice in a process.
  created->reset();
  // An existing environment keeps its page size whatever is asked.
  EXPECT_TRUE(LayoutAStore::open(dir / "db", 64ull << 20, false, 65536u));

  LogCapture log;
  // 1000 is not a power of two. The size is refused before LMDB creates a data file, as the last
  // check shows.
  auto refused = LayoutAStore::open(dir / "other", 64ull << 20, false, 1000u);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::InvalidPageSize);
  EXPECT_TRUE(log.hasPrefix("error (lmdb): invalid LMDB page size 1000: "));
  EXPECT_FALSE(pathExists(dir / "other/data.mdb"));
}

TEST_F(LayoutATest, AClosedEnvironmentRefusesWorkUntilReloaded) {
  {
    auto txn = write();
    vertex(txn, "person");
    must(txn.commit());
  }
  store().closeEnv();
  store().closeEnv();  // a second close does nothing
  EXPECT_EQ(store().copyEnv(dir_ / "copy").error(), Error::EnvClosed);
  // The calls do not all fail alike: setMapSize has its own error, and hasUsers simply reads as
  // false.
  EXPECT_EQ(store().setMapSize(128ull << 20).error(), Error::LmdbEnvNotOpen);
  EXPECT_EQ(store().beginReadTxn().error(), Error::EnvClosed);
  EXPECT_EQ(store().beginWriteTxn().error(), Error::EnvClosed);
  EXPECT_EQ(store().listIndexes(std::pmr::get_default_resource()).error(), Error::EnvClosed);
  EXPECT_FALSE(store().hasUsers());

  LogCapture log;
  // Reloading opens the same path again, and the vertex committed before the close is still there.
  ASSERT_TRUE(store().reloadEnv());
  EXPECT_TRUE(log.has("info (lmdb): LMDB env reloaded from " + path()));
  auto txn = read();
  EXPECT_EQ(must(store().vertexCount(txn)), 1u);
}

TEST_F(LayoutATest, ACompactingCopyOpensAsTheSameDatabase) {
  {
    auto txn = write();
    VertexId ada = vertex(txn, "person");
    must(store().setProperty(txn, ada, "name", PropertyValue::string("ada")));
    must(txn.commit());
  }
  // LMDB's copy does not create its target directory, so the test makes it.
  ASSERT_TRUE(makeDirectories(dir_ / "copy"));
  ASSERT_TRUE(store().copyEnv(dir_ / "copy"));
  auto copy = must(LayoutAStore::open(dir_ / "copy", 64ull << 20, false, std::nullopt));
  ASSERT_TRUE(copy);
  auto txn = must(copy->beginReadTxn());
  std::pmr::monotonic_buffer_resource memory;
  auto name = must(copy->getVertexProperty(txn, 1, "name", &memory));
  ASSERT_TRUE(name);
  EXPECT_EQ(name->bytes(), "ada");
}

TEST_F(LayoutATest, ASetMapSizeIsKept) {
  ASSERT_TRUE(store().setMapSize(128ull << 20));
  EXPECT_EQ(store().mapSize(), 128ull << 20);
}

TEST(LayoutAOpen, ShortAndFormatKeysOfTheRegistrationsAreNeitherLoadedNorListed) {
  TempDir dir;
  // Explicit lengths are needed because the first two keys begin with a zero byte, where a plain C
  // string would end. "age" is a separate literal since its a would otherwise be read as another
  // hex digit of the escape. The first row is a bare 3-byte head with no property name, and the
  // last is the format marker; neither counts, which leaves two registrations.
  writeRawEnvironment(dir / "db", {
                                      {"indexed_properties", std::string("\x00\xFF\xFF", 3), "\x01"},
                                      {"indexed_properties", std::string("\x00\xFF\xFF" "age", 6), "\x01"},
                                      {"indexed_properties", std::string("\x01\xFF\xFF" "w", 4), "\x01"},
                                      {"indexed_properties", std::string("\xFF" "index_format", 13), "\x02"},
                                  });
  auto store = must(LayoutAStore::open(dir / "db", 64ull << 20, false, std::nullopt));
  ASSERT_TRUE(store);
  EXPECT_EQ(store->indexRegistry().size(), 2u);
  EXPECT_TRUE(store->indexRegistry().contains("age"));
  EXPECT_TRUE(store->indexRegistry().contains("w"));
  auto listed = must(store->listIndexes(std::pmr::get_default_resource()));
  ASSERT_EQ(listed.size(), 2u);
  // Listing follows key order, and the leading byte is 0 for a vertex and 1 for an edge.
  EXPECT_EQ(listed[0].elementType, "vertex");
  EXPECT_EQ(listed[0].key, "age");
  EXPECT_EQ(listed[1].elementType, "edge");
  EXPECT_EQ(listed[1].key, "w");
}

TEST(LayoutAOpen, TheAccessPolicyIsReadAtOpen) {
  TempDir dir;
  writeRawEnvironment(dir / "reserved", {{"", "_meta:access_policy", "mcp_write_exclusive"}});
  // The flag follows the stored text, not merely the key's presence.
  writeRawEnvironment(dir / "other", {{"", "_meta:access_policy", "open"}});
  EXPECT_TRUE(must(LayoutAStore::open(dir / "reserved", 64ull << 20, false, std::nullopt))->mcpWriteExclusive());
  EXPECT_FALSE(must(LayoutAStore::open(dir / "other", 64ull << 20, false, std::nullopt))->mcpWriteExclusive());
}

TEST_F(LayoutATest, IsTheRegistrysLayoutAOpener) {
  // Closes the fixture's store first, because the same path is opened again below.
  store_.reset();
  auto backend = must(openLayoutA(path(), 64ull << 20, false, std::nullopt));
  ASSERT_TRUE(backend);
  EXPECT_EQ(backend->graph().storageFormat(), StorageFormat::layoutA);
  EXPECT_NE(backend->asLayoutA(), nullptr);
  EXPECT_EQ(must(detectStorageFormat(path())), StorageFormat::layoutA);
}

// --- Capture for the write-ahead log -----------------------------------------------------

TEST_F(LayoutATest, ACapturedCommitAppendsItsEntriesAndStoresTheAppliedMark) {
  RecordingWal wal;
  store().attachWal(&wal);
  {
    auto txn = write();
    vertex(txn, "person");
    // Before the commit: the blob, counter and label entries are captured.
    std::string_view entries = store().captureBuffer();
    EXPECT_GT(store().capturedCount(), 4u);
    EXPECT_EQ(entries[0], 1);  // put
    EXPECT_EQ(entries[1], 0);  // main database: "_meta:next_vertex_id" first
    must(txn.commit());
  }
  ASSERT_EQ(wal.records.size(), 1u);
  EXPECT_EQ(wal.records[0].transactionId, 1u);
  // The commit that appended record 1 has also moved the applied mark to 1.
  EXPECT_EQ(must(store().walApplied()), 1u);

  {
    // Users stay outside the log; a delete of a missing key records nothing.
    auto txn = write();
    EXPECT_EQ(must(store().capturedPutA(txn.handle(), LayoutATable::users, "ann", "x")), 0);
    EXPECT_EQ(must(store().capturedDeleteA(txn.handle(), LayoutATable::main, "missing")), MDB_NOTFOUND);
    EXPECT_EQ(store().capturedCount(), 0u);
    // Nothing was captured, so this commit appends no record and uses up no number: the next one
    // logged is 2, not 3.
    must(txn.commit());
  }
  EXPECT_EQ(wal.records.size(), 1u);
  EXPECT_EQ(must(store().walApplied()), 1u);

  {
    auto txn = write();
    vertex(txn, "person");
    must(txn.commit());
  }
  ASSERT_EQ(wal.records.size(), 2u);
  EXPECT_EQ(wal.records[1].transactionId, 2u);
  auto txn = read();
  char applied[8];
  // The mark is stored little-endian, unlike the big-endian ids in keys.
  storeLittle(applied, std::uint64_t{2});
  EXPECT_EQ(rawValue(store(), txn, LayoutATable::main, "_meta:wal_applied"), std::string(applied, 8));
}

TEST_F(LayoutATest, AFailedAppendCommitsNothing) {
  RecordingWal wal;
  wal.failAppend = true;
  store().attachWal(&wal);
  {
    auto txn = write();
    vertex(txn, "person");
    // The log append comes before the store's own commit, so when it fails the vertex is gone
    // along with the transaction.
    EXPECT_EQ(txn.commit().error(), Error::WriteFailed);
  }
  auto txn = read();
  EXPECT_EQ(must(store().vertexCount(txn)), 0u);
}

TEST_F(LayoutATest, AppliesALoggedTransactionAndLearnsItsIndexes) {
  std::string entries;
  appendWalEntry(entries, WalOp::put, 3, std::string("\x00\xFF\xFF" "name", 7));
  appendLengthPrefixed(entries, "\x01");
  appendWalEntry(entries, WalOp::put, 0, "vb" + be<std::uint64_t>(9));
  appendLengthPrefixed(entries, be<std::uint32_t>(0));
  // Deleting a key the store does not have must not fail the replay.
  appendWalEntry(entries, WalOp::del, 0, "missing");
  // The fields are the transaction id, the entries and their count. The store's mark moves
  // straight to 7; ids 1 to 6 need not have come first.
  ASSERT_TRUE(store().applyWalRecord({7, entries, 3}));
  EXPECT_TRUE(store().indexRegistry().contains("name"));
  EXPECT_EQ(must(store().walApplied()), 7u);
  auto txn = read();
  // The blob alone makes vertex 9 exist; the record set no counter and no label index entry.
  EXPECT_TRUE(must(store().vertexExists(txn, 9)));
  txn.abort();

  // Table 5 (the users) is never logged, so a record naming it is refused.
  std::string users;
  appendWalEntry(users, WalOp::put, 5, "ann");
  appendLengthPrefixed(users, "x");
  EXPECT_EQ(store().applyWalRecord({8, users, 1}).error(), Error::MalformedWalRecord);
  EXPECT_EQ(must(store().walApplied()), 7u);
}

// --- Users ---------------------------------------------------------------------------------

TEST_F(LayoutATest, UsersAuthenticateWithTheirPasswordAndCapabilities) {
  EXPECT_FALSE(store().hasUsers());
  EXPECT_TRUE(must(store().listUsers(std::pmr::get_default_resource())).empty());
  ASSERT_TRUE(store().addUser("bea", "secret", 7));
  ASSERT_TRUE(store().addUser("ann", "", 1));
  EXPECT_TRUE(store().hasUsers());
  EXPECT_EQ(must(store().authenticateUser("bea", "secret")), 7u);
  EXPECT_EQ(must(store().authenticateUser("ann", "")), 1u);  // the empty password is a password
  // A wrong password and an unknown name give the same empty answer and no error.
  EXPECT_EQ(must(store().authenticateUser("bea", "wrong")), std::nullopt);
  EXPECT_EQ(must(store().authenticateUser("cid", "secret")), std::nullopt);
  auto names = must(store().listUsers(std::pmr::get_default_resource()));
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "ann");
  EXPECT_EQ(names[1], "bea");

  // Writing a user again replaces every field.
  ASSERT_TRUE(store().addUser("bea", "other", 2));
  EXPECT_EQ(must(store().authenticateUser("bea", "secret")), std::nullopt);
  EXPECT_EQ(must(store().authenticateUser("bea", "other")), 2u);

  // The result tells whether there was a user to delete; a second delete is no error.
  EXPECT_TRUE(must(store().deleteUser("bea")));
  EXPECT_FALSE(must(store().deleteUser("bea")));
  EXPECT_EQ(must(store().authenticateUser("bea", "other")), std::nullopt);
}

TEST_F(LayoutATest, MissingUsersDeriveAndChangesMoveTheGeneration) { test::expectUsersContract(store()); }

TEST_F(LayoutATest, AUserRecordHoldsSaltDigestCapabilitiesAndName) {
  ASSERT_TRUE(store().addUser("ann", "pw", 0x01020304));
  auto txn = read();
  auto record = rawValue(store(), txn, LayoutATable::users, "ann");
  ASSERT_TRUE(record);
  // Salt takes bytes 0 to 15, the digest 16 to 47, the capabilities 48 to 51 and the name's length
  // byte 52. For "ann" the name fills 53 to 55, so the trailer starts at 56.
  ASSERT_EQ(record->size(), 53u + 3 + kUserKdfTrailerBytes);
  EXPECT_EQ(record->substr(48, 4), std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ(static_cast<unsigned char>((*record)[52]), 3u);
  EXPECT_EQ(record->substr(53, 3), "ann");
  EXPECT_EQ(static_cast<unsigned char>((*record)[56]), 1u) << "the derivation: PBKDF2-HMAC-SHA256";
  txn.abort();
  ASSERT_TRUE(store().addUser("ann", "pw", 0x01020304));
  txn = read();
  EXPECT_NE(rawValue(store(), txn, LayoutATable::users, "ann")->substr(0, 16), record->substr(0, 16))
      << "every write draws a new salt";
}

TEST_F(LayoutATest, UserNamesAndRecordsAreChecked) {
  const std::string longest(255, 'n');
  ASSERT_TRUE(store().addUser(longest, "pw", 1));
  EXPECT_EQ(must(store().authenticateUser(longest, "pw")), 1u);
  // The name's length is kept in one byte, so 255 is the longest that fits.
  EXPECT_EQ(store().addUser(std::string(256, 'n'), "pw", 1).error(), Error::InvalidUsername);
  // An empty name passes the length check and is refused by LMDB, which takes no empty keys.
  EXPECT_EQ(store().addUser("", "pw", 1).error(), Error::LmdbPutFailed);
  EXPECT_EQ(must(store().listUsers(std::pmr::get_default_resource())).size(), 1u);

  auto txn = write();
  // Byte 52 would be the name length: 'x' is 120, but only 7 bytes follow it in a record of 60.
  // Such a record is reported as an error, not as a failed login.
  EXPECT_EQ(must(store().capturedPutA(txn.handle(), LayoutATable::users, "bad", std::string(60, 'x'))), 0);
  must(txn.commit());
  EXPECT_EQ(store().authenticateUser("bad", "pw").error(), Error::InvalidUserRecord);
}

}  // namespace
}  // namespace ostrel::test
