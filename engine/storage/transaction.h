#pragma once
// One LMDB transaction of a graph store, begun with GraphStore::beginWriteTxn
// or beginReadTxn and ended with exactly one commit() or abort(); a
// transaction still open when it is destroyed is aborted. Storage
// operations take it by reference and never begin, commit or abort one.
//
// Every iterator, cursor and property reader made inside a transaction must
// be destroyed before it ends (a write transaction's LMDB cursors are freed
// with it), and the transaction must not be moved while one is alive.
//
// Thread safety: stores open their environments without thread-local reader
// slots, so a read transaction may move between threads; each transaction is
// used by one thread at a time.

#include <array>
#include <cstdint>
#include <utility>

#include "engine/base/error.h"

struct MDB_txn;
struct MDB_cursor;

namespace ostrel {

class GraphStore;

class Transaction {
 public:
  Transaction() noexcept = default;
  Transaction(Transaction&& other) noexcept
      : store_(std::exchange(other.store_, nullptr)),
        handle_(std::exchange(other.handle_, nullptr)),
        readOnly_(other.readOnly_),
        spares_(std::exchange(other.spares_, {})) {}
  Transaction& operator=(Transaction&& other) noexcept {
    if (this != &other) {
      abort();
      store_ = std::exchange(other.store_, nullptr);
      handle_ = std::exchange(other.handle_, nullptr);
      readOnly_ = other.readOnly_;
      spares_ = std::exchange(other.spares_, {});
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

  // A cursor on table `dbi` that an earlier reader of this transaction
  // gave back, left where that reader stopped (LMDB then seeks a nearby
  // key within the page it stands on instead of from the root), or a new
  // one; nullptr when LMDB opens none. Hand it back with giveBackCursor,
  // or close it, before the transaction ends.
  MDB_cursor* takeCursor(unsigned dbi) noexcept;
  // Keeps `cursor` (on table `dbi`, of this transaction) for the next
  // takeCursor, or closes it when the spares are full.
  void giveBackCursor(unsigned dbi, MDB_cursor* cursor) noexcept;

 private:
  friend class GraphStore;
  Transaction(GraphStore& store, MDB_txn* handle, bool readOnly) noexcept
      : store_(&store), handle_(handle), readOnly_(readOnly) {}

  struct Spare {
    unsigned dbi = 0;
    MDB_cursor* cursor = nullptr;
  };

  // Closes the spare cursors (before the transaction ends).
  void closeSpares() noexcept;

  GraphStore* store_ = nullptr;
  MDB_txn* handle_ = nullptr;
  bool readOnly_ = false;
  std::array<Spare, 4> spares_{};
};

}  // namespace ostrel
