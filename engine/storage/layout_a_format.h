#pragma once
// The checks a layout-A environment passes when it opens, inside the
// opening write transaction (which the open aborts on any failure):
//
// - label ids are the 32-bit kind ("_meta:label_format" = "u32", written
//   into empty label databases, LabelFormatTooOld for older ones);
// - edges use the current keys ("_meta:edge_key_format" = "id" in
//   "edge_labels", EdgeKeyFormatTooOld when older label index entries are
//   found);
// - the per-label counts "_meta:lc:" exist (built once, then
//   "_meta:label_counts" = "1");
// - the manifest "_sys:manifest" (14 bytes, host order: schema version u32
//   = 1, page size u32, LMDB major, minor, patch u16) is written once and
//   checked afterwards (ManifestCorrupt, SchemaVersionMismatch; a changed
//   page size or LMDB version only warns);
// - the access policy: "_meta:access_policy" = "mcp_write_exclusive".

#include <lmdb.h>

#include "engine/base/error.h"
#include "engine/storage/layout_a_store.h"

namespace ostrel {

inline constexpr std::uint32_t kManifestSchemaVersion = 1;
inline constexpr std::size_t kManifestBytes = 14;

Result<void> checkLabelFormat(MDB_txn* txn, MDB_dbi vertexLabels, MDB_dbi edgeLabels);
Result<void> checkEdgeKeyFormat(MDB_txn* txn, MDB_dbi edgeLabels);
Result<void> backfillLabelCounts(MDB_txn* txn, MDB_dbi labels);
Result<LayoutAManifest> checkManifest(MDB_env* env, MDB_txn* txn, MDB_dbi main);
// Never fails: every failure reads as false.
bool readAccessPolicy(MDB_txn* txn, MDB_dbi main) noexcept;

}  // namespace ostrel
