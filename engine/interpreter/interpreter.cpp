#include "engine/interpreter/interpreter.h"

#include <algorithm>
#include <limits>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <new>

#include "engine/base/endian.h"
#include "engine/interpreter/id_adjacency.h"
#include "engine/interpreter/step_refusal.h"
#include "engine/query/property_conversion.h"
#include "engine/query/step_analysis.h"

namespace ostrel {

// What every run of one query shares: the step table, the resolved step
// lists (so each list is resolved once per query, whichever nested run
// meets it first) and the configuration nested runs get.
struct Run::Shared {
  Shared(std::pmr::memory_resource* resource, const InterpreterConfig& config)
      : resource(resource),
        table(config.stepTable != nullptr ? *config.stepTable : defaultStepTable()),
        nestedConfig(config),
        lists(resource),
        argumentLists(resource),
        resolved(resource),
        builtSteps(resource),
        bulk(resource) {
    // Paging counts the results of the whole query, never those of a
    // nested run.
    nestedConfig.paging = nullptr;
    nestedConfig.maxResults = 0;
  }

  struct ListKey {
    const Instruction* data;
    std::size_t size;
    friend bool operator==(const ListKey&, const ListKey&) = default;
  };
  struct ListKeyHash {
    std::size_t operator()(const ListKey& key) const noexcept {
      return std::hash<const void*>()(key.data) * 31 + key.size;
    }
  };

  std::pmr::memory_resource* resource;
  const StepTable& table;
  InterpreterConfig nestedConfig;
  std::pmr::unordered_map<ListKey, const StepList*, ListKeyHash> lists;
  std::pmr::unordered_map<const Value*, const StepList*> argumentLists;
  // Stable homes for the resolved lists and for the one-step lists built
  // from call-shaped arguments.
  std::pmr::list<StepList> resolved;
  std::pmr::list<InstructionList> builtSteps;
  // The query's own list and its bulking plan.
  const StepList* top = nullptr;
  BulkPlan bulk;

  // The property readers of storedProperty, by key.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>()(key); }
  };
  using Readers = std::unordered_map<std::string, std::unique_ptr<PropertyReader>, KeyHash, std::equal_to<>>;
  Readers vertexReaders;
  Readers edgeReaders;
  // The reader of the latest read, its key viewing the map's copy.
  static constexpr std::uint64_t kNoElement = ~std::uint64_t{0};
  struct LastReader {
    std::string_view key;
    PropertyReader* reader = nullptr;
    // The element it read last and the value found (none: nothing kept).
    std::uint64_t element = kNoElement;
    std::optional<PropertyValue> value;
  };
  LastReader lastVertexReader;
  LastReader lastEdgeReader;
  // vertexStringEquals: per key and value, the times asked and, once
  // looked up, the vertices the index holds for it (none: the index cannot
  // answer).
  struct IndexedEquals {
    std::string key;
    std::string value;
    std::uint32_t asked = 0;
    bool lookedUp = false;
    std::optional<std::unordered_set<std::uint64_t>> ids;
  };
  std::list<IndexedEquals> indexedEquals;
  IndexedEquals* lastIndexedEquals = nullptr;
  std::optional<bool> tracesScans;
  std::unique_ptr<VertexLabelReader> labelReader;
  std::pmr::string lastLabel{resource};  // vertexLabel's answer outside a read transaction
};

Run::Run(Shared& shared, const InterpreterConfig& config, std::pmr::memory_resource* resource, const StepList& top,
         std::int64_t startNanos, Transaction& txn, TraversalContext& context)
    : shared_(shared),
      config_(config),
      resource_(resource),
      top_(top),
      startNanos_(startNanos),
      txn_(txn),
      context_(context),
      worklist_(resource),
      results_(resource),
      merging_(resource) {
  if (&top == shared.top && !shared.bulk.empty()) bulk_ = &shared.bulk;
}

bool Run::isNested() const noexcept { return &config_ == &shared_.nestedConfig; }

// --- Step lists ---------------------------------------------------------------------

const StepList& Run::steps(std::span<const Instruction> list) {
  Shared::ListKey key{list.data(), list.size()};
  if (auto found = shared_.lists.find(key); found != shared_.lists.end()) return *found->second;
  const StepList& made = shared_.resolved.emplace_back(resource_, list, shared_.table);
  try {
    shared_.lists.emplace(key, &made);
  } catch (...) {
    shared_.resolved.pop_back();
    throw;
  }
  return made;
}

