// Transaction (transaction.h): what is asked of LMDB directly.
#include "engine/storage/transaction.h"

#include <lmdb.h>

namespace ostrel {

std::uint64_t Transaction::snapshot() const noexcept {
  return handle_ == nullptr ? 0 : static_cast<std::uint64_t>(mdb_txn_id(handle_));
}

}  // namespace ostrel
