/*
 * Turns JSON documents into graph vertices and edges. storeDocument and storeDocuments open a
 * WriteSession, which holds the service's lock and one write transaction, choose a label and hand
 * each document to a DocumentWriter. Its upsert finds an existing vertex by id or key and updates
 * it, or else creates one; both paths go through writeFields, which sets scalars as properties and
 * comes back to upsert for nested objects and array items. Nothing is kept until the session
 * commits, so an error at any depth undoes the whole call.
 */
#include "engine/documents/document_store.h"

#include <charconv>
#include <mutex>
#include <string>

#include "engine/documents/document_id.h"

namespace ostrel {
namespace {

// `head` + `separator` + `tail`, or none when longer than a child label or
// marker may be.
std::optional<std::string> documentName(std::string_view head, std::string_view separator, std::string_view tail) {
  if (head.size() + separator.size() + tail.size() > kMaxDocumentNameBytes) return std::nullopt;
  std::string name;
  name.reserve(head.size() + separator.size() + tail.size());
  name.append(head).append(separator).append(tail);
  return name;
}

// writeFields skips these members because create sets the identity properties itself. In layout A
// "_label" is stored like an ordinary member.
bool isReservedMember(std::string_view name, bool layoutB) noexcept {
  return name == "_id" || name == "_class" || name == "_key" || (layoutB && name == "_label");
}

// A scalar member as the property it is stored as.
Result<PropertyValue> memberProperty(const Json& value) {
  if (isBigInteger(value)) return fail(Error::Overflow);
  if (value.is_boolean()) return PropertyValue::boolean(value.get<bool>());
  if (auto integer = jsonInteger(value)) return PropertyValue::integer(*integer);
  // jsonInteger has already taken the integers it can hold, so an unsigned number that gets this
  // far is too large and is refused, not rounded to a float.
  if (value.is_number_unsigned()) return fail(Error::Overflow);
  if (value.is_number_float()) return PropertyValue::floatValue(value.get<double>());
  if (auto text = jsonString(value)) return PropertyValue::string(*text);
  return PropertyValue::null();
}

// Falls back both when the member is missing and when it is not a string, so "_class": 5 counts as
// no class.
std::string_view stringOr(const Json& document, std::string_view member, std::string_view fallback) {
  if (const Json* value = jsonMember(document, member)) {
    if (auto text = jsonString(*value)) return *text;
  }
  return fallback;
}

struct ItemLabel {
  std::string label;
  std::string_view edgeType;  // "child" or "relate"
};

// The label of an array item's child and the type of its edge: the item's
// string "_class" when it has one ("relate" unless it equals the default
// label), else the default label parent:member.
Result<ItemLabel> arrayItemLabel(std::string_view label, std::string_view member, const Json& item) {
  // Built first because the comparison below needs it, so an overlong parent:member fails even for
  // an item with its own class. With "order" and "lines", an item without "_class" gives
  // "order:lines" and "child"; "_class": "product" gives "product" and "relate".
  auto defaultLabel = documentName(label, ":", member);
  if (!defaultLabel) return fail(Error::NoSpaceLeft);
  if (const Json* classValue = jsonMember(item, "_class")) {
    if (auto text = jsonString(*classValue)) {
      return ItemLabel{std::string(*text), *text == *defaultLabel ? "child" : "relate"};
    }
  }
  return ItemLabel{std::move(*defaultLabel), "child"};
}

// Only digits pass, so signs and blanks are refused. Leading zeros are accepted: "007" equals 7. A
// number past 64 bits makes from_chars report an error and compares as unequal.
bool unsignedDecimalEquals(std::string_view text, std::uint64_t expected) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  std::uint64_t number = 0;
  auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), number);
  return code == std::errc() && end == text.data() + text.size() && number == expected;
}

// The write half of one store: the service's lock, the write transaction
// and whether the database was empty when it began.
class WriteSession {
 public:
  // Static, so that callers can refuse a write before the constructor takes the lock. A false
  // policyBound skips only the policy test; a standby refuses either way.
  static Result<void> check(Service& service, bool policyBound) {
    if (service.standby()) return fail(Error::StandbyReadOnly);
    if (policyBound && service.policyReadOnly()) return fail(Error::PolicyReadOnly);
    return {};
  }

  explicit WriteSession(Service& service) : service_(service), lock_(service.lock()) {}

