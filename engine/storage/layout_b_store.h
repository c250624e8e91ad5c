#pragma once
// Layout B ("layout_b_v3"), the layout of every database the engine
// creates: one LMDB environment per database directory with thirteen named
// databases. A vertex's label is part of its id (layout_b_keys.h), so the
// vertices of a label are one key range and a label never changes.
//
//   #  database      key                                  value
//   1  b_ids         "v_counter" / "e_counter"            u64 BE, last number given out
//   2  b_vl_dict     vertex label dictionary              (below)
//   3  b_el_dict     edge label dictionary
//   4  b_vp_dict     vertex property key dictionary
//   5  b_ep_dict     edge property key dictionary
//   6  b_v_tbl       vertex id                            empty
//   7  b_e_tbl       edge id                              out id BE, in id BE
//   8  b_link_tbl    adjacency key                        empty or LE weight (+ marker)
//   9  b_vp_tbl      vertex id, key id                    stored form (layout_b_codec.h)
//  10  b_ep_tbl      edge id, key id                      stored form
//  11  b_v_idx       vertex index row                     empty
//  12  b_e_idx       edge index row                       empty
//  13  b_catalog     "meta:storage_format", "meta:storage_version",
//                    "_meta:wal_applied" (u64 LE), "user:"+name,
//                    "idx:"+type+":"+label+":"+key        per key
// The number is the table index a write-ahead-log entry carries.
//
// Dictionaries hold name -> id (u16 BE), {0x00, id BE} -> name and
// "next_id" -> last id given out. Ids run 1..32767 in order and are never
// taken back; neither are counter values.
//
// Every write after the open goes through capturedPut/capturedDelete, which
// record the change when the transaction is the captured one (a write
// transaction begun while a WalSink is attached). Keys of "b_catalog" that
// begin with "user:", "meta:" or "_meta:" hold the database's local state
// and are never recorded.
//
// Thread safety: as GraphStore. The capture state belongs to the one write
// transaction in progress (LMDB allows one writer) and takes no lock.

#include <lmdb.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/base/id_hash_map.h"
#include "engine/storage/adjacency_build.h"
#include "engine/storage/graph_store.h"
#include "engine/storage/held_adjacency_rows.h"
#include "engine/storage/held_vertex_set.h"
#include "engine/storage/layout_b_keys.h"
#include "engine/storage/lmdb_support.h"
#include "engine/storage/storage_backend.h"

namespace ostrel {

// The catalog key that marks a store whose adjacency rows were deferred
// (GraphStore::deferAdjacency) and are not all built yet. Local state:
// never in the write-ahead log.
inline constexpr std::string_view kAdjacencyDeferredKey = "_meta:adjacency_deferred";

enum class LayoutBTable : std::uint8_t {
  ids = 1,
  vertexLabels = 2,
  edgeLabels = 3,
  vertexKeys = 4,
  edgeKeys = 5,
  vertices = 6,
  edges = 7,
  links = 8,
  vertexProperties = 9,
  edgeProperties = 10,
  vertexIndex = 11,
  edgeIndex = 12,
  catalog = 13,
};
inline constexpr std::size_t kLayoutBTableCount = 13;

// The LMDB name of a table ("b_ids" .. "b_catalog").
std::string_view layoutBTableName(LayoutBTable table) noexcept;

// True for catalog keys that never reach the write-ahead log: those that
// begin with "user:" or "meta:", or with "_meta:".
bool isReservedKey(std::string_view key) noexcept;

inline constexpr std::uint64_t kDefaultLayoutBMapSize = 1ull << 30;

class LayoutBStore final : public GraphStore, public StorageBackend {
 public:
  // Opens (creating when needed) the database in directory `path`: an
  // absolute path is made as one directory whose parent must exist, a
  // relative one with its missing parents. mapSize 0 means 1 GiB. noLock
  // opens without LMDB's lock file. Writes the format keys on every open.
  static Result<std::unique_ptr<LayoutBStore>> open(const std::string& path, std::uint64_t mapSize, bool noLock);

  ~LayoutBStore() override;
  LayoutBStore(const LayoutBStore&) = delete;
  LayoutBStore& operator=(const LayoutBStore&) = delete;

