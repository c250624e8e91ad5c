/*
 * Tests the write-ahead log as a file and the decoding of its records. Opening a log fills a scan
 * with the records found and the offset where the valid part ends; the tests then append, cut,
 * remove or empty and compare offsets with the bytes on disk. A version 2 log starts with a
 * five-byte header, "OSTW" and the version, while a version 1 log has none. Reading goes in two
 * steps: a scanned body is parsed into a record, and the entries of that record are decoded
 * against its count and a range of table numbers.
 */
#include <fcntl.h>

#include <gtest/gtest.h>

#include "engine/base/endian.h"
#include "engine/base/system.h"
#include "engine/storage/wal.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

std::string fileBytes(const std::string& path) { return readWholeFile(path).value(); }

void writeFileBytes(const std::string& path, std::string_view bytes) {
  // Truncating matters when the new content is shorter, as in the cut-tail test; otherwise the old
  // ending would stay in the file.
  auto file = File::open(path, O_RDWR | O_CREAT | O_TRUNC);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->writeAllAt(bytes, 0));
}

// A put is written in two calls: the operation, table and key first, then the value with its
// length. A delete ends after the key.
std::string oneEntryPayload(std::string_view key, std::string_view value) {
  std::string payload;
  appendWalEntry(payload, WalOp::put, 3, key);
  appendLengthPrefixed(payload, value);
  return payload;
}

TEST(WalFile, NewLayoutBLogIsTheFiveByteHeader) {
  test::TempDir dir;
  WalScan scan;
  auto wal = Wal::open(dir.path(), 2, scan);
  ASSERT_TRUE(wal);
  EXPECT_EQ(fileBytes(dir / "wal.log"), std::string("OSTW\x02", 5));
  // The first record will start directly behind the header, at offset 5.
  EXPECT_EQ((*wal)->endOffset(), 5u);
  EXPECT_TRUE(scan.records.empty());
}

TEST(WalFile, NewLayoutALogStaysEmpty) {
  test::TempDir dir;
  WalScan scan;
  auto wal = Wal::open(dir.path(), 1, scan);
  ASSERT_TRUE(wal);
  EXPECT_EQ(fileBytes(dir / "wal.log"), "");
}

TEST(WalFile, IncompatibleHeaders) {
  struct Case { std::string bytes; std::uint8_t version; bool ok; };
  // The version passed to the open decides what is acceptable. Version 2 demands all five header
  // bytes with its own number, while version 1 refuses a log that has a header and takes one
  // without.
  const Case kCases[] = {
      {std::string("OSTW", 4), 2, false},          // four bytes only
      {std::string("OSTW\x01", 5), 2, false},      // other version
      {std::string("OSTW\x02", 5), 1, false},      // header on a layout-A log
      {std::string("\x09\0\0\0\x02", 5), 2, false},  // headerless log, layout B
      {std::string("\x09\0\0\0\x02", 5), 1, true},   // headerless log, layout A
      {std::string("OSTW\x02", 5), 2, true},
  };
  for (const auto& c : kCases) {
    test::TempDir dir;
    writeFileBytes(dir / "wal.log", c.bytes);
    WalScan scan;
    auto wal = Wal::open(dir.path(), c.version, scan);
    EXPECT_EQ(wal.has_value(), c.ok) << testing::PrintToString(c.bytes);
    if (!c.ok) {
      EXPECT_EQ(wal.error(), Error::IncompatibleWalFormat);
    }
  }
}

TEST(WalFile, AppendsRecordsAndScansThemBack) {
  test::TempDir dir;
  {
    WalScan scan;
    auto wal = Wal::open(dir.path(), 2, scan).value();
    for (std::uint64_t tx = 1; tx <= 3; ++tx) {
      auto payload = oneEntryPayload("k" + std::to_string(tx), "v");
      // The second argument is the number of entries in the payload; decoding later fails if the
      // two disagree.
      auto offset = wal->appendRecord(tx, 1, payload);
      ASSERT_TRUE(offset);
    }
  }
  WalScan scan;
  auto wal = Wal::open(dir.path(), 2, scan).value();
  ASSERT_EQ(scan.records.size(), 3u);
  EXPECT_EQ(scan.records[0].offset, 5u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto record = parseWalRecord(scan.records[i].body).value();
    EXPECT_EQ(record.transactionId, i + 1);
    // 1 and 13 are the lowest and highest table numbers accepted, both included.
    auto entries = decodeWalEntries(record, 1, 13).value();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].key, "k" + std::to_string(i + 1));
    EXPECT_EQ(entries[0].value, "v");
  }
  EXPECT_EQ(scan.validEnd, scan.fileSize);
}

TEST(WalFile, CutTailIsFoundAndCutBack) {
  test::TempDir dir;
  std::uint64_t goodEnd;
  {
    WalScan scan;
    auto wal = Wal::open(dir.path(), 2, scan).value();
    ASSERT_TRUE(wal->appendRecord(1, 1, oneEntryPayload("a", "b")));
    // Taken between the two appends, this is the end of the first record and the start of the one
    // about to be damaged.
    goodEnd = wal->endOffset();
    ASSERT_TRUE(wal->appendRecord(2, 1, oneEntryPayload("c", "d")));
  }
  auto bytes = fileBytes(dir / "wal.log");
  // Three missing bytes leave the second record incomplete, so the scan must stop before it and
  // still keep the first.
  writeFileBytes(dir / "wal.log", bytes.substr(0, bytes.size() - 3));
  WalScan scan;
  auto wal = Wal::open(dir.path(), 2, scan).value();
  EXPECT_EQ(scan.records.size(), 1u);
  EXPECT_EQ(scan.validEnd, goodEnd);
  // Cutting must shorten the file and move the end offset back together, which the next two checks
  // confirm.
  ASSERT_TRUE(wal->cutTo(scan.validEnd));
  EXPECT_EQ(fileBytes(dir / "wal.log").size(), goodEnd);
  EXPECT_EQ(wal->endOffset(), goodEnd);
}