  Result<void> begin() {
    if (auto writable = service_.checkWritable(); !writable) return writable;
    auto txn = service_.graph().beginWriteTxn();
    if (!txn) return fail(txn.error());
    txn_ = std::move(*txn);
    // The count is taken before the first write, so vertices that this transaction adds later do
    // not change databaseWasEmpty_.
    auto count = service_.graph().vertexCount(txn_);
    if (!count) return fail(count.error());
    databaseWasEmpty_ = *count == 0;
    return {};
  }

  GraphStore& store() { return service_.graph(); }
  Transaction& txn() { return txn_; }
  bool databaseWasEmpty() const { return databaseWasEmpty_; }
  // The transaction is aborted by its destructor on every other path.
  Result<void> commit() { return txn_.commit(); }

 private:
  Service& service_;
  // Declared before txn_ and therefore destroyed after it: an uncommitted transaction is aborted
  // while the lock is still held.
  std::unique_lock<RwLock> lock_;
  Transaction txn_;
  bool databaseWasEmpty_ = false;
};

// The division drops the milliseconds: 1999 gives 1. Each store call reads the clock once, so its
// documents share one "updatedOn".
std::int64_t secondsNow(const Clock& clock) { return clock.wallMillis() / 1000; }

}  // namespace

// Picks the same property types as memberProperty, so a lookup value has the type under which the
// member was stored. Null, arrays and objects give none.
std::optional<PropertyValue> keyLookupValue(const Json& value) {
  if (value.is_boolean()) return PropertyValue::boolean(value.get<bool>());
  if (auto integer = jsonInteger(value)) return PropertyValue::integer(*integer);
  if (value.is_number_float()) return PropertyValue::floatValue(value.get<double>());
  if (auto text = jsonString(value)) return PropertyValue::string(*text);
  return std::nullopt;
}

// --- DocumentWriter ----------------------------------------------------------------

DocumentWriter::DocumentWriter(GraphStore& store, Transaction& txn, bool databaseWasEmpty, std::int64_t nowSeconds)
    : store_(store),
      txn_(txn),
      layoutB_(usesDocumentLabelIds(store)),
      databaseWasEmpty_(databaseWasEmpty),
      nowSeconds_(nowSeconds) {}

Result<VertexId> DocumentWriter::upsertDocument(std::string_view label, const Json& document) {
  return upsert(label, document, 0);
}

Result<VertexId> DocumentWriter::updateDocumentVertex(VertexId vertex, std::string_view label, const Json& document) {
  return update(vertex, label, document, 0);
}

Result<std::optional<VertexId>> DocumentWriter::findByKey(std::string_view key, const PropertyValue& value) {
  return store_.findVertexByKey(txn_, key, value);
}

// Tries the ways a document can name its vertex in a fixed order: "_label" with "_id" in layout B,
// then "_id", then the member named by "_key". The first hit is updated; without one a new vertex
// is created. Nested values come back here with depth + 1, so the depth check bounds the
// recursion.
Result<VertexId> DocumentWriter::upsert(std::string_view label, const Json& document, std::size_t depth) {
  if (!document.is_object()) return fail(Error::InvalidEntity);
  if (depth > kMaxDocumentDepth) return fail(Error::NestingTooDeep);

  // Layout B: "_label" with "_id" names the document outright.
  if (layoutB_) {
    if (const Json* labelValue = jsonMember(document, "_label")) {
      auto text = jsonString(*labelValue);
      if (!text) return fail(Error::InvalidDocumentLabel);
      if (*text != label) return fail(Error::DocumentLabelMismatch);
      if (const Json* idValue = jsonMember(document, "_id")) {
        auto counter = jsonInteger(*idValue);
        if (!counter || *counter < 1) return fail(Error::InvalidDocumentCounter);
        // The store resolves the counter together with its label. A failure ends the upsert here
        // instead of falling through to the lookups below or to create.
        auto vertex = store_.resolveDocumentId(txn_, label, static_cast<std::uint64_t>(*counter));
        if (!vertex) {
          return fail(vertex.error() == Error::OperationUnsupported ? Error::DocumentIdFormatUnsupported
                                                                     : vertex.error());
        }
        return update(*vertex, label, document, depth);
      }
    }
  }

  if (const Json* idValue = jsonMember(document, "_id")) {
    if (auto number = jsonInteger(*idValue)) {
      // A number is tried first as the vertex id itself: "_id": 42 updates vertex 42 under its
      // stored label when it exists. Otherwise, or when negative, it is looked up as an "_id"
      // property value.
      if (*number >= 0) {
        auto existing = store_.findVertexLabel(txn_, static_cast<VertexId>(*number), &scratch_);
        if (!existing) return fail(existing.error());
        if (*existing) return update(static_cast<VertexId>(*number), std::string(**existing), document, depth);
      }
      auto found = findByKey("_id", PropertyValue::integer(*number));
      if (!found) return fail(found.error());
      if (*found) return updateFound(**found, label, document, depth);
    } else if (auto text = jsonString(*idValue); text && !text->empty()) {
      // create and update store "_id" as the decimal text of the vertex id, so "42" finds vertex
      // 42 through this lookup.
      auto found = findByKey("_id", PropertyValue::string(*text));
      if (!found) return fail(found.error());
      if (*found) return updateFound(**found, label, document, depth);
    }
  }

  if (const Json* keyValue = jsonMember(document, "_key")) {
    if (auto keyName = jsonString(*keyValue)) {
      // "_key" holds the name of the identifying member, not its value: {"_key": "sku", "sku":
      // "A1"} looks for a vertex whose "sku" is "A1". A document that lacks the named member is
      // created as new.
      if (const Json* member = jsonMember(document, *keyName)) {
        auto found = findByKey(*keyName, keyLookupValue(*member).value_or(PropertyValue::null()));
        if (!found) return fail(found.error());
        if (*found) return updateFound(**found, label, document, depth);
      }
    }
  }

  return create(label, document, depth);
}

