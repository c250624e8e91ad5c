/*
 * Lets code that registers property indexes run on a store that cannot, by holding the
 * registrations in memory and forwarding the remaining calls. A transaction begun here is taken
 * from the real store and wrapped again, so its commit and abort pass through this object. Until
 * then its registrations wait in a map keyed by the transaction handle; commit moves them to a
 * shared set, where other transactions see them, and abort erases them. One mutex guards both
 * containers and is not held during calls into the real store. Callers enter through
 * withIndexRegistration(), which probes the store first, and go on with the backend it returns.
 */
#pragma once
// A store that keeps its own record of registered property indexes, in
// front of a real store whose registerIndex answers NotImplemented (index
// registration is built apart from the stores). Every other operation is
// the real store's. Registrations follow the transaction they were made in:
// kept on commit, dropped on abort. Nothing is backfilled: callers of this
// wrapper look keys up through findVertexByKey, which scans.
//
// withIndexRegistration() wraps a store only while it cannot register
// indexes itself, so tests and benchmarks built on it run on the real
// registration as soon as the store has one.
//
// Header-only: the benchmarks use it too.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include "engine/storage/graph_store.h"
#include "engine/storage/storage_backend.h"

namespace ostrel::test {

// Plays both roles at once: as a StorageBackend it owns the wrapped backend, and as a GraphStore
// it is what its own graph() returns. Code that starts from the backend therefore reaches the
// recording calls without knowing of them.
class IndexRecordingStore final : public GraphStore, public StorageBackend {
 public:
  // g_ is bound through the member inner_, not the parameter, which has already been moved from
  // and is null by then. This relies on inner_ being declared before g_. A null backend is not
  // allowed, since it is dereferenced here.
  explicit IndexRecordingStore(std::unique_ptr<StorageBackend> inner) : inner_(std::move(inner)), g_(inner_->graph()) {}

  // --- Index registration, recorded here -----------------------------------
  Result<void> registerIndex(Transaction& txn, std::string_view elementType, std::string_view label,
                             std::string_view key) override {
    // Sessions on different threads may share the store, so both containers are touched under the
    // lock.
    std::lock_guard guard(mutex_);
    // The first registration of a transaction creates its entry. Registering the same index twice
    // leaves one element, as the entry is a set. The real store is not called, so its
    // NotImplemented never reaches the caller.
    pending_[txn.handle()].insert(index(elementType, label, key));
    return {};
  }
  Result<bool> isIndexRegistered(Transaction& txn, std::string_view elementType, std::string_view label,
                                 std::string_view key) override {
    // The real store is asked first, before the lock is taken.
    auto stored = g_.isIndexRegistered(txn, elementType, label, key);
    // An error or a yes from the real store is final; the record here is consulted after a plain
    // no.
    if (!stored || *stored) return stored;
    std::lock_guard guard(mutex_);
    // A registration with an empty label covers every label. After registering ("vertex", "",
    // "name"), a question about ("vertex", "person", "name") is answered yes by the second lookup.
    // The reverse does not hold: an index registered for "person" does not answer a question with
    // an empty label.
    auto known = [&](const std::set<Index>& indexes) {
      return indexes.contains(index(elementType, label, key)) || indexes.contains(index(elementType, {}, key));
    };
    // Committed registrations count for every transaction, whichever one made them.
    if (known(registered_)) return true;
    // A transaction also sees its own uncommitted registrations, but not those of another. find()
    // is used rather than operator[], so that asking does not create an empty entry.
    auto pending = pending_.find(txn.handle());
    return pending != pending_.end() && known(pending->second);
  }

  // --- Transactions, rebound to this store so commit and abort come here ----
  Result<Transaction> beginWriteTxn() override { return rebind(g_.beginWriteTxn(), false); }
  // Read transactions are rebound as well, so they too end through commitTxn or abortTxn of this
  // store.
  Result<Transaction> beginReadTxn() override { return rebind(g_.beginReadTxn(), true); }
  Result<void> commitTxn(Transaction& txn) override {
    // The handle is the key into pending_, so it is noted before the real store ends the
    // transaction.
    MDB_txn* handle = txn.handle();
    // The real commit comes first because its outcome decides whether the registrations are kept.
    auto committed = g_.commitTxn(txn);
    std::lock_guard guard(mutex_);
    auto pending = pending_.find(handle);
    // Transactions that registered nothing have no entry and need no bookkeeping.
    if (pending == pending_.end()) return committed;
    // Merging into a set makes an index that an earlier transaction already registered harmless.
    if (committed) registered_.insert(pending->second.begin(), pending->second.end());
    // The entry goes on failure too: a failed commit drops its registrations just as an abort
    // does.
    pending_.erase(pending);
    return committed;
  }
  void abortTxn(Transaction& txn) noexcept override {
    {
      // The entry is erased before the real abort gives up the handle. A later transaction that
      // gets the same handle value then cannot inherit these registrations. Erasing a handle
      // without an entry does nothing. The inner scope releases the lock before the store is
      // called.
      std::lock_guard guard(mutex_);
      pending_.erase(txn.handle());
    }
    g_.abortTxn(txn);
  }

