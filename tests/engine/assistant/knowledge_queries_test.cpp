/*
 * Checks the helpers that turn stored graph answers into records, pick the best matching piece and
 * write Gremlin texts. Every input is a literal, so no engine is opened, and the query texts are
 * compared whole.
 */
#include "engine/assistant/knowledge_queries.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(KnowledgeQueriesTest, DocumentRecords) {
  // Only the id is needed to make a record. A status of the wrong type reads as "", and the absent
  // section count and schema fall back to 0 and 1.
  auto record = parseDocumentRecord(Json{{"t.id", 7}, {"hash", "h"}, {"status", 3}, {"size", 10}});
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->id, 7);
  EXPECT_EQ(record->hash, "h");
  EXPECT_EQ(record->status, "");
  EXPECT_EQ(record->nsections, 0);
  EXPECT_EQ(record->size, 10);
  EXPECT_EQ(record->schema, 1);
  EXPECT_FALSE(parseDocumentRecord(Json{{"t.id", "7"}}).has_value());
  EXPECT_FALSE(parseDocumentRecord(Json::array()).has_value());
}

TEST(KnowledgeQueriesTest, BestPieceMatch) {
  struct Case {
    std::string_view stored;
    std::string_view piece;
    std::uint32_t count;
  };
  const std::vector<std::string_view> words = {"cat", "dog"};
  // Each piece between bars is scored by the words it holds, ignoring case: "A Cat" has one, "Cat
  // and Dog" two. On a tie the earlier piece wins, and %27 comes back as an apostrophe.
  const Case kCases[] = {
      {"|A Cat|Cat and Dog|", "Cat and Dog", 2},
      {"|a cat|the dog|", "a cat", 1},
      {"|bird|fish|", "", 0},
      {"|it%27s a CAT|", "it's a CAT", 1},
      {"", "", 0},
  };
  for (const Case& c : kCases) {
    const auto match = bestPieceMatch(c.stored, words);
    EXPECT_EQ(match.piece, c.piece) << c.stored;
    EXPECT_EQ(match.count, c.count) << c.stored;
  }
}

TEST(KnowledgeQueriesTest, ReadersAndTexts) {
  // The result is an optional in an optional: the outer is empty for text that is not JSON, the
  // inner when no integer stands first.
  EXPECT_EQ(*parseFirstInteger("[5,6]"), 5);
  EXPECT_EQ(*parseFirstInteger("9"), 9);
  EXPECT_EQ(*parseFirstInteger("[]"), std::nullopt);
  EXPECT_EQ(*parseFirstInteger(R"(["12"])"), std::nullopt);
  EXPECT_EQ(*parseFirstInteger(R"(["ERROR:GraphError"])"), std::nullopt);
  EXPECT_FALSE(parseFirstInteger("not json").has_value());
  EXPECT_EQ(objectInteger(Json{{"n", "3"}}, "n"), std::nullopt);
  EXPECT_EQ(objectString(Json{{"s", 3}}, "s"), std::nullopt);
  EXPECT_EQ(errorText(std::string(120, 'a'), std::string(160, 'b')).size(), 284u);
  EXPECT_EQ(memoryDocumentPath("My notes"), "memory:My notes");
  EXPECT_EQ(continuesQuery(4), "g.V(4).out('CONTINUES').id()");
  EXPECT_EQ(chunkCountQuery(4), "g.V(4).values('chunk_count')");
  EXPECT_EQ(bodyQuery(4), "g.V(4).values('body')");
}

}  // namespace
}  // namespace ostrel
