#pragma once
// Layout A, the key layout of databases written by older engines: one LMDB
// environment per database directory, a main database and five named
// databases. The engine creates new databases in layout B and opens
// existing layout-A directories with openLayoutA, behind the same
// interfaces, so nothing above storage knows which layout it reads.
// Every stored byte is kept exactly as the older engines wrote it.
//
// Main (unnamed) database, integers big-endian unless said:
//   "vb" + vertex id                       u32 label id (the vertex exists)
//   "v" + vertex id + property name        stored form (layout_a_codec.h)
//   "e" + out + label + 0x00 + in + edge   edge record, 25 bytes (or 16)
//   "re" + in + label + 0x00 + out + edge  edge id
//   "ep" + edge id + property name         stored form
//   "_meta:next_vertex_id", "_meta:next_edge_id"   last id handed out, u64
//   "_meta:access_policy"                  "mcp_write_exclusive" or absent
//   "_meta:wal_applied"                    u64 little-endian
//   "_sys:manifest"                        14 bytes, host order (layout_a_format.h)
//   "_meta:storage_format"                 never: it marks layout B
// "vertex_labels" and "edge_labels", one per element kind:
//   "l" + lower-cased name -> u32 id; "li" + id -> the name as first given;
//   "_meta:next_label_id" u32; "_meta:vertex_count"/"_meta:edge_count" u64;
//   "_meta:lc:" + id -> u64 count; the format markers "_meta:label_format",
//   "_meta:label_counts", "_meta:edge_key_format";
//   label index entry: id + element id (12 bytes, first byte 0x00) -> the
//   vertex's label id, or for an edge out, in and the weight (24 bytes).
// "indexed_properties": type byte (0 vertex, 1 edge) + 0xFF 0xFF + key -> 0x01;
//   0xFF + "index_format" -> the index format version (2).
// "property_index": 'I' + key length u16 + key + index form + element id -> 0x01.
// "_sys_users": user name -> user record (never logged).
//
// Label names compare without regard to ASCII case in the dictionaries,
// but adjacency keys keep each edge's own label bytes. Label ids run
// 1..0xFFFFFF; id 0 is the built-in vertex label "vertex".
//
// Every write after the open goes through capturedPutA/capturedDeleteA/
// capturedCursorDeleteA, which record the change (table index 0..4, the
// order of LayoutATable) when the transaction is the captured one.
//
// Thread safety: as GraphStore. The index registry has its own lock, never
// held across an LMDB call; the set of keys warned about has its own mutex.

#include <lmdb.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "engine/base/rw_lock.h"
#include "engine/storage/graph_store.h"
#include "engine/storage/storage_backend.h"

namespace ostrel {

// The databases of the environment; the first five numbers are the table
// indexes of write-ahead-log entries.
enum class LayoutATable : std::uint8_t {
  main = 0,
  vertexLabels = 1,
  edgeLabels = 2,
  indexedProperties = 3,
  propertyIndex = 4,
  users = 5,
};
inline constexpr std::size_t kLayoutATableCount = 6;
inline constexpr std::uint8_t kLastLoggedTableA = 4;

// The manifest record "_sys:manifest": what wrote the environment.
struct LayoutAManifest {
  std::uint32_t schemaVersion = 0;
  std::uint32_t pageSize = 0;
  std::uint16_t lmdbMajor = 0;
  std::uint16_t lmdbMinor = 0;
  std::uint16_t lmdbPatch = 0;
};

// The names of indexed property keys (whatever the element type), as
// loaded at open and added by registrations. Lock-guarded.
class IndexRegistry {
 public:
  bool contains(std::string_view key) const;
  void add(std::string_view key);
  void clear();
  std::size_t size() const;

 private:
  mutable RwLock lock_;
  std::set<std::string, std::less<>> names_;
};

// OSTRELDB_MAX_SCAN_ROWS, read once per process: how many vertices an
// un-indexed key lookup may examine (0: no limit; default 2,000,000).
std::uint64_t unindexedScanCap();
// Tests read the variable again.
void reloadUnindexedScanCapForTesting();

class LayoutAStore final : public GraphStore, public StorageBackend {
 public:
  // Opens the layout-A environment in `path` (creating the directory and a
  // new environment when there is no "data.mdb"; a page size applies only
  // then). Runs the format checks, the manifest check and the index format
  // upgrade in one write transaction. MapSizeTooSmall when data.mdb is
  // larger than mapSize; StorageFormatUnsupported for a layout-B main
  // database.
  static Result<std::unique_ptr<LayoutAStore>> open(const std::string& path, std::uint64_t mapSize, bool noLock,
                                                    std::optional<std::uint32_t> pageSize);

