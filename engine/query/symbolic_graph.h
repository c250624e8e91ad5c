#pragma once
// Symbolic terms as vertices and edges: explodeSymbolicTerm writes one
// vertex per node and loadSymbolicTerm reads such a tree back.
//
//   label          properties                       out-edges to children
//   SymbolicLit    "value", "lit_type"              none
//   SymbolicVar    "name", "sort"                   none
//   SymbolicOp     "op" (operator name), "arity"    "operand" (arity 1);
//                  (1 or 2)                         "left", "right" (2)
//   SymbolicCall   "name", "arg_count"              "arg_0", "arg_1", ...
//
// Literal values keep the property kind of their Value (int as integer,
// long as long, ...); reading follows the kind the store hands back, so a
// store that reads every whole number back as integer turns a long
// literal that fits 32 bits into an int literal (a larger one stays long).
//
// The graph is outside input: loading stops at kMaxSymbolicDepth levels
// with NestingTooDeep, and a vertex reached a second time (a cycle, or a
// node shared by two parents, which no written tree has) fails with
// SymbolicVertexRevisited instead of recursing on.

#include <functional>
#include <map>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/query/symbolic_term.h"
#include "engine/storage/graph_store.h"

namespace ostrel {

// Variable name to SMT-LIB sort text.
using SortMap = std::pmr::map<std::pmr::string, std::pmr::string, std::less<>>;

inline constexpr std::string_view kDefaultSmtSort = "Int";

// The sort recorded for `name`, or none.
std::optional<std::string_view> smtSortOf(const SortMap& sorts, std::string_view name) noexcept;

// Writes `term` as a tree of vertices inside `txn` (a write transaction)
// and answers the root's id. A variable's "sort" comes from `sorts`, else
// "Int". UnsupportedLiteral for a null (or other) literal; NestingTooDeep;
// storage errors. A failure leaves what was written to the caller's abort.
Result<VertexId> explodeSymbolicTerm(GraphStore& store, Transaction& txn, const SymbolicTerm& term,
                                     const SortMap& sorts);

// Reads the tree whose root is `root` back as a term built with
// `resource`, recording each variable's sort in `sorts`.
// UnknownSymbolicVertexLabel, MissingProperty, InvalidPropertyType,
// UnsupportedLiteral, InvalidOperator, MissingOperand, MissingLeftOperand,
// MissingRightOperand, MissingCallArg, NestingTooDeep,
// SymbolicVertexRevisited, NotFound for a vertex that does not exist, and
// storage errors; OutOfMemory.
Result<SymbolicTerm> loadSymbolicTerm(GraphStore& store, Transaction& txn, VertexId root,
                                      std::pmr::memory_resource* resource, SortMap& sorts);

}  // namespace ostrel
