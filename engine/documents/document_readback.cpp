/*
 * Rebuilds a document's JSON from its vertex, properties and child edges, and deletes a document
 * together with the children it owns. Both walks take the property names first, then look at each
 * value: a marker string leads to edges labelled with that same text, and other values stand for
 * themselves. Each walk keeps a set of visited vertices and a depth limit, so cycles and deep
 * chains end. The service-level functions resolve the id, take the service lock and open the
 * transaction that the walk runs in.
 */
#include "engine/documents/document_readback.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/documents/document_id.h"
#include "engine/documents/document_store.h"

namespace ostrel {
namespace {

// The vertex's property names, copied: an iterator's names last only until
// its next step, and reads recurse while the names are walked.
Result<std::vector<std::string>> propertyNames(GraphStore& store, Transaction& txn, VertexId vertex) {
  std::vector<std::string> names;
  auto keys = store.vertexPropertyIterator(txn, vertex);
  if (!keys) return fail(keys.error());
  std::string_view name;
  while (true) {
    auto more = (*keys)->next(name);
    if (!more) return fail(more.error());
    if (!*more) return names;
    names.emplace_back(name);
  }
}

// The text "primitive-array:[1,2]" is no child marker, since it starts with neither prefix; its
// items live in the property itself and have no edges to follow.
bool isChildMarker(std::string_view text) noexcept {
  return text.starts_with(kObjectMarker) || text.starts_with(kArrayMarker);
}

// Removes children before their parent. Each vertex is visited once, so a
// cycle or a child shared by two parents ends the walk instead of repeating.
class TreeRemover {
 public:
  TreeRemover(GraphStore& store, Transaction& txn) : store_(store), txn_(txn) {}

  // Works depth first: the children behind each marker property are removed, then the vertex
  // itself. The root is at depth 0, so a child at depth 128 is still handled and one at 129 fails
  // the whole removal. The vertex enters the visited set before its children are walked, which is
  // what stops a cycle leading back to it.
  Result<void> remove(VertexId vertex, std::size_t depth) {
    if (depth > kMaxDocumentDepth) return fail(Error::NestingTooDeep);
    if (!visited_.insert(vertex).second) return {};
    auto names = propertyNames(store_, txn_, vertex);
    if (!names) return fail(names.error());
    for (const std::string& name : *names) {
      auto value = store_.getVertexProperty(txn_, vertex, name, &scratch_);
      if (!value) return fail(value.error());
      if (!*value || (*value)->tag() != PropertyTag::string || !isChildMarker((*value)->bytes())) continue;
      auto edges = childLinks(store_, txn_, vertex, (*value)->bytes());
      if (!edges) return fail(edges.error());
      for (const ChildLink& edge : *edges) {
        auto type = store_.getEdgeProperty(txn_, edge.edge, "type", &scratch_);
        if (!type) return fail(type.error());
        // Only edges whose "type" is the string "child" are followed. An edge with the same label
        // but another type, or none, leaves its target untouched.
        if (!*type || (*type)->tag() != PropertyTag::string || (*type)->bytes() != "child") continue;
        if (auto removed = remove(edge.child, depth + 1); !removed) return removed;
      }
    }
    auto label = store_.findVertexLabel(txn_, vertex, &scratch_);
    if (!label) return fail(label.error());
    if (!*label) return fail(Error::DocumentVertexNotFound);
    // A child labelled without ":" is a document of its own class: it stays,
    // though what it owned is gone.
    if (depth == 0 || (*label)->find(':') != std::pmr::string::npos) return store_.dropVertex(txn_, vertex);
    return {};
  }

