/*
 * Rewrites parsed step lists into the forms the step handlers expect, and answers questions about
 * lists and arguments, such as whether a list writes. The rewrite is a mutual recursion: rewrite
 * works through a list, normalize handles each argument, and an argument that holds a traversal
 * goes back to rewrite. Infix and() / or() are joined last, over steps that are already rewritten.
 * The input is never altered: results are built from copies in the caller's memory resource.
 * Inside the anonymous namespace a failed copy travels as std::bad_alloc, so the recursive helpers
 * can return plain values, and the public wrappers catch it.
 */
#include "engine/query/step_analysis.h"

#include <array>
#include <cmath>
#include <new>

#include "engine/query/value_clone.h"

namespace ostrel {
namespace {

using Resource = std::pmr::memory_resource;

// The copies below throw std::bad_alloc; the public functions turn it into
// OutOfMemory.
template <class F>
auto orOutOfMemory(F&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

// Any failed Result becomes std::bad_alloc and its own error code is dropped, so an error passed
// through here reaches the caller as OutOfMemory. Use it for copies, not for calls whose other
// errors matter.
template <class T>
T unwrap(Result<T> result) {
  if (!result) throw std::bad_alloc();
  return std::move(*result);
}

constexpr std::string_view kMutatingNames[] = {"addV", "addE",   "property", "increment",      "drop",
                                               "relabel", "mergeV", "mergeE", "explodeSymbolic"};
constexpr std::string_view kPathNames[] = {"path", "as",   "select",  "simplePath", "cyclicPath",
                                           "where", "sack", "profile", "tree"};
constexpr std::string_view kReducingNames[] = {"count",      "sum",   "mean", "max", "min",
                                               "fold",       "groupCount", "group", "cap", "tree"};
// Argument-less tokens that reach the handlers as plain strings.
constexpr std::string_view kTokenNames[] = {"desc",  "asc",    "decr",  "incr", "shuffle",
                                            "local", "global", "first", "last", "mixed"};
// Enumerations whose two-step chains (Order.desc, T.id) become the string
// of their second step.
constexpr std::string_view kEnumNames[] = {"Order",       "Scope",    "T",    "Pop",  "Column",
                                           "Direction",   "Cardinality", "Operator", "Pick", "Merge"};

// The search is linear and compares whole names exactly. Taking the table by reference lets its
// length be deduced, so a name can be added to a table without changing a count.
template <std::size_t N>
bool among(const std::string_view (&names)[N], std::string_view name) noexcept {
  for (std::string_view candidate : names) {
    if (candidate == name) return true;
  }
  return false;
}

// Calls containsMutatingStep for nested traversals and is called by it for step arguments, so the
// search descends to whatever depth the arguments reach. Scalars end it with false.
bool valueHasMutation(const Value& value) noexcept {
  switch (value.kind()) {
    case ValueKind::bytecode:
      return containsMutatingStep(value.bytecode().steps);
    case ValueKind::predicate: {
      const PredicateValue& call = value.predicate();
      // A call-shaped argument can itself be a step: in union(addV('x')) the argument is a
      // predicate named addV, so the name is tested before the arguments.
      if (isMutatingStepName(call.name)) return true;
      for (const Value& argument : call.arguments) {
        if (valueHasMutation(argument)) return true;
      }
      return false;
    }
    case ValueKind::list:
    case ValueKind::set:
      for (const Value& item : value.items()) {
        if (valueHasMutation(item)) return true;
      }
      return false;
    case ValueKind::map:
      for (const auto& entry : value.map()) {
        if (valueHasMutation(entry.value())) return true;
      }
      return false;
    default:
      return false;
  }
}

InstructionList rewrite(Resource* resource, std::span<const Instruction> steps, bool topLevel);
InstructionList copySteps(Resource* resource, std::span<const Instruction> steps);

// Declared early because normalize and rewrite call each other, and joinedPredicate needs
// normalize too.
Value normalize(Resource* resource, const Value& argument);

// A predicate joined with others by and() / or() links, as in
// P.gt(1).and(P.lt(5)).or(P.eq(9)): the parser reads the chain as a
// nested traversal of its links. It becomes one predicate, joined left to
// right: or(and(gt(1), lt(5)), eq(9)). None when the chain is anything
// else (a first link that is no predicate, or a link that joins no
// predicate).
std::optional<Value> joinedPredicate(Resource* resource, const InstructionList& steps) {
  if (steps.size() < 2) return std::nullopt;
  // This looks at the name alone. The arguments are not inspected, so a joined and(...) counts as
  // a predicate in turn.
  auto isPredicate = [](const Value& value) {
    return value.is(ValueKind::predicate) && predicateKindByName(value.predicate().name.view()).has_value();
  };
  const Instruction& head = steps[0];
  auto headKind = predicateKindByName(head.name.view());
  // A chain that begins with and(...) or or(...) is left to be read as a traversal, where these
  // are ordinary filter steps.
  if (!headKind || *headKind == PredicateKind::and_op || *headKind == PredicateKind::or_op) return std::nullopt;
  PredicateValue first(resource);
  first.name = ByteString(head.name.view(), resource);
  for (const Value& inner : head.arguments) first.arguments.push_back(normalize(resource, inner));
  // not is both a predicate and a step. It counts as a predicate here only with exactly one
  // argument that is itself a predicate; otherwise the chain stays a traversal.
  if (*headKind == PredicateKind::not_op && (first.arguments.size() != 1 || !isPredicate(first.arguments[0]))) {
    return std::nullopt;
  }
  Value joined = Value::makePredicate(std::move(first));
  // Each link wraps all that was joined before it, so there is no precedence here:
  // gt(1).or(lt(5)).and(neq(3)) gives and(or(gt(1), lt(5)), neq(3)). This differs from
  // connectInfix, where or binds more loosely.
  for (std::size_t at = 1; at < steps.size(); ++at) {
    const Instruction& link = steps[at];
    // An and() or or() without arguments is an infix connective between steps, not a predicate
    // link. Giving up here leaves it to rewrite.
    if ((link.name != "and" && link.name != "or") || link.arguments.size() != 1) return std::nullopt;
    Value right = normalize(resource, link.arguments[0]);
    if (!isPredicate(right)) return std::nullopt;
    PredicateValue both(resource);
    both.name = ByteString(link.name.view(), resource);
    both.arguments.push_back(std::move(joined));
    both.arguments.push_back(std::move(right));
    joined = Value::makePredicate(std::move(both));
  }
  return joined;
}

// Builds a new value and leaves the argument as it was. Predicates and nested traversals are
// normalised inside; other kinds, lists and maps included, are cloned as they are, without
// normalising their elements.
Value normalize(Resource* resource, const Value& argument) {
  switch (argument.kind()) {
    case ValueKind::predicate: {
      const PredicateValue& call = argument.predicate();
      // The token must have no arguments: desc becomes the string "desc", while a call of the same
      // name with arguments stays a predicate.
      if (call.arguments.empty() && among(kTokenNames, call.name)) return Value::makeString(call.name, resource);
      // One call has to become two steps, which a predicate cannot hold, so it is wrapped as a
      // one-step list and rewritten into a traversal. The arguments are cloned raw because rewrite
      // normalises them itself.
      if (call.name == "has" && call.arguments.size() == 3 && call.arguments[0].is(ValueKind::string)) {
        InstructionList one(resource);
        one.emplace_back("has", unwrap(cloneValueList(call.arguments, resource)));
        Bytecode nested(resource);
        nested.steps = rewrite(resource, one, false);
        return Value::makeBytecode(std::move(nested));
      }
      PredicateValue copy(resource);
      copy.name = ByteString(call.name, resource);
      copy.position = call.position;
      copy.arguments.reserve(call.arguments.size());
      for (const Value& inner : call.arguments) copy.arguments.push_back(normalize(resource, inner));
      return Value::makePredicate(std::move(copy));
    }
    case ValueKind::bytecode: {
      const InstructionList& steps = argument.bytecode().steps;
      // Only the first name is looked up; the second is taken as it stands, so Order.desc gives
      // "desc" and T.id gives "id". The test must come before the rewrite, which would keep the
      // pair as two steps.
      if (steps.size() == 2 && steps[0].arguments.empty() && steps[1].arguments.empty() &&
          among(kEnumNames, steps[0].name)) {
        return Value::makeString(steps[1].name, resource);
      }
      // Tried before the general rewrite, which would keep the and / or links as filter steps of a
      // traversal instead of building one predicate.
      if (auto joined = joinedPredicate(resource, steps)) return std::move(*joined);
      Bytecode nested(resource);
      // Nested lists are not top-level: a trailing next() in them stays a next, and a leading V, E
      // or inject gets no special place when infix connectives are joined.
      nested.steps = rewrite(resource, steps, false);
      nested.sources = copySteps(resource, argument.bytecode().sources);
      return Value::makeBytecode(std::move(nested));
    }
    default:
      return unwrap(cloneValue(argument, resource));
  }
}

// Order and duplicates are kept, and an empty list adds nothing. For example, within('a', ['b',
// 'c']) appends 'a', 'b', 'c', while neq('a') is appended as one predicate.
void collect(Resource* resource, ValueList& into, const Value& value) {
  if (value.isListLike()) {
    for (const Value& item : value.items()) collect(resource, into, item);
    return;
  }
  if (value.is(ValueKind::predicate) && (value.predicate().name == "within" || value.predicate().name == "eq")) {
    for (const Value& item : value.predicate().arguments) collect(resource, into, item);
    return;
  }
  into.push_back(unwrap(cloneValue(value, resource)));
}

// Clones without rewriting. It serves lists that are already normalised, and source lists that are
// to stay as they are.
InstructionList copySteps(Resource* resource, std::span<const Instruction> steps) {
  InstructionList copy(resource);
  copy.reserve(steps.size());
  for (const Instruction& step : steps) copy.push_back(unwrap(cloneInstruction(step, resource)));
  return copy;
}

// The one-step list of a call-shaped argument, or none.
std::optional<InstructionList> callAsSteps(Resource* resource, const Value& argument) {
  if (!argument.is(ValueKind::predicate)) return std::nullopt;
  InstructionList one(resource);
  // The call's arguments are cloned as they stand, so a caller that needs them normalised must
  // pass an argument that already is. The position is carried over to the new step.
  one.emplace_back(argument.predicate().name.view(), unwrap(cloneValueList(argument.predicate().arguments, resource)))
      .position = argument.predicate().position;
  return one;
}

// Infix and() / or(): a connective without arguments joins the steps
// before it (back to the list's start, after a top-level source step) and
// the steps after it (to the end) into and(left, right) or or(left, right).
// or binds more loosely than and: a.and().b.or().c is or(and(a, b), c).
InstructionList connectInfix(Resource* resource, InstructionList steps, bool topLevel) {
  // The connective tried first ends up outermost, so or must precede and. In a.and().b.or().c the
  // split falls at or(), index 3; the left side a.and().b is then split again at and(), giving
  // or(and(a, b), c).
  for (std::string_view connective : {std::string_view("or"), std::string_view("and")}) {
    // The first occurrence splits the list and later ones fall into the right side, so
    // a.or().b.or().c becomes or(a, or(b, c)).
    std::size_t at = 0;
    while (at < steps.size() && !(steps[at].name == connective && steps[at].arguments.empty())) ++at;
    if (at == steps.size()) continue;
    std::size_t start = 0;
    // The source step feeds both sides and must stay in front of the connective. V().a().or().b()
    // has its connective at index 2 and start 1, so it becomes V().or(a, b); without this V would
    // be drawn into the left branch.
    if (topLevel && !steps.empty() &&
        (steps[0].name == "V" || steps[0].name == "E" || steps[0].name == "inject")) {
      start = at == 0 ? 0 : 1;
    }
    // Steps are moved out of the list, so no index may be taken twice. The ranges [start, at), [at
    // + 1, size) and [0, start) do not overlap, and the connective itself is dropped. Each side is
    // shorter than the list, so the recursion ends; a side with no steps gives an empty traversal.
    auto side = [&](std::size_t from, std::size_t to) {
      InstructionList part(resource);
      part.reserve(to - from);
      for (std::size_t index = from; index < to; ++index) part.push_back(std::move(steps[index]));
      Bytecode nested(resource);
      nested.steps = connectInfix(resource, std::move(part), false);
      return Value::makeBytecode(std::move(nested));
    };
    ValueList sides(resource);
    sides.push_back(side(start, at));
    sides.push_back(side(at + 1, steps.size()));
    InstructionList joined(resource);
    joined.reserve(start + 1);
    for (std::size_t index = 0; index < start; ++index) joined.push_back(std::move(steps[index]));
    joined.emplace_back(connective, std::move(sides));
    return joined;
  }
  return steps;
}

InstructionList rewriteSteps(Resource* resource, std::span<const Instruction> steps, bool topLevel);

// Steps are rewritten before they are joined. The sides that connectInfix builds are therefore
// already in final form and must not be rewritten again. An and / or with arguments does not start
// the joining.
InstructionList rewrite(Resource* resource, std::span<const Instruction> steps, bool topLevel) {
  for (const Instruction& step : steps) {
    if ((step.name == "and" || step.name == "or") && step.arguments.empty()) {
      return connectInfix(resource, rewriteSteps(resource, steps, topLevel), topLevel);
    }
  }
  return rewriteSteps(resource, steps, topLevel);
}

// Goes through the list once and emits one step for each input step, or two for a three-argument
// has. The special forms come first and end with continue; whatever falls past them is emitted
// under its own name.
InstructionList rewriteSteps(Resource* resource, std::span<const Instruction> steps, bool topLevel) {
  InstructionList out(resource);
  out.reserve(steps.size() + 1);
  for (std::size_t index = 0; index < steps.size(); ++index) {
    const Instruction& step = steps[index];
    ValueList arguments(resource);
    arguments.reserve(step.arguments.size());
    // All later tests and moves work on these normalised copies, so a key written as T.label has
    // already become the string "label".
    for (const Value& argument : step.arguments) arguments.push_back(normalize(resource, argument));

    // has('person', 'age', 29) becomes hasLabel('person') followed by has('age', 29). Both steps
    // keep the position of the original, so that each still points at its place in the source.
    if (step.name == "has" && arguments.size() == 3 && arguments[0].is(ValueKind::string)) {
      ValueList label(resource);
      label.push_back(std::move(arguments[0]));
      ValueList keyValue(resource);
      keyValue.push_back(std::move(arguments[1]));
      keyValue.push_back(std::move(arguments[2]));
      out.emplace_back("hasLabel", std::move(label)).position = step.position;
      out.emplace_back("has", std::move(keyValue)).position = step.position;
      continue;
    }
    const bool bareKey = arguments.size() == 2 && arguments[0].is(ValueKind::predicate) &&
                         arguments[0].predicate().arguments.empty();
    if (step.name == "has" && arguments.size() == 2 && (arguments[0].is(ValueKind::string) || bareKey)) {
      // has(T.label, 'x') and has(T.id, 1) (T.label and T.id arrive as
      // "label" and "id", a bare label as a call) are hasLabel and hasId
      // when the test is a value, a list, or within / eq of values.
      const Value& test = arguments[1];
      // The key is a view into arguments[0], which therefore must stay in place while the key is
      // in use; the branches below move or copy only the test.
      std::string_view key = bareKey ? arguments[0].predicate().name.view() : arguments[0].asString();
      // Comparisons such as neq or gt cannot be expressed as membership and stay has steps. So
      // does within without arguments, which would otherwise become a hasLabel with no labels.
      const bool membership = !test.is(ValueKind::predicate) ||
                              ((test.predicate().name == "within" || test.predicate().name == "eq") &&
                               !test.predicate().arguments.empty());
      // An ordinary value must also suit the key: a string or list for a label, a number or list
      // for an id. Thus has("label", 5) and has("id", "x") stay has steps.
      const bool plain = !test.is(ValueKind::bytecode) && !test.is(ValueKind::predicate);
      if (key == "label" && membership && (plain ? test.is(ValueKind::string) || test.isListLike() : true)) {
        ValueList labels(resource);
        // Labels are flattened, so has("label", within("a", "b")) becomes hasLabel("a", "b"). The
        // id branch below hands its test on whole instead, as in hasId(within(1, 2)).
        collect(resource, labels, test);
        out.emplace_back("hasLabel", std::move(labels)).position = step.position;
        continue;
      }
      if (key == "id" && membership && (plain ? test.isNumber() || test.isListLike() : true)) {
        ValueList ids(resource);
        ids.push_back(std::move(arguments[1]));
        out.emplace_back("hasId", std::move(ids)).position = step.position;
        continue;
      }
    }
    if (step.name == "hasLabel") {
      ValueList labels(resource);
      for (const Value& argument : arguments) collect(resource, labels, argument);
      out.emplace_back("hasLabel", std::move(labels)).position = step.position;
      continue;
    }
    // Only the last step of a top-level list qualifies: next(5) there becomes limit(5) and next()
    // becomes limit(1). Anywhere else next is emitted unchanged.
    if (topLevel && step.name == "next" && index + 1 == steps.size()) {
      ValueList count(resource);
      count.push_back(arguments.empty() ? Value::makeInt(1) : std::move(arguments[0]));
      out.emplace_back("limit", std::move(count)).position = step.position;
      continue;
    }

    // The arguments are moved into the new step here, so the code below reads them from emitted.
    // The flags and the position are copied singly because nested and until are worked out
    // separately.
    Instruction emitted(step.name.view(), std::move(arguments));
    emitted.hasUntil = step.hasUntil;
    emitted.untilResolved = step.untilResolved;
    emitted.position = step.position;
    // The body is sought in the normalised arguments, in which a three-argument has is already a
    // nested traversal. It is copied rather than moved, so the step keeps the argument as well.
    if (!step.nested.empty() || step.name == "repeat") {
      const Value* body = nullptr;
      for (const Value& argument : emitted.arguments) {
        if (argument.is(ValueKind::bytecode)) {
          body = &argument;
          break;
        }
      }
      std::optional<InstructionList> call;
      if (body == nullptr && step.name == "repeat") {
        // repeat(out()) or, with a loop name, repeat('a', out()).
        for (const Value& argument : emitted.arguments) {
          // Strings are skipped as loop names. The first other argument decides: if it is not
          // call-shaped, there is no call and the old nested list is used.
          if (argument.is(ValueKind::string)) continue;
          call = callAsSteps(resource, argument);
          break;
        }
      }
      if (body != nullptr) {
        emitted.nested = copySteps(resource, body->bytecode().steps);
      } else if (call) {
        emitted.nested = std::move(*call);
      } else {
        // Unlike the two cases above, this list comes from the input step and has not been through
        // normalize, so it still needs the rewrite.
        emitted.nested = rewrite(resource, step.nested, false);
      }
    }
    // A condition that was resolved earlier is left alone, as is an until without arguments.
    if (step.name == "until" && !step.untilResolved && !emitted.arguments.empty()) {
      const Value& condition = emitted.arguments[0];
      std::optional<InstructionList> list;
      if (condition.is(ValueKind::bytecode)) {
        list = copySteps(resource, condition.bytecode().steps);
      } else if (condition.is(ValueKind::predicate) && !isValuePredicate(condition)) {
        // An or(...) over traversals counts as a step here, while or(gt(1), lt(0)) is a predicate
        // on a value. Such a predicate gives no step list and leaves untilResolved false, with the
        // condition still in the arguments.
        list = callAsSteps(resource, condition);
      }
      if (list) {
        emitted.until = std::move(*list);
        emitted.hasUntil = true;
        emitted.untilResolved = true;
      } else {
        emitted.untilResolved = false;
      }
    } else if (!step.until.empty()) {
      // A condition list the step already carries is copied as it stands, without another rewrite.
      emitted.until = copySteps(resource, step.until);
    }
    out.push_back(std::move(emitted));
  }
  return out;
}

}  // namespace

std::optional<PredicateKind> predicateKindByName(std::string_view name) noexcept {
  struct Entry {
    std::string_view name;
    PredicateKind kind;
  };
  // Several names may select one kind, as "gt" and "greaterThan" do. No name occurs twice, so the
  // order of the entries does not affect the result.
  static constexpr Entry kNames[] = {
      {"eq", PredicateKind::eq},
      {"equal", PredicateKind::eq},
      {"neq", PredicateKind::neq},
      {"notEqual", PredicateKind::neq},
      {"gt", PredicateKind::gt},
      {"greaterThan", PredicateKind::gt},
      {"gte", PredicateKind::gte},
      {"greaterThanEqual", PredicateKind::gte},
      {"lt", PredicateKind::lt},
      {"lessThan", PredicateKind::lt},
      {"lte", PredicateKind::lte},
      {"lessThanEqual", PredicateKind::lte},
      {"within", PredicateKind::within},
      {"without", PredicateKind::without},
      {"inside", PredicateKind::inside},
      {"outside", PredicateKind::outside},
      {"between", PredicateKind::between},
      {"startingWith", PredicateKind::startingWith},
      {"endingWith", PredicateKind::endingWith},
      {"containing", PredicateKind::containing},
      {"notStartingWith", PredicateKind::notStartingWith},
      {"notEndingWith", PredicateKind::notEndingWith},
      {"notContaining", PredicateKind::notContaining},
      {"and", PredicateKind::and_op},
      {"or", PredicateKind::or_op},
      {"not", PredicateKind::not_op},
      // The kinds' own names not already above.
      {"and_op", PredicateKind::and_op},
      {"or_op", PredicateKind::or_op},
      {"not_op", PredicateKind::not_op},
  };
  for (const Entry& entry : kNames) {
    if (entry.name == name) return entry.kind;
  }
  return std::nullopt;
}

bool isValuePredicate(const Value& value) noexcept {
  if (!value.is(ValueKind::predicate)) return false;
  auto kind = predicateKindByName(value.predicate().name.view());
  if (!kind) return false;
  // Kinds other than and, or and not are accepted by name, without a look at their arguments.
  if (*kind != PredicateKind::and_op && *kind != PredicateKind::or_op && *kind != PredicateKind::not_op) return true;
  const ValueList& arguments = value.predicate().arguments;
  // Without this test an and() with no arguments would pass the loop below and count as a
  // predicate, though it is a step connective.
  if (arguments.empty()) return false;
  for (const Value& argument : arguments) {
    if (!isValuePredicate(argument)) return false;
  }
  return true;
}

bool isMutatingStepName(std::string_view name) noexcept { return among(kMutatingNames, name); }

// Stops at the first writing step found. It works on raw and on rewritten lists: before the
// rewrite a repeat body is found among the arguments, afterwards in nested too.
bool containsMutatingStep(std::span<const Instruction> steps) noexcept {
  for (const Instruction& step : steps) {
    if (isMutatingStepName(step.name)) return true;
    for (const Value& argument : step.arguments) {
      if (valueHasMutation(argument)) return true;
    }
    if (containsMutatingStep(step.nested) || containsMutatingStep(step.until)) return true;
  }
  return false;
}

bool needsPathHistory(std::string_view name) noexcept { return among(kPathNames, name); }

bool isReducingStepName(std::string_view name) noexcept { return among(kReducingNames, name); }

// The step's name is not checked, so the caller must pass a hop. Only strings that are direct
// arguments are looked at, not those within a list; a hop without arguments gives false.
bool namesEmptyEdgeLabel(const Instruction& step) noexcept {
  for (const Value& argument : step.arguments) {
    if (argument.is(ValueKind::string) && argument.asString().empty()) return true;
  }
  return false;
}

Result<std::optional<std::int64_t>> integerArgument(const Value& argument) {
  switch (argument.kind()) {
    case ValueKind::int_:
    case ValueKind::long_:
      return std::optional<std::int64_t>(argument.asInteger());
    case ValueKind::double_: {
      // 2.9 gives 2 and -2.9 gives -2. The range is tested after truncation and before the cast,
      // since converting a double outside the integer's range is undefined behaviour.
      double truncated = std::trunc(argument.asDouble());
      // 2^63 is the first double above the range; NaN fails both tests.
      if (!(truncated >= -9223372036854775808.0 && truncated < 9223372036854775808.0)) {
        return fail(Error::UnsupportedGremlinArgument);
      }
      return std::optional<std::int64_t>(static_cast<std::int64_t>(truncated));
    }
    default:
      // An empty optional is a success meaning "not a number"; callers must keep it apart from the
      // error, which means a number that cannot be used.
      return std::optional<std::int64_t>();
  }
}

Result<std::optional<std::uint64_t>> countArgument(const Value& argument, std::uint64_t max) {
  using Count = std::optional<std::uint64_t>;
  switch (argument.kind()) {
    case ValueKind::int_:
    case ValueKind::long_: {
      std::int64_t number = argument.asInteger();
      // The sign is tested before the conversion: as an unsigned number -1 would be 2^64 - 1 and
      // pass the default maximum.
      if (number < 0 || static_cast<std::uint64_t>(number) > max) return fail(Error::UnsupportedGremlinArgument);
      return Count(static_cast<std::uint64_t>(number));
    }
    case ValueKind::double_: {
      double number = argument.asDouble();
      // -0.5 truncates to zero and is accepted, and 3.7 passes a maximum of 3. The separate test
      // against 2^64 is needed because the default maximum rounds up to exactly 2^64 as a double,
      // so the last comparison alone would let that value reach the cast.
      double truncated = std::trunc(number);
      // 2^64 is the first double past every count; NaN fails every test.
      if (!(number > -1.0) || !(truncated < 18446744073709551616.0) || truncated > static_cast<double>(max)) {
        return fail(Error::UnsupportedGremlinArgument);
      }
      return Count(static_cast<std::uint64_t>(truncated));
    }
    default:
      return Count();
  }
}

Result<RangeBounds> limitRangeBounds(const Instruction& step) {
  const ValueList& arguments = step.arguments;
  if (step.name == "limit" && arguments.size() == 1) {
    auto count = integerArgument(arguments[0]);
    if (!count) return fail(count.error());
    // The outer star opens the Result and the inner one the optional. limit(0), a negative limit
    // and a non-number all give invalid bounds rather than an error.
    if (*count && **count > 0) return RangeBounds{0, **count, true};
    return RangeBounds{};
  }
  if (step.name == "range" && arguments.size() == 2) {
    auto lo = integerArgument(arguments[0]);
    if (!lo) return fail(lo.error());
    auto hi = integerArgument(arguments[1]);
    if (!hi) return fail(hi.error());
    // range(2, 5) gives {2, 5, true}, while range(5, 5) is invalid. The lower bound is not checked
    // against zero, so range(-1, 3) is valid and callers must expect a negative lo.
    if (*lo && *hi && **hi >= 0 && **hi > **lo) return RangeBounds{**lo, **hi, true};
    return RangeBounds{};
  }
  return RangeBounds{};
}

Result<Value> normalizeStepArguments(std::pmr::memory_resource* resource, const Value& argument) {
  return orOutOfMemory([&]() -> Result<Value> { return normalize(resource, argument); });
}

// Elements are appended as they are found and not taken back on failure, so after OutOfMemory the
// list may hold part of the value.
Result<void> collectWithinLiterals(std::pmr::memory_resource* resource, ValueList& into, const Value& value) {
  return orOutOfMemory([&]() -> Result<void> {
    collect(resource, into, value);
    return {};
  });
}

Result<InstructionList> rewriteStepList(std::pmr::memory_resource* resource, std::span<const Instruction> steps,
                                        bool topLevel) {
  return orOutOfMemory([&]() -> Result<InstructionList> { return rewrite(resource, steps, topLevel); });
}

Result<InstructionList> analyzeStepList(std::pmr::memory_resource* resource, std::span<const Instruction> steps,
                                        bool topLevel) {
  return rewriteStepList(resource, steps, topLevel);
}

// A nested traversal is borrowed without copying its steps, which is why the argument must outlive
// the result. A call yields exactly one owned step, so an empty owned_ tells steps() to use the
// borrowed list. present_ separates an empty traversal from an argument that is none.
Result<ArgumentSteps> stepsOfArgument(std::pmr::memory_resource* resource, const Value& argument) {
  return orOutOfMemory([&]() -> Result<ArgumentSteps> {
    ArgumentSteps result;
    if (argument.is(ValueKind::bytecode)) {
      result.borrowed_ = argument.bytecode().steps;
      result.present_ = true;
    } else if (auto call = callAsSteps(resource, argument)) {
      result.owned_ = std::move(*call);
      result.present_ = true;
    }
    return result;
  });
}

}  // namespace ostrel
