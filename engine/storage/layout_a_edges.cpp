// Layout A's edges and properties: creating edges with their adjacency
// keys, record and label index entry; the id counters; reading edges and
// properties; writing vertex and edge properties with index upkeep.
#include <bit>
#include <cstring>
#include <memory_resource>

#include "engine/base/endian.h"
#include "engine/base/log.h"
#include "engine/base/names.h"
#include "engine/base/system.h"
#include "engine/storage/layout_a_codec.h"
#include "engine/storage/layout_a_keys.h"
#include "engine/storage/layout_a_store.h"

namespace ostrel {
namespace {

// createEdge folds both of these keys into the fixed edge record; of the two, only the weight is
// kept out of the property rows.
constexpr std::string_view kWeightKey = "weight";
constexpr std::string_view kTimestampKey = "timestamp";

// The number a "weight" value gives: whole numbers and reals as doubles,
// anything else 0.
double weightOf(const PropertyValue& value) noexcept {
  if (value.isWholeNumber()) return static_cast<double>(value.asInteger());
  if (value.isReal()) return value.asReal();
  return 0.0;
}

// The general name rules run first, so a label that breaks both reports the error of checkName.
// The length limit is layout A's own, as the label becomes part of the adjacency keys.
Result<void> checkEdgeLabel(std::string_view label) {
  if (auto checked = checkName(label); !checked) return checked;
  if (label.size() > kMaxEdgeLabelBytesA) return fail(Error::LegacyEdgeLabelTooLong);
  return {};
}

// "{ 0, 0, 0, 1, ... }": bytes in decimal.
std::string decimalBytes(std::string_view bytes) {
  std::string text = "{ ";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += ", ";
    // Without the cast fmt would print the char as a character instead of its number.
    text += fmt::format("{}", static_cast<unsigned char>(bytes[i]));
  }
  return text + " }";
}

}  // namespace

// --- Id counters --------------------------------------------------------------------------

Result<std::uint64_t> LayoutAStore::takeNextId(MDB_txn* txn, std::string_view counterKey) {
  // The counter row holds the last id handed out, not the next one: no row gives 1, and a stored
  // 41 gives 42 and is overwritten with 42.
  auto stored = get(txn, LayoutATable::main, counterKey);
  if (!stored) return fail(stored.error());
  std::uint64_t next = 1;
  if (*stored) {
    if ((*stored)->size() < 8) return fail(Error::MalformedRecord);
    next = loadBig<std::uint64_t>((*stored)->data()) + 1;
  }
  char bytes[8];
  storeBig(bytes, next);
  // capturedPutA reports failure in two layers: an error in the Result, passed on as it is, and a
  // nonzero code inside a successful Result, which becomes LmdbPutFailed. Each put in these
  // methods has to check both.
  auto put = capturedPutA(txn, LayoutATable::main, counterKey, {bytes, 8});
  if (!put) return fail(put.error());
  if (*put != 0) {
    logError("lmdb", "Failed to store next ID: key={}, value={}", describeLmdbValueA(counterKey),
             describeLmdbValueA({bytes, 8}));
    return fail(Error::LmdbPutFailed);
  }
  return next;
}

// Raises the counter to at least `value` and never lowers it, so that takeNextId cannot later hand
// out an id a caller chose. With the counter at 10, a value of 7 changes nothing, while 15 is
// stored and the next id taken is 16.
Result<void> LayoutAStore::advanceIdCounter(MDB_txn* txn, std::string_view counterKey, std::uint64_t value) {
  auto stored = get(txn, LayoutATable::main, counterKey);
  if (!stored) return fail(stored.error());
  if (*stored) {
    if ((*stored)->size() < 8) return fail(Error::MalformedRecord);
    if (loadBig<std::uint64_t>((*stored)->data()) >= value) return {};
  } else if (value == 0) {
    // A missing row already makes takeNextId start at 1, so there is nothing to store for 0.
    return {};
  }
  char bytes[8];
  storeBig(bytes, value);
  auto put = capturedPutA(txn, LayoutATable::main, counterKey, {bytes, 8});
  if (!put) return fail(put.error());
  if (*put != 0) {
    logError("lmdb", "Failed to advance {} to {}", counterKey, value);
    return fail(Error::LmdbPutFailed);
  }
  return {};
}

