#pragma once
// TraversalContext: the record one run of the interpreter shares among all
// its step handlers: the accumulators of the barrier steps (count, sum,
// order, group, ...), the traversers held back until every traverser has
// arrived, the named side effects (aggregate, store, subgraph, tree with a
// name), the profile table and per-step state.
//
// A barrier handler never waits: it adds the traverser to its group here,
// marks the group pending with the place its answer continues at (a
// StepPosition) and hands nothing on. When the worklist runs dry the
// barrier drain (barrier_drain.cpp) releases one pending group and pushes
// its answer; see interpreter.h for the order.
//
// Per-step state that only a step's own handler reads (dedup sets, limit
// and range counters, time limits, caches) lives in stepState<T>(step),
// keyed by the step's Instruction itself, so a step inside a repeat body
// and a step of the top-level list never share state by index.
//
// Ownership: everything comes from the resource given at construction (the
// run's arena). A nested run gets a fresh context of its own, which shares
// the named side effects of its parent's.
// Thread safety: one run, one thread.

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "engine/base/exact_sum.h"
#include "engine/base/system.h"
#include "engine/interpreter/run_random.h"
#include "engine/interpreter/traverser.h"
#include "engine/query/bytecode.h"
#include "engine/query/value.h"

namespace ostrel {

class StepList;

// A place in a run's step lists: an index in one list, and for a repeat body
// the repeat it returns to. Barriers record where their answer continues.
struct StepPosition {
  std::uint64_t index = 0;
  const StepList* steps = nullptr;
  std::uint64_t parentStepIndex = 0;
  bool hasParent = false;

  // Ordered by index first, so "the smallest step index" is the first key.
  friend std::strong_ordering operator<=>(const StepPosition& a, const StepPosition& b) noexcept {
    if (auto order = a.index <=> b.index; order != 0) return order;
    auto list = [](const StepPosition& p) { return reinterpret_cast<std::uintptr_t>(p.steps); };
    if (auto order = list(a) <=> list(b); order != 0) return order;
    if (auto order = a.hasParent <=> b.hasParent; order != 0) return order;
    return a.parentStepIndex <=> b.parentStepIndex;
  }
  friend bool operator==(const StepPosition&, const StepPosition&) = default;
};

// A pending barrier: set when a handler records it; `at` is the barrier's
// own position (the answer continues at at.index + 1) or, for the groups
// named with "resume", the position the answer continues at.
struct BarrierMark {
  bool pending = false;
  StepPosition at;

  void record(const StepPosition& position) noexcept {
    pending = true;
    at = position;
  }
  void clear() noexcept { *this = BarrierMark(); }
};

// A subgraph side effect: the edges gathered by subgraph() and their end
// vertices, each once.
struct Subgraph {
  explicit Subgraph(std::pmr::memory_resource* resource) noexcept
      : vertices(resource), edges(resource), vertexIds(resource), edgeIds(resource) {}
  ValueList vertices;
  ValueList edges;
  std::pmr::unordered_set<std::uint64_t> vertexIds;
  std::pmr::unordered_set<std::uint64_t> edgeIds;
};

// Per-step state kept by a step's own handler (see stepState).
class StepState {
 public:
  virtual ~StepState() = default;
};

struct ProfileEntry {
  std::uint64_t count = 0;
  std::uint64_t durationNanos = 0;
};

class TraversalContext {
 public:
  // Empty: every list and map empty, every number 0, every flag clear.
  explicit TraversalContext(std::pmr::memory_resource* resource);
  ~TraversalContext();
  TraversalContext(const TraversalContext&) = delete;
  TraversalContext& operator=(const TraversalContext&) = delete;

  std::pmr::memory_resource* resource() const noexcept { return resource_; }