  // --- Everything else is the real store's ---------------------------------
  StoreCapabilities capabilities() const noexcept override { return g_.capabilities(); }
  StorageFormat storageFormat() const noexcept override { return g_.storageFormat(); }
  Result<AdjacencyCursor> adjacentEdges(Transaction& txn, VertexId vertex, Direction direction,
                                        std::string_view label) override {
    return g_.adjacentEdges(txn, vertex, direction, label);
  }
  Result<std::optional<std::pmr::string>> findVertexLabel(Transaction& txn, VertexId vertex,
                                                          std::pmr::memory_resource* memory) override {
    return g_.findVertexLabel(txn, vertex, memory);
  }
  Result<VertexId> resolveDocumentId(Transaction& txn, std::string_view label, std::uint64_t counter) override {
    return g_.resolveDocumentId(txn, label, counter);
  }
  Result<VertexId> addVertex(Transaction& txn, std::string_view label) override { return g_.addVertex(txn, label); }
  Result<void> addVertexWithId(Transaction& txn, std::string_view label, VertexId id) override {
    return g_.addVertexWithId(txn, label, id);
  }
  Result<std::uint64_t> nextVertexId(Transaction& txn) override { return g_.nextVertexId(txn); }
  Result<void> advanceNextVertexId(Transaction& txn, std::uint64_t atLeast) override {
    return g_.advanceNextVertexId(txn, atLeast);
  }
  Result<std::optional<VertexId>> findVertexByKey(Transaction& txn, std::string_view key,
                                                  const PropertyValue& value) override {
    return g_.findVertexByKey(txn, key, value);
  }
  // Recording an index does not reach the real store, so what this lookup finds does not depend on
  // registrations held here.
  Result<VertexIterator> findVerticesByIndex(Transaction& txn, std::string_view key, std::uint8_t predicateKind,
                                             const PropertyValue& value, const PropertyValue* upperValue,
                                             PagingState* paging) override {
    return g_.findVerticesByIndex(txn, key, predicateKind, value, upperValue, paging);
  }
  Result<void> dropVertex(Transaction& txn, VertexId vertex) override { return g_.dropVertex(txn, vertex); }
  Result<void> relabelVertex(Transaction& txn, VertexId vertex, std::string_view label) override {
    return g_.relabelVertex(txn, vertex, label);
  }
  Result<void> setProperty(Transaction& txn, VertexId vertex, std::string_view key,
                           const PropertyValue& value) override {
    return g_.setProperty(txn, vertex, key, value);
  }
  Result<void> setEdgeProperty(Transaction& txn, EdgeId edge, std::string_view key,
                               const PropertyValue& value) override {
    return g_.setEdgeProperty(txn, edge, key, value);
  }
  Result<std::optional<PropertyValue>> getVertexProperty(Transaction& txn, VertexId vertex, std::string_view key,
                                                         std::pmr::memory_resource* memory) override {
    return g_.getVertexProperty(txn, vertex, key, memory);
  }
  Result<std::unique_ptr<PropertyReader>> propertyReader(Transaction& txn, std::string_view key) override {
    return g_.propertyReader(txn, key);
  }
  Result<bool> vertexPropertyEquals(Transaction& txn, VertexId vertex, std::string_view key,
                                    std::string_view text) override {
    return g_.vertexPropertyEquals(txn, vertex, key, text);
  }
  Result<KeyIterator> vertexPropertyIterator(Transaction& txn, VertexId vertex) override {
    return g_.vertexPropertyIterator(txn, vertex);
  }
  Result<KeyIterator> edgePropertyIterator(Transaction& txn, EdgeId edge) override {
    return g_.edgePropertyIterator(txn, edge);
  }
  Result<VertexLabel> getVertexLabel(Transaction& txn, VertexId vertex, std::pmr::memory_resource* memory) override {
    return g_.getVertexLabel(txn, vertex, memory);
  }
  Result<bool> vertexExists(Transaction& txn, VertexId vertex) override { return g_.vertexExists(txn, vertex); }
  Result<EdgeId> addEdge(Transaction& txn, VertexId out, VertexId in, std::string_view label,
                         std::span<const PropertyEntry> properties) override {
    return g_.addEdge(txn, out, in, label, properties);
  }
  Result<void> addEdgeWithId(Transaction& txn, EdgeId id, VertexId out, VertexId in, std::string_view label,
                             std::span<const PropertyEntry> properties) override {
    return g_.addEdgeWithId(txn, id, out, in, label, properties);
  }
  Result<EdgeIterator> outEdgeCursor(Transaction& txn, VertexId vertex, std::string_view label,
                                     PagingState* paging) override {
    return g_.outEdgeCursor(txn, vertex, label, paging);
  }
  Result<EdgeIterator> inEdgeCursor(Transaction& txn, VertexId vertex, std::string_view label,
                                    PagingState* paging) override {
    return g_.inEdgeCursor(txn, vertex, label, paging);
  }
  Result<VertexIterator> outEdges(Transaction& txn, VertexId vertex, std::string_view label) override {
    return g_.outEdges(txn, vertex, label);
  }
  Result<VertexIterator> inEdges(Transaction& txn, VertexId vertex, std::string_view label) override {
    return g_.inEdges(txn, vertex, label);
  }
  Result<std::optional<PropertyValue>> getEdgeProperty(Transaction& txn, EdgeId edge, std::string_view key,
                                                       std::pmr::memory_resource* memory) override {
    return g_.getEdgeProperty(txn, edge, key, memory);
  }
  Result<std::optional<EdgeRecord>> getEdge(Transaction& txn, EdgeId edge) override { return g_.getEdge(txn, edge); }
  Result<PropertyEntryIterator> edgePropertyEntries(Transaction& txn, EdgeId edge,
                                                    std::pmr::memory_resource* memory) override {
    return g_.edgePropertyEntries(txn, edge, memory);
  }
  Result<VertexIterator> allVertices(Transaction& txn, PagingState* paging) override {
    return g_.allVertices(txn, paging);
  }
  Result<EdgeIterator> allEdges(Transaction& txn, PagingState* paging) override { return g_.allEdges(txn, paging); }
  Result<VertexIterator> verticesWithLabel(Transaction& txn, std::string_view label, PagingState* paging) override {
    return g_.verticesWithLabel(txn, label, paging);
  }
  Result<EdgeIterator> edgesWithLabel(Transaction& txn, std::string_view label, PagingState* paging) override {
    return g_.edgesWithLabel(txn, label, paging);
  }
  Result<std::uint64_t> vertexCount(Transaction& txn) override { return g_.vertexCount(txn); }
  Result<std::pmr::vector<LabelCount>> labelCounts(Transaction& txn, ElementKind kind,
                                                   std::pmr::memory_resource* memory) override {
    return g_.labelCounts(txn, kind, memory);
  }
  Result<std::uint64_t> edgeCount(Transaction& txn) override { return g_.edgeCount(txn); }
  Result<void> dropEdge(Transaction& txn, EdgeId edge) override { return g_.dropEdge(txn, edge); }
  Result<void> dropEdgesWithLabel(Transaction& txn, VertexId vertex, std::string_view label) override {
    return g_.dropEdgesWithLabel(txn, vertex, label);
  }
  Result<void> setMapSize(std::uint64_t bytes) override { return g_.setMapSize(bytes); }
  void closeEnv() noexcept override { g_.closeEnv(); }
  std::string_view path() const noexcept override { return g_.path(); }
  // The copy is made by the real store from its own data; registrations recorded in this object
  // are not part of it.
  Result<void> copyEnv(std::string_view destination) override { return g_.copyEnv(destination); }
  // Leaves registered_ as it is, since the record belongs to this object and not to the
  // environment.
  Result<void> reloadEnv() override { return g_.reloadEnv(); }
  void attachWal(WalSink* wal) noexcept override { g_.attachWal(wal); }
  Result<std::uint64_t> walApplied() override { return g_.walApplied(); }
  Result<void> applyWalRecord(const WalRecordView& record) override { return g_.applyWalRecord(record); }
  Result<bool> olderWalRecordReplayed(Transaction& txn, std::uint64_t transactionId) override {
    return g_.olderWalRecordReplayed(txn, transactionId);
  }
  Result<void> markOlderWalRecordReplayed(Transaction& txn, std::uint64_t transactionId) override {
    return g_.markOlderWalRecordReplayed(txn, transactionId);
  }

