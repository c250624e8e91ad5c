/*
 * Decides when two query values count as equal, hashes them, evaluates predicates against a
 * subject and combines sack values. There are two notions of equality: valuesEqual is the loose
 * one predicates use, where booleans and numbers meet as doubles, while sameValue is the strict
 * structural one that hashValue has to agree with. predicateHolds evaluates one predicate kind
 * and, for and, or and not, goes through predicateValueHolds, which resolves the name of a nested
 * predicate and calls back. applySackOperator stands apart and reports a failed allocation by
 * throwing std::bad_alloc.
 */
#include "engine/query/value_equality.h"

#include <bit>
#include <cmath>
#include <functional>
#include <limits>

#include "engine/query/property_conversion.h"
#include "engine/query/value_clone.h"

namespace ostrel {
namespace {

bool isInteger(const Value& value) noexcept { return value.is(ValueKind::int_) || value.is(ValueKind::long_); }

std::uint64_t elementId(const Value& value) noexcept {
  return value.is(ValueKind::vertex) ? value.vertex().id : value.edge().id;
}

bool isElement(const Value& value) noexcept { return value.is(ValueKind::vertex) || value.is(ValueKind::edge); }

// A double with an exact 64-bit integer value, or none.
std::optional<std::int64_t> exactInteger(double number) noexcept {
  // 2^63 is the first double past the long range.
  if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0)) return std::nullopt;
  // The range check has to come first, since casting a NaN or an out-of-range double is undefined.
  // The cast drops any fraction and the next line detects it: 2.5 becomes 2, and 2.0 differs from
  // 2.5, while -0.0 becomes 0 and passes.
  auto whole = static_cast<std::int64_t>(number);
  if (static_cast<double>(whole) != number) return std::nullopt;
  return whole;
}

// Numbers of any kind compared by exact value: an integer and a double are
// equal only when the double holds exactly that integer.
bool sameNumber(const Value& a, const Value& b) noexcept {
  if (isInteger(a) && isInteger(b)) return a.asInteger() == b.asInteger();
  if (a.is(ValueKind::double_) && b.is(ValueKind::double_)) return a.asDouble() == b.asDouble();
  // Exactly one side is an integer from here on. Converting the double keeps the test exact:
  // 9007199254740993 and 9007199254740992.0 differ, though casting the long to double would round
  // it to a match.
  const Value& integer = isInteger(a) ? a : b;
  const Value& real = isInteger(a) ? b : a;
  auto exact = exactInteger(real.asDouble());
  return exact && *exact == integer.asInteger();
}

std::size_t mix(std::size_t seed, std::size_t value) noexcept {
  return seed ^ (value + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2));
}

bool sameList(std::span<const Value> a, std::span<const Value> b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!sameValue(a[i], b[i])) return false;
  }
  return true;
}

// Ordering of two comparable values: numbers by value, strings by bytes,
// booleans false before true. None for any other pairing.
std::optional<int> compareComparable(const Value& a, const Value& b) noexcept {
  if (a.isNumber() && b.isNumber()) {
    if (isInteger(a) && isInteger(b)) {
      return a.asInteger() < b.asInteger() ? -1 : (a.asInteger() > b.asInteger() ? 1 : 0);
    }
    // A mix of integer and double is ordered after conversion to double. NaN has no order, so gt,
    // gte, lt and lte all fail on it.
    double x = *valueAsDouble(a);
    double y = *valueAsDouble(b);
    if (std::isnan(x) || std::isnan(y)) return std::nullopt;
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.is(ValueKind::string) && b.is(ValueKind::string)) {
    int order = stripStringHeader(a.asString()).compare(stripStringHeader(b.asString()));
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
  }
  if (a.is(ValueKind::boolean) && b.is(ValueKind::boolean)) return int(a.asBoolean()) - int(b.asBoolean());
  return std::nullopt;
}

