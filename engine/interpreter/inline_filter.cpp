#include <limits>
#include <string_view>

#include "engine/interpreter/element_filters.h"
#include "engine/interpreter/interpreter.h"

namespace ostrel {
namespace {

// Nested and / or / not deeper than this go the general way.
constexpr int kMaxDepth = 8;

// True when the list's handler at `index` is the default one of `name`:
// a table of the caller's own may give the name another meaning.
bool isDefaultStep(const StepList& steps, std::size_t index, std::string_view name) {
  return steps[index].name == name && steps.handler(index) == defaultStepTable().find(name);
}

std::optional<Result<bool>> holds(Run& run, const StepList& steps, const Value& element, std::uint32_t loops,
                                  int depth);

// The traversal an and / or / not argument names; null when it names none.
const StepList* branchOf(Run& run, const Value& argument) { return run.stepsOfArgument(argument); }

std::optional<Result<bool>> holds(Run& run, const StepList& steps, const Value& element, std::uint32_t loops,
                                  int depth) {
  using Answer = std::optional<Result<bool>>;
  if (depth > kMaxDepth) return std::nullopt;
  const Value* current = &element;
  Value counted;  // what loops() handed on
  for (std::size_t at = 0; at < steps.size(); ++at) {
    const Instruction& step = steps[at];
    std::span<const Value> arguments = step.arguments;
    Result<bool> kept = true;
    if (isDefaultStep(steps, at, "has")) {
      kept = hasHolds(run, *current, arguments);
    } else if (isDefaultStep(steps, at, "hasLabel")) {
      kept = hasLabelHolds(*current, arguments);
    } else if (isDefaultStep(steps, at, "hasId")) {
      kept = hasIdHolds(*current, arguments);
    } else if (isDefaultStep(steps, at, "hasNot")) {
      kept = hasNotHolds(run, *current, arguments);
    } else if (isDefaultStep(steps, at, "is")) {
      kept = isHolds(*current, arguments, run.resource());
    } else if (isDefaultStep(steps, at, "identity") && arguments.empty()) {
      kept = true;
    } else if (isDefaultStep(steps, at, "loops") && arguments.empty()) {
      auto shown = static_cast<std::int32_t>(std::min<std::uint32_t>(loops, std::numeric_limits<std::int32_t>::max()));
      counted = Value::makeInt(shown);
      current = &counted;
    } else if (isDefaultStep(steps, at, "or") || isDefaultStep(steps, at, "and")) {
      // or: some argument's traversal yields (an argument that is none
      // yields nothing); and: every argument is a traversal that yields.
      const bool any = step.name == "or";
      if (!any && arguments.empty()) return Answer(false);
      bool result = !any;
      for (const Value& argument : arguments) {
        const StepList* branch = branchOf(run, argument);
        if (branch == nullptr) {
          if (any) continue;
          result = false;
          break;
        }
        auto inner = holds(run, *branch, *current, loops, depth + 1);
        if (!inner) return std::nullopt;
        if (!*inner) return inner;
        if (**inner == any) {
          result = any;
          break;
        }
      }
      kept = result;
    } else if (isDefaultStep(steps, at, "not")) {
      if (arguments.empty()) return Answer(false);
      const StepList* branch = branchOf(run, arguments[0]);
      if (branch == nullptr) return Answer(false);
      auto inner = holds(run, *branch, *current, loops, depth + 1);
      if (!inner) return std::nullopt;
      if (!*inner) return inner;
      kept = !**inner;
    } else {
      return std::nullopt;
    }
    if (!kept) return Answer(fail(kept.error()));
    if (!*kept) return Answer(false);
  }
  return Answer(true);
}

}  // namespace

std::optional<Result<bool>> filterHoldsInline(Run& run, const StepList& steps, const Value& element,
                                              std::uint32_t loops) {
  if (run.config().stepTable != nullptr && run.config().stepTable != &defaultStepTable()) return std::nullopt;
  if (run.context().profiling) return std::nullopt;
  return holds(run, steps, element, loops, 0);
}

}  // namespace ostrel
