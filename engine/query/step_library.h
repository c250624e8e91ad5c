#pragma once
// Small, storage-free operations the traversal interpreter's steps call:
// reducing a list of Values by an aggregate name, the order() comparator,
// order tokens, the interpreter's warning lines, time units and calendar
// days for the date steps, and the text operations of replace(), rTrim()
// and the case-folding text predicates.
//
// None of them fails except where a Result says so; none touches storage.

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/query/bytecode.h"
#include "engine/query/value.h"

namespace ostrel {

// The number a sum, mean, max or min reads from a value: an int, a long or
// a double (booleans are not numbers here); none for anything else.
std::optional<double> numberOf(const Value& value) noexcept;

// One Value from a list by an aggregate name (compared exactly):
// "count" the long number of members; "sum" the double sum of the int,
// long and double members (0.0 when there is none); "mean" their double
// mean, "max" and "min" the double best of them, the first of equal ones
// kept (each none when there is no number); any other name the list itself
// as a `list` Value, which takes the members over.
std::optional<Value> reduceValues(std::string_view name, ValueList values);

// The order() comparator over two rows of sort keys, one descending flag per
// key (all three of one length): true when row a sorts before row b.
// Key by key: numbers (int, long, double in any mix) by exact value, NaN
// after every other number and equal to NaN; strings bytewise, a proper
// prefix first; vertices and edges by id as signed 64-bit; false before
// true; lists, sets and paths member by member (a prefix first); maps entry
// by entry in their order, key then value; other pairs of one kind equal;
// different kinds by rank (numbers
// first, then by kind number). The first unequal key decides, reversed
// when it is descending; rows equal on every key give false.
bool compareOrderKeys(std::span<const std::uint8_t> descending, std::span<const Value> a,
                      std::span<const Value> b) noexcept;

// -1, 0 or 1: one key of compareOrderKeys, ascending.
int compareOrderKey(const Value& a, const Value& b) noexcept;

// A `string` equal to "asc", "desc", "incr", "decr" or "shuffle".
bool isOrderToken(const Value& value) noexcept;
// An order token that sorts descending: "desc" or "decr".
bool isDescendingToken(const Value& value) noexcept;

// The interpreter's warnings (scope "interpreter").
void warnUnrecognizedStep(std::string_view name);
void warnFailStep(std::string_view message);
void warnOtherVNoPath();

// Milliseconds of "second", "minute", "hour" or "day" (exactly); none for
// any other name.
std::optional<std::uint64_t> timeUnitMillis(std::string_view unit) noexcept;

// The text of a token-like argument: a string's bytes; the name of a
// nested traversal's last step; an argument-less predicate's name; empty
// for everything else.
std::string_view argName(const Value& value) noexcept;

// True when a where, not, and, or or match step of `steps` holds a
// labelled pattern: a nested traversal argument whose first step (after
// argument-less "__" steps) is as() with exactly one string argument, or a
// nested traversal that holds such a step itself, or an as(...) call given
// as argument. Steps of other names are not looked into. A match pattern
// may hold no labelled pattern of its own.
bool hasLabeledPattern(std::span<const Instruction> steps) noexcept;

// True when step index + 1 exists and is named `name`.
bool nextStepIs(std::span<const Instruction> steps, std::size_t index, std::string_view name) noexcept;

// Days since 1970-01-01 of a proleptic Gregorian date; month and day are
// not range-checked (a day past the month's end counts on).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) noexcept;

// Replace-all, leftmost and without overlap: the length of the result for
// a non-empty needle, and the result written into a buffer of that length.
std::size_t replacedLength(std::string_view text, std::string_view needle, std::size_t replacementLength) noexcept;
void replaceAllInto(std::string_view text, std::string_view needle, std::string_view replacement,
                    std::span<char> out) noexcept;
// Both in one, allocated from `resource`; OutOfMemory.
Result<std::pmr::string> replaceAll(std::pmr::memory_resource* resource, std::string_view text,
                                    std::string_view needle, std::string_view replacement);

// The text without its trailing (or leading) run of white space: the
// controls \t to \r and \x1c to \x1f, the space and the Unicode spaces that
// do not hold words together (the ideographic space U+3000 among them).
std::string_view trimTrailingWhitespace(std::string_view text) noexcept;
std::string_view trimLeadingWhitespace(std::string_view text) noexcept;

// Prefix, suffix and search tests with only A-Z folded to a-z. An empty
// needle is found (at position 0); a needle longer than the text is not.
bool startsWithIgnoreCase(std::string_view text, std::string_view needle) noexcept;
bool endsWithIgnoreCase(std::string_view text, std::string_view needle) noexcept;
std::optional<std::size_t> indexOfIgnoreCase(std::string_view text, std::string_view needle) noexcept;

}  // namespace ostrel
