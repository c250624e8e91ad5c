// Steps whose arguments are traversals: the filters that keep a traverser
// when a nested traversal (or a predicate) says so (where, filter, and, or,
// not; all and any test the members of a list), and the steps that hand on
// what a nested traversal produced (map, flatMap, local, union, coalesce,
// optional, sideEffect, choose, branch).
//
// Every nested traversal runs as a nested run on a copy of the traverser
// with a fresh context, so barriers inside it (count, fold, limit, ...)
// see that one traverser only. A traversal argument is nested bytecode or
// a call-shaped argument taken as a one-step traversal (where(out('x'))).

#include "engine/interpreter/interpreter.h"
#include "engine/interpreter/step_dispatch.h"
#include "engine/query/step_analysis.h"
#include "engine/query/value_equality.h"

namespace ostrel {
namespace {

bool isTraversal(const Value& argument) noexcept { return argument.is(ValueKind::bytecode); }

// A predicate whose name is a P predicate (eq, gt, within, ...), as
// opposed to a step call.
bool isKnownPredicate(const Value& argument) noexcept {
  return argument.is(ValueKind::predicate) && predicateKindByName(argument.predicate().name.view()).has_value();
}

// The traversal of not(t) given as an argument: where(not(__.out())).
const Value* negatedTraversal(const Value& argument) noexcept {
  if (!argument.is(ValueKind::predicate) || argument.predicate().name.view() != "not") return nullptr;
  const ValueList& inner = argument.predicate().arguments;
  if (inner.empty() || !(isTraversal(inner[0]) || (inner[0].is(ValueKind::predicate) && !isKnownPredicate(inner[0])))) {
    return nullptr;
  }
  return &inner[0];
}

// True when the traversal argument yields at least one result on a copy of
// the traverser; false for an argument that is no traversal.
Result<bool> yieldsResult(StepCall& call, const Value& argument) {
  const StepList* steps = call.run().stepsOfArgument(argument);
  if (steps == nullptr) return false;
  auto results = call.runNestedOnCopy(*steps);
  if (!results) return fail(results.error());
  return !results->empty();
}

// The element against a P predicate; elements compare by identity under
// eq and neq, and never satisfy an ordering.
bool elementSatisfies(const Value& element, PredicateKind kind, std::span<const Value> arguments) {
  bool isElement = element.is(ValueKind::vertex) || element.is(ValueKind::edge);
  if (isElement && !arguments.empty() && (kind == PredicateKind::eq || kind == PredicateKind::neq)) {
    return sameElement(element, arguments[0]) == (kind == PredicateKind::eq);
  }
  if (isElement) return predicateHolds(kind, Value(), arguments);
  return predicateHolds(kind, element, arguments);
}

Result<void> keepWhen(StepCall& call, Result<bool> keep) {
  if (!keep) return fail(keep.error());
  if (*keep) call.passOn();
  return {};
}

// where(P): the predicate's string arguments name labels and stand for the
// values labelled with them.
Result<void> whereStep(StepCall& call) {
  std::span<const Value> arguments = call.arguments();
  if (arguments.empty()) return {};
  const Value& first = arguments[0];
  const ValueMap& labeled = call.traverser().labeledValues();
  auto resolve = [&](const PredicateValue& predicate) {
    ValueList resolved(call.resource());
    resolved.reserve(predicate.arguments.size());
    for (const Value& argument : predicate.arguments) {
      const Value* bound = argument.is(ValueKind::string) ? labeled.find(argument.asString()) : nullptr;
      resolved.push_back(call.copyOf(bound != nullptr ? *bound : argument));
    }
    return resolved;
  };
  if (const Value* negated = negatedTraversal(first)) {
    auto yields = yieldsResult(call, *negated);
    if (!yields) return fail(yields.error());
    return keepWhen(call, !*yields);
  }
  if (isKnownPredicate(first)) {
    auto kind = *predicateKindByName(first.predicate().name.view());
    ValueList resolved = resolve(first.predicate());
    if (elementSatisfies(call.element(), kind, resolved)) call.passOn();
    return {};
  }
  if (first.is(ValueKind::predicate) || isTraversal(first)) return keepWhen(call, yieldsResult(call, first));
  if (first.is(ValueKind::string) && arguments.size() >= 2 && isKnownPredicate(arguments[1])) {
    // where('a', eq('b')): the value labelled a against the predicate.
    const Value* subject = labeled.find(first.asString());
    if (subject == nullptr) return {};
    auto kind = *predicateKindByName(arguments[1].predicate().name.view());
    ValueList resolved = resolve(arguments[1].predicate());
    if (elementSatisfies(*subject, kind, resolved)) call.passOn();
  }
  return {};
}

Result<void> filterStep(StepCall& call) {
  std::span<const Value> arguments = call.arguments();
  if (arguments.empty()) return {};
  const Value& first = arguments[0];
  if (const Value* negated = negatedTraversal(first)) {
    auto yields = yieldsResult(call, *negated);
    if (!yields) return fail(yields.error());
    return keepWhen(call, !*yields);
  }
  if (isKnownPredicate(first)) {
    auto kind = *predicateKindByName(first.predicate().name.view());
    if (elementSatisfies(call.element(), kind, first.predicate().arguments)) call.passOn();
    return {};
  }
  // A traversal, or a step call such as filter(has('name')).
  return keepWhen(call, yieldsResult(call, first));
}

Result<void> andStep(StepCall& call) {
  if (call.arguments().empty()) return {};
  for (const Value& argument : call.arguments()) {
    if (call.run().stepsOfArgument(argument) == nullptr) return {};
    auto yields = yieldsResult(call, argument);
    if (!yields) return fail(yields.error());
    if (!*yields) return {};
  }
  call.passOn();
  return {};
}

Result<void> orStep(StepCall& call) {
  for (const Value& argument : call.arguments()) {
    auto yields = yieldsResult(call, argument);
    if (!yields) return fail(yields.error());
    if (*yields) {
      call.passOn();
      return {};
    }
  }
  return {};
}

Result<void> notStep(StepCall& call) {
  if (call.arguments().empty() || call.run().stepsOfArgument(call.arguments()[0]) == nullptr) return {};
  auto yields = yieldsResult(call, call.arguments()[0]);
  if (!yields) return fail(yields.error());
  return keepWhen(call, !*yields);
}

// all(P) and any(P) on a list element: every member, or some member,
// satisfies the predicate. Without a usable predicate, or on an empty
// list, all passes and any drops; anything but a list is dropped by both.
template <bool kAll>
Result<void> memberTestStep(StepCall& call) {
  const Value& element = call.element();
  if (!element.is(ValueKind::list)) return {};
  std::span<const Value> arguments = call.arguments();
  if (arguments.empty() || !isKnownPredicate(arguments[0]) || element.items().empty()) {
    if (kAll) call.passOn();
    return {};
  }
  const PredicateValue& predicate = arguments[0].predicate();
  PredicateKind kind = *predicateKindByName(predicate.name.view());
  const Value null;  // what a vertex or an edge is to a predicate
  for (const Value& member : element.items()) {
    bool isElement = member.is(ValueKind::vertex) || member.is(ValueKind::edge);
    bool holds = predicateHolds(kind, isElement ? null : member, predicate.arguments);
    if (holds != kAll) {
      if (!kAll) call.passOn();
      return {};
    }
  }
  if (kAll) call.passOn();
  return {};
}

// The nested results of argument 0, or none when it is no traversal.
Result<std::optional<TraverserList>> runArgument(StepCall& call, const Value* argument) {
  if (argument == nullptr) return std::optional<TraverserList>();
  const StepList* steps = call.run().stepsOfArgument(*argument);
  if (steps == nullptr) return std::optional<TraverserList>();
  auto results = call.runNestedOnCopy(*steps);
  if (!results) return fail(results.error());
  return std::optional<TraverserList>(std::move(*results));
}

const Value* firstArgument(const StepCall& call) noexcept {
  return call.arguments().empty() ? nullptr : &call.arguments()[0];
}

// Pushes results in result order; the worklist being last in, first out,
// the last result runs first, as for every step that hands on several.
void passOnAll(StepCall& call, TraverserList& results, std::uint64_t index) {
  for (Traverser& result : results) call.passOnAt(std::move(result), index);
}

// map: the popped traverser (its history kept) on the first result.
Result<void> mapStep(StepCall& call) {
  auto results = runArgument(call, firstArgument(call));
  if (!results) return fail(results.error());
  if (!*results || (*results)->empty()) return {};
  call.passOn(call.copyWith(std::move((*results)->front().element)));
  return {};
}

// flatMap and local: the popped traverser once per result.
Result<void> flatMapStep(StepCall& call) {
  auto results = runArgument(call, firstArgument(call));
  if (!results) return fail(results.error());
  if (!*results) return {};
  TraverserList& list = **results;
  for (Traverser& result : list) call.passOn(call.copyWith(std::move(result.element)));
  return {};
}

// union: every branch's results, branch after branch. coalesce: the
// results of the first branch that has any.
template <bool kFirstOnly>
Result<void> unionStep(StepCall& call) {
  TraverserList all(call.resource());
  for (const Value& argument : call.arguments()) {
    auto results = runArgument(call, &argument);
    if (!results) return fail(results.error());
    if (!*results || (*results)->empty()) continue;
    for (Traverser& result : **results) all.push_back(std::move(result));
    if (kFirstOnly) break;
  }
  passOnAll(call, all, call.index() + 1);
  return {};
}

Result<void> optionalStep(StepCall& call) {
  auto results = runArgument(call, firstArgument(call));
  if (!results) return fail(results.error());
  if (!*results) return {};
  if ((*results)->empty()) {
    call.passOn();
    return {};
  }
  passOnAll(call, **results, call.index() + 1);
  return {};
}

Result<void> sideEffectStep(StepCall& call) {
  auto results = runArgument(call, firstArgument(call));
  if (!results) return fail(results.error());
  call.passOn();
  return {};
}

// branch and choose(t) with option(key, body) modulators: every option
// whose key matches the branch value runs; Pick.none options only when
// none matched; Pick.any options always.
Result<void> evaluateBranch(StepCall& call) {
  const Value* branch = firstArgument(call);
  if (branch == nullptr || call.run().stepsOfArgument(*branch) == nullptr) return {};
  std::uint64_t first = call.index() + 1;
  std::uint64_t end = first;
  while (end < call.steps().size() && call.steps()[end].name == "option") ++end;
  auto branchResults = runArgument(call, branch);
  if (!branchResults) return fail(branchResults.error());
  if (first == end) return {};
  Value branchValue;
  if (!(*branchResults)->empty()) branchValue = std::move((*branchResults)->front().element);

  TraverserList outputs(call.resource());
  auto runOption = [&](const Instruction& option) -> Result<void> {
    auto results = runArgument(call, &option.arguments[1]);
    if (!results) return fail(results.error());
    if (*results) {
      for (Traverser& result : **results) outputs.push_back(std::move(result));
    }
    return {};
  };
  auto keyMatches = [&](const Value& key) {
    if (key.is(ValueKind::predicate) && !key.predicate().arguments.empty()) {
      return predicateValueHolds(key, branchValue);
    }
    return valuesEqual(branchValue, key);
  };
  bool matched = false;
  for (int pass = 0; pass < 3; ++pass) {
    for (std::uint64_t i = first; i < end; ++i) {
      const Instruction& option = call.steps()[i];
      if (option.arguments.size() < 2) continue;
      PickToken token = pickTokenOf(option.arguments[0]);
      bool runs = pass == 0   ? token == PickToken::none_token && keyMatches(option.arguments[0])
                  : pass == 1 ? !matched && token == PickToken::pickNone
                              : token == PickToken::pickAny;
      if (!runs) continue;
      if (pass == 0) matched = true;
      if (auto ran = runOption(option); !ran) return ran;
    }
  }
  passOnAll(call, outputs, end);
  return {};
}

Result<void> chooseStep(StepCall& call) {
  std::span<const Value> arguments = call.arguments();
  if (arguments.empty()) return {};
  if (arguments.size() == 1) return evaluateBranch(call);
  bool condition = false;
  if (isTraversal(arguments[0])) {
    auto yields = yieldsResult(call, arguments[0]);
    if (!yields) return fail(yields.error());
    condition = *yields;
  } else if (isKnownPredicate(arguments[0])) {
    condition = predicateValueHolds(arguments[0], call.element());
  }
  if (!condition && arguments.size() == 2) {
    call.passOn();
    return {};
  }
  const Value& chosen = condition ? arguments[1] : arguments[2];
  if (!isTraversal(chosen)) return {};
  auto results = runArgument(call, &chosen);
  if (!results) return fail(results.error());
  passOnAll(call, **results, call.index() + 1);
  return {};
}

// An option that no branch or choose consumed passes traversers on.
Result<void> optionStep(StepCall& call) {
  call.passOn();
  return {};
}

}  // namespace

void registerNestedSteps(StepTable& table) {
  table.add("where", whereStep);
  table.add("filter", filterStep);
  table.add("and", andStep);
  table.add("or", orStep);
  table.add("not", notStep);
  table.add("all", memberTestStep<true>);
  table.add("any", memberTestStep<false>);
  table.add("map", mapStep);
  table.add({"flatMap", "local"}, flatMapStep);
  table.add("union", unionStep<false>);
  table.add("coalesce", unionStep<true>);
  table.add("optional", optionalStep);
  table.add("sideEffect", sideEffectStep);
  table.add("choose", chooseStep);
  table.add("branch", evaluateBranch);
  table.add("option", optionStep);
}

}  // namespace ostrel
