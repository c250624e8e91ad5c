#pragma once
// The traversal interpreter: runs a compiled step list over a set of start
// traversers and hands back the traversers that reached the end of it.
//
// The run is a loop over a worklist of PendingStates: each turn pops the
// top state and calls the handler of the step it stands on
// (step_dispatch.h), which pushes the successors; the loop then turns what
// the handler pushed round, so the successors run in the order they were
// pushed, each carried to the end before the next starts. Start
// traversers, and what a drain releases, run in their order the same way.
// Depth-first order keeps the worklist short for ordinary navigation; the
// order in which one traverser's results were made is the order they leave
// in (an order() inside local() holds). Steps that need every
// traverser (count, fold, order, group, barrier, ...) hold instead of
// pushing; when the worklist runs dry the barrier drain releases one held
// group, in this order:
//   1. order, 2. sample, 3. tail (smallest step first),
//   4. the first pending of fold, count, sum, mean, max, min, groupCount,
//      group, tree, cap whose step index is below the smallest held-list
//      and merge-point index (any, when nothing is held),
//   5. the held list or merge point (bulk.h) with the smallest step index
//      (a merge point hands on one batch at a time),
//   6. a reducing step or an inject after the highest top-level index any
//      traverser reached is fed one synthetic "empty seed" traverser, so a
//      count over nothing answers 0, a fold [] and an inject its values;
//   7. otherwise the run finishes.
// A run without start traversers starts from one traverser on null, so a
// list may begin with inject().
//
// Limits, tested at every turn (and every 1024 elements of a scan):
// the shutdown flag (ShuttingDown), the time since the start on the
// monotonic clock (TraversalTimeout when more than timeoutMs whole
// milliseconds have passed), and the number of waiting states
// (QueryResultTooLarge above maxPendingStates), and the number of
// finished traversers (QueryResultTooLarge above maxResults).
//
// Memory: every allocation of the run comes from the resource given (the
// query's arena); the finished traversers handed back share it.
// Errors: any failure abandons the whole run; the traversers argument then
// holds nothing meaningful. std::bad_alloc inside a run becomes OutOfMemory.
// Thread safety: a run and its nested runs execute on the calling thread;
// only the shutdown flag is written by another thread.

#include <atomic>
#include <cstdint>
#include <memory_resource>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "engine/base/error.h"
#include "engine/base/system.h"
#include "engine/interpreter/bulk.h"
#include "engine/interpreter/step_dispatch.h"
#include "engine/interpreter/traversal_context.h"
#include "engine/interpreter/traverser.h"
#include "engine/query/bytecode.h"
#include "engine/storage/graph_store.h"
#include "engine/storage/paging_state.h"
#include "engine/storage/transaction.h"

