/*
 * Evaluates a step's argument as a nested traversal and yields the element of the first traverser
 * to finish, or none when nothing finishes.
 */
#include "engine/interpreter/nested_argument.h"

#include "engine/interpreter/interpreter.h"

namespace ostrel {

Result<std::optional<Value>> firstNestedElement(StepCall& call, const Value& argument, bool predicatesToo) {
  const bool runnable = argument.is(ValueKind::bytecode) || (predicatesToo && argument.is(ValueKind::predicate));
  if (!runnable) return std::optional<Value>();
  const StepList* steps = call.run().stepsOfArgument(argument);
  // A predicate that is not call-shaped passes the kind test above but has no step list, so it
  // also yields none, not an error.
  if (steps == nullptr) return std::optional<Value>();
  auto finished = call.runNestedOnCopy(*steps);
  if (!finished) return fail(finished.error());
  if (finished->empty()) return std::optional<Value>();
  return std::optional<Value>(std::move(finished->front().element));
}

}  // namespace ostrel