  // --- StorageBackend ----------------------------------------------------------
  GraphStore& graph() noexcept override { return *this; }
  void readerCheck() noexcept override { inner_->readerCheck(); }
  bool hasUsers() noexcept override { return inner_->hasUsers(); }
  bool mcpWriteExclusive() const noexcept override { return inner_->mcpWriteExclusive(); }
  Result<std::optional<std::uint32_t>> authenticateUser(std::string_view name, std::string_view password) override {
    return inner_->authenticateUser(name, password);
  }
  Result<void> addUser(std::string_view name, std::string_view password, std::uint32_t capabilities) override {
    return inner_->addUser(name, password, capabilities);
  }
  Result<bool> deleteUser(std::string_view name) override { return inner_->deleteUser(name); }
  Result<std::pmr::vector<std::pmr::string>> listUsers(std::pmr::memory_resource* memory) override {
    return inner_->listUsers(memory);
  }
  Result<std::pmr::vector<std::pmr::string>> listLabels(std::pmr::memory_resource* memory) override {
    return inner_->listLabels(memory);
  }
  Result<std::pmr::vector<std::pmr::string>> listVertexLabels(std::pmr::memory_resource* memory) override {
    return inner_->listVertexLabels(memory);
  }
  // Lists what the real store knows. To ask about a registration recorded here, use
  // isIndexRegistered.
  Result<std::pmr::vector<IndexDef>> listIndexes(std::pmr::memory_resource* memory) override {
    return inner_->listIndexes(memory);
  }
  // Hands out the real store's own pointer, so calls made through it go past this wrapper and its
  // record.
  LayoutAStore* asLayoutA() noexcept override { return inner_->asLayoutA(); }

