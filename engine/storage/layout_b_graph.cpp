// Layout B's graph operations: the adjacency cursor and the edge and
// neighbour iterators built on it, the vertex and edge scans, label and
// existence look-ups, counts, edge creation, and the deletion of edges and
// vertices with everything that hangs on them.
//
// Scans end only where their key range ends or LMDB reports MDB_NOTFOUND;
// any other LMDB failure is returned as its named error, never taken for
// the end of the data.
#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "engine/base/endian.h"
#include "engine/base/names.h"
#include "engine/storage/layout_b_keys.h"
#include "engine/storage/layout_b_store.h"
#include "engine/storage/lmdb_support.h"

namespace ostrel {
namespace {

// A scan's direction; a descending scan starts below `below` when it is
// not 0.
struct ScanOrder {
  bool descending = false;
  // Descending: the scan starts below this id; ascending: above it. 0: at
  // the first (last) row.
  std::uint64_t bound = 0;
};

constexpr std::string_view kEdgeWeightKey = "weight";

// A numeric weight as the double an edge keeps.
PropertyValue numericWeight(const PropertyValue& value) {
  // Anything that is not real is read as an integer, so callers test isNumber() first. Integers
  // beyond 2^53 may be rounded when they become a double.
  return value.isReal() ? PropertyValue::doubleValue(value.asReal())
                        : PropertyValue::doubleValue(static_cast<double>(value.asInteger()));
}

std::uint8_t adjacencyByte(Direction direction) noexcept {
  return direction == Direction::out ? kAdjacencyOut : kAdjacencyIn;
}

// The edge of one "b_link_tbl" row (its key kAdjacencyKeyBytes long):
// vertex, direction, label id, other end, edge counter; the value the
// weight's copy.
Result<void> decodeAdjacencyRow(const char* k, const MDB_val& value, AdjacentEdge& edge) noexcept {
  // The key is read at fixed offsets: vertex in bytes 0 to 7, direction in byte 8, label id at 9,
  // other end at 11, six-byte counter at 19. The caller must have checked the key's length, since
  // nothing here does. Vertex and direction are left to the caller, which knows them or reads them
  // itself.
  const std::uint16_t labelId = loadBig<std::uint16_t>(k + 9);
  if (labelId == 0) return fail(Error::LabelIdZero);
  // Label ids stop at 0x7FFF. The label id fills the top 16 bits of an element id, so a row that
  // passes gives an edge id with its highest bit clear.
  if ((labelId & 0x8000) != 0) return fail(Error::LabelIdOverflow);
  const std::uint64_t counter = loadCounter48(k + 19);
  if (counter == 0) return fail(Error::CounterZero);
  edge.other = loadBig<std::uint64_t>(k + 11);
  edge.edge = makeElementId(labelId, counter);
  // addEdge writes an empty value for an edge without a numeric weight; the size test keeps the
  // load inside the value and gives zero bits, which is 0.0 as a double.
  edge.weightBits = value.mv_size >= kAdjacencyWeightBytes ? loadLittle<std::uint64_t>(value.mv_data) : 0;
  edge.weightIsProperty = adjacencyWeightIsProperty(static_cast<const char*>(value.mv_data), value.mv_size);
  return {};
}

// One range of "b_link_tbl": the edges of one vertex in one direction,
// optionally of one label, and with a label optionally to one other end
// (the key's next 8 bytes).
//
// Hot path: every adjacency walk of a traversal runs here, one cursor step
// per edge, nothing allocated.
class LayoutBAdjacencyCursor final : public ElementIterator<AdjacentEdge> {
 public:
  // `other` is dropped when there is no label: the label's two bytes lie between the direction and
  // the other end in the key, so without them the other end cannot be part of a prefix to seek by.
  // Numbers are stored big-endian so that LMDB's byte order is also their numeric order.
  LayoutBAdjacencyCursor(VertexId vertex, Direction direction, std::optional<std::uint16_t> labelId,
                         std::optional<VertexId> other = std::nullopt) noexcept
      : direction_(adjacencyByte(direction)), labelId_(labelId), other_(labelId ? other : std::nullopt) {
    storeBig(prefix_.data(), vertex);
    prefix_[8] = static_cast<char>(direction_);
    if (labelId_) storeBig(prefix_.data() + 9, *labelId_);
    if (other_) storeBig(prefix_.data() + 11, *other_);
  }

  // Takes over the borrowed cursor and clears the source's transaction pointer, so that one object
  // alone gives the cursor back. `started_` goes along too, so a walk already begun carries on
  // where it was.
  LayoutBAdjacencyCursor(LayoutBAdjacencyCursor&& other) noexcept
      : prefix_(other.prefix_), direction_(other.direction_), labelId_(other.labelId_), other_(other.other_),
        txn_(std::exchange(other.txn_, nullptr)), links_(other.links_),
        cursor_(std::exchange(other.cursor_, nullptr)), started_(other.started_) {}
  LayoutBAdjacencyCursor& operator=(LayoutBAdjacencyCursor&&) = delete;
  ~LayoutBAdjacencyCursor() override {
    // `txn_` is set only after a cursor was obtained, so an object that was never opened, failed
    // to open or was moved from returns nothing. The transaction must outlive this object.
    if (txn_ != nullptr) txn_->giveBackCursor(links_, cursor_);
  }

  // Borrows the transaction's spare cursor on the table when it has one:
  // walks of neighbouring vertices then seek within the page the last one
  // ended on.
  Result<void> open(Transaction& txn, MDB_dbi links) {
    cursor_ = txn.takeCursor(links);
    if (cursor_ == nullptr) return fail(Error::LmdbCursorOpenFailed);
    txn_ = &txn;
    links_ = links;
    return {};
  }

  // The first call seeks to the start of the range and each later call steps one row on. The range
  // has no stored end: the first row whose vertex, direction, label or other end differs from what
  // was asked for ends the walk.
  Result<bool> next(AdjacentEdge& edge) override {
    MDB_val key{}, value{};
    int rc;
    if (!started_) {
      started_ = true;
      // The prefix is 9 bytes for vertex and direction, 11 with the label and 19 with the other
      // end. A key that is the beginning of longer keys sorts before them, so MDB_SET_RANGE lands
      // on the first row of the range, or on the first row after it when the range is empty.
      key = MDB_val{other_ ? 19u : labelId_ ? 11u : 9u, prefix_.data()};
      rc = mdb_cursor_get(cursor_, &key, &value, MDB_SET_RANGE);
    } else {
      rc = mdb_cursor_get(cursor_, &key, &value, MDB_NEXT);
    }
    if (rc == MDB_NOTFOUND) return false;
    if (rc != 0) return fail(Error::LmdbCursorFailed);
    // The length is tested before the fixed offsets below are read.
    if (key.mv_size != kAdjacencyKeyBytes) return false;
    const char* k = static_cast<const char*>(key.mv_data);
    // The first 9 bytes are wanted in every walk and are compared as raw bytes; label and other
    // end are compared only when they were given. Since rows are sorted, the first mismatch means
    // no later row can match.
    if (std::memcmp(k, prefix_.data(), 9) != 0) return false;
    if (labelId_ && loadBig<std::uint16_t>(k + 9) != *labelId_) return false;
    if (other_ && loadBig<std::uint64_t>(k + 11) != *other_) return false;
    if (auto decoded = decodeAdjacencyRow(k, value, edge); !decoded) return fail(decoded.error());
    return true;
  }

