#pragma once
// The graph view of one database: vertices, edges, properties, iterators,
// counts, transactions, the environment and the write-ahead-log hooks.
// Everything above storage (query execution, the traversal interpreter,
// documents, administration) reaches the graph only through this interface,
// whatever the on-disk layout; where layouts differ, callers ask
// capabilities() or receive a named error.
//
// Contract every layout keeps:
// - Transactions belong to the caller: every data operation takes one and
//   never begins, commits or aborts it. Writes need a write transaction and
//   change data only inside it; a failed write leaves its partial changes
//   for the caller's abort.
// - An absent key is never an error: it is none, false, an empty iterator,
//   a skipped item or the end, as each operation says.
// - Labels and property keys given to a write pass checkName (NameTooLong,
//   InvalidUtf8Name). What a layout does with an empty name is its own:
//   layout B, whose name dictionaries cannot hold one, refuses it before
//   anything is written (checkLabel, checkPropertyKey: EmptyLabel,
//   EmptyPropertyKey) and finds nothing when one is looked up; layout A
//   stores it.
// - Values a read returns are built with the caller's memory resource and
//   outlive the transaction; whatever an iterator yields does not.
//
// Thread safety: no operation takes a lock; the database's service orders
// them (read runs shared, write transactions exclusive). One thread at a
// time per transaction and per iterator.

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/storage/element_iterator.h"
#include "engine/storage/paging_state.h"
#include "engine/storage/property_value.h"
#include "engine/storage/transaction.h"
#include "engine/storage/wal_sink.h"