 private:
  using Index = std::tuple<std::string, std::string, std::string>;
  // Builds the key in the fixed order element type, label, key. The parts are copied into strings
  // because the entries outlive the caller's views.
  static Index index(std::string_view elementType, std::string_view label, std::string_view key) {
    return {std::string(elementType), std::string(label), std::string(key)};
  }

  // Moves a transaction begun by the real store over to this one. The handle stays the same, so
  // the real store can still work with it in forwarded calls, and pending_ can use it as a key. A
  // failed begin is passed on unchanged.
  Result<Transaction> rebind(Result<Transaction> begun, bool readOnly) {
    if (!begun) return begun;
    // Releasing first leaves one owner of the handle; otherwise both Transaction objects would try
    // to end it.
    MDB_txn* handle = releaseTransaction(*begun);
    return wrapTransaction(handle, readOnly);
  }

  // Must stay declared before g_, which is initialized from it and refers to the graph it
  // provides.
  std::unique_ptr<StorageBackend> inner_;
  GraphStore& g_;
  // Guards registered_ and pending_.
  std::mutex mutex_;
  // Registrations of committed transactions. They live as long as this object; a new wrapper
  // starts empty.
  std::set<Index> registered_;
  // Registrations of open transactions by handle. An entry appears with the first registerIndex
  // and is removed at commit or abort.
  std::map<MDB_txn*, std::set<Index>> pending_;
};

// True when the store registers indexes itself (tried in a write
// transaction that is then aborted).
inline bool storeRegistersIndexes(GraphStore& store) {
  auto txn = store.beginWriteTxn();
  // A store that cannot begin a write transaction counts as not registering, and so ends up
  // wrapped.
  if (!txn) return false;
  auto registered = store.registerIndex(*txn, "vertex", {}, "_index_probe");
  // The abort comes before the result is looked at, so the probe index is never kept, whatever the
  // answer was.
  store.abortTxn(*txn);
  // Only NotImplemented means the store lacks registration. Another error shows that the operation
  // exists but failed this time, so the store is left unwrapped.
  return registered || registered.error() != Error::NotImplemented;
}

// The store as it is when it registers indexes, else wrapped.
inline std::unique_ptr<StorageBackend> withIndexRegistration(std::unique_ptr<StorageBackend> store) {
  // The probe needs a write transaction of its own, so the caller must not hold one on this store
  // here: LMDB allows a single writer at a time.
  if (storeRegistersIndexes(store->graph())) return store;
  return std::make_unique<IndexRecordingStore>(std::move(store));
}

}  // namespace ostrel::test
