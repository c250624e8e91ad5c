// repeat: runs its body over and over on each traverser until a bound
// (times), a condition (until) or both let it leave, and hands out a copy
// at every pass when emit is given. Modulators: times, until and emit
// directly after the repeat (each at most once, any order), and an until
// or emit directly before it (tested, or emitted, on the first arrival
// too).
//
// A repeat of the top-level list sends the traverser into its body through
// the worklist (enterBody); the body's end brings it back here. A repeat
// inside another repeat's body cannot return that way (a body always
// returns to the top-level list), so it runs its passes as nested runs of
// its body, pass by pass, and hands the leaving traversers on itself.
// A repeat whose body holds a dedup gathers every traverser that reaches
// it and runs them pass by pass together (loopGathered): the dedup is one
// step of the whole traversal, so each pass must reach it whole before the
// next. The passes run in a context that shares the counting steps' state
// with the repeat's run (Run::runBranch): a dedup spans every pass, a
// limit counts each pass on its own.
//
// A traverser that leaves at an arrival (bound or condition) is handed on
// once, also when emit is set: emit hands out copies only of traversers
// that go on looping. An emit after the repeat emits what comes out of each
// pass; one before it also the traverser as it enters. emit(t) emits only
// where the traversal t yields something (or the predicate holds).
//
// An until states its condition as a traversal, a predicate on the element
// or (after the repeat only) a property key and value; one that states none
// is still consumed but bounds nothing, so the body then runs `times`
// times (once without times) instead of until the traversers die out.

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <unordered_set>

#include "engine/base/id_hash_map.h"
#include "engine/base/log.h"
#include "engine/interpreter/bulk.h"
#include "engine/interpreter/element_access.h"
#include "engine/interpreter/element_filters.h"
#include "engine/interpreter/interpreter.h"
#include "engine/interpreter/limit_room.h"
#include "engine/interpreter/step_dispatch.h"
#include "engine/query/property_conversion.h"
#include "engine/query/step_analysis.h"
#include "engine/query/value_equality.h"

namespace ostrel {
namespace {

constexpr std::uint64_t kMaxTimes = std::numeric_limits<std::uint32_t>::max();
// Traversers of one pass the body runs over at a time (loopThroughNestedRuns).
constexpr std::size_t kPassBatch = 4096;
// Loop counters of repeats run as nested runs live above every top-level
// step index, so that loops() in such a body reads that repeat's counter.
constexpr std::uint32_t kNestedLoopBase = 0x80000000u;

// How an until step states its condition.
enum class UntilForm : std::uint8_t {
  none,       // no usable condition: the step is consumed, nothing tested
  steps,      // its prepared step list yields something
  predicate,  // argument 0, a predicate, holds for the element
  hasPair,    // until('key', 'value'): the vertex's property equals value
};

struct Until {
  const Instruction* step = nullptr;  // the until step; null: no condition
  UntilForm form = UntilForm::none;
  bool before = false;  // it stands before the repeat
  const StepList* steps = nullptr;  // UntilForm::steps: the prepared list
};

// The condition an until step states; a preceding until knows no
// two-string form.
UntilForm untilFormOf(const Instruction& until, bool before) noexcept {
  if (until.untilResolved && until.hasUntil) return UntilForm::steps;
  if (!until.arguments.empty() && isValuePredicate(until.arguments[0])) return UntilForm::predicate;
  if (!before && until.arguments.size() >= 2 && until.arguments[0].is(ValueKind::string) &&
      until.arguments[1].is(ValueKind::string)) {
    return UntilForm::hasPair;
  }
  return UntilForm::none;
}

struct LoopPlan {
  std::uint64_t times = 1;
  bool timesPresent = false;
  // The times stands before the repeat: tested on the first arrival too,
  // so times(0) before it lets every traverser through untouched.
  bool timesBefore = false;
  // An until was given, usable or not.
  bool untilSeen = false;
  Until until;
  bool emit = false;
  bool emitBefore = false;  // the emit stands before the repeat
  // The emit's condition: a traversal or predicate argument; null: none.
  const Value* emitCondition = nullptr;
  std::uint64_t continueIndex = 0;

