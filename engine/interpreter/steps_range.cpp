// Steps that decide how many and which traversers go on: limit, range,
// skip and tail by counting, sample and coin by chance, timeLimit by the
// clock and dedup by what the step saw before. Counters, start times and
// seen-sets are per-step state of the run (per Instruction, so a step in a
// repeat body keeps one state over every pass); tail and the global
// sample hold traversers for the barrier drain.
//
// dedup compares values by typed structural equality (value_equality.h):
// 1, 1L and 1.0 are one value, "1" another, and lists, sets and maps are
// compared member by member.

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "engine/interpreter/by_key.h"
#include "engine/interpreter/interpreter.h"
#include "engine/interpreter/limit_room.h"
#include "engine/interpreter/local_scope.h"
#include "engine/interpreter/seen_values.h"
#include "engine/interpreter/step_dispatch.h"
#include "engine/query/step_analysis.h"
#include "engine/query/value_equality.h"

namespace ostrel {
namespace {

// Arrivals at a limit or range step, over every traverser of the traversal
// (a step in a global child counts in its parent's state). Inside a repeat
// body, also one nested in a branch there, each pass counts on its own
// (limit(1) in the body lets one traverser through per pass): the
// traverser still carries the loop's counter there, and loses it when it
// leaves the loop.
struct Counter : StepState {
  explicit Counter(std::pmr::memory_resource* resource) : perPass(resource) {}
  std::uint64_t arrivals = 0;
  std::pmr::unordered_map<std::uint32_t, std::uint64_t> perPass;
};

std::uint64_t& arrivalsFor(StepCall& call) {
  Counter& counter = call.context().countingStates().stepState<Counter>(call.step());
  if (!call.state().hasParent && call.traverser().loopCounters().empty()) return counter.arrivals;
  return counter.perPass[currentLoopCount(call.state())];
}

struct TimeLimitStart : StepState {
  explicit TimeLimitStart(std::pmr::memory_resource*) noexcept {}
  std::optional<std::int64_t> startMillis;
};

// A count argument (none: `fallback`); a negative or out-of-range number is
// refused with UnsupportedGremlinArgument.
Result<std::uint64_t> countOr(std::span<const Value> arguments, std::size_t at, std::uint64_t fallback) {
  if (at >= arguments.size()) return fallback;
  auto count = countArgument(arguments[at]);
  if (!count) return fail(count.error());
  return count->value_or(fallback);
}

Result<std::int64_t> integerOr(std::span<const Value> arguments, std::size_t at, std::int64_t fallback) {
  if (at >= arguments.size()) return fallback;
  auto number = integerArgument(arguments[at]);
  if (!number) return fail(number.error());
  return number->value_or(fallback);
}

// limit, range, skip and tail in local scope: the members low .. high-1 of
// a list, set or path as a list, or the entries of a map as a map; other
// elements pass unchanged. A range past the end is cut at the end.
Result<void> localRange(StepCall& call, std::int64_t low, std::int64_t high, bool fromEnd) {
  if (call.isEmptySeed()) return {};
  const Value& element = call.element();
  const ValueList* members = collectionMembers(element);
  const bool isMap = element.is(ValueKind::map);
  if (members == nullptr && !isMap) {
    call.passOn();
    return {};
  }
  const auto size = static_cast<std::int64_t>(isMap ? element.map().size() : members->size());
  if (fromEnd) {  // tail: the last `low` members
    std::int64_t count = std::min(low, size);
    low = size - count;
    high = size;
  }
  low = std::clamp<std::int64_t>(low, 0, size);
  high = high < 0 ? size : std::clamp<std::int64_t>(high, low, size);
  Value answer;
  if (isMap) {
    ValueMap kept(call.resource());
    std::int64_t at = 0;
    for (const auto& entry : element.map()) {
      if (at >= low && at < high) kept.append(call.copyOf(entry.key()), call.copyOf(entry.value()));
      ++at;
    }
    answer = Value::makeMap(std::move(kept));
  } else {
    ValueList kept(call.resource());
    kept.reserve(static_cast<std::size_t>(high - low));
    for (std::int64_t at = low; at < high; ++at) kept.push_back(call.copyOf((*members)[static_cast<std::size_t>(at)]));
    answer = Value::makeList(std::move(kept));
  }
  call.passOn(call.copyWith(std::move(answer)));
  return {};
}

// The arguments after a leading global token (Scope.global is the scope
// these steps take anyway).
std::span<const Value> globalArguments(std::span<const Value> arguments) noexcept {
  if (!arguments.empty() && arguments[0].is(ValueKind::string) && arguments[0].asString() == "global") {
    return arguments.subspan(1);
  }
  return arguments;
}

Result<void> limitStep(StepCall& call) {
  if (hasLocalScope(call.arguments())) {
    auto limit = countOr(call.arguments(), 1, 0);
    if (!limit) return fail(limit.error());
    auto high = static_cast<std::int64_t>(std::min<std::uint64_t>(*limit, INT64_MAX));
    return localRange(call, 0, high, false);
  }
  std::span<const Value> arguments = globalArguments(call.arguments());
  if (arguments.empty()) {
    call.passOn();
    return {};
  }
  auto limit = countOr(arguments, 0, 0);
  if (!limit) return fail(limit.error());
  std::uint64_t& passed = arrivalsFor(call);
  if (passed >= *limit) return {};
  passed += 1;
  call.passOn();
  return {};
}

// range(lo, hi): the arrivals lo .. hi-1 (every arrival counted); a
// negative hi, or none, sets no upper bound. skip(n) is range(n, -1).
Result<void> rangeStep(StepCall& call) {
  std::span<const Value> arguments = globalArguments(call.arguments());
  bool skip = call.step().name == "skip";
  if (hasLocalScope(arguments)) {
    auto low = integerOr(arguments, 1, 0);
    if (!low) return fail(low.error());
    auto high = skip ? Result<std::int64_t>(-1) : integerOr(arguments, 2, -1);
    if (!high) return fail(high.error());
    return localRange(call, *low, *high, false);
  }
  auto low = integerOr(arguments, 0, 0);
  if (!low) return fail(low.error());
  auto high = skip ? Result<std::int64_t>(-1) : integerOr(arguments, 1, -1);
  if (!high) return fail(high.error());
  std::uint64_t arrival = arrivalsFor(call)++;
  if (*low > 0 && arrival < static_cast<std::uint64_t>(*low)) return {};
  if (*high >= 0 && arrival >= static_cast<std::uint64_t>(*high)) return {};
  call.passOn();
  return {};
}

Result<void> tailStep(StepCall& call) {
  if (hasLocalScope(call.arguments())) {
    auto size = countOr(call.arguments(), 1, 1);
    if (!size) return fail(size.error());
    return localRange(call, static_cast<std::int64_t>(std::min<std::uint64_t>(*size, INT64_MAX)), -1, true);
  }
  auto size = countOr(globalArguments(call.arguments()), 0, 1);
  if (!size) return fail(size.error());
  auto& tails = call.context().tails;
  auto entry = tails.try_emplace(call.position(), call.resource()).first;
  entry->second.size = *size;
  entry->second.held.push_back(std::move(call.traverser()));
  return {};
}

Result<void> sampleStep(StepCall& call) {
  std::span<const Value> arguments = call.arguments();
  bool local = false;
  std::size_t countAt = 0;
  if (arguments.size() >= 2 && arguments[0].is(ValueKind::string)) {
    local = arguments[0].asString() == "local";
    countAt = 1;
  }
  auto size = countOr(arguments, countAt, 0);
  if (!size) return fail(size.error());
  if (!local) {
    TraversalContext::Sample& sample = call.context().sample;
    sample.size = *size;
    sample.mark.record(call.positionAt(call.index() + 1));
    sample.held.push_back(std::move(call.traverser()));
    return {};
  }
  Traverser copy = call.copy();
  if (copy.element.is(ValueKind::list) && *size > 0) {
    ValueList& members = copy.element.items();
    RunRandom& random = call.context().randomFor(*call.run().config().clock);
    std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(*size, members.size()));
    for (std::size_t i = 0; i < kept; ++i) {
      std::size_t j = i + static_cast<std::size_t>(random.below(members.size() - i));
      std::swap(members[i], members[j]);
    }
    members.resize(kept);
  }
  call.passOn(std::move(copy));
  return {};
}

Result<void> coinStep(StepCall& call) {
  double probability = 1.0;
  if (!call.arguments().empty()) {
    if (auto number = valueAsDouble(call.arguments()[0]); number && !call.arguments()[0].is(ValueKind::boolean)) {
      probability = *number;
    }
  }
  // One generator per run, advanced per draw: traversers of the same
  // millisecond get independent draws.
  double draw = call.context().randomFor(*call.run().config().clock).unit();
  if (probability > draw) call.passOn();
  return {};
}

Result<void> timeLimitStep(StepCall& call) {
  auto limit = integerOr(call.arguments(), 0, 0);
  if (!limit) return fail(limit.error());
  std::int64_t now = call.run().config().clock->wallMillis();
  TimeLimitStart& start = call.context().stepState<TimeLimitStart>(call.step());
  if (!start.startMillis) start.startMillis = now;
  if (now - *start.startMillis >= *limit) return {};
  call.passOn();
  return {};
}

// dedup(local): the members of a list, set or path without repeats (the
// first of equal members kept), as a list; other elements pass unchanged.
Result<void> localDedup(StepCall& call) {
  if (call.isEmptySeed()) return {};
  const ValueList* members = collectionMembers(call.element());
  if (members == nullptr) {
    call.passOn();
    return {};
  }
  SeenValues seen(call.resource());
  ValueList kept(call.resource());
  for (const Value& member : *members) {
    if (seen.seen.contains(member)) continue;
    seen.seen.insert(call.copyOf(member));
    kept.push_back(call.copyOf(member));
  }
  call.passOn(call.copyWith(Value::makeList(std::move(kept))));
  return {};
}

// dedup('a', 'b'): one traverser per combination of the values labelled
// a and b (each through the by modulator when one follows); a traverser
// without one of the labels is dropped.
Result<void> labelledDedup(StepCall& call, SeenValues& state) {
  const bool modulated = call.nextStepIs("by");
  ValueList key(call.resource());
  for (const Value& argument : call.arguments()) {
    if (!argument.is(ValueKind::string) || argument.asString() == "global") continue;
    const Value* labelled = call.traverser().labeledValues().find(argument.asString());
    if (labelled == nullptr) return {};
    if (!modulated) {
      key.push_back(call.copyOf(*labelled));
      continue;
    }
    auto value = evaluateByKeyOn(call.run(), *labelled, call.stepAt(call.index() + 1));
    if (!value) return fail(value.error());
    if (!*value) return {};
    key.push_back(std::move(**value));
  }
  if (!state.seen.insert(Value::makeList(std::move(key))).second) return {};
  call.passOnAt(std::move(call.traverser()), call.index() + (modulated ? 2 : 1));
  return {};
}

Result<void> dedupStep(StepCall& call) {
  if (hasLocalScope(call.arguments())) return localDedup(call);
  // What passes stands for itself alone, whatever it was merged from.
  call.traverser().bulk = 1;
  SeenValues& state = call.context().countingStates().stepState<SeenValues>(call.step());
  for (const Value& argument : call.arguments()) {
    if (argument.is(ValueKind::string) && argument.asString() != "global") return labelledDedup(call, state);
  }
  if (call.nextStepIs("by")) {
    auto key = evaluateByKey(call.run(), call.traverser(), call.stepAt(call.index() + 1));
    if (!key) return fail(key.error());
    if (!*key) return {};
    if (!state.seen.insert(std::move(**key)).second) return {};
    call.passOnAt(std::move(call.traverser()), call.index() + 2);
    return {};
  }
  const Value& element = call.element();
  if (element.is(ValueKind::vertex) || element.is(ValueKind::edge)) {
    auto& ids = element.is(ValueKind::vertex) ? state.vertexIds : state.edgeIds;
    if (ids.insert(element.is(ValueKind::vertex) ? element.vertex().id : element.edge().id).second) call.passOn();
    return {};
  }
  if (state.seen.contains(element)) return {};
  state.seen.insert(call.copyOf(element));
  call.passOn();
  return {};
}

}  // namespace

std::optional<std::uint64_t> limitRoomLeft(TraversalContext& context, const Instruction& step) {
  if (step.name != "limit" || step.arguments.size() != 1) return std::nullopt;
  auto limit = countArgument(step.arguments[0]);
  if (!limit || !*limit) return std::nullopt;
  std::uint64_t passed = context.countingStates().stepState<Counter>(step).arrivals;
  return passed >= **limit ? 0 : **limit - passed;
}

void registerRangeSteps(StepTable& table) {
  table.add("limit", limitStep);
  table.add({"range", "skip"}, rangeStep);
  table.add("tail", tailStep);
  table.add("sample", sampleStep);
  table.add("coin", coinStep);
  table.add("timeLimit", timeLimitStep);
  table.add("dedup", dedupStep);
}

}  // namespace ostrel
