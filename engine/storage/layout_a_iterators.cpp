// Layout A's scans: all vertices, the vertices and edges of one label, all
// edges, a vertex's out- and in-edges and neighbours, and the properties of
// a vertex or an edge. Each walks one key range with one cursor of the
// caller's transaction and buffers nothing.
//
// The six scans that take a PagingState page when they resume from a
// bookmark: they start after the saved key, stop after 5000 items (the
// last one still yielded) and save its key (scan_bookmark.h).
//
// A non-empty label selects exactly that label: the key prefix includes
// the 0x00 that ends the label, so "know" never selects "knows" edges.
//
// Scans end at the end of their key range or at MDB_NOTFOUND; any other
// LMDB failure is returned as LmdbCursorFailed, never taken for the end.
#include <bit>
#include <memory_resource>

#include "engine/base/endian.h"
#include "engine/storage/layout_a_codec.h"
#include "engine/storage/layout_a_keys.h"
#include "engine/storage/layout_a_store.h"
#include "engine/storage/lmdb_support.h"
#include "engine/storage/scan_bookmark.h"

namespace ostrel {
namespace {

// The first move of a paged scan: after the saved key when resuming, else
// to `start`.
int firstMove(LmdbCursor& cursor, const PageCounter& pages, std::string_view start, MDB_val& key, MDB_val& value) {
  if (!pages.resuming()) return cursor.seek(start, key, value);
  BookmarkSeek seek = seekScanBookmark(cursor, pages.bookmark(), key, value);
  if (seek.rc == 0 && seek.exact) return cursor.step(key, value);
  return seek.rc;
}

// "vb" keys in id order. Every call seeks afresh past the last id yielded,
// so the same write transaction may delete vertices between calls.
class VertexScan final : public ElementIterator<VertexId> {
 public:
  VertexScan(MDB_txn* txn, MDB_dbi main, PagingState* paging) : txn_(txn), main_(main), pages_(paging) {}
  Result<void> open() {
    if (cursor_.open(txn_, main_) != 0) return fail(Error::LmdbCursorOpenFailed);
    return {};
  }

  Result<bool> next(VertexId& vertex) override {
    if (finished_) return false;
    MDB_val key{}, value{};
    int rc;
    if (!started_) {
      started_ = true;
      rc = firstMove(cursor_, pages_, kVertexBlobPrefixA, key, value);
    } else {
      if (!hasLast_ || last_ == UINT64_MAX) return false;
      rc = cursor_.seek(VertexBlobKeyA(last_ + 1).view(), key, value);
    }
    if (rc == MDB_NOTFOUND) return false;
    if (rc != 0) return fail(Error::LmdbCursorFailed);
    std::string_view k = lmdbBytes(key);
    if (k.size() < 10 || !k.starts_with(kVertexBlobPrefixA)) return false;
    last_ = loadBig<std::uint64_t>(k.data() + 2);
    hasLast_ = true;
    finished_ = pages_.countEndsPage(k);
    vertex = last_;
    return true;
  }

 private:
  MDB_txn* txn_;
  MDB_dbi main_;
  PageCounter pages_;
  LmdbCursor cursor_;
  VertexId last_ = 0;
  bool hasLast_ = false;
  bool started_ = false;
  bool finished_ = false;
};

// The label index entries of one label id, in element id order.
class LabelEntryWalk {
 public:
  LabelEntryWalk(MDB_txn* txn, MDB_dbi labels, std::uint32_t labelId, PagingState* paging)
      : txn_(txn), labels_(labels), labelId_(labelId), pages_(paging) {}
  Result<void> open() {
    if (cursor_.open(txn_, labels_) != 0) return fail(Error::LmdbCursorOpenFailed);
    return {};
  }

