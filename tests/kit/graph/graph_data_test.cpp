/*
 * Checks how JSON answers become a graph: which maps count as vertices or edges, how ids, labels
 * and property texts are read, and what happens when an element appears twice. fromJson looks only
 * a little way into containers, while fromNestedJson searches at any depth; both give no value
 * when they find no element. The later tests cover captions, ids out of range and names that
 * differ only in their Unicode form.
 */
#include "kit/graph/graph_data.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace ostrel::kit {
namespace {

using Ids = std::vector<std::int64_t>;

// Records a failure with the JSON text if nothing was read, then goes on with an empty graph so
// that the calling test can finish.
GraphData read(std::string_view json) {
  std::optional<GraphData> graph = GraphData::fromJson(json);
  EXPECT_TRUE(graph.has_value()) << json;
  return graph.value_or(GraphData());
}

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

TEST(GraphDataTest, AnswersWithoutElementsGiveNothing) {
  // The cases mix invalid JSON, scalars, maps without an id and a vertex inside a second list,
  // which fromJson does not enter. The result is no value rather than an empty graph, so callers
  // can tell that there is nothing to draw.
  for (std::string_view json : {"[]", "{}", "5", R"("text")", "null", "word", "[[{\"id\":1}]]", "[1,2,3]",
                                R"([{"name":"x"}])", R"(["ERROR:UnknownStep"])"}) {
    EXPECT_FALSE(GraphData::fromJson(json).has_value()) << json;
  }
}

TEST(GraphDataTest, ReadsVertexValues) {
  const GraphData graph = read(R"([{"id":1,"label":"person","properties":{"name":"Ada"}}])");
  ASSERT_EQ(graph.nodes().size(), 1u);
  EXPECT_EQ(graph.nodes()[0], (GraphNode{1, "person", {{"name", "Ada"}}}));
  EXPECT_TRUE(graph.edges().empty());
  EXPECT_TRUE(graph.incompleteVertexIds().empty());
  EXPECT_EQ(graph.nodes()[0].caption(), "Ada");
}

TEST(GraphDataTest, VertexWithoutPropertiesIsIncomplete) {
  const GraphData graph = read(R"([{"id":1,"label":"person"}])");
  EXPECT_EQ(graph.incompleteVertexIds(), Ids{1});
  // Without properties to choose from, the caption falls back to the label and the id.
  EXPECT_EQ(graph.nodes()[0].caption(), "person 1");
}

TEST(GraphDataTest, EdgesAloneSuffice) {
  const GraphData graph = read(R"([{"id":7,"label":"knows","inV":2,"outV":1}])");
  EXPECT_TRUE(graph.nodes().empty());
  ASSERT_EQ(graph.edges().size(), 1u);
  // outV is the source and inV the target, whatever their order in the JSON. Neither end has a
  // node, so both are listed as incomplete, source first.
  EXPECT_EQ(graph.edges()[0], (GraphEdge{7, "knows", 1, 2, {}}));
  EXPECT_EQ(graph.incompleteVertexIds(), (Ids{1, 2}));
}

TEST(GraphDataTest, ReadsElementMaps) {
  const GraphData vertex = read(R"([{"t.id":3,"t.label":"tool","name":"lathe","size":4}])");
  // In this flat form the t.id and t.label entries describe the element, and the entries beside
  // them become its properties.
  EXPECT_EQ(vertex.nodes()[0], (GraphNode{3, "tool", {{"name", "lathe"}, {"size", "4"}}}));

  const GraphData edge = read(
      R"([{"t.id":9,"t.label":"made","OUT":{"id":1,"label":"person"},"IN":{"id":3,"label":"tool"},"weight":0.4}])");
  ASSERT_EQ(edge.edges().size(), 1u);
  // OUT and IN hold maps here, from which only the ids are taken; the vertices inside them do not
  // become nodes.
  EXPECT_EQ(edge.edges()[0], (GraphEdge{9, "made", 1, 3, {{"weight", "0.4"}}}));
}

TEST(GraphDataTest, ReadsIds) {
  struct Case {
    std::string_view json;
    std::optional<std::int64_t> id;
  };
  // Numbers are cut towards zero, so -12.7 gives -12, but a string must be an optional sign and
  // digits and nothing else. A map is read through its id entry, not through t.id. Range checks
  // have to come before the conversion, since casting a double beyond the range to an integer is
  // undefined in C++.
  const Case kCases[] = {
      {"12", 12},
      {R"("12")", 12},
      {R"("+12")", 12},
      {R"("-0")", 0},
      {R"("-9223372036854775808")", INT64_MIN},
      {R"("9223372036854775807")", INT64_MAX},
      {R"("9223372036854775808")", std::nullopt},
      {"12.7", 12},
      {"-12.7", -12},
      {"true", 1},
      {"false", 0},
      {R"("12.7")", std::nullopt},
      {R"(" 12")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("+")", std::nullopt},
      {R"("+-1")", std::nullopt},
      {R"("1e3")", std::nullopt},
      {R"({"id":5})", 5},
      {R"({"t.id":5})", std::nullopt},
      {"null", std::nullopt},
      {"[5]", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},   // an unsigned beyond the range
      {"18446744073709551615", std::nullopt},
      {"1e19", std::nullopt},                  // a double beyond the range
      {"-1e19", std::nullopt},
      {"9.3e18", std::nullopt},
      {"-9223372036854775808.0", INT64_MIN},
      {"1e300", std::nullopt},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(readJsonId(Json::parse(c.json)), c.id) << c.json;
  }
}

TEST(GraphDataTest, PresentFirstKeyDecides) {
  // "outV" present but unreadable: not an edge, so a vertex.
  const GraphData graph = read(R"([{"id":5,"outV":null,"OUT":1,"inV":2}])");
  EXPECT_EQ(nodeIds(graph), Ids{5});
  EXPECT_TRUE(graph.edges().empty());
}

TEST(GraphDataTest, DefaultLabels) {
  // Only a string is taken as a label; a number, a list or a missing entry gives the default for
  // the kind of element.
  EXPECT_EQ(read(R"([{"id":5,"label":7}])").nodes()[0].label, "vertex");
  EXPECT_EQ(read(R"([{"id":5,"outV":1,"inV":2,"label":["x"]}])").edges()[0].label, "edge");
  EXPECT_EQ(read(R"([{"id":5,"outV":1,"inV":2}])").edges()[0].label, "edge");
}

TEST(GraphDataTest, LooksOneLevelIntoContainers) {
  // The map has no id of its own, so its values are tried as elements; the number is skipped.
  const GraphData graph = read(R"([{"a":{"id":1,"label":"x"},"b":{"id":2,"label":"y"},"n":3}])");
  EXPECT_EQ(nodeIds(graph), (Ids{1, 2}));
  // Vertex 9 lies one map deeper than fromJson looks, so only the edge is found. The nested reader
  // finds both in the same text.
  const GraphData edges = read(R"({"e":{"id":4,"outV":1,"inV":2},"deeper":{"inner":{"id":9}}})");
  EXPECT_EQ(edgeIds(edges), Ids{4});
  EXPECT_TRUE(edges.nodes().empty());
}

TEST(GraphDataTest, ReadThroughNestingFindsElementsAtAnyDepth) {
  struct Case {
    std::string_view what;
    std::string_view json;
    Ids nodes;
    Ids edges;
  };
  // Ids are expected in the order of first sighting. Vertex 1 starts both paths and is folded into
  // one node. The search stops at an element, so a map with an id inside its properties does not
  // become a vertex.
  const Case kCases[] = {
      {"paths: lists of their elements",
       R"([[{"id":1,"label":"a","properties":{}},{"id":7,"label":"k","inV":2,"outV":1},{"id":2,"label":"b","properties":{}}],
           [{"id":1,"label":"a","properties":{}},{"id":8,"label":"k","inV":3,"outV":1},{"id":3,"label":"b","properties":{}}]])",
       {1, 2, 3}, {7, 8}},
      {"a fold", R"([[{"id":4,"label":"x"},{"id":5,"label":"x"}]])", {4, 5}, {}},
      {"project and select maps", R"([{"who":{"id":1,"label":"a"},"via":[{"id":9,"outV":1,"inV":2}]}])", {1}, {9}},
      {"a group's lists under its keys", R"({"a":[{"id":1}],"b":[{"id":2},{"id":3}]})", {1, 2, 3}, {}},
      {"deeper than one level", R"({"e":{"id":4,"outV":1,"inV":2},"deeper":{"inner":{"id":9}}})", {9}, {4}},
      {"an element's properties are not looked into", R"([{"id":1,"properties":{"p":{"id":5}}}])", {1}, {}},
      {"scalars beside elements", R"([3,"t",null,[true,{"id":6}]])", {6}, {}},
  };
  for (const Case& c : kCases) {
    const std::optional<GraphData> graph = GraphData::fromNestedJson(c.json);
    // Stops the test here if there is no graph, because the next lines dereference it.
    ASSERT_TRUE(graph.has_value()) << c.what;
    EXPECT_EQ(nodeIds(*graph), c.nodes) << c.what;
    EXPECT_EQ(edgeIds(*graph), c.edges) << c.what;
  }
  for (std::string_view json : {"[]", "{}", "5", "null", "word", "[[1,[2]]]", R"([{"name":"x"}])", R"([[{"n":{}}]])"})
    EXPECT_FALSE(GraphData::fromNestedJson(json).has_value()) << json;
  // A path's bare vertices are completed as fromJson's would be.
  EXPECT_EQ(GraphData::fromNestedJson(R"([[{"id":1,"properties":{}},{"id":7,"inV":2,"outV":1}]])")->incompleteVertexIds(),
            (Ids{1, 2}));
}

