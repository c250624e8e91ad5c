// The byte encoding of symbolic terms, their SMT-LIB text, and the
// operator and symbol checks.

#include "engine/query/symbolic_codec.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/symbolic_terms.h"

namespace ostrel {
namespace {

using test::binaryTerm;
using test::callTerm;
using test::literalTerm;
using test::unaryTerm;
using test::variableTerm;

std::pmr::memory_resource* heap() { return test::termResource(); }

// A failed encoding is reported but does not stop the test; the bytes written so far are returned.
std::string encoded(const SymbolicTerm& term) {
  std::pmr::string out;
  auto written = encodeSymbolicTerm(term, out);
  EXPECT_TRUE(written);
  return std::string(out);
}

// Puts text and error into one string, so one EXPECT_EQ can check either outcome; errors read
// "ERROR:" plus their name.
std::string smt(const SymbolicTerm& term) {
  std::pmr::string out;
  auto written = writeSmtExpr(term, out);
  if (!written) return "ERROR:" + std::string(errorName(written.error()));
  return std::string(out);
}

// Pins the exact bytes, which a round trip alone would not: an encoder and a decoder changed in
// the same way would still agree with each other.
TEST(SymbolicCodec, KnownEncodings) {
  // 01 marks a literal, 00 its int kind, then come four bytes with the highest first. The explicit
  // length 6 is needed because the bytes contain zeros, at which a plain C string would end.
  EXPECT_EQ(encoded(literalTerm(Value::makeInt(1))), std::string("\x01\x00\x00\x00\x00\x01", 6));
  EXPECT_EQ(encoded(literalTerm(Value::makeBoolean(true))), std::string("\x01\x0A\x01", 3));
  EXPECT_EQ(encoded(literalTerm(Value())), std::string("\x01\x0D", 2));
  // 02 marks a variable, followed by a two-byte name length, 00 01, and the name. The escape ends
  // before the 'x', which is no hex digit.
  EXPECT_EQ(encoded(variableTerm("x")), std::string("\x02\x00\x01x", 4));
}

TEST(SymbolicCodec, RoundTripsEveryKind) {
  std::vector<SymbolicTerm> terms;
  terms.push_back(literalTerm(Value::makeInt(-7)));
  // -(2^40) does not fit 32 bits, so a long cut to an int would show here.
  terms.push_back(literalTerm(Value::makeLong(-(std::int64_t{1} << 40))));
  terms.push_back(literalTerm(Value::makeString("a \"long\" string of text", heap())));
  terms.push_back(literalTerm(Value::makeBoolean(false)));
  terms.push_back(literalTerm(Value::makeDouble(2.5)));
  terms.push_back(literalTerm(Value()));
  terms.push_back(variableTerm("x"));
  terms.push_back(unaryTerm(UnaryOp::neg, variableTerm("y")));
  terms.push_back(binaryTerm(BinaryOp::implies, variableTerm("a"), literalTerm(Value::makeInt(3))));
  // A call with no arguments must keep its empty list; the next one mixes three kinds of operand
  // to show that their order survives.
  terms.push_back(callTerm("f", {}));
  {
    std::vector<SymbolicTerm> arguments;
    arguments.push_back(variableTerm("p"));
    arguments.push_back(literalTerm(Value::makeInt(1)));
    arguments.push_back(unaryTerm(UnaryOp::not_, variableTerm("q")));
    terms.push_back(callTerm("g", std::move(arguments)));
  }
  for (const SymbolicTerm& term : terms) {
    const std::string bytes = encoded(term);
    auto decoded = decodeWholeSymbolicTerm(heap(), bytes);
    ASSERT_TRUE(decoded) << errorName(decoded.error());
    // Terms are compared by encoding the decoded one again and matching the bytes, so kinds, names
    // and operand order are all covered at once.
    EXPECT_EQ(encoded(*decoded), bytes);
  }
}

TEST(SymbolicCodec, RefusesBadBytes) {
  struct Bad {
    std::string bytes;
    // The exact error matters: input that ends too soon is told apart from bytes that have no
    // meaning.
    Error error;
  };
  // Some cases have a wrong tag or operator byte, others stop early. The string case announces 5
  // bytes and brings 2, and its literal is split because 'a' and 'b' would otherwise be read as
  // hex digits of the escape. The last one is a whole null literal with one byte too many, which
  // decoding a whole term refuses.
  const Bad kBad[] = {
      {std::string("\x06", 1), Error::InvalidSymbolicTag},
      {std::string("\x01\x03", 2), Error::UnsupportedSymbolicLiteral},
      {std::string("\x01\x20", 2), Error::InvalidSymbolicTag},
      {std::string("\x01\x02\x00\x00\x00\x05" "ab", 8), Error::EndOfStream},
      {std::string("\x03\x03\x02\x00\x01x", 6), Error::InvalidSymbolicTag},
      {std::string("\x04\x0F\x02\x00\x01x\x02\x00\x01y", 10), Error::InvalidSymbolicTag},
      {std::string("\x04\x00\x02\x00\x01x", 6), Error::EndOfStream},
      {std::string("", 0), Error::EndOfStream},
      {std::string("\x01\x0D\x01", 3), Error::InvalidSymbolicTag},
  };
  for (const Bad& bad : kBad) {
    auto decoded = decodeWholeSymbolicTerm(heap(), bad.bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), bad.error) << errorName(decoded.error());
  }
}

TEST(SymbolicCodec, DeepInputStopsWithAnError) {
  // A chain of unary operators far deeper than any real claim.
  std::string bytes;
  // Each 03 00 is one unary operator waiting for its operand, so 100000 of them nest as deep.
  // Decoding must stop at the limit instead of recursing until the stack runs out.
  for (int i = 0; i < 100000; ++i) bytes += std::string("\x03\x00", 2);
  bytes += std::string("\x02\x00\x01x", 4);
  auto decoded = decodeWholeSymbolicTerm(heap(), bytes);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), Error::NestingTooDeep);
  // Just under the limit still decodes, and prints.
  std::string shallow;
  // Runs kMaxSymbolicDepth - 1 times; with the variable at the bottom the term has exactly
  // kMaxSymbolicDepth nodes, the deepest that still passes.
  for (std::size_t i = 0; i + 1 < kMaxSymbolicDepth; ++i) shallow += std::string("\x03\x00", 2);
  shallow += std::string("\x02\x00\x01x", 4);
  auto ok = decodeWholeSymbolicTerm(heap(), shallow);
  ASSERT_TRUE(ok) << errorName(ok.error());
  // Every operator adds six characters, its brackets, name and space, and the x adds one. With two
  // operators that would be 2 * 6 + 1 = 13.
  EXPECT_EQ(smt(*ok).size(), (kMaxSymbolicDepth - 1) * 6 + 1);
}