  // --- Reducing barriers (answer at mark.at.index + 1) ---------------------
  struct {
    BarrierMark mark;
    std::uint64_t value = 0;
  } count;
  // Sums are exact until answered (ExactSum): the same digits whatever
  // order the numbers arrive in.
  struct {
    BarrierMark mark;
    ExactSum value;
  } sum;
  struct {
    BarrierMark mark;
    ExactSum sum;
    std::uint64_t count = 0;
  } mean;
  struct Extreme {
    BarrierMark mark;
    double value = 0;
    bool has = false;  // a number was seen
    // Without numbers: the greatest (max) or least (min) string seen.
    std::optional<Value> text;
  };
  // A number standing for `bulk` traversers, taken into the reduction at
  // `at` as its step takes it.
  void sumNumber(const StepPosition& at, double number, std::uint64_t bulk) noexcept {
    sum.mark.record(at);
    sum.value.add(number, bulk);
  }
  void meanNumber(const StepPosition& at, double number, std::uint64_t bulk) noexcept {
    mean.mark.record(at);
    mean.sum.add(number, bulk);
    mean.count += bulk;
  }
  void extremeNumber(bool greatest, const StepPosition& at, double number) noexcept {
    Extreme& extreme = greatest ? max : min;
    extreme.mark.record(at);
    if (!extreme.has || (greatest ? number > extreme.value : number < extreme.value)) {
      extreme.value = number;
      extreme.has = true;
    }
  }
  Extreme max;
  Extreme min;
  struct Fold {
    explicit Fold(std::pmr::memory_resource* resource) noexcept : values(resource) {}
    BarrierMark mark;
    ValueList values;
    // fold(seed, operator): the step whose two arguments fold the values
    // into one answer; null: the values are answered as a list.
    const Instruction* seeded = nullptr;
  } fold;

  // --- order (answers at mark.at: the resume position) ----------------------
  struct Order {
    explicit Order(std::pmr::memory_resource* resource) noexcept : held(resource) {}
    BarrierMark mark;
    TraverserList held;
    // The `by` modulators after the order step (borrowed from the step list).
    std::span<const Instruction> modulators;
    std::optional<std::uint64_t> limit;
  } order;

  // --- sample (answers at mark.at: the resume position) ---------------------
  struct Sample {
    explicit Sample(std::pmr::memory_resource* resource) noexcept : held(resource) {}
    BarrierMark mark;
    TraverserList held;
    std::uint64_t size = 0;
  } sample;

  // --- tail: per tail step, answers at the step's index + 1 -----------------
  struct TailEntry {
    explicit TailEntry(std::pmr::memory_resource* resource) noexcept : held(resource) {}
    TraverserList held;
    std::optional<std::uint64_t> size;  // none: release every held traverser
  };
  std::pmr::map<StepPosition, TailEntry> tails;

  // --- groupCount (answers at mark.at: the resume position) -----------------
  struct GroupCount {
    explicit GroupCount(std::pmr::memory_resource* resource) noexcept : counts(resource) {}
    BarrierMark mark;
    ValueMap counts;  // key text -> long count, in first-seen order
  } groupCount;

  // The traversers a group collected under each key, by the key's position
  // in the group's map, kept when its value traversal runs over them: that
  // traversal reads their path, step labels and sack as any by() traversal
  // does.
  using GroupMembers = std::pmr::vector<TraverserList>;

  // --- group (answers at mark.at: the resume position) ----------------------
  struct Group {
    explicit Group(std::pmr::memory_resource* resource) noexcept : map(resource), members(resource) {}
    BarrierMark mark;
    ValueMap map;  // key -> list of collected values
    GroupMembers members;
    // A one-step reducer applied to each key's list (count, sum, ...).
    OptionalByteString reducer;
    // Or a value traversal run over each key's list; borrowed from the
    // script's step lists.
    std::optional<std::span<const Instruction>> valueSteps;
  } group;

  // --- tree without a name (answers at mark.at.index + 1 + skip) -------------
  struct Tree {
    explicit Tree(std::pmr::memory_resource* resource) noexcept : map(resource) {}
    BarrierMark mark;
    ValueMap map;
    std::uint64_t skip = 0;
  } tree;

  // --- cap (answers at mark.at.index + 1) ------------------------------------
  struct Cap {
    explicit Cap(std::pmr::memory_resource* resource) noexcept : names(resource) {}
    BarrierMark mark;
    LabelSet names;
  } cap;

  // --- held traversers (barrier, aggregate, ...): per holding step ----------
  // Released, smallest index first, at the step's index + 1 in arrival order.
  std::pmr::map<StepPosition, TraverserList> held;
  // Appends a traverser to the held list of `position` (created when
  // missing). Throws std::bad_alloc.
  void hold(const StepPosition& position, Traverser traverser);

  // --- gathered input (a union whose branches hold barriers) ------------------
  // Per gathering step: every traverser that reached it. The drain releases
  // the entry with the smallest step index when no fixed barrier stands
  // before it (as a held list): it moves the list to gatheredReady and
  // sends one empty-seed traverser to the step, which then runs its
  // branches once over all of them.
  std::pmr::map<StepPosition, TraverserList> gathered;
  std::pmr::map<StepPosition, TraverserList> gatheredReady;