TEST(GraphDataTest, TopLevelEntriesWinOverNestedProperties) {
  const GraphData graph = read(R"([{"id":1,"properties":{"name":"a","id":"q"},"name":"b"}])");
  // The name beside the properties replaces the nested one. An id inside the properties is an
  // ordinary property and stays, while the element's own id is not copied there.
  EXPECT_EQ(graph.nodes()[0].properties, (PropertyMap{{"id", "q"}, {"name", "b"}}));
}

TEST(GraphDataTest, SecondSightingOfAVertexFolds) {
  const GraphData graph = read(
      R"([{"id":1,"label":"a","properties":{"x":1,"y":2}},{"id":2,"label":"c"},{"id":1,"label":"b","properties":{"y":3}}])");
  EXPECT_EQ(nodeIds(graph), (Ids{1, 2}));
  // For vertices the later sighting wins entry by entry: the label becomes b and y becomes 3,
  // while x, which it does not mention, is kept.
  EXPECT_EQ(graph.nodes()[0], (GraphNode{1, "b", {{"x", "1"}, {"y", "3"}}}));
  EXPECT_EQ(graph.incompleteVertexIds(), Ids{2});
}

TEST(GraphDataTest, SecondSightingOfAnEdgeFolds) {
  const GraphData kept = read(
      R"([{"id":7,"label":"a","outV":1,"inV":2,"properties":{"w":1}},{"id":7,"label":"b","outV":3,"inV":4,"properties":{"w":2}}])");
  // Edges fold the other way round: the first label, ends and properties stay.
  EXPECT_EQ(kept.edges(), (std::vector<GraphEdge>{{7, "a", 1, 2, {{"w", "1"}}}}));
  const GraphData filled = read(
      R"([{"id":7,"label":"a","outV":1,"inV":2},{"id":7,"label":"b","outV":3,"inV":4,"properties":{"w":2}}])");
  // Only empty properties are filled from a later sighting. The ends 3 and 4 of the second
  // sighting are discarded, so they must not show up as incomplete either.
  EXPECT_EQ(filled.edges(), (std::vector<GraphEdge>{{7, "a", 1, 2, {{"w", "2"}}}}));
  EXPECT_EQ(filled.incompleteVertexIds(), (Ids{1, 2}));
}

