#pragma once
// SymbolicTerm: a logical or arithmetic expression carried as data, the
// payload of a `symbolic` Value: a tree of literals, variables, unary and
// binary operators and function calls. A term owns its whole tree; its
// children are held inline in one operand array.

#include <cstdint>
#include <memory_resource>
#include <vector>

#include "engine/base/error.h"
#include "engine/query/byte_string.h"
#include "engine/query/value.h"

namespace ostrel {

enum class SymbolicKind : std::uint8_t { literal = 0, variable = 1, unary_op = 2, binary_op = 3, call = 4 };

// Operator codes; their names are "not", "neg", "abs".
enum class UnaryOp : std::uint8_t { not_ = 0, neg = 1, abs = 2 };

// Operator codes; their names are those of the enumerators, with "xor" for
// xor_.
enum class BinaryOp : std::uint8_t {
  eq = 0, neq = 1, gt = 2, gte = 3, lt = 4, lte = 5, add = 6, sub = 7,
  mul = 8, div = 9, mod = 10, and_op = 11, or_op = 12, xor_ = 13, implies = 14,
};

struct SymbolicTerm {
  explicit SymbolicTerm(std::pmr::memory_resource* resource) noexcept : operands(resource) {}

  std::pmr::memory_resource* resource() const noexcept { return operands.get_allocator().resource(); }

  SymbolicKind kind = SymbolicKind::literal;
  // The UnaryOp or BinaryOp of an operator node.
  std::uint8_t op = 0;
  // The literal of a literal node (int, long, string, boolean, double or
  // null_val).
  Value literal;
  // The variable's name, or the called function's name.
  ByteString name;
  // Unary: the operand; binary: left then right; call: the arguments.
  std::pmr::vector<SymbolicTerm> operands;
};

// A deep copy of the whole tree into `resource`.
Result<SymbolicTerm> cloneSymbolicTerm(const SymbolicTerm& term, std::pmr::memory_resource* resource);

}  // namespace ostrel
