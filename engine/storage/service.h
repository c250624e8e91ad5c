#pragma once
// One open database as the rest of the engine sees it: its graph store, its
// write-ahead log, the lock that orders its readers and writers, and two
// read-only flags. Shared by every request that names the database (a
// running query holds its shared_ptr, so a delete or prune never frees a
// Service under it); the registry's holder closes it.
//
// Thread safety: read runs hold lock() shared; every write transaction of
// the database holds it exclusive (relabel, index registration, log
// replay, write runs, document writes). Never held across a network wait.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/base/rw_lock.h"
#include "engine/storage/graph_store.h"
#include "engine/storage/storage_backend.h"
#include "engine/storage/wal.h"

namespace ostrel {

class Service {
 public:
  Service(std::string name, std::shared_ptr<StorageBackend> store, bool standby);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::string& name() const noexcept { return name_; }
  GraphStore& graph() noexcept { return store_->graph(); }
  StorageBackend& backend() noexcept { return *store_; }
  RwLock& lock() noexcept { return lock_; }
  bool standby() const noexcept { return standby_; }
  bool policyReadOnly() const noexcept { return policyReadOnly_; }
  Wal* wal() noexcept { return wal_.get(); }

  // Whether writes may begin: StandbyReadOnly on a standby,
  // WalWritesSuspended when a failed commit's log record could not be
  // removed (until the database is opened again).
  Result<void> checkWritable() const;

  // Relabels one vertex in its own write transaction.
  // Fails with StandbyReadOnly on a standby.
  Result<void> relabelVertex(VertexId id, std::string_view label);

  // Registers a property index in its own write transaction. Without
  // allowBackfill, an index not yet registered on a database that holds any
  // element of the kind fails with IndexBackfillRequired.
  Result<void> registerIndex(std::string_view elementType, std::string_view label, std::string_view key,
                             bool allowBackfill);

  // Empties the write-ahead log after a bulk load: its transactions are
  // committed, and every commit is synced, so the log holds nothing the
  // store lacks (the log otherwise keeps up to its truncation threshold).
  // Takes the exclusive lock, so no write transaction is half-logged
  // meanwhile. Nothing without a log, or while its writes are suspended (the
  // record of the failed commit stays until the database is opened again).
  Result<void> emptyLog();

  // Attaches an opened and recovered log to the store.
  void attachWal(std::unique_ptr<Wal> wal);

  // Detaches and closes the log, after waiting for the running transactions
  // (it takes the exclusive lock). The store stays open: it is the
  // registry's. Idempotent.
  void deinit();

 private:
  std::string name_;
  std::shared_ptr<StorageBackend> store_;
  RwLock lock_;
  std::unique_ptr<Wal> wal_;
  bool standby_;
  bool policyReadOnly_;
};

}  // namespace ostrel