// A vertex found by a lookup is updated under its own label, not the one
// the store chose: its children are named after it, so an update under
// another label would name new children apart from the ones it created
// and never recognise those as its own.
Result<VertexId> DocumentWriter::updateFound(VertexId vertex, std::string_view label, const Json& document,
                                             std::size_t depth) {
  auto stored = store_.findVertexLabel(txn_, vertex, &scratch_);
  if (!stored) return fail(stored.error());
  if (!*stored) return update(vertex, label, document, depth);
  return update(vertex, std::string(**stored), document, depth);
}

// Merges into the vertex: members missing from the document keep their stored properties and
// children, and "_class" and "_key" keep their values because writeFields skips them. "updatedOn"
// is set after the members since it is not reserved, and a value in the document would otherwise
// stay.
Result<VertexId> DocumentWriter::update(VertexId vertex, std::string_view label, const Json& document,
                                        std::size_t depth) {
  if (!document.is_object()) return fail(Error::InvalidEntity);
  if (auto written = writeFields(vertex, label, document, true, depth); !written) return fail(written.error());
  if (auto set = store_.setProperty(txn_, vertex, "_id", PropertyValue::string(std::to_string(vertex))); !set) {
    return fail(set.error());
  }
  if (auto set = store_.setProperty(txn_, vertex, "updatedOn", PropertyValue::integer(nowSeconds_)); !set) {
    return fail(set.error());
  }
  return vertex;
}

Result<void> DocumentWriter::ensureImplicitIndexes(std::string_view keyMember) {
  const std::string_view names[] = {"_id", "_class", keyMember};
  const std::size_t count = keyMember == "_key" ? 2 : 3;
  for (std::size_t i = 0; i < count; ++i) {
    auto registered = store_.isIndexRegistered(txn_, "vertex", {}, names[i]);
    if (!registered) return fail(registered.error());
    if (*registered) continue;
    // An empty database has nothing to backfill; a populated one would
    // block every writer for the whole build, which is an operator's call.
    if (!databaseWasEmpty_) return fail(Error::ImplicitIndexBackfillRequired);
    if (auto done = store_.registerIndex(txn_, "vertex", {}, names[i]); !done) return fail(done.error());
  }
  return {};
}

