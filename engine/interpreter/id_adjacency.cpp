#include "engine/interpreter/id_adjacency.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <list>
#include <span>
#include <unordered_set>

#include "engine/base/log.h"
#include "engine/interpreter/element_access.h"
#include "engine/interpreter/interpreter.h"
#include "engine/interpreter/seen_values.h"
#include "engine/query/element_scan.h"
#include "engine/query/query_config.h"
#include "engine/query/step_analysis.h"
#include "engine/query/scan_pool.h"
#include "engine/storage/graph_store.h"

namespace ostrel {
namespace {

constexpr std::size_t kMaxChainSteps = 32;
constexpr std::string_view kAggregateNames[] = {"sum", "mean", "min", "max"};

bool isAdjacency(const Instruction& step) noexcept {
  return step.name == "out" || step.name == "in" || step.name == "both";
}

// has('key') and has('key', test) on a stored property (has on a token, on
// a traversal, or with a label, goes the general way).
bool isPropertyHas(const Instruction& step) noexcept {
  if (step.name != "has" || step.arguments.empty() || step.arguments.size() > 2) return false;
  if (!step.arguments[0].is(ValueKind::string)) return false;
  std::string_view key = step.arguments[0].asString();
  if (key == "label" || key == "id") return false;
  return step.arguments.size() == 1 || !step.arguments[1].is(ValueKind::bytecode);
}

// where(eq('a')), where(neq('a')), where(within('x')), where(without('x')):
// the element against one label or one side-effect list. Whether the name
// is such where the walk starts is checked there (whereTestsOf).
bool isNamedWhere(const Instruction& step) noexcept {
  if (step.name != "where" || step.arguments.size() != 1 || !step.arguments[0].is(ValueKind::predicate)) return false;
  const PredicateValue& test = step.arguments[0].predicate();
  std::string_view name = test.name.view();
  return (name == "eq" || name == "neq" || name == "within" || name == "without") && test.arguments.size() == 1 &&
         test.arguments[0].is(ValueKind::string);
}

// A step a chain may hold (its arguments are checked by chainEnd).
bool isChainStep(const Instruction& step) noexcept {
  return isAdjacency(step) || step.name == "identity" || step.name == "dedup" || step.name == "has" ||
         step.name == "where";
}

// The end of the chain that starts at `start` (the first step that is not
// a chain step, or start + 32), when the chain is well formed and holds an
// adjacency step; none otherwise.
std::optional<std::uint64_t> chainEnd(std::span<const Instruction> steps, std::uint64_t start) noexcept {
  bool adjacency = false;
  std::uint64_t at = start;
  for (; at < steps.size() && at - start < kMaxChainSteps; ++at) {
    const Instruction& step = steps[at];
    if (step.name == "identity" || step.name == "dedup") {
      if (!step.arguments.empty()) return std::nullopt;
      continue;
    }
    if (isPropertyHas(step) || isNamedWhere(step)) continue;
    if (!isAdjacency(step)) break;
    if (step.arguments.size() > 1 || (step.arguments.size() == 1 && !step.arguments[0].is(ValueKind::string)) ||
        namesEmptyEdgeLabel(step)) {
      return std::nullopt;
    }
    adjacency = true;
  }
  if (!adjacency || at >= steps.size()) return std::nullopt;
  return at;
}

// A where() of the chain as the walk tests it on a vertex.
struct WhereTest {
  // eq / neq: the labelled element (none when it is an edge: no vertex is
  // the same); within / without: the vertex ids of the side-effect list.
  std::optional<VertexId> labelled;
  const std::pmr::unordered_set<VertexId>* members = nullptr;
  bool keepWhenFound = false;

