#include "engine/query/wire_value.h"

#include <bit>
#include <new>
#include <stdexcept>

#include "engine/base/endian.h"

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

  void longValue(std::uint64_t bits) {
    type(WireType::long_);
    appendBig<std::uint64_t>(out_, bits);
  }

  Result<void> string(std::string_view bytes) {
    if (bytes.size() > UINT32_MAX) return fail(Error::ValueTooLong);
    type(WireType::string);
    appendBig<std::uint32_t>(out_, static_cast<std::uint32_t>(bytes.size()));
    out_.append(bytes);
    return {};
  }

  Result<void> list(const ValueList& items) {
    if (items.size() > UINT32_MAX) return fail(Error::ValueTooLong);
    type(WireType::list);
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
      if (auto written = string(entry.key()); !written) return written;
      if (auto written = value(entry.value()); !written) return written;
    }
    return {};
  }

  Result<void> optionalLabel(const OptionalByteString& label) {
    if (!label) {
      type(WireType::null);
      return {};
    }
    return string(*label);
  }

  Result<void> edge(const EdgeValue& edge) {
    type(WireType::edge);
    longValue(edge.id);
    if (auto written = string(edge.label); !written) return written;
    longValue(edge.inV);
    if (auto written = optionalLabel(edge.inVLabel); !written) return written;
    longValue(edge.outV);
    if (auto written = optionalLabel(edge.outVLabel); !written) return written;
    return map(edge.properties);
  }

  Result<void> path(const PathValue& path) {
    if (path.labels.size() > UINT32_MAX) return fail(Error::ValueTooLong);
    type(WireType::path);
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
      if (entry.count > UINT32_MAX - total) return fail(Error::ValueTooLong);
      total += entry.count;
    }
    type(WireType::list);
    appendBig<std::uint32_t>(out_, static_cast<std::uint32_t>(total));
    for (const BulkSetEntry& entry : entries) {
      if (entry.count == 0) continue;
      const std::size_t start = out_.size();
      if (auto written = value(entry.value); !written) return written;
      const std::size_t length = out_.size() - start;
      const std::uint64_t repeats = entry.count - 1;
      if (length != 0 && repeats > (out_.max_size() - out_.size()) / length) throw std::bad_alloc();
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
      if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
      text.push_back(kHex[uuid[i] >> 4]);
      text.push_back(kHex[uuid[i] & 0xF]);
    }
    return text;
  }

  std::string& out_;
};

}  // namespace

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
