#include "engine/query/unbuilt_forms.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <optional>
#include <span>
#include <string_view>

#include "engine/interpreter/step_dispatch.h"
#include "engine/query/failure_detail.h"
#include "engine/query/step_analysis.h"

namespace ostrel {
namespace {

// Names a predicate argument may carry besides predicates and steps: the
// bare tokens the rewrite turns into strings.
constexpr std::string_view kTokenNames[] = {"desc",  "asc",   "decr",  "incr", "shuffle", "local", "global",
                                            "first", "last",  "mixed", "id",   "label",   "key",   "value",
                                            "keys",  "values"};

bool isTokenName(std::string_view name) noexcept {
  for (std::string_view token : kTokenNames) {
    if (token == name) return true;
  }
  return false;
}

// The steps whose arguments are tests of a value, and which of their
// arguments are: every one from `first` on.
std::optional<std::size_t> firstTestArgument(std::string_view step, std::size_t count) noexcept {
  if (step == "hasId" || step == "hasLabel" || step == "hasKey" || step == "hasValue" || step == "is") return 0;
  if (step == "has") {
    if (count == 2) return 1;
    if (count == 3) return 2;
    return std::nullopt;
  }
  if (step == "where") return count == 2 ? 1 : 0;
  return std::nullopt;
}

// The name of an enumeration constant written bare (an argument-less
// call) or as a chain of argument-less links ending Enum.NAME
// (Cardinality.list, VertexProperty.Cardinality.list), else empty.
std::string_view constantName(const Value& value, std::string_view enumeration) noexcept {
  if (value.is(ValueKind::predicate) && value.predicate().arguments.empty()) return value.predicate().name.view();
  if (!value.is(ValueKind::bytecode)) return {};
  const InstructionList& steps = value.bytecode().steps;
  if (steps.size() < 2 || steps[steps.size() - 2].name.view() != enumeration) return {};
  for (const Instruction& link : steps) {
    if (!link.arguments.empty()) return {};
  }
  return steps.back().name.view();
}

// A type suffix written on a number (5L, 2.5d, 3i) reads as the number
// followed by a bare one-letter name; the first such name after a number
// in `values`, or null.
const Value* numberSuffix(std::span<const Value> values) noexcept {
  constexpr std::string_view kSuffixes = "LlDdFfIiNnMmBbSs";
  for (std::size_t index = 1; index < values.size(); ++index) {
    const Value& value = values[index];
    if (!values[index - 1].isNumber() || !value.is(ValueKind::predicate) || !value.predicate().arguments.empty()) {
      continue;
    }
    std::string_view name = value.predicate().name.view();
    if (name.size() == 1 && kSuffixes.find(name[0]) != std::string_view::npos) return &value;
  }
  return nullptr;
}

std::uint32_t positionOf(const Value& value, std::uint32_t fallback) noexcept {
  if (value.is(ValueKind::predicate) && value.predicate().position != kNoScriptPosition) {
    return value.predicate().position;
  }
  if (value.is(ValueKind::bytecode) && !value.bytecode().steps.empty() &&
      value.bytecode().steps.front().position != kNoScriptPosition) {
    return value.bytecode().steps.front().position;
  }
  return fallback;
}

// How many by() modulators a step takes, for the steps that take a fixed
// number; none for the others (order, path, select, tree, math take as
// many as are written).
std::optional<std::size_t> byModulatorsTaken(std::string_view step) noexcept {
  if (step == "groupCount" || step == "aggregate" || step == "store" || step == "dedup" || step == "sample" ||
      step == "sack" || step == "valueMap") {
    return 1;
  }
  if (step == "group") return 2;
  return std::nullopt;
}

class Checker {
 public:
  explicit Checker(std::string* detail) : detail_(detail) {}