  // The largest number of passes: times when given; none with a usable
  // until or with no modulator at all (the body runs until no traverser
  // is left); an until without a usable condition keeps the single pass.
  std::uint64_t bound() const noexcept {
    if (timesPresent) return times;
    return until.step != nullptr || !untilSeen ? kMaxTimes : times;
  }
};

Result<void> readTimes(const Value& argument, LoopPlan& plan) {
  auto times = countArgument(argument, kMaxTimes - 1);
  if (!times) return fail(times.error());
  if (*times) {
    plan.times = **times;
    plan.timesPresent = true;
  }
  return {};
}

Result<LoopPlan> planOf(const StepCall& call) {
  LoopPlan plan;
  for (const Value& argument : call.arguments()) {
    if (argument.isNumber()) {
      if (auto read = readTimes(argument, plan); !read) return fail(read.error());
    }
  }
  std::uint64_t index = call.index();
  std::uint64_t next = index + 1;
  bool sawTimes = false;
  for (; next < call.steps().size() && next <= index + 3; ++next) {
    const Instruction& step = call.steps()[next];
    if (step.name == "times" && !sawTimes && !plan.timesPresent) {
      sawTimes = true;
      if (!step.arguments.empty() && step.arguments[0].isNumber()) {
        if (auto read = readTimes(step.arguments[0], plan); !read) return fail(read.error());
      }
    } else if (step.name == "until" && plan.until.step == nullptr) {
      // Consumed either way; only a usable condition bounds the loop.
      plan.untilSeen = true;
      if (UntilForm form = untilFormOf(step, false); form != UntilForm::none) plan.until = Until{&step, form, false};
    } else if (step.name == "emit" && !plan.emit) {
      plan.emit = true;
      if (!step.arguments.empty()) plan.emitCondition = &step.arguments[0];
    } else {
      break;
    }
  }
  plan.continueIndex = next;
  // The modulators directly before the repeat (emit().times(2).repeat(...)
  // stacks two), nearest first.
  for (std::uint64_t at = index; at > 0 && at + 3 > index; --at) {
    const Instruction& before = call.steps()[at - 1];
    if (before.name == "until" && plan.until.step == nullptr) {
      plan.untilSeen = true;
      if (UntilForm form = untilFormOf(before, true); form != UntilForm::none) plan.until = Until{&before, form, true};
    } else if (before.name == "emit" && !plan.emit) {
      plan.emit = true;
      plan.emitBefore = true;
      if (!before.arguments.empty()) plan.emitCondition = &before.arguments[0];
    } else if (before.name == "times" && !sawTimes && !plan.timesPresent) {
      sawTimes = true;
      if (!before.arguments.empty() && before.arguments[0].isNumber()) {
        if (auto read = readTimes(before.arguments[0], plan); !read) return fail(read.error());
        plan.timesBefore = plan.timesPresent;
      }
    } else {
      break;
    }
  }
  return plan;
}

// The until condition on `traverser`: a prepared step list yields
// something, a predicate holds for the element, or the vertex's property
// (until('key', 'value')) equals the value.
Result<bool> conditionHolds(StepCall& call, const Until& until, const Traverser& traverser) {
  Run& run = call.run();
  const Instruction& step = *until.step;
  switch (until.form) {
    case UntilForm::steps: {
      const StepList& steps = until.steps != nullptr ? *until.steps : run.steps(step.until);
      if (auto inline_ = filterHoldsInline(run, steps, traverser.element, largestLoopCount(traverser))) {
        return std::move(*inline_);
      }
      TraverserList start(call.resource());
      start.push_back(traverser.clone());
      if (auto ran = run.runNested(steps, start); !ran) return fail(ran.error());
      return !start.empty();
    }
    case UntilForm::predicate: return predicateValueHolds(step.arguments[0], traverser.element);
    case UntilForm::hasPair: {
      if (!traverser.element.is(ValueKind::vertex)) return false;
      auto stored = run.store().getVertexProperty(run.transaction(), traverser.element.vertex().id,
                                                  step.arguments[0].asString(), call.resource());
      if (!stored) return fail(stored.error());
      return *stored && propertyValueEquals(**stored, step.arguments[1]);
    }
    case UntilForm::none: break;
  }
  return false;
}

// Decides one arrival of `traverser` after `passes` passes: true when it
// leaves the loop now.
Result<bool> leavesNow(StepCall& call, const LoopPlan& plan, const Traverser& traverser, std::uint64_t passes) {
  if (plan.until.step != nullptr && (plan.until.before || passes > 0)) {
    auto holds = conditionHolds(call, plan.until, traverser);
    if (!holds) return fail(holds.error());
    if (*holds) return true;
  }
  // A times after the repeat is tested after a pass only: the body runs
  // at least once, also for times(0).
  if (passes == 0 && !plan.timesBefore) return false;
  return passes >= plan.bound();
}

// Whether a traverser that goes on looping after `passes` passes is also
// emitted: after a pass (at entry too for an emit before the repeat), when
// the emit's condition holds.
Result<bool> emitsNow(StepCall& call, const LoopPlan& plan, const Traverser& traverser, std::uint64_t passes) {
  if (!plan.emit || (passes == 0 && !plan.emitBefore)) return false;
  if (plan.emitCondition == nullptr) return true;
  const Value& condition = *plan.emitCondition;
  if (isValuePredicate(condition)) {
    return predicateValueHolds(condition, traverser.element);
  }
  const StepList* steps = call.run().stepsOfArgument(condition);
  if (steps == nullptr) return true;
  if (auto inline_ = filterHoldsInline(call.run(), *steps, traverser.element, largestLoopCount(traverser))) {
    return std::move(*inline_);
  }
  TraverserList start(call.resource());
  start.push_back(traverser.clone());
  if (auto ran = call.run().runNested(*steps, start); !ran) return fail(ran.error());
  return !start.empty();
}

// One arrival at a repeat: the element and the passes done before it.
struct Arrival {
  Value element;
  std::uint64_t passes = 0;
};
struct ArrivalHash {
  std::size_t operator()(const Arrival& arrival) const noexcept {
    return hashValue(arrival.element) * 31 + std::hash<std::uint64_t>()(arrival.passes);
  }
};
struct SameArrival {
  bool operator()(const Arrival& a, const Arrival& b) const noexcept {
    return a.passes == b.passes && sameValue(a.element, b.element);
  }
};
using ArrivalSet = std::pmr::unordered_set<Arrival, ArrivalHash, SameArrival>;

// With `seen` (PassShape::mergeEqual): an arrival on an element after as
// many passes as one taken before has the same future, whose results the dedup() after the loop
// would drop: it goes no further. Depth first, the first arrival's results
// come out before any later one's, so the dedup keeps the same ones.
Result<void> loopThroughWorklist(StepCall& call, const LoopPlan& plan, const StepList& body, ArrivalSet* seen) {
  auto loop = static_cast<std::uint32_t>(std::min<std::uint64_t>(call.index(), kNestedLoopBase - 1));
  std::uint64_t passes = call.traverser().loopCounters().find(loop).value_or(0);
  if (seen != nullptr && !seen->insert(Arrival{call.copyOf(call.element()), passes}).second) return {};
  auto leaves = leavesNow(call, plan, call.traverser(), passes);
  if (!leaves) return fail(leaves.error());
  // Out of the loop, its counter goes (loops() after it reads an
  // enclosing loop's, or 0).
  auto leave = [&](Traverser traverser) {
    if (traverser.loopCounters().find(loop)) traverser.clearLoopCounter(loop);
    call.passOnAt(std::move(traverser), plan.continueIndex);
  };
  if (*leaves) {
    leave(std::move(call.traverser()));
    return {};
  }
  auto emits = emitsNow(call, plan, call.traverser(), passes);
  if (!emits) return fail(emits.error());
  if (*emits) leave(call.copy());
  if (body.empty()) return {};
  // In the body the counter holds the passes done before this one, which
  // is what loops() answers there; the end of the body adds this pass.
  Traverser next = std::move(call.traverser());
  next.setLoopCounter(loop, static_cast<std::uint32_t>(passes));
  call.enterBody(std::move(next), body, call.index());
  return {};
}

// How a repeat run pass by pass may cut its work short, from what follows
// its modulators.
struct PassShape {
  // The global limit that every leaving traverser reaches (through steps
  // that hand on exactly one traverser each); null: none.
  const Instruction* limit = nullptr;
  // A plain dedup() follows and nothing in the query reads a path, a label,
  // a sack or a count of traversers: traversers standing on equal elements
  // after as many passes go on as one.
  bool mergeEqual = false;
  // The limit takes one traverser, no times bounds the loop and its body
  // and conditions read only elements (simplePath aside, loops() not at
  // all): a traverser reaching an element an earlier one reached goes no
  // further. The first to leave is still on a shortest way, and each
  // element is walked from once.
  bool firstVisitOnly = false;
};

// Steps that hand on exactly one traverser for each that arrives.
bool handsOnOne(std::string_view name) noexcept {
  return name == "path" || name == "id" || name == "label" || name == "identity" || name == "constant" ||
         name == "elementMap";
}

// Steps whose outcome for a traverser depends only on its element and loop
// counters (never on its path, labels, sack, or on how many traversers
// there are), and that have no effect beyond the traversers they hand on.
bool readsOnlyTheElement(std::string_view name) noexcept {
  static constexpr std::string_view kNames[] = {
      "V",       "E",        "out",   "in",      "both",    "outE",   "inE",    "bothE",  "outV",   "inV",
      "bothV",   "otherV",   "has",   "hasLabel", "hasId",  "hasKey", "hasValue", "hasNot", "is",   "not",
      "and",     "or",       "filter", "identity", "loops", "repeat", "until",  "emit",   "times",  "values",
      "id",      "label",    "key",   "value",   "properties", "constant", "count", "fold", "unfold", "as",
      "valueMap", "elementMap", "dedup", "eq",     "neq",    "lt",     "lte",    "gt",     "gte",    "within",
      "without", "between",  "inside", "outside", "containing", "startingWith", "endingWith", "order", "by", "__"};
  for (std::string_view known : kNames) {
    if (known == name) return true;
  }
  return false;
}

bool stepsReadOnlyTheElement(std::span<const Instruction> steps, bool simplePathToo);

bool argumentReadsOnlyTheElement(const Value& argument, bool simplePathToo) {
  if (argument.is(ValueKind::bytecode)) return stepsReadOnlyTheElement(argument.bytecode().steps, simplePathToo);
  return true;
}

bool stepsReadOnlyTheElement(std::span<const Instruction> steps, bool simplePathToo) {
  for (const Instruction& step : steps) {
    if (!readsOnlyTheElement(step.name.view()) && !(simplePathToo && step.name == "simplePath")) return false;
    // The first-visit search shortens the passes: no count of them holds.
    if (simplePathToo && step.name == "loops") return false;
    // dedup by labels or with a by reads more than the element.
    if (step.name == "dedup" && !step.arguments.empty()) return false;
    // simplePath with from / to labels reads labels.
    if (step.name == "simplePath" && !step.arguments.empty()) return false;
    for (const Value& argument : step.arguments) {
      if (!argumentReadsOnlyTheElement(argument, simplePathToo)) return false;
    }
    if (!stepsReadOnlyTheElement(step.nested, simplePathToo) || !stepsReadOnlyTheElement(step.until, simplePathToo)) {
      return false;
    }
  }
  return true;
}

// A loop the worklist would walk depth first that is walked by ids instead
// (SearchWalk): what follows it, worked out once per run.
struct SearchWalkShape {
  // The has() steps directly after the modulators: tested in the walk on
  // each leaving vertex.
  std::uint64_t filtersEnd = 0;
  // A global limit that what passes them reaches through steps that hand on
  // one traverser each; null: none.
  const Instruction* limit = nullptr;
};

// The shape, worked out once per run for each repeat step.
struct PassShapeState : StepState {
  explicit PassShapeState(std::pmr::memory_resource* resource) : seen(resource) {}
  bool known = false;
  PassShape shape;
  // The loop's plan and body, worked out at the first arrival: they depend
  // on the step list alone.
  std::optional<LoopPlan> plan;
  const StepList* body = nullptr;
  // The arrivals taken so far, for mergeEqual through the worklist.
  ArrivalSet seen;
  // Whether the loop is walked by ids (searchWalkShapeOf), and how.
  bool walkKnown = false;
  std::optional<SearchWalkShape> walk;
  // The body holds a dedup over the whole traversal (loopGathered).
  bool gathers = false;
};

PassShape passShapeOf(StepCall& call, const LoopPlan& plan) {
  PassShapeState& state = call.context().stepState<PassShapeState>(call.step());
  if (state.known) return state.shape;
  std::uint64_t at = plan.continueIndex;
  while (at < call.steps().size() && handsOnOne(call.steps()[at].name.view()) && !call.steps().nextIs(at, "by")) {
    ++at;
  }
  // A limit in a body run through the worklist counts per pass: no room to
  // read there.
  if (const Instruction* next = call.stepAt(at); next != nullptr && next->name == "limit" &&
                                                 !call.state().hasParent &&
                                                 limitRoomLeft(call.context(), *next).has_value()) {
    state.shape.limit = next;
    auto taken = countArgument(next->arguments[0]);
    if (taken && *taken == 1u && !plan.timesPresent) {
      // The loop's own steps: the body, the until's list and the emit's
      // condition (a predicate reads only the element).
      bool onlyElements = stepsReadOnlyTheElement(call.step().nested, true);
      if (plan.until.step != nullptr) {
        onlyElements = onlyElements && stepsReadOnlyTheElement(plan.until.step->until, true);
        for (const Value& argument : plan.until.step->arguments) {
          onlyElements = onlyElements && argumentReadsOnlyTheElement(argument, true);
        }
      }
      if (plan.emitCondition != nullptr) onlyElements = onlyElements && argumentReadsOnlyTheElement(*plan.emitCondition, true);
      state.shape.firstVisitOnly = onlyElements;
    }
  }
  const Instruction* next = call.stepAt(plan.continueIndex);
  if (next != nullptr && next->name == "dedup" && next->arguments.empty() &&
      !call.steps().nextIs(plan.continueIndex, "by")) {
    state.shape.mergeEqual = stepsReadOnlyTheElement(call.run().topLevel().instructions(), false);
  }
  state.known = true;
  return state.shape;
}

struct ValueHash {
  std::size_t operator()(const Value& value) const noexcept { return hashValue(value); }
};
struct SameValue {
  bool operator()(const Value& a, const Value& b) const noexcept { return sameValue(a, b); }
};

// Keeps the first traverser of each element in `traversers`, in order.
void keepFirstOfEachElement(TraverserList& traversers, std::pmr::memory_resource* resource) {
  struct Hash {
    std::size_t operator()(const Value* value) const noexcept { return hashValue(*value); }
  };
  struct Same {
    bool operator()(const Value* a, const Value* b) const noexcept { return sameValue(*a, *b); }
  };
  std::pmr::unordered_set<const Value*, Hash, Same> seen(resource);
  std::size_t kept = 0;
  for (std::size_t at = 0; at < traversers.size(); ++at) {
    if (!seen.insert(&traversers[at].element).second) continue;
    if (kept != at) traversers[kept] = std::move(traversers[at]);
    ++kept;
  }
  traversers.erase(traversers.begin() + static_cast<std::ptrdiff_t>(kept), traversers.end());
}

bool isDefaultStep(const StepList& steps, std::size_t index);
bool isWalkedHop(const Instruction& step) noexcept;

// The body of a loop where only first visits go on, when it is one hop
// (out, in or both, one label at most) and simplePath() steps after it:
// each batch of a pass is walked by vertex ids instead of through a nested
// run. A neighbour some traverser stood on before is passed over at once,
// where the body's run would have built a traverser for it (and tested its
// path) only for keepFirstVisits to drop it; a traverser is built, and its
// path tested, only for a neighbour seen for the first time. What each
// batch hands on, and in what order, stays what the run and
// keepFirstVisits give: each traverser's neighbours in the order the hop
// hands them on, the first to reach a vertex kept.
//
// Hot path: visit() and the neighbour loop in run() go once per edge the
// pass walks; no allocation there but the vertex and traverser of a first
// visit.
class FirstVisitHops {
 public:
  // The hop of `body` when the body has this shape; null otherwise.
  static const Instruction* hopOf(StepCall& call, const StepList& body) {
    if (body.empty() || call.context().profiling || !isDefaultStep(body, 0) || !isWalkedHop(body[0])) return nullptr;
    for (std::size_t at = 1; at < body.size(); ++at) {
      if (!isDefaultStep(body, at) || body[at].name != "simplePath" || !body[at].arguments.empty()) return nullptr;
    }
    return &body[0];
  }

