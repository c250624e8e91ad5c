// Layout-A databases under the registry: opened beside layout-B ones, with
// their headerless write-ahead log, recovery of logged transactions, and
// replay of an older-format log.
#include <fcntl.h>

#include <gtest/gtest.h>

#include "engine/storage/layout_a_keys.h"
#include "engine/storage/layout_b_store.h"
#include "engine/storage/registry.h"
#include "engine/storage/wal.h"
#include "tests/engine/storage/layout_a_fixture.h"
#include "tests/engine/storage/wal_records.h"

namespace ostrel::test {
namespace {

// Opens databases through the registry in a temporary root where SetUp has left a layout A
// database at data/old; a new name starts out in layout B. Recovery runs while a service is being
// opened, so a test that needs a log writes wal.log first, and starts its log capture before the
// open as well. What recovery did is then read back through the service's graph, the applied mark
// and the log's own bytes.
class LayoutARegistry : public ::testing::Test {
 protected:
  // Creates the store directly, since the registry makes new databases in layout B. The result is
  // discarded at once, which closes the environment before a registry opens it again.
  void SetUp() override {
    // A database an older engine left behind.
    must(LayoutAStore::open(dir / "data/old", 64ull << 20, false, std::nullopt));
  }

  std::unique_ptr<Registry> openRegistry() {
    RegistrySettings settings;
    settings.rootPath = dir / "data";
    settings.defaultMapSize = 64ull << 20;
    settings.layoutAOpener = openLayoutA;
    settings.layoutBOpener = openLayoutB;
    return Registry::init(settings);
  }
  std::string walPath() const { return dir / "data/old/wal.log"; }
  std::string walBytes() const { return readWholeFile(walPath()).value(); }
  void writeWal(std::string_view bytes) {
    auto file = File::open(walPath(), O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->writeAllAt(bytes, 0));
  }
  static void addVertex(Service& service, std::string_view label) {
    auto txn = must(service.graph().beginWriteTxn());
    must(service.graph().addVertex(txn, label));
    must(txn.commit());
  }
  static std::uint64_t vertexCount(Service& service) {
    auto txn = must(service.graph().beginReadTxn());
    return must(service.graph().vertexCount(txn));
  }

