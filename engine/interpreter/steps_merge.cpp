// Merge steps: mergeV and mergeE get or create an element that matches a
// map of property values. Each traverser searches the run's transaction,
// so an element created for one traverser is matched by the next one with
// the same map. A match writes nothing; a creation writes the map's own
// property entries. Every map value is converted before anything is
// searched or written, so a value that cannot be stored (a list, a map,
// null, ...) fails the run with InvalidType and leaves nothing behind.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/interpreter/interpreter.h"
#include "engine/interpreter/step_dispatch.h"
#include "engine/interpreter/step_refusal.h"
#include "engine/query/property_conversion.h"
#include "engine/storage/graph_store.h"

namespace ostrel {
namespace {

// The stored form a merge writes: ints and longs as integer, strings,
// doubles as float, booleans; any other kind cannot be stored.
Result<PropertyValue> storableValue(const Value& value, std::pmr::memory_resource* resource) {
  switch (value.kind()) {
    case ValueKind::int_:
    case ValueKind::long_: return PropertyValue::integer(value.asInteger());
    case ValueKind::string: return PropertyValue::string(value.asString(), resource);
    case ValueKind::double_: return PropertyValue::floatValue(value.asDouble());
    case ValueKind::boolean: return PropertyValue::boolean(value.asBoolean());
    default: return fail(Error::InvalidType);
  }
}

// An endpoint id: an int (sign-extended), a long, or a double that is an
// exact integer below 2^53 in magnitude (ImpreciseGraphId otherwise). None
// for every other kind.
Result<std::optional<VertexId>> endpointId(const Value& value) {
  if (value.is(ValueKind::int_) || value.is(ValueKind::long_)) {
    return std::optional<VertexId>(static_cast<VertexId>(value.asInteger()));
  }
  if (!value.is(ValueKind::double_)) return std::optional<VertexId>();
  const double number = value.asDouble();
  if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) >= 0x1p53) {
    return fail(Error::ImpreciseGraphId);
  }
  return std::optional<VertexId>(static_cast<VertexId>(static_cast<std::int64_t>(number)));
}

// One property entry of a match map, converted for the store.
struct MatchEntry {
  std::string_view key;
  const Value* value;
  PropertyValue stored;
};

// The entries of `map` whose keys are not in `special`, converted.
template <std::size_t N>
Result<std::pmr::vector<MatchEntry>> matchEntries(const ValueMap& map, const std::string_view (&special)[N],
                                                  std::pmr::memory_resource* resource, bool convert) {
  std::pmr::vector<MatchEntry> entries(resource);
  for (const auto& entry : map) {
    // Property keys are names: a key of another kind (a number a groupCount
    // counted under) names no property.
    if (!entry.key().is(ValueKind::string)) return fail(Error::InvalidType);
    bool skip = false;
    for (std::string_view name : special) skip = skip || entry.keyText() == name;
    if (skip) continue;
    MatchEntry converted{entry.keyText(), &entry.value(), PropertyValue(resource)};
    if (convert) {
      auto stored = storableValue(entry.value(), resource);
      if (!stored) return fail(stored.error());
      converted.stored = std::move(*stored);
    }
    entries.push_back(std::move(converted));
  }
  return entries;
}

// Does the stored property `key` of `id` equal every entry?
template <class Read>
Result<bool> carriesAll(std::span<const MatchEntry> entries, Read&& read) {
  for (const MatchEntry& entry : entries) {
    auto stored = read(entry.key);
    if (!stored) return fail(stored.error());
    if (!*stored || !propertyValueEquals(**stored, *entry.value)) return false;
  }
  return true;
}

constexpr std::string_view kMergeVWants =
    "mergeV() takes a map of what to match, written in the step (a map from the incoming traverser or from a "
    "traversal is not supported)";
constexpr std::string_view kMergeEWants =
    "mergeE() takes a map with 'from', 'to' and 'label', written in the step (a map from the incoming traverser or "
    "from a traversal is not supported)";

constexpr std::string_view kVertexSpecial[] = {"label"};
constexpr std::string_view kEdgeSpecial[] = {"from", "to", "label"};

