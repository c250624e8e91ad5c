#pragma once
// The expression language of math(): one pass over the text computes the
// value; no tree is built.
//
//   additive        multiplicative { (+|-) multiplicative }
//   multiplicative  power { (*|/|%) power }
//   power           unary [ ^ power ]            (right associative)
//   unary           + unary | - unary | primary  (so -2^2 is 4)
//   primary         number | ( additive ) | function argument | variable
//
// Numbers are runs of digits and points (no exponent). Functions: abs,
// acos, asin, atan, cbrt, ceil, cos, cosh, exp, floor, log, log10, log2,
// sin, sinh, sqrt, tan, tanh, signum; the argument is a parenthesised
// primary or a unary. "_" is the current value; other names are looked up
// in the labelled values. Both must read as numbers (booleans as 1 and 0).
//
// The result is absent when a variable is missing or not numeric, or on a
// division or remainder by zero (once absent, always absent). "%" leaves a
// result in [0, divisor) for a positive divisor. Text that is no complete
// expression, or text left after one, fails with MathSyntaxError.
//
// Pure; allocates nothing; recursion depth is bounded by the nesting of
// the text, which is capped (deeper text is a MathSyntaxError).

#include <memory_resource>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/query/value.h"

namespace ostrel {

Result<std::optional<double>> evalMathExpression(std::string_view text, const Value& current,
                                                 const ValueMap& labeledValues);

// The variables of an expression ("_" and label names, never function
// names), each once, in the order they first appear: the order in which
// math()'s by modulators apply to them. Replaces the content of `names`.
void mathVariables(std::string_view text, std::pmr::vector<std::string_view>& names);

}  // namespace ostrel