  ~LayoutAStore() override;
  LayoutAStore(const LayoutAStore&) = delete;
  LayoutAStore& operator=(const LayoutAStore&) = delete;

  // --- GraphStore ---
  StoreCapabilities capabilities() const noexcept override;
  StorageFormat storageFormat() const noexcept override { return StorageFormat::layoutA; }
  Result<AdjacencyCursor> adjacentEdges(Transaction& txn, VertexId vertex, Direction direction,
                                        std::string_view label) override;
  Result<std::optional<std::pmr::string>> findVertexLabel(Transaction& txn, VertexId vertex,
                                                          std::pmr::memory_resource* memory) override;
  // Layout A's ids are engine-chosen or caller-given.
  Result<VertexId> addVertex(Transaction& txn, std::string_view label) override;
  // VertexIdInUse for an id that already has a vertex, TopBitReserved for
  // ids at or above 2^63 (they could never be dropped).
  Result<void> addVertexWithId(Transaction& txn, std::string_view label, VertexId id) override;
  Result<std::uint64_t> nextVertexId(Transaction& txn) override;
  Result<void> advanceNextVertexId(Transaction& txn, std::uint64_t atLeast) override;
  // Edge indexes are registered without filling; vertex indexes are filled
  // from the existing vertices.
  Result<void> registerIndex(Transaction& txn, std::string_view elementType, std::string_view label,
                             std::string_view key) override;
  // Layout A keeps indexes per element type only: the label is not used.
  Result<bool> isIndexRegistered(Transaction& txn, std::string_view elementType, std::string_view label,
                                 std::string_view key) override;
  Result<std::optional<VertexId>> findVertexByKey(Transaction& txn, std::string_view key,
                                                  const PropertyValue& value) override;
  Result<VertexIterator> findVerticesByIndex(Transaction& txn, std::string_view key, std::uint8_t predicateKind,
                                             const PropertyValue& value, const PropertyValue* upperValue,
                                             PagingState* paging) override;
  // NotFound for a vertex that does not exist.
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
  Result<bool> vertexPropertyEquals(Transaction& txn, VertexId vertex, std::string_view key,
                                    std::string_view text) override;
  Result<KeyIterator> vertexPropertyIterator(Transaction& txn, VertexId vertex) override;
  Result<KeyIterator> edgePropertyIterator(Transaction& txn, EdgeId edge) override;
  Result<VertexLabel> getVertexLabel(Transaction& txn, VertexId vertex, std::pmr::memory_resource* memory) override;
  Result<bool> vertexExists(Transaction& txn, VertexId vertex) override;
  Result<EdgeId> addEdge(Transaction& txn, VertexId out, VertexId in, std::string_view label,
                         std::span<const PropertyEntry> properties) override;
  Result<void> addEdgeWithId(Transaction& txn, EdgeId id, VertexId out, VertexId in, std::string_view label,
                             std::span<const PropertyEntry> properties) override;
  Result<EdgeIterator> outEdgeCursor(Transaction& txn, VertexId vertex, std::string_view label,
                                     PagingState* paging) override;
  Result<EdgeIterator> inEdgeCursor(Transaction& txn, VertexId vertex, std::string_view label,
                                    PagingState* paging) override;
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
  // LmdbEnvNotOpen after closeEnv.
  Result<void> setMapSize(std::uint64_t bytes) override;
  void closeEnv() noexcept override;
  std::string_view path() const noexcept override { return path_; }
  Result<void> copyEnv(std::string_view destination) override;
  // Reopens the environment from the same directory (after its files were
  // replaced); the format checks and the index upgrade run again.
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
  bool mcpWriteExclusive() const noexcept override { return policyReadOnly_; }
  Result<std::optional<std::uint32_t>> authenticateUser(std::string_view name, std::string_view password,
                                                        std::string* verified = nullptr) override;
  Result<std::optional<std::string>> readUserRecord(std::string_view name) override;
  Result<void> addUser(std::string_view name, std::string_view password, std::uint32_t capabilities) override;
  Result<bool> deleteUser(std::string_view name) override;
  Result<std::pmr::vector<std::pmr::string>> listUsers(std::pmr::memory_resource* memory) override;
  Result<std::pmr::vector<std::pmr::string>> listLabels(std::pmr::memory_resource* memory) override;
  Result<std::pmr::vector<std::pmr::string>> listVertexLabels(std::pmr::memory_resource* memory) override;
  Result<std::pmr::vector<IndexDef>> listIndexes(std::pmr::memory_resource* memory) override;
  LayoutAStore* asLayoutA() noexcept override { return this; }

