#pragma once
// Symbolic terms as bytes and as SMT-LIB text.
//
// Byte encoding (the payload of a stored `symbolic` property and the form
// terms are compared in), big-endian, children after their parent:
//   01 kind payload    literal: int 4 bytes, long 8, string u32 length and
//                      bytes, boolean 1 byte, double its 8 bit-pattern
//                      bytes, null_val nothing
//   02 u16 name        variable (its sort is not encoded)
//   03 op operand      unary operator
//   04 op left right   binary operator
//   05 u16 name u16 n  call with n arguments
//
// Every walk over a term (encoding, decoding, printing, collecting names)
// stops at kMaxSymbolicDepth levels with NestingTooDeep, so no input can
// exhaust the stack.

#include <cstddef>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "engine/base/error.h"
#include "engine/query/symbolic_term.h"

namespace ostrel {

inline constexpr std::size_t kMaxSymbolicDepth = 512;

// Appends the encoding of `term` to `out`. UnsupportedSymbolicLiteral for a
// literal of another kind; Overflow for a name, argument count or string
// beyond the format's limits; NestingTooDeep. Throws std::bad_alloc.
Result<void> encodeSymbolicTerm(const SymbolicTerm& term, std::pmr::string& out);

// One term from the front of `bytes` (advanced past it). InvalidSymbolicTag
// for an unknown first byte or operator, UnsupportedSymbolicLiteral,
// EndOfStream when the bytes end early, NestingTooDeep, OutOfMemory.
Result<SymbolicTerm> decodeSymbolicTerm(std::pmr::memory_resource* resource, std::string_view& bytes);
// All of `bytes` as one term: trailing bytes are InvalidSymbolicTag.
Result<SymbolicTerm> decodeWholeSymbolicTerm(std::pmr::memory_resource* resource, std::string_view bytes);

// The operator of a name ("not", "neg", "abs"; "eq" ... "implies"), exact.
std::optional<UnaryOp> unaryOpByName(std::string_view name) noexcept;
std::optional<BinaryOp> binaryOpByName(std::string_view name) noexcept;
// The name of an operator code ("" for a code outside the table).
std::string_view unaryOpName(std::uint8_t op) noexcept;
std::string_view binaryOpName(std::uint8_t op) noexcept;

// An SMT-LIB simple symbol: 1 to 256 bytes of ASCII letters, digits and
// ~ ! @ $ % ^ & * _ - + = < > . ? /, not starting with a digit.
bool isSmtSymbol(std::string_view text) noexcept;

// Appends the SMT-LIB form of `term`. Z3InvalidSymbol for a variable or
// call name that is not a simple symbol, UnsupportedLiteral for a null or
// other literal, NestingTooDeep. Throws std::bad_alloc.
Result<void> writeSmtExpr(const SymbolicTerm& term, std::pmr::string& out);

// Adds every variable name of `term` to `names`. NestingTooDeep. Throws
// std::bad_alloc.
Result<void> collectSymbolicVars(const SymbolicTerm& term, std::pmr::unordered_set<std::pmr::string>& names);

}  // namespace ostrel
