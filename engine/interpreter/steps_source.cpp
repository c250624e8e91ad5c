// The source steps V and E: bring stored vertices and edges into a
// traversal. Each traverser that reaches the step becomes one traverser per
// selected element (the start of a run is one traverser on null).
//
// Arguments select ids (int, long, a vertex for V / an edge for E, an
// integral double below 2^53, or lists of them) and a label (the last
// string argument, a filter on every path). A non-integral double makes the
// step produce nothing for this traverser. V() as the first step of the
// top-level list takes a limit / range right after it into the scan, so
// V().limit(2) reads two vertices, not all of them. V() without ids also
// folds the hasLabel / has steps right after it into the scan (label
// scans, index look-ups intersected, per-vertex checks) and answers a
// final count by counting, without a traverser per vertex.
//
// Elements go on in the store's order (V(ids) in the order of the ids).
// Scans stream: without ids, a folded limit / range, paging or profiling,
// a scan hands its elements on as the worklist drains. Each turn reads a
// chunk of the store, queues it and then the step's own continuation (the
// popped state with resumeAfter, the last id handed on), so the elements
// run in the order pushing every element at once would give while the
// worklist holds one chunk. The pending-state cap so counts a scan's
// chunk, not its whole table.

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <unordered_set>

#include "engine/base/log.h"

#include "engine/interpreter/element_access.h"
#include "engine/interpreter/id_adjacency.h"
#include "engine/interpreter/interpreter.h"
#include "engine/query/property_conversion.h"
#include "engine/query/step_analysis.h"

namespace ostrel {
namespace {

struct SourceArguments {
  explicit SourceArguments(std::pmr::memory_resource* resource) : ids(resource) {}
  std::pmr::vector<std::uint64_t> ids;
  std::optional<std::string_view> label;
  bool listSeen = false;
  // A double that is no id: the step yields nothing.
  bool rejected = false;