  bool keeps(VertexId vertex) const {
    const bool found = members != nullptr ? members->contains(vertex) : labelled == vertex;
    return found == keepWhenFound;
  }
};

// How the where() steps of a chain test a vertex for a traverser with
// these labels: none when one names what the general way must resolve (a
// label on no element, a name that is neither label nor list).
std::optional<std::pmr::vector<WhereTest>> whereTestsOf(Run& run, std::span<const Instruction> chain,
                                                        const ValueMap& labels) {
  std::pmr::vector<WhereTest> tests(run.resource());
  for (const Instruction& step : chain) {
    if (step.name != "where") continue;
    const PredicateValue& predicate = step.arguments[0].predicate();
    std::string_view name = predicate.name.view();
    std::string_view key = predicate.arguments[0].asString();
    const Value* bound = labels.find(key);
    WhereTest test;
    if (name == "eq" || name == "neq") {
      if (bound == nullptr || (!bound->is(ValueKind::vertex) && !bound->is(ValueKind::edge))) return std::nullopt;
      if (bound->is(ValueKind::vertex)) test.labelled = bound->vertex().id;
      test.keepWhenFound = name == "eq";
    } else {
      if (bound != nullptr) return std::nullopt;
      const ValueList* list = run.context().sideEffects().listSideEffect(key);
      if (list == nullptr) return std::nullopt;
      // The where step's own state: the step fills it the same way.
      auto& members = run.context().stepState<SideEffectMembers>(step);
      members.refresh(*list);
      test.members = &members.ids;
      test.keepWhenFound = name == "within";
    }
    tests.push_back(test);
  }
  return tests;
}

// What a count walk found from one vertex at one chain position: the
// paths to the chain's end and the adjacency entries read on the way. Kept
// per run and position, so a vertex reached again (from another source, or
// by another path) is not walked again. At most kMaxRemembered vertices per
// position.
struct PathCounts final : StepState {
  explicit PathCounts(std::pmr::memory_resource* resource) : found(resource) {}
  struct Entry {
    std::uint64_t paths = 0;
    std::uint64_t scanned = 0;
  };
  std::pmr::unordered_map<VertexId, Entry> found;
};
constexpr std::size_t kMaxRemembered = std::size_t{1} << 20;

// The answers of one has() step of a chain, by vertex; at most
// kMaxRemembered.
struct HasAnswers final : StepState {
  explicit HasAnswers(std::pmr::memory_resource* resource) : kept(resource) {}
  std::pmr::unordered_map<VertexId, bool> kept;
  std::optional<StoredTest> test;  // the step's test, prepared once
};

// has() on a vertex: its answer depends on the vertex alone, so each
// vertex's is read once per run and step (kept in `answers`, the step's,
// unless `remember` is false: a walk that meets each vertex once).
Result<bool> hasKeeps(Run& run, const Instruction& step, HasAnswers& answers, VertexId vertex, bool remember) {
  if (auto known = answers.kept.find(vertex); known != answers.kept.end()) return known->second;
  if (step.arguments.size() == 2 && step.arguments[1].is(ValueKind::string)) {
    auto indexed = run.vertexStringEquals(vertex, step.arguments[0].asString(), step.arguments[1].asString());
    if (!indexed) return fail(indexed.error());
    if (*indexed) return **indexed;
  }
  auto stored = run.storedProperty(false, vertex, step.arguments[0].asString());
  if (!stored) return fail(stored.error());
  if (step.arguments.size() == 2 && !answers.test) answers.test.emplace(step.arguments[1]);
  const bool kept = *stored && (!answers.test || answers.test->matches(**stored));
  if (remember && answers.kept.size() < kMaxRemembered) answers.kept.emplace(vertex, kept);
  return kept;
}

Result<bool> hasKeeps(Run& run, const Instruction& step, VertexId vertex) {
  return hasKeeps(run, step, run.context().stepState<HasAnswers>(step), vertex, true);
}

// The vertices count walks left at the head of a tail that tests each
// vertex alone (has, then has / dedup / identity to the chain's end), per
// tail: tested at the run's next drain, in id order (flushDeferredWalks).
struct DeferredTails final : StepState {
  explicit DeferredTails(std::pmr::memory_resource* resource) : tails(resource) {}
  struct Tail {
    std::span<const Instruction> steps;
    std::pmr::vector<VertexId> vertices;  // one entry per arrival
  };
  std::pmr::list<Tail> tails;  // stable: walkers keep a pointer
};

// One record per run, kept under an instruction of its own.
const Instruction& deferredTailsKey() {
  static const Instruction kRunWide(std::pmr::null_memory_resource());
  return kRunWide;
}

DeferredTails& deferredTails(Run& run) { return run.context().stepState<DeferredTails>(deferredTailsKey()); }

// The paths onward from the vertices one hop step (out, in or both, with
// its label if it names one) reaches from `vertex`: onward(next) added over
// every neighbour, tick() before each, a neighbour that no longer exists
// skipped when `checkExistence` says the store may hold such ends.
template <class Tick, class Onward>
Result<std::uint64_t> pathsThroughHop(GraphStore& store, Transaction& txn, bool checkExistence, const Instruction& step,
                                      VertexId vertex, Tick&& tick, Onward&& onward) {
  std::string_view label = step.arguments.empty() ? std::string_view() : step.arguments[0].asString();
  std::uint64_t total = 0;
  const bool out = step.name != "in";
  const bool in = step.name != "out";
  for (int pass = 0; pass < 2; ++pass) {
    if ((pass == 0 && !out) || (pass == 1 && !in)) continue;
    auto neighbours = pass == 0 ? store.outEdges(txn, vertex, label) : store.inEdges(txn, vertex, label);
    if (!neighbours) return fail(neighbours.error());
    VertexId next = 0;
    for (;;) {
      auto more = (*neighbours)->next(next);
      if (!more) return fail(more.error());
      if (!*more) break;
      if (auto checked = tick(); !checked) return fail(checked.error());
      if (checkExistence) {
        auto exists = store.vertexExists(txn, next);
        if (!exists) return fail(exists.error());
        if (!*exists) continue;
      }
      auto below = onward(next);
      if (!below) return below;
      total += *below;
    }
  }
  return total;
}

class Walker {
 public:
  Walker(Run& run, std::span<const Instruction> chain, std::span<const WhereTest> wheres)
      : run_(run), chain_(chain), wheres_(wheres), store_(run.store()), txn_(run.transaction()),
        checkExistence_(!run.store().capabilities().trustedAdjacency) {
    // What each step is, read once: the walk meets every step once per
    // vertex it reaches. A chain holds at most kMaxChainSteps steps.
    std::size_t whereCount = 0;
    for (std::size_t at = 0; at < chain.size() && at < kinds_.size(); ++at) {
      const Instruction& step = chain[at];
      Kind& kind = kinds_[at];
      if (step.name == "identity") {
        kind.what = What::identity;
      } else if (step.name == "dedup") {
        kind.what = What::dedup;
      } else if (step.name == "has") {
        kind.what = What::has;
      } else if (step.name == "where") {
        kind.what = What::where;
        kind.where = whereCount++;
      }
    }
  }

