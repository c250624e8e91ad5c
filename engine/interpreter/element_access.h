#pragma once
// What the source, navigation, filter, property and write steps share:
// building vertex and edge elements from storage, reading an element's
// stored properties as Values, and testing stored values against Values
// and predicates.
//
// Stored labels and strings may begin with the 4-byte header 01 00 00 00;
// every function here removes it before a label or string becomes a Value
// or is compared, so one vertex never looks labelled two ways.
//
// Allocation: functions without a Result throw std::bad_alloc (the loop
// turns it into OutOfMemory).

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "engine/base/error.h"
#include "engine/interpreter/step_dispatch.h"
#include "engine/query/step_analysis.h"
#include "engine/query/property_conversion.h"
#include "engine/query/value.h"
#include "engine/storage/element_iterator.h"
#include "engine/storage/property_value.h"

namespace ostrel {

class Run;

// A vertex Value {id, label without its header}; no properties.
Value makeVertexElement(std::uint64_t id, std::string_view storedLabel, std::pmr::memory_resource* resource);

// An edge Value from a storage edge entry (endpoint labels absent).
Value makeEdgeElement(const EdgeView& edge, std::pmr::memory_resource* resource);

// The vertex with that id, or none when it does not exist. With `exists`
// the caller knows it exists (an adjacency target of a store with
// trustedAdjacency): its label may then be known without reading it.
Result<std::optional<Value>> loadVertex(Run& run, std::uint64_t id, bool exists = false);

// The label of a vertex or edge element, without its header.
std::string_view elementLabel(const Value& element) noexcept;
std::uint64_t elementId(const Value& element) noexcept;
bool isElement(const Value& value) noexcept;

// A stored value as a Value: strings without their header, whole numbers
// as long, reals as double, a vertex id as the vertex (id only when it is
// gone), an edge id as its id (a long), symbolic bytes as a string.
Result<Value> resolvePropertyValue(Run& run, const PropertyValue& stored);

// The stored property `key` of a vertex or edge element, raw; none when
// absent.
Result<std::optional<PropertyValue>> readStoredProperty(Run& run, const Value& element, std::string_view key);
// The same converted with resolvePropertyValue.
Result<std::optional<Value>> readProperty(Run& run, const Value& element, std::string_view key);

// Calls visit(key, Value) for each stored property of a vertex or edge
// element in the storage iterator's order; keys whose value is gone are
// skipped. `visit` returns Result<void>; its error stops the walk.
template <class Visit>
Result<void> forEachProperty(Run& run, const Value& element, Visit&& visit);
Result<KeyIterator> propertyKeys(Run& run, const Value& element);

// propertyValueEquals (property_conversion.h) compares a stored value with
// a query Value.

// The predicate table: kind, subject, the predicate's arguments.
bool evaluatePredicate(PredicateKind kind, const PropertyValue& subject, std::span<const Value> arguments) noexcept;

// A Value as the subject of a comparison: int and long as integer, string,
// boolean, double as float; every other kind as null.
PropertyValue toComparable(const Value& value, PropertyValue::allocator_type allocator = {});

// A plain Value or a predicate Value tested against a stored value; an
// unknown predicate name is false.
bool matchesStored(const PropertyValue& stored, const Value& test) noexcept;

// A has() test prepared once for many stored values: matches() answers as
// matchesStored(stored, test), with the predicate's kind looked up once and
// an ordering against one number (gt, gte, lt, lte) compared directly.
// Keeps a reference to `test`.
class StoredTest {
 public:
  explicit StoredTest(const Value& test) noexcept;
  bool matches(const PropertyValue& stored) const noexcept;
  // Whether the test orders against a number (gt, gte, lt, lte of one),
  // so that matchesNumber() answers it for a stored number.
  bool ordersNumbers() const noexcept { return bound_.has_value(); }
  // matches() for a stored whole or real number, given as a double.
  bool matchesNumber(double left) const noexcept;

 private:
  const Value& test_;
  std::optional<PredicateKind> kind_;
  std::optional<double> bound_;  // the number an ordering compares with
};

// A double used as a graph id: finite, integral and below 2^53 in
// magnitude, else ImpreciseGraphId.
Result<std::uint64_t> graphIdFromDouble(double number);

// --- templates ---------------------------------------------------------------

template <class Visit>
Result<void> forEachProperty(Run& run, const Value& element, Visit&& visit) {
  auto keys = propertyKeys(run, element);
  if (!keys) return fail(keys.error());
  std::string_view key;
  while (true) {
    auto more = (*keys)->next(key);
    if (!more) return fail(more.error());
    if (!*more) return {};
    // The key lives in the iterator until the next call; the read and the
    // visit happen before it.
    auto value = readProperty(run, element, key);
    if (!value) return fail(value.error());
    if (!*value) continue;
    if (auto visited = visit(key, std::move(**value)); !visited) return visited;
  }
}

}  // namespace ostrel
