/*
 * Checks how a schema for one label is derived from a JSON sample of graph elements. Sampling
 * counts the objects in the array, tallies property types by key and, for edges, turns the two end
 * ids into pairs of labels. The ids that need a label are gathered by endIds, and the map from id
 * to label is then an input of sampled. A declared schema has no sample behind it, so its counts
 * and coverage are zero.
 */
#include "kit/graph/label_schema.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace ostrel::kit {
namespace {

using Property = LabelSchema::Property;
using Connection = LabelSchema::Connection;

// A failed EXPECT_TRUE does not end the test, so an empty schema stands in for the missing one
// instead of reading an empty optional.
LabelSchema sample(std::string_view json, LabelSchema::Kind kind = LabelSchema::Kind::vertex,
                   const std::unordered_map<std::int64_t, std::string>& endLabels = {}) {
  std::optional<LabelSchema> schema = LabelSchema::sampled("x", kind, json, endLabels);
  EXPECT_TRUE(schema.has_value()) << json;
  return schema.value_or(LabelSchema{});
}

TEST(LabelSchemaTest, TextThatIsNotJson) {
  EXPECT_FALSE(LabelSchema::sampled("x", LabelSchema::Kind::vertex, "nope", {}).has_value());
  EXPECT_TRUE(LabelSchema::endIds("nope").empty());
}

TEST(LabelSchemaTest, EmptySample) {
  const LabelSchema schema = sample("[]");
  EXPECT_EQ(schema.sampleCount(), 0);
  EXPECT_TRUE(schema.properties.empty());
  EXPECT_TRUE(schema.connections.empty());
  // With no samples there is nothing to divide by, and the coverage is 0 even for a property that
  // has a count.
  EXPECT_EQ(schema.coverage(Property{"a", 1, {{"int", 1}}}), 0);
}

TEST(LabelSchemaTest, PropertiesFromElementMaps) {
  const LabelSchema schema = sample(
      R"([{"t.id":1,"t.label":"person","name":"a","age":3},{"t.id":2,"t.label":"person","name":"b","age":null},7,"s",[1]])");
  EXPECT_EQ(schema.label, "x");
  // The array has five entries, but the number, the string and the list are not elements, which
  // leaves two samples.
  EXPECT_EQ(schema.source, LabelSchema::Source::sampled(2));
  EXPECT_EQ(schema.sampleCount(), 2);
  ASSERT_EQ(schema.properties.size(), 2u);
  // A null value does not count as present: age is 3 in one element and null in the other, so its
  // count is 1 and its coverage 1 / 2 = 0.5. The t.id and t.label members do not become
  // properties.
  EXPECT_EQ(schema.properties[0], (Property{"age", 1, {{"int", 1}}}));
  EXPECT_EQ(schema.properties[1], (Property{"name", 2, {{"string", 2}}}));
  EXPECT_DOUBLE_EQ(schema.coverage(schema.properties[0]), 0.5);
  EXPECT_DOUBLE_EQ(schema.coverage(schema.properties[1]), 1.0);
  EXPECT_EQ(schema.properties[1].id(), "name");
}

TEST(LabelSchemaTest, TypeNames) {
  const LabelSchema schema = sample(
      R"([{"n":1,"b":true,"l":[1],"m":{"a":1},"s":"x","big":18446744073709551615},{"n":1.5,"b":false},{"n":2e3}])");
  auto typesOf = [&](std::string_view key) {
    for (const Property& property : schema.properties) {
      if (property.key == key) return property.types;
    }
    return std::map<std::string, std::int64_t>{};
  };
  // The type follows how the number is written: 2e3 is integral in value, yet it counts as a
  // double together with 1.5.
  EXPECT_EQ(typesOf("n"), (std::map<std::string, std::int64_t>{{"double", 2}, {"int", 1}}));
  EXPECT_EQ(typesOf("b"), (std::map<std::string, std::int64_t>{{"bool", 2}}));
  EXPECT_EQ(typesOf("l"), (std::map<std::string, std::int64_t>{{"list", 1}}));
  EXPECT_EQ(typesOf("m"), (std::map<std::string, std::int64_t>{{"map", 1}}));
  // This is 2^64 - 1, too large for a signed 64-bit integer, and still an int.
  EXPECT_EQ(typesOf("big"), (std::map<std::string, std::int64_t>{{"int", 1}}));
}

TEST(LabelSchemaTest, TypeSummary) {
  EXPECT_EQ((Property{"k", 2, {{"int", 1}, {"double", 1}}}.typeSummary()), "double, int");
  // The most frequent type comes first and equal counts go by name: int and string have 3 each,
  // double has 1.
  EXPECT_EQ((Property{"k", 7, {{"int", 3}, {"string", 3}, {"double", 1}}}.typeSummary()), "int, string, double");
  EXPECT_EQ((Property{"k", 0, {}}.typeSummary()), "");
}

TEST(LabelSchemaTest, VertexSamplesHaveNoConnections) {
  const LabelSchema schema =
      sample(R"([{"t.id":1,"outV":1,"inV":2,"name":"a"}])", LabelSchema::Kind::vertex, {{1, "p"}, {2, "q"}});
  // Both ends could be resolved through the map, so it is the vertex kind that keeps the
  // connection out.
  EXPECT_TRUE(schema.connections.empty());
  ASSERT_EQ(schema.properties.size(), 1u);
  EXPECT_EQ(schema.properties[0].key, "name");
}

TEST(LabelSchemaTest, EdgeConnections) {
  const std::unordered_map<std::int64_t, std::string> labels = {
      {1, "person"}, {2, "tool"}, {3, "place"}, {4, "city"}, {12, "person"}};
  const LabelSchema schema = sample(
      R"([)"
      R"({"OUT":{"id":1,"label":"person"},"IN":{"id":2,"label":"tool"}},)"
      R"({"outV":"12","inV":2},)"
      R"({"outV":1,"inV":2},)"
      R"({"outV":1,"inV":3},{"outV":"+1","inV":3},)"
      R"({"outV":4,"inV":3},{"outV":4,"inV":3},)"
      R"({"outV":"12a","inV":3},{"outV":99,"inV":3},)"
      R"({"outV":null,"OUT":1,"inV":3}])",
      LabelSchema::Kind::edge, labels);
  // Three samples join person to tool and two join city to place, yet each pair is listed once.
  // The order is neither that of first appearance, where person to place would be second, nor
  // alphabetical, where city would lead. Id 99 has no label in the map and gives no connection.
  EXPECT_EQ(schema.connections,
            (std::vector<Connection>{{"person", "tool"}, {"city", "place"}, {"person", "place"}}));
  // Samples whose ends cannot be resolved are still counted.
  EXPECT_EQ(schema.sampleCount(), 10);
  EXPECT_TRUE(schema.properties.empty());
}

TEST(LabelSchemaTest, EndIds) {
  // Ids come from plain numbers, numeric text and nested objects; the result is sorted and free of
  // duplicates.
  EXPECT_EQ(LabelSchema::endIds(R"([{"outV":3,"inV":1},{"OUT":{"id":1},"IN":"2"},{"outV":3,"inV":"x"},5])"),
            (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_TRUE(LabelSchema::endIds("[]").empty());
}

TEST(LabelSchemaTest, DeclaredSchemas) {
  LabelSchema declared;
  declared.source = LabelSchema::Source::declared();
  declared.properties = {Property{"a", 5, {{"int", 5}}}};
  EXPECT_EQ(declared.sampleCount(), 0);
  // The count of 5 does not matter here, as a declared source has a sample count of 0.
  EXPECT_EQ(declared.coverage(declared.properties[0]), 0);
  EXPECT_NE(LabelSchema::Source::declared(), LabelSchema::Source::sampled(0));
  EXPECT_EQ(LabelSchema::Source::sampled(3), LabelSchema::Source::sampled(3));
}

TEST(LabelSchemaTest, KindsAndConnectionHashing) {
  EXPECT_EQ(labelSchemaKindFromRawValue("edge"), LabelSchema::Kind::edge);
  EXPECT_EQ(labelSchemaKindFromRawValue("Edge"), std::nullopt);
  EXPECT_EQ(rawValue(LabelSchema::Kind::vertex), "vertex");
  // The set merges the two spellings only if the hash agrees with canonical equality; hashing the
  // raw bytes would usually keep them apart.
  std::unordered_set<Connection> connections = {{"caf\xC3\xA9", "a"}, {"cafe\xCC\x81", "a"}, {"b", "a"}};
  EXPECT_EQ(connections.size(), 2u);  // canonically equivalent labels are one
}

}  // namespace
}  // namespace ostrel::kit