  // A count walk (nothing done per reached vertex) remembers its counts
  // from each position that has no dedup at or after it: what is below such
  // a position depends on the vertex alone. A where() depends on the
  // traverser's labels and lists too: a chain with one remembers nothing.
  void rememberCounts() noexcept {
    if (!wheres_.empty()) return;
    rememberFrom_ = chain_.size();
    while (rememberFrom_ > 0 && chain_[rememberFrom_ - 1].name != "dedup") --rememberFrom_;
    // The source position is walked once per source anyway.
    rememberFrom_ = std::max<std::size_t>(rememberFrom_, 1);
  }

  // A count walk whose chain ends in a tail that tests the vertex alone
  // (a has(), then has, dedup or identity), with no count remembered ahead
  // of it, leaves the vertices reaching the tail for the drain to test in id
  // order: their property reads then walk the table forward instead of
  // seeking all over it, each read once. The count is complete when the
  // count step answers, as the drain tests them first.
  void deferTail() {
    std::size_t start = chain_.size();
    while (start > 0) {
      std::string_view name = chain_[start - 1].name.view();
      if (name != "has" && name != "dedup" && name != "identity") break;
      --start;
    }
    while (start < chain_.size() && chain_[start].name != "has") ++start;
    if (start == chain_.size() || start == 0) return;
    bool dedupInTail = false;
    for (std::size_t at = start; at < chain_.size(); ++at) dedupInTail = dedupInTail || chain_[at].name == "dedup";
    // Counts remembered ahead of the tail would leave out the vertices they
    // stand for.
    if (wheres_.empty() && !dedupInTail) return;
    rememberFrom_ = std::numeric_limits<std::size_t>::max();
    DeferredTails& deferred = deferredTails(run_);
    std::span<const Instruction> tail = chain_.subspan(start);
    for (DeferredTails::Tail& kept : deferred.tails) {
      if (kept.steps.data() == tail.data() && kept.steps.size() == tail.size()) deferred_ = &kept.vertices;
    }
    if (deferred_ == nullptr) {
      deferred.tails.push_back(DeferredTails::Tail{tail, std::pmr::vector<VertexId>(run_.resource())});
      deferred_ = &deferred.tails.back().vertices;
    }
    deferFrom_ = start;
  }

