/*
 * Each builder returns a term by value and moves its operands in, so calls nest into a tree that
 * owns its children. The kind says which other fields count: literal, name, or op with operands.
 * The claims at the end are ready-made comparisons built from these pieces.
 */
#pragma once
// Builders of small symbolic terms for tests, on the default resource.

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/query/symbolic_term.h"

namespace ostrel::test {

inline std::pmr::memory_resource* termResource() { return std::pmr::get_default_resource(); }

inline SymbolicTerm literalTerm(Value value) {
  SymbolicTerm term(termResource());
  term.kind = SymbolicKind::literal;
  term.literal = std::move(value);
  return term;
}

inline SymbolicTerm integerTerm(std::int32_t number) { return literalTerm(Value::makeInt(number)); }

inline SymbolicTerm variableTerm(std::string_view name) {
  SymbolicTerm term(termResource());
  term.kind = SymbolicKind::variable;
  term.name = ByteString(name, termResource());
  return term;
}

inline SymbolicTerm unaryTerm(UnaryOp op, SymbolicTerm operand) {
  SymbolicTerm term(termResource());
  term.kind = SymbolicKind::unary_op;
  // Only the number of the operator is stored; kind tells whether to read it as a UnaryOp or a
  // BinaryOp.
  term.op = static_cast<std::uint8_t>(op);
  term.operands.push_back(std::move(operand));
  return term;
}

inline SymbolicTerm binaryTerm(BinaryOp op, SymbolicTerm left, SymbolicTerm right) {
  SymbolicTerm term(termResource());
  term.kind = SymbolicKind::binary_op;
  term.op = static_cast<std::uint8_t>(op);
  // Order matters: operand 0 is the left side, operand 1 the right.
  term.operands.push_back(std::move(left));
  term.operands.push_back(std::move(right));
  return term;
}

inline SymbolicTerm callTerm(std::string_view name, std::vector<SymbolicTerm> arguments) {
  SymbolicTerm term(termResource());
  term.kind = SymbolicKind::call;
  term.name = ByteString(name, termResource());
  for (SymbolicTerm& argument : arguments) term.operands.push_back(std::move(argument));
  return term;
}

// x + 1 > x: holds for every integer x.
inline SymbolicTerm provableClaim() {
  // The two x terms are separate objects linked only by name; x = 4 gives 5 > 4.
  return binaryTerm(BinaryOp::gt, binaryTerm(BinaryOp::add, variableTerm("x"), integerTerm(1)), variableTerm("x"));
}

// <name> > 3: 0 refutes it.
inline SymbolicTerm refutableClaim(std::string_view name = "x") {
  // True for some values and false for others: 4 > 3 holds, 3 > 3 does not.
  return binaryTerm(BinaryOp::gt, variableTerm(name), integerTerm(3));
}

}  // namespace ostrel::test