  FirstVisitHops(StepCall& call, const Instruction& hop, bool simple)
      : call_(call), run_(call.run()), hop_(hop), simple_(simple),
        trusted_(run_.store().capabilities().trustedAdjacency), visited_(call.resource()), pathIds_(call.resource()) {}

  // Marks the vertex visited: true when no traverser stood on it before.
  bool visit(VertexId vertex) {
    if (vertex == 0) return !std::exchange(zeroVisited_, true);
    const std::uint64_t key = spread(vertex);
    if (visited_.contains(key)) return false;
    visited_.insert(key, 1);
    return true;
  }

  // Walks the hop from each traverser of `batch` (each on a vertex, in
  // order) and leaves in `batch` what reaches a vertex for the first time
  // and passes simplePath, in the order found, each with loop counter
  // `loop` at `passes`. Every traverser of a pass carries the same extras
  // (those of the traverser the loop started from, with the loop's counter
  // at the pass: the body changes none), so what each batch reaches shares
  // one block.
  Result<void> run(TraverserList& batch, std::uint32_t loop, std::uint32_t passes) {
    TraverserList reached(call_.resource());
    std::optional<Traverser> stepped;  // the extras of what this batch reaches
    const std::string_view label = hop_.arguments.empty() ? std::string_view() : hop_.arguments[0].asString();
    for (const Traverser& from : batch) {
      if (!from.element.is(ValueKind::vertex)) continue;
      pathKnown_ = false;
      for (bool outgoing : {true, false}) {
        if (outgoing ? hop_.name == "in" : hop_.name == "out") continue;
        const VertexId vertex = from.element.vertex().id;
        auto cursor = outgoing ? run_.store().outEdgeCursor(run_.transaction(), vertex, label, nullptr)
                               : run_.store().inEdgeCursor(run_.transaction(), vertex, label, nullptr);
        if (!cursor) return fail(cursor.error());
        EdgeView edge;
        while (true) {
          auto more = (*cursor)->next(edge);
          if (!more) return fail(more.error());
          if (!*more) break;
          if (++walked_ % 4096 == 0) {
            if (auto checked = run_.checkTimeAndShutdown(); !checked) return checked;
          }
          const VertexId target = outgoing ? edge.in : edge.out;
          if (isVisited(target)) continue;
          auto loaded = loadVertex(run_, target, trusted_);
          if (!loaded) return fail(loaded.error());
          if (!*loaded) {
            logWarning("interpreter", "skipping dangling edge {}: target vertex {} does not exist", edge.id, target);
            continue;
          }
          // simplePath drops it before keepFirstVisits sees it: not visited.
          if (simple_ && onPath(from, target)) continue;
          if (!stepped) {
            stepped = from.withElement(Value());
            stepped->setLoopCounter(loop, passes);
          }
          Traverser next = from.withElementAndExtrasOf(std::move(**loaded), *stepped);
          if (run_.recordsPaths()) next.extendPath();
          (void)visit(target);
          reached.push_back(std::move(next));
        }
      }
    }
    batch = std::move(reached);
    return {};
  }