  bool hasIds() const noexcept { return !ids.empty() || listSeen; }
};

void collectId(const Value& argument, ValueKind elementKind, SourceArguments& into) {
  switch (argument.kind()) {
    case ValueKind::int_:
    case ValueKind::long_:
      into.ids.push_back(static_cast<std::uint64_t>(argument.asInteger()));
      break;
    case ValueKind::double_: {
      auto id = graphIdFromDouble(argument.asDouble());
      if (id) {
        into.ids.push_back(*id);
      } else {
        into.rejected = true;
      }
      break;
    }
    case ValueKind::vertex:
      if (elementKind == ValueKind::vertex) into.ids.push_back(argument.vertex().id);
      break;
    case ValueKind::edge:
      if (elementKind == ValueKind::edge) into.ids.push_back(argument.edge().id);
      break;
    case ValueKind::null_val:
      // V(null) and E(null) name no element: an id list that matches
      // nothing, not the whole graph.
      into.listSeen = true;
      break;
    default:
      break;
  }
}

SourceArguments collectArguments(StepCall& call, ValueKind elementKind) {
  SourceArguments collected(call.resource());
  for (const Value& argument : call.arguments()) {
    if (argument.is(ValueKind::string)) {
      collected.label = argument.asString();
    } else if (argument.isListLike()) {
      collected.listSeen = true;
      for (const Value& member : argument.items()) collectId(member, elementKind, collected);
    } else {
      collectId(argument, elementKind, collected);
    }
  }
  return collected;
}

// After a push: when the scan stopped at a page boundary the same step is
// queued again for the incoming traverser, and the scan ends (true).
bool requeueAtPageEnd(StepCall& call) {
  PagingState* paging = call.run().config().paging;
  if (paging == nullptr || paging->hasMore == 0) return false;
  paging->hasMore = 0;
  call.passOnAt(call.copy(), call.index());
  return true;
}

Result<void> vertexFromIds(StepCall& call, const SourceArguments& arguments) {
  Run& run = call.run();
  for (std::uint64_t id : arguments.ids) {
    auto label = run.store().getVertexLabel(run.transaction(), id, run.resource());
    if (!label) {
      if (label.error() == Error::NotFound) continue;
      return fail(label.error());
    }
    std::string_view stored = stripStringHeader(label->label);
    if (arguments.label && *arguments.label != stored) continue;
    call.passOn(call.extendTo(Value::makeVertex(id, stored, run.resource())));
  }
  return {};
}

// One folded has(key, test): test is a plain value or a predicate.
struct SourceFilter {
  std::string_view key;
  const Value* test = nullptr;
};

// What V() without ids takes from the steps after it: a run of
// hasLabel(one label) and has(key, value or simple predicate) steps folded
// into the scan, then a final count answered by counting, or (for the
// first step of the top-level list) a limit / range bounding the scan.
struct SourcePlan {
  explicit SourcePlan(std::pmr::memory_resource* resource) : filters(resource) {}
  std::optional<std::string_view> label;
  std::pmr::vector<SourceFilter> filters;
  std::uint64_t folded = 0;
  bool countFused = false;
  RangeBounds window;
  // Where produced traversers continue.
  std::uint64_t continueAt = 0;
};

bool isFoldableTest(const Value& test) noexcept {
  if (test.is(ValueKind::predicate)) {
    auto kind = predicateKindByName(test.predicate().name.view());
    if (!kind || test.predicate().arguments.empty()) return false;
    switch (*kind) {
      case PredicateKind::eq:
      case PredicateKind::neq:
      case PredicateKind::gt:
      case PredicateKind::gte:
      case PredicateKind::lt:
      case PredicateKind::lte:
      case PredicateKind::inside:
      case PredicateKind::between:
      case PredicateKind::startingWith: return true;
      default: return false;
    }
  }
  switch (test.kind()) {
    case ValueKind::int_:
    case ValueKind::long_:
    case ValueKind::double_:
    case ValueKind::string:
    case ValueKind::boolean: return true;
    default: return false;
  }
}

// The keys T.label and T.id arrive as: the vertex's own label and id, not
// properties, so has() tests them itself (equality and within already
// became hasLabel / hasId, which are folded or answered by id).
bool isTokenKey(std::string_view key) noexcept { return key == "label" || key == "id"; }

bool isFoldableHas(const Instruction& step) noexcept {
  return step.name == "has" && step.arguments.size() == 2 && step.arguments[0].is(ValueKind::string) &&
         !isTokenKey(step.arguments[0].asString()) && isFoldableTest(step.arguments[1]);
}

bool isSingleLabel(const Instruction& step) noexcept {
  return step.name == "hasLabel" && step.arguments.size() == 1 && step.arguments[0].is(ValueKind::string);
}

bool hasLocalArgument(const Instruction& step) noexcept {
  for (const Value& argument : step.arguments) {
    if (argument.is(ValueKind::string) && argument.asString() == "local") return true;
  }
  return false;
}

Result<SourcePlan> planSource(StepCall& call) {
  SourcePlan plan(call.resource());
  std::uint64_t at = call.index() + 1;
  while (const Instruction* step = call.stepAt(at)) {
    if (isSingleLabel(*step) && !plan.label) {
      plan.label = step->arguments[0].asString();
    } else if (isFoldableHas(*step)) {
      plan.filters.push_back(SourceFilter{step->arguments[0].asString(), &step->arguments[1]});
    } else {
      break;
    }
    ++at;
  }
  plan.folded = at - call.index() - 1;
  plan.continueAt = at;
  const Instruction* next = call.stepAt(at);
  const PagingState* paging = call.run().config().paging;
  plan.countFused = plan.folded > 0 && paging == nullptr && next != nullptr && at + 1 == call.steps().size() &&
                    next->name == "count" && !hasLocalArgument(*next);
  bool topLevelStart = call.index() == 0 && !call.state().hasParent && &call.steps() == &call.run().topLevel();
  if (!plan.countFused && topLevelStart && next != nullptr && (next->name == "limit" || next->name == "range") &&
      (paging == nullptr || paging->bookmarkLength == 0)) {
    auto bounds = limitRangeBounds(*next);
    if (!bounds) return fail(bounds.error());
    if (bounds->valid) {
      plan.window = *bounds;
      plan.continueAt = at + 1;
    }
  }
  return plan;
}

// The elements one streaming turn hands on: a chunk that leaves room
// under the pending-state cap for the chunk and the continuation, and at
// least one.
constexpr std::uint64_t kStreamChunk = 64;

std::size_t streamChunk(const Run& run) noexcept {
  const std::uint64_t cap = run.config().maxPendingStates;
  const std::uint64_t pending = run.pendingStates();
  const std::uint64_t room = cap > pending ? cap - pending : 1;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(room, 1, kStreamChunk));
}

// Whether a scan at this step may stream (the store must also resume a
// scan). Paging stops a page by clearing the worklist and a profile
// counts every turn of a step, so both keep the scan in one turn.
bool mayStream(StepCall& call) noexcept { return call.run().config().paging == nullptr && !call.context().profiling; }

// One streaming turn's chunk: the traversers built while the scan reads,
// queued behind the continuation when the turn ends.
class StreamChunk {
 public:
  StreamChunk(StepCall& call, std::uint64_t continueAt)
      : call_(call), continueAt_(continueAt), limit_(streamChunk(call.run())), items_(call.resource()) {
    items_.reserve(limit_);
  }