 private:
  // Only the first 9, 11 or 19 bytes are meaningful, depending on which filters are set; next()
  // passes the matching length.
  std::array<char, 19> prefix_{};
  std::uint8_t direction_;
  std::optional<std::uint16_t> labelId_;
  std::optional<VertexId> other_;
  Transaction* txn_ = nullptr;
  MDB_dbi links_ = 0;
  // Borrowed from the transaction and handed back in the destructor, not closed here.
  MDB_cursor* cursor_ = nullptr;
  bool started_ = false;
};

// Makes the adjacency cursor of one vertex; none when the label was never
// assigned (nothing can match).
Result<std::optional<LayoutBAdjacencyCursor>> makeAdjacency(LayoutBStore& store, Transaction& txn, VertexId vertex,
                                                            Direction direction, std::string_view label,
                                                            std::optional<VertexId> other = std::nullopt) {
  // Stays empty when no label was given, which makes the cursor cover the edges of every label in
  // that direction.
  std::optional<std::uint16_t> labelId;
  if (!label.empty()) {
    auto found = store.findDictionaryId(txn, LayoutBTable::edgeLabels, label);
    if (!found) return fail(found.error());
    if (!*found) return std::nullopt;
    labelId = **found;
  }
  // During a bulk load addEdge can hold adjacency rows back in memory. They have to be in the
  // table before the cursor is opened, or the walk would miss them.
  if (auto written = store.writeHeldAdjacencyRows(txn); !written) return fail(written.error());
  std::optional<LayoutBAdjacencyCursor> cursor(std::in_place, vertex, direction, labelId, other);
  if (auto opened = cursor->open(txn, store.dbi(LayoutBTable::links)); !opened) return fail(opened.error());
  return cursor;
}

// Edge views of one vertex. With a label filter the view carries the
// caller's text; otherwise the label is read from the dictionary, once per
// run of edges of the same label.
class LayoutBEdgeViewCursor final : public ElementIterator<EdgeView> {
 public:
  // The adjacency cursor must already be open. `label` is kept as a view, so the caller's text
  // must stay valid as long as this iterator, as must the store and the transaction.
  LayoutBEdgeViewCursor(LayoutBStore& store, Transaction& txn, LayoutBAdjacencyCursor adjacency, VertexId vertex,
                        Direction direction, std::string_view label)
      : store_(store), txn_(txn), adjacency_(std::move(adjacency)), vertex_(vertex), direction_(direction),
        label_(label) {}

  // Turns one adjacency row into an edge as seen from outside. The row knows just "this vertex"
  // and "the other end", so the walk's direction decides which is which: walking the in-edges of
  // vertex 7 and meeting other end 4 gives out = 4, in = 7.
  Result<bool> next(EdgeView& view) override {
    AdjacentEdge edge;
    auto more = adjacency_.next(edge);
    // Passes both an error and the end of the walk on as they are, leaving the caller's view
    // untouched.
    if (!more || !*more) return more;
    view.id = edge.edge;
    view.out = direction_ == Direction::out ? vertex_ : edge.other;
    view.in = direction_ == Direction::out ? edge.other : vertex_;
    view.weight = std::bit_cast<double>(edge.weightBits);
    view.weightIsProperty = edge.weightIsProperty;
    // An adjacency row carries neither of these two. They are set on each row because the caller
    // may hand in the same view again, with old contents.
    view.timestamp = 0;
    view.hasProperties = false;
    if (!label_.empty()) {
      view.label = label_;
    } else {
      auto name = labelName(labelIdOf(edge.edge));
      if (!name) return fail(name.error());
      view.label = *name;
    }
    return true;
  }

 private:
  // Returns a view of `name_`, so the label in an EdgeView stays valid only until the walk reaches
  // an edge with another label. Within one vertex and direction the rows are sorted by label id,
  // so each label's name is looked up once per walk.
  Result<std::string_view> labelName(std::uint16_t labelId) {
    if (labelId != cachedLabelId_) {
      auto found = store_.dictionaryName(txn_, LayoutBTable::edgeLabels, labelId, name_);
      if (!found) return fail(found.error());
      // A label id without a dictionary entry yields an empty label and not an error. It is cached
      // like any other, so the failed look-up is not repeated for the next edge of that label.
      if (!*found) name_.clear();
      cachedLabelId_ = labelId;
    }
    return std::string_view(name_);
  }

  LayoutBStore& store_;
  Transaction& txn_;
  LayoutBAdjacencyCursor adjacency_;
  VertexId vertex_;
  Direction direction_;
  std::string_view label_;
  std::uint16_t cachedLabelId_ = 0;  // 0 names no label
  std::string name_;
};

// The vertex at the other end of each edge.
class LayoutBNeighbourIterator final : public ElementIterator<VertexId> {
 public:
  explicit LayoutBNeighbourIterator(LayoutBAdjacencyCursor adjacency) : adjacency_(std::move(adjacency)) {}

  // Gives one vertex per edge, not per distinct neighbour: two parallel edges to vertex 4 give 4
  // twice, and a self-loop gives the vertex itself.
  Result<bool> next(VertexId& vertex) override {
    AdjacentEdge edge;
    auto more = adjacency_.next(edge);
    if (more && *more) vertex = edge.other;
    return more;
  }

 private:
  LayoutBAdjacencyCursor adjacency_;
};

// "b_v_tbl" from a first key, while keys carry the wanted label (or all).
// Where a scan of an id table starts. Ascending: the first row above
// `order.bound` and at or above the label's first id (0 and no label: the
// first row). Descending: the last row below `order.bound` (0: below the
// label's range, or the table's end).
int firstRow(LmdbCursor& cursor, std::optional<std::uint16_t> labelId, const ScanOrder& order, MDB_val& key,
             MDB_val& value) noexcept {
  if (!order.descending) {
    // Element ids hold the label id in the top 16 bits and a counter from 1 upwards below it, so a
    // label's ids are one contiguous block. For label 3 the start is (3 << 48) + 1; with a bound
    // of (3 << 48) + 5 it becomes (3 << 48) + 6. A bound below the label's block has no effect,
    // because the larger start wins.
    std::uint64_t start = labelId ? makeElementId(*labelId, 1) : 0;
    if (order.bound != 0) start = std::max(start, order.bound + 1);
    if (start == 0) return cursor.step(key, value, MDB_FIRST);
    IdKey first(start);
    return cursor.seek(first.view(), key, value);
  }
  std::uint64_t below = order.bound;
  // The first possible id of the next label is an exclusive upper end for this one: for label 3 it
  // is 4 << 48. The sum is computed wider than 16 bits and then widened to 64, so neither the
  // addition nor the shift is done in too narrow a type.
  if (below == 0 && labelId) below = std::uint64_t{*labelId + 1u} << 48;
  if (below == 0) return cursor.step(key, value, MDB_LAST);
  IdKey bound(below);
  // The seek finds the first key at or above the limit, so the row wanted is the one before it.
  // With ids 5, 8 and 9, a limit of 8 lands on 8 and steps back to 5, while a limit of 20 finds
  // nothing and takes the last row, 9. If the seek lands on the table's first row, the step back
  // reports MDB_NOTFOUND and the scan is empty.
  int rc = cursor.seek(bound.view(), key, value);
  if (rc == MDB_NOTFOUND) return cursor.step(key, value, MDB_LAST);
  if (rc != 0) return rc;
  return cursor.step(key, value, MDB_PREV);
}

// Vertex ids in key order, up or down, from the row where firstRow puts the cursor. Keys are
// big-endian ids with the label id leading, so one label's vertices lie together and the first id
// of another label ends the scan. The ids come from the keys alone; the row values are not looked
// at.
class LayoutBVertexScan final : public ElementIterator<VertexId> {
 public:
  explicit LayoutBVertexScan(std::optional<std::uint16_t> labelId, ScanOrder order = {})
      : labelId_(labelId), order_(order) {}
  Result<void> open(MDB_txn* txn, MDB_dbi vertices) {
    if (cursor_.open(txn, vertices) != 0) return fail(Error::LmdbCursorFailed);
    return {};
  }