// --- Edge creation ----------------------------------------------------------------------------

Result<void> LayoutAStore::checkEndpoints(MDB_txn* txn, VertexId out, VertexId in) {
  // A vertex counts as existing when its blob row is there; the content of the blob is not looked
  // at. An edge from a vertex to itself simply checks the same row twice.
  for (VertexId end : {out, in}) {
    auto blob = get(txn, LayoutATable::main, VertexBlobKeyA(end).view());
    if (!blob) return fail(blob.error());
    if (!*blob) return fail(Error::EndpointNotFound);
  }
  return {};
}

// Writes an edge as a forward adjacency row with the record, a label index entry, a reverse
// adjacency row and one row per property other than the weight. It checks neither the endpoints
// nor whether the id is free; addEdge and addEdgeWithId do that first. The label and property
// names are checked before the first put, but a later failure returns with the earlier puts left
// in place, so undoing them is up to the transaction.
Result<void> LayoutAStore::createEdge(MDB_txn* txn, EdgeId id, VertexId out, VertexId in, std::string_view label,
                                      std::span<const PropertyEntry> properties) {
  if (auto checked = checkEdgeLabel(label); !checked) return checked;
  for (const PropertyEntry& property : properties) {
    if (auto checked = checkName(property.key); !checked) return checked;
  }

  EdgeRecord record;
  record.id = id;
  // Whole seconds, so 5999 ms gives 5. It is set before the loop so that a "timestamp" property
  // can replace it.
  record.timestamp = static_cast<std::uint64_t>(systemClock().wallMillis() / 1000);
  // When a key is repeated, the last weight wins. Weight and timestamp alone leave hasProperties
  // clear; it takes some other key to set it.
  for (const PropertyEntry& property : properties) {
    if (property.key == kWeightKey) {
      record.weight = weightOf(*property.value);
    } else if (property.key == kTimestampKey) {
      // A timestamp that is not a whole number leaves the clock's time in the record, though its
      // property row further down still gets the value as given.
      if (property.value->isWholeNumber()) record.timestamp = static_cast<std::uint64_t>(property.value->asInteger());
    } else {
      record.hasProperties = true;
    }
  }

  auto edgeKey = adjacencyKeyA(false, out, label, in, id);
  if (!edgeKey) return fail(edgeKey.error());
  const std::string recordBytes = encodeEdgeRecordA(record);
  auto put = capturedPutA(txn, LayoutATable::main, *edgeKey, recordBytes);
  if (!put) return fail(put.error());
  if (*put != 0) {
    logError("lmdb", "Failed to store edge record: key={}, value={}", describeLmdbValueA(*edgeKey),
             describeLmdbValueA(recordBytes));
    return fail(Error::LmdbPutFailed);
  }

  auto labelId = getOrRegisterLabelId(txn, LayoutATable::edgeLabels, label);
  if (!labelId) return fail(labelId.error());
  // The entry is out at 0, in at 8 and the weight's bits at 16, all big-endian, unlike the record,
  // which keeps its weight in host byte order. setEdgeWeight patches offset 16 directly, so the
  // two places must change together.
  char entry[kEdgeLabelEntryBytesA];
  storeBig(entry, out);
  storeBig(entry + 8, in);
  storeBig(entry + 16, std::bit_cast<std::uint64_t>(record.weight));
  auto filed = addLabelIndexEntry(txn, LayoutATable::edgeLabels, *labelId, id, {entry, sizeof entry});
  if (!filed) return fail(filed.error());
  if (*filed != 0) {
    auto entryKey = labelIndexKeyA(*labelId, id);
    logError("lmdb", "Failed to store edge label: key={}, value={}", decimalBytes({entryKey.data(), entryKey.size()}),
             decimalBytes({entry, sizeof entry}));
    return fail(Error::LmdbPutFailed);
  }

  // The same key builder with the ends swapped, so that the edge can be reached from its `in`
  // vertex. The row holds only the id and no weight, which is why setEdgeWeight has no need to
  // touch it.
  auto reverseKey = adjacencyKeyA(true, in, label, out, id);
  if (!reverseKey) return fail(reverseKey.error());
  char idBytes[8];
  storeBig(idBytes, id);
  put = capturedPutA(txn, LayoutATable::main, *reverseKey, {idBytes, 8});
  if (!put) return fail(put.error());
  if (*put != 0) {
    logError("lmdb", "Failed to store reverse edge: key={}, value={}", describeLmdbValueA(*reverseKey),
             describeLmdbValueA({idBytes, 8}));
    return fail(Error::LmdbPutFailed);
  }

  // The weight lives in the record; "timestamp" keeps a row of its own too.
  std::string stored;
  for (const PropertyEntry& property : properties) {
    // A "weight" row must not be written: getEdgeProperty prefers a row to the record, and
    // setEdgeWeight rewrites only the record and the index entry, so such a row would hide every
    // later change of the weight.
    if (property.key == kWeightKey) continue;
    // encodeStoredValueA only appends, so without this each row would also carry the values of the
    // properties before it.
    stored.clear();
    encodeStoredValueA(stored, *property.value);
    put = capturedPutA(txn, LayoutATable::main, edgePropertyKeyA(id, property.key), stored);
    if (!put) return fail(put.error());
    if (*put != 0) {
      logError("lmdb", "Failed to store property: key={}, value={}", property.key,
               describePropertyValueA(*property.value));
      return fail(Error::LmdbPutFailed);
    }
  }
  return {};
}