  // The next entry's key (12 bytes) and value; none at the end.
  Result<bool> next(std::string_view& key, std::string_view& value) {
    if (finished_) return false;
    MDB_val k{}, v{};
    int rc;
    if (!started_) {
      started_ = true;
      char first[4];
      storeBig(first, labelId_);
      rc = firstMove(cursor_, pages_, {first, 4}, k, v);
    } else {
      rc = cursor_.step(k, v);
    }
    if (rc == MDB_NOTFOUND) return false;
    if (rc != 0) return fail(Error::LmdbCursorFailed);
    key = lmdbBytes(k);
    if (key.size() < kLabelIndexKeyBytesA || loadBig<std::uint32_t>(key.data()) != labelId_) return false;
    value = lmdbBytes(v);
    finished_ = pages_.countEndsPage(key);
    return true;
  }

 private:
  MDB_txn* txn_;
  MDB_dbi labels_;
  std::uint32_t labelId_;
  PageCounter pages_;
  LmdbCursor cursor_;
  bool started_ = false;
  bool finished_ = false;
};

class VerticesWithLabel final : public ElementIterator<VertexId> {
 public:
  explicit VerticesWithLabel(LabelEntryWalk walk) : walk_(std::move(walk)) {}
  LabelEntryWalk& walk() noexcept { return walk_; }

  Result<bool> next(VertexId& vertex) override {
    std::string_view key, value;
    auto more = walk_.next(key, value);
    if (more && *more) vertex = loadBig<std::uint64_t>(key.data() + 4);
    return more;
  }

 private:
  LabelEntryWalk walk_;
};

// Adjacency keys under a prefix: "e" (every edge), 'e' + vertex (+ label
// + 0x00) for out-edges, "re" + vertex (+ label + 0x00) for in-edges.
class AdjacencyWalk {
 public:
  AdjacencyWalk(MDB_txn* txn, MDB_dbi main, std::string prefix, bool reverse, PagingState* paging)
      : txn_(txn), main_(main), prefix_(std::move(prefix)), reverse_(reverse), pages_(paging) {}
  Result<void> open() {
    if (cursor_.open(txn_, main_) != 0) return fail(Error::LmdbCursorOpenFailed);
    return {};
  }

  // The next adjacency key with its parts and value; false at the end.
  Result<bool> next(AdjacencyPartsA& parts, std::string_view& key, std::string_view& value) {
    if (finished_) return false;
    MDB_val k{}, v{};
    int rc;
    if (!started_) {
      started_ = true;
      rc = firstMove(cursor_, pages_, prefix_, k, v);
    } else {
      rc = cursor_.step(k, v);
    }
    for (;; rc = cursor_.step(k, v)) {
      if (rc == MDB_NOTFOUND) return false;
      if (rc != 0) return fail(Error::LmdbCursorFailed);
      key = lmdbBytes(k);
      if (!key.starts_with(prefix_)) return false;
      // "ep" rows share the 'e'; malformed keys are passed over.
      if (key.size() < 2 || key[1] == 'p') continue;
      auto parsed = parseAdjacencyKeyA(key, reverse_);
      if (!parsed) continue;
      parts = *parsed;
      value = lmdbBytes(v);
      if (value.size() < 8) return fail(Error::MalformedRecorda);
      finished_ = pages_.countEndsPage(key);
      return true;
    }
  }

 private:
  MDB_txn* txn_;
  MDB_dbi main_;
  std::string prefix_;
  bool reverse_;
  PageCounter pages_;
  LmdbCursor cursor_;
  bool started_ = false;
  bool finished_ = false;
};

// Hot path: every edge walk of a traversal runs here.
class EdgeScan final : public ElementIterator<EdgeView> {
 public:
  EdgeScan(AdjacencyWalk walk, bool reverse) : walk_(std::move(walk)), reverse_(reverse) {}
  AdjacencyWalk& walk() noexcept { return walk_; }