  Result<bool> next(VertexId& vertex) override {
    MDB_val key{}, value{};
    int rc;
    // The first call positions the cursor and already yields a row. Stepping before it is read
    // would lose the first vertex.
    if (!started_) {
      started_ = true;
      rc = firstRow(cursor_, labelId_, order_, key, value);
    } else {
      rc = cursor_.step(key, value, order_.descending ? MDB_PREV : MDB_NEXT);
    }
    if (rc == MDB_NOTFOUND) return false;
    if (rc != 0) return fail(Error::LmdbCursorFailed);
    if (key.mv_size != 8) return false;
    VertexId id = loadBig<std::uint64_t>(key.mv_data);
    // An empty label range also ends here: the first seek then lands on a row of a neighbouring
    // label.
    if (labelId_ && labelIdOf(id) != *labelId_) return false;
    vertex = id;
    return true;
  }

 private:
  std::optional<std::uint16_t> labelId_;
  ScanOrder order_;
  LmdbCursor cursor_;
  bool started_ = false;
};

// "b_e_tbl" in id order: every edge (labels read from the dictionary), or
// those of one label (the caller's label text).
class LayoutBEdgeScan final : public ElementIterator<EdgeView> {
 public:
  // `label` is used just when a label id is given, and is kept as a view, so the text must outlive
  // the scan. Without a label id each edge's label comes from the dictionary.
  LayoutBEdgeScan(LayoutBStore& store, Transaction& txn, std::optional<std::uint16_t> labelId, std::string_view label,
                  ScanOrder order = {})
      : store_(store), txn_(txn), labelId_(labelId), label_(label), order_(order) {}
  Result<void> open() {
    if (cursor_.open(txn_.handle(), store_.dbi(LayoutBTable::edges)) != 0) return fail(Error::LmdbCursorFailed);
    return {};
  }

  Result<bool> next(EdgeView& view) override {
    MDB_val key{}, value{};
    int rc;
    if (!started_) {
      started_ = true;
      rc = firstRow(cursor_, labelId_, order_, key, value);
    } else {
      rc = cursor_.step(key, value, order_.descending ? MDB_PREV : MDB_NEXT);
    }
    if (rc == MDB_NOTFOUND) return false;
    if (rc != 0) return fail(Error::LmdbCursorFailed);
    // An edge row is an eight-byte id mapped to two eight-byte vertex ids. Both sizes are checked
    // before the loads below read that many bytes, and a row of any other shape stops the scan
    // with an error.
    if (key.mv_size != 8 || value.mv_size != 16) return fail(Error::MalformedEdgeRecord);
    EdgeId id = loadBig<std::uint64_t>(key.mv_data);
    if (labelId_ && labelIdOf(id) != *labelId_) return false;
    // Resets what an earlier row or the caller left behind. The edge table holds the two ends and
    // no weight, so the weight fields keep EdgeView's defaults; the adjacency walks are what fill
    // them.
    view = EdgeView{};
    view.id = id;
    view.out = loadBig<std::uint64_t>(value.mv_data);
    view.in = loadBig<std::uint64_t>(static_cast<const char*>(value.mv_data) + 8);
    if (labelId_) {
      view.label = label_;
    } else {
      std::uint16_t labelId = labelIdOf(view.id);
      // Edges come sorted by label id, so a scan over all labels looks up each name once. The
      // view's label points into `name_` and changes its contents when the next label is reached.
      if (labelId != cachedLabelId_) {
        auto found = store_.dictionaryName(txn_, LayoutBTable::edgeLabels, labelId, name_);
        if (!found) return fail(found.error());
        if (!*found) name_.clear();
        cachedLabelId_ = labelId;
      }
      view.label = name_;
    }
    return true;
  }

 private:
  LayoutBStore& store_;
  Transaction& txn_;
  std::optional<std::uint16_t> labelId_;
  std::string_view label_;
  ScanOrder order_;
  LmdbCursor cursor_;
  bool started_ = false;
  std::uint16_t cachedLabelId_ = 0;
  std::string name_;
};

// One pass over the adjacency table: a vertex's rows are adjacent (its id
// leads the key), so each vertex's counts are complete when the walk
// reaches the next vertex's first row.
class LayoutBDegreeWalk final : public DegreeWalk {
 public:
  // A counter whose label was never assigned counts nothing.
  struct Resolved {
    std::uint8_t direction = 0;  // kAdjacencyOut or kAdjacencyIn
    std::optional<std::uint16_t> edgeLabelId;
    std::optional<std::uint16_t> otherLabelId;
    // Set when a label filter names a label without a dictionary id; the counter then stays at 0
    // for each vertex.
    bool never = false;
  };

  LayoutBDegreeWalk(std::vector<Resolved> counters, IdRange range) : counters_(std::move(counters)), range_(range) {}

  Result<void> open(MDB_txn* txn, MDB_dbi links) {
    if (cursor_.open(txn, links) != 0) return fail(Error::LmdbCursorFailed);
    return {};
  }

  // Each call sums up one vertex and reports it. With rows for vertices 7, 7 and 9, the first call
  // counts both rows of 7 and stops on the row of 9; the second starts again from that row and
  // reports 9. A vertex without edges has no rows here and so is not reported at all.
  Result<bool> next(VertexId& vertex, std::span<std::uint64_t> counts) override {
    // The buffer belongs to the caller and may still hold the previous vertex's counts, while the
    // loop below only adds.
    std::fill(counts.begin(), counts.end(), 0);
    MDB_val k{}, v{};
    int rc = 0;
    if (started_) {
      // The previous call stopped on a row it did not count, so this one has to read the cursor's
      // present row again instead of stepping past it.
      rc = mdb_cursor_get(cursor_.get(), &k, &v, MDB_GET_CURRENT);
    } else if (range_.from == 0) {
      rc = mdb_cursor_get(cursor_.get(), &k, &v, MDB_FIRST);
    } else {
      const IdKey first(range_.from);
      // An eight-byte id sorts before the longer keys that begin with it, so this lands on the
      // first row of `range_.from`, or of the next vertex that has edges.
      rc = cursor_.seek(first.view(), k, v);
    }
    started_ = true;
    bool any = false;
    VertexId current = 0;
    for (; !done_ && rc == 0; rc = mdb_cursor_get(cursor_.get(), &k, &v, MDB_NEXT)) {
      std::string_view key = lmdbBytes(k);
      if (key.size() != kAdjacencyKeyBytes) continue;
      const VertexId self = loadBig<std::uint64_t>(key.data());
      // This test comes before the range test so that the last vertex of the range is still
      // reported. The next call then begins on the row outside the range, breaks at once and
      // returns false.
      if (any && self != current) return true;  // the cursor stays on the next vertex's first row
      if (!range_.contains(self)) break;        // past the part's range
      any = true;
      current = self;
      vertex = self;
      const auto direction = static_cast<std::uint8_t>(key[8]);
      const std::uint16_t edgeLabel = loadBig<std::uint16_t>(key.data() + 9);
      const std::uint16_t otherLabel = labelIdOf(loadBig<std::uint64_t>(key.data() + 11));
      for (std::size_t c = 0; c < counters_.size() && c < counts.size(); ++c) {
        const Resolved& counter = counters_[c];
        // The condition adds 0 or 1, so each row is tested against each counter on its own.
        // Parallel edges count separately, and a self-loop has an out row and an in row under the
        // same vertex, so it adds one to a matching out counter and one to a matching in counter.
        counts[c] += !counter.never && counter.direction == direction &&
                     (!counter.edgeLabelId || *counter.edgeLabelId == edgeLabel) &&
                     (!counter.otherLabelId || *counter.otherLabelId == otherLabel);
      }
    }
    // MDB_NOTFOUND is the regular end of the table, and after the break above `rc` is still 0.
    // Either way the last vertex's counts are complete if one was met.
    if (rc != 0 && rc != MDB_NOTFOUND) return fail(Error::LmdbGetFailed);
    // Keeps a further call from counting the last row again, as the cursor may still stand on it.
    done_ = true;
    return any;
  }

