/*
 * Turns JSON answers into a graph in which vertices and edges are unique by id. Each map is tried
 * as an edge, then as a vertex, and goes to insertEdge() or insertVertex(), which use the id
 * indexes to choose between appending and folding into the stored element. The flat and the nested
 * reader differ only in how far they look into containers; both end in finishedReading(), which
 * refuses an empty graph and computes the incomplete vertex ids. Inserting does not update that
 * list, so refreshIncompleteVertexIds() has to run after the inserts when it must be current.
 */
#include "kit/graph/graph_data.h"

#include <algorithm>
#include <charconv>

namespace ostrel::kit {
namespace {

bool isReservedKey(std::string_view key) {
  for (std::string_view reserved : GraphData::reservedKeys()) {
    if (reserved == key) return true;
  }
  return false;
}

// The value under the first key when present, else under the second.
const Json* firstPresent(const Json& element, const char* first, const char* second) {
  // A key counts as present whatever its value, even null, so the second key is consulted only
  // when the first is missing. The pointer leads into `element` and is valid only while that lives
  // unchanged.
  auto entry = element.find(first);
  if (entry != element.end()) return &*entry;
  entry = element.find(second);
  if (entry != element.end()) return &*entry;
  return nullptr;
}

std::optional<std::int64_t> readIdUnder(const Json& element, const char* first, const char* second) {
  const Json* value = firstPresent(element, first, second);
  // A value that readJsonId() refuses gives nothing, without a try of the second key.
  if (value == nullptr) return std::nullopt;
  return readJsonId(*value);
}

std::string labelUnder(const Json& element, std::string_view fallback) {
  const Json* value = firstPresent(element, "label", "t.label");
  // A label that is not a string gives the fallback, even when "t.label" holds a string beside it.
  if (value != nullptr && value->is_string()) return value->get<std::string>();
  return std::string(fallback);
}

void setProperty(PropertyMap& properties, const std::string& key, const Json& value) {
  std::string text;
  appendCellText(text, value);
  // Replacing an existing text is what lets a later call win; readProperties() relies on this.
  properties.insert_or_assign(key, std::move(text));
}

}  // namespace

bool propertiesEqual(const PropertyMap& a, const PropertyMap& b) {
  // Walking both maps in step works because they share the CanonicalLess order, and the
  // four-iterator std::equal also fails when the sizes differ. The maps' own == would compare the
  // strings byte by byte.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return canonicallyEqual(x.first, y.first) && canonicallyEqual(x.second, y.second);
  });
}

const std::vector<std::string_view>& GraphNode::captionKeys() {
  static const std::vector<std::string_view> keys = {"name",  "title", "displayName", "handle", "slug",
                                                     "dname", "cname", "stitle",      "ntitle"};
  return keys;
}

const std::vector<std::string_view>& GraphNode::encodedCaptionKeys() {
  // An entry here has an effect only if captionKeys() lists it too, as caption() walks that list.
  static const std::vector<std::string_view> keys = {"dname", "cname", "stitle", "ntitle"};
  return keys;
}

std::string GraphNode::caption() const {
  const auto& encoded = encodedCaptionKeys();
  for (std::string_view key : captionKeys()) {
    const auto entry = properties.find(key);
    if (entry == properties.end() || entry->second.empty()) continue;
    if (std::find(encoded.begin(), encoded.end(), key) != encoded.end()) {
      // When decoding fails, the stored text is returned as it is.
      if (std::optional<std::string> decoded = percentDecoded(entry->second)) return *decoded;
    }
    return entry->second;
  }
  // This text may be empty; the label and id below serve only a node without properties.
  if (!properties.empty()) return properties.begin()->second;
  // The longest 64-bit id, with its sign, takes 20 characters, so std::to_chars cannot run out of
  // room here. It writes no terminator, hence the append by length. Label "person" and id 7 give
  // "person 7".
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, id);
  std::string text = label;
  text.push_back(' ');
  text.append(digits, written.ptr);
  return text;
}