  Result<bool> next(EdgeView& edge) override {
    AdjacencyPartsA parts;
    std::string_view key, value;
    auto more = walk_.next(parts, key, value);
    if (!more || !*more) return more;
    edge = EdgeView{};
    edge.id = loadBig<std::uint64_t>(value.data());
    edge.label = parts.label;
    if (reverse_) {
      // An "re" key holds only the edge id: no weight, timestamp or flag.
      edge.in = parts.first;
      edge.out = parts.second;
      return true;
    }
    edge.out = parts.first;
    edge.in = parts.second;
    if (auto record = decodeEdgeRecordA(value)) {
      edge.weight = record->weight;
      edge.timestamp = record->timestamp;
      edge.hasProperties = record->hasProperties;
    }
    return true;
  }

 private:
  AdjacencyWalk walk_;
  bool reverse_;
};

// The vertex at the other end of each edge; no record is read.
class NeighbourScan final : public ElementIterator<VertexId> {
 public:
  explicit NeighbourScan(AdjacencyWalk walk) : walk_(std::move(walk)) {}
  AdjacencyWalk& walk() noexcept { return walk_; }

  Result<bool> next(VertexId& vertex) override {
    AdjacencyPartsA parts;
    std::string_view key, value;
    auto more = walk_.next(parts, key, value);
    if (more && *more) vertex = parts.second;
    return more;
  }

 private:
  AdjacencyWalk walk_;
};

// Rows under an element's prefix ('v' + vertex id, "ep" + edge id).
class PropertyRowWalk {
 public:
  PropertyRowWalk(MDB_txn* txn, MDB_dbi main, std::string prefix)
      : txn_(txn), main_(main), prefix_(std::move(prefix)) {}
  Result<void> open() {
    if (cursor_.open(txn_, main_) != 0) return fail(Error::LmdbCursorOpenFailed);
    return {};
  }

  // The next row's property name and stored value; false at the end.
  Result<bool> next(std::string_view& name, std::string_view& value) {
    MDB_val k{}, v{};
    int rc = started_ ? cursor_.step(k, v) : cursor_.seek(prefix_, k, v);
    started_ = true;
    if (rc == MDB_NOTFOUND) return false;
    if (rc != 0) return fail(Error::LmdbCursorFailed);
    std::string_view key = lmdbBytes(k);
    if (!key.starts_with(prefix_)) return false;
    name = key.substr(prefix_.size());
    value = lmdbBytes(v);
    return true;
  }

 private:
  MDB_txn* txn_;
  MDB_dbi main_;
  std::string prefix_;
  LmdbCursor cursor_;
  bool started_ = false;
};

class VertexPropertyNames final : public ElementIterator<std::string_view> {
 public:
  explicit VertexPropertyNames(PropertyRowWalk walk) : walk_(std::move(walk)) {}
  PropertyRowWalk& walk() noexcept { return walk_; }

  Result<bool> next(std::string_view& name) override {
    std::string_view value;
    return walk_.next(name, value);
  }

 private:
  PropertyRowWalk walk_;
};

// "weight" first when the edge's weight (kept in its record) is not zero,
// then the names of its "ep" rows. The rows' cursor opens on first use.
class EdgePropertyNames final : public ElementIterator<std::string_view> {
 public:
  EdgePropertyNames(MDB_txn* txn, MDB_dbi main, EdgeId edge, double weight)
      : walk_(txn, main, edgePropertyKeyA(edge)), weight_(weight) {}

  Result<bool> next(std::string_view& name) override {
    if (!weightDone_) {
      weightDone_ = true;
      if (weight_ != 0.0 || weight_ != weight_) {
        name = "weight";
        return true;
      }
    }
    if (!opened_) {
      if (!walk_.open()) return fail(Error::LmdbCursorError);
      opened_ = true;
    }
    std::string_view value;
    return walk_.next(name, value);
  }

