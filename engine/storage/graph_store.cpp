#include "engine/storage/graph_store.h"

namespace ostrel {

Result<void> Transaction::commit() {
  // Committing a transaction that has already ended is the caller's fault.
  if (store_ == nullptr || handle_ == nullptr) return fail(Error::InvalidArgument);
  return store_->commitTxn(*this);
}

void Transaction::abort() noexcept {
  if (store_ != nullptr && handle_ != nullptr) store_->abortTxn(*this);
  store_ = nullptr;
  handle_ = nullptr;
}

Result<VertexId> GraphStore::resolveDocumentId(Transaction&, std::string_view, std::uint64_t) {
  return fail(Error::OperationUnsupported);
}

namespace {

// Reads the key one vertex at a time through getVertexProperty.
class PerVertexPropertyReader final : public PropertyReader {
 public:
  PerVertexPropertyReader(GraphStore& store, Transaction& txn, std::string_view key)
      : store_(store), txn_(txn), key_(key) {}
  Result<std::optional<PropertyValue>> read(VertexId vertex, std::pmr::memory_resource* memory) override {
    return store_.getVertexProperty(txn_, vertex, key_, memory);
  }

 private:
  GraphStore& store_;
  Transaction& txn_;
  std::string_view key_;
};

// Reads the key one edge at a time through getEdgeProperty.
class PerEdgePropertyReader final : public PropertyReader {
 public:
  PerEdgePropertyReader(GraphStore& store, Transaction& txn, std::string_view key)
      : store_(store), txn_(txn), key_(key) {}
  Result<std::optional<PropertyValue>> read(EdgeId edge, std::pmr::memory_resource* memory) override {
    return store_.getEdgeProperty(txn_, edge, key_, memory);
  }

 private:
  GraphStore& store_;
  Transaction& txn_;
  std::string_view key_;
};

}  // namespace

void GraphStore::holdBulkWrites(Transaction&) noexcept {}

Result<std::unique_ptr<PropertyReader>> GraphStore::edgePropertyReader(Transaction& txn, std::string_view key) {
  return std::make_unique<PerEdgePropertyReader>(*this, txn, key);
}

Result<std::unique_ptr<PropertyReader>> GraphStore::propertyReader(Transaction& txn, std::string_view key) {
  return std::make_unique<PerVertexPropertyReader>(*this, txn, key);
}

Result<VertexIterator> GraphStore::verticesDescending(Transaction&, std::optional<std::string_view>, VertexId) {
  return fail(Error::OperationUnsupported);
}

Result<EdgeIterator> GraphStore::edgesDescending(Transaction&, std::optional<std::string_view>, EdgeId) {
  return fail(Error::OperationUnsupported);
}

Result<std::unique_ptr<PropertyColumn>> GraphStore::propertyColumn(Transaction&, ElementKind, std::string_view,
                                                                   std::optional<std::string_view>) {
  return fail(Error::OperationUnsupported);
}

Result<std::unique_ptr<DegreeWalk>> GraphStore::degreeWalk(Transaction&, std::span<const DegreeCounter>) {
  return fail(Error::OperationUnsupported);
}

Result<bool> GraphStore::olderWalRecordReplayed(Transaction&, std::uint64_t) {
  return fail(Error::OperationUnsupported);
}

Result<void> GraphStore::markOlderWalRecordReplayed(Transaction&, std::uint64_t) {
  return fail(Error::OperationUnsupported);
}

}  // namespace ostrel
