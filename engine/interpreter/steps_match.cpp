// match: binds a set of labelled patterns against the current traverser.
// Each argument is a small traversal that starts at a label (as('a') first)
// and may end at another (as('b') last); a traverser passes once every
// pattern has run with consistent label bindings, as one traverser per
// complete solution whose element maps the pattern labels to their values.
//
// The search is depth first over partial solutions (candidates): a
// candidate is a traverser whose labelled values hold the bindings so far,
// plus a mask of the patterns it has satisfied (so at most 64 patterns).
// One pattern runs at a time, as a nested run from the value its start
// label is bound to; each result that agrees with an already bound end
// label (or binds it) is a new candidate. Candidates are taken last in,
// first out, so solutions are handed on depth first.
//
// Refused with UnsupportedGremlinArgument: more than 64 patterns, a pattern
// that is no traversal, a pattern holding a labelled pattern of its own
// (where(__.as('x')...) inside), and a candidate for which no pattern can
// run because no pattern's start label is bound.

#include <bit>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/interpreter/interpreter.h"
#include "engine/interpreter/step_dispatch.h"
#include "engine/query/step_library.h"
#include "engine/query/value_equality.h"

namespace ostrel {
namespace {

constexpr std::size_t kMaxPatterns = 64;

// One pattern argument, its labels taken off. The labels borrow the
// argument's bytes, which live as long as the query.
struct MatchPattern {
  const StepList* steps = nullptr;
  std::optional<std::string_view> start;
  std::optional<std::string_view> end;
};

struct MatchCandidate {
  Traverser traverser;
  std::uint64_t satisfied = 0;  // bit i: pattern i has matched
};

// The label of as(label) with exactly one string argument.
std::optional<std::string_view> asLabel(const Instruction& step) noexcept {
  if (step.name.view() != "as" || step.arguments.size() != 1 || !step.arguments[0].is(ValueKind::string)) {
    return std::nullopt;
  }
  return step.arguments[0].asString();
}

Result<MatchPattern> patternOf(StepCall& call, const Value& argument) {
  const StepList* whole = call.run().stepsOfArgument(argument);
  if (whole == nullptr) return fail(Error::UnsupportedGremlinArgument);
  std::span<const Instruction> steps = whole->instructions();
  while (!steps.empty() && steps.front().name.view() == "__" && steps.front().arguments.empty()) {
    steps = steps.subspan(1);
  }
  MatchPattern pattern;
  if (!steps.empty()) {
    if ((pattern.start = asLabel(steps.front()))) steps = steps.subspan(1);
  }
  if (!steps.empty()) {
    if ((pattern.end = asLabel(steps.back()))) steps = steps.first(steps.size() - 1);
  }
  if (hasLabeledPattern(steps)) return fail(Error::UnsupportedGremlinArgument);
  pattern.steps = &call.run().steps(steps);
  return pattern;
}

// The label the search starts from: the first start label that no pattern
// ends at; when every start label is also an end label, the first label
// any pattern has; none without labels.
std::optional<std::string_view> rootLabel(std::span<const MatchPattern> patterns) noexcept {
  auto isEndLabel = [&](std::string_view label) {
    for (const MatchPattern& pattern : patterns) {
      if (pattern.end && *pattern.end == label) return true;
    }
    return false;
  };
  for (const MatchPattern& pattern : patterns) {
    if (pattern.start && !isEndLabel(*pattern.start)) return pattern.start;
  }
  for (const MatchPattern& pattern : patterns) {
    if (pattern.start) return pattern.start;
    if (pattern.end) return pattern.end;
  }
  return std::nullopt;
}

// The solution: every pattern label (start, then end, each once in pattern
// order) that the candidate binds, mapped to a copy of its value.
Value solutionOf(StepCall& call, std::span<const MatchPattern> patterns, const Traverser& candidate) {
  ValueMap solution(call.resource());
  const ValueMap& bound = candidate.labeledValues();
  for (const MatchPattern& pattern : patterns) {
    for (const std::optional<std::string_view>& label : {pattern.start, pattern.end}) {
      if (!label || solution.contains(*label)) continue;
      if (const Value* value = bound.find(*label)) solution.put(*label, call.copyOf(*value));
    }
  }
  return Value::makeMap(std::move(solution));
}

Result<void> evaluateMatch(StepCall& call) {
  std::span<const Value> arguments = call.arguments();
  if (arguments.empty()) return {};
  if (arguments.size() > kMaxPatterns) return fail(Error::UnsupportedGremlinArgument);

  std::pmr::vector<MatchPattern> patterns(call.resource());
  patterns.reserve(arguments.size());
  for (const Value& argument : arguments) {
    auto pattern = patternOf(call, argument);
    if (!pattern) return fail(pattern.error());
    patterns.push_back(*pattern);
  }
  const std::uint64_t full = patterns.size() == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << patterns.size()) - 1;

  MatchCandidate first{call.copy(), 0};
  if (auto root = rootLabel(patterns)) {
    const ValueMap& bound = first.traverser.labeledValues();
    bool bindsAStart = false;
    for (const MatchPattern& pattern : patterns) {
      if (pattern.start && bound.contains(*pattern.start)) bindsAStart = true;
    }
    if (!bindsAStart) first.traverser.addLabel(*root, call.copyOf(first.traverser.element));
  }

  std::pmr::vector<MatchCandidate> stack(call.resource());
  stack.push_back(std::move(first));
  while (!stack.empty()) {
    if (auto checked = call.run().checkTimeAndShutdown(); !checked) return checked;
    MatchCandidate candidate = std::move(stack.back());
    stack.pop_back();
    if (candidate.satisfied == full) {
      Value solution = solutionOf(call, patterns, candidate.traverser);
      call.passOn(candidate.traverser.withElement(std::move(solution)));
      continue;
    }

    const ValueMap& bound = candidate.traverser.labeledValues();
    std::size_t chosen = patterns.size();
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      if ((candidate.satisfied >> i) & 1) continue;
      if (!patterns[i].start || bound.contains(*patterns[i].start)) {
        chosen = i;
        break;
      }
    }
    if (chosen == patterns.size()) return fail(Error::UnsupportedGremlinArgument);
    const MatchPattern& pattern = patterns[chosen];

    const Value& from = pattern.start ? *bound.find(*pattern.start) : candidate.traverser.element;
    TraverserList results(call.resource());
    results.push_back(candidate.traverser.withElement(call.copyOf(from)));
    if (auto ran = call.run().runNested(*pattern.steps, results); !ran) return fail(ran.error());

    const std::uint64_t satisfied = candidate.satisfied | (std::uint64_t{1} << chosen);
    for (Traverser& result : results) {
      if (pattern.end) {
        if (const Value* already = result.labeledValues().find(*pattern.end)) {
          if (!valuesEqual(*already, result.element)) continue;
        } else {
          result.addLabel(*pattern.end, call.copyOf(result.element));
        }
      }
      stack.push_back(MatchCandidate{std::move(result), satisfied});
    }
  }
  return {};
}

}  // namespace

void registerMatchSteps(StepTable& table) { table.add("match", evaluateMatch); }

}  // namespace ostrel