 private:
  PropertyRowWalk walk_;
  double weight_;
  bool weightDone_ = false;
  bool opened_ = false;
};

// Each "ep" row decoded with the caller's memory; the record's weight has
// no row and is not an entry.
class EdgePropertyEntries final : public ElementIterator<PropertyEntry> {
 public:
  EdgePropertyEntries(PropertyRowWalk walk, std::pmr::memory_resource* memory)
      : walk_(std::move(walk)), memory_(memory) {}
  PropertyRowWalk& walk() noexcept { return walk_; }

  Result<bool> next(PropertyEntry& entry) override {
    std::string_view name, stored;
    auto more = walk_.next(name, stored);
    if (!more || !*more) return more;
    name_.assign(name);
    value_.emplace(decodeStoredValueA(stored, memory_));
    entry = PropertyEntry{name_, &*value_};
    return true;
  }

 private:
  PropertyRowWalk walk_;
  std::pmr::memory_resource* memory_;
  std::string name_;
  std::optional<PropertyValue> value_;
};


// The edges of one label from its label index entries, in edge id order;
// each view carries the caller's label text. The record is read for the
// timestamp and flag (both 0 when it cannot be read).
class LayoutAEdgesWithLabel final : public ElementIterator<EdgeView> {
 public:
  LayoutAEdgesWithLabel(LayoutAStore& store, MDB_txn* txn, LabelEntryWalk walk, std::string_view label)
      : store_(store), txn_(txn), walk_(std::move(walk)), label_(label) {}
  LabelEntryWalk& walk() noexcept { return walk_; }

  Result<bool> next(EdgeView& edge) override {
    std::string_view key, value;
    auto more = walk_.next(key, value);
    if (!more || !*more) return more;
    if (value.size() < kEdgeLabelEntryBytesA) return fail(Error::MalformedRecord);
    edge = EdgeView{};
    edge.id = loadBig<std::uint64_t>(key.data() + 4);
    edge.out = loadBig<std::uint64_t>(value.data());
    edge.in = loadBig<std::uint64_t>(value.data() + 8);
    edge.weight = std::bit_cast<double>(loadBig<std::uint64_t>(value.data() + 16));
    edge.label = label_;
    auto record = store_.getEdgeRecord(txn_, edge.id);
    if (record && *record && (*record)->size() >= 25) {
      auto decoded = decodeEdgeRecordA(**record);
      edge.timestamp = decoded->timestamp;
      edge.hasProperties = decoded->hasProperties;
    }
    return true;
  }