namespace ostrel {

// The on-disk layout of a database, as the registry compares it.
enum class StorageFormat : std::uint8_t { layoutA = 1, layoutB = 2 };

// Six flags; only trustedAdjacency has a reader. When it is false, callers
// that walk adjacency by ids alone check each reached vertex with
// vertexExists and skip the missing ones.
struct StoreCapabilities {
  bool flag0 = false;
  bool trustedAdjacency = false;  // every vertex named by an adjacency entry exists
  bool flag2 = false;
  bool flag3 = false;
  bool flag4 = false;
  bool flag5 = false;
  friend bool operator==(const StoreCapabilities&, const StoreCapabilities&) = default;
};

enum class ElementKind : std::uint8_t { vertex = 0, edge = 1 };
enum class Direction : std::uint8_t { out = 0, in = 1 };

// One edge looked up by id.
struct EdgeRecord {
  EdgeId id = 0;
  double weight = 0;
  std::uint64_t timestamp = 0;
  bool hasProperties = false;
};

struct VertexLabel {
  VertexId id = 0;
  std::pmr::string label;
};

struct LabelCount {
  std::pmr::string label;
  std::uint64_t count = 0;
};

// One record of the write-ahead log as replay hands it to the store: the
// transaction id, the entries (format in wal_sink.h) and their count.
struct WalRecordView {
  std::uint64_t transactionId = 0;
  std::string_view entries;
  std::uint32_t entryCount = 0;
};

// Reads one property key on many vertices (or, from edgePropertyReader,
// many edges) inside one transaction, looking the key up once. Destroy it
// before the transaction ends.
class PropertyReader {
 public:
  virtual ~PropertyReader() = default;
  // The element's value of the key (built with `memory`), none, or an error.
  // Hot path: called once per row of a projection.
  virtual Result<std::optional<PropertyValue>> read(VertexId vertex, std::pmr::memory_resource* memory) = 0;
};

// Reads the labels of many vertices inside one transaction, each label's
// name looked up once. Destroy it before the transaction ends.
class VertexLabelReader {
 public:
  virtual ~VertexLabelReader() = default;
  // The vertex's label, valid until the next read; none when the vertex
  // does not exist. With `exists` the caller knows the vertex exists (an
  // adjacency target of a store with trustedAdjacency), and a layout whose
  // ids carry the label may answer without reading the vertex.
  virtual Result<std::optional<std::string_view>> read(VertexId vertex, bool exists) = 0;
};

// Walks one property key over every element that holds it, in ascending
// id order: the order of the element scans of a layout that offers it.
// Destroy it before the transaction ends.
class PropertyColumn {
 public:
  virtual ~PropertyColumn() = default;
  // The next element holding the key and its value (built with `memory`);
  // false past the last.
  virtual Result<bool> next(std::uint64_t& element, PropertyValue& value, std::pmr::memory_resource* memory) = 0;
  // The next rows, as next() would hand them out, for as long as their
  // values are whole or real numbers: the elements, and the numbers as
  // doubles (a whole number converted as static_cast<double>). Stops at
  // `elements.size()` rows, past the last row, or before a row of another
  // kind, which next() hands out; how many it filled (0: call next()). A
  // column that does not batch its numbers always answers 0.
  virtual Result<std::size_t> nextNumbers(std::span<std::uint64_t> elements, std::span<double> numbers) {
    (void)elements;
    (void)numbers;
    return std::size_t{0};
  }
};

// The element ids from `from` up to, not including, `to`: one part of a
// walk split across threads (every id when left as it is).
struct IdRange {
  std::uint64_t from = 0;
  std::uint64_t to = UINT64_MAX;
  bool contains(std::uint64_t id) const noexcept { return id >= from && id < to; }
};

// One count a DegreeWalk keeps per vertex: its edges in one direction, of
// one edge label (every label when none), whose other end has one vertex
// label (any when none).
struct DegreeCounter {
  Direction direction = Direction::out;
  std::optional<std::string_view> edgeLabel;
  std::optional<std::string_view> otherLabel;
};

// Walks the vertices that have edges in ascending id order, counting each
// vertex's edges by the counters it was opened with, in one pass over the
// adjacency. Destroy it before the transaction ends.
class DegreeWalk {
 public:
  virtual ~DegreeWalk() = default;
  // The next vertex with at least one edge of any kind, and in `counts`
  // (one slot per counter) its count for each counter; false past the last.
  virtual Result<bool> next(VertexId& vertex, std::span<std::uint64_t> counts) = 0;
};

// One row of an adjacency scan: an edge as seen from `vertex`, leaving it
// (out) or entering it.
struct AdjacencyScanRow {
  VertexId vertex = 0;
  bool out = true;
  AdjacentEdge edge;
};

// Whether a failed findVerticesByIndex leaves the caller to scan: no index
// on the key (or none for the predicate), or a key too long for the index
// catalogue to name, which no index can have been registered for.
inline bool indexCannotAnswer(Error error) noexcept {
  return error == Error::PropertyNotIndexed || error == Error::NoSpaceLeft;
}

class GraphStore {
 public:
  virtual ~GraphStore() = default;

  // --- Layout and identity ------------------------------------------------
  virtual StoreCapabilities capabilities() const noexcept = 0;
  virtual StorageFormat storageFormat() const noexcept = 0;

  // The edges that leave (out) or enter (in) the vertex, of one label or of
  // every label when `label` is empty. A label never assigned gives an
  // empty cursor.
  virtual Result<AdjacencyCursor> adjacentEdges(Transaction& txn, VertexId vertex, Direction direction,
                                                std::string_view label) = 0;
  // The vertex's label; none when the vertex does not exist.
  virtual Result<std::optional<std::pmr::string>> findVertexLabel(Transaction& txn, VertexId vertex,
                                                                  std::pmr::memory_resource* memory) = 0;
  // The vertex named by (label, counter). Layouts without document ids
  // answer OperationUnsupported.
  virtual Result<VertexId> resolveDocumentId(Transaction& txn, std::string_view label, std::uint64_t counter);

  // --- Vertex creation ----------------------------------------------------
  // A new vertex; the store chooses the id.
  virtual Result<VertexId> addVertex(Transaction& txn, std::string_view label) = 0;
  // Creates a vertex under a caller's id where the layout allows it
  // (UserSuppliedIdsUnsupported otherwise).
  virtual Result<void> addVertexWithId(Transaction& txn, std::string_view label, VertexId id) = 0;
  virtual Result<std::uint64_t> nextVertexId(Transaction& txn) = 0;
  virtual Result<void> advanceNextVertexId(Transaction& txn, std::uint64_t atLeast) = 0;

