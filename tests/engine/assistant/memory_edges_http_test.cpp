// The edges of a memory with many relations, through tools/call over the
// assistant server's HTTP transport: memory_edges pages and memory_context
// set beside the brain's own adjacency, read back edge by edge, with edges
// the listing leaves out (to a vertex that is no memory, under the body
// chain's label) and parallel edges among them; and memory_relate on one
// pair of that memory.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/documents/document_json.h"
#include "engine/host/include/ostreldb.h"
#include "tests/engine/assistant/tool_call_fixture.h"

namespace ostrel {
namespace {

// One listed edge: relation, direction, the memory at the other end, its
// weight (null when it has none).
struct ListedEdge {
  std::string relation, direction, name;
  Json weight;
  bool operator==(const ListedEdge&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ListedEdge& edge) {
  return out << edge.relation << " " << edge.direction << " " << edge.name << " " << edge.weight.dump();
}

class MemoryEdgesHttpTest : public test::ToolCallTest {
 protected:
  void write(std::string_view script) { ASSERT_TRUE(ostreldb_execute(engine_, "brain", std::string(script).c_str())); }

  // The hub's edges as the brain holds them, in its adjacency's order
  // (outgoing, then incoming), without those the listing leaves out: to a
  // vertex that is no memory, or labelled as a body chain.
  std::vector<ListedEdge> storedEdges() {
    std::set<std::int64_t> roots;
    for (const Json& id : readBack("g.V().hasLabel('Root').id()")) roots.insert(id.get<std::int64_t>());
    std::vector<ListedEdge> edges;
    for (std::string_view way : {"out", "in"}) {
      const bool out = way == "out";
      for (const Json& edge : readBack(fmt::format("g.V({}).{}E().elementMap()", hub_, way))) {
        const std::int64_t other = edge[out ? "IN" : "OUT"]["id"].get<std::int64_t>();
        if (!roots.contains(other) || edge["t.label"] == "CONTINUES") continue;
        const Json name = readBack(fmt::format("g.V({}).values('name')", other));
        edges.push_back({edge["t.label"], std::string(way), name[0], edge.contains("weight") ? edge["weight"] : Json()});
      }
    }
    return edges;
  }

  static ListedEdge listed(const Json& edge) {
    const Json& properties = edge["edge_properties"];
    return {edge["relation"], edge["direction"], edge["name"],
            properties.contains("weight") ? properties["weight"] : Json()};
  }

