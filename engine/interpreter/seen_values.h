#pragma once
// What the dedup() and where() steps keep in one run
// (TraversalContext::stepState, one state per step whatever its type):
// the step and the id-adjacency walk (id_adjacency.h) keep the same state
// for a step between them, so a dedup lets a vertex through once whichever
// way it arrives, and neither reads the other's state as its own.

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

// where(within('x')) / where(without('x')): the ids of the side-effect
// list x, gathered again when the list has changed.
struct SideEffectMembers : StepState {
  explicit SideEffectMembers(std::pmr::memory_resource* resource) : ids(resource), edgeIds(resource) {}
  // Gathers the ids of `list` unless they were gathered from it at its
  // present length.
  void refresh(const ValueList& list) {
    if (source == &list && size == list.size()) return;
    ids.clear();
    edgeIds.clear();
    for (const Value& member : list) {
      if (member.is(ValueKind::vertex)) ids.insert(member.vertex().id);
      if (member.is(ValueKind::edge)) edgeIds.insert(member.edge().id);
    }
    source = &list;
    size = list.size();
  }

  const ValueList* source = nullptr;
  std::size_t size = 0;
  std::pmr::unordered_set<std::uint64_t> ids;  // vertices
  std::pmr::unordered_set<std::uint64_t> edgeIds;
};

}  // namespace ostrel
