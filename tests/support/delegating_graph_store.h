/*
 * Forwards graph store calls one to one to a wrapped store, so that a subclass changes just what
 * it overrides. Arguments, results and errors pass through unchanged, and the class keeps no state
 * besides the reference to the wrapped store. Given to GremlinRunner::runOn, the wrapper becomes
 * the store the interpreter is configured with, so overrides see the calls made through that
 * pointer. Calls that the wrapped store makes on itself do not come back here.
 */
#pragma once
// A GraphStore that hands every operation to another store. Tests derive
// from it and override the operations they want to watch or bend (count the
// calls of one operation, stop a scan part-way).

#include "engine/storage/graph_store.h"

namespace ostrel::test {

class DelegatingGraphStore : public GraphStore {
 public:
  // Keeps a reference and takes no ownership: the wrapped store has to outlive this object, and
  // destroying the wrapper does not close it.
  explicit DelegatingGraphStore(GraphStore& inner) : inner_(inner) {}

  // Reports what the wrapped store can do, even if a subclass bends one of the operations.
  // Overrides of the noexcept methods must be noexcept too, and an exception that escapes one ends
  // the process.
  StoreCapabilities capabilities() const noexcept override { return inner_.capabilities(); }
  StorageFormat storageFormat() const noexcept override { return inner_.storageFormat(); }
  // Neighbours can be reached by several routes: this cursor, outEdgeCursor and inEdgeCursor, and
  // outEdges and inEdges. They are forwarded separately, so a test that watches traversal has to
  // override the one its query uses.
  Result<AdjacencyCursor> adjacentEdges(Transaction& txn, VertexId vertex, Direction direction,
                                        std::string_view label) override {
    return inner_.adjacentEdges(txn, vertex, direction, label);
  }
  // The memory resource is handed on as given, so a CountingResource passed by a test reaches the
  // wrapped store.
  Result<std::optional<std::pmr::string>> findVertexLabel(Transaction& txn, VertexId vertex,
                                                          std::pmr::memory_resource* memory) override {
    return inner_.findVertexLabel(txn, vertex, memory);
  }
  Result<VertexId> resolveDocumentId(Transaction& txn, std::string_view label, std::uint64_t counter) override {
    return inner_.resolveDocumentId(txn, label, counter);
  }
  // Adding with a chosen id is a separate operation; a subclass that counts new vertices has to
  // override both.
  Result<VertexId> addVertex(Transaction& txn, std::string_view label) override { return inner_.addVertex(txn, label); }
  Result<void> addVertexWithId(Transaction& txn, std::string_view label, VertexId id) override {
    return inner_.addVertexWithId(txn, label, id);
  }
  Result<std::uint64_t> nextVertexId(Transaction& txn) override { return inner_.nextVertexId(txn); }
  Result<void> advanceNextVertexId(Transaction& txn, std::uint64_t atLeast) override {
    return inner_.advanceNextVertexId(txn, atLeast);
  }
  Result<void> registerIndex(Transaction& txn, std::string_view elementType, std::string_view label,
                             std::string_view key) override {
    return inner_.registerIndex(txn, elementType, label, key);
  }
  Result<bool> isIndexRegistered(Transaction& txn, std::string_view elementType, std::string_view label,
                                 std::string_view key) override {
    return inner_.isIndexRegistered(txn, elementType, label, key);
  }
  Result<std::optional<VertexId>> findVertexByKey(Transaction& txn, std::string_view key,
                                                  const PropertyValue& value) override {
    return inner_.findVertexByKey(txn, key, value);
  }
  // The predicate number is not checked here, and the two pointers are passed on as they are, null
  // included.
  Result<VertexIterator> findVerticesByIndex(Transaction& txn, std::string_view key, std::uint8_t predicateKind,
                                             const PropertyValue& value, const PropertyValue* upperValue,
                                             PagingState* paging) override {
    return inner_.findVerticesByIndex(txn, key, predicateKind, value, upperValue, paging);
  }
  Result<void> dropVertex(Transaction& txn, VertexId vertex) override { return inner_.dropVertex(txn, vertex); }
  Result<void> relabelVertex(Transaction& txn, VertexId vertex, std::string_view label) override {
    return inner_.relabelVertex(txn, vertex, label);
  }
  // Vertex and edge properties have separate setters, while removeProperty serves both and tells
  // them apart by its ElementKind.
  Result<void> setProperty(Transaction& txn, VertexId vertex, std::string_view key,
                           const PropertyValue& value) override {
    return inner_.setProperty(txn, vertex, key, value);
  }
  Result<void> setEdgeProperty(Transaction& txn, EdgeId edge, std::string_view key,
                               const PropertyValue& value) override {
    return inner_.setEdgeProperty(txn, edge, key, value);
  }
  Result<void> removeProperty(Transaction& txn, ElementKind kind, std::uint64_t element,
                              std::string_view key) override {
    return inner_.removeProperty(txn, kind, element, key);
  }
  Result<std::optional<PropertyValue>> getVertexProperty(Transaction& txn, VertexId vertex, std::string_view key,
                                                         std::pmr::memory_resource* memory) override {
    return inner_.getVertexProperty(txn, vertex, key, memory);
  }
  // The reader comes straight from the wrapped store. Values read through it do not pass
  // getVertexProperty of this class, so a count kept there misses them.
  Result<std::unique_ptr<PropertyReader>> propertyReader(Transaction& txn, std::string_view key) override {
    return inner_.propertyReader(txn, key);
  }
  // Forwarded as a comparison of its own and not built on getVertexProperty, so overriding that
  // method does not change the answer here.
  Result<bool> vertexPropertyEquals(Transaction& txn, VertexId vertex, std::string_view key,
                                    std::string_view text) override {
    return inner_.vertexPropertyEquals(txn, vertex, key, text);
  }
  Result<KeyIterator> vertexPropertyIterator(Transaction& txn, VertexId vertex) override {
    return inner_.vertexPropertyIterator(txn, vertex);
  }
  Result<KeyIterator> edgePropertyIterator(Transaction& txn, EdgeId edge) override {
    return inner_.edgePropertyIterator(txn, edge);
  }
  Result<VertexLabel> getVertexLabel(Transaction& txn, VertexId vertex, std::pmr::memory_resource* memory) override {
    return inner_.getVertexLabel(txn, vertex, memory);
  }
  Result<bool> vertexExists(Transaction& txn, VertexId vertex) override { return inner_.vertexExists(txn, vertex); }
  // The properties travel with the edge in one call, so an override of setEdgeProperty does not
  // see them. The span is not copied here; its entries must stay alive during the call.
  Result<EdgeId> addEdge(Transaction& txn, VertexId out, VertexId in, std::string_view label,
                         std::span<const PropertyEntry> properties) override {
    return inner_.addEdge(txn, out, in, label, properties);
  }
  Result<void> addEdgeWithId(Transaction& txn, EdgeId id, VertexId out, VertexId in, std::string_view label,
                             std::span<const PropertyEntry> properties) override {
    return inner_.addEdgeWithId(txn, id, out, in, label, properties);
  }
  // The call is seen once, when the iterator is made. To stop a scan part-way, an override has to
  // act on the returned iterator, since its steps do not pass through this class.
  Result<EdgeIterator> outEdgeCursor(Transaction& txn, VertexId vertex, std::string_view label,
                                     PagingState* paging) override {
    return inner_.outEdgeCursor(txn, vertex, label, paging);
  }
  Result<EdgeIterator> inEdgeCursor(Transaction& txn, VertexId vertex, std::string_view label,
                                    PagingState* paging) override {
    return inner_.inEdgeCursor(txn, vertex, label, paging);
  }
  Result<VertexIterator> outEdges(Transaction& txn, VertexId vertex, std::string_view label) override {
    return inner_.outEdges(txn, vertex, label);
  }
  Result<VertexIterator> inEdges(Transaction& txn, VertexId vertex, std::string_view label) override {
    return inner_.inEdges(txn, vertex, label);
  }
  Result<std::optional<PropertyValue>> getEdgeProperty(Transaction& txn, EdgeId edge, std::string_view key,
                                                       std::pmr::memory_resource* memory) override {
    return inner_.getEdgeProperty(txn, edge, key, memory);
  }
  Result<std::optional<EdgeRecord>> getEdge(Transaction& txn, EdgeId edge) override {
    return inner_.getEdge(txn, edge);
  }
  Result<PropertyEntryIterator> edgePropertyEntries(Transaction& txn, EdgeId edge,
                                                    std::pmr::memory_resource* memory) override {
    return inner_.edgePropertyEntries(txn, edge, memory);
  }
  // The paging pointer is shared with the caller, not copied, so changes the wrapped store makes
  // to it are seen by the caller.
  Result<VertexIterator> allVertices(Transaction& txn, PagingState* paging) override {
    return inner_.allVertices(txn, paging);
  }
  Result<EdgeIterator> allEdges(Transaction& txn, PagingState* paging) override { return inner_.allEdges(txn, paging); }
  Result<VertexIterator> verticesWithLabel(Transaction& txn, std::string_view label, PagingState* paging) override {
    return inner_.verticesWithLabel(txn, label, paging);
  }
  Result<EdgeIterator> edgesWithLabel(Transaction& txn, std::string_view label, PagingState* paging) override {
    return inner_.edgesWithLabel(txn, label, paging);
  }
  // The count is asked of the wrapped store and not derived from the scans above: a subclass that
  // cuts allVertices short still reports the full number. The same holds for edgeCount and
  // labelCounts.
  Result<std::uint64_t> vertexCount(Transaction& txn) override { return inner_.vertexCount(txn); }
  Result<std::pmr::vector<LabelCount>> labelCounts(Transaction& txn, ElementKind kind,
                                                   std::pmr::memory_resource* memory) override {
    return inner_.labelCounts(txn, kind, memory);
  }
  Result<std::uint64_t> edgeCount(Transaction& txn) override { return inner_.edgeCount(txn); }
  Result<void> dropEdge(Transaction& txn, EdgeId edge) override { return inner_.dropEdge(txn, edge); }
  Result<void> dropEdgesWithLabel(Transaction& txn, VertexId vertex, std::string_view label) override {
    return inner_.dropEdgesWithLabel(txn, vertex, label);
  }
  // The transaction is the wrapped store's own, so it can be handed back to it in later calls. An
  // override that returns an error here makes GremlinRunner answer with that error before a step
  // is interpreted.
  Result<Transaction> beginWriteTxn() override { return inner_.beginWriteTxn(); }
  Result<Transaction> beginReadTxn() override { return inner_.beginReadTxn(); }
  // GremlinRunner ends its transactions through commit() and abort() on the Transaction and does
  // not call this method or abortTxn itself.
  Result<void> commitTxn(Transaction& txn) override { return inner_.commitTxn(txn); }
  void abortTxn(Transaction& txn) noexcept override { return inner_.abortTxn(txn); }
  Result<void> setMapSize(std::uint64_t bytes) override { return inner_.setMapSize(bytes); }
  // Acts on the shared store: closing through the wrapper closes it for other holders of the same
  // store too. The same goes for setMapSize and reloadEnv.
  void closeEnv() noexcept override { return inner_.closeEnv(); }
  std::string_view path() const noexcept override { return inner_.path(); }
  Result<void> copyEnv(std::string_view destination) override { return inner_.copyEnv(destination); }
  Result<void> reloadEnv() override { return inner_.reloadEnv(); }
  void attachWal(WalSink* wal) noexcept override { return inner_.attachWal(wal); }
  Result<std::uint64_t> walApplied() override { return inner_.walApplied(); }
  // Changes made while applying a record happen inside the wrapped store, so overrides of
  // addVertex or setProperty here do not see them.
  Result<void> applyWalRecord(const WalRecordView& record) override { return inner_.applyWalRecord(record); }
  Result<bool> olderWalRecordReplayed(Transaction& txn, std::uint64_t transactionId) override {
    return inner_.olderWalRecordReplayed(txn, transactionId);
  }
  Result<void> markOlderWalRecordReplayed(Transaction& txn, std::uint64_t transactionId) override {
    return inner_.markOlderWalRecordReplayed(txn, transactionId);
  }

 protected:
  // Protected so that an override can do its own work and still pass the call on.
  GraphStore& inner_;
};

}  // namespace ostrel::test
