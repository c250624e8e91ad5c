#pragma once
// Questions asked of a compiled step list before and while it runs, and the
// one rewrite the legacy executor applies before handing a list to the
// interpreter.
//
// - containsMutatingStep decides between a read and a write transaction and
//   refuses read-only runs; it looks into every argument that can carry a
//   traversal (nested bytecode, call-shaped predicates, lists and maps of
//   them), so no writing step can hide inside an argument.
// - rewriteStepList turns the raw argument forms the parser leaves (bare
//   tokens, Order.desc chains, has(label, key, value), within(...) labels,
//   a trailing next()) into the forms the step handlers expect, and fills
//   the nested step lists of `repeat` and `until` (Instruction::nested and
//   Instruction::until).
//
// Every function is pure; the ones that allocate fail only with OutOfMemory.

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>

#include "engine/base/error.h"
#include "engine/query/bytecode.h"
#include "engine/query/value.h"

namespace ostrel {

// The code of a P or TextP predicate. Storage receives it as one byte
// (GraphStore::findVerticesByIndex), of which the low five bits count.
enum class PredicateKind : std::uint8_t {
  eq = 0,
  neq = 1,
  gt = 2,
  gte = 3,
  lt = 4,
  lte = 5,
  within = 6,
  without = 7,
  inside = 8,
  outside = 9,
  between = 10,
  startingWith = 11,
  endingWith = 12,
  containing = 13,
  notStartingWith = 14,
  notEndingWith = 15,
  notContaining = 16,
  and_op = 17,
  or_op = 18,
  not_op = 19,
};

// The kind a predicate name selects, compared exactly (case matters):
// the Gremlin names ("eq", "equal", ..., "and", "or", "not") and then the
// kinds' own names ("and_op", "or_op", "not_op"). None for anything else.
std::optional<PredicateKind> predicateKindByName(std::string_view name) noexcept;

// True when `value` is a P predicate tested against a value: a known
// predicate name whose and / or / not arguments are such predicates in
// turn. False for a call such as or(loops().is(4)), which joins
// traversals (the or / and / not steps).
bool isValuePredicate(const Value& value) noexcept;

// "addV", "addE", "property", "increment", "drop", "relabel", "mergeV",
// "mergeE", "explodeSymbolic".
bool isMutatingStepName(std::string_view name) noexcept;

// True when a step of the list, or of any traversal inside its arguments or
// nested lists, writes. Arguments are searched whole: nested bytecode, a
// call-shaped predicate named like a writing step (union(addV('x'))), the
// arguments of any predicate, and lists and maps. Strings are never steps.
bool containsMutatingStep(std::span<const Instruction> steps) noexcept;

// "path", "as", "select", "simplePath", "cyclicPath", "where", "sack",
// "profile", "tree": steps that read a traverser's history.
bool needsPathHistory(std::string_view name) noexcept;

// count, sum, mean, max, min, fold, groupCount, group, cap, tree.
bool isReducingStepName(std::string_view name) noexcept;

// True when a hop (out, in, both, outE, inE, bothE) names the empty edge
// label among its labels. No edge carries it, while the stores read an
// empty label as every label: the step itself finds no edge by it, and a
// shortcut that would hand the label to a store leaves such a step to it.
bool namesEmptyEdgeLabel(const Instruction& step) noexcept;

// The window of a `limit` or `range` step: limit(n) is {0, n} for n > 0;
// range(lo, hi) is {lo, hi} when hi >= 0 and hi > lo. Numbers are int,
// long, or double truncated toward zero. Anything else is invalid bounds
// {0, 0, false}. A double that is NaN or outside the signed 64-bit range
// has no integer value and is refused with UnsupportedGremlinArgument.
struct RangeBounds {
  std::int64_t lo = 0;
  std::int64_t hi = 0;
  bool valid = false;
  friend bool operator==(const RangeBounds&, const RangeBounds&) = default;
};
Result<RangeBounds> limitRangeBounds(const Instruction& step);

// A number argument as a signed 64-bit integer: int and long as they are,
// double truncated toward zero. None for other kinds; a double that is NaN
// or outside the signed 64-bit range fails with UnsupportedGremlinArgument.
Result<std::optional<std::int64_t>> integerArgument(const Value& argument);

// A count argument (limit, times, sample sizes): an int or long from 0 to
// `max`, or a double above -1 whose truncation is at most `max`. None for
// other kinds; a number outside that range (NaN included) fails with
// UnsupportedGremlinArgument.
Result<std::optional<std::uint64_t>> countArgument(const Value& argument, std::uint64_t max = UINT64_MAX);

// One argument in the form the handlers expect (see rewriteStepList).
Result<Value> normalizeStepArguments(std::pmr::memory_resource* resource, const Value& argument);

// Flattens one value into `into`: a list gives its elements, a predicate
// named "within" or "eq" its arguments (both recursively); anything else is
// appended whole (copied).
Result<void> collectWithinLiterals(std::pmr::memory_resource* resource, ValueList& into, const Value& value);

// A new step list, allocated from `resource`:
// 1. every argument normalised: an argument-less token predicate (desc,
//    asc, decr, incr, shuffle, local, global, first, last, mixed) becomes
//    its string; has(label, key, value) as an argument becomes the nested
//    steps hasLabel, has; a two-step chain Order.desc, T.id, Pop.last, ...
//    becomes the string of its second step; other predicates and nested
//    traversals are normalised inside;
// 2. has(label, key, value) becomes hasLabel(label), has(key, value);
// 3. hasLabel's arguments are flattened (collectWithinLiterals);
// 4. a `next` that ends a top-level list becomes limit(n), limit(1)
//    without an argument;
// 5. `repeat` (and a step that already carried a nested list) gets its body
//    in Instruction::nested: the steps of its first nested-traversal
//    argument, else for `repeat` the one-step list of a call-shaped first
//    argument, else its old nested list rewritten; an `until` gets its
//    condition list in Instruction::until (a nested traversal, or a call
//    that is no predicate name) with hasUntil and untilResolved set.
Result<InstructionList> rewriteStepList(std::pmr::memory_resource* resource, std::span<const Instruction> steps,
                                        bool topLevel);

// The normalisation the legacy executor applies to a whole script: the
// rewrite of a top-level list (topLevel is what the executor passes).
Result<InstructionList> analyzeStepList(std::pmr::memory_resource* resource, std::span<const Instruction> steps,
                                        bool topLevel = true);

// An argument taken as a traversal: a `bytecode` gives its own step list
// (borrowed); a `predicate` the one step name(args) (built, owned by the
// result); any other kind none. The result must not outlive the argument.
class ArgumentSteps {
 public:
  ArgumentSteps() = default;
  ArgumentSteps(ArgumentSteps&&) = default;
  ArgumentSteps& operator=(ArgumentSteps&&) = default;

  bool present() const noexcept { return present_; }
  std::span<const Instruction> steps() const noexcept {
    return owned_.empty() ? borrowed_ : std::span<const Instruction>(owned_);
  }

 private:
  friend Result<ArgumentSteps> stepsOfArgument(std::pmr::memory_resource* resource, const Value& argument);
  std::span<const Instruction> borrowed_;
  InstructionList owned_;
  bool present_ = false;
};
Result<ArgumentSteps> stepsOfArgument(std::pmr::memory_resource* resource, const Value& argument);

}  // namespace ostrel