 private:
  LayoutAStore& store_;
  MDB_txn* txn_;
  LabelEntryWalk walk_;
  std::string label_;
};

}  // namespace

Result<VertexIterator> LayoutAStore::allVertices(Transaction& txn, PagingState* paging) {
  auto scan = std::make_unique<VertexScan>(txn.handle(), dbi(LayoutATable::main), paging);
  if (auto opened = scan->open(); !opened) return fail(opened.error());
  return VertexIterator(std::move(scan));
}

Result<VertexIterator> LayoutAStore::verticesWithLabel(Transaction& txn, std::string_view label,
                                                       PagingState* paging) {
  std::uint32_t labelId = 0;
  // Vertices created with the built-in label are filed under id 0, which
  // the dictionary never names.
  if (!isBuiltInVertexLabelA(label)) {
    auto found = lookupLabelId(txn.handle(), LayoutATable::vertexLabels, label);
    if (!found) return fail(found.error());
    if (!*found) return makeEmptyIterator<VertexId>();
    labelId = **found;
  }
  auto scan = std::make_unique<VerticesWithLabel>(
      LabelEntryWalk(txn.handle(), dbi(LayoutATable::vertexLabels), labelId, paging));
  if (auto opened = scan->walk().open(); !opened) return fail(opened.error());
  return VertexIterator(std::move(scan));
}

Result<EdgeIterator> LayoutAStore::edgesWithLabel(Transaction& txn, std::string_view label, PagingState* paging) {
  auto labelId = lookupLabelId(txn.handle(), LayoutATable::edgeLabels, label);
  if (!labelId) return fail(labelId.error());
  if (!*labelId) return makeEmptyIterator<EdgeView>();
  auto scan = std::make_unique<LayoutAEdgesWithLabel>(
      *this, txn.handle(), LabelEntryWalk(txn.handle(), dbi(LayoutATable::edgeLabels), **labelId, paging), label);
  if (auto opened = scan->walk().open(); !opened) return fail(opened.error());
  return EdgeIterator(std::move(scan));
}

Result<EdgeIterator> LayoutAStore::edgeScan(Transaction& txn, std::string prefix, bool reverse, PagingState* paging) {
  auto scan = std::make_unique<EdgeScan>(AdjacencyWalk(txn.handle(), dbi(LayoutATable::main), std::move(prefix),
                                                       reverse, paging),
                                         reverse);
  if (auto opened = scan->walk().open(); !opened) return fail(opened.error());
  return EdgeIterator(std::move(scan));
}

Result<EdgeIterator> LayoutAStore::allEdges(Transaction& txn, PagingState* paging) {
  return edgeScan(txn, "e", false, paging);
}

Result<EdgeIterator> LayoutAStore::outEdgeCursor(Transaction& txn, VertexId vertex, std::string_view label,
                                                 PagingState* paging) {
  return edgeScan(txn, adjacencyPrefixA(false, vertex, label), false, paging);
}

Result<EdgeIterator> LayoutAStore::inEdgeCursor(Transaction& txn, VertexId vertex, std::string_view label,
                                                PagingState* paging) {
  return edgeScan(txn, adjacencyPrefixA(true, vertex, label), true, paging);
}

Result<VertexIterator> LayoutAStore::neighbourScan(Transaction& txn, VertexId vertex, std::string_view label,
                                                   bool reverse) {
  auto scan = std::make_unique<NeighbourScan>(
      AdjacencyWalk(txn.handle(), dbi(LayoutATable::main), adjacencyPrefixA(reverse, vertex, label), reverse, nullptr));
  if (auto opened = scan->walk().open(); !opened) return fail(opened.error());
  return VertexIterator(std::move(scan));
}

Result<VertexIterator> LayoutAStore::outEdges(Transaction& txn, VertexId vertex, std::string_view label) {
  return neighbourScan(txn, vertex, label, false);
}

Result<VertexIterator> LayoutAStore::inEdges(Transaction& txn, VertexId vertex, std::string_view label) {
  return neighbourScan(txn, vertex, label, true);
}

Result<KeyIterator> LayoutAStore::vertexPropertyIterator(Transaction& txn, VertexId vertex) {
  auto names =
      std::make_unique<VertexPropertyNames>(PropertyRowWalk(txn.handle(), dbi(LayoutATable::main), vertexPropertyKeyA(vertex)));
  if (auto opened = names->walk().open(); !opened) return fail(opened.error());
  return KeyIterator(std::move(names));
}

Result<KeyIterator> LayoutAStore::edgePropertyIterator(Transaction& txn, EdgeId edge) {
  auto record = getEdgeRecord(txn.handle(), edge);
  if (!record) return fail(record.error());
  double weight = 0;
  if (*record) {
    if (auto decoded = decodeEdgeRecordA(**record)) weight = decoded->weight;
  }
  return KeyIterator(std::make_unique<EdgePropertyNames>(txn.handle(), dbi(LayoutATable::main), edge, weight));
}

Result<PropertyEntryIterator> LayoutAStore::edgePropertyEntries(Transaction& txn, EdgeId edge,
                                                                std::pmr::memory_resource* memory) {
  auto entries = std::make_unique<EdgePropertyEntries>(
      PropertyRowWalk(txn.handle(), dbi(LayoutATable::main), edgePropertyKeyA(edge)), memory);
  if (auto opened = entries->walk().open(); !opened) return fail(opened.error());
  return PropertyEntryIterator(std::move(entries));
}

}  // namespace ostrel
