// The pattern compiler: patterns to exact Gremlin text, and the errors.
#include <gtest/gtest.h>

#include "kit/patterns/prototype.h"

namespace ostrel::kit {
namespace {

using Kind = Prototype::ValueKind;
using Test = Prototype::Test;
using enum Prototype::Test;
using ErrorKind = Prototype::CompileError::Kind;

// Parameters follow the order a condition is read in: key, kind, test, value, upper bound. The
// last argument switches the condition on or off and defaults to on, so a table row names it only
// when it needs a condition that is ignored.
Prototype::Condition cond(std::string key, Kind kind, Test test, std::string value = {}, std::string upTo = {},
                          bool on = true) {
  return Prototype::Condition::make(std::move(key), kind, test, std::move(value), std::move(upTo), on);
}

// A one-vertex pattern with one condition.
Prototype one(Prototype::Condition c, std::string label = {}) {
  // The outer braces fill the pattern's two lists, one vertex and no links. An empty label adds no
  // hasLabel step, so most rows can leave it out and show the condition's step alone.
  return Prototype{{Prototype::Vertex::make(std::move(label), {std::move(c)})}, {}};
}

// Folds success and failure into one string, so a single table can hold both. The two can't be
// confused, because a compiled query starts with "g.V()" and a failure with "error: ". The default
// limit is where the limit(10) in the expected texts comes from.
std::string compiled(const Prototype& p, std::int64_t limit = 10) {
  auto result = p.compile(limit);
  return result ? result->gremlin : "error: " + result.error().description();
}

// Keys and values are trimmed before use, but labels are not: "  name\t" becomes 'name' while the
// label "  Spaced" keeps its blanks. Wildcard text is cut at each star. "a*b*c" gives a start, a
// middle and an end piece, each its own has step, and "***" leaves no piece at all, so only the
// presence of the property is tested. A switched-off condition is skipped before its key is
// checked, which is why the empty key in such a row is no error.
TEST(PrototypeCompiler, ConditionsTable) {
  // Numbers are rewritten rather than copied. "+007" becomes 7 and "-0" becomes 0, "4.0" keeps its
  // fraction so that it stays a decimal, and "1e3" and "2.5e-7" are written out without an
  // exponent. Twenty nines don't fit a 64-bit integer, so they turn into the nearest double,
  // 100000000000000000000.0. An any-of list drops its empty items. One item left gives a plain
  // test, several give within(...), and a star in a text item turns the list into or(...), since
  // within can't hold a text predicate.
  const std::pair<Prototype, std::string> cases[] = {
      {Prototype{{Prototype::Vertex::make()}, {}}, "g.V().limit(10).elementMap()"},
      {one(cond("name", Kind::text, equals, "Ada"), "Person"), "g.V().hasLabel('Person').has('name', 'Ada').limit(10).elementMap()"},
      {one(cond("  name\t", Kind::text, equals, " O'Brien ")), "g.V().has('name', \"O'Brien\").limit(10).elementMap()"},
      {one(cond("name", Kind::text, equals, "")), "g.V().has('name', '').limit(10).elementMap()"},
      {one(cond("age", Kind::number, equals, " 42 ")), "g.V().has('age', 42).limit(10).elementMap()"},
      {one(cond("age", Kind::number, equals, "+007")), "g.V().has('age', 7).limit(10).elementMap()"},
      {one(cond("age", Kind::number, equals, "-0")), "g.V().has('age', 0).limit(10).elementMap()"},
      {one(cond("age", Kind::number, equals, "4.0")), "g.V().has('age', 4.0).limit(10).elementMap()"},
      {one(cond("age", Kind::number, equals, "3.50")), "g.V().has('age', 3.5).limit(10).elementMap()"},
      {one(cond("age", Kind::number, equals, "1e3")), "g.V().has('age', 1000.0).limit(10).elementMap()"},
      {one(cond("age", Kind::number, notEquals, "1")), "g.V().has('age', neq(1)).limit(10).elementMap()"},
      {one(cond("age", Kind::number, greater, "1")), "g.V().has('age', gt(1)).limit(10).elementMap()"},
      {one(cond("age", Kind::number, atLeast, "18")), "g.V().has('age', gte(18)).limit(10).elementMap()"},
      {one(cond("age", Kind::number, less, "1")), "g.V().has('age', lt(1)).limit(10).elementMap()"},
      {one(cond("age", Kind::number, atMost, "1")), "g.V().has('age', lte(1)).limit(10).elementMap()"},
      {one(cond("age", Kind::number, between, "1", "9.5")), "g.V().has('age', gte(1)).has('age', lte(9.5)).limit(10).elementMap()"},
      {one(cond("age", Kind::number, matches, "5")), "g.V().has('age', 5).limit(10).elementMap()"},
      {one(cond("ok", Kind::boolean, equals, "Yes")), "g.V().has('ok', true).limit(10).elementMap()"},
      {one(cond("ok", Kind::boolean, equals, "NO")), "g.V().has('ok', false).limit(10).elementMap()"},
      {one(cond("ok", Kind::boolean, exists, "whatever")), "g.V().has('ok').limit(10).elementMap()"},
      {one(cond("ok", Kind::boolean, missing)), "g.V().hasNot('ok').limit(10).elementMap()"},
      {one(cond("n", Kind::text, matches, "Ad*")), "g.V().has('n', startingWith('Ad')).limit(10).elementMap()"},
      {one(cond("n", Kind::text, matches, "*da")), "g.V().has('n', endingWith('da')).limit(10).elementMap()"},
      {one(cond("n", Kind::text, matches, "*d*")), "g.V().has('n', containing('d')).limit(10).elementMap()"},
      {one(cond("n", Kind::text, matches, "a*b*c")),
       "g.V().has('n', startingWith('a')).has('n', containing('b')).has('n', endingWith('c')).limit(10).elementMap()"},
      {one(cond("n", Kind::text, matches, "***")), "g.V().has('n').limit(10).elementMap()"},
      {one(cond("n", Kind::text, matches, "Ada")), "g.V().has('n', 'Ada').limit(10).elementMap()"},
      {one(cond("n", Kind::text, anyOf, "a, b")), "g.V().has('n', within('a', 'b')).limit(10).elementMap()"},
      {one(cond("n", Kind::text, anyOf, ",a,,")), "g.V().has('n', 'a').limit(10).elementMap()"},
      {one(cond("k", Kind::text, anyOf, "a*, b")), "g.V().or(has('k', startingWith('a')), has('k', 'b')).limit(10).elementMap()"},
      {one(cond("k", Kind::text, anyOf, "*a*")), "g.V().has('k', containing('a')).limit(10).elementMap()"},
      {one(cond("n", Kind::number, anyOf, "1, 2.5, *")), "error: n: \u201C*\u201D isn't a number."},
      {one(cond("n", Kind::number, anyOf, "1,2")), "g.V().has('n', within(1, 2)).limit(10).elementMap()"},
      {one(cond("", Kind::text, equals, "x", "", false)), "g.V().limit(10).elementMap()"},
      {one(cond("  ", Kind::text, equals, "x")), "error: A condition has no property name."},
      {one(cond("age", Kind::number, equals, "12abc")), "error: age: \u201C12abc\u201D isn't a number."},
      {one(cond("age", Kind::number, equals, "")), "error: age: \u201C\u201D isn't a number."},
      {one(cond("age", Kind::number, equals, "2.5e-7")), "g.V().has('age', 0.00000025).limit(10).elementMap()"},
      {one(cond("age", Kind::number, equals, "-1.5E2")), "g.V().has('age', -150.0).limit(10).elementMap()"},
      {one(cond("age", Kind::number, equals, "inf")), "error: age: \u201Cinf\u201D isn't a number."},
      {one(cond("age", Kind::number, equals, "99999999999999999999")), "g.V().has('age', 100000000000000000000.0).limit(10).elementMap()"},
      {one(cond("ok", Kind::boolean, equals, " 1 ")), "error: ok: use true or false, not \u201C1\u201D."},
      {one(cond("n", Kind::text, anyOf, " , ,")), "error: n: list what to look for, separated by commas."},
      {one(cond("n", Kind::text, equals, " a'b\"c ")), "error: \u201Ca'b\"c\u201D has both ' and \" in it, which a query can't hold."},
      {one(cond("n", Kind::number, between, "x", "y")), "error: n: \u201Cx\u201D isn't a number."},
      {one(cond("n", Kind::number, between, "1", "y")), "error: n: \u201Cy\u201D isn't a number."},
      {one(cond("n", Kind::text, equals, "a"), "  Spaced"), "g.V().hasLabel('  Spaced').has('n', 'a').limit(10).elementMap()"},
      {one(cond("n", Kind::text, equals, "back\\slash\nline")), "g.V().has('n', 'back\\slash\nline').limit(10).elementMap()"},
      {Prototype{}, "error: Add a vertex to search for."},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports every row that differs, with both
  // texts printed.
  for (const auto& [pattern, expected] : cases) EXPECT_EQ(compiled(pattern), expected);
}

// A limit under 1 is raised to 1 rather than refused, so 0 and -5 give the same query.
TEST(PrototypeCompiler, LimitBelowOneIsOne) {
  Prototype p{{Prototype::Vertex::make()}, {}};
  auto result = p.compile(0);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->gremlin, "g.V().limit(1).elementMap()");
  // A lone vertex is answered with elementMap() and gets no as() step, so there is no name to map
  // back to a card.
  EXPECT_TRUE(result->names.empty());
  // The shorthand that returns only the text has to apply the same lower bound as compile.
  EXPECT_EQ(p.gremlin(-5).value(), "g.V().limit(1).elementMap()");
}

// As soon as there is a link, vertices and edges are named with separate counters, v0, v1 and e0,
// e1, in the order the walk meets them. The closing select lists the names in that same order,
// after the limit.
TEST(PrototypeCompiler, WalkNamesAndSelects) {
  Prototype p{{Prototype::Vertex::make("Person", {cond("name", Kind::text, equals, "Ada")})}, {}};
  // Taken by value, so it stays usable after connect has added to the vertex list.
  const auto start = p.vertices[0].id;
  // connect adds a vertex and a link in one call and returns the new vertex's id. With false the
  // link leaves the start, so the walk goes outE and then inV.
  const auto second = p.connect(start, "Person", "knows", false);
  auto result = p.compile(50);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->gremlin,
            "g.V().hasLabel('Person').has('name', 'Ada').as('v0').outE('knows').as('e0').inV().hasLabel('Person')"
            ".as('v1').limit(50).select('v0', 'e0', 'v1')");
  // Comparing the whole map also shows that edge names stay out of it: e0 is in the query but has
  // no entry here.
  EXPECT_EQ(result->names, (std::map<std::string, Uuid>{{"v0", start}, {"v1", second}}));

