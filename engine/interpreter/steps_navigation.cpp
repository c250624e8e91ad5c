// Navigation: out / in / both from a vertex to its neighbours, outE / inE /
// bothE to its edges, outV / inV / bothV from an edge to its ends, and
// otherV to the end the traverser did not come from. Every produced
// element is recorded in the traverser's path.
//
// Labels: every string argument is a label to follow (out('a', 'b') takes
// both); no string argument means every label. The empty label is carried
// by no edge and finds none (out('') hands on nothing). Outgoing edges are read
// before incoming ones, and the labels in argument order; they go on in
// that order.
//
// A neighbour that no longer exists (a dangling edge) is skipped with a
// warning; the traversal goes on.
//
// A top-level chain of adjacency steps ending in count is answered by a
// walk over vertex ids (same number, no traverser per edge).
// outE / inE / bothE followed by values() with key names, where no path is
// recorded, reads the values there by edge id (no edge element per edge).
// outE / inE followed by a far-end test, a stretch or a count build only the
// edges they hand on (edge_walk.h).

#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "engine/base/log.h"
#include "engine/interpreter/edge_walk.h"
#include "engine/interpreter/element_access.h"
#include "engine/interpreter/interpreter.h"
#include "engine/interpreter/step_dispatch.h"
#include "engine/query/step_analysis.h"

namespace ostrel {
namespace {

constexpr std::string_view kAllLabels{};

// The labels a step follows: its string arguments but the empty one, which
// no edge carries (to a store it would mean every label); the one empty
// label, every label, when it has no string argument at all.
std::pmr::vector<std::string_view> labelsOf(StepCall& call) {
  std::pmr::vector<std::string_view> labels(call.resource());
  bool named = false;
  for (const Value& argument : call.arguments()) {
    if (!argument.is(ValueKind::string)) continue;
    named = true;
    if (!argument.asString().empty()) labels.push_back(argument.asString());
  }
  if (!named) labels.push_back(kAllLabels);
  return labels;
}

bool readsOut(std::string_view name) noexcept { return name.starts_with("out") || name.starts_with("both"); }
bool readsIn(std::string_view name) noexcept { return name.starts_with("in") || name.starts_with("both"); }

// Calls visit(edge, isOutgoing) for each edge of the vertex the step's
// name and labels select; visit answers false to stop.
template <class Visit>
Result<void> forEachEdge(StepCall& call, VertexId vertex, Visit&& visit) {
  Run& run = call.run();
  std::pmr::vector<std::string_view> labels = labelsOf(call);
  std::string_view name = call.step().name;
  for (bool outgoing : {true, false}) {
    if (outgoing ? !readsOut(name) : !readsIn(name)) continue;
    for (std::string_view label : labels) {
      auto cursor = outgoing ? run.store().outEdgeCursor(run.transaction(), vertex, label, run.config().paging)
                             : run.store().inEdgeCursor(run.transaction(), vertex, label, run.config().paging);
      if (!cursor) return fail(cursor.error());
      EdgeView edge;
      while (true) {
        auto more = (*cursor)->next(edge);
        if (!more) return fail(more.error());
        if (!*more) break;
        if (!visit(edge, outgoing)) return {};
      }
    }
  }
  return {};
}

bool requeueAtPageEnd(StepCall& call) {
  PagingState* paging = call.run().config().paging;
  if (paging == nullptr || paging->hasMore == 0) return false;
  paging->hasMore = 0;
  call.passOnAt(call.copy(), call.index());
  return true;
}

// --- The id walk behind out().out()...count() ---------------------------------------
//
// A top-level chain of out / in / both (and identity) ending in the last
// step, count, is answered by walking vertex ids: the count of paths the
// general way would push, without building a traverser per edge.

constexpr std::size_t kMaxWalkChain = 32;

bool isWalkableAdjacency(const Instruction& step) noexcept {
  if (step.name == "identity") return step.arguments.empty();
  if (step.name != "out" && step.name != "in" && step.name != "both") return false;
  for (const Value& argument : step.arguments) {
    if (!argument.is(ValueKind::string)) return false;
  }
  return !namesEmptyEdgeLabel(step);
}

// The index of the final count the chain from the current step reaches, or
// none when the rest of the list is no such chain.
std::optional<std::uint64_t> countChainEnd(StepCall& call) {
  const StepList& steps = call.steps();
  if (call.state().hasParent || &steps != &call.run().topLevel() || call.context().profiling ||
      call.run().config().paging != nullptr) {
    return std::nullopt;
  }
  std::uint64_t last = steps.size() - 1;
  if (last <= call.index() || last - call.index() > kMaxWalkChain) return std::nullopt;
  const Instruction& count = steps[last];
  if (count.name != "count") return std::nullopt;
  for (const Value& argument : count.arguments) {
    if (argument.is(ValueKind::string) && argument.asString() == "local") return std::nullopt;
  }
  for (std::uint64_t at = call.index(); at < last; ++at) {
    if (!isWalkableAdjacency(steps[at])) return std::nullopt;
  }
  return last;
}

struct IdWalk {
  Run& run;
  std::span<const Instruction> chain;
  bool checkEnds;  // the store does not promise every adjacency target exists
  std::uint64_t scanned = 0;
  std::uint64_t reached = 0;

