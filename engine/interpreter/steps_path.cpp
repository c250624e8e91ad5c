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
std::optional<Value> lookUp(StepCall& call, std::string_view key) {
  if (const Value* labeled = call.traverser().labeledValues().find(key)) return call.copyOf(*labeled);
  TraversalContext& context = call.context();
  if (const ValueList* list = context.listSideEffect(key)) {
    ValueList copies(call.resource());
    copies.reserve(list->size());
    for (const Value& member : *list) copies.push_back(call.copyOf(member));
    return Value::makeList(std::move(copies));
  }
  if (const Subgraph* subgraph = context.subgraphSideEffect(key)) {
    ValueMap map(call.resource());
    for (auto [name, members] : {std::pair{"vertices", &subgraph->vertices}, std::pair{"edges", &subgraph->edges}}) {
      ValueList copies(call.resource());
      for (const Value& member : *members) copies.push_back(call.copyOf(member));
      map.put(name, Value::makeList(std::move(copies)));
    }
    return Value::makeMap(std::move(map));
  }
  if (const Value* map = context.sideEffectMaps.find(key)) return call.copyOf(*map);
  return std::nullopt;
}

bool isPopToken(std::string_view text) noexcept {
  return text == "first" || text == "last" || text == "all" || text == "mixed";
}

Result<void> selectStep(StepCall& call) {
  std::span<const Value> arguments = call.arguments();
  // A leading Pop token (select(last, 'a')) chooses among repeated labels;
  // a label holds one value here, so the token is skipped, not looked up.
  if (arguments.size() >= 2 && arguments[0].is(ValueKind::string) && isPopToken(arguments[0].asString())) {
    arguments = arguments.subspan(1);
  }
  if (arguments.empty()) return {};
  if (arguments.size() == 1) {
    if (!arguments[0].is(ValueKind::string)) return {};
    auto found = lookUp(call, arguments[0].asString());
    if (found) call.passOn(call.copyWith(std::move(*found)));
    return {};
  }
  ValueMap selected(call.resource());
  for (const Value& argument : arguments) {
    if (!argument.is(ValueKind::string)) continue;
    auto found = lookUp(call, argument.asString());
    if (!found) return {};
    if (!selected.contains(argument.asString())) selected.put(argument.asString(), std::move(*found));
  }
  call.passOn(call.copyWith(Value::makeMap(std::move(selected))));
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

// simplePath keeps a traverser whose path holds no vertex or edge twice;
// cyclicPath keeps the others.
template <bool kCyclic>
Result<void> pathRepeatStep(StepCall& call) {
  std::pmr::unordered_set<std::uint64_t> vertices(call.resource());
  std::pmr::unordered_set<std::uint64_t> edges(call.resource());
  bool repeats = false;
  call.traverser().forEachPathEntryNewestFirst([&](const PathEntry& entry) {
    const Value& object = entry.object();
    if (object.is(ValueKind::vertex)) repeats = repeats || !vertices.insert(object.vertex().id).second;
    if (object.is(ValueKind::edge)) repeats = repeats || !edges.insert(object.edge().id).second;
  });
  if (repeats == kCyclic) call.passOn();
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