  // With true the link points at the start, so the walk takes inE and then outV. The empty edge
  // label leaves inE() without an argument.
  const auto third = p.connect(start, "City", "", true);
  // connect puts its link last, so back() is the edge just made. Its condition must come out
  // between inE() and as('e1'), while the traversal still stands on the edge.
  p.links.back().conditions.push_back(cond("since", Kind::number, atLeast, "2000"));
  result = p.compile(50);
  ASSERT_TRUE(result);
  // After the first link the traversal stands on v1, but the second link hangs from the start. The
  // select('v0') in the middle brings it back before the next step.
  EXPECT_EQ(result->gremlin,
            "g.V().hasLabel('Person').has('name', 'Ada').as('v0').outE('knows').as('e0').inV().hasLabel('Person')"
            ".as('v1').select('v0').inE().has('since', gte(2000)).as('e1').outV().hasLabel('City').as('v2')"
            ".limit(50).select('v0', 'e0', 'v1', 'e1', 'v2')");
  EXPECT_EQ(result->names.at("v2"), third);
}

// The vertex list ends up as S, A, B, C and the link list as x (S to A), z (S to C), y (A to B).
// The expected walk takes x, returns to S for z, then returns to A for y.
TEST(PrototypeCompiler, LinksFollowArrayOrderFromEachVertex) {
  // Links drawn out of order: the link from v1 comes before the start's
  // second link in the array, so it is followed from v1 first (depth first
  // from the last pushed vertex).
  Prototype p{{Prototype::Vertex::make("S")}, {}};
  const auto s = p.vertices[0].id;
  const auto a = p.connect(s, "A", "x", false);
  p.vertices.push_back(Prototype::Vertex::make("B"));
  p.vertices.push_back(Prototype::Vertex::make("C"));
  // These links are made by hand because connect would add a new vertex each time. Index 3 is C
  // and index 2 is B.
  p.links.push_back(Prototype::Link::make(s, p.vertices[3].id, "z"));
  p.links.push_back(Prototype::Link::make(a, p.vertices[2].id, "y"));
  auto result = p.compile(5);
  ASSERT_TRUE(result);
  // Names count visits, not places in the vertex list: C is met first and becomes v2, though B
  // stands before it, and B becomes v3.
  EXPECT_EQ(result->gremlin,
            "g.V().hasLabel('S').as('v0').outE('x').as('e0').inV().hasLabel('A').as('v1').select('v0')"
            ".outE('z').as('e1').inV().hasLabel('C').as('v2').select('v1').outE('y').as('e2').inV().hasLabel('B')"
            ".as('v3').limit(5).select('v0', 'e0', 'v1', 'e1', 'v2', 'e2', 'v3')");
}

// Only the kind of error is compared. Between them the patterns mark where loop ends and
// notConnected begins.
TEST(PrototypeCompiler, StructuralErrors) {
  // Reads the error without looking at the result first, so it may only be given patterns that
  // fail to compile.
  auto error = [](const Prototype& p) { return p.compile(10).error().kind; };
  Prototype twoLoose{{Prototype::Vertex::make(), Prototype::Vertex::make()}, {}};
  EXPECT_EQ(error(twoLoose), ErrorKind::notConnected);

  Prototype selfLoop{{Prototype::Vertex::make()}, {}};
  // Both ends are the start, which has already been visited when the link is followed.
  selfLoop.links.push_back(Prototype::Link::make(selfLoop.vertices[0].id, selfLoop.vertices[0].id));
  EXPECT_EQ(error(selfLoop), ErrorKind::loop);

  Prototype triangle{{Prototype::Vertex::make()}, {}};
  const auto a = triangle.connect(triangle.vertices[0].id, "A", "", false);
  const auto b = triangle.connect(a, "B", "", false);
  // Two links already join the three vertices. This third one leads from B back to the start and
  // closes the ring.
  triangle.links.push_back(Prototype::Link::make(b, triangle.vertices[0].id));
  EXPECT_EQ(error(triangle), ErrorKind::loop);

  Prototype dangling{{Prototype::Vertex::make()}, {}};
  // The far end names no vertex of the pattern. A link from a reached vertex to such an id is
  // reported as a loop, the same kind as a link to itself.
  dangling.links.push_back(Prototype::Link::make(dangling.vertices[0].id, Uuid::random()));
  EXPECT_EQ(error(dangling), ErrorKind::loop);

  Prototype unreachable{{Prototype::Vertex::make()}, {}};
  unreachable.connect(unreachable.vertices[0].id, "A", "", false);
  // Here neither end is known, so the walk never gets to the link and the kind is notConnected
  // instead.
  unreachable.links.push_back(Prototype::Link::make(Uuid::random(), Uuid::random()));
  EXPECT_EQ(error(unreachable), ErrorKind::notConnected);

  Prototype island{{Prototype::Vertex::make()}, {}};
  island.connect(island.vertices[0].id, "A", "", false);
  island.vertices.push_back(Prototype::Vertex::make("X"));
  island.vertices.push_back(Prototype::Vertex::make("Y"));
  // X and Y are linked to each other but not to the first two vertices, so having links is not
  // enough: they must lead back to the start.
  island.links.push_back(Prototype::Link::make(island.vertices[2].id, island.vertices[3].id));
  EXPECT_EQ(error(island), ErrorKind::notConnected);

  Prototype duplicate{{Prototype::Vertex::make()}, {}};
  duplicate.connect(duplicate.vertices[0].id, "A", "", false);
  // The copy keeps A's id. The list then has three entries but only two ids, and reaching A once
  // does not account for both copies.
  duplicate.vertices.push_back(duplicate.vertices[1]);
  EXPECT_EQ(error(duplicate), ErrorKind::notConnected);
}

// A text holding one sort of quote is wrapped in the other sort. A text holding both can't be
// written as a literal, so compiling fails.
TEST(PrototypeCompiler, HostileTextsAreQuotedOrRefusedNeverSpliced) {
  // A label that tries to end its literal and start a write.
  Prototype p{{Prototype::Vertex::make("x').drop().V().hasLabel(\"")}, {}};
  auto result = p.compile(10);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::bothQuotes);
  // The error carries the whole offending text, which its message then shows to the user.
  EXPECT_EQ(result.error().text, "x').drop().V().hasLabel(\"");

