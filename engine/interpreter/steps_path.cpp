// Steps that name the places a traverser has been and read them back: as
// labels the element, select fetches labelled values and side effects,
// path turns the history into a path value, simplePath and cyclicPath
// filter on whether the history repeats an element.

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include "engine/interpreter/by_key.h"
#include "engine/interpreter/interpreter.h"
#include "engine/interpreter/step_dispatch.h"
#include "engine/query/value_equality.h"

namespace ostrel {
namespace {

Result<void> asStep(StepCall& call) {
  Traverser& traverser = call.traverser();
  // The label belongs to what the traverser stands on: when a step before
  // changed the element without recording it (concat, constant, ...), it
  // joins the path here, so that path() and select(all) see it.
  const PathEntry* last = traverser.lastPathEntry();
  if (last != nullptr && !sameValue(last->object(), traverser.element)) traverser.extendPath();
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
        // An entry (unfold() of a map) gives its key or value; a map the
        // list of them.
        if (element.isMapEntry()) {
          const auto& entry = *element.map().begin();
          return Found(call.copyOf(*key == "keys" ? entry.key() : entry.value()));
        }
        ValueList members(call.resource());
        for (const auto& entry : element.map()) {
          members.push_back(call.copyOf(*key == "keys" ? entry.key() : entry.value()));
        }
        return Found(Value::makeList(std::move(members)));
      }
    }
  }
  if (element.is(ValueKind::path) && (*key == "keys" || *key == "values") &&
      (!argument.is(ValueKind::string) || !call.traverser().labeledValues().contains(*key))) {
    // A path's keys are the labels of each of its steps (a set per step),
    // its values the objects.
    const PathValue& path = element.path();
    ValueList members(call.resource());
    members.reserve(path.objects.size());
    for (std::size_t at = 0; at < path.objects.size(); ++at) {
      if (*key == "values") {
        members.push_back(call.copyOf(path.objects[at]));
        continue;
      }
      ValueList labels(call.resource());
      if (at < path.labels.size()) {
        for (const ByteString& label : path.labels[at]) {
          labels.push_back(Value::makeString(label.view(), call.resource()));
        }
      }
      members.push_back(Value::makeSet(std::move(labels)));
    }
    return Found(Value::makeList(std::move(members)));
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

// The modulators after path, simplePath or cyclicPath, in any order: by
// (used in turn along the path), from('a') and to('b') (the part of the
// path from the first object labelled a to the next one labelled b, both
// included).
struct PathModulators {
  explicit PathModulators(std::pmr::memory_resource* resource) : bys(resource) {}
  std::pmr::vector<const Instruction*> bys;
  std::optional<std::string_view> from;
  std::optional<std::string_view> to;
  std::uint64_t next = 0;  // the index after them

  const Instruction* byFor(std::size_t i) const noexcept { return bys.empty() ? nullptr : bys[i % bys.size()]; }
};

PathModulators pathModulators(const StepCall& call) {
  PathModulators modulators(call.resource());
  std::uint64_t at = call.index() + 1;
  for (; at < call.steps().size(); ++at) {
    const Instruction& step = call.steps()[at];
    if (step.name == "by") {
      modulators.bys.push_back(&step);
      continue;
    }
    const bool bound = step.arguments.size() == 1 && step.arguments[0].is(ValueKind::string);
    if (step.name == "from" && bound && !modulators.from) {
      modulators.from = step.arguments[0].asString();
      continue;
    }
    if (step.name == "to" && bound && !modulators.to) {
      modulators.to = step.arguments[0].asString();
      continue;
    }
    break;
  }
  modulators.next = at;
  return modulators;
}

bool entryHasLabel(const PathEntry& entry, std::string_view label) noexcept {
  for (const ByteString& held : entry.labels()) {
    if (held.view() == label) return true;
  }
  return false;
}

// The entries of the traverser's path, oldest first, cut to the from / to
// window; none when a from or to label is not on the path.
std::optional<std::pmr::vector<const PathEntry*>> pathWindow(const StepCall& call, const PathModulators& modulators) {
  auto entries = call.traverser().pathEntries(call.resource());
  std::size_t begin = 0;
  std::size_t end = entries.size();
  if (modulators.from) {
    while (begin < end && !entryHasLabel(*entries[begin], *modulators.from)) ++begin;
    if (begin == end) return std::nullopt;
  }
  if (modulators.to) {
    std::size_t last = begin;
    while (last < end && !entryHasLabel(*entries[last], *modulators.to)) ++last;
    if (last == end) return std::nullopt;
    end = last + 1;
  }
  if (begin == 0 && end == entries.size()) return entries;
  std::pmr::vector<const PathEntry*> window(entries.begin() + static_cast<std::ptrdiff_t>(begin),
                                            entries.begin() + static_cast<std::ptrdiff_t>(end), call.resource());
  return window;
}

Result<void> pathStep(StepCall& call) {
  PathModulators modulators = pathModulators(call);
  auto entries = pathWindow(call, modulators);
  if (!entries) return {};
  PathValue path(call.resource());
  path.objects.reserve(entries->size());
  path.labels.reserve(entries->size());
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const PathEntry& entry = *(*entries)[i];
    if (modulators.bys.empty()) {
      path.objects.push_back(call.copyOf(entry.object()));
    } else {
      Traverser probe = Traverser::make(call.resource(), call.copyOf(entry.object()));
      auto key = evaluateByKey(call.run(), probe, modulators.byFor(i));
      if (!key) return fail(key.error());
      if (!*key) return {};
      path.objects.push_back(std::move(**key));
    }
    LabelSet labels(call.resource());
    for (const ByteString& label : entry.labels()) labels.emplace_back(label.view(), call.resource());
    path.labels.push_back(std::move(labels));
  }
  call.passOnAt(call.copyWith(Value::makePath(std::move(path))), modulators.next);
  return {};
}

