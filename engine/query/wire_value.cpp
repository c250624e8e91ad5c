/*
 * Encodes a Value as tagged binary data and decodes such data again. A value is one tag byte and
 * its payload, with numbers and counts in big-endian order; vertices, edges and paths consist of
 * further tagged values in a fixed order, so encoder and decoder must change together. The encoder
 * appends to the caller's string, and the decoder consumes the front of the caller's view. Some
 * kinds change on the round trip: sets and bulk sets return as lists, uuids as strings, vertex
 * properties as maps.
 */
#include "engine/query/wire_value.h"

#include <algorithm>
#include <bit>
#include <new>
#include <stdexcept>

#include "engine/base/endian.h"
#include "engine/query/value_json.h"

namespace ostrel {
namespace {

// Hot path: every result row of a binary-protocol query is encoded here.
class WireEncoder {
 public:
  explicit WireEncoder(std::string& out) noexcept : out_(out) {}

  Result<void> value(const Value& value) {
    switch (value.kind()) {
      case ValueKind::null_val:
      case ValueKind::bytecode:
      case ValueKind::symbolic:
      case ValueKind::predicate:
      case ValueKind::traverser:
        // These kinds have no wire form, but something must be written: an enclosing list or map
        // has already announced its count, and the reader expects that many values.
        type(WireType::null);
        return {};
      case ValueKind::boolean:
        type(WireType::boolean);
        out_.push_back(value.asBoolean() ? 1 : 0);
        return {};
      case ValueKind::int_:
        type(WireType::int_);
        appendBig<std::int32_t>(out_, value.asInt());
        return {};
      case ValueKind::long_:
        longValue(static_cast<std::uint64_t>(value.asLong()));
        return {};
      case ValueKind::double_:
        type(WireType::double_);
        // The bit pattern is sent, so NaN, the infinities and negative zero need no special form.
        // 1.0 is the tag and then 3F F0 followed by six zero bytes.
        appendBig<std::uint64_t>(out_, std::bit_cast<std::uint64_t>(value.asDouble()));
        return {};
      case ValueKind::string:
        return string(value.asString());
      case ValueKind::uuid:
        return string(uuidText(value.uuid()));
      case ValueKind::list:
      case ValueKind::set:
        return list(value.items());
      case ValueKind::map:
        return map(value.map());
      case ValueKind::vertex: {
        const VertexValue& vertex = value.vertex();
        type(WireType::vertex);
        // The id carries its own long tag, because the decoder reads each part of a vertex as a
        // complete value and checks its kind.
        longValue(vertex.id);
        if (auto written = string(vertex.label); !written) return written;
        return map(vertex.properties);
      }
      case ValueKind::edge:
        return edge(value.edge());
      case ValueKind::path:
        return path(value.path());
      case ValueKind::bulk_set:
        return bulkSet(value.bulkSet());
      case ValueKind::vertex_property: {
        const VertexPropertyValue& property = value.vertexProperty();
        type(WireType::map);
        // The count must match the key and value pairs written below; a reader sees an ordinary
        // map with the entries "key" and "value".
        appendBig<std::uint32_t>(out_, 2);
        if (auto written = string("key"); !written) return written;
        if (auto written = string(property.key); !written) return written;
        if (auto written = string("value"); !written) return written;
        return this->value(property.value);
      }
    }
    return {};
  }

 private:
  void type(WireType type) { out_.push_back(static_cast<char>(type)); }

  Result<void> count(std::uint64_t count) {
    if (count > UINT32_MAX) return fail(Error::ValueTooLong);
    appendBig<std::uint32_t>(out_, static_cast<std::uint32_t>(count));
    return {};
  }

  // Takes the raw 64 bits, so signed numbers and unsigned ids share it. An id of 2^63 or more
  // travels as a negative long and is cast back by the decoder.
  void longValue(std::uint64_t bits) {
    type(WireType::long_);
    appendBig<std::uint64_t>(out_, bits);
  }

