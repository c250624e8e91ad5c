#pragma once
// Rebuilding layout B's index tables from the property tables, inside a
// caller's write transaction (log replay that registers an index, and the
// bulk build of a new index).

#include <lmdb.h>

#include "engine/base/error.h"
#include "engine/storage/graph_store.h"

namespace ostrel {

class LayoutBStore;

// Rewrites every index row of the kind from the registered indexes and the
// stored properties.
Result<void> rebuildLayoutBIndexes(LayoutBStore& store, MDB_txn* txn, ElementKind kind);

}  // namespace ostrel
