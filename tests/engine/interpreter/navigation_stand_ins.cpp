/*
 * Builds a step table in which out and values read straight from the graph store. Both act on a
 * vertex traverser and return without output for other elements, so a traversal thins out there
 * instead of failing. Store errors go back through the Result. What they find is handed on with
 * passOn, on a traverser whose path is extended by the new value.
 */
#include "tests/engine/interpreter/navigation_stand_ins.h"

#include "engine/interpreter/interpreter.h"
#include "engine/query/property_conversion.h"

namespace ostrel::test {
namespace {

// out(labels...): one traverser per out-edge (of those labels), on the
// vertex at its other end, recorded in the path.
Result<void> outStandIn(StepCall& call) {
  if (!call.element().is(ValueKind::vertex)) return {};
  Run& run = call.run();
  VertexId from = call.element().vertex().id;
  std::pmr::vector<std::string_view> labels(call.resource());
  for (const Value& argument : call.arguments()) {
    if (argument.is(ValueKind::string)) labels.push_back(argument.asString());
  }
  if (labels.empty()) labels.push_back("");
  std::pmr::vector<VertexId> neighbours(call.resource());
  for (std::string_view label : labels) {
    auto edges = run.store().outEdges(run.transaction(), from, label);
    if (!edges) return fail(edges.error());
    VertexId id = 0;
    while (true) {
      auto more = (*edges)->next(id);
      if (!more) return fail(more.error());
      if (!*more) break;
      neighbours.push_back(id);
    }
  }
  // Sibling outputs run last pushed first, so pushing from the back restores scan order: for
  // neighbours [b, c], c is pushed first and b runs first.
  for (std::size_t i = neighbours.size(); i-- > 0;) {
    auto label = run.store().getVertexLabel(run.transaction(), neighbours[i], run.resource());
    if (!label) return fail(label.error());
    call.passOn(call.extendTo(Value::makeVertex(neighbours[i], stripStringHeader(label->label), run.resource())));
  }
  return {};
}

// values(key): the vertex's property, recorded in the path.
Result<void> valuesStandIn(StepCall& call) {
  if (!call.element().is(ValueKind::vertex) || call.arguments().empty() ||
      !call.arguments()[0].is(ValueKind::string)) {
    return {};
  }
  Run& run = call.run();
  auto stored = run.store().getVertexProperty(run.transaction(), call.element().vertex().id,
                                              call.arguments()[0].asString(), run.resource());
  if (!stored) return fail(stored.error());
  // A vertex without the property yields no traverser, not a null value.
  if (!*stored) return {};
  auto value = fromPropertyValue(**stored, run.resource());
  if (!value) return fail(value.error());
  if (value->is(ValueKind::string)) *value = Value::makeString(stripStringHeader(value->asString()), run.resource());
  call.passOn(call.extendTo(std::move(*value)));
  return {};
}

}  // namespace

const StepTable& standInStepTable() {
  // Built on the first call and shared afterwards, so callers may keep a pointer to it in their
  // run options.
  static const StepTable table = [] {
    StepTable built;
    registerStepFamilies(built);
    built.add("out", outStandIn);
    built.add("values", valuesStandIn);
    return built;
  }();
  return table;
}

}  // namespace ostrel::test
