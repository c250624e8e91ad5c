/*
 * Gives a Value its flat text by one switch on the kind that never descends into containers;
 * valueToText runs it on a new string and turns the exceptions into an error result.
 */
#include "engine/query/value_text.h"

#include <new>
#include <stdexcept>

#include "engine/query/number_text.h"

namespace ostrel {

void appendValueText(std::pmr::string& out, const Value& value) {
  switch (value.kind()) {
    case ValueKind::int_:
    case ValueKind::long_:
      detail::appendInteger(out, value.asInteger());
      return;
    case ValueKind::double_: {
      double number = value.asDouble();
      if (std::isfinite(number)) {
        detail::appendFixedDouble(out, number);
      } else {
        // No quotation marks here, unlike the JSON form of a double value.
        out.append(detail::nonFiniteText(number));
      }
      return;
    }
    case ValueKind::string:
      out.append(value.asString());
      return;
    case ValueKind::vertex:
      out.push_back('v');
      // The prefix keeps elements apart from numbers and from each other: vertex 12, edge 12 and
      // the number 12 give v12, e12 and 12.
      detail::appendInteger(out, static_cast<std::int64_t>(value.vertex().id));
      return;
    case ValueKind::edge:
      out.push_back('e');
      detail::appendInteger(out, static_cast<std::int64_t>(value.edge().id));
      return;
    case ValueKind::boolean:
      out.append(value.asBoolean() ? "true" : "false");
      return;
    default:
      out.append("null");
      return;
  }
}

Result<std::pmr::string> valueToText(std::pmr::memory_resource* resource, const Value& value) {
  try {
    std::pmr::string text(resource);
    appendValueText(text, value);
    return text;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  } catch (const std::length_error&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace ostrel
