// Collections, summaries and document text from engine answers.
#include <gtest/gtest.h>

#include "kit/documents/document_collection.h"

namespace ostrel::kit {
namespace {

// Feeds JSON answers to the document types and checks what they make of them. Group counts become
// sorted collections, element maps become summaries whose values are short display strings, and
// single answers become readable text. Input of the wrong shape gives an empty list or comes back
// unchanged, not an error.
TEST(DocumentCollection, FromAGroupCount) {
  // Larger counts come first and ties go by name. 2.9 is cut to 2 and true counts as 1, while the
  // text "4" and the name "a:b" are left out.
  EXPECT_EQ(DocumentCollection::collections(R"({"Person": 3, "Doc": 3, "Note": 7, "a:b": 9, "Text": "4", "flag": true, "half": 2.9})"),
            (std::vector<DocumentCollection>{{"Note", 7}, {"Doc", 3}, {"Person", 3}, {"half", 2}, {"flag", 1}}));
  EXPECT_TRUE(DocumentCollection::collections(R"([{"Person": 3}])").empty());
  EXPECT_TRUE(DocumentCollection::collections("").empty());
  EXPECT_EQ(DocumentCollection::collections(R"({"b": 1, "B": 1, "a": 1})"),
            (std::vector<DocumentCollection>{{"B", 1}, {"a", 1}, {"b", 1}}));
  EXPECT_EQ((DocumentCollection{"x", 1}.id()), "x");
}

TEST(DocumentSummary, FromElementMaps) {
  auto summaries = DocumentSummary::summaries(R"([
    {"t.id": 9, "title": "Dune", "year": 1965, "_key": "k", "t.label": "Book"},
    {"t.id": 2, "Zeta": null, "alpha": true, "beta": false, "nested": {"a": 1}, "list": [1],
     "o": "object:12", "a": "array:3", "p": "primitive-array:[1,2]", "f": 2.5, "w": 4.0},
    {"title": "no id"},
    {"t.id": "3", "title": "text id"},
    {}])");
  // Only objects with a numeric t.id stay, ordered by id, so 2 precedes 9.
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0].id, 2);
  EXPECT_EQ(summaries[1].fields, (std::vector<DocumentSummary::Field>{{"title", "Dune"}, {"year", "1965"}}));
  const auto& mixed = summaries[0];
  EXPECT_EQ(mixed.fields.front().key, "Zeta");  // upper-case first
  EXPECT_EQ(mixed.text("Zeta"), "null");
  EXPECT_EQ(mixed.text("alpha"), "true");
  EXPECT_EQ(mixed.text("beta"), "false");
  EXPECT_EQ(mixed.text("nested"), "\u2026");
  EXPECT_EQ(mixed.text("list"), "\u2026");
  EXPECT_EQ(mixed.text("o"), "{\u2026}");
  EXPECT_EQ(mixed.text("a"), "[\u2026]");
  EXPECT_EQ(mixed.text("p"), "[1,2]");
  EXPECT_EQ(mixed.text("f"), "2.5");
  EXPECT_EQ(mixed.text("w"), "4");
  EXPECT_EQ(mixed.text("t.id"), std::nullopt);
  // One element that isn't an object empties the whole answer, unlike an object without an id,
  // which is just skipped.
  EXPECT_TRUE(DocumentSummary::summaries(R"([{"t.id": 1}, "x"])").empty());
  EXPECT_TRUE(DocumentSummary::summaries(R"({"t.id": 1})").empty());
}

TEST(DocumentText, PrettyAndMissing) {
  EXPECT_EQ(DocumentText::pretty("not json"), "not json");
  EXPECT_EQ(DocumentText::pretty("42"), "42");
  EXPECT_EQ(DocumentText::pretty("\"a/b\""), "\"a/b\"");
  // Keys are sorted, the indent is four spaces and slashes stay unescaped.
  EXPECT_EQ(DocumentText::pretty(R"({"b": "x/y", "a": [1]})"), "{\n    \"a\": [\n        1\n    ],\n    \"b\": \"x/y\"\n}");
  for (const char* missing : {"", " \n", "{}", " null\n"}) EXPECT_TRUE(DocumentText::isMissing(missing)) << missing;
  for (const char* present : {"[]", "NULL", "{\"a\":1}"}) EXPECT_FALSE(DocumentText::isMissing(present)) << present;
}

}  // namespace
}  // namespace ostrel::kit