// The endpoints are checked before an id is taken, so a missing vertex does not use one up.
Result<EdgeId> LayoutAStore::addEdge(Transaction& txn, VertexId out, VertexId in, std::string_view label,
                                     std::span<const PropertyEntry> properties) {
  if (auto ends = checkEndpoints(txn.handle(), out, in); !ends) return fail(ends.error());
  auto id = takeNextId(txn.handle(), kNextEdgeIdKeyA);
  if (!id) return fail(id.error());
  if (auto created = createEdge(txn.handle(), *id, out, in, label, properties); !created) return fail(created.error());
  return *id;
}

// Adds an edge under an id the caller picked. An id already in use is reported before a missing
// endpoint, and both checks come before the first write, which moves the edge counter up to this
// id.
Result<void> LayoutAStore::addEdgeWithId(Transaction& txn, EdgeId id, VertexId out, VertexId in,
                                         std::string_view label, std::span<const PropertyEntry> properties) {
  auto existing = edgeRecordByLabelIndex(txn.handle(), id);
  if (!existing) return fail(existing.error());
  if (*existing) return fail(Error::EdgeIdInUse);
  if (auto ends = checkEndpoints(txn.handle(), out, in); !ends) return ends;
  if (auto advanced = advanceIdCounter(txn.handle(), kNextEdgeIdKeyA, id); !advanced) return advanced;
  return createEdge(txn.handle(), id, out, in, label, properties);
}

// --- Edge reads --------------------------------------------------------------------------------

Result<std::optional<EdgeRecord>> LayoutAStore::getEdge(Transaction& txn, EdgeId edge) {
  auto record = getEdgeRecord(txn.handle(), edge);
  if (!record) return fail(record.error());
  if (!*record) return std::nullopt;
  // A record too short to decode comes back as no edge, the same answer as for an id that is not
  // found.
  return decodeEdgeRecordA(**record);
}

// The weight is answered from the record when the edge has no "weight" row
// (the usual case); "timestamp" only from its row.
Result<std::optional<PropertyValue>> LayoutAStore::getEdgeProperty(Transaction& txn, EdgeId edge,
                                                                   std::string_view key,
                                                                   std::pmr::memory_resource* memory) {
  auto row = get(txn.handle(), LayoutATable::main, edgePropertyKeyA(edge, key));
  if (!row) return fail(row.error());
  // An empty row is a stored null: the caller gets a null value, not the empty optional that
  // stands for an absent property.
  if (*row) return decodeStoredValueA(**row, memory);
  if (key != kWeightKey) return std::nullopt;
  auto record = getEdgeRecord(txn.handle(), edge);
  if (!record) return fail(record.error());
  if (!*record) return std::nullopt;
  auto decoded = decodeEdgeRecordA(**record);
  if (!decoded) return std::nullopt;
  // The record keeps the weight only as a double, so a weight given as the integer 5 reads back as
  // 5.0, and one given as text reads back as 0.0.
  return PropertyValue::doubleValue(decoded->weight);
}

