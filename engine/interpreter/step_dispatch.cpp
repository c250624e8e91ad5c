#include "engine/interpreter/step_dispatch.h"

#include <new>

#include <fmt/format.h>

#include "engine/interpreter/interpreter.h"
#include "engine/query/failure_detail.h"
#include "engine/query/step_analysis.h"
#include "engine/query/step_library.h"
#include "engine/query/value_clone.h"

namespace ostrel {

// The step families. Each is one file of this folder with one registration
// function; a family's slot is its place in the list below. A name
// registered twice keeps the handler of the family listed first.
void registerStreamSteps(StepTable& table);         // steps_stream.cpp: inject, identity, fail, ...
void registerSourceSteps(StepTable& table);      // steps_source.cpp: V, E
void registerNavigationSteps(StepTable& table);  // steps_navigation.cpp: out, in, both, outE, ..., otherV
void registerFilterSteps(StepTable& table);      // steps_filter.cpp: has, hasLabel, hasId, ..., is
void registerPropertySteps(StepTable& table);    // steps_property.cpp: values, properties, valueMap, ...
void registerWriteSteps(StepTable& table);       // steps_write.cpp: addV, addE, to, from, property, ...

void registerReducingSteps(StepTable& table);  // steps_reducing.cpp: count, sum, order, unfold, ...
void registerMergeSteps(StepTable& table);       // steps_merge.cpp: mergeV, mergeE
void registerStringSteps(StepTable& table);      // steps_string.cpp: substring, split, replace, format, ...
void registerCollectionSteps(StepTable& table);  // steps_collection.cpp: combine, difference, merge, ...
void registerDateSteps(StepTable& table);        // steps_date.cpp: asDate, dateAdd, dateDiff, asBool, asNumber
void registerSymbolicSteps(StepTable& table);    // steps_symbolic.cpp: smtProve, explodeSymbolic

void registerNestedSteps(StepTable& table);      // steps_nested.cpp: where, filter, map, union, choose, ...
void registerRepeatSteps(StepTable& table);      // steps_repeat.cpp: repeat
void registerRangeSteps(StepTable& table);       // steps_range.cpp: limit, range, tail, sample, dedup, ...
void registerSideEffectSteps(StepTable& table);  // steps_side_effect.cpp: group, groupCount, aggregate, cap, sack, ...
void registerPathSteps(StepTable& table);        // steps_path.cpp: as, select, path, simplePath, cyclicPath
void registerProjectionSteps(StepTable& table);  // steps_projection.cpp: project, index, loops, math, ...
void registerMatchSteps(StepTable& table);       // steps_match.cpp: match

void registerStepFamilies(StepTable& table) {
  // Sources and navigation (V, E, out, in, both, outE, ..., otherV):
  registerSourceSteps(table);
  registerNavigationSteps(table);

  // Filters (has*, is, where, filter, and, or, not, ...):
  registerFilterSteps(table);

  // Property access (values, properties, valueMap, elementMap, ...):
  registerPropertySteps(table);

  // Nested traversals, repeat, match, side effects, ranges, paths, projections:
  registerNestedSteps(table);
  registerRepeatSteps(table);
  registerRangeSteps(table);
  registerSideEffectSteps(table);
  registerPathSteps(table);
  registerProjectionSteps(table);
  registerMatchSteps(table);

  // Writes (addV, addE, property, drop, relabel, ...):
  registerWriteSteps(table);

  // Merge, string, collection, date and symbolic steps:
  registerMergeSteps(table);
  registerStringSteps(table);
  registerCollectionSteps(table);
  registerDateSteps(table);
  registerSymbolicSteps(table);

  // Reducing, ordering and stream steps:
  registerReducingSteps(table);
  registerStreamSteps(table);
}

const StepTable& defaultStepTable() {
  static const StepTable table = [] {
    StepTable built;
    registerStepFamilies(built);
    return built;
  }();
  return table;
}

void StepTable::add(std::string_view name, StepHandler handler) {
  if (handlers_.find(name) != handlers_.end()) {
    duplicates_.emplace_back(name);
    return;
  }
  handlers_.emplace(std::string(name), handler);
}

void StepTable::add(std::initializer_list<std::string_view> names, StepHandler handler) {
  for (std::string_view name : names) add(name, handler);
}

StepHandler StepTable::find(std::string_view name) const noexcept {
  auto found = handlers_.find(name);
  return found == handlers_.end() ? nullptr : found->second;
}

Result<void> unrecognizedStep(StepCall& call) {
  warnUnrecognizedStep(call.step().name);
  if (std::string* detail = call.run().config().failureDetail; detail != nullptr) {
    reportFailureDetail(detail, Error::UnrecognizedGremlinStep, call.step().position,
                        fmt::format("no step named '{}'", call.step().name.view()));
  }
  return fail(Error::UnrecognizedGremlinStep);
}

StepList::StepList(std::pmr::memory_resource* resource, std::span<const Instruction> instructions,
                   const StepTable& table)
    : instructions_(instructions), entries_(resource) {
  entries_.reserve(instructions.size());
  for (const Instruction& instruction : instructions) {
    StepHandler handler = table.find(instruction.name);
    entries_.push_back(Entry{handler != nullptr ? handler : unrecognizedStep, isMutatingStepName(instruction.name)});
  }
}

// --- StepCall ---------------------------------------------------------------------------

TraversalContext& StepCall::context() const noexcept { return run_.context(); }

std::pmr::memory_resource* StepCall::resource() const noexcept { return run_.resource(); }

void StepCall::passOnAt(Traverser traverser, std::uint64_t index) { run_.pushAt(std::move(traverser), positionAt(index)); }

void StepCall::push(Traverser traverser, const StepPosition& at) { run_.pushAt(std::move(traverser), at); }

void StepCall::enterBody(Traverser traverser, const StepList& body, std::uint64_t repeatIndex) {
  run_.pushAt(std::move(traverser), StepPosition{0, &body, repeatIndex, true});
}

void StepCall::finishNow(Traverser traverser) { run_.finishNow(std::move(traverser)); }

void StepCall::hold() { run_.context().hold(position(), std::move(state_.traverser)); }

Traverser StepCall::extendTo(Value element) const {
  if (state_.traverser.element.isNull()) return Traverser::make(run_.resource(), std::move(element));
  Traverser moved = state_.traverser.withElement(std::move(element));
  if (run_.recordsPaths()) moved.extendPath();
  return moved;
}

Value StepCall::copyOf(const Value& value) const {
  auto copy = cloneValue(value, run_.resource());
  if (!copy) throw std::bad_alloc();
  return std::move(*copy);
}

Result<void> StepCall::requireWritable() const {
  if (run_.transaction().readOnly() || run_.config().readOnly) return fail(Error::ReadOnlySession);
  return {};
}

Result<TraverserList> StepCall::runNestedOnCopy(const StepList& steps) {
  TraverserList traversers(run_.resource());
  traversers.push_back(copy());
  if (auto ran = run_.runNested(steps, traversers); !ran) return fail(ran.error());
  return traversers;
}

}  // namespace ostrel