  // False when the chunk is full and the scan is to stop for this turn.
  bool add(Traverser traverser, std::uint64_t id) {
    items_.push_back(std::move(traverser));
    last_ = id;
    return items_.size() < limit_;
  }
  bool full() const noexcept { return items_.size() >= limit_; }

  // Queues the chunk, then the continuation when the chunk filled (the scan
  // may hold more). True when a continuation was queued.
  bool finish() {
    const bool more = full();
    for (Traverser& item : items_) call_.passOnAt(std::move(item), continueAt_);
    if (more) {
      PendingState next;
      next.traverser = std::move(call_.traverser());
      next.stepIndex = call_.index();
      next.steps = &call_.steps();
      next.parentStepIndex = call_.state().parentStepIndex;
      next.hasParent = call_.state().hasParent;
      next.resumeAfter = last_;
      call_.run().push(std::move(next));
    }
    items_.clear();
    return more;
  }

 private:
  StepCall& call_;
  std::uint64_t continueAt_;
  std::size_t limit_;
  std::pmr::vector<Traverser> items_;
  std::uint64_t last_ = 0;
};

// Hands on (or counts) the scan's candidates; while streaming, into the
// turn's chunk.
class SourceProducer {
 public:
  SourceProducer(StepCall& call, const SourcePlan& plan) : call_(call), plan_(plan) {}

  // False when the scan is to stop.
  bool produce(VertexId id, std::string_view label) {
    if (plan_.countFused) {
      auto& count = call_.context().count;
      count.mark.record(call_.positionAt(plan_.continueAt));
      count.value += 1;
      return true;
    }
    if (chunk_) return chunk_->add(call_.extendTo(Value::makeVertex(id, label, call_.resource())), id);
    std::uint64_t number = seen_++;
    if (plan_.window.valid && number < static_cast<std::uint64_t>(plan_.window.lo)) return true;
    call_.passOnAt(call_.extendTo(Value::makeVertex(id, label, call_.resource())), plan_.continueAt);
    if (requeueAtPageEnd(call_)) return false;
    return !(plan_.window.valid && seen_ >= static_cast<std::uint64_t>(plan_.window.hi));
  }
  bool finishedBeforeStart() const noexcept { return plan_.window.valid && plan_.window.hi <= plan_.window.lo; }

  // True when this scan may stream: it neither counts nor keeps a window.
  bool streamable() const noexcept { return !plan_.countFused && !plan_.window.valid && mayStream(call_); }
  void startStreaming() { chunk_.emplace(call_, plan_.continueAt); }
  bool streaming() const noexcept { return chunk_.has_value(); }
  // Ends a streaming turn (see StreamChunk::finish); false when not
  // streaming or the scan is done.
  bool finishTurn() { return chunk_ && chunk_->finish(); }