const StepList* Run::stepsOfArgument(const Value& argument) {
  if (argument.is(ValueKind::bytecode)) return &steps(argument.bytecode().steps);
  if (!argument.is(ValueKind::predicate)) return nullptr;
  if (auto found = shared_.argumentLists.find(&argument); found != shared_.argumentLists.end()) {
    return found->second;
  }
  auto built = ostrel::stepsOfArgument(resource_, argument);
  if (!built) throw std::bad_alloc();
  InstructionList one(resource_);
  for (const Instruction& step : built->steps()) {
    auto copy = cloneInstruction(step, resource_);
    if (!copy) throw std::bad_alloc();
    one.push_back(std::move(*copy));
  }
  InstructionList& kept = shared_.builtSteps.emplace_back(std::move(one));
  const StepList& made = steps(kept);
  shared_.argumentLists.emplace(&argument, &made);
  return &made;
}

// --- Stored properties -----------------------------------------------------------------

Result<std::optional<PropertyValue>> Run::storedProperty(bool edge, std::uint64_t id, std::string_view key) {
  GraphStore& graph = store();
  if (!txn_.readOnly()) {
    return edge ? graph.getEdgeProperty(txn_, id, key, resource_) : graph.getVertexProperty(txn_, id, key, resource_);
  }
  // Most reads repeat the key of the read before (a has() or values()
  // over many elements): that reader is kept at hand.
  constexpr std::uint64_t kNoElement = Shared::kNoElement;
  Shared::LastReader& last = edge ? shared_.lastEdgeReader : shared_.lastVertexReader;
  if (last.reader != nullptr && last.key == key) {
    // The same element again (a condition read it, then the step after
    // the loop it left): the value just read.
    if (last.element == id && last.value) return std::optional<PropertyValue>(PropertyValue(*last.value, resource_));
    auto value = last.reader->read(id, resource_);
    if (value) {
      last.element = id;
      if (*value) {
        last.value.emplace(**value, resource_);
      } else {
        last.value.reset();
        last.element = kNoElement;
      }
    }
    return value;
  }
  Shared::Readers& readers = edge ? shared_.edgeReaders : shared_.vertexReaders;
  auto found = readers.find(key);
  if (found == readers.end()) {
    // A reader may keep a view of its key: it gets the map's own copy.
    found = readers.emplace(std::string(key), nullptr).first;
    auto reader = edge ? graph.edgePropertyReader(txn_, found->first) : graph.propertyReader(txn_, found->first);
    if (!reader) {
      readers.erase(found);
      return fail(reader.error());
    }
    found->second = std::move(*reader);
  }
  last.key = found->first;
  last.reader = found->second.get();
  last.element = kNoElement;
  last.value.reset();
  return found->second->read(id, resource_);
}

Result<std::optional<bool>> Run::vertexStringEquals(std::uint64_t id, std::string_view key, std::string_view value) {
  using Answer = std::optional<bool>;
  // Layout A answers an index look-up by scanning every vertex, within a
  // budget it may run out of: only layout B's index is asked.
  if (!txn_.readOnly() || store().storageFormat() != StorageFormat::layoutB) return Answer();
  value = stripStringHeader(value);
  // A value that still starts with the header after one is taken off is
  // left to the property read.
  if (value.starts_with(kStoredStringHeader)) return Answer();
  Shared::IndexedEquals* entry = shared_.lastIndexedEquals;
  if (entry == nullptr || entry->key != key || entry->value != value) {
    entry = nullptr;
    for (Shared::IndexedEquals& known : shared_.indexedEquals) {
      if (known.key == key && known.value == value) entry = &known;
    }
    if (entry == nullptr) {
      entry = &shared_.indexedEquals.emplace_back();
      entry->key = std::string(key);
      entry->value = std::string(value);
    }
    shared_.lastIndexedEquals = entry;
  }
  if (!entry->lookedUp) {
    if (++entry->asked < kAskedBeforeIndex) return Answer();
    entry->lookedUp = true;
    // The index compares stored bytes: a value stored with the string
    // header is looked up with it, so both forms has() takes as equal are
    // found. Each answer is checked against its property row (exact).
    std::unordered_set<std::uint64_t> ids;
    const std::string headed = std::string(kStoredStringHeader) + entry->value;
    for (std::string_view form : {std::string_view(entry->value), std::string_view(headed)}) {
      auto found = store().findVerticesByIndex(txn_, entry->key, static_cast<std::uint8_t>(PredicateKind::eq),
                                               PropertyValue::string(form), nullptr, nullptr);
      if (!found) {
        if (indexCannotAnswer(found.error())) return Answer();
        return fail(found.error());
      }
      std::uint64_t vertex = 0;
      while (true) {
        auto more = (*found)->next(vertex);
        if (!more) return fail(more.error());
        if (!*more) break;
        if (ids.size() == kMostIndexedEquals) return Answer();
        ids.insert(vertex);
      }
    }
    entry->ids = std::move(ids);
  }
  if (!entry->ids) return Answer();
  return Answer(entry->ids->contains(id));
}

