// Steps that replace the element by a value computed from it: project
// with its by modulators, id, label, constant, index, loops and math.

#include <limits>
#include <span>

#include "engine/interpreter/by_key.h"
#include "engine/interpreter/interpreter.h"
#include "engine/interpreter/local_scope.h"
#include "engine/interpreter/step_dispatch.h"
#include "engine/interpreter/step_refusal.h"
#include "engine/query/math_expression.h"

namespace ostrel {
namespace {

// project(k0, k1, ...) with one by per key: each by's key of the element
// (a missing one is null). Keys beyond the by steps get no entry; every by
// step after project is consumed.
Result<void> projectStep(StepCall& call) {
  std::uint64_t firstBy = call.index() + 1;
  std::uint64_t byCount = 0;
  while (call.steps().nextIs(call.index() + byCount, "by")) ++byCount;
  std::span<const Value> keys = call.arguments();
  ValueMap projection(call.resource());
  for (std::uint64_t i = 0; i < std::min<std::uint64_t>(keys.size(), byCount); ++i) {
    if (!keys[i].is(ValueKind::string)) continue;
    const Instruction* by = call.stepAt(firstBy + i);
    if (!by->arguments.empty()) {
      const Value& key = by->arguments[0];
      bool usable = key.is(ValueKind::string) || key.is(ValueKind::bytecode) || key.is(ValueKind::predicate);
      if (!usable) continue;
    }
    auto value = evaluateByKey(call.run(), call.traverser(), by);
    if (!value) return fail(value.error());
    projection.put(keys[i].asString(), *value ? std::move(**value) : Value());
  }
  Traverser projected = call.copyWith(Value::makeMap(std::move(projection)));
  projected.extendPath();
  call.passOnAt(std::move(projected), firstBy + byCount);
  return {};
}

// The id of a vertex or an edge. Properties carry no id of their own here:
// id() of one is refused rather than answered with nothing.
Result<void> idStep(StepCall& call) {
  const Value& element = call.element();
  if (element.is(ValueKind::vertex)) {
    call.passOn(call.copyWith(Value::makeLong(static_cast<std::int64_t>(element.vertex().id))));
  } else if (element.is(ValueKind::edge)) {
    call.passOn(call.copyWith(Value::makeLong(static_cast<std::int64_t>(element.edge().id))));
  } else if (element.is(ValueKind::vertex_property)) {
    return refuseStep(call, Error::UnsupportedGremlinArgument, "id() of a property: properties have no ids");
  }
  return {};
}

Result<void> labelStep(StepCall& call) {
  const Value& element = call.element();
  if (element.is(ValueKind::vertex)) {
    call.passOn(call.copyWith(Value::makeString(element.vertex().label.view(), call.resource())));
  } else if (element.is(ValueKind::edge)) {
    call.passOn(call.copyWith(Value::makeString(element.edge().label.view(), call.resource())));
  }
  return {};
}

Result<void> constantStep(StepCall& call) {
  if (call.arguments().empty()) return {};
  call.passOn(call.copyWith(call.copyOf(call.arguments()[0])));
  return {};
}

// index: a list or set becomes [[member, i], ...], a map [[j, value], ...];
// any other element is a collection of itself: [[element, 0]].
Result<void> indexStep(StepCall& call) {
  const Value& element = call.element();
  const ValueList* members = collectionMembers(element);
  const std::span<const Value> itself(&element, 1);
  ValueList pairs(call.resource());
  auto pairOf = [&](Value first, Value second) {
    ValueList pair(call.resource());
    pair.push_back(std::move(first));
    pair.push_back(std::move(second));
    return Value::makeList(std::move(pair));
  };
  std::int64_t position = 0;
  if (!element.is(ValueKind::map)) {
    for (const Value& member : members != nullptr ? std::span<const Value>(*members) : itself) {
      pairs.push_back(pairOf(call.copyOf(member), Value::makeLong(position++)));
    }
  } else {
    for (const auto& entry : element.map()) {
      pairs.push_back(pairOf(Value::makeLong(position++), call.copyOf(entry.value())));
    }
  }
  call.passOn(call.copyWith(Value::makeList(std::move(pairs))));
  return {};
}

// loops: the pass count as an int; a count past the int range saturates
// at its largest value rather than wrapping negative.
Result<void> loopsStep(StepCall& call) {
  std::uint32_t loops = currentLoopCount(call.state());
  auto shown = static_cast<std::int32_t>(std::min<std::uint32_t>(loops, std::numeric_limits<std::int32_t>::max()));
  call.passOn(call.copyWith(Value::makeInt(shown)));
  return {};
}

// The values math variables name: the traverser's labelled values and,
// when the element is a map (project(), elementMap()), its entries, which
// win over a label of the same name.
const ValueMap& mathBindings(StepCall& call, ValueMap& merged) {
  const ValueMap& labeled = call.traverser().labeledValues();
  if (!call.element().is(ValueKind::map)) return labeled;
  for (const auto& entry : labeled) merged.put(call.copyOf(entry.key()), call.copyOf(entry.value()));
  for (const auto& entry : call.element().map()) merged.put(call.copyOf(entry.key()), call.copyOf(entry.value()));
  return merged;
}

// An expression without a value: a variable that names nothing, or one
// that is no number, is refused by name; otherwise (a division or
// remainder by zero) the traverser is dropped.
Result<void> refuseUnboundMath(StepCall& call, std::string_view expression, const ValueMap& bindings) {
  std::pmr::vector<std::string_view> names(call.resource());
  mathVariables(expression, names);
  for (std::string_view name : names) {
    const Value* bound = name == "_" ? &call.element() : bindings.find(name);
    if (bound == nullptr) {
      return refuseStep(call, Error::UnresolvedStepLabel,
                        fmt::format("math() variable '{}' names no as() label or map entry", name));
    }
    if (!bound->isNumber() && !bound->is(ValueKind::boolean)) {
      return refuseStep(call, Error::InvalidType,
                        fmt::format("math() variable '{}' is {}, not a number", name, describeKind(*bound)));
    }
  }
  return {};
}

// math(expression) with by modulators: they apply, in turn, to the
// expression's variables in the order they first appear ("_" the element,
// other names map entries of a map element or labelled values); a
// variable its by finds nothing for drops the traverser.
Result<void> mathStep(StepCall& call) {
  if (call.arguments().empty() || !call.arguments()[0].is(ValueKind::string)) return {};
  std::string_view expression = call.arguments()[0].asString();
  std::span<const Instruction> bys = byModulatorsAfter(call.steps().instructions(), call.index());
  std::uint64_t next = call.index() + 1 + bys.size();
  ValueMap merged(call.resource());
  const ValueMap& bindings = mathBindings(call, merged);
  if (bys.empty()) {
    auto result = evalMathExpression(expression, call.element(), bindings);
    if (!result) return fail(result.error());
    if (!*result) return refuseUnboundMath(call, expression, bindings);
    call.passOnAt(call.copyWith(Value::makeDouble(**result)), next);
    return {};
  }
  std::pmr::vector<std::string_view> names(call.resource());
  mathVariables(expression, names);
  Value current;
  ValueMap labeled(call.resource());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Value* bound = names[i] == "_" ? &call.element() : bindings.find(names[i]);
    if (bound == nullptr) continue;  // the expression answers nothing
    auto value = evaluateByKeyOn(call.run(), *bound, byModulatorFor(bys, i));
    if (!value) return fail(value.error());
    if (!*value) return {};
    if (names[i] == "_") {
      current = std::move(**value);
    } else {
      labeled.put(names[i], std::move(**value));
    }
  }
  auto result = evalMathExpression(expression, current, labeled);
  if (!result) return fail(result.error());
  if (*result) call.passOnAt(call.copyWith(Value::makeDouble(**result)), next);
  return {};
}

}  // namespace

void registerProjectionSteps(StepTable& table) {
  table.add("project", projectStep);
  table.add("id", idStep);
  table.add("label", labelStep);
  table.add("constant", constantStep);
  table.add("index", indexStep);
  table.add("loops", loopsStep);
  table.add("math", mathStep);
}

}  // namespace ostrel
