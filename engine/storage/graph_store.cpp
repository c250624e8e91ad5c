/*
 * Gives a graph store its fallback behaviour and passes a transaction's commit and abort on to its
 * store. Some fallbacks are built from the store's other operations: the readers fetch one element
 * per call, and edgesBetween filters the cursor of one label. Others do nothing or answer that no
 * work is deferred, and the rest fail with OperationUnsupported.
 */
#include "engine/storage/graph_store.h"

namespace ostrel {

Result<void> Transaction::commit() {
  // Committing a transaction that has already ended is the caller's fault.
  if (store_ == nullptr || handle_ == nullptr) return fail(Error::InvalidArgument);
  return store_->commitTxn(*this);
}

// Both pointers are cleared even when there was nothing to abort, so a second abort does nothing
// and a later commit fails with InvalidArgument.
void Transaction::abort() noexcept {
  if (store_ != nullptr && handle_ != nullptr) store_->abortTxn(*this);
  store_ = nullptr;
  handle_ = nullptr;
}

Result<VertexId> GraphStore::resolveDocumentId(Transaction&, std::string_view, std::uint64_t) {
  return fail(Error::OperationUnsupported);
}

namespace {

// Reads the key one element at a time through getVertexProperty or
// getEdgeProperty.
class PerElementPropertyReader final : public PropertyReader {
 public:
  // Only references and a view are kept, so the store, the transaction and the text of the key
  // must all outlive the reader.
  PerElementPropertyReader(GraphStore& store, Transaction& txn, std::string_view key, ElementKind kind)
      : store_(store), txn_(txn), key_(key), kind_(kind) {}
  Result<std::optional<PropertyValue>> read(std::uint64_t element, std::pmr::memory_resource* memory) override {
    return kind_ == ElementKind::vertex ? store_.getVertexProperty(txn_, element, key_, memory)
                                        : store_.getEdgeProperty(txn_, element, key_, memory);
  }

 private:
  GraphStore& store_;
  Transaction& txn_;
  std::string_view key_;
  ElementKind kind_;
};

class PerVertexLabelReader final : public VertexLabelReader {
 public:
  PerVertexLabelReader(GraphStore& store, Transaction& txn) : store_(store), txn_(txn) {}
  // NotFound from the store becomes an empty optional, which lets a caller tell an absent label
  // from a failed read; other errors pass through.
  Result<std::optional<std::string_view>> read(VertexId vertex, bool) override {
    auto label = store_.getVertexLabel(txn_, vertex, std::pmr::get_default_resource());
    if (!label) {
      if (label.error() == Error::NotFound) return std::optional<std::string_view>();
      return fail(label.error());
    }
    // The view handed back points into last_, so the next successful read invalidates it, and a
    // caller that keeps a label must copy it.
    last_ = std::move(label->label);
    return std::optional<std::string_view>(last_);
  }

 private:
  GraphStore& store_;
  Transaction& txn_;
  std::pmr::string last_;
};

// The items of one label's edge cursor whose other end is one vertex.
class EdgesToOneEnd final : public ElementIterator<EdgeView> {
 public:
  EdgesToOneEnd(EdgeIterator edges, Direction direction, VertexId other)
      : edges_(std::move(edges)), direction_(direction), other_(other) {}
  // Advances the wrapped cursor until the far end matches. With direction out and other_ = 7, the
  // edge 3 to 5 is passed over and 3 to 7 is returned. The cost grows with the edges walked, not
  // with the matches, and skipped edges overwrite `edge` too, so its content means nothing after
  // an end or an error.
  Result<bool> next(EdgeView& edge) override {
    while (true) {
      auto more = edges_->next(edge);
      if (!more || !*more) return more;
      if ((direction_ == Direction::out ? edge.in : edge.out) == other_) return true;
    }
  }

