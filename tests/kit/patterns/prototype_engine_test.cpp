// Compiled patterns run on a small real graph, and their answers read back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kit/engine/engine.h"
#include "kit/engine/wait.h"
#include "kit/patterns/prototype.h"
#include "tests/kit/engine/kit_test_support.h"

namespace ostrel::kit {
namespace {

using Kind = Prototype::ValueKind;
using enum Prototype::Test;

// Takes no on/off argument and leaves that to the default of make, as these tests only run
// conditions that take part.
Prototype::Condition cond(std::string key, Kind kind, Prototype::Test test, std::string value = {}, std::string upTo = {}) {
  return Prototype::Condition::make(std::move(key), kind, test, std::move(value), std::move(upTo));
}

// Fills a new engine in its own directory for every test, because the framework builds a fresh
// fixture object each time. Nothing one test writes can be seen by another.
class PrototypeEngineTest : public ::testing::Test {
 protected:
  // The ASSERT checks leave SetUp at the first failure, and the test body is then skipped.
  void SetUp() override {
    // waitFor turns the callback interface into a blocking call, so the lambda may capture local
    // variables by reference.
    auto opened = waitFor<std::shared_ptr<Engine>>([&](auto done) { Engine::open(dir_ / "data", 64ull << 20, std::move(done)); });
    ASSERT_TRUE(opened) << opened.error().describe();
    engine_ = *opened;
    // The string pieces join into one script. They have to, since the labels a, b, c and l exist
    // only within a single traversal. The result is Ada knows Bob knows O'Brien, with Ada and
    // O'Brien living in London. Only Ada has the property active, and only the people have an age.
    for (const char* script : {
             "g.addV('Person').property('name', 'Ada').property('age', 36).property('active', true).as('a')"
             ".addV('Person').property('name', 'Bob').property('age', 30).as('b')"
             ".addV('Person').property('name', \"O'Brien\").property('age', 51).as('c')"
             ".addV('City').property('name', 'London').as('l')"
             ".addE('knows').from('a').to('b').property('since', 2001)"
             ".addE('knows').from('b').to('c').property('since', 2010)"
             ".addE('livesIn').from('a').to('l')"
             ".addE('livesIn').from('c').to('l')"}) {
      auto answer = query(script);
      ASSERT_TRUE(answer) << answer.error().describe();
    }
  }
  void TearDown() override {
    // TearDown also runs when opening failed, hence the check. Waiting lets the close finish
    // before the members are destroyed.
    if (engine_) waitForDone([&](auto done) { engine_->close(std::move(done)); });
  }
  Result<std::string> query(const std::string& script) {
    return waitFor<std::string>([&](auto done) { engine_->query(script, "people", std::move(done)); });
  }
  std::int64_t idOf(const std::string& name) {
    // Quoting is needed for O'Brien. The name must exist in the graph, since at(0) throws on an
    // empty answer, and it must not hold both sorts of quote.
    auto answer = query("g.V().has('name', " + *Prototype::quote(name) + ").id()");
    return nlohmann::json::parse(answer.value()).at(0).get<std::int64_t>();
  }
  // The rows of a compiled pattern's answer.
  nlohmann::json run(const Prototype& p, std::int64_t limit = 50) {
    auto compiled = p.compile(limit);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(compiled) << compiled.error().description();
    // EXPECT doesn't leave the function, so this stops a failed result from being read. The null
    // it returns counts as no rows in namesOf and differs from an empty array.
    if (!compiled) return nullptr;
    auto answer = query(compiled->gremlin);
    EXPECT_TRUE(answer) << compiled->gremlin << ": " << answer.error().describe();
    return answer ? nlohmann::json::parse(*answer) : nullptr;
  }
  // A set, because the order of the rows is not fixed by the query. Each row must have a text
  // property name, or at() or get() throws.
  std::set<std::string> namesOf(const nlohmann::json& rows) {
    std::set<std::string> names;
    for (const auto& row : rows) names.insert(row.at("name").get<std::string>());
    return names;
  }

