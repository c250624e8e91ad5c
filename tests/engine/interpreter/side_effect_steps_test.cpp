// tree and subgraph, end to end on the modern graph in both layouts: the
// nested map of the paths, and the named set of edges with their end
// vertices.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/gremlin_runner.h"
#include "tests/support/modern_graph.h"

namespace ostrel::test {
namespace {

struct Case {
  std::string script;
  std::string json;
};

class SideEffectSteps : public ModernGraphTest {
 protected:
  std::string run(const std::string& script) { return GremlinRunner::runOn(graph(), script); }
  std::string marko() const { return "g.V(" + std::to_string(ids().marko) + ")"; }
  void expectAll(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(run(c.script), c.json) << c.script;
  }
  // The text form of a vertex, as an unkeyed tree or a group keys it.
  static std::string key(VertexId id) { return "v" + std::to_string(id); }
};

TEST_P(SideEffectSteps, TreeNestsThePaths) {
  std::string m = marko();
  expectAll({
      // Three paths sharing their first vertex: one top-level key.
      {m + ".out().tree().count(local)", "[1]"},
      {m + ".out().out().tree().by('name')", R"([{"marko":{"josh":{"lop":{},"ripple":{}}}}])"},
      {"g.V().out().out().tree().by(label)", R"([{"person":{"person":{"software":{}}}}])"},
      // Without a by the keys are the text forms of the path objects.
      {m + ".out('knows').has('name', 'vadas').tree()",
       "[{\"" + key(ids().marko) + "\":{\"" + key(ids().vadas) + "\":{}}}]"},
      // A path holding an object that lacks the property is left out.
      {m + ".out('created').tree().by('age')", "[{}]"},
      {m + ".out('knows').tree().by('age')", R"([{"29":{"27":{},"32":{}}}])"},
      // The by steps are skipped: the next step runs once, on the map.
      {m + ".out().tree().by('name').count()", "[1]"},
      {m + ".out().tree().by('name').by('age').count()", "[1]"},
      // An injected value is the root of its path; a tree nothing reached
      // is still answered.
      {"g.inject(1).tree()", R"([{"1":{}}])"},
      {"g.V().hasLabel('nothing').tree()", "[{}]"},
  });
}

TEST_P(SideEffectSteps, NamedTreeIsASideEffect) {
  std::string m = marko();
  expectAll({
      {m + ".out('knows').tree('t').by('name').cap('t')", R"([{"marko":{"vadas":{},"josh":{}}}])"},
      // Every traverser goes on, once all are in the tree.
      {m + ".out('knows').tree('t').by('name').values('name').order()", R"(["josh","vadas"])"},
      {m + ".out('knows').tree('t').by('name').select('t').dedup()", R"([{"marko":{"vadas":{},"josh":{}}}])"},
      // No traverser reaches it: nothing is handed on, and cap answers the
      // empty tree.
      {"g.V().hasLabel('nothing').tree('t')", "[]"},
      {"g.V().hasLabel('nothing').tree('t').cap('t')", "[{}]"},
  });
}

TEST_P(SideEffectSteps, GroupAndCollect) {
  expectAll({
      // Vertices without the key property are left out.
      {"g.V().order().by('name').group().by('age').by(count())", R"([{"32":1,"29":1,"35":1,"27":1}])"},
      // A value traversal of two steps runs over each key's members at once
      // (as one run's start traversers: the last runs first).
      {"g.V().order().by('name').group().by(label).by(__.values('name').fold())",
       R"([{"person":["josh","marko","peter","vadas"],"software":["lop","ripple"]}])"},
      // A property value: members without it contribute nothing.
      {"g.V().order().by('name').group().by(label).by('age').count(local)", "[2]"},
      {"g.V().hasLabel('person').order().by('name').group().by(label).by('age')",
       R"([{"person":[32,29,35,27]}])"},
      // store hands each traverser on at once, aggregate once all are in.
      {"g.V().hasLabel('person').store('x').select('x').count(local).order()", "[1,2,3,4]"},
      {"g.V().hasLabel('person').aggregate('x').select('x').count(local)", "[4,4,4,4]"},
      {"g.V().aggregate().count()", "[0]"},
      {"g.V().hasLabel('person').sack('sum').sack().count()", "[4]"},
  });
  EXPECT_EQ(run("g.V().hasLabel('software').order().by('name').group().by(label).by('age')"), R"([{"software":[]}])");
}

TEST_P(SideEffectSteps, SubgraphRecordsEdgesAndTheirEnds) {
  const ModernGraph& id = ids();
  std::string m = marko();
  expectAll({
      // Every traverser goes on, once all are recorded: each one selects
      // the whole subgraph.
      {m + ".outE('knows').union(__.identity(), __.identity()).subgraph('g').count()", "[4]"},
      {"g.E().subgraph('g').select('g').dedup().count()", "[1]"},
      // Vertices and non-edges pass through without recording anything.
      {"g.V().subgraph('g').count()", "[6]"},
      {"g.V().subgraph('g').cap('g')", "[[]]"},
      {"g.E().subgraph().count()", "[6]"},
  });
  auto vertex = [](VertexId v) { return "{\"id\":" + std::to_string(v) + ",\"label\":\"person\",\"properties\":{}}"; };
  auto edge = [](EdgeId e, VertexId in, VertexId out) {
    return "{\"id\":" + std::to_string(e) + ",\"label\":\"knows\",\"inV\":" + std::to_string(in) +
           ",\"outV\":" + std::to_string(out) + "}";
  };
  std::string expected = "[{\"vertices\":[" + vertex(id.marko) + "," + vertex(id.vadas) + "," + vertex(id.josh) +
                         "],\"edges\":[" + edge(id.markoKnowsVadas, id.vadas, id.marko) + "," +
                         edge(id.markoKnowsJosh, id.josh, id.marko) + "]}]";
  // Each edge once, each end vertex once, however often they pass.
  EXPECT_EQ(run(m + ".outE('knows').union(__.identity(), __.identity()).subgraph('g').cap('g')"), expected);
  EXPECT_EQ(run(m + ".outE('knows').subgraph('g').cap('g')"), expected);
}

INSTANTIATE_TEST_SUITE_P(BothLayouts, SideEffectSteps, kBothLayouts, layoutName);

}  // namespace
}  // namespace ostrel::test