 private:
  std::vector<Resolved> counters_;
  IdRange range_;
  LmdbCursor cursor_;
  bool started_ = false;
  bool done_ = false;
};

}  // namespace

// --- Adjacency -------------------------------------------------------------------------

Result<AdjacencyCursor> LayoutBStore::adjacentEdges(Transaction& txn, VertexId vertex, Direction direction,
                                                    std::string_view label) {
  // An unassigned label gives an empty iterator and not an error, since no edge can carry it. The
  // edge and neighbour iterators below treat it the same way.
  auto adjacency = makeAdjacency(*this, txn, vertex, direction, label);
  if (!adjacency) return fail(adjacency.error());
  if (!*adjacency) return makeEmptyIterator<AdjacentEdge>();
  return AdjacencyCursor(std::make_unique<LayoutBAdjacencyCursor>(std::move(**adjacency)));
}

Result<std::unique_ptr<DegreeWalk>> LayoutBStore::degreeWalk(Transaction& txn, std::span<const DegreeCounter> counters,
                                                             IdRange range) {
  std::vector<LayoutBDegreeWalk::Resolved> resolved;
  resolved.reserve(counters.size());
  for (const DegreeCounter& counter : counters) {
    LayoutBDegreeWalk::Resolved entry;
    entry.direction = counter.direction == Direction::out ? kAdjacencyOut : kAdjacencyIn;
    // Both label filters are resolved by the same steps; the pointer says which field of the entry
    // receives the id. A filter that was not given is skipped, and its empty field then matches
    // every label.
    for (auto [label, table, into] : {std::tuple{counter.edgeLabel, LayoutBTable::edgeLabels, &entry.edgeLabelId},
                                      std::tuple{counter.otherLabel, LayoutBTable::vertexLabels, &entry.otherLabelId}}) {
      if (!label) continue;
      auto found = findDictionaryId(txn, table, *label);
      if (!found) return fail(found.error());
      if (*found) {
        *into = **found;
      } else {
        // The entry stays in the list even though it can match nothing, because counts[c] must
        // keep belonging to counters[c].
        entry.never = true;
      }
    }
    resolved.push_back(entry);
  }
  auto walk = std::make_unique<LayoutBDegreeWalk>(std::move(resolved), range);
  if (auto opened = walk->open(txn.handle(), dbi(LayoutBTable::links)); !opened) return fail(opened.error());
  return std::unique_ptr<DegreeWalk>(std::move(walk));
}

namespace {

// The whole of "b_link_tbl" in key order: vertex, then direction (out
// before in), then label, other end and counter, which is the order each
// vertex's adjacency walks give within a direction. Rows of a direction
// or label not asked for are stepped over.
class LayoutBAdjacencyScan final : public ElementIterator<AdjacencyScanRow> {
 public:
  LayoutBAdjacencyScan(bool out, bool in, std::optional<std::uint16_t> labelId) noexcept
      : out_(out), in_(in), labelId_(labelId) {}
  Result<void> open(MDB_txn* txn, MDB_dbi links) {
    if (cursor_.open(txn, links) != 0) return fail(Error::LmdbCursorOpenFailed);
    return {};
  }

  Result<bool> next(AdjacencyScanRow& row) override {
    // Loops until a row passes the filters. `started_` is set right after the first step, so each
    // `continue` moves on to the next row and cannot return to the first.
    while (true) {
      MDB_val key{}, value{};
      const int rc = cursor_.step(key, value, started_ ? MDB_NEXT : MDB_FIRST);
      started_ = true;
      if (rc == MDB_NOTFOUND) return false;
      if (rc != 0) return fail(Error::LmdbCursorFailed);
      if (key.mv_size != kAdjacencyKeyBytes) continue;
      const char* k = static_cast<const char*>(key.mv_data);
      const bool out = static_cast<std::uint8_t>(k[8]) == kAdjacencyOut;
      // An out row is dropped unless out rows are wanted; any other row is kept only if in rows
      // are wanted and its byte really is kAdjacencyIn.
      if (out ? !out_ : (!in_ || static_cast<std::uint8_t>(k[8]) != kAdjacencyIn)) continue;
      // A label's rows are spread over all vertices, since the vertex leads the key. There is no
      // range to seek to, so a label filter saves the decoding of rows but not the walk over the
      // table.
      if (labelId_ && loadBig<std::uint16_t>(k + 9) != *labelId_) continue;
      // With both directions wanted an edge is reported twice, once under each end; `row.out`
      // tells the two apart.
      row.vertex = loadBig<std::uint64_t>(k);
      row.out = out;
      if (auto decoded = decodeAdjacencyRow(k, value, row.edge); !decoded) return fail(decoded.error());
      return true;
    }
  }

