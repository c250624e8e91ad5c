/*
 * Maps property tags to fixed names, returned as views of string literals that stay valid for the
 * whole run.
 */
#include "engine/storage/property_value.h"

namespace ostrel {

std::string_view propertyValueTypeName(PropertyTag tag) noexcept {
  switch (tag) {
    case PropertyTag::null_val: return "null_val";
    case PropertyTag::string: return "string";
    case PropertyTag::integer: return "integer";
    case PropertyTag::long_: return "long";
    case PropertyTag::float_: return "float";
    case PropertyTag::double_: return "double";
    case PropertyTag::boolean: return "boolean";
    case PropertyTag::vertex_id: return "vertex_id";
    case PropertyTag::edge_id: return "edge_id";
    case PropertyTag::symbolic: return "symbolic";
  }
  // Reached by a tag cast from a number without an enumerator, such as 12.
  return "";
}

}  // namespace ostrel