  // `traversal`: the list is a traversal's steps, so each name must be a
  // step the engine has (an argument chain may instead name a constant,
  // such as Operator.sum).
  Result<void> steps(std::span<const Instruction> steps, bool traversal = false) {
    for (std::size_t index = 0; index < steps.size(); ++index) {
      const Instruction& step = steps[index];
      // next() and explain() end a script; the query layer takes them off.
      const bool terminal = traversal && index + 1 == steps.size() &&
                            (step.name.view() == "next" || step.name.view() == "explain");
      if (traversal && !terminal && defaultStepTable().find(step.name.view()) == nullptr) {
        // Refused here, not where a traverser first reaches it: a step no
        // traverser reaches would otherwise answer as if it were not there.
        return refuse(Error::UnrecognizedGremlinStep, step.position,
                      fmt::format("no step named '{}'", step.name.view()));
      }
      if (step.name.view() == "option") {
        // A merge step's options are not built: the merge would run
        // without them and answer as if they had applied.
        std::size_t back = index;
        while (back > 0 && steps[back - 1].name.view() == "option") --back;
        // option(Merge.onMatch, null) asks for nothing and is let through.
        const bool nothing = step.arguments.size() == 2 && step.arguments[1].isNull();
        if (!nothing && back > 0 &&
            (steps[back - 1].name.view() == "mergeV" || steps[back - 1].name.view() == "mergeE")) {
          return refuse(Error::UnrecognizedGremlinStep, step.position,
                        fmt::format("option() after {}() is not supported", steps[back - 1].name.view()));
        }
        // choose() picks an option by the value its traversal gives: a key
        // is a value, a predicate or a Pick token, never a traversal (branch()
        // takes those).
        if (back > 0 && steps[back - 1].name.view() == "choose" && !step.arguments.empty() &&
            isTraversalKey(step.arguments[0])) {
          return refuse(Error::UnsupportedGremlinArgument, positionOf(step.arguments[0], step.position),
                        "a traversal is not a choose() option key; give a value, a predicate or a Pick token");
        }
      }
      if (auto taken = byModulatorsTaken(step.name.view())) {
        // A by() past those the step takes would be left undone.
        std::size_t given = 0;
        while (index + 1 + given < steps.size() && steps[index + 1 + given].name.view() == "by") ++given;
        if (given > *taken) {
          return refuse(Error::UnrecognizedGremlinStep, steps[index + 1 + *taken].position,
                        fmt::format("{}() takes {} by() modulator{}; this one would be left undone",
                                    step.name.view(), *taken, *taken == 1 ? "" : "s"));
        }
      }
      if (auto checked = call(step.name.view(), step.arguments, step.position); !checked) return checked;
      if (step.name.view() == "property" && !asksNothing(step.arguments) && standsOnProperty(steps, index)) {
        return refuse(Error::UnsupportedGremlinArgument, step.position,
                      "property() on a property: meta-properties are not supported");
      }
    }
    return {};
  }