struct ValueHash {
  std::size_t operator()(const Value& value) const noexcept { return hashValue(value); }
};
// Paths up to this long are checked for repeats without a set.
constexpr std::size_t kShortPath = 16;
struct SameValue {
  bool operator()(const Value& a, const Value& b) const noexcept { return sameValue(a, b); }
};

// simplePath keeps a traverser whose path holds no vertex or edge twice;
// cyclicPath keeps the others. With by modulators (used in turn along the
// path, oldest object first) the keys they give are compared instead, and
// an object without a key drops the traverser; with from / to only that
// part of the path is looked at.
template <bool kCyclic>
Result<void> pathRepeatStep(StepCall& call) {
  PathModulators modulators = pathModulators(call);
  bool repeats = false;
  if (modulators.bys.empty() && !modulators.from && !modulators.to &&
      call.traverser().pathLength() <= kShortPath) {
    // A short path (a search a few hops deep) is compared pair by pair:
    // no set to build for each traverser.
    std::array<std::pair<std::uint64_t, bool>, kShortPath> seen;  // id, is an edge
    std::size_t held = 0;
    call.traverser().forEachPathEntryNewestFirst([&](const PathEntry& entry) {
      const Value& object = entry.object();
      if (!object.is(ValueKind::vertex) && !object.is(ValueKind::edge)) return;
      const std::pair<std::uint64_t, bool> element{
          object.is(ValueKind::vertex) ? object.vertex().id : object.edge().id, object.is(ValueKind::edge)};
      repeats = repeats || std::find(seen.begin(), seen.begin() + held, element) != seen.begin() + held;
      seen[held++] = element;
    });
  } else if (modulators.bys.empty() && !modulators.from && !modulators.to) {
    std::pmr::unordered_set<std::uint64_t> vertices(call.resource());
    std::pmr::unordered_set<std::uint64_t> edges(call.resource());
    call.traverser().forEachPathEntryNewestFirst([&](const PathEntry& entry) {
      const Value& object = entry.object();
      if (object.is(ValueKind::vertex)) repeats = repeats || !vertices.insert(object.vertex().id).second;
      if (object.is(ValueKind::edge)) repeats = repeats || !edges.insert(object.edge().id).second;
    });
  } else {
    auto entries = pathWindow(call, modulators);
    if (!entries) return {};
    std::pmr::unordered_set<Value, ValueHash, SameValue> seen(call.resource());
    for (std::size_t i = 0; i < entries->size() && !repeats; ++i) {
      auto key = evaluateByKeyOn(call.run(), (*entries)[i]->object(), modulators.byFor(i));
      if (!key) return fail(key.error());
      if (!*key) return {};
      repeats = !seen.insert(std::move(**key)).second;
    }
  }
  if (repeats == kCyclic) call.passOnAt(std::move(call.traverser()), modulators.next);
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
