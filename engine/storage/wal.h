#pragma once
// The write-ahead log of one database: the file "wal.log" in the database
// directory. Every captured write transaction reaches the log as one record
// before its LMDB commit, so a record in the log is either already in the
// store (its id is at most "_meta:wal_applied") or is applied again at the
// next open.
//
// File layout (all integers little-endian):
//   format 2 (layout B): "OSTW" 0x02, then records;
//   format 1 (layout A): records from offset 0, no header.
//   record: u32 length (bytes after this field), type byte, body.
//   type 3: u64 transaction id, u32 entry count, entries back to back.
//   types 1 and 2: the older WRITE and COMMIT records (recovery only).
//   A length of 0 ends the sequence.
//
// Thread safety: the internal lock serialises appends, cuts and rewrites of
// the file and is never held across an LMDB call. The next transaction id is
// touched only by the store's single write transaction, whose writer holds
// the database's exclusive lock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/system.h"
#include "engine/storage/wal_sink.h"

namespace ostrel {

inline constexpr std::string_view kWalFileName = "wal.log";
inline constexpr std::string_view kWalMagic = "OSTW";
inline constexpr std::uint64_t kWalTruncationThreshold = 64ull << 20;
inline constexpr std::size_t kWalRecordHeadBytes = 17;  // length, type, id, count

enum class WalRecordType : std::uint8_t { write = 1, commit = 2, transaction = 3 };
enum class WalOp : std::uint8_t { put = 1, del = 2 };

// One complete record of the file image, as the open-time scan found it.
struct WalRecordRef {
  std::uint64_t offset = 0;   // where its u32 length stands
  std::string_view body;      // type byte first
};

// A type-3 record: the captured puts and deletes of one transaction.
struct WalRecord {
  std::uint64_t transactionId = 0;
  std::uint32_t entryCount = 0;
  std::string_view entries;
};

// What the open found in the file.
struct WalScan {
  std::string image;                 // the whole file, when it held records
  std::uint64_t headerLength = 0;    // 5 for format 2, else 0
  std::uint64_t validEnd = 0;        // header + complete records
  std::uint64_t fileSize = 0;
  bool hasOlderRecords = false;      // a type 1 or 2 record: a version-1 log
  std::vector<WalRecordRef> records; // complete records in file order
};

class Wal final : public WalSink {
 public:
  // Opens (creating with mode 0666 when missing, never truncating) the log
  // in `directory` for a store of `formatVersion` (1 or 2), checks its header
  // (writing it into an empty format-2 log) and scans its complete records.
  // IncompatibleWalFormat when the header belongs to another version.
  static Result<std::unique_ptr<Wal>> open(const std::string& directory, std::uint8_t formatVersion,
                                           WalScan& scan);

  ~Wal() override;
  Wal(const Wal&) = delete;
  Wal& operator=(const Wal&) = delete;

  const std::string& path() const noexcept { return path_; }
  std::uint8_t formatVersion() const noexcept { return formatVersion_; }
  std::uint64_t headerLength() const noexcept { return formatVersion_ == 2 ? 5 : 0; }

  // Writes entries of the record being built straight after a zeroed
  // head: should the process die before the record is completed, its
  // length reads 0 and the scan at the next open ends there.
  Result<void> appendRecordPart(std::string_view entries) override;
  // Cuts the parts written so far off again.
  void discardRecordParts() noexcept override;

  // Appends one type-3 record (completing the parts written before); the
  // offset at which it begins. On a failed write the file is cut back to
  // the last good end, so no junk stays for a later append to half
  // overwrite.
  Result<std::uint64_t> appendRecord(std::uint64_t transactionId, std::uint32_t entryCount,
                                     std::string_view entries) override;

  // Cuts the file back to `offset` (the start of a record whose commit
  // failed). A removal that fails twice suspends writes: a record reported
  // as not committed must not be applied at the next open unnoticed.
  Result<void> removeRecord(std::uint64_t offset) override;

  // Empties the log after a commit once it has grown past the threshold.
  // A failure is logged and retried after the next commit.
  void truncateAfterCommit();
  void afterCommit() noexcept override { truncateAfterCommit(); }

  // Empties the log: the header alone (format 2) or nothing, synced.
  Result<void> writeHeader();

  // Cuts the file to `end` and syncs it (the tail cut at open and after a
  // version-1 replay).
  Result<void> cutTo(std::uint64_t end);

  std::uint64_t endOffset() const;
  std::uint64_t mark() const;
  std::uint64_t emptiedCount() const;

  // Lower bound for the next record's id; set by recovery, advanced by
  // every captured commit.
  std::uint64_t nextTransactionId() const noexcept override { return nextTransactionId_; }
  void setNextTransactionId(std::uint64_t id) noexcept override { nextTransactionId_ = id; }

  // Set when a failed commit's record could not be removed; the database
  // then refuses writes (WalWritesSuspended) until it is opened again.
  bool writesSuspended() const override;

  // Tests lower the 64 MiB threshold.
  void setTruncationThresholdForTesting(std::uint64_t bytes) { threshold_ = bytes; }

 private:
  Wal(std::string path, File file, std::uint8_t formatVersion);
  Result<void> writeHeaderLocked();
  Result<void> cutLocked(std::uint64_t offset);

  std::string path_;
  File file_;
  std::uint8_t formatVersion_;
  mutable std::mutex mutex_;
  std::uint64_t end_ = 0;
  std::uint64_t mark_ = 0;
  std::uint64_t emptied_ = 0;
  std::uint64_t threshold_ = kWalTruncationThreshold;
  bool suspended_ = false;
  std::uint64_t nextTransactionId_ = 0;
  // The record whose parts are being written: where its head stands, and
  // the entry bytes after it so far.
  std::optional<std::uint64_t> partStart_;
  std::uint64_t partBytes_ = 0;
};

// Appends one entry head (op, table index, u32 key length, key).
void appendWalEntry(std::string& buffer, WalOp op, std::uint8_t table, std::string_view key);
// Appends a u32 length and the bytes (the value of a put).
void appendLengthPrefixed(std::string& buffer, std::string_view bytes);

// One entry of a type-3 record.
struct WalEntry {
  WalOp op = WalOp::put;
  std::uint8_t table = 0;
  std::string_view key;
  std::string_view value;  // puts only
};

// Decodes and checks every entry of a record before anything is applied:
// exactly `entryCount` entries, each op a put or a delete, each table index
// within [firstTable, lastTable], every length inside the record and no
// trailing bytes. MalformedWalRecord otherwise.
Result<std::vector<WalEntry>> decodeWalEntries(const WalRecord& record, std::uint8_t firstTable,
                                               std::uint8_t lastTable);

// Reads a type-3 record's head from its body (type byte first);
// MalformedWalRecord when the body is shorter than 13 bytes.
Result<WalRecord> parseWalRecord(std::string_view body);

}  // namespace ostrel