// No order means the comparison fails. A string against a number is therefore neither gt nor lte,
// so negating one is not the same as asking for the other.
bool compareHolds(const Value& subject, const Value& bound, bool (*accept)(int)) noexcept {
  auto order = compareComparable(subject, bound);
  return order && accept(*order);
}

// Lets within([1, 2]) and within(1, 2) mean the same. Only a lone list-like argument is unpacked;
// with two or more arguments, a list among them stays one member.
std::span<const Value> membersOf(std::span<const Value> arguments) noexcept {
  if (arguments.size() == 1 && arguments[0].isListLike()) return arguments[0].items();
  return arguments;
}

// The negated kinds also fail when the subject or argument is not a string: notContaining("a") on
// the number 5 is false. An empty needle is contained in every string.
bool textHolds(PredicateKind kind, const Value& subject, std::span<const Value> arguments) noexcept {
  if (!subject.is(ValueKind::string) || arguments.empty() || !arguments[0].is(ValueKind::string)) return false;
  std::string_view text = stripStringHeader(subject.asString());
  std::string_view needle = stripStringHeader(arguments[0].asString());
  switch (kind) {
    case PredicateKind::startingWith: return text.starts_with(needle);
    case PredicateKind::endingWith: return text.ends_with(needle);
    case PredicateKind::containing: return text.find(needle) != std::string_view::npos;
    case PredicateKind::notStartingWith: return !text.starts_with(needle);
    case PredicateKind::notEndingWith: return !text.ends_with(needle);
    case PredicateKind::notContaining: return text.find(needle) == std::string_view::npos;
    default: return false;
  }
}

