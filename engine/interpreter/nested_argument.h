#pragma once
// Arguments that may be traversals: the value, collection and date steps
// run such an argument on a copy of the popped traverser and read the
// element of the first traverser that finishes.

#include <optional>

#include "engine/base/error.h"
#include "engine/interpreter/step_dispatch.h"
#include "engine/query/value.h"

namespace ostrel {

// Runs `argument` (nested bytecode; with `predicatesToo` also a
// call-shaped predicate taken as one step) on a copy of the popped
// traverser. The element of the first finished traverser, or none when the
// argument is not such a traversal or yields nothing. A nested failure is
// the run's.
Result<std::optional<Value>> firstNestedElement(StepCall& call, const Value& argument, bool predicatesToo);

}  // namespace ostrel
