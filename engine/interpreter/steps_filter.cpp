// Property and label filters: has, hasLabel, hasId, hasKey, hasNot,
// hasValue and is. Each keeps the traverser unchanged or drops it;
// arguments of the wrong kind drop or are skipped, never an error. Stored
// properties are read through the element's id.

#include "engine/interpreter/element_filters.h"

#include "engine/interpreter/element_access.h"
#include "engine/interpreter/interpreter.h"
#include "engine/query/property_conversion.h"
#include "engine/query/step_analysis.h"
#include "engine/query/value_equality.h"

namespace ostrel {
namespace {

Result<void> keepIf(StepCall& call, bool keep) {
  if (keep) call.passOn();
  return {};
}

// A Value tested as has(key, test) tests a stored value: a plain Value for
// equality or a predicate; no test: present.
bool valueMatches(const Value& value, const Value* test, std::pmr::memory_resource* resource) {
  if (test == nullptr) return true;
  return matchesStored(toComparable(value, resource), *test);
}

Result<bool> namesId(const Value& argument, std::uint64_t id);

// has(T.label, ...), has(T.id, ...) on an element, and has(T.key, ...),
// has(T.value, ...) on a property object: the token's part of it tested
// like a stored value. None when the key is no token for the element.
Result<std::optional<bool>> tokenTest(const Value& element, std::string_view key, const Value* test,
                                      std::pmr::memory_resource* resource) {
  using Tested = std::optional<bool>;
  if (element.is(ValueKind::vertex_property)) {
    const VertexPropertyValue& property = element.vertexProperty();
    if (key == "key") return Tested(valueMatches(Value::makeString(property.key.view(), resource), test, resource));
    if (key == "value") return Tested(valueMatches(property.value, test, resource));
    return Tested();
  }
  if (!isElement(element)) return Tested();
  if (key == "label") {
    Value label = Value::makeString(elementLabel(element), resource);
    if (test != nullptr && test->is(ValueKind::string)) {
      return Tested(stripStringHeader(test->asString()) == label.asString());
    }
    return Tested(valueMatches(label, test, resource));
  }
  if (key == "id") {
    if (test == nullptr) return Tested(true);
    std::uint64_t id = elementId(element);
    if (test->is(ValueKind::predicate) && test->predicate().name.view() != "within" &&
        test->predicate().name.view() != "eq") {
      return Tested(valueMatches(Value::makeLong(static_cast<std::int64_t>(id)), test, resource));
    }
    auto named = namesId(*test, id);
    if (!named) return fail(named.error());
    return Tested(*named);
  }
  return Tested();
}

}  // namespace

Result<bool> hasHolds(Run& run, const Value& element, std::span<const Value> arguments) {
  if (arguments.empty()) return true;
  if (!arguments[0].is(ValueKind::string)) return false;
  // has(T.label, 'person'), has(T.id, 1) and has(T.key / T.value, ...) on
  // property objects read the element's own parts, as hasLabel and hasId.
  auto token = tokenTest(element, arguments[0].asString(), arguments.size() >= 2 ? &arguments[1] : nullptr,
                         run.resource());
  if (!token) return fail(token.error());
  if (*token) return **token;
  // A value that is no element has no properties to test: it goes through.
  if (!isElement(element)) return true;
  if (arguments.size() == 2 && arguments[1].is(ValueKind::string) && element.is(ValueKind::vertex)) {
    auto indexed = run.vertexStringEquals(element.vertex().id, arguments[0].asString(), arguments[1].asString());
    if (!indexed) return fail(indexed.error());
    if (*indexed) return **indexed;
  }
  auto stored = readStoredProperty(run, element, arguments[0].asString());
  if (!stored) return fail(stored.error());
  if (!*stored) return false;
  return arguments.size() == 1 || matchesStored(**stored, arguments[1]);
}

bool hasLabelHolds(const Value& element, std::span<const Value> arguments) {
  if (!isElement(element)) return false;
  if (arguments.empty()) return true;
  std::string_view label = elementLabel(element);
  for (const Value& argument : arguments) {
    if (argument.is(ValueKind::string) && stripStringHeader(argument.asString()) == label) return true;
  }
  return false;
}

namespace {

Result<void> hasStep(StepCall& call) {
  auto holds = hasHolds(call.run(), call.element(), call.arguments());
  if (!holds) return fail(holds.error());
  return keepIf(call, *holds);
}

Result<void> hasLabelStep(StepCall& call) { return keepIf(call, hasLabelHolds(call.element(), call.arguments())); }

// True when `argument` (a number, or a list / within / eq of numbers,
// unfolded) names `id`; a double that is no exact id fails.
Result<bool> namesId(const Value& argument, std::uint64_t id) {
  switch (argument.kind()) {
    case ValueKind::int_:
    case ValueKind::long_: return static_cast<std::uint64_t>(argument.asInteger()) == id;
    case ValueKind::double_: {
      auto wanted = graphIdFromDouble(argument.asDouble());
      if (!wanted) return fail(wanted.error());
      return *wanted == id;
    }
    case ValueKind::vertex:
    case ValueKind::edge: return elementId(argument) == id;
    case ValueKind::list:
    case ValueKind::set:
      for (const Value& member : argument.items()) {
        auto named = namesId(member, id);
        if (!named || *named) return named;
      }
      return false;
    case ValueKind::predicate: {
      std::string_view name = argument.predicate().name.view();
      if (name != "within" && name != "eq") {
        // Any other predicate (neq, without, gt, and / or / not of them)
        // tests the id as a number.
        if (!isValuePredicate(argument)) return false;
        return predicateValueHolds(argument, Value::makeLong(static_cast<std::int64_t>(id)));
      }
      for (const Value& member : argument.predicate().arguments) {
        auto named = namesId(member, id);
        if (!named || *named) return named;
      }
      return false;
    }
    default: return false;
  }
}

}  // namespace

Result<bool> hasIdHolds(const Value& element, std::span<const Value> arguments) {
  if (arguments.empty() || !isElement(element)) return true;
  std::uint64_t id = elementId(element);
  for (const Value& argument : arguments) {
    auto named = namesId(argument, id);
    if (!named) return fail(named.error());
    if (*named) return true;
  }
  return false;
}

namespace {

Result<void> hasIdStep(StepCall& call) {
  auto holds = hasIdHolds(call.element(), call.arguments());
  if (!holds) return fail(holds.error());
  return keepIf(call, *holds);
}

// hasKey and hasValue on a property object test its key or its value
// against each argument (a Value or a predicate).
Result<void> propertyPartStep(StepCall& call, bool key) {
  const VertexPropertyValue& property = call.element().vertexProperty();
  Value part = key ? Value::makeString(property.key.view(), call.resource()) : call.copyOf(property.value);
  if (call.arguments().empty()) return keepIf(call, true);
  for (const Value& argument : call.arguments()) {
    if (valueMatches(part, &argument, call.resource())) return keepIf(call, true);
  }
  return {};
}

Result<void> hasKeyStep(StepCall& call) {
  if (call.element().is(ValueKind::vertex_property)) return propertyPartStep(call, true);
  if (!isElement(call.element())) return {};
  if (call.arguments().empty()) return keepIf(call, true);
  for (const Value& argument : call.arguments()) {
    if (!argument.is(ValueKind::string)) continue;
    auto stored = readStoredProperty(call.run(), call.element(), argument.asString());
    if (!stored) return fail(stored.error());
    if (*stored) return keepIf(call, true);
  }
  return {};
}

}  // namespace

Result<bool> hasNotHolds(Run& run, const Value& element, std::span<const Value> arguments) {
  if (!isElement(element)) return false;
  if (arguments.empty() || !arguments[0].is(ValueKind::string)) return true;
  auto stored = readStoredProperty(run, element, arguments[0].asString());
  if (!stored) return fail(stored.error());
  return !*stored;
}

bool isHolds(const Value& element, std::span<const Value> arguments, std::pmr::memory_resource* resource) {
  if (arguments.empty()) return false;
  return matchesStored(toComparable(element, resource), arguments[0]);
}

namespace {

Result<void> hasNotStep(StepCall& call) {
  auto holds = hasNotHolds(call.run(), call.element(), call.arguments());
  if (!holds) return fail(holds.error());
  return keepIf(call, *holds);
}

// Some stored value of the element equals an argument, or satisfies an
// argument that is a predicate.
Result<void> hasValueStep(StepCall& call) {
  if (call.element().is(ValueKind::vertex_property)) return propertyPartStep(call, false);
  if (!isElement(call.element())) return {};
  Run& run = call.run();
  auto keys = propertyKeys(run, call.element());
  if (!keys) return fail(keys.error());
  std::string_view key;
  while (true) {
    auto more = (*keys)->next(key);
    if (!more) return fail(more.error());
    if (!*more) return {};
    auto stored = readStoredProperty(run, call.element(), key);
    if (!stored) return fail(stored.error());
    if (!*stored) continue;
    for (const Value& argument : call.arguments()) {
      if (matchesStored(**stored, argument)) return keepIf(call, true);
    }
  }
}

Result<void> isStep(StepCall& call) { return keepIf(call, isHolds(call.element(), call.arguments(), call.resource())); }

}  // namespace

void registerFilterSteps(StepTable& table) {
  table.add("has", hasStep);
  table.add("hasLabel", hasLabelStep);
  table.add("hasId", hasIdStep);
  table.add("hasKey", hasKeyStep);
  table.add("hasNot", hasNotStep);
  table.add("hasValue", hasValueStep);
  table.add("is", isStep);
}

}  // namespace ostrel
