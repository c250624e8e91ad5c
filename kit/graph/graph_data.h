#pragma once
// The drawable form of query answers: the vertices and edges found in engine
// answers, and the ids of the vertices the graph refers to without knowing
// them fully. A plain value: copying it copies its content. Whoever holds one
// uses it from one thread at a time; the fixed key tables are constants.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kit/graph/graph_json.h"
#include "kit/graph/graph_strings.h"
#include "kit/graph/result_table.h"

namespace ostrel::kit {

// Property name to its display text (ResultTable::cellText), in ascending
// name order; canonically equivalent names are one name.
using PropertyMap = std::map<std::string, std::string, CanonicalLess>;

// True when both maps hold the same names with canonically equivalent texts.
bool propertiesEqual(const PropertyMap& a, const PropertyMap& b);

struct GraphNode {
  std::int64_t id = 0;
  std::string label;
  PropertyMap properties;

  // Caption keys in order of preference, and those of them whose texts are
  // percent-encoded.
  static const std::vector<std::string_view>& captionKeys();
  static const std::vector<std::string_view>& encodedCaptionKeys();

  // The first caption key with a non-empty text (percent-decoded for the
  // encoded keys when that succeeds); else the text of the first property in
  // ascending name order; else the label, a space and the id.
  std::string caption() const;

  friend bool operator==(const GraphNode& a, const GraphNode& b);
};

struct GraphEdge {
  std::int64_t id = 0;
  std::string label;
  std::int64_t from = 0;  // the out-vertex, where the edge starts
  std::int64_t to = 0;    // the in-vertex, where the edge ends
  PropertyMap properties;

  friend bool operator==(const GraphEdge& a, const GraphEdge& b);
};

struct LabelCount {
  std::string label;
  std::int64_t count = 0;
  friend bool operator==(const LabelCount&, const LabelCount&) = default;
};

// Label to colour slot. For a palette of n colours the slots 0 .. n-1 name
// its colours and n is the overflow slot.
using ColorSlots = std::map<std::string, std::int64_t, CanonicalLess>;

// Invariants: no two nodes share an id, no two edges share an id (vertex and
// edge ids are separate spaces); an edge's ends need not be nodes;
// incompleteVertexIds() is strictly ascending.
class GraphData {
 public:
  // The reserved element keys: never taken as properties.
  static const std::vector<std::string_view>& reservedKeys();

  // The empty graph.
  GraphData() = default;

  // The graph of one answer: each element map is read as an edge, else as a
  // vertex, else as a container whose map values are read so (one level
  // only). Nothing when the text is not JSON or holds neither a vertex nor
  // an edge. Afterwards incompleteVertexIds() holds every edge end that is
  // not a node and every node without properties.
  static std::optional<GraphData> fromJson(std::string_view json);
  // The graph of one answer read through its nesting, for the console's
  // graph view: every list and map of the answer is looked into at any
  // depth, so the elements of a path (a list of vertices and edges), of a
  // fold() and of project(), select() or group() maps are drawn. A map that
  // reads as an edge, else as a vertex, is that element and is not looked
  // into (its properties are no elements). The first sighting of an id
  // keeps its place and later ones fold into it as in fromJson. Nothing
  // when the text is not JSON or holds neither a vertex nor an edge at any
  // depth; incompleteVertexIds() as after fromJson.
  static std::optional<GraphData> fromNestedJson(std::string_view json);
  // The same of an answer already read (with top-level fragments allowed).
  static std::optional<GraphData> fromNestedAnswer(const Json& answer);

  const std::vector<GraphNode>& nodes() const { return nodes_; }
  const std::vector<GraphEdge>& edges() const { return edges_; }
  const std::vector<std::int64_t>& incompleteVertexIds() const { return incompleteVertexIds_; }

  // --- Reading rules ---------------------------------------------------------

