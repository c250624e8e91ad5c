/*
 * Runs the write transactions of a pass and words its log lines. The calls come in the order
 * deferAdjacency() if wanted, begin() and commit() for each batch, then finish(). deferred_
 * decides who lets go of the lock: while it is set, commit() and abort() leave lock_ held and
 * finish() releases it; otherwise each batch takes and releases its own.
 */
#include "engine/documents/import_pass.h"

#include "engine/storage/service.h"

namespace ostrel {

ImportBatch::~ImportBatch() {
  // The open transaction ends first, so the adjacency is built from committed batches only and
  // while the lock is still held.
  abort();
  if (auto built = finish(); !built) {
    logError("import", "building the adjacency of the imported edges failed: {}; it is built when the database "
                       "is opened again", errorLogText(built.error()));
  }
}

Result<void> ImportBatch::deferAdjacency() {
  if (options_.service != nullptr) {
    lock_ = std::unique_lock<RwLock>(options_.service->lock());
    if (auto writable = options_.service->checkWritable(); !writable) {
      lock_ = {};
      return writable;
    }
  }
  auto deferred = options_.store->deferAdjacency();
  // The lock is kept only if the store really defers. Otherwise it is released here, and begin()
  // takes it anew for each batch.
  if (!deferred || !*deferred) lock_ = {};
  if (!deferred) return fail(deferred.error());
  deferred_ = *deferred;
  return {};
}

Result<void> ImportBatch::begin() {
  // A deferring pass already holds the lock and has passed the writable check; locking here would
  // take the same lock twice on one thread.
  if (options_.service != nullptr && !deferred_) {
    lock_ = std::unique_lock<RwLock>(options_.service->lock());
    if (auto writable = options_.service->checkWritable(); !writable) {
      lock_ = {};
      return writable;
    }
  }
  auto txn = options_.store->beginWriteTxn();
  if (!txn) {
    if (!deferred_) lock_ = {};
    return fail(txn.error());
  }
  txn_ = std::move(*txn);
  // A loader adds elements and reads little of the adjacency.
  options_.store->holdBulkWrites(txn_);
  return {};
}

Result<void> ImportBatch::commit() {
  auto committed = txn_.commit();
  // Released only after the commit has ended, and on failure too, so a failed batch does not block
  // other users of the lock.
  if (!deferred_) lock_ = {};
  return committed;
}

void ImportBatch::abort() noexcept {
  txn_.abort();
  if (!deferred_) lock_ = {};
}

Result<void> ImportBatch::finish() {
  if (!deferred_) return {};
  // Cleared before the build, so that after a failure the destructor does not build a second time.
  deferred_ = false;
  auto built = options_.store->completeDeferredAdjacency();
  lock_ = {};
  return built;
}

PassRate passRate(const Clock& clock, std::int64_t startNanos, std::uint64_t records) noexcept {
  PassRate rate;
  // 5000 records in 2,500,000,000 ns give 2.5 seconds and 2000 records per second.
  rate.seconds = static_cast<double>(clock.monotonicNanos() - startNanos) / 1'000'000'000.0;
  if (rate.seconds > 0) rate.perSecond = static_cast<double>(records) / rate.seconds;
  return rate;
}

void logBatchCommitted(const PassSettings& settings, const PassCounters& counters) {
  if (settings.style == PassLogStyle::csv) {
    logInfo(settings.scope, "Committed batch {}, total records:{}", counters.batches, counters.records);
  } else {
    logInfo(settings.scope, "  committed batch {} ({} records)", counters.batches, counters.records);
  }
}

void logPassRate(const PassSettings& settings, const PassCounters& counters, const PassRate& rate) {
  if (settings.style == PassLogStyle::csv) {
    logInfo(settings.scope, "  loaded {} records ({:.1f} rec/s, {:.1f}s elapsed, {} errors)", counters.records,
            rate.perSecond, rate.seconds, counters.errors);
  } else {
    logInfo(settings.scope, "  {} records ({:.0f} rec/s)", counters.records, rate.perSecond);
  }
}

void logOverLongLine(const PassSettings& settings) {
  // The CSV style logs nothing here; runImportPass counts the line as an error in both styles.
  if (settings.style == PassLogStyle::json) {
    logWarning(settings.scope, "line too long for buffer \u2014 skipping (increase buffer_size)");
  }
}

void logPassOpenFailed(const PassSettings& settings, const std::string& path, Error error) {
  // With the JSON style the failure is not logged, only returned to the caller by runImportPass.
  if (settings.style == PassLogStyle::csv) {
    logError(settings.scope, "csv loadFile: failed to open '{}': {}", path, errorLogText(error));
  }
}

void logPassReadFailed(const PassSettings& settings, Error error) {
  if (settings.style == PassLogStyle::csv) logError(settings.scope, "read error: {}", errorLogText(error));
}

void logPassDone(const PassSettings& settings, const PassCounters& counters, const PassRate& rate) {
  logInfo(settings.scope, "  done: {} records, {} errors, {} batches, {:.1f}s, {:.1f} rec/s", counters.records,
          counters.errors, counters.batches, rate.seconds, rate.perSecond);
}

}  // namespace ostrel
