#pragma once
// The tests of the filter steps has, hasLabel, hasId, hasNot and is on one
// element: whether the step keeps a traverser standing on it. The step
// handlers (steps_filter.cpp) and filterHoldsInline use the same ones, so a
// condition answered without a nested run answers as the run would.
//
// filterHoldsInline: whether a nested traversal would hand on anything,
// decided without running it, when each of its steps only tests the
// element or reads loops(): has, hasLabel, hasId, hasNot, identity,
// loops() followed by is(), and and / or / not of such traversals. These
// conditions are tested once per traverser (until, emit, where, filter,
// and, or, not), and a nested run for each costs more than the tests.
// Any other shape, a step table that is not the default one, or a
// profiled run: none, and the caller runs the traversal.
//
// Allocation: throws std::bad_alloc, as the step handlers do.

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>

#include "engine/base/error.h"
#include "engine/query/value.h"

namespace ostrel {

class Run;
class StepList;

Result<bool> hasHolds(Run& run, const Value& element, std::span<const Value> arguments);
bool hasLabelHolds(const Value& element, std::span<const Value> arguments);
Result<bool> hasIdHolds(const Value& element, std::span<const Value> arguments);
Result<bool> hasNotHolds(Run& run, const Value& element, std::span<const Value> arguments);
bool isHolds(const Value& element, std::span<const Value> arguments, std::pmr::memory_resource* resource);

// Whether `steps`, run from a traverser standing on `element` whose
// loops() reads `loops` (the counter a nested run started from it reads:
// that of its largest loop), would hand on at least one traverser; none
// when the list is not of the shape above.
std::optional<Result<bool>> filterHoldsInline(Run& run, const StepList& steps, const Value& element,
                                              std::uint32_t loops);

}  // namespace ostrel
