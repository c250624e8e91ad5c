// Layout B's properties: one row per (element, key) in "b_vp_tbl" or
// "b_ep_tbl" holding the stored form, the upkeep of index rows when a key is
// indexed, the edge weight copied into the adjacency rows, the reads by key,
// the bulk reader and the iterators over an element's properties.
#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "engine/base/endian.h"
#include "engine/base/names.h"
#include "engine/storage/layout_b_codec.h"
#include "engine/storage/layout_b_keys.h"
#include "engine/storage/layout_b_store.h"
#include "engine/storage/lmdb_support.h"

namespace ostrel {
namespace {

constexpr std::size_t kEncodingBufferBytes = 512;
constexpr std::string_view kWeightKey = "weight";

struct PropertyTables {
  LayoutBTable dictionary;
  LayoutBTable rows;
  LayoutBTable index;
  std::string_view elementType;
};

constexpr PropertyTables tablesFor(ElementKind kind) noexcept {
  return kind == ElementKind::vertex
             ? PropertyTables{LayoutBTable::vertexKeys, LayoutBTable::vertexProperties, LayoutBTable::vertexIndex, "vertex"}
             : PropertyTables{LayoutBTable::edgeKeys, LayoutBTable::edgeProperties, LayoutBTable::edgeIndex, "edge"};
}

// Reads the row (element, key id) and decodes it with `memory`.
Result<std::optional<PropertyValue>> readRow(MDB_txn* txn, MDB_dbi rows, std::uint64_t element, std::uint16_t keyId,
                                             std::pmr::memory_resource* memory) {
  PropertyRowKey rowKey(element, keyId);
  MDB_val k = lmdbValue(rowKey.view()), v{};
  int rc = mdb_get(txn, rows, &k, &v);
  if (rc == MDB_NOTFOUND) return std::nullopt;
  if (rc != 0) return fail(Error::LmdbGetFailed);
  return decodeIndexValue(lmdbBytes(v), memory);
}

class LayoutBPropertyReader final : public PropertyReader {
 public:
  LayoutBPropertyReader(MDB_txn* txn, MDB_dbi rows, std::optional<std::uint16_t> keyId, bool edges = false)
      : txn_(txn), rows_(rows), keyId_(keyId), edges_(edges) {}

  Result<void> open() {
    if (keyId_ && cursor_.open(txn_, rows_) != 0) return fail(Error::LmdbCursorFailed);
    return {};
  }

  // Hot path: one decode per element, and mostly one cursor step. Callers
  // read elements in key order, so the row wanted is usually a step or two
  // after the cursor's row: a row past it there proves it absent. Anything
  // else is looked up (LMDB answers a look-up that falls on the cursor's
  // current page without descending the tree again).
  Result<std::optional<PropertyValue>> read(VertexId vertex, std::pmr::memory_resource* memory) override {
    if (!keyId_) return std::nullopt;
    PropertyRowKey rowKey(vertex, *keyId_);
    const std::string_view wanted = rowKey.view();
    MDB_val k{}, v{};
    int rc = positioned_ ? mdb_cursor_get(cursor_.get(), &k, &v, MDB_GET_CURRENT) : MDB_NOTFOUND;
    bool decided = false;
    bool found = false;
    if (rc == 0 && compareRowKeys(lmdbBytes(k), wanted) < 0 &&
        k.mv_size >= 8 && loadBig<std::uint64_t>(static_cast<const char*>(k.mv_data)) + 1 >= vertex) {
      // The cursor's row orders before the wanted one, on this element or
      // the one before it: step forward. A read further ahead (elements
      // met in no order, as a walk meets them) seeks at once.
      for (int steps = 0; steps < kForwardSteps && !decided; ++steps) {
        rc = mdb_cursor_get(cursor_.get(), &k, &v, MDB_NEXT);
        if (rc == MDB_NOTFOUND) {
          positioned_ = false;
          return std::nullopt;  // past the last row
        }
        if (rc != 0) return fail(Error::LmdbGetFailed);
        const int order = compareRowKeys(lmdbBytes(k), wanted);
        decided = order >= 0;
        found = order == 0;
      }
    }
    if (!decided) {
      k = lmdbValue(wanted);
      rc = mdb_cursor_get(cursor_.get(), &k, &v, MDB_SET_RANGE);
      if (rc == MDB_NOTFOUND) {
        positioned_ = false;
        return std::nullopt;
      }
      if (rc != 0) return fail(Error::LmdbGetFailed);
      found = lmdbBytes(k) == wanted;
    }
    positioned_ = true;
    if (!found) return std::nullopt;
    auto value = decodeIndexValue(lmdbBytes(v), memory);
    // An id held by an edge's property names an edge, as getEdgeProperty says.
    if (edges_ && value && *value && (*value)->tag() == PropertyTag::vertex_id) (*value)->retag(PropertyTag::edge_id);
    return value;
  }

