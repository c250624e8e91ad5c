// The pattern model: editing, outline, shape and undo names.
#include <gtest/gtest.h>

#include <cmath>

#include "kit/patterns/prototype.h"

namespace ostrel::kit {
namespace {

using Kind = Prototype::ValueKind;
using enum Prototype::Test;

// The smallest pattern that can be edited: the first vertex is the start, and there are no links.
Prototype startOnly(std::string label = "Person") { return Prototype{{Prototype::Vertex::make(std::move(label))}, {}}; }

std::vector<std::string> outlineLabels(const Prototype& p) {
  std::vector<std::string> out;
  // Two blanks per level put order and depth into one string, so a whole outline can be compared
  // as a list.
  for (const auto& e : p.outline()) out.push_back(std::string(e.depth * 2, ' ') + e.vertex->label);
  return out;
}

TEST(PrototypeTables, TitlesTestsAndNames) {
  EXPECT_EQ(title(atLeast), "\u2265");
  EXPECT_EQ(title(atMost), "\u2264");
  EXPECT_EQ(title(exists), "is present");
  EXPECT_FALSE(takesValue(missing));
  EXPECT_TRUE(takesValue(between));
  EXPECT_EQ(testsFor(Kind::boolean).size(), 3u);
  EXPECT_EQ(testsFor(Kind::text)[2], matches);
  EXPECT_EQ(testsFor(Kind::number).size(), 10u);
  // Each name has to lead back to its own value, so two tests sharing a name would fail here.
  for (auto test : allTests()) EXPECT_EQ(testNamed(name(test)), test);
  for (auto kind : allValueKinds()) EXPECT_EQ(valueKindNamed(name(kind)), kind);
  // Lookup is case-sensitive, and an unknown name gives an empty result.
  EXPECT_FALSE(testNamed("Equals"));
}

// The first item that isn't empty decides, after trimming: ",, int" is a number and "bool, string"
// a boolean. A type that isn't recognised falls back to text, including "Int", because case
// counts.
TEST(PrototypeTables, ValueKindFromTypeSummary) {
  const std::pair<const char*, Kind> cases[] = {
      {"double, int", Kind::number}, {"bool, string", Kind::boolean}, {"list", Kind::text},
      {"", Kind::text},              {",, int", Kind::number},        {" \tdouble , string", Kind::number},
      {"bool, int", Kind::boolean},  {"string", Kind::text},          {"Int", Kind::text}};
  for (auto [summary, kind] : cases) EXPECT_EQ(valueKindForTypeSummary(summary), kind) << summary;
}

// Names sort by character code, so "Zed" comes before "age": capitals have lower codes than small
// letters.
TEST(PrototypeEditing, LikeMakesSwitchedOffEqualityConditionsInNameOrder) {
  auto p = Prototype::like("Person", {{"name", "Ada"}, {"age", "36"}, {"Zed", "z"}}, {{"age", Kind::number}});
  ASSERT_EQ(p.vertices.size(), 1u);
  EXPECT_TRUE(p.links.empty());
  const auto& c = p.vertices[0].conditions;
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].key, "Zed");
  EXPECT_EQ(c[1].key, "age");
  EXPECT_EQ(c[1].kind, Kind::number);
  EXPECT_EQ(c[2].value, "Ada");
  for (const auto& condition : c) {
    EXPECT_FALSE(condition.isOn);
    EXPECT_EQ(condition.test, equals);
  }
  EXPECT_NE(c[0].id, c[1].id);
  EXPECT_TRUE(Prototype::like("X", {}, {}).vertices[0].conditions.empty());
}

// The outline goes depth first, so C is listed under A before B, though B was connected earlier.
// Links are followed against their direction too, or B would be missing.
TEST(PrototypeEditing, ConnectAndOutline) {
  auto p = startOnly("S");
  const auto start = p.vertices[0].id;
  const auto a = p.connect(start, "A", "knows", false);
  const auto b = p.connect(start, "B", "likes", true);
  p.connect(a, "C", "", false);
  ASSERT_EQ(p.links.size(), 3u);
  EXPECT_EQ(p.links[0].from, start);
  EXPECT_EQ(p.links[1].from, b);  // inward: from the new vertex
  EXPECT_EQ(p.links[1].to, start);
  EXPECT_EQ(outlineLabels(p), (std::vector<std::string>{"S", "  A", "    C", "  B"}));
  // The start is reached by no link, so callers must allow for a null pointer in the first entry.
  EXPECT_EQ(p.outline()[0].link, nullptr);
  EXPECT_TRUE(Prototype{}.outline().empty());
}

