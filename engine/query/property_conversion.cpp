#include "engine/query/property_conversion.h"

#include <new>
#include <stdexcept>

#include "engine/query/value_text.h"
#include "engine/query/number_text.h"

namespace ostrel {

StoredProperty toPropertyValue(const Value& value) noexcept {
  StoredProperty stored;
  switch (value.kind()) {
    case ValueKind::int_:
    case ValueKind::long_:
      stored.kind = StoredProperty::Kind::integer;
      stored.integer = value.asInteger();
      break;
    case ValueKind::string:
      stored.kind = StoredProperty::Kind::string;
      stored.bytes = value.asString();
      break;
    case ValueKind::vertex:
      stored.kind = StoredProperty::Kind::vertex_id;
      stored.id = value.vertex().id;
      break;
    case ValueKind::edge:
      stored.kind = StoredProperty::Kind::edge_id;
      stored.id = value.edge().id;
      break;
    case ValueKind::boolean:
      stored.kind = StoredProperty::Kind::boolean;
      stored.boolean = value.asBoolean();
      break;
    case ValueKind::double_:
      stored.kind = StoredProperty::Kind::double_;
      stored.number = value.asDouble();
      break;
    default:
      break;  // null_val
  }
  return stored;
}

Result<Value> fromPropertyValue(const StoredProperty& stored, std::pmr::memory_resource* resource) {
  using Kind = StoredProperty::Kind;
  try {
    switch (stored.kind) {
      case Kind::null_val: return Value();
      case Kind::string: return Value::makeString(stripStringHeader(stored.bytes), resource);
      case Kind::integer:
      case Kind::long_: return Value::makeLong(stored.integer);
      case Kind::vertex_id:
      case Kind::edge_id: return Value::makeLong(static_cast<std::int64_t>(stored.id));
      case Kind::float_:
      case Kind::double_: return Value::makeDouble(stored.number);
      case Kind::boolean: return Value::makeBoolean(stored.boolean);
      case Kind::symbolic: return Value::makeString(stored.bytes, resource);
    }
    return Value();
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<std::pmr::string> propertyValueToText(std::pmr::memory_resource* resource, const StoredProperty& stored) {
  using Kind = StoredProperty::Kind;
  try {
    std::pmr::string text(resource);
    switch (stored.kind) {
      case Kind::null_val: text.append("null"); break;
      case Kind::string: text.append(stripStringHeader(stored.bytes)); break;
      case Kind::integer:
      case Kind::long_: detail::appendInteger(text, stored.integer); break;
      case Kind::float_:
      case Kind::double_: appendValueText(text, Value::makeDouble(stored.number)); break;
      case Kind::boolean: text.append(stored.boolean ? "true" : "false"); break;
      case Kind::vertex_id:
      case Kind::edge_id: detail::appendUnsigned(text, stored.id); break;
      case Kind::symbolic: text.append(stored.bytes); break;
    }
    return text;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  } catch (const std::length_error&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace ostrel
