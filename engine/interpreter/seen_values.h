#pragma once
// What a dedup() step keeps in one run (TraversalContext::stepState): the
// values it has let through. The dedup step and the id-adjacency walk
// (id_adjacency.h) keep one set per step between them, so a traverser that
// reaches the step either way is let through once.

#include <cstdint>
#include <memory_resource>
#include <unordered_set>

#include "engine/interpreter/traversal_context.h"
#include "engine/query/value.h"
#include "engine/query/value_equality.h"

namespace ostrel {

struct SeenValues : StepState {
  struct Hash {
    std::size_t operator()(const Value& value) const noexcept { return hashValue(value); }
  };
  struct Same {
    bool operator()(const Value& a, const Value& b) const noexcept { return sameValue(a, b); }
  };
  explicit SeenValues(std::pmr::memory_resource* resource)
      : seen(resource), vertexIds(resource), edgeIds(resource) {}
  // Values that are no vertex or edge, and the keys of dedup by labels or
  // by a modulator.
  std::pmr::unordered_set<Value, Hash, Same> seen;
  // A plain dedup() keeps vertices and edges by id (a vertex and an edge
  // never equal one another), without a copy of the element.
  std::pmr::unordered_set<std::uint64_t> vertexIds;
  std::pmr::unordered_set<std::uint64_t> edgeIds;
};

}  // namespace ostrel
