// The operations on a graph after reading: merges, search, tables, label
// counts, colour slots and removal.

#include <algorithm>
#include <charconv>
#include <set>

#include "kit/graph/graph_data.h"

namespace ostrel::kit {
namespace {

// Text of a signed 64-bit number. The longest, the minimum value, takes 20 characters with its
// sign, so 24 are enough. to_chars writes no terminating zero, so the string's end comes from
// written.ptr.
std::string decimal(std::int64_t number) {
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, number);
  return std::string(digits, written.ptr);
}

bool labelChosen(const std::string& label, std::optional<std::string_view> wanted) {
  // No wanted label selects every element. A given one, even an empty one, is compared under
  // canonical equivalence, not byte by byte.
  return !wanted || canonicallyEqual(label, *wanted);
}

template <class Element>
std::vector<LabelCount> countLabels(const std::vector<Element>& elements) {
  // Canonically equivalent labels fall into one count, listed under the spelling met first. Labels
  // a, b, b, c give b 2, then a 1 and c 1.
  std::map<std::string, std::int64_t, CanonicalLess> counts;
  for (const Element& element : elements) ++counts[element.label];
  std::vector<LabelCount> result;
  result.reserve(counts.size());
  for (auto& [label, count] : counts) result.push_back({label, count});
  // The map is in ascending label order; a stable sort by count keeps it
  // for equal counts.
  std::stable_sort(result.begin(), result.end(),
                   [](const LabelCount& a, const LabelCount& b) { return a.count > b.count; });
  return result;
}

template <class Element>
std::vector<std::string> propertyColumns(const std::vector<const Element*>& chosen) {
  // Union of the names over the chosen elements, without duplicates and in ascending order, so one
  // row layout fits them all.
  std::set<std::string, CanonicalLess> names;
  for (const Element* element : chosen) {
    for (const auto& [name, text] : element->properties) names.insert(name);
  }
  return {names.begin(), names.end()};
}

template <class Element>
void appendPropertyCells(std::vector<std::string>& cells, const Element& element,
                         const std::vector<std::string>& columns) {
  for (const std::string& column : columns) {
    const auto entry = element.properties.find(column);
    // An element without the property still gets a cell, an empty one. Skipping it would shift
    // later values under the wrong columns.
    cells.push_back(entry == element.properties.end() ? std::string() : entry->second);
  }
}

}  // namespace

void GraphData::mergeVerticesJson(std::string_view json) {
  // A bare scalar parses here but has no element maps, so it inserts nothing. Unreadable text
  // returns before anything is touched.
  std::optional<Json> answer = readJsonText(json, JsonFragments::allowed);
  if (!answer) return;
  for (const Json* element : elementMaps(*answer)) {
    if (std::optional<GraphNode> vertex = readVertex(*element)) insertVertex(std::move(*vertex));
  }
  refreshIncompleteVertexIds({});
}

void GraphData::mergeEdgesJson(std::string_view json) {
  std::optional<Json> answer = readJsonText(json, JsonFragments::allowed);
  if (!answer) return;
  // This merge adds no node, so the node index is the set of nodes before it.
  for (const Json* element : elementMaps(*answer)) {
    std::optional<GraphEdge> edge = readEdge(*element);
    // Both ends must already be nodes of this graph. An edge that fails the test is dropped and
    // not kept for later, so vertices have to be merged before the edges that join them.
    if (edge && nodeIndex_.contains(edge->from) && nodeIndex_.contains(edge->to)) insertEdge(std::move(*edge));
  }
}

void GraphData::merge(const GraphData& other) {
  // Nodes go first, so every node of the other graph has been handed over before the first edge is
  // inserted.
  for (const GraphNode& node : other.nodes_) insertVertex(node);
  for (const GraphEdge& edge : other.edges_) insertEdge(edge);
  refreshIncompleteVertexIds({});
}

std::vector<std::int64_t> GraphData::bareEdgeIds() const {
  std::vector<std::int64_t> ids;
  for (const GraphEdge& edge : edges_) {
    // Ids come in the order of edges_. An edge that simply has no properties is listed as well,
    // since emptiness is the only test.
    if (edge.properties.empty()) ids.push_back(edge.id);
  }
  return ids;
}

std::vector<std::int64_t> GraphData::verticesMatching(std::string_view search) const {
  const std::string_view trimmed = trimmedOfSpacesAndTabs(search);
  // An empty needle is found in every text, so without this return a blank search would match
  // every node.
  if (trimmed.empty()) return {};
  // Folding the search text once here spares repeating it for each node and property.
  const CaselessNeedle needle(trimmed);
  std::vector<std::int64_t> ids;
  for (const GraphNode& node : nodes_) {
    bool found = needle.foundIn(node.caption()) || needle.foundIn(node.label);
    // Property values are searched, not their names. The !found condition ends the loop at the
    // first hit and skips it when the caption or label already matched, so a node adds its id
    // once.
    for (auto entry = node.properties.begin(); !found && entry != node.properties.end(); ++entry) {
      found = needle.foundIn(entry->second);
    }
    if (found) ids.push_back(node.id);
  }
  return ids;
}

