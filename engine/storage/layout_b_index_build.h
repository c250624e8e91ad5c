#pragma once
// The bulk build of layout B's index tables: rebuilds "b_v_idx" or
// "b_e_idx" from the property rows, for every index registered for the
// kind, inside a caller's write transaction (commits nothing itself, so a
// backfill is one transaction). It runs when registerIndex registers a key
// that had no index yet, and when log replay applies a new registration;
// the rows it writes are not captured in the write-ahead log (replay
// rebuilds them).
//
// An external sort: index rows are buffered in memory, and once the run
// limit (LayoutBStore::indexRunLimit, 500,000 rows) is reached they are
// sorted and spilled as a run file (index_run_file.h) into the directory
// "<store path>_<vertex|edge>_reindex_runs". The table is then emptied and
// refilled in key order with appending writes, from the sorted buffer or by
// merging the runs. The directory and its files are removed before the
// build returns, whether it succeeds or fails.
//
// Memory stays bounded by the run limit: at most that many keys of at most
// 511 bytes, plus 8 bytes of reference each.
//
// Thread safety: one build at a time per store, on the thread of the write
// transaction (LMDB allows one writer).

#include <lmdb.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/storage/graph_store.h"

namespace ostrel {

class LayoutBStore;

// What one build did, for benchmarks and tests.
struct IndexBuildStats {
  std::uint64_t scanned = 0;          // property rows read
  std::uint64_t queued = 0;           // index rows produced
  std::uint64_t written = 0;          // index rows put into the table
  std::uint64_t runFiles = 0;         // run files spilled
  std::uint64_t runFileBytes = 0;     // bytes written to run files
  std::uint64_t peakBufferBytes = 0;  // key buffer and references at their largest
};

// Rebuilds the index table of `kind`; the number of index rows produced.
// Errors: those of listing the registrations; LmdbGetFailed,
// LmdbCursorOpenFailed, LmdbDropFailed, LmdbPutFailed; a stored value that
// does not decode (MalformedValue); run files: PathAlreadyExists when the
// runs directory or a file cannot be created fresh, TruncatedInput for a
// run cut short, and the I/O errors. On failure the table may be half
// written: the caller aborts the transaction.
Result<std::uint64_t> createIndex(LayoutBStore& store, MDB_txn* txn, ElementKind kind,
                                  IndexBuildStats* stats = nullptr);

// The directory a build of `kind` keeps its run files in.
std::string indexRunsDirectory(std::string_view storePath, ElementKind kind);

// Log replay's entry: createIndex without its count.
Result<void> rebuildLayoutBIndexes(LayoutBStore& store, MDB_txn* txn, ElementKind kind);

}  // namespace ostrel
