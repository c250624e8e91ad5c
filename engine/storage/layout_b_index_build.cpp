#include "engine/storage/layout_b_index_build.h"

namespace ostrel {

// The bulk build lands with index registration; until then a logged index
// registration cannot be replayed, and recovery says so rather than leave
// the new index empty.
Result<void> rebuildLayoutBIndexes(LayoutBStore&, MDB_txn*, ElementKind) { return fail(Error::NotImplemented); }

}  // namespace ostrel