Result<VertexId> DocumentWriter::create(std::string_view label, const Json& document, std::size_t depth) {
  const std::string classValue(stringOr(document, "_class", label));
  const std::string keyMember(stringOr(document, "_key", "_id"));
  if (auto indexed = ensureImplicitIndexes(keyMember); !indexed) return fail(indexed.error());

  auto vertex = store_.addVertex(txn_, label);
  if (!vertex) return fail(vertex.error());
  if (auto written = writeFields(*vertex, label, document, false, depth); !written) return fail(written.error());

  // Set after the members so that it wins over an "updatedOn" in the document. "_key" records the
  // name of the key member, which childKeyMatches reads later to compare array items with this
  // vertex.
  const PropertyValue identity[] = {
      PropertyValue::string(std::to_string(*vertex)),
      PropertyValue::string(classValue),
      PropertyValue::string(keyMember),
      PropertyValue::integer(nowSeconds_),
  };
  const std::string_view keys[] = {"_id", "_class", "_key", "updatedOn"};
  for (std::size_t i = 0; i < 4; ++i) {
    if (auto set = store_.setProperty(txn_, *vertex, keys[i], identity[i]); !set) return fail(set.error());
  }
  return *vertex;
}

Result<void> DocumentWriter::writeFields(VertexId vertex, std::string_view label, const Json& document, bool replace,
                                         std::size_t depth) {
  // Two names travel down from here: label names new children, while classLabel is used to
  // recognise children the document owns. For a document labelled "order" with no "_class" both
  // are "order".
  const std::string_view classLabel = stringOr(document, "_class", label);
  for (const auto& [name, value] : document.get_ref<const Json::object_t&>()) {
    if (isReservedMember(name, layoutB_)) continue;
    if (value.is_object()) {
      if (auto written = writeObjectMember(vertex, label, classLabel, name, value, replace, depth); !written) {
        return written;
      }
    } else if (value.is_array()) {
      if (auto written = writeArrayMember(vertex, label, classLabel, name, value, replace, depth); !written) {
        return written;
      }
    } else {
      auto property = memberProperty(value);
      if (!property) return fail(property.error());
      if (auto set = store_.setProperty(txn_, vertex, name, *property); !set) return set;
    }
  }
  return {};
}

Result<bool> DocumentWriter::classIs(VertexId vertex, std::string_view classLabel) {
  auto stored = store_.getVertexProperty(txn_, vertex, "_class", &scratch_);
  if (!stored) return fail(stored.error());
  return *stored && (*stored)->tag() == PropertyTag::string && (*stored)->bytes() == classLabel;
}

Result<void> DocumentWriter::writeObjectMember(VertexId vertex, std::string_view label, std::string_view classLabel,
                                               std::string_view member, const Json& value, bool replace,
                                               std::size_t depth) {
  // For label "order" and member "address" the child label is "order:address" and the marker
  // "object:address". The marker serves twice: as the label of the edge and as the property value
  // that leads a reader to it.
  auto childLabel = documentName(label, ":", member);
  auto marker = documentName(kObjectMarker, "", member);
  if (!childLabel || !marker) return fail(Error::LabelTooLong);

  const PropertyValue childType = PropertyValue::string("child");
  const PropertyEntry edgeProperties[] = {{"type", &childType}};
  if (!replace) {
    auto child = upsert(*childLabel, value, depth + 1);
    if (!child) return fail(child.error());
    if (auto edge = store_.addEdge(txn_, vertex, *child, *marker, edgeProperties); !edge) return fail(edge.error());
  } else {
    // The member names one object: link the child it names now, unlink the
    // earlier one, and remove that one when this document owns it (as an
    // array drops the owned items it no longer holds).
    auto earlier = childLinks(store_, txn_, vertex, *marker);
    if (!earlier) return fail(earlier.error());
    // The earlier links were collected before this upsert, so the loop below cannot drop the edge
    // added here. If the upsert lands on a child already linked, its edge is kept and no second
    // one is added.
    auto child = upsert(*childLabel, value, depth + 1);
    if (!child) return fail(child.error());
    bool linked = false;
    for (const ChildLink& link : *earlier) linked = linked || link.child == *child;
    if (!linked) {
      if (auto edge = store_.addEdge(txn_, vertex, *child, *marker, edgeProperties); !edge) return fail(edge.error());
    }
    auto ownedLabel = documentName(classLabel, ":", member);
    for (const ChildLink& link : *earlier) {
      if (link.child == *child) continue;
      if (auto dropped = store_.dropEdge(txn_, link.edge); !dropped) return dropped;
      // A link back to this vertex loses its edge but not its target, which is the document being
      // written. Without an owned label there is no class to test, so only the edge goes.
      if (!ownedLabel || link.child == vertex) continue;
      auto owned = classIs(link.child, *ownedLabel);
      if (!owned) return fail(owned.error());
      if (*owned) {
        if (auto dropped = store_.dropVertex(txn_, link.child); !dropped) return dropped;
      }
    }
  }
  return store_.setProperty(txn_, vertex, member, PropertyValue::string(*marker));
}