Result<std::optional<std::string_view>> Run::vertexLabel(std::uint64_t id, bool exists) {
  if (!txn_.readOnly()) {
    auto label = store().getVertexLabel(txn_, id, resource_);
    if (!label) {
      if (label.error() == Error::NotFound) return std::optional<std::string_view>();
      return fail(label.error());
    }
    shared_.lastLabel = std::move(label->label);
    return std::optional<std::string_view>(shared_.lastLabel);
  }
  if (!shared_.labelReader) {
    auto reader = store().vertexLabelReader(txn_);
    if (!reader) return fail(reader.error());
    shared_.labelReader = std::move(*reader);
  }
  return shared_.labelReader->read(id, exists);
}

bool Run::recordsPaths() const noexcept { return !shared_.bulk.pathsUnread; }

bool Run::tracesScans() {
  if (!shared_.tracesScans) shared_.tracesScans = traceSourceScans();
  return *shared_.tracesScans;
}

// --- Nested runs ----------------------------------------------------------------------

Result<void> Run::runNested(const StepList& steps, TraverserList& traversers, TraversalContext* context,
                            std::optional<std::int64_t> startNanos) {
  std::optional<TraversalContext> fresh;
  if (context == nullptr) {
    context = &fresh.emplace(resource_);
    context->shareSideEffectsOf(context_);
  }
  Run nested(shared_, shared_.nestedConfig, resource_, steps, startNanos.value_or(startNanos_), txn_, *context);
  return nested.execute(traversers);
}

Result<void> Run::runBranch(const StepList& steps, TraverserList& traversers) {
  TraversalContext branch(resource_);
  branch.shareSideEffectsOf(context_);
  branch.shareCountingStatesOf(context_);
  return runNested(steps, traversers, &branch);
}

// --- Limits ------------------------------------------------------------------------------

Result<void> Run::checkTimeAndShutdown() const {
  if (config_.shutdownFlag != nullptr && (config_.shutdownFlag->load(std::memory_order_relaxed) & 1) != 0) {
    return fail(Error::ShuttingDown);
  }
  // Checked on every turn: the coarse clock (a millisecond limit late by
  // at most a tick).
  std::int64_t elapsedNanos = config_.clock->coarseMonotonicNanos() - startNanos_;
  if (elapsedNanos > 0 && static_cast<std::uint64_t>(elapsedNanos / 1'000'000) > config_.timeoutMs) {
    return fail(Error::TraversalTimeout);
  }
  return {};
}

Result<void> Run::checkScanLimits(std::uint64_t& scanned) const {
  if (worklist_.size() > config_.maxPendingStates) return fail(Error::QueryResultTooLarge);
  if (scanned % 1024 == 0) {
    if (auto checked = checkTimeAndShutdown(); !checked) return checked;
  }
  ++scanned;
  return {};
}

// --- Worklist ------------------------------------------------------------------------------

void Run::pushAt(Traverser traverser, const StepPosition& at, bool emptySeed) {
  if (!emptySeed && mergesAt(at)) {
    auto table = merging_.find(at.index);
    if (table == merging_.end()) {
      table = merging_.try_emplace(at.index, resource_, bulk_->releasesById(at.index)).first;
    }
    table->second.add(std::move(traverser));
    return;
  }
  if (!emptySeed && reducesNowAt(at)) {
    reduceNow(std::move(traverser), at);
    return;
  }
  pushState(std::move(traverser), at, emptySeed);
}

bool Run::reducesNowAt(const StepPosition& at) const noexcept {
  // Only while this turn has queued nothing: then the worklist would run
  // this traverser before anything else, so the reduction sees its inputs
  // in the same order either way (a sum of reals rounds alike).
  return bulk_ != nullptr && !at.hasParent && (at.steps == nullptr || at.steps == &top_) &&
         bulk_->reducesAt(at.index) && worklist_.size() == turnStart_ && !context_.profiling;
}