bool operator==(const GraphNode& a, const GraphNode& b) {
  return a.id == b.id && canonicallyEqual(a.label, b.label) && propertiesEqual(a.properties, b.properties);
}

bool operator==(const GraphEdge& a, const GraphEdge& b) {
  return a.id == b.id && a.from == b.from && a.to == b.to && canonicallyEqual(a.label, b.label) &&
         propertiesEqual(a.properties, b.properties);
}

const std::vector<std::string_view>& GraphData::reservedKeys() {
  static const std::vector<std::string_view> keys = {"id",      "label", "properties", "t.id", "t.label",
                                                     "inV",     "outV",  "IN",         "OUT"};
  return keys;
}

PropertyMap GraphData::readProperties(const Json& element) {
  PropertyMap properties;
  const auto nested = element.find("properties");
  // Nested entries go in first so that the element's own entries replace them: with "age" 30
  // inside "properties" and "age" 31 beside it, 31 stays. Reserved names are skipped only at the
  // outer level, so a "label" inside "properties" becomes a property.
  if (nested != element.end() && nested->is_object()) {
    for (const auto& [key, value] : nested->items()) setProperty(properties, key, value);
  }
  for (const auto& [key, value] : element.items()) {
    if (!isReservedKey(key)) setProperty(properties, key, value);
  }
  return properties;
}

std::optional<GraphEdge> GraphData::readEdge(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  // The ends are read first, so a map without them is turned away before its properties are
  // converted to text.
  const std::optional<std::int64_t> from = readIdUnder(element, "outV", "OUT");
  if (!from) return std::nullopt;
  const std::optional<std::int64_t> to = readIdUnder(element, "inV", "IN");
  if (!to) return std::nullopt;
  const std::optional<std::int64_t> id = readIdUnder(element, "id", "t.id");
  if (!id) return std::nullopt;
  return GraphEdge{*id, labelUnder(element, "edge"), *from, *to, readProperties(element)};
}

// Ends are not looked at, so a map that describes an edge would pass as a vertex as well; callers
// must therefore try readEdge() first.
std::optional<GraphNode> GraphData::readVertex(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  const std::optional<std::int64_t> id = readIdUnder(element, "id", "t.id");
  if (!id) return std::nullopt;
  return GraphNode{*id, labelUnder(element, "vertex"), readProperties(element)};
}

void GraphData::insertVertex(GraphNode vertex) {
  // The size before the append is the position the new node will get. For a known id, try_emplace
  // leaves the entry alone and it leads to the stored node.
  const auto [entry, inserted] = nodeIndex_.try_emplace(vertex.id, nodes_.size());
  if (inserted) {
    nodes_.push_back(std::move(vertex));
    return;
  }
  GraphNode& stored = nodes_[entry->second];
  stored.label = std::move(vertex.label);
  // The key is const inside the map and is copied; only the text can be moved.
  for (auto& [key, text] : vertex.properties) stored.properties.insert_or_assign(key, std::move(text));
}

void GraphData::insertEdge(GraphEdge edge) {
  const auto [entry, inserted] = edgeIndex_.try_emplace(edge.id, edges_.size());
  if (inserted) {
    edges_.push_back(std::move(edge));
    return;
  }
  GraphEdge& stored = edges_[entry->second];
  // The stored label and ends stay as they are, whatever the newcomer carries.
  if (stored.properties.empty()) stored.properties = std::move(edge.properties);
}

