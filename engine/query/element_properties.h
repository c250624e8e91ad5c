#pragma once
// The properties of the vertices in a result, read from the store when the
// result is written out: traversal steps carry vertices as {id, label} and
// read properties on demand, but a caller that receives a vertex expects
// its property map with it.

#include "engine/base/error.h"
#include "engine/query/value.h"
#include "engine/storage/graph_store.h"

namespace ostrel {

// Fills the property map of every vertex in `result` whose map is empty,
// at any depth of lists, sets, maps, paths, bulk sets and traversers, from
// the store as `txn` sees it, in the store's key order. Values are those
// values(k) gives (strings without their stored header). A vertex the
// store no longer holds keeps its empty map. Storage errors are returned;
// OutOfMemory when memory runs out.
Result<void> attachVertexProperties(Value& result, GraphStore& store, Transaction& txn);

}  // namespace ostrel