// The upper test uses >= because 2^63 is already past the largest long; the lower uses < because
// -2^63 is exactly the smallest. The final cast is reached only with a number in range.
std::int64_t saturatedLong(double number) noexcept {
  if (std::isnan(number)) return 0;
  if (number >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (number < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(number);
}

std::int64_t saturated(bool negative) noexcept {
  return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

}  // namespace

// Longs beyond 2^53 in size may be rounded. Reading booleans as 1 and 0 is what lets valuesEqual
// match true with 1 and sack arithmetic accept them.
std::optional<double> valueAsDouble(const Value& value) noexcept {
  switch (value.kind()) {
    case ValueKind::int_:
    case ValueKind::long_: return static_cast<double>(value.asInteger());
    case ValueKind::double_: return value.asDouble();
    case ValueKind::boolean: return value.asBoolean() ? 1.0 : 0.0;
    default: return std::nullopt;
  }
}

bool sameElement(const Value& a, const Value& b) noexcept {
  return isElement(a) && a.kind() == b.kind() && elementId(a) == elementId(b);
}

// An element equals only an element of its kind with the same id, null equals only null, and two
// integers compare exactly. Pairs not settled earlier are compared as doubles, so true equals 1
// and 1 equals 1.0. A kind with no double reading, such as a list, ends there as unequal.
bool valuesEqual(const Value& a, const Value& b) noexcept {
  if (isElement(a) || isElement(b)) return sameElement(a, b);
  if (a.is(ValueKind::string) && b.is(ValueKind::string)) {
    return stripStringHeader(a.asString()) == stripStringHeader(b.asString());
  }
  if (a.is(ValueKind::boolean)) {
    if (b.is(ValueKind::boolean)) return a.asBoolean() == b.asBoolean();
    if (b.isNull()) return false;
  } else if (a.isNull()) {
    return b.isNull();
  } else if (b.isNull()) {
    return false;
  } else if (isInteger(a) && isInteger(b)) {
    return a.asInteger() == b.asInteger();
  }
  auto x = valueAsDouble(a);
  auto y = valueAsDouble(b);
  return x && y && *x == *y;
}

bool sameValue(const Value& a, const Value& b) noexcept {
  // Numbers are handled before the kinds are compared, so that int_ 1, long_ 1 and double_ 1.0 are
  // one value.
  if (a.isNumber() && b.isNumber()) return sameNumber(a, b);
  if (a.kind() != b.kind()) {
    // A list and a set with the same members are not the same value.
    return false;
  }
  switch (a.kind()) {
    case ValueKind::null_val: return true;
    case ValueKind::boolean: return a.asBoolean() == b.asBoolean();
    case ValueKind::string: return stripStringHeader(a.asString()) == stripStringHeader(b.asString());
    case ValueKind::vertex:
    case ValueKind::edge: return elementId(a) == elementId(b);
    case ValueKind::list:
    case ValueKind::set: return sameList(a.items(), b.items());
    case ValueKind::path: return sameList(a.path().objects, b.path().objects);
    case ValueKind::map: {
      const ValueMap& x = a.map();
      const ValueMap& y = b.map();
      // Equal sizes plus a lookup of each entry of x make the result independent of entry order.
      // Without the size test, extra entries in y would go unnoticed.
      if (x.size() != y.size()) return false;
      for (const auto& entry : x) {
        const Value* other = y.find(entry.key());
        if (other == nullptr || !sameValue(entry.value(), *other)) return false;
      }
      return true;
    }
    case ValueKind::predicate: {
      const PredicateValue& x = a.predicate();
      const PredicateValue& y = b.predicate();
      return x.name.view() == y.name.view() && sameList(x.arguments, y.arguments);
    }
    case ValueKind::vertex_property: {
      // A property of an edge is its key and its value: two edges weighing
      // 0.4 have one such property. A property of a vertex is also its
      // vertex: the names of two people are two properties, also when
      // equal. The two kinds are never the same.
      const VertexPropertyValue& x = a.vertexProperty();
      const VertexPropertyValue& y = b.vertexProperty();
      const bool edge = isEdgeProperty(x);
      if (edge != isEdgeProperty(y)) return false;
      if (!edge && x.elementId != y.elementId) return false;
      return x.key.view() == y.key.view() && sameValue(x.value, y.value);
    }
    default:
      // uuid, bytecode, symbolic, bulk sets and traverser records:
      // the same only as the same object.
      return &a == &b;
  }
}

// Must give equal hashes to values sameValue calls the same, so a change to one has to be matched
// in the other. The seed separates kinds, but numbers return without using it because they match
// across kinds.
std::size_t hashValue(const Value& value) noexcept {
  std::size_t seed = static_cast<std::size_t>(value.kind()) * 0x100000001B3ull;
  switch (value.kind()) {
    case ValueKind::int_:
    case ValueKind::long_:
      return std::hash<std::int64_t>()(value.asInteger());
    case ValueKind::double_: {
      // A double holding an integer hashes as that integer, so 1 and 1.0
      // land together; 0.0 and -0.0 are equal and hash as 0.
      if (auto exact = exactInteger(value.asDouble())) return std::hash<std::int64_t>()(*exact);
      return std::hash<std::uint64_t>()(std::bit_cast<std::uint64_t>(value.asDouble()));
    }
    case ValueKind::null_val: return seed;
    case ValueKind::boolean: return mix(seed, value.asBoolean() ? 1 : 0);
    case ValueKind::string:
      return mix(seed, std::hash<std::string_view>()(stripStringHeader(value.asString())));
    case ValueKind::vertex:
    case ValueKind::edge: return mix(seed, std::hash<std::uint64_t>()(elementId(value)));
    case ValueKind::list:
    case ValueKind::set:
      // The fold depends on order, in line with sameList, which compares lists and sets alike by
      // position.
      for (const Value& member : value.items()) seed = mix(seed, hashValue(member));
      return seed;
    case ValueKind::path:
      for (const Value& member : value.path().objects) seed = mix(seed, hashValue(member));
      return seed;
    case ValueKind::map: {
      // Order-free: the entries' hashes are summed.
      std::size_t sum = 0;
      for (const auto& entry : value.map()) {
        sum += mix(hashValue(entry.key()), hashValue(entry.value()));
      }
      return mix(seed, sum);
    }
    // Arguments are left out: gt(1) and gt(2) share a hash, and sameValue tells them apart.
    case ValueKind::predicate: return mix(seed, std::hash<std::string_view>()(value.predicate().name.view()));
    case ValueKind::vertex_property: {
      const VertexPropertyValue& property = value.vertexProperty();
      // An edge's property hashes as its key and value, as it compares.
      if (!isEdgeProperty(property)) seed = mix(seed, std::hash<std::uint64_t>()(property.elementId));
      return mix(mix(seed, std::hash<std::string_view>()(property.key.view())), hashValue(property.value));
    }
    default: return seed;
  }
}

PickToken pickTokenOf(const Value& key) noexcept {
  auto byName = [](std::string_view name) {
    if (name == "none") return PickToken::pickNone;
    if (name == "any") return PickToken::pickAny;
    if (name == "unproductive") return PickToken::pickUnproductive;
    return PickToken::none_token;
  };
  if (key.is(ValueKind::string)) return byName(key.asString());
  if (key.is(ValueKind::predicate) && key.predicate().arguments.empty()) return byName(key.predicate().name.view());
  if (key.is(ValueKind::bytecode)) {
    const InstructionList& steps = key.bytecode().steps;
    // The bytecode form is exactly two steps without arguments, Pick followed by the token's name,
    // such as Pick and then any.
    if (steps.size() == 2 && steps[0].name == "Pick" && steps[0].arguments.empty() && steps[1].arguments.empty()) {
      return byName(steps[1].name.view());
    }
  }
  return PickToken::none_token;
}

bool predicateHolds(PredicateKind kind, const Value& subject, std::span<const Value> arguments) noexcept {
  auto first = [&]() -> const Value* { return arguments.empty() ? nullptr : &arguments[0]; };
  switch (kind) {
    case PredicateKind::eq: return first() != nullptr && valuesEqual(subject, *first());
    case PredicateKind::neq: return first() == nullptr || !valuesEqual(subject, *first());
    case PredicateKind::gt:
      return first() != nullptr && compareHolds(subject, *first(), [](int order) { return order > 0; });
    case PredicateKind::gte:
      return first() != nullptr && compareHolds(subject, *first(), [](int order) { return order >= 0; });
    case PredicateKind::lt:
      return first() != nullptr && compareHolds(subject, *first(), [](int order) { return order < 0; });
    case PredicateKind::lte:
      return first() != nullptr && compareHolds(subject, *first(), [](int order) { return order <= 0; });
    case PredicateKind::within:
    case PredicateKind::without: {
      // With no members, within is false and without is true. Once found is set, the || skips the
      // remaining comparisons.
      bool found = false;
      for (const Value& member : membersOf(arguments)) found = found || valuesEqual(subject, member);
      return kind == PredicateKind::within ? found : !found;
    }
    case PredicateKind::inside:
    case PredicateKind::outside:
    case PredicateKind::between: {
      if (arguments.size() < 2) return false;
      auto low = compareComparable(subject, arguments[0]);
      auto high = compareComparable(subject, arguments[1]);
      // Both bounds must be comparable with the subject, or even outside fails. For bounds 1 and
      // 5, inside accepts 2 but neither bound, between also accepts 1 but not 5, and outside
      // accepts 0 and 6 but neither bound.
      if (!low || !high) return false;
      if (kind == PredicateKind::inside) return *low > 0 && *high < 0;
      if (kind == PredicateKind::outside) return *low < 0 || *high > 0;
      return *low >= 0 && *high < 0;
    }
    case PredicateKind::and_op:
    case PredicateKind::or_op: {
      bool any = false;
      bool all = true;
      for (const Value& argument : arguments) {
        bool holds = predicateValueHolds(argument, subject);
        any = any || holds;
        all = all && holds;
      }
      return kind == PredicateKind::and_op ? (all && !arguments.empty()) : any;
    }
    // Negates the outcome, not the operator: not(gt(1)) holds for a string, since gt(1) fails on
    // it, whereas lte(1) does not hold.
    case PredicateKind::not_op: return first() != nullptr && !predicateValueHolds(*first(), subject);
    default: return textHolds(kind, subject, arguments);
  }
}

bool predicateValueHolds(const Value& predicate, const Value& subject) noexcept {
  if (!predicate.is(ValueKind::predicate)) return false;
  auto kind = predicateKindByName(predicate.predicate().name.view());
  return kind && predicateHolds(*kind, subject, predicate.predicate().arguments);
}

// The operand replaces the sack where the two cannot be combined: no current value, and/or on
// anything but two booleans, or a side with no double reading. An unknown operator on two numbers
// also falls back to the operand's number.
Value applySackOperator(std::string_view name, const Value* current, const Value& operand,
                        std::pmr::memory_resource* resource) {
  auto copyOf = [&](const Value& value) {
    auto copy = cloneValue(value, resource);
    // cloneValue reports failure as a result, but this function returns a bare Value, so the
    // failure becomes an exception again.
    if (!copy) throw std::bad_alloc();
    return std::move(*copy);
  };
  if (current == nullptr || name == "assign") return copyOf(operand);
  if (name == "and" || name == "or") {
    if (!current->is(ValueKind::boolean) || !operand.is(ValueKind::boolean)) return copyOf(operand);
    bool truth = name == "and" ? current->asBoolean() && operand.asBoolean() : current->asBoolean() || operand.asBoolean();
    return Value::makeBoolean(truth);
  }
  auto c = valueAsDouble(*current);
  auto n = valueAsDouble(operand);
  if (!c || !n) return copyOf(operand);
  bool integers = isInteger(*current) && isInteger(operand);
  if (integers && (name == "sum" || name == "sumLong" || name == "minus" || name == "mult")) {
    std::int64_t x = current->asInteger();
    std::int64_t y = operand.asInteger();
    std::int64_t result = 0;
    bool overflow = name == "minus"  ? __builtin_sub_overflow(x, y, &result)
                    : name == "mult" ? __builtin_mul_overflow(x, y, &result)
                                     : __builtin_add_overflow(x, y, &result);
    if (overflow) {
      // The sign of the true result picks the end to clamp to. A sum overflows only when both
      // signs agree, so x alone tells; a difference is negative when x < y. The smallest long
      // minus 1 thus stays the smallest long.
      bool negative = name == "mult" ? ((x < 0) != (y < 0)) : (name == "minus" ? x < y : x < 0);
      result = saturated(negative);
    }
    return Value::makeLong(result);
  }
  double result = *n;
  if (name == "sum" || name == "sumLong") {
    result = *c + *n;
  } else if (name == "mult") {
    result = *c * *n;
  } else if (name == "minus") {
    result = *c - *n;
  } else if (name == "div") {
    // Division by zero keeps the current number instead of producing an infinity or NaN.
    result = *n == 0 ? *c : *c / *n;
  } else if (name == "min") {
    // A NaN in the sack gives way to the operand. A NaN operand loses to a number, because its
    // comparison is false and *c is kept; max works the same way.
    result = std::isnan(*c) || *n < *c ? *n : *c;
  } else if (name == "max") {
    result = std::isnan(*c) || *n > *c ? *n : *c;
  }
  if (integers && name == "div" && *n != 0) {
    // Exact integer division truncates toward zero, as the double would,
    // without the double's rounding of large longs. The one overflow,
    // min / -1, saturates.
    std::int64_t x = current->asInteger();
    std::int64_t y = operand.asInteger();
    if (x == std::numeric_limits<std::int64_t>::min() && y == -1) return Value::makeLong(std::numeric_limits<std::int64_t>::max());
    return Value::makeLong(x / y);
  }
  // sumLong gives a long even for doubles: 1.5 and 2.0 add up to 3.5, which is cut to 3.
  if (integers || name == "sumLong") return Value::makeLong(saturatedLong(result));
  return Value::makeDouble(result);
}

}  // namespace ostrel
