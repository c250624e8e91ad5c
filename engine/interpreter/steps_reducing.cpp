// Reducing and ordering steps: count, sum, mean, max, min and fold add the
// traverser to their group of the TraversalContext and hold it there;
// order holds a copy with its modulators; barrier holds the traverser; the
// barrier drain answers each group when every traverser has arrived.
// unfold spreads a collection into one traverser per member.
//
// Numbers (int, long, double) are accumulated as doubles; other values
// still mark the barrier reached but add nothing, so a sum over strings is
// 0.0 and a max over strings answers nothing.

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>

#include "engine/base/exact_sum.h"
#include "engine/interpreter/by_key.h"
#include "engine/interpreter/interpreter.h"
#include "engine/interpreter/local_scope.h"
#include "engine/interpreter/step_dispatch.h"
#include "engine/interpreter/step_refusal.h"
#include "engine/query/step_analysis.h"
#include "engine/query/step_library.h"

namespace ostrel {
namespace {

bool hasLocalArgument(std::span<const Value> arguments) noexcept {
  for (const Value& argument : arguments) {
    if (argument.is(ValueKind::string) && argument.asString() == "local") return true;
  }
  return false;
}

enum class Reduction { sum, mean, max, min };

// sum, mean, max and min in local scope: the members of a list, set or path
// element (any other element is a collection of itself, null of nothing)
// reduced as the global step reduces a stream: numbers as doubles, max and
// min nothing over nothing; max and min over members without numbers
// compare strings by their bytes (code points). sum and mean of a
// collection with no numbers answer nothing (there is no sum of an empty
// list), and refuse a member that is neither a number nor null.
template <Reduction kReduction>
Result<void> localReduceStep(StepCall& call) {
  if (call.isEmptySeed()) return {};
  const Value& element = call.element();
  std::span<const Value> members;
  if (const ValueList* items = collectionMembers(element)) {
    members = *items;
  } else if (!element.isNull()) {
    members = std::span<const Value>(&element, 1);
  }
  ExactSum total;
  std::uint64_t numbers = 0;
  std::optional<double> extreme;
  const Value* text = nullptr;
  for (const Value& member : members) {
    if constexpr (kReduction == Reduction::sum || kReduction == Reduction::mean) {
      if (!member.isNull() && !numberOf(member)) {
        return refuseStep(call, Error::InvalidType,
                          fmt::format("{}(local) takes a list of numbers; it was given {} in it",
                                      call.step().name.view(), describeKind(member)));
      }
    }
    if (auto number = numberOf(member)) {
      total.add(*number);
      numbers += 1;
      if (!extreme || (kReduction == Reduction::max ? *number > *extreme : *number < *extreme)) extreme = *number;
    } else if (member.is(ValueKind::string)) {
      int compared = text == nullptr ? 0 : member.asString().compare(text->asString());
      if (text == nullptr || (kReduction == Reduction::max ? compared > 0 : compared < 0)) text = &member;
    }
  }
  Value answer;
  if (kReduction == Reduction::sum || kReduction == Reduction::mean) {
    if (numbers == 0) return {};
  }
  if constexpr (kReduction == Reduction::sum) {
    answer = Value::makeDouble(total.value());
  } else if constexpr (kReduction == Reduction::mean) {
    answer = Value::makeDouble(numbers > 0 ? total.value() / static_cast<double>(numbers) : 0.0);
  } else if (extreme) {
    answer = Value::makeDouble(*extreme);
  } else if (text != nullptr) {
    answer = call.copyOf(*text);
  } else {
    return {};
  }
  call.passOn(call.copyWith(std::move(answer)));
  return {};
}

Result<void> countStep(StepCall& call) {
  if (hasLocalArgument(call.arguments())) {
    // The seed a drained run feeds a count nothing reached stands for no
    // traverser; counted locally it would answer a 0 of its own.
    if (call.isEmptySeed()) return {};
    const Value& element = call.element();
    std::int64_t members = 1;
    if (const ValueList* items = collectionMembers(element)) {
      members = static_cast<std::int64_t>(items->size());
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
  if (!call.isEmptySeed()) count.value += call.traverser().bulk;
  return {};
}

Result<void> sumStep(StepCall& call) {
  if (hasLocalScope(call.arguments())) return localReduceStep<Reduction::sum>(call);
  if (auto number = numberOf(call.element())) {
    call.context().sumNumber(call.position(), *number, call.traverser().bulk);
  } else {
    call.context().sum.mark.record(call.position());
  }
  return {};
}

Result<void> meanStep(StepCall& call) {
  if (hasLocalScope(call.arguments())) return localReduceStep<Reduction::mean>(call);
  if (auto number = numberOf(call.element())) {
    call.context().meanNumber(call.position(), *number, call.traverser().bulk);
  } else {
    call.context().mean.mark.record(call.position());
  }
  return {};
}

template <bool kMax>
Result<void> extremeStep(StepCall& call) {
  if (hasLocalScope(call.arguments())) return localReduceStep<kMax ? Reduction::max : Reduction::min>(call);
  TraversalContext::Extreme& extreme = kMax ? call.context().max : call.context().min;
  extreme.mark.record(call.position());
  if (auto number = numberOf(call.element())) {
    call.context().extremeNumber(kMax, call.position(), *number);
  } else if (call.element().is(ValueKind::string)) {
    // Strings compare by their bytes (code points); numbers, when any
    // arrive, answer instead.
    std::string_view text = call.element().asString();
    int compared = extreme.text ? text.compare(extreme.text->asString()) : 0;
    if (!extreme.text || (kMax ? compared > 0 : compared < 0)) extreme.text = std::move(call.traverser().element);
  }
  return {};
}

// fold(seed, operator) folds with one of the sack operators; the seed and
// every value must be what the operator combines (numbers for sum, minus,
// mult, div, min and max; booleans for and and or; lists, or maps into a
// map, for addAll). An unknown operator, a seed without an operator or a
// value the operator cannot use is refused rather than let replace what
// was folded so far.
Result<void> checkSeededFold(StepCall& call) {
  std::span<const Value> arguments = call.arguments();
  if (arguments.size() == 1) {
    return refuseStep(call, Error::UnsupportedGremlinArgument, "fold() takes a seed and an operator: fold(0, sum)");
  }
  const Value& operatorArgument = arguments[1];
  std::string_view name = operatorArgument.is(ValueKind::string)      ? operatorArgument.asString()
                          : operatorArgument.is(ValueKind::predicate) ? operatorArgument.predicate().name.view()
                                                                      : std::string_view();
  constexpr std::string_view kNumeric[] = {"sum", "sumLong", "minus", "mult", "div", "min", "max"};
  const bool numeric = std::find(std::begin(kNumeric), std::end(kNumeric), name) != std::end(kNumeric);
  const bool logical = name == "and" || name == "or";
  if (!numeric && !logical && name != "addAll" && name != "assign") {
    return refuseStep(call, Error::UnsupportedGremlinArgument,
                      name.empty() ? std::string("fold() takes an operator such as sum as its second argument")
                                   : fmt::format("fold() has no operator named '{}'", name));
  }
  const Value& seed = arguments[0];
  auto fits = [&](const Value& value) {
    if (numeric) return value.isNumber();
    if (logical) return value.is(ValueKind::boolean);
    return true;
  };
  if (!fits(seed)) {
    return refuseStep(call, Error::InvalidType,
                      fmt::format("fold() with {} cannot start from {}", name, describeKind(seed)));
  }
  if (name == "addAll" && !seed.isListLike() && !seed.is(ValueKind::map)) {
    return refuseStep(call, Error::InvalidType,
                      fmt::format("fold() with addAll starts from a list or a map, not {}", describeKind(seed)));
  }
  if (call.isEmptySeed()) return {};
  const Value& element = call.element();
  const bool mapIntoMap = name == "addAll" && seed.is(ValueKind::map);
  if (!fits(element) || (mapIntoMap && !element.is(ValueKind::map))) {
    return refuseStep(call, Error::InvalidType,
                      fmt::format("fold() with {} cannot take in {}", name, describeKind(element)));
  }
  return {};
}

Result<void> foldStep(StepCall& call) {
  if (!call.arguments().empty()) {
    if (auto checked = checkSeededFold(call); !checked) return checked;
  }
  auto& fold = call.context().fold;
  fold.mark.record(call.position());
  if (call.arguments().size() >= 2) fold.seeded = &call.step();
  if (!call.isEmptySeed()) {
    if (fold.values.size() == fold.values.capacity()) fold.values.reserve(grownCapacity(fold.values.size()));
    // The traverser ends here: its element moves into the fold.
    fold.values.push_back(std::move(call.traverser().element));
  }
  return {};
}

// order(local): the members of a list, set or path sorted into a list,
// or the entries of a map sorted into a map (by key, or by(values) by
// value), with the same by modulators as the global step; a member a by
// key finds nothing for is left out. Other elements pass unchanged.
Result<void> localOrderStep(StepCall& call) {
  if (call.isEmptySeed()) return {};
  std::span<const Instruction> bys = byModulatorsAfter(call.steps().instructions(), call.index());
  std::uint64_t next = call.index() + 1 + bys.size();
  const Value& element = call.element();
  const ValueList* members = collectionMembers(element);
  const bool isMap = element.is(ValueKind::map);
  if (members == nullptr && !isMap) {
    call.passOnAt(std::move(call.traverser()), next);
    return {};
  }
  struct Row {
    Value member;  // for a map: its key
    const Value* mapValue = nullptr;
    ValueList keys;
  };
  std::pmr::vector<Row> rows(call.resource());
  std::pmr::vector<std::uint8_t> descending(call.resource());
  for (const Instruction& by : bys) {
    const ValueList& arguments = by.arguments;
    bool last = !arguments.empty() && isOrderToken(arguments.back());
    descending.push_back(last && isDescendingToken(arguments.back()) ? 1 : 0);
  }
  if (descending.empty()) descending.push_back(0);
  auto addRow = [&](Value member, const Value* mapValue) -> Result<void> {
    Row row{std::move(member), mapValue, ValueList(call.resource())};
    for (std::size_t k = 0; k < descending.size(); ++k) {
      const Instruction* by = k < bys.size() ? &bys[k] : nullptr;
      const Value* keyName = by != nullptr && !by->arguments.empty() && !isOrderToken(by->arguments[0])
                                 ? &by->arguments[0]
                                 : nullptr;
      if (mapValue != nullptr) {
        bool byValue = false;
        if (keyName != nullptr && keyName->is(ValueKind::string)) byValue = keyName->asString() == "values";
        if (keyName != nullptr && keyName->is(ValueKind::predicate)) {
          byValue = keyName->predicate().name.view() == "values";
        }
        Value made;
        row.keys.push_back(call.copyOf(byValue ? *mapValue : orderableMapKey(row.member, made, call.resource())));
        continue;
      }
      if (keyName == nullptr) {
        row.keys.push_back(call.copyOf(row.member));
        continue;
      }
      Instruction keyOnly("by", ValueList(call.resource()));
      keyOnly.arguments.push_back(call.copyOf(*keyName));
      auto key = evaluateByKeyOn(call.run(), row.member, &keyOnly);
      if (!key) return fail(key.error());
      if (!*key) return {};
      row.keys.push_back(std::move(**key));
    }
    rows.push_back(std::move(row));
    return {};
  };
  if (isMap) {
    for (const auto& entry : element.map()) {
      if (auto added = addRow(call.copyOf(entry.key()), &entry.value()); !added) return added;
    }
  } else {
    for (const Value& member : *members) {
      if (auto added = addRow(call.copyOf(member), nullptr); !added) return added;
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    return compareOrderKeys(descending, a.keys, b.keys);
  });
  Value answer;
  if (isMap) {
    ValueMap sorted(call.resource());
    for (Row& row : rows) sorted.append(std::move(row.member), call.copyOf(*row.mapValue));
    answer = Value::makeMap(std::move(sorted));
  } else {
    ValueList sorted(call.resource());
    sorted.reserve(rows.size());
    for (Row& row : rows) sorted.push_back(std::move(row.member));
    answer = Value::makeList(std::move(sorted));
  }
  call.passOnAt(call.copyWith(std::move(answer)), next);
  return {};
}

Result<void> orderStep(StepCall& call) {
  if (hasLocalScope(call.arguments())) return localOrderStep(call);
  const StepList& steps = call.steps();
  std::uint64_t first = call.index() + 1;
  std::uint64_t resume = first;
  while (resume < steps.size() && steps[resume].name == "by") ++resume;
  auto& order = call.context().order;
  order.modulators = steps.instructions().subspan(first, resume - first);
  order.limit.reset();
  if (resume < steps.size() && steps[resume].name == "limit" && !hasLocalScope(steps[resume].arguments)) {
    // Fused: only the first n sorted traversers are handed on (limit(n) or
    // limit(global, n); a local limit works on each element and is left
    // to run). A limit without a numeric argument is consumed and limits
    // nothing.
    std::span<const Value> arguments = steps[resume].arguments;
    if (!arguments.empty() && arguments[0].is(ValueKind::string) && arguments[0].asString() == "global") {
      arguments = arguments.subspan(1);
    }
    if (!arguments.empty()) {
      auto limit = countArgument(arguments[0]);
      if (!limit) return fail(limit.error());
      order.limit = *limit;
    }
    ++resume;
  }
  if (call.element().is(ValueKind::vertex_property) && !isEdgeProperty(call.element().vertexProperty())) {
    // A vertex's properties have no order of their own here (no ids);
    // by(key) or by(value) gives them one. An edge's properties order by
    // key, then value.
    const bool bySelf = std::ranges::any_of(order.modulators, [](const Instruction& by) {
      return by.arguments.empty() || (by.arguments.size() == 1 && isOrderToken(by.arguments[0]));
    });
    if (order.modulators.empty() || bySelf) {
      return refuseStep(call, Error::UnsupportedGremlinArgument,
                        "order() of a vertex's properties needs by(key) or by(value): they have no order of their own");
    }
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

// A list, set or path: one traverser per member, in order; a map: one
// traverser per entry holding the entry as a one-entry map, in map order;
// anything else passes unchanged.
Result<void> unfoldStep(StepCall& call) {
  Traverser& traverser = call.traverser();
  Value& element = traverser.element;
  ValueList* members = nullptr;
  if (element.isListLike()) {
    members = &element.items();
  } else if (element.is(ValueKind::path)) {
    members = &element.path().objects;
  } else if (element.is(ValueKind::map)) {
    Value map = std::move(element);  // the entries move out of it
    for (auto& entry : map.map()) {
      ValueMap single(call.resource());
      single.append(call.copyOf(entry.key()), std::move(entry.value()));
      call.passOn(traverser.withElement(Value::makeMapEntry(std::move(single))));
    }
    return {};
  } else {
    call.passOn();
    return {};
  }
  Value collection = std::move(element);  // the members move out of it
  for (Value& member : *members) call.passOn(traverser.withElement(std::move(member)));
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