ResultTable GraphData::vertexTable(std::optional<std::string_view> label) const {
  // Pointers into nodes_ avoid copying nodes. They stay valid because nothing here changes that
  // vector.
  std::vector<const GraphNode*> chosen;
  for (const GraphNode& node : nodes_) {
    if (labelChosen(node.label, label)) chosen.push_back(&node);
  }
  const std::vector<std::string> properties = propertyColumns(chosen);
  std::vector<std::string> columns = {"id", "label"};
  columns.insert(columns.end(), properties.begin(), properties.end());
  std::vector<ResultTable::Row> rows;
  rows.reserve(chosen.size());
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    // The row's own number is its position among the chosen nodes, from 0. The node id appears
    // only as text in the first cell.
    ResultTable::Row row{static_cast<std::int64_t>(i), {decimal(chosen[i]->id), chosen[i]->label}};
    appendPropertyCells(row.cells, *chosen[i], properties);
    rows.push_back(std::move(row));
  }
  return ResultTable(std::move(columns), std::move(rows));
}

ResultTable GraphData::edgeTable(std::optional<std::string_view> label) const {
  std::vector<const GraphEdge*> chosen;
  for (const GraphEdge& edge : edges_) {
    if (labelChosen(edge.label, label)) chosen.push_back(&edge);
  }
  // nodeIndex_ maps a node id to its position in nodes_. An end that is not a node of the graph
  // shows its id instead: an edge from 7 to 9 with node 9 absent gets the caption of 7 and the
  // text "9".
  auto endText = [this](std::int64_t id) {
    const auto entry = nodeIndex_.find(id);
    return entry == nodeIndex_.end() ? decimal(id) : nodes_[entry->second].caption();
  };
  const std::vector<std::string> properties = propertyColumns(chosen);
  std::vector<std::string> columns = {"id", "label", "from", "to"};
  columns.insert(columns.end(), properties.begin(), properties.end());
  std::vector<ResultTable::Row> rows;
  rows.reserve(chosen.size());
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    const GraphEdge& edge = *chosen[i];
    // These four cells must keep the order of the fixed columns above, and the property cells
    // follow in the order of `properties`.
    ResultTable::Row row{static_cast<std::int64_t>(i), {decimal(edge.id), edge.label, endText(edge.from), endText(edge.to)}};
    appendPropertyCells(row.cells, edge, properties);
    rows.push_back(std::move(row));
  }
  return ResultTable(std::move(columns), std::move(rows));
}

std::vector<LabelCount> GraphData::labelCounts() const { return countLabels(nodes_); }

std::vector<LabelCount> GraphData::edgeLabelCounts() const { return countLabels(edges_); }

ColorSlots GraphData::colorIndices(std::int64_t paletteSize) const { return colorIndices({}, paletteSize); }

ColorSlots GraphData::colorIndices(const ColorSlots& extending, std::int64_t paletteSize) const {
  std::vector<std::string> labels;
  labels.reserve(nodes_.size());
  for (const GraphNode& node : nodes_) labels.push_back(node.label);
  return colorIndicesFor(labels, extending, paletteSize);
}

// Labels in `extending` keep their slots, and new ones take the smallest free slots in ascending
// label order, so the order of `labels` does not matter. With palette size 3, b already at 1 and
// labels d, a, c, b, the result adds a at 0, c at 2 and d at 3, the overflow slot.
ColorSlots GraphData::colorIndicesFor(std::span<const std::string> labels, const ColorSlots& extending,
                                      std::int64_t paletteSize) {
  // A negative size counts as 0. Every new label then gets slot 0, which is the overflow slot of
  // an empty palette.
  const std::int64_t slots = std::max<std::int64_t>(0, paletteSize);
  ColorSlots result = extending;
  std::set<std::int64_t> used;
  for (const auto& [label, slot] : extending) {
    // Slots outside the palette, such as an earlier overflow slot, stay in the result but block
    // nothing.
    if (slot >= 0 && slot < slots) used.insert(slot);
  }
  const std::set<std::string, CanonicalLess> fresh(labels.begin(), labels.end());
  // Slots only ever become used, so the search for the smallest free one
  // resumes where the last one ended.
  std::int64_t candidate = 0;
  for (const std::string& label : fresh) {
    if (result.contains(label)) continue;
    while (candidate < slots && used.contains(candidate)) ++candidate;
    if (candidate < slots) {
      used.insert(candidate);
      result.emplace(label, candidate);
    } else {
      result.emplace(label, slots);  // the overflow slot
    }
  }
  return result;
}

void GraphData::removeVertices(const std::unordered_set<std::int64_t>& ids) {
  if (ids.empty()) return;
  std::erase_if(nodes_, [&ids](const GraphNode& node) { return ids.contains(node.id); });
  // An edge goes when either end goes, so no remaining edge refers to a removed id.
  std::erase_if(edges_, [&ids](const GraphEdge& edge) { return ids.contains(edge.from) || ids.contains(edge.to); });
  std::erase_if(incompleteVertexIds_, [&ids](std::int64_t id) { return ids.contains(id); });
  // Erasing shifts the positions of the remaining elements, and nodeIndex_ stores positions, so
  // the rebuild has to follow the erasures.
  rebuildIndexes();
}

}  // namespace ostrel::kit
