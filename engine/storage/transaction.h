#pragma once
// One LMDB transaction of a graph store, begun with GraphStore::beginWriteTxn
// or beginReadTxn and ended with exactly one commit() or abort(); a
// transaction still open when it is destroyed is aborted. Storage
// operations take it by reference and never begin, commit or abort one.
//
// Every iterator, cursor and property reader made inside a transaction must
// be destroyed before it ends.
//
// Thread safety: stores open their environments without thread-local reader
// slots, so a read transaction may move between threads; each transaction is
// used by one thread at a time.

#include <cstdint>
#include <utility>

#include "engine/base/error.h"

struct MDB_txn;

namespace ostrel {

class GraphStore;

class Transaction {
 public:
  Transaction() noexcept = default;
  Transaction(Transaction&& other) noexcept
      : store_(std::exchange(other.store_, nullptr)),
        handle_(std::exchange(other.handle_, nullptr)),
        readOnly_(other.readOnly_) {}
  Transaction& operator=(Transaction&& other) noexcept {
    if (this != &other) {
      abort();
      store_ = std::exchange(other.store_, nullptr);
      handle_ = std::exchange(other.handle_, nullptr);
      readOnly_ = other.readOnly_;
    }
    return *this;
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() { abort(); }

  bool active() const noexcept { return handle_ != nullptr; }
  bool readOnly() const noexcept { return readOnly_; }
  MDB_txn* handle() const noexcept { return handle_; }
  // The id of the snapshot a read transaction sees (of the last commit
  // before it began); two read transactions with the same id see the same
  // data. 0 when not active.
  std::uint64_t snapshot() const noexcept;

  // Commits through the store (a captured transaction reaches the log
  // first). The transaction is ended whatever the result.
  Result<void> commit();
  // Ends the transaction without its changes. Does nothing when not active.
  void abort() noexcept;

 private:
  friend class GraphStore;
  Transaction(GraphStore& store, MDB_txn* handle, bool readOnly) noexcept
      : store_(&store), handle_(handle), readOnly_(readOnly) {}

  GraphStore* store_ = nullptr;
  MDB_txn* handle_ = nullptr;
  bool readOnly_ = false;
};

}  // namespace ostrel