TEST(GraphDataTest, PropertyTextsUseCellText) {
  const GraphData graph = read(
      R"([{"t.id":1,"t.label":"p","name":["Ada"],"tags":["a","b"],"ok":true,"score":2.0,"none":null,"m":{"b":1,"a":2}}])");
  // A list with one entry is shown as that entry, while longer lists and maps stay JSON text with
  // sorted keys. A whole number loses its fraction, so 2.0 becomes 2.
  EXPECT_EQ(graph.nodes()[0].properties,
            (PropertyMap{{"name", "Ada"}, {"tags", R"(["a","b"])"}, {"ok", "true"}, {"score", "2"}, {"none", "null"},
                         {"m", R"({"a":2,"b":1})"}}));
}

TEST(GraphDataTest, Captions) {
  struct Case {
    PropertyMap properties;
    std::string_view caption;
  };
  // The dname, cname and ntitle texts are percent-decoded, and a plus sign stays a plus. If
  // decoding fails or gives invalid UTF-8, the raw text is used. The name property is not decoded.
  // Without a preferred property the first one in sorted order is taken, even if empty, so alpha
  // wins over zeta.
  const Case kCases[] = {
      {{{"title", "T"}, {"name", ""}}, "T"},
      {{{"dname", "My%20File"}}, "My File"},
      {{{"dname", "100%"}}, "100%"},
      {{{"dname", "a+b%2B"}}, "a+b+"},
      {{{"cname", "%FF"}}, "%FF"},  // not UTF-8 once decoded
      {{{"name", "My%20File"}}, "My%20File"},
      {{{"zeta", "z"}, {"alpha", ""}}, ""},
      {{{"handle", "h"}, {"slug", "s"}}, "h"},
      {{{"ntitle", "caf%C3%A9"}}, "caf\xC3\xA9"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ((GraphNode{42, "person", c.properties}.caption()), c.caption);
  }
  // With no properties at all, a negative id keeps its sign in the fallback.
  EXPECT_EQ((GraphNode{-3, "person", {}}.caption()), "person -3");
}

TEST(GraphDataTest, IdsOutsideTheRangeAreRejected) {
  // Both ids are rejected, which leaves no element and therefore no graph.
  EXPECT_FALSE(GraphData::fromJson(R"([{"id":1e19,"label":"x"},{"id":"99999999999999999999"}])").has_value());
  const GraphData graph = read(R"([{"id":3,"outV":-1e300,"inV":2},{"id":4,"outV":1,"inV":2}])");
  EXPECT_EQ(nodeIds(graph), Ids{3});  // not an edge, so a vertex
  EXPECT_EQ(edgeIds(graph), Ids{4});
}

TEST(GraphDataTest, DefaultLabelOfALaterSightingWins) {
  const GraphData graph = read(R"([{"id":1,"label":"person","properties":{"a":1}},{"id":1,"label":null}])");
  // The null label is read as the default, which then counts as the later label and replaces
  // person; the property is kept.
  EXPECT_EQ(graph.nodes()[0], (GraphNode{1, "vertex", {{"a", "1"}}}));
}

TEST(GraphDataTest, CanonicallyEquivalentPropertyNamesAreOne) {
  // The escapes are decoded by the JSON parser, giving one precomposed name and one with a
  // combining accent. Which value survives is left open here.
  const GraphData graph = read(R"([{"t.id":1,"caf\u00e9":"a","cafe\u0301":"b"}])");
  EXPECT_EQ(graph.nodes()[0].properties.size(), 1u);
}

TEST(GraphDataTest, EqualityIsByValue) {
  const GraphData a = read(R"([{"id":1,"label":"caf\u00e9","properties":{"k":"v"}}])");
  const GraphData b = read(R"([{"id":1,"label":"cafe\u0301","properties":{"k":"v"}}])");
  // Labels compare by canonical equivalence, so both spellings of the accent are equal, while
  // plain cafe is a different label.
  EXPECT_EQ(a, b);
  EXPECT_NE(a, read(R"([{"id":1,"label":"cafe","properties":{"k":"v"}}])"));
  EXPECT_EQ(GraphData(), GraphData());
}

}  // namespace
}  // namespace ostrel::kit
