/*
 * Exercises what can be done with a graph once it has been read: merging later answers, searching,
 * building tables, counting labels, assigning colour slots and removing vertices. Graphs are built
 * from short JSON texts and compared by ids, tables or whole values. The merge and removal tests
 * also follow the list of incomplete vertices, which has to stay in step with nodes and edges.
 * Order is part of most expectations, since nodes, edges and table rows keep the order of first
 * sighting.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/graph/edge_geometry.h"
#include "kit/graph/graph_data.h"

namespace ostrel::kit {
namespace {

using Ids = std::vector<std::int64_t>;

// Text without elements gives an empty graph here, so a mistake in a test's JSON shows up in the
// later expectations.
GraphData read(std::string_view json) { return GraphData::fromJson(json).value_or(GraphData()); }

// Keeps the order of the graph, so comparing with a list checks order as well as membership.
Ids nodeIds(const GraphData& graph) {
  Ids ids;
  for (const GraphNode& node : graph.nodes()) ids.push_back(node.id);
  return ids;
}

Ids edgeIds(const GraphData& graph) {
  Ids ids;
  for (const GraphEdge& edge : graph.edges()) ids.push_back(edge.id);
  return ids;
}

// Node 1 without properties, node 2 with, and edges 1 -> 2 and 2 -> 4 (4
// is no node).
constexpr std::string_view kStart =
    R"([{"id":1,"label":"vertex"},{"id":2,"label":"person","properties":{"name":"Bo"}},)"
    R"({"id":10,"label":"knows","outV":1,"inV":2},{"id":11,"label":"knows","outV":2,"inV":4}])";

TEST(GraphDataOperationsTest, MergeVerticesCompletesTheGraph) {
  GraphData graph = read(kStart);
  // Vertex 1 is listed because it has no properties, 4 because an edge ends there and no node
  // exists for it.
  EXPECT_EQ(graph.incompleteVertexIds(), (Ids{1, 4}));

  GraphData emptyMerge = graph;
  emptyMerge.mergeVerticesJson("[]");
  // Even an empty answer settles vertex 1: it is a node, and asking again would bring nothing new.
  // Vertex 4 stays listed because there is still no node for it.
  EXPECT_EQ(emptyMerge.incompleteVertexIds(), Ids{4});
  EXPECT_EQ(nodeIds(emptyMerge), (Ids{1, 2}));

  GraphData appended = graph;
  appended.mergeVerticesJson(R"([{"t.id":4,"t.label":"person","name":"Ada"}])");
  EXPECT_EQ(nodeIds(appended), (Ids{1, 2, 4}));
  EXPECT_TRUE(appended.incompleteVertexIds().empty());

  GraphData folded = graph;
  folded.mergeVerticesJson(R"([{"t.id":1,"t.label":"person","name":"Ada"}])");
  EXPECT_EQ(nodeIds(folded), (Ids{1, 2}));
  // The node keeps its place and id while the later label replaces \"vertex\" and the new property
  // is added.
  EXPECT_EQ(folded.nodes()[0], (GraphNode{1, "person", {{"name", "Ada"}}}));
  EXPECT_EQ(folded.incompleteVertexIds(), Ids{4});

  // Any map with a readable id is a vertex here, edges included.
  GraphData asVertex = graph;
  // The caller has asked for vertices, so outV and inV do not turn this map into an edge as they
  // would in fromJson.
  asVertex.mergeVerticesJson(R"([{"id":5,"outV":1,"inV":2}])");
  EXPECT_EQ(nodeIds(asVertex), (Ids{1, 2, 5}));
  EXPECT_EQ(edgeIds(asVertex), (Ids{10, 11}));
}

TEST(GraphDataOperationsTest, MergeOfTextThatIsNotJsonChangesNothing) {
  GraphData graph = read(kStart);
  // A copy taken beforehand lets the comparison cover nodes, edges and the incomplete list in one
  // go.
  const GraphData before = graph;
  graph.mergeVerticesJson("not json");
  graph.mergeEdgesJson("{broken");
  EXPECT_EQ(graph, before);
}

TEST(GraphDataOperationsTest, MergeEdgesTakesOnlyEdgesBetweenNodes) {
  GraphData none;
  // Without nodes both ends are unknown, so the edge is dropped instead of adding new incomplete
  // vertices.
  none.mergeEdgesJson(R"([{"id":1,"outV":1,"inV":2}])");
  EXPECT_TRUE(none.edges().empty());

  GraphData graph = read(kStart);
  graph.mergeEdgesJson(R"([)"
                       R"({"id":10,"label":"x","outV":1,"inV":2,"properties":{"since":2001}},)"
                       R"({"id":11,"outV":2,"inV":4,"properties":{"w":1}},)"
                       R"({"id":12,"label":"likes","outV":2,"inV":1,"properties":{"w":2}},)"
                       R"({"id":13,"label":"likes","outV":2,"inV":9}])");
  // Edge 12 joins two known nodes and is appended; 13 ends at 9, which is no node, and is left
  // out.
  EXPECT_EQ(edgeIds(graph), (Ids{10, 11, 12}));
  // Folding into an existing edge fills its empty properties but keeps its label, so \"x\" is
  // lost.
  EXPECT_EQ(graph.edges()[0], (GraphEdge{10, "knows", 1, 2, {{"since", "2001"}}}));
  EXPECT_TRUE(graph.edges()[1].properties.empty());  // its end 4 is no node
  EXPECT_EQ(graph.incompleteVertexIds(), (Ids{1, 4}));  // unchanged

  graph.mergeEdgesJson(R"([{"id":10,"outV":1,"inV":2,"properties":{"since":1999}}])");
  // Properties that are already there are not replaced: 2001 stays and 1999 is dropped.
  EXPECT_EQ(graph.edges()[0].properties, (PropertyMap{{"since", "2001"}}));
}

TEST(GraphDataOperationsTest, MergeOfGraphs) {
  GraphData graph = read(R"([{"id":1,"label":"a","properties":{"k":"v"}}])");
  // Unlike mergeEdgesJson, merging whole graphs takes an edge whose end 8 is no node, and lists
  // that end as incomplete.
  graph.merge(read(R"([{"id":3,"label":"b"},{"id":20,"outV":3,"inV":8}])"));
  EXPECT_EQ(nodeIds(graph), (Ids{1, 3}));
  EXPECT_EQ(edgeIds(graph), Ids{20});
  EXPECT_EQ(graph.incompleteVertexIds(), Ids{8});  // 3 has no properties but is not listed
}

TEST(GraphDataOperationsTest, BareEdgeIds) {
  // Bare means without properties; whether both ends are nodes does not matter, so edge 11 is
  // listed too.
  EXPECT_EQ(read(kStart).bareEdgeIds(), (Ids{10, 11}));
  EXPECT_TRUE(read(R"([{"id":1,"outV":1,"inV":2,"properties":{"w":1}}])").bareEdgeIds().empty());
}

TEST(GraphDataOperationsTest, Search) {
  const GraphData graph = read(
      R"([{"id":1,"label":"person","properties":{"name":"Ada"}},)"
      R"({"id":42,"label":"tool"},)"
      R"({"id":3,"label":"person","properties":{"secretKey":"zzz","city":"\u00c9vora"}}])");
  struct Case {
    std::string_view search;
    Ids ids;
  };
  // The text is trimmed first, and an empty search matches nothing rather than everything.
  // Matching looks for the text inside labels, property values and captions without regard to
  // case.
  const Case kCases[] = {
      {"   ", {}},
      {"\t \xE2\x80\x83", {}},  // tab, blank and an em space
      {"", {}},
      {"ADA", {1}},
      {"  ada\t", {1}},
      {"person", {1, 3}},
      {"secret", {}},  // property names are not searched
      {"42", {42}},    // the caption of a vertex without properties
      {"tool", {42}},
      {"\xC3\xA9vora", {3}},  // case-insensitive beyond ASCII
      {"\nada", {}},          // line breaks are not trimmed
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(graph.verticesMatching(c.search), c.ids) << c.search;
  }
}

TEST(GraphDataOperationsTest, VertexTable) {
  const GraphData graph = read(
      R"([{"id":1,"label":"person","properties":{"name":"Ada","age":36}},)"
      R"({"id":2,"label":"tool","properties":{"name":"lathe"}},)"
      R"({"id":3,"label":"person","properties":{"city":"Rome"}}])");
  // Property columns are the union of the names found, sorted after id and label; a vertex without
  // that property gets an empty cell.
  EXPECT_EQ(graph.vertexTable(),
            ResultTable({"id", "label", "age", "city", "name"}, {{0, {"1", "person", "36", "", "Ada"}},
                                                                 {1, {"2", "tool", "", "", "lathe"}},
                                                                 {2, {"3", "person", "", "Rome", ""}}}));
  // Rows are numbered again after filtering, so vertex 3 becomes row 1.
  EXPECT_EQ(graph.vertexTable("person"),
            ResultTable({"id", "label", "age", "city", "name"},
                        {{0, {"1", "person", "36", "", "Ada"}}, {1, {"3", "person", "", "Rome", ""}}}));
  EXPECT_EQ(graph.vertexTable("place"), ResultTable({"id", "label"}, {}));
}

TEST(GraphDataOperationsTest, EdgeTable) {
  const GraphData graph = read(
      R"([{"id":1,"label":"person","properties":{"name":"Ada"}},)"
      R"({"id":10,"label":"made","outV":1,"inV":5,"properties":{"year":1843}},)"
      R"({"id":11,"label":"knows","outV":5,"inV":1}])");
  // Ends are shown by the caption of their node; 5 is no node, so its id stands in.
  EXPECT_EQ(graph.edgeTable(), ResultTable({"id", "label", "from", "to", "year"},
                                           {{0, {"10", "made", "Ada", "5", "1843"}}, {1, {"11", "knows", "5", "Ada", ""}}}));
  // Columns come from the filtered edges only: without edge 10 there is no year column.
  EXPECT_EQ(graph.edgeTable("knows"), ResultTable({"id", "label", "from", "to"}, {{0, {"11", "knows", "5", "Ada"}}}));
  EXPECT_EQ(graph.edgeTable("none"), ResultTable({"id", "label", "from", "to"}, {}));
}

TEST(GraphDataOperationsTest, LabelCounts) {
  const GraphData graph = read(
      R"([{"id":1,"label":"b"},{"id":2,"label":"a"},{"id":3,"label":"c"},{"id":4,"label":"b"},)"
      R"({"id":5,"label":"c"},{"id":6,"label":"a"},{"id":7,"label":"c"},)"
      R"({"id":10,"label":"x","outV":1,"inV":2},{"id":11,"label":"y","outV":1,"inV":2},{"id":12,"label":"y","outV":1,"inV":2}])");
  // Sorted by count, largest first, then by label: a and b both have 2, so a comes first although
  // b was seen first.
  EXPECT_EQ(graph.labelCounts(), (std::vector<LabelCount>{{"c", 3}, {"a", 2}, {"b", 2}}));
  EXPECT_EQ(graph.edgeLabelCounts(), (std::vector<LabelCount>{{"y", 2}, {"x", 1}}));
  EXPECT_TRUE(GraphData().labelCounts().empty());
}

TEST(GraphDataOperationsTest, ColourSlots) {
  const std::vector<std::string> labels = {"road", "area", "person", "zone", "city", "area"};
  // Labels are sorted and duplicates dropped, and given slots are kept, even for tool, which is
  // not in the list. The rest take the free slots below 4: area 1, city 2, road 3. Nothing is left
  // for zone, which gets the overflow slot 4.
  const ColorSlots worked = GraphData::colorIndicesFor(labels, {{"person", 0}, {"tool", 5}}, 4);
  EXPECT_EQ(worked, (ColorSlots{{"area", 1}, {"city", 2}, {"person", 0}, {"road", 3}, {"zone", 4}, {"tool", 5}}));

  // With no slots at all, the overflow slot is 0 and the labels share it; negative sizes count as
  // 0.
  EXPECT_EQ(GraphData::colorIndicesFor(labels, {}, 0),
            (ColorSlots{{"area", 0}, {"city", 0}, {"person", 0}, {"road", 0}, {"zone", 0}}));
  EXPECT_EQ(GraphData::colorIndicesFor(labels, {}, -3), GraphData::colorIndicesFor(labels, {}, 0));

  std::vector<std::string> ten;
  // Filled from j down to a, so the slots can only come out in order if the labels are sorted
  // first.
  for (char c = 'j'; c >= 'a'; --c) ten.push_back(std::string(1, c));
  const ColorSlots eight = GraphData::colorIndicesFor(ten, {}, 8);
  for (char c = 'a'; c <= 'h'; ++c) EXPECT_EQ(eight.at(std::string(1, c)), c - 'a');
  EXPECT_EQ(eight.at("i"), 8);
  EXPECT_EQ(eight.at("j"), 8);

  const GraphData graph = read(R"([{"id":1,"label":"b"},{"id":2,"label":"a"},{"id":3,"label":"b"}])");
  EXPECT_EQ(graph.colorIndices(8), (ColorSlots{{"a", 0}, {"b", 1}}));
  // The given slot for b is taken before new labels are placed, which moves a from 0 to 1.
  EXPECT_EQ(graph.colorIndices({{"b", 0}}, 8), (ColorSlots{{"a", 1}, {"b", 0}}));
}

TEST(GraphDataOperationsTest, RemoveVertices) {
  GraphData graph = read(kStart);
  const GraphData before = graph;
  graph.removeVertices({});
  EXPECT_EQ(graph, before);

  graph.removeVertices({1});
  // Removing a vertex takes its edges along: 10 goes with vertex 1, while 11 does not touch it and
  // stays.
  EXPECT_EQ(nodeIds(graph), Ids{2});
  EXPECT_EQ(edgeIds(graph), Ids{11});
  EXPECT_EQ(graph.incompleteVertexIds(), Ids{4});

  graph.removeVertices({4});  // only an edge end
  // Edge 11 is removed through its end 4, and since no edge names 4 any more, it leaves the
  // incomplete list.
  EXPECT_TRUE(graph.edges().empty());
  EXPECT_TRUE(graph.incompleteVertexIds().empty());

  // The index follows the removal: a later merge folds into the right node.
  graph.mergeVerticesJson(R"([{"id":2,"label":"person","properties":{"age":3}}])");
  // Node 2 has moved from position 1 to 0, so a stale position would miss it. The new age joins
  // the name it already had.
  EXPECT_EQ(graph.nodes(), (std::vector<GraphNode>{{2, "person", {{"age", "3"}, {"name", "Bo"}}}}));
}

TEST(GraphDataOperationsTest, EdgeLabelVisibility) {
  EXPECT_EQ(edgeLabelVisibilityFromRawValue("shown"), EdgeLabelVisibility::shown);
  EXPECT_EQ(edgeLabelVisibilityFromRawValue("Shown"), std::nullopt);
  EXPECT_EQ(title(EdgeLabelVisibility::automatic), "Automatic");
  const GraphData same = read(R"([{"id":1,"label":"x","outV":1,"inV":2},{"id":2,"label":"x","outV":2,"inV":1}])");
  const GraphData different = read(R"([{"id":1,"label":"x","outV":1,"inV":2},{"id":2,"label":"y","outV":2,"inV":1}])");
  // Automatic shows labels only if they tell edges apart: one shared label, or no edges, gives
  // false. The other two settings ignore the graph.
  EXPECT_FALSE(labelsAll(EdgeLabelVisibility::automatic, same));
  EXPECT_TRUE(labelsAll(EdgeLabelVisibility::automatic, different));
  EXPECT_FALSE(labelsAll(EdgeLabelVisibility::automatic, GraphData()));
  EXPECT_TRUE(labelsAll(EdgeLabelVisibility::shown, GraphData()));
  EXPECT_FALSE(labelsAll(EdgeLabelVisibility::hidden, different));
}

}  // namespace
}  // namespace ostrel::kit