  // --- GraphStore ---
  StoreCapabilities capabilities() const noexcept override;
  StorageFormat storageFormat() const noexcept override { return StorageFormat::layoutB; }
  Result<AdjacencyCursor> adjacentEdges(Transaction& txn, VertexId vertex, Direction direction,
                                        std::string_view label) override;
  Result<std::optional<std::pmr::string>> findVertexLabel(Transaction& txn, VertexId vertex,
                                                          std::pmr::memory_resource* memory) override;
  Result<VertexId> resolveDocumentId(Transaction& txn, std::string_view label, std::uint64_t counter) override;
  Result<VertexId> addVertex(Transaction& txn, std::string_view label) override;
  Result<void> addVertexWithId(Transaction& txn, std::string_view label, VertexId id) override;
  Result<std::uint64_t> nextVertexId(Transaction& txn) override;
  Result<void> advanceNextVertexId(Transaction& txn, std::uint64_t atLeast) override;
  Result<void> registerIndex(Transaction& txn, std::string_view elementType, std::string_view label,
                             std::string_view key) override;
  Result<bool> isIndexRegistered(Transaction& txn, std::string_view elementType, std::string_view label,
                                 std::string_view key) override;
  Result<std::optional<VertexId>> findVertexByKey(Transaction& txn, std::string_view key,
                                                  const PropertyValue& value) override;
  Result<VertexIterator> findVerticesByIndex(Transaction& txn, std::string_view key, std::uint8_t predicateKind,
                                             const PropertyValue& value, const PropertyValue* upperValue,
                                             PagingState* paging) override;
  Result<void> dropVertex(Transaction& txn, VertexId vertex) override;
  Result<void> relabelVertex(Transaction& txn, VertexId vertex, std::string_view label) override;
  Result<void> setProperty(Transaction& txn, VertexId vertex, std::string_view key,
                           const PropertyValue& value) override;
  Result<void> setEdgeProperty(Transaction& txn, EdgeId edge, std::string_view key,
                               const PropertyValue& value) override;
  Result<void> removeProperty(Transaction& txn, ElementKind kind, std::uint64_t element,
                              std::string_view key) override;
  Result<std::optional<PropertyValue>> getVertexProperty(Transaction& txn, VertexId vertex, std::string_view key,
                                                         std::pmr::memory_resource* memory) override;
  Result<std::unique_ptr<PropertyReader>> propertyReader(Transaction& txn, std::string_view key) override;
  Result<std::unique_ptr<PropertyReader>> edgePropertyReader(Transaction& txn, std::string_view key) override;
  Result<bool> vertexPropertyEquals(Transaction& txn, VertexId vertex, std::string_view key,
                                    std::string_view text) override;
  Result<KeyIterator> vertexPropertyIterator(Transaction& txn, VertexId vertex) override;
  Result<KeyIterator> edgePropertyIterator(Transaction& txn, EdgeId edge) override;
  Result<VertexLabel> getVertexLabel(Transaction& txn, VertexId vertex, std::pmr::memory_resource* memory) override;
  // Label names by the label id each vertex id carries, each read once.
  Result<std::unique_ptr<VertexLabelReader>> vertexLabelReader(Transaction& txn) override;
  Result<bool> vertexExists(Transaction& txn, VertexId vertex) override;
  Result<EdgeId> addEdge(Transaction& txn, VertexId out, VertexId in, std::string_view label,
                         std::span<const PropertyEntry> properties) override;
  Result<void> addEdgeWithId(Transaction& txn, EdgeId id, VertexId out, VertexId in, std::string_view label,
                             std::span<const PropertyEntry> properties) override;
  Result<EdgeIterator> outEdgeCursor(Transaction& txn, VertexId vertex, std::string_view label,
                                     PagingState* paging) override;
  Result<EdgeIterator> inEdgeCursor(Transaction& txn, VertexId vertex, std::string_view label,
                                    PagingState* paging) override;
  Result<EdgeIterator> edgesBetween(Transaction& txn, VertexId vertex, Direction direction, std::string_view label,
                                    VertexId other) override;
  Result<VertexIterator> outEdges(Transaction& txn, VertexId vertex, std::string_view label) override;
  Result<VertexIterator> inEdges(Transaction& txn, VertexId vertex, std::string_view label) override;
  Result<std::optional<PropertyValue>> getEdgeProperty(Transaction& txn, EdgeId edge, std::string_view key,
                                                       std::pmr::memory_resource* memory) override;
  Result<std::optional<EdgeRecord>> getEdge(Transaction& txn, EdgeId edge) override;
  Result<PropertyEntryIterator> edgePropertyEntries(Transaction& txn, EdgeId edge,
                                                    std::pmr::memory_resource* memory) override;
  Result<VertexIterator> allVertices(Transaction& txn, PagingState* paging) override;
  Result<EdgeIterator> allEdges(Transaction& txn, PagingState* paging) override;
  Result<VertexIterator> verticesWithLabel(Transaction& txn, std::string_view label, PagingState* paging) override;
  Result<EdgeIterator> edgesWithLabel(Transaction& txn, std::string_view label, PagingState* paging) override;
  Result<VertexIterator> verticesDescending(Transaction& txn, std::optional<std::string_view> label,
                                            VertexId below) override;
  Result<EdgeIterator> edgesDescending(Transaction& txn, std::optional<std::string_view> label, EdgeId below) override;
  Result<VertexIterator> verticesAscending(Transaction& txn, std::optional<std::string_view> label,
                                           VertexId after) override;
  Result<EdgeIterator> edgesAscending(Transaction& txn, std::optional<std::string_view> label, EdgeId after) override;
  Result<std::unique_ptr<PropertyColumn>> propertyColumn(Transaction& txn, ElementKind kind, std::string_view key,
                                                         std::optional<std::string_view> label,
                                                         bool descending = false, IdRange range = {}) override;
  Result<std::unique_ptr<DegreeWalk>> degreeWalk(Transaction& txn, std::span<const DegreeCounter> counters,
                                                 IdRange range = {}) override;
  Result<std::unique_ptr<ElementIterator<AdjacencyScanRow>>> adjacencyScan(Transaction& txn, bool out, bool in,
                                                                        std::string_view label) override;
  Result<IdSplit> splitIds(Transaction& txn, ElementKind kind, std::optional<std::string_view> label,
                           std::size_t parts) override;
  Result<std::uint64_t> vertexCount(Transaction& txn) override;
  Result<std::pmr::vector<LabelCount>> labelCounts(Transaction& txn, ElementKind kind,
                                                   std::pmr::memory_resource* memory) override;
  Result<std::uint64_t> edgeCount(Transaction& txn) override;
  Result<void> dropEdge(Transaction& txn, EdgeId edge) override;
  Result<void> dropEdgesWithLabel(Transaction& txn, VertexId vertex, std::string_view label) override;
  Result<Transaction> beginWriteTxn() override;
  Result<Transaction> beginReadTxn() override;
  Result<void> commitTxn(Transaction& txn) override;
  void abortTxn(Transaction& txn) noexcept override;
  void holdBulkWrites(Transaction& txn) noexcept override;
  void prefetchEndpoint(VertexId vertex) const noexcept override { heldVertices_.prefetch(vertex); }
  Result<bool> deferAdjacency() override;
  Result<void> completeDeferredAdjacency() override;
  Result<bool> deferredAdjacencyPending() override;
  Result<void> setMapSize(std::uint64_t bytes) override;
  void closeEnv() noexcept override;
  std::string_view path() const noexcept override { return path_; }
  Result<void> copyEnv(std::string_view destination) override;
  Result<void> reloadEnv() override;
  void attachWal(WalSink* wal) noexcept override { wal_ = wal; }
  Result<std::uint64_t> walApplied() override;
  Result<std::uint64_t> lastWriteId() override;
  Result<void> applyWalRecord(const WalRecordView& record) override;
  Result<bool> olderWalRecordReplayed(Transaction& txn, std::uint64_t transactionId) override;
  Result<void> markOlderWalRecordReplayed(Transaction& txn, std::uint64_t transactionId) override;

