#pragma once
// The sample result several encoding benchmarks share: vertices of the
// label "person" with five properties (two strings, an int, a double and a
// boolean), ids 0, 1, 2, ...

#include <cstdint>
#include <memory_resource>
#include <string>

#include "engine/query/value.h"

namespace ostrel::bench {

inline Value sampleVertex(int i, std::pmr::memory_resource* resource) {
  VertexValue vertex(resource);
  vertex.id = static_cast<std::uint64_t>(i);
  vertex.label = ByteString("person", resource);
  vertex.properties.put("name", Value::makeString("person number " + std::to_string(i), resource));
  vertex.properties.put("age", Value::makeInt(20 + i % 50));
  vertex.properties.put("score", Value::makeDouble(i * 0.25));
  vertex.properties.put("active", Value::makeBoolean(i % 2 == 0));
  vertex.properties.put("city", Value::makeString("Lisboa", resource));
  return Value::makeVertex(std::move(vertex));
}

// A list of `count` sample vertices.
inline Value sampleVertexList(int count, std::pmr::memory_resource* resource) {
  ValueList items(resource);
  items.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) items.push_back(sampleVertex(i, resource));
  return Value::makeList(std::move(items));
}

}  // namespace ostrel::bench