  TempDir dir;
};

TEST_F(LayoutARegistry, OpensLayoutABesideLayoutB) {
  auto registry = openRegistry();
  auto old = must(registry->openService("old"));
  auto fresh = must(registry->openService("fresh"));
  EXPECT_EQ(old->graph().storageFormat(), StorageFormat::layoutA);
  EXPECT_EQ(fresh->graph().storageFormat(), StorageFormat::layoutB);
  EXPECT_NE(old->backend().asLayoutA(), nullptr);
  EXPECT_EQ(fresh->backend().asLayoutA(), nullptr);
  addVertex(*old, "person");
  addVertex(*fresh, "person");
  EXPECT_EQ(vertexCount(*old), 1u);

  ASSERT_TRUE(old->registerIndex("vertex", "", "name", true));
  auto indexes = must(old->backend().listIndexes(std::pmr::get_default_resource()));
  ASSERT_EQ(indexes.size(), 1u);
  EXPECT_EQ(indexes[0].key, "name");
  EXPECT_EQ(old->registerIndex("vertex", "", "age", false).error(), Error::IndexBackfillRequired);

  old.reset();
  ASSERT_TRUE(registry->deleteDatabase("old"));
  EXPECT_FALSE(pathExists(dir / "data/old"));
}

TEST_F(LayoutARegistry, WithoutALayoutAOpenerTheDatabaseIsRefused) {
  RegistrySettings settings;
  settings.rootPath = dir / "data";
  settings.defaultMapSize = 64ull << 20;
  // Only the layout B opener is set. init still returns a registry; the refusal comes when the
  // layout A database is asked for.
  settings.layoutBOpener = openLayoutB;
  auto registry = Registry::init(settings);
  EXPECT_EQ(registry->openService("old").error(), Error::StorageFormatUnsupported);
}

TEST_F(LayoutARegistry, CommitsReachAHeaderlessLog) {
  auto registry = openRegistry();
  auto service = must(registry->openService("old"));
  EXPECT_EQ(walBytes(), "");
  // Each addVertex commits one transaction, so three calls give records 1 to 3 and an applied mark
  // of 3.
  for (int i = 0; i < 3; ++i) addVertex(*service, "person");
  EXPECT_EQ(must(service->graph().walApplied()), 3u);
  WalScan scan;
  must(Wal::open(dir / "data/old", 1, scan));
  ASSERT_EQ(scan.records.size(), 3u);
  EXPECT_EQ(scan.headerLength, 0u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(must(parseWalRecord(scan.records[i].body)).transactionId, i + 1);
  }
}

TEST_F(LayoutARegistry, ALoggedTransactionTheStoreLacksIsAppliedOnOpen) {
  // A logged transaction that never reached the store: a property row and
  // an index registration.
  std::string entries;
  appendWalEntry(entries, WalOp::put, 0, vertexPropertyKeyA(1, "note"));
  // The leading byte belongs to the stored form: the property reads back as "hello" alone.
  appendLengthPrefixed(entries, "\x01" "hello");
  // Table 3 holds the index registrations. Applying this entry must also update the registry in
  // memory, which contains("note") checks below.
  appendWalEntry(entries, WalOp::put, 3, indexRegistrationKeyA(0, "note"));
  appendLengthPrefixed(entries, "\x01");
  writeWal(walRecord(1, 2, entries));

  LogCapture log;
  auto registry = openRegistry();
  auto service = must(registry->openService("old"));
  EXPECT_TRUE(log.has("info (wal): WAL: recovery applied 1 transaction(s)"));
  EXPECT_EQ(must(service->graph().walApplied()), 1u);
  EXPECT_TRUE(service->backend().asLayoutA()->indexRegistry().contains("note"));
  auto txn = must(service->graph().beginReadTxn());
  std::pmr::monotonic_buffer_resource memory;
  EXPECT_EQ(must(service->graph().getVertexProperty(txn, 1, "note", &memory))->bytes(), "hello");
  // The read transaction ends before the same thread starts a write, as LMDB allows a thread one
  // transaction at a time.
  txn.abort();

  // The next commit continues the sequence.
  addVertex(*service, "person");
  EXPECT_EQ(must(service->graph().walApplied()), 2u);
}

TEST_F(LayoutARegistry, AnOlderFormatLogIsReplayedOnceThenEmptied) {
  // Transaction 5 has its commit record and counts as stored already; 6 has a write and no commit,
  // and that is the one replayed. The store therefore ends with one vertex, labelled "pending".
  writeWal(olderWrite(5, "committed") + olderCommit(5) + olderWrite(6, "pending"));
  {
    LogCapture log;
    auto registry = openRegistry();
    auto service = must(registry->openService("old"));
    EXPECT_TRUE(log.has("info (wal): WAL: replaying uncommitted transaction tx_id=6 (1 instructions)"));
    EXPECT_TRUE(log.has("info (wal): WAL: recovery complete \u2014 replayed 1 transactions"));
    EXPECT_EQ(vertexCount(*service), 1u);
    EXPECT_EQ(walBytes(), "");
    auto txn = must(service->graph().beginReadTxn());
    std::pmr::monotonic_buffer_resource memory;
    EXPECT_EQ(must(service->graph().getVertexLabel(txn, 1, &memory)).label, "pending");
    // Replay leaves a mark in the store for 6. None is left for 5, which was skipped.
    EXPECT_TRUE(must(service->graph().olderWalRecordReplayed(txn, 6)));
    EXPECT_FALSE(must(service->graph().olderWalRecordReplayed(txn, 5)));
  }
  // As if the process died before the log was emptied: the same log again.
  writeWal(olderWrite(6, "pending"));
  // The mark for 6 makes this open skip the record, so the count stays 1; replaying again would
  // make it 2.
  auto registry = openRegistry();
  auto service = must(registry->openService("old"));
  EXPECT_EQ(vertexCount(*service), 1u);
}

}  // namespace
}  // namespace ostrel::test