TEST(SymbolicCodec, SmtText) {
  EXPECT_EQ(smt(binaryTerm(BinaryOp::gt, binaryTerm(BinaryOp::add, variableTerm("x"), literalTerm(Value::makeInt(1))), variableTerm("x"))),
            "(> (+ x 1) x)");
  // Inside an SMT-LIB string a quote is written as two quotes, so a"b becomes "a""b".
  EXPECT_EQ(smt(literalTerm(Value::makeString("a\"b", heap()))), "\"a\"\"b\"");
  EXPECT_EQ(smt(literalTerm(Value::makeInt(-5))), "-5");
  EXPECT_EQ(smt(literalTerm(Value::makeDouble(0.5))), "0.5");
  EXPECT_EQ(smt(literalTerm(Value::makeBoolean(true))), "true");
  // Null has a byte encoding, as KnownEncodings shows, but no SMT text, so writing it fails.
  EXPECT_EQ(smt(literalTerm(Value())), "ERROR:UnsupportedLiteral");
  EXPECT_EQ(smt(unaryTerm(UnaryOp::neg, variableTerm("y"))), "(- y)");
  EXPECT_EQ(smt(binaryTerm(BinaryOp::neq, variableTerm("a"), variableTerm("b"))), "(distinct a b)");
  EXPECT_EQ(smt(callTerm("f", {})), "(f)");
  EXPECT_EQ(smt(variableTerm("1x")), "ERROR:Z3InvalidSymbol");
  // Names go into the text as they are. One with spaces and brackets would be read as several
  // parts of the expression, so it gives an error and no text.
  EXPECT_EQ(smt(variableTerm("x) (assert false")), "ERROR:Z3InvalidSymbol");
  // Function names pass the same check as variables.
  EXPECT_EQ(smt(callTerm("f g", {})), "ERROR:Z3InvalidSymbol");
}

TEST(SymbolicCodec, SymbolsAndOperators) {
  // Letters, digits after the first place and this set of punctuation may form a symbol.
  for (std::string_view good : {"x1", "a.b", "<=", "unsat_x", "~!@$%^&*_-+=<>.?/"}) EXPECT_TRUE(isSmtSymbol(good)) << good;
  for (std::string_view bad : {"1x", "", "a b", "a\"b", "a|b", "(x)"}) EXPECT_FALSE(isSmtSymbol(bad)) << bad;
  // 256 characters is the longest name accepted; 257 is refused.
  EXPECT_TRUE(isSmtSymbol(std::string(256, 'a')));
  EXPECT_FALSE(isSmtSymbol(std::string(257, 'a')));
  EXPECT_EQ(unaryOpByName("abs"), UnaryOp::abs);
  // The enumerator carries an underscore because xor is a reserved word in C++; the name looked up
  // does not.
  EXPECT_EQ(binaryOpByName("xor"), BinaryOp::xor_);
  EXPECT_EQ(binaryOpByName("implies"), BinaryOp::implies);
  // Lookup is by exact case, and each table knows its own operators only: eq is binary, so the
  // unary lookup finds nothing.
  EXPECT_FALSE(binaryOpByName("Eq"));
  EXPECT_FALSE(unaryOpByName("eq"));
}

}  // namespace
}  // namespace ostrel
