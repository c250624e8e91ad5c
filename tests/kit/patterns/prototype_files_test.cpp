// The pattern document and reading answers back to cards.
#include <gtest/gtest.h>

#include <cmath>

#include "kit/patterns/prototype.h"

namespace ostrel::kit {
namespace {

using Kind = Prototype::ValueKind;
using enum Prototype::Test;

// The text must be a valid id, since the result is dereferenced unchecked.
Uuid id(const char* text) { return *Uuid::parse(text); }

// Fixed ids make it possible to compare a written document character by character. This one mixes
// letters and digits, so it also shows a change of case.
const char* kA = "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3";
const char* kB = "11111111-2222-4333-8444-555555555555";
const char* kL = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";
const char* kC = "12345678-9ABC-4DEF-8123-456789ABCDEF";

// Fills the structs directly instead of calling make, so that the ids can be set. The second
// vertex has no label, conditions or position, which puts the empty and absent cases into the same
// document.
Prototype sample() {
  Prototype p;
  p.vertices.push_back({id(kA), "Person", {{id(kC), "age", Kind::number, between, "1", "9", true}}, 12.5, -3.0});
  p.vertices.push_back({id(kB), "", {}, std::nullopt, std::nullopt});
  p.links.push_back({id(kL), id(kA), id(kB), "knows", {}});
  return p;
}

// Checks the layout as a whole: two-space indent, keys in alphabetical order and an absent x or y
// left out rather than written as null.
TEST(PrototypeFiles, WritesSortedKeysUpperCaseIdsAndNoAbsentPositions) {
  const auto text = sample().json().value();
  EXPECT_EQ(text, R"({
  "links": [
    {
      "conditions": [],
      "from": "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3",
      "id": "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE",
      "label": "knows",
      "to": "11111111-2222-4333-8444-555555555555"
    }
  ],
  "vertices": [
    {
      "conditions": [
        {
          "id": "12345678-9ABC-4DEF-8123-456789ABCDEF",
          "isOn": true,
          "key": "age",
          "kind": "number",
          "test": "between",
          "upTo": "9",
          "value": "1"
        }
      ],
      "id": "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3",
      "label": "Person",
      "x": 12.5,
      "y": -3.0
    },
    {
      "conditions": [],
      "id": "11111111-2222-4333-8444-555555555555",
      "label": ""
    }
  ]
})");
  // A second, separately built sample must give the same text, so an unchanged pattern leaves its
  // document unchanged.
  EXPECT_EQ(sample().json().value(), text);
}

TEST(PrototypeFiles, RoundTrips) {
  auto p = sample();
  // The sum is 0.30000000000000004. Written with fewer digits it would read back as 0.3 and the
  // comparison below would fail.
  p.vertices[1].x = 0.1 + 0.2;  // needs all 17 digits
  p.vertices[1].y = 1e300;
  // Puts non-ASCII letters and quotes that need escaping through the writer, along with a
  // condition that is off, so isOn can't simply be read as true.
  p.vertices[0].conditions.push_back(Prototype::Condition::make("n\u00e4me \"q\"", Kind::text, matches, "*\u00fc*", "", false));
  auto back = Prototype::fromJson(p.json().value());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, p);

  // The same trip for a pattern built by the editing calls, with generated ids instead of fixed
  // ones.
  auto fresh = Prototype::like("X", {{"a", "1"}}, {});
  fresh.connect(fresh.vertices[0].id, "Y", "e", true);
  EXPECT_EQ(Prototype::fromJson(fresh.json().value()).value(), fresh);
}

// Lower-case ids equal their upper-case form, a null x counts as absent, null conditions on a link
// count as an empty list, and the unknown key "extra" is ignored.
TEST(PrototypeFiles, ReadsLowerCaseIdsKeysInAnyOrderAndMissingLinkConditions) {
  const auto text = R"({"vertices": [{"label": "P", "id": "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3", "conditions": [], "x": null, "extra": 1},
                                     {"id": "11111111-2222-4333-8444-555555555555", "label": "", "conditions": []}],
                        "links": [{"to": "11111111-2222-4333-8444-555555555555", "label": "", "id": "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE",
                                   "from": "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3", "conditions": null}]})";
  auto p = Prototype::fromJson(text);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->vertices[0].id, id(kA));
  EXPECT_FALSE(p->vertices[0].x);
  EXPECT_TRUE(p->links[0].conditions.empty());
}

