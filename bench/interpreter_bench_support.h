#pragma once
// Stand-ins the interpreter benchmarks register until the real step
// families land (a registered handler of the same name takes precedence).

#include "engine/interpreter/interpreter.h"
#include "engine/query/property_conversion.h"

namespace ostrel::bench {

// out() with its shape: one traverser per out-neighbour, whose label is
// read, recorded in the path.
inline Result<void> outStandIn(StepCall& call) {
  if (!call.element().is(ValueKind::vertex)) return {};
  Run& run = call.run();
  auto neighbours = run.store().outEdges(run.transaction(), call.element().vertex().id, "");
  if (!neighbours) return fail(neighbours.error());
  VertexId other = 0;
  while (true) {
    auto more = (*neighbours)->next(other);
    if (!more) return fail(more.error());
    if (!*more) return {};
    auto label = run.store().getVertexLabel(run.transaction(), other, run.resource());
    if (!label) return fail(label.error());
    call.passOn(call.extendTo(Value::makeVertex(other, stripStringHeader(label->label), run.resource())));
  }
}

}  // namespace ostrel::bench