 private:
  MDB_txn* txn_;
  MDB_dbi rows_;
  // LMDB's order of keys: bytes, then length.
  static int compareRowKeys(std::string_view a, std::string_view b) noexcept {
    const int bytes = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    if (bytes != 0) return bytes;
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
  }

  static constexpr int kForwardSteps = 4;

  std::optional<std::uint16_t> keyId_;
  bool edges_;
  LmdbCursor cursor_;
  bool positioned_ = false;  // the cursor stands on a row
};

// One key's rows in key order, which is element id order (or its reverse):
// every row is stepped over once, and a row of another key is passed after
// comparing its two key bytes. With a label, only the label's id range is
// walked.
class LayoutBPropertyColumn final : public PropertyColumn {
 public:
  LayoutBPropertyColumn(std::uint16_t keyId, std::optional<std::uint16_t> labelId, bool edges, bool descending,
                        IdRange range)
      : keyId_(keyId), labelId_(labelId), edges_(edges), descending_(descending), range_(range) {}

  Result<void> open(MDB_txn* txn, MDB_dbi rows) {
    if (cursor_.open(txn, rows) != 0) return fail(Error::LmdbCursorFailed);
    return {};
  }

  Result<bool> next(std::uint64_t& element, PropertyValue& value, std::pmr::memory_resource* memory) override {
    MDB_val k{}, v{};
    while (!done_) {
      const int rc = step(k, v);
      if (rc == MDB_NOTFOUND) break;
      if (rc != 0) return fail(Error::LmdbGetFailed);
      std::uint64_t id = 0;
      const Row row = rowOf(k, id);
      if (row == Row::past) break;
      if (row == Row::other) continue;
      const std::string_view bytes = lmdbBytes(v);
      if (auto whole = storedWholeNumber(bytes)) {
        value.setWord(PropertyTag::integer, std::bit_cast<std::uint64_t>(*whole));
        element = id;
        return true;
      }
      if (auto real = storedRealNumber(bytes)) {
        value.setWord(PropertyTag::float_, std::bit_cast<std::uint64_t>(*real));
        element = id;
        return true;
      }
      auto decoded = decodeIndexValue(bytes, memory);
      if (!decoded) return fail(decoded.error());
      if (!*decoded) continue;
      value = std::move(**decoded);
      // An id held by an edge's property names an edge, as getEdgeProperty says.
      if (edges_ && value.tag() == PropertyTag::vertex_id) value.retag(PropertyTag::edge_id);
      element = id;
      return true;
    }
    done_ = true;
    return false;
  }

