/*
 * Works out the value that a by modulator gives for a traverser's element: the element itself, a
 * map entry or column, a label, an id, a stored property, or the first result of a nested
 * traversal. An answer has three outcomes: an error, an empty optional where there is no such
 * value, or a value built in the run's memory resource. A bare value takes the same path, wrapped
 * in a temporary traverser. The remaining helpers read modulators and map keys without touching
 * the store.
 */
#include "engine/interpreter/by_key.h"

#include <new>

#include "engine/query/property_conversion.h"
#include "engine/query/value_clone.h"

namespace ostrel {
namespace {

using Found = std::optional<Value>;

Found labelOf(const Value& element, std::pmr::memory_resource* resource) {
  if (element.is(ValueKind::vertex)) return Value::makeString(stripStringHeader(element.vertex().label), resource);
  if (element.is(ValueKind::edge)) return Value::makeString(stripStringHeader(element.edge().label), resource);
  return std::nullopt;
}

// An element that is neither vertex nor edge, and a property that is not stored, both give an
// empty optional; only a failed read or conversion is an error.
Result<Found> propertyOf(Run& run, const Value& element, std::string_view key) {
  Result<std::optional<PropertyValue>> stored;
  if (element.is(ValueKind::vertex)) {
    stored = run.store().getVertexProperty(run.transaction(), element.vertex().id, key, run.resource());
  } else if (element.is(ValueKind::edge)) {
    stored = run.store().getEdgeProperty(run.transaction(), element.edge().id, key, run.resource());
  } else {
    return Found();
  }
  if (!stored) return fail(stored.error());
  if (!*stored) return Found();
  auto value = fromPropertyValue(**stored, run.resource());
  if (!value) return fail(value.error());
  return Found(std::move(*value));
}

}  // namespace

// The order of the cases decides the meaning of a key: a map's own entry wins over its columns,
// and the label token and "id" win over a stored property of that name. Nested traversals come
// last, once no string key is left.
Result<std::optional<Value>> evaluateByKey(Run& run, const Traverser& traverser, const Instruction* modulator) {
  const Value& element = traverser.element;
  if (modulator == nullptr || modulator->arguments.empty()) {
    auto copy = cloneValue(element, run.resource());
    if (!copy) return fail(copy.error());
    return Found(std::move(*copy));
  }
  const Value& key = modulator->arguments[0];
  try {
    if (element.is(ValueKind::map) && key.is(ValueKind::string)) {
      // A map's own entry: by('name') over valueMap() or select's maps;
      // without one, keys and values are the columns below.
      if (const Value* value = element.map().find(key.asString())) {
        auto copy = cloneValue(*value, run.resource());
        if (!copy) return fail(copy.error());
        return Found(std::move(*copy));
      }
      // For a map without an entry under this string, the lookup ends here, before the label, id
      // and property cases. With {name: x}, by('age') gives no value, while by('keys') goes on and
      // gives the list [name].
      if (key.asString() != "keys" && key.asString() != "values") return Found();
    }
    // Column.keys / Column.values (bare or qualified) on a map: an entry
    // (unfold() of a map) sorts by its key or value; a map gives the list
    // of them.
    std::string_view column = key.is(ValueKind::string) ? key.asString()
                              : key.is(ValueKind::predicate) && key.predicate().arguments.empty()
                                  ? key.predicate().name.view()
                                  : std::string_view();
    if (element.is(ValueKind::map) && (column == "keys" || column == "values")) {
      const bool keys = column == "keys";
      if (element.isMapEntry()) {
        const auto& entry = *element.map().begin();
        auto copy = cloneValue(keys ? entry.key() : entry.value(), run.resource());
        if (!copy) return fail(copy.error());
        return Found(std::move(*copy));
      }
      ValueList members(run.resource());
      for (const auto& entry : element.map()) {
        auto copy = cloneValue(keys ? entry.key() : entry.value(), run.resource());
        if (!copy) return fail(copy.error());
        members.push_back(std::move(*copy));
      }
      return Found(Value::makeList(std::move(members)));
    }
    // T.key / T.value on a property object.
    if (element.is(ValueKind::vertex_property) && (column == "key" || column == "value")) {
      if (column == "key") return Found(Value::makeString(element.vertexProperty().key.view(), run.resource()));
      auto copy = cloneValue(element.vertexProperty().value, run.resource());
      if (!copy) return fail(copy.error());
      return Found(std::move(*copy));
    }
    if (isLabelToken(key)) return labelOf(element, run.resource());
    if (key.is(ValueKind::string)) {
      if (key.asString() == "id") {
        if (element.is(ValueKind::vertex)) return Found(Value::makeLong(static_cast<std::int64_t>(element.vertex().id)));
        if (element.is(ValueKind::edge)) return Found(Value::makeLong(static_cast<std::int64_t>(element.edge().id)));
        return Found();
      }
      return propertyOf(run, element, key.asString());
    }
    const StepList* steps = run.stepsOfArgument(key);
    if (steps == nullptr) return Found();
    TraverserList traversers(run.resource());
    // The nested run works on a clone, since its results replace the contents of the list and the
    // caller's traverser must stay as it is.
    traversers.push_back(traverser.clone());
    if (auto ran = run.runNested(*steps, traversers); !ran) return fail(ran.error());
    if (traversers.empty()) return Found();
    // Only the first result counts: a nested traversal that yields three values gives the first,
    // and the other two are dropped.
    return Found(std::move(traversers.front().element));
  } catch (const std::bad_alloc&) {
    // Allocations that throw above, such as growing a list, reach the caller as an error result
    // like every other failure.
    return fail(Error::OutOfMemory);
  }
}

Result<std::optional<Value>> evaluateByKeyOn(Run& run, const Value& object, const Instruction* modulator) {
  auto copy = cloneValue(object, run.resource());
  if (!copy) return fail(copy.error());
  // Without a key the copy is already the answer, so no probe is built and nothing is cloned
  // twice.
  if (modulator == nullptr || modulator->arguments.empty()) return Found(std::move(*copy));
  try {
    Traverser probe = Traverser::make(run.resource(), std::move(*copy));
    return evaluateByKey(run, probe, modulator);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

// The result refers either to the key or to scratch, so both must outlive its use. Two keys held
// at once need a scratch each, as a second token would overwrite the first.
const Value& orderableMapKey(const Value& key, Value& scratch, std::pmr::memory_resource* resource) {
  if (!key.is(ValueKind::string)) return key;
  const std::string_view text = key.asString();
  if (text != "t.id" && text != "t.label") return key;
  // Dropping the first two characters turns "t.id" into "id" and "t.label" into "label".
  scratch = Value::makeString(text.substr(2), resource);
  return scratch;
}

// Looks at the modulator alone, whereas evaluateByKey lets a map's own "keys" entry win over the
// column.
bool isByKeys(const Instruction* modulator) noexcept {
  if (modulator == nullptr || modulator->arguments.empty()) return false;
  const Value& column = modulator->arguments[0];
  if (column.is(ValueKind::string)) return column.asString() == "keys";
  return column.is(ValueKind::predicate) && column.predicate().arguments.empty() &&
         column.predicate().name.view() == "keys";
}

// The span views the caller's steps and owns nothing. For order, by, by, limit at index 0, end
// stops at 3 and the result is the two steps from position 1.
std::span<const Instruction> byModulatorsAfter(std::span<const Instruction> steps, std::uint64_t index) noexcept {
  std::uint64_t end = index + 1;
  while (end < steps.size() && steps[end].name == "by") ++end;
  // An index past the end must return here, because subspan requires an offset no larger than the
  // size.
  if (index + 1 >= steps.size()) return {};
  return steps.subspan(index + 1, end - index - 1);
}

}  // namespace ostrel