 private:
  // An id with every bit stirred into the low ones (a bijection; 0 stays
  // 0): the ids of one label differ in their low bits alone.
  static std::uint64_t spread(std::uint64_t id) noexcept {
    id ^= id >> 33;
    id *= 0xFF51AFD7ED558CCDull;
    id ^= id >> 33;
    return id;
  }

  bool isVisited(VertexId vertex) const noexcept {
    return vertex == 0 ? zeroVisited_ : visited_.contains(spread(vertex));
  }

  // Whether `from`'s path with `target` after it holds a vertex or an edge
  // twice, as simplePath reads it.
  bool onPath(const Traverser& from, VertexId target) {
    if (!pathKnown_) {
      pathIds_.clear();
      pathRepeats_ = false;
      from.forEachPathEntryNewestFirst([&](const PathEntry& entry) {
        const Value& object = entry.object();
        if (!object.is(ValueKind::vertex) && !object.is(ValueKind::edge)) return;
        const std::pair<std::uint64_t, bool> element{
            object.is(ValueKind::vertex) ? object.vertex().id : object.edge().id, object.is(ValueKind::edge)};
        pathRepeats_ = pathRepeats_ || std::find(pathIds_.begin(), pathIds_.end(), element) != pathIds_.end();
        pathIds_.push_back(element);
      });
      pathKnown_ = true;
    }
    // Without paths recorded the new vertex joins no path.
    if (!run_.recordsPaths()) return pathRepeats_;
    return pathRepeats_ ||
           std::find(pathIds_.begin(), pathIds_.end(), std::pair<std::uint64_t, bool>{target, false}) !=
               pathIds_.end();
  }