 private:
  // One step, or a call-shaped argument that runs as one.
  Result<void> call(std::string_view name, std::span<const Value> arguments, std::uint32_t position) {
    if (auto checked = suffixes(arguments, position); !checked) return checked;
    if (auto test = firstTestArgument(name, arguments.size())) {
      for (std::size_t index = *test; index < arguments.size(); ++index) {
        if (auto checked = predicateNames(arguments[index], position); !checked) return checked;
      }
    }
    if (name == "V" || name == "E" || name == "hasId") {
      if (auto checked = textIds(name, arguments, position); !checked) return checked;
    } else if (name == "has" && arguments.size() == 2 && constantName(arguments[0], "T") == "id" &&
               holdsText(arguments[1])) {
      return refuse(Error::UnsupportedGremlinArgument, position,
                    "has(T.id, text): ids are numbers; write the id without quotes");
    }
    if ((name == "mergeV" || name == "mergeE") && !arguments.empty()) {
      if (arguments[0].isNull()) {
        return refuse(Error::UnsupportedGremlinArgument, position,
                      fmt::format("{}(null): give a map of what to match", name));
      }
      if (arguments[0].is(ValueKind::map)) {
        for (const auto& entry : arguments[0].map()) {
          if (entry.value().isNull()) {
            return refuse(Error::InvalidType, position,
                          fmt::format("{}() with '{}': null: a property value cannot be null", name, entry.keyText()));
          }
          // '~id' and '~label' name an element's hidden parts, which a merge
          // map does not set: written, they would become a plain property or
          // label of that name.
          if (entry.keyText().starts_with('~')) {
            return refuse(Error::UnsupportedGremlinArgument, position,
                          fmt::format("{}() with '{}': a key starting with '~' names a hidden part, not a property",
                                      name, entry.keyText()));
          }
          if (entry.keyText() == "label" && entry.value().is(ValueKind::string) &&
              entry.value().asString().starts_with('~')) {
            return refuse(Error::UnsupportedGremlinArgument, position,
                          fmt::format("{}() with label '{}': a label starting with '~' is not supported", name,
                                      entry.value().asString()));
          }
        }
      }
    }
    if (name == "range" && arguments.size() >= 2) {
      // range(lo, hi), or range(local, lo, hi): a hi before lo names no
      // arrival at all, a mistake refused rather than answered with nothing.
      const Value& low = arguments[arguments.size() - 2];
      const Value& high = arguments[arguments.size() - 1];
      auto integral = [](const Value& v) { return v.is(ValueKind::int_) || v.is(ValueKind::long_); };
      if (integral(low) && integral(high) && high.asInteger() >= 0 && high.asInteger() < low.asInteger()) {
        return refuse(Error::UnsupportedGremlinArgument, position,
                      fmt::format("range({}, {}): the end comes before the start", low.asInteger(),
                                  high.asInteger()));
      }
    }
    if (name == "select") {
      // select() names labels, keys and side effects; a traversal that
      // would compute the key is not built.
      for (const Value& argument : arguments) {
        if (isTraversalKey(argument)) {
          return refuse(Error::UnsupportedGremlinArgument, positionOf(argument, position),
                        "select() of a traversal is not supported; name the label or key");
        }
      }
    }
    if (name == "repeat" && !arguments.empty()) {
      // A repeat's body runs once per pass on each traverser: values
      // injected there would join on every pass, which is not what inject
      // means.
      const Value& body = arguments[0];
      std::optional<std::uint32_t> injectAt;
      if (body.is(ValueKind::predicate) && body.predicate().name.view() == "inject") {
        injectAt = positionOf(body, position);
      } else if (body.is(ValueKind::bytecode)) {
        for (const Instruction& inner : body.bytecode().steps) {
          if (inner.name.view() == "inject") {
            injectAt = inner.position != kNoScriptPosition ? inner.position : position;
            break;
          }
        }
      }
      if (injectAt) {
        return refuse(Error::UnsupportedGremlinArgument, *injectAt,
                      "inject() directly inside repeat() is not supported");
      }
    }
    if (name == "property") {
      if (auto checked = property(arguments, position); !checked) return checked;
    } else if (name == "asNumber" && !arguments.empty()) {
      return refuse(Error::UnsupportedGremlinArgument, position,
                    "asNumber() with a number type is not supported; asNumber() takes no argument");
    } else if ((name == "to" || name == "from") && !arguments.empty() &&
               isDirection(constantName(arguments[0], "Direction"))) {
      return refuse(Error::UnrecognizedGremlinStep, position,
                    fmt::format("{}(Direction, ...) as a step is not supported; use out(), in() or both()", name));
    }
    for (const Value& argument : arguments) {
      if (auto checked = value(argument, position); !checked) return checked;
    }
    return {};
  }

  Result<void> suffixes(std::span<const Value> values, std::uint32_t position) {
    const Value* suffix = numberSuffix(values);
    if (suffix == nullptr) return {};
    return refuse(Error::UnsupportedLiteral, positionOf(*suffix, position),
                  fmt::format("number suffixes such as '{}' are not supported; write the number alone",
                              suffix->predicate().name.view()));
  }