  Result<std::size_t> nextNumbers(std::span<std::uint64_t> elements, std::span<double> numbers) override {
    const std::size_t most = std::min(elements.size(), numbers.size());
    std::size_t filled = 0;
    MDB_val k{}, v{};
    while (!done_ && filled < most) {
      const int rc = step(k, v);
      if (rc == MDB_NOTFOUND) {
        done_ = true;
        break;
      }
      if (rc != 0) return fail(Error::LmdbGetFailed);
      std::uint64_t id = 0;
      const Row row = rowOf(k, id);
      if (row == Row::past) {
        done_ = true;
        break;
      }
      if (row == Row::other) continue;
      const std::string_view bytes = lmdbBytes(v);
      if (auto whole = storedWholeNumber(bytes)) {
        numbers[filled] = static_cast<double>(*whole);
      } else if (auto real = storedRealNumber(bytes)) {
        numbers[filled] = *real;
      } else {
        held_ = true;  // next() hands it out
        break;
      }
      elements[filled++] = id;
    }
    return filled;
  }

 private:
  enum class Row : std::uint8_t { mine, other, past };

  // Onto the next row of the walk: the row nextNumbers() held back, the
  // range's first (or last), or the one after (or before) the cursor's.
  int step(MDB_val& k, MDB_val& v) {
    if (held_) {
      held_ = false;
      return mdb_cursor_get(cursor_.get(), &k, &v, MDB_GET_CURRENT);
    }
    if (started_) return mdb_cursor_get(cursor_.get(), &k, &v, descending_ ? MDB_PREV : MDB_NEXT);
    started_ = true;
    return descending_ ? lastRow(k, v) : firstRow(k, v);
  }

  // Whether a row holds this column's key, another key (or is no property
  // row), or lies past the label's or the part's range; its element in `id`.
  Row rowOf(const MDB_val& k, std::uint64_t& id) const noexcept {
    const std::string_view key = lmdbBytes(k);
    if (key.size() != kPropertyRowKeyBytes) return Row::other;
    id = loadBig<std::uint64_t>(key.data());
    if (labelId_ && labelIdOf(id) != *labelId_) return Row::past;
    if (!range_.contains(id)) return Row::past;
    return loadBig<std::uint16_t>(key.data() + 8) == keyId_ ? Row::mine : Row::other;
  }

  // The first row of the walked range.
  int firstRow(MDB_val& k, MDB_val& v) {
    PropertyRowKey first(std::max(labelId_ ? makeElementId(*labelId_, 0) : 0, range_.from), 0);
    k = lmdbValue(first.view());
    return mdb_cursor_get(cursor_.get(), &k, &v, MDB_SET_RANGE);
  }

  // The last row of the walked range: the row before the next label's
  // first (or the part's end), or the table's last.
  int lastRow(MDB_val& k, MDB_val& v) {
    std::uint64_t end = range_.to;
    if (labelId_ && *labelId_ < 0x7FFF) {
      end = std::min(end, makeElementId(static_cast<std::uint16_t>(*labelId_ + 1), 0));
    }
    if (end == UINT64_MAX) return mdb_cursor_get(cursor_.get(), &k, &v, MDB_LAST);
    PropertyRowKey after(end, 0);
    k = lmdbValue(after.view());
    int rc = mdb_cursor_get(cursor_.get(), &k, &v, MDB_SET_RANGE);
    if (rc == MDB_NOTFOUND) return mdb_cursor_get(cursor_.get(), &k, &v, MDB_LAST);
    if (rc != 0) return rc;
    return mdb_cursor_get(cursor_.get(), &k, &v, MDB_PREV);
  }

  std::uint16_t keyId_;
  std::optional<std::uint16_t> labelId_;
  bool edges_;
  bool descending_;
  IdRange range_;
  LmdbCursor cursor_;
  bool started_ = false;
  bool held_ = false;  // the cursor stands on a row nextNumbers() did not hand out
  bool done_ = false;
};

class EmptyPropertyColumn final : public PropertyColumn {
 public:
  Result<bool> next(std::uint64_t&, PropertyValue&, std::pmr::memory_resource*) override { return false; }
};

// Walks the rows of one element in key id order, reading each key's name
// into one reused buffer.
class PropertyRowWalk {
 public:
  PropertyRowWalk(LayoutBStore& store, Transaction& txn, std::uint64_t element, PropertyTables tables)
      : store_(store), txn_(txn), element_(element), tables_(tables) {}

