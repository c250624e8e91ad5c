// The barrier drain: called by the loop whenever the worklist is empty, it
// releases one pending barrier of the run's TraversalContext (the order is
// listed in interpreter.h) and pushes its answer, or feeds a reducing step
// that no traverser reached with one empty seed, or reports that nothing is
// pending. Every release empties what it consumed.

#include <algorithm>
#include <new>
#include <utility>

#include "engine/interpreter/by_key.h"
#include "engine/interpreter/id_adjacency.h"
#include "engine/interpreter/interpreter.h"
#include "engine/interpreter/run_random.h"
#include "engine/query/step_analysis.h"
#include "engine/query/step_library.h"
#include "engine/query/value_clone.h"
#include "engine/query/value_equality.h"

namespace ostrel {
namespace {

StepPosition after(const StepPosition& at, std::uint64_t offset) {
  StepPosition next = at;
  next.index += offset;
  return next;
}

Value listValue(ValueList items) { return Value::makeList(std::move(items)); }

Value deepCopy(const Value& value, std::pmr::memory_resource* resource) {
  auto copy = cloneValue(value, resource);
  if (!copy) throw std::bad_alloc();
  return std::move(*copy);
}

ValueList deepCopies(std::span<const Value> values, std::pmr::memory_resource* resource) {
  auto copy = cloneValueList(values, resource);
  if (!copy) throw std::bad_alloc();
  return std::move(*copy);
}

// Whether a groupCount, group or tree step of `steps` (nested ones too)
// fills the side effect `name`.
bool buildsMap(std::span<const Instruction> steps, std::string_view name) {
  for (const Instruction& step : steps) {
    std::string_view stepName = step.name.view();
    bool mapStep = stepName == "groupCount" || stepName == "group" || stepName == "tree";
    for (const Value& argument : step.arguments) {
      if (mapStep && argument.is(ValueKind::string) && argument.asString() == name) return true;
      if (argument.is(ValueKind::bytecode) && buildsMap(argument.bytecode().steps, name)) return true;
    }
    if (buildsMap(step.nested, name) || buildsMap(step.until, name)) return true;
  }
  return false;
}

}  // namespace

Result<bool> Run::drainBarriers() {
  // Count walks may have left vertices to test: their count is whole first.
  if (auto flushed = flushDeferredWalks(*this); !flushed) return fail(flushed.error());
  TraversalContext& context = context_;
  std::pmr::memory_resource* resource = resource_;
  auto pushValue = [&](Value value, const StepPosition& at) { pushAt(Traverser::make(resource, std::move(value)), at); };

  // 1. order
  if (!context.order.held.empty()) {
    TraversalContext::Order& order = context.order;
    struct KeySpec {
      const Instruction* modulator;  // null: the element itself
      std::uint8_t descending;
    };
    std::pmr::vector<KeySpec> specs(resource);
    for (const Instruction& by : order.modulators) {
      const ValueList& arguments = by.arguments;
      if (arguments.empty()) {
        specs.push_back({nullptr, 0});
      } else if (arguments.size() == 1 && isOrderToken(arguments[0])) {
        specs.push_back({nullptr, static_cast<std::uint8_t>(isDescendingToken(arguments[0]))});
      } else if (arguments.size() == 1) {
        specs.push_back({&by, 0});
      } else {
        specs.push_back({&by, static_cast<std::uint8_t>(isDescendingToken(arguments[1]))});
      }
    }
    if (specs.empty()) specs.push_back({nullptr, 0});

    struct Row {
      Traverser traverser;
      ValueList computed;  // one per key; unused for element keys
    };
    std::pmr::vector<Row> rows(resource);
    rows.reserve(order.held.size());
    for (Traverser& traverser : order.held) {
      Row row{std::move(traverser), ValueList(resource)};
      row.computed.resize(specs.size());
      bool complete = true;
      for (std::size_t k = 0; k < specs.size() && complete; ++k) {
        if (specs[k].modulator == nullptr) continue;
        auto key = evaluateByKey(*this, row.traverser, specs[k].modulator);
        if (!key) return fail(key.error());
        if (!*key) {
          complete = false;  // no key: left out of the output
        } else if (isByKeys(specs[k].modulator) && row.traverser.element.isMapEntry()) {
          Value made;
          const Value& sorted = orderableMapKey(**key, made, resource);
          row.computed[k] = &sorted == &made ? std::move(made) : std::move(**key);
        } else {
          row.computed[k] = std::move(**key);
        }
      }
      if (complete) rows.push_back(std::move(row));
    }
    auto keyOf = [&](const Row& row, std::size_t k) -> const Value& {
      return specs[k].modulator == nullptr ? row.traverser.element : row.computed[k];
    };
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
      for (std::size_t k = 0; k < specs.size(); ++k) {
        int compared = compareOrderKey(keyOf(a, k), keyOf(b, k));
        if (compared != 0) return (compared < 0) != (specs[k].descending != 0);
      }
      return false;
    });
    std::size_t kept = rows.size();
    if (order.limit && *order.limit < kept) kept = static_cast<std::size_t>(*order.limit);
    StepPosition resume = order.mark.at;
    order.held.clear();
    order.modulators = {};
    order.limit.reset();
    order.mark.clear();
    for (std::size_t i = 0; i < kept; ++i) pushAt(std::move(rows[i].traverser), resume);
    return true;
  }

  // 2. sample
  if (!context.sample.held.empty()) {
    TraversalContext::Sample& sample = context.sample;
    TraverserList& held = sample.held;
    std::size_t chosen = static_cast<std::size_t>(std::min<std::uint64_t>(held.size(), sample.size));
    RunRandom& random = context.randomFor(*config_.clock);
    for (std::size_t i = 0; i < chosen; ++i) {
      std::size_t j = i + static_cast<std::size_t>(random.below(held.size() - i));
      std::swap(held[i], held[j]);
    }
    StepPosition resume = sample.mark.at;
    for (std::size_t i = 0; i < chosen; ++i) pushAt(std::move(held[i]), resume);
    held.clear();
    sample.size = 0;
    sample.mark.clear();
    return true;
  }

  // 3. tail: the smallest step with held traversers
  for (auto entry = context.tails.begin(); entry != context.tails.end(); ++entry) {
    TraverserList& held = entry->second.held;
    if (held.empty()) continue;
    std::size_t count = held.size();
    if (entry->second.size && *entry->second.size < count) count = static_cast<std::size_t>(*entry->second.size);
    StepPosition next = after(entry->first, 1);
    // In the order they arrived (after an order, the sorted order).
    for (std::size_t i = held.size() - count; i < held.size(); ++i) pushAt(std::move(held[i]), next);
    context.tails.erase(entry);
    return true;
  }

  // 4. the fixed barriers, each only when it stands before every held list
  const StepPosition* firstHeld = context.held.empty() ? nullptr : &context.held.begin()->first;
  const StepPosition* firstGathered = context.gathered.empty() ? nullptr : &context.gathered.begin()->first;
  const bool gatheredFirst = firstGathered != nullptr && (firstHeld == nullptr || firstGathered->index < firstHeld->index);
  if (gatheredFirst) firstHeld = firstGathered;
  // Traversers waiting at a merge point come before every barrier after it.
  const std::optional<std::uint64_t> firstMerge = firstMerged();
  auto due = [&](const BarrierMark& mark) {
    return mark.pending && (firstHeld == nullptr || mark.at.index < firstHeld->index) &&
           (!firstMerge || mark.at.index < *firstMerge);
  };
  if (due(context.fold.mark)) {
    StepPosition next = after(context.fold.mark.at, 1);
    ValueList values = std::move(context.fold.values);
    const Instruction* seeded = std::exchange(context.fold.seeded, nullptr);
    context.fold.values = ValueList(resource);
    context.fold.mark.clear();
    if (seeded == nullptr) {
      pushValue(listValue(std::move(values)), next);
      return true;
    }
    // fold(seed, operator): the seed combined with each value in turn;
    // addAll appends the members of list values to a list seed, and puts
    // the entries of map values into a map seed (a later key wins).
    const Value& operatorArgument = seeded->arguments[1];
    std::string_view name = operatorArgument.is(ValueKind::string) ? operatorArgument.asString()
                            : operatorArgument.is(ValueKind::predicate) ? operatorArgument.predicate().name.view()
                                                                         : std::string_view();
    Value folded = deepCopy(seeded->arguments[0], resource);
    for (Value& value : values) {
      if (name == "addAll" && folded.isListLike()) {
        if (value.isListLike()) {
          for (Value& member : value.items()) folded.items().push_back(std::move(member));
        } else {
          folded.items().push_back(std::move(value));
        }
        continue;
      }
      if (name == "addAll" && folded.is(ValueKind::map) && value.is(ValueKind::map)) {
        for (auto& entry : value.map()) folded.map().put(deepCopy(entry.key(), resource), std::move(entry.value()));
        continue;
      }
      folded = applySackOperator(name, &folded, value, resource);
    }
    pushValue(std::move(folded), next);
    return true;
  }
  if (due(context.count.mark)) {
    StepPosition next = after(context.count.mark.at, 1);
    auto count = static_cast<std::int64_t>(context.count.value);
    context.count.value = 0;
    context.count.mark.clear();
    pushValue(Value::makeLong(count), next);
    return true;
  }
  if (due(context.sum.mark)) {
    StepPosition next = after(context.sum.mark.at, 1);
    const double sum = context.sum.value.value();
    context.sum.value.clear();
    context.sum.mark.clear();
    pushValue(Value::makeDouble(sum), next);
    return true;
  }
  if (due(context.mean.mark)) {
    StepPosition next = after(context.mean.mark.at, 1);
    // The mean of no number is none (a sum of none is 0).
    std::optional<double> mean;
    if (context.mean.count > 0) mean = context.mean.sum.value() / static_cast<double>(context.mean.count);
    context.mean.sum.clear();
    context.mean.count = 0;
    context.mean.mark.clear();
    if (mean) pushValue(Value::makeDouble(*mean), next);
    return true;
  }
  for (TraversalContext::Extreme* extreme : {&context.max, &context.min}) {
    if (!due(extreme->mark)) continue;
    StepPosition next = after(extreme->mark.at, 1);
    std::optional<double> value;
    if (extreme->has) value = extreme->value;
    std::optional<Value> text = std::move(extreme->text);
    *extreme = TraversalContext::Extreme();
    if (value) {
      pushValue(Value::makeDouble(*value), next);
    } else if (text) {
      pushValue(std::move(*text), next);  // strings only: the extreme string
    }  // nothing seen: nothing answers
    return true;
  }
  if (due(context.groupCount.mark)) {
    StepPosition resume = context.groupCount.mark.at;
    ValueMap counts = std::move(context.groupCount.counts);
    context.groupCount.counts = ValueMap(resource);
    context.groupCount.mark.clear();
    pushValue(Value::makeMap(std::move(counts)), resume);
    return true;
  }
  if (due(context.group.mark)) {
    TraversalContext::Group& group = context.group;
    StepPosition resume = group.mark.at;
    ValueMap collected = std::move(group.map);
    OptionalByteString reducer = std::move(group.reducer);
    std::optional<std::span<const Instruction>> valueSteps = group.valueSteps;
    TraversalContext::GroupMembers members = std::move(group.members);
    group.map = ValueMap(resource);
    group.members = TraversalContext::GroupMembers(resource);
    group.reducer.reset();
    group.valueSteps.reset();
    group.mark.clear();

    auto answer = groupAnswer(std::move(collected), reducer, valueSteps, members);
    if (!answer) return fail(answer.error());
    pushValue(std::move(*answer), resume);
    return true;
  }
  if (due(context.tree.mark)) {
    StepPosition next = after(context.tree.mark.at, 1 + context.tree.skip);
    ValueMap tree = std::move(context.tree.map);
    context.tree.map = ValueMap(resource);
    context.tree.skip = 0;
    context.tree.mark.clear();
    pushValue(Value::makeMap(std::move(tree)), next);
    return true;
  }
  if (due(context.cap.mark)) {
    StepPosition next = after(context.cap.mark.at, 1);
    LabelSet names = std::move(context.cap.names);
    context.cap.names = LabelSet(resource);
    context.cap.mark.clear();
    auto lookUp = [&](std::string_view name) -> Result<std::optional<Value>> { return sideEffectValue(name); };
    Value answer;
    if (names.size() == 1) {
      auto found = lookUp(names.front());
      if (!found) return fail(found.error());
      // A side effect no traverser reached is empty: a map for the steps
      // that build maps, a list otherwise.
      answer = *found                                           ? std::move(**found)
               : buildsMap(top_.instructions(), names.front()) ? Value::makeMap(ValueMap(resource))
                                                                 : listValue(ValueList(resource));
    } else if (names.empty()) {
      answer = listValue(ValueList(resource));
    } else {
      ValueMap map(resource);
      for (const ByteString& name : names) {
        auto found = lookUp(name);
        if (!found) return fail(found.error());
        if (*found) map.put(name, std::move(**found));
      }
      answer = Value::makeMap(std::move(map));
    }
    pushValue(std::move(answer), next);
    return true;
  }

  // 5. the held list, gathered input or merge point with the smallest step
  // index; held traversers go on in arrival order, gathered ones are handed
  // to their step at once (one empty seed marks the release), merged ones
  // go on in the order the worklist would have run them, a batch at a time
  if (firstMerge && (firstHeld == nullptr || *firstMerge < firstHeld->index)) return releaseMerged(*firstMerge);
  if (gatheredFirst) {
    auto entry = context.gathered.begin();
    StepPosition at = entry->first;
    TraverserList& ready = context.gatheredReady.try_emplace(at).first->second;
    for (Traverser& traverser : entry->second) ready.push_back(std::move(traverser));
    context.gathered.erase(entry);
    pushAt(Traverser::make(resource, Value()), at, true);
    return true;
  }
  if (firstHeld != nullptr) {
    auto entry = context.held.begin();
    StepPosition next = after(entry->first, 1);
    TraverserList held = std::move(entry->second);
    context.held.erase(entry);
    for (Traverser& traverser : held) pushAt(std::move(traverser), next);
    return true;
  }

  // 6. a reducing step no traverser reached still answers (count 0, ...),
  // and an inject no traverser reached still injects
  for (std::uint64_t index = highestIndex_ + 1; index < top_.size(); ++index) {
    if (!isReducingStepName(top_[index].name) && top_[index].name != "inject") continue;
    highestIndex_ = index;
    pushAt(Traverser::make(resource, Value()), StepPosition{index, &top_, 0, false}, true);
    return true;
  }

  // 7. nothing is pending
  return false;
}