  // A traversal given as an option key: nested steps (not a Pick.x or
  // T.x chain), or a call of a step with arguments (is('x')).
  static bool isTraversalKey(const Value& key) {
    if (key.is(ValueKind::bytecode)) {
      // A chain that opens with a step (not P., TextP., Pick. or a
      // predicate such as between(...).or(...)).
      for (const Instruction& link : key.bytecode().steps) {
        std::string_view name = link.name.view();
        if (name == "__") continue;
        return !predicateKindByName(name) && defaultStepTable().find(name) != nullptr;
      }
      return false;
    }
    if (!key.is(ValueKind::predicate) || key.predicate().arguments.empty()) return false;
    std::string_view name = key.predicate().name.view();
    return !predicateKindByName(name) && defaultStepTable().find(name) != nullptr;
  }

  // A text, or a list or within()/eq() holding one.
  static bool holdsText(const Value& value) noexcept {
    if (value.is(ValueKind::string)) return true;
    if (value.isListLike()) {
      for (const Value& item : value.items()) {
        if (holdsText(item)) return true;
      }
    }
    if (value.is(ValueKind::predicate) &&
        (value.predicate().name.view() == "within" || value.predicate().name.view() == "eq")) {
      for (const Value& item : value.predicate().arguments) {
        if (holdsText(item)) return true;
      }
    }
    return false;
  }

  static bool isDigits(std::string_view text) noexcept {
    if (text.starts_with('-')) text.remove_prefix(1);
    if (text.empty()) return false;
    for (char c : text) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  }

  // Ids are numbers. hasId takes no text at all; V and E read a text as a
  // label filter, so one written in digits (V('4')) is refused rather than
  // answered as the empty label match it would be.
  Result<void> textIds(std::string_view name, std::span<const Value> arguments, std::uint32_t position) {
    for (const Value& argument : arguments) {
      if (name == "hasId" ? holdsText(argument) : argument.is(ValueKind::string) && isDigits(argument.asString())) {
        return refuse(Error::UnsupportedGremlinArgument, position,
                      fmt::format("{}() given an id as text: ids are numbers; write the id without quotes", name));
      }
    }
    return {};
  }

  static bool isDirection(std::string_view name) noexcept { return name == "OUT" || name == "IN" || name == "BOTH"; }

  // Whether the step at `index` stands on what properties() handed on: the
  // nearest step before it that changes what a traverser stands on is
  // properties(). The filters between keep it.
  static bool standsOnProperty(std::span<const Instruction> steps, std::size_t index) noexcept {
    constexpr std::string_view kKeepers[] = {"has",   "hasKey", "hasValue", "hasNot", "where", "filter", "is",
                                             "dedup", "limit",  "range",    "tail",   "skip",  "as",     "identity"};
    while (index > 0) {
      const std::string_view name = steps[--index].name.view();
      if (name == "properties") return true;
      if (std::find(std::begin(kKeepers), std::end(kKeepers), name) == std::end(kKeepers)) return false;
    }
    return false;
  }

  // property([cardinality,] null) and property([cardinality,] [:]) write
  // nothing.
  static bool asksNothing(std::span<const Value> arguments) noexcept {
    if (arguments.empty()) return true;
    const std::string_view cardinality = constantName(arguments[0], "Cardinality");
    const std::size_t keyAt = cardinality == "single" || cardinality == "list" || cardinality == "set" ? 1 : 0;
    return arguments.size() == keyAt + 1 &&
           (arguments[keyAt].isNull() || (arguments[keyAt].is(ValueKind::map) && arguments[keyAt].map().empty()));
  }

