#pragma once
// The physical planner: decides whether a compiled step list can run on the
// projection executor (projection_executor.h), which pulls vertex ids from
// storage and projects them without traversers, and if so lists the
// operators it runs.
//
// The shape it takes: a vertex source ("V", optionally with numeric ids),
// then filters and walks that keep vertex ids (hasLabel, has, out, in, both,
// dedup, identity, limit, range, and order().by(key).limit(n)), and one
// terminal that produces scalars (id, values, valueMap, count, or values
// followed by sum).
//
// planTraversal never fails for a query it cannot take: it answers a plan
// with a rejection reason, and the caller runs the legacy executor instead.
// A rejected plan still lists every operator and the rewrites made, so
// explain can print them. Only allocation fails (OutOfMemory).
//
// Ownership: the plan's lists and an allocated reason come from the memory
// resource passed to planTraversal. Each operator points at its step in the
// caller's step list (the arguments are not copied), so a plan must not
// outlive the Bytecode it was made from.

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/query/bytecode.h"
#include "engine/query/value.h"

namespace ostrel {

// What an operator does, with the Gremlin step it comes from.
enum class PhysicalOpKind : std::uint8_t {
  vertices = 0,           // V
  vertices_by_label = 1,  // made only by the push_label_to_source rewrite
  has_label = 2,          // hasLabel
  property_eq = 3,        // has(key, value)
  adjacent_out = 4,       // out
  adjacent_in = 5,        // in
  adjacent_both = 6,      // both
  dedup = 7,
  identity = 8,
  id = 9,
  values = 10,
  value_map = 11,  // valueMap
  limit = 12,
  range = 13,
  order = 14,
  by = 15,
  top_n = 16,  // made only by the bounded_top_n rewrite
  count = 17,
  sum = 18,
  unsupported_step = 19,  // any other step name
};

// The kind of value flowing between two operators.
enum class OpValueKind : std::uint8_t { none = 0, vertex_id = 1, scalar = 2, unknown = 3 };

// The rewrites the planner applies to plans without path history.
enum class RewriteRule : std::uint8_t {
  remove_pure_identity = 0,
  push_label_to_source = 1,
  count_source_metadata = 2,
  bounded_top_n = 3,
};

// "vertices", "vertices_by_label", ..., "unsupported_step": the names that
// explain and the projection trace print.
std::string_view physicalOpName(PhysicalOpKind kind) noexcept;
// "none", "vertex_id", "scalar", "unknown".
std::string_view opValueKindName(OpValueKind kind) noexcept;
// "remove_pure_identity", "push_label_to_source", "count_source_metadata",
// "bounded_top_n".
std::string_view rewriteRuleName(RewriteRule rule) noexcept;

// The kind of a step name, compared exactly; unsupported_step for any
// name without an operator of its own.
PhysicalOpKind physicalOpKindOf(std::string_view stepName) noexcept;

// Whether an operator of `kind` may run with these arguments:
//   vertices                  any number, each int or long
//   vertices_by_label         never (only a rewrite makes one)
//   has_label, values, by     exactly one string
//   property_eq               a string key, then an int, long, string,
//                             boolean or double
//   adjacent_*                none, or one string (the edge label)
//   value_map                 any number of strings
//   limit                     one int or long, not negative
//   range                     two ints or longs, neither negative
//   top_n                     anything
//   dedup, identity, id, order, count, sum     none
//   unsupported_step          never
bool checkOpArguments(std::span<const Value> arguments, PhysicalOpKind kind) noexcept;

struct PhysicalOp {
  // The step it runs, borrowed from the caller's step list. top_n carries
  // its `by` step; vertices_by_label its `hasLabel` step.
  const Instruction* instruction = nullptr;
  // Position in the step list (0-based): the V step for vertices_by_label,
  // the limit step for top_n.
  std::uint64_t instructionIndex = 0;
  PhysicalOpKind kind = PhysicalOpKind::unsupported_step;
  OpValueKind inputKind = OpValueKind::none;
  OpValueKind outputKind = OpValueKind::unknown;
  bool needsPath = false;

  std::span<const Value> arguments() const noexcept {
    return instruction ? std::span<const Value>(instruction->arguments) : std::span<const Value>();
  }
};

struct PhysicalPlan {
  explicit PhysicalPlan(std::pmr::memory_resource* resource) : operators(resource), rewrites(resource) {}

  std::pmr::vector<PhysicalOp> operators;
  // One entry per rewrite applied, in the order applied.
  std::pmr::vector<RewriteRule> rewrites;
  // Set: the projection executor cannot run this plan, and why.
  std::optional<std::pmr::string> rejection;

  bool accepted() const noexcept { return !rejection.has_value(); }
};

// Appends one operator (the list grows by half plus one). Throws
// std::bad_alloc.
void appendPhysicalOp(PhysicalPlan& plan, const PhysicalOp& op);
// Appends one rewrite record. Throws std::bad_alloc.
void appendRewriteRule(PhysicalPlan& plan, RewriteRule rule);
// Removes the operator at `index` keeping the order of the rest; answers
// the removed operator.
PhysicalOp removePhysicalOp(PhysicalPlan& plan, std::size_t index) noexcept;

// Plans `steps` (sourceCount: the number of source instructions of the
// Bytecode). Every step becomes an operator; a plan the projection executor
// cannot run carries the first rejection reason found:
//   "source instructions unsupported", "unsupported step: <name>",
//   "unsupported arguments: <name>", "nested/side-effect step: <name>",
//   "vertex source required", "operator sequence unsupported",
//   "operator input kind unsupported", "sum requires values()",
//   "terminal operator must end traversal", "terminal operator unsupported".
// Fails only with OutOfMemory (nothing of the plan stays allocated then).
Result<PhysicalPlan> planTraversal(std::pmr::memory_resource* resource, std::span<const Instruction> steps,
                                   std::size_t sourceCount);

}  // namespace ostrel