  // --- StorageBackend ---
  GraphStore& graph() noexcept override { return *this; }
  void readerCheck() noexcept override;
  bool hasUsers() noexcept override;
  bool mcpWriteExclusive() const noexcept override { return false; }
  Result<std::optional<std::uint32_t>> authenticateUser(std::string_view name, std::string_view password,
                                                        std::string* verified = nullptr) override;
  Result<std::optional<std::string>> readUserRecord(std::string_view name) override;
  Result<void> addUser(std::string_view name, std::string_view password, std::uint32_t capabilities) override;
  Result<bool> deleteUser(std::string_view name) override;
  Result<std::pmr::vector<std::pmr::string>> listUsers(std::pmr::memory_resource* memory) override;
  Result<std::pmr::vector<std::pmr::string>> listLabels(std::pmr::memory_resource* memory) override;
  Result<std::pmr::vector<std::pmr::string>> listVertexLabels(std::pmr::memory_resource* memory) override;
  Result<std::pmr::vector<IndexDef>> listIndexes(std::pmr::memory_resource* memory) override;

  // --- Layout B's own operations (log replay, index build, tests) ---
  MDB_env* env() const noexcept { return env_; }
  MDB_dbi dbi(LayoutBTable table) const noexcept { return tables_[static_cast<std::size_t>(table) - 1]; }
  std::uint64_t mapSize() const noexcept { return mapSize_; }

