/*
 * Makes copies of a traversal position cheap through reference counts and copy on write, and grows
 * the lists that hold them. The copying methods raise the counts on the path and the extras block;
 * releaseShared lowers them and frees what reaches zero. Writes to labels, loop counters, sack or
 * pending edge go through extrasForWrite, which hands out a block no other traverser holds, while
 * appending to the path links a new node in front of the shared ones. Failures travel as
 * std::bad_alloc until initTraverser, cloneTraverser and appendTraversers turn them into
 * OutOfMemory.
 */
#include "engine/interpreter/traverser.h"

#include <algorithm>
#include <limits>
#include <new>

#include "engine/query/value_clone.h"

namespace ostrel {
namespace {

// Turns a failed cloneValue into std::bad_alloc, so the methods below can build on copies without
// passing a Result along.
Value copyOf(const Value& value, std::pmr::memory_resource* resource) {
  auto copy = cloneValue(value, resource);
  if (!copy) throw std::bad_alloc();
  return std::move(*copy);
}

template <class Node, class... Args>
Node* createNode(std::pmr::memory_resource* resource, Args&&... args) {
  void* memory = resource->allocate(sizeof(Node), alignof(Node));
  try {
    return ::new (memory) Node(std::forward<Args>(args)...);
  } catch (...) {
    // A constructor that threw leaves no object to destroy, only the raw block, which must go back
    // with the size and alignment it was requested with.
    resource->deallocate(memory, sizeof(Node), alignof(Node));
    throw;
  }
}

template <class Node>
void destroyNode(Node* node, std::pmr::memory_resource* resource) noexcept {
  node->~Node();
  resource->deallocate(node, sizeof(Node), alignof(Node));
}

}  // namespace

// The parts a copy shares until one side changes them.
struct Traverser::Extras {
  explicit Extras(std::pmr::memory_resource* resource) noexcept
      : labels(resource), labeledValues(resource), loopCounters(resource), pendingProperties(resource) {}