Result<Value> Run::groupAnswer(ValueMap collected, const OptionalByteString& reducer,
                               std::optional<std::span<const Instruction>> valueSteps,
                               const TraversalContext::GroupMembers& members) {
  std::pmr::memory_resource* resource = resource_;
  ValueMap answer(resource);
  answer.reserve(collected.size());
  for (std::size_t position = 0; position < collected.size(); ++position) {
    auto& entry = collected[position];
    Value value = std::move(entry.value());
    if (reducer && value.isListLike()) {
      // A mean, max or min of no number leaves the key out.
      std::optional<Value> reduced = reduceValues(reducer->view(), std::move(value.items()));
      if (!reduced) continue;
      value = std::move(*reduced);
    } else if (valueSteps && value.isListLike()) {
      TraverserList starts(resource);
      if (position < members.size() && !members[position].empty()) {
        starts.reserve(members[position].size());
        for (const Traverser& member : members[position]) starts.push_back(member.clone());
      } else {
        starts.reserve(value.items().size());
        for (Value& member : value.items()) starts.push_back(Traverser::make(resource, std::move(member)));
      }
      if (auto ran = runNested(steps(*valueSteps), starts); !ran) return fail(ran.error());
      // A value traversal that yields nothing for a key leaves the key out.
      if (starts.empty()) continue;
      if (starts.size() == 1) {
        value = std::move(starts.front().element);
      } else {
        ValueList elements(resource);
        elements.reserve(starts.size());
        for (Traverser& result : starts) elements.push_back(std::move(result.element));
        value = listValue(std::move(elements));
      }
    }
    answer.append(deepCopy(entry.key(), resource), std::move(value));
  }
  return Value::makeMap(std::move(answer));
}

Result<std::optional<Value>> Run::sideEffectValue(std::string_view name) {
  TraversalContext& effects = context_.sideEffects();
  std::pmr::memory_resource* resource = resource_;
  if (const ValueList* list = effects.listSideEffect(name)) return std::optional<Value>(listValue(deepCopies(*list, resource)));
  if (const Subgraph* subgraph = effects.subgraphSideEffect(name)) {
    ValueMap map(resource);
    map.put("vertices", listValue(deepCopies(subgraph->vertices, resource)));
    map.put("edges", listValue(deepCopies(subgraph->edges, resource)));
    return std::optional<Value>(Value::makeMap(std::move(map)));
  }
  const Value* map = effects.sideEffectMaps.find(name);
  if (map == nullptr || !map->is(ValueKind::map)) return std::optional<Value>();
  Value copy = deepCopy(*map, resource);
  auto group = effects.namedGroups.find(name);
  if (group == effects.namedGroups.end()) return std::optional<Value>(std::move(copy));
  auto answer =
      groupAnswer(std::move(copy.map()), group->second.reducer, group->second.valueSteps, group->second.members);
  if (!answer) return fail(answer.error());
  return std::optional<Value>(std::move(*answer));
}

}  // namespace ostrel