  // mdb_put (replacing any value), recorded when txn is the captured one.
  // LmdbPutFailed (nothing recorded), OutOfMemory.
  Result<void> capturedPut(Transaction& txn, LayoutBTable table, std::string_view key, std::string_view value);
  // mdb_del; false (nothing recorded) when the key was absent. LmdbDelFailed.
  Result<bool> capturedDelete(Transaction& txn, LayoutBTable table, std::string_view key);
  // Writes the adjacency rows held back for `txn` (holdBulkWrites), in
  // key order; nothing when none are held. Every reader of the adjacency
  // table calls it first.
  Result<void> writeHeldAdjacencyRows(Transaction& txn);
  // The entries recorded for the captured transaction so far.
  std::string_view captureBuffer() const noexcept { return captureBuffer_; }
  std::uint32_t capturedCount() const noexcept { return capturedCount_; }

  // The name's id in a dictionary, adding it when new. LabelLimitReached at
  // the 32768th name; LmdbGetFailed for the empty name (LMDB refuses empty keys).
  Result<std::uint16_t> getOrAddDictionaryId(Transaction& txn, LayoutBTable dictionary, std::string_view name);
  // The name's id, or none when the name was never assigned.
  Result<std::optional<std::uint16_t>> findDictionaryId(Transaction& txn, LayoutBTable dictionary,
                                                        std::string_view name);
  // The name behind an id, copied into `out`; false when the id is unknown.
  Result<bool> dictionaryName(Transaction& txn, LayoutBTable dictionary, std::uint16_t id, std::string& out);
  // The next number of "v_counter" or "e_counter" (the first is 1).
  Result<std::uint64_t> nextCounter(Transaction& txn, std::string_view counterName);

  // When set, index builds log their progress (scope "lmdb_b"); off at open.
  bool indexBuildProgress = false;
  // Index rows an index build keeps in memory before it spills a sorted run
  // to disk (layout_b_index_build.h); tests lower it to exercise the merge.
  std::size_t indexRunLimit = 500'000;
  // Rows the adjacency build sorts in memory before it spills a run (tests
  // lower it).
  std::size_t adjacencySortRows = kAdjacencySortRows;

 private:
  LayoutBStore() = default;

  // The id-ordered scans behind verticesAscending/Descending and
  // edgesAscending/Descending: descending from below `bound`, ascending
  // from above it (0: from the first or last row).
  Result<VertexIterator> verticesInIdOrder(Transaction& txn, std::optional<std::string_view> label, bool descending,
                                           std::uint64_t bound);
  Result<EdgeIterator> edgesInIdOrder(Transaction& txn, std::optional<std::string_view> label, bool descending,
                                      std::uint64_t bound);

  // Reads `key`; none when absent. LmdbGetFailed otherwise.
  Result<std::optional<std::string_view>> read(Transaction& txn, LayoutBTable table, std::string_view key);
  Result<void> writeProperty(Transaction& txn, std::uint64_t element, std::string_view key,
                             const PropertyValue& value, ElementKind kind);
  // Whether a property key is indexed (for any label), remembered for a
  // bulk load's transaction.
  Result<bool> isKeyIndexed(Transaction& txn, ElementKind kind, std::uint16_t keyId, std::string_view key);
  Result<void> dropEdgeB(Transaction& txn, EdgeId edge);
  // What a write of the edge's "weight" property does to the copy in both
  // its adjacency rows: `weight` marked as the property's own, the marker
  // dropped (the number kept), or the copy emptied.
  enum class AdjacencyWeightChange { marked, unmarked, cleared };
  Result<void> writeAdjacencyWeight(Transaction& txn, EdgeId edge, AdjacencyWeightChange change, double weight);
  Result<void> dropProperties(Transaction& txn, std::uint64_t element, ElementKind kind);
  Result<EdgeIterator> edgeCursor(Transaction& txn, VertexId vertex, Direction direction, std::string_view label);
  Result<VertexIterator> neighbours(Transaction& txn, VertexId vertex, Direction direction, std::string_view label);
  Result<KeyIterator> propertyNames(Transaction& txn, std::uint64_t element, ElementKind kind);
  Result<std::uint64_t> entryCount(Transaction& txn, LayoutBTable table);
  Result<void> record(std::uint8_t op, LayoutBTable table, std::string_view key, const std::string_view* value);