TEST(PrototypeFiles, RefusesBadDocuments) {
  const std::string condition =
      R"({"id": "12345678-9ABC-4DEF-8123-456789ABCDEF", "isOn": true, "key": "k", "kind": "text", "test": "equals", "value": "v"__UPTO__})";
  // Puts the given texts into the template. Both searched pieces are 8 characters long, the second
  // counting its quotes, and both must be present, as replace throws when find has found nothing.
  auto document = [&](std::string upTo, std::string test = "equals") {
    std::string c = condition;
    c.replace(c.find("__UPTO__"), 8, upTo);
    c.replace(c.find("\"equals\""), 8, "\"" + test + "\"");
    return R"({"links": [], "vertices": [{"id": "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3", "label": "", "conditions": [)" + c + "]}]}";
  };
  // Shows that the template is readable once upTo is filled in, so the first three refusals below
  // come from the part that was changed.
  EXPECT_TRUE(Prototype::fromJson(document(R"(, "upTo": "")")));
  const std::string bad[] = {
      document(""),                             // a condition without "upTo"
      document(R"(, "upTo": "")", "contains"),  // not a test
      document(R"(, "upTo": 3)"),               // wrong type
      "not json",
      "[]",
      R"({"vertices": []})",
      R"({"links": [], "vertices": [{"id": "nope", "label": "", "conditions": []}]})",
      R"({"links": [], "vertices": [{"id": "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3", "label": "", "conditions": [], "x": "1"}]})",
      R"({"links": [{"id": "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3", "from": "x", "to": "x", "label": ""}], "vertices": []})",
  };
  for (const auto& text : bad) EXPECT_FALSE(Prototype::fromJson(text)) << text;
}

TEST(PrototypeFiles, NonFinitePositionFailsToWrite) {
  auto p = sample();
  // JSON has no way to write infinity, so writing has to report failure instead of producing a
  // document that can't be read back.
  p.vertices[0].x = INFINITY;
  EXPECT_FALSE(p.json());
}

TEST(PrototypeFiles, MatchedVertices) {
  // Only vertex names are listed, as compile does, so e0 in the first answer is passed over.
  const std::map<std::string, Uuid> names{{"v0", id(kA)}, {"v1", id(kB)}};
  using Map = std::map<std::int64_t, Uuid>;
  // When two cards claim the same engine id, the first row wins: 1 stays with v0. An object with
  // outV is an edge and is skipped even under a known name. An id may be keyed "t.id" but must be
  // a number, so "7" is dropped. One row that isn't an object empties the whole result, even after
  // a good row.
  const std::pair<const char*, Map> cases[] = {
      {R"([{"v0": {"id": 1, "label": "P"}, "e0": {"id": 9, "outV": 1, "inV": 2}, "v1": {"id": 2}}])", Map{{1, id(kA)}, {2, id(kB)}}},
      {R"([{"v0": {"id": 1}}, {"v1": {"id": 1}}])", Map{{1, id(kA)}}},
      {R"([{"v1": {"id": 3, "outV": 1}}])", Map{}},
      {R"([{"v0": {"t.id": 7}}])", Map{{7, id(kA)}}},
      {R"([{"v0": {"id": "7"}}])", Map{}},
      {R"({"v0": {"id": 1}})", Map{}},
      {R"([{"v0": {"id": 1}}, "x"])", Map{}},
      {R"([{"v0": 5, "v2": {"id": 4}}])", Map{}},
      {"not json", Map{}},
  };
  for (const auto& [answer, expected] : cases) EXPECT_EQ(Prototype::matchedVertices(answer, names), expected) << answer;
  EXPECT_TRUE(Prototype::matchedVertices(R"([{"id": 1}])", {}).empty());
}

}  // namespace
}  // namespace ostrel::kit