 private:
  bool out_;
  bool in_;
  std::optional<std::uint16_t> labelId_;
  LmdbCursor cursor_;
  bool started_ = false;
};

}  // namespace

Result<std::unique_ptr<ElementIterator<AdjacencyScanRow>>> LayoutBStore::adjacencyScan(Transaction& txn, bool out, bool in,
                                                                                   std::string_view label) {
  std::optional<std::uint16_t> labelId;
  if (!label.empty()) {
    auto found = findDictionaryId(txn, LayoutBTable::edgeLabels, label);
    if (!found) return fail(found.error());
    if (!*found) return makeEmptyIterator<AdjacencyScanRow>();
    labelId = **found;
  }
  // Rows held back by a bulk load must reach the table before the scan opens its cursor, as in
  // makeAdjacency.
  if (auto written = writeHeldAdjacencyRows(txn); !written) return fail(written.error());
  auto scan = std::make_unique<LayoutBAdjacencyScan>(out, in, labelId);
  if (auto opened = scan->open(txn.handle(), dbi(LayoutBTable::links)); !opened) return fail(opened.error());
  return std::unique_ptr<ElementIterator<AdjacencyScanRow>>(std::move(scan));
}

// The elements of a label are one contiguous range of ids (their counters
// rising with creation), so the ids they span are found by two seeks per
// label in the element table, and the cuts fall at even steps through
// those spans.
Result<GraphStore::IdSplit> LayoutBStore::splitIds(Transaction& txn, ElementKind kind,
                                                   std::optional<std::string_view> label, std::size_t parts) {
  // Returned with no cuts when the label was never assigned. With fewer than two parts there are
  // no cuts either, but the span is still worked out.
  IdSplit split;
  std::optional<std::uint16_t> only;
  if (label) {
    auto found = findDictionaryId(
        txn, kind == ElementKind::vertex ? LayoutBTable::vertexLabels : LayoutBTable::edgeLabels, *label);
    if (!found) return fail(found.error());
    if (!*found) return split;
    only = **found;
  }
  LmdbCursor cursor;
  if (cursor.open(txn.handle(), dbi(kind == ElementKind::vertex ? LayoutBTable::vertices : LayoutBTable::edges)) != 0) {
    return fail(Error::LmdbCursorFailed);
  }
  // The first and last id of each label met, in key order.
  struct Span {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
  };
  std::vector<Span> spans;
  // Counter 0 is not handed out, so this id lies just before the label's first element.
  std::uint64_t from = only ? makeElementId(*only, 0) : 0;
  while (true) {
    MDB_val k{}, v{};
    int rc = cursor.seek(IdKey(from).view(), k, v);
    if (rc == MDB_NOTFOUND) break;
    if (rc != 0) return fail(Error::LmdbGetFailed);
    if (k.mv_size != 8) return fail(Error::MalformedValue);
    const std::uint64_t first = loadBig<std::uint64_t>(static_cast<const char*>(k.mv_data));
    const std::uint16_t labelId = labelIdOf(first);
    // The seek ran past the wanted label's block, so that label has no elements.
    if (only && labelId != *only) break;
    // There is no valid next label to seek to, so the table's last row must be this label's last
    // element.
    const bool lastLabel = labelId >= kMaxLayoutBNameId;
    const std::uint64_t next = lastLabel ? 0 : makeElementId(static_cast<std::uint16_t>(labelId + 1), 0);
    rc = lastLabel ? MDB_NOTFOUND : cursor.seek(IdKey(next).view(), k, v);
    // Finds the label's last id by going to the next label's block and stepping back one row. If
    // ids of labels 1 and 4 exist, the seek for label 2 lands on the first id of label 4, and the
    // step back gives the last id of label 1. At least the row of `first` exists, so finding no
    // row here is an error and not an empty label.
    rc = rc == MDB_NOTFOUND ? cursor.step(k, v, MDB_LAST) : (rc == 0 ? cursor.step(k, v, MDB_PREV) : rc);
    if (rc != 0) return fail(Error::LmdbGetFailed);
    if (k.mv_size != 8) return fail(Error::MalformedValue);
    const std::uint64_t last = loadBig<std::uint64_t>(static_cast<const char*>(k.mv_data));
    if (last < first) return fail(Error::MalformedValue);
    spans.push_back({first, last});
    // Counts ids, not elements. Ids of deleted elements are included, and for edges also the
    // counters that went to edges of other labels in between, so the span can be larger than the
    // number of rows.
    split.span += last - first + 1;
    if (lastLabel || only) break;
    // The next round seeks from here and lands directly on the next label that has elements, so
    // labels without any cost no round of their own.
    from = next;
  }
  // Cut i at the id i/parts of the way through the spans.
  std::size_t at = 0;
  std::uint64_t before = 0;  // ids in the spans before spans[at]
  for (std::size_t i = 1; i < parts && split.span > 0; ++i) {
    // The product is formed in 128 bits because span * i can exceed 64. Take the spans 100 to 109
    // and 500 to 529 in 4 parts: the span is 40, the offsets are 10, 20 and 30, and the cuts
    // become 500, 510 and 520.
    const std::uint64_t offset = static_cast<std::uint64_t>(
        static_cast<unsigned __int128>(split.span) * i / parts);
    // Offsets do not fall as i grows, so `at` and `before` move only forward and all cuts are
    // placed in one pass over the spans. An offset equal to a span's size belongs to the first id
    // of the next span, hence <=.
    while (at < spans.size() && before + (spans[at].last - spans[at].first + 1) <= offset) {
      before += spans[at].last - spans[at].first + 1;
      ++at;
    }
    if (at == spans.size()) break;
    const std::uint64_t cut = spans[at].first + (offset - before);
    // With more parts than ids, offsets repeat: a span of 2 in 4 parts gives the offsets 0, 1 and
    // 1, and the second 1 is dropped. The cuts therefore rise strictly and can be fewer than parts
    // - 1.
    if (cut == 0 || (!split.cuts.empty() && cut <= split.cuts.back())) continue;
    split.cuts.push_back(cut);
  }
  return split;
}

Result<EdgeIterator> LayoutBStore::edgeCursor(Transaction& txn, VertexId vertex, Direction direction,
                                              std::string_view label) {
  auto adjacency = makeAdjacency(*this, txn, vertex, direction, label);
  if (!adjacency) return fail(adjacency.error());
  if (!*adjacency) return makeEmptyIterator<EdgeView>();
  return EdgeIterator(
      std::make_unique<LayoutBEdgeViewCursor>(*this, txn, std::move(**adjacency), vertex, direction, label));
}

Result<EdgeIterator> LayoutBStore::edgesBetween(Transaction& txn, VertexId vertex, Direction direction,
                                                std::string_view label, VertexId other) {
  // Without a label the other end cannot be part of the seek prefix, so the base class's general
  // way is used. With one, the walk touches just the rows of parallel edges between the two
  // vertices.
  if (label.empty()) return GraphStore::edgesBetween(txn, vertex, direction, label, other);
  auto adjacency = makeAdjacency(*this, txn, vertex, direction, label, other);
  if (!adjacency) return fail(adjacency.error());
  if (!*adjacency) return makeEmptyIterator<EdgeView>();
  return EdgeIterator(
      std::make_unique<LayoutBEdgeViewCursor>(*this, txn, std::move(**adjacency), vertex, direction, label));
}

Result<EdgeIterator> LayoutBStore::outEdgeCursor(Transaction& txn, VertexId vertex, std::string_view label,
                                                 PagingState*) {
  // The paging state is not used; the iterator walks the whole range.
  return edgeCursor(txn, vertex, Direction::out, label);
}

Result<EdgeIterator> LayoutBStore::inEdgeCursor(Transaction& txn, VertexId vertex, std::string_view label,
                                                PagingState*) {
  return edgeCursor(txn, vertex, Direction::in, label);
}

Result<VertexIterator> LayoutBStore::neighbours(Transaction& txn, VertexId vertex, Direction direction,
                                                std::string_view label) {
  auto adjacency = makeAdjacency(*this, txn, vertex, direction, label);
  if (!adjacency) return fail(adjacency.error());
  if (!*adjacency) return makeEmptyIterator<VertexId>();
  return VertexIterator(std::make_unique<LayoutBNeighbourIterator>(std::move(**adjacency)));
}

Result<VertexIterator> LayoutBStore::outEdges(Transaction& txn, VertexId vertex, std::string_view label) {
  return neighbours(txn, vertex, Direction::out, label);
}

Result<VertexIterator> LayoutBStore::inEdges(Transaction& txn, VertexId vertex, std::string_view label) {
  return neighbours(txn, vertex, Direction::in, label);
}

// --- Scans -----------------------------------------------------------------------------

Result<VertexIterator> LayoutBStore::allVertices(Transaction& txn, PagingState*) {
  auto scan = std::make_unique<LayoutBVertexScan>(std::nullopt);
  if (auto opened = scan->open(txn.handle(), dbi(LayoutBTable::vertices)); !opened) return fail(opened.error());
  return VertexIterator(std::move(scan));
}

Result<VertexIterator> LayoutBStore::verticesWithLabel(Transaction& txn, std::string_view label, PagingState*) {
  auto labelId = findDictionaryId(txn, LayoutBTable::vertexLabels, label);
  if (!labelId) return fail(labelId.error());
  if (!*labelId) return makeEmptyIterator<VertexId>();
  auto scan = std::make_unique<LayoutBVertexScan>(**labelId);
  if (auto opened = scan->open(txn.handle(), dbi(LayoutBTable::vertices)); !opened) return fail(opened.error());
  return VertexIterator(std::move(scan));
}

Result<EdgeIterator> LayoutBStore::allEdges(Transaction& txn, PagingState*) {
  auto scan = std::make_unique<LayoutBEdgeScan>(*this, txn, std::nullopt, std::string_view{});
  if (auto opened = scan->open(); !opened) return fail(opened.error());
  return EdgeIterator(std::move(scan));
}

Result<EdgeIterator> LayoutBStore::edgesWithLabel(Transaction& txn, std::string_view label, PagingState*) {
  auto labelId = findDictionaryId(txn, LayoutBTable::edgeLabels, label);
  if (!labelId) return fail(labelId.error());
  if (!*labelId) return makeEmptyIterator<EdgeView>();
  auto scan = std::make_unique<LayoutBEdgeScan>(*this, txn, **labelId, label);
  if (auto opened = scan->open(); !opened) return fail(opened.error());
  return EdgeIterator(std::move(scan));
}

Result<VertexIterator> LayoutBStore::verticesDescending(Transaction& txn, std::optional<std::string_view> label,
                                                        VertexId below) {
  return verticesInIdOrder(txn, label, true, below);
}

Result<EdgeIterator> LayoutBStore::edgesDescending(Transaction& txn, std::optional<std::string_view> label,
                                                   EdgeId below) {
  return edgesInIdOrder(txn, label, true, below);
}

Result<VertexIterator> LayoutBStore::verticesAscending(Transaction& txn, std::optional<std::string_view> label,
                                                       VertexId after) {
  return verticesInIdOrder(txn, label, false, after);
}

Result<EdgeIterator> LayoutBStore::edgesAscending(Transaction& txn, std::optional<std::string_view> label,
                                                  EdgeId after) {
  return edgesInIdOrder(txn, label, false, after);
}

Result<VertexIterator> LayoutBStore::verticesInIdOrder(Transaction& txn, std::optional<std::string_view> label,
                                                       bool descending, std::uint64_t bound) {
  // Shared by the ascending and descending scans. The bound is exclusive both ways: the ascending
  // scan starts above it, the descending one below it, and 0 means no bound.
  std::optional<std::uint16_t> labelId;
  if (label) {
    auto found = findDictionaryId(txn, LayoutBTable::vertexLabels, *label);
    if (!found) return fail(found.error());
    if (!*found) return makeEmptyIterator<VertexId>();
    labelId = **found;
  }
  auto scan = std::make_unique<LayoutBVertexScan>(labelId, ScanOrder{descending, bound});
  if (auto opened = scan->open(txn.handle(), dbi(LayoutBTable::vertices)); !opened) return fail(opened.error());
  return VertexIterator(std::move(scan));
}

Result<EdgeIterator> LayoutBStore::edgesInIdOrder(Transaction& txn, std::optional<std::string_view> label,
                                                  bool descending, std::uint64_t bound) {
  std::optional<std::uint16_t> labelId;
  if (label) {
    auto found = findDictionaryId(txn, LayoutBTable::edgeLabels, *label);
    if (!found) return fail(found.error());
    if (!*found) return makeEmptyIterator<EdgeView>();
    labelId = **found;
  }
  // The empty fallback text is not shown to callers: it goes with an empty `labelId`, and the scan
  // then takes each name from the dictionary.
  auto scan = std::make_unique<LayoutBEdgeScan>(*this, txn, labelId, label.value_or(std::string_view{}),
                                                ScanOrder{descending, bound});
  if (auto opened = scan->open(); !opened) return fail(opened.error());
  return EdgeIterator(std::move(scan));
}

// --- Look-ups and counts ------------------------------------------------------------------

Result<std::optional<std::pmr::string>> LayoutBStore::findVertexLabel(Transaction& txn, VertexId vertex,
                                                                      std::pmr::memory_resource* memory) {
  // The label could be read from the id alone, which would give a label to a vertex that does not
  // exist. The row is looked up first so that an absent vertex has none.
  auto row = read(txn, LayoutBTable::vertices, IdKey(vertex).view());
  if (!row) return fail(row.error());
  if (!*row) return std::nullopt;
  // The dictionary's id-to-name entries have a three-byte key: a zero byte, then the label id
  // big-endian. Label 3 is looked up as 00 00 03.
  char reverse[3] = {0};
  storeBig(reverse + 1, labelIdOf(vertex));
  auto name = read(txn, LayoutBTable::vertexLabels, {reverse, 3});
  if (!name) return fail(name.error());
  if (!*name) return std::nullopt;
  // Copied into the caller's memory resource, so the result does not depend on how long the row's
  // bytes stay readable.
  return std::pmr::string(**name, memory);
}

Result<VertexLabel> LayoutBStore::getVertexLabel(Transaction& txn, VertexId vertex,
                                                 std::pmr::memory_resource* memory) {
  auto label = findVertexLabel(txn, vertex, memory);
  if (!label) return fail(label.error());
  // Here absence is an error, where findVertexLabel returns an empty optional. A vertex whose
  // label id has no name also ends up as not found.
  if (!*label) return fail(Error::NotFound);
  return VertexLabel{vertex, std::move(**label)};
}

namespace {

// The label id is part of every vertex id: a label's name is read once,
// and a vertex known to exist is not read at all.
class LayoutBVertexLabelReader final : public VertexLabelReader {
 public:
  LayoutBVertexLabelReader(LayoutBStore& store, Transaction& txn) : store_(store), txn_(txn) {}

