// Steps that build side results while traversers flow: groupCount and
// group (maps keyed by a text form of each element, answered by the
// barrier drain), aggregate and store (named lists), cap (answers named
// side effects), sack (a per-traverser accumulator) and profile.
//
// Keys of groupCount and group are texts: a label by gives the element's
// label, a property-key by the property's text (the element's text when it
// has none), anything else the element's text form.

#include "engine/interpreter/by_key.h"
#include "engine/interpreter/interpreter.h"
#include "engine/interpreter/step_dispatch.h"
#include "engine/query/value_equality.h"
#include "engine/query/value_text.h"

namespace ostrel {
namespace {

// The by key argument of a grouping step: the argument of the `by` at
// `byIndex` when there is one (null: it has none), else the step's own
// by(...) predicate argument.
const Value* keyArgument(const StepCall& call, std::uint64_t byIndex) {
  if (const Instruction* by = call.stepAt(byIndex); by != nullptr && by->name == "by") {
    return by->arguments.empty() ? nullptr : &by->arguments[0];
  }
  if (!call.arguments().empty()) {
    const Value& own = call.arguments()[0];
    if (own.is(ValueKind::predicate) && own.predicate().name.view() == "by" && !own.predicate().arguments.empty()) {
      return &own.predicate().arguments[0];
    }
  }
  return nullptr;
}

Result<std::pmr::string> textOf(StepCall& call, const Value& value) {
  auto text = valueToText(call.resource(), value);
  if (!text) return fail(text.error());
  return std::move(*text);
}

// The group key text of the element under the key argument `key`.
Result<std::pmr::string> groupKeyText(StepCall& call, const Value* key) {
  const Value& element = call.element();
  bool isElement = element.is(ValueKind::vertex) || element.is(ValueKind::edge);
  if (key != nullptr && isElement && (isLabelToken(*key) || key->is(ValueKind::string))) {
    Instruction by("by", ValueList(call.resource()));
    by.arguments.push_back(call.copyOf(*key));
    auto found = evaluateByKey(call.run(), call.traverser(), &by);
    if (!found) return fail(found.error());
    if (*found && !(*found)->isNull()) {
      if ((*found)->is(ValueKind::string)) return std::pmr::string((*found)->asString(), call.resource());
      return textOf(call, **found);
    }
  }
  return textOf(call, element);
}

Result<void> groupCountStep(StepCall& call) {
  const Value* key = keyArgument(call, call.index() + 1);
  std::uint64_t consumed = call.nextStepIs("by") ? 1 : 0;
  auto& group = call.context().groupCount;
  group.mark.record(call.positionAt(call.index() + 1 + consumed));
  if (call.isEmptySeed()) return {};
  auto text = groupKeyText(call, key);
  if (!text) return fail(text.error());
  auto [count, inserted] = group.counts.findOrInsert(*text);
  *count = Value::makeLong(inserted ? 1 : count->asLong() + 1);
  return {};
}

bool isReducerName(std::string_view name) noexcept {
  return name == "count" || name == "sum" || name == "mean" || name == "max" || name == "min" || name == "fold";
}

// group().by(key).by(value): members collected per key text; the second
// by names a property to collect, a reducer (count, sum, mean, max, min,
// fold) or a value traversal run over each key's members.
Result<void> groupStep(StepCall& call) {
  std::uint64_t byCount = 0;
  while (byCount < 2 && call.steps().nextIs(call.index() + byCount, "by")) ++byCount;
  auto& group = call.context().group;
  group.mark.record(call.positionAt(call.index() + 1 + byCount));
  const Value* valueKey = nullptr;
  if (byCount == 2) {
    const Instruction& second = *call.stepAt(call.index() + 2);
    if (!second.arguments.empty()) valueKey = &second.arguments[0];
  }
  if (valueKey != nullptr && valueKey->is(ValueKind::bytecode)) {
    const InstructionList& steps = valueKey->bytecode().steps;
    if (steps.size() == 1 && steps[0].arguments.empty() && isReducerName(steps[0].name.view())) {
      group.reducer.emplace(steps[0].name.view(), call.resource());
    } else {
      group.valueSteps = std::span<const Instruction>(steps);
    }
  } else if (valueKey != nullptr && valueKey->is(ValueKind::predicate) && isReducerName(valueKey->predicate().name.view())) {
    group.reducer.emplace(valueKey->predicate().name.view(), call.resource());
  }
  if (call.isEmptySeed()) return {};
  auto text = groupKeyText(call, keyArgument(call, call.index() + 1));
  if (!text) return fail(text.error());
  Value member = call.copyOf(call.element());
  if (valueKey != nullptr && valueKey->is(ValueKind::string) && !isLabelToken(*valueKey)) {
    auto property = evaluateByKey(call.run(), call.traverser(), call.stepAt(call.index() + 2));
    if (!property) return fail(property.error());
    if (*property) member = std::move(**property);
  }
  auto [members, inserted] = group.map.findOrInsert(*text);
  if (inserted) *members = Value::makeList(ValueList(call.resource()));
  members->items().push_back(std::move(member));
  return {};
}

void appendToList(StepCall& call, std::string_view name) {
  auto [list, inserted] = call.context().sideEffectLists.findOrInsert(name);
  if (inserted) *list = Value::makeList(ValueList(call.resource()));
  list->items().push_back(call.copyOf(call.element()));
}

// aggregate('x'): every traverser is in the list before any goes on.
Result<void> aggregateStep(StepCall& call) {
  if (call.arguments().empty() || !call.arguments()[0].is(ValueKind::string)) return {};
  appendToList(call, call.arguments()[0].asString());
  call.hold();
  return {};
}

// store('x'): appends and goes on at once.
Result<void> storeStep(StepCall& call) {
  if (!call.arguments().empty() && call.arguments()[0].is(ValueKind::string)) {
    appendToList(call, call.arguments()[0].asString());
  }
  call.passOn();
  return {};
}

Result<void> capStep(StepCall& call) {
  auto& cap = call.context().cap;
  cap.mark.record(call.position());
  cap.names.clear();
  for (const Value& argument : call.arguments()) {
    if (argument.is(ValueKind::string)) cap.names.emplace_back(argument.asString(), call.resource());
  }
  return {};
}

// sack(op).by(key) folds the key into the traverser's sack; sack() hands
// the sack on as the element.
Result<void> sackStep(StepCall& call) {
  std::span<const Value> arguments = call.arguments();
  if (arguments.empty()) {
    const Value* sack = call.traverser().sack();
    if (sack != nullptr) call.passOn(call.copyWith(call.copyOf(*sack)));
    return {};
  }
  std::string_view name;
  if (arguments[0].is(ValueKind::string)) {
    name = arguments[0].asString();
  } else if (arguments[0].is(ValueKind::predicate)) {
    name = arguments[0].predicate().name.view();
  } else {
    return {};
  }
  const Instruction* by = call.nextStepIs("by") ? call.stepAt(call.index() + 1) : nullptr;
  auto operand = evaluateByKey(call.run(), call.traverser(), by);
  if (!operand) return fail(operand.error());
  if (!*operand) return {};
  Traverser next = std::move(call.traverser());
  next.setSack(applySackOperator(name, next.sack(), **operand, call.resource()));
  call.passOn(std::move(next));
  return {};
}

Result<void> profileStep(StepCall& call) {
  call.passOn();
  return {};
}

}  // namespace

void registerSideEffectSteps(StepTable& table) {
  table.add("groupCount", groupCountStep);
  table.add("group", groupStep);
  table.add("aggregate", aggregateStep);
  table.add("store", storeStep);
  table.add("cap", capStep);
  table.add("sack", sackStep);
  table.add("profile", profileStep);
}

}  // namespace ostrel
