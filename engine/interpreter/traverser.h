#pragma once
// Traverser: one moving position of a running traversal: the element it
// stands on, the path that led there (each entry an object and the labels
// as() gave it), every label applied, the values stored under those labels,
// its repeat loop counters, its sack and the half-built edge of an addE.
// PendingState: one entry of the interpreter's worklist, a Traverser and
// the place in a step list where it continues.
//
// Sharing: copying a traverser is the interpreter's commonest operation
// (every step that hands on more than one output copies), so a copy shares
// everything but its element:
// - the path is a persistent list, newest entry first: appending makes one
//   new node that points at the shared older ones; giving the last entry a
//   label copies that one node when it is shared (copy on write);
// - labels, labelled values, loop counters, sack and pending edge live in
//   one block shared between copies and copied on the first change.
// The bulk is copied along with the element.
// Copies are therefore independent in behaviour (a label added to a copy is
// never seen by its source) while costing two reference counts and the
// element's own copy. Counts are plain integers: a traverser and its copies
// belong to one run on one thread.
//
// Memory: everything comes from the resource the traverser was made with
// (the run's arena); a traverser and its copies must be destroyed before
// that resource. Releasing a path of any length takes no recursion.
//
// Allocation: the operations without Result throw std::bad_alloc, as the
// Value makers do; the interpreter turns it into OutOfMemory at its
// boundary. initTraverser and cloneTraverser are the non-throwing forms
// for code outside a run.

#include <algorithm>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/error.h"
#include "engine/query/value.h"

namespace ostrel {

class StepList;

// One entry of a path: an object and the labels as() gave it. Entries are
// immutable once shared; see Traverser.
struct PathEntry {
  const Value& object() const noexcept { return object_; }
  const LabelSet& labels() const noexcept { return labels_; }

 private:
  friend class Traverser;
  PathEntry(std::pmr::memory_resource* resource, Value object) noexcept
      : object_(std::move(object)), labels_(resource), resource_(resource) {}

  Value object_;
  LabelSet labels_;
  PathEntry* older_ = nullptr;  // one reference held
  std::pmr::memory_resource* resource_;
  std::uint32_t references_ = 1;
  std::uint32_t length_ = 1;  // entries up to and including this one
};

// repeat step index -> passes started; a handful of entries at most.
class LoopCounterMap {
 public:
  explicit LoopCounterMap(std::pmr::memory_resource* resource) noexcept : entries_(resource) {}

  std::optional<std::uint32_t> find(std::uint32_t loop) const noexcept;
  // Throws std::bad_alloc.
  void set(std::uint32_t loop, std::uint32_t count);
  void erase(std::uint32_t loop) noexcept;
  bool empty() const noexcept { return entries_.empty(); }
  // The counter under the largest loop id; none when empty.
  std::optional<std::uint32_t> counterOfLargestLoop() const noexcept;
  std::span<const std::pair<std::uint32_t, std::uint32_t>> entries() const noexcept { return entries_; }

 private:
  std::pmr::vector<std::pair<std::uint32_t, std::uint32_t>> entries_;
};

class Traverser {
 public:
  // An empty traverser: a null element, no path, no resource. What a
  // handler leaves behind when it moved the traverser on.
  Traverser() noexcept = default;
  // A new traverser on `element` (taken over): a vertex or an edge starts
  // the path with a copy of itself; any other Value an empty path.
  static Traverser make(std::pmr::memory_resource* resource, Value element);

  Traverser(Traverser&& other) noexcept
      : element(std::move(other.element)),
        bulk(std::exchange(other.bulk, 1)),
        resource_(other.resource_),
        path_(std::exchange(other.path_, nullptr)),
        extras_(std::exchange(other.extras_, nullptr)) {}
  // Inline: the worklist moves traversers on every turn.
  Traverser& operator=(Traverser&& other) noexcept {
    if (this != &other) {
      release();
      element = std::move(other.element);
      bulk = std::exchange(other.bulk, 1);
      resource_ = other.resource_;
      path_ = std::exchange(other.path_, nullptr);
      extras_ = std::exchange(other.extras_, nullptr);
    }
    return *this;
  }
  Traverser(const Traverser&) = delete;
  Traverser& operator=(const Traverser&) = delete;
  ~Traverser() { release(); }