  template <class Reached>
  Result<std::uint64_t> walk(VertexId vertex, std::size_t stepIndex, Reached& reached) {
    if (stepIndex < rememberFrom_ || stepIndex >= chain_.size() || !isAdjacency(chain_[stepIndex])) {
      return walkFrom(vertex, stepIndex, reached);
    }
    PathCounts& counts = run_.context().stepState<PathCounts>(chain_[stepIndex]);
    if (auto known = counts.found.find(vertex); known != counts.found.end()) {
      scanned += known->second.scanned;
      return known->second.paths;
    }
    const std::uint64_t scannedBefore = scanned;
    auto paths = walkFrom(vertex, stepIndex, reached);
    if (paths && counts.found.size() < kMaxRemembered) {
      counts.found.emplace(vertex, PathCounts::Entry{*paths, scanned - scannedBefore});
    }
    return paths;
  }

  // The number of chain ends reached from `vertex`; `reached` is called on
  // each.
  std::uint64_t scanned = 0;

 private:
  template <class Reached>
  Result<std::uint64_t> walkFrom(VertexId vertex, std::size_t stepIndex, Reached& reached) {
    if (stepIndex == chain_.size()) {
      if (auto done = reached(vertex); !done) return fail(done.error());
      return 1;
    }
    if (stepIndex == deferFrom_) {
      deferred_->push_back(vertex);
      return 0;
    }
    const Instruction& step = chain_[stepIndex];
    Kind& kind = kinds_[stepIndex];
    switch (kind.what) {
      case What::identity: return walk(vertex, stepIndex + 1, reached);
      case What::dedup:
        // The step's set, made when first needed, as the step makes it.
        if (kind.seen == nullptr) kind.seen = &run_.context().countingStates().stepState<SeenValues>(step);
        if (!kind.seen->vertexIds.insert(vertex).second) return 0;
        return walk(vertex, stepIndex + 1, reached);
      case What::has: {
        auto kept = hasKeeps(run_, step, vertex);
        if (!kept) return fail(kept.error());
        if (!*kept) return 0;
        return walk(vertex, stepIndex + 1, reached);
      }
      case What::where:
        if (!wheres_[kind.where].keeps(vertex)) return 0;
        return walk(vertex, stepIndex + 1, reached);
      case What::hop: break;
    }
    return pathsThroughHop(
        store_, txn_, checkExistence_, step, vertex,
        [&]() -> Result<void> { return ++scanned % 1024 == 0 ? run_.checkTimeAndShutdown() : Result<void>{}; },
        [&](VertexId next) { return walk(next, stepIndex + 1, reached); });
  }

  enum class What : std::uint8_t { hop, identity, dedup, has, where };
  struct Kind {
    What what = What::hop;
    SeenValues* seen = nullptr;  // dedup: the step's set
    std::size_t where = 0;       // where: its place among the chain's where() steps
  };

  Run& run_;
  std::span<const Instruction> chain_;
  std::span<const WhereTest> wheres_;  // the chain's where() steps, in order
  GraphStore& store_;
  Transaction& txn_;
  bool checkExistence_;
  std::array<Kind, kMaxChainSteps> kinds_{};  // per chain step
  // Positions from here on remember their counts; chain_.size(): none.
  std::size_t rememberFrom_ = std::numeric_limits<std::size_t>::max();
  // The position whose arrivals go to deferred_ (deferTail); none: max.
  std::size_t deferFrom_ = std::numeric_limits<std::size_t>::max();
  std::pmr::vector<VertexId>* deferred_ = nullptr;
};

// One thread's walk over the parts of a split count walk it takes: the
// chain holds adjacency and identity steps only, so the paths below a
// vertex depend on the vertex alone and each thread remembers them per
// position in maps of its own (at most `remembered` vertices a position).
class PartWalker {
 public:
  PartWalker(const Run& run, std::span<const Instruction> chain, Transaction& txn, std::size_t remembered,
             std::pmr::memory_resource* shared)
      : run_(run), chain_(chain), store_(run.store()), txn_(txn),
        checkExistence_(!run.store().capabilities().trustedAdjacency), remembered_(remembered), pool_(shared),
        counts_(&pool_) {
    // Each map takes the vector's memory.
    counts_.resize(chain.size());
  }

