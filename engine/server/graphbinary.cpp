/*
 * Converts between Value trees and GraphBinary bytes, and builds and sends the replies to Gremlin
 * requests. Writing starts at writeValue, which switches on the value's kind and recurses through
 * the writers of containers and elements; an optional store context supplies edge properties and
 * missing end labels. Reading starts at readGraphBinaryValue, which consumes the type code and
 * flag, then leaves the payload to readPayload, whose nested values come back through the same
 * entry. Position, depth and value count live in the reader, so limits hold across nesting. Each
 * reply message is encoded in memory before sendMessage frames it.
 */
#include "engine/server/graphbinary.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <new>

#include "engine/base/endian.h"
#include "engine/base/log.h"
#include "engine/query/property_conversion.h"
#include "engine/query/value_clone.h"
#include "engine/server/frame_sinks.h"

namespace ostrel {

namespace {

// Type codes of GraphBinary v1.
enum TypeCode : std::uint8_t {
  kInt = 0x01,
  kLong = 0x02,
  kString = 0x03,
  kDate = 0x04,
  kTimestamp = 0x05,
  kDouble = 0x07,
  kFloat = 0x08,
  kList = 0x09,
  kMap = 0x0A,
  kSet = 0x0B,
  kUuid = 0x0C,
  kEdge = 0x0D,
  kPath = 0x0E,
  kProperty = 0x0F,
  kBytecodeAsLists = 0x10,
  kVertex = 0x11,
  kVertexProperty = 0x12,
  kBytecode = 0x15,
  kCardinality = 0x16,
  kColumn = 0x17,
  kDirection = 0x18,
  kOperator = 0x19,
  kOrder = 0x1A,
  kPick = 0x1B,
  kPop = 0x1C,
  kP = 0x1E,
  kScope = 0x1F,
  kT = 0x20,
  kTraverser = 0x21,
  kBoolean = 0x27,
  kTextP = 0x28,
  kBulkSet = 0x2A,
  kMerge = 0x2E,
  kUnspecifiedNull = 0xFE,
};

// Flag byte after a type code: 0x00 announces a payload, 0x01 a null without one. The optional
// message in a response head uses the same two flags.
constexpr char kValuePresent = 0x00;
// Null is a code and flag pair with no payload. The writers also append it where the format
// expects a parent or a property list that there is nothing to fill with.
constexpr std::string_view kNullValue("\xFE\x01", 2);
constexpr std::string_view kSymbolicText = "(SymbolicExpr)";

// --- Writing --------------------------------------------------------------

void appendCode(std::string& out, std::uint8_t code) {
  out.push_back(static_cast<char>(code));
  out.push_back(kValuePresent);
}

// Counts and string lengths take 4 bytes, big-endian. The reading side loads them as signed and
// rejects negative ones.
void appendCount(std::string& out, std::size_t count) { appendBig(out, static_cast<std::uint32_t>(count)); }

// The cast to unsigned keeps the two's complement bits, so -1 goes out as eight FF bytes after the
// code and flag.
void appendLongValue(std::string& out, std::int64_t number) {
  appendCode(out, kLong);
  appendBig(out, static_cast<std::uint64_t>(number));
}

void appendDoubleValue(std::string& out, double number) {
  appendCode(out, kDouble);
  appendBig(out, std::bit_cast<std::uint64_t>(number));
}

// Ids are unsigned here but travel as a signed Long: one of 2^63 or more goes out negative, and
// readId's cast back to unsigned restores the same bits.
void appendId(std::string& out, std::uint64_t id) { appendLongValue(out, static_cast<std::int64_t>(id)); }

Result<void> writeValue(std::string& out, const Value& value, const GraphBinaryStoreContext* store);

// A VertexProperty: its id (the owning vertex's id and the key, as
// "<vertex id>:<key>", since a vertex holds one value per key), the key,
// the value, no parent and no properties of its own.
Result<void> writeVertexPropertyBody(std::string& out, std::uint64_t vertexId, std::string_view key,
                                     const Value& value) {
  // The largest 64-bit id has 20 decimal digits, so to_chars cannot run out of room and its error
  // code needs no check.
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, vertexId).ptr;
  const std::size_t length = static_cast<std::size_t>(end - digits);
  appendCode(out, kString);
  // The length is written before the text is put together, so it must count exactly the three
  // parts appended below. Vertex 12 with key "age" gives "12:age" and a length of 2 + 1 + 3 = 6.
  appendCount(out, length + 1 + key.size());
  out.append(digits, length);
  out.push_back(':');
  out.append(key);
  appendGraphBinaryBareString(out, key);
  // The value is written without the store, so an edge nested in a property shows the properties
  // it carries itself.
  if (auto written = writeValue(out, value, nullptr); !written) return written;
  out.append(kNullValue);  // parent
  out.append(kNullValue);  // properties
  return {};
}

Result<void> writeVertex(std::string& out, const VertexValue& vertex) {
  appendId(out, vertex.id);
  appendGraphBinaryBareString(out, vertex.label);
  // The properties form a List whose entries each have their own type code. Unlike an edge, a
  // vertex is written from the value alone; the store is not consulted.
  appendCode(out, kList);
  appendCount(out, vertex.properties.size());
  for (const auto& entry : vertex.properties) {
    appendCode(out, kVertexProperty);
    if (auto written = writeVertexPropertyBody(out, vertex.id, entry.keyText(), entry.value()); !written) return written;
  }
  return {};
}

// Starts a Property: code, flag and bare key. The caller must add the value and then a null for
// the parent, or the next item would be read as part of this one.
void appendPropertyHead(std::string& out, std::string_view key) {
  appendCode(out, kProperty);
  appendGraphBinaryBareString(out, key);
}

// Writes a stored property by its tag, widening as it goes: both integer tags become Long and both
// real tags Double, so the stored width cannot be told from the output. Vertex and edge ids become
// Long, and a symbolic value becomes its fixed text.
void appendStoredProperty(std::string& out, const PropertyValue& value) {
  switch (value.tag()) {
    case PropertyTag::string:
      appendGraphBinaryString(out, value.bytes());
      return;
    case PropertyTag::integer:
    case PropertyTag::long_:
      appendLongValue(out, value.asInteger());
      return;
    case PropertyTag::float_:
    case PropertyTag::double_:
      appendDoubleValue(out, value.asReal());
      return;
    case PropertyTag::boolean:
      appendCode(out, kBoolean);
      out.push_back(value.asBoolean() ? 1 : 0);
      return;
    case PropertyTag::vertex_id:
    case PropertyTag::edge_id:
      appendId(out, value.asId());
      return;
    case PropertyTag::symbolic:
      appendGraphBinaryString(out, kSymbolicText);
      return;
    case PropertyTag::null_val:
      // Leaves the switch for the shared null below, which also catches a tag that matches no
      // case.
      break;
  }
  out.append(kNullValue);
}

// An end's label: the edge value's own, else the stored vertex's, else
// the empty String.
Result<void> appendEndLabel(std::string& out, const OptionalByteString& label, std::uint64_t vertex,
                            const GraphBinaryStoreContext* store) {
  if (label) {
    // A label held by the edge and one found in the store both pass through stripStringHeader, so
    // the output has the same form whichever source supplied it.
    appendGraphBinaryBareString(out, stripStringHeader((*label).view()));
    return {};
  }
  if (store == nullptr) {
    appendGraphBinaryBareString(out, {});
    return {};
  }
  // Reached only when the edge has no label for this end. A failed lookup fails the whole write,
  // while a vertex without a label to be found yields an empty string.
  auto found = store->store.findVertexLabel(store->transaction, vertex, store->memory);
  if (!found) return fail(found.error());
  appendGraphBinaryBareString(out, *found ? stripStringHeader(**found) : std::string_view());
  return {};
}

// The properties of an edge as the store holds them. Layout A keeps the
// weight and the timestamp in the edge's record; they are written in front
// when no property of that name exists, as the NDJSON export does.
Result<void> writeStoredEdgeProperties(std::string& out, const EdgeValue& edge, const GraphBinaryStoreContext& store) {
  // Counted first: the list's count precedes its entries.
  std::size_t stored = 0;
  bool hasWeight = false;
  bool hasTimestamp = false;
  {
    // The first pass only counts the entries and notes whether the two names occur. The block
    // around it ends this iterator's life before the second pass opens another.
    auto entries = store.store.edgePropertyEntries(store.transaction, edge.id, store.memory);
    if (!entries) return fail(entries.error());
    PropertyEntry entry;
    while (true) {
      auto more = (*entries)->next(entry);
      if (!more) return fail(more.error());
      if (!*more) break;
      hasWeight = hasWeight || entry.key == "weight";
      hasTimestamp = hasTimestamp || entry.key == "timestamp";
      ++stored;
    }
  }
  std::optional<EdgeRecord> record;
  // The record is fetched only in layout A and only when at least one of the two names is missing
  // from the properties; otherwise it stays empty and both flags below are false.
  if (store.store.storageFormat() == StorageFormat::layoutA && (!hasWeight || !hasTimestamp)) {
    auto found = store.store.getEdge(store.transaction, edge.id);
    if (!found) return fail(found.error());
    record = *found;
  }
  const bool recordWeight = record && !hasWeight;
  const bool recordTimestamp = record && !hasTimestamp;
  // The count must cover the entries taken from the record as well. In layout A, with two stored
  // properties of which one is "weight" and none is "timestamp", it is 2 + 0 + 1 = 3: the record's
  // timestamp comes first, then the two stored entries.
  appendCount(out, stored + (recordWeight ? 1 : 0) + (recordTimestamp ? 1 : 0));
  if (recordWeight) {
    appendPropertyHead(out, "weight");
    appendDoubleValue(out, record->weight);
    out.append(kNullValue);
  }
  if (recordTimestamp) {
    appendPropertyHead(out, "timestamp");
    appendLongValue(out, static_cast<std::int64_t>(record->timestamp));
    out.append(kNullValue);
  }
  // With no stored entries the list is already complete, so the second scan is not opened.
  if (stored == 0) return {};

  auto entries = store.store.edgePropertyEntries(store.transaction, edge.id, store.memory);
  if (!entries) return fail(entries.error());
  PropertyEntry entry;
  // The loop runs to the count already written rather than to the end of the iterator, so the
  // number of entries always matches the list's header when it succeeds.
  for (std::size_t written = 0; written < stored; ++written) {
    auto more = (*entries)->next(entry);
    if (!more) return fail(more.error());
    // The store changed nothing in between: the transaction is the same.
    if (!*more) return fail(Error::Unexpected);
    appendPropertyHead(out, entry.key);
    appendStoredProperty(out, *entry.value);
    // The null parent that closes the Property begun by appendPropertyHead.
    out.append(kNullValue);
  }
  return {};
}

// Writes an edge after its type code: id, label, the in-vertex and its label, the out-vertex and
// its label, a null parent, then the property list. The in end comes before the out end, and
// readEdge relies on the same order.
Result<void> writeEdge(std::string& out, const EdgeValue& edge, const GraphBinaryStoreContext* store) {
  appendId(out, edge.id);
  appendGraphBinaryBareString(out, edge.label);
  appendId(out, edge.inV);
  if (auto written = appendEndLabel(out, edge.inVLabel, edge.inV, store); !written) return written;
  appendId(out, edge.outV);
  if (auto written = appendEndLabel(out, edge.outVLabel, edge.outV, store); !written) return written;
  out.append(kNullValue);  // parent
  appendCode(out, kList);
  // With a store, the property list is built from the store and edge.properties is ignored. Both
  // branches write the count themselves, right after the List code above.
  if (store != nullptr) return writeStoredEdgeProperties(out, edge, *store);
  // Without the store: the properties the edge value carries.
  appendCount(out, edge.properties.size());
  for (const auto& entry : edge.properties) {
    appendPropertyHead(out, entry.keyText());
    if (auto written = writeValue(out, entry.value(), nullptr); !written) return written;
    out.append(kNullValue);
  }
  return {};
}

// Shared by List and Set, which differ only in their code. A failing item stops the write with the
// count and the earlier items already in the buffer, so the caller has to drop what was appended.
Result<void> writeItems(std::string& out, std::uint8_t code, const ValueList& items,
                        const GraphBinaryStoreContext* store) {
  appendCode(out, code);
  appendCount(out, items.size());
  for (const Value& item : items) {
    if (auto written = writeValue(out, item, store); !written) return written;
  }
  return {};
}

// Writes the path as two Lists: one Set of label strings per object, then the objects themselves.
Result<void> writePath(std::string& out, const PathValue& path, const GraphBinaryStoreContext* store) {
  appendCode(out, kList);
  appendCount(out, path.objects.size());
  for (std::size_t i = 0; i < path.objects.size(); ++i) {
    appendCode(out, kSet);
    // Objects past the end of the label list get an empty Set, which keeps both Lists equally
    // long. With three objects and one label set, the output has that set followed by two empty
    // ones.
    if (i >= path.labels.size()) {
      appendCount(out, 0);
      continue;
    }
    appendCount(out, path.labels[i].size());
    for (const ByteString& label : path.labels[i]) appendGraphBinaryString(out, label);
  }
  return writeItems(out, kList, path.objects, store);
}

// Map keys go with their kind: a key that is a number, a boolean, an element
// or a list (groupCount().by('age'), groupCount() of vertices) is written as
// that value. Names are strings, but an element's map (valueMap(true),
// elementMap()) starts with "t.id" or "t.label"; drivers look those keys up
// as the T enum, and an edge's ends ("IN", "OUT", each a map of "id" and
// "label") as the Direction enum holding T-keyed maps.
enum class MapKeys : std::uint8_t { text, element, end };

// An enum constant is its code and flag followed by a complete String value, not a bare one. The
// reader therefore gets the name by reading one more value.
void appendEnum(std::string& out, std::uint8_t code, std::string_view name) {
  appendCode(out, code);
  appendGraphBinaryString(out, name);
}

Result<void> writeMap(std::string& out, const ValueMap& map, MapKeys keys, const GraphBinaryStoreContext* store) {
  // Only the first entry decides whether this is an element's map; a "t.id" further back stays a
  // plain string key. A map entered as an end skips the test and keeps its mode.
  if (keys == MapKeys::text && !map.empty() && (map[0].keyText() == "t.id" || map[0].keyText() == "t.label")) {
    keys = MapKeys::element;
  }
  appendCode(out, kMap);
  appendCount(out, map.size());
  for (const auto& entry : map) {
    const Value& value = entry.value();
    // A key of another kind is written as a complete value and takes no part in the enum handling
    // below, whatever the mode.
    if (!entry.key().is(ValueKind::string)) {
      if (auto written = writeValue(out, entry.key(), store); !written) return written;
      if (auto written = writeValue(out, value, store); !written) return written;
      continue;
    }
    const std::string_view key = entry.keyText();
    if (keys == MapKeys::element && (key == "t.id" || key == "t.label")) {
      // Dropping the first two characters turns "t.id" into the T constant "id" and "t.label" into
      // "label".
      appendEnum(out, kT, key.substr(2));
    } else if (keys == MapKeys::element && (key == "IN" || key == "OUT") && value.is(ValueKind::map)) {
      appendEnum(out, kDirection, key);
      // The end's map is written directly with its own mode, because writeValue would start it in
      // text mode and leave its "id" and "label" as strings. For {"t.id": 7, "IN": {"id": 2}} the
      // keys become T id, Direction IN and, inside it, T id.
      if (auto written = writeMap(out, value.map(), MapKeys::end, store); !written) return written;
      continue;
    } else if (keys == MapKeys::end && (key == "id" || key == "label")) {
      appendEnum(out, kT, key);
    } else {
      appendGraphBinaryString(out, key);
    }
    if (auto written = writeValue(out, value, store); !written) return written;
  }
  return {};
}

// Writes one complete value, code and flag included, and is the point every nested value passes
// through. It may throw bad_alloc while the buffer grows; the public functions that call it turn
// that into OutOfMemory.
Result<void> writeValue(std::string& out, const Value& value, const GraphBinaryStoreContext* store) {
  switch (value.kind()) {
    case ValueKind::int_:
      appendCode(out, kInt);
      appendBig(out, static_cast<std::uint32_t>(value.asInt()));
      return {};
    case ValueKind::long_:
      appendLongValue(out, value.asLong());
      return {};
    case ValueKind::double_:
      appendDoubleValue(out, value.asDouble());
      return {};
    case ValueKind::boolean:
      appendCode(out, kBoolean);
      out.push_back(value.asBoolean() ? 1 : 0);
      return {};
    case ValueKind::string:
      appendGraphBinaryString(out, value.asString());
      return {};
    case ValueKind::symbolic:
      appendGraphBinaryString(out, kSymbolicText);
      return {};
    case ValueKind::uuid:
      appendCode(out, kUuid);
      // The uuid's bytes go out raw, without a length, as the format fixes their number.
      out.append(reinterpret_cast<const char*>(value.uuid().data()), value.uuid().size());
      return {};
    case ValueKind::null_val:
      out.append(kNullValue);
      return {};
    case ValueKind::list:
      return writeItems(out, kList, value.items(), store);
    case ValueKind::set:
      return writeItems(out, kSet, value.items(), store);
    case ValueKind::map:
      return writeMap(out, value.map(), MapKeys::text, store);
    case ValueKind::vertex:
      appendCode(out, kVertex);
      return writeVertex(out, value.vertex());
    case ValueKind::edge:
      appendCode(out, kEdge);
      return writeEdge(out, value.edge(), store);
    case ValueKind::vertex_property: {
      const VertexPropertyValue& property = value.vertexProperty();
      // A property owned by an edge is written as a Property, which has no id; one owned by a
      // vertex becomes a VertexProperty whose id is derived from elementId and the key.
      if (property.owner.is(ValueKind::edge)) {
        appendPropertyHead(out, property.key);
        if (auto written = writeValue(out, property.value, nullptr); !written) return written;
        out.append(kNullValue);  // parent
        return {};
      }
      appendCode(out, kVertexProperty);
      return writeVertexPropertyBody(out, property.elementId, property.key, property.value);
    }
    case ValueKind::path:
      appendCode(out, kPath);
      return writePath(out, value.path(), store);
    case ValueKind::traverser:
      appendCode(out, kTraverser);
      // The bulk is a bare number without a type code, while the value after it is a complete
      // value.
      appendBig(out, value.traverser().bulk);
      return writeValue(out, value.traverser().value, store);
    case ValueKind::bulk_set:
      appendCode(out, kBulkSet);
      appendCount(out, value.bulkSet().size());
      for (const BulkSetEntry& entry : value.bulkSet()) {
        if (auto written = writeValue(out, entry.value, store); !written) return written;
        // In a bulk set the count follows its value, again without a type code; readBulkSet takes
        // the two in this order.
        appendBig(out, entry.count);
      }
      return {};
    case ValueKind::predicate: {
      const PredicateValue& predicate = value.predicate();
      // The literal null of a script reaches here as a bare name.
      if (predicate.name == "null" && predicate.arguments.empty()) {
        out.append(kNullValue);
        return {};
      }
      appendCode(out, kP);
      appendGraphBinaryBareString(out, predicate.name);
      appendCount(out, predicate.arguments.size());
      for (const Value& argument : predicate.arguments) {
        if (auto written = writeValue(out, argument, store); !written) return written;
      }
      return {};
    }
    case ValueKind::bytecode:
      // Bytecode has no written form here. Because the error passes up through each container, one
      // such value anywhere in a result fails the whole encoding.
      return fail(Error::UnsupportedInstruction);
  }
  return fail(Error::UnsupportedInstruction);
}

// The frame header, then the message, then a flush.
Result<void> sendMessage(FrameSink& sink, std::string_view message) {
  // Builds the WebSocket header itself and passes header and message to the sink in two calls, so
  // it relies on a sink that forwards bytes unchanged. A message of 200 bytes gets 82 7E 00 C8;
  // one of 70,000 bytes gets 82 7F and the eight-byte length 00 00 00 00 00 01 11 70.
  std::string header;
  header.push_back(static_cast<char>(0x82));
  if (message.size() <= 125) {
    header.push_back(static_cast<char>(message.size()));
  } else if (message.size() <= 0xFFFF) {
    header.push_back(static_cast<char>(126));
    appendBig(header, static_cast<std::uint16_t>(message.size()));
  } else {
    header.push_back(static_cast<char>(127));
    appendBig(header, static_cast<std::uint64_t>(message.size()));
  }
  if (auto written = sink.writeAll(header); !written) return written;
  if (auto written = sink.writeAll(message); !written) return written;
  return sink.flush();
}

void appendResponseHead(std::string& out, const RequestId& requestId, std::int32_t status,
                        std::optional<std::string_view> message) {
  out.push_back(static_cast<char>(kGraphBinaryVersion));
  // The request id is a nullable field, so a flag comes before its raw bytes, but no type code.
  out.push_back(kValuePresent);
  out.append(reinterpret_cast<const char*>(requestId.data()), requestId.size());
  appendBig(out, static_cast<std::uint32_t>(status));
  if (message) {
    out.push_back(kValuePresent);
    appendGraphBinaryBareString(out, *message);
  } else {
    // An absent message is the single flag 0x01, with no length behind it. This differs from an
    // empty message, which is the flag 0x00 and a length of 0.
    out.push_back(0x01);
  }
}

// --- Reading --------------------------------------------------------------

Result<std::string_view> take(GraphBinaryReader& reader, std::size_t count) {
  // Compares before moving, so a failed take leaves the position where it was. The result is a
  // view into the reader's bytes, valid only as long as they are; values that outlive the read
  // need a copy.
  if (reader.remaining() < count) return fail(Error::EndOfStream);
  std::string_view bytes = reader.bytes.substr(reader.position, count);
  reader.position += count;
  return bytes;
}

template <class T>
Result<T> takeBig(GraphBinaryReader& reader) {
  // Reads exactly the width of T, so the template argument at the call decides how many bytes are
  // consumed.
  auto bytes = take(reader, sizeof(T));
  if (!bytes) return fail(bytes.error());
  return loadBig<T>(bytes->data());
}

Result<std::uint8_t> takeByte(GraphBinaryReader& reader) {
  auto bytes = take(reader, 1);
  if (!bytes) return fail(bytes.error());
  return static_cast<std::uint8_t>((*bytes)[0]);
}

// A count of List, Set, Map, BulkSet or P values: 0 to `limit`.
Result<std::uint32_t> takeCount(GraphBinaryReader& reader, std::uint32_t limit) {
  auto count = takeBig<std::int32_t>(reader);
  if (!count) return fail(count.error());
  // The sign is tested before the cast, which would turn -1 into 4294967295. Checking against the
  // limit here also bounds the reserve calls that the callers make before they have read any
  // element.
  if (*count < 0 || static_cast<std::uint32_t>(*count) > limit) return fail(Error::MalformedRequest);
  return static_cast<std::uint32_t>(*count);
}

Result<std::string_view> takeBareString(GraphBinaryReader& reader) {
  auto length = takeBig<std::int32_t>(reader);
  if (!length) return fail(length.error());
  // A negative length is malformed rather than an early end of input. Without this test the cast
  // would make it a huge size and take would report EndOfStream.
  if (*length < 0) return fail(Error::MalformedRequest);
  return take(reader, static_cast<std::size_t>(*length));
}

// A bare name of at most 256 bytes (P, TextP, a step).
Result<std::string_view> takeName(GraphBinaryReader& reader) {
  auto length = takeBig<std::int32_t>(reader);
  if (!length) return fail(length.error());
  // Too long a name is refused by its length alone, even when all its bytes are present.
  if (*length < 0 || static_cast<std::uint32_t>(*length) > kMaxGraphBinaryNameBytes) {
    return fail(Error::MalformedRequest);
  }
  return take(reader, static_cast<std::size_t>(*length));
}

Result<std::uint64_t> readId(GraphBinaryReader& reader, std::pmr::memory_resource* resource) {
  auto id = readGraphBinaryValue(reader, resource);
  if (!id) return fail(id.error());
  // Int and Long are both accepted because clients may send small ids in either form. The cast
  // below mirrors appendId: a Long of -1 becomes the id with all 64 bits set.
  if (!id->is(ValueKind::int_) && !id->is(ValueKind::long_)) return fail(Error::MalformedRequest);
  return static_cast<std::uint64_t>(id->asInteger());
}

// Element properties: a Map, or null for none.
Result<ValueMap> readProperties(GraphBinaryReader& reader, std::pmr::memory_resource* resource) {
  auto properties = readGraphBinaryValue(reader, resource);
  if (!properties) return fail(properties.error());
  if (properties->isNull()) return ValueMap(resource);
  if (!properties->is(ValueKind::map)) return fail(Error::MalformedRequest);
  // Moves the map out of the local value, so the entries are not copied again.
  return std::move(properties->map());
}

// Reads a count and then that many complete values, as found in List, Set and the arguments of P.
// Each item goes through readGraphBinaryValue and so counts towards the depth and value limits;
// the first failure drops the items read so far.
Result<ValueList> readItems(GraphBinaryReader& reader, std::pmr::memory_resource* resource) {
  auto count = takeCount(reader, kMaxGraphBinaryCount);
  if (!count) return fail(count.error());
  ValueList items(resource);
  items.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto item = readGraphBinaryValue(reader, resource);
    if (!item) return fail(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

Result<Value> readMap(GraphBinaryReader& reader, std::pmr::memory_resource* resource) {
  auto count = takeCount(reader, kMaxGraphBinaryCount);
  if (!count) return fail(count.error());
  ValueMap map(resource);
  map.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto key = readGraphBinaryValue(reader, resource);
    if (!key) return fail(key.error());
    // Only string keys are kept in a map that is read. An enum key passes, since it is read as its
    // name: a T key holding "id" arrives as the string "id", without the "t." prefix that writeMap
    // looks for.
    if (!key->is(ValueKind::string)) return fail(Error::MalformedRequest);
    auto value = readGraphBinaryValue(reader, resource);
    if (!value) return fail(value.error());
    map.put(key->asString(), std::move(*value));
  }
  return Value::makeMap(std::move(map));
}

// Reads a vertex after its code and flag: a complete id value, a bare label, then the properties
// as a Map or null. The label is copied into the resource because takeBareString returns a view of
// the input.
Result<Value> readVertex(GraphBinaryReader& reader, std::pmr::memory_resource* resource) {
  VertexValue vertex(resource);
  auto id = readId(reader, resource);
  if (!id) return fail(id.error());
  vertex.id = *id;
  auto label = takeBareString(reader);
  if (!label) return fail(label.error());
  vertex.label = ByteString(*label, resource);
  auto properties = readProperties(reader, resource);
  if (!properties) return fail(properties.error());
  vertex.properties = std::move(*properties);
  return Value::makeVertex(std::move(vertex));
}

Result<Value> readEdge(GraphBinaryReader& reader, std::pmr::memory_resource* resource) {
  EdgeValue edge(resource);
  auto id = readId(reader, resource);
  if (!id) return fail(id.error());
  edge.id = *id;
  auto label = takeBareString(reader);
  if (!label) return fail(label.error());
  edge.label = ByteString(*label, resource);
  auto inV = readId(reader, resource);
  if (!inV) return fail(inV.error());
  edge.inV = *inV;
  auto inLabel = takeBareString(reader);
  if (!inLabel) return fail(inLabel.error());
  // The end labels are bare strings and thus present in the input; an empty one is stored as a
  // present, empty label and not as a missing one.
  edge.inVLabel = OptionalByteString(*inLabel, resource);
  auto outV = readId(reader, resource);
  if (!outV) return fail(outV.error());
  edge.outV = *outV;
  auto outLabel = takeBareString(reader);
  if (!outLabel) return fail(outLabel.error());
  edge.outVLabel = OptionalByteString(*outLabel, resource);
  // The parent's value is not used, but it has to be read to move the position on to the
  // properties.
  auto parent = readGraphBinaryValue(reader, resource);
  if (!parent) return fail(parent.error());
  auto properties = readProperties(reader, resource);
  if (!properties) return fail(properties.error());
  edge.weight = 0;
  // The weight comes from a property of that name if it is a number: an Int of 3 gives 3.0. A
  // missing "weight", or one of another kind, leaves the 0 set above.
  if (const Value* weight = properties->find("weight")) {
    if (weight->is(ValueKind::int_) || weight->is(ValueKind::long_)) {
      edge.weight = static_cast<double>(weight->asInteger());
    } else if (weight->is(ValueKind::double_)) {
      edge.weight = weight->asDouble();
    }
  }
  edge.timestamp = 0;
  return Value::makeEdge(std::move(edge));
}

Result<Value> readPath(GraphBinaryReader& reader, std::pmr::memory_resource* resource) {
  auto labels = readGraphBinaryValue(reader, resource);
  if (!labels) return fail(labels.error());
  auto objects = readGraphBinaryValue(reader, resource);
  if (!objects) return fail(objects.error());
  // Both parts are read before their kinds are checked. Null counts as a wrong kind here, so a
  // path without labels still needs a List.
  if (!labels->is(ValueKind::list) || !objects->is(ValueKind::list)) return fail(Error::InvalidType);
  PathValue path(resource);
  path.labels.reserve(labels->items().size());
  for (const Value& set : labels->items()) {
    // Each label group may come as a Set, as writePath sends it, or as another list-like value;
    // its members must be strings.
    if (!set.isListLike()) return fail(Error::InvalidType);
    LabelSet names(resource);
    for (const Value& name : set.items()) {
      if (!name.is(ValueKind::string)) return fail(Error::InvalidType);
      names.emplace_back(name.asString(), resource);
    }
    path.labels.push_back(std::move(names));
  }
  path.objects = std::move(objects->items());
  return Value::makePath(std::move(path));
}

// The writer's own predicate form under the Property code: a String and a
// List.
Result<Value> readPredicateForm(GraphBinaryReader& reader, std::pmr::memory_resource* resource) {
  auto name = readGraphBinaryValue(reader, resource);
  if (!name) return fail(name.error());
  auto arguments = readGraphBinaryValue(reader, resource);
  if (!arguments) return fail(arguments.error());
  if (!name->is(ValueKind::string) || !arguments->is(ValueKind::list)) return fail(Error::InvalidType);
  PredicateValue predicate(resource);
  predicate.name = ByteString(name->asString(), resource);
  predicate.arguments = std::move(arguments->items());
  return Value::makePredicate(std::move(predicate));
}

// Reads P and TextP, whose name is bare and whose arguments follow a bare count. After code and
// flag, eq(5) is 00 00 00 02 65 71, then 00 00 00 01, then the Int value 01 00 00 00 00 05. Names
// are not checked against known predicates here.
Result<Value> readP(GraphBinaryReader& reader, std::pmr::memory_resource* resource) {
  auto name = takeName(reader);
  if (!name) return fail(name.error());
  auto arguments = readItems(reader, resource);
  if (!arguments) return fail(arguments.error());
  PredicateValue predicate(resource);
  predicate.name = ByteString(*name, resource);
  predicate.arguments = std::move(*arguments);
  return Value::makePredicate(std::move(predicate));
}

// Reads the form in which steps and sources are two ordinary Lists of Lists. Both are read as
// values first and then rebuilt by instructionsFromLists, so for a while the arguments exist
// twice.
Result<Value> readBytecodeAsLists(GraphBinaryReader& reader, std::pmr::memory_resource* resource) {
  auto steps = readGraphBinaryValue(reader, resource);
  if (!steps) return fail(steps.error());
  auto sources = readGraphBinaryValue(reader, resource);
  if (!sources) return fail(sources.error());
  if (!steps->is(ValueKind::list) || !sources->is(ValueKind::list)) return fail(Error::InvalidType);
  Bytecode bytecode(resource);
  auto stepList = instructionsFromLists(steps->items(), resource);
  if (!stepList) return fail(stepList.error());
  auto sourceList = instructionsFromLists(sources->items(), resource);
  if (!sourceList) return fail(sourceList.error());
  bytecode.steps = std::move(*stepList);
  bytecode.sources = std::move(*sourceList);
  return Value::makeBytecode(std::move(bytecode));
}

// Reads the compact form: steps first, then sources, each as a count followed by its instructions.
Result<Value> readBytecode(GraphBinaryReader& reader, std::pmr::memory_resource* resource) {
  auto steps = readGraphBinaryInstructions(reader, resource);
  if (!steps) return fail(steps.error());
  auto sources = readGraphBinaryInstructions(reader, resource);
  if (!sources) return fail(sources.error());
  Bytecode bytecode(resource);
  bytecode.steps = std::move(*steps);
  bytecode.sources = std::move(*sources);
  return Value::makeBytecode(std::move(bytecode));
}

Result<Value> readBulkSet(GraphBinaryReader& reader, std::pmr::memory_resource* resource) {
  auto count = takeCount(reader, kMaxGraphBinaryCount);
  if (!count) return fail(count.error());
  BulkSetValue entries(resource);
  entries.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto value = readGraphBinaryValue(reader, resource);
    if (!value) return fail(value.error());
    auto bulk = takeBig<std::uint64_t>(reader);
    if (!bulk) return fail(bulk.error());
    entries.push_back(BulkSetEntry{std::move(*value), *bulk});
  }
  return Value::makeBulkSet(std::move(entries));
}

// Decodes the bytes behind a code and a present flag, both already consumed. It may throw
// bad_alloc, which readGraphBinaryValue catches, so it should be reached only from there.
Result<Value> readPayload(GraphBinaryReader& reader, std::uint8_t code, std::pmr::memory_resource* resource) {
  switch (code) {
    case kInt: {
      auto number = takeBig<std::int32_t>(reader);
      if (!number) return fail(number.error());
      return Value::makeInt(*number);
    }
    case kLong:
    case kDate:
    // Dates and timestamps are read as their 64-bit number and become plain Longs; the original
    // code is not kept, so writing the value back yields a Long.
    case kTimestamp: {
      auto number = takeBig<std::int64_t>(reader);
      if (!number) return fail(number.error());
      return Value::makeLong(*number);
    }
    case kString: {
      auto text = takeBareString(reader);
      if (!text) return fail(text.error());
      return Value::makeString(*text, resource);
    }
    case kDouble: {
      auto bits = takeBig<std::uint64_t>(reader);
      if (!bits) return fail(bits.error());
      return Value::makeDouble(std::bit_cast<double>(*bits));
    }
    case kFloat: {
      auto bits = takeBig<std::uint32_t>(reader);
      if (!bits) return fail(bits.error());
      // Each float has an exact double, so widening loses nothing, though the value would be
      // written back as a Double.
      return Value::makeDouble(static_cast<double>(std::bit_cast<float>(*bits)));
    }
    case kBoolean: {
      auto byte = takeByte(reader);
      if (!byte) return fail(byte.error());
      // A nonzero byte counts as true, not just 1.
      return Value::makeBoolean(*byte != 0);
    }
    case kUuid: {
      auto bytes = take(reader, 16);
      if (!bytes) return fail(bytes.error());
      Uuid uuid;
      std::memcpy(uuid.data(), bytes->data(), uuid.size());
      return Value::makeUuid(uuid, resource);
    }
    case kList:
    case kSet: {
      auto items = readItems(reader, resource);
      if (!items) return fail(items.error());
      return code == kList ? Value::makeList(std::move(*items)) : Value::makeSet(std::move(*items));
    }
    case kMap:
      return readMap(reader, resource);
    case kEdge:
      return readEdge(reader, resource);
    case kPath:
      return readPath(reader, resource);
    case kProperty:
      return readPredicateForm(reader, resource);
    case kBytecodeAsLists:
      return readBytecodeAsLists(reader, resource);
    case kVertex:
      return readVertex(reader, resource);
    case kBytecode:
      return readBytecode(reader, resource);
    case kP:
    case kTextP:
      return readP(reader, resource);
    case kCardinality:
    case kColumn:
    case kDirection:
    case kOperator:
    case kOrder:
    case kPick:
    case kPop:
    case kScope:
    case kT:
    case kMerge:
      // An enum travels as its name.
      return readGraphBinaryValue(reader, resource);
    case kBulkSet:
      return readBulkSet(reader, resource);
    default:
      // The payload's length is unknown for such a code, so it cannot be skipped and the read has
      // to end. Codes that are only written, such as kTraverser and kVertexProperty, arrive here
      // too.
      logUnrecognizedTypeCode(code);
      return fail(Error::UnsupportedType);
  }
}

// Counts the nesting level for the length of one read.
class DepthGuard {
 public:
  explicit DepthGuard(std::size_t& depth) noexcept : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  // A copy would lower the counter a second time when it is destroyed, so copying is ruled out.
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  std::size_t& depth_;
};

}  // namespace

