#pragma once
// The ways two Values are "the same", the numeric reading of a Value, the
// predicate test the traversal steps share, and the sack operators.
//
// Three equalities, each for its own users:
// - sameElement: two vertices, or two edges, with equal ids. Element
//   identity for where(eq('a')) and simplePath.
// - valuesEqual: the loose equality of label bindings and option keys:
//   elements by identity, strings by bytes (a stored string header
//   ignored), 1, 1L, 1.0 and true equal, a string never equal to a number,
//   and every container unequal to everything.
// - sameValue with hashValue: typed structural equality for dedup and the
//   other set-like steps: numbers equal across int, long and double by
//   exact value (never across booleans or strings), strings by bytes,
//   elements by kind and id, lists, sets and paths member by member, maps
//   by the same keys holding same values (in any order), property objects
//   by key and value. hashValue agrees
//   with it: sameValue(a, b) implies hashValue(a) == hashValue(b).
//
// Every function is pure and allocates nothing, except applySackOperator
// (the result's memory) which throws std::bad_alloc as the Value makers do.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "engine/query/step_analysis.h"
#include "engine/query/value.h"

namespace ostrel {

// int, long and double as their value, boolean as 1.0 or 0.0; none else.
std::optional<double> valueAsDouble(const Value& value) noexcept;

bool sameElement(const Value& a, const Value& b) noexcept;
bool valuesEqual(const Value& a, const Value& b) noexcept;

bool sameValue(const Value& a, const Value& b) noexcept;
std::size_t hashValue(const Value& value) noexcept;

// Hash and equality objects for unordered containers keyed by Values.
struct ValueHash {
  std::size_t operator()(const Value* value) const noexcept { return hashValue(*value); }
};
struct ValueSame {
  bool operator()(const Value* a, const Value* b) const noexcept { return sameValue(*a, *b); }
};

// The Pick tokens of option(): "none" / "any" as a string, an
// argument-less predicate, or the two-step bytecode Pick.none / Pick.any.
enum class PickToken : std::uint8_t { none_token, pickNone, pickAny, pickUnproductive };
PickToken pickTokenOf(const Value& key) noexcept;

// Whether `subject` satisfies the predicate `kind` with `arguments`.
// Comparisons (eq, neq, gt, ...) order numbers by value and strings by
// bytes; numbers and strings never compare (eq false, neq true, the order
// comparisons false). within / without test membership with valuesEqual
// (a single list argument is the set); inside, outside and between take
// two bounds; the text predicates need two strings. and / or / not combine
// predicate arguments.
bool predicateHolds(PredicateKind kind, const Value& subject, std::span<const Value> arguments) noexcept;

// A predicate Value (name and arguments) tested against `subject`; false
// for a name that names no predicate.
bool predicateValueHolds(const Value& predicate, const Value& subject) noexcept;

// The sack after folding `operand` into `current` (null: no sack yet) with
// the operator `name` (sum, sumLong, minus, mult, div, min, max, and, or,
// assign). Numbers are combined in double precision; the result is a long
// when both sides are int or long, or for sumLong, else a double. Integer
// sides are combined exactly with sum, minus and mult, saturating at the
// long range instead of wrapping; a double turned into a long saturates
// too, and NaN becomes 0. An operand the operator cannot use replaces the
// sack. Returns a value built in `resource`.
Value applySackOperator(std::string_view name, const Value* current, const Value& operand,
                        std::pmr::memory_resource* resource);

}  // namespace ostrel