  // --- Property indexes ---------------------------------------------------
  // elementType is "vertex" or "edge"; an empty label registers for every
  // label of the kind.
  virtual Result<void> registerIndex(Transaction& txn, std::string_view elementType, std::string_view label,
                                     std::string_view key) = 0;
  // True when an index is registered for the key on that label or, failing
  // that, on the whole kind.
  virtual Result<bool> isIndexRegistered(Transaction& txn, std::string_view elementType, std::string_view label,
                                         std::string_view key) = 0;
  // The first vertex whose property `key` equals `value`.
  virtual Result<std::optional<VertexId>> findVertexByKey(Transaction& txn, std::string_view key,
                                                          const PropertyValue& value) = 0;
  // The vertices whose indexed value of `key` satisfies the predicate
  // (a PredicateKind code; only its low five bits count). The values are
  // borrowed until the iterator is destroyed. PropertyNotIndexed when no
  // index is registered for the key, and for a predicate the index cannot
  // answer (it serves eq, gt, gte, lt, lte, inside, between and
  // startingWith): the caller then scans, and the answer stays right.
  virtual Result<VertexIterator> findVerticesByIndex(Transaction& txn, std::string_view key,
                                                     std::uint8_t predicateKind, const PropertyValue& value,
                                                     const PropertyValue* upperValue, PagingState* paging) = 0;

  // --- Vertices and properties --------------------------------------------
  // Removes the vertex, every edge that leaves or enters it, and all their
  // properties and index rows.
  virtual Result<void> dropVertex(Transaction& txn, VertexId vertex) = 0;
  virtual Result<void> relabelVertex(Transaction& txn, VertexId vertex, std::string_view label) = 0;
  // Creates or replaces the property and keeps registered indexes current.
  virtual Result<void> setProperty(Transaction& txn, VertexId vertex, std::string_view key,
                                   const PropertyValue& value) = 0;
  // As setProperty for an edge; the key "weight" with a number also sets the
  // edge's weight.
  virtual Result<void> setEdgeProperty(Transaction& txn, EdgeId edge, std::string_view key,
                                       const PropertyValue& value) = 0;
  // Removes the property of the vertex or edge with its index rows; an
  // absent property is no error. On an edge, "weight" also zeroes the
  // weight the edge carries, so no reader still sees it.
  virtual Result<void> removeProperty(Transaction& txn, ElementKind kind, std::uint64_t element,
                                      std::string_view key) = 0;
  // None when the vertex lacks the property.
  virtual Result<std::optional<PropertyValue>> getVertexProperty(Transaction& txn, VertexId vertex,
                                                                 std::string_view key,
                                                                 std::pmr::memory_resource* memory) = 0;
  // A reader of one key over many vertices. The default reads through
  // getVertexProperty; layouts that can save the key look-up override it.
  // The reader keeps a reference to `txn` and to the key text.
  virtual Result<std::unique_ptr<PropertyReader>> propertyReader(Transaction& txn, std::string_view key);
  // True only when the property exists, holds a string, and the string
  // equals `text` byte for byte.
  virtual Result<bool> vertexPropertyEquals(Transaction& txn, VertexId vertex, std::string_view key,
                                            std::string_view text) = 0;
  virtual Result<KeyIterator> vertexPropertyIterator(Transaction& txn, VertexId vertex) = 0;
  virtual Result<KeyIterator> edgePropertyIterator(Transaction& txn, EdgeId edge) = 0;
  // NotFound when the vertex does not exist.
  virtual Result<VertexLabel> getVertexLabel(Transaction& txn, VertexId vertex,
                                             std::pmr::memory_resource* memory) = 0;
  // A reader of many vertices' labels; by default one getVertexLabel each.
  virtual Result<std::unique_ptr<VertexLabelReader>> vertexLabelReader(Transaction& txn);
  virtual Result<bool> vertexExists(Transaction& txn, VertexId vertex) = 0;

