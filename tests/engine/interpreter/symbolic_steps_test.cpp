// smtProve end to end: claims stored as symbolic properties, proved by the
// installed z3.

#include <gtest/gtest.h>

#include <string>

#include "engine/query/symbolic_codec.h"
#include "tests/support/gremlin_runner.h"
#include "tests/support/symbolic_terms.h"

namespace ostrel::test {
namespace {

std::string bytesOf(const SymbolicTerm& term) {
  std::pmr::string out;
  EXPECT_TRUE(encodeSymbolicTerm(term, out));
  return std::string(out);
}

TEST(SymbolicSteps, SmtProveKeepsProvenClaims) {
  GremlinRunner gremlin;
  const std::string holds = bytesOf(provableClaim());
  const std::string fails = bytesOf(refutableClaim());
  const std::string badName = bytesOf(refutableClaim("x y"));
  VertexId proven = gremlin.addVertex("claim", {{"require", PropertyValue::symbolic(holds)}});
  VertexId refuted = gremlin.addVertex("claim", {{"require", PropertyValue::symbolic(fails)}});
  VertexId other = gremlin.addVertex("claim", {{"rule", PropertyValue::symbolic(holds)},
                                               {"require", PropertyValue::string("x > 3")}});
  VertexId invalid = gremlin.addVertex("claim", {{"require", PropertyValue::symbolic(badName)}});
  auto ids = [](VertexId id) { return std::to_string(id); };

  EXPECT_EQ(gremlin.run("g.V(" + ids(proven) + ").smtProve().count()"), "[1]");
  EXPECT_EQ(gremlin.run("g.V(" + ids(refuted) + ").smtProve().count()"), "[0]");
  // A plain string under the key, or no property at all: no claim.
  EXPECT_EQ(gremlin.run("g.V(" + ids(other) + ").smtProve().count()"), "[0]");
  EXPECT_EQ(gremlin.run("g.V(" + ids(other) + ").smtProve('missing').count()"), "[0]");
  EXPECT_EQ(gremlin.run("g.V(" + ids(other) + ").smtProve('rule').count()"), "[1]");
  // A sort from the sort map; a sort that is not a symbol is refused.
  EXPECT_EQ(gremlin.run("g.V(" + ids(proven) + ").smtProve('require', ['x': 'Real']).count()"), "[1]");
  EXPECT_EQ(gremlin.run("g.V(" + ids(proven) + ").smtProve('require', ['x': 3]).count()"), "[1]");
  EXPECT_EQ(gremlin.run("g.V(" + ids(proven) + ").smtProve('require', ['x': 'Int) (assert false']).count()"),
            R"(["ERROR:Z3InvalidSort"])");
  EXPECT_EQ(gremlin.run("g.V(" + ids(invalid) + ").smtProve().count()"), R"(["ERROR:Z3InvalidSymbol"])");
  // Numbers and strings carry no claim; no solver is started.
  EXPECT_EQ(gremlin.run("g.inject(1, 'x').smtProve()"), "[]");
}

}  // namespace
}  // namespace ostrel::test