 private:
  StepCall& call_;
  const SourcePlan& plan_;
  std::uint64_t seen_ = 0;
  std::optional<StreamChunk> chunk_;
};

// The resumed scan of a streaming turn: none when the store cannot resume
// a scan (the scan then runs in one turn).
Result<std::optional<VertexIterator>> resumableVertices(StepCall& call, std::optional<std::string_view> label) {
  Run& run = call.run();
  auto scan = run.store().verticesAscending(run.transaction(), label, call.state().resumeAfter);
  if (!scan) {
    if (scan.error() == Error::OperationUnsupported && call.state().resumeAfter == 0) {
      return std::optional<VertexIterator>();
    }
    return fail(scan.error());
  }
  return std::optional<VertexIterator>(std::move(*scan));
}

// Keys whose missing index was already reported in this run.
struct WarnedKeys : StepState {
  explicit WarnedKeys(std::pmr::memory_resource* resource) : keys(resource) {}
  std::pmr::set<std::pmr::string, std::less<>> keys;
};

WarnedKeys& warnedKeys(StepCall& call) {
  // One set per run, whichever V step asks: kept under a fixed instruction.
  static const Instruction kRunWide(std::pmr::null_memory_resource());
  return call.context().stepState<WarnedKeys>(kRunWide);
}

void warnUnindexedOnce(StepCall& call, std::string_view key) {
  WarnedKeys& warned = warnedKeys(call);
  if (warned.keys.contains(key)) return;
  warned.keys.emplace(key);
  warnUnindexedHas(key);
}

// What a filtered scan counts while OSTRELDB_TRACE_SOURCE_SCAN is set.
struct ScanStatistics {
  std::uint64_t candidates = 0;
  std::uint64_t propertyChecks = 0;
  std::uint64_t matched = 0;
};

// The statistics of a streaming scan, kept across its turns.
struct StreamTrace : StepState {
  explicit StreamTrace(std::pmr::memory_resource*) {}
  ScanStatistics statistics;
  std::int64_t started = 0;
};

// The index's answer for one filter: its ids sorted, or none when the key
// has no index the filter can use.
Result<std::optional<std::pmr::vector<VertexId>>> probeIndex(Run& run, const SourceFilter& filter) {
  using Ids = std::optional<std::pmr::vector<VertexId>>;
  PredicateKind kind = PredicateKind::eq;
  const Value* first = filter.test;
  const Value* second = nullptr;
  if (filter.test->is(ValueKind::predicate)) {
    const PredicateValue& predicate = filter.test->predicate();
    kind = *predicateKindByName(predicate.name.view());
    first = &predicate.arguments[0];
    if (predicate.arguments.size() >= 2) second = &predicate.arguments[1];
  }
  PropertyValue low = toPropertyValue(*first, run.resource());
  std::optional<PropertyValue> high;
  if (second != nullptr) high = toPropertyValue(*second, run.resource());
  auto found = run.store().findVerticesByIndex(run.transaction(), filter.key, static_cast<std::uint8_t>(kind), low,
                                               high ? &*high : nullptr, nullptr);
  if (!found) {
    if (indexCannotAnswer(found.error())) return Ids();
    return fail(found.error());
  }
  std::pmr::vector<VertexId> ids(run.resource());
  VertexId id = 0;
  while (true) {
    auto more = (*found)->next(id);
    if (!more) return fail(more.error());
    if (!*more) break;
    ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  return Ids(std::move(ids));
}

// A residual filter with the reader of its key (the key's name resolved
// once per scan turn).
struct FilterCheck {
  const SourceFilter* filter = nullptr;
  std::unique_ptr<PropertyReader> reader;
};

// True when the stored vertex passes every residual filter.
Result<bool> passesFilters(Run& run, VertexId id, std::span<FilterCheck> checks, ScanStatistics& statistics) {
  for (FilterCheck& check : checks) {
    statistics.propertyChecks += 1;
    auto stored = check.reader->read(id, run.resource());
    if (!stored) return fail(stored.error());
    if (!*stored || !matchesStored(**stored, *check.filter->test)) return false;
  }
  return true;
}

// The folded paths: the index lists intersected when any filter is
// indexed, else a label or full scan; the other filters are checked on
// each candidate.
Result<void> filteredScan(StepCall& call, const SourceArguments& arguments, const SourcePlan& plan,
                          SourceProducer& producer) {
  Run& run = call.run();
  if (plan.label && arguments.label && *plan.label != *arguments.label) return {};
  // The environment is read as each scan starts, so tracing can be turned
  // on in a running process.
  const bool tracing = traceSourceScans();
  const std::int64_t started = tracing ? run.nowNanos() : 0;
  // A streaming scan resumes only where no filter had an index: every
  // filter is checked on each vertex, and the warnings are given.
  const bool resuming = call.state().resumeAfter != 0;
  std::optional<std::pmr::vector<VertexId>> candidates;
  std::pmr::vector<const SourceFilter*> residual(run.resource());
  for (const SourceFilter& filter : plan.filters) {
    if (resuming) {
      residual.push_back(&filter);
      continue;
    }
    auto ids = probeIndex(run, filter);
    if (!ids) return fail(ids.error());
    if (!*ids) {
      residual.push_back(&filter);
    } else if (!candidates) {
      candidates = std::move(**ids);
    } else {
      std::pmr::vector<VertexId> both(run.resource());
      std::set_intersection(candidates->begin(), candidates->end(), (*ids)->begin(), (*ids)->end(),
                            std::back_inserter(both));
      candidates = std::move(both);
    }
  }
  // One filter and no folded label: the single path, which warns when the
  // key has no index. With a label or more filters an unindexed key only
  // becomes a residual check; it counts as warned without a message.
  const bool single = plan.filters.size() == 1 && !plan.label;
  if (!candidates && single && !resuming) warnUnindexedOnce(call, plan.filters[0].key);
  if (!candidates && !single && !resuming) {
    for (const SourceFilter& filter : plan.filters) warnedKeys(call).keys.emplace(filter.key);
  }

  std::optional<std::string_view> label = plan.label ? plan.label : arguments.label;
  // Statistics are kept for the scans that check properties: the single
  // path's fallback scan and the multi path (not for a label-only scan, an
  // index answer taken whole, or a counted single filter with an index).
  const bool counted = plan.countFused && plan.filters.size() == 1 && candidates.has_value();
  const bool gathers = tracing && !plan.filters.empty() && (single ? !candidates : !counted);
  // A streaming scan keeps its statistics across its turns.
  ScanStatistics own;
  StreamTrace* trace = nullptr;
  if (gathers && !candidates && producer.streamable()) {
    trace = &call.context().stepState<StreamTrace>(call.step());
    if (!resuming) {
      trace->statistics = ScanStatistics();
      trace->started = started;
    }
  }
  ScanStatistics& statistics = trace != nullptr ? trace->statistics : own;
  auto report = [&] {
    if (!gathers) return;
    const std::int64_t elapsed = run.nowNanos() - (trace != nullptr ? trace->started : started);
    const std::uint64_t elapsedMs = elapsed > 0 ? static_cast<std::uint64_t>(elapsed / 1'000'000) : 0;
    const std::string_view shown = label.value_or(std::string_view());
    if (single) {
      logSingleSourceScanStats(shown, statistics.candidates, statistics.propertyChecks, statistics.matched, elapsedMs);
    } else {
      logMultiSourceScanStats(shown, statistics.candidates, statistics.propertyChecks, statistics.matched, elapsedMs);
    }
  };
  std::pmr::vector<FilterCheck> checks(run.resource());
  for (const SourceFilter* filter : residual) {
    auto reader = run.store().propertyReader(run.transaction(), filter->key);
    if (!reader) return fail(reader.error());
    checks.push_back(FilterCheck{filter, std::move(*reader)});
  }
  // Counting index answers with nothing left to check needs no label, nor
  // does counting what a scan reads (a scanned vertex exists).
  const bool labelUnused = plan.countFused && !label && (residual.empty() || !candidates);
  std::uint64_t scanned = 0;
  // False when the scan is to stop.
  auto visit = [&](VertexId id, bool labelKnown) -> Result<bool> {
    if (auto checked = run.checkScanLimits(scanned); !checked) return fail(checked.error());
    statistics.candidates += 1;
    std::pmr::string read(run.resource());
    std::string_view vertexLabel = labelKnown ? *label : std::string_view();
    if (!labelKnown && !labelUnused) {
      auto found = run.store().getVertexLabel(run.transaction(), id, run.resource());
      if (!found) {
        if (found.error() == Error::NotFound) return true;
        return fail(found.error());
      }
      read = std::move(found->label);
      vertexLabel = stripStringHeader(read);
      if (label && *label != vertexLabel) return true;
    }
    auto passes = passesFilters(run, id, checks, statistics);
    if (!passes) return fail(passes.error());
    if (!*passes) return true;
    statistics.matched += 1;
    return producer.produce(id, vertexLabel);
  };
  if (candidates) {
    for (VertexId id : *candidates) {
      auto going = visit(id, false);
      if (!going) return fail(going.error());
      if (!*going) break;
    }
    report();
    return {};
  }
  std::optional<VertexIterator> resumable;
  if (producer.streamable()) {
    auto opened = resumableVertices(call, label);
    if (!opened) return fail(opened.error());
    resumable = std::move(*opened);
  }
  if (resumable) producer.startStreaming();
  auto scan = resumable ? Result<VertexIterator>(std::move(*resumable))
              : label  ? run.store().verticesWithLabel(run.transaction(), *label, run.config().paging)
                       : run.store().allVertices(run.transaction(), run.config().paging);
  if (!scan) return fail(scan.error());
  VertexId id = 0;
  while (true) {
    auto more = (*scan)->next(id);
    if (!more) return fail(more.error());
    if (!*more) break;
    auto going = visit(id, label.has_value());
    if (!going) return fail(going.error());
    if (!*going) break;
  }
  if (producer.finishTurn()) return {};
  report();
  return {};
}

Result<void> vertexSourceStep(StepCall& call) {
  SourceArguments arguments = collectArguments(call, ValueKind::vertex);
  if (arguments.rejected) return {};
  if (arguments.hasIds()) return vertexFromIds(call, arguments);

  auto plan = planSource(call);
  if (!plan) return fail(plan.error());
  SourceProducer producer(call, *plan);
  if (producer.finishedBeforeStart()) return {};
  // A count of paths from every vertex (of one label) may be walked in
  // parts on several threads.
  if (plan->filters.empty() && !plan->window.valid && !(plan->label && arguments.label) &&
      call.state().resumeAfter == 0) {
    auto split = trySplitCountWalk(call, plan->label ? plan->label : arguments.label, plan->continueAt);
    if (!split) return fail(split.error());
    if (*split) return {};
  }
  if (!plan->filters.empty() || plan->label) return filteredScan(call, arguments, *plan, producer);

  Run& run = call.run();
  // The query's own V() followed by a hop whose vertices merge: the hop is
  // taken from every vertex in one pass over the adjacency instead.
  if (call.index() == 0 && call.element().isNull() && !arguments.label && !plan->window.valid &&
      call.state().resumeAfter == 0 && plan->continueAt == 1 && !run.isNested()) {
    auto swept = run.sweepEveryVertex(1);
    if (!swept) return fail(swept.error());
    if (*swept) return {};
  }
  std::optional<VertexIterator> resumable;
  if (producer.streamable()) {
    auto opened = resumableVertices(call, std::nullopt);
    if (!opened) return fail(opened.error());
    resumable = std::move(*opened);
  }
  if (resumable) producer.startStreaming();
  auto vertices = resumable ? Result<VertexIterator>(std::move(*resumable))
                           : run.store().allVertices(run.transaction(), run.config().paging);
  if (!vertices) return fail(vertices.error());
  std::uint64_t scanned = 0;
  VertexId id = 0;
  while (true) {
    auto more = (*vertices)->next(id);
    if (!more) return fail(more.error());
    if (!*more) break;
    if (auto checked = run.checkScanLimits(scanned); !checked) return checked;
    auto label = run.store().getVertexLabel(run.transaction(), id, run.resource());
    if (!label) return fail(label.error());
    std::string_view stored = stripStringHeader(label->label);
    if (arguments.label && *arguments.label != stored) continue;
    if (!producer.produce(id, stored)) break;
  }
  producer.finishTurn();
  return {};
}

// E(ids) reads the edges in one pass and keeps those asked for (the store
// looks edges up by id without their ends, so the pass is what gives the
// full edge); the ids are a hash set, so the pass costs one probe per edge.
Result<void> edgeSourceStep(StepCall& call) {
  SourceArguments arguments = collectArguments(call, ValueKind::edge);
  if (arguments.rejected) return {};
  Run& run = call.run();
  std::optional<std::string_view> label = arguments.label;
  std::uint64_t continueAt = call.index() + 1;
  const Instruction* next = call.stepAt(call.index() + 1);
  bool foldLabel = !arguments.hasIds() && next != nullptr && next->name == "hasLabel" &&
                   next->arguments.size() == 1 && next->arguments[0].is(ValueKind::string);
  if (foldLabel) {
    std::string_view folded = next->arguments[0].asString();
    if (label && *label != folded) return {};
    label = folded;
    continueAt += 1;
  }
  std::pmr::unordered_set<std::uint64_t> wanted(run.resource());
  if (arguments.hasIds()) {
    // Every edge asked for by its own row first: a missing id costs no scan.
    for (std::uint64_t id : arguments.ids) {
      auto found = run.store().getEdge(run.transaction(), id);
      if (!found) return fail(found.error());
      if (*found) wanted.insert(id);
    }
    if (wanted.empty()) return {};
  }
  // Without ids the scan streams where the store resumes a scan.
  std::optional<EdgeIterator> resumable;
  if (!arguments.hasIds() && mayStream(call)) {
    auto opened = run.store().edgesAscending(run.transaction(), foldLabel ? label : std::nullopt,
                                              call.state().resumeAfter);
    if (opened) {
      resumable = std::move(*opened);
    } else if (opened.error() != Error::OperationUnsupported || call.state().resumeAfter != 0) {
      return fail(opened.error());
    }
  }
  std::optional<StreamChunk> chunk;
  if (resumable) chunk.emplace(call, continueAt);
  auto edges = resumable   ? Result<EdgeIterator>(std::move(*resumable))
               : foldLabel ? run.store().edgesWithLabel(run.transaction(), *label, run.config().paging)
                           : run.store().allEdges(run.transaction(), run.config().paging);
  if (!edges) return fail(edges.error());
  EdgeView edge;
  std::size_t remaining = wanted.size();
  std::uint64_t scanned = 0;
  while (true) {
    auto more = (*edges)->next(edge);
    if (!more) return fail(more.error());
    if (!*more) break;
    if (arguments.hasIds() && !wanted.contains(edge.id)) continue;
    if (label && *label != stripStringHeader(edge.label)) continue;
    if (chunk) {
      if (auto checked = run.checkScanLimits(scanned); !checked) return checked;
      if (!chunk->add(call.extendTo(makeEdgeElement(edge, run.resource())), edge.id)) break;
      continue;
    }
    call.passOnAt(call.extendTo(makeEdgeElement(edge, run.resource())), continueAt);
    if (requeueAtPageEnd(call)) return {};
    if (arguments.hasIds() && --remaining == 0) return {};
  }
  if (chunk) chunk->finish();
  return {};
}

}  // namespace

void registerSourceSteps(StepTable& table) {
  table.add("V", vertexSourceStep);
  table.add("E", edgeSourceStep);
}

}  // namespace ostrel