  StepCall& call_;
  Run& run_;
  const Instruction& hop_;
  bool simple_;
  bool trusted_;
  IdHashMap visited_;
  bool zeroVisited_ = false;
  std::uint64_t walked_ = 0;
  // The path of the traverser walked from: its vertex and edge ids, and
  // whether one repeats.
  std::pmr::vector<std::pair<std::uint64_t, bool>> pathIds_;
  bool pathRepeats_ = false;
  bool pathKnown_ = false;
};

// The repeat run pass by pass: every traverser of a pass goes through the
// body before any of the next. The traversers waiting in one pass, with
// those that left, are bounded as the worklist is (QueryResultTooLarge), so
// a loop whose traversers multiply stops instead of growing without end.
// With a limit that every leaving traverser reaches, the passes stop as
// soon as enough have left: a search for the nearest match answers from the
// first pass that finds one. `starts` are the traversers that came to the
// loop (none: the one the call stands on).
Result<void> loopThroughNestedRuns(StepCall& call, const LoopPlan& plan, const StepList& body,
                                   const PassShape& shape, TraverserList* starts = nullptr) {
  std::optional<std::uint64_t> wanted;
  if (shape.limit != nullptr) {
    wanted = limitRoomLeft(call.context(), *shape.limit);
    if (wanted == 0) return {};  // the limit is full: nothing leaving would get through
  }
  const std::uint64_t bound = call.run().config().maxPendingStates;
  auto loop = static_cast<std::uint32_t>(kNestedLoopBase + std::min<std::uint64_t>(call.index(), kNestedLoopBase - 1));
  TraverserList leaving(call.resource());
  TraverserList looping(call.resource());
  if (starts != nullptr) {
    looping = std::move(*starts);
  } else {
    looping.push_back(std::move(call.traverser()));
  }
  std::pmr::unordered_set<Value, ValueHash, SameValue> visited(call.resource());
  // Where only first visits go on from a vertex, a body of one hop is
  // walked by ids (FirstVisitHops), which keeps the visited vertices itself.
  std::optional<FirstVisitHops> hops;
  if (shape.firstVisitOnly && looping.front().element.is(ValueKind::vertex) && !bulkingSwitchedOff()) {
    if (const Instruction* hop = FirstVisitHops::hopOf(call, body)) hops.emplace(call, *hop, body.size() > 1);
  }
  // Keeps the traversers of `arrived` that stand where none stood before.
  auto keepFirstVisits = [&](TraverserList& arrived) {
    std::erase_if(arrived, [&](const Traverser& traverser) {
      if (hops) return !hops->visit(traverser.element.vertex().id);
      return !visited.insert(call.copyOf(traverser.element)).second;
    });
  };
  if (shape.firstVisitOnly) keepFirstVisits(looping);
  for (std::uint64_t passes = 0; !looping.empty(); ++passes) {
    if (shape.mergeEqual) keepFirstOfEachElement(looping, call.resource());
    TraverserList next(call.resource());
    for (Traverser& traverser : looping) {
      auto leaves = leavesNow(call, plan, traverser, passes);
      if (!leaves) return fail(leaves.error());
      if (*leaves) {
        leaving.push_back(std::move(traverser));
        continue;
      }
      auto emits = emitsNow(call, plan, traverser, passes);
      if (!emits) return fail(emits.error());
      if (*emits) leaving.push_back(traverser.clone());
      // Inside the body's nested run, loops() reads this counter as is.
      traverser.setLoopCounter(loop, static_cast<std::uint32_t>(passes));
      next.push_back(std::move(traverser));
    }
    if (shape.mergeEqual) keepFirstOfEachElement(leaving, call.resource());
    if (wanted && leaving.size() >= *wanted) {
      leaving.resize(static_cast<std::size_t>(*wanted));
      break;
    }
    if (next.empty() || body.empty()) break;
    // The body runs over the pass in batches: where only first visits go
    // on, what each batch reaches is cut to them at once, so a pass holds
    // no more than one traverser per element besides one batch's output.
    // A run hands on what its starts made in their order: the batches go
    // from the first, so the pass comes out as one run over all would give it.
    TraverserList reached(call.resource());
    std::uint64_t leavingNext = 0;
    for (std::size_t from = 0; from < next.size();) {
      const std::size_t to = std::min(next.size(), from + kPassBatch);
      TraverserList batch(call.resource());
      batch.reserve(to - from);
      for (std::size_t at = from; at < to; ++at) batch.push_back(std::move(next[at]));
      if (hops) {
        if (auto ran = hops->run(batch, loop, static_cast<std::uint32_t>(passes + 1)); !ran) return fail(ran.error());
      } else if (auto ran = call.run().runBranch(body, batch); !ran) {
        return fail(ran.error());
      }
      bool enough = false;
      if (shape.firstVisitOnly) {
        if (!hops) keepFirstVisits(batch);
        // Those that will leave at the next arrival: once the limit has
        // as many as it takes, what the rest of the pass reaches would
        // come after them and never get through.
        if (wanted && !plan.emit) {
          for (const Traverser& traverser : batch) {
            auto leaves = leavesNow(call, plan, traverser, passes + 1);
            if (!leaves) return fail(leaves.error());
            leavingNext += *leaves ? 1 : 0;
          }
          enough = leaving.size() + leavingNext >= *wanted;
        }
      }
      if (auto added = appendTraversers(reached, batch); !added) return fail(added.error());
      // First visits cannot multiply: they are bounded by the elements.
      if (!shape.firstVisitOnly && reached.size() + leaving.size() > bound) return fail(Error::QueryResultTooLarge);
      from = to;
      if (enough) break;
    }
    for (Traverser& traverser : reached) traverser.setLoopCounter(loop, static_cast<std::uint32_t>(passes + 1));
    looping = std::move(reached);
    if (auto checked = call.run().checkTimeAndShutdown(); !checked) return checked;
  }
  // Out of the loop, its counter goes: loops() after it, or in an
  // enclosing repeat's body, reads that repeat's own counter again. They
  // go on in the order they left (an order() in the body holds).
  for (Traverser& traverser : leaving) {
    if (traverser.loopCounters().find(loop)) traverser.clearLoopCounter(loop);
    call.passOnAt(std::move(traverser), plan.continueIndex);
  }
  return {};
}

// Whether the body keeps a dedup that spans the traversal: one in the
// body's own list, or in a branch of a union, choose or branch, or in the
// body of a repeat inside (a dedup in local(), where() and the like is one
// per traverser).
bool bodyHoldsDedup(std::span<const Instruction> steps) noexcept {
  for (const Instruction& step : steps) {
    const std::string_view name = step.name.view();
    if (name == "dedup" && !(step.arguments.size() == 1 && step.arguments[0].is(ValueKind::string) &&
                             step.arguments[0].asString() == "local")) {
      return true;
    }
    if (name == "repeat" && bodyHoldsDedup(step.nested)) return true;
    const bool branches = name == "union" || name == "choose" || name == "branch" || name == "option" ||
                          name == "repeat";
    if (!branches) continue;
    for (const Value& argument : step.arguments) {
      if (argument.is(ValueKind::bytecode) && bodyHoldsDedup(argument.bytecode().steps)) return true;
    }
  }
  return false;
}

// A loop whose body holds such a dedup goes pass by pass over every
// traverser that comes to it: all of them are gathered first (the drain
// hands them over at once, marked by an empty seed), so each pass's dedup
// sees the whole pass before the next one, and a traverser a pass reaches
// again after an earlier pass let it through goes no further.
Result<void> loopGathered(StepCall& call, const LoopPlan& plan, const StepList& body, PassShape shape) {
  TraversalContext& context = call.context();
  if (!call.isEmptySeed()) {
    context.gathered.try_emplace(call.position()).first->second.push_back(std::move(call.traverser()));
    return {};
  }
  auto ready = context.gatheredReady.find(call.position());
  if (ready == context.gatheredReady.end()) return {};
  TraverserList starts = std::move(ready->second);
  context.gatheredReady.erase(ready);
  // The first-visit search follows one traverser's ways; these are many.
  shape.firstVisitOnly = false;
  return loopThroughNestedRuns(call, plan, body, shape, &starts);
}

// --- Searches walked by ids ------------------------------------------------------------
//
// A top-level repeat the worklist walks depth first, whose body is a chain
// of out / in / both (one label at most) and simplePath(), with no emit and
// a condition that tests the element and loops() alone, in a query that
// only reads: the walk goes the worklist's way (each vertex's neighbours
// in the order the step hands them on, every way to its end before the
// next) over vertex ids, with no traverser per arrival. A traverser is built, with the path the
// general way would give it, only for what leaves the loop and passes the
// has() steps after it; those are handed on in the order they left, so
// each goes through the steps after before the next, as through the
// worklist. The walk is taken only with a global limit after them that
// takes at most kMostWalkLeaving more, and it stops once it has as many as
// the limit still takes: every later one would stop there. Without such a
// limit every leaving traverser would be held at once, each with a path
// of its own, where the worklist hands each on as it leaves and shares
// their paths' beginnings: more memory and more waiting states than the
// general way needs, so such a loop is walked the general way.
//
// Hot path: arrive, inBody and toNeighbour run once per vertex reached
// along each way; the only allocation there is the vertex value the
// condition reads (from the run's arena), and the neighbour list is one
// buffer for the whole walk.
//
// Whatever the walk cannot decide as the general way would (a condition
// that needs a nested run, a way deeper than kMostWalkDepth, more waiting
// states than the run allows, counting those it holds to hand on) makes it
// give up before handing anything on: the general way then walks the loop
// from the start.

constexpr std::size_t kMostWalkDepth = 256;
constexpr std::uint64_t kMostWalkLeaving = 1024;

bool isDefaultStep(const StepList& steps, std::size_t index) {
  return steps.handler(index) == defaultStepTable().find(steps[index].name.view());
}

bool isWalkedHop(const Instruction& step) noexcept {
  if (step.name != "out" && step.name != "in" && step.name != "both") return false;
  return step.arguments.empty() ||
         (step.arguments.size() == 1 && step.arguments[0].is(ValueKind::string) && !namesEmptyEdgeLabel(step));
}

std::optional<SearchWalkShape> searchWalkShapeOf(StepCall& call, const LoopPlan& plan, const StepList& body,
                                                 const PassShape& shape) {
  Run& run = call.run();
  if (plan.emit || shape.mergeEqual || body.empty()) return std::nullopt;
  bool hop = false;
  for (std::size_t at = 0; at < body.size(); ++at) {
    const Instruction& step = body[at];
    if (!isDefaultStep(body, at)) return std::nullopt;
    if (isWalkedHop(step)) {
      hop = true;
    } else if (step.name != "simplePath" || !step.arguments.empty()) {
      return std::nullopt;
    }
  }
  if (!hop) return std::nullopt;
  SearchWalkShape walk;
  const StepList& steps = call.steps();
  std::uint64_t at = plan.continueIndex;
  while (at < steps.size() && steps[at].name == "has" && isDefaultStep(steps, at)) ++at;
  walk.filtersEnd = at;
  while (at < steps.size() && handsOnOne(steps[at].name.view()) && !steps.nextIs(at, "by")) ++at;
  const Instruction* next = call.stepAt(at);
  if (next == nullptr || next->name != "limit" || !isDefaultStep(steps, at)) return std::nullopt;
  const std::optional<std::uint64_t> room = limitRoomLeft(run.context(), *next);
  if (!room || *room > kMostWalkLeaving) return std::nullopt;
  // Past the limit each handed-on traverser must stay one (or be held by a
  // reducing step), so those waiting together never outnumber what leave()
  // has counted.
  for (++at; at < steps.size(); ++at) {
    const std::string_view name = steps[at].name.view();
    if (!handsOnOne(name) && name != "by" && name != "as" && name != "count" && name != "fold") return std::nullopt;
  }
  walk.limit = next;
  return walk;
}

class SearchWalk {
 public:
  SearchWalk(StepCall& call, const LoopPlan& plan, const StepList& body, const SearchWalkShape& shape)
      : call_(call), run_(call.run()), plan_(plan), body_(body), shape_(shape), start_(call.traverser()),
        trusted_(run_.store().capabilities().trustedAdjacency), startVertices_(call.resource()), path_(call.resource()),
        pathIds_(call.resource()), neighbours_(call.resource()), leaving_(call.resource()) {}