// --- Edge property writes -------------------------------------------------------------------

// Rewrites the weight in the record and in the copy that the edge's label
// index entry keeps, so that both readers see the same weight.
Result<void> LayoutAStore::setEdgeWeight(MDB_txn* txn, EdgeId edge, double weight) {
  auto key = findEdgeKeyById(txn, edge);
  if (!key) return fail(key.error());
  // An id that no edge carries is not an error here: the call succeeds and writes nothing.
  if (!*key) return {};
  auto current = get(txn, LayoutATable::main, **key);
  if (!current) return fail(current.error());
  // The record's length decides: under 8 bytes counts as no record, 8 to 15 is malformed, 16 to 24
  // is rewritten in the 25-byte form, and 25 or more is patched in place.
  if (!*current || (*current)->size() < 8) return {};
  if ((*current)->size() < 16) return fail(Error::MalformedRecord);
  EdgeRecord record;
  std::string bytes;
  if ((*current)->size() < 25) {
    record.id = loadBig<std::uint64_t>((*current)->data());
    record.weight = weight;
    bytes = encodeEdgeRecordA(record);
  } else {
    // Keeps the id, timestamp and flag as they are and drops anything past byte 25. The weight
    // goes in at offset 8 in host byte order, as encodeEdgeRecordA lays it out.
    bytes.assign((*current)->substr(0, 25));
    std::memcpy(bytes.data() + 8, &weight, 8);
  }
  auto put = capturedPutA(txn, LayoutATable::main, **key, bytes);
  if (!put) return fail(put.error());
  if (*put != 0) {
    logError("lmdb", "Failed to store edge record: key={}, value={}", describeLmdbValueA(**key),
             describeLmdbValueA(bytes));
    return fail(Error::LmdbPutFailed);
  }

  // The record does not name its label, so the label is taken from the key to find the index
  // entry. If the key does not parse, or the label or entry is not found, the call still succeeds
  // with only the record changed.
  auto parts = parseAdjacencyKeyA(**key, false);
  if (!parts) return {};
  auto labelId = lookupLabelId(txn, LayoutATable::edgeLabels, parts->label);
  if (!labelId) return fail(labelId.error());
  if (!*labelId) return {};
  auto entryKey = labelIndexKeyA(**labelId, edge);
  const std::string_view entryView(entryKey.data(), entryKey.size());
  auto entry = get(txn, LayoutATable::edgeLabels, entryView);
  if (!entry) return fail(entry.error());
  if (!*entry || (*entry)->size() < kEdgeLabelEntryBytesA) return {};
  // Copied whole so that the endpoints, and any bytes after the weight, go back unchanged.
  std::string updated(**entry);
  storeBig(updated.data() + 16, std::bit_cast<std::uint64_t>(weight));
  put = capturedPutA(txn, LayoutATable::edgeLabels, entryView, updated);
  if (!put) return fail(put.error());
  if (*put != 0) return fail(Error::LmdbPutFailed);
  return {};
}

// Sets the record's has-more-properties flag (rewriting an older 16-byte
// record in the 25-byte form).
Result<void> LayoutAStore::markEdgeHasProperties(MDB_txn* txn, EdgeId edge) {
  auto key = findEdgeKeyById(txn, edge);
  if (!key) return fail(key.error());
  if (!*key) return {};
  auto current = get(txn, LayoutATable::main, **key);
  if (!current) return fail(current.error());
  if (!*current || (*current)->size() < 16) return {};
  std::string bytes;
  if ((*current)->size() < 25) {
    // The optional always holds a value here, since records under 16 bytes returned above.
    EdgeRecord record = *decodeEdgeRecordA(**current);
    // The 16-byte form never held a time, so the rewritten record says 0.
    record.timestamp = 0;
    record.hasProperties = true;
    bytes = encodeEdgeRecordA(record);
  } else {
    // Saves a put for each further property once the flag is set. Only an exact 1 counts; any
    // other nonzero byte is rewritten as 1.
    if ((**current)[24] == 1) return {};
    bytes.assign(**current);
    bytes[24] = 1;
  }
  auto put = capturedPutA(txn, LayoutATable::main, **key, bytes);
  if (!put) return fail(put.error());
  if (*put != 0) {
    logError("lmdb", "Failed to store edge record: key={}, value={}", describeLmdbValueA(**key),
             describeLmdbValueA(bytes));
    return fail(Error::LmdbPutFailed);
  }
  return {};
}

