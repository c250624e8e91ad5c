// mergeV and mergeE: get or create, end to end on a fresh store.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "tests/support/gremlin_runner.h"

namespace ostrel::test {
namespace {

std::uint64_t countOf(GremlinRunner& gremlin, bool edges) {
  GraphStore& store = gremlin.store();
  auto txn = store.beginReadTxn();
  EXPECT_TRUE(txn);
  auto count = edges ? store.edgeCount(*txn) : store.vertexCount(*txn);
  EXPECT_TRUE(count);
  store.abortTxn(*txn);
  return count ? *count : 0;
}

std::string vertexJson(VertexId id, std::string_view label) {
  return R"({"id":)" + std::to_string(id) + R"(,"label":")" + std::string(label) + R"(","properties":{}})";
}

TEST(MergeSteps, MergeVCreatesThenMatches) {
  GremlinRunner gremlin;
  const std::string first = gremlin.run("g.inject(1).mergeV(['label': 'person', 'name': 'x'])");
  EXPECT_EQ(countOf(gremlin, false), 1u);
  // Two traversers in one run: the vertex created for the first is found
  // by the second, and again by a later run.
  const std::string both = gremlin.run("g.inject(1, 2).mergeV(['label': 'person', 'name': 'x'])");
  EXPECT_EQ(countOf(gremlin, false), 1u);
  EXPECT_EQ(both, "[" + first.substr(1, first.size() - 2) + "," + first.substr(1, first.size() - 2) + "]");
  EXPECT_NE(first.find(R"("label":"person")"), std::string::npos) << first;
}

TEST(MergeSteps, MergeVMatchesOnlyTheMapsLabelAndEveryProperty) {
  GremlinRunner gremlin;
  VertexId dog = gremlin.addVertex("dog", {{"name", PropertyValue::string("x")}, {"age", PropertyValue::integer(4)}});
  // Without a label any label matches, and the answer carries the stored one.
  EXPECT_EQ(gremlin.run("g.inject(1).mergeV(['name': 'x'])"), "[" + vertexJson(dog, "dog") + "]");
  EXPECT_EQ(gremlin.run("g.inject(1).mergeV(['label': 'dog', 'name': 'x', 'age': 4])"),
            "[" + vertexJson(dog, "dog") + "]");
  EXPECT_EQ(countOf(gremlin, false), 1u);
  // A label of the map that the candidate lacks: a new vertex.
  const std::string person = gremlin.run("g.inject(1).mergeV(['label': 'person', 'name': 'x'])");
  EXPECT_NE(person.find(R"("label":"person")"), std::string::npos) << person;
  EXPECT_EQ(gremlin.run("g.inject(1).mergeV(['label': 'person', 'name': 'x'])"), person);
  // A property with another value: a new vertex, with the map's values.
  const std::string fresh = gremlin.run("g.inject(1).mergeV(['name': 'x', 'age': 3])");
  EXPECT_NE(fresh.find(R"("label":"vertex")"), std::string::npos) << fresh;
  EXPECT_EQ(countOf(gremlin, false), 3u);
  EXPECT_EQ(gremlin.run("g.inject(1).mergeV(['name': 'x', 'age': 3]).count()"), "[1]");
  EXPECT_EQ(countOf(gremlin, false), 3u);
}

// Without a map written in the step there is nothing to match: refused,
// not answered with a bare vertex that is not the one asked for.
TEST(MergeSteps, MergeVWithoutAMapIsRefused) {
  GremlinRunner gremlin;
  for (std::string_view script : {"g.inject(1, 2).mergeV()", "g.inject(1).mergeV('x')",
                                  "g.inject(['name': 'x']).mergeV()", "g.inject(1).mergeV(__.constant(['name': 'x']))"}) {
    EXPECT_EQ(gremlin.run(script), R"(["ERROR:UnsupportedGremlinArgument"])") << script;
  }
  EXPECT_EQ(countOf(gremlin, false), 0u);
  EXPECT_NE(gremlin.run("g.inject(1).mergeV(['label': 'only'])").find(R"("label":"only")"), std::string::npos);
  EXPECT_EQ(gremlin.run("g.inject(1).mergeV(['label': 'only']).count()"), "[1]");
  EXPECT_EQ(countOf(gremlin, false), 2u);
}

TEST(MergeSteps, MergeVRefusesUnstorableValuesBeforeAnyWrite) {
  GremlinRunner gremlin;
  for (std::string_view script : {"g.inject(1).mergeV(['label': 'a', 'xs': [1, 2]])",
                                  "g.inject(1).mergeV(['label': 'a', 'name': 'n', 'm': ['k': 1]])",
                                  "g.inject(1).mergeV(['n': null])"}) {
    EXPECT_EQ(gremlin.run(script), R"(["ERROR:InvalidType"])") << script;
  }
  EXPECT_EQ(countOf(gremlin, false), 0u);
}

TEST(MergeSteps, MergeECreatesThenMatches) {
  GremlinRunner gremlin;
  VertexId a = gremlin.addVertex("p");
  VertexId b = gremlin.addVertex("p");
  const std::string map = "['from': " + std::to_string(a) + ", 'to': " + std::to_string(b) + ", 'label': 'knows'";
  const std::string first = gremlin.run("g.inject(1).mergeE(" + map + ", 'weight': 1])");
  EXPECT_NE(first.find(R"("label":"knows")"), std::string::npos) << first;
  EXPECT_EQ(gremlin.run("g.inject(1, 2).mergeE(" + map + ", 'weight': 1])"),
            "[" + first.substr(1, first.size() - 2) + "," + first.substr(1, first.size() - 2) + "]");
  EXPECT_EQ(countOf(gremlin, true), 1u);
  // Another weight: a second edge.
  EXPECT_EQ(gremlin.run("g.inject(1).mergeE(" + map + ", 'weight': 2]).count()"), "[1]");
  EXPECT_EQ(countOf(gremlin, true), 2u);
  // A double endpoint that is an exact integer is an id.
  EXPECT_EQ(gremlin.run("g.inject(1).mergeE(['from': " + std::to_string(a) + ".0, 'to': " + std::to_string(b) +
                        ", 'label': 'knows', 'weight': 2]).count()"),
            "[1]");
  EXPECT_EQ(countOf(gremlin, true), 2u);
}

// A map mergeE() cannot make an edge from is refused by name, not dropped
// as if the edge had been found or made.
TEST(MergeSteps, MergeERefusesIncompleteMaps) {
  GremlinRunner gremlin;
  VertexId a = gremlin.addVertex("p");
  const std::string id = std::to_string(a);
  const std::pair<std::string, std::string_view> kRefused[] = {
      {"g.inject(1).mergeE()", "UnsupportedGremlinArgument"},
      {"g.inject(1).mergeE(__.constant(['label': 'knows']))", "UnsupportedGremlinArgument"},
      {"g.inject(1).mergeE(['from': " + id + ", 'label': 'knows'])", "UnsupportedGremlinArgument"},
      {"g.inject(1).mergeE(['to': " + id + ", 'label': 'knows'])", "UnsupportedGremlinArgument"},
      {"g.inject(1).mergeE(['from': " + id + ", 'to': " + id + "])", "UnsupportedGremlinArgument"},
      {"g.inject(1).mergeE(['from': " + id + ", 'to': " + id + ", 'label': 3])", "InvalidType"},
      {"g.inject(1).mergeE(['from': 'a', 'to': " + id + ", 'label': 'knows'])", "InvalidType"},
      {"g.inject(1).mergeE(['from': " + id + ", 'to': [1], 'label': 'knows'])", "InvalidType"},
      {"g.inject(1).mergeE(['from': 1.5, 'to': " + id + ", 'label': 'knows'])", "ImpreciseGraphId"},
      {"g.inject(1).mergeE(['from': " + id + ", 'to': " + id + ", 'label': 'k', 'xs': [1]])", "InvalidType"},
  };
  for (const auto& [script, error] : kRefused) {
    EXPECT_EQ(gremlin.run(script), "[\"ERROR:" + std::string(error) + "\"]") << script;
  }
  EXPECT_EQ(countOf(gremlin, true), 0u);
}

}  // namespace
}  // namespace ostrel::test