  // Walks the loop from the traverser at the repeat: true when it did and
  // handed on what left; false (nothing done) when it gave up.
  Result<bool> run() {
    if (shape_.limit != nullptr) {
      wanted_ = limitRoomLeft(run_.context(), *shape_.limit);
      // A full limit lets nothing more through.
      if (wanted_ == 0) return true;
    }
    // The path so far: a way that comes back to a vertex on it, or a path
    // that repeats already, is no simple path.
    std::pmr::vector<std::uint64_t> edges(call_.resource());
    start_.forEachPathEntryNewestFirst([&](const PathEntry& entry) {
      const Value& object = entry.object();
      if (object.is(ValueKind::vertex)) startVertices_.push_back(object.vertex().id);
      if (object.is(ValueKind::edge)) edges.push_back(object.edge().id);
    });
    for (std::pmr::vector<std::uint64_t>* ids : {&startVertices_, &edges}) {
      std::sort(ids->begin(), ids->end());
      if (std::adjacent_find(ids->begin(), ids->end()) != ids->end()) startRepeats_ = true;
    }
    path_.reserve(kMostWalkDepth);
    pathIds_.reserve(kMostWalkDepth);
    auto walked = arrive(start_.element, 0, startRepeats_);
    if (!walked) return fail(walked.error());
    if (!*walked) return false;
    for (Traverser& leaving : leaving_) call_.passOnAt(std::move(leaving), shape_.filtersEnd);
    return true;
  }

