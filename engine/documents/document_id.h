#pragma once
// How a client names a stored document, and the shape a document takes in
// the graph.
//
// A document is one vertex. Its scalar members are properties; a nested
// object member m is a child vertex linked by an edge labelled "object:m"
// (the parent's property m holds that marker); an array of objects is one
// child per item, each linked by an edge labelled "array:m" carrying
// "type", "seq" (1-based position) and "key"; an array of scalars is the
// property "primitive-array:" + its minified JSON text. Each document vertex
// also holds "_id" (the decimal text of its vertex id), "_class", "_key"
// (the name of its key member) and "updatedOn" (seconds since 1970).
//
// Names: in layout A a document is named by its vertex id (a JSON integer);
// in layout B by {"_label": vertex label, "_id": counter}, the counter being
// the low 48 bits of the vertex id.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/documents/document_json.h"
#include "engine/storage/graph_store.h"

namespace ostrel {

inline constexpr std::string_view kObjectMarker = "object:";
inline constexpr std::string_view kArrayMarker = "array:";
inline constexpr std::string_view kPrimitiveArrayMarker = "primitive-array:";

// Child labels (parent label, ":", member) and markers are at most this long.
inline constexpr std::size_t kMaxDocumentNameBytes = 256;

// How deep documents nest: a child at a level past this is refused on store
// (NestingTooDeep, nothing stored), and reads and deletes that would go
// deeper fail the same way instead of exhausting the stack.
inline constexpr std::size_t kMaxDocumentDepth = 128;

inline constexpr std::uint64_t kDocumentCounterLimit = 1ull << 48;  // counters are 1 .. 2^48 - 1
inline constexpr std::uint64_t kDocumentCounterMask = kDocumentCounterLimit - 1;

// Layout B when the store says so; every other store is named as layout A.
bool usesDocumentLabelIds(const GraphStore& store) noexcept;

struct DocumentIdParts {
  std::string label;
  std::uint64_t counter = 0;
};

// A layout B document id object. Checks, in order: not an object
// (InvalidDocumentId); no "_label" (MissingDocumentLabel); no "_id"
// (MissingId); "_label" not a non-empty string (InvalidDocumentLabel); "_id"
// not an integer in 1 .. 2^48 - 1 (InvalidDocumentCounter).
Result<DocumentIdParts> parseDocumentIdObject(const Json& id);

// The vertex a document id names. Layout A: an integer above 0, else
// InvalidDocumentId (whether the vertex exists is not checked). Layout B: a
// document id object resolved in a read transaction of its own; the store's
// errors (UnknownDocumentLabel, DocumentVertexNotFound, ...) as they are,
// DocumentIdFormatUnsupported for a store that cannot resolve them.
Result<VertexId> resolveDocumentIdValue(GraphStore& store, const Json& id);

// The JSON that names a vertex: layout A its id; layout B {"_label","_id"},
// read in a read transaction of its own (DocumentVertexNotFound when the
// vertex has no label).
Result<Json> documentIdJson(GraphStore& store, VertexId vertex);

// The same inside the caller's transaction.
Result<Json> documentIdJson(GraphStore& store, Transaction& txn, VertexId vertex);

// One edge from a document to a child, by the label its marker names.
struct ChildLink {
  EdgeId edge = 0;
  VertexId child = 0;
};

// The vertex's out-edges labelled `marker`, in storage order, collected
// first so that the caller may change the graph while it goes through them.
Result<std::vector<ChildLink>> childLinks(GraphStore& store, Transaction& txn, VertexId vertex,
                                          std::string_view marker);

}  // namespace ostrel