  // --- Layout A's own operations (log replay, administration, tests) ---
  MDB_env* env() const noexcept { return env_; }
  MDB_dbi dbi(LayoutATable table) const noexcept { return tables_[static_cast<std::size_t>(table)]; }
  std::uint64_t mapSize() const noexcept { return mapSize_; }
  const LayoutAManifest& manifest() const noexcept { return manifest_; }
  const IndexRegistry& indexRegistry() const noexcept { return indexRegistry_; }

  // mdb_put, recorded when txn is the captured one (never for "_sys_users").
  // LMDB's return code (0 on success; a failure is logged and recorded
  // nowhere) or OutOfMemory from the capture.
  Result<int> capturedPutA(MDB_txn* txn, LayoutATable table, std::string_view key, std::string_view value);
  // mdb_del: 0 deleted (and recorded), MDB_NOTFOUND absent, another code a
  // logged failure.
  Result<int> capturedDeleteA(MDB_txn* txn, LayoutATable table, std::string_view key);
  // Deletes the entry under the cursor, recorded as capturedDeleteA does.
  Result<int> capturedCursorDeleteA(MDB_txn* txn, LayoutATable table, MDB_cursor* cursor);
  // Tests make every later put into `table` whose key begins with
  // `keyPrefix` fail as a full map would (MDB_MAP_FULL), to show how each
  // writer handles a refused put.
  void refusePutsForTesting(LayoutATable table, std::string keyPrefix) {
    refusedTable_ = table;
    refusedPrefix_ = std::move(keyPrefix);
  }

  // The entries recorded for the captured transaction so far.
  std::string_view captureBuffer() const noexcept { return captureBuffer_; }
  std::uint32_t capturedCount() const noexcept { return capturedCount_; }

  // The value under `key`; none only for MDB_NOTFOUND, LmdbGetFailed for
  // every other failure.
  Result<std::optional<std::string_view>> get(MDB_txn* txn, LayoutATable table, std::string_view key) const;

  // Label dictionaries (table: vertexLabels or edgeLabels). Names compare
  // without regard to ASCII case; the first spelling is kept.
  Result<std::uint32_t> getOrRegisterLabelId(MDB_txn* txn, LayoutATable labels, std::string_view name);
  Result<std::optional<std::uint32_t>> lookupLabelId(MDB_txn* txn, LayoutATable labels, std::string_view name);
  // Id 0 is "vertex". LabelNotFound for an id without a name.
  Result<std::pmr::string> labelNameById(MDB_txn* txn, LayoutATable labels, std::uint32_t id,
                                         std::pmr::memory_resource* memory);

  // The edge's 'e' key, found through the edge label index, else by a
  // scan of the 'e' keys; none when no key carries the id.
  Result<std::optional<std::string>> findEdgeKeyById(MDB_txn* txn, EdgeId edge);
  // The edge's record (a view valid until the transaction writes or ends).
  Result<std::optional<std::string_view>> getEdgeRecord(MDB_txn* txn, EdgeId edge);

  // Whether "indexed_properties" registers the key for the element type.
  Result<bool> isIndexRegisteredA(MDB_txn* txn, ElementKind kind, std::string_view key);
  // Registers a vertex index and fills it from the vertices; the number of
  // rows written.
  Result<std::uint64_t> registerAndBackfillA(MDB_txn* txn, std::string_view key);
  // The vertex's value of the key (built with `memory`), or none.
  Result<std::optional<PropertyValue>> readVertexProperty(MDB_txn* txn, VertexId vertex, std::string_view key,
                                                          std::pmr::memory_resource* memory);
  // Adds or removes the index row of (element, key, value).
  Result<void> updateIndex(MDB_txn* txn, std::uint64_t element, std::string_view key, const PropertyValue& value,
                           bool add);

 private:
  LayoutAStore() = default;