namespace ostrel {

// What one query's runs are given; read only. The query executor fills it
// from its QueryConfig.
struct InterpreterConfig {
  // The database; required by every step that reads or writes the graph.
  GraphStore* store = nullptr;
  // Timeouts use monotonicNanos; wallMillis only seeds sample().
  const Clock* clock = &systemClock();
  // When set, the run stops after pageSize results and leaves a bookmark.
  PagingState* paging = nullptr;
  std::uint64_t timeoutMs = 30000;
  std::uint64_t maxPendingStates = 500000;
  // More finished traversers than this in the query's own run fail with
  // QueryResultTooLarge; 0: no bound (nested runs have none).
  std::uint64_t maxResults = 0;
  // Bit 0 set: stop with ShuttingDown at the next turn.
  const std::atomic<std::uint8_t>* shutdownFlag = nullptr;
  std::uint32_t pageSize = 5000;
  // Writing steps refuse with ReadOnlySession (as they do in a read
  // transaction).
  bool readOnly = false;
  // Null: defaultStepTable().
  const StepTable* stepTable = nullptr;
  // False where the caller's services may not start processes (the C query
  // entries): smtProve then fails with OperationUnsupported.
  bool mayStartProcesses = true;
  // When set, fail() leaves its message here for the caller's answer.
  std::string* failMessage = nullptr;
  // When set, a refusal leaves here the sentence that says what and where
  // (failure_detail.h): an unknown step's name and position.
  std::string* failureDetail = nullptr;
};

// Runs `steps` from the start traversers in `traversers` (moved into the
// run; none: one traverser on null) and replaces them with the finished
// traversers in the order they finished. `startNanos` is the monotonic time
// the timeout counts from (a nested run passes its parent's). The
// transaction is the query's; the context is the run's (fresh for a
// top-level run).
Result<void> interpretTraversal(const InterpreterConfig& config, std::pmr::memory_resource* resource,
                                std::span<const Instruction> steps, TraverserList& traversers,
                                std::int64_t startNanos, Transaction& txn, TraversalContext& context);

// One run as its handlers, the barrier drain and evaluateByKey see it.
class Run {
 public:
  const InterpreterConfig& config() const noexcept { return config_; }
  std::pmr::memory_resource* resource() const noexcept { return resource_; }
  Transaction& transaction() const noexcept { return txn_; }
  TraversalContext& context() const noexcept { return context_; }
  // The graph. Requires config().store.
  GraphStore& store() const noexcept { return *config_.store; }
  std::int64_t startNanos() const noexcept { return startNanos_; }
  std::int64_t nowNanos() const { return config_.clock->monotonicNanos(); }
  const StepList& topLevel() const noexcept { return top_; }
  // True for a nested run (a nested traversal, a repeat body run pass by
  // pass), false for the query's own run.
  bool isNested() const noexcept;
  // True when the run began from the one traverser on null (it was given
  // no start traversers): the step at index 0 of the top-level list is
  // reached once.
  bool startedFromNull() const noexcept { return startedFromNull_; }

  // --- Step lists (resolved once per query) -----------------------------------
  // The resolved form of a list that lives as long as the query (the
  // script's own lists, the lists inside its arguments, nested and until
  // lists).
  const StepList& steps(std::span<const Instruction> list);
  // An argument taken as a traversal: nested bytecode, or a call-shaped
  // predicate as the one step name(args). Null for any other argument. The
  // argument must live as long as the query.
  const StepList* stepsOfArgument(const Value& argument);

  // --- Nested runs ---------------------------------------------------------------
  // Runs `steps` from `traversers` (in and out, as interpretTraversal) with
  // this run's configuration, resource and transaction; with `context` null
  // a fresh one; with `startNanos` none the parent's time window.
  Result<void> runNested(const StepList& steps, TraverserList& traversers, TraversalContext* context = nullptr,
                         std::optional<std::int64_t> startNanos = std::nullopt);
  // The same for a global child (a branch of union, choose, branch or
  // optional, a repeat body run pass by pass): a fresh context whose
  // counting steps share their state with this run's
  // (TraversalContext::countingStates), so a limit or dedup in it counts
  // over every traverser that enters the branch, not over one.
  Result<void> runBranch(const StepList& steps, TraverserList& traversers);

  // The answer of a group: each key's collected list reduced by `reducer`
  // (count, sum, ...) or run through `valueSteps` (no result: the key is
  // left out; one: its element; more: the list of their elements), otherwise
  // left as collected. The value traversal starts from copies of the key's
  // traversers in `members` (paths and labels kept), from the bare values
  // where a key has none there.
  Result<Value> groupAnswer(ValueMap collected, const OptionalByteString& reducer,
                            std::optional<std::span<const Instruction>> valueSteps,
                            const TraversalContext::GroupMembers& members);
  // A named side effect as cap() and select() read it: a copy of the list
  // (aggregate, store), the subgraph as {vertices, edges}, or the map
  // (tree, groupCount, group: reduced as it reads); none when no side
  // effect has that name.
  Result<std::optional<Value>> sideEffectValue(std::string_view name);

