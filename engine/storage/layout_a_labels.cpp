// Layout A's label dictionaries, label index entries and counters, the
// look-up of an edge by its id, and the deletion of edges.
//
// Only MDB_NOTFOUND means "absent": any other LMDB read failure is an
// error, so a failing read can never make the store hand out a label id or
// a count again.
#include <bit>
#include <cstring>
#include <memory_resource>
#include <vector>

#include "engine/base/endian.h"
#include "engine/base/log.h"
#include "engine/storage/layout_a_codec.h"
#include "engine/storage/layout_a_keys.h"
#include "engine/storage/layout_a_store.h"
#include "engine/storage/lmdb_support.h"

namespace ostrel {
namespace {

// The name labelNameById gives for id 0, which it answers without reading a table.
constexpr std::string_view kBuiltInVertexLabel = "vertex";

// vertexLabels selects the vertex total; whatever other table is passed gets the edge total, so
// callers must pass one of the two label tables.
std::string_view counterKeyOf(LayoutATable labels) noexcept {
  return labels == LayoutATable::vertexLabels ? kVertexCountKeyA : kEdgeCountKeyA;
}

// The view points into `key`, so the array must outlive it. Callers therefore keep the array in a
// local variable instead of passing a temporary.
std::string_view labelIndexView(const std::array<char, kLabelIndexKeyBytesA>& key) noexcept {
  return {key.data(), key.size()};
}

}  // namespace

// --- Label dictionary ------------------------------------------------------------------

Result<std::optional<std::uint32_t>> LayoutAStore::lookupLabelId(MDB_txn* txn, LayoutATable labels,
                                                                 std::string_view name) {
  // labelNameKeyA folds A-Z, so "Knows" and "KNOWS" both look up the row "lknows" and get the same
  // id.
  auto found = get(txn, labels, labelNameKeyA(name));
  if (!found) return fail(found.error());
  // An unknown name is a successful result without a value. deleteEdge relies on telling this
  // apart from a failed read.
  if (!*found) return std::nullopt;
  if ((*found)->size() != 4) return fail(Error::MalformedRecord);
  return loadBig<std::uint32_t>((*found)->data());
}

// Returns the id stored for the name or assigns the next one, which takes three rows: name to id,
// the highest id, and id to name. With 7 as the highest id, registering "Knows" stores "lknows" ->
// 8, sets the counter to 8 and stores "li" + 8 -> "Knows". An error return undoes none of the puts
// already made in the transaction.
Result<std::uint32_t> LayoutAStore::getOrRegisterLabelId(MDB_txn* txn, LayoutATable labels, std::string_view name) {
  const std::string nameKey = labelNameKeyA(name);
  auto found = get(txn, labels, nameKey);
  if (!found) return fail(found.error());
  if (*found) {
    if ((*found)->size() != 4) return fail(Error::MalformedRecord);
    return loadBig<std::uint32_t>((*found)->data());
  }

  auto last = get(txn, labels, kNextLabelIdKeyA);
  if (!last) return fail(last.error());
  // Without a counter row the first id is 1, because 0 stands for the built-in vertex label.
  std::uint32_t id = 1;
  // Despite its key name, the counter row holds the highest id already handed out, not the next
  // free one. labelCounts and edgeLabelIdOf use it as an inclusive upper bound.
  if (*last) {
    if ((*last)->size() != 4) return fail(Error::MalformedRecord);
    std::uint32_t highest = loadBig<std::uint32_t>((*last)->data());
    // The limit keeps the first byte of a big-endian id at 0x00. Id 0xFFFFFF is stored as 00 FF FF
    // FF, but the next one would be 01 00 00 00, and its index entries would fall outside the 0x00
    // range that recountLabelIndex walks.
    if (highest >= kMaxLabelIdA) {
      logWarning("lmdb", "label id space exhausted ({} labels)", highest);
      return fail(Error::LabelIdExhausted);
    }
    id = highest + 1;
  }

  char idBytes[4];
  storeBig(idBytes, id);
  const std::string_view idView(idBytes, 4);
  auto stored = capturedPutA(txn, labels, nameKey, idView);
  if (!stored) return fail(stored.error());
  // A put reports on two levels: the Result may hold an error, which is passed on, or an LMDB
  // return code, where anything but 0 counts as failure.
  if (*stored != 0) {
    logError("lmdb", "Failed to store label ID: key={}, value={}", describeLmdbValueA(nameKey),
             describeLmdbValueA(idView));
    return fail(Error::LmdbPutFailed);
  }
  stored = capturedPutA(txn, labels, kNextLabelIdKeyA, idView);
  if (!stored) return fail(stored.error());
  if (*stored != 0) {
    logError("lmdb", "Failed to update label ID counter: key={}, value={}", describeLmdbValueA(kNextLabelIdKeyA),
             describeLmdbValueA(idView));
    return fail(Error::LmdbPutFailed);
  }
  // The reverse row keeps the spelling of the first registration, while the name row is in lower
  // case. labelNameById therefore returns "Knows" even if later callers write "knows".
  stored = capturedPutA(txn, labels, labelIdKeyA(id), name);
  if (!stored) return fail(stored.error());
  if (*stored != 0) {
    logError("lmdb", "Failed to store reverse label index for id {}", id);
    return fail(Error::LmdbPutFailed);
  }
  return id;
}

// The name is copied into `memory`, so it does not depend on the row it was read from. An id
// without a reverse row gives LabelNotFound, which callers here treat separately from a failed
// read: labelCounts skips the label and the edge look-ups return none.
Result<std::pmr::string> LayoutAStore::labelNameById(MDB_txn* txn, LayoutATable labels, std::uint32_t id,
                                                     std::pmr::memory_resource* memory) {
  if (id == 0) return std::pmr::string(kBuiltInVertexLabel, memory);
  auto found = get(txn, labels, labelIdKeyA(id));
  if (!found) return fail(found.error());
  if (!*found) return fail(Error::LabelNotFound);
  return std::pmr::string(**found, memory);
}

// --- Counters and label index entries -------------------------------------------------------

namespace {

// The number of label index entries (the keys that begin with 0x00).
Result<std::uint64_t> recountLabelIndex(MDB_txn* txn, MDB_dbi labels) {
  LmdbCursor cursor;
  if (cursor.open(txn, labels) != 0) return fail(Error::LmdbCursorOpenFailed);
  std::uint64_t count = 0;
  MDB_val key{}, value{};
  // The explicit length matters: std::string_view("\0") would stop at the terminator and be empty
  // instead of holding one zero byte.
  int rc = cursor.seek(std::string_view("\0", 1), key, value);
  for (; rc == 0; rc = cursor.step(key, value)) {
    // Dictionary rows start with 'l' and counters with '_', both of which sort after 0x00, so the
    // first other key ends the range. A table that holds nothing after the entries ends with
    // MDB_NOTFOUND instead, and that also yields the count.
    if (key.mv_size == 0 || static_cast<const char*>(key.mv_data)[0] != '\0') return count;
    ++count;
  }
  if (rc != MDB_NOTFOUND) return fail(Error::LmdbCursorFailed);
  return count;
}

}  // namespace

// Reads the total from its counter row. If the row is absent or not 8 bytes long, the entries are
// counted instead, at a cost linear in their number; the result is not written back, so this
// remains a pure read.
Result<std::uint64_t> LayoutAStore::storedCount(MDB_txn* txn, LayoutATable labels, std::string_view counterKey) {
  auto stored = get(txn, labels, counterKey);
  if (!stored) return fail(stored.error());
  if (*stored && (*stored)->size() == 8) return loadBig<std::uint64_t>((*stored)->data());
  return recountLabelIndex(txn, dbi(labels));
}

// Every caller changes the label index entry before it adjusts the counter,
// so a recount already includes the change.
Result<void> LayoutAStore::adjustCounter(MDB_txn* txn, LayoutATable labels, std::string_view counterKey,
                                         bool decrement) {
  auto stored = get(txn, labels, counterKey);
  if (!stored) return fail(stored.error());
  std::uint64_t count;
  if (*stored && (*stored)->size() == 8) {
    count = loadBig<std::uint64_t>((*stored)->data());
    if (decrement) {
      // Stops at 0, since the unsigned subtraction would otherwise wrap round to 2^64 - 1.
      count = count == 0 ? 0 : count - 1;
    } else {
      ++count;
    }
  } else {
    auto recounted = recountLabelIndex(txn, dbi(labels));
    if (!recounted) return fail(recounted.error());
    // Stored without a further step up or down. If a fourth entry was just added and the counter
    // row is missing, the recount gives 4 and 4 is written; adding 1 would make it 5. The put
    // below also restores the missing row for later calls.
    count = *recounted;
  }
  char bytes[8];
  storeBig(bytes, count);
  auto put = capturedPutA(txn, labels, counterKey, {bytes, 8});
  if (!put) return fail(put.error());
  if (*put != 0) return fail(Error::LmdbPutFailed);
  return {};
}

// Unlike adjustCounter, this does not recount: an absent row or one of another size counts as 0.
// An increment then stores 1 and a decrement stores 0.
Result<void> LayoutAStore::adjustLabelCount(MDB_txn* txn, LayoutATable labels, std::uint32_t labelId,
                                            bool decrement) {
  const std::string key = labelCountKeyA(labelId);
  auto stored = get(txn, labels, key);
  if (!stored) return fail(stored.error());
  std::uint64_t count = *stored && (*stored)->size() == 8 ? loadBig<std::uint64_t>((*stored)->data()) : 0;
  if (decrement) {
    count = count == 0 ? 0 : count - 1;
  } else {
    ++count;
  }
  char bytes[8];
  storeBig(bytes, count);
  auto put = capturedPutA(txn, labels, key, {bytes, 8});
  if (!put) return fail(put.error());
  if (*put != 0) return fail(Error::LmdbPutFailed);
  return {};
}

// Puts the entry first and then raises the table's total and the label's count, the order
// adjustCounter depends on. A non-zero LMDB code is returned as the value, not as an error, with
// both counts untouched, so the caller must check the value as well as the Result.
Result<int> LayoutAStore::addLabelIndexEntry(MDB_txn* txn, LayoutATable labels, std::uint32_t labelId,
                                             std::uint64_t element, std::string_view entry) {
  auto key = labelIndexKeyA(labelId, element);
  auto put = capturedPutA(txn, labels, labelIndexView(key), entry);
  if (!put || *put != 0) return put;
  if (auto counted = adjustCounter(txn, labels, counterKeyOf(labels), false); !counted) return fail(counted.error());
  if (auto counted = adjustLabelCount(txn, labels, labelId, false); !counted) return fail(counted.error());
  return 0;
}

Result<void> LayoutAStore::deleteLabelIndexEntry(MDB_txn* txn, LayoutATable labels, std::uint32_t labelId,
                                                 std::uint64_t element) {
  auto key = labelIndexKeyA(labelId, element);
  auto deleted = capturedDeleteA(txn, labels, labelIndexView(key));
  if (!deleted) return fail(deleted.error());
  // With no entry there is nothing to count down. Returning here keeps a repeated deletion from
  // lowering the counts twice.
  if (*deleted == MDB_NOTFOUND) return {};
  if (*deleted != 0) return fail(Error::LmdbDelFailed);
  if (auto counted = adjustCounter(txn, labels, counterKeyOf(labels), true); !counted) return counted;
  return adjustLabelCount(txn, labels, labelId, true);
}

Result<std::uint64_t> LayoutAStore::vertexCount(Transaction& txn) {
  return storedCount(txn.handle(), LayoutATable::vertexLabels, kVertexCountKeyA);
}

Result<std::uint64_t> LayoutAStore::edgeCount(Transaction& txn) {
  return storedCount(txn.handle(), LayoutATable::edgeLabels, kEdgeCountKeyA);
}

// In ascending label id; for vertices the built-in "vertex" (id 0) takes
// part. Labels whose count is absent or 0 are left out.
Result<std::pmr::vector<LabelCount>> LayoutAStore::labelCounts(Transaction& txn, ElementKind kind,
                                                               std::pmr::memory_resource* memory) {
  const LayoutATable labels = kind == ElementKind::vertex ? LayoutATable::vertexLabels : LayoutATable::edgeLabels;
  auto last = get(txn.handle(), labels, kNextLabelIdKeyA);
  if (!last) return fail(last.error());
  // If no label was ever registered, lastId is 0: the loop then runs once for vertices, for the
  // built-in id 0, and not at all for edges, which start at 1.
  const std::uint32_t lastId = *last && (*last)->size() == 4 ? loadBig<std::uint32_t>((*last)->data()) : 0;
  std::pmr::vector<LabelCount> counts(memory);
  for (std::uint32_t id = kind == ElementKind::vertex ? 0 : 1; id <= lastId; ++id) {
    auto stored = get(txn.handle(), labels, labelCountKeyA(id));
    if (!stored) return fail(stored.error());
    if (!*stored || (*stored)->size() != 8) continue;
    std::uint64_t count = loadBig<std::uint64_t>((*stored)->data());
    if (count == 0) continue;
    auto name = labelNameById(txn.handle(), labels, id, memory);
    if (!name) {
      // A count whose id has no name row is left out, so one incomplete label does not fail the
      // whole list.
      if (name.error() == Error::LabelNotFound) continue;
      return fail(name.error());
    }
    counts.push_back(LabelCount{std::move(*name), count});
  }
  return counts;
}

// --- Edges by id ------------------------------------------------------------------------

// The first edge label id (ascending) under which the edge has a label index
// entry, with a copy of that entry; none when no label has one.
Result<std::optional<std::uint32_t>> LayoutAStore::edgeLabelIdOf(MDB_txn* txn, EdgeId edge, std::string& entry) {
  // The edge id is the last part of an index key, after the label id, so there is no range to seek
  // by edge alone. The loop makes one look-up per label id until it hits, and its cost grows with
  // the number of labels. `entry` is written only on a hit.
  auto last = get(txn, LayoutATable::edgeLabels, kNextLabelIdKeyA);
  if (!last) return fail(last.error());
  // A missing or odd-sized counter gives none, not an error, so callers can still fall back to
  // walking the adjacency keys.
  if (!*last || (*last)->size() != 4) return std::nullopt;
  const std::uint32_t lastId = loadBig<std::uint32_t>((*last)->data());
  for (std::uint32_t id = 1; id <= lastId; ++id) {
    auto key = labelIndexKeyA(id, edge);
    auto found = get(txn, LayoutATable::edgeLabels, labelIndexView(key));
    if (!found) return fail(found.error());
    if (!*found) continue;
    entry.assign(**found);
    return id;
  }
  return std::nullopt;
}

// Rebuilds the 'e' key from the label index and confirms that it exists. If the edge has no index
// entry or the rebuilt key is not stored, the bounded scan decides. An entry that is too short, a
// label without a name or a label too long for a key returns none at once; dropEdge then makes its
// own scan.
Result<std::optional<std::string>> LayoutAStore::findEdgeKeyById(MDB_txn* txn, EdgeId edge) {
  std::string entry;
  auto labelId = edgeLabelIdOf(txn, edge, entry);
  if (!labelId) return fail(labelId.error());
  if (*labelId) {
    if (entry.size() < 16) return std::nullopt;
    std::pmr::unsynchronized_pool_resource scratch;
    auto name = labelNameById(txn, LayoutATable::edgeLabels, **labelId, &scratch);
    if (!name) {
      if (name.error() == Error::LabelNotFound) return std::nullopt;
      return fail(name.error());
    }
    // The entry begins with the out vertex in bytes 0-7 and the in vertex in bytes 8-15, both
    // big-endian, hence the 16-byte minimum above.
    auto key = adjacencyKeyA(false, loadBig<std::uint64_t>(entry.data()), *name,
                             loadBig<std::uint64_t>(entry.data() + 8), edge);
    if (!key) return std::nullopt;
    auto found = get(txn, LayoutATable::main, *key);
    if (!found) return fail(found.error());
    // The dictionary gives the first registered spelling, but adjacency keys hold the label byte
    // for byte. An edge stored under another letter case misses here and is left to the scan.
    if (*found) return std::move(*key);
  }
  return scanForEdgeKey(txn, edge, true);
}

// Walks every 'e' key for one that ends in the edge id (linear in the
// number of edges; only when the label index does not lead to the edge).
Result<std::optional<std::string>> LayoutAStore::scanForEdgeKey(MDB_txn* txn, EdgeId edge, bool boundedLength) {
  LmdbCursor cursor;
  if (cursor.open(txn, dbi(LayoutATable::main)) != 0) {
    // `boundedLength` changes two things: a cursor that cannot be opened counts as "not found"
    // here, and keys above kMaxAdjacencyKeyBytesA are passed over below. dropEdge repeats the
    // search without the bound, and then the open failure is reported.
    if (boundedLength) return std::nullopt;
    return fail(Error::LmdbCursorOpenFailed);
  }
  MDB_val key{}, value{};
  int rc = cursor.seek("e", key, value);
  for (; rc == 0; rc = cursor.step(key, value)) {
    std::string_view k = lmdbBytes(key);
    // Keys are sorted, so the first one that does not start with 'e' ends the search.
    if (k.empty() || k[0] != 'e') return std::nullopt;
    // Edge property rows begin with "ep" and so lie among the 'e' keys; the second byte tells them
    // apart.
    if (k.size() == 1 || k[1] == 'p') continue;
    // The minimum length must be checked before the separator is read, or size - 17 could wrap.
    // For the label "knows" the key has 26 + 5 = 31 bytes, and its 0x00 is at index 31 - 17 = 14,
    // right after 1 + 8 + 5 bytes.
    if (k.size() < kAdjacencyFixedBytesA || (boundedLength && k.size() > kMaxAdjacencyKeyBytesA)) continue;
    if (k[k.size() - 17] != '\0' || loadBig<std::uint64_t>(k.data() + k.size() - 8) != edge) continue;
    return std::string(k);
  }
  if (rc != MDB_NOTFOUND) return fail(Error::LmdbCursorFailed);
  return std::nullopt;
}

// The record the edge's label index entry leads to: the first entry
// (ascending label id) decides; none when it leads nowhere.
Result<std::optional<std::string_view>> LayoutAStore::edgeRecordByLabelIndex(MDB_txn* txn, EdgeId edge) {
  std::string entry;
  auto labelId = edgeLabelIdOf(txn, edge, entry);
  if (!labelId) return fail(labelId.error());
  if (!*labelId || entry.size() < 16) return std::nullopt;
  std::pmr::unsynchronized_pool_resource scratch;
  auto name = labelNameById(txn, LayoutATable::edgeLabels, **labelId, &scratch);
  if (!name) {
    if (name.error() == Error::LabelNotFound) return std::nullopt;
    return fail(name.error());
  }
  auto key = adjacencyKeyA(false, loadBig<std::uint64_t>(entry.data()), *name,
                           loadBig<std::uint64_t>(entry.data() + 8), edge);
  if (!key) return std::nullopt;
  auto found = get(txn, LayoutATable::main, *key);
  if (!found) return fail(found.error());
  // The record must itself begin with the edge id; a shorter record or another id counts as no
  // record, and getEdgeRecord goes on to its walk. The result is a view, not a copy, so use it
  // before writing to the transaction.
  if (*found && (*found)->size() >= 8 && loadBig<std::uint64_t>((*found)->data()) == edge) return *found;
  return std::nullopt;
}

Result<std::optional<std::string_view>> LayoutAStore::getEdgeRecord(MDB_txn* txn, EdgeId edge) {
  auto indexed = edgeRecordByLabelIndex(txn, edge);
  // Both an error and a hit are final; only a clean miss goes on to the walk.
  if (!indexed || *indexed) return indexed;
  // The label index does not lead to a record: walk the 'e' keys.
  LmdbCursor cursor;
  if (cursor.open(txn, dbi(LayoutATable::main)) != 0) return fail(Error::LmdbCursorOpenFailed);
  MDB_val key{}, value{};
  int rc = cursor.seek("e", key, value);
  for (; rc == 0; rc = cursor.step(key, value)) {
    std::string_view k = lmdbBytes(key);
    if (k.empty() || k[0] != 'e') return std::nullopt;
    // The length test comes first because the other two index into the key.
    if (k.size() < kAdjacencyFixedBytesA || k[1] == 'p' || k[k.size() - 17] != '\0') continue;
    // Here the id at the end of the key decides; the id inside the record is not compared as it is
    // in edgeRecordByLabelIndex.
    if (value.mv_size < 8 || loadBig<std::uint64_t>(k.data() + k.size() - 8) != edge) continue;
    return lmdbBytes(value);
  }
  if (rc != MDB_NOTFOUND) return fail(Error::LmdbCursorFailed);
  return std::nullopt;
}

// --- Deleting edges ----------------------------------------------------------------------

Result<bool> LayoutAStore::isIndexRegisteredA(MDB_txn* txn, ElementKind kind, std::string_view key) {
  // Only the presence of the row matters, not its value. For the edge property "weight" the key is
  // 01 FF FF followed by the name, 9 bytes in all.
  auto found = get(txn, LayoutATable::indexedProperties,
                   indexRegistrationKeyA(kind == ElementKind::edge ? 1 : 0, key));
  if (!found) return fail(found.error());
  return found->has_value();
}

// Removes the edge's label index entry, property index rows, both adjacency keys and "ep" rows.
// `out`, `in` and `label` must match the stored key exactly, including letter case: the adjacency
// keys are rebuilt from them, and a key that is not found is not an error, so a mismatch would
// leave rows behind. Nothing done earlier is undone when a later step fails.
Result<void> LayoutAStore::deleteEdge(MDB_txn* txn, EdgeId edge, VertexId out, VertexId in, std::string_view label) {
  // An unregistered label cannot have a label index entry to remove.
  auto labelId = lookupLabelId(txn, LayoutATable::edgeLabels, label);
  if (!labelId) return fail(labelId.error());

  // The properties whose index rows go with the edge: the weight (kept in
  // the record), then every "ep" row.
  std::pmr::unsynchronized_pool_resource scratch;
  // Declared after `scratch` so that it is destroyed first: the decoded values may hold memory
  // from that pool.
  std::vector<std::pair<std::string, PropertyValue>> properties;
  auto weightIndexed = isIndexRegisteredA(txn, ElementKind::edge, "weight");
  if (!weightIndexed) return fail(weightIndexed.error());
  if (*weightIndexed) {
    // Must run before the label index entry is deleted, because getEdgeRecord finds the record
    // through that entry and would otherwise have to walk the 'e' keys.
    auto record = getEdgeRecord(txn, edge);
    if (!record) return fail(record.error());
    if (*record) {
      if (auto decoded = decodeEdgeRecordA(**record)) {
        properties.emplace_back("weight", PropertyValue::doubleValue(decoded->weight));
      }
    }
  }
  const std::string rowPrefix = edgePropertyKeyA(edge);
  {
    // This walk only collects. Names and values are gathered up front, and the cursor's scope ends
    // before the first deletion changes the table.
    LmdbCursor cursor;
    if (cursor.open(txn, dbi(LayoutATable::main)) != 0) return fail(Error::LmdbCursorOpenFailed);
    MDB_val key{}, value{};
    int rc = cursor.seek(rowPrefix, key, value);
    for (; rc == 0; rc = cursor.step(key, value)) {
      std::string_view k = lmdbBytes(key);
      if (!k.starts_with(rowPrefix)) break;
      // The prefix is "ep" plus the 8-byte edge id, so the property name starts at byte 10.
      properties.emplace_back(std::string(k.substr(rowPrefix.size())), decodeStoredValueA(lmdbBytes(value), &scratch));
    }
    // rc is 0 after the break at a foreign key and MDB_NOTFOUND at the end of the table; both mean
    // the walk is complete.
    if (rc != 0 && rc != MDB_NOTFOUND) return fail(Error::LmdbCursorFailed);
  }

  if (*labelId) {
    if (auto deleted = deleteLabelIndexEntry(txn, LayoutATable::edgeLabels, **labelId, edge); !deleted) return deleted;
  }
  for (const auto& [name, value] : properties) {
    auto indexed = isIndexRegisteredA(txn, ElementKind::edge, name);
    if (!indexed) return fail(indexed.error());
    if (!*indexed) continue;
    if (auto removed = updateIndex(txn, edge, name, value, false); !removed) return removed;
  }

  // The edge is stored once from each end: the 'e' key starts with the out vertex, the "re" key
  // with the in vertex. An absent key is accepted, so an edge with only one of the two can still
  // be deleted.
  for (bool reverse : {false, true}) {
    auto key = reverse ? adjacencyKeyA(true, in, label, out, edge) : adjacencyKeyA(false, out, label, in, edge);
    if (!key) return fail(key.error());
    auto deleted = capturedDeleteA(txn, LayoutATable::main, *key);
    if (!deleted) return fail(deleted.error());
    if (*deleted != 0 && *deleted != MDB_NOTFOUND) return fail(Error::LmdbDelFailed);
  }

  // The property rows go last, in a walk of their own with a fresh cursor, since the adjacency
  // deletions above changed the same table.
  LmdbCursor cursor;
  if (cursor.open(txn, dbi(LayoutATable::main)) != 0) return fail(Error::LmdbCursorOpenFailed);
  MDB_val key{}, value{};
  int rc = cursor.seek(rowPrefix, key, value);
  while (rc == 0 && lmdbBytes(key).starts_with(rowPrefix)) {
    auto deleted = capturedCursorDeleteA(txn, LayoutATable::main, cursor.get());
    if (!deleted) return fail(deleted.error());
    if (*deleted != 0) return fail(Error::LmdbCursorDelFailed);
    // After a cursor delete, the next move yields the row that followed.
    rc = cursor.step(key, value);
  }
  if (rc != 0 && rc != MDB_NOTFOUND) return fail(Error::LmdbCursorFailed);
  return {};
}

// Needs only the edge id: the stored key supplies the vertices and the label for deleteEdge. If
// the index and the bounded scan give no usable key, a scan without the length bound has the last
// word, and only its miss becomes EdgeNotFound.
Result<void> LayoutAStore::dropEdge(Transaction& txn, EdgeId edge) {
  auto key = findEdgeKeyById(txn.handle(), edge);
  if (!key) return fail(key.error());
  if (!*key || !parseAdjacencyKeyA(**key, false)) {
    key = scanForEdgeKey(txn.handle(), edge, false);
    if (!key) return fail(key.error());
    if (!*key) return fail(Error::EdgeNotFound);
  }
  // The key is an owned copy: the deletion changes the memory keys live in.
  auto parts = parseAdjacencyKeyA(**key, false);
  // `parts` has a value on both paths: the first key was parsed in the test above, and the scan
  // returns only keys that pass the same length and separator checks. The label is a view into
  // `key`, which lives until deleteEdge returns.
  return deleteEdge(txn.handle(), edge, parts->first, parts->second, parts->label);
}

// Deletes the outgoing edges of `vertex` that carry `label`, or those of every label when it is
// empty. Incoming edges are not visited, and finding no edge is a success.
Result<void> LayoutAStore::dropEdgesWithLabel(Transaction& txn, VertexId vertex, std::string_view label) {
  struct Doomed {
    EdgeId edge;
    VertexId out;
    VertexId in;
    std::string label;
  };
  // The edges are collected before the first one is deleted, since deleteEdge writes to the table
  // the cursor walks. The label is copied because the parsed one is a view into the cursor's key.
  std::vector<Doomed> doomed;
  {
    const std::string prefix = adjacencyPrefixA(false, vertex, label);
    LmdbCursor cursor;
    if (cursor.open(txn.handle(), dbi(LayoutATable::main)) != 0) return fail(Error::LmdbCursorOpenFailed);
    MDB_val key{}, value{};
    int rc = cursor.seek(prefix, key, value);
    for (; rc == 0; rc = cursor.step(key, value)) {
      std::string_view k = lmdbBytes(key);
      if (!k.starts_with(prefix)) break;
      auto parts = parseAdjacencyKeyA(k, false);
      if (!parts) return fail(Error::MalformedRecorda);
      doomed.push_back(Doomed{parts->edge, parts->first, parts->second, std::string(parts->label)});
    }
    if (rc != 0 && rc != MDB_NOTFOUND) return fail(Error::LmdbCursorFailed);
  }
  // Stops at the first failure; edges deleted before it stay deleted within the transaction.
  for (const Doomed& edge : doomed) {
    if (auto deleted = deleteEdge(txn.handle(), edge.edge, edge.out, edge.in, edge.label); !deleted) return deleted;
  }
  return {};
}

}  // namespace ostrel
