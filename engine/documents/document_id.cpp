/*
 * Translates between the JSON a client uses to name a document and the vertex id the store works
 * with, in both directions. The store's layout picks the form: a bare integer, or a label with a
 * counter, which needs a transaction to resolve or to build. Child edges are gathered here too,
 * for the code that reads and deletes documents.
 */
#include "engine/documents/document_id.h"

#include <memory_resource>

namespace ostrel {

bool usesDocumentLabelIds(const GraphStore& store) noexcept {
  return store.storageFormat() == StorageFormat::layoutB;
}

Result<DocumentIdParts> parseDocumentIdObject(const Json& id) {
  if (!id.is_object()) return fail(Error::InvalidDocumentId);
  const Json* label = jsonMember(id, "_label");
  if (label == nullptr) return fail(Error::MissingDocumentLabel);
  const Json* counter = jsonMember(id, "_id");
  if (counter == nullptr) return fail(Error::MissingId);
  auto labelText = jsonString(*label);
  if (!labelText || labelText->empty()) return fail(Error::InvalidDocumentLabel);
  auto number = jsonInteger(*counter);
  // The range is checked on the signed value first, so the cast only sees positive numbers. A
  // counter of 281474976710655 (2^48 - 1) passes and 281474976710656 is refused.
  if (!number || *number < 1 || static_cast<std::uint64_t>(*number) >= kDocumentCounterLimit) {
    return fail(Error::InvalidDocumentCounter);
  }
  return DocumentIdParts{std::string(*labelText), static_cast<std::uint64_t>(*number)};
}

Result<VertexId> resolveDocumentIdValue(GraphStore& store, const Json& id) {
  if (!usesDocumentLabelIds(store)) {
    auto number = jsonInteger(id);
    if (!number || *number <= 0) return fail(Error::InvalidDocumentId);
    return static_cast<VertexId>(*number);
  }
  auto parts = parseDocumentIdObject(id);
  if (!parts) return fail(parts.error());
  auto txn = store.beginReadTxn();
  if (!txn) return fail(txn.error());
  auto vertex = store.resolveDocumentId(*txn, parts->label, parts->counter);
  txn->abort();
  // The store's general refusal becomes the error that names the id format; its other errors pass
  // through unchanged.
  if (!vertex && vertex.error() == Error::OperationUnsupported) return fail(Error::DocumentIdFormatUnsupported);
  return vertex;
}

Result<Json> documentIdJson(GraphStore& store, Transaction& txn, VertexId vertex) {
  if (!usesDocumentLabelIds(store)) return Json(static_cast<std::uint64_t>(vertex));
  std::pmr::unsynchronized_pool_resource scratch;
  auto label = store.findVertexLabel(txn, vertex, &scratch);
  if (!label) return fail(label.error());
  if (!*label) return fail(Error::DocumentVertexNotFound);
  Json id = Json::object();
  id["_label"] = std::string(**label);
  // Only the low 48 bits go out: a vertex id of 3 * 2^48 + 7 is written as 7, and the label
  // supplies the rest of the name.
  id["_id"] = static_cast<std::int64_t>(vertex & kDocumentCounterMask);
  return id;
}

Result<Json> documentIdJson(GraphStore& store, VertexId vertex) {
  if (!usesDocumentLabelIds(store)) return Json(static_cast<std::uint64_t>(vertex));
  auto txn = store.beginReadTxn();
  if (!txn) return fail(txn.error());
  auto id = documentIdJson(store, *txn, vertex);
  txn->abort();
  return id;
}

Result<std::vector<ChildLink>> childLinks(GraphStore& store, Transaction& txn, VertexId vertex,
                                          std::string_view marker) {
  std::vector<ChildLink> links;
  auto edges = store.outEdgeCursor(txn, vertex, marker, nullptr);
  if (!edges) return fail(edges.error());
  EdgeView edge;
  while (true) {
    auto more = (*edges)->next(edge);
    if (!more) return fail(more.error());
    if (!*more) return links;
    links.push_back({edge.id, edge.in});
  }
}

}  // namespace ostrel