  // --- Side effects -----------------------------------------------------------
  // Named side effects belong to the whole query: a nested run's context
  // reads and writes those of the run that started it (sideEffects()), so
  // aggregate('x') inside local() and where(within('x')) inside a nested
  // traversal see one collection.
  TraversalContext& sideEffects() noexcept { return sideEffectHome_ != nullptr ? *sideEffectHome_ : *this; }
  const TraversalContext& sideEffects() const noexcept {
    return sideEffectHome_ != nullptr ? *sideEffectHome_ : *this;
  }
  void shareSideEffectsOf(TraversalContext& parent) noexcept { sideEffectHome_ = &parent.sideEffects(); }

  // --- Counting state of steps in a global child ---------------------------
  // A step inside a branch of union, choose, branch or optional, or inside
  // a repeat body run pass by pass, is one step of the whole traversal, not
  // one per traverser: its limit, range and skip counters and its dedup set
  // span every traverser that reaches it (and every pass, a limit counting
  // per pass on its own). Such a branch runs in a context of its own whose
  // counting state lives in its parent's (countingStates()); the branches
  // of local(), map(), where(), a by() and the like keep their own, one per
  // traverser.
  TraversalContext& countingStates() noexcept { return countingHome_ != nullptr ? *countingHome_ : *this; }
  void shareCountingStatesOf(TraversalContext& parent) noexcept { countingHome_ = &parent.countingStates(); }
  // A group stored under a name (group('a')): its collected lists live in
  // sideEffectMaps; what reduces each key's list when the side effect is
  // read (the reducer name or value traversal of its second by).
  struct NamedGroup {
    explicit NamedGroup(std::pmr::memory_resource* resource) : members(resource) {}
    OptionalByteString reducer;
    std::optional<std::span<const Instruction>> valueSteps;
    GroupMembers members;
  };
  std::pmr::map<std::pmr::string, NamedGroup, std::less<>> namedGroups;
  // aggregate() and store(): name -> list Value.
  ValueMap sideEffectLists;
  // tree() with a name, and other map-valued side effects: name -> map Value.
  ValueMap sideEffectMaps;
  std::pmr::map<std::pmr::string, Subgraph, std::less<>> sideEffectSubgraphs;

  // The named list, subgraph or map; null when absent.
  const ValueList* listSideEffect(std::string_view name) const noexcept;
  const Subgraph* subgraphSideEffect(std::string_view name) const noexcept;
  const ValueMap* mapSideEffect(std::string_view name) const noexcept;

  // --- Random numbers (sample, coin) ---------------------------------------
  // The run's generator, seeded from `clock`'s wall time on first use.
  RunRandom& randomFor(const Clock& clock) {
    if (!random_) random_.emplace(static_cast<std::uint64_t>(clock.wallMillis()));
    return *random_;
  }

  // --- Profile -----------------------------------------------------------------
  bool profiling = false;
  // Top-level step index -> {count, durationNanos}; sized on first record.
  std::pmr::vector<ProfileEntry> profile;
  const ProfileEntry* profileEntry(std::uint64_t stepIndex) const noexcept {
    return stepIndex < profile.size() ? &profile[stepIndex] : nullptr;
  }

  // --- Per-step state -------------------------------------------------------------
  // The state of type T kept for `step`, created as T(resource) on first
  // use. T derives from StepState. Throws std::bad_alloc.
  template <class T>
  T& stepState(const Instruction& step) {
    if (T* found = findStepState<T>(step)) return *found;
    T* created = std::pmr::polymorphic_allocator<T>(resource_).template new_object<T>(resource_);
    adoptStepState(step, created, created, sizeof(T), alignof(T));
    return *created;
  }
  // The state of `step` if it has one; null otherwise.
  template <class T>
  T* findStepState(const Instruction& step) noexcept {
    auto found = stepStates_.find(&step);
    return found == stepStates_.end() ? nullptr : static_cast<T*>(found->second);
  }

 private:
  struct StateBlock {
    StepState* state;
    void* block;  // the complete object
    std::size_t size;
    std::size_t alignment;
  };

  // Records a new state; on failure destroys it and throws std::bad_alloc.
  void adoptStepState(const Instruction& step, StepState* state, void* block, std::size_t size,
                      std::size_t alignment);

  std::pmr::memory_resource* resource_;
  TraversalContext* sideEffectHome_ = nullptr;
  TraversalContext* countingHome_ = nullptr;
  std::optional<RunRandom> random_;
  std::pmr::unordered_map<const Instruction*, StepState*> stepStates_;
  std::pmr::vector<StateBlock> stateBlocks_;
};

}  // namespace ostrel