Result<void> DocumentWriter::writeArrayMember(VertexId vertex, std::string_view label, std::string_view classLabel,
                                              std::string_view member, const Json& items, bool replace,
                                              std::size_t depth) {
  bool anyObject = false;
  bool anyOther = false;
  // The whole array is checked before any write. An array inside the array is refused even when it
  // is the only item; null counts as a scalar.
  for (const Json& item : items) {
    if (item.is_array()) return fail(Error::MixedArrayItems);
    (item.is_object() ? anyObject : anyOther) = true;
  }
  if (anyObject && anyOther) return fail(Error::MixedArrayItems);
  auto edgeLabel = documentName(kArrayMarker, "", member);

  if (anyOther) {
    // An array of scalars: one property. Owned children that an earlier
    // array of objects left under this member go.
    if (replace && edgeLabel) {
      if (auto pruned = pruneArrayChildren(vertex, classLabel, member, *edgeLabel, nullptr); !pruned) return pruned;
    }
    std::string text(kPrimitiveArrayMarker);
    if (auto written = writeJson(items, text); !written) return written;
    return store_.setProperty(txn_, vertex, member, PropertyValue::string(text));
  }

  // An empty array comes here too, as neither flag is set: on an update the owned children are
  // pruned, and the marker is stored without new edges.
  if (!edgeLabel) return fail(Error::LabelTooLong);
  // Marks the items already stored through an existing edge; the last loop links only the rest.
  std::vector<bool> matched(items.size(), false);
  if (replace) {
    // Pruning comes first so that the childLinks call below returns only the edges that survive
    // it.
    if (auto pruned = pruneArrayChildren(vertex, classLabel, member, *edgeLabel, &items); !pruned) return pruned;
    // Items that name a child still linked update it in place; its edge
    // takes the item's new position.
    auto linked = childLinks(store_, txn_, vertex, *edgeLabel);
    if (!linked) return fail(linked.error());
    // Each link takes the first unmatched item that fits its child, so two links cannot claim one
    // item. If the child with "_id" "5" has seq 1 and its item now comes second, matched[1] is set
    // and seq becomes 2.
    for (const ChildLink& link : *linked) {
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (matched[i]) continue;
        auto matches = childKeyMatches(link.child, items[i]);
        if (!matches) return fail(matches.error());
        if (!*matches) continue;
        matched[i] = true;
        auto itemLabel = arrayItemLabel(label, member, items[i]);
        if (!itemLabel) return fail(itemLabel.error());
        if (auto stored = upsert(itemLabel->label, items[i], depth + 1); !stored) return fail(stored.error());
        const auto position = static_cast<std::int64_t>(i + 1);
        auto seq = store_.getEdgeProperty(txn_, link.edge, "seq", &scratch_);
        if (!seq) return fail(seq.error());
        if (!*seq || !(*seq)->isWholeNumber() || (*seq)->asInteger() != position) {
          if (auto set = store_.setEdgeProperty(txn_, link.edge, "seq", PropertyValue::integer(position)); !set) {
            return set;
          }
        }
        break;
      }
    }
  }

  const PropertyValue memberName = PropertyValue::string(member);
  // The remaining items get a new edge even when their upsert found an existing vertex. seq counts
  // from 1 over the whole array, so new and kept edges share one order: with items 0 and 2
  // matched, item 1 gets seq 2.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (matched[i]) continue;
    auto itemLabel = arrayItemLabel(label, member, items[i]);
    if (!itemLabel) return fail(itemLabel.error());
    auto child = upsert(itemLabel->label, items[i], depth + 1);
    if (!child) return fail(child.error());
    const PropertyValue type = PropertyValue::string(itemLabel->edgeType);
    const PropertyValue seq = PropertyValue::integer(static_cast<std::int64_t>(i + 1));
    const PropertyEntry edgeProperties[] = {{"type", &type}, {"seq", &seq}, {"key", &memberName}};
    if (auto edge = store_.addEdge(txn_, vertex, *child, *edgeLabel, edgeProperties); !edge) return fail(edge.error());
  }
  return store_.setProperty(txn_, vertex, member, PropertyValue::string(*edgeLabel));
}