  // Declared before engine_ and therefore destroyed after it, so the directory outlives the
  // fixture's hold on the engine.
  test::TempDir dir_;
  std::shared_ptr<Engine> engine_;
};

TEST_F(PrototypeEngineTest, OneVertexPatternsFindTheirVertices) {
  using Names = std::set<std::string>;
  // Bounds are inclusive and numbers compare by value: "36.0" as an upper limit still admits the
  // stored integer 36. The twenty nines compile to a decimal, which must still compare with
  // integer ages.
  const std::pair<Prototype::Condition, Names> cases[] = {
      {cond("name", Kind::text, equals, "Ada"), Names{"Ada"}},
      {cond("name", Kind::text, equals, "O'Brien"), Names{"O'Brien"}},
      {cond("name", Kind::text, notEquals, "Ada"), Names{"Bob", "O'Brien"}},
      {cond("age", Kind::number, between, "30", "40"), Names{"Ada", "Bob"}},
      {cond("age", Kind::number, greater, "36"), Names{"O'Brien"}},
      {cond("age", Kind::number, less, "99999999999999999999"), Names{"Ada", "Bob", "O'Brien"}},
      {cond("age", Kind::number, greater, "2.5e-7"), Names{"Ada", "Bob", "O'Brien"}},
      {cond("age", Kind::number, atMost, "36.0"), Names{"Ada", "Bob"}},
      {cond("age", Kind::number, anyOf, "30, 51"), Names{"Bob", "O'Brien"}},
      {cond("name", Kind::text, matches, "*B*"), Names{"Bob", "O'Brien"}},
      {cond("name", Kind::text, matches, "O*n"), Names{"O'Brien"}},
      {cond("name", Kind::text, matches, "*da"), Names{"Ada"}},
      {cond("name", Kind::text, anyOf, "Ada, O'Brien"), Names{"Ada", "O'Brien"}},
      {cond("name", Kind::text, anyOf, "A*, *ob"), Names{"Ada", "Bob"}},
      {cond("active", Kind::boolean, equals, "yes"), Names{"Ada"}},
      {cond("active", Kind::boolean, exists), Names{"Ada"}},
      {cond("active", Kind::boolean, missing), Names{"Bob", "O'Brien"}},
  };
  for (const auto& [condition, expected] : cases) {
    // The label keeps London out. Without it the city would match "active is missing" as well.
    Prototype p{{Prototype::Vertex::make("Person", {condition})}, {}};
    // Uses the same limit as the default of run, so the query printed on failure is the one that
    // was run.
    EXPECT_EQ(namesOf(run(p)), expected) << *p.gremlin(50);
  }
}

TEST_F(PrototypeEngineTest, LinkedPatternsMatchBackToTheirCards) {
  Prototype p{{Prototype::Vertex::make("Person", {cond("name", Kind::text, equals, "Ada")})}, {}};
  const auto start = p.vertices[0].id;
  const auto friendCard = p.connect(start, "Person", "knows", false);
  // Ada's only knows edge has since 2001, so it passes the bound of 2000.
  p.links.back().conditions.push_back(cond("since", Kind::number, atLeast, "2000"));
  const auto cityCard = p.connect(start, "City", "livesIn", false);
  auto compiled = p.compile(50);
  ASSERT_TRUE(compiled);
  auto answer = query(compiled->gremlin);
  ASSERT_TRUE(answer) << answer.error().describe();
  auto rows = nlohmann::json::parse(*answer);
  // Ada has one knows edge and one livesIn edge, so the two links can combine in just one way.
  ASSERT_EQ(rows.size(), 1u) << *answer;
  auto matched = Prototype::matchedVertices(*answer, compiled->names);
  // Keys are the engine's ids and values the pattern's ids. The row also holds both edges, but
  // they aren't in names and leave no entry.
  EXPECT_EQ(matched, (std::map<std::int64_t, Uuid>{{idOf("Ada"), start}, {idOf("Bob"), friendCard}, {idOf("London"), cityCard}}));

  // Inward: who lives in London and knows someone.
  Prototype q{{Prototype::Vertex::make("City")}, {}};
  const auto resident = q.connect(q.vertices[0].id, "Person", "livesIn", true);
  // This link starts at the resident, not the city. O'Brien lives in London but has no outgoing
  // knows edge, so the whole row for him falls away.
  q.connect(resident, "Person", "knows", false);
  auto residents = q.compile(50);
  ASSERT_TRUE(residents);
  auto matchedResidents = Prototype::matchedVertices(query(residents->gremlin).value(), residents->names);
  EXPECT_EQ(matchedResidents.at(idOf("Ada")), resident);
  EXPECT_EQ(matchedResidents.count(idOf("O'Brien")), 0u);  // knows nobody
}

TEST_F(PrototypeEngineTest, HostileLabelWritesNothing) {
  const auto before = query("g.V().count()").value();
  // Each label closes a literal of one quote style. Each must be wrapped in the other style and so
  // be searched for as a plain label, which no vertex has.
  for (const char* label : {"x').drop().V().hasLabel('", "x\").drop().V().hasLabel(\""}) {
    Prototype p{{Prototype::Vertex::make(label)}, {}};
    EXPECT_EQ(run(p), nlohmann::json::array());
  }
  Prototype both{{Prototype::Vertex::make("x').drop().V().hasLabel(\"")}, {}};
  EXPECT_FALSE(both.compile(10));
  // Compares the raw answers, so a dropped or added vertex would change the text.
  EXPECT_EQ(query("g.V().count()").value(), before);
}

}  // namespace
}  // namespace ostrel::kit