  // --- Stored properties ----------------------------------------------------------------
  // The stored property `key` of the vertex (or, with `edge`, the edge)
  // `id`; none when absent. In a transaction that only reads, through one
  // PropertyReader per key kept for the whole query (the key is looked up
  // once); otherwise as getVertexProperty and getEdgeProperty read it, so a
  // key the query itself adds is seen.
  Result<std::optional<PropertyValue>> storedProperty(bool edge, std::uint64_t id, std::string_view key);

  // Whether the stored `key` of vertex `id` is the string `value` as
  // has(key, value) tests it (the stored string, its header taken off,
  // equals `value` taken off its own): in a transaction that only reads,
  // once the same test has been asked kAskedBeforeIndex times, from the
  // set of vertices the key's index holds for the value, looked up once
  // per query. None where the index cannot answer (no index on the key, a
  // writing transaction, more than kMostIndexedEquals such vertices): the
  // caller reads the property.
  static constexpr std::uint32_t kAskedBeforeIndex = 8;
  static constexpr std::size_t kMostIndexedEquals = 4096;
  Result<std::optional<bool>> vertexStringEquals(std::uint64_t id, std::string_view key, std::string_view value);

  // The label of vertex `id` (valid until the next call); none when the
  // vertex does not exist. In a transaction that only reads, through one
  // VertexLabelReader kept for the whole query, which may skip reading a
  // vertex the caller knows exists (`exists`); otherwise getVertexLabel.
  Result<std::optional<std::string_view>> vertexLabel(std::uint64_t id, bool exists);

  // Whether steps record the elements they reach in paths: false where
  // nothing in the query reads a path (bulk.h).
  bool recordsPaths() const noexcept;

  // Whether scans and walks log their statistics (traceSourceScans(),
  // id_adjacency.h): read once per query.
  bool tracesScans();

  // --- Limits -----------------------------------------------------------------------
  // The check a scan that can push one state per element makes before each
  // element: QueryResultTooLarge when more than maxPendingStates states
  // wait; every 1024th element (the first included) the shutdown and
  // timeout checks. Counts the element.
  Result<void> checkScanLimits(std::uint64_t& scanned) const;
  // The shutdown and timeout checks of a loop turn.
  Result<void> checkTimeAndShutdown() const;

  // --- Worklist (for StepCall and the drain) ------------------------------------
  // Throws std::bad_alloc.
  void push(PendingState state) { worklist_.push(std::move(state)); }
  void pushAt(Traverser traverser, const StepPosition& at, bool emptySeed = false);
  // Whether what is handed on to `at` waits at a merge point.
  bool mergesAt(const StepPosition& at) const noexcept {
    return bulk_ != nullptr && !at.hasParent && (at.steps == nullptr || at.steps == &top_) &&
           bulk_->mergesAt(at.index);
  }
  // The traversers waiting at merge point `at`, or null while none waits
  // there. A table stays where it is until the drain hands on its last
  // traverser, so a step may keep it for its own run: a hop adds a bulk to
  // the one already waiting on a vertex by id (MergeTable::addToVertex),
  // building no traverser for it.
  MergeTable* mergeTableAt(const StepPosition& at) noexcept {
    auto table = merging_.find(at.index);
    return table != merging_.end() ? &table->second : nullptr;
  }
  void finishNow(Traverser traverser);
  std::size_t pendingStates() const noexcept { return worklist_.size(); }

 private:
  struct Shared;
  friend Result<void> interpretTraversal(const InterpreterConfig&, std::pmr::memory_resource*,
                                         std::span<const Instruction>, TraverserList&, std::int64_t, Transaction&,
                                         TraversalContext&);

  Run(Shared& shared, const InterpreterConfig& config, std::pmr::memory_resource* resource, const StepList& top,
      std::int64_t startNanos, Transaction& txn, TraversalContext& context);