// Writes a string where the format already fixes the type, so without code or flag: "hi" is 00 00
// 00 02 68 69.
void appendGraphBinaryBareString(std::string& out, std::string_view text) {
  appendCount(out, text.size());
  out.append(text);
}

// Writes a string where any type may stand: the bare form with 03 00 in front.
void appendGraphBinaryString(std::string& out, std::string_view text) {
  appendCode(out, kString);
  appendGraphBinaryBareString(out, text);
}

// Public entry to writeValue that turns a failed allocation into an error. On failure the buffer
// keeps what was appended before it, possibly an incomplete value, so the caller should cut it
// back or discard it.
Result<void> writeGraphBinaryValue(std::string& buffer, const Value& value, const GraphBinaryStoreContext* store) {
  try {
    return writeValue(buffer, value, store);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

// Sends a response with status attributes and a null result. The message is completed before
// sending, so an unsupported attribute or a failed allocation returns an error with nothing
// written to the sink.
Result<void> writeGremlinResponse(FrameSink& sink, const RequestId& requestId, std::int32_t status,
                                  std::optional<std::string_view> message,
                                  std::span<const StatusAttribute> attributes) {
  std::string out;
  try {
    out.reserve(1024);
    appendResponseHead(out, requestId, status, message);
    appendCount(out, attributes.size());
    for (const StatusAttribute& attribute : attributes) {
      appendGraphBinaryString(out, attribute.key);
      // Attributes may hold an int or a string only; another kind, including Long and null, fails
      // the response.
      if (attribute.value.is(ValueKind::int_)) {
        appendCode(out, kInt);
        appendBig(out, static_cast<std::uint32_t>(attribute.value.asInt()));
      } else if (attribute.value.is(ValueKind::string)) {
        appendGraphBinaryString(out, attribute.value.asString());
      } else {
        return fail(Error::UnsupportedStatusAttributeType);
      }
    }
    appendCount(out, 0);  // result meta
    out.append(kNullValue);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return sendMessage(sink, out);
}

Result<void> writeSaslSuccess(FrameSink& sink, const RequestId& requestId, std::string_view role,
                              std::uint32_t capabilities) {
  try {
    const Value roleValue = Value::makeString(role, std::pmr::get_default_resource());
    // The cast keeps all 32 bits of the mask, so a set top bit makes the number negative on the
    // wire and the receiver has to treat it as a bit pattern.
    const Value mask = Value::makeInt(static_cast<std::int32_t>(capabilities));
    const StatusAttribute attributes[] = {{"acl_role", roleValue}, {"capabilities_mask", mask}};
    return writeGremlinResponse(sink, requestId, 200, std::nullopt, attributes);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

// Sends the whole result as one final message with status 200. If the result cannot be encoded,
// the sink has received nothing yet and the caller can still answer with an error response.
Result<void> sendGremlinResult(FrameSink& sink, const RequestId& requestId, const Value& result,
                               const GraphBinaryStoreContext* store) {
  std::string out;
  try {
    out.reserve(1024);
    appendResponseHead(out, requestId, 200, std::nullopt);
    appendCount(out, 0);  // status attributes
    appendCount(out, 0);  // result meta
    if (auto written = writeValue(out, result, store); !written) return written;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return sendMessage(sink, out);
}

Result<void> sendGremlinResults(FrameSink& sink, const RequestId& requestId, std::span<const Value> items,
                                std::size_t batchSize, bool asTraversers, const GraphBinaryStoreContext* store) {
  // A batch size of zero would give batches of no items and the loop below would never advance.
  if (batchSize == 0) batchSize = kDefaultGremlinBatchSize;
  std::size_t next = 0;
  // The body runs at least once, so an empty result still sends a message: an empty List with
  // status 200.
  do {
    const std::size_t count = std::min(batchSize, items.size() - next);
    const bool last = next + count == items.size();
    std::string out;
    try {
      out.reserve(1024);
      // Status 206 tells the client that more follows, and 200 ends the result. With 150 items and
      // a batch size of 64 the messages hold 64, 64 and 22 items and carry 206, 206 and 200.
      appendResponseHead(out, requestId, last ? 200 : 206, std::nullopt);
      appendCount(out, 0);  // status attributes
      appendCount(out, 0);  // result meta
      appendCode(out, kList);
      appendCount(out, count);
      for (const Value& item : items.subspan(next, count)) {
        if (asTraversers) {
          // Each item becomes a traverser with a bulk of 1. Equal items are not merged, so the
          // list's count remains the number of items.
          appendCode(out, kTraverser);
          appendBig(out, std::uint64_t{1});
        }
        if (auto written = writeValue(out, item, store); !written) return written;
      }
    } catch (const std::bad_alloc&) {
      return fail(Error::OutOfMemory);
    }
    // Batches go out one by one, so when a later one fails, the client has already received the
    // earlier ones with status 206.
    if (auto sent = sendMessage(sink, out); !sent) return sent;
    next += count;
  } while (next < items.size());
  return {};
}

Result<Value> readGraphBinaryValue(GraphBinaryReader& reader, std::pmr::memory_resource* resource) {
  // The guard raises the depth before the check and lowers it on each way out, including errors. A
  // List holding an Int therefore reaches a depth of 2 and returns to 0.
  DepthGuard guard(reader.depth);
  if (reader.depth > kMaxGraphBinaryDepth) return fail(Error::MalformedRequest);
  // Unlike the depth, this counter is not lowered again: it limits the total number of values read
  // through one reader, however flat they are.
  if (++reader.valuesRead > kMaxGraphBinaryValues) return fail(Error::MalformedRequest);
  auto code = takeByte(reader);
  if (!code) return fail(code.error());
  if (*code == kUnspecifiedNull) {
    // An untyped null still carries a flag byte, which must be consumed to keep the position
    // right; its value is not examined.
    if (auto flag = takeByte(reader); !flag) return fail(flag.error());
    return Value::null();
  }
  auto flag = takeByte(reader);
  if (!flag) return fail(flag.error());
  // A typed null, such as 01 01 for an Int, loses its type here and has no payload. A flag other
  // than 0x01 is taken to mean that the payload follows.
  if (*flag == 0x01) return Value::null();
  try {
    return readPayload(reader, *code, resource);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<InstructionList> readGraphBinaryInstructions(GraphBinaryReader& reader, std::pmr::memory_resource* resource) {
  try {
    // Each instruction is a bare name, an argument count and that many complete values; the
    // instruction itself has no code or flag. Both this check and the ones below come before the
    // reserve, so a large count in a short message does not allocate memory.
    auto count = takeCount(reader, kMaxGraphBinaryCount);
    if (!count) return fail(count.error());
    // Instructions cost the message's value budget like values do: a step
    // without arguments is 8 bytes to send but far more to hold.
    reader.valuesRead += *count;
    if (reader.valuesRead > kMaxGraphBinaryValues) return fail(Error::MalformedRequest);
    // Each instruction takes at least its name length and argument count.
    if (*count > reader.remaining() / 8) return fail(Error::EndOfStream);
    InstructionList instructions(resource);
    instructions.reserve(*count);
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto name = takeName(reader);
      if (!name) return fail(name.error());
      auto argumentCount = takeCount(reader, kMaxGraphBinaryStepArguments);
      if (!argumentCount) return fail(argumentCount.error());
      ValueList arguments(resource);
      arguments.reserve(*argumentCount);
      for (std::uint32_t a = 0; a < *argumentCount; ++a) {
        auto argument = readGraphBinaryValue(reader, resource);
        if (!argument) return fail(argument.error());
        arguments.push_back(std::move(*argument));
      }
      // The nested lists stay empty, as the parser leaves them: the
      // executor's rewrite fills them for the steps that use them.
      instructions.emplace_back(*name, std::move(arguments));
    }
    return instructions;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

// Builds instructions from lists that each hold the step's name first and its arguments after it:
// ["out", "knows"] becomes the step "out" with one argument.
Result<InstructionList> instructionsFromLists(std::span<const Value> lists, std::pmr::memory_resource* resource) {
  try {
    InstructionList instructions(resource);
    instructions.reserve(lists.size());
    for (const Value& list : lists) {
      // The test for an empty list must come first: the element access behind it needs an item,
      // and the size minus one used for the reserve would wrap around at zero.
      if (!list.is(ValueKind::list) || list.items().empty() || !list.items()[0].is(ValueKind::string)) {
        return fail(Error::InvalidType);
      }
      ValueList arguments(resource);
      arguments.reserve(list.items().size() - 1);
      for (std::size_t i = 1; i < list.items().size(); ++i) {
        // The lists are only borrowed as const, so arguments are cloned into the resource instead
        // of moved, and the instructions do not depend on the lists afterwards.
        auto copy = cloneValue(list.items()[i], resource);
        if (!copy) return fail(copy.error());
        arguments.push_back(std::move(*copy));
      }
      instructions.emplace_back(list.items()[0].asString(), std::move(arguments));
    }
    return instructions;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

// Only records the code, as two hex digits; the caller still has to return the error itself.
void logUnrecognizedTypeCode(std::uint8_t typeCode) {
  logError("gremlin", "DIAG unrecognized GraphBinary type_code=0x{:02x}", typeCode);
}

}  // namespace ostrel