 private:
  using Step = Result<bool>;  // false: the walk gives up

  // The edge and the vertex at its other end.
  struct Neighbour {
    std::uint64_t edge = 0;
    VertexId vertex = 0;
  };

  bool done() const noexcept { return wanted_ && leaving_.size() >= *wanted_; }

  // The until condition on `element` with loops() reading `loops`; none
  // when it needs a nested run.
  std::optional<Result<bool>> condition(const Value& element, std::uint32_t loops) {
    const Until& until = plan_.until;
    const Instruction& step = *until.step;
    switch (until.form) {
      case UntilForm::steps: return filterHoldsInline(run_, *until.steps, element, loops);
      case UntilForm::predicate: return Result<bool>(predicateValueHolds(step.arguments[0], element));
      case UntilForm::hasPair: {
        if (!element.is(ValueKind::vertex)) return Result<bool>(false);
        auto stored = run_.store().getVertexProperty(run_.transaction(), element.vertex().id,
                                                     step.arguments[0].asString(), call_.resource());
        if (!stored) return Result<bool>(fail(stored.error()));
        return Result<bool>(*stored && propertyValueEquals(**stored, step.arguments[1]));
      }
      case UntilForm::none: break;
    }
    return Result<bool>(false);
  }

  // An arrival at the repeat after `passes` passes, as leavesNow decides it.
  Step arrive(const Value& element, std::uint64_t passes, bool repeats) {
    if (++arrivals_ % 1024 == 0) {
      if (auto checked = run_.checkTimeAndShutdown(); !checked) return fail(checked.error());
    }
    bool leaves = false;
    if (plan_.until.step != nullptr && (plan_.until.before || passes > 0)) {
      auto holds = condition(element, static_cast<std::uint32_t>(passes));
      if (!holds) return false;
      if (!*holds) return fail(holds->error());
      leaves = **holds;
    }
    if (!leaves && (passes > 0 || plan_.timesBefore)) leaves = passes >= plan_.bound();
    if (leaves) return leave(element);
    // The counter is a u32 the body's traversers carry.
    if (passes >= kMaxTimes) return false;
    return inBody(element, 0, passes, repeats);
  }

  // What leaves: tested by the has() steps after the loop; what passes
  // them is built as the general way builds it.
  Step leave(const Value& element) {
    const StepList& steps = call_.steps();
    for (std::uint64_t at = plan_.continueIndex; at < shape_.filtersEnd; ++at) {
      auto kept = hasHolds(run_, element, steps[at].arguments);
      if (!kept) return fail(kept.error());
      if (!*kept) return true;
    }
    // Handed on together, they wait beside the states already waiting,
    // where the worklist holds one of them at a time.
    if (run_.pendingStates() + leaving_.size() + 1 > run_.config().maxPendingStates) return false;
    if (path_.empty()) {
      leaving_.push_back(start_.clone());
      return true;
    }
    Traverser built = start_.withElement(call_.copyOf(path_.front()));
    built.extendPath();
    for (std::size_t at = 1; at < path_.size(); ++at) {
      built.element = call_.copyOf(path_[at]);
      built.extendPath();
    }
    leaving_.push_back(std::move(built));
    return true;
  }