  // property([cardinality,] key, value): one value per key, ids and labels
  // given by the engine.
  Result<void> property(std::span<const Value> arguments, std::uint32_t position) {
    // Writing nothing, it is let through.
    if (asksNothing(arguments)) return {};
    std::string_view cardinality = constantName(arguments[0], "Cardinality");
    if (cardinality == "list" || cardinality == "set") {
      return refuse(Error::UnsupportedGremlinArgument, position,
                    fmt::format("property({}, ...): a key holds one value; multi-properties are not supported",
                                cardinality));
    }
    if (cardinality == "single") arguments = arguments.subspan(1);
    if (arguments.empty()) return {};
    if (arguments[0].is(ValueKind::map)) {
      return refuse(Error::UnsupportedGremlinArgument, position,
                    "property(Map) is not supported; give each key and value as property(key, value)");
    }
    std::string_view token = constantName(arguments[0], "T");
    if (token == "id") {
      return refuse(Error::UserSuppliedIdsUnsupported, position,
                    "property(T.id, ...): the engine gives every element its id");
    }
    if (token == "label") {
      return refuse(Error::UnsupportedGremlinArgument, position,
                    "property(T.label, ...): a label is given by addV() or addE()");
    }
    if (arguments.size() >= 2 && arguments[1].isNull()) {
      return refuse(Error::InvalidType, position,
                    "property(key, null): a property value cannot be null");
    }
    if (arguments.size() > 2) {
      return refuse(Error::UnsupportedGremlinArgument, position,
                    "property(key, value, key, value, ...): meta-properties are not supported");
    }
    return {};
  }

  // A predicate used as a test must be one the engine evaluates, or a call
  // of a step (a one-step traversal); so must every predicate inside the
  // connectives not, and and or.
  Result<void> predicateNames(const Value& test, std::uint32_t position) {
    if (!test.is(ValueKind::predicate)) return {};
    const PredicateValue& predicate = test.predicate();
    std::string_view name = predicate.name.view();
    const std::uint32_t at = predicate.position != kNoScriptPosition ? predicate.position : position;
    if (auto kind = predicateKindByName(name)) {
      if (*kind == PredicateKind::and_op || *kind == PredicateKind::or_op || *kind == PredicateKind::not_op) {
        for (const Value& inner : predicate.arguments) {
          if (auto checked = predicateNames(inner, at); !checked) return checked;
        }
      }
      return {};
    }
    if (defaultStepTable().find(name) != nullptr || isTokenName(name)) return {};
    return refuse(Error::UnrecognizedGremlinStep, at, fmt::format("no predicate named '{}'", name));
  }

  Result<void> value(const Value& argument, std::uint32_t position) {
    switch (argument.kind()) {
      case ValueKind::bytecode: {
        const InstructionList& links = argument.bytecode().steps;
        // Cardinality.list(33) and the like: a value with a cardinality.
        if (links.size() >= 2 && links[links.size() - 2].name.view() == "Cardinality" &&
            !links.back().arguments.empty()) {
          return refuse(Error::UnsupportedGremlinArgument, positionOf(argument, position),
                        fmt::format("Cardinality.{}(value): a key holds one value; give the value alone",
                                    links.back().name.view()));
        }
        // An anonymous traversal starts with __ or a step; a chain that
        // starts otherwise names a constant.
        const bool traversal = !links.empty() && defaultStepTable().find(links.front().name.view()) != nullptr;
        return steps(links, traversal);
      }
      case ValueKind::predicate: {
        const PredicateValue& predicate = argument.predicate();
        const std::uint32_t at = predicate.position != kNoScriptPosition ? predicate.position : position;
        if (predicate.name.view() == "datetime") {
          return refuse(Error::UnsupportedLiteral, at, "datetime() values are not supported");
        }
        return call(predicate.name.view(), predicate.arguments, at);
      }
      case ValueKind::list:
      case ValueKind::set:
        if (auto checked = suffixes(argument.items(), position); !checked) return checked;
        for (const Value& item : argument.items()) {
          if (auto checked = value(item, position); !checked) return checked;
        }
        return {};
      case ValueKind::map:
        for (const auto& entry : argument.map()) {
          if (auto checked = value(entry.value(), position); !checked) return checked;
        }
        return {};
      default:
        return {};
    }
  }

  Result<void> refuse(Error error, std::uint32_t position, std::string_view what) {
    reportFailureDetail(detail_, error, position, what);
    return fail(error);
  }

  std::string* detail_;
};

}  // namespace

Result<void> refuseUnbuiltForms(const Bytecode& bytecode, std::string* detail) {
  try {
    Checker checker(detail);
    if (auto checked = checker.steps(bytecode.sources); !checked) return checked;
    return checker.steps(bytecode.steps, true);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace ostrel
