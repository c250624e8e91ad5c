/*
 * Converts between query values and stored property values, and compares, prints and reads stored
 * values as numbers without the caller handling storage tags. Each function is a single switch on
 * the kind or tag and keeps no state between calls. The stored string header is dropped wherever
 * stored text is read, so a string with it and one without it convert, print and compare alike.
 * The two functions that return a Result turn allocation failure into OutOfMemory, while
 * toPropertyValue lets the exception through.
 */
#include "engine/query/property_conversion.h"

#include <new>
#include <stdexcept>

#include "engine/query/symbolic_codec.h"
#include "engine/query/value_text.h"
#include "engine/query/number_text.h"

namespace ostrel {

PropertyValue toPropertyValue(const Value& value, PropertyValue::allocator_type allocator) {
  switch (value.kind()) {
    case ValueKind::int_:
    case ValueKind::long_: return PropertyValue::integer(value.asInteger());
    case ValueKind::string: return PropertyValue::string(value.asString(), allocator);
    case ValueKind::vertex: return PropertyValue::vertexId(value.vertex().id);
    case ValueKind::edge: return PropertyValue::edgeId(value.edge().id);
    case ValueKind::boolean: return PropertyValue::boolean(value.asBoolean());
    case ValueKind::double_: return PropertyValue::doubleValue(value.asDouble());
    default: return PropertyValue::null();
  }
}

Result<Value> fromPropertyValue(const PropertyValue& stored, std::pmr::memory_resource* resource) {
  using Kind = PropertyTag;
  try {
    switch (stored.tag()) {
      case Kind::null_val: return Value();
      case Kind::string: return Value::makeString(stripStringHeader(stored.bytes()), resource);
      case Kind::integer:
      case Kind::long_: return Value::makeLong(stored.asInteger());
      case Kind::vertex_id:
      // The unsigned id is reinterpreted as signed, so an id of 2^63 or more comes out negative;
      // propertyValueToText prints the same id unsigned.
      case Kind::edge_id: return Value::makeLong(static_cast<std::int64_t>(stored.asId()));
      case Kind::float_:
      case Kind::double_: return Value::makeDouble(stored.asReal());
      case Kind::boolean: return Value::makeBoolean(stored.asBoolean());
      case Kind::symbolic: return Value::makeString(stored.bytes(), resource);
    }
    // Reached only with a tag that no case names; such a value reads as null.
    return Value();
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<std::pmr::string> propertyValueToText(std::pmr::memory_resource* resource, const PropertyValue& stored) {
  using Kind = PropertyTag;
  try {
    std::pmr::string text(resource);
    switch (stored.tag()) {
      case Kind::null_val: text.append("null"); break;
      case Kind::string: text.append(stripStringHeader(stored.bytes())); break;
      case Kind::integer:
      case Kind::long_: detail::appendInteger(text, stored.asInteger()); break;
      case Kind::float_:
      case Kind::double_: appendValueText(text, Value::makeDouble(stored.asReal())); break;
      case Kind::boolean: text.append(stored.asBoolean() ? "true" : "false"); break;
      case Kind::vertex_id:
      case Kind::edge_id: detail::appendUnsigned(text, stored.asId()); break;
      case Kind::symbolic: text.append(stored.bytes()); break;
    }
    return text;
  } catch (const std::bad_alloc&) {
    // Appending past the string's maximum size throws length_error, not bad_alloc, so it needs its
    // own handler to become the same error.
    return fail(Error::OutOfMemory);
  } catch (const std::length_error&) {
    return fail(Error::OutOfMemory);
  }
}

bool propertyValueEquals(const PropertyValue& stored, const Value& value) noexcept {
  using Kind = PropertyTag;
  const bool integral = value.is(ValueKind::int_) || value.is(ValueKind::long_);
  switch (stored.tag()) {
    case Kind::null_val: return value.isNull();
    case Kind::string:
      return value.is(ValueKind::string) && stripStringHeader(stored.bytes()) == stripStringHeader(value.asString());
    case Kind::integer:
    case Kind::long_:
      // Two whole numbers compare as 64-bit integers, so neighbours above 2^53 stay distinct.
      // Against a double the integer is rounded first: a stored 9007199254740993 equals the double
      // 9007199254740992.0.
      if (integral) return value.asInteger() == stored.asInteger();
      return value.is(ValueKind::double_) && value.asDouble() == static_cast<double>(stored.asInteger());
    case Kind::float_:
    case Kind::double_:
      if (integral) return static_cast<double>(value.asInteger()) == stored.asReal();
      return value.is(ValueKind::double_) && value.asDouble() == stored.asReal();
    case Kind::boolean: return value.is(ValueKind::boolean) && value.asBoolean() == stored.asBoolean();
    case Kind::symbolic: {
      if (!value.is(ValueKind::symbolic)) return false;
      // The function is noexcept, so a bad_alloc leaving it would end the process; running out of
      // memory while encoding counts as unequal instead.
      try {
        std::pmr::string encoded;
        return encodeSymbolicTerm(value.symbolic(), encoded) && encoded == stored.bytes();
      } catch (const std::bad_alloc&) {
        return false;
      }
    }
    // Holds even against a vertex or edge Value with the same id, or the long that
    // fromPropertyValue makes from it.
    case Kind::vertex_id:
    case Kind::edge_id: return false;
  }
  return false;
}

std::optional<double> aggregatedNumber(const PropertyValue& stored) noexcept {
  switch (stored.tag()) {
    case PropertyTag::integer:
    case PropertyTag::long_:
      return static_cast<double>(stored.asInteger());
    case PropertyTag::edge_id:
      // Going through the signed type first matches the long made by fromPropertyValue: id 2^64-1
      // counts as -1.0, not about 1.8e19.
      return static_cast<double>(static_cast<std::int64_t>(stored.asId()));
    case PropertyTag::float_:
    case PropertyTag::double_:
      return stored.asReal();
    default:
      // An empty result keeps a non-number distinct from a stored zero.
      return std::nullopt;
  }
}

}  // namespace ostrel
