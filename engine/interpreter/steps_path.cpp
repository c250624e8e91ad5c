// Steps that name the places a traverser has been and read them back: as
// labels the element, select fetches labelled values and side effects,
// path turns the history into a path value, simplePath and cyclicPath
// filter on whether the history repeats an element.

#include <unordered_set>

#include "engine/interpreter/by_key.h"
#include "engine/interpreter/interpreter.h"
#include "engine/interpreter/step_dispatch.h"
#include "engine/query/value_equality.h"

namespace ostrel {
namespace {

Result<void> asStep(StepCall& call) {
  Traverser& traverser = call.traverser();
  for (const Value& argument : call.arguments()) {
    if (!argument.is(ValueKind::string)) continue;
    traverser.addLabelToLastPathEntry(argument.asString());
    traverser.addLabel(argument.asString(), call.copyOf(traverser.element));
  }
  call.passOn();
  return {};
}

// A key's value: a label of the traverser first, then the run's side
// effects (named lists, subgraphs, maps). None when nothing has that name.
Result<std::optional<Value>> lookUp(StepCall& call, std::string_view key) {
  if (const Value* labeled = call.traverser().labeledValues().find(key)) {
    return std::optional<Value>(call.copyOf(*labeled));
  }
  return call.run().sideEffectValue(key);
}

enum class Pop { last, first, all, mixed };

// The name of a bare token argument: a string, or a call without arguments
// (a bare `all` or `keys` arrives as one).
std::optional<std::string_view> tokenName(const Value& argument) noexcept {
  if (argument.is(ValueKind::string)) return argument.asString();
  if (argument.is(ValueKind::predicate) && argument.predicate().arguments.empty()) {
    return argument.predicate().name.view();
  }
  return std::nullopt;
}

std::optional<Pop> popToken(const Value& argument) noexcept {
  auto name = tokenName(argument);
  if (!name) return std::nullopt;
  if (*name == "first") return Pop::first;
  if (*name == "last") return Pop::last;
  if (*name == "all") return Pop::all;
  if (*name == "mixed") return Pop::mixed;
  return std::nullopt;
}

// The objects of the traverser's path labelled `key`, oldest first.
ValueList labelledPathObjects(StepCall& call, std::string_view key) {
  ValueList objects(call.resource());
  for (const PathEntry* entry : call.traverser().pathEntries(call.resource())) {
    for (const ByteString& label : entry->labels()) {
      if (label.view() != key) continue;
      objects.push_back(call.copyOf(entry->object()));
      break;
    }
  }
  return objects;
}

// What select(pop, key) reads on the popped traverser: the entry of a map
// element first, then the keys or values of a map element for those
// tokens, then the labelled values (every one the path holds under the
// Pop) and the side effects.
Result<std::optional<Value>> selectOne(StepCall& call, std::optional<Pop> pop, const Value& argument) {
  using Found = std::optional<Value>;
  auto key = tokenName(argument);
  if (!key) return Found();
  const Value& element = call.element();
  if (element.is(ValueKind::map)) {
    if (const Value* entry = element.map().find(*key)) return Found(call.copyOf(*entry));
    if (!argument.is(ValueKind::string) || !call.traverser().labeledValues().contains(*key)) {
      if (*key == "keys" || *key == "values") {
        ValueList members(call.resource());
        for (const auto& entry : element.map()) {
          members.push_back(*key == "keys" ? Value::makeString(entry.key(), call.resource())
                                           : call.copyOf(entry.value()));
        }
        return Found(Value::makeList(std::move(members)));
      }
    }
  }
  if (!argument.is(ValueKind::string)) return Found();
  if (pop && *pop != Pop::last) {
    ValueList objects = labelledPathObjects(call, *key);
    if (objects.empty()) {
      auto found = lookUp(call, *key);
      if (!found) return fail(found.error());
      if (*found) objects.push_back(std::move(**found));
    }
    // Nothing under the key: nothing selected, under every Pop.
    if (objects.empty()) return Found();
    if (*pop == Pop::all || (*pop == Pop::mixed && objects.size() != 1)) return Found(Value::makeList(std::move(objects)));
    return Found(std::move(objects.front()));
  }
  return lookUp(call, *key);
}

// select(keys...) with its by modulators, used in turn on the selected
// values; a value its by finds nothing for drops the traverser.
Result<void> selectStep(StepCall& call) {
  std::span<const Value> arguments = call.arguments();
  std::optional<Pop> pop;
  if (arguments.size() >= 2) {
    pop = popToken(arguments[0]);
    if (pop) arguments = arguments.subspan(1);
  }
  if (arguments.empty()) return {};
  std::span<const Instruction> bys = byModulatorsAfter(call.steps().instructions(), call.index());
  std::uint64_t next = call.index() + 1 + bys.size();
  auto modulated = [&](Value value, std::size_t i) -> Result<std::optional<Value>> {
    const Instruction* by = byModulatorFor(bys, i);
    if (by == nullptr) return std::optional<Value>(std::move(value));
    return evaluateByKeyOn(call.run(), value, by);
  };
  if (arguments.size() == 1) {
    auto found = selectOne(call, pop, arguments[0]);
    if (!found) return fail(found.error());
    if (!*found) return {};
    auto value = modulated(std::move(**found), 0);
    if (!value) return fail(value.error());
    if (*value) call.passOnAt(call.copyWith(std::move(**value)), next);
    return {};
  }
  ValueMap selected(call.resource());
  std::size_t used = 0;
  for (const Value& argument : arguments) {
    if (!argument.is(ValueKind::string)) continue;
    if (selected.contains(argument.asString())) continue;
    auto found = selectOne(call, pop, argument);
    if (!found) return fail(found.error());
    if (!*found) return {};
    auto value = modulated(std::move(**found), used++);
    if (!value) return fail(value.error());
    if (!*value) return {};
    selected.put(argument.asString(), std::move(**value));
  }
  call.passOnAt(call.copyWith(Value::makeMap(std::move(selected))), next);
  return {};
}

Result<void> pathStep(StepCall& call) {
  std::uint64_t firstBy = call.index() + 1;
  std::uint64_t byCount = 0;
  while (call.steps().nextIs(call.index() + byCount, "by")) ++byCount;
  PathValue path(call.resource());
  auto entries = call.traverser().pathEntries(call.resource());
  path.objects.reserve(entries.size());
  path.labels.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PathEntry& entry = *entries[i];
    if (byCount == 0) {
      path.objects.push_back(call.copyOf(entry.object()));
    } else {
      Traverser probe = Traverser::make(call.resource(), call.copyOf(entry.object()));
      auto key = evaluateByKey(call.run(), probe, call.stepAt(firstBy + i % byCount));
      if (!key) return fail(key.error());
      if (!*key) return {};
      path.objects.push_back(std::move(**key));
    }
    LabelSet labels(call.resource());
    for (const ByteString& label : entry.labels()) labels.emplace_back(label.view(), call.resource());
    path.labels.push_back(std::move(labels));
  }
  call.passOnAt(call.copyWith(Value::makePath(std::move(path))), firstBy + byCount);
  return {};
}

struct ValueHash {
  std::size_t operator()(const Value& value) const noexcept { return hashValue(value); }
};
struct SameValue {
  bool operator()(const Value& a, const Value& b) const noexcept { return sameValue(a, b); }
};

// simplePath keeps a traverser whose path holds no vertex or edge twice;
// cyclicPath keeps the others. With by modulators (used in turn along the
// path, oldest object first) the keys they give are compared instead, and
// an object without a key drops the traverser.
template <bool kCyclic>
Result<void> pathRepeatStep(StepCall& call) {
  std::span<const Instruction> bys = byModulatorsAfter(call.steps().instructions(), call.index());
  bool repeats = false;
  if (bys.empty()) {
    std::pmr::unordered_set<std::uint64_t> vertices(call.resource());
    std::pmr::unordered_set<std::uint64_t> edges(call.resource());
    call.traverser().forEachPathEntryNewestFirst([&](const PathEntry& entry) {
      const Value& object = entry.object();
      if (object.is(ValueKind::vertex)) repeats = repeats || !vertices.insert(object.vertex().id).second;
      if (object.is(ValueKind::edge)) repeats = repeats || !edges.insert(object.edge().id).second;
    });
  } else {
    std::pmr::unordered_set<Value, ValueHash, SameValue> seen(call.resource());
    auto entries = call.traverser().pathEntries(call.resource());
    for (std::size_t i = 0; i < entries.size() && !repeats; ++i) {
      auto key = evaluateByKeyOn(call.run(), entries[i]->object(), byModulatorFor(bys, i));
      if (!key) return fail(key.error());
      if (!*key) return {};
      repeats = !seen.insert(std::move(**key)).second;
    }
  }
  if (repeats == kCyclic) call.passOnAt(std::move(call.traverser()), call.index() + 1 + bys.size());
  return {};
}

}  // namespace

void registerPathSteps(StepTable& table) {
  table.add("as", asStep);
  table.add("select", selectStep);
  table.add("path", pathStep);
  table.add("simplePath", pathRepeatStep<false>);
  table.add("cyclicPath", pathRepeatStep<true>);
}

}  // namespace ostrel
