#pragma once
// What the GraphSON, APOC JSON and CSV loaders share: the options of one
// run, its result, and the texts that report progress and the outcome.
//
// A run reads its file in one or two passes. Each pass groups the records
// it loads into write transactions of `batchSize` records; after every
// batch commit inside a pass it calls `progress` with the pass's own counts
// (records and batches so far in that pass). The commit at the end of a
// pass is counted but not reported.
//
// Texts (no blanks, no final line feed):
//   ImportSummary  {"total_records":N,"errors":N,"batches":N,"elapsed_ns":N}
//   ImportProgress {"progress":true,"records":N,"batches":N}
//   failure        Import failed: N record(s) were skipped

#include <cstdint>
#include <functional>
#include <string>

#include "engine/base/error.h"
#include "engine/base/system.h"
#include "engine/query/result_sink.h"
#include "engine/server/frame_sink.h"
#include "engine/storage/graph_store.h"

namespace ostrel {

class Service;

inline constexpr std::uint64_t kDefaultImportBatchSize = 10000;
inline constexpr std::uint64_t kJsonImportBufferBytes = 524288;
inline constexpr std::uint64_t kJsonImportProgressInterval = 10000;
inline constexpr std::uint64_t kCsvImportBufferBytes = 262144;
inline constexpr std::uint64_t kCsvImportProgressInterval = 100000;

// Called on the loading thread after each batch commit inside a pass, with
// no transaction open: (records so far in the pass, batches so far in the
// pass). It cannot stop the run.
using ImportProgressReporter = std::function<void(std::uint64_t records, std::uint64_t batches)>;

// One run's settings.
struct LoaderOptions {
  // Every vertex, edge and property is written through this store.
  GraphStore* store = nullptr;
  // When set, each batch's write transaction holds the service's lock
  // exclusive and begins only when Service::checkWritable allows; queries
  // run between batches. Without it the caller orders the writers.
  Service* service = nullptr;
  // Elapsed times and rates.
  const Clock* clock = &systemClock();
  // Records per write transaction; must be above 0.
  std::uint64_t batchSize = kDefaultImportBatchSize;
  // Bytes of each pass's read buffer: a line with its line feed must fit.
  std::uint64_t bufferSize = kJsonImportBufferBytes;
  // A rate line is logged whenever a pass's records reach a multiple of it.
  std::uint64_t progressInterval = kJsonImportProgressInterval;
  ImportProgressReporter progress;
};

// A record refused because it names an empty label or property key, which
// no element can carry (EmptyLabel, EmptyPropertyKey): its line in the
// file and the field that holds the name, as the file spells it: `"label"`,
// `"" of properties`, or for a CSV column `3, whose header is empty`.
struct NameRefusal {
  std::uint64_t line = 0;  // from 1; 0: none
  Error error = Error::None;
  std::string field;
  friend bool operator==(const NameRefusal&, const NameRefusal&) = default;
};

// The result of a run, summed over its passes.
struct ImportSummary {
  std::uint64_t totalRecords = 0;  // vertices and edges, or CSV rows
  std::uint64_t errors = 0;        // lines counted as failed and passed over
  std::uint64_t batches = 0;       // write transactions committed
  std::uint64_t elapsedNanos = 0;  // monotonic, from the start of the run to its end
  // The first line in the file passed over for an empty name, if any.
  NameRefusal firstNameRefusal;
  friend bool operator==(const ImportSummary&, const ImportSummary&) = default;
};

// Throw std::bad_alloc when memory runs out.
std::string formatImportSummary(const ImportSummary& summary);
// Where a name was refused, told for people after the error's name, as
// ostreldb_last_error_detail() tells it:
//   EmptyPropertyKey: line 25001, field "" of props
std::string formatNameRefusal(Error error, std::uint64_t line, std::string_view field);
std::string formatImportProgress(std::uint64_t records, std::uint64_t batches);
std::string formatImportFailed(std::uint64_t errorCount);

// Writes one progress report as an OSTR value frame (type 5) whose body is
// the ImportProgress text as one string value, with the import request's
// id, and flushes it. The network server installs a reporter that calls
// this and ignores its failure: a lost progress frame never stops an import.
Result<void> writeImportProgressFrame(FrameSink& sink, const RequestId& requestId, std::uint64_t records,
                                      std::uint64_t batches);

}  // namespace ostrel