  std::int64_t hub_ = 0;
};

TEST_F(MemoryEdgesHttpTest, PagesOfManyEdgesAreTheBrainsEdgesInItsOrder) {
  constexpr int kSpokes = 320;
  Json entities = Json::array({{{"name", "hub"}, {"type", "Hub"}, {"body", "the hub"}}});
  Json relations = Json::array();
  for (int i = 0; i < kSpokes; ++i) {
    entities.push_back({{"name", fmt::format("spoke {}", i)}, {"type", "Spoke"}});
    relations.push_back({{"source", "hub"},
                         {"target", fmt::format("spoke {}", i)},
                         {"relation", i % 3 == 0 ? "links" : "holds"},
                         {"properties", {{"weight", i}}}});
  }
  relations.push_back({{"source", "spoke 0"}, {"target", "hub"}, {"relation", "likes"}});
  ASSERT_FALSE(call("memory_save_batch", {{"entities", entities}, {"relations", relations}}).second);
  hub_ = readBack("g.V().has('name', 'hub').id()")[0].get<std::int64_t>();
  // Edges written from outside: to a vertex that is no memory, under the
  // body chain's label between two memories, and two parallel incoming
  // edges with weights of their own.
  write(fmt::format("g.V({}).addE('about').to(addV('Concept').property('cname', 'c'))", hub_));
  write(fmt::format("g.V({}).addE('CONTINUES').to(V().has('name', 'spoke 1'))", hub_));
  write(fmt::format("g.V().has('name', 'spoke 2').addE('near').to(V({})).property('weight', 1)", hub_));
  write(fmt::format("g.V().has('name', 'spoke 2').addE('near').to(V({})).property('weight', 7)", hub_));

  const std::vector<ListedEdge> stored = storedEdges();
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(kSpokes + 3));
  // Pages of several sizes walk exactly those edges, in that order.
  for (int limit : {100, 7, 1000}) {
    std::vector<ListedEdge> paged;
    Json offset = 0;
    for (int page = 0; page < 100 && !offset.is_null(); ++page) {
      auto [answer, isError] = call("memory_edges", {{"name", "hub"}, {"limit", limit}, {"offset", offset}});
      ASSERT_FALSE(isError) << jsonText(answer);
      EXPECT_EQ(answer["total"], stored.size());
      EXPECT_EQ(answer["offset"], offset);
      for (const Json& edge : answer["edges"]) paged.push_back(listed(edge));
      offset = answer["next_offset"];
    }
    EXPECT_EQ(paged, stored) << "limit " << limit;
  }
  // A page from one direction or of one relation is that part of them.
  struct Filter {
    Json arguments;
    std::string_view relation, direction;
  };
  const Filter kFilters[] = {{{{"name", "hub"}, {"direction", "in"}}, "", "in"},
                             {{{"name", "hub"}, {"relation", "links"}}, "links", ""},
                             {{{"name", "hub"}, {"relation", "near"}, {"direction", "in"}}, "near", "in"},
                             {{{"name", "hub"}, {"relation", "CONTINUES"}}, "CONTINUES", ""}};
  for (const Filter& f : kFilters) {
    std::vector<ListedEdge> expected;
    for (const ListedEdge& edge : stored) {
      if ((f.relation.empty() || edge.relation == f.relation) && (f.direction.empty() || edge.direction == f.direction)) {
        expected.push_back(edge);
      }
    }
    Json arguments = f.arguments;
    arguments["limit"] = 1000;
    auto [answer, isError] = call("memory_edges", arguments);
    ASSERT_FALSE(isError) << jsonText(answer);
    std::vector<ListedEdge> got;
    for (const Json& edge : answer["edges"]) got.push_back(listed(edge));
    EXPECT_EQ(got, expected) << jsonText(f.arguments);
    EXPECT_EQ(answer["total"], expected.size()) << jsonText(f.arguments);
  }

  // memory_context shows the first 200 of them and the first 50
  // neighbours, and counts them all.
  auto [context, contextError] = call("memory_context", {{"name", "hub"}});
  ASSERT_FALSE(contextError) << jsonText(context);
  std::vector<ListedEdge> shown;
  for (const Json& edge : context["edges"]) shown.push_back(listed(edge));
  EXPECT_EQ(shown, std::vector<ListedEdge>(stored.begin(), stored.begin() + 200));
  EXPECT_EQ(context["edges_total"], stored.size());
  std::vector<std::string> neighbours;  // the memories at the ends, first seen first
  for (const ListedEdge& edge : storedEdges()) {
    if (std::find(neighbours.begin(), neighbours.end(), edge.name) == neighbours.end()) neighbours.push_back(edge.name);
  }
  EXPECT_EQ(context["neighbors_total"], neighbours.size());
  ASSERT_EQ(context["neighbors"].size(), 50u);
  for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(context["neighbors"][i]["name"], neighbours[i]) << i;

  // One pair of the hub related again: the edge is replaced, the count
  // stays; a new pair adds one.
  EXPECT_EQ(call("memory_relate", {{"source", "hub"}, {"target", "spoke 3"}, {"relation", "links"},
                                   {"properties", {{"weight", 3}}}})
                .first["message"],
            "Relationship updated: it already existed, and its properties were replaced by those given.");
  EXPECT_EQ(readBack(fmt::format("g.V({}).outE('links').count()", hub_)), (kSpokes + 2) / 3);
  EXPECT_EQ(call("memory_relate", {{"source", "spoke 3"}, {"target", "hub"}, {"relation", "links"}}).first["message"],
            "Relationship created.");
  EXPECT_EQ(call("memory_edges", {{"name", "hub"}, {"limit", 1}}).first["total"], stored.size() + 1);
}

}  // namespace
}  // namespace ostrel
