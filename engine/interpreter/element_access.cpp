/*
 * Turns stored graph data into query values and tests stored properties against the arguments of
 * has-like steps. Reads go through the Run: a property comes back in stored form, and
 * resolvePropertyValue makes a Value of it in the run's memory, loading a vertex where the
 * property refers to one. Tests work on the stored form instead, so a property can be filtered
 * without building a Value. matchesStored sorts a test into chain, predicate or plain value;
 * evaluatePredicate does the comparing and calls itself through evaluateNested for and, or and
 * not. StoredTest gives the same answers with the predicate's name and numeric bound worked out
 * once beforehand.
 */
#include "engine/interpreter/element_access.h"

#include <cmath>

#include "engine/interpreter/interpreter.h"
#include "engine/query/bytecode.h"
#include "engine/query/property_conversion.h"

namespace ostrel {
namespace {

// Folds only the ASCII letters A to Z, so "É" and "é" in UTF-8 stay different: bytes outside that
// range must match exactly.
bool equalsIgnoringCase(char a, char b) noexcept {
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return fold(a) == fold(b);
}

bool startsWithIgnoreCase(std::string_view text, std::string_view needle) noexcept {
  // Keeps text[i] in bounds below, since the loop runs over the needle's length.
  if (needle.size() > text.size()) return false;
  for (std::size_t i = 0; i < needle.size(); ++i) {
    if (!equalsIgnoringCase(text[i], needle[i])) return false;
  }
  return true;
}

bool endsWithIgnoreCase(std::string_view text, std::string_view needle) noexcept {
  // The size test must come first: with a longer needle the unsigned subtraction would wrap, and
  // substr would throw out of a noexcept function.
  return needle.size() <= text.size() && startsWithIgnoreCase(text.substr(text.size() - needle.size()), needle);
}

bool containsIgnoreCase(std::string_view text, std::string_view needle) noexcept {
  if (needle.empty()) return true;
  // The bound is written as a sum so that a needle longer than the text gives no round at all,
  // where text.size() - needle.size() would wrap. For "Anna" and "NN", position 0 fails and
  // position 1 matches.
  for (std::size_t at = 0; at + needle.size() <= text.size(); ++at) {
    if (startsWithIgnoreCase(text.substr(at), needle)) return true;
  }
  return false;
}

std::optional<double> storedNumber(const PropertyValue& stored) noexcept {
  if (stored.isWholeNumber()) return static_cast<double>(stored.asInteger());
  if (stored.isReal()) return stored.asReal();
  return std::nullopt;
}

// Only int, long and double count as numbers; a string such as "5" gives none, so it does not
// order against a stored 5.
std::optional<double> valueNumber(const Value& value) noexcept {
  if (value.is(ValueKind::int_) || value.is(ValueKind::long_)) return static_cast<double>(value.asInteger());
  if (value.is(ValueKind::double_)) return value.asDouble();
  return std::nullopt;
}

// An ordering test: numbers by value, strings by their bytes (for UTF-8,
// by code points); null against null is equal (so lte and gte hold); any
// other pair fails.
bool compareNumbers(PredicateKind kind, const PropertyValue& subject, const Value& argument) noexcept {
  if (subject.tag() == PropertyTag::null_val && argument.isNull()) {
    return kind == PredicateKind::gte || kind == PredicateKind::lte;
  }
  int order = 0;
  if (subject.tag() == PropertyTag::string && argument.is(ValueKind::string)) {
    // Both sides lose the header first, or it would take part in the order. Bytes are compared
    // with case kept, so "Zoe" sorts before "adam", unlike in the text tests, which ignore case.
    int compared = stripStringHeader(subject.bytes()).compare(stripStringHeader(argument.asString()));
    order = compared < 0 ? -1 : (compared > 0 ? 1 : 0);
  } else {
    auto left = storedNumber(subject);
    auto right = valueNumber(argument);
    if (!left || !right) return false;
    // NaN is neither less nor greater, so without this line the order would come out as 0 and gte
    // and lte would hold.
    if (std::isnan(*left) || std::isnan(*right)) return false;
    order = *left < *right ? -1 : (*left > *right ? 1 : 0);
  }
  switch (kind) {
    case PredicateKind::gt: return order > 0;
    case PredicateKind::gte: return order >= 0;
    case PredicateKind::lt: return order < 0;
    case PredicateKind::lte: return order <= 0;
    default: return false;
  }
}

// Answers the positive question even for the not... kinds; evaluatePredicate does the negating. It
// must check for two strings itself before that, because the false returned here for other types
// would otherwise turn into a match.
bool textTest(PredicateKind kind, const PropertyValue& subject, const Value& argument) noexcept {
  if (subject.tag() != PropertyTag::string || !argument.is(ValueKind::string)) return false;
  std::string_view text = stripStringHeader(subject.bytes());
  std::string_view needle = stripStringHeader(argument.asString());
  switch (kind) {
    case PredicateKind::startingWith:
    case PredicateKind::notStartingWith: return startsWithIgnoreCase(text, needle);
    case PredicateKind::endingWith:
    case PredicateKind::notEndingWith: return endsWithIgnoreCase(text, needle);
    default: return containsIgnoreCase(text, needle);
  }
}

bool within(const PropertyValue& subject, std::span<const Value> arguments) noexcept {
  for (const Value& argument : arguments) {
    // Lists are opened one level deep, so within([1, 2], 3) tests 1, 2 and 3. An empty list adds
    // no candidates: within([]) admits nothing and without([]) admits everything.
    if (argument.isListLike()) {
      for (const Value& member : argument.items()) {
        if (propertyValueEquals(subject, member)) return true;
      }
    } else if (propertyValueEquals(subject, argument)) {
      return true;
    }
  }
  return false;
}

// A nested predicate argument of and / or / not: none when it is not a
// predicate or its name is unknown.
std::optional<bool> evaluateNested(const PropertyValue& subject, const Value& argument) noexcept {
  if (!argument.is(ValueKind::predicate)) return std::nullopt;
  auto kind = predicateKindByName(argument.predicate().name.view());
  if (!kind) return std::nullopt;
  return evaluatePredicate(*kind, subject, argument.predicate().arguments);
}

}  // namespace

Value makeVertexElement(std::uint64_t id, std::string_view storedLabel, std::pmr::memory_resource* resource) {
  return Value::makeVertex(id, stripStringHeader(storedLabel), resource);
}

// Properties beyond the weight and timestamp are not read here, only flagged through
// hasMoreProperties; readProperty fetches them by key.
Value makeEdgeElement(const EdgeView& edge, std::pmr::memory_resource* resource) {
  EdgeValue value(resource);
  value.id = edge.id;
  value.inV = edge.in;
  value.outV = edge.out;
  value.weight = edge.weight;
  value.label = ByteString(stripStringHeader(edge.label), resource);
  value.timestamp = edge.timestamp;
  value.hasMoreProperties = edge.hasProperties;
  return Value::makeEdge(std::move(value));
}

// Three outcomes: an error from the read, none when no label is found for the id, or the vertex
// with its label. `exists` is handed on to Run::vertexLabel, where tryEdgeWalk passes the store's
// trustedAdjacency for the same parameter.
Result<std::optional<Value>> loadVertex(Run& run, std::uint64_t id, bool exists) {
  auto label = run.vertexLabel(id, exists);
  if (!label) return fail(label.error());
  if (!*label) return std::optional<Value>();
  return std::optional<Value>(makeVertexElement(id, **label, run.resource()));
}

bool isElement(const Value& value) noexcept { return value.is(ValueKind::vertex) || value.is(ValueKind::edge); }

// Any other value gives an empty view. The result does not own its bytes, so the element must
// outlive it.
std::string_view elementLabel(const Value& element) noexcept {
  if (element.is(ValueKind::vertex)) return stripStringHeader(element.vertex().label.view());
  if (element.is(ValueKind::edge)) return stripStringHeader(element.edge().label.view());
  return {};
}

std::uint64_t elementId(const Value& element) noexcept {
  if (element.is(ValueKind::vertex)) return element.vertex().id;
  if (element.is(ValueKind::edge)) return element.edge().id;
  // 0 is also a possible id, so callers that may hold something else must ask isElement first.
  return 0;
}

Result<Value> resolvePropertyValue(Run& run, const PropertyValue& stored) {
  if (stored.tag() == PropertyTag::vertex_id) {
    auto vertex = loadVertex(run, stored.asId());
    if (!vertex) return fail(vertex.error());
    if (*vertex) return std::move(**vertex);
    // A reference to a vertex that can't be found still yields a vertex, with the stored id and an
    // empty label, so reading the property does not fail or lose the id.
    return Value::makeVertex(stored.asId(), "", run.resource());
  }
  auto value = fromPropertyValue(stored, run.resource());
  if (!value) return fail(value.error());
  // Strings stored twice over with the header lose both.
  if (value->is(ValueKind::string) && value->asString().starts_with(kStoredStringHeader)) {
    return Value::makeString(stripStringHeader(value->asString()), run.resource());
  }
  return value;
}

// The boolean tells Run::storedProperty which kind of id follows: true for an edge, false for a
// vertex. A value that is neither gives none, the same answer as an absent property.
Result<std::optional<PropertyValue>> readStoredProperty(Run& run, const Value& element, std::string_view key) {
  if (element.is(ValueKind::vertex)) return run.storedProperty(false, element.vertex().id, key);
  if (element.is(ValueKind::edge)) return run.storedProperty(true, element.edge().id, key);
  return std::optional<PropertyValue>();
}

Result<std::optional<Value>> readProperty(Run& run, const Value& element, std::string_view key) {
  auto stored = readStoredProperty(run, element, key);
  if (!stored) return fail(stored.error());
  if (!*stored) return std::optional<Value>();
  auto value = resolvePropertyValue(run, **stored);
  if (!value) return fail(value.error());
  return std::optional<Value>(std::move(*value));
}

Result<KeyIterator> propertyKeys(Run& run, const Value& element) {
  if (element.is(ValueKind::vertex)) return run.store().vertexPropertyIterator(run.transaction(), element.vertex().id);
  if (element.is(ValueKind::edge)) return run.store().edgePropertyIterator(run.transaction(), element.edge().id);
  return makeEmptyIterator<std::string_view>();
}

// Has no way to report an error: an argument of the wrong type or a missing second bound makes the
// test false. Only arguments[0] is covered by the check for empty arguments, so each kind that
// reads arguments[1] checks the size itself.
bool evaluatePredicate(PredicateKind kind, const PropertyValue& subject, std::span<const Value> arguments) noexcept {
  // without() of nothing excludes nothing; every other test of nothing
  // fails (within() of nothing admits nothing).
  if (arguments.empty()) return kind == PredicateKind::without;
  switch (kind) {
    case PredicateKind::eq: return propertyValueEquals(subject, arguments[0]);
    // A plain negation, so it holds wherever propertyValueEquals says no, while the ordering tests
    // below fail for pairs that have no order.
    case PredicateKind::neq: return !propertyValueEquals(subject, arguments[0]);
    case PredicateKind::gt:
    case PredicateKind::gte:
    case PredicateKind::lt:
    case PredicateKind::lte: return compareNumbers(kind, subject, arguments[0]);
    case PredicateKind::within: return within(subject, arguments);
    case PredicateKind::without: return !within(subject, arguments);
    // The three range tests differ at their ends. With bounds 1 and 5, inside takes neither 1 nor
    // 5, between takes 1 but not 5, and outside takes neither, only values below 1 or above 5.
    case PredicateKind::inside:
      return arguments.size() >= 2 && compareNumbers(PredicateKind::gt, subject, arguments[0]) &&
             compareNumbers(PredicateKind::lt, subject, arguments[1]);
    case PredicateKind::outside:
      return arguments.size() >= 2 && (compareNumbers(PredicateKind::lt, subject, arguments[0]) ||
                                       compareNumbers(PredicateKind::gt, subject, arguments[1]));
    case PredicateKind::between:
      return arguments.size() >= 2 && compareNumbers(PredicateKind::gte, subject, arguments[0]) &&
             compareNumbers(PredicateKind::lt, subject, arguments[1]);
    case PredicateKind::startingWith:
    case PredicateKind::endingWith:
    case PredicateKind::containing: return textTest(kind, subject, arguments[0]);
    case PredicateKind::notStartingWith:
    case PredicateKind::notEndingWith:
    case PredicateKind::notContaining:
      return subject.tag() == PropertyTag::string && arguments[0].is(ValueKind::string) &&
             !textTest(kind, subject, arguments[0]);
    case PredicateKind::and_op:
      for (const Value& argument : arguments) {
        // Comparing with an optional holding true makes a malformed argument fail the same way as
        // a false one.
        if (evaluateNested(subject, argument) != std::optional<bool>(true)) return false;
      }
      return true;
    case PredicateKind::or_op:
      for (const Value& argument : arguments) {
        auto result = evaluateNested(subject, argument);
        // Arguments are read in order, so a malformed one fails the test only if none before it
        // matched.
        if (!result) return false;
        if (*result) return true;
      }
      return false;
    case PredicateKind::not_op: {
      if (arguments.empty()) return false;
      auto result = evaluateNested(subject, arguments[0]);
      // A malformed argument must not be negated, or not() of an unknown predicate would match
      // every value.
      return result && !*result;
    }
  }
  return false;
}

// Lets a computed Value be tested like a stored property. Kinds without a case here, such as lists
// and vertices, become null, and so pass gte and lte against a null argument.
PropertyValue toComparable(const Value& value, PropertyValue::allocator_type allocator) {
  switch (value.kind()) {
    case ValueKind::int_:
    case ValueKind::long_: return PropertyValue::integer(value.asInteger());
    case ValueKind::string: return PropertyValue::string(value.asString(), allocator);
    case ValueKind::boolean: return PropertyValue::boolean(value.asBoolean());
    case ValueKind::double_: return PropertyValue::floatValue(value.asDouble());
    default: return PropertyValue::null();
  }
}

namespace {

// A predicate written as a chain, gt(1).and(lt(5)).or(eq(9)): the first
// link is a predicate, each further one and / or of one predicate,
// combined left to right. None when the chain has another shape.
std::optional<bool> evaluateChain(const PropertyValue& stored, const Bytecode& chain) noexcept {
  const InstructionList& links = chain.steps;
  if (links.size() < 2) return std::nullopt;
  auto first = predicateKindByName(links[0].name.view());
  // A chain can't open with and / or, since there is no result yet to combine; not is allowed as
  // the first link.
  if (!first || *first == PredicateKind::and_op || *first == PredicateKind::or_op) return std::nullopt;
  bool result = evaluatePredicate(*first, stored, links[0].arguments);
  for (std::size_t at = 1; at < links.size(); ++at) {
    std::string_view name = links[at].name.view();
    if ((name != "and" && name != "or") || links[at].arguments.size() != 1) return std::nullopt;
    // Evaluated even when the result is already settled, so a malformed later link voids the whole
    // chain whatever the value. There is no precedence: eq(9).or(gt(1)).and(lt(5)) on 9 gives
    // true, true, then false.
    auto next = evaluateNested(stored, links[at].arguments[0]);
    if (!next) return std::nullopt;
    result = name == "and" ? result && *next : result || *next;
  }
  return result;
}

}  // namespace

// A malformed chain and an unknown predicate name both match nothing.
bool matchesStored(const PropertyValue& stored, const Value& test) noexcept {
  if (test.is(ValueKind::bytecode)) return evaluateChain(stored, test.bytecode()).value_or(false);
  if (!test.is(ValueKind::predicate)) return propertyValueEquals(stored, test);
  auto kind = predicateKindByName(test.predicate().name.view());
  return kind && evaluatePredicate(*kind, stored, test.predicate().arguments);
}

StoredTest::StoredTest(const Value& test) noexcept : test_(test) {
  if (!test.is(ValueKind::predicate)) return;
  const PredicateValue& predicate = test.predicate();
  kind_ = predicateKindByName(predicate.name.view());
  const bool ordering = kind_ == PredicateKind::gt || kind_ == PredicateKind::gte || kind_ == PredicateKind::lt ||
                        kind_ == PredicateKind::lte;
  // The bound is set only for the four ordering kinds with a numeric first argument: gt(5) gives
  // 5.0, while gt("m") gives none and takes the general way in matches().
  if (ordering && !predicate.arguments.empty()) bound_ = valueNumber(predicate.arguments[0]);
}

// Requires bound_ to be set, which also means that kind_ is one of the four ordering kinds; that
// is why the default case can stand for lte.
bool StoredTest::matchesNumber(double left) const noexcept {
  // compareNumbers with a number on the right: NaN on either side orders
  // nowhere.
  if (std::isnan(left) || std::isnan(*bound_)) return false;
  switch (*kind_) {
    case PredicateKind::gt: return left > *bound_;
    case PredicateKind::gte: return left >= *bound_;
    case PredicateKind::lt: return left < *bound_;
    default: return left <= *bound_;
  }
}

bool StoredTest::matches(const PropertyValue& stored) const noexcept {
  // The short way must agree with compareNumbers: a stored string or null against a numeric bound
  // fails there too.
  if (bound_) {
    // Only a stored number can order against a number.
    auto left = storedNumber(stored);
    return left && matchesNumber(*left);
  }
  if (!test_.is(ValueKind::predicate)) return matchesStored(stored, test_);
  return kind_ && evaluatePredicate(*kind_, stored, test_.predicate().arguments);
}

Result<std::uint64_t> graphIdFromDouble(double number) {
  // From 2^53 on, neighbouring whole numbers can share one double, so the id meant could no longer
  // be told. The finite check also turns away NaN and the infinities.
  if (!std::isfinite(number) || std::floor(number) != number || std::fabs(number) >= 9007199254740992.0) {
    return fail(Error::ImpreciseGraphId);
  }
  // Goes through the signed type because converting a negative double straight to unsigned is
  // undefined; -1.0 becomes -1 and then 2^64 - 1.
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(number));
}

}  // namespace ostrel
