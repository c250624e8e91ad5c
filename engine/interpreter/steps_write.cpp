// Writing steps: addV, addE with its endpoint modulators to / from,
// property, increment, drop (of elements and properties) and relabel. Every write goes through the
// run's transaction, so a later failure of the query discards them all
// (the executor aborts), and later steps see earlier writes.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "engine/base/log.h"
#include "engine/interpreter/element_access.h"
#include "engine/interpreter/interpreter.h"
#include "engine/interpreter/nested_argument.h"
#include "engine/interpreter/step_refusal.h"
#include "engine/query/failure_detail.h"

namespace ostrel {
namespace {

std::string_view labelArgument(StepCall& call, std::string_view fallback) {
  std::span<const Value> arguments = call.arguments();
  return !arguments.empty() && arguments[0].is(ValueKind::string) ? arguments[0].asString() : fallback;
}

// The stored form of a written value: whole numbers as integer, doubles as
// float, strings and booleans; anything else InvalidType (symbolic terms
// have no stored encoding yet).
Result<PropertyValue> propertyValueForWrite(StepCall& call, const Value& value) {
  PropertyValue::allocator_type allocator(call.resource());
  switch (value.kind()) {
    case ValueKind::int_:
    case ValueKind::long_: return PropertyValue::integer(value.asInteger());
    case ValueKind::string: return PropertyValue::string(value.asString(), allocator);
    case ValueKind::double_: return PropertyValue::floatValue(value.asDouble());
    case ValueKind::boolean: return PropertyValue::boolean(value.asBoolean());
    default: return fail(Error::InvalidType);
  }
}

Result<void> writeProperty(StepCall& call, const Value& element, std::string_view key, const PropertyValue& value) {
  Run& run = call.run();
  if (element.is(ValueKind::vertex)) return run.store().setProperty(run.transaction(), element.vertex().id, key, value);
  if (element.is(ValueKind::edge)) return run.store().setEdgeProperty(run.transaction(), element.edge().id, key, value);
  return {};
}

// A traversal given where a value is expected (addV(constant('x')),
// property('k', values('name'))): the element of its first result, or none
// when it yields nothing. Null for an argument that is no traversal.
bool isTraversalArgument(StepCall& call, const Value& argument) {
  if (argument.is(ValueKind::bytecode)) return true;
  if (!argument.is(ValueKind::predicate)) return false;
  // A call is a one-step traversal when it names a step (null does not).
  const StepTable& table = call.run().config().stepTable != nullptr ? *call.run().config().stepTable
                                                                      : defaultStepTable();
  return table.find(argument.predicate().name.view()) != nullptr;
}

Result<std::optional<Value>> traversalValue(StepCall& call, const Value& argument) {
  if (!isTraversalArgument(call, argument)) return std::optional<Value>();
  return firstNestedElement(call, argument, true);
}

// What property([single,] key, value) writes: the key (a text, or the
// first result of a traversal when that is a text) and the value (the
// first result of a traversal, or the value as given). Traversals run on
// the popped traverser. None when it writes nothing (a key that is no
// text). A key or value traversal that yields nothing has no value to
// write: the step is refused (TraversalYieldedNothing, its sentence at
// `position`, the property() step's) rather than passed on as written. The
// list and set cardinalities are refused.
struct PropertyToWrite {
  Value key;
  Value value;
};

Result<std::optional<PropertyToWrite>> yieldedNothing(StepCall& call, std::uint32_t position, std::string_view key,
                                                      std::string_view what) {
  if (std::string* detail = call.run().config().failureDetail; detail != nullptr) {
    const std::string step = key.empty() ? std::string("property()") : fmt::format("property('{}', ...)", key);
    reportFailureDetail(detail, Error::TraversalYieldedNothing, position,
                        fmt::format("{} takes the first result of its {} traversal, which yielded nothing here; "
                                    "nothing was written",
                                    step, what));
  }
  return fail(Error::TraversalYieldedNothing);
}

Result<std::optional<PropertyToWrite>> propertyToWrite(StepCall& call, std::span<const Value> arguments,
                                                       std::uint32_t position) {
  using Found = std::optional<PropertyToWrite>;
  // The token arrives as a string or as an argument-less predicate.
  std::string_view first;
  if (!arguments.empty() && arguments[0].is(ValueKind::string)) first = arguments[0].asString();
  if (!arguments.empty() && arguments[0].is(ValueKind::predicate) && arguments[0].predicate().arguments.empty()) {
    first = arguments[0].predicate().name.view();
  }
  if (arguments.size() >= 3) {
    if (first == "single") {
      arguments = arguments.subspan(1);
    } else if (first == "list" || first == "set") {
      return fail(Error::UnsupportedGremlinArgument);
    }
  }
  if (arguments.size() < 2) return Found();
  PropertyToWrite write;
  if (arguments[0].is(ValueKind::string)) {
    write.key = call.copyOf(arguments[0]);
  } else {
    auto key = traversalValue(call, arguments[0]);
    if (!key) return fail(key.error());
    if (!*key && isTraversalArgument(call, arguments[0])) return yieldedNothing(call, position, {}, "key");
    if (!*key || !(*key)->is(ValueKind::string)) return Found();
    write.key = std::move(**key);
  }
  auto computed = traversalValue(call, arguments[1]);
  if (!computed) return fail(computed.error());
  if (isTraversalArgument(call, arguments[1]) && !*computed) {
    return yieldedNothing(call, position, write.key.asString(), "value");
  }
  write.value = *computed ? std::move(**computed) : call.copyOf(arguments[1]);
  return Found(std::move(write));
}

// Whether a property() step starts with the cardinality token single.
bool namesSingle(std::span<const Value> arguments) noexcept {
  if (arguments.size() < 3) return false;
  if (arguments[0].is(ValueKind::string)) return arguments[0].asString() == "single";
  return arguments[0].is(ValueKind::predicate) && arguments[0].predicate().arguments.empty() &&
         arguments[0].predicate().name.view() == "single";
}

Result<void> addVertexStep(StepCall& call) {
  std::string_view label = labelArgument(call, "vertex");
  std::optional<Value> computed;
  if (!call.arguments().empty() && !call.arguments()[0].is(ValueKind::string)) {
    // addV(traversal): the label is the traversal's first string result.
    auto value = traversalValue(call, call.arguments()[0]);
    if (!value) return fail(value.error());
    if (*value && (*value)->is(ValueKind::string)) {
      computed = std::move(*value);
      label = computed->asString();
    }
  }
  Run& run = call.run();
  auto id = run.store().addVertex(run.transaction(), label);
  if (!id) return fail(id.error());
  Value made = Value::makeVertex(*id, label, call.resource());
  // The property() steps right after addV give the new vertex its
  // properties: a traversal among their arguments runs on the traverser
  // that came to addV (property('name', __.values('name')) copies the
  // incoming vertex's name), not on the vertex that has nothing yet.
  // A vertex holds one value per key: a key given again without single
  // asks for a second value beside the first (a multi-property), which is
  // refused rather than kept as the last one alone.
  std::pmr::vector<std::pmr::string> keysGiven(call.resource());
  std::uint64_t next = call.index() + 1;
  for (; next < call.steps().size() && call.steps()[next].name == "property"; ++next) {
    const Instruction& property = call.steps()[next];
    auto write = propertyToWrite(call, property.arguments, property.position);
    if (!write) return fail(write.error());
    if (!*write) continue;
    std::string_view key = (*write)->key.asString();
    if (std::ranges::find(keysGiven, key) != keysGiven.end()) {
      if (!namesSingle(property.arguments)) {
        if (std::string* detail = call.run().config().failureDetail; detail != nullptr) {
          reportFailureDetail(detail, Error::UnsupportedGremlinArgument, property.position,
                              fmt::format("property('{}') is given twice on one new vertex: a vertex holds one "
                                          "value per key (multi-properties are not kept); write it once, or "
                                          "with single to replace it",
                                          key));
        }
        return fail(Error::UnsupportedGremlinArgument);
      }
    } else {
      keysGiven.emplace_back(key);
    }
    auto value = propertyValueForWrite(call, (*write)->value);
    if (!value) return fail(value.error());
    if (auto written = writeProperty(call, made, (*write)->key.asString(), *value); !written) {
      // Written here for the property() step behind: the sentence names it.
      describeEmptyName(call.run().config().failureDetail, written.error(), property.position, "property");
      return written;
    }
  }
  call.passOnAt(call.copyWith(std::move(made)), next);
  return {};
}

Result<void> addEdgeStep(StepCall& call) {
  Traverser pending = call.copy();
  std::string_view label = labelArgument(call, "edge");
  std::optional<Value> computed;
  if (!call.arguments().empty() && !call.arguments()[0].is(ValueKind::string)) {
    auto value = traversalValue(call, call.arguments()[0]);
    if (!value) return fail(value.error());
    if (*value && (*value)->is(ValueKind::string)) {
      computed = std::move(*value);
      label = computed->asString();
    }
  }
  pending.setPendingEdge(label);
  if (call.element().is(ValueKind::vertex)) pending.setPendingFrom(call.element().vertex().id);
  call.passOn(std::move(pending));
  return {};
}

// A vertex labelled by as() earlier: its id, or UnresolvedStepLabel.
Result<std::uint64_t> resolveLabeledVertexId(const Traverser& traverser, std::string_view label,
                                             std::string_view direction) {
  const Value* labeled = valueMapGet(traverser.labeledValues(), label);
  if (labeled != nullptr && labeled->is(ValueKind::vertex)) return labeled->vertex().id;
  if (labeled != nullptr) {
    logWarning("interpreter", "addE().{}('{}'): '{}' is not a vertex", direction, label, label);
  } else {
    logWarning("interpreter", "addE().{}('{}'): no step is labeled '{}'", direction, label, label);
  }
  return fail(Error::UnresolvedStepLabel);
}

// The endpoint an argument of to / from names; none when it names none.
Result<std::optional<std::uint64_t>> resolveEndpoint(StepCall& call, std::string_view direction) {
  using Endpoint = std::optional<std::uint64_t>;
  std::span<const Value> arguments = call.arguments();
  if (arguments.empty()) return Endpoint();
  const Value& argument = arguments[0];
  switch (argument.kind()) {
    case ValueKind::int_:
    case ValueKind::long_: return Endpoint(static_cast<std::uint64_t>(argument.asInteger()));
    case ValueKind::vertex: return Endpoint(argument.vertex().id);
    case ValueKind::double_: {
      auto id = graphIdFromDouble(argument.asDouble());
      if (!id) return fail(id.error());
      return Endpoint(*id);
    }
    case ValueKind::string: {
      auto id = resolveLabeledVertexId(call.traverser(), argument.asString(), direction);
      if (!id) return fail(id.error());
      return Endpoint(*id);
    }
    case ValueKind::bytecode:
    case ValueKind::predicate: {
      const StepList* steps = call.run().stepsOfArgument(argument);
      if (steps == nullptr) return Endpoint();
      auto finished = call.runNestedOnCopy(*steps);
      if (!finished) return fail(finished.error());
      if (finished->empty() || !finished->front().element.is(ValueKind::vertex)) return Endpoint();
      return Endpoint(finished->front().element.vertex().id);
    }
    default: return Endpoint();
  }
}

// Writes the pending edge once both ends are known; the traverser then
// stands on the new edge.
Result<void> completePendingEdge(StepCall& call, Traverser& traverser) {
  const ByteString* label = traverser.pendingEdgeLabel();
  auto from = traverser.pendingFrom();
  auto to = traverser.pendingTo();
  if (label == nullptr || !from || !to) return {};
  Run& run = call.run();
  auto id = run.store().addEdge(run.transaction(), *from, *to, label->view(), {});
  if (!id) return fail(id.error());
  EdgeValue edge(call.resource());
  edge.id = *id;
  edge.outV = *from;
  edge.inV = *to;
  edge.label = ByteString(label->view(), call.resource());
  if (const ValueMap* properties = traverser.pendingEdgeProperties()) {
    for (const auto& entry : *properties) {
      auto value = propertyValueForWrite(call, entry.value());
      if (!value) return fail(value.error());
      if (auto written = run.store().setEdgeProperty(run.transaction(), *id, entry.keyText(), *value); !written) {
        return written;
      }
    }
  }
  traverser.element = Value::makeEdge(std::move(edge));
  traverser.clearPendingEdge();
  return {};
}

// The edge written at to() or from() was given its label and its waiting
// properties by the addE() and property() steps before them in the list: a
// store refusal of an empty name names the step that gave it.
void describePendingEdgeFailure(StepCall& call, Error error) {
  std::string* detail = call.run().config().failureDetail;
  if (detail == nullptr || (error != Error::EmptyLabel && error != Error::EmptyPropertyKey)) return;
  for (std::uint64_t index = call.index(); index > 0; --index) {
    const Instruction& step = call.steps()[index - 1];
    const std::string_view name = step.name.view();
    if (name == "addE") {
      describeEmptyName(detail, error, step.position, name);
      return;
    }
    if (name == "property" && error == Error::EmptyPropertyKey) {
      auto arguments = std::span<const Value>(step.arguments);
      if (namesSingle(arguments)) arguments = arguments.subspan(1);
      if (!arguments.empty() && arguments[0].is(ValueKind::string) && arguments[0].asString().empty()) {
        describeEmptyName(detail, error, step.position, name);
        return;
      }
    }
    if (name != "property" && name != "to" && name != "from") return;
  }
}

// Whether the other end's step (`name`) follows this one in its list with
// only property() steps between: addE('x').from(a).property('w', 1).to(b)
// names both ends before the edge is written.
bool otherEndFollows(const StepCall& call, std::string_view name) noexcept {
  for (std::uint64_t index = call.index() + 1; index < call.steps().size(); ++index) {
    const std::string_view next = call.steps()[index].name.view();
    if (next == name) return true;
    if (next != "property") return false;
  }
  return false;
}

// to / from: record this end; the second of a to/from pair (or a lone one)
// writes the edge.
Result<void> endpointStep(StepCall& call) {
  if (call.traverser().pendingEdgeLabel() == nullptr) {
    call.passOn();
    return {};
  }
  bool isTo = call.step().name == "to";
  auto endpoint = resolveEndpoint(call, isTo ? "to" : "from");
  if (!endpoint) return fail(endpoint.error());
  if (!*endpoint) {
    call.passOn();
    return {};
  }
  Traverser next = call.copy();
  if (isTo) {
    next.setPendingTo(**endpoint);
  } else {
    next.setPendingFrom(**endpoint);
  }
  if (!otherEndFollows(call, isTo ? "from" : "to")) {
    if (!isTo && !next.pendingTo() && call.element().is(ValueKind::vertex)) {
      next.setPendingTo(call.element().vertex().id);
    }
    if (auto completed = completePendingEdge(call, next); !completed) {
      describePendingEdgeFailure(call, completed.error());
      return completed;
    }
  }
  call.passOn(std::move(next));
  return {};
}

// property([single,] key, value): a leading cardinality token single is
// accepted; list and set cardinalities are refused.
// The step stands behind addE() in its own list, with only property(),
// from() and to() steps between: addE('x').property(...).to(...),
// addE('x').from(...).property(...).to(...). A property() inside a nested
// traversal (to(addV('y').property(...))) belongs to what that traversal
// made, although its traverser still carries the pending edge.
bool followsAddE(const StepCall& call) noexcept {
  for (std::uint64_t index = call.index(); index > 0; --index) {
    const std::string_view name = call.steps()[index - 1].name.view();
    if (name == "addE") return true;
    if (name != "property" && name != "from" && name != "to") return false;
  }
  return false;
}

Result<void> propertyStep(StepCall& call) {
  auto write = propertyToWrite(call, call.arguments(), call.step().position);
  if (!write) return fail(write.error());
  if (!*write) {
    call.passOn();
    return {};
  }
  std::string_view key = (*write)->key.asString();
  auto value = propertyValueForWrite(call, (*write)->value);
  if (!value) return fail(value.error());
  if (call.traverser().pendingEdgeLabel() != nullptr && followsAddE(call)) {
    // The edge addE announced is not written yet: the property waits for
    // it, rather than landing on the vertex the traverser stands on.
    Traverser next = call.copy();
    next.setPendingEdgeProperty(key, std::move((*write)->value));
    call.passOn(std::move(next));
    return {};
  }
  // Only a vertex or an edge holds properties: anything else is refused
  // rather than passed on unwritten, a property object reached another
  // way than the check before the run sees (select(), a nested traversal's
  // result) as a meta-property.
  if (call.element().is(ValueKind::vertex_property)) {
    return refuseStep(call, Error::UnsupportedGremlinArgument,
                      "property() on a property: meta-properties are not supported");
  }
  if (!isElement(call.element())) return refuseKind(call, "a vertex or an edge", call.element());
  if (auto written = writeProperty(call, call.element(), key, *value); !written) return written;
  call.passOn();
  return {};
}

// increment(key, delta): a whole-number delta added to the stored whole
// number (absent or another kind counts as 0); a sum outside 64 bits fails
// with Overflow and leaves the value as it was.
Result<void> incrementStep(StepCall& call) {
  std::span<const Value> arguments = call.arguments();
  if (arguments.size() < 2 || !arguments[0].is(ValueKind::string)) {
    call.passOn();
    return {};
  }
  auto delta = propertyValueForWrite(call, arguments[1]);
  if (!delta) return fail(delta.error());
  if (delta->tag() != PropertyTag::integer) return fail(Error::InvalidType);
  std::string_view key = arguments[0].asString();
  if (isElement(call.element())) {
    auto stored = readStoredProperty(call.run(), call.element(), key);
    if (!stored) return fail(stored.error());
    std::int64_t current = *stored && (*stored)->isWholeNumber() ? (*stored)->asInteger() : 0;
    std::int64_t sum = 0;
    if (__builtin_add_overflow(current, delta->asInteger(), &sum)) return fail(Error::Overflow);
    if (auto written = writeProperty(call, call.element(), key, PropertyValue::integer(sum)); !written) return written;
  }
  call.passOn();
  return {};
}

// drop: the vertex (with its edges), the edge, or a property object taken
// from its element (properties('k').drop()), which removes that key.
Result<void> dropStep(StepCall& call) {
  Run& run = call.run();
  const Value& element = call.element();
  if (element.is(ValueKind::vertex)) return run.store().dropVertex(run.transaction(), element.vertex().id);
  if (element.is(ValueKind::edge)) return run.store().dropEdge(run.transaction(), element.edge().id);
  if (element.is(ValueKind::vertex_property)) {
    const VertexPropertyValue& property = element.vertexProperty();
    // A property object without its element came from a vertex.
    ElementKind kind = property.owner.is(ValueKind::edge) ? ElementKind::edge : ElementKind::vertex;
    std::uint64_t id = property.owner.is(ValueKind::edge)     ? property.owner.edge().id
                       : property.owner.is(ValueKind::vertex) ? property.owner.vertex().id
                                                              : property.elementId;
    return run.store().removeProperty(run.transaction(), kind, id, property.key.view());
  }
  return {};
}

Result<void> relabelStep(StepCall& call) {
  std::span<const Value> arguments = call.arguments();
  if (arguments.empty() || !arguments[0].is(ValueKind::string)) return fail(Error::RelabelMissingLabel);
  Run& run = call.run();
  if (!call.element().is(ValueKind::vertex)) return {};
  return run.store().relabelVertex(run.transaction(), call.element().vertex().id, arguments[0].asString());
}

}  // namespace

void registerWriteSteps(StepTable& table) {
  table.add("addV", addVertexStep);
  table.add("addE", addEdgeStep);
  table.add({"to", "from"}, endpointStep);
  table.add("property", propertyStep);
  table.add("increment", incrementStep);
  table.add("drop", dropStep);
  table.add("relabel", relabelStep);
}

}  // namespace ostrel
