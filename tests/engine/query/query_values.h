#pragma once
// Small builders shared by the query tests: Values from Gremlin literal text
// and the JSON text of a Value.

#include <gtest/gtest.h>

#include <memory_resource>
#include <string>
#include <string_view>

#include "engine/query/gremlin_parser.h"
#include "engine/query/value.h"
#include "engine/query/value_json.h"

namespace ostrel::test {

// The Value of one Gremlin argument literal: "['a':1, b:[2.5, 'x']]".
inline Value literal(std::string_view text, std::pmr::memory_resource* resource = std::pmr::get_default_resource()) {
  GremlinParser parser(text, resource);
  auto value = parser.parseArgValue();
  if (!value) {
    ADD_FAILURE() << "literal '" << text << "' failed: " << errorName(value.error());
    return Value();
  }
  return std::move(*value);
}

inline std::string json(const Value& value) {
  std::string out;
  auto written = writeValueJson(value, out);
  if (!written) ADD_FAILURE() << "writeValueJson failed: " << errorName(written.error());
  return out;
}

inline ValueList listOf(std::pmr::memory_resource* resource) { return ValueList(resource); }

}  // namespace ostrel::test
