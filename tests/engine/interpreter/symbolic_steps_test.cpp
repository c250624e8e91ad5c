// smtProve and explodeSymbolic end to end: claims stored as symbolic
// properties or written as vertex trees, proved by the installed z3.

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


// p or not p: holds when p is a Bool, and is no well-sorted claim over an
// Int (the solver then answers neither sat nor unsat).
SymbolicTerm excludedMiddle() {
  return binaryTerm(BinaryOp::or_op, variableTerm("p"), unaryTerm(UnaryOp::not_, variableTerm("p")));
}

class ExplodeSymbolicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    claim_ = gremlin_.addVertex("claim", {{"require", PropertyValue::symbolic(bytesOf(excludedMiddle()))}});
    refuted_ = gremlin_.addVertex("claim", {{"require", PropertyValue::symbolic(bytesOf(refutableClaim()))}});
  }
  std::string at(VertexId id) { return "g.V(" + std::to_string(id) + ")"; }
  std::string run(const std::string& script) { return gremlin_.run(script); }

  GremlinRunner gremlin_;
  VertexId claim_ = 0, refuted_ = 0;
};

TEST_F(ExplodeSymbolicTest, WritesTheClaimAsATreeAndStandsOnItsRoot) {
  EXPECT_EQ(run(at(claim_) + ".explodeSymbolic().label()"), R"(["SymbolicOp"])");
  EXPECT_EQ(run("g.V().hasLabel('SymbolicOp').values('op').order()"), R"(["not","or_op"])");
  EXPECT_EQ(run("g.V().hasLabel('SymbolicVar').values('sort')"), R"(["Int","Int"])");
  // Each traverser writes a tree of its own.
  EXPECT_EQ(run(at(claim_) + ".explodeSymbolic().count()"), "[1]");
  EXPECT_EQ(run("g.V().hasLabel('SymbolicOp').has('op', 'or_op').count()"), "[2]");
  // The path is not extended: the root replaces the claim's vertex.
  EXPECT_EQ(run(at(claim_) + ".explodeSymbolic().path().count(local)"), "[1]");
  // A tree's root is read through the formula key like any vertex.
  EXPECT_EQ(run("g.V().hasLabel('SymbolicOp').explodeSymbolic()"), "[]");
  EXPECT_EQ(run("g.inject(1, 'x').explodeSymbolic()"), "[]");
}

TEST_F(ExplodeSymbolicTest, SortMapEntriesThatAreNoTextBecomeInt) {
  EXPECT_EQ(run(at(refuted_) + ".explodeSymbolic('require', ['x': 3]).count()"), "[1]");
  EXPECT_EQ(run("g.V().hasLabel('SymbolicVar').values('sort')"), R"(["Int"])");
  EXPECT_EQ(run(at(refuted_) + ".explodeSymbolic('require', ['x': 'Real']).count()"), "[1]");
  EXPECT_EQ(run("g.V().hasLabel('SymbolicVar').values('sort').order()"), R"(["Int","Real"])");
}

TEST_F(ExplodeSymbolicTest, TreesAreProvedWithTheirStoredSorts) {
  struct Case {
    std::string script;
    std::string json;
  };
  const Case kCases[] = {
      // From the property: the sort map decides.
      {at(claim_) + ".smtProve('require', ['p': 'Bool']).count()", "[1]"},
      {at(claim_) + ".smtProve().count()", "[0]"},
      // From the tree: the sorts written on its variables decide, the map
      // is not read.
      {at(claim_) + ".explodeSymbolic('require', ['p': 'Bool']).smtProve().count()", "[1]"},
      {at(claim_) + ".explodeSymbolic().smtProve('require', ['p': 'Bool']).count()", "[0]"},
      {at(refuted_) + ".explodeSymbolic().smtProve().count()", "[0]"},
      {"g.V().hasLabel('claim').explodeSymbolic('require', ['p': 'Bool']).smtProve().label()", R"(["SymbolicOp"])"},
  };
  for (const Case& c : kCases) EXPECT_EQ(run(c.script), c.json) << c.script;
}

TEST_F(ExplodeSymbolicTest, UnreadableTreesFailTheRun) {
  VertexId stray = gremlin_.addVertex("SymbolicJunk");
  VertexId cycle = gremlin_.addVertex("SymbolicOp", {{"op", PropertyValue::string("not")},
                                                     {"arity", PropertyValue::integer(1)}});
  gremlin_.addEdge(cycle, cycle, "operand");
  EXPECT_EQ(run(at(stray) + ".smtProve()"), R"(["ERROR:UnknownSymbolicVertexLabel"])");
  EXPECT_EQ(run(at(cycle) + ".smtProve()"), R"(["ERROR:SymbolicVertexRevisited"])");
  // A short label is no tree root: read through the key, no claim.
  VertexId plain = gremlin_.addVertex("Symbol");
  EXPECT_EQ(run(at(plain) + ".smtProve()"), "[]");
}

TEST_F(ExplodeSymbolicTest, AFailedWriteLeavesNoPartOfTheTree) {
  const SymbolicTerm withNull = binaryTerm(BinaryOp::eq, variableTerm("x"), literalTerm(Value()));
  VertexId broken = gremlin_.addVertex("claim", {{"require", PropertyValue::symbolic(bytesOf(withNull))}});
  EXPECT_EQ(run(at(broken) + ".explodeSymbolic()"), R"(["ERROR:UnsupportedLiteral"])");
  EXPECT_EQ(run("g.V().hasLabel('SymbolicOp').count()"), "[0]");
  EXPECT_EQ(run("g.V().hasLabel('SymbolicVar').count()"), "[0]");
  // A whole tree written, then a later step fails: nothing stays.
  EXPECT_EQ(run(at(claim_) + ".explodeSymbolic().fail('stop')"), R"(["ERROR:GremlinFail"])");
  EXPECT_EQ(run("g.V().hasLabel('SymbolicOp').count()"), "[0]");
  GremlinRunner::Options readOnly;
  readOnly.forceReadTransaction = true;
  EXPECT_EQ(gremlin_.run(at(claim_) + ".explodeSymbolic()", readOnly), R"(["ERROR:ReadOnlySession"])");
}

TEST_F(ExplodeSymbolicTest, RunsThatMayNotStartProcessesRefuseToProve) {
  GremlinRunner::Options inert;
  inert.config.mayStartProcesses = false;
  EXPECT_EQ(gremlin_.run(at(claim_) + ".smtProve()", inert), R"(["ERROR:OperationUnsupported"])");
  // Without a claim nothing is proved, so nothing fails.
  EXPECT_EQ(gremlin_.run("g.inject(1).smtProve()", inert), "[]");
  EXPECT_EQ(gremlin_.run("g.V().hasLabel('nothing').smtProve()", inert), "[]");
}

}  // namespace
}  // namespace ostrel::test
