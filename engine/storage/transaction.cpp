// Transaction (transaction.h): what is asked of LMDB directly.
#include "engine/storage/transaction.h"

#include <lmdb.h>

namespace ostrel {

std::uint64_t Transaction::snapshot() const noexcept {
  return handle_ == nullptr ? 0 : static_cast<std::uint64_t>(mdb_txn_id(handle_));
}

MDB_cursor* Transaction::takeCursor(unsigned dbi) noexcept {
  for (Spare& spare : spares_) {
    if (spare.cursor != nullptr && spare.dbi == dbi) return std::exchange(spare.cursor, nullptr);
  }
  MDB_cursor* cursor = nullptr;
  if (handle_ == nullptr || mdb_cursor_open(handle_, dbi, &cursor) != 0) return nullptr;
  return cursor;
}

void Transaction::giveBackCursor(unsigned dbi, MDB_cursor* cursor) noexcept {
  if (cursor == nullptr) return;
  // Kept only when it is a cursor of the transaction open here: one taken
  // before this object was moved from (or given another transaction) is
  // closed instead, as an unborrowed cursor would be.
  if (handle_ == nullptr || mdb_cursor_txn(cursor) != handle_) {
    mdb_cursor_close(cursor);
    return;
  }
  for (Spare& spare : spares_) {
    if (spare.cursor == nullptr) {
      spare = {dbi, cursor};
      return;
    }
  }
  mdb_cursor_close(cursor);
}

void Transaction::closeSpares() noexcept {
  for (Spare& spare : spares_) {
    if (spare.cursor != nullptr) mdb_cursor_close(std::exchange(spare.cursor, nullptr));
  }
}

}  // namespace ostrel
