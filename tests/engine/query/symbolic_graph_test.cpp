// Symbolic terms written into the graph as vertices and read back, on both
// layouts: round trips, the sorts recorded on variables, hand-made graphs
// that are no term, and graphs that would never end (cycles, depth).

#include "engine/query/symbolic_graph.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/query/property_conversion.h"
#include "engine/query/symbolic_codec.h"
#include "tests/support/modern_graph.h"
#include "tests/support/symbolic_terms.h"

namespace ostrel::test {
namespace {

// The bytes serve as the common measure in these tests: two terms count as the same when their
// encodings match.
std::string encoded(const SymbolicTerm& term) {
  std::pmr::string out;
  EXPECT_TRUE(encodeSymbolicTerm(term, out));
  return std::string(out);
}

// Runs on the modern graph, once for each storage layout. Every helper opens its own transaction,
// so what explode commits is read back by load and labelOf in a later one, never from the writer's
// view.
class SymbolicGraphTest : public ModernGraphTest {
 protected:
  // Runs `body` in a write transaction and commits it.
  template <class Body>
  void write(Body&& body) {
    // A failing ASSERT in here leaves only this function; the calling test goes on.
    auto txn = graph().beginWriteTxn();
    ASSERT_TRUE(txn);
    body(*txn);
    ASSERT_TRUE(graph().commitTxn(*txn));
  }

  // Writes the term in a transaction of its own and returns the root vertex. Success means the
  // commit has gone through too.
  Result<VertexId> explode(const SymbolicTerm& term, const SortMap& sorts = SortMap()) {
    auto txn = graph().beginWriteTxn();
    if (!txn) return fail(txn.error());
    auto root = explodeSymbolicTerm(graph(), *txn, term, sorts);
    if (!root) {
      // The write may have failed halfway, after some vertices were added; aborting drops them and
      // ends the transaction, so that the next helper can begin one.
      graph().abortTxn(*txn);
      return root;
    }
    if (auto committed = graph().commitTxn(*txn); !committed) return fail(committed.error());
    return root;
  }

  // The loaded term's bytes, or "ERROR:<name>".
  std::string load(VertexId root, SortMap* sorts = nullptr) {
    // loadSymbolicTerm fills a map by reference, so a throwaway one stands in when the caller does
    // not ask for sorts.
    SortMap local;
    auto txn = graph().beginReadTxn();
    if (!txn) return "ERROR:txn";
    auto term = loadSymbolicTerm(graph(), *txn, root, termResource(), sorts != nullptr ? *sorts : local);
    // Ended before the result is looked at, so that both returns below leave no read transaction
    // open. A read has nothing to commit, so abort is enough.
    graph().abortTxn(*txn);
    if (!term) return "ERROR:" + std::string(errorName(term.error()));
    return encoded(*term);
  }

  std::string labelOf(VertexId vertex) {
    auto txn = graph().beginReadTxn();
    if (!txn) return "";
    auto label = graph().getVertexLabel(*txn, vertex, termResource());
    graph().abortTxn(*txn);
    // The label comes back with a stored header in front, which is cut off before comparing. Any
    // failure gives "", which matches no expected label.
    return label ? std::string(stripStringHeader(label->label)) : "";
  }