  Result<void> string(std::string_view bytes) {
    // The length field has 32 bits. Without this check a string of 2^32 + 5 bytes would announce
    // 5, and the reader would take the rest for further values. Checking before the tag means that
    // a refused string appends nothing.
    if (bytes.size() > UINT32_MAX) return fail(Error::ValueTooLong);
    type(WireType::string);
    appendBig<std::uint32_t>(out_, static_cast<std::uint32_t>(bytes.size()));
    out_.append(bytes);
    return {};
  }

  Result<void> list(const ValueList& items) {
    if (items.size() > UINT32_MAX) return fail(Error::ValueTooLong);
    type(WireType::list);
    // The count goes out before the items, so each call of value() below has to append exactly one
    // value.
    appendBig<std::uint32_t>(out_, static_cast<std::uint32_t>(items.size()));
    for (const Value& item : items) {
      if (auto written = value(item); !written) return written;
    }
    return {};
  }

  Result<void> map(const ValueMap& map) {
    if (map.size() > UINT32_MAX) return fail(Error::ValueTooLong);
    type(WireType::map);
    appendBig<std::uint32_t>(out_, static_cast<std::uint32_t>(map.size()));
    for (const auto& entry : map) {
      // Keys are strings here: a key of another kind goes as its JSON name.
      const Value& key = entry.key();
      // The temporary string from mapKeyText lives until the end of this statement, so the view
      // passed to string() stays valid while it is copied.
      auto written = key.is(ValueKind::string) ? string(key.asString()) : string(mapKeyText(key));
      if (!written) return written;
      if (auto wroteValue = value(entry.value()); !wroteValue) return wroteValue;
    }
    return {};
  }

  Result<void> optionalLabel(const OptionalByteString& label) {
    if (!label) {
      // The null holds the place of the absent label, since the decoder reads a value at this
      // position in either case.
      type(WireType::null);
      return {};
    }
    return string(*label);
  }

  Result<void> edge(const EdgeValue& edge) {
    type(WireType::edge);
    longValue(edge.id);
    if (auto written = string(edge.label); !written) return written;
    // The in-vertex goes before the out-vertex. Both ends have the same shape, a long and an
    // optional label, so a swap on one side only would not fail but reverse the edges.
    longValue(edge.inV);
    if (auto written = optionalLabel(edge.inVLabel); !written) return written;
    longValue(edge.outV);
    if (auto written = optionalLabel(edge.outVLabel); !written) return written;
    return map(edge.properties);
  }

  Result<void> path(const PathValue& path) {
    if (path.labels.size() > UINT32_MAX) return fail(Error::ValueTooLong);
    type(WireType::path);
    // The labels are not Values, so their list of lists is written by hand, with an inner list for
    // each entry, empty ones too. For two steps of which only the first is labelled, with a, this
    // gives a list of 2: a list of 1 holding "a" and a list of 0. The list of objects follows.
    type(WireType::list);
    appendBig<std::uint32_t>(out_, static_cast<std::uint32_t>(path.labels.size()));
    for (const LabelSet& labels : path.labels) {
      if (labels.size() > UINT32_MAX) return fail(Error::ValueTooLong);
      type(WireType::list);
      appendBig<std::uint32_t>(out_, static_cast<std::uint32_t>(labels.size()));
      for (const ByteString& label : labels) {
        if (auto written = string(label); !written) return written;
      }
    }
    return list(path.objects);
  }

