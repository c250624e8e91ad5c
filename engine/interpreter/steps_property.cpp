// Property access: values, properties, propertyMap, value, key, element,
// valueMap and elementMap. Stored properties are always read from storage
// through the element's id (the element Value's own property map is not
// consulted); strings come back without their stored header.

#include "engine/interpreter/by_key.h"
#include "engine/interpreter/element_access.h"
#include "engine/interpreter/interpreter.h"
#include "engine/interpreter/step_refusal.h"
#include "engine/query/property_conversion.h"
#include "engine/query/step_library.h"
#include "engine/query/value_clone.h"

namespace ostrel {
namespace {

// Hands on a copy of the popped traverser standing on `element`, recorded
// in its path.
void passOnExtended(StepCall& call, Value element) {
  Traverser moved = call.copyWith(std::move(element));
  if (call.run().recordsPaths()) moved.extendPath();
  call.passOn(std::move(moved));
}

// values(k1, ..., kn): one output per present key, in argument order;
// values() every property.
Result<void> valuesStep(StepCall& call) {
  if (!isElement(call.element())) return {};
  Run& run = call.run();
  std::span<const Value> arguments = call.arguments();
  if (arguments.empty()) {
    return forEachProperty(run, call.element(), [&](std::string_view, Value value) -> Result<void> {
      passOnExtended(call, std::move(value));
      return {};
    });
  }
  const StepPosition next = call.positionAt(call.index() + 1);
  for (const Value& argument : arguments) {
    if (!argument.is(ValueKind::string)) continue;
    auto value = readProperty(run, call.element(), argument.asString());
    if (!value) return fail(value.error());
    if (!*value) continue;
    // A number a reduction takes at once needs no traverser.
    if (auto number = numberOf(**value); number && run.reduceNumberNow(next, *number, call.traverser().bulk)) continue;
    passOnExtended(call, std::move(**value));
  }
  return {};
}

// The string arguments as a key filter; empty admits every key.
bool admits(std::span<const Value> arguments, std::string_view key) noexcept {
  bool filtered = false;
  for (const Value& argument : arguments) {
    if (!argument.is(ValueKind::string)) continue;
    filtered = true;
    if (argument.asString() == key) return true;
  }
  return !filtered;
}

// The property `key` of the popped element, listed at `position`.
Value makeProperty(StepCall& call, std::string_view key, Value value, std::uint32_t position) {
  std::pmr::memory_resource* resource = call.resource();
  VertexPropertyValue property{ByteString(key, resource), std::move(value), elementId(call.element()),
                               ByteString(elementLabel(call.element()), resource), call.copyOf(call.element()),
                               position};
  return Value::makeVertexProperty(std::move(property), resource);
}

Result<void> propertiesStep(StepCall& call) {
  if (!isElement(call.element())) return {};
  std::span<const Value> arguments = call.arguments();
  std::uint32_t position = 0;
  return forEachProperty(call.run(), call.element(), [&](std::string_view key, Value value) -> Result<void> {
    if (admits(arguments, key)) call.passOn(call.copyWith(makeProperty(call, key, std::move(value), position)));
    ++position;
    return {};
  });
}

Result<void> propertyMapStep(StepCall& call) {
  if (!isElement(call.element())) return {};
  std::span<const Value> arguments = call.arguments();
  ValueMap map(call.resource());
  std::uint32_t position = 0;
  auto listed = forEachProperty(call.run(), call.element(), [&](std::string_view key, Value value) -> Result<void> {
    if (!admits(arguments, key)) {
      ++position;
      return {};
    }
    ValueList one(call.resource());
    one.push_back(makeProperty(call, key, std::move(value), position++));
    map.put(key, Value::makeList(std::move(one)));
    return {};
  });
  if (!listed) return listed;
  call.passOn(call.copyWith(Value::makeMap(std::move(map))));
  return {};
}

Result<void> valueStep(StepCall& call) {
  if (!call.element().is(ValueKind::vertex_property)) return {};
  call.passOn(call.copyWith(call.copyOf(call.element().vertexProperty().value)));
  return {};
}

Result<void> keyStep(StepCall& call) {
  if (!call.element().is(ValueKind::vertex_property)) return {};
  call.passOn(call.copyWith(Value::makeString(call.element().vertexProperty().key.view(), call.resource())));
  return {};
}

// The element the property was read from: the vertex or the edge itself.
Result<void> elementStep(StepCall& call) {
  if (!call.element().is(ValueKind::vertex_property)) return {};
  const VertexPropertyValue& property = call.element().vertexProperty();
  if (isElement(property.owner)) {
    call.passOn(call.copyWith(call.copyOf(property.owner)));
  } else {
    call.passOn(call.copyWith(Value::makeVertex(property.elementId, property.elementLabel.view(), call.resource())));
  }
  return {};
}

// valueMap(true?, keys...): optional "t.id" / "t.label", then each admitted
// key with a one-element list of its value. A by() modulator maps each
// such list to the first result of its key or traversal (by(unfold())
// gives the value itself); one that gives nothing for a key is refused.
Result<void> valueMapStep(StepCall& call) {
  if (!isElement(call.element())) return {};
  std::span<const Value> arguments = call.arguments();
  bool tokens = false;
  for (const Value& argument : arguments) tokens |= argument.is(ValueKind::boolean) && argument.asBoolean();
  std::pmr::memory_resource* resource = call.resource();
  ValueMap map(resource);
  if (tokens) {
    map.put("t.id", Value::makeLong(static_cast<std::int64_t>(elementId(call.element()))));
    map.put("t.label", Value::makeString(elementLabel(call.element()), resource));
  }
  auto listed = forEachProperty(call.run(), call.element(), [&](std::string_view key, Value value) -> Result<void> {
    if (!admits(arguments, key)) return {};
    ValueList one(resource);
    one.push_back(std::move(value));
    map.put(key, Value::makeList(std::move(one)));
    return {};
  });
  if (!listed) return listed;
  std::span<const Instruction> bys = byModulatorsAfter(call.steps().instructions(), call.index());
  if (!bys.empty()) {
    if (bys.size() > 1) return refuseStep(call, Error::UnsupportedGremlinArgument, "valueMap() takes one by() modulator");
    for (auto& entry : map) {
      if (tokens && (entry.keyText() == "t.id" || entry.keyText() == "t.label")) continue;
      auto mapped = evaluateByKeyOn(call.run(), entry.value(), &bys[0]);
      if (!mapped) return fail(mapped.error());
      if (!*mapped) {
        return refuseStep(call, Error::InvalidType,
                          fmt::format("valueMap().by() gave no value for '{}'", entry.keyText()));
      }
      entry.value() = std::move(**mapped);
    }
  }
  Traverser moved = call.copyWith(Value::makeMap(std::move(map)));
  moved.extendPath();
  call.passOnAt(std::move(moved), call.index() + 1 + bys.size());
  return {};
}

// An end of an edge: its id and its label, the edge value's or else the
// stored vertex's (none when the vertex is gone).
Result<Value> endpointMap(Run& run, std::uint64_t id, const OptionalByteString& label,
                          std::pmr::memory_resource* resource) {
  ValueMap end(resource);
  end.put("id", Value::makeLong(static_cast<std::int64_t>(id)));
  if (label.has_value()) {
    end.put("label", Value::makeString(stripStringHeader(label->view()), resource));
  } else {
    auto stored = run.store().getVertexLabel(run.transaction(), id, resource);
    if (stored) {
      end.put("label", Value::makeString(stripStringHeader(stored->label), resource));
    } else if (stored.error() != Error::NotFound) {
      return fail(stored.error());
    }
  }
  return Value::makeMap(std::move(end));
}

// elementMap(): "t.id", "t.label", for an edge "IN", "OUT" (and on layout A
// the record's "weight" and "timestamp"), then every property (or, with keys, those named) with its
// plain value. A stored property
// named like a fixed key replaces that entry's value in place.
Result<void> elementMapStep(StepCall& call) {
  const Value& element = call.element();
  if (!isElement(element)) return {};
  std::pmr::memory_resource* resource = call.resource();
  ValueMap map(resource);
  map.put("t.id", Value::makeLong(static_cast<std::int64_t>(elementId(element))));
  map.put("t.label", Value::makeString(elementLabel(element), resource));
  if (element.is(ValueKind::edge)) {
    const EdgeValue& edge = element.edge();
    auto in = endpointMap(call.run(), edge.inV, edge.inVLabel, resource);
    if (!in) return fail(in.error());
    auto out = endpointMap(call.run(), edge.outV, edge.outVLabel, resource);
    if (!out) return fail(out.error());
    map.put("IN", std::move(*in));
    map.put("OUT", std::move(*out));
    // Only layout A keeps a weight and a timestamp in the edge's record;
    // elsewhere an edge has just its stored properties.
    if (call.run().store().storageFormat() == StorageFormat::layoutA) {
      map.put("weight", Value::makeDouble(edge.weight));
      map.put("timestamp", Value::makeLong(static_cast<std::int64_t>(edge.timestamp)));
    }
  }
  // elementMap('k', ...): only the properties named (the fixed keys stay).
  std::span<const Value> wanted = call.arguments();
  auto named = [&](std::string_view key) {
    if (wanted.empty()) return true;
    for (const Value& argument : wanted) {
      if (argument.is(ValueKind::string) && argument.asString() == key) return true;
    }
    return false;
  };
  auto listed = forEachProperty(call.run(), element, [&](std::string_view key, Value value) -> Result<void> {
    if (named(key)) map.put(key, std::move(value));
    return {};
  });
  if (!listed) return listed;
  passOnExtended(call, Value::makeMap(std::move(map)));
  return {};
}

}  // namespace

void registerPropertySteps(StepTable& table) {
  table.add("values", valuesStep);
  table.add("properties", propertiesStep);
  table.add("propertyMap", propertyMapStep);
  table.add("value", valueStep);
  table.add("key", keyStep);
  table.add("element", elementStep);
  table.add("valueMap", valueMapStep);
  table.add("elementMap", elementMapStep);
}

}  // namespace ostrel