bool Run::reduceNumberNow(const StepPosition& at, double number, std::uint64_t bulk) noexcept {
  if (!reducesNowAt(at)) return false;
  const StepPosition position{at.index, &top_, 0, false};
  highestIndex_ = std::max(highestIndex_, at.index);
  switch (bulk_->reduceAt[at.index]) {
    case BulkPlan::kReduceCount:
      context_.count.mark.record(position);
      context_.count.value += bulk;
      break;
    case BulkPlan::kReduceSum: context_.sumNumber(position, number, bulk); break;
    case BulkPlan::kReduceMean: context_.meanNumber(position, number, bulk); break;
    case BulkPlan::kReduceMax: context_.extremeNumber(true, position, number); break;
    default: context_.extremeNumber(false, position, number); break;
  }
  return true;
}

void Run::reduceNow(Traverser traverser, const StepPosition& at) {
  PendingState state;
  state.traverser = std::move(traverser);
  state.stepIndex = at.index;
  state.steps = &top_;
  highestIndex_ = std::max(highestIndex_, at.index);
  StepCall call(*this, state);
  if (auto reduced = top_.handler(at.index)(call); !reduced && reduceFailure_) reduceFailure_ = std::move(reduced);
}

void Run::pushState(Traverser traverser, const StepPosition& at, bool emptySeed) {
  PendingState state;
  state.traverser = std::move(traverser);
  state.stepIndex = at.index;
  state.steps = at.steps != nullptr ? at.steps : &top_;
  state.parentStepIndex = at.parentStepIndex;
  state.hasParent = at.hasParent;
  state.emptySeed = emptySeed;
  worklist_.push(std::move(state));
}

void Run::finishNow(Traverser traverser) {
  // A result stands for itself alone: a bulk left (no absorber took it)
  // is as many results.
  for (; traverser.bulk > 1; --traverser.bulk) {
    Traverser copy = traverser.clone();
    copy.bulk = 1;
    if (results_.size() == results_.capacity()) results_.reserve(grownCapacity(results_.size()));
    results_.push_back(std::move(copy));
  }
  if (results_.size() == results_.capacity()) results_.reserve(grownCapacity(results_.size()));
  results_.push_back(std::move(traverser));
}

std::optional<std::uint64_t> Run::firstMerged() const noexcept {
  for (const auto& [index, table] : merging_) {
    if (!table.empty()) return index;
  }
  return std::nullopt;
}

Result<bool> Run::releaseMerged(std::uint64_t index) {
  auto found = merging_.find(index);
  if (found == merging_.end() || found->second.empty()) return false;
  MergeTable& table = found->second;
  auto swept = sweepMerged(index, table);
  if (!swept) return swept;
  if (*swept) {
    merging_.erase(found);
    return true;
  }
  // The batch goes in in its order: the loop turns what a drain released
  // round, so the first runs first.
  std::pmr::vector<Traverser> batch(resource_);
  batch.reserve(kMergeBatch);
  while (batch.size() < kMergeBatch && !table.empty()) batch.push_back(table.takeFirst());
  if (table.empty()) merging_.erase(found);
  const StepPosition at{index, &top_, 0, false};
  for (Traverser& traverser : batch) pushState(std::move(traverser), at, false);
  return true;
}

// --- The loop ------------------------------------------------------------------------------

void Run::endOfList(PendingState state) {
  if (state.hasParent) {
    // Back to the repeat, which decides whether the traverser loops again,
    // with this pass counted.
    if (state.parentStepIndex <= std::numeric_limits<std::uint32_t>::max()) {
      auto loop = static_cast<std::uint32_t>(state.parentStepIndex);
      std::uint32_t done = state.traverser.loopCounters().find(loop).value_or(0);
      state.traverser.setLoopCounter(loop, done + 1);
    }
    pushAt(std::move(state.traverser), StepPosition{state.parentStepIndex, &top_, 0, false});
    return;
  }
  const Value& element = state.traverser.element;
  std::optional<std::uint64_t> bookmarkId;
  char bookmarkKind = 0;
  if (element.is(ValueKind::vertex)) {
    bookmarkId = element.vertex().id;
    bookmarkKind = 'v';
  } else if (element.is(ValueKind::edge)) {
    bookmarkId = element.edge().id;
    bookmarkKind = 'e';
  }
  finishNow(std::move(state.traverser));
  if (config_.paging == nullptr) return;
  if (++pageCount_ != config_.pageSize) return;
  // The page is full: remember where it ended and take no further states.
  PagingState& paging = *config_.paging;
  paging.hasMore = 1;
  if (bookmarkId) {
    paging.bookmark[0] = static_cast<std::uint8_t>(bookmarkKind);
    paging.bookmark[1] = 'b';
    storeBig<std::uint64_t>(paging.bookmark.data() + 2, *bookmarkId);
    paging.bookmarkLength = 10;
  }
  worklist_.clear();
}