  // --- Edges --------------------------------------------------------------
  // EndpointNotFound when either vertex does not exist; the properties are
  // set as by setEdgeProperty, in order.
  virtual Result<EdgeId> addEdge(Transaction& txn, VertexId out, VertexId in, std::string_view label,
                                 std::span<const PropertyEntry> properties) = 0;
  virtual Result<void> addEdgeWithId(Transaction& txn, EdgeId id, VertexId out, VertexId in,
                                     std::string_view label, std::span<const PropertyEntry> properties) = 0;
  // The edges that leave / enter the vertex (of one label, or all when the
  // label is empty). With a label, each view's label is the caller's text.
  virtual Result<EdgeIterator> outEdgeCursor(Transaction& txn, VertexId vertex, std::string_view label,
                                             PagingState* paging) = 0;
  virtual Result<EdgeIterator> inEdgeCursor(Transaction& txn, VertexId vertex, std::string_view label,
                                            PagingState* paging) = 0;
  // The edges of one label (not empty) that leave (out) or enter (in) the
  // vertex and whose other end is `other`: the items of that label's edge
  // cursor with that other end, in its order. The default walks the cursor
  // and keeps them; a layout whose adjacency keys hold the other end after
  // the label seeks them, reading nothing of the vertex's other edges.
  virtual Result<EdgeIterator> edgesBetween(Transaction& txn, VertexId vertex, Direction direction,
                                            std::string_view label, VertexId other);
  // For each edge that leaves / enters the vertex, the vertex at its other
  // end; one item per edge, repeats kept.
  virtual Result<VertexIterator> outEdges(Transaction& txn, VertexId vertex, std::string_view label) = 0;
  virtual Result<VertexIterator> inEdges(Transaction& txn, VertexId vertex, std::string_view label) = 0;
  virtual Result<std::optional<PropertyValue>> getEdgeProperty(Transaction& txn, EdgeId edge, std::string_view key,
                                                               std::pmr::memory_resource* memory) = 0;
  // A reader of one key over many edges, answering as getEdgeProperty. The
  // default reads through getEdgeProperty; layouts that can save the key
  // look-up override it. The reader keeps a reference to `txn` and to the
  // key text.
  virtual Result<std::unique_ptr<PropertyReader>> edgePropertyReader(Transaction& txn, std::string_view key);
  // None when no edge has the id.
  virtual Result<std::optional<EdgeRecord>> getEdge(Transaction& txn, EdgeId edge) = 0;
  // The edge's properties, values built with `memory`; each item lives
  // until the next call.
  virtual Result<PropertyEntryIterator> edgePropertyEntries(Transaction& txn, EdgeId edge,
                                                            std::pmr::memory_resource* memory) = 0;