 private:
  EdgeIterator edges_;
  Direction direction_;
  VertexId other_;
};

}  // namespace

// Parallel edges between the two vertices all come out, in the order of the underlying cursor. A
// failure to open that cursor is reported here, one met while walking it by next().
Result<EdgeIterator> GraphStore::edgesBetween(Transaction& txn, VertexId vertex, Direction direction,
                                              std::string_view label, VertexId other) {
  auto edges = direction == Direction::out ? outEdgeCursor(txn, vertex, label, nullptr)
                                           : inEdgeCursor(txn, vertex, label, nullptr);
  if (!edges) return fail(edges.error());
  return EdgeIterator(std::make_unique<EdgesToOneEnd>(std::move(*edges), direction, other));
}

Result<std::unique_ptr<VertexLabelReader>> GraphStore::vertexLabelReader(Transaction& txn) {
  return std::make_unique<PerVertexLabelReader>(*this, txn);
}

void GraphStore::holdBulkWrites(Transaction&) noexcept {}

void GraphStore::prefetchEndpoint(VertexId) const noexcept {}

// This answer and the two below belong together: nothing is deferred, so completing succeeds at
// once and nothing is pending. A store that does defer its rows has to replace all three, or
// unfinished work would go unreported.
Result<bool> GraphStore::deferAdjacency() { return false; }

Result<void> GraphStore::completeDeferredAdjacency() { return {}; }

Result<bool> GraphStore::deferredAdjacencyPending() { return false; }

Result<std::unique_ptr<PropertyReader>> GraphStore::edgePropertyReader(Transaction& txn, std::string_view key) {
  return std::make_unique<PerElementPropertyReader>(*this, txn, key, ElementKind::edge);
}

Result<std::unique_ptr<PropertyReader>> GraphStore::propertyReader(Transaction& txn, std::string_view key) {
  return std::make_unique<PerElementPropertyReader>(*this, txn, key, ElementKind::vertex);
}

// An error rather than an empty iterator, so that a caller cannot mistake an unsupported walk for
// a graph without elements.
Result<VertexIterator> GraphStore::verticesDescending(Transaction&, std::optional<std::string_view>, VertexId) {
  return fail(Error::OperationUnsupported);
}

Result<EdgeIterator> GraphStore::edgesDescending(Transaction&, std::optional<std::string_view>, EdgeId) {
  return fail(Error::OperationUnsupported);
}

Result<VertexIterator> GraphStore::verticesAscending(Transaction&, std::optional<std::string_view>, VertexId) {
  return fail(Error::OperationUnsupported);
}

Result<EdgeIterator> GraphStore::edgesAscending(Transaction&, std::optional<std::string_view>, EdgeId) {
  return fail(Error::OperationUnsupported);
}

Result<std::unique_ptr<PropertyColumn>> GraphStore::propertyColumn(Transaction&, ElementKind, std::string_view,
                                                                   std::optional<std::string_view>, bool, IdRange) {
  return fail(Error::OperationUnsupported);
}

Result<std::unique_ptr<DegreeWalk>> GraphStore::degreeWalk(Transaction&, std::span<const DegreeCounter>, IdRange) {
  return fail(Error::OperationUnsupported);
}

Result<std::unique_ptr<ElementIterator<AdjacencyScanRow>>> GraphStore::adjacencyScan(Transaction&, bool, bool,
                                                                                 std::string_view) {
  return fail(Error::OperationUnsupported);
}

Result<GraphStore::IdSplit> GraphStore::splitIds(Transaction&, ElementKind, std::optional<std::string_view>,
                                                 std::size_t) {
  return fail(Error::OperationUnsupported);
}

// Answering false here would read as "not replayed yet", so a store that keeps no such marks has
// to fail instead.
Result<bool> GraphStore::olderWalRecordReplayed(Transaction&, std::uint64_t) {
  return fail(Error::OperationUnsupported);
}

Result<void> GraphStore::markOlderWalRecordReplayed(Transaction&, std::uint64_t) {
  return fail(Error::OperationUnsupported);
}

Result<std::uint64_t> GraphStore::lastWriteId() { return fail(Error::OperationUnsupported); }

}  // namespace ostrel