  std::string path_;
  std::uint64_t mapSize_ = 0;
  MDB_env* env_ = nullptr;
  WalSink* wal_ = nullptr;
  MDB_txn* capturedTxn_ = nullptr;
  std::string captureBuffer_;
  std::uint32_t capturedCount_ = 0;
  bool captureFailed_ = false;  // entries handed to the log were lost
  MDB_txn* heldTxn_ = nullptr;
  // The adjacency rows held back for heldTxn_.
  HeldAdjacencyRows heldRows_;
  // Set by deferAdjacency until the deferred rows are built.
  bool adjacencyDeferred_ = false;
  // Set when the build failed: transactions are refused (AdjacencyDeferred).
  bool adjacencyBuildFailed_ = false;
  // The rest of what a bulk load's transaction (heldTxn_) keeps: the last
  // "v_counter" and "e_counter" values it gave out (0 before the first),
  // stored once at its commit; per property key id whether an index names
  // the key (0 not looked up yet, 1 no, 2 yes), vertex keys then edge keys,
  // forgotten when the catalog changes; and for the tables whose keys a
  // load makes in ascending order, a key no smaller than the table's last
  // (none looked up yet: size 0 and not known), so a key above it is
  // appended without a search.
  std::array<std::uint64_t, 2> heldCounters_{};
  std::array<std::vector<std::uint8_t>, 2> indexedKeys_;
  struct TableEnd {
    std::array<char, kAdjacencyKeyBytes> key;
    std::uint8_t size = 0;
    bool known = false;
    LmdbCursor cursor;  // the table's writes in heldTxn_, once known
  };
  std::array<TableEnd, kLayoutBTableCount> tableEnds_{};
  // The vertices a bulk load's transactions know to exist (created or read
  // in them), so its edges look their ends up once. Kept from one bulk
  // transaction to the next only when no other write transaction committed
  // in between (the next one's LMDB id follows the last one's).
  HeldVertexSet heldVertices_;
  std::uint64_t heldCommittedId_ = 0;
  void forgetHeldWrites() noexcept;
  // Whether the vertex exists; a bulk load remembers the answer.
  Result<bool> endpointExists(Transaction& txn, VertexId vertex);
  // The held counters, stored (and logged) before the commit.
  Result<void> writeHeldCounters(Transaction& txn);
  // mdb_put for heldTxn_: an append when `key` orders after the table's end.
  int heldPut(MDB_txn* txn, LayoutBTable table, MDB_val& key, MDB_val& value);
  // The writer's names already looked up in the four dictionaries: only
  // getOrAddDictionaryId (write transactions, one at a time) reads and
  // fills it; emptied when a write transaction aborts (its new ids vanish)
  // and when the environment closes or a log record is applied.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>()(name); }
  };
  std::array<std::unordered_map<std::string, std::uint16_t, NameHash, std::equal_to<>>, 4> dictionaryCache_;
  // Each dictionary's name found last (an entry of dictionaryCache_, whose
  // entries stay put): a bulk load asks for the same label and keys line
  // after line, and a comparison costs less than a hash.
  std::array<const std::pair<const std::string, std::uint16_t>*, 4> lastDictionaryName_{};
  void forgetDictionaryCache() noexcept;
  MDB_dbi main_ = 0;
  std::array<MDB_dbi, kLayoutBTableCount> tables_{};
};

// Every "idx:" catalog key as {element type, property key}, in key order;
// an index registered with a label is listed once per catalog key naming it.
Result<std::pmr::vector<IndexDef>> scanIndexDefinitions(std::pmr::memory_resource* memory, MDB_txn* txn,
                                                        MDB_dbi catalog);

// The registry's store opener for layout B (the page size is not used).
Result<std::unique_ptr<StorageBackend>> openLayoutB(const std::string& path, std::uint64_t mapSize, bool noLock,
                                                    std::optional<std::uint32_t> pageSize);

}  // namespace ostrel
