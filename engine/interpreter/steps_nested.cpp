// Steps whose arguments are traversals: the filters that keep a traverser
// when a nested traversal (or a predicate) says so (where, filter, and, or,
// not; all and any test the members of a list), and the steps that hand on
// what a nested traversal produced (map, flatMap, local, union, coalesce,
// optional, sideEffect, choose, branch).
//
// Every nested traversal runs as a nested run on a copy of the traverser
// with a fresh context, so barriers inside it (count, fold, limit, ...)
// see that one traverser only. The branches of union, choose and branch
// are the traversal's own steps, not one copy per traverser: their limit,
// range, skip and dedup count over every traverser that enters them
// (Run::runBranch), and a branch that holds a barrier gathers every
// traverser first. A traversal argument is nested bytecode or
// a call-shaped argument taken as a one-step traversal (where(out('x'))).

#include <algorithm>
#include <functional>
#include <unordered_set>

#include "engine/interpreter/by_key.h"
#include "engine/interpreter/element_filters.h"
#include "engine/interpreter/interpreter.h"
#include "engine/interpreter/seen_values.h"
#include "engine/interpreter/step_dispatch.h"
#include "engine/query/failure_detail.h"
#include "engine/query/step_analysis.h"
#include "engine/query/value_equality.h"

namespace ostrel {
namespace {

bool isTraversal(const Value& argument) noexcept { return argument.is(ValueKind::bytecode); }

// A predicate whose name is a P predicate (eq, gt, within, ...), as
// opposed to a step call.
bool isKnownPredicate(const Value& argument) noexcept { return isValuePredicate(argument); }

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
  if (auto inline_ = filterHoldsInline(call.run(), *steps, call.element(), largestLoopCount(call.traverser()))) {
    return std::move(*inline_);
  }
  auto results = call.runNestedOnCopy(*steps);
  if (!results) return fail(results.error());
  return !results->empty();
}

// The element against a P predicate; elements compare by identity under
// eq and neq, and never satisfy an ordering.
bool elementSatisfies(const Value& element, PredicateKind kind, std::span<const Value> arguments) {
  bool isElement = element.is(ValueKind::vertex) || element.is(ValueKind::edge);
  // not / and / or join predicates: each is tested the same way, so an
  // element inside them still compares by identity.
  if (isElement && (kind == PredicateKind::not_op || kind == PredicateKind::and_op || kind == PredicateKind::or_op)) {
    bool all = true;
    bool any = false;
    for (const Value& inner : arguments) {
      if (!isValuePredicate(inner)) return predicateHolds(kind, Value(), arguments);
      bool holds = elementSatisfies(element, *predicateKindByName(inner.predicate().name.view()),
                                    inner.predicate().arguments);
      all = all && holds;
      any = any || holds;
    }
    if (kind == PredicateKind::not_op) return !all;
    return kind == PredicateKind::and_op ? all : any;
  }
  if (isElement && !arguments.empty() && (kind == PredicateKind::eq || kind == PredicateKind::neq)) {
    return sameElement(element, arguments[0]) == (kind == PredicateKind::eq);
  }
  if (isElement && (kind == PredicateKind::within || kind == PredicateKind::without)) {
    // Membership by identity; a list argument (a side effect) is unfolded.
    bool found = false;
    for (const Value& argument : arguments) {
      if (argument.isListLike()) {
        for (const Value& member : argument.items()) found = found || sameElement(element, member);
      } else {
        found = found || sameElement(element, argument);
      }
    }
    return found == (kind == PredicateKind::within);
  }
  if (isElement) return predicateHolds(kind, Value(), arguments);
  return predicateHolds(kind, element, arguments);
}

Result<void> keepWhen(StepCall& call, Result<bool> keep) {
  if (!keep) return fail(keep.error());
  if (*keep) call.passOn();
  return {};
}

// The label of an as('x') step, or none.
std::optional<std::string_view> asLabel(const Instruction& step) noexcept {
  if (step.name != "as" || step.arguments.empty() || !step.arguments[0].is(ValueKind::string)) return std::nullopt;
  return step.arguments[0].asString();
}

// where(__.as('a')...as('b')): the pattern form. A leading as('a') starts
// the traversal from the value labelled a (none: the test fails); a
// trailing as('b') keeps only results equal to the value labelled b (none:
// the test fails). None when the traversal has neither.
std::optional<Result<bool>> wherePattern(StepCall& call, std::span<const Instruction> steps) {
  while (!steps.empty() && steps.front().name == "__") steps = steps.subspan(1);  // __.as('a')
  if (steps.empty()) return std::nullopt;
  std::optional<std::string_view> start = asLabel(steps.front());
  std::optional<std::string_view> end = steps.size() > 1 ? asLabel(steps.back()) : std::nullopt;
  if (!start && !end) return std::nullopt;
  const ValueMap& labeled = call.traverser().labeledValues();
  Traverser from = call.copy();
  if (start) {
    const Value* value = labeled.find(*start);
    if (value == nullptr) return Result<bool>(false);
    from = call.copyWith(call.copyOf(*value));
  }
  const Value* wanted = nullptr;
  if (end) {
    wanted = labeled.find(*end);
    if (wanted == nullptr) return Result<bool>(false);
  }
  std::span<const Instruction> body = steps.subspan(start ? 1 : 0);
  if (end) body = body.first(body.size() - 1);
  TraverserList results(call.resource());
  results.push_back(std::move(from));
  if (!body.empty()) {
    if (auto ran = call.run().runNested(call.run().steps(body), results); !ran) return Result<bool>(fail(ran.error()));
  }
  if (wanted == nullptr) return Result<bool>(!results.empty());
  for (const Traverser& result : results) {
    const Value& element = result.element;
    bool isElement = element.is(ValueKind::vertex) || element.is(ValueKind::edge);
    if (isElement ? sameElement(element, *wanted) : valuesEqual(element, *wanted)) return Result<bool>(true);
  }
  return Result<bool>(false);
}

// A traversal given as an argument: nested bytecode, or a call-shaped step
// (as('a'), out()) that is no P predicate.
bool isTraversalArgument(const Value& argument) noexcept {
  return isTraversal(argument) || (argument.is(ValueKind::predicate) && !isKnownPredicate(argument));
}

// and(t, ...), or(t, ...) or not(t) over traversals, written bare or as
// __.and(...): its name, with `operands` set to its traversals. None for
// anything else (and(gt(1), lt(5)) joins predicates).
std::optional<std::string_view> connectiveOf(const Value& argument, std::span<const Value>& operands) noexcept {
  std::string_view name;
  std::span<const Value> inner;
  if (argument.is(ValueKind::predicate)) {
    name = argument.predicate().name.view();
    inner = argument.predicate().arguments;
  } else if (isTraversal(argument)) {
    std::span<const Instruction> steps(argument.bytecode().steps);
    while (!steps.empty() && steps.front().name == "__") steps = steps.subspan(1);
    if (steps.size() != 1) return std::nullopt;
    name = steps.front().name.view();
    inner = steps.front().arguments;
  } else {
    return std::nullopt;
  }
  if (name != "and" && name != "or" && name != "not") return std::nullopt;
  if (inner.empty() || (name == "not" && inner.size() != 1)) return std::nullopt;
  for (const Value& operand : inner) {
    if (!isTraversalArgument(operand)) return std::nullopt;
  }
  operands = inner;
  return name;
}

// Whether a where() traversal holds for the popped traverser: and / or /
// not join their traversals, each of which is a pattern in its own right
// (a leading as('a') starts it from the value labelled a, a trailing
// as('b') compares its results with the value labelled b); any other
// traversal holds when it yields something.
Result<bool> patternHolds(StepCall& call, const Value& argument) {
  std::span<const Value> operands;
  if (auto connective = connectiveOf(argument, operands)) {
    if (*connective == "not") {
      auto holds = patternHolds(call, operands[0]);
      if (!holds) return fail(holds.error());
      return !*holds;
    }
    const bool all = *connective == "and";
    for (const Value& operand : operands) {
      auto holds = patternHolds(call, operand);
      if (!holds) return fail(holds.error());
      if (*holds != all) return !all;
    }
    return all;
  }
  if (const StepList* steps = call.run().stepsOfArgument(argument)) {
    if (auto pattern = wherePattern(call, steps->instructions())) return std::move(*pattern);
  }
  return yieldsResult(call, argument);
}

// The vertices and edges of a side-effect list, by id, for
// where(within('x')) / where(without('x')): built once per step and built
// again only when the list has grown (store() adds as it goes).
// where(within('x')) or where(without('x')) of a vertex or edge against a
// side-effect list x: whether the traverser is kept, by a hash lookup.
// None when the shape is any other (a label named x, a non-element).
std::optional<bool> sideEffectMembership(StepCall& call, const Value& predicate) {
  const PredicateValue& test = predicate.predicate();
  std::string_view name = test.name.view();
  if ((name != "within" && name != "without") || test.arguments.size() != 1 ||
      !test.arguments[0].is(ValueKind::string)) {
    return std::nullopt;
  }
  const Value& element = call.element();
  if (!element.is(ValueKind::vertex) && !element.is(ValueKind::edge)) return std::nullopt;
  std::string_view key = test.arguments[0].asString();
  if (call.traverser().labeledValues().find(key) != nullptr) return std::nullopt;
  const ValueList* list = call.context().sideEffects().listSideEffect(key);
  if (list == nullptr) return std::nullopt;
  auto& members = call.context().stepState<SideEffectMembers>(call.step());
  members.refresh(*list);
  bool found = element.is(ValueKind::vertex) ? members.ids.contains(element.vertex().id)
                                             : members.edgeIds.contains(element.edge().id);
  return found == (name == "within");
}

// where(eq('a')) or where(neq('a')) of a vertex or edge against the vertex
// or edge labelled a: whether the traverser is kept, by identity. None for
// any other shape (the general test then answers).
std::optional<bool> sameAsLabelled(StepCall& call, const PredicateValue& test) {
  std::string_view name = test.name.view();
  if ((name != "eq" && name != "neq") || test.arguments.size() != 1 || !test.arguments[0].is(ValueKind::string)) {
    return std::nullopt;
  }
  const Value& element = call.element();
  if (!element.is(ValueKind::vertex) && !element.is(ValueKind::edge)) return std::nullopt;
  const Value* bound = call.traverser().labeledValues().find(test.arguments[0].asString());
  if (bound == nullptr || (!bound->is(ValueKind::vertex) && !bound->is(ValueKind::edge))) return std::nullopt;
  return sameElement(element, *bound) == (name == "eq");
}

// Whether a step of `steps` (nested ones too) gives `name` as a label or a
// side effect: a where() before it meets the name before it exists.
bool namesSomethingIn(std::span<const Instruction> steps, std::string_view name) {
  for (const Instruction& step : steps) {
    std::string_view stepName = step.name.view();
    bool gives = stepName == "as" || stepName == "aggregate" || stepName == "store" || stepName == "group" ||
                 stepName == "groupCount" || stepName == "tree" || stepName == "subgraph";
    for (const Value& argument : step.arguments) {
      if (gives && argument.is(ValueKind::string) && argument.asString() == name) return true;
      if (argument.is(ValueKind::bytecode) && namesSomethingIn(argument.bytecode().steps, name)) return true;
    }
    if (namesSomethingIn(step.nested, name) || namesSomethingIn(step.until, name)) return true;
  }
  return false;
}

// where(P): the predicate's string arguments name labels and stand for the
// values labelled with them. With by modulators, used in turn, the first
// maps the subject (the element, or the value labelled by where's own
// label) and the next ones the labelled values; a value a by finds nothing
// for drops the traverser.
Result<void> whereStep(StepCall& call) {
  std::span<const Value> arguments = call.arguments();
  if (arguments.empty()) return {};
  const Value& first = arguments[0];
  const ValueMap& labeled = call.traverser().labeledValues();
  std::span<const Instruction> bys = byModulatorsAfter(call.steps().instructions(), call.index());
  std::uint64_t next = call.index() + 1 + bys.size();
  // Values the predicate compares: by-mapped when bys are given.
  auto modulated = [&](const Value& value, std::size_t i) -> Result<std::optional<Value>> {
    if (bys.empty()) return std::optional<Value>(call.copyOf(value));
    return evaluateByKeyOn(call.run(), value, byModulatorFor(bys, i));
  };
  // Resolves the predicate's label arguments, inside not / and / or too;
  // none when a by drops one.
  std::size_t used = 1;
  // An element tested against a name that is neither a label nor a side
  // effect would be compared with a text: refused. (A value against a
  // text is compared as written.)
  bool subjectIsElement = false;
  std::function<Result<std::optional<ValueList>>(const PredicateValue&)> resolve;
  resolve = [&](const PredicateValue& predicate) -> Result<std::optional<ValueList>> {
    ValueList resolved(call.resource());
    resolved.reserve(predicate.arguments.size());
    for (const Value& argument : predicate.arguments) {
      if (argument.is(ValueKind::predicate) && isKnownPredicate(argument)) {
        auto inner = resolve(argument.predicate());
        if (!inner) return fail(inner.error());
        if (!*inner) return std::optional<ValueList>();
        PredicateValue rebuilt(call.resource());
        rebuilt.name = ByteString(argument.predicate().name.view(), call.resource());
        rebuilt.arguments = std::move(**inner);
        rebuilt.position = argument.predicate().position;
        resolved.push_back(Value::makePredicate(std::move(rebuilt)));
        continue;
      }
      const Value* bound = argument.is(ValueKind::string) ? labeled.find(argument.asString()) : nullptr;
      if (bound == nullptr && argument.is(ValueKind::string)) {
        // where(within('x')): a side effect named x stands for its value.
        auto effect = call.run().sideEffectValue(argument.asString());
        if (!effect) return fail(effect.error());
        if (*effect) {
          resolved.push_back(std::move(**effect));
          continue;
        }
      }
      if (bound == nullptr && argument.is(ValueKind::string) && subjectIsElement &&
          !namesSomethingIn(call.run().topLevel().instructions(), argument.asString())) {
        reportFailureDetail(call.run().config().failureDetail, Error::UnresolvedStepLabel, call.step().position,
                            fmt::format("where() names '{}', which is neither a label nor a side effect",
                                        argument.asString()));
        return fail(Error::UnresolvedStepLabel);
      }
      if (bound == nullptr) {
        resolved.push_back(call.copyOf(argument));
        continue;
      }
      auto value = modulated(*bound, used++);
      if (!value) return fail(value.error());
      if (!*value) return std::optional<ValueList>();
      resolved.push_back(std::move(**value));
    }
    return std::optional<ValueList>(std::move(resolved));
  };
  auto test = [&](const Value& subject, const Value& predicate) -> Result<void> {
    auto kind = *predicateKindByName(predicate.predicate().name.view());
    std::optional<Value> mapped;
    if (!bys.empty()) {
      auto value = modulated(subject, 0);
      if (!value) return fail(value.error());
      if (!*value) return {};
      mapped = std::move(*value);
    }
    used = 1;
    const Value& tested = mapped ? *mapped : subject;
    subjectIsElement = tested.is(ValueKind::vertex) || tested.is(ValueKind::edge);
    auto resolved = resolve(predicate.predicate());
    if (!resolved) return fail(resolved.error());
    if (!*resolved) return {};
    if (elementSatisfies(mapped ? *mapped : subject, kind, **resolved)) {
      call.passOnAt(std::move(call.traverser()), next);
    }
    return {};
  };
  std::span<const Value> operands;
  if (connectiveOf(first, operands)) return keepWhen(call, patternHolds(call, first));
  if (bys.empty() && isKnownPredicate(first)) {
    if (auto member = sideEffectMembership(call, first)) {
      if (*member) call.passOnAt(std::move(call.traverser()), next);
      return {};
    }
  }
  if (bys.empty() && isKnownPredicate(first)) {
    if (auto same = sameAsLabelled(call, first.predicate())) {
      if (*same) call.passOnAt(std::move(call.traverser()), next);
      return {};
    }
  }
  if (isKnownPredicate(first)) return test(call.element(), first);
  if (first.is(ValueKind::predicate) || isTraversal(first)) return keepWhen(call, patternHolds(call, first));
  if (first.is(ValueKind::string) && arguments.size() >= 2 && isKnownPredicate(arguments[1])) {
    // where('a', eq('b')): the value labelled a against the predicate.
    const Value* subject = labeled.find(first.asString());
    if (subject == nullptr) return {};
    return test(*subject, arguments[1]);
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

enum class MemberTest { all, any, none };

// all(P), any(P) and none(P) on a list element: every member, some member,
// or no member satisfies the predicate. Without a usable predicate, or on
// an empty list, all and none pass and any drops; anything but a list is
// dropped by all three. none() without arguments ends the traversal, as
// iterate() does.
template <MemberTest kTest>
Result<void> memberTestStep(StepCall& call) {
  std::span<const Value> arguments = call.arguments();
  if (kTest == MemberTest::none && arguments.empty()) return {};
  const Value& element = call.element();
  if (!element.is(ValueKind::list)) return {};
  if (arguments.empty() || !isKnownPredicate(arguments[0]) || element.items().empty()) {
    if (kTest != MemberTest::any) call.passOn();
    return {};
  }
  const PredicateValue& predicate = arguments[0].predicate();
  PredicateKind kind = *predicateKindByName(predicate.name.view());
  const Value null;  // what a vertex or an edge is to a predicate
  bool any = false;
  bool all = true;
  for (const Value& member : element.items()) {
    bool isElement = member.is(ValueKind::vertex) || member.is(ValueKind::edge);
    bool holds = predicateHolds(kind, isElement ? null : member, predicate.arguments);
    any = any || holds;
    all = all && holds;
  }
  bool keep = kTest == MemberTest::all ? all : kTest == MemberTest::any ? any : !any;
  if (keep) call.passOn();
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

// The same for a global child (a branch of union, choose, branch or
// optional): its counting steps count over every traverser that enters it
// (Run::runBranch).
Result<std::optional<TraverserList>> runBranchArgument(StepCall& call, const Value* argument) {
  if (argument == nullptr) return std::optional<TraverserList>();
  const StepList* steps = call.run().stepsOfArgument(*argument);
  if (steps == nullptr) return std::optional<TraverserList>();
  TraverserList traversers(call.resource());
  traversers.push_back(call.traverser().clone());
  if (auto ran = call.run().runBranch(*steps, traversers); !ran) return fail(ran.error());
  return std::optional<TraverserList>(std::move(traversers));
}

const Value* firstArgument(const StepCall& call) noexcept {
  return call.arguments().empty() ? nullptr : &call.arguments()[0];
}

// Hands on the results in result order.
void passOnAll(StepCall& call, TraverserList& results, std::uint64_t index) {
  for (Traverser& result : results) call.passOnAt(std::move(result), index);
}

// The popped traverser (its history kept) on a nested result, which joins
// its path as one step: what the nested traversal walked on the way is not
// kept, what it arrived at is.
Traverser arrivedAt(StepCall& call, Value element) {
  Traverser next = call.copyWith(std::move(element));
  next.extendPath();
  return next;
}

// map: the popped traverser on the first result.
Result<void> mapStep(StepCall& call) {
  auto results = runArgument(call, firstArgument(call));
  if (!results) return fail(results.error());
  if (!*results || (*results)->empty()) return {};
  call.passOn(arrivedAt(call, std::move((*results)->front().element)));
  return {};
}

// local: the nested traversal's own results, their paths and labels
// extended inside it kept (local(__.out().as('x')).select('x') works). A
// result that a barrier inside made afresh (local(__.out().count())) has
// lost that history; it goes on with the entering traverser's instead.
Result<void> localStep(StepCall& call) {
  auto results = runArgument(call, firstArgument(call));
  if (!results) return fail(results.error());
  if (!*results) return {};
  const std::size_t entered = call.traverser().pathLength();
  for (Traverser& result : **results) {
    if (result.pathLength() >= entered && (entered > 0 || !result.labels().empty())) {
      call.passOn(std::move(result));
    } else {
      call.passOn(call.copyWith(std::move(result.element)));
    }
  }
  return {};
}

// flatMap: the popped traverser once per result, each on its path.
Result<void> flatMapStep(StepCall& call) {
  auto results = runArgument(call, firstArgument(call));
  if (!results) return fail(results.error());
  if (!*results) return {};
  TraverserList& list = **results;
  for (Traverser& result : list) call.passOn(arrivedAt(call, std::move(result.element)));
  return {};
}

// A step that waits for every traverser before it may answer.
bool isBarrierStepName(std::string_view name) noexcept {
  return isReducingStepName(name) || name == "order" || name == "tail" || name == "sample" || name == "barrier";
}

// True when some traversal argument holds a barrier step in its own list:
// such a branch must see every traverser that enters it at once.
bool branchesHoldBarriers(std::span<const Value> arguments) noexcept {
  for (const Value& argument : arguments) {
    if (argument.is(ValueKind::bytecode)) {
      for (const Instruction& step : argument.bytecode().steps) {
        if (isBarrierStepName(step.name.view())) return true;
      }
    } else if (argument.is(ValueKind::predicate) && isBarrierStepName(argument.predicate().name.view())) {
      return true;
    }
  }
  return false;
}

// union whose branches hold barriers: every traverser is gathered first;
// at the release each branch runs once over all of them (a fresh context
// per branch), so union(out().count(), in().count()) counts every edge.
Result<void> gatheredUnion(StepCall& call) {
  TraversalContext& context = call.context();
  if (!call.isEmptySeed()) {
    TraverserList& list = context.gathered.try_emplace(call.position()).first->second;
    list.push_back(std::move(call.traverser()));
    return {};
  }
  auto ready = context.gatheredReady.find(call.position());
  if (ready == context.gatheredReady.end()) return {};
  TraverserList inputs = std::move(ready->second);
  context.gatheredReady.erase(ready);
  TraverserList all(call.resource());
  for (const Value& argument : call.arguments()) {
    const StepList* steps = call.run().stepsOfArgument(argument);
    if (steps == nullptr) continue;
    TraverserList starts(call.resource());
    starts.reserve(inputs.size());
    for (const Traverser& input : inputs) starts.push_back(input.clone());
    if (auto ran = call.run().runBranch(*steps, starts); !ran) return fail(ran.error());
    for (Traverser& result : starts) all.push_back(std::move(result));
  }
  passOnAll(call, all, call.index() + 1);
  return {};
}

// union: every branch's results, branch after branch. coalesce: the
// results of the first branch that has any.
template <bool kFirstOnly>
Result<void> unionStep(StepCall& call) {
  if (!kFirstOnly && branchesHoldBarriers(call.arguments())) return gatheredUnion(call);
  TraverserList all(call.resource());
  for (const Value& argument : call.arguments()) {
    // union's branches are global children, coalesce's local ones.
    auto results = kFirstOnly ? runArgument(call, &argument) : runBranchArgument(call, &argument);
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

// Where branch or choose sends one traverser: the bodies (traversal
// arguments) it runs through, in order; `unchanged` when it goes on as it
// is (choose(condition, t) whose condition fails).
struct Route {
  explicit Route(std::pmr::memory_resource* resource) : bodies(resource) {}
  std::pmr::vector<const Value*> bodies;
  bool unchanged = false;
};

// Runs `steps` on a copy of `traverser` (fresh context): the results.
Result<TraverserList> runOn(StepCall& call, const StepList& steps, const Traverser& traverser) {
  TraverserList traversers(call.resource());
  traversers.push_back(traverser.clone());
  if (auto ran = call.run().runNested(steps, traversers); !ran) return fail(ran.error());
  return traversers;
}

// The option steps after branch or choose: [index + 1, end).
std::uint64_t optionsEnd(const StepCall& call) noexcept {
  std::uint64_t end = call.index() + 1;
  while (end < call.steps().size() && call.steps()[end].name == "option") ++end;
  return end;
}

// branch and choose(t) with option(key, body) modulators. The branch
// value is the first result of the traversal t, or for a token
// (choose(T.label), choose(T.id)) or a property key that part of the
// element. An option key matches when it equals the value, when it is a
// predicate that holds for it, or when it is a traversal that yields
// something from it. branch runs every matching option; choose only the
// first. Pick.none options run when none matched, Pick.any options always.
// When t yields nothing, Pick.unproductive options run instead of all
// these. A choose whose value finds no option (and no Pick.none, or no
// Pick.unproductive) hands the traverser on unchanged; a branch drops it
// (without a value and without Pick.unproductive it matches against null).
Result<void> routeBranch(StepCall& call, const Traverser& traverser, Route& route) {
  const Value* branch = firstArgument(call);
  if (branch == nullptr) return {};
  const bool keyed = branch->is(ValueKind::string);
  const StepList* branchSteps = keyed ? nullptr : call.run().stepsOfArgument(*branch);
  if (!keyed && branchSteps == nullptr) return {};
  const bool firstOnly = call.step().name == "choose";
  std::uint64_t first = call.index() + 1;
  std::uint64_t end = optionsEnd(call);
  Value branchValue;
  bool productive = true;
  if (keyed) {
    Instruction by("by", ValueList(call.resource()));
    by.arguments.push_back(call.copyOf(*branch));
    auto key = evaluateByKey(call.run(), traverser, &by);
    if (!key) return fail(key.error());
    if (*key) {
      branchValue = std::move(**key);
    } else {
      productive = false;
    }
  } else {
    auto branchResults = runOn(call, *branchSteps, traverser);
    if (!branchResults) return fail(branchResults.error());
    if (!branchResults->empty()) {
      branchValue = std::move(branchResults->front().element);
    } else {
      productive = false;
    }
  }
  auto keyMatches = [&](const Value& key) -> Result<bool> {
    if (key.is(ValueKind::predicate) && !key.predicate().arguments.empty() &&
        predicateKindByName(key.predicate().name.view())) {
      return predicateValueHolds(key, branchValue);
    }
    if (key.is(ValueKind::bytecode) || key.is(ValueKind::predicate)) {
      const StepList* test = call.run().stepsOfArgument(key);
      if (test == nullptr) return false;
      auto results = runOn(call, *test, traverser.withElement(call.copyOf(branchValue)));
      if (!results) return fail(results.error());
      return !results->empty();
    }
    return valuesEqual(branchValue, key);
  };
  auto add = [&](PickToken wanted) {
    bool found = false;
    for (std::uint64_t i = first; i < end; ++i) {
      const Instruction& option = call.steps()[i];
      if (option.arguments.size() < 2 || pickTokenOf(option.arguments[0]) != wanted) continue;
      route.bodies.push_back(&option.arguments[1]);
      found = true;
    }
    return found;
  };
  if (!productive) {
    if (add(PickToken::pickUnproductive)) return {};
    if (firstOnly) {
      route.unchanged = true;
      return {};
    }
    // branch without such an option compares the keys with null.
  }
  bool matched = false;
  for (std::uint64_t i = first; i < end; ++i) {
    const Instruction& option = call.steps()[i];
    if (option.arguments.size() < 2 || pickTokenOf(option.arguments[0]) != PickToken::none_token) continue;
    auto matches = keyMatches(option.arguments[0]);
    if (!matches) return fail(matches.error());
    if (!*matches) continue;
    matched = true;
    route.bodies.push_back(&option.arguments[1]);
    if (firstOnly) break;
  }
  if (!matched && !add(PickToken::pickNone) && firstOnly) route.unchanged = true;
  add(PickToken::pickAny);
  return {};
}

// choose(condition, t[, f]): t when the condition (a traversal that yields
// something, or a predicate on the element) holds, else f; without f the
// traverser goes on unchanged.
Result<void> routeChoice(StepCall& call, const Traverser& traverser, Route& route) {
  std::span<const Value> arguments = call.arguments();
  bool condition = false;
  // A bare call (choose(has('age'), ...), choose(out(), ...)) is a
  // one-step traversal like its __. form; a P predicate tests the element.
  if (isKnownPredicate(arguments[0])) {
    condition = predicateValueHolds(arguments[0], traverser.element);
  } else if (const StepList* test = call.run().stepsOfArgument(arguments[0])) {
    auto results = runOn(call, *test, traverser);
    if (!results) return fail(results.error());
    condition = !results->empty();
  }
  if (!condition && arguments.size() == 2) {
    route.unchanged = true;
    return {};
  }
  const Value& chosen = condition ? arguments[1] : arguments[2];
  if (call.run().stepsOfArgument(chosen) != nullptr) route.bodies.push_back(&chosen);
  return {};
}

// The bodies a branch or choose step may run.
bool bodiesHoldBarriers(const StepCall& call) noexcept {
  std::span<const Value> arguments = call.arguments();
  if (arguments.size() >= 2) return branchesHoldBarriers(arguments.subspan(1));
  for (std::uint64_t i = call.index() + 1; i < optionsEnd(call); ++i) {
    const ValueList& option = call.steps()[i].arguments;
    if (option.size() >= 2 && branchesHoldBarriers(std::span<const Value>(option).subspan(1, 1))) return true;
  }
  return false;
}

// branch and choose. Each traverser is routed on its own; when a body
// holds a barrier (count, fold, order, ...), every traverser is gathered
// first and each body runs once over all the traversers routed to it.
Result<void> branchStep(StepCall& call) {
  std::span<const Value> arguments = call.arguments();
  if (arguments.empty()) return {};
  const bool options = call.step().name == "branch" || arguments.size() == 1;
  const std::uint64_t next = options ? optionsEnd(call) : call.index() + 1;
  auto route = [&](const Traverser& traverser, Route& into) {
    return options ? routeBranch(call, traverser, into) : routeChoice(call, traverser, into);
  };
  if (!bodiesHoldBarriers(call)) {
    Route chosen(call.resource());
    if (auto routed = route(call.traverser(), chosen); !routed) return routed;
    if (chosen.unchanged) {
      call.passOnAt(std::move(call.traverser()), next);
      return {};
    }
    TraverserList outputs(call.resource());
    for (const Value* body : chosen.bodies) {
      auto results = runBranchArgument(call, body);
      if (!results) return fail(results.error());
      if (*results) {
        for (Traverser& result : **results) outputs.push_back(std::move(result));
      }
    }
    passOnAll(call, outputs, next);
    return {};
  }
  TraversalContext& context = call.context();
  if (!call.isEmptySeed()) {
    context.gathered.try_emplace(call.position()).first->second.push_back(std::move(call.traverser()));
    return {};
  }
  auto ready = context.gatheredReady.find(call.position());
  if (ready == context.gatheredReady.end()) return {};
  TraverserList inputs = std::move(ready->second);
  context.gatheredReady.erase(ready);
  // Body -> the traversers routed to it, bodies in the order first chosen.
  std::pmr::vector<std::pair<const Value*, TraverserList>> groups(call.resource());
  TraverserList outputs(call.resource());
  for (Traverser& input : inputs) {
    Route chosen(call.resource());
    if (auto routed = route(input, chosen); !routed) return routed;
    if (chosen.unchanged) {
      outputs.push_back(input.clone());
      continue;
    }
    for (const Value* body : chosen.bodies) {
      auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& entry) { return entry.first == body; });
      if (group == groups.end()) {
        groups.emplace_back(body, TraverserList(call.resource()));
        group = groups.end() - 1;
      }
      group->second.push_back(input.clone());
    }
  }
  for (auto& [body, group] : groups) {
    const StepList* steps = call.run().stepsOfArgument(*body);
    if (steps == nullptr) continue;
    if (auto ran = call.run().runBranch(*steps, group); !ran) return fail(ran.error());
    for (Traverser& result : group) outputs.push_back(std::move(result));
  }
  passOnAll(call, outputs, next);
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
  table.add("all", memberTestStep<MemberTest::all>);
  table.add("any", memberTestStep<MemberTest::any>);
  table.add("none", memberTestStep<MemberTest::none>);
  table.add("map", mapStep);
  table.add("flatMap", flatMapStep);
  table.add("local", localStep);
  table.add("union", unionStep<false>);
  table.add("coalesce", unionStep<true>);
  table.add("optional", optionalStep);
  table.add("sideEffect", sideEffectStep);
  table.add({"choose", "branch"}, branchStep);
  table.add("option", optionStep);
}

}  // namespace ostrel
