#pragma once
// The bulk build of layout B's adjacency table: every row of "b_link_tbl"
// made again from the edge table (one out row and one in row per edge) and
// the edges' "weight" properties (a numeric weight goes into both rows as
// addEdge writes it), then written in key order by appending.
//
// An import into an empty database defers its adjacency rows to this build
// (LayoutBStore::deferAdjacency), and the open of a database finishes a
// build that a crash cut off (LayoutBStore::completeDeferredAdjacency).
//
// The rows are sorted in memory, at most kAdjacencySortRows at a time, by
// one radix sort (adjacency_row_sort.h). Beyond that the same memory is cut
// in two halves: while one half is sorted and spilled as a run file
// (index_run_file.h) on a thread of its own, the next rows fill the other;
// the runs go into the directory "<store path>_adjacency_runs" and are
// merged. The table is
// emptied and refilled in write transactions of its own, each committed
// after kAdjacencyRowsPerCommit rows, so the dirty pages stay few and are
// reused; the last one also removes the deferral mark. Nothing here is
// captured in the write-ahead log: until the mark is gone, the next open
// builds again.
//
// Thread safety: the caller keeps every other writer of the database out
// (the service's lock, or an open that is not finished).

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/error.h"

namespace ostrel {

class LayoutBStore;

inline constexpr std::size_t kAdjacencySortRows = std::size_t{1} << 22;
inline constexpr std::size_t kAdjacencyRowsPerCommit = std::size_t{1} << 20;

// What one build did, for benchmarks and tests.
struct AdjacencyBuildStats {
  std::uint64_t edges = 0;     // edge rows read
  std::uint64_t rows = 0;      // adjacency rows written
  std::uint64_t runFiles = 0;  // run files spilled
  std::uint64_t commits = 0;
};

// Rebuilds the adjacency table and removes the deferral mark. Errors:
// LmdbTxnBeginFailed, LmdbStatFailed, LmdbCursorOpenFailed,
// LmdbCursorGetFailed, LmdbDropFailed, LmdbPutFailed, LmdbDelFailed,
// LmdbTxnCommitFailed, OutOfMemory, MalformedEdgeRecord for an edge row
// that is not two vertex ids; run files: PathAlreadyExists, TruncatedInput
// and the I/O errors. After a failure the mark stays, and the table may be
// half written.
Result<AdjacencyBuildStats> buildAdjacency(LayoutBStore& store, std::size_t sortRows = kAdjacencySortRows);

// The directory a build keeps its run files in.
std::string adjacencyRunsDirectory(std::string_view storePath);

}  // namespace ostrel