void Run::recordProfile(const PendingState& state, std::int64_t handlerStart) {
  if (state.steps != &top_ || state.hasParent || state.stepIndex >= top_.size()) return;
  try {
    if (context_.profile.size() < top_.size()) context_.profile.resize(top_.size());
  } catch (const std::bad_alloc&) {
    return;  // a lost profile record is not an error
  }
  ProfileEntry& entry = context_.profile[state.stepIndex];
  entry.count += 1;
  std::int64_t elapsed = nowNanos() - handlerStart;
  entry.durationNanos += elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
}

Result<void> Run::execute(TraverserList& traversers) {
  try {
    if (traversers.empty()) {
      startedFromNull_ = true;
      pushAt(Traverser::make(resource_, Value()), StepPosition{0, &top_, 0, false});
    } else {
      for (Traverser& start : traversers) pushAt(std::move(start), StepPosition{0, &top_, 0, false});
      traversers.clear();
      worklist_.reverseFrom(0);
    }

    while (true) {
      if (!reduceFailure_) return std::move(reduceFailure_);
      if (worklist_.empty()) {
        turnStart_ = 0;
        auto released = drainBarriers();
        if (!released) return fail(released.error());
        if (!*released) break;
        worklist_.reverseFrom(0);
        continue;
      }
      if (auto checked = checkTimeAndShutdown(); !checked) return checked;

      PendingState state = worklist_.pop();
      if (worklist_.size() > config_.maxPendingStates) return fail(Error::QueryResultTooLarge);
      // What this turn pushes runs in the order it was pushed.
      const std::size_t turnStart = worklist_.size();
      turnStart_ = turnStart;
      const StepList& list = *state.steps;
      if (&list == &top_ && !state.hasParent) highestIndex_ = std::max(highestIndex_, state.stepIndex);
      std::int64_t handlerStart = context_.profiling ? nowNanos() : 0;

      if (state.stepIndex >= list.size()) {
        endOfList(std::move(state));
        if (config_.maxResults != 0 && results_.size() > config_.maxResults) return fail(Error::QueryResultTooLarge);
        continue;
      }
      // A vertex at the head of a closing adjacency chain is answered by
      // walking ids; profiling wants every step timed, so it goes the
      // general way.
      if (!context_.profiling && &list == &top_ && !state.hasParent && !state.emptySeed &&
          state.traverser.bulk == 1 && state.traverser.element.is(ValueKind::vertex)) {
        auto shortcut = tryIdAdjacency(*this, state);
        if (!shortcut) return fail(shortcut.error());
        if (*shortcut) {
          worklist_.reverseFrom(turnStart);
          continue;
        }
      }
      Result<void> outcome;
      if (list.writes(state.stepIndex) && (txn_.readOnly() || config_.readOnly)) {
        outcome = fail(Error::ReadOnlySession);
      } else {
        StepCall call(*this, state);
        outcome = list.handler(state.stepIndex)(call);
      }
      worklist_.reverseFrom(turnStart);
      if (context_.profiling) recordProfile(state, handlerStart);
      if (!outcome) {
        const Instruction& step = list[state.stepIndex];
        describeEmptyName(config_.failureDetail, outcome.error(), step.position, step.name.view());
        return outcome;
      }
      if (config_.maxResults != 0 && results_.size() > config_.maxResults) return fail(Error::QueryResultTooLarge);
    }

    if (!reduceFailure_) return std::move(reduceFailure_);
    traversers.clear();
    return appendTraversers(traversers, results_);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  } catch (const std::length_error&) {
    return fail(Error::OutOfMemory);
  }
}

Result<void> interpretTraversal(const InterpreterConfig& config, std::pmr::memory_resource* resource,
                                std::span<const Instruction> steps, TraverserList& traversers,
                                std::int64_t startNanos, Transaction& txn, TraversalContext& context) {
  try {
    Run::Shared shared(resource, config);
    StepList top(resource, steps, shared.table);
    shared.top = &top;
    shared.bulk = bulkPlanOf(resource, top, shared.table);
    Run run(shared, config, resource, top, startNanos, txn, context);
    return run.execute(traversers);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace ostrel