  // --- Scans and counts ---------------------------------------------------
  virtual Result<VertexIterator> allVertices(Transaction& txn, PagingState* paging) = 0;
  virtual Result<EdgeIterator> allEdges(Transaction& txn, PagingState* paging) = 0;
  // A label never assigned gives an empty iterator.
  virtual Result<VertexIterator> verticesWithLabel(Transaction& txn, std::string_view label,
                                                   PagingState* paging) = 0;
  // Each view's label is the caller's text.
  virtual Result<EdgeIterator> edgesWithLabel(Transaction& txn, std::string_view label, PagingState* paging) = 0;
  // The same scans backwards: exactly the reverse of allVertices /
  // verticesWithLabel (allEdges / edgesWithLabel without paging), starting
  // after the element `below` in that reverse order (0: from the last
  // element), so a scan can stop and resume from the last id it handed out.
  // OperationUnsupported where a layout cannot walk backwards.
  virtual Result<VertexIterator> verticesDescending(Transaction& txn, std::optional<std::string_view> label,
                                                    VertexId below);
  virtual Result<EdgeIterator> edgesDescending(Transaction& txn, std::optional<std::string_view> label,
                                               EdgeId below);
  // The same scans forwards, resumable: exactly allVertices /
  // verticesWithLabel (allEdges / edgesWithLabel without paging), starting
  // after the element `after` (0: from the first element), so a scan can
  // stop and resume from the last id it handed out. OperationUnsupported
  // where a layout cannot resume a scan.
  virtual Result<VertexIterator> verticesAscending(Transaction& txn, std::optional<std::string_view> label,
                                                   VertexId after);
  virtual Result<EdgeIterator> edgesAscending(Transaction& txn, std::optional<std::string_view> label,
                                              EdgeId after);
  // One key's values over the vertices (or edges) that hold it, in the
  // order of allVertices / verticesWithLabel (allEdges / edgesWithLabel),
  // or with `descending` in exactly the reverse order; with a label, only
  // the elements of that label; only the elements whose ids lie in
  // `range`. OperationUnsupported where a layout cannot walk a key in that
  // order.
  virtual Result<std::unique_ptr<PropertyColumn>> propertyColumn(Transaction& txn, ElementKind kind,
                                                                 std::string_view key,
                                                                 std::optional<std::string_view> label,
                                                                 bool descending = false, IdRange range = {});
  // A walk over every vertex's edges counting them by `counters` (which
  // must outlive the walk), of the vertices whose ids lie in `range`.
  // OperationUnsupported where a layout cannot.
  virtual Result<std::unique_ptr<DegreeWalk>> degreeWalk(Transaction& txn, std::span<const DegreeCounter> counters,
                                                         IdRange range = {});
  // Every vertex's edges in one pass over the adjacency, of one label (of
  // every label when `label` is empty): vertices in ascending id order,
  // each vertex's out-edges (when `out`) before its in-edges (when `in`),
  // each direction's in the order adjacentEdges gives them. A label never
  // assigned gives an empty scan. Destroy it before the transaction ends.
  // OperationUnsupported where a layout cannot.
  virtual Result<std::unique_ptr<ElementIterator<AdjacencyScanRow>>> adjacencyScan(Transaction& txn, bool out, bool in,
                                                                                std::string_view label);
  // Where to cut the ids of the elements of the kind (of one label when
  // given) into `parts` ranges holding about as many elements each, for
  // walks split across threads: the ascending cut points (at most parts -
  // 1; part i runs from cut i - 1, or 0, up to cut i, or the end), and
  // how many ids the elements span, an upper bound of their count as long
  // as no element was removed. OperationUnsupported where a layout's ids do
  // not follow its scan order.
  struct IdSplit {
    std::vector<std::uint64_t> cuts;
    std::uint64_t span = 0;
  };
  virtual Result<IdSplit> splitIds(Transaction& txn, ElementKind kind, std::optional<std::string_view> label,
                                   std::size_t parts);
  virtual Result<std::uint64_t> vertexCount(Transaction& txn) = 0;
  // One item per label with at least one element of the kind.
  virtual Result<std::pmr::vector<LabelCount>> labelCounts(Transaction& txn, ElementKind kind,
                                                           std::pmr::memory_resource* memory) = 0;
  virtual Result<std::uint64_t> edgeCount(Transaction& txn) = 0;
  // Removes the edge with its properties and index rows.
  virtual Result<void> dropEdge(Transaction& txn, EdgeId edge) = 0;
  // Removes the vertex's out-edges of the label (every out-edge when the
  // label is empty).
  virtual Result<void> dropEdgesWithLabel(Transaction& txn, VertexId vertex, std::string_view label) = 0;