  // A copy: a deep copy of the element, everything else shared.
  Traverser clone() const;
  // A copy standing on `newElement` (taken over) with the same history:
  // what a step that replaces the element hands on. No deep copy at all.
  Traverser withElement(Value newElement) const;
  // As withElement, but sharing the labels, labelled values, loop
  // counters, sack and pending edge of `extrasFrom` (same resource): for a
  // caller that knows they are what this traverser's would be after the
  // same changes, so many traversers share one block instead of a copy
  // each.
  Traverser withElementAndExtrasOf(Value newElement, const Traverser& extrasFrom) const;

  std::pmr::memory_resource* resource() const noexcept { return resource_; }

  // The current object.
  Value element;
  // How many traversers this one stands for: equal traversers merged at a
  // merge point (bulk.h) go on as one, and the steps that count, sum or
  // deduplicate read the bulk; copies carry it.
  std::uint64_t bulk = 1;

  // --- Path ----------------------------------------------------------------
  std::size_t pathLength() const noexcept { return path_ == nullptr ? 0 : path_->length_; }
  // The newest entry, or null when the path is empty.
  const PathEntry* lastPathEntry() const noexcept { return path_; }
  // Every entry, oldest first.
  std::pmr::vector<const PathEntry*> pathEntries(std::pmr::memory_resource* resource) const;
  template <class F>
  void forEachPathEntryNewestFirst(F&& visit) const {
    for (const PathEntry* entry = path_; entry != nullptr; entry = entry->older_) visit(*entry);
  }
  // Appends an entry holding `object` (taken over) with no labels.
  void appendPath(Value object);
  // Records the element in the path: appends a deep copy of it.
  void extendPath();
  // Adds `label` to the newest path entry's labels; nothing when the path
  // is empty.
  void addLabelToLastPathEntry(std::string_view label);

  // --- Labels --------------------------------------------------------------
  // Every label applied by as(), in order (repeats kept).
  const LabelSet& labels() const noexcept;
  // Label -> the Value the traverser stood on when it got the label.
  const ValueMap& labeledValues() const noexcept;
  // Records as(label): appends the label and stores `value` (taken over)
  // under it, replacing an earlier value of that label in place.
  void addLabel(std::string_view label, Value value);

  // Whether it carries (or once carried) labels, loop counters, a sack or
  // a pending edge.
  bool carriesExtras() const noexcept { return extras_ != nullptr; }

  // --- Loops, sack, pending edge ---------------------------------------------
  const LoopCounterMap& loopCounters() const noexcept;
  void setLoopCounter(std::uint32_t loop, std::uint32_t count);
  void clearLoopCounter(std::uint32_t loop);

  // The sack, or null when unset.
  const Value* sack() const noexcept;
  void setSack(Value value);
  void clearSack();

  // The label of an addE whose ends are not known yet; null when no edge is
  // pending (an empty label is a pending edge with an empty label).
  const ByteString* pendingEdgeLabel() const noexcept;
  std::optional<std::uint64_t> pendingFrom() const noexcept;
  std::optional<std::uint64_t> pendingTo() const noexcept;
  void setPendingEdge(std::string_view label);
  void setPendingFrom(std::uint64_t vertex);
  void setPendingTo(std::uint64_t vertex);
  void clearPendingEdge();
  // Properties given to the pending edge before its ends were known
  // (addE('x').property('k', v).to(...)): written with the edge. Null when
  // there are none.
  const ValueMap* pendingEdgeProperties() const noexcept;
  // Records `key` = `value` (taken over), replacing an earlier value.
  void setPendingEdgeProperty(std::string_view key, Value value);

