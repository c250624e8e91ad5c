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

#include <unordered_set>

#include "engine/interpreter/by_key.h"
#include "engine/interpreter/interpreter.h"
#include "engine/interpreter/step_dispatch.h"
#include "engine/query/step_analysis.h"
#include "engine/query/value_equality.h"

namespace ostrel {
namespace {

struct Counter : StepState {
  explicit Counter(std::pmr::memory_resource*) noexcept {}
  std::uint64_t arrivals = 0;
};

struct TimeLimitStart : StepState {
  explicit TimeLimitStart(std::pmr::memory_resource*) noexcept {}
  std::optional<std::int64_t> startMillis;
};

struct SeenValues : StepState {
  struct Hash {
    std::size_t operator()(const Value& value) const noexcept { return hashValue(value); }
  };
  struct Same {
    bool operator()(const Value& a, const Value& b) const noexcept { return sameValue(a, b); }
  };
  explicit SeenValues(std::pmr::memory_resource* resource) : seen(resource) {}
  std::pmr::unordered_set<Value, Hash, Same> seen;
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

Result<void> limitStep(StepCall& call) {
  if (call.arguments().empty()) {
    call.passOn();
    return {};
  }
  auto limit = countOr(call.arguments(), 0, 0);
  if (!limit) return fail(limit.error());
  Counter& passed = call.context().stepState<Counter>(call.step());
  if (passed.arrivals >= *limit) return {};
  passed.arrivals += 1;
  call.passOn();
  return {};
}

// range(lo, hi): the arrivals lo .. hi-1 (every arrival counted); a
// negative hi, or none, sets no upper bound. skip(n) is range(n, -1).
Result<void> rangeStep(StepCall& call) {
  std::span<const Value> arguments = call.arguments();
  bool skip = call.step().name == "skip";
  auto low = integerOr(arguments, 0, 0);
  if (!low) return fail(low.error());
  auto high = skip ? Result<std::int64_t>(-1) : integerOr(arguments, 1, -1);
  if (!high) return fail(high.error());
  Counter& counter = call.context().stepState<Counter>(call.step());
  std::uint64_t arrival = counter.arrivals++;
  if (*low > 0 && arrival < static_cast<std::uint64_t>(*low)) return {};
  if (*high >= 0 && arrival >= static_cast<std::uint64_t>(*high)) return {};
  call.passOn();
  return {};
}

Result<void> tailStep(StepCall& call) {
  auto size = countOr(call.arguments(), 0, 1);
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

Result<void> dedupStep(StepCall& call) {
  SeenValues& state = call.context().stepState<SeenValues>(call.step());
  if (call.nextStepIs("by")) {
    auto key = evaluateByKey(call.run(), call.traverser(), call.stepAt(call.index() + 1));
    if (!key) return fail(key.error());
    if (!*key) return {};
    if (!state.seen.insert(std::move(**key)).second) return {};
    call.passOnAt(std::move(call.traverser()), call.index() + 2);
    return {};
  }
  if (state.seen.contains(call.element())) return {};
  state.seen.insert(call.copyOf(call.element()));
  call.passOn();
  return {};
}

}  // namespace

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