  // Each element repeated by its count: encoded once, then its bytes copied.
  Result<void> bulkSet(const BulkSetValue& entries) {
    std::uint64_t total = 0;
    for (const BulkSetEntry& entry : entries) {
      // The total is needed first because the list count precedes the elements. Subtracting cannot
      // wrap, as total never passes UINT32_MAX: with a total of 4294967290 and a count of 10, 10 >
      // 5 refuses the set.
      if (entry.count > UINT32_MAX - total) return fail(Error::ValueTooLong);
      total += entry.count;
    }
    type(WireType::list);
    appendBig<std::uint32_t>(out_, static_cast<std::uint32_t>(total));
    for (const BulkSetEntry& entry : entries) {
      // An entry with count 0 adds nothing to the announced total, so it must not be encoded even
      // once; the subtraction for repeats below would also wrap.
      if (entry.count == 0) continue;
      // An offset and not a pointer, because encoding the element can move the string's buffer.
      const std::size_t start = out_.size();
      if (auto written = value(entry.value); !written) return written;
      const std::size_t length = out_.size() - start;
      const std::uint64_t repeats = entry.count - 1;
      // Dividing avoids the overflow that length * repeats could have, and the test for 0 guards
      // the division. The exception ends as OutOfMemory in encodeWireValue.
      if (length != 0 && repeats > (out_.max_size() - out_.size()) / length) throw std::bad_alloc();
      // Reserving once keeps the buffer in place while the string is appended to itself. A long
      // takes 9 bytes: with start 100 and count 3, the size is 109 after the first copy, repeats
      // is 2, and 127 bytes are reserved and filled.
      out_.reserve(out_.size() + length * repeats);
      for (std::uint64_t i = 1; i < entry.count; ++i) out_.append(out_.data() + start, length);
    }
    return {};
  }

  static std::string uuidText(const Uuid& uuid) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
      // Sets a hyphen before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits:
      // 32 digits and 4 hyphens, the 36 characters reserved.
      if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
      text.push_back(kHex[uuid[i] >> 4]);
      text.push_back(kHex[uuid[i] & 0xF]);
    }
    return text;
  }

  std::string& out_;
};

}  // namespace