  // The properties of one element map: the entries of its "properties" map
  // (when that is a map), then its own entries under non-reserved keys, which
  // win.
  static PropertyMap readProperties(const Json& element);
  // An element map with readable ends ("outV" else "OUT", "inV" else "IN")
  // and id ("id" else "t.id"); the first key of each pair decides alone.
  static std::optional<GraphEdge> readEdge(const Json& element);
  // An element map with a readable id ("id" else "t.id").
  static std::optional<GraphNode> readVertex(const Json& element);

  // Appends the vertex, or folds it into the stored one of its id (which
  // keeps its place, takes the newcomer's label and the union of both
  // property maps, the newcomer's texts winning).
  void insertVertex(GraphNode vertex);
  // Appends the edge; a stored edge of its id takes the newcomer's
  // properties only when it has none of its own.
  void insertEdge(GraphEdge edge);
  // incompleteVertexIds() becomes the edge ends that are not nodes plus the
  // property-less nodes whose ids are in `bare`, ascending.
  void refreshIncompleteVertexIds(const std::unordered_set<std::int64_t>& bare);

  // --- Operations ------------------------------------------------------------

  // Inserts every element map of the answer that reads as a vertex, then
  // recomputes incompleteVertexIds() with no bare vertex. Text that is not
  // JSON changes nothing.
  void mergeVerticesJson(std::string_view json);
  // Inserts every element map that reads as an edge between two nodes
  // already present. incompleteVertexIds() is not changed.
  void mergeEdgesJson(std::string_view json);
  // Inserts the other graph's nodes, then its edges, then recomputes
  // incompleteVertexIds() with no bare vertex.
  void merge(const GraphData& other);

  // The ids of the edges without properties, in edge order.
  std::vector<std::int64_t> bareEdgeIds() const;
  // The ids of the nodes whose caption, label or a property text contains
  // the search text (trimmed of spaces and tabs) ignoring case, in node
  // order; an empty text matches nothing.
  std::vector<std::int64_t> verticesMatching(std::string_view search) const;
  // The nodes (of one label, or all) as a table: "id", "label", then every
  // property name ascending.
  ResultTable vertexTable(std::optional<std::string_view> label = std::nullopt) const;
  // The edges as a table: "id", "label", "from", "to" (an end's caption
  // when it is a node, else its id), then every property name ascending.
  ResultTable edgeTable(std::optional<std::string_view> label = std::nullopt) const;
  // Elements per label, most first, equal counts by label ascending.
  std::vector<LabelCount> labelCounts() const;
  std::vector<LabelCount> edgeLabelCounts() const;

  // Colour slots for the vertex labels (see colorIndicesFor).
  ColorSlots colorIndices(std::int64_t paletteSize) const;
  ColorSlots colorIndices(const ColorSlots& extending, std::int64_t paletteSize) const;
  // A copy of `extending` in which every label of `labels` that has no slot
  // yet, in ascending order, takes the smallest free slot below paletteSize,
  // or the overflow slot paletteSize when none is free. A negative palette
  // size counts as 0.
  static ColorSlots colorIndicesFor(std::span<const std::string> labels, const ColorSlots& extending,
                                    std::int64_t paletteSize);

  // Removes the nodes with these ids, every edge that starts or ends at one
  // of them, and the ids from incompleteVertexIds().
  void removeVertices(const std::unordered_set<std::int64_t>& ids);

  friend bool operator==(const GraphData& a, const GraphData& b);

 private:
  void rebuildIndexes();
  // Inserts the element `value` reads as, or the elements inside it at any
  // depth when it reads as none (fromNestedJson).
  void insertNested(const Json& value);
  // The graph as read, or nothing when it holds no element; its
  // incompleteVertexIds() computed with every property-less node bare.
  static std::optional<GraphData> finishedReading(GraphData graph);

  std::vector<GraphNode> nodes_;
  std::vector<GraphEdge> edges_;
  std::vector<std::int64_t> incompleteVertexIds_;
  // id -> position in nodes_ / edges_; derived, not part of equality.
  std::unordered_map<std::int64_t, std::size_t> nodeIndex_;
  std::unordered_map<std::int64_t, std::size_t> edgeIndex_;
};

}  // namespace ostrel::kit