// Edge properties are not indexed in layout A. A property row is written
// even for an edge id no edge carries.
Result<void> LayoutAStore::setEdgeProperty(Transaction& txn, EdgeId edge, std::string_view key,
                                           const PropertyValue& value) {
  if (auto checked = checkName(key); !checked) return checked;
  // The weight goes to the record and never gets a row; a value that is not a number is written as
  // 0.
  if (key == kWeightKey) return setEdgeWeight(txn.handle(), edge, weightOf(value));

  std::string stored;
  encodeStoredValueA(stored, value);
  const std::string rowKey = edgePropertyKeyA(edge, key);
  auto put = capturedPutA(txn.handle(), LayoutATable::main, rowKey, stored);
  if (!put) return fail(put.error());
  if (*put != 0) {
    logError("lmdb", "Failed to store property: key={}, value={}", describeLmdbValueA(rowKey),
             describeLmdbValueA(stored));
    return fail(Error::LmdbPutFailed);
  }
  // Succeeds without a change when no edge has this id, so the row just written stays on its own.
  return markEdgeHasProperties(txn.handle(), edge);
}

// --- Vertex properties -----------------------------------------------------------------------

Result<void> LayoutAStore::setProperty(Transaction& txn, VertexId vertex, std::string_view key,
                                       const PropertyValue& value) {
  if (auto checked = checkName(key); !checked) return checked;
  MDB_txn* handle = txn.handle();
  const std::string rowKey = vertexPropertyKeyA(vertex, key);
  auto current = get(handle, LayoutATable::main, rowKey);
  if (!current) return fail(current.error());
  // The old value is still needed for the index after the put has replaced its row, so it is built
  // in memory of its own. `scratch` is declared before `old` so that it is destroyed after the
  // value that uses it.
  std::pmr::unsynchronized_pool_resource scratch;
  std::optional<PropertyValue> old;
  if (*current) old = decodeStoredValueA(**current, &scratch);

  // Writing the value a vertex already holds costs nothing, index included.
  if (old && propertyValuesEqualA(*old, value)) return {};
  std::string stored;
  encodeStoredValueA(stored, value);
  auto put = capturedPutA(handle, LayoutATable::main, rowKey, stored);
  if (!put) return fail(put.error());
  if (*put != 0) {
    logError("lmdb", "Failed to store property: key={}, value={}", key, describePropertyValueA(value));
    return fail(Error::LmdbPutFailed);
  }

  // The store's own registry is asked first, so a key without an index costs no further reads.
  if (!indexRegistry_.contains(key)) return {};
  // A failed index update fails the write: a row silently missing would
  // make index lookups miss the vertex.
  if (old) {
    // The old index row goes before the new one is added. Integer 5 replaced by double 5.0 has the
    // same index form on both sides, so in the other order the removal would take out the entry
    // just added.
    if (auto removed = updateIndex(handle, vertex, key, *old, false); !removed) return removed;
  }
  auto blob = get(handle, LayoutATable::main, VertexBlobKeyA(vertex).view());
  if (!blob) return fail(blob.error());
  // A vertex with no blob, or an empty one, keeps the property row but gets no new index row.
  if (!*blob || (*blob)->empty()) return {};
  auto registered = isIndexRegisteredA(handle, ElementKind::vertex, key);
  if (!registered) return fail(registered.error());
  if (!*registered) return {};
  return updateIndex(handle, vertex, key, value, true);
}