  // The paths to the chain's end from every vertex of `range` (of `label`).
  Result<std::uint64_t> walkPart(std::optional<std::string_view> label, IdRange range,
                                 const std::atomic<bool>& stop) {
    stop_ = &stop;
    // Walked downwards from the range's end: the store's backward scan
    // starts below any id.
    auto vertices = store_.verticesDescending(txn_, label, range.to == UINT64_MAX ? 0 : range.to);
    if (!vertices) return fail(vertices.error());
    std::uint64_t total = 0;
    VertexId vertex = 0;
    for (;;) {
      auto more = (*vertices)->next(vertex);
      if (!more) return fail(more.error());
      if (!*more || vertex < range.from) break;
      if (auto checked = tick(); !checked) return fail(checked.error());
      auto paths = walk(vertex, 0);
      if (!paths) return paths;
      total += *paths;
    }
    return total;
  }

  std::uint64_t scanned = 0;
  bool stopped = false;

 private:
  // Every 1024th row: the run's timeout and shutdown, and another part's
  // failure, which ends this part too (stopped: its error is no answer; the
  // other part's is).
  Result<void> tick() {
    if (++scanned % 1024 != 0) return {};
    if (auto checked = run_.checkTimeAndShutdown(); !checked) return checked;
    if (stop_->load(std::memory_order_relaxed)) {
      stopped = true;
      return fail(Error::TraversalCancelled);
    }
    return {};
  }

  Result<std::uint64_t> walk(VertexId vertex, std::size_t stepIndex) {
    while (stepIndex < chain_.size() && chain_[stepIndex].name == "identity") ++stepIndex;
    if (stepIndex == chain_.size()) return 1;
    // The source position is walked once per vertex anyway.
    if (stepIndex == 0) return walkFrom(vertex, stepIndex);
    auto& counts = counts_[stepIndex];
    if (auto known = counts.find(vertex); known != counts.end()) return known->second;
    auto paths = walkFrom(vertex, stepIndex);
    if (paths && counts.size() < remembered_) counts.emplace(vertex, *paths);
    return paths;
  }

  Result<std::uint64_t> walkFrom(VertexId vertex, std::size_t stepIndex) {
    return pathsThroughHop(store_, txn_, checkExistence_, chain_[stepIndex], vertex, [&] { return tick(); },
                           [&](VertexId next) { return walk(next, stepIndex + 1); });
  }