TEST(PrototypeEditing, RemoveStartChainStarAndLoop) {
  auto chain = startOnly("S");
  const auto a = chain.connect(chain.vertices[0].id, "A", "", false);
  chain.connect(a, "B", "", false);
  auto unchanged = chain;
  // The start can't be removed. The call does nothing, which the comparison with the earlier copy
  // shows.
  chain.remove(chain.vertices[0].id);
  EXPECT_EQ(chain, unchanged);
  // B hangs from the start only through A, so it goes as well and no link is left.
  chain.remove(a);
  EXPECT_EQ(chain.vertices.size(), 1u);
  EXPECT_TRUE(chain.links.empty());

  auto star = startOnly("S");
  const auto sa = star.connect(star.vertices[0].id, "A", "", false);
  star.connect(star.vertices[0].id, "B", "", false);
  // B has its own link to the start, so it stays when A goes.
  star.remove(sa);
  EXPECT_EQ(outlineLabels(star), (std::vector<std::string>{"S", "  B"}));
  EXPECT_EQ(star.links.size(), 1u);

  // A loop drawn by hand: S->A, S->B, B->A. A is listed once; removing it
  // drops every link that touches it.
  auto loop = startOnly("S");
  const auto la = loop.connect(loop.vertices[0].id, "A", "", false);
  const auto lb = loop.connect(loop.vertices[0].id, "B", "", false);
  loop.links.push_back(Prototype::Link::make(lb, la));
  // The outline goes from S to A and then back along B->A, so B is listed under A at depth 2. By
  // the time S->B is looked at, B is already listed.
  EXPECT_EQ(outlineLabels(loop), (std::vector<std::string>{"S", "  A", "    B"}));
  loop.remove(lb);
  EXPECT_EQ(outlineLabels(loop), (std::vector<std::string>{"S", "  A"}));
  // Both S->B and B->A touch B and are dropped, which leaves S->A.
  EXPECT_EQ(loop.links.size(), 1u);

  // An id that names no vertex removes nothing.
  auto before = loop;
  // A link's id serves as one that is valid but belongs to no vertex.
  loop.remove(loop.links[0].id);
  EXPECT_EQ(loop, before);
}

TEST(PrototypeEditing, DuplicateIdsDoNotCrash) {
  auto p = startOnly("S");
  const auto a = p.connect(p.vertices[0].id, "A", "", false);
  // Three entries now share two ids. The outline lists the repeated id once, and removing it takes
  // out both entries.
  p.vertices.push_back(p.vertices[1]);
  EXPECT_EQ(p.outline().size(), 2u);
  p.remove(a);
  EXPECT_EQ(p.vertices.size(), 1u);
}

// Changing a value, a label or a position leaves the shape equal. Adding a condition changes it.
TEST(PrototypeEditing, ShapeIgnoresContents) {
  auto p = startOnly();
  p.vertices[0].conditions.push_back(Prototype::Condition::make("name", Kind::text, equals, "Ada"));
  auto q = p;
  q.vertices[0].conditions[0].value = "Bob";
  q.vertices[0].label = "Other";
  q.vertices[0].x = 3;
  EXPECT_EQ(p.shape(), q.shape());
  q.vertices[0].conditions.push_back(Prototype::Condition::make("age", Kind::number, greater, "3"));
  EXPECT_NE(p.shape(), q.shape());
}

TEST(PrototypeEditing, PositionsCompareLikeOptionals) {
  auto p = startOnly();
  auto q = p;
  q.vertices[0].x = 0.0;
  EXPECT_NE(p, q);
  // Both positions are now present but hold NaN, which never equals itself, so the patterns still
  // differ.
  p.vertices[0].x = std::nan("");
  q.vertices[0].x = std::nan("");
  EXPECT_NE(p, q);
}

TEST(PrototypeEditing, ChangeNames) {
  auto base = startOnly("S");
  const auto a = base.connect(base.vertices[0].id, "A", "knows", false);
  base.connect(a, "B", "", false);
  // Every card gets a position first, so that moving one and clearing them all are real changes
  // later on.
  for (auto& v : base.vertices) v.x = v.y = 1.0;

  // Two equal patterns match none of the other cases and end up with the fallback name.
  EXPECT_EQ(Prototype::changeName(base, base), "Edit Condition");
  auto added = base;
  added.connect(a, "C", "", false);
  EXPECT_EQ(Prototype::changeName(base, added), "Add Card");
  // Removing A takes B with it. Two cards are gone, hence the plural, while the single removal
  // below gets the singular.
  auto removedAll = base;
  removedAll.remove(a);
  EXPECT_EQ(Prototype::changeName(base, removedAll), "Remove Cards");
  auto removedOne = added;
  removedOne.remove(removedOne.vertices.back().id);
  EXPECT_EQ(Prototype::changeName(added, removedOne), "Remove Card");

  auto condition = base;
  condition.vertices[1].conditions.push_back(Prototype::Condition::make("k", Kind::text, exists, ""));
  EXPECT_EQ(Prototype::changeName(base, condition), "Add Condition");
  EXPECT_EQ(Prototype::changeName(condition, base), "Remove Condition");

  auto moved = base;
  // One changed coordinate on one card is a move, while clearing the positions of all cards is
  // named as tidying.
  moved.vertices[2].x = 40.0;
  EXPECT_EQ(Prototype::changeName(base, moved), "Move Card");
  auto tidy = base;
  for (auto& v : tidy.vertices) v.x = v.y = std::nullopt;
  EXPECT_EQ(Prototype::changeName(base, tidy), "Tidy");

  auto flipped = base;
  // Swapping the ends keeps the same ids and counts, so the name must come from comparing the
  // links' contents.
  std::swap(flipped.links[0].from, flipped.links[0].to);
  EXPECT_EQ(Prototype::changeName(base, flipped), "Change Edge");
  auto relabelled = base;
  relabelled.vertices[1].label = "Z";
  EXPECT_EQ(Prototype::changeName(base, relabelled), "Change Label");
}

}  // namespace
}  // namespace ostrel::kit
