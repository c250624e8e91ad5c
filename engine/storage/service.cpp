/*
 * Runs the small writes of one open database and ties its log to its store. A write takes the
 * exclusive lock, asks whether writing is allowed, then begins a transaction on the graph store,
 * changes it and commits. An early return leaves the transaction to its destructor, which aborts
 * it.
 */
#include "engine/storage/service.h"

#include <mutex>

namespace ostrel {

// policyReadOnly_ reads the member store_, as the parameter has been moved from by then; this
// relies on store_ being declared before it.
Service::Service(std::string name, std::shared_ptr<StorageBackend> store, bool standby)
    : name_(std::move(name)),
      store_(std::move(store)),
      standby_(standby),
      policyReadOnly_(store_->mcpWriteExclusive()) {}

Service::~Service() { deinit(); }

Result<void> Service::checkWritable() const {
  if (standby_) return fail(Error::StandbyReadOnly);
  if (wal_ && wal_->writesSuspended()) return fail(Error::WalWritesSuspended);
  return {};
}

Result<void> Service::relabelVertex(VertexId id, std::string_view label) {
  if (standby_) return fail(Error::StandbyReadOnly);
  std::unique_lock exclusive(lock_);
  // Asked under the lock, because the writer waited for may have suspended the log meanwhile.
  if (auto writable = checkWritable(); !writable) return writable;
  auto txn = graph().beginWriteTxn();
  if (!txn) return fail(txn.error());
  if (auto relabelled = graph().relabelVertex(*txn, id, label); !relabelled) return relabelled;
  return txn->commit();
}

Result<void> Service::registerIndex(std::string_view elementType, std::string_view label,
                                    std::string_view key, bool allowBackfill) {
  if (standby_) return fail(Error::StandbyReadOnly);
  if (policyReadOnly_) return fail(Error::PolicyReadOnly);
  std::unique_lock exclusive(lock_);
  if (auto writable = checkWritable(); !writable) return writable;
  auto& store = graph();
  auto txn = store.beginWriteTxn();
  if (!txn) return fail(txn.error());
  if (!allowBackfill) {
    auto registered = store.isIndexRegistered(*txn, elementType, label, key);
    if (!registered) return fail(registered.error());
    if (!*registered) {
      // Counts every element of the kind, whatever its label: 3 vertices under other labels still
      // refuse a new vertex index. An index already registered skips the count.
      auto count = elementType == "edge" ? store.edgeCount(*txn) : store.vertexCount(*txn);
      if (!count) return fail(count.error());
      if (*count != 0) return fail(Error::IndexBackfillRequired);
    }
  }
  if (auto done = store.registerIndex(*txn, elementType, label, key); !done) return done;
  return txn->commit();
}

Result<void> Service::emptyLog() {
  if (!wal_) return {};
  std::unique_lock exclusive(lock_);
  if (wal_->writesSuspended()) return {};
  return wal_->writeHeader();
}

void Service::attachWal(std::unique_ptr<Wal> wal) {
  wal_ = std::move(wal);
  graph().attachWal(wal_.get());
}

void Service::deinit() {
  if (!wal_) return;
  std::unique_lock exclusive(lock_);
  // The store holds a plain pointer to the log, so it is cleared before the log is destroyed.
  graph().attachWal(nullptr);
  wal_.reset();
}

}  // namespace ostrel