 private:
  struct Extras;

  void release() noexcept {
    if (path_ != nullptr || extras_ != nullptr) releaseShared();
  }
  void releaseShared() noexcept;
  static void releasePath(PathEntry* entry) noexcept;
  Extras& extrasForWrite();

  std::pmr::memory_resource* resource_ = nullptr;
  PathEntry* path_ = nullptr;  // newest entry; one reference held
  Extras* extras_ = nullptr;   // null: all empty; one reference held
};

// The non-throwing forms: OutOfMemory.
Result<Traverser> initTraverser(std::pmr::memory_resource* resource, Value element);
Result<Traverser> cloneTraverser(const Traverser& source);

// The run's list of finished traversers, and the in/out list of a run.
using TraverserList = std::pmr::vector<Traverser>;

// Moves `traversers` onto the end of `list`, in order. OutOfMemory, with
// `list` unchanged.
Result<void> appendTraversers(TraverserList& list, std::span<Traverser> traversers);

// One worklist entry. A state that continues in the list its predecessor
// ran in carries that list and the same repeat return point; only a repeat
// step sends a traverser into another list (its body).
struct PendingState {
  Traverser traverser;
  // Index of the next step to run in `steps`.
  std::uint64_t stepIndex = 0;
  // The list to run; never null inside a run (the run's top-level list or a
  // repeat body).
  const StepList* steps = nullptr;
  // With hasParent: the index, in the top-level list, of the repeat whose
  // body `steps` is; the traverser returns there when the body ends.
  std::uint64_t parentStepIndex = 0;
  bool hasParent = false;
  // The synthetic traverser fed to a reducing step that nothing reached: the
  // step records its barrier without adding a value.
  bool emptySeed = false;
  // A source step's scan continuing (steps_source.cpp): the last element id
  // it handed on; 0 for a traverser arriving at the step.
  std::uint64_t resumeAfter = 0;
};

// The value of loops() for a state: inside a repeat body the counter of
// that repeat (the passes done before this one; 0 when absent); outside,
// the counter of the largest loop id (0 when there is none).
std::uint32_t currentLoopCount(const PendingState& state) noexcept;
// What loops() reads in a nested run started from `traverser`: the counter
// of its largest loop id, 0 when there is none.
std::uint32_t largestLoopCount(const Traverser& traverser) noexcept;

// The worklist: a stack of states, the top runs next. The loop turns round
// what one turn pushed (reverseFrom), so the states a turn pushes run in
// the order they were pushed, each carried to its end before the next one
// starts (depth first). It grows to c + c/2 + 1 entries with c = length + 1
// when full, so pushes stay cheap and predictable.
class Worklist {
 public:
  explicit Worklist(std::pmr::memory_resource* resource) noexcept : states_(resource) {}

  bool empty() const noexcept { return states_.empty(); }
  std::size_t size() const noexcept { return states_.size(); }
  std::size_t capacity() const noexcept { return states_.capacity(); }
  // Throws std::bad_alloc, leaving the worklist unchanged.
  void push(PendingState state);
  // Requires !empty().
  PendingState pop() noexcept {
    PendingState state = std::move(states_.back());
    states_.pop_back();
    return state;
  }
  void clear() noexcept { states_.clear(); }
  // Turns the states from `from` to the top round, so the first of them
  // runs next; nothing when fewer than two are there.
  void reverseFrom(std::size_t from) noexcept {
    if (from + 1 < states_.size()) std::reverse(states_.begin() + static_cast<std::ptrdiff_t>(from), states_.end());
  }

 private:
  std::pmr::vector<PendingState> states_;
};

// The capacity a full growable list of `length` entries grows to.
std::size_t grownCapacity(std::size_t length) noexcept;

}  // namespace ostrel