  Result<void> from(VertexId vertex, std::size_t depth) {
    if (depth == chain.size()) {
      reached += 1;
      return {};
    }
    const Instruction& step = chain[depth];
    if (step.name == "identity") return from(vertex, depth + 1);
    for (Direction direction : {Direction::out, Direction::in}) {
      if (direction == Direction::out ? step.name == "in" : step.name == "out") continue;
      bool anyLabel = false;
      for (const Value& argument : step.arguments) {
        anyLabel = true;
        if (auto walked = along(vertex, direction, argument.asString(), depth); !walked) return walked;
      }
      if (!anyLabel) {
        if (auto walked = along(vertex, direction, kAllLabels, depth); !walked) return walked;
      }
    }
    return {};
  }

  Result<void> along(VertexId vertex, Direction direction, std::string_view label, std::size_t depth) {
    auto cursor = run.store().adjacentEdges(run.transaction(), vertex, direction, label);
    if (!cursor) return fail(cursor.error());
    AdjacentEdge edge;
    while (true) {
      auto more = (*cursor)->next(edge);
      if (!more) return fail(more.error());
      if (!*more) return {};
      if (auto checked = run.checkScanLimits(scanned); !checked) return checked;
      if (checkEnds) {
        auto exists = run.store().vertexExists(run.transaction(), edge.other);
        if (!exists) return fail(exists.error());
        if (!*exists) {
          logWarning("interpreter", "skipping dangling edge {}: target vertex {} does not exist", edge.edge,
                     edge.other);
          continue;
        }
      }
      if (auto walked = from(edge.other, depth + 1); !walked) return walked;
    }
  }
};

Result<bool> countByIdWalk(StepCall& call) {
  auto end = countChainEnd(call);
  if (!end) return false;
  Run& run = call.run();
  std::span<const Instruction> chain = call.steps().instructions().subspan(call.index(), *end - call.index());
  IdWalk walk{run, chain, !run.store().capabilities().trustedAdjacency};
  if (auto walked = walk.from(call.element().vertex().id, 0); !walked) return fail(walked.error());
  auto& count = call.context().count;
  count.mark.record(call.positionAt(*end));
  // Each way counts once for every traverser this one stands for.
  count.value += walk.reached * call.traverser().bulk;
  return true;
}

// out, in, both.
Result<void> adjacentVerticesStep(StepCall& call) {
  if (!call.element().is(ValueKind::vertex)) return {};
  if (auto counted = countByIdWalk(call); !counted || *counted) {
    return counted ? Result<void>() : fail(counted.error());
  }
  Run& run = call.run();
  const bool trusted = run.store().capabilities().trustedAdjacency;
  // Where what this step hands on waits at a merge point, a vertex one
  // already waits on there takes this traverser's bulk in by its id alone:
  // no vertex or traverser is built for it (it exists: the one waiting
  // was loaded).
  const StepPosition next = call.positionAt(call.index() + 1);
  const bool merging = run.mergesAt(next) && !call.traverser().carriesExtras() && run.config().paging == nullptr &&
                       !call.context().profiling;
  const std::uint64_t bulk = call.traverser().bulk;
  // Found once (the first traverser handed on there makes it).
  MergeTable* waiting = merging ? run.mergeTableAt(next) : nullptr;
  Result<void> failure;
  // One way to `target`, in the order the edges come.
  auto reach = [&](VertexId target, EdgeId edge) {
    if (merging) {
      if (waiting == nullptr) waiting = run.mergeTableAt(next);
      if (waiting != nullptr && waiting->addToVertex(target, bulk)) return true;
    }
    auto vertex = loadVertex(run, target, trusted);
    if (!vertex) {
      failure = fail(vertex.error());
      return false;
    }
    if (!*vertex) {
      logWarning("interpreter", "skipping dangling edge {}: target vertex {} does not exist", edge, target);
      return true;
    }
    call.passOn(call.extendTo(std::move(**vertex)));
    return !requeueAtPageEnd(call);
  };
  if (!merging) {
    auto walked = forEachEdge(call, call.element().vertex().id,
                              [&](const EdgeView& edge, bool outgoing) { return reach(outgoing ? edge.in : edge.out, edge.id); });
    if (!walked) return walked;
    return failure;
  }
  // Merging: the look-ups of where each target waits miss the cache
  // (targets come in no order), so a few edges are read ahead and their
  // places fetched together before each is taken in, in the same order.
  constexpr std::size_t kAhead = 16;
  std::array<std::pair<VertexId, EdgeId>, kAhead> ahead;
  std::size_t held = 0;
  auto takeIn = [&] {
    if (waiting != nullptr) {
      for (std::size_t at = 0; at < held; ++at) waiting->prefetchVertex(ahead[at].first);
    }
    for (std::size_t at = 0; at < held; ++at) {
      if (!reach(ahead[at].first, ahead[at].second)) return false;
    }
    held = 0;
    return true;
  };
  bool stopped = false;
  auto walked = forEachEdge(call, call.element().vertex().id, [&](const EdgeView& edge, bool outgoing) {
    ahead[held++] = {outgoing ? edge.in : edge.out, edge.id};
    if (held == kAhead && !takeIn()) {
      stopped = true;
      return false;
    }
    return true;
  });
  if (!walked) return walked;
  if (!stopped && held > 0) (void)takeIn();
  return failure;
}

// --- Edges read for their properties alone --------------------------------------------
//
// outE('x').values('k', ...) reads the edges' properties and nothing else of
// them: where no path is recorded, the edges are not handed on to values()
// but read there and then, by id, each value handed on past values() as
// values() would hand it on, in the same order. No edge element or
// traverser is built, and no loop turn is taken, per edge.

// The keys values() reads when it is the next step and may be read here:
// only string keys, no path recorded, no step timed, no page to end and
// no merge point at values(); none otherwise.
std::optional<std::span<const Value>> valueKeysReadHere(StepCall& call) {
  const Instruction* next = call.stepAt(call.index() + 1);
  if (next == nullptr || next->name != "values" || next->arguments.empty()) return std::nullopt;
  for (const Value& argument : next->arguments) {
    if (!argument.is(ValueKind::string)) return std::nullopt;
  }
  Run& run = call.run();
  if (run.recordsPaths() || call.context().profiling || run.config().paging != nullptr ||
      run.mergesAt(call.positionAt(call.index() + 1))) {
    return std::nullopt;
  }
  return std::span<const Value>(next->arguments);
}

// outE, inE, bothE.
Result<void> incidentEdgesStep(StepCall& call) {
  if (!call.element().is(ValueKind::vertex)) return {};
  if (auto walked = tryEdgeWalk(call); !walked || *walked) return walked ? Result<void>() : fail(walked.error());
  if (auto keys = valueKeysReadHere(call)) {
    Run& run = call.run();
    const std::uint64_t past = call.index() + 2;
    Result<void> failure;
    const StepPosition pastAt = call.positionAt(past);
    const std::uint64_t bulk = call.traverser().bulk;
    auto walked = forEachEdge(call, call.element().vertex().id, [&](const EdgeView& edge, bool) {
      for (const Value& key : *keys) {
        // The weight the adjacency row holds is the property's own when
        // marked so: no look-up of its row.
        if (edge.weightIsProperty && key.asString() == "weight") {
          if (!run.reduceNumberNow(pastAt, edge.weight, bulk)) {
            call.passOnAt(call.copyWith(Value::makeDouble(edge.weight)), past);
          }
          continue;
        }
        auto stored = run.storedProperty(true, edge.id, key.asString());
        if (!stored) {
          failure = fail(stored.error());
          return false;
        }
        if (!*stored) continue;
        auto value = resolvePropertyValue(run, **stored);
        if (!value) {
          failure = fail(value.error());
          return false;
        }
        call.passOnAt(call.copyWith(std::move(*value)), past);
      }
      return true;
    });
    if (!walked) return walked;
    return failure;
  }
  return forEachEdge(call, call.element().vertex().id, [&](const EdgeView& edge, bool) {
    call.passOn(call.extendTo(makeEdgeElement(edge, call.resource())));
    return !requeueAtPageEnd(call);
  });
}

// Hands on the vertex with that id; a vertex that is gone is skipped.
Result<void> passOnVertex(StepCall& call, VertexId id) {
  auto vertex = loadVertex(call.run(), id);
  if (!vertex) return fail(vertex.error());
  if (*vertex) call.passOn(call.extendTo(std::move(**vertex)));
  return {};
}

// outV, inV, bothV: the out end first, then the in end.
Result<void> edgeEndsStep(StepCall& call) {
  if (!call.element().is(ValueKind::edge)) return {};
  const EdgeValue& edge = call.element().edge();
  VertexId out = edge.outV;
  VertexId in = edge.inV;
  std::string_view name = call.step().name;
  if (name != "inV") {
    if (auto passed = passOnVertex(call, out); !passed) return passed;
  }
  if (name != "outV") return passOnVertex(call, in);
  return {};
}

// The nearest vertex of the path before its last entry (the edge itself).
std::optional<VertexId> previousVertex(const Traverser& traverser) {
  std::optional<VertexId> found;
  bool first = true;
  traverser.forEachPathEntryNewestFirst([&](const PathEntry& entry) {
    if (first) {
      first = false;
      return;
    }
    if (!found && entry.object().is(ValueKind::vertex)) found = entry.object().vertex().id;
  });
  return found;
}

Result<void> otherVertexStep(StepCall& call) {
  if (!call.element().is(ValueKind::edge)) return {};
  std::optional<VertexId> from = previousVertex(call.traverser());
  if (!from) {
    logWarning("interpreter", "otherV(): path history does not contain a previous vertex");
    return fail(Error::OtherVMissingPathHistory);
  }
  const EdgeValue& edge = call.element().edge();
  return passOnVertex(call, edge.outV == *from ? edge.inV : edge.outV);
}

}  // namespace

void registerNavigationSteps(StepTable& table) {
  table.add({"out", "in", "both"}, adjacentVerticesStep);
  table.add({"outE", "inE", "bothE"}, incidentEdgesStep);
  table.add({"outV", "inV", "bothV"}, edgeEndsStep);
  table.add("otherV", otherVertexStep);
}

}  // namespace ostrel