  Result<void> open() {
    if (cursor_.open(txn_.handle(), store_.dbi(tables_.rows)) != 0) return fail(Error::LmdbCursorFailed);
    return {};
  }

  // The next row's value bytes with its name in name(); none at the end.
  Result<std::optional<std::string_view>> next() {
    MDB_val key{}, value{};
    int rc;
    if (!started_) {
      started_ = true;
      PropertyRowKey first(element_, 0);
      rc = cursor_.seek(first.view(), key, value);
    } else {
      rc = cursor_.step(key, value);
    }
    if (rc == MDB_NOTFOUND) return std::nullopt;
    if (rc != 0) return fail(Error::LmdbCursorFailed);
    std::string_view k = lmdbBytes(key);
    if (k.size() != kPropertyRowKeyBytes || loadBig<std::uint64_t>(k.data()) != element_) return std::nullopt;
    std::string_view row = lmdbBytes(value);
    auto named = store_.dictionaryName(txn_, tables_.dictionary, loadBig<std::uint16_t>(k.data() + 8), name_);
    if (!named) return fail(named.error());
    if (!*named) return std::nullopt;  // a row whose key has no name ends the walk
    return row;
  }

  std::string_view name() const noexcept { return name_; }

 private:
  LayoutBStore& store_;
  Transaction& txn_;
  std::uint64_t element_;
  PropertyTables tables_;
  LmdbCursor cursor_;
  bool started_ = false;
  std::string name_;
};

class PropertyNameIterator final : public ElementIterator<std::string_view> {
 public:
  explicit PropertyNameIterator(PropertyRowWalk walk) : walk_(std::move(walk)) {}
  PropertyRowWalk& walk() noexcept { return walk_; }

  Result<bool> next(std::string_view& name) override {
    auto row = walk_.next();
    if (!row) return fail(row.error());
    if (!*row) return false;
    name = walk_.name();
    return true;
  }

 private:
  PropertyRowWalk walk_;
};

class EdgePropertyEntryIterator final : public ElementIterator<PropertyEntry> {
 public:
  EdgePropertyEntryIterator(PropertyRowWalk walk, std::pmr::memory_resource* memory)
      : walk_(std::move(walk)), memory_(memory) {}
  PropertyRowWalk& walk() noexcept { return walk_; }

  Result<bool> next(PropertyEntry& entry) override {
    current_.reset();
    auto row = walk_.next();
    if (!row) return fail(row.error());
    if (!*row) return false;
    // Here every row must decode: an empty or cut value is corrupt too.
    auto decoded = decodeIndexValue(**row, memory_);
    if (!decoded) return fail(decoded.error());
    if (!*decoded) return fail(Error::MalformedValue);
    current_.emplace(std::move(**decoded));
    entry = PropertyEntry{walk_.name(), &*current_};
    return true;
  }

