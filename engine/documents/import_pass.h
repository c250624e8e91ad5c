#pragma once
// One pass of a loader over its file: the batch loop the GraphSON, APOC
// JSON and CSV loaders share. Lines are read through ImportLineReader, one
// carriage return is removed from each, empty lines are skipped, and the
// rest go to the loader's line handler inside the open write transaction.
// After every `batchSize` loaded records the transaction is committed, a
// committed-batch line logged and `progress` called; the end of the file
// commits the last transaction (counted, not reported). A pass that loads
// edges into a store without edges has their adjacency built once after
// its last commit (GraphStore::deferAdjacency), and holds the database's
// lock from its first transaction to the end of that build.
//
// The line handler: Result<LineOutcome>(Transaction&, std::string_view line,
// NameRefusal& refusal). It converts and checks a record completely before
// it writes anything, so a record it reports as failed leaves nothing
// behind; an error it returns ends the pass (the open transaction is
// aborted, earlier batches stay). A record it fails for an empty name gets
// the error and the field in `refusal` (the pass fills in the line, counted
// from 1 over every line of the file, header and empty lines included) and
// the pass keeps the first such.
//
// Thread safety: runs on the caller's thread; one write transaction at a
// time.

#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/base/log.h"
#include "engine/base/rw_lock.h"
#include "engine/documents/import_line_reader.h"
#include "engine/documents/import_progress.h"
#include "engine/storage/transaction.h"

namespace ostrel {

enum class LineOutcome : std::uint8_t {
  passedOver,  // not this pass's kind of record: no counter moves
  failed,      // counted as an error and passed over; nothing was written
  loaded,      // one record written
};

// The log lines of a pass: the JSON loaders' form or the CSV loader's.
enum class PassLogStyle : std::uint8_t { json, csv };

struct PassSettings {
  std::string_view scope;  // log scope
  PassLogStyle style = PassLogStyle::json;
  bool skipHeader = false;  // the first line is dropped before the loop
  bool loadsEdges = false;  // into a store without edges, defer their adjacency
};

struct PassCounters {
  std::uint64_t records = 0;
  std::uint64_t errors = 0;
  std::uint64_t batches = 0;
  NameRefusal firstNameRefusal;
};

// The open write transaction of a pass, with the database's writer lock
// when the options name a Service.
class ImportBatch {
 public:
  explicit ImportBatch(const LoaderOptions& options) : options_(options) {}
  ImportBatch(const ImportBatch&) = delete;
  ImportBatch& operator=(const ImportBatch&) = delete;
  // Builds a deferred adjacency that finish() did not (its failure logged).
  ~ImportBatch();

  bool open() const noexcept { return txn_.active(); }
  Transaction& txn() noexcept { return txn_; }

  // Into a store without edges: takes the writer lock for the whole pass
  // and has the store defer the edges' adjacency rows
  // (GraphStore::deferAdjacency). Nothing otherwise.
  Result<void> deferAdjacency();
  // Takes the writer lock (unless the pass holds it), checks that the
  // database takes writes, begins.
  Result<void> begin();
  // Commits and releases the lock (unless the pass holds it), whatever the
  // result.
  Result<void> commit();
  void abort() noexcept;
  // Builds the deferred adjacency, if any, and releases the lock.
  Result<void> finish();

 private:
  const LoaderOptions& options_;
  std::unique_lock<RwLock> lock_;
  bool deferred_ = false;
  Transaction txn_;
};

// Seconds since `startNanos`, and records per second (0 when no time passed).
struct PassRate {
  double seconds = 0;
  double perSecond = 0;
};
PassRate passRate(const Clock& clock, std::int64_t startNanos, std::uint64_t records) noexcept;

// The pass's log lines, by style.
void logBatchCommitted(const PassSettings& settings, const PassCounters& counters);
void logPassRate(const PassSettings& settings, const PassCounters& counters, const PassRate& rate);
void logOverLongLine(const PassSettings& settings);
void logPassOpenFailed(const PassSettings& settings, const std::string& path, Error error);
void logPassReadFailed(const PassSettings& settings, Error error);
void logPassDone(const PassSettings& settings, const PassCounters& counters, const PassRate& rate);

template <class HandleLine>
Result<PassCounters> runImportPass(const LoaderOptions& options, const std::string& path,
                                   const PassSettings& settings, HandleLine&& handleLine) {
  if (options.batchSize == 0 || options.store == nullptr) return fail(Error::InvalidArgument);
  auto opened = ImportLineReader::open(path, options.bufferSize);
  if (!opened) {
    logPassOpenFailed(settings, path, opened.error());
    return fail(opened.error());
  }
  ImportLineReader& reader = *opened;
  const std::int64_t start = options.clock->monotonicNanos();
  PassCounters counters;
  std::uint64_t lineNumber = 0;
  NameRefusal refusal;

  if (settings.skipHeader) {
    auto header = reader.next();
    if (!header) return fail(header.error());
    if (header->kind == ImportLineReader::Kind::end) return counters;
    ++lineNumber;
  }

  ImportBatch batch(options);
  if (settings.loadsEdges) {
    if (auto deferred = batch.deferAdjacency(); !deferred) return fail(deferred.error());
  }
  for (;;) {
    if (!batch.open()) {
      if (auto begun = batch.begin(); !begun) return fail(begun.error());
    }
    auto item = reader.next();
    if (!item) {
      logPassReadFailed(settings, item.error());
      return fail(item.error());
    }
    if (item->kind == ImportLineReader::Kind::end) break;
    ++lineNumber;
    if (item->kind == ImportLineReader::Kind::overLong) {
      logOverLongLine(settings);
      ++counters.errors;
      continue;
    }
    std::string_view line = item->line;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;

    Result<LineOutcome> outcome = LineOutcome::failed;
    try {
      outcome = handleLine(batch.txn(), line, refusal);
    } catch (const std::bad_alloc&) {
      // Handlers catch what they allocate before writing; a throw here may
      // follow a write, so the batch cannot be kept.
      return fail(Error::OutOfMemory);
    }
    if (!outcome) return fail(outcome.error());
    if (refusal.error != Error::None) {
      if (counters.firstNameRefusal.line == 0 && *outcome == LineOutcome::failed) {
        counters.firstNameRefusal = NameRefusal{lineNumber, refusal.error, std::move(refusal.field)};
      }
      refusal = NameRefusal();
    }
    if (*outcome == LineOutcome::failed) ++counters.errors;
    if (*outcome != LineOutcome::loaded) continue;

    ++counters.records;
    if (counters.records % options.batchSize == 0) {
      if (auto committed = batch.commit(); !committed) return fail(committed.error());
      ++counters.batches;
      logBatchCommitted(settings, counters);
      if (options.progress) options.progress(counters.records, counters.batches);
    }
    if (options.progressInterval != 0 && counters.records % options.progressInterval == 0) {
      logPassRate(settings, counters, passRate(*options.clock, start, counters.records));
    }
  }
  if (auto committed = batch.commit(); !committed) return fail(committed.error());
  ++counters.batches;
  if (auto built = batch.finish(); !built) return fail(built.error());
  if (settings.style == PassLogStyle::csv) {
    logPassDone(settings, counters, passRate(*options.clock, start, counters.records));
  }
  return counters;
}

}  // namespace ostrel