  Prototype q{{Prototype::Vertex::make("x').drop().V().hasLabel('")}, {}};
  // With only single quotes inside, the label is wrapped in double quotes and the drop() remains
  // part of the argument to hasLabel.
  EXPECT_EQ(q.compile(10)->gremlin, "g.V().hasLabel(\"x').drop().V().hasLabel('\").limit(10).elementMap()");

  Prototype edge{{Prototype::Vertex::make()}, {}};
  edge.connect(edge.vertices[0].id, "", "a'\"b", false);
  EXPECT_EQ(edge.compile(10).error().kind, ErrorKind::bothQuotes);
  // The exists test takes no value, so the key is the only text here that can fail.
  EXPECT_EQ(one(cond("k'\"", Kind::text, exists)).compile(1).error().kind, ErrorKind::bothQuotes);
  // Each wildcard piece is quoted on its own.
  EXPECT_EQ(compiled(one(cond("k", Kind::text, matches, "a'*\"b")), 1),
            "g.V().has('k', startingWith(\"a'\")).has('k', endingWith('\"b')).limit(1).elementMap()");
}

// compile returns one error, the first it meets. Each pattern here has two faults, and the
// expected kind shows which check comes first.
TEST(PrototypeCompiler, ErrorOrderFollowsTheWalk) {
  // The start vertex's condition fails before the missing links are noticed.
  Prototype p{{Prototype::Vertex::make("", {cond("", Kind::text, equals)}), Prototype::Vertex::make()}, {}};
  EXPECT_EQ(p.compile(1).error().kind, ErrorKind::emptyKey);
  // A key with both quotes fails before its bad value.
  EXPECT_EQ(one(cond("a'\"", Kind::number, equals, "x")).compile(1).error().kind, ErrorKind::bothQuotes);
}

TEST(PrototypeCompiler, Messages) {
  using E = Prototype::CompileError;
  // The extra parentheses are needed: the preprocessor would otherwise split the macro's arguments
  // at the commas inside the braces.
  EXPECT_EQ((E{ErrorKind::notConnected, {}, {}}.description()), "Every vertex has to be connected to the first one.");
  EXPECT_EQ((E{ErrorKind::loop, {}, {}}.description()), "A pattern can't loop back on itself yet. Remove one of the edges.");
  EXPECT_EQ((E{ErrorKind::noVertices, {}, {}}.description()), "Add a vertex to search for.");
}

}  // namespace
}  // namespace ostrel::kit
