/*
 * Builds a picture of one label from a JSON sample of its elements: the property keys with their
 * frequency and value types and, for edges, the pairs of labels they join. For edges, endIds comes
 * first, giving the ids whose labels sampled then looks up in endLabels. Both read an edge's ends
 * through the same helper, so they agree on which ids count.
 */
#include "kit/graph/label_schema.h"

#include <algorithm>
#include <set>

namespace ostrel::kit {
namespace {

bool isReservedKey(std::string_view key) {
  for (std::string_view reserved : LabelSchema::reservedKeys()) {
    // Compared byte for byte, so "ID" is not reserved although "id" is.
    if (reserved == key) return true;
  }
  return false;
}

std::string_view typeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::number_integer:
    // The parser picks signed or unsigned by the sign, so 5 and -5 must share one name. 5.0 is
    // stored as a float and counts as double.
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "double";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "map";
    default: return "other";
  }
}

// The end id under the first key when present (which then decides alone),
// else under the second.
std::optional<std::int64_t> endId(const Json& element, const char* first, const char* second) {
  auto entry = element.find(first);
  if (entry == element.end()) entry = element.find(second);
  if (entry == element.end()) return std::nullopt;
  return readJsonId(*entry);
}

}  // namespace

const std::vector<std::string_view>& LabelSchema::reservedKeys() {
  static const std::vector<std::string_view> keys = {"id",  "label", "properties", "t.id", "t.label",
                                                     "inV", "outV",  "IN",         "OUT"};
  return keys;
}

std::string LabelSchema::Property::typeSummary() const {
  std::vector<std::pair<std::string, std::int64_t>> ordered(types.begin(), types.end());
  // Most frequent type first, with ties left in the order of `types`. Counts of int 2 and string 5
  // give "string, int".
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string summary;
  for (const auto& [name, count] : ordered) {
    if (!summary.empty()) summary.append(", ");
    summary.append(name);
  }
  return summary;
}

std::optional<LabelSchema> LabelSchema::sampled(std::string_view label, Kind kind, std::string_view json,
                                                const std::unordered_map<std::int64_t, std::string>& endLabels) {
  std::optional<Json> answer = readJsonText(json, JsonFragments::allowed);
  // Unreadable text gives no schema, whereas readable text without element maps gives a schema
  // with a sample size of 0.
  if (!answer) return std::nullopt;
  const std::vector<const Json*> maps = elementMaps(*answer);

  std::map<std::string, Property, CanonicalLess> byKey;
  std::unordered_map<Connection, std::int64_t> connectionCounts;
  for (const Json* element : maps) {
    for (const auto& [key, value] : element->items()) {
      // A null value counts as absent, so a key that is null throughout the sample gets no
      // property.
      if (isReservedKey(key) || value.is_null()) continue;
      // Creates the property on first sight and otherwise returns the existing one. Canonically
      // equivalent keys share it under the first spelling.
      Property& property = byKey.try_emplace(key, Property{key, 0, {}}).first->second;
      // Raised together with one type count, so a property's type counts add up to `present`.
      ++property.present;
      ++property.types[std::string(typeName(value))];
    }
    if (kind != Kind::edge) continue;
    const std::optional<std::int64_t> out = endId(*element, "outV", "OUT");
    const std::optional<std::int64_t> in = endId(*element, "inV", "IN");
    // An edge without two readable ends adds no connection, but its properties and its place in
    // the sample size still count.
    if (!out || !in) continue;
    const auto fromLabel = endLabels.find(*out);
    const auto toLabel = endLabels.find(*in);
    if (fromLabel == endLabels.end() || toLabel == endLabels.end()) continue;
    // Direction matters: the out end is the from side, so a to b and b to a are counted
    // separately.
    ++connectionCounts[Connection{fromLabel->second, toLabel->second}];
  }

  LabelSchema schema;
  schema.label = std::string(label);
  schema.kind = kind;
  // Counts every element map, even one without properties, because coverage divides by the sample
  // size.
  schema.source = Source::sampled(static_cast<std::int64_t>(maps.size()));
  schema.properties.reserve(byKey.size());
  for (auto& [key, property] : byKey) schema.properties.push_back(std::move(property));
  std::vector<std::pair<Connection, std::int64_t>> counted(connectionCounts.begin(), connectionCounts.end());
  // The unordered map has no dependable order, so equal counts are settled by the from label and
  // then the to label.
  std::sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    if (!canonicallyEqual(a.first.from, b.first.from)) return canonicallyLess(a.first.from, b.first.from);
    return canonicallyLess(a.first.to, b.first.to);
  });
  // The counts only decide the order and are dropped here.
  for (auto& [connection, count] : counted) schema.connections.push_back(std::move(connection));
  return schema;
}

std::vector<std::int64_t> LabelSchema::endIds(std::string_view json) {
  std::optional<Json> answer = readJsonText(json, JsonFragments::allowed);
  if (!answer) return {};
  // The set removes repeated ids and returns them ascending.
  std::set<std::int64_t> ids;
  for (const Json* element : elementMaps(*answer)) {
    // Each end is taken on its own, so an edge with one readable end still contributes that id.
    if (std::optional<std::int64_t> out = endId(*element, "outV", "OUT")) ids.insert(*out);
    if (std::optional<std::int64_t> in = endId(*element, "inV", "IN")) ids.insert(*in);
  }
  return {ids.begin(), ids.end()};
}

double LabelSchema::coverage(const Property& property) const {
  const std::int64_t count = sampleCount();
  // Avoids dividing zero by zero for an empty sample. Otherwise a property present in 3 of 4
  // elements gives 0.75.
  if (count == 0) return 0;
  return static_cast<double>(property.present) / static_cast<double>(count);
}

std::string_view rawValue(LabelSchema::Kind kind) { return kind == LabelSchema::Kind::edge ? "edge" : "vertex"; }

// Reverses rawValue. Only these two exact spellings are accepted; "Edge" gives nothing.
std::optional<LabelSchema::Kind> labelSchemaKindFromRawValue(std::string_view text) {
  if (text == "vertex") return LabelSchema::Kind::vertex;
  if (text == "edge") return LabelSchema::Kind::edge;
  return std::nullopt;
}

}  // namespace ostrel::kit
