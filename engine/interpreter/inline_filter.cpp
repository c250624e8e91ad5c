/*
 * Decides whether a filter traversal lets an element through by testing its steps in a plain loop
 * instead of starting a nested run. The entry point turns away queries with a step table of their
 * own or with profiling on; the loop then tests a current value step by step and calls itself for
 * the branches of or, and and not. An answer is true or false, an error, or none, which means
 * undecided and leaves the traversal to the caller.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "engine/interpreter/element_filters.h"
#include "engine/interpreter/interpreter.h"

namespace ostrel {
namespace {

// Nested and / or / not deeper than this go the general way.
constexpr int kMaxDepth = 8;

// The steps answered inline, and the default handler of each.
enum class Inline : std::uint8_t { has, hasLabel, hasId, hasNot, is, identity, loops, or_, and_, not_, count };
// Indexed by Inline's value, so the order must match the enumerators before count.
constexpr std::string_view kInlineNames[] = {"has", "hasLabel", "hasId", "hasNot", "is",
                                             "identity", "loops", "or", "and", "not"};
const std::array<StepHandler, static_cast<std::size_t>(Inline::count)>& inlineHandlers() {
  // Looked up on the first call and kept, so later calls only compare handlers.
  static const auto handlers = [] {
    std::array<StepHandler, static_cast<std::size_t>(Inline::count)> found{};
    for (std::size_t at = 0; at < found.size(); ++at) found[at] = defaultStepTable().find(kInlineNames[at]);
    return found;
  }();
  return handlers;
}

// The step at `index` when it is one answered inline with its default
// handler (a table of the caller's own may give the name another meaning);
// none otherwise.
std::optional<Inline> inlineStep(const StepList& steps, std::size_t index) {
  const StepHandler handler = steps.handler(index);
  const auto& handlers = inlineHandlers();
  for (std::size_t at = 0; at < handlers.size(); ++at) {
    // The name is compared too, so a handler registered under two names cannot select the wrong
    // case.
    if (handlers[at] != nullptr && handler == handlers[at] && steps[index].name == kInlineNames[at]) {
      return static_cast<Inline>(at);
    }
  }
  return std::nullopt;
}

std::optional<Result<bool>> holds(Run& run, const StepList& steps, const Value& element, std::uint32_t loops,
                                  int depth);

// The traversal an and / or / not argument names; null when it names none.
const StepList* branchOf(Run& run, const Value& argument) { return run.stepsOfArgument(argument); }

std::optional<Result<bool>> holds(Run& run, const StepList& steps, const Value& element, std::uint32_t loops,
                                  int depth) {
  using Answer = std::optional<Result<bool>>;
  // The outer list has depth 0, so eight levels of nesting are answered and a ninth gives none.
  if (depth > kMaxDepth) return std::nullopt;
  const Value* current = &element;
  // Declared outside the loop because current may point to it in later steps.
  Value counted;  // what loops() handed on
  for (std::size_t at = 0; at < steps.size(); ++at) {
    const Instruction& step = steps[at];
    std::span<const Value> arguments = step.arguments;
    Result<bool> kept = true;
    const std::optional<Inline> which = inlineStep(steps, at);
    if (!which) return std::nullopt;
    switch (*which) {
      case Inline::has: kept = hasHolds(run, *current, arguments); break;
      case Inline::hasLabel: kept = hasLabelHolds(*current, arguments); break;
      case Inline::hasId: kept = hasIdHolds(*current, arguments); break;
      case Inline::hasNot: kept = hasNotHolds(run, *current, arguments); break;
      case Inline::is: kept = isHolds(*current, arguments, run.resource()); break;
      case Inline::identity:
        if (!arguments.empty()) return std::nullopt;
        break;
      // Later steps of this list test the number, not the element: with loops 2, loops().is(2)
      // compares 2 with 2. A count above the int32 range is held at 2147483647.
      case Inline::loops: {
        if (!arguments.empty()) return std::nullopt;
        auto shown =
            static_cast<std::int32_t>(std::min<std::uint32_t>(loops, std::numeric_limits<std::int32_t>::max()));
        counted = Value::makeInt(shown);
        current = &counted;
        break;
      }
      case Inline::or_:
      case Inline::and_: {
        // or: some argument's traversal yields (an argument that is none
        // yields nothing); and: every argument is a traversal that yields.
        const bool any = *which == Inline::or_;
        // The loop below would leave an empty and() true; an empty or() is already false through
        // result.
        if (!any && arguments.empty()) return Answer(false);
        bool result = !any;
        for (const Value& argument : arguments) {
          const StepList* branch = branchOf(run, argument);
          if (branch == nullptr) {
            if (any) continue;
            result = false;
            break;
          }
          // The branch moves its own current, so a loops() inside it does not change what the next
          // argument sees.
          auto inner = holds(run, *branch, *current, loops, depth + 1);
          if (!inner) return std::nullopt;
          if (!*inner) return inner;
          // The first deciding branch ends the search: for or, answers false then true set result
          // to true and leave further arguments unread; for and, the first false decides.
          if (**inner == any) {
            result = any;
            break;
          }
        }
        kept = result;
        break;
      }
      case Inline::not_: {
        if (arguments.empty()) return Answer(false);
        const StepList* branch = branchOf(run, arguments[0]);
        if (branch == nullptr) return Answer(false);
        auto inner = holds(run, *branch, *current, loops, depth + 1);
        if (!inner) return std::nullopt;
        if (!*inner) return inner;
        kept = !**inner;
        break;
      }
      // Not a step, only the number of them; inlineStep stops before it.
      case Inline::count: return std::nullopt;
    }
    if (!kept) return Answer(fail(kept.error()));
    if (!*kept) return Answer(false);
  }
  // An empty list also ends here, so it holds.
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