// Keeps what the buffer already holds. After an error the part encoded so far stays at its end, so
// a caller that goes on using the buffer has to cut it back to its earlier size.
Result<void> encodeWireValue(std::string& buffer, const Value& value) {
  try {
    return WireEncoder(buffer).value(value);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  } catch (const std::length_error&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace ostrel

namespace ostrel {
namespace {

// Decodes the replies of a remote server: every count and length is checked
// against the bytes that are really there before anything is allocated.
class WireDecoder {
 public:
  // The view is kept by reference, so every byte the decoder consumes is gone from the caller's
  // view too, even when decoding fails later.
  WireDecoder(std::string_view& bytes, std::pmr::memory_resource* resource) noexcept
      : bytes_(bytes), resource_(resource) {}

  // Here depth is the number of containers around this value. Scalars are returned from the first
  // switch at any depth; kinds that hold values pass the depth check before the second switch,
  // which bounds the recursion whatever the input says.
  Result<Value> value(std::size_t depth) {
    auto tag = byte();
    if (!tag) return fail(tag.error());
    switch (static_cast<WireType>(*tag)) {
      case WireType::null:
        return Value::null();
      case WireType::boolean: {
        auto truth = byte();
        if (!truth) return fail(truth.error());
        // Any byte other than 0 counts as true, not just the 1 that the encoder writes.
        return Value::makeBoolean(*truth != 0);
      }
      case WireType::int_: {
        auto number = fixed<std::uint32_t>();
        if (!number) return fail(number.error());
        // Read as unsigned and then cast, so FF FF FF FF becomes -1.
        return Value::makeInt(static_cast<std::int32_t>(*number));
      }
      case WireType::long_: {
        auto number = fixed<std::uint64_t>();
        if (!number) return fail(number.error());
        return Value::makeLong(static_cast<std::int64_t>(*number));
      }
      case WireType::double_: {
        auto bits = fixed<std::uint64_t>();
        if (!bits) return fail(bits.error());
        return Value::makeDouble(std::bit_cast<double>(*bits));
      }
      case WireType::string: {
        auto text = stringBytes();
        if (!text) return fail(text.error());
        return Value::makeString(*text, resource_);
      }
      default:
        break;
    }
    // Tags are compared as numbers, so a new kind numbered above path is refused until this bound
    // moves. The default case below takes what is left to be a path and depends on this check.
    if (*tag > static_cast<std::uint8_t>(WireType::path)) return fail(Error::InvalidType);
    // The kinds below hold further values.
    if (depth >= kMaxWireNestingDepth) return fail(Error::MalformedBinary);
    switch (static_cast<WireType>(*tag)) {
      case WireType::list: {
        auto items = list(depth + 1);
        if (!items) return fail(items.error());
        return Value::makeList(std::move(*items));
      }
      case WireType::map: {
        auto entries = map(depth + 1);
        if (!entries) return fail(entries.error());
        return Value::makeMap(std::move(*entries));
      }
      case WireType::vertex:
        return vertex(depth + 1);
      case WireType::edge:
        return edge(depth + 1);
      default:
        return path(depth + 1);
    }
  }

 private:
  Result<std::uint8_t> byte() {
    if (bytes_.empty()) return fail(Error::EndOfStream);
    const auto value = static_cast<std::uint8_t>(bytes_.front());
    bytes_.remove_prefix(1);
    return value;
  }

  template <class T>
  Result<T> fixed() {
    // Has to come before the load, which gets only a pointer and cannot tell where the input ends.
    if (bytes_.size() < sizeof(T)) return fail(Error::EndOfStream);
    const T value = loadBig<T>(bytes_.data());
    bytes_.remove_prefix(sizeof(T));
    return value;
  }

  // The payload of a string (after its tag).
  Result<std::string_view> stringBytes() {
    auto length = fixed<std::uint32_t>();
    if (!length) return fail(length.error());
    if (bytes_.size() < *length) return fail(Error::EndOfStream);
    // A view into the input and not a copy, so it is valid only as long as the caller's buffer.
    std::string_view text = bytes_.substr(0, *length);
    bytes_.remove_prefix(*length);
    return text;
  }

  // A count of elements that take at least one byte each. The count comes
  // from another machine and every nesting level would reserve against the
  // same bytes left, so reserve at most a small batch up front and let the
  // container grow as elements really arrive.
  Result<std::uint32_t> count() { return fixed<std::uint32_t>(); }
  std::size_t reservable(std::uint32_t count) const noexcept {
    constexpr std::size_t kMaxReservedElements = 1024;
    // With 50 bytes left, an announced count of 4000000000 reserves 50 elements. The loop then
    // fails with EndOfStream once the input runs out, because each element needs at least its tag
    // byte.
    return std::min({static_cast<std::size_t>(count), bytes_.size(), kMaxReservedElements});
  }

  // The depth passed in is already that of the elements; value() added the one for this list.
  Result<ValueList> list(std::size_t depth) {
    auto elements = count();
    if (!elements) return fail(elements.error());
    ValueList items(resource_);
    items.reserve(reservable(*elements));
    for (std::uint32_t i = 0; i < *elements; ++i) {
      auto item = value(depth);
      if (!item) return fail(item.error());
      items.push_back(std::move(*item));
    }
    return items;
  }

  Result<ValueMap> map(std::size_t depth) {
    auto entries = count();
    if (!entries) return fail(entries.error());
    ValueMap map(resource_);
    map.reserve(reservable(*entries));
    for (std::uint32_t i = 0; i < *entries; ++i) {
      auto key = byte();
      if (!key) return fail(key.error());
      // Keys are read without going through value(), so no Value is built for them, and a key with
      // another tag is an error even if it is well formed.
      if (*key != static_cast<std::uint8_t>(WireType::string)) return fail(Error::InvalidType);
      auto name = stringBytes();
      if (!name) return fail(name.error());
      // The name stays usable during this call, since decoding the entry only moves the view
      // forward and leaves the bytes alone.
      auto entry = value(depth);
      if (!entry) return fail(entry.error());
      map.put(*name, std::move(*entry));
    }
    return map;
  }

  // A part of a vertex, edge or path that must be of one kind.
  Result<Value> part(std::size_t depth, ValueKind kind) {
    auto decoded = value(depth);
    if (!decoded) return fail(decoded.error());
    // The kind must match exactly: an id sent as an int is refused, although its number would fit
    // into a long. The bytes of the refused part are already consumed.
    if (!decoded->is(kind)) return fail(Error::MalformedBinary);
    return decoded;
  }

  Result<Value> vertex(std::size_t depth) {
    // The parts come off one shared view, so the order of these calls is the wire format itself.
    auto id = part(depth, ValueKind::long_);
    if (!id) return fail(id.error());
    auto label = part(depth, ValueKind::string);
    if (!label) return fail(label.error());
    auto properties = part(depth, ValueKind::map);
    if (!properties) return fail(properties.error());
    VertexValue vertex(resource_);
    vertex.id = static_cast<std::uint64_t>(id->asLong());
    vertex.label = ByteString(label->asString(), resource_);
    // Moves the map out of the temporary Value instead of copying it; properties must not be read
    // after this.
    vertex.properties = std::move(properties->map());
    return Value::makeVertex(std::move(vertex));
  }

  // The encoder's order: id, label, in-vertex id and label, out-vertex id
  // and label, properties. An end label of any other kind than string is
  // taken as absent.
  Result<Value> edge(std::size_t depth) {
    EdgeValue edge(resource_);
    auto id = part(depth, ValueKind::long_);
    if (!id) return fail(id.error());
    auto label = part(depth, ValueKind::string);
    if (!label) return fail(label.error());
    auto inId = part(depth, ValueKind::long_);
    if (!inId) return fail(inId.error());
    auto inLabel = value(depth);
    if (!inLabel) return fail(inLabel.error());
    auto outId = part(depth, ValueKind::long_);
    if (!outId) return fail(outId.error());
    auto outLabel = value(depth);
    if (!outLabel) return fail(outLabel.error());
    auto properties = part(depth, ValueKind::map);
    if (!properties) return fail(properties.error());
    edge.id = static_cast<std::uint64_t>(id->asLong());
    edge.label = ByteString(label->asString(), resource_);
    edge.inV = static_cast<std::uint64_t>(inId->asLong());
    // The label is built in the resource of the caller, like the rest of the edge, and does not
    // depend on the decoded Value, which ends with this function.
    if (inLabel->is(ValueKind::string)) edge.inVLabel.emplace(inLabel->asString(), resource_);
    edge.outV = static_cast<std::uint64_t>(outId->asLong());
    if (outLabel->is(ValueKind::string)) edge.outVLabel.emplace(outLabel->asString(), resource_);
    edge.properties = std::move(properties->map());
    return Value::makeEdge(std::move(edge));
  }

  Result<Value> path(std::size_t depth) {
    auto labels = part(depth, ValueKind::list);
    if (!labels) return fail(labels.error());
    auto objects = part(depth, ValueKind::list);
    if (!objects) return fail(objects.error());
    PathValue path(resource_);
    // The full size can be reserved here, unlike in list(): these elements are already decoded, so
    // the size is real and not just announced.
    path.labels.reserve(labels->items().size());
    for (const Value& step : labels->items()) {
      if (!step.is(ValueKind::list)) return fail(Error::MalformedBinary);
      LabelSet set(resource_);
      set.reserve(step.items().size());
      for (const Value& label : step.items()) {
        // Labels were decoded as ordinary Values, which may be of any kind, so each one is checked
        // before it is read as a string.
        if (!label.is(ValueKind::string)) return fail(Error::MalformedBinary);
        set.emplace_back(label.asString(), resource_);
      }
      path.labels.push_back(std::move(set));
    }
    path.objects = std::move(objects->items());
    return Value::makePath(std::move(path));
  }

  std::string_view& bytes_;
  std::pmr::memory_resource* resource_;
};

}  // namespace

// Decodes exactly one value, starting at depth 0, and leaves the bytes after it in the view, so
// values that follow each other can be read by repeated calls. After an error the view stays where
// reading stopped.
Result<Value> decodeWireValue(std::string_view& bytes, std::pmr::memory_resource* resource) {
  try {
    return WireDecoder(bytes, resource).value(0);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  } catch (const std::length_error&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace ostrel
