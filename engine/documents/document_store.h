#pragma once
// Storing JSON documents as vertices (the shape is described in
// document_id.h): one document, a batch, and the upsert that decides
// between updating a stored document and creating one.
//
// Which stored document a document names, tried in order: in layout B its
// "_label" with "_id" (the counter); its "_id" as a vertex id (a
// non-negative integer naming an existing vertex) or as the value of the
// "_id" property; the member named by its "_key" as a property value.
// Nothing found: a new vertex. An update merges: members the document does
// not carry keep their stored values; "_class" and "_key" keep the values
// written at creation.
//
// Implicit indexes: creating a document needs vertex indexes (over every
// label) on "_id", "_class" and its key member. A store into an empty
// database registers them; on a populated database that lacks one, the
// store fails with ImplicitIndexBackfillRequired before creating anything.
//
// Every failure leaves the database as it was: one store or one batch is
// one write transaction. Named failures of the content: InvalidEntity (not
// an object), MixedArrayItems (an array mixing objects with other values,
// or holding an array), NestingTooDeep (children past kMaxDocumentDepth),
// LabelTooLong (a child label or marker past kMaxDocumentNameBytes),
// NoSpaceLeft (an array item's default label past kMaxDocumentNameBytes),
// Overflow (an integer member outside the signed 64-bit range), and the
// layout B id errors (InvalidDocumentLabel, DocumentLabelMismatch,
// InvalidDocumentCounter, ...).
//
// Thread safety: storeDocument and storeDocuments take the service's lock
// exclusively around their transaction. DocumentWriter works inside a write
// transaction its caller owns (and holds the lock for).

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/system.h"
#include "engine/documents/document_json.h"
#include "engine/storage/graph_store.h"
#include "engine/storage/service.h"

namespace ostrel {

// Stores one document and answers its vertex. StandbyReadOnly on a standby;
// PolicyReadOnly when policyBound and the database reserves writes for the
// assistant server. The label is the given one; without one "vertex",
// replaced, when the document is an object, in layout B by its "_label"
// (InvalidDocumentLabel when not a string) or else by its "_class" when
// that is a string. "updatedOn" is read from `clock`.
Result<VertexId> storeDocument(Service& service, bool policyBound, std::optional<std::string_view> label,
                               const Json& document, const Clock& clock = systemClock());

// Stores a batch (a JSON array) in one transaction and answers one vertex
// per item, in item order. With a key member name, an item that has the
// same key value as a stored vertex updates that vertex. Errors:
// InvalidRequest (an item that is not an object), MissingKeyField,
// UnsupportedKeyValueType (a key value that is not a boolean, number or
// string), MissingDocumentLabel, DocumentLabelMismatch, DocumentIdMismatch,
// DocumentKeyMismatch, and those of storeDocument. One failing item stores
// no item.
Result<std::vector<VertexId>> storeDocuments(Service& service, std::optional<std::string_view> label,
                                             std::optional<std::string_view> key, const Json& items,
                                             const Clock& clock = systemClock());

// The writes of one store inside the caller's write transaction.
// `databaseWasEmpty`: the database held no vertex when the transaction
// began (read once per transaction).
class DocumentWriter {
 public:
  DocumentWriter(GraphStore& store, Transaction& txn, bool databaseWasEmpty, std::int64_t nowSeconds);

  // Finds the vertex the document names and updates it (its children named
  // after that vertex's own label), or creates one labelled `label`.
  Result<VertexId> upsertDocument(std::string_view label, const Json& document);
  // Merges the document into the vertex; children get labels from `label`.
  Result<VertexId> updateDocumentVertex(VertexId vertex, std::string_view label, const Json& document);

 private:
  Result<VertexId> upsert(std::string_view label, const Json& document, std::size_t depth);
  Result<VertexId> update(VertexId vertex, std::string_view label, const Json& document, std::size_t depth);
  Result<VertexId> updateFound(VertexId vertex, std::string_view label, const Json& document, std::size_t depth);
  Result<VertexId> create(std::string_view label, const Json& document, std::size_t depth);
  Result<void> ensureImplicitIndexes(std::string_view keyMember);
  Result<void> writeFields(VertexId vertex, std::string_view label, const Json& document, bool replace,
                           std::size_t depth);
  Result<void> writeObjectMember(VertexId vertex, std::string_view label, std::string_view classLabel,
                                 std::string_view member, const Json& value, bool replace, std::size_t depth);
  Result<void> writeArrayMember(VertexId vertex, std::string_view label, std::string_view classLabel,
                                std::string_view member, const Json& items, bool replace, std::size_t depth);
  Result<void> pruneArrayChildren(VertexId parent, std::string_view classLabel, std::string_view member,
                                  std::string_view edgeLabel, const Json* items);
  Result<bool> childKeyMatches(VertexId child, const Json& item);
  Result<bool> classIs(VertexId vertex, std::string_view classLabel);
  Result<std::optional<VertexId>> findByKey(std::string_view key, const PropertyValue& value);

  GraphStore& store_;
  Transaction& txn_;
  bool layoutB_;
  bool databaseWasEmpty_;
  std::int64_t nowSeconds_;
  std::pmr::unsynchronized_pool_resource scratch_;
};

// The stored property a key value is looked up as: a boolean, integer,
// float or string of the same kind; none for any other value.
std::optional<PropertyValue> keyLookupValue(const Json& value);

}  // namespace ostrel
