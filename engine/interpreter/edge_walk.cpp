#include "engine/interpreter/edge_walk.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "engine/interpreter/element_access.h"
#include "engine/interpreter/interpreter.h"
#include "engine/interpreter/local_scope.h"
#include "engine/interpreter/step_dispatch.h"
#include "engine/query/property_conversion.h"
#include "engine/query/step_analysis.h"
#include "engine/storage/graph_store.h"

namespace ostrel {
namespace {

bool isInteger(const Value& value) noexcept { return value.is(ValueKind::int_) || value.is(ValueKind::long_); }

bool plainStep(const Instruction& step) noexcept { return step.nested.empty() && !step.hasUntil; }

// where(<far end>().hasId(ids...)) or where(<far end>().hasLabel(labels...)):
// the test's step, or null.
const Instruction* farEndTest(const Instruction& step, std::string_view farEnd) noexcept {
  if (step.name != "where" || !plainStep(step) || step.arguments.size() != 1 ||
      !step.arguments[0].is(ValueKind::bytecode)) {
    return nullptr;
  }
  const Bytecode& nested = step.arguments[0].bytecode();
  if (!nested.sources.empty() || nested.steps.size() != 2) return nullptr;
  const Instruction& end = nested.steps[0];
  const Instruction& test = nested.steps[1];
  if (end.name != farEnd || !end.arguments.empty() || !plainStep(end) || !plainStep(test) ||
      test.arguments.empty()) {
    return nullptr;
  }
  if (test.name == "hasId") {
    // Ids as whole numbers only; a negative one names no vertex.
    const bool ids = std::all_of(test.arguments.begin(), test.arguments.end(),
                                 [](const Value& id) { return isInteger(id) && id.asInteger() >= 0; });
    return ids ? &test : nullptr;
  }
  if (test.name == "hasLabel") {
    const bool labels = std::all_of(test.arguments.begin(), test.arguments.end(),
                                    [](const Value& label) { return label.is(ValueKind::string); });
    return labels ? &test : nullptr;
  }
  return nullptr;
}

// A global limit(n) or range(low, high) with numbers it takes: the stretch.
bool readStretch(const Instruction& step, EdgeWalkShape& shape) {
  if ((step.name != "limit" && step.name != "range") || !plainStep(step)) return false;
  std::span<const Value> arguments = step.arguments;
  if (!arguments.empty() && arguments[0].is(ValueKind::string) && arguments[0].asString() == "global") {
    arguments = arguments.subspan(1);
  }
  if (hasLocalScope(arguments)) return false;
  if (step.name == "limit") {
    if (arguments.size() != 1) return false;
    auto count = countArgument(arguments[0]);
    if (!count || !*count) return false;
    shape.low = 0;
    shape.high = **count;
  } else {
    if (arguments.size() != 2) return false;
    auto low = integerArgument(arguments[0]);
    auto high = integerArgument(arguments[1]);
    if (!low || !*low || !high || !*high) return false;
    shape.low = **low > 0 ? static_cast<std::uint64_t>(**low) : 0;
    if (**high >= 0) {
      shape.high = static_cast<std::uint64_t>(**high);
    } else {
      shape.high.reset();
    }
  }
  shape.stretch = true;
  return true;
}

// g.V(<one id>) at the head of the query's own list, which its run began
// from nothing, and the edge step right after it: the only traverser that
// ever reaches the steps after it is this one. (A branch's list is run
// over many traversers whose stretch counts as one.)
bool soleStartOf(const StepCall& call) {
  const Run& run = call.run();
  if (run.isNested() || !run.startedFromNull() || &call.steps() != &run.topLevel() || call.state().hasParent ||
      call.index() != 1) {
    return false;
  }
  const Instruction& source = call.steps()[0];
  return source.name == "V" && source.arguments.size() == 1 && isInteger(source.arguments[0]) &&
         call.traverser().bulk == 1 && call.traverser().loopCounters().empty();
}

// The far-end test is answered here for every edge before any of them
// goes on; the general way tests an edge only once the edges before it
// have run the steps after it. The two agree unless those steps may remove
// a later edge's far end first: so the test is taken here only where no
// step after it writes, or where they wait for every edge first. A drop of
// the edges handed on removes no vertex: a replace drops them, maybe after
// side effects that write nothing (which leave the traverser on its edge).
// A fold() or barrier() gathers every edge before any step after it runs.
// In a repeat body run in the query's own loop, the steps after it are
// anywhere in the query.
bool nothingAfterWrites(const StepCall& call, std::uint64_t passAt) {
  const Run& run = call.run();
  if (call.state().hasParent) return !containsMutatingStep(run.topLevel().instructions());
  std::span<const Instruction> after = call.steps().instructions().subspan(passAt);
  if (!after.empty() && after[0].arguments.empty() && plainStep(after[0]) &&
      (after[0].name == "fold" || after[0].name == "barrier")) {
    return true;
  }
  std::size_t onEdge = 0;
  while (onEdge < after.size() && after[onEdge].name == "sideEffect" && plainStep(after[onEdge]) &&
         !containsMutatingStep(after.subspan(onEdge, 1))) {
    ++onEdge;
  }
  if (onEdge < after.size() && after[onEdge].name == "drop" && after[onEdge].arguments.empty() &&
      plainStep(after[onEdge])) {
    after = after.subspan(onEdge + 1);
  }
  return !containsMutatingStep(after);
}

}  // namespace

std::optional<EdgeWalkShape> matchEdgeWalk(std::span<const Instruction> steps, std::uint64_t at, bool soleStart,
                                           bool topLevel) {
  if (at >= steps.size()) return std::nullopt;
  const Instruction& edges = steps[at];
  if ((edges.name != "outE" && edges.name != "inE") || !plainStep(edges)) return std::nullopt;
  // The stores read an empty label as every label; the ordinary step follows
  // none of it.
  if (namesEmptyEdgeLabel(edges)) return std::nullopt;
  for (const Value& label : edges.arguments) {
    if (!label.is(ValueKind::string)) return std::nullopt;
  }
  EdgeWalkShape shape;
  std::uint64_t next = at + 1;
  if (next < steps.size()) {
    if (const Instruction* test = farEndTest(steps[next], edges.name == "outE" ? "inV" : "outV")) {
      shape.farEnd = test->name == "hasId" ? EdgeWalkShape::FarEnd::ids : EdgeWalkShape::FarEnd::labels;
      shape.farEndArguments = test->arguments;
      ++next;
    }
  }
  if (soleStart && next < steps.size() && readStretch(steps[next], shape)) {
    ++next;
  } else if (topLevel && next + 1 == steps.size() && steps[next].name == "count" && steps[next].arguments.empty() &&
             plainStep(steps[next])) {
    shape.countAt = next;
    ++next;
  }
  if (next == at + 1) return std::nullopt;
  shape.passAt = next;
  return shape;
}

Result<bool> tryEdgeWalk(StepCall& call) {
  Run& run = call.run();
  if (!call.element().is(ValueKind::vertex) || call.context().profiling || run.config().paging != nullptr) {
    return false;
  }
  const bool topLevel = &call.steps() == &run.topLevel() && !call.state().hasParent &&
                        call.traverser().loopCounters().empty();
  auto shape = matchEdgeWalk(call.steps().instructions(), call.index(), soleStartOf(call), topLevel);
  if (!shape) return false;
  // A step answered here would have merged what reaches it.
  for (std::uint64_t skipped = call.index() + 1; skipped < shape->passAt; ++skipped) {
    if (run.mergesAt(call.positionAt(skipped))) return false;
  }
  if (shape->farEnd != EdgeWalkShape::FarEnd::any && !nothingAfterWrites(call, shape->passAt)) return false;

  const bool outgoing = call.step().name == "outE";
  const Direction direction = outgoing ? Direction::out : Direction::in;
  const VertexId vertex = call.element().vertex().id;
  const bool trusted = run.store().capabilities().trustedAdjacency;
  // The labels in argument order; none given: every label at once.
  std::vector<std::string_view> labels;
  for (const Value& label : call.arguments()) labels.push_back(label.asString());
  if (labels.empty()) labels.emplace_back();

  // Whether the edge's far end passes the where() test.
  auto passes = [&](VertexId far) -> Result<bool> {
    switch (shape->farEnd) {
      case EdgeWalkShape::FarEnd::any:
        return true;
      case EdgeWalkShape::FarEnd::ids: {
        const bool named = std::any_of(shape->farEndArguments.begin(), shape->farEndArguments.end(),
                                       [&](const Value& id) { return static_cast<VertexId>(id.asInteger()) == far; });
        if (!named || trusted) return named;
        return run.store().vertexExists(run.transaction(), far);
      }
      case EdgeWalkShape::FarEnd::labels: {
        auto label = run.vertexLabel(far, trusted);
        if (!label) return fail(label.error());
        if (!*label) return false;
        return std::any_of(shape->farEndArguments.begin(), shape->farEndArguments.end(), [&](const Value& wanted) {
          return stripStringHeader(wanted.asString()) == stripStringHeader(**label);
        });
      }
    }
    return false;
  };

  std::uint64_t scanned = 0, kept = 0;
  bool full = shape->high && *shape->high == 0;
  for (std::string_view label : labels) {
    if (full) break;
    // One label to one far end: the store seeks that pair's edges.
    const bool seek = shape->farEnd == EdgeWalkShape::FarEnd::ids && shape->farEndArguments.size() == 1 &&
                      !label.empty();
    auto cursor = seek ? run.store().edgesBetween(run.transaction(), vertex, direction, label,
                                                  static_cast<VertexId>(shape->farEndArguments[0].asInteger()))
                 : outgoing ? run.store().outEdgeCursor(run.transaction(), vertex, label, nullptr)
                            : run.store().inEdgeCursor(run.transaction(), vertex, label, nullptr);
    if (!cursor) return fail(cursor.error());
    EdgeView edge;
    while (!full) {
      auto more = (*cursor)->next(edge);
      if (!more) return fail(more.error());
      if (!*more) break;
      if (auto checked = run.checkScanLimits(scanned); !checked) return fail(checked.error());
      auto passed = passes(outgoing ? edge.in : edge.out);
      if (!passed) return fail(passed.error());
      if (!*passed) continue;
      const std::uint64_t position = kept++;
      if (shape->countAt) continue;
      if (shape->high && position >= *shape->high) {
        full = true;
        break;
      }
      if (position < shape->low) continue;
      call.passOnAt(call.extendTo(makeEdgeElement(edge, call.resource())), shape->passAt);
      full = shape->high && kept >= *shape->high;
    }
  }
  if (shape->countAt) {
    auto& count = call.context().count;
    count.mark.record(call.positionAt(*shape->countAt));
    count.value += kept * call.traverser().bulk;
  }
  return true;
}

}  // namespace ostrel
