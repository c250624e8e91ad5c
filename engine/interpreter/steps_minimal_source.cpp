// A minimal V step so the reducing and stream steps can be run over a
// stored graph before the source family lands: V() visits every vertex in
// storage order, V(ids...) (ints, longs, vertices, or lists of them) the
// vertices that exist. No fusion, no labels as arguments, no paging; the
// source family replaces it (its registration comes first).

#include "engine/interpreter/interpreter.h"
#include "engine/interpreter/step_dispatch.h"
#include "engine/query/property_conversion.h"

namespace ostrel {
namespace {

void collectIds(const Value& argument, std::pmr::vector<VertexId>& ids) {
  switch (argument.kind()) {
    case ValueKind::int_:
    case ValueKind::long_:
      ids.push_back(static_cast<VertexId>(argument.asInteger()));
      break;
    case ValueKind::vertex:
      ids.push_back(argument.vertex().id);
      break;
    case ValueKind::list:
    case ValueKind::set:
      for (const Value& member : argument.items()) {
        if (!member.isListLike()) collectIds(member, ids);
      }
      break;
    default:
      break;
  }
}

// Hands on a copy of the popped traverser moved onto the vertex; false when
// no vertex has the id.
Result<bool> produce(StepCall& call, VertexId id) {
  Run& run = call.run();
  auto label = run.store().getVertexLabel(run.transaction(), id, run.resource());
  if (!label) {
    if (label.error() == Error::NotFound) return false;
    return fail(label.error());
  }
  call.passOn(call.extendTo(Value::makeVertex(id, stripStringHeader(label->label), run.resource())));
  return true;
}

Result<void> vertexSourceStep(StepCall& call) {
  Run& run = call.run();
  std::uint64_t scanned = 0;
  if (!call.arguments().empty()) {
    std::pmr::vector<VertexId> ids(run.resource());
    for (const Value& argument : call.arguments()) collectIds(argument, ids);
    for (VertexId id : ids) {
      if (auto checked = run.checkScanLimits(scanned); !checked) return checked;
      if (auto produced = produce(call, id); !produced) return fail(produced.error());
    }
    return {};
  }
  auto vertices = run.store().allVertices(run.transaction(), nullptr);
  if (!vertices) return fail(vertices.error());
  VertexId id = 0;
  while (true) {
    auto more = (*vertices)->next(id);
    if (!more) return fail(more.error());
    if (!*more) return {};
    if (auto checked = run.checkScanLimits(scanned); !checked) return checked;
    if (auto produced = produce(call, id); !produced) return fail(produced.error());
  }
}

}  // namespace

void registerMinimalSourceSteps(StepTable& table) { table.add("V", vertexSourceStep); }

}  // namespace ostrel