 private:
  PropertyRowWalk walk_;
  std::pmr::memory_resource* memory_;
  std::optional<PropertyValue> current_;
};

}  // namespace

// --- Writes ------------------------------------------------------------------------

Result<void> LayoutBStore::writeProperty(Transaction& txn, std::uint64_t element, std::string_view key,
                                         const PropertyValue& value, ElementKind kind) {
  const PropertyTables tables = tablesFor(kind);
  auto keyId = getOrAddDictionaryId(txn, tables.dictionary, key);
  if (!keyId) return fail(keyId.error());

  // Strings and terms are stored whole: a long one gets a buffer of its own.
  std::array<char, kEncodingBufferBytes> small;
  std::string large;
  std::span<char> buffer(small);
  if (std::size_t needed = storedValueSize(value); needed > small.size()) {
    large.resize(needed);
    buffer = std::span<char>(large);
  }
  auto encoded = encodeStoredValue(value, buffer);
  if (!encoded) return fail(encoded.error());
  std::string_view stored(buffer.data(), *encoded);

  auto indexed = isKeyIndexed(txn, kind, *keyId, key);
  if (!indexed) return fail(indexed.error());

  PropertyRowKey rowKey(element, *keyId);
  std::array<char, kMaxIndexKeyBytes> newRow;
  std::size_t newRowSize = 0;
  if (*indexed) {
    newRowSize = buildIndexKey(labelIdOf(element), *keyId, value, counterOf(element), newRow);
    auto current = read(txn, tables.rows, rowKey.view());
    if (!current) return fail(current.error());
    if (*current) {
      std::pmr::unsynchronized_pool_resource scratch;
      auto old = decodeIndexValue(**current, &scratch);
      // A corrupt old value has no index row anyone could have built; the
      // write replaces it.
      if (old && *old) {
        std::array<char, kMaxIndexKeyBytes> oldRow;
        std::size_t oldRowSize = buildIndexKey(labelIdOf(element), *keyId, **old, counterOf(element), oldRow);
        if (std::string_view(oldRow.data(), oldRowSize) != std::string_view(newRow.data(), newRowSize)) {
          if (auto gone = capturedDelete(txn, tables.index, {oldRow.data(), oldRowSize}); !gone) return fail(gone.error());
        }
      }
    }
  }
  if (auto put = capturedPut(txn, tables.rows, rowKey.view(), stored); !put) return fail(put.error());
  if (*indexed) {
    if (auto put = capturedPut(txn, tables.index, {newRow.data(), newRowSize}, {}); !put) return fail(put.error());
  }
  return {};
}

Result<bool> LayoutBStore::isKeyIndexed(Transaction& txn, ElementKind kind, std::uint16_t keyId, std::string_view key) {
  const std::string_view elementType = tablesFor(kind).elementType;
  if (txn.readOnly() || txn.handle() != heldTxn_) return isIndexRegistered(txn, elementType, {}, key);
  auto& known = indexedKeys_[kind == ElementKind::vertex ? 0 : 1];
  if (keyId < known.size() && known[keyId] != 0) return known[keyId] == 2;
  auto indexed = isIndexRegistered(txn, elementType, {}, key);
  if (!indexed) return fail(indexed.error());
  try {
    if (keyId >= known.size()) known.resize(std::size_t{keyId} + 1, 0);
    known[keyId] = *indexed ? 2 : 1;
  } catch (const std::bad_alloc&) {
    // Not remembered: looked up again next time.
  }
  return *indexed;
}

Result<void> LayoutBStore::setProperty(Transaction& txn, VertexId vertex, std::string_view key,
                                       const PropertyValue& value) {
  if (auto checked = checkPropertyKey(key); !checked) return fail(checked.error());
  return writeProperty(txn, vertex, key, value, ElementKind::vertex);
}

Result<void> LayoutBStore::setEdgeProperty(Transaction& txn, EdgeId edge, std::string_view key,
                                           const PropertyValue& value) {
  if (auto checked = checkPropertyKey(key); !checked) return fail(checked.error());
  if (key != kWeightKey) return writeProperty(txn, edge, key, value, ElementKind::edge);
  if (!value.isNumber()) {
    // The adjacency rows keep the number they had, no longer the property's.
    if (auto kept = writeAdjacencyWeight(txn, edge, AdjacencyWeightChange::unmarked, 0.0); !kept) return kept;
    return writeProperty(txn, edge, key, value, ElementKind::edge);
  }

  // A numeric weight is kept as a double, and copied into both adjacency
  // rows, marked as the property's own.
  PropertyValue weight =
      value.isReal() ? PropertyValue::doubleValue(value.asReal()) : PropertyValue::doubleValue(static_cast<double>(value.asInteger()));
  if (auto copied = writeAdjacencyWeight(txn, edge, AdjacencyWeightChange::marked, weight.asReal()); !copied) {
    return copied;
  }
  return writeProperty(txn, edge, key, weight, ElementKind::edge);
}

Result<void> LayoutBStore::writeAdjacencyWeight(Transaction& txn, EdgeId edge, AdjacencyWeightChange change,
                                                double weight) {
  // Deferred rows are built from the property rows once the load is done.
  if (change == AdjacencyWeightChange::unmarked && txn.handle() == heldTxn_ && adjacencyDeferred_) return {};
  auto row = read(txn, LayoutBTable::edges, IdKey(edge).view());
  if (!row) return fail(row.error());
  if (!*row) return fail(Error::EdgeNotFound);
  if ((*row)->size() != 16) return fail(Error::MalformedEdgeRecord);
  VertexId out = loadBig<std::uint64_t>((*row)->data());
  VertexId in = loadBig<std::uint64_t>((*row)->data() + 8);

  const AdjacencyWeightValue marked(weight, true);
  const AdjacencyKey sides[] = {
      AdjacencyKey(out, kAdjacencyOut, labelIdOf(edge), in, counterOf(edge)),
      AdjacencyKey(in, kAdjacencyIn, labelIdOf(edge), out, counterOf(edge)),
  };
  for (const AdjacencyKey& side : sides) {
    auto present = read(txn, LayoutBTable::links, side.view());
    if (!present) return fail(present.error());
    if (!*present) return fail(Error::MalformedEdgeRecord);
    std::string_view value;
    char kept[kAdjacencyWeightBytes];
    if (change == AdjacencyWeightChange::marked) {
      value = marked.view();
    } else if (change == AdjacencyWeightChange::unmarked) {
      // Only a marked copy changes: it loses its marker, keeping its number
      // (copied out first: the put may move the page it is read from).
      if (!adjacencyWeightIsProperty((*present)->data(), (*present)->size())) continue;
      std::memcpy(kept, (*present)->data(), sizeof kept);
      value = std::string_view(kept, sizeof kept);
    }
    if (auto put = capturedPut(txn, LayoutBTable::links, side.view(), value); !put) return fail(put.error());
  }
  return {};
}

// Deletes the row and the index row its value has (deleting an absent index
// row costs nothing, so whether the key is indexed does not matter).
Result<void> LayoutBStore::removeProperty(Transaction& txn, ElementKind kind, std::uint64_t element,
                                          std::string_view key) {
  const PropertyTables tables = tablesFor(kind);
  auto keyId = findDictionaryId(txn, tables.dictionary, key);
  if (!keyId) return fail(keyId.error());
  if (!*keyId) return {};
  PropertyRowKey rowKey(element, **keyId);
  auto current = read(txn, tables.rows, rowKey.view());
  if (!current) return fail(current.error());
  if (!*current) return {};
  std::pmr::unsynchronized_pool_resource scratch;
  auto old = decodeIndexValue(**current, &scratch);
  if (old && *old) {
    std::array<char, kMaxIndexKeyBytes> indexRow;
    std::size_t size = buildIndexKey(labelIdOf(element), **keyId, **old, counterOf(element), indexRow);
    if (auto gone = capturedDelete(txn, tables.index, {indexRow.data(), size}); !gone) return fail(gone.error());
  }
  if (kind == ElementKind::edge && key == kWeightKey) {
    if (auto cleared = writeAdjacencyWeight(txn, element, AdjacencyWeightChange::cleared, 0.0); !cleared) {
      return cleared;
    }
  }
  if (auto gone = capturedDelete(txn, tables.rows, rowKey.view()); !gone) return fail(gone.error());
  return {};
}

// --- Reads ---------------------------------------------------------------------------

Result<std::optional<PropertyValue>> LayoutBStore::getVertexProperty(Transaction& txn, VertexId vertex,
                                                                     std::string_view key,
                                                                     std::pmr::memory_resource* memory) {
  auto keyId = findDictionaryId(txn, LayoutBTable::vertexKeys, key);
  if (!keyId) return fail(keyId.error());
  if (!*keyId) return std::nullopt;
  return readRow(txn.handle(), dbi(LayoutBTable::vertexProperties), vertex, **keyId, memory);
}

Result<std::optional<PropertyValue>> LayoutBStore::getEdgeProperty(Transaction& txn, EdgeId edge,
                                                                   std::string_view key,
                                                                   std::pmr::memory_resource* memory) {
  auto keyId = findDictionaryId(txn, LayoutBTable::edgeKeys, key);
  if (!keyId) return fail(keyId.error());
  if (!*keyId) return std::nullopt;
  auto value = readRow(txn.handle(), dbi(LayoutBTable::edgeProperties), edge, **keyId, memory);
  if (value && *value && (*value)->tag() == PropertyTag::vertex_id) (*value)->retag(PropertyTag::edge_id);
  return value;
}

Result<std::unique_ptr<PropertyReader>> LayoutBStore::propertyReader(Transaction& txn, std::string_view key) {
  auto keyId = findDictionaryId(txn, LayoutBTable::vertexKeys, key);
  if (!keyId) return fail(keyId.error());
  auto reader = std::make_unique<LayoutBPropertyReader>(txn.handle(), dbi(LayoutBTable::vertexProperties), *keyId);
  if (auto opened = reader->open(); !opened) return fail(opened.error());
  return std::unique_ptr<PropertyReader>(std::move(reader));
}

Result<std::unique_ptr<PropertyReader>> LayoutBStore::edgePropertyReader(Transaction& txn, std::string_view key) {
  auto keyId = findDictionaryId(txn, LayoutBTable::edgeKeys, key);
  if (!keyId) return fail(keyId.error());
  auto reader =
      std::make_unique<LayoutBPropertyReader>(txn.handle(), dbi(LayoutBTable::edgeProperties), *keyId, true);
  if (auto opened = reader->open(); !opened) return fail(opened.error());
  return std::unique_ptr<PropertyReader>(std::move(reader));
}

Result<std::unique_ptr<PropertyColumn>> LayoutBStore::propertyColumn(Transaction& txn, ElementKind kind,
                                                                     std::string_view key,
                                                                     std::optional<std::string_view> label,
                                                                     bool descending, IdRange range) {
  const PropertyTables tables = tablesFor(kind);
  auto keyId = findDictionaryId(txn, tables.dictionary, key);
  if (!keyId) return fail(keyId.error());
  std::optional<std::uint16_t> labelId;
  if (label) {
    auto found = findDictionaryId(
        txn, kind == ElementKind::vertex ? LayoutBTable::vertexLabels : LayoutBTable::edgeLabels, *label);
    if (!found) return fail(found.error());
    if (!*found) return std::unique_ptr<PropertyColumn>(std::make_unique<EmptyPropertyColumn>());
    labelId = **found;
  }
  if (!*keyId) return std::unique_ptr<PropertyColumn>(std::make_unique<EmptyPropertyColumn>());
  auto column = std::make_unique<LayoutBPropertyColumn>(**keyId, labelId, kind == ElementKind::edge, descending,
                                                        range);
  if (auto opened = column->open(txn.handle(), dbi(tables.rows)); !opened) return fail(opened.error());
  return std::unique_ptr<PropertyColumn>(std::move(column));
}

Result<bool> LayoutBStore::vertexPropertyEquals(Transaction& txn, VertexId vertex, std::string_view key,
                                                std::string_view text) {
  auto keyId = findDictionaryId(txn, LayoutBTable::vertexKeys, key);
  if (!keyId) return fail(keyId.error());
  if (!*keyId) return false;
  auto row = read(txn, LayoutBTable::vertexProperties, PropertyRowKey(vertex, **keyId).view());
  if (!row) return fail(row.error());
  if (!*row || (*row)->empty()) return false;
  // Compared in place: a string's stored form is its type byte and its bytes.
  auto type = static_cast<std::uint8_t>((**row)[0]);
  if (type > 7) return fail(Error::MalformedValue);
  return type == 5 && (*row)->substr(1) == text;
}

Result<KeyIterator> LayoutBStore::propertyNames(Transaction& txn, std::uint64_t element, ElementKind kind) {
  auto iterator = std::make_unique<PropertyNameIterator>(PropertyRowWalk(*this, txn, element, tablesFor(kind)));
  if (auto opened = iterator->walk().open(); !opened) return fail(opened.error());
  return KeyIterator(std::move(iterator));
}

Result<KeyIterator> LayoutBStore::vertexPropertyIterator(Transaction& txn, VertexId vertex) {
  return propertyNames(txn, vertex, ElementKind::vertex);
}

Result<KeyIterator> LayoutBStore::edgePropertyIterator(Transaction& txn, EdgeId edge) {
  return propertyNames(txn, edge, ElementKind::edge);
}

Result<PropertyEntryIterator> LayoutBStore::edgePropertyEntries(Transaction& txn, EdgeId edge,
                                                                std::pmr::memory_resource* memory) {
  auto iterator = std::make_unique<EdgePropertyEntryIterator>(
      PropertyRowWalk(*this, txn, edge, tablesFor(ElementKind::edge)), memory);
  if (auto opened = iterator->walk().open(); !opened) return fail(opened.error());
  return PropertyEntryIterator(std::move(iterator));
}

// --- Deletion of an element's properties ------------------------------------------------

// Removes every property row of the element with the index row of its value,
// whether or not the key is indexed (deleting an absent row costs nothing).
// Rows are collected first so that no cursor walks over rows being deleted.
Result<void> LayoutBStore::dropProperties(Transaction& txn, std::uint64_t element, ElementKind kind) {
  const PropertyTables tables = tablesFor(kind);
  struct Doomed {
    std::array<char, kPropertyRowKeyBytes> row;
    std::string indexRow;
  };
  std::vector<Doomed> doomed;
  {
    LmdbCursor cursor;
    if (cursor.open(txn.handle(), dbi(tables.rows)) != 0) return fail(Error::LmdbCursorOpenFailed);
    std::pmr::unsynchronized_pool_resource scratch;
    MDB_val key{}, value{};
    int rc = cursor.seek(IdKey(element).view(), key, value);
    for (; rc == 0; rc = cursor.step(key, value)) {
      std::string_view k = lmdbBytes(key);
      if (k.size() < kPropertyRowKeyBytes || loadBig<std::uint64_t>(k.data()) != element) break;
      Doomed item;
      std::memcpy(item.row.data(), k.data(), kPropertyRowKeyBytes);
      // A corrupt value has no index row to remove; the row itself still goes.
      auto decoded = decodeIndexValue(lmdbBytes(value), &scratch);
      if (decoded && *decoded) {
        std::array<char, kMaxIndexKeyBytes> indexRow;
        std::size_t size = buildIndexKey(labelIdOf(element), loadBig<std::uint16_t>(k.data() + 8), **decoded,
                                         counterOf(element), indexRow);
        item.indexRow.assign(indexRow.data(), size);
      }
      doomed.push_back(std::move(item));
    }
    if (rc != 0 && rc != MDB_NOTFOUND) return fail(Error::LmdbCursorFailed);
  }
  for (const Doomed& item : doomed) {
    if (!item.indexRow.empty()) {
      if (auto gone = capturedDelete(txn, tables.index, item.indexRow); !gone) return fail(gone.error());
    }
    if (auto gone = capturedDelete(txn, tables.rows, {item.row.data(), item.row.size()}); !gone) return fail(gone.error());
  }
  return {};
}

}  // namespace ostrel