TEST(WalFile, RemoveRecordAndEmptyingPastTheThreshold) {
  test::TempDir dir;
  WalScan scan;
  auto wal = Wal::open(dir.path(), 2, scan).value();
  auto first = wal->appendRecord(1, 1, oneEntryPayload("a", "b")).value();
  auto second = wal->appendRecord(2, 1, oneEntryPayload("c", "d")).value();
  // The record is named by the offset its append returned. As it is the last one, removing it puts
  // the end back to that offset.
  ASSERT_TRUE(wal->removeRecord(second));
  EXPECT_EQ(wal->endOffset(), second);
  EXPECT_GT(second, first);

  // The log now ends at the second offset, so a threshold one byte lower makes it just too long.
  // Emptying keeps the five header bytes.
  wal->setTruncationThresholdForTesting(second - 1);
  wal->truncateAfterCommit();
  EXPECT_EQ(fileBytes(dir / "wal.log"), std::string("OSTW\x02", 5));
  EXPECT_EQ(wal->emptiedCount(), 1u);
  wal->truncateAfterCommit();  // below the threshold now: nothing happens
  EXPECT_EQ(wal->emptiedCount(), 1u);
}

// A record handed over in parts reads back as one; parts dropped by an
// abort leave nothing; and parts whose record was never completed (the
// process died) read as the end of the log, and the open cuts them off.
TEST(WalFile, RecordsWrittenInParts) {
  test::TempDir dir;
  const std::string a = oneEntryPayload("a", "1"), b = oneEntryPayload("b", "2"), c = oneEntryPayload("c", "3");
  std::uint64_t completeEnd = 0;
  {
    WalScan scan;
    auto wal = Wal::open(dir.path(), 2, scan).value();
    ASSERT_TRUE(wal->appendRecordPart(a));
    ASSERT_TRUE(wal->appendRecordPart(b));
    // The call that completes the record gives the count for all three parts. It returns 5, where
    // the first part began, and not the place where the last one was written.
    EXPECT_EQ(wal->appendRecord(1, 3, c).value(), 5u);
    completeEnd = wal->endOffset();

    ASSERT_TRUE(wal->appendRecordPart(a));
    wal->discardRecordParts();
    EXPECT_EQ(wal->endOffset(), completeEnd);
    EXPECT_EQ(fileBytes(dir / "wal.log").size(), completeEnd);

    ASSERT_TRUE(wal->appendRecordPart(b));  // never completed
  }
  // The abandoned part really is in the file, so the scan below has something to leave out.
  EXPECT_GT(fileBytes(dir / "wal.log").size(), completeEnd);
  WalScan scan;
  auto wal = Wal::open(dir.path(), 2, scan).value();
  ASSERT_EQ(scan.records.size(), 1u);
  EXPECT_EQ(scan.validEnd, completeEnd);
  auto record = parseWalRecord(scan.records[0].body).value();
  EXPECT_EQ(record.transactionId, 1u);
  EXPECT_EQ(record.entries, a + b + c);
  auto entries = decodeWalEntries(record, 1, 13).value();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].key, "c");
}

// Each case must decode completely or fail with an error; entries read before the bad one are not
// handed out.
TEST(WalRecordDecoding, RefusesRatherThanHalfApplies) {
  std::string put;
  appendWalEntry(put, WalOp::put, 3, "key");
  appendLengthPrefixed(put, "value");
  std::string del;
  appendWalEntry(del, WalOp::del, 13, "key");
  std::string unknownOp = put;
  // Byte 0 of an entry is the operation and byte 1 the table, so the damaged copies differ from
  // the good put in one byte each.
  unknownOp[0] = 7;
  std::string tableZero = put;
  tableZero[1] = 0;
  std::string tableHigh = put;
  tableHigh[1] = 14;

  struct Case { const char* what; std::uint32_t count; std::string entries; bool ok; };
  // Tables 0 and 14 lie just outside the range 1 to 13. The count must match the entries exactly,
  // since too few leaves bytes unread and too many runs out of them. Even 0xFFFFFFFF must end in
  // the ordinary error.
  const Case kCases[] = {
      {"put and delete", 2, put + del, true},
      {"count too small leaves trailing bytes", 1, put + del, false},
      {"count too large", 3, put + del, false},
      {"unknown op", 1, unknownOp, false},
      {"table 0", 1, tableZero, false},
      {"table 14", 1, tableHigh, false},
      {"key runs past the end", 1, put.substr(0, 5), false},
      {"value runs past the end", 1, put.substr(0, put.size() - 1), false},
      {"huge count", 0xFFFFFFFF, put, false},
  };
  for (const auto& c : kCases) {
    std::string owned = c.entries;
    auto decoded = decodeWalEntries(WalRecord{1, c.count, owned}, 1, 13);
    EXPECT_EQ(decoded.has_value(), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(decoded.error(), Error::MalformedWalRecord) << c.what;
    }
  }
  EXPECT_EQ(parseWalRecord(std::string(12, '\3')).error(), Error::MalformedWalRecord);
}

}  // namespace
}  // namespace ostrel
