#pragma once
// The key a `by` modulator names, evaluated on one traverser: the sort key
// of order(), the operand of sack(), and the other by-keyed steps.
//
//   no modulator, or one without arguments    the element itself
//   "label" (string, predicate or the one-step traversal label)
//                                             a vertex's or edge's label
//   "id"                                      a vertex's or edge's id (long)
//   any other string                          that property of a vertex or
//                                             edge, as a Value (stored
//                                             strings lose their header),
//                                             or that key's value in a map
//   any other nested traversal or call        the first result's element of
//                                             a nested run on a copy of the
//                                             traverser (fresh context)
//   anything else                             not found
//
// An absent property, a label or id of something that is no element, and a
// nested run without results give none. The Value is built in the run's
// memory. Errors: storage errors and those of the nested run; OutOfMemory.

#include <optional>
#include <span>

#include "engine/base/error.h"
#include "engine/interpreter/interpreter.h"
#include "engine/interpreter/traverser.h"
#include "engine/query/bytecode.h"
#include "engine/query/value.h"

namespace ostrel {

Result<std::optional<Value>> evaluateByKey(Run& run, const Traverser& traverser, const Instruction* modulator);

// The same on a Value that is not the traverser's element (a labelled
// value, a path object, a member of a list): evaluated through a fresh
// traverser standing on a copy of `object`.
Result<std::optional<Value>> evaluateByKeyOn(Run& run, const Value& object, const Instruction* modulator);

// The `by` modulators that directly follow the step at `index` of `steps`
// (none: an empty span).
std::span<const Instruction> byModulatorsAfter(std::span<const Instruction> steps, std::uint64_t index) noexcept;

// A map key as order() sorts it: the T token keys that valueMap(true) and
// elementMap() make ("t.id", "t.label") sort by the token's name ("id",
// "label"), as Gremlin sorts T.id among text keys (between "age" and
// "name"); any other key as it is. `scratch` holds a made key.
const Value& orderableMapKey(const Value& key, Value& scratch, std::pmr::memory_resource* resource);

// Whether `modulator` is by(keys) (Column.keys), whatever its order token.
bool isByKeys(const Instruction* modulator) noexcept;

// The modulator that applies to the i-th object of a step with `bys`: they
// are used in turn, round robin; null when there are none.
inline const Instruction* byModulatorFor(std::span<const Instruction> bys, std::size_t i) noexcept {
  return bys.empty() ? nullptr : &bys[i % bys.size()];
}

}  // namespace ostrel
