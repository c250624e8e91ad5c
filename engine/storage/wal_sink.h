#pragma once
// The write-ahead log as a store's commit sees it. A store with a sink
// attached records every put and delete of a write transaction (begun after
// the attach) as log entries, and its commit appends them as one record
// before the LMDB commit:
//   while writing: appendRecordPart(entries)       (optional; large transactions
//                                                   stream their entries early)
//   tx = max(applied mark + 1, nextTransactionId()); setNextTransactionId(tx + 1)
//   store the applied mark tx in the same LMDB transaction
//   start = appendRecord(tx, count, rest)          (failure: abort, return it)
//   LMDB commit                                    (failure: removeRecord(start))
//   afterCommit()
// An aborted transaction calls discardRecordParts() for what it streamed.
//
// Entry bytes, one after another: op (1 put, 2 delete), the store's table
// index, u32 little-endian key length, key bytes, and for a put u32
// little-endian value length and value bytes.
//
// Thread safety: the store calls it only from its single write transaction;
// the implementation locks around its own file work.

#include <cstdint>
#include <string_view>

#include "engine/base/error.h"

namespace ostrel {

class WalSink {
 public:
  virtual ~WalSink() = default;

  // Lower bound for the next record's transaction id.
  virtual std::uint64_t nextTransactionId() const noexcept = 0;
  virtual void setNextTransactionId(std::uint64_t id) noexcept = 0;

  // Hands over the first entries of the record that the next appendRecord
  // completes, so that they need not be kept in memory until the commit.
  virtual Result<void> appendRecordPart(std::string_view entries) = 0;
  // Drops the parts handed over for a record that will not be appended.
  virtual void discardRecordParts() noexcept = 0;
  // Appends one record: the parts handed over, then `entries`; the offset
  // at which it begins. `entryCount` counts the parts' entries too.
  virtual Result<std::uint64_t> appendRecord(std::uint64_t transactionId, std::uint32_t entryCount,
                                             std::string_view entries) = 0;
  // Cuts the log back to `offset` after the LMDB commit of its record failed.
  virtual Result<void> removeRecord(std::uint64_t offset) = 0;
  // Called after every successful captured commit (the log may trim itself).
  virtual void afterCommit() noexcept = 0;
  // Whether the log refuses writes: a record of a failed commit could not
  // be cut off, and the next open will apply it.
  virtual bool writesSuspended() const { return false; }
};

}  // namespace ostrel
