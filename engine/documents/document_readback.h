#pragma once
// Reading a document vertex back as JSON, and removing a document with the
// children it owns.
//
// Full form: every property of the vertex in the store's property order,
// with the markers resolved: "object:m" becomes the child its first
// "object:m" edge reaches (the member is left out when there is none),
// "array:m" the children of its "array:m" edges ordered by their "seq"
// (equal or missing seq keep edge order), "primitive-array:<json>" that
// JSON (the whole string when it does not read). Children come inline (in
// full form, to any depth) or as references: "_class", "_key", "_id" and the
// key member only. In layout B every object ends with "_label" (the vertex
// label) and its "_id" is the 48-bit counter.
//
// Graphs the document layer did not write can link documents into cycles or
// share a child between parents: one read shows each vertex in full at most
// once (a vertex met again comes as its reference), and a read or delete
// that would go past kMaxDocumentDepth fails with NestingTooDeep.
//
// Thread safety: the read functions work inside the caller's transaction
// and take no lock; retrieveDocumentById, retrieveDocumentByKey and
// deleteDocument take the service's lock (shared, shared, exclusive)
// around a transaction of their own.

#include <cstddef>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "engine/base/error.h"
#include "engine/documents/document_json.h"
#include "engine/storage/graph_store.h"
#include "engine/storage/service.h"

namespace ostrel {

// One read: the store, the transaction every read of it uses, and the
// vertices already shown in full.
class DocumentReader {
 public:
  DocumentReader(GraphStore& store, Transaction& txn);

  // The vertex in full form, children inline or as references.
  // DocumentVertexNotFound when no such vertex exists.
  Result<Json> readDocumentObject(VertexId vertex, bool inlineChildren);
  // The vertex's reference form.
  Result<Json> readDocumentReference(VertexId vertex);

 private:
  Result<Json> readFull(VertexId vertex, bool inlineChildren, std::size_t depth);
  Result<Json> readChild(VertexId child, bool inlineChildren, std::size_t depth);
  Result<void> addDocumentIdFields(Json& object, VertexId vertex, std::string_view label);
  Result<std::optional<std::pmr::string>> labelOf(VertexId vertex);

  GraphStore& store_;
  Transaction& txn_;
  bool layoutB_;
  std::unordered_set<VertexId> shown_;
  std::pmr::unsynchronized_pool_resource scratch_;
};

// A stored property as JSON: numbers, booleans and strings as themselves,
// ids as integers, symbolic terms as "(SymbolicExpr)".
Json propertyToJson(const PropertyValue& value);

// Retrieval by id: the document in full form with its children inline.
// DocumentVertexNotFound when the id names no vertex (in both layouts).
Result<Json> retrieveDocumentById(Service& service, const Json& id);

// The document whose property `key` holds `value` (a boolean, number or
// string, else UnsupportedKeyValueType), children inline; none when no
// vertex holds it.
Result<std::optional<Json>> retrieveDocumentByKey(Service& service, std::string_view key, const Json& value);

// Removes the vertex after the children it owns: for each of its "object:"
// and "array:" markers, the targets of the edges of "type" "child" are
// removed first the same way (related documents are not followed). The
// vertex itself goes when depth is 0 or its label holds ":"; a document of
// its own class reached as a child stays. DocumentVertexNotFound when the
// vertex does not exist. Each vertex is visited once.
Result<void> deleteDocumentTree(GraphStore& store, Transaction& txn, VertexId vertex);

// The delete command: resolves the id, then removes the document in one
// write transaction. StandbyReadOnly, PolicyReadOnly.
Result<void> deleteDocument(Service& service, const Json& id);

}  // namespace ostrel