  // Begins a transaction, retrying once after a reader check when the
  // reader table is full of stale slots. EnvClosed without an environment.
  Result<MDB_txn*> beginTxnA(unsigned flags);
  // The open-time work of open() and reloadEnv() inside one write
  // transaction: databases, format checks, index registry, policy, upgrade.
  Result<void> setUpEnvironment(MDB_env* env, bool checkManifest);
  void record(std::uint8_t op, LayoutATable table, std::string_view key, const std::string_view* value);

  // Labels, counters and edge deletion.
  Result<void> adjustCounter(MDB_txn* txn, LayoutATable labels, std::string_view counterKey, bool decrement);
  Result<void> adjustLabelCount(MDB_txn* txn, LayoutATable labels, std::uint32_t labelId, bool decrement);
  Result<int> addLabelIndexEntry(MDB_txn* txn, LayoutATable labels, std::uint32_t labelId, std::uint64_t element,
                                 std::string_view entry);
  Result<void> deleteLabelIndexEntry(MDB_txn* txn, LayoutATable labels, std::uint32_t labelId,
                                     std::uint64_t element);
  Result<std::uint64_t> storedCount(MDB_txn* txn, LayoutATable labels, std::string_view counterKey);
  Result<std::optional<std::uint32_t>> edgeLabelIdOf(MDB_txn* txn, EdgeId edge, std::string& entry);
  Result<std::optional<std::string_view>> edgeRecordByLabelIndex(MDB_txn* txn, EdgeId edge);
  Result<std::optional<std::string>> scanForEdgeKey(MDB_txn* txn, EdgeId edge, bool boundedLength);
  Result<void> deleteEdge(MDB_txn* txn, EdgeId edge, VertexId out, VertexId in, std::string_view label);

  // Edges and properties.
  Result<void> createEdge(MDB_txn* txn, EdgeId id, VertexId out, VertexId in, std::string_view label,
                          std::span<const PropertyEntry> properties);
  Result<void> checkEndpoints(MDB_txn* txn, VertexId out, VertexId in);
  Result<std::uint64_t> takeNextId(MDB_txn* txn, std::string_view counterKey);
  Result<void> advanceIdCounter(MDB_txn* txn, std::string_view counterKey, std::uint64_t value);
  Result<void> setEdgeWeight(MDB_txn* txn, EdgeId edge, double weight);
  Result<void> markEdgeHasProperties(MDB_txn* txn, EdgeId edge);

  // Vertices.
  Result<void> createVertex(MDB_txn* txn, std::string_view label, VertexId id);
  Result<std::optional<VertexId>> scanForVertexByKey(MDB_txn* txn, std::string_view key,
                                                     const PropertyValue& value);
  void warnUnindexedOnce(std::string_view key);

  // Index registry and format.
  // Whether a value with an index form of that many bytes gets a row.
  bool indexRowFits(std::string_view key, std::size_t encodingBytes) const noexcept;
  Result<void> registerIndexA(MDB_txn* txn, std::uint8_t elementType, std::string_view key);
  Result<void> loadIndexRegistry(MDB_txn* txn);
  Result<void> upgradeIndexFormat(MDB_txn* txn);

  // Iterators.
  Result<EdgeIterator> edgeScan(Transaction& txn, std::string prefix, bool reverse, PagingState* paging);
  Result<VertexIterator> neighbourScan(Transaction& txn, VertexId vertex, std::string_view label, bool reverse);

  std::string path_;
  std::uint64_t mapSize_ = 0;
  bool noLock_ = false;
  MDB_env* env_ = nullptr;
  std::array<MDB_dbi, kLayoutATableCount> tables_{};
  std::size_t maxKeyBytes_ = 511;  // LMDB's key limit, read from the environment
  IndexRegistry indexRegistry_;
  LayoutAManifest manifest_;
  bool policyReadOnly_ = false;

  WalSink* wal_ = nullptr;
  MDB_txn* capturedTxn_ = nullptr;
  std::string captureBuffer_;
  std::uint32_t capturedCount_ = 0;

  std::optional<LayoutATable> refusedTable_;
  std::string refusedPrefix_;

  std::mutex warnedMutex_;
  std::set<std::string, std::less<>> warnedKeys_;
};

// The registry's store opener for layout A.
Result<std::unique_ptr<StorageBackend>> openLayoutA(const std::string& path, std::uint64_t mapSize, bool noLock,
                                                    std::optional<std::uint32_t> pageSize);

}  // namespace ostrel