// Null items means that no owned child is kept, which is how an array of scalars clears out
// earlier objects. Otherwise a child stays when some item matches its key.
Result<void> DocumentWriter::pruneArrayChildren(VertexId parent, std::string_view classLabel, std::string_view member,
                                                std::string_view edgeLabel, const Json* items) {
  auto ownedLabel = documentName(classLabel, ":", member);
  if (!ownedLabel) return {};  // nothing can be owned under a label that long
  auto linked = childLinks(store_, txn_, parent, edgeLabel);
  if (!linked) return fail(linked.error());
  for (const ChildLink& link : *linked) {
    // A link from the vertex to itself is skipped, since dropping its target would delete the
    // document being written.
    if (link.child == parent) continue;
    bool keep = false;
    if (items != nullptr) {
      for (const Json& item : *items) {
        auto matches = childKeyMatches(link.child, item);
        if (!matches) return fail(matches.error());
        if (*matches) {
          keep = true;
          break;
        }
      }
    }
    if (keep) continue;
    // Only owned children go; related documents stay, with their edges.
    auto owned = classIs(link.child, *ownedLabel);
    if (!owned) return fail(owned.error());
    if (!*owned) continue;
    if (auto dropped = store_.dropEdge(txn_, link.edge); !dropped) return dropped;
    if (auto dropped = store_.dropVertex(txn_, link.child); !dropped) return dropped;
  }
  return {};
}

// The stored child decides which member is compared: its "_key" names it, with "_id" as the
// fallback. A child whose "_key" is "sku" matches an item only by "sku", even if their ids agree.
Result<bool> DocumentWriter::childKeyMatches(VertexId child, const Json& item) {
  if (!item.is_object()) return false;
  auto keyProperty = store_.getVertexProperty(txn_, child, "_key", &scratch_);
  if (!keyProperty) return fail(keyProperty.error());
  std::string keyMember = "_id";
  if (*keyProperty && (*keyProperty)->tag() == PropertyTag::string) keyMember = (*keyProperty)->bytes();

  auto stored = store_.getVertexProperty(txn_, child, keyMember, &scratch_);
  if (!stored) return fail(stored.error());
  const Json* itemValue = jsonMember(item, keyMember);
  if (!*stored || itemValue == nullptr) return false;
  const PropertyValue& value = **stored;
  // The stored type decides what JSON can match. An integer 5 matches the number 5 but not the
  // text "5", while a vertex id accepts both forms. Tags not listed here match nothing.
  switch (value.tag()) {
    case PropertyTag::vertex_id: {
      // The sign is tested before the cast, which would turn -1 into the largest 64-bit id.
      if (auto number = jsonInteger(*itemValue)) return *number >= 0 && static_cast<std::uint64_t>(*number) == value.asId();
      if (auto text = jsonString(*itemValue)) return unsignedDecimalEquals(*text, value.asId());
      return false;
    }
    case PropertyTag::integer:
    case PropertyTag::long_: {
      auto number = jsonInteger(*itemValue);
      return number && *number == value.asInteger();
    }
    case PropertyTag::string: {
      auto text = jsonString(*itemValue);
      return text && *text == value.bytes();
    }
    default:
      return false;
  }
}

// --- Stores --------------------------------------------------------------------------

Result<VertexId> storeDocument(Service& service, bool policyBound, std::optional<std::string_view> label,
                               const Json& document, const Clock& clock) {
  if (auto allowed = WriteSession::check(service, policyBound); !allowed) return fail(allowed.error());
  WriteSession session(service);
  if (auto begun = session.begin(); !begun) return fail(begun.error());
  GraphStore& store = session.store();
  const bool layoutB = usesDocumentLabelIds(store);

  // The caller's label comes first, then "_label" in layout B, then "_class", then "vertex". A
  // "_label" that is not a string is an error and does not fall back to "_class".
  std::string_view chosen = label.value_or("vertex");
  if (!label && document.is_object()) {
    const Json* labelValue = layoutB ? jsonMember(document, "_label") : nullptr;
    if (labelValue != nullptr) {
      auto text = jsonString(*labelValue);
      if (!text) return fail(Error::InvalidDocumentLabel);
      chosen = *text;
    } else {
      chosen = stringOr(document, "_class", chosen);
    }
  }

  DocumentWriter writer(store, session.txn(), session.databaseWasEmpty(), secondsNow(clock));
  auto vertex = writer.upsertDocument(chosen, document);
  if (!vertex) return fail(vertex.error());
  if (auto committed = session.commit(); !committed) return fail(committed.error());
  return *vertex;
}