 private:
  GraphStore& store_;
  Transaction& txn_;
  std::unordered_set<VertexId> visited_;
  std::pmr::unsynchronized_pool_resource scratch_;
};

}  // namespace

// Vertex and edge ids become JSON numbers, and a symbolic value is shown as a fixed placeholder
// text. The return after the switch covers a tag that matches no case.
Json propertyToJson(const PropertyValue& value) {
  switch (value.tag()) {
    case PropertyTag::null_val: return Json(nullptr);
    case PropertyTag::string: return Json(std::string(value.bytes()));
    case PropertyTag::integer:
    case PropertyTag::long_: return Json(value.asInteger());
    case PropertyTag::float_:
    case PropertyTag::double_: return Json(value.asReal());
    case PropertyTag::boolean: return Json(value.asBoolean());
    case PropertyTag::vertex_id:
    case PropertyTag::edge_id: return Json(value.asId());
    case PropertyTag::symbolic: return Json("(SymbolicExpr)");
  }
  return Json(nullptr);
}

// --- DocumentReader ------------------------------------------------------------------

DocumentReader::DocumentReader(GraphStore& store, Transaction& txn)
    : store_(store), txn_(txn), layoutB_(usesDocumentLabelIds(store)) {}

// Clearing the set lets one reader serve several documents: a vertex inlined in an earlier result
// would otherwise appear only as a reference in the next.
Result<Json> DocumentReader::readDocumentObject(VertexId vertex, bool inlineChildren) {
  shown_.clear();
  return readFull(vertex, inlineChildren, 0);
}

Result<std::optional<std::pmr::string>> DocumentReader::labelOf(VertexId vertex) {
  return store_.findVertexLabel(txn_, vertex, &scratch_);
}

// A child is written in full once per document. If two members lead to the same vertex, the first
// one reached holds the whole child and the second a reference.
Result<Json> DocumentReader::readChild(VertexId child, bool inlineChildren, std::size_t depth) {
  if (inlineChildren && !shown_.contains(child)) return readFull(child, true, depth);
  return readDocumentReference(child);
}

Result<Json> DocumentReader::readFull(VertexId vertex, bool inlineChildren, std::size_t depth) {
  if (depth > kMaxDocumentDepth) return fail(Error::NestingTooDeep);
  auto label = labelOf(vertex);
  if (!label) return fail(label.error());
  if (!*label) return fail(Error::DocumentVertexNotFound);
  // Marked before any child is read, so a descendant that links back to this vertex gets a
  // reference instead of starting the read again.
  shown_.insert(vertex);

  auto names = propertyNames(store_, txn_, vertex);
  if (!names) return fail(names.error());
  Json object = Json::object();
  for (std::string& name : *names) {
    auto value = store_.getVertexProperty(txn_, vertex, name, &scratch_);
    if (!value) return fail(value.error());
    if (!*value) continue;  // gone since the names were read
    const PropertyValue& property = **value;
    // Values that are not strings give an empty text, which matches no marker and falls through to
    // the plain conversion. The view points into the property, so it must not be used after this
    // pass of the loop.
    const std::string_view text = property.tag() == PropertyTag::string ? property.bytes() : std::string_view();

    if (text.starts_with(kObjectMarker)) {
      auto edges = childLinks(store_, txn_, vertex, text);
      if (!edges) return fail(edges.error());
      if (edges->empty()) continue;  // the child is gone: so is the member
      // An object member has a single child, so only the first edge in storage order is read.
      auto child = readChild(edges->front().child, inlineChildren, depth + 1);
      if (!child) return fail(child.error());
      object[std::move(name)] = std::move(*child);
    } else if (text.starts_with(kPrimitiveArrayMarker)) {
      auto items = readJson(text.substr(kPrimitiveArrayMarker.size()));
      // Text after the marker that does not parse as JSON is returned as the stored string, marker
      // included, so one bad property does not fail the whole read.
      object[std::move(name)] = items ? std::move(*items) : Json(std::string(text));
    } else if (text.starts_with(kArrayMarker)) {
      auto edges = childLinks(store_, txn_, vertex, text);
      if (!edges) return fail(edges.error());
      struct Item {
        VertexId target;
        std::int64_t seq;
      };
      std::vector<Item> ordered;
      ordered.reserve(edges->size());
      for (const ChildLink& edge : *edges) {
        auto seq = store_.getEdgeProperty(txn_, edge.edge, "seq", &scratch_);
        if (!seq) return fail(seq.error());
        // An edge without a whole-number "seq" counts as 0 and so comes before the items numbered
        // from 1.
        ordered.push_back({edge.child, *seq && (*seq)->isWholeNumber() ? (*seq)->asInteger() : 0});
      }
      // Storage order need not be array order, so items are sorted by position: edges with seq 3,
      // 1, 2 come out as 1, 2, 3. The stable sort keeps edges with equal positions in storage
      // order.
      std::stable_sort(ordered.begin(), ordered.end(), [](const Item& a, const Item& b) { return a.seq < b.seq; });
      Json items = Json::array();
      for (const Item& item : ordered) {
        auto child = readChild(item.target, inlineChildren, depth + 1);
        if (!child) return fail(child.error());
        items.push_back(std::move(*child));
      }
      object[std::move(name)] = std::move(items);
    } else {
      object[std::move(name)] = propertyToJson(property);
    }
  }
  // This has to follow the property loop: it replaces the "_id" copied from the stored property
  // with the counter.
  if (layoutB_) {
    if (auto added = addDocumentIdFields(object, vertex, **label); !added) return fail(added.error());
  }
  return object;
}

// Builds the short form of a document: its class, the name of its key member, its id and the key's
// value. With "_key" set to "email", the reference carries "email" and that property's value.
// Without a string "_key" the key member is "_id", and the last assignment just writes the same
// member again. Properties the vertex lacks are left out, except that "_key" is always written.
Result<Json> DocumentReader::readDocumentReference(VertexId vertex) {
  auto keyProperty = store_.getVertexProperty(txn_, vertex, "_key", &scratch_);
  if (!keyProperty) return fail(keyProperty.error());
  auto classProperty = store_.getVertexProperty(txn_, vertex, "_class", &scratch_);
  if (!classProperty) return fail(classProperty.error());
  std::string keyMember = "_id";
  if (*keyProperty && (*keyProperty)->tag() == PropertyTag::string) keyMember = (*keyProperty)->bytes();
  auto keyValue = store_.getVertexProperty(txn_, vertex, keyMember, &scratch_);
  if (!keyValue) return fail(keyValue.error());
  auto idProperty = store_.getVertexProperty(txn_, vertex, "_id", &scratch_);
  if (!idProperty) return fail(idProperty.error());

  Json reference = Json::object();
  if (*classProperty) reference["_class"] = propertyToJson(**classProperty);
  reference["_key"] = keyMember;
  if (*idProperty) reference["_id"] = propertyToJson(**idProperty);
  if (*keyValue) reference[keyMember] = propertyToJson(**keyValue);
  if (layoutB_) {
    auto label = labelOf(vertex);
    if (!label) return fail(label.error());
    if (!*label) return fail(Error::DocumentVertexNotFound);
    if (auto added = addDocumentIdFields(reference, vertex, **label); !added) return fail(added.error());
  }
  return reference;
}

Result<void> DocumentReader::addDocumentIdFields(Json& object, VertexId vertex, std::string_view label) {
  object["_label"] = std::string(label);
  object["_id"] = static_cast<std::int64_t>(vertex & kDocumentCounterMask);
  return {};
}

// --- Commands ----------------------------------------------------------------------

Result<Json> retrieveDocumentById(Service& service, const Json& id) {
  GraphStore& store = service.graph();
  // The id is resolved in a transaction of its own, which has ended before the shared lock is
  // taken and the reading transaction begins.
  auto vertex = resolveDocumentIdValue(store, id);
  if (!vertex) return fail(vertex.error());
  std::shared_lock shared(service.lock());
  auto txn = store.beginReadTxn();
  if (!txn) return fail(txn.error());
  DocumentReader reader(store, *txn);
  return reader.readDocumentObject(*vertex, true);
}

// The lookup and the read share one transaction, so the document is read from the same view of the
// data in which its key matched. An empty optional means that no vertex matched, which keeps this
// case apart from an error.
Result<std::optional<Json>> retrieveDocumentByKey(Service& service, std::string_view key, const Json& value) {
  GraphStore& store = service.graph();
  std::shared_lock shared(service.lock());
  auto txn = store.beginReadTxn();
  if (!txn) return fail(txn.error());
  auto lookup = keyLookupValue(value);
  if (!lookup) return fail(Error::UnsupportedKeyValueType);
  auto found = store.findVertexByKey(*txn, key, *lookup);
  if (!found) return fail(found.error());
  if (!*found) return std::optional<Json>();
  DocumentReader reader(store, *txn);
  auto document = reader.readDocumentObject(**found, true);
  if (!document) return fail(document.error());
  return std::optional<Json>(std::move(*document));
}

// Works inside the caller's transaction and does not commit, so the removal can be combined with
// other writes. Each call starts with an empty visited set.
Result<void> deleteDocumentTree(GraphStore& store, Transaction& txn, VertexId vertex) {
  return TreeRemover(store, txn).remove(vertex, 0);
}

Result<void> deleteDocument(Service& service, const Json& id) {
  GraphStore& store = service.graph();
  auto vertex = resolveDocumentIdValue(store, id);
  if (!vertex) return fail(vertex.error());
  // Standby and policy refusals are answered without waiting for the exclusive lock. They come
  // after the id is resolved, so a malformed id reports its own error even on a standby.
  if (service.standby()) return fail(Error::StandbyReadOnly);
  if (service.policyReadOnly()) return fail(Error::PolicyReadOnly);
  std::unique_lock exclusive(service.lock());
  // Asked once the lock is held, before the write transaction is opened.
  if (auto writable = service.checkWritable(); !writable) return writable;
  auto txn = store.beginWriteTxn();
  if (!txn) return fail(txn.error());
  if (auto removed = deleteDocumentTree(store, *txn, *vertex); !removed) return removed;
  // Reached only when the whole tree was removed; an error on the way returns before anything is
  // committed.
  return txn->commit();
}

}  // namespace ostrel
