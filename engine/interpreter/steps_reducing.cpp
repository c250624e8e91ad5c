// Reducing and ordering steps: count, sum, mean, max, min and fold add the
// traverser to their group of the TraversalContext and hold it there;
// order holds a copy with its modulators; barrier holds the traverser; the
// barrier drain answers each group when every traverser has arrived.
// unfold spreads a collection into one traverser per member.
//
// Numbers (int, long, double) are accumulated as doubles; other values
// still mark the barrier reached but add nothing, so a sum over strings is
// 0.0 and a max over strings answers nothing.

#include <optional>

#include "engine/interpreter/interpreter.h"
#include "engine/interpreter/step_dispatch.h"
#include "engine/query/step_analysis.h"

namespace ostrel {
namespace {

std::optional<double> numberOf(const Value& value) noexcept {
  if (value.is(ValueKind::double_)) return value.asDouble();
  if (value.is(ValueKind::int_) || value.is(ValueKind::long_)) return static_cast<double>(value.asInteger());
  return std::nullopt;
}

bool hasLocalArgument(std::span<const Value> arguments) noexcept {
  for (const Value& argument : arguments) {
    if (argument.is(ValueKind::string) && argument.asString() == "local") return true;
  }
  return false;
}

Result<void> countStep(StepCall& call) {
  if (hasLocalArgument(call.arguments())) {
    // The seed a drained run feeds a count nothing reached stands for no
    // traverser; counted locally it would answer a 0 of its own.
    if (call.isEmptySeed()) return {};
    const Value& element = call.element();
    std::int64_t members = 1;
    if (element.isListLike()) {
      members = static_cast<std::int64_t>(element.items().size());
    } else if (element.is(ValueKind::map)) {
      members = static_cast<std::int64_t>(element.map().size());
    } else if (element.isNull()) {
      members = 0;
    }
    call.passOn(call.copyWith(Value::makeLong(members)));
    return {};
  }
  auto& count = call.context().count;
  count.mark.record(call.position());
  if (!call.isEmptySeed()) count.value += 1;
  return {};
}

Result<void> sumStep(StepCall& call) {
  auto& sum = call.context().sum;
  sum.mark.record(call.position());
  if (auto number = numberOf(call.element())) {
    sum.value += *number;
    sum.added += 1;
  }
  return {};
}

Result<void> meanStep(StepCall& call) {
  auto& mean = call.context().mean;
  mean.mark.record(call.position());
  if (auto number = numberOf(call.element())) {
    mean.sum += *number;
    mean.count += 1;
  }
  return {};
}

template <bool kMax>
Result<void> extremeStep(StepCall& call) {
  TraversalContext::Extreme& extreme = kMax ? call.context().max : call.context().min;
  extreme.mark.record(call.position());
  if (auto number = numberOf(call.element())) {
    if (!extreme.has || (kMax ? *number > extreme.value : *number < extreme.value)) {
      extreme.value = *number;
      extreme.has = true;
    }
  }
  return {};
}

Result<void> foldStep(StepCall& call) {
  auto& fold = call.context().fold;
  fold.mark.record(call.position());
  if (!call.isEmptySeed()) {
    if (fold.values.size() == fold.values.capacity()) fold.values.reserve(grownCapacity(fold.values.size()));
    // The traverser ends here: its element moves into the fold.
    fold.values.push_back(std::move(call.traverser().element));
  }
  return {};
}

Result<void> orderStep(StepCall& call) {
  const StepList& steps = call.steps();
  std::uint64_t first = call.index() + 1;
  std::uint64_t resume = first;
  while (resume < steps.size() && steps[resume].name == "by") ++resume;
  auto& order = call.context().order;
  order.modulators = steps.instructions().subspan(first, resume - first);
  order.limit.reset();
  if (resume < steps.size() && steps[resume].name == "limit") {
    // Fused: only the first n sorted traversers are handed on. A limit
    // without a numeric argument is consumed and limits nothing.
    const ValueList& arguments = steps[resume].arguments;
    if (!arguments.empty()) {
      auto limit = countArgument(arguments[0]);
      if (!limit) return fail(limit.error());
      order.limit = *limit;
    }
    ++resume;
  }
  order.mark.record(call.positionAt(resume));
  if (order.held.size() == order.held.capacity()) order.held.reserve(grownCapacity(order.held.size()));
  order.held.push_back(std::move(call.traverser()));
  return {};
}

Result<void> barrierStep(StepCall& call) {
  call.hold();
  return {};
}

// A list, set or path: one traverser per member, pushed last first so the
// members run in order; a map: one traverser per entry holding the entry as
// a one-entry map, pushed in map order; anything else passes unchanged.
Result<void> unfoldStep(StepCall& call) {
  Traverser& traverser = call.traverser();
  Value& element = traverser.element;
  ValueList* members = nullptr;
  if (element.isListLike()) {
    members = &element.items();
  } else if (element.is(ValueKind::path)) {
    members = &element.path().objects;
  } else if (element.is(ValueKind::map)) {
    for (auto& entry : element.map()) {
      ValueMap single(call.resource());
      single.put(entry.key(), std::move(entry.value()));
      call.passOn(traverser.withElement(Value::makeMap(std::move(single))));
    }
    return {};
  } else {
    call.passOn();
    return {};
  }
  Value collection = std::move(element);  // the members move out of it
  for (std::size_t i = members->size(); i-- > 0;) call.passOn(traverser.withElement(std::move((*members)[i])));
  return {};
}

}  // namespace

void registerReducingSteps(StepTable& table) {
  table.add("count", countStep);
  table.add("sum", sumStep);
  table.add("mean", meanStep);
  table.add("max", extremeStep<true>);
  table.add("min", extremeStep<false>);
  table.add("fold", foldStep);
  table.add("order", orderStep);
  table.add("barrier", barrierStep);
  table.add("unfold", unfoldStep);
}

}  // namespace ostrel