// The items share one transaction and one commit, so one bad item undoes the batch. The returned
// ids follow the order of the items; items that resolve to the same vertex repeat its id.
Result<std::vector<VertexId>> storeDocuments(Service& service, std::optional<std::string_view> label,
                                             std::optional<std::string_view> key, const Json& items,
                                             const Clock& clock) {
  if (auto allowed = WriteSession::check(service, true); !allowed) return fail(allowed.error());
  if (!items.is_array()) return fail(Error::InvalidRequest);
  WriteSession session(service);
  if (auto begun = session.begin(); !begun) return fail(begun.error());
  GraphStore& store = session.store();
  Transaction& txn = session.txn();
  const bool layoutB = usesDocumentLabelIds(store);
  DocumentWriter writer(store, txn, session.databaseWasEmpty(), secondsNow(clock));
  std::pmr::unsynchronized_pool_resource scratch;

  std::vector<VertexId> stored;
  stored.reserve(items.size());
  for (const Json& item : items) {
    if (!item.is_object()) return fail(Error::InvalidRequest);
    const Json* labelValue = jsonMember(item, "_label");
    const Json* idValue = jsonMember(item, "_id");
    if (layoutB && idValue != nullptr && labelValue == nullptr) return fail(Error::MissingDocumentLabel);

    const Json* document = &item;
    // Declared outside the branch that fills it, because document may point at it until the upsert
    // below.
    Json withFoundId;  // layout A: the item naming the vertex its key found
    if (key) {
      const Json* keyValue = jsonMember(item, *key);
      if (keyValue == nullptr) return fail(Error::MissingKeyField);
      auto lookup = keyLookupValue(*keyValue);
      if (!lookup) return fail(Error::UnsupportedKeyValueType);
      auto found = store.findVertexByKey(txn, *key, *lookup);
      if (!found) return fail(found.error());
      // In layout B the vertex is updated directly, since "_id" there is a counter and not the
      // full vertex id that upsert could look up. First, whatever the call or the item says about
      // label and id must agree with the vertex found.
      if (*found && layoutB) {
        const VertexId vertex = **found;
        auto foundLabel = store.findVertexLabel(txn, vertex, &scratch);
        if (!foundLabel) return fail(foundLabel.error());
        if (!*foundLabel) return fail(Error::DocumentVertexNotFound);
        const std::string_view vertexLabel = **foundLabel;
        if (label && *label != vertexLabel) return fail(Error::DocumentLabelMismatch);
        if (labelValue != nullptr && jsonString(*labelValue) != vertexLabel) return fail(Error::DocumentLabelMismatch);
        if (idValue != nullptr) {
          auto counter = jsonInteger(*idValue);
          // An "_id" of 17 is accepted only if the masked bits of the vertex id are 17. Values
          // below 1 are refused before the cast to unsigned.
          if (!counter || *counter < 1 || static_cast<std::uint64_t>(*counter) != (vertex & kDocumentCounterMask)) {
            return fail(Error::DocumentIdMismatch);
          }
        }
        auto updated = writer.updateDocumentVertex(vertex, vertexLabel, item);
        if (!updated) return fail(updated.error());
        stored.push_back(*updated);
        continue;
      }
      if (*found) {
        // The copy carries the found vertex id as a number, replacing an "_id" of its own, so
        // upsert takes its direct vertex path and updates the vertex the key found.
        withFoundId = item;
        withFoundId["_id"] = static_cast<std::uint64_t>(**found);
        document = &withFoundId;
      } else if (layoutB && labelValue != nullptr && idValue != nullptr) {
        // The item names a document by id that its key does not find.
        return fail(Error::DocumentKeyMismatch);
      }
    }

    std::string_view itemLabel;
    if (label) {
      itemLabel = *label;
    } else if (layoutB && labelValue != nullptr) {
      auto text = jsonString(*labelValue);
      if (!text) return fail(Error::InvalidDocumentLabel);
      itemLabel = *text;
    } else {
      itemLabel = stringOr(item, "_class", "vertex");
    }
    auto vertex = writer.upsertDocument(itemLabel, *document);
    if (!vertex) return fail(vertex.error());
    stored.push_back(*vertex);
  }
  if (auto committed = session.commit(); !committed) return fail(committed.error());
  return stored;
}

}  // namespace ostrel