Result<void> mergeVStep(StepCall& call) {
  GraphStore& store = call.run().store();
  Transaction& txn = call.run().transaction();
  std::pmr::memory_resource* resource = call.resource();
  auto arguments = call.arguments();
  // Without a map there is nothing to match: a bare vertex made for
  // mergeV() or mergeV(<traversal>) would not be the one asked for.
  if (arguments.empty()) return refuseStep(call, Error::UnsupportedGremlinArgument, kMergeVWants);
  if (!arguments[0].is(ValueKind::map)) {
    return refuseStep(call, Error::UnsupportedGremlinArgument,
                      fmt::format("{}; it was given {}", kMergeVWants, describeKind(arguments[0])));
  }
  const ValueMap* map = &arguments[0].map();

  std::optional<std::string_view> wantedLabel;
  std::pmr::vector<MatchEntry> entries(resource);
  if (map != nullptr) {
    if (const Value* label = valueMapGet(*map, "label"); label != nullptr && label->is(ValueKind::string)) {
      wantedLabel = label->asString();
    }
    auto converted = matchEntries(*map, kVertexSpecial, resource, true);
    if (!converted) return fail(converted.error());
    entries = std::move(*converted);
  }

  auto carries = [&](VertexId candidate) {
    return carriesAll(entries, [&](std::string_view key) {
      return store.getVertexProperty(txn, candidate, key, resource);
    });
  };
  if (map != nullptr && map->empty()) {
    // mergeV([:]) matches every vertex: each goes on; one is created only
    // when there is none.
    auto vertices = store.allVertices(txn, nullptr);
    if (!vertices) return fail(vertices.error());
    std::uint64_t scanned = 0;
    VertexId candidate = 0;
    bool any = false;
    for (;;) {
      if (auto checked = call.run().checkScanLimits(scanned); !checked) return fail(checked.error());
      auto more = (*vertices)->next(candidate);
      if (!more) return fail(more.error());
      if (!*more) break;
      auto label = store.getVertexLabel(txn, candidate, resource);
      if (!label) return fail(label.error());
      call.passOn(call.copyWith(Value::makeVertex(candidate, stripStringHeader(label->label), resource)));
      any = true;
    }
    if (any) return {};
  }
  bool labelMismatch = false;
  for (const MatchEntry& probe : entries) {
    auto found = store.findVertexByKey(txn, probe.key, probe.stored);
    if (!found) return fail(found.error());
    if (!*found) continue;
    const VertexId candidate = **found;
    auto passes = carries(candidate);
    if (!passes) return fail(passes.error());
    if (!*passes) continue;
    auto label = store.getVertexLabel(txn, candidate, resource);
    if (!label) return fail(label.error());
    std::string_view stored = stripStringHeader(label->label);
    // A map that names a label matches only vertices that carry it.
    if (wantedLabel && stored != *wantedLabel) {
      labelMismatch = true;
      continue;
    }
    call.passOn(call.copyWith(Value::makeVertex(candidate, stored, resource)));
    return {};
  }
  // The key lookup offers one vertex per key; when that one had another
  // label, a vertex of the map's label may still match: look among those.
  if (labelMismatch) {
    auto vertices = store.verticesWithLabel(txn, *wantedLabel, nullptr);
    if (!vertices) return fail(vertices.error());
    std::uint64_t scanned = 0;
    VertexId candidate = 0;
    for (;;) {
      if (auto checked = call.run().checkScanLimits(scanned); !checked) return fail(checked.error());
      auto more = (*vertices)->next(candidate);
      if (!more) return fail(more.error());
      if (!*more) break;
      auto passes = carries(candidate);
      if (!passes) return fail(passes.error());
      if (!*passes) continue;
      call.passOn(call.copyWith(Value::makeVertex(candidate, *wantedLabel, resource)));
      return {};
    }
  }

  const std::string_view label = wantedLabel.value_or("vertex");
  auto created = store.addVertex(txn, label);
  if (!created) return fail(created.error());
  for (const MatchEntry& entry : entries) {
    if (auto set = store.setProperty(txn, *created, entry.key, entry.stored); !set) return fail(set.error());
  }
  call.passOn(call.copyWith(Value::makeVertex(*created, label, resource)));
  return {};
}