  // The traverser on `element` at body step `at` of the pass after
  // `passes`; `repeats`: its path holds an element twice.
  Step inBody(const Value& element, std::size_t at, std::uint64_t passes, bool repeats) {
    if (at == body_.size()) return arrive(element, passes + 1, repeats);
    const Instruction& step = body_[at];
    if (step.name == "simplePath") {
      if (repeats) return true;
      return inBody(element, at + 1, passes, repeats);
    }
    if (path_.size() >= kMostWalkDepth) return false;
    // The neighbours in the order the step hands them on, which is the
    // order the worklist runs them in.
    const std::size_t from = neighbours_.size();
    const VertexId vertex = element.vertex().id;
    std::string_view label = step.arguments.empty() ? std::string_view() : step.arguments[0].asString();
    for (bool outgoing : {true, false}) {
      if (outgoing ? step.name == "in" : step.name == "out") continue;
      auto cursor = outgoing ? run_.store().outEdgeCursor(run_.transaction(), vertex, label, nullptr)
                             : run_.store().inEdgeCursor(run_.transaction(), vertex, label, nullptr);
      if (!cursor) return fail(cursor.error());
      EdgeView edge;
      while (true) {
        auto more = (*cursor)->next(edge);
        if (!more) return fail(more.error());
        if (!*more) break;
        neighbours_.push_back(Neighbour{edge.id, outgoing ? edge.in : edge.out});
      }
    }
    const std::size_t to = neighbours_.size();
    pending_ += to - from;
    Step walked = true;
    std::size_t next = from;
    if (run_.pendingStates() + pending_ > run_.config().maxPendingStates) walked = false;
    for (; next < to && walked && *walked && !done(); ++next) {
      walked = toNeighbour(neighbours_[next], at, passes, repeats);
    }
    pending_ -= to - next;
    neighbours_.resize(from);
    return walked;
  }

  // One neighbour the hop at body step `at` reached (its state taken off
  // the waiting ones).
  Step toNeighbour(Neighbour neighbour, std::size_t at, std::uint64_t passes, bool repeats) {
    pending_ -= 1;
    const VertexId target = neighbour.vertex;
    auto loaded = loadVertex(run_, target, trusted_);
    if (!loaded) return fail(loaded.error());
    // A neighbour that no longer exists is skipped, as the step skips it.
    if (!*loaded) {
      logWarning("interpreter", "skipping dangling edge {}: target vertex {} does not exist", neighbour.edge, target);
      return true;
    }
    const bool again = repeats || std::binary_search(startVertices_.begin(), startVertices_.end(), target) ||
                       std::find(pathIds_.begin(), pathIds_.end(), target) != pathIds_.end();
    path_.push_back(std::move(**loaded));
    pathIds_.push_back(target);
    auto walked = inBody(path_.back(), at + 1, passes, again);
    path_.pop_back();
    pathIds_.pop_back();
    return walked;
  }

  StepCall& call_;
  Run& run_;
  const LoopPlan& plan_;
  const StepList& body_;
  const SearchWalkShape& shape_;
  const Traverser& start_;
  bool trusted_;
  bool startRepeats_ = false;
  std::optional<std::uint64_t> wanted_;
  std::uint64_t arrivals_ = 0;
  // The states the worklist would hold for the neighbours not walked yet.
  std::uint64_t pending_ = 0;
  // The vertices on the start traverser's path, sorted; those the walk
  // stands on after the start, and their ids.
  std::pmr::vector<VertexId> startVertices_;
  std::pmr::vector<Value> path_;
  std::pmr::vector<VertexId> pathIds_;
  std::pmr::vector<Neighbour> neighbours_;
  TraverserList leaving_;
};

Result<void> repeatStep(StepCall& call) {
  if (call.step().nested.empty() && call.arguments().empty()) return {};
  PassShapeState& state = call.context().stepState<PassShapeState>(call.step());
  if (!state.plan) {
    auto planned = planOf(call);
    if (!planned) return fail(planned.error());
    state.plan = *planned;
    state.body = &call.run().steps(call.step().nested);
    Until& until = state.plan->until;
    if (until.form == UntilForm::steps) until.steps = &call.run().steps(until.step->until);
    state.gathers = bodyHoldsDedup(call.step().nested);
  }
  const LoopPlan* plan = &*state.plan;
  const StepList& body = *state.body;
  bool topLevel = &call.steps() == &call.run().topLevel() && !call.state().hasParent;
  PassShape shape = passShapeOf(call, *plan);
  // A top-level repeat walks depth first through the worklist, unless a
  // limit that what leaves reaches lets the passes stop early: then pass
  // by pass.
  if (state.gathers) return loopGathered(call, *plan, body, shape);
  // A loop that emits and merges goes pass by pass too: its emitted copies
  // then leave in pass order.
  if (topLevel && shape.limit == nullptr && !(shape.mergeEqual && plan->emit)) {
    // A traverser coming in from before the loop (one coming back from the
    // body carries the counter) in a query that only reads.
    if (call.element().is(ValueKind::vertex) && call.traverser().loopCounters().empty() &&
        call.run().transaction().readOnly() && !call.context().profiling && call.run().config().paging == nullptr) {
      if (!state.walkKnown) {
        state.walk = searchWalkShapeOf(call, *plan, body, shape);
        state.walkKnown = true;
      }
      if (state.walk) {
        SearchWalk walk(call, *plan, body, *state.walk);
        auto walked = walk.run();
        if (!walked) return fail(walked.error());
        if (*walked) return {};
      }
    }
    ArrivalSet* seen = shape.mergeEqual ? &call.context().stepState<PassShapeState>(call.step()).seen : nullptr;
    return loopThroughWorklist(call, *plan, body, seen);
  }
  return loopThroughNestedRuns(call, *plan, body, shape);
}

}  // namespace

void registerRepeatSteps(StepTable& table) { table.add("repeat", repeatStep); }

}  // namespace ostrel