  // --- Transactions -------------------------------------------------------
  // With a write-ahead log attached, the write transaction is captured.
  virtual Result<Transaction> beginWriteTxn() = 0;
  virtual Result<Transaction> beginReadTxn() = 0;
  // Ends the transaction whatever the result.
  virtual Result<void> commitTxn(Transaction& txn) = 0;
  virtual void abortTxn(Transaction& txn) noexcept = 0;
  // A bulk load's promise for this write transaction: it adds many
  // elements and reads little of the adjacency. The store may then hold
  // back the adjacency rows that addEdge writes and write them in key order
  // before the transaction commits (or when the adjacency is read in it),
  // instead of one by one all over the table; keep its id counters in
  // memory until the commit; append keys that order after a table's end;
  // and remember what it looked up (index registrations, vertices that
  // exist). What the transaction reads and what its commit leaves are
  // unchanged. The default does nothing.
  virtual void holdBulkWrites(Transaction& txn) noexcept;
  // A bulk load's hint that an edge of `vertex` follows soon: what the
  // store looks the vertex up in may be fetched into the cache now. Reads
  // and changes nothing. The default does nothing.
  virtual void prefetchEndpoint(VertexId vertex) const noexcept;

  // A bulk load into a store without edges, under the caller's exclusive
  // hold of the database for the whole load: edges added in held
  // transactions (holdBulkWrites) write no adjacency rows until
  // completeDeferredAdjacency builds them all at once, in key order. Until
  // then the adjacency is incomplete, and held transactions must not read
  // it. The store is marked (in a commit of its own) so that a load cut off
  // by a crash is completed when the database is opened again. False, and
  // nothing deferred, when the store has edges or does not defer (the
  // default).
  virtual Result<bool> deferAdjacency();
  // Builds the deferred adjacency rows and removes the mark, in write
  // transactions of its own; no open write transaction may exist. Nothing
  // when nothing is deferred (the default). On failure the mark stays, and
  // the store refuses every transaction (AdjacencyDeferred) until the
  // database is opened again, which builds the rows.
  virtual Result<void> completeDeferredAdjacency();
  // Whether the store is marked as holding deferred adjacency rows not yet
  // built (false by default).
  virtual Result<bool> deferredAdjacencyPending();

  // --- Environment --------------------------------------------------------
  virtual Result<void> setMapSize(std::uint64_t bytes) = 0;
  // Closes the environment; every later operation that needs it (beginning
  // a transaction, copies, map size, listings) fails with EnvClosed.
  // Open transactions must have ended.
  virtual void closeEnv() noexcept = 0;
  // The database directory.
  virtual std::string_view path() const noexcept = 0;
  // A compacting copy of the environment into the directory `destination`.
  virtual Result<void> copyEnv(std::string_view destination) = 0;
  virtual Result<void> reloadEnv() = 0;

  // --- Write-ahead log ----------------------------------------------------
  // Attaches (or with nullptr detaches) the log; write transactions begun
  // afterwards are captured. The store does not own the sink.
  virtual void attachWal(WalSink* wal) noexcept = 0;
  // The id of the last log record the database contains (0 when none).
  virtual Result<std::uint64_t> walApplied() = 0;
  // Applies one log record in a transaction of its own.
  virtual Result<void> applyWalRecord(const WalRecordView& record) = 0;
  // Replay of an older-format log marks each replayed transaction inside the
  // replaying write transaction, so a recovery that is interrupted and run
  // again does not replay it twice. Layouts without older logs answer
  // OperationUnsupported.
  virtual Result<bool> olderWalRecordReplayed(Transaction& txn, std::uint64_t transactionId);
  virtual Result<void> markOlderWalRecordReplayed(Transaction& txn, std::uint64_t transactionId);

  // The id of the store's last committed write transaction: it grows with
  // every commit that changed something, so a reader that kept what it
  // read beside it knows whether anything was written since.
  // OperationUnsupported where the store cannot tell.
  virtual Result<std::uint64_t> lastWriteId();

 protected:
  // For layouts: wrap a begun LMDB transaction, and take it back to end it.
  Transaction wrapTransaction(MDB_txn* handle, bool readOnly) noexcept { return Transaction(*this, handle, readOnly); }
  static MDB_txn* releaseTransaction(Transaction& txn) noexcept {
    txn.closeSpares();
    txn.store_ = nullptr;
    return std::exchange(txn.handle_, nullptr);
  }
};

}  // namespace ostrel