// An edge's weight lives in its record: removing "weight" zeroes it there,
// which is how a weightless edge is stored.
Result<void> LayoutAStore::removeProperty(Transaction& txn, ElementKind kind, std::uint64_t element,
                                          std::string_view key) {
  MDB_txn* handle = txn.handle();
  if (kind == ElementKind::edge) {
    if (key == kWeightKey) {
      // Goes on to the delete below, so that a "weight" row, which getEdgeProperty would prefer to
      // the zeroed record, disappears as well.
      if (auto cleared = setEdgeWeight(handle, element, 0.0); !cleared) return cleared;
    }
    auto deleted = capturedDeleteA(handle, LayoutATable::main, edgePropertyKeyA(element, key));
    if (!deleted) return fail(deleted.error());
    // Removing a property that is not there succeeds. The record's hasProperties flag is not
    // cleared, so a set flag means there may be rows, not that there are some.
    if (*deleted != 0 && *deleted != MDB_NOTFOUND) return fail(Error::LmdbDelFailed);
    return {};
  }
  const std::string rowKey = vertexPropertyKeyA(element, key);
  auto current = get(handle, LayoutATable::main, rowKey);
  if (!current) return fail(current.error());
  if (!*current) return {};
  if (indexRegistry_.contains(key)) {
    std::pmr::unsynchronized_pool_resource scratch;
    // The index row is found through the old value, so it has to be read and the index updated
    // before the property row is deleted.
    PropertyValue old = decodeStoredValueA(**current, &scratch);
    auto registered = isIndexRegisteredA(handle, ElementKind::vertex, key);
    if (!registered) return fail(registered.error());
    if (*registered) {
      if (auto removed = updateIndex(handle, element, key, old, false); !removed) return removed;
    }
  }
  auto deleted = capturedDeleteA(handle, LayoutATable::main, rowKey);
  if (!deleted) return fail(deleted.error());
  if (*deleted != 0 && *deleted != MDB_NOTFOUND) return fail(Error::LmdbDelFailed);
  return {};
}

Result<bool> LayoutAStore::vertexPropertyEquals(Transaction& txn, VertexId vertex, std::string_view key,
                                                std::string_view text) {
  auto row = get(txn.handle(), LayoutATable::main, vertexPropertyKeyA(vertex, key));
  if (!row) return fail(row.error());
  if (!*row) return false;
  auto bytes = storedStringBytesA(**row);
  // A value that reads back as anything but a string never matches, so the integer 5 does not
  // equal the text "5".
  if (!bytes) return false;
  // Older writers put a 4-byte length header 01 00 00 00 before some strings.
  constexpr std::string_view kHeader("\x01\x00\x00\x00", 4);
  // Applied to both sides, so a header on either one makes no difference. The row 01 01 00 00 00
  // 61 loses its type byte in storedStringBytesA and the header here, and equals "a". kHeader is
  // given its length because its zero bytes would otherwise end the literal after one byte.
  auto withoutHeader = [&](std::string_view s) { return s.size() > 3 && s.starts_with(kHeader) ? s.substr(4) : s; };
  return withoutHeader(*bytes) == withoutHeader(text);
}

// The same test as checkEndpoints: the blob row alone decides, even if it is empty.
Result<bool> LayoutAStore::vertexExists(Transaction& txn, VertexId vertex) {
  auto blob = get(txn.handle(), LayoutATable::main, VertexBlobKeyA(vertex).view());
  if (!blob) return fail(blob.error());
  return blob->has_value();
}

Result<VertexLabel> LayoutAStore::getVertexLabel(Transaction& txn, VertexId vertex,
                                                 std::pmr::memory_resource* memory) {
  auto blob = get(txn.handle(), LayoutATable::main, VertexBlobKeyA(vertex).view());
  // Any read error turns into DbGetFailed here, where the other methods pass on the error they
  // got.
  if (!blob) return fail(Error::DbGetFailed);
  if (!*blob) return fail(Error::NotFound);
  // The blob is exactly a 4-byte big-endian label id: 00 00 00 07 is label 7, whose name is then
  // looked up in the vertex label table.
  if ((*blob)->size() != 4) return fail(Error::MalformedRecord);
  auto name = labelNameById(txn.handle(), LayoutATable::vertexLabels, loadBig<std::uint32_t>((*blob)->data()), memory);
  if (!name) return fail(name.error());
  return VertexLabel{vertex, std::move(*name)};
}

}  // namespace ostrel
