// Recovery through the registry: what a reopened database finds in its log.
#include <fcntl.h>

#include <gtest/gtest.h>

#include "engine/base/endian.h"
#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/storage/layout_b_store.h"
#include "engine/storage/registry.h"
#include "engine/storage/wal.h"
#include "tests/engine/storage/layout_b_fixture.h"
#include "tests/engine/storage/wal_records.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

using test::must;

// Drives a database through the registry, closes it, rewrites the bytes of its log on disk and
// opens it again to see what recovery does. The fixture keeps the data directory, which outlives
// several registries within one test, and the log lines caught since the last clear. A test must
// let its registry and service go before it calls writeWal, because the log is examined when the
// database is opened. Results are read back in three ways: from the store (vertexCount,
// walApplied), from the log file (walBytes) and from the logged lines.
class WalRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures this and appends to lines, so TearDown has to unhook it before the fixture
    // is destroyed. Registries local to a test body are gone by then, so whatever they log while
    // closing still reaches a live vector.
    setLogSink([this](LogLevel, std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override { setLogSink(nullptr); }

  std::unique_ptr<Registry> openRegistry() {
    RegistrySettings settings;
    settings.rootPath = dir / "data";
    // 64ull << 20 is 67,108,864 bytes, or 64 MiB.
    settings.defaultMapSize = 64ull << 20;
    settings.layoutBOpener = openLayoutB;
    return Registry::init(settings);
  }
  std::string walPath() const { return dir / "data/db/wal.log"; }
  std::string walBytes() const { return readWholeFile(walPath()).value(); }
  void writeWal(std::string_view bytes) {
    // O_TRUNC matters when the new bytes are shorter than the old log, as in the cut-tail test;
    // otherwise the old end would stay behind them. O_CREAT makes the file but not its directory,
    // so the database must have been opened once before. The ASSERT lines leave only this helper,
    // and the calling test runs on.
    auto file = File::open(walPath(), O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->writeAllAt(bytes, 0));
  }
  // Compares whole lines, level and tag included, so a changed word in a message makes an
  // EXPECT_FALSE on it pass for the wrong reason.
  bool logged(std::string_view line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }

  // Adds one vertex labelled `label` in a committed write transaction.
  static void addVertex(Service& service, std::string_view label) {
    auto& graph = service.graph();
    auto txn = must(graph.beginWriteTxn());
    must(graph.addVertex(txn, label));
    must(txn.commit());
  }
  static std::uint64_t vertexCount(Service& service) {
    auto txn = must(service.graph().beginReadTxn());
    return must(service.graph().vertexCount(txn));
  }

  test::TempDir dir;
  std::vector<std::string> lines;
};

TEST_F(WalRecovery, ThreeCommitsGiveRecordsOneTwoThree) {
  auto registry = openRegistry();
  auto service = must(registry->openService("db"));
  // A log without records is just its five-byte header.
  EXPECT_EQ(walBytes(), std::string("OSTW\x02", 5));
  for (int i = 0; i < 3; ++i) addVertex(*service, "person");
  EXPECT_EQ(must(service->graph().walApplied()), 3u);

  // Reads the log a second time, straight from disk, to check the numbers inside the records and
  // not just the store's own counter.
  WalScan scan;
  must(Wal::open(dir / "data/db", 2, scan));
  ASSERT_EQ(scan.records.size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(must(parseWalRecord(scan.records[i].body)).transactionId, i + 1);
  }
}

TEST_F(WalRecovery, ARecordTheStoreLacksIsAppliedOnReopen) {
  std::string record;
  {
    auto registry = openRegistry();
    auto service = must(registry->openService("db"));
    addVertex(*service, "person");
    // Keep the second transaction's record, then take the transaction out
    // of the store again by restoring the file after the first commit.
    auto afterFirst = walBytes();
    addVertex(*service, "person");
    // The log only grew at its end, so what follows the old length is exactly the second
    // transaction's record.
    record = walBytes().substr(afterFirst.size());
  }
  // Replay onto a fresh database that holds only the first transaction.
  {
    auto registry = openRegistry();
    ASSERT_TRUE(registry->deleteDatabase("db"));
    auto service = must(registry->openService("db"));
    addVertex(*service, "person");
  }
  // The hand-made record carries id 2, the next transaction number.
  auto bytes = walBytes() + record;
  // The registry of the block above is closed here, so the next open is the first to see the added
  // record.
  writeWal(bytes);
  auto registry = openRegistry();
  auto service = must(registry->openService("db"));
  EXPECT_TRUE(logged("info (wal): WAL: recovery applied 1 transaction(s)"));
  // One vertex was already in the store and one comes from the replayed record.
  EXPECT_EQ(vertexCount(*service), 2u);
  EXPECT_EQ(must(service->graph().walApplied()), 2u);
  // Applied records are skipped at the next open.
  service.reset();
  registry.reset();
  // The line from the first reopen would otherwise still be in the list and fail the EXPECT_FALSE
  // below.
  lines.clear();
  registry = openRegistry();
  service = must(registry->openService("db"));
  EXPECT_FALSE(logged("info (wal): WAL: recovery applied 1 transaction(s)"));
  EXPECT_EQ(vertexCount(*service), 2u);
  // The next commit continues the sequence.
  addVertex(*service, "person");
  EXPECT_EQ(must(service->graph().walApplied()), 3u);
}

// A removed property is logged as its row's delete and removed again by
// replay.
TEST_F(WalRecovery, ARemovedPropertyStaysRemovedAfterReplay) {
  // Run once in each of the two databases, so that both start from the same single commit.
  auto setAge = [](Service& service) {
    auto& graph = service.graph();
    auto txn = must(graph.beginWriteTxn());
    VertexId vertex = must(graph.addVertex(txn, "person"));
    must(graph.setProperty(txn, vertex, "age", PropertyValue::integer(29)));
    must(txn.commit());
    return vertex;
  };
  // Tells only whether the property is there, so nothing allocated from the local pool outlives
  // the call.
  auto age = [](Service& service, VertexId vertex) {
    auto txn = must(service.graph().beginReadTxn());
    std::pmr::unsynchronized_pool_resource memory;
    return must(service.graph().getVertexProperty(txn, vertex, "age", &memory)).has_value();
  };
  std::string record;
  VertexId vertex = 0;
  {
    auto registry = openRegistry();
    auto service = must(registry->openService("db"));
    vertex = setAge(*service);
    auto afterFirst = walBytes();
    auto txn = must(service->graph().beginWriteTxn());
    must(service->graph().removeProperty(txn, ElementKind::vertex, vertex, "age"));
    must(txn.commit());
    EXPECT_FALSE(age(*service, vertex));
    record = walBytes().substr(afterFirst.size());
  }
  {
    auto registry = openRegistry();
    ASSERT_TRUE(registry->deleteDatabase("db"));
    auto service = must(registry->openService("db"));
    // The saved record was made against the first database, so it fits this one only if the vertex
    // gets the same id again.
    EXPECT_EQ(setAge(*service), vertex);
    EXPECT_TRUE(age(*service, vertex));
  }
  writeWal(walBytes() + record);
  auto registry = openRegistry();
  auto service = must(registry->openService("db"));
  EXPECT_TRUE(logged("info (wal): WAL: recovery applied 1 transaction(s)"));
  EXPECT_FALSE(age(*service, vertex));
}

TEST_F(WalRecovery, ACutTailIsDroppedWithItsWarning) {
  std::uint64_t goodLength;
  {
    auto registry = openRegistry();
    auto service = must(registry->openService("db"));
    addVertex(*service, "person");
    // Header plus first record: the length the log must shrink back to.
    goodLength = walBytes().size();
    addVertex(*service, "person");
  }
  auto bytes = walBytes();
  // Four bytes short, the second record can't be whole. Were it 40 bytes long, 36 would remain and
  // be reported as dropped.
  writeWal(bytes.substr(0, bytes.size() - 4));
  auto registry = openRegistry();
  ASSERT_TRUE(registry->openService("db"));
  EXPECT_TRUE(logged(fmt::format("warning (wal): WAL: dropping {} byte(s) of incomplete record at the end of the log",
                                 bytes.size() - 4 - goodLength)));
  // The tail is cut from the file itself, not just passed over while reading.
  EXPECT_EQ(walBytes().size(), goodLength);
}

TEST_F(WalRecovery, AMalformedRecordIsRefusedNotSkipped) {
  {
    // Creates the database directory, which writeWal needs, and leaves a store without
    // transactions.
    auto registry = openRegistry();
    ASSERT_TRUE(registry->openService("db"));
  }
  std::string entries;
  appendWalEntry(entries, WalOp::put, 6, std::string(8, '\1'));
  appendLengthPrefixed(entries, "");
  // The op is the entry's first byte. Spoiling it before walRecord wraps the entry keeps the
  // record's length correct, so this can't pass for a cut tail.
  entries[0] = 9;  // no such op
  writeWal(std::string("OSTW\x02", 5) + test::walRecord(1, 1, entries));
  auto registry = openRegistry();
  EXPECT_EQ(registry->openService("db").error(), Error::MalformedWalRecord);
  // A refused open leaves no service registered under the name.
  EXPECT_EQ(registry->findService("db"), nullptr);
}

TEST_F(WalRecovery, IncompatibleLogRefusesTheOpen) {
  {
    auto registry = openRegistry();
    ASSERT_TRUE(registry->openService("db"));
  }
  // Same length as a fresh header; only the last byte differs, 1 in place of 2.
  writeWal(std::string("OSTW\x01", 5));
  auto registry = openRegistry();
  EXPECT_EQ(registry->openService("db").error(), Error::IncompatibleWalFormat);
}

TEST_F(WalRecovery, TheLogIsEmptiedPastItsThreshold) {
  auto registry = openRegistry();
  auto service = must(registry->openService("db"));
  service->wal()->setTruncationThresholdForTesting(100);
  for (int i = 0; i < 10; ++i) addVertex(*service, "person");
  EXPECT_GE(service->wal()->emptiedCount(), 1u);
  // The threshold of 100 plus the five header bytes that stay when the log is emptied.
  EXPECT_LE(walBytes().size(), 100u + 5u);
  // Emptying the log doesn't restart the transaction numbers.
  EXPECT_EQ(must(service->graph().walApplied()), 10u);
}

// An older-format log, written byte by byte: WRITE tx 5, COMMIT tx 5,
// WRITE tx 6. Only tx 6 is replayed, then the log is emptied.
using test::olderCommit;
using test::olderWrite;

TEST_F(WalRecovery, OlderFormatLogIsReplayedThenEmptied) {
  {
    auto registry = openRegistry();
    ASSERT_TRUE(registry->openService("db"));
  }
  // The header equals that of a new log, so the records themselves mark the older form: their type
  // bytes are 1 and 2, not 3.
  writeWal(std::string("OSTW\x02", 5) + olderWrite(5, "committed") + olderCommit(5) + olderWrite(6, "pending"));
  {
    auto registry = openRegistry();
    auto service = must(registry->openService("db"));
    EXPECT_TRUE(logged("info (wal): WAL: replaying uncommitted transaction tx_id=6 (1 instructions)"));
    EXPECT_TRUE(logged("info (wal): WAL: recovery complete \u2014 replayed 1 transactions"));
    EXPECT_TRUE(logged("info (wal): WAL: migrated to v2 (v1 log emptied)"));
    // The store never held tx 5's vertex, so a count of 1 shows its record was passed over;
    // replaying both would give 2.
    EXPECT_EQ(vertexCount(*service), 1u);
    EXPECT_EQ(walBytes(), std::string("OSTW\x02", 5));
  }
  lines.clear();
  auto registry = openRegistry();
  auto service = must(registry->openService("db"));
  // Not one line is logged this time, so nothing was left to replay.
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(vertexCount(*service), 1u);
}

TEST_F(WalRecovery, AnInterruptedOlderReplayRunAgainChangesNothing) {
  {
    auto registry = openRegistry();
    ASSERT_TRUE(registry->openService("db"));
  }
  std::string older = std::string("OSTW\x02", 5) + olderWrite(7, "once");
  // The first open replays tx 7. If the second added its vertex again, the final count would be 2.
  writeWal(older);
  {
    auto registry = openRegistry();
    ASSERT_TRUE(registry->openService("db"));
  }
  // As if the process died before the log was emptied: the same log again.
  writeWal(older);
  auto registry = openRegistry();
  auto service = must(registry->openService("db"));
  EXPECT_EQ(vertexCount(*service), 1u);
}

}  // namespace
}  // namespace ostrel