 public:
  // A vertex with properties, in `txn`.
  VertexId node(Transaction& txn, std::string_view label,
                std::initializer_list<std::pair<std::string_view, PropertyValue>> properties = {}) {
    auto vertex = graph().addVertex(txn, label);
    EXPECT_TRUE(vertex);
    for (const auto& [key, value] : properties) EXPECT_TRUE(graph().setProperty(txn, *vertex, key, value));
    return *vertex;
  }
  // Adds an edge without properties. Like node, it is public because the build functions below
  // call it through a SymbolicGraphTest reference, and C++ does not let a derived test class reach
  // protected members that way.
  void link(Transaction& txn, VertexId from, VertexId to, std::string_view label) {
    EXPECT_TRUE(graph().addEdge(txn, from, to, label, {}));
  }
};

// Each term goes through explode and load, and must come back with equal bytes. The label of the
// root is checked as well, since a matching round trip alone would not show which kind of vertex
// was stored.
TEST_P(SymbolicGraphTest, TermsComeBackAsWritten) {
  struct Case {
    std::string name;
    // A function, so that each term is built when its case runs.
    std::function<SymbolicTerm()> term;
    std::string rootLabel;
  };
  // 5,000,000,000 is above the 32-bit maximum of 2,147,483,647 and so has to come back as a long.
  const std::vector<Case> cases = {
      {"int", [] { return integerTerm(-7); }, "SymbolicLit"},
      {"large long", [] { return literalTerm(Value::makeLong(5'000'000'000)); }, "SymbolicLit"},
      {"string", [] { return literalTerm(Value::makeString("a\"b", termResource())); }, "SymbolicLit"},
      {"boolean", [] { return literalTerm(Value::makeBoolean(true)); }, "SymbolicLit"},
      {"double", [] { return literalTerm(Value::makeDouble(2.5)); }, "SymbolicLit"},
      {"variable", [] { return variableTerm("x"); }, "SymbolicVar"},
      {"unary", [] { return unaryTerm(UnaryOp::neg, variableTerm("y")); }, "SymbolicOp"},
      {"binary", [] { return provableClaim(); }, "SymbolicOp"},
      {"call without arguments", [] { return callTerm("f", {}); }, "SymbolicCall"},
      {"call with three arguments",
       [] {
         // Three arguments of different kinds, a literal, a variable and an operator, so that a
         // swapped or lost argument changes the bytes.
         std::vector<SymbolicTerm> arguments;
         arguments.push_back(integerTerm(1));
         arguments.push_back(variableTerm("x"));
         arguments.push_back(refutableClaim("z"));
         return callTerm("g", std::move(arguments));
       },
       "SymbolicCall"},
      {"nested",
       [] {
         // Operators stand on both sides here, so each branch has to be followed below the first
         // level.
         return binaryTerm(BinaryOp::implies, unaryTerm(UnaryOp::not_, variableTerm("p")),
                           binaryTerm(BinaryOp::or_op, variableTerm("q"), literalTerm(Value::makeBoolean(false))));
       },
       "SymbolicOp"},
  };
  for (const Case& c : cases) {
    const SymbolicTerm term = c.term();
    auto root = explode(term);
    // Stops the whole test on failure, because the root is dereferenced in the checks that follow.
    ASSERT_TRUE(root) << c.name << ": " << errorName(root.error());
    EXPECT_EQ(labelOf(*root), c.rootLabel) << c.name;
    EXPECT_EQ(load(*root), encoded(term)) << c.name;
  }
}

// Both layouts read every whole number back as integer: a long literal
// that fits 32 bits comes back as an int, a larger one stays a long.
TEST_P(SymbolicGraphTest, WholeNumbersFollowTheKindTheStoreHandsBack) {
  // The literal is written as a long, although 7 fits an int.
  auto root = explode(literalTerm(Value::makeLong(7)));
  ASSERT_TRUE(root);
  auto txn = graph().beginReadTxn();
  ASSERT_TRUE(txn);
  auto stored = graph().getVertexProperty(*txn, *root, "value", termResource());
  graph().abortTxn(*txn);
  // Two levels: the read succeeded, and the property is there.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->tag(), PropertyTag::integer);
  // Compared with an int term on purpose. The encoding records the kind of number, so the bytes
  // are no longer those of the long that was written.
  EXPECT_EQ(load(*root), encoded(integerTerm(7)));
  // -5,000,000,000 is below the 32-bit minimum of -2,147,483,648, so it keeps its kind.
  auto large = explode(literalTerm(Value::makeLong(-5'000'000'000)));
  ASSERT_TRUE(large);
  EXPECT_EQ(load(*large), encoded(literalTerm(Value::makeLong(-5'000'000'000))));
}

TEST_P(SymbolicGraphTest, SortsTravelOnTheVariables) {
  SortMap sorts;
  // Only x gets a sort; n is left out to show what a variable without one reads as.
  sorts.emplace("x", "Real");
  auto root = explode(binaryTerm(BinaryOp::lt, variableTerm("x"), variableTerm("n")), sorts);
  ASSERT_TRUE(root);
  SortMap loaded;
  EXPECT_EQ(load(*root, &loaded), encoded(binaryTerm(BinaryOp::lt, variableTerm("x"), variableTerm("n"))));
  EXPECT_EQ(smtSortOf(loaded, "x"), "Real");
  // n was given no sort and reads as Int after loading. A name that does not occur in the term,
  // like m, has no sort at all, so the default is not handed out for unknown names.
  EXPECT_EQ(smtSortOf(loaded, "n"), "Int");
  EXPECT_EQ(smtSortOf(loaded, "m"), std::nullopt);
}

// A null literal has a byte encoding but no form in the graph. It sits below an operator here, so
// the error has to travel up from an operand, and explode then aborts its transaction.
TEST_P(SymbolicGraphTest, NullLiteralsCannotBeWritten) {
  auto root = explode(binaryTerm(BinaryOp::eq, variableTerm("x"), literalTerm(Value())));
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(), Error::UnsupportedLiteral);
}

// Builds vertices and edges directly instead of through explode, so the loader meets shapes that
// explode would not write: missing properties and edges, wrong types, shared vertices and cycles.
// Failures come back as a named error.
TEST_P(SymbolicGraphTest, HandMadeGraphs) {
  struct Case {
    std::string name;
    // Builds the graph inside the given transaction and returns the vertex where loading starts.
    std::function<VertexId(SymbolicGraphTest&, Transaction&)> build;
    std::string expected;  // the loaded term's bytes, or "ERROR:<name>"
  };
  using T = Transaction;
  using S = SymbolicGraphTest;
  auto text = [](std::string_view bytes) { return PropertyValue::string(bytes); };
  // An operator without an arity is looked up among the binary names, which is why "not" alone is
  // an invalid operator, while "not" with arity 1 is valid and merely lacks its operand. In the
  // header case the first four bytes are the stored header, and what remains is "hi".
  const std::vector<Case> cases = {
      {"a vertex of another label", [](S& s, T& t) { return s.node(t, "Person"); },
       "ERROR:UnknownSymbolicVertexLabel"},
      {"a literal without value", [&](S& s, T& t) { return s.node(t, "SymbolicLit", {{"lit_type", text("int")}}); },
       "ERROR:MissingProperty"},
      {"a literal holding a term",
       [](S& s, T& t) {
         // The property exists but holds an encoded term, which is no plain value; a literal may
         // not contain one.
         return s.node(t, "SymbolicLit", {{"value", PropertyValue::symbolic(encoded(variableTerm("x")))}});
       },
       "ERROR:UnsupportedLiteral"},
      {"a literal under the stored string header",
       [&](S& s, T& t) { return s.node(t, "SymbolicLit", {{"value", text(std::string("\x01\x00\x00\x00hi", 6))}}); },
       encoded(literalTerm(Value::makeString("hi", termResource())))},
      {"a variable whose name is a number",
       [](S& s, T& t) { return s.node(t, "SymbolicVar", {{"name", PropertyValue::integer(1)}}); },
       "ERROR:InvalidPropertyType"},
      {"a variable with an empty sort",
       [&](S& s, T& t) { return s.node(t, "SymbolicVar", {{"name", text("v")}, {"sort", text("")}}); },
       encoded(variableTerm("v"))},
      {"an unknown operator",
       [&](S& s, T& t) { return s.node(t, "SymbolicOp", {{"op", text("pow")}, {"arity", PropertyValue::integer(2)}}); },
       "ERROR:InvalidOperator"},
      {"a unary name read as binary",
       [&](S& s, T& t) { return s.node(t, "SymbolicOp", {{"op", text("not")}}); }, "ERROR:InvalidOperator"},
      {"a unary operator without operand",
       [&](S& s, T& t) { return s.node(t, "SymbolicOp", {{"op", text("not")}, {"arity", PropertyValue::integer(1)}}); },
       "ERROR:MissingOperand"},
      {"an operator without arity is binary",
       [&](S& s, T& t) {
         // No arity is set, so the edges left and right are followed: x > 3, the same bytes as
         // refutableClaim().
         VertexId op = s.node(t, "SymbolicOp", {{"op", text("gt")}});
         s.link(t, op, s.node(t, "SymbolicVar", {{"name", text("x")}}), "left");
         s.link(t, op, s.node(t, "SymbolicLit", {{"value", PropertyValue::integer(3)}}), "right");
         return op;
       },
       encoded(refutableClaim())},
      {"a binary operator without operands",
       [&](S& s, T& t) { return s.node(t, "SymbolicOp", {{"op", text("gt")}}); }, "ERROR:MissingLeftOperand"},
      {"a binary operator with its left operand only",
       [&](S& s, T& t) {
         // The left operand is looked for first. With no edge at all the error names the left one;
         // with this edge in place it names the right one.
         VertexId op = s.node(t, "SymbolicOp", {{"op", text("gt")}});
         s.link(t, op, s.node(t, "SymbolicVar", {{"name", text("x")}}), "left");
         return op;
       },
       "ERROR:MissingRightOperand"},
      {"a call missing its second argument",
       [&](S& s, T& t) {
         // The count says two arguments, so edges arg_0 and arg_1 are wanted. Only the first
         // exists, and a short call is an error, not a call with fewer arguments.
         VertexId call = s.node(t, "SymbolicCall", {{"name", text("f")}, {"arg_count", PropertyValue::integer(2)}});
         s.link(t, call, s.node(t, "SymbolicVar", {{"name", text("x")}}), "arg_0");
         return call;
       },
       "ERROR:MissingCallArg"},
      {"a call without a count",
       [&](S& s, T& t) { return s.node(t, "SymbolicCall", {{"name", text("f")}}); }, "ERROR:MissingProperty"},
      {"an operator that is its own operand",
       [&](S& s, T& t) {
         VertexId op = s.node(t, "SymbolicOp", {{"op", text("not")}, {"arity", PropertyValue::integer(1)}});
         // The edge leads back to its own vertex; without a record of visited vertices, loading
         // would never end.
         s.link(t, op, op, "operand");
         return op;
       },
       "ERROR:SymbolicVertexRevisited"},
      {"a cycle through two operators",
       [&](S& s, T& t) {
         // The walk goes from top to p on the left, then to below on the right, and from there
         // back to top, which it has already seen. The loop is found although no vertex points at
         // itself.
         VertexId top = s.node(t, "SymbolicOp", {{"op", text("and_op")}});
         VertexId below = s.node(t, "SymbolicOp", {{"op", text("neg")}, {"arity", PropertyValue::integer(1)}});
         s.link(t, top, s.node(t, "SymbolicVar", {{"name", text("p")}}), "left");
         s.link(t, top, below, "right");
         s.link(t, below, top, "operand");
         return top;
       },
       "ERROR:SymbolicVertexRevisited"},
      {"a node shared by two parents",
       [&](S& s, T& t) {
         // There is no cycle here, yet x is reached twice, by left and by right, and the second
         // visit is refused. A term in the graph is a tree: each use of a variable needs a vertex
         // of its own.
         VertexId op = s.node(t, "SymbolicOp", {{"op", text("eq")}});
         VertexId x = s.node(t, "SymbolicVar", {{"name", text("x")}});
         s.link(t, op, x, "left");
         s.link(t, op, x, "right");
         return op;
       },
       "ERROR:SymbolicVertexRevisited"},
      {"a chain deeper than the limit",
       [&](S& s, T& t) {
         // One operator here and kMaxSymbolicDepth more from the loop, then a variable. No vertex
         // repeats, so it is the depth limit and not the visited check that stops the load.
         VertexId top = s.node(t, "SymbolicOp", {{"op", text("not")}, {"arity", PropertyValue::integer(1)}});
         VertexId at = top;
         for (std::size_t i = 0; i < kMaxSymbolicDepth; ++i) {
           VertexId next = s.node(t, "SymbolicOp", {{"op", text("not")}, {"arity", PropertyValue::integer(1)}});
           s.link(t, at, next, "operand");
           // Moves down to the new operator, so the next one hangs below it and the chain grows by
           // one level a turn.
           at = next;
         }
         s.link(t, at, s.node(t, "SymbolicVar", {{"name", text("p")}}), "operand");
         return top;
       },
       "ERROR:NestingTooDeep"},
  };
  // All cases share one graph and earlier ones stay in it. That does no harm, because each load
  // starts at its own root and follows edges from there.
  for (const Case& c : cases) {
    VertexId root = 0;
    write([&](Transaction& txn) { root = c.build(*this, txn); });
    EXPECT_EQ(load(root), c.expected) << c.name;
  }
  // No vertex has this id, so the error is that of a missing vertex and not of an unknown label.
  EXPECT_EQ(load(ids().marko + 100000), "ERROR:NotFound");
}

// Runs every TEST_P above once per layout, with layoutName supplying the suffix that tells the
// runs apart.
INSTANTIATE_TEST_SUITE_P(BothLayouts, SymbolicGraphTest, kBothLayouts, layoutName);

}  // namespace
}  // namespace ostrel::test