  // The loop (interpreter.cpp): start, turns, end of list, finish.
  Result<void> execute(TraverserList& traversers);
  void endOfList(PendingState state);
  void recordProfile(const PendingState& state, std::int64_t handlerStart);
  // Releases one pending barrier (barrier_drain.cpp): true when something
  // was released and the loop goes on, false when nothing is pending.
  Result<bool> drainBarriers();
  // Hands on up to kMergeBatch traversers of the merge point with the
  // smallest index (none: false), or all of them at once through a hop
  // swept over the adjacency (sweepMerged).
  Result<bool> releaseMerged(std::uint64_t index);
  // Takes the hop at merge point `index` for every traverser waiting in
  // `table` in one pass over the adjacency, into the next merge point, as
  // the walks one by one would leave it (bulk_sweep.cpp): false (nothing
  // done) where the hop is not such or the seeks cost less.
  Result<bool> sweepMerged(std::uint64_t index, MergeTable& table);
  // The label of a hop at `index` a sweep may take (empty: every label);
  // none where the step is no such hop or what it hands on does not merge.
  std::optional<std::string_view> sweptHopLabel(std::uint64_t index) const;
  // The adjacency scan of the hop at `index`; null where the store cannot
  // scan (nothing may be taken off a merge table then).
  Result<std::unique_ptr<ElementIterator<AdjacencyScanRow>>> openHopScan(std::uint64_t index,
                                                                         std::string_view label);
  // The hop at `index` over `scan` from `sources` (sorted by vertex; null:
  // every vertex, each of bulk 1 and release position 0, in id order),
  // each vertex reached handed to the next merge point from the traverser
  // released[rank] of its first way in.
  Result<bool> sweepHop(std::uint64_t index, std::unique_ptr<ElementIterator<AdjacencyScanRow>>& scan,
                        const std::pmr::vector<SweepSource>* sources, const std::pmr::vector<Traverser>& released);

 public:
  // V() with nothing else to do, followed by a hop into a merge point:
  // takes the hop from every vertex in one pass over the adjacency (as
  // sweepMerged does from a merge point), so V() hands nothing on itself.
  // False (nothing done) where the hop is not such or the graph is small.
  Result<bool> sweepEveryVertex(std::uint64_t index);

 private:
  // The smallest index of a merge point with traversers waiting.
  std::optional<std::uint64_t> firstMerged() const noexcept;
  void pushState(Traverser traverser, const StepPosition& at, bool emptySeed);
  // Whether a traverser handed on to `at` enters its reduction at once
  // (BulkPlan::reduceAt), and that entry.
  bool reducesNowAt(const StepPosition& at) const noexcept;
  void reduceNow(Traverser traverser, const StepPosition& at);

 public:
  // A number a step would hand on to `at` in a traverser of bulk `bulk`
  // (the traverser's own in every other respect): true when it went into
  // the reduction there at once, as the traverser would have, with no
  // traverser built; false when the caller must hand the traverser on.
  // Hot path: once per value a walk reduces.
  bool reduceNumberNow(const StepPosition& at, double number, std::uint64_t bulk) noexcept;

 private:

  Shared& shared_;
  const InterpreterConfig& config_;
  std::pmr::memory_resource* resource_;
  const StepList& top_;
  std::int64_t startNanos_;
  Transaction& txn_;
  TraversalContext& context_;
  Worklist worklist_;
  TraverserList results_;
  // The merge points of this run's list (the query's own run only), by
  // step index, with traversers waiting.
  const BulkPlan* bulk_ = nullptr;
  std::pmr::map<std::uint64_t, MergeTable> merging_;
  // The highest top-level step index any popped state stood on.
  std::uint64_t highestIndex_ = 0;
  bool startedFromNull_ = false;
  // The worklist's size when the current turn began (0 while the drain
  // hands on what it released).
  std::size_t turnStart_ = 0;
  // The first failure of a reduction entered at once, reported after the
  // turn that handed the traverser on.
  Result<void> reduceFailure_;
  std::uint32_t pageCount_ = 0;
};

}  // namespace ostrel