  const Run& run_;
  std::span<const Instruction> chain_;
  GraphStore& store_;
  Transaction& txn_;
  bool checkExistence_;
  std::size_t remembered_;
  const std::atomic<bool>* stop_ = nullptr;
  // The thread's memory, from the parts' shared resource in blocks.
  std::pmr::unsynchronized_pool_resource pool_;
  // Per chain position: the paths below each vertex met there.
  std::pmr::vector<std::pmr::unordered_map<VertexId, std::uint64_t>> counts_;
};

std::uint64_t elapsedMs(const Run& run, std::int64_t since) {
  const std::int64_t elapsed = run.nowNanos() - since;
  return elapsed > 0 ? static_cast<std::uint64_t>(elapsed / 1'000'000) : 0;
}

}  // namespace

std::optional<std::uint64_t> matchIdAdjacencyCount(std::span<const Instruction> steps, std::uint64_t start) noexcept {
  auto end = chainEnd(steps, start);
  if (!end || *end + 1 != steps.size()) return std::nullopt;
  const Instruction& count = steps[*end];
  if (count.name != "count") return std::nullopt;
  for (const Value& argument : count.arguments) {
    if (argument.is(ValueKind::string) && argument.asString() == "local") return std::nullopt;
  }
  return *end;
}

std::optional<IdAdjacencyAggregate> matchIdAdjacencyAggregate(std::span<const Instruction> steps,
                                                              std::uint64_t start) noexcept {
  auto end = chainEnd(steps, start);
  if (!end || *end + 2 != steps.size()) return std::nullopt;
  const Instruction& values = steps[*end];
  const Instruction& aggregate = steps[*end + 1];
  if (values.name != "values" || values.arguments.size() != 1 || !values.arguments[0].is(ValueKind::string)) {
    return std::nullopt;
  }
  if (!aggregate.arguments.empty()) return std::nullopt;
  for (std::size_t kind = 0; kind < std::size(kAggregateNames); ++kind) {
    if (aggregate.name == kAggregateNames[kind]) {
      return IdAdjacencyAggregate{*end + 1, values.arguments[0].asString(), static_cast<AdjacencyAggregate>(kind)};
    }
  }
  return std::nullopt;
}

Result<bool> tryIdAdjacency(Run& run, PendingState& state) {
  // A paged run stops at page ends, which only the general way keeps.
  if (run.config().paging != nullptr) return false;
  const StepList& list = *state.steps;
  std::span<const Instruction> steps = list.instructions();
  const VertexId source = state.traverser.element.vertex().id;
  TraversalContext& context = run.context();
  // Most states stand on a step no chain starts with, or on no chain.
  if (state.stepIndex >= steps.size() || !isChainStep(steps[state.stepIndex])) return false;
  if (!chainEnd(steps, state.stepIndex)) return false;

  if (auto countIndex = matchIdAdjacencyCount(steps, state.stepIndex)) {
    std::span<const Instruction> chain = steps.subspan(state.stepIndex, *countIndex - state.stepIndex);
    auto wheres = whereTestsOf(run, chain, state.traverser.labeledValues());
    if (!wheres) return false;
    const bool trace = run.tracesScans();
    const std::int64_t started = trace ? run.nowNanos() : 0;
    Walker walker(run, chain, *wheres);
    walker.rememberCounts();
    walker.deferTail();
    auto none = [](VertexId) -> Result<void> { return {}; };
    auto counted = walker.walk(source, 0, none);
    if (!counted) return fail(counted.error());
    context.count.mark.record(StepPosition{*countIndex, state.steps, state.parentStepIndex, state.hasParent});
    context.count.value += *counted;
    if (trace) logIdAdjacencyCountStats(walker.scanned, *counted, elapsedMs(run, started));
    return true;
  }

  auto aggregate = matchIdAdjacencyAggregate(steps, state.stepIndex);
  if (!aggregate) return false;
  const std::uint64_t valuesIndex = aggregate->stepIndex - 1;
  // Where the walks merge on the vertices they reach (bulk.h), they go the
  // general way: from every vertex (V() with no ids) an aggregate over two
  // hops or more walked path by path costs the product of the degrees,
  // merged it costs the vertices; and max() and min() keep the first of
  // equal numbers (0, -0) or a NaN, so their values must come in the one
  // order the merging walks give, not partly ahead by ids (a merged
  // traverser of bulk 1 would come here, one of more would not). From
  // chosen vertices a sum or mean walked by ids is bounded by their
  // fan-out, and exact in any order.
  const bool everyVertex = !steps.empty() && steps[0].name == "V" && steps[0].arguments.empty();
  const bool extremes =
      aggregate->kind == AdjacencyAggregate::min || aggregate->kind == AdjacencyAggregate::max;
  if (everyVertex || extremes) {
    for (std::uint64_t at = state.stepIndex + 1; at <= valuesIndex; ++at) {
      if (run.mergesAt(StepPosition{at, state.steps, state.parentStepIndex, state.hasParent})) return false;
    }
  }
  std::span<const Instruction> chain = steps.subspan(state.stepIndex, valuesIndex - state.stepIndex);
  auto wheres = whereTestsOf(run, chain, state.traverser.labeledValues());
  if (!wheres) return false;
  const bool trace = run.tracesScans();
  const std::int64_t started = trace ? run.nowNanos() : 0;
  Walker walker(run, chain, *wheres);
  bool anyValue = false;
  auto feed = [&](VertexId vertex) -> Result<void> {
    auto stored = run.storedProperty(false, vertex, aggregate->key);
    if (!stored) return fail(stored.error());
    if (!*stored) return {};
    // values() would hand any stored value on; the aggregate counts numbers.
    anyValue = true;
    std::optional<double> number;
    if ((*stored)->isWholeNumber()) number = static_cast<double>((*stored)->asInteger());
    if ((*stored)->isReal()) number = (*stored)->asReal();
    const bool extremes = aggregate->kind == AdjacencyAggregate::min || aggregate->kind == AdjacencyAggregate::max;
    if (!number && extremes && (*stored)->tag() == PropertyTag::string) {
      // Strings compare by their bytes, as max() and min() take them;
      // numbers, when any come, answer instead.
      auto text = resolvePropertyValue(run, **stored);
      if (!text) return fail(text.error());
      const bool max = aggregate->kind == AdjacencyAggregate::max;
      TraversalContext::Extreme& extreme = max ? context.max : context.min;
      const int compared = extreme.text ? text->asString().compare(extreme.text->asString()) : 0;
      if (!extreme.text || (max ? compared > 0 : compared < 0)) extreme.text = std::move(*text);
      return {};
    }
    if (!number) return {};
    switch (aggregate->kind) {
      case AdjacencyAggregate::sum:
        context.sum.value.add(*number);
        break;
      case AdjacencyAggregate::mean:
        context.mean.sum.add(*number);
        context.mean.count += 1;
        break;
      case AdjacencyAggregate::min:
      case AdjacencyAggregate::max: {
        const bool max = aggregate->kind == AdjacencyAggregate::max;
        TraversalContext::Extreme& extreme = max ? context.max : context.min;
        if (!extreme.has || (max ? *number > extreme.value : *number < extreme.value)) {
          extreme.value = *number;
          extreme.has = true;
        }
        break;
      }
    }
    return {};
  };
  auto walked = walker.walk(source, 0, feed);
  if (!walked) return fail(walked.error());
  if (anyValue) {
    const StepPosition at{aggregate->stepIndex, state.steps, state.parentStepIndex, state.hasParent};
    switch (aggregate->kind) {
      case AdjacencyAggregate::sum: context.sum.mark.record(at); break;
      case AdjacencyAggregate::mean: context.mean.mark.record(at); break;
      case AdjacencyAggregate::min: context.min.mark.record(at); break;
      case AdjacencyAggregate::max: context.max.mark.record(at); break;
    }
  }
  if (trace) {
    logIdAdjacencyStats(kAggregateNames[static_cast<std::size_t>(aggregate->kind)], walker.scanned,
                        elapsedMs(run, started));
  }
  return true;
}

Result<bool> trySplitCountWalk(StepCall& call, std::optional<std::string_view> label, std::uint64_t chainStart) {
  Run& run = call.run();
  if (run.config().paging != nullptr || run.context().profiling) return false;
  if (call.index() != 0 || call.state().hasParent || &call.steps() != &run.topLevel()) return false;
  std::span<const Instruction> steps = call.steps().instructions();
  auto countIndex = matchIdAdjacencyCount(steps, chainStart);
  if (!countIndex) return false;
  std::span<const Instruction> chain = steps.subspan(chainStart, *countIndex - chainStart);
  for (const Instruction& step : chain) {
    if (!isAdjacency(step) && step.name != "identity") return false;
  }

  GraphStore& store = run.store();
  Transaction& txn = run.transaction();
  // The source's limits as the element scan sees them (a store that cannot
  // stream its vertices holds them all as pending states: no split).
  QueryConfig limitsConfig;
  limitsConfig.clock = run.config().clock;
  limitsConfig.timeoutMs = run.config().timeoutMs;
  limitsConfig.maxPendingStates = run.config().maxPendingStates;
  limitsConfig.shutdownFlag = run.config().shutdownFlag;
  ScanLimits limits(limitsConfig, store, txn);
  auto cut = ScanParts::cut(store, txn, ElementKind::vertex, label, limits, "id_walk");
  if (!cut) return fail(cut.error());
  if (!*cut) return false;
  ScanParts& split = **cut;
  const std::size_t parts = split.count();
  const bool trace = run.tracesScans();
  const std::int64_t started = trace ? run.nowNanos() : 0;

  LockedResource shared(run.resource());
  // As many vertices remembered over all threads as one walk remembers.
  const std::size_t remembered = kMaxRemembered / split.threads();
  // Each walker counts what it scans at every neighbour.
  std::array<Unshared<std::optional<PartWalker>>, ScanPool::kMostThreads> walkers;
  std::array<std::uint64_t, ScanParts::kMostParts> paths{};
  Result<void> walkedAll =
      split.walk([&](std::size_t p, std::size_t thread, const std::atomic<bool>& stop) -> Result<void> {
        std::optional<PartWalker>& walker = walkers[thread].value;
        if (!walker) walker.emplace(run, chain, split.txn(thread), remembered, &shared);
        auto walked = walker->walkPart(label, split.range(p), stop);
        if (walked) {
          paths[p] = *walked;
        } else if (!walker->stopped) {
          return fail(walked.error());
        }
        return {};
      });
  std::uint64_t scanned = 0;
  for (Unshared<std::optional<PartWalker>>& walker : walkers) {
    if (walker.value) scanned += walker.value->scanned;
    walker.value.reset();
  }
  split.end();
  if (!walkedAll) return fail(walkedAll.error());
  std::uint64_t counted = 0;
  for (std::size_t p = 0; p < parts; ++p) counted += paths[p];
  TraversalContext& context = run.context();
  context.count.mark.record(call.positionAt(*countIndex));
  context.count.value += counted;
  if (trace) logIdAdjacencyCountStats(scanned, counted, elapsedMs(run, started));
  return true;
}

Result<void> flushDeferredWalks(Run& run) {
  DeferredTails* deferred = run.context().findStepState<DeferredTails>(deferredTailsKey());
  if (deferred == nullptr) return {};
  std::uint64_t scanned = 0;
  for (DeferredTails::Tail& tail : deferred->tails) {
    std::pmr::vector<VertexId>& vertices = tail.vertices;
    if (vertices.empty()) continue;
    std::sort(vertices.begin(), vertices.end());
    // The tail's steps' states, looked up once: each vertex comes once.
    std::pmr::vector<StepState*> states(run.resource());
    for (const Instruction& step : tail.steps) {
      StepState* state = nullptr;
      if (step.name == "has") state = &run.context().stepState<HasAnswers>(step);
      if (step.name == "dedup") state = &run.context().countingStates().stepState<SeenValues>(step);
      states.push_back(state);
    }
    std::uint64_t passed = 0;
    for (std::size_t at = 0; at < vertices.size();) {
      const VertexId vertex = vertices[at];
      std::uint64_t arrivals = 0;
      for (; at < vertices.size() && vertices[at] == vertex; ++at) ++arrivals;
      if (++scanned % 1024 == 0) {
        if (auto checked = run.checkTimeAndShutdown(); !checked) return fail(checked.error());
      }
      for (std::size_t at = 0; at < tail.steps.size(); ++at) {
        const Instruction& step = tail.steps[at];
        if (step.name == "has") {
          auto kept = hasKeeps(run, step, *static_cast<HasAnswers*>(states[at]), vertex, false);
          if (!kept) return fail(kept.error());
          if (!*kept) arrivals = 0;
        } else if (step.name == "dedup") {
          // The first arrival of a vertex goes on, if no earlier one did.
          if (!static_cast<SeenValues*>(states[at])->vertexIds.insert(vertex).second) arrivals = 0;
          arrivals = std::min<std::uint64_t>(arrivals, 1);
        }
        if (arrivals == 0) break;
      }
      passed += arrivals;
    }
    vertices.clear();
    run.context().count.value += passed;
  }
  return {};
}

void logIdAdjacencyCountStats(std::uint64_t scanned, std::uint64_t result, std::uint64_t elapsedMs) {
  logInfo("interpreter", "id_adjacency kind=count scanned={} result={} elapsed_ms={}", scanned, result, elapsedMs);
}

void logIdAdjacencyStats(std::string_view kind, std::uint64_t scanned, std::uint64_t elapsedMs) {
  logInfo("interpreter", "id_adjacency kind={} scanned={} elapsed_ms={}", kind, scanned, elapsedMs);
}

void logSingleSourceScanStats(std::string_view label, std::uint64_t candidates, std::uint64_t propertyChecks,
                              std::uint64_t matched, std::uint64_t elapsedMs) {
  logInfo("interpreter",
          "source_scan path=single label={} candidates={} property_checks={} matched={} elapsed_ms={}", label,
          candidates, propertyChecks, matched, elapsedMs);
}

void logMultiSourceScanStats(std::string_view label, std::uint64_t candidates, std::uint64_t propertyChecks,
                             std::uint64_t matched, std::uint64_t elapsedMs) {
  logInfo("interpreter",
          "source_scan path=multi label={} candidates={} property_checks={} matched={} elapsed_ms={}", label,
          candidates, propertyChecks, matched, elapsedMs);
}

void warnUnindexedHas(std::string_view key) {
  logWarning("interpreter",
             "has('{}', ...): no index on this property -- falling back to a label/full scan. Register an index if "
             "it's queried often.",
             key);
}

bool traceSourceScans() noexcept { return std::getenv("OSTRELDB_TRACE_SOURCE_SCAN") != nullptr; }

}  // namespace ostrel