void GraphData::refreshIncompleteVertexIds(const std::unordered_set<std::int64_t>& bare) {
  std::vector<std::int64_t> ids;
  ids.reserve(edges_.size() * 2);
  // A missing vertex is pushed once for each edge end that names it, and the sort and unique below
  // remove the repeats. With edges 1 to 2 and 1 to 3 and only node 3 present, the list 1, 2, 1
  // becomes 1, 2.
  for (const GraphEdge& edge : edges_) {
    if (!nodeIndex_.contains(edge.from)) ids.push_back(edge.from);
    if (!nodeIndex_.contains(edge.to)) ids.push_back(edge.to);
  }
  if (!bare.empty()) {
    for (const GraphNode& node : nodes_) {
      // Both conditions are needed: a node that has gained properties since `bare` was collected
      // no longer counts as incomplete.
      if (node.properties.empty() && bare.contains(node.id)) ids.push_back(node.id);
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  incompleteVertexIds_ = std::move(ids);
}

std::optional<GraphData> GraphData::fromJson(std::string_view json) {
  std::optional<Json> answer = readJsonText(json, JsonFragments::allowed);
  if (!answer) return std::nullopt;
  GraphData graph;
  // Hot path: one pass over the answer's elements.
  auto insertElement = [&graph](const Json& element) {
    // The edge reading must come first, because an edge map has an id and would be taken as a
    // vertex.
    if (std::optional<GraphEdge> edge = readEdge(element)) {
      graph.insertEdge(std::move(*edge));
      return true;
    }
    if (std::optional<GraphNode> vertex = readVertex(element)) {
      graph.insertVertex(std::move(*vertex));
      return true;
    }
    return false;
  };
  for (const Json* element : elementMaps(*answer)) {
    if (insertElement(*element)) continue;
    // Only a map that is no element itself is opened, and maps inside its values are not looked
    // into further.
    for (const Json& value : *element) {
      if (value.is_object()) insertElement(value);
    }
  }
  return finishedReading(std::move(graph));
}

std::optional<GraphData> GraphData::fromNestedJson(std::string_view json) {
  std::optional<Json> answer = readJsonText(json, JsonFragments::allowed);
  if (!answer) return std::nullopt;
  return fromNestedAnswer(*answer);
}

std::optional<GraphData> GraphData::fromNestedAnswer(const Json& answer) {
  GraphData graph;
  graph.insertNested(answer);
  return finishedReading(std::move(graph));
}

// Hot path: once per value of the answer. The depth is bounded by the
// reader's nesting limit (kMaxJsonNesting).
void GraphData::insertNested(const Json& value) {
  if (value.is_object()) {
    // Returning here keeps the recursion out of the element, so maps among its properties are not
    // drawn as elements.
    if (std::optional<GraphEdge> edge = readEdge(value)) return insertEdge(std::move(*edge));
    if (std::optional<GraphNode> vertex = readVertex(value)) return insertVertex(std::move(*vertex));
  } else if (!value.is_array()) {
    // A plain value holds no elements, so the recursion ends here.
    return;
  }
  // Elements are inserted depth first in the order of the answer, which decides their places in
  // nodes_ and edges_.
  for (const Json& inner : value) insertNested(inner);
}

std::optional<GraphData> GraphData::finishedReading(GraphData graph) {
  if (graph.nodes_.empty() && graph.edges_.empty()) return std::nullopt;
  // Right after reading, every node without properties counts as incomplete, unlike a refresh that
  // is given an empty set.
  std::unordered_set<std::int64_t> bare;
  for (const GraphNode& node : graph.nodes_) {
    if (node.properties.empty()) bare.insert(node.id);
  }
  graph.refreshIncompleteVertexIds(bare);
  return graph;
}

// The indexes hold positions, so they must be rebuilt after a change that shifts elements, such as
// a removal; appending through the insert methods keeps them current.
void GraphData::rebuildIndexes() {
  nodeIndex_.clear();
  edgeIndex_.clear();
  for (std::size_t i = 0; i < nodes_.size(); ++i) nodeIndex_.emplace(nodes_[i].id, i);
  for (std::size_t i = 0; i < edges_.size(); ++i) edgeIndex_.emplace(edges_[i].id, i);
}

bool operator==(const GraphData& a, const GraphData& b) {
  // Order counts: the same nodes or edges in a different sequence make the graphs unequal.
  return a.nodes_ == b.nodes_ && a.edges_ == b.edges_ && a.incompleteVertexIds_ == b.incompleteVertexIds_;
}

}  // namespace ostrel::kit
