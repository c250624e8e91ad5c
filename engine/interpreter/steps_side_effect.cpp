// Steps that build side results while traversers flow: groupCount and
// group (maps keyed by each element or what its by() reads, answered by
// the barrier drain), tree (a nested map of the paths), aggregate and store
// (named lists), subgraph (named sets of edges with their end vertices),
// cap (answers named side effects), sack (a per-traverser accumulator) and
// profile.
//
// Keys of groupCount, group and tree keep their kind: a label by gives the
// element's label, a property-key by the property's value (the element
// when it has none), a traversal by its first result, no by the element
// itself. 29 and "29" are two keys; 29 and 29.0 are one, as dedup has it.

#include "engine/interpreter/by_key.h"
#include "engine/interpreter/interpreter.h"
#include "engine/interpreter/step_dispatch.h"
#include "engine/interpreter/step_refusal.h"
#include "engine/query/property_conversion.h"
#include "engine/query/value_equality.h"

namespace ostrel {
namespace {

// The by key argument of a grouping step: the argument of the `by` at
// `byIndex` when there is one (null: it has none), else the step's own
// by(...) predicate argument.
const Value* keyArgument(const StepCall& call, std::uint64_t byIndex) {
  if (const Instruction* by = call.stepAt(byIndex); by != nullptr && by->name == "by") {
    return by->arguments.empty() ? nullptr : &by->arguments[0];
  }
  if (!call.arguments().empty()) {
    const Value& own = call.arguments()[0];
    if (own.is(ValueKind::predicate) && own.predicate().name.view() == "by" && !own.predicate().arguments.empty()) {
      return &own.predicate().arguments[0];
    }
  }
  return nullptr;
}

ValueMap& mapIn(Value& slot, std::pmr::memory_resource* resource);

// A key argument that names a traversal: nested bytecode, or a step call
// such as bothE() (label, a predicate and by(...) excepted).
bool isTraversalKey(StepCall& call, const Value& key) {
  if (isLabelToken(key) || key.is(ValueKind::string)) return false;
  if (key.is(ValueKind::predicate) && key.predicate().name.view() == "by") return false;
  return call.run().stepsOfArgument(key) != nullptr;
}

// The key a traverser falls under: what the by() read, or the element.
struct GroupKey {
  std::optional<Value> read;
  const Value* element = nullptr;
  const Value& value() const noexcept { return read ? *read : *element; }
};

// The key of the traverser's element under the key argument `key`: a
// label or property of an element (the element itself when it has none),
// the first result of a key traversal (none when it has no result: the
// traverser is left out), else the element. An element without the
// property named is left out too.
Result<std::optional<GroupKey>> groupKeyOf(StepCall& call, const Traverser& traverser, const Value* key) {
  using Found = std::optional<GroupKey>;
  const Value& element = traverser.element;
  bool isElement = element.is(ValueKind::vertex) || element.is(ValueKind::edge);
  bool traversal = key != nullptr && isTraversalKey(call, *key);
  if (key != nullptr && (traversal || (isElement && (isLabelToken(*key) || key->is(ValueKind::string))))) {
    Instruction by("by", ValueList(call.resource()));
    by.arguments.push_back(call.copyOf(*key));
    auto found = evaluateByKey(call.run(), traverser, &by);
    if (!found) return fail(found.error());
    if (!*found && (traversal || !isLabelToken(*key))) return Found();
    if (*found && !(*found)->isNull()) return Found(GroupKey{std::move(*found), nullptr});
  }
  return Found(GroupKey{std::nullopt, &element});
}

// The group key of the popped element.
Result<std::optional<GroupKey>> groupKey(StepCall& call, const Value* key) {
  return groupKeyOf(call, call.traverser(), key);
}

// The side-effect name of groupCount('a') or group('a'); none for the
// barrier forms.
std::optional<std::string_view> sideEffectName(const StepCall& call) noexcept {
  if (call.arguments().empty() || !call.arguments()[0].is(ValueKind::string)) return std::nullopt;
  return call.arguments()[0].asString();
}

Result<void> groupCountStep(StepCall& call) {
  const Value* key = keyArgument(call, call.index() + 1);
  std::uint64_t consumed = call.nextStepIs("by") ? 1 : 0;
  if (auto name = sideEffectName(call)) {
    // groupCount('a'): counts into the side effect a; every traverser goes
    // on (past its by) once all have been counted.
    if (call.isEmptySeed()) return {};
    auto found = groupKey(call, key);
    if (!found) return fail(found.error());
    if (*found) {
      ValueMap& counts = mapIn(*call.context().sideEffects().sideEffectMaps.findOrInsert(*name).first, call.resource());
      auto [count, inserted] = counts.findOrInsert((*found)->value());
      *count = Value::makeLong(inserted ? 1 : count->asLong() + 1);
    }
    call.hold();
    return {};
  }
  auto& group = call.context().groupCount;
  group.mark.record(call.positionAt(call.index() + 1 + consumed));
  if (call.isEmptySeed()) return {};
  auto found = groupKey(call, key);
  if (!found) return fail(found.error());
  if (!*found) return {};
  auto [count, inserted] = group.counts.findOrInsert((*found)->value());
  const auto bulk = static_cast<std::int64_t>(call.traverser().bulk);
  *count = Value::makeLong(inserted ? bulk : count->asLong() + bulk);
  return {};
}

bool isReducerName(std::string_view name) noexcept {
  return name == "count" || name == "sum" || name == "mean" || name == "max" || name == "min" || name == "fold";
}

// group().by(key).by(value): members collected per key text; the second
// by names a property to collect, a reducer (count, sum, mean, max, min,
// fold) or a value traversal run over each key's members (a step call
// such as values('name') is a one-step traversal). group('a') collects
// into the side effect a instead, reduced when it is read, and every
// traverser goes on once all have been collected.
Result<void> groupStep(StepCall& call) {
  std::uint64_t byCount = 0;
  while (byCount < 2 && call.steps().nextIs(call.index() + byCount, "by")) ++byCount;
  std::optional<std::string_view> name = sideEffectName(call);
  auto& group = call.context().group;
  if (!name) group.mark.record(call.positionAt(call.index() + 1 + byCount));
  const Value* valueKey = nullptr;
  if (byCount == 2) {
    const Instruction& second = *call.stepAt(call.index() + 2);
    if (!second.arguments.empty()) valueKey = &second.arguments[0];
  }
  OptionalByteString reducer;
  std::optional<std::span<const Instruction>> valueSteps;
  if (valueKey != nullptr && valueKey->is(ValueKind::bytecode)) {
    const InstructionList& steps = valueKey->bytecode().steps;
    if (steps.size() == 1 && steps[0].arguments.empty() && isReducerName(steps[0].name.view())) {
      reducer.emplace(steps[0].name.view(), call.resource());
    } else {
      valueSteps = std::span<const Instruction>(steps);
    }
  } else if (valueKey != nullptr && valueKey->is(ValueKind::predicate)) {
    std::string_view stepName = valueKey->predicate().name.view();
    if (isReducerName(stepName) && valueKey->predicate().arguments.empty()) {
      reducer.emplace(stepName, call.resource());
    } else {
      if (const StepList* steps = call.run().stepsOfArgument(*valueKey)) valueSteps = steps->instructions();
    }
  }
  if (name) {
    auto& named = call.context().sideEffects().namedGroups;
    auto entry = named.find(*name);
    if (entry == named.end()) {
      entry = named.try_emplace(std::pmr::string(*name, call.resource()), call.resource()).first;
      entry->second.reducer = std::move(reducer);
      entry->second.valueSteps = valueSteps;
    }
  } else {
    if (reducer) group.reducer = std::move(reducer);
    if (valueSteps) group.valueSteps = valueSteps;
  }
  if (call.isEmptySeed()) return {};
  auto found = groupKey(call, keyArgument(call, call.index() + 1));
  if (!found) return fail(found.error());
  if (*found) {
    // A property-key by collects the property; an element without it
    // still makes its key, with nothing collected.
    std::optional<Value> member(call.copyOf(call.element()));
    if (valueKey != nullptr && valueKey->is(ValueKind::string) && !isLabelToken(*valueKey)) {
      auto property = evaluateByKey(call.run(), call.traverser(), call.stepAt(call.index() + 2));
      if (!property) return fail(property.error());
      member = *property ? std::optional<Value>(std::move(**property)) : std::nullopt;
    }
    ValueMap& map = name ? mapIn(*call.context().sideEffects().sideEffectMaps.findOrInsert(*name).first, call.resource())
                         : group.map;
    auto [members, inserted] = map.findOrInsert((*found)->value());
    if (inserted) *members = Value::makeList(ValueList(call.resource()));
    if (member) members->items().push_back(std::move(*member));
    if (valueSteps) {
      // The value traversal runs over the traversers themselves, so it can
      // read the path and the step labels behind each member.
      TraversalContext::GroupMembers& kept =
          name ? call.context().sideEffects().namedGroups.find(*name)->second.members : group.members;
      std::size_t position = map.position((*found)->value());
      while (kept.size() <= position) kept.emplace_back();
      kept[position].push_back(call.traverser().clone());
    }
  }
  if (name) call.hold();
  return {};
}

// The map Value stored in `slot`, made an empty map first when the slot
// holds anything else.
ValueMap& mapIn(Value& slot, std::pmr::memory_resource* resource) {
  if (!slot.is(ValueKind::map)) slot = Value::makeMap(ValueMap(resource));
  return slot.map();
}

// Adds one path to a tree: each key a level, a leaf an empty map.
void insertTreePath(ValueMap& tree, std::span<const Value> keys, std::pmr::memory_resource* resource) {
  ValueMap* level = &tree;
  for (const Value& key : keys) level = &mapIn(*level->findOrInsert(key).first, resource);
}

// tree(): the paths of all traversers as one nested map, keyed by each
// path object (or its label or property with a by), answered
// by the drain past the by steps. tree('t') adds to the named map t
// instead, and every traverser goes on once all have been added.
Result<void> treeStep(StepCall& call) {
  std::uint64_t byCount = 0;
  while (call.steps().nextIs(call.index() + byCount, "by")) ++byCount;
  const Value* key = keyArgument(call, call.index() + 1);
  std::optional<std::string_view> name;
  if (!call.arguments().empty() && call.arguments()[0].is(ValueKind::string)) name = call.arguments()[0].asString();
  TraversalContext& context = call.context();
  if (!name) {
    context.tree.mark.record(call.position());
    context.tree.skip = byCount;
  }
  // The synthetic seed of a tree nothing reached adds no path and, named,
  // is not handed on: it stands for no traverser.
  if (call.isEmptySeed()) return {};
  const Traverser& traverser = call.traverser();
  if (traverser.pathLength() > 0) {
    ValueList keys(call.resource());
    keys.reserve(traverser.pathLength());
    for (const PathEntry* entry : traverser.pathEntries(call.resource())) {
      // A key is read through a traverser standing on the object; without
      // a key the object is its own.
      if (key == nullptr) {
        keys.push_back(call.copyOf(entry->object()));
        continue;
      }
      Traverser standing = Traverser::make(call.resource(), call.copyOf(entry->object()));
      auto found = groupKeyOf(call, standing, key);
      if (!found) return fail(found.error());
      if (!*found) return {};  // a key traversal without result leaves the path out
      keys.push_back(call.copyOf((*found)->value()));
    }
    ValueMap& tree =
        name ? mapIn(*context.sideEffects().sideEffectMaps.findOrInsert(*name).first, call.resource()) : context.tree.map;
    insertTreePath(tree, keys, call.resource());
  }
  if (name) call.hold();
  return {};
}

// subgraph('g'): each edge once, with its two end vertices once each; every
// traverser goes on once all have been recorded.
Result<void> subgraphStep(StepCall& call) {
  const Value& element = call.element();
  if (element.is(ValueKind::edge) && !call.arguments().empty() && call.arguments()[0].is(ValueKind::string)) {
    std::pmr::memory_resource* resource = call.resource();
    auto& subgraphs = call.context().sideEffects().sideEffectSubgraphs;
    std::string_view name = call.arguments()[0].asString();
    auto found = subgraphs.find(name);
    if (found == subgraphs.end()) found = subgraphs.try_emplace(std::pmr::string(name, resource), resource).first;
    Subgraph& subgraph = found->second;
    const EdgeValue& edge = element.edge();
    if (!subgraph.edgeIds.contains(edge.id)) {
      subgraph.edges.push_back(call.copyOf(element));
      subgraph.edgeIds.insert(edge.id);
    }
    Run& run = call.run();
    for (std::uint64_t end : {edge.outV, edge.inV}) {
      if (subgraph.vertexIds.contains(end)) continue;
      auto label = run.store().getVertexLabel(run.transaction(), end, resource);
      if (!label) {
        if (label.error() == Error::NotFound) continue;  // a dangling end is left out
        return fail(label.error());
      }
      subgraph.vertices.push_back(Value::makeVertex(end, stripStringHeader(label->label), resource));
      subgraph.vertexIds.insert(end);
    }
  }
  call.hold();
  return {};
}

// Appends the element, or the key its by modulator gives (none: nothing
// is added), to the named list. The by step stays in place and passes the
// traverser on.
Result<void> appendToList(StepCall& call, std::string_view name) {
  Value member;
  if (call.nextStepIs("by")) {
    auto key = evaluateByKey(call.run(), call.traverser(), call.stepAt(call.index() + 1));
    if (!key) return fail(key.error());
    if (!*key) return {};
    member = std::move(**key);
  } else {
    member = call.copyOf(call.element());
  }
  auto [list, inserted] = call.context().sideEffects().sideEffectLists.findOrInsert(name);
  if (inserted) *list = Value::makeList(ValueList(call.resource()));
  list->items().push_back(std::move(member));
  return {};
}

// aggregate('x'): every traverser is in the list before any goes on.
Result<void> aggregateStep(StepCall& call) {
  if (call.arguments().empty() || !call.arguments()[0].is(ValueKind::string)) return {};
  if (auto added = appendToList(call, call.arguments()[0].asString()); !added) return added;
  call.hold();
  return {};
}

// store('x'): appends and goes on at once.
Result<void> storeStep(StepCall& call) {
  if (!call.arguments().empty() && call.arguments()[0].is(ValueKind::string)) {
    if (auto added = appendToList(call, call.arguments()[0].asString()); !added) return added;
  }
  call.passOn();
  return {};
}

Result<void> capStep(StepCall& call) {
  auto& cap = call.context().cap;
  cap.mark.record(call.position());
  cap.names.clear();
  for (const Value& argument : call.arguments()) {
    if (argument.is(ValueKind::string)) cap.names.emplace_back(argument.asString(), call.resource());
  }
  return {};
}

// sack(op).by(key) folds the key into the traverser's sack; sack() hands
// the sack on as the element.
Result<void> sackStep(StepCall& call) {
  std::span<const Value> arguments = call.arguments();
  if (arguments.empty()) {
    const Value* sack = call.traverser().sack();
    if (sack != nullptr) {
      // Read, the sack is what the traverser stands on next: it joins the
      // path as any value a step maps to does.
      Traverser read = call.copyWith(call.copyOf(*sack));
      read.extendPath();
      call.passOn(std::move(read));
    }
    return {};
  }
  std::string_view name;
  if (arguments[0].is(ValueKind::string)) {
    name = arguments[0].asString();
  } else if (arguments[0].is(ValueKind::predicate)) {
    name = arguments[0].predicate().name.view();
  }
  // The operand comes from the by() that follows (the element itself
  // without one); anything else given here would be dropped unread.
  if (name.empty() || arguments.size() > 1) {
    return refuseStep(call, Error::UnsupportedGremlinArgument,
                      "sack() takes one operator (sum, assign, mult, ...) and its operand from a following by()");
  }
  const Instruction* by = call.nextStepIs("by") ? call.stepAt(call.index() + 1) : nullptr;
  auto operand = evaluateByKey(call.run(), call.traverser(), by);
  if (!operand) return fail(operand.error());
  if (!*operand) return {};
  Traverser next = std::move(call.traverser());
  next.setSack(applySackOperator(name, next.sack(), **operand, call.resource()));
  call.passOn(std::move(next));
  return {};
}

Result<void> profileStep(StepCall& call) {
  call.passOn();
  return {};
}

}  // namespace

void registerSideEffectSteps(StepTable& table) {
  table.add("groupCount", groupCountStep);
  table.add("group", groupStep);
  table.add("tree", treeStep);
  table.add("subgraph", subgraphStep);
  table.add("aggregate", aggregateStep);
  table.add("store", storeStep);
  table.add("cap", capStep);
  table.add("sack", sackStep);
  table.add("profile", profileStep);
}

}  // namespace ostrel
