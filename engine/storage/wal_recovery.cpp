/*
 * Recovery runs in a fixed order: open and scan the log, replay older-format writes that have no
 * commit, apply type-3 records newer than the store's applied id, then empty the log or cut its
 * tail, and finally attach it. The log is emptied only after its contents have reached the store,
 * so a crash before that leaves them to be read again. Repeating the work is harmless because the
 * store remembers replayed older ids and its last applied id. A failing older record is dropped
 * with a warning, whereas a failing type-3 record stops the open.
 */
#include "engine/storage/wal_recovery.h"

#include <mutex>

#include "engine/base/log.h"
#include "engine/storage/wal_older_format.h"

namespace ostrel {
namespace {

// Runs one older-format instruction inside the replay transaction.
Result<void> replayInstruction(GraphStore& graph, Transaction& txn, const WalInstruction& instruction) {
  switch (instruction.opcode) {
    case WalOpcode::addVertex: {
      auto added = graph.addVertex(txn, instruction.name);
      if (!added) return fail(added.error());
      return {};
    }
    case WalOpcode::addEdge: {
      // An id of 0 makes the instruction a no-op that counts as success, so the rest of its record
      // is still replayed. The relabel and dropEdge cases do the same; the property and dropVertex
      // cases pass their id on unchecked.
      if (instruction.first == 0 || instruction.second == 0) return {};
      auto added = graph.addEdge(txn, instruction.first, instruction.second, instruction.name, {});
      if (!added) return fail(added.error());
      return {};
    }
    case WalOpcode::setProperty:
      return graph.setProperty(txn, instruction.first, instruction.name, instruction.value);
    case WalOpcode::setEdgeProperty:
      return graph.setEdgeProperty(txn, instruction.first, instruction.name, instruction.value);
    case WalOpcode::dropVertex: return graph.dropVertex(txn, instruction.first);
    case WalOpcode::relabelVertex:
      if (instruction.first == 0) return {};
      return graph.relabelVertex(txn, instruction.first, instruction.name);
    case WalOpcode::dropEdge:
      if (instruction.first == 0) return {};
      return graph.dropEdge(txn, instruction.first);
  }
  // Reached only for a value outside the enumerators, which decodeWalInstructions does not
  // produce.
  return fail(Error::InvalidWalOpcode);
}

// Replays one WRITE record whole: every instruction and the replayed mark in
// one transaction. True when it was replayed now, false when an earlier,
// interrupted recovery had already replayed it.
Result<bool> replayOlderRecord(Service& service, const OlderWriteRecord& record,
                               const std::vector<WalInstruction>& instructions) {
  if (service.standby()) return fail(Error::StandbyReadOnly);
  // Declared before the transaction, so it is released after the transaction is destroyed, on the
  // error paths as well.
  std::unique_lock exclusive(service.lock());
  auto& graph = service.graph();
  auto txn = graph.beginWriteTxn();
  if (!txn) return fail(txn.error());
  auto done = graph.olderWalRecordReplayed(*txn, record.transactionId);
  if (!done) return fail(done.error());
  // Asked inside the same transaction that would set the mark, and under the lock, so no other
  // holder of the lock can replay the record in between. Nothing has been written yet, so there is
  // nothing to commit.
  if (*done) return false;
  for (const auto& instruction : instructions) {
    if (auto replayed = replayInstruction(graph, *txn, instruction); !replayed) return fail(replayed.error());
  }
  // Comes after the instructions but before the commit: a mark committed separately could survive
  // without its changes, or the changes without the mark, and the next open would then lose or
  // repeat them.
  if (auto marked = graph.markOlderWalRecordReplayed(*txn, record.transactionId); !marked) {
    return fail(marked.error());
  }
  if (auto committed = txn->commit(); !committed) return fail(committed.error());
  return true;
}

}  // namespace

Result<void> replayOlderWal(Service& service, Wal& wal, const WalScan& scan) {
  logInfo("wal", "WAL: starting recovery replay from {}", wal.path());
  if (scan.image.empty()) return {};
  // A log with the 5-byte header holds its records after it.
  OlderLogScan older = scanOlderRecords(scan.image, scan.headerLength);
  std::uint64_t replayed = 0;
  std::uint64_t dropped = 0;
  for (const auto& record : older.writes) {
    // The scan has already covered the whole log, so a COMMIT counts wherever it stands, even far
    // behind its WRITE.
    if (older.committed.contains(record.transactionId)) continue;
    logInfo("wal", "WAL: replaying uncommitted transaction tx_id={} ({} instructions)", record.transactionId,
            record.instructionCount);
    auto instructions = decodeWalInstructions(record);
    auto outcome = replayOlderRecord(service, record, instructions);
    // One failed record does not stop the others; the only error this function returns is that of
    // the cut below.
    if (!outcome) {
      logWarning("wal",
                 "WAL: replay of uncommitted tx_id={} failed ({}); dropping it (it was never committed, so "
                 "the DB stays consistent)",
                 record.transactionId, errorName(outcome.error()));
      ++dropped;
    } else {
      // Also counts records that an earlier recovery had replayed, since false is still a
      // successful outcome.
      ++replayed;
    }
  }
  // validEnd stays 0 when no record was accepted, and then nothing is cut. With a 5-byte header
  // and one 9-byte COMMIT it is 5 + 4 + 9 = 18, and the log is cut there.
  if (older.validEnd > scan.headerLength) {
    if (auto cut = wal.cutTo(older.validEnd); !cut) return cut;
  }
  if (dropped > 0) {
    logWarning("wal", "WAL: recovery complete \u2014 replayed {} transactions, dropped {} that failed to replay",
               replayed, dropped);
  } else {
    logInfo("wal", "WAL: recovery complete \u2014 replayed {} transactions", replayed);
  }
  return {};
}

Result<void> openAndRecoverWal(Service& service, const std::string& directory) {
  auto& graph = service.graph();
  const auto format = static_cast<std::uint8_t>(graph.storageFormat());
  WalScan scan;
  auto opened = Wal::open(directory, format, scan);
  if (!opened) return fail(opened.error());
  // `opened` keeps ownership until the log is attached, so this reference serves the steps in
  // between.
  Wal& wal = **opened;

  if (scan.hasOlderRecords) {
    logInfo("wal", "WAL: v1 log found, replaying it before switching to v2");
    if (auto replayed = replayOlderWal(service, wal, scan); !replayed) return replayed;
  }

  if (!scan.records.empty()) {
    auto applied = graph.walApplied();
    if (!applied) return fail(applied.error());
    // Layout B numbers its tables 1..13, layout A 0..4.
    const std::uint8_t firstTable = format == 2 ? 1 : 0;
    const std::uint8_t lastTable = format == 2 ? 13 : 4;
    std::uint64_t last = *applied;
    std::uint64_t count = 0;
    for (const auto& ref : scan.records) {
      if (static_cast<std::uint8_t>(ref.body[0]) != 3) continue;
      auto record = parseWalRecord(ref.body);
      if (!record) return fail(record.error());
      // `last` rises with each applied record, so repeated or lower ids are passed over too. With
      // 7 applied and records 7, 8, 8, 10, only 8 and 10 are applied, and the next id becomes at
      // least 11.
      if (record->transactionId <= last) continue;
      // Checked whole before anything is applied: a damaged record is
      // refused, never half applied.
      if (auto entries = decodeWalEntries(*record, firstTable, lastTable); !entries) return fail(entries.error());
      if (auto done = graph.applyWalRecord({record->transactionId, record->entries, record->entryCount}); !done) {
        return done;
      }
      last = record->transactionId;
      ++count;
    }
    // The maximum keeps a higher id the log already holds, so ids never move backwards or collide
    // with an applied one.
    wal.setNextTransactionId(std::max(wal.nextTransactionId(), last + 1));
    if (count > 0) logInfo("wal", "WAL: recovery applied {} transaction(s)", count);
  }

  // Emptying makes a tail cut needless, hence the else. With a file of 120 bytes and a valid end
  // of 100, the other branch drops 20.
  if (scan.hasOlderRecords) {
    if (auto emptied = wal.writeHeader(); !emptied) return emptied;
    logInfo("wal", "WAL: migrated to v2 (v1 log emptied)");
  } else if (scan.fileSize > scan.validEnd) {
    logWarning("wal", "WAL: dropping {} byte(s) of incomplete record at the end of the log",
               scan.fileSize - scan.validEnd);
    if (auto cut = wal.cutTo(scan.validEnd); !cut) return cut;
  }
  // Any earlier error return leaves the service without this log.
  service.attachWal(std::move(*opened));
  return {};
}

}  // namespace ostrel