Value edgeValue(std::pmr::memory_resource* resource, EdgeId id, std::string_view label, VertexId from, VertexId to) {
  EdgeValue edge(resource);
  edge.id = id;
  edge.label = ByteString(label, resource);
  edge.outV = from;
  edge.inV = to;
  return Value::makeEdge(std::move(edge));
}

Result<void> mergeEStep(StepCall& call) {
  // What mergeE() cannot work with is refused by name: dropping the
  // traverser would answer as if the edge had been found or made.
  auto arguments = call.arguments();
  if (arguments.empty()) return refuseStep(call, Error::UnsupportedGremlinArgument, kMergeEWants);
  if (!arguments[0].is(ValueKind::map)) {
    return refuseStep(call, Error::UnsupportedGremlinArgument,
                      fmt::format("{}; it was given {}", kMergeEWants, describeKind(arguments[0])));
  }
  const ValueMap& map = arguments[0].map();
  const Value* fromValue = valueMapGet(map, "from");
  const Value* toValue = valueMapGet(map, "to");
  const Value* labelValue = valueMapGet(map, "label");
  for (auto [name, value] : {std::pair{"from", fromValue}, std::pair{"to", toValue}, std::pair{"label", labelValue}}) {
    if (value == nullptr) {
      return refuseStep(call, Error::UnsupportedGremlinArgument,
                        fmt::format("{}; '{}' is missing", kMergeEWants, name));
    }
  }
  if (!labelValue->is(ValueKind::string)) {
    return refuseStep(call, Error::InvalidType,
                      fmt::format("mergeE() takes a text 'label'; it was given {}", describeKind(*labelValue)));
  }
  auto from = endpointId(*fromValue);
  if (!from) return fail(from.error());
  if (!*from) {
    return refuseStep(call, Error::InvalidType,
                      fmt::format("mergeE() takes a vertex id as 'from'; it was given {}", describeKind(*fromValue)));
  }
  auto to = endpointId(*toValue);
  if (!to) return fail(to.error());
  if (!*to) {
    return refuseStep(call, Error::InvalidType,
                      fmt::format("mergeE() takes a vertex id as 'to'; it was given {}", describeKind(*toValue)));
  }
  const std::string_view label = labelValue->asString();

  GraphStore& store = call.run().store();
  Transaction& txn = call.run().transaction();
  std::pmr::memory_resource* resource = call.resource();
  auto entries = matchEntries(map, kEdgeSpecial, resource, false);
  if (!entries) return fail(entries.error());

  // No edge carries the empty label (a store would read it as every label):
  // nothing matches, and the edge it would create is refused.
  if (!label.empty()) {
    auto cursor = store.outEdgeCursor(txn, **from, label, nullptr);
    if (!cursor) return fail(cursor.error());
    EdgeView edge;
    for (;;) {
      auto more = (*cursor)->next(edge);
      if (!more) return fail(more.error());
      if (!*more) break;
      if (edge.in != **to) continue;
      const EdgeId id = edge.id;
      auto passes = carriesAll(*entries, [&](std::string_view key) {
        return store.getEdgeProperty(txn, id, key, resource);
      });
      if (!passes) return fail(passes.error());
      if (!*passes) continue;
      call.passOn(call.copyWith(edgeValue(resource, id, label, **from, **to)));
      return {};
    }
  }

  for (MatchEntry& entry : *entries) {
    auto stored = storableValue(*entry.value, resource);
    if (!stored) return fail(stored.error());
    entry.stored = std::move(*stored);
  }
  auto created = store.addEdge(txn, **from, **to, label, {});
  if (!created) return fail(created.error());
  for (const MatchEntry& entry : *entries) {
    if (auto set = store.setEdgeProperty(txn, *created, entry.key, entry.stored); !set) return fail(set.error());
  }
  call.passOn(call.copyWith(edgeValue(resource, *created, label, **from, **to)));
  return {};
}

}  // namespace

void registerMergeSteps(StepTable& table) {
  table.add("mergeV", mergeVStep);
  table.add("mergeE", mergeEStep);
}

}  // namespace ostrel