  // Starts at 1 for the traverser that creates the block; a count of 1 is what lets extrasForWrite
  // change it in place.
  std::uint32_t references = 1;
  LabelSet labels;
  ValueMap labeledValues;
  LoopCounterMap loopCounters;
  Value sack;
  // Kept apart from the value, so a sack set to a null Value still differs from no sack.
  bool hasSack = false;
  OptionalByteString pendingEdgeLabel;
  std::optional<std::uint64_t> pendingFrom;
  std::optional<std::uint64_t> pendingTo;
  ValueMap pendingProperties;
};

// --- LoopCounterMap ------------------------------------------------------------

std::optional<std::uint32_t> LoopCounterMap::find(std::uint32_t loop) const noexcept {
  for (const auto& [id, count] : entries_) {
    if (id == loop) return count;
  }
  return std::nullopt;
}

// Overwrites an existing entry, so a loop id occurs at most once and find may stop at its first
// match.
void LoopCounterMap::set(std::uint32_t loop, std::uint32_t count) {
  for (auto& [id, counter] : entries_) {
    if (id == loop) {
      counter = count;
      return;
    }
  }
  entries_.emplace_back(loop, count);
}

void LoopCounterMap::erase(std::uint32_t loop) noexcept {
  std::erase_if(entries_, [loop](const auto& entry) { return entry.first == loop; });
}

std::optional<std::uint32_t> LoopCounterMap::counterOfLargestLoop() const noexcept {
  if (entries_.empty()) return std::nullopt;
  // Entries stand in the order they were first set, so the largest id has to be searched for: with
  // (5, 2) and (3, 9) the result is 2, the count under id 5.
  auto largest = std::max_element(entries_.begin(), entries_.end(),
                                  [](const auto& a, const auto& b) { return a.first < b.first; });
  return largest->second;
}

// --- Traverser -------------------------------------------------------------------

Traverser Traverser::make(std::pmr::memory_resource* resource, Value element) {
  Traverser traverser;
  traverser.resource_ = resource;
  if (element.is(ValueKind::vertex) || element.is(ValueKind::edge)) {
    // The copy has to be taken before the element is moved away below. The PathEntry is built here
    // because its constructor is open only to Traverser; createNode then just moves it into place.
    traverser.path_ = createNode<PathEntry>(resource, PathEntry(resource, copyOf(element, resource)));
  }
  traverser.element = std::move(element);
  return traverser;
}

// The element is copied before withElement raises any count, so a failed copy leaves the counts as
// they were.
Traverser Traverser::clone() const { return withElement(copyOf(element, resource_)); }

Traverser Traverser::withElement(Value newElement) const {
  Traverser copy;
  copy.resource_ = resource_;
  copy.element = std::move(newElement);
  copy.bulk = bulk;
  if (path_ != nullptr) ++path_->references_;
  copy.path_ = path_;
  if (extras_ != nullptr) ++extras_->references;
  copy.extras_ = extras_;
  return copy;
}

// The path comes from this traverser and the extras from the other. Both must use one resource,
// because the last holder frees the extras block through its own resource_.
Traverser Traverser::withElementAndExtrasOf(Value newElement, const Traverser& extrasFrom) const {
  Traverser copy;
  copy.resource_ = resource_;
  copy.element = std::move(newElement);
  copy.bulk = bulk;
  if (path_ != nullptr) ++path_->references_;
  copy.path_ = path_;
  if (extrasFrom.extras_ != nullptr) ++extrasFrom.extras_->references;
  copy.extras_ = extrasFrom.extras_;
  return copy;
}

void Traverser::releasePath(PathEntry* entry) noexcept {
  // Iterative, so a path of any length is released without recursion.
  while (entry != nullptr && --entry->references_ == 0) {
    // Read before the node is destroyed, since the link dies with it. The reference the node held
    // on it passes to the loop, which gives it up on the next turn.
    PathEntry* older = entry->older_;
    destroyNode(entry, entry->resource_);
    entry = older;
  }
}

void Traverser::releaseShared() noexcept {
  releasePath(std::exchange(path_, nullptr));
  if (extras_ != nullptr && --extras_->references == 0) destroyNode(extras_, resource_);
  extras_ = nullptr;
}

std::pmr::vector<const PathEntry*> Traverser::pathEntries(std::pmr::memory_resource* resource) const {
  std::pmr::vector<const PathEntry*> entries(pathLength(), nullptr, resource);
  std::size_t at = entries.size();
  // The links run from newest to oldest, so the vector is filled from the back: three entries land
  // at 2, 1 and 0. The pointers are borrowed and last only while a traverser holds the path.
  for (const PathEntry* entry = path_; entry != nullptr; entry = entry->older_) entries[--at] = entry;
  return entries;
}

void Traverser::appendPath(Value object) {
  // length_ has 32 bits; one more entry would wrap it to 0 and pathEntries would size its vector
  // wrongly.
  if (pathLength() == std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
  PathEntry* entry = createNode<PathEntry>(resource_, PathEntry(resource_, std::move(object)));
  entry->older_ = path_;  // takes over this traverser's reference
  // Must come before path_ changes, as pathLength() reads the old newest entry: a path of 2 gives
  // the new one length 3.
  entry->length_ = static_cast<std::uint32_t>(pathLength() + 1);
  path_ = entry;
}

void Traverser::extendPath() { appendPath(copyOf(element, resource_)); }

void Traverser::addLabelToLastPathEntry(std::string_view label) {
  if (path_ == nullptr) return;
  if (path_->references_ > 1) {
    // Shared with a copy: this traverser gets its own newest entry.
    PathEntry fresh(resource_, copyOf(path_->object_, resource_));
    fresh.labels_.reserve(path_->labels_.size() + 1);
    for (const ByteString& old : path_->labels_) fresh.labels_.emplace_back(old.view(), resource_);
    PathEntry* entry = createNode<PathEntry>(resource_, std::move(fresh));
    entry->older_ = path_->older_;
    // The old entry and its replacement now both point at the older one, so it needs a second
    // reference.
    if (entry->older_ != nullptr) ++entry->older_->references_;
    entry->length_ = path_->length_;
    --path_->references_;  // still held by the copies
    path_ = entry;
  }
  path_->labels_.emplace_back(label, resource_);
}

// Returns a block held by this traverser alone: a new one if there is none, the present one if
// unshared, else a deep copy. extras_ is switched only after the whole copy has succeeded, so a
// throw leaves this traverser on the shared block with its count untouched.
Traverser::Extras& Traverser::extrasForWrite() {
  if (extras_ == nullptr) {
    extras_ = createNode<Extras>(resource_, resource_);
    return *extras_;
  }
  if (extras_->references == 1) return *extras_;
  Extras* copy = createNode<Extras>(resource_, resource_);
  try {
    if (!extras_->labels.empty()) {
      copy->labels.reserve(extras_->labels.size());
      for (const ByteString& label : extras_->labels) copy->labels.emplace_back(label.view(), resource_);
    }
    if (!extras_->labeledValues.empty()) {
      auto values = cloneValueMap(extras_->labeledValues, resource_);
      if (!values) throw std::bad_alloc();
      copy->labeledValues = std::move(*values);
    }
    for (const auto& [loop, count] : extras_->loopCounters.entries()) copy->loopCounters.set(loop, count);
    if (extras_->hasSack) {
      copy->sack = copyOf(extras_->sack, resource_);
      copy->hasSack = true;
    }
    if (extras_->pendingEdgeLabel) copy->pendingEdgeLabel.emplace(extras_->pendingEdgeLabel->view(), resource_);
    copy->pendingFrom = extras_->pendingFrom;
    copy->pendingTo = extras_->pendingTo;
    if (!extras_->pendingProperties.empty()) {
      auto properties = cloneValueMap(extras_->pendingProperties, resource_);
      if (!properties) throw std::bad_alloc();
      copy->pendingProperties = std::move(*properties);
    }
  } catch (...) {
    destroyNode(copy, resource_);
    throw;
  }
  // Cannot reach zero, because the count was above 1 on entry.
  --extras_->references;
  extras_ = copy;
  return *extras_;
}

const LabelSet& Traverser::labels() const noexcept {
  // Stands in for a missing block so callers can hold a reference without a null check. It stays
  // empty, so the null resource, which throws on allocation, is never asked for memory.
  static const LabelSet kNone(std::pmr::null_memory_resource());
  return extras_ == nullptr ? kNone : extras_->labels;
}

const ValueMap& Traverser::labeledValues() const noexcept {
  static const ValueMap kNone(std::pmr::null_memory_resource());
  return extras_ == nullptr ? kNone : extras_->labeledValues;
}

void Traverser::addLabel(std::string_view label, Value value) {
  Extras& extras = extrasForWrite();
  extras.labels.emplace_back(label, resource_);
  extras.labeledValues.put(label, std::move(value));
}

const LoopCounterMap& Traverser::loopCounters() const noexcept {
  static const LoopCounterMap kNone(std::pmr::null_memory_resource());
  return extras_ == nullptr ? kNone : extras_->loopCounters;
}

void Traverser::setLoopCounter(std::uint32_t loop, std::uint32_t count) {
  // Setting the count it has changes nothing: no copy of a shared block.
  if (extras_ != nullptr && extras_->loopCounters.find(loop) == count) return;
  extrasForWrite().loopCounters.set(loop, count);
}

void Traverser::clearLoopCounter(std::uint32_t loop) { extrasForWrite().loopCounters.erase(loop); }

const Value* Traverser::sack() const noexcept {
  return extras_ != nullptr && extras_->hasSack ? &extras_->sack : nullptr;
}

void Traverser::setSack(Value value) {
  Extras& extras = extrasForWrite();
  extras.sack = std::move(value);
  extras.hasSack = true;
}

void Traverser::clearSack() {
  // Leaves early so that a shared block is not copied just to clear nothing.
  if (sack() == nullptr) return;
  Extras& extras = extrasForWrite();
  extras.sack = Value();
  extras.hasSack = false;
}

const ByteString* Traverser::pendingEdgeLabel() const noexcept {
  return extras_ != nullptr && extras_->pendingEdgeLabel ? &*extras_->pendingEdgeLabel : nullptr;
}

std::optional<std::uint64_t> Traverser::pendingFrom() const noexcept {
  return extras_ == nullptr ? std::nullopt : extras_->pendingFrom;
}

std::optional<std::uint64_t> Traverser::pendingTo() const noexcept {
  return extras_ == nullptr ? std::nullopt : extras_->pendingTo;
}

void Traverser::setPendingEdge(std::string_view label) { extrasForWrite().pendingEdgeLabel.emplace(label, resource_); }
void Traverser::setPendingFrom(std::uint64_t vertex) { extrasForWrite().pendingFrom = vertex; }
void Traverser::setPendingTo(std::uint64_t vertex) { extrasForWrite().pendingTo = vertex; }

void Traverser::clearPendingEdge() {
  if (extras_ == nullptr) return;
  // Detaches from the copies first, so they keep their own pending edge when this one is dropped.
  Extras& extras = extrasForWrite();
  extras.pendingEdgeLabel.reset();
  extras.pendingFrom.reset();
  extras.pendingTo.reset();
  extras.pendingProperties = ValueMap(resource_);
}

const ValueMap* Traverser::pendingEdgeProperties() const noexcept {
  return extras_ == nullptr || extras_->pendingProperties.empty() ? nullptr : &extras_->pendingProperties;
}

void Traverser::setPendingEdgeProperty(std::string_view key, Value value) {
  extrasForWrite().pendingProperties.put(key, std::move(value));
}

// --- Free functions ------------------------------------------------------------------

Result<Traverser> initTraverser(std::pmr::memory_resource* resource, Value element) {
  try {
    return Traverser::make(resource, std::move(element));
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<Traverser> cloneTraverser(const Traverser& source) {
  try {
    return source.clone();
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

// A length of 4 gives c = 5 and 5 + 2 + 1 = 8. When the sum would overflow it returns the largest
// size_t, a request reserve refuses with std::length_error.
std::size_t grownCapacity(std::size_t length) noexcept {
  std::size_t c = length + 1;
  std::size_t half = c / 2;
  if (c > std::numeric_limits<std::size_t>::max() - half - 1) return std::numeric_limits<std::size_t>::max();
  return c + half + 1;
}

Result<void> appendTraversers(TraverserList& list, std::span<Traverser> traversers) {
  try {
    if (list.capacity() - list.size() < traversers.size()) {
      // All growth happens before the first move, so a failure leaves both list and span
      // untouched. With 3 of 3 slots used, adding 1 reserves max(7, 4) = 7 and adding 10 reserves
      // max(7, 13) = 13.
      list.reserve(std::max(grownCapacity(list.size()), list.size() + traversers.size()));
    }
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  } catch (const std::length_error&) {
    return fail(Error::OutOfMemory);
  }
  for (Traverser& traverser : traversers) list.push_back(std::move(traverser));
  return {};
}

std::uint32_t currentLoopCount(const PendingState& state) noexcept {
  const LoopCounterMap& counters = state.traverser.loopCounters();
  if (state.hasParent) {
    // Loop ids have 32 bits; without this check the cast would turn 2^32 + 3 into 3 and read
    // another loop's counter.
    if (state.parentStepIndex > std::numeric_limits<std::uint32_t>::max()) return 0;
    return counters.find(static_cast<std::uint32_t>(state.parentStepIndex)).value_or(0);
  }
  return counters.counterOfLargestLoop().value_or(0);
}

std::uint32_t largestLoopCount(const Traverser& traverser) noexcept {
  return traverser.loopCounters().counterOfLargestLoop().value_or(0);
}

void Worklist::push(PendingState state) {
  if (states_.size() == states_.capacity()) {
    try {
      // Reserving here, not in push_back, keeps growth to grownCapacity instead of the library's
      // own factor: a full list of 8 goes to 14.
      states_.reserve(grownCapacity(states_.size()));
    } catch (const std::length_error&) {
      throw std::bad_alloc();
    }
  }
  states_.push_back(std::move(state));
}

}  // namespace ostrel