  // `exists` is the caller's word that the vertex is there. If its label's name is already cached,
  // nothing is read, so passing true for an absent vertex would still return a label.
  Result<std::optional<std::string_view>> read(VertexId vertex, bool exists) override {
    if (!exists) {
      auto present = store_.vertexExists(txn_, vertex);
      if (!present) return fail(present.error());
      if (!*present) return std::optional<std::string_view>();
    }
    const std::uint16_t labelId = labelIdOf(vertex);
    auto known = names_.find(labelId);
    if (known == names_.end()) {
      // The first vertex of a label: read as findVertexLabel reads it (a
      // label id that names nothing counts as absent there too).
      auto name = store_.findVertexLabel(txn_, vertex, std::pmr::get_default_resource());
      if (!name) return fail(name.error());
      // Nothing is cached in this case, so the next vertex of that label is looked up again.
      if (!*name) return std::optional<std::string_view>();
      known = names_.emplace(labelId, std::string(**name)).first;
    }
    return std::optional<std::string_view>(known->second);
  }

 private:
  LayoutBStore& store_;
  Transaction& txn_;
  // Entries are added but not erased, and this map keeps its elements in place when it grows, so
  // the views that read() returns stay valid as long as the reader lives.
  std::unordered_map<std::uint16_t, std::string> names_;
};

}  // namespace

Result<std::unique_ptr<VertexLabelReader>> LayoutBStore::vertexLabelReader(Transaction& txn) {
  return std::unique_ptr<VertexLabelReader>(std::make_unique<LayoutBVertexLabelReader>(*this, txn));
}

Result<bool> LayoutBStore::vertexExists(Transaction& txn, VertexId vertex) {
  auto row = read(txn, LayoutBTable::vertices, IdKey(vertex).view());
  if (!row) return fail(row.error());
  return row->has_value();
}

Result<std::uint64_t> LayoutBStore::entryCount(Transaction& txn, LayoutBTable table) {
  // LMDB keeps the number of entries with the table, so nothing is walked. It works for the vertex
  // and edge tables because each element is one row there.
  MDB_stat stat{};
  if (mdb_stat(txn.handle(), dbi(table), &stat) != 0) return fail(Error::LmdbStatFailed);
  return stat.ms_entries;
}

Result<std::uint64_t> LayoutBStore::vertexCount(Transaction& txn) { return entryCount(txn, LayoutBTable::vertices); }
Result<std::uint64_t> LayoutBStore::edgeCount(Transaction& txn) { return entryCount(txn, LayoutBTable::edges); }

// One seek and a walk per assigned label, in label id order; labels without
// elements are left out.
Result<std::pmr::vector<LabelCount>> LayoutBStore::labelCounts(Transaction& txn, ElementKind kind,
                                                               std::pmr::memory_resource* memory) {
  LayoutBTable dictionary = kind == ElementKind::vertex ? LayoutBTable::vertexLabels : LayoutBTable::edgeLabels;
  LayoutBTable table = kind == ElementKind::vertex ? LayoutBTable::vertices : LayoutBTable::edges;
  std::pmr::vector<LabelCount> counts(memory);
  LmdbCursor names;
  if (names.open(txn.handle(), dbi(dictionary)) != 0) return fail(Error::LmdbCursorOpenFailed);
  LmdbCursor elements;
  if (elements.open(txn.handle(), dbi(table)) != 0) return fail(Error::LmdbCursorOpenFailed);

  MDB_val nameKey{}, nameValue{};
  // The length is given because the text is a single zero byte, at which a plain C string would
  // end. Keys starting with zero sort first, so the walk begins at the id-to-name entries.
  int rc = names.seek(std::string_view("\0", 1), nameKey, nameValue);
  for (; rc == 0; rc = names.step(nameKey, nameValue)) {
    std::string_view k = lmdbBytes(nameKey);
    if (k.size() != 3 || k[0] != 0) break;  // past the id -> name entries
    std::uint16_t labelId = loadBig<std::uint16_t>(k.data() + 1);
    std::uint64_t count = 0;
    MDB_val key{}, value{};
    IdKey first(makeElementId(labelId, 1));
    int step = elements.seek(first.view(), key, value);
    // The elements are counted one by one, because the table's entry count covers all labels
    // together. The time taken therefore grows with the number of elements.
    for (; step == 0; step = elements.step(key, value)) {
      if (key.mv_size != 8 || labelIdOf(loadBig<std::uint64_t>(key.mv_data)) != labelId) break;
      ++count;
    }
    // A break at another label's row leaves `step` at 0, and the table's end gives MDB_NOTFOUND;
    // both just finish this label's count.
    if (step != 0 && step != MDB_NOTFOUND) return fail(Error::LmdbCursorFailed);
    // The name's bytes are still readable here, as the `names` cursor has not moved and nothing in
    // this loop writes.
    if (count > 0) counts.push_back(LabelCount{std::pmr::string(lmdbBytes(nameValue), memory), count});
  }
  if (rc != 0 && rc != MDB_NOTFOUND) return fail(Error::LmdbCursorFailed);
  return counts;
}

// --- Edges -----------------------------------------------------------------------------------

Result<EdgeId> LayoutBStore::addEdge(Transaction& txn, VertexId out, VertexId in, std::string_view label,
                                     std::span<const PropertyEntry> properties) {
  // The label, the property keys and both ends are checked before anything is added, so an edge
  // refused for one of these leaves no new dictionary entry and uses up no counter. Later failures
  // are not undone here: what was already written stays in the transaction.
  if (auto checked = checkLabel(label); !checked) return fail(checked.error());
  // Hot path of an import: the keys go to the dictionary unchecked but for
  // the one name it cannot hold.
  for (const PropertyEntry& property : properties) {
    if (property.key.empty()) return fail(Error::EmptyPropertyKey);
  }
  for (VertexId end : {out, in}) {
    auto exists = endpointExists(txn, end);
    if (!exists) return fail(exists.error());
    if (!*exists) return fail(Error::EndpointNotFound);
  }
  auto labelId = getOrAddDictionaryId(txn, LayoutBTable::edgeLabels, label);
  if (!labelId) return fail(labelId.error());
  // One counter serves the edges of all labels. If an edge of label 3 gets counter 10, a following
  // edge of label 5 gets 11, so a label's own counters rise but have gaps.
  auto counter = nextCounter(txn, "e_counter");
  if (!counter) return fail(counter.error());
  // These limits keep the two halves of the id apart: a counter wider than its 48 bits would run
  // into the label id. decodeAdjacencyRow refuses a zero label id or counter, so such a row must
  // not be written.
  if (*labelId == 0) return fail(Error::LabelIdZero);
  if (*labelId > kMaxLayoutBNameId) return fail(Error::LabelIdOverflow);
  if (*counter == 0) return fail(Error::CounterZero);
  if (*counter > kMaxLayoutBCounter) return fail(Error::CounterOverflow);
  EdgeId id = makeElementId(*labelId, *counter);

  // The row holds the out vertex and then the in vertex, both big-endian. getEdge, dropEdgeB and
  // the edge scan read them back at offsets 0 and 8.
  char ends[16];
  storeBig(ends, out);
  storeBig(ends + 8, in);
  if (auto put = capturedPut(txn, LayoutBTable::edges, IdKey(id).view(), {ends, 16}); !put) return fail(put.error());
  // A numeric weight goes into both adjacency rows as they are written (the
  // last numeric one, as setting each in turn would leave), marked as the
  // property's own when the last weight given is that number.
  std::optional<AdjacencyWeightValue> weight;
  // Weights of 2, then 5, then a text leave 5 in the adjacency rows, marked as not being the
  // property itself, which is now the text. If a number follows the text, that number replaces the
  // 5 and the mark is set again.
  for (const PropertyEntry& property : properties) {
    if (property.key != kEdgeWeightKey) continue;
    if (property.value->isNumber()) {
      weight.emplace(numericWeight(*property.value).asReal(), true);
    } else if (weight) {
      weight->isProperty = false;
    }
  }
  // A view into `weight`, which must not change from here on. It is empty when no numeric weight
  // was given.
  const std::string_view linkValue = weight ? weight->view() : std::string_view{};
  // The three branches differ in when the two adjacency rows reach the table; the edge row above
  // is put in each case. The transaction is compared with the held one because other transactions
  // write their rows at once.
  if (txn.handle() == heldTxn_ && adjacencyDeferred_) {
    // Built with every other edge's rows once the load is done.
  } else if (txn.handle() == heldTxn_) {
    // Written in key order before the commit (holdBulkWrites).
    try {
      heldRows_.add(out, kAdjacencyOut, *labelId, in, *counter, linkValue);
      heldRows_.add(in, kAdjacencyIn, *labelId, out, *counter, linkValue);
    } catch (const std::bad_alloc&) {
      return fail(Error::OutOfMemory);
    }
  } else {
    // Both rows carry the same label id and counter, so a walk from either end arrives at the same
    // edge id. An edge from 1 to 2 with label 3 and counter 10 gives the keys (1, out, 3, 2, 10)
    // and (2, in, 3, 1, 10).
    AdjacencyKey outSide(out, kAdjacencyOut, *labelId, in, *counter);
    AdjacencyKey inSide(in, kAdjacencyIn, *labelId, out, *counter);
    if (auto put = capturedPut(txn, LayoutBTable::links, outSide.view(), linkValue); !put) return fail(put.error());
    if (auto put = capturedPut(txn, LayoutBTable::links, inSide.view(), linkValue); !put) return fail(put.error());
  }
  // The weight rows are written as they are: the adjacency rows above
  // already say what the last one leaves.
  for (const PropertyEntry& property : properties) {
    if (property.key == kEdgeWeightKey) {
      // An integer weight is converted here as well, so a weight of 3 is 3.0 in the property row
      // just as in the adjacency rows. A weight that is not a number is stored as given.
      auto set = writeProperty(txn, id, property.key,
                               property.value->isNumber() ? numericWeight(*property.value) : *property.value,
                               ElementKind::edge);
      if (!set) return fail(set.error());
      continue;
    }
    if (auto set = setEdgeProperty(txn, id, property.key, *property.value); !set) return fail(set.error());
  }
  return id;
}

Result<void> LayoutBStore::addEdgeWithId(Transaction&, EdgeId, VertexId, VertexId, std::string_view,
                                         std::span<const PropertyEntry>) {
  // An edge id is put together from the label's dictionary id and the store's own counter, so a
  // caller's id has no place in this layout. Nothing is read or written.
  return fail(Error::UserSuppliedIdsUnsupported);
}

Result<std::optional<EdgeRecord>> LayoutBStore::getEdge(Transaction& txn, EdgeId edge) {
  auto row = read(txn, LayoutBTable::edges, IdKey(edge).view());
  if (!row) return fail(row.error());
  if (!*row) return std::nullopt;
  if ((*row)->size() != 16) return fail(Error::MalformedEdgeRecord);
  VertexId out = loadBig<std::uint64_t>((*row)->data());
  VertexId in = loadBig<std::uint64_t>((*row)->data() + 8);
  // The weight's copy lies in the adjacency rows and not in the edge row, so the two ends are
  // needed first to build the out row's key.
  auto link = read(txn, LayoutBTable::links,
                   AdjacencyKey(out, kAdjacencyOut, labelIdOf(edge), in, counterOf(edge)).view());
  if (!link) return fail(link.error());
  // The edge row exists at this point, so a missing adjacency row means the tables disagree. That
  // is reported as an error and not as an absent edge.
  if (!*link) return fail(Error::MalformedEdgeRecord);
  EdgeRecord record;
  record.id = edge;
  // A shorter value means no numeric weight was stored, and the record keeps its default.
  if ((*link)->size() >= kAdjacencyWeightBytes) {
    record.weight = std::bit_cast<double>(loadLittle<std::uint64_t>((*link)->data()));
  }
  return record;
}

Result<void> LayoutBStore::dropEdgeB(Transaction& txn, EdgeId edge) {
  IdKey edgeKey(edge);
  auto row = read(txn, LayoutBTable::edges, edgeKey.view());
  if (!row) return fail(row.error());
  // Dropping an edge that is not there succeeds. dropVertex relies on this for self-loops.
  if (!*row) return {};
  if ((*row)->size() < 16) return fail(Error::CorruptEdgeData);
  // The ends are needed to build the keys of both adjacency rows and are found only in the edge
  // row. They are copied out before the first delete, because LMDB keeps a row's memory valid only
  // until the next write in the transaction.
  VertexId out = loadBig<std::uint64_t>((*row)->data());
  VertexId in = loadBig<std::uint64_t>((*row)->data() + 8);
  std::uint16_t labelId = labelIdOf(edge);
  std::uint64_t counter = counterOf(edge);
  if (auto gone = capturedDelete(txn, LayoutBTable::links, AdjacencyKey(out, kAdjacencyOut, labelId, in, counter).view());
      !gone)
    return fail(gone.error());
  if (auto gone = capturedDelete(txn, LayoutBTable::links, AdjacencyKey(in, kAdjacencyIn, labelId, out, counter).view());
      !gone)
    return fail(gone.error());
  if (auto dropped = dropProperties(txn, edge, ElementKind::edge); !dropped) return dropped;
  // The edge row goes last, as it is the one place from which the other rows can be found.
  if (auto gone = capturedDelete(txn, LayoutBTable::edges, edgeKey.view()); !gone) return fail(gone.error());
  return {};
}

Result<void> LayoutBStore::dropEdge(Transaction& txn, EdgeId edge) { return dropEdgeB(txn, edge); }

// Collects the edge ids of one adjacency range before anything is deleted.
static Result<void> collectEdges(LayoutBStore& store, Transaction& txn, VertexId vertex, Direction direction,
                                 std::string_view label, std::vector<EdgeId>& edges) {
  // The ids are gathered first because dropEdgeB deletes rows from the very range this cursor
  // walks. The list is appended to, so dropVertex can collect both directions into one. After an
  // error it may be partly filled, and the callers return without using it.
  auto cursor = store.adjacentEdges(txn, vertex, direction, label);
  if (!cursor) return fail(cursor.error());
  AdjacentEdge adjacent;
  while (true) {
    auto more = (*cursor)->next(adjacent);
    if (!more) return fail(more.error());
    if (!*more) return {};
    edges.push_back(adjacent.edge);
  }
}

// Drops the out-edges alone; edges of that label which arrive at the vertex remain. An empty label
// matches every label, as in makeAdjacency.
Result<void> LayoutBStore::dropEdgesWithLabel(Transaction& txn, VertexId vertex, std::string_view label) {
  std::vector<EdgeId> edges;
  if (auto collected = collectEdges(*this, txn, vertex, Direction::out, label, edges); !collected) return collected;
  for (EdgeId edge : edges) {
    if (auto dropped = dropEdgeB(txn, edge); !dropped) return dropped;
  }
  return {};
}

Result<void> LayoutBStore::dropVertex(Transaction& txn, VertexId vertex) {
  IdKey vertexKey(vertex);
  auto row = read(txn, LayoutBTable::vertices, vertexKey.view());
  if (!row) return fail(row.error());
  // Dropping an absent vertex succeeds and changes nothing.
  if (!*row) return {};
  std::vector<EdgeId> edges;
  // Both directions are collected before the first edge is dropped. Each drop also removes the row
  // under the vertex at the other end, so no neighbour keeps an adjacency row that points to this
  // vertex.
  if (auto collected = collectEdges(*this, txn, vertex, Direction::out, {}, edges); !collected) return collected;
  if (auto collected = collectEdges(*this, txn, vertex, Direction::in, {}, edges); !collected) return collected;
  // A self-loop is listed twice; its second drop finds no edge and does nothing.
  for (EdgeId edge : edges) {
    if (auto dropped = dropEdgeB(txn, edge); !dropped) return dropped;
  }
  if (auto dropped = dropProperties(txn, vertex, ElementKind::vertex); !dropped) return dropped;
  // The vertex row is removed once its edges and properties are gone, so any earlier failure
  // returns with the vertex still present.
  if (auto gone = capturedDelete(txn, LayoutBTable::vertices, vertexKey.view()); !gone) return fail(gone.error());
  return {};
}

Result<void> LayoutBStore::relabelVertex(Transaction&, VertexId, std::string_view) {
  // The label id is part of the vertex id, and that id stands in edge rows, in adjacency keys and
  // in the vertex's own key. Another label would mean another id in all of them.
  return fail(Error::LabelsAreFinal);
}

}  // namespace ostrel
