#include "engine/interpreter/bulk.h"

#include <algorithm>
#include <string_view>

#include "engine/base/env.h"
#include "engine/interpreter/step_dispatch.h"

namespace ostrel {
namespace {

bool among(std::span<const std::string_view> names, std::string_view name) noexcept {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Steps that hand each traverser on (or drop it) by its element alone.
// (otherV is not one: it reads the vertex the path came from.)
constexpr std::string_view kElementSteps[] = {
    "out",    "in",       "both",   "outE",  "inE",      "bothE", "outV",  "inV",     "bothV",
    "has",    "hasLabel", "hasId",  "hasKey", "hasValue", "hasNot", "is",  "identity", "values", "id",
    "label",  "key",      "value",  "properties", "constant"};
// Of those, the ones that walk to vertices: many ways may meet there.
constexpr std::string_view kVertexWalks[] = {"out", "in", "both", "outV", "inV", "bothV"};
// Reductions that read the bulk and answer one value.
constexpr std::string_view kReductions[] = {"count", "sum", "mean", "max", "min"};

bool argumentsPlain(const Instruction& step) noexcept {
  if (!step.nested.empty() || !step.until.empty()) return false;
  return std::none_of(step.arguments.begin(), step.arguments.end(),
                      [](const Value& argument) { return argument.is(ValueKind::bytecode); });
}

// Whether nothing from step `from` on can tell the order traversers arrive
// in: the first absorber there that is a reduction or groupCount is a
// count, sum or mean, and in between only element steps and dedup (which
// keeps one of each kind of element in any order: the reduction counts or
// adds the same numbers, -0 and 0 alike). A sum is exact until answered
// (ExactSum), so it answers alike in any order. max and min keep the first
// of two equal numbers (-0, 0) and a NaN only when it comes first; a
// groupCount keeps its keys in the order they came, and the list's end
// hands on in order.
bool orderUnseenFrom(const StepList& steps, std::size_t from) noexcept {
  constexpr std::string_view kOrderFree[] = {"count", "sum", "mean"};
  for (std::size_t at = from; at < steps.size(); ++at) {
    const std::string_view name = steps[at].name.view();
    if (among(kReductions, name)) return among(kOrderFree, name);
    if (name == "groupCount") return false;
  }
  return false;
}

}  // namespace

bool bulkingSwitchedOff() noexcept { return envFlag("OSTRELDB_NO_BULK"); }

BulkPlan bulkPlanOf(std::pmr::memory_resource* resource, const StepList& steps, const StepTable& table) {
  BulkPlan plan(resource);
  if (bulkingSwitchedOff()) return plan;
  const std::size_t size = steps.size();
  // absorbs[i]: step i takes the bulk in (a reduction, groupCount, dedup).
  std::pmr::vector<std::uint8_t> absorbs(size, 0, resource);
  for (std::size_t at = 0; at < size; ++at) {
    const Instruction& step = steps[at];
    const std::string_view name = step.name.view();
    // A handler of the caller's own may do anything.
    if (steps.handler(at) != table.find(name) || table.find(name) != defaultStepTable().find(name)) return plan;
    if (!argumentsPlain(step)) return plan;
    if ((name == "V" || name == "E") && at == 0) continue;
    if (among(kElementSteps, name)) continue;
    if (among(kReductions, name) || name == "dedup") {
      // count(local), dedup('a'), dedup().by(...): not these.
      if (!step.arguments.empty() || steps.nextIs(at, "by")) return plan;
      absorbs[at] = 1;
      continue;
    }
    if (name == "groupCount") {
      // groupCount('a') hands every traverser on.
      if (!step.arguments.empty()) return plan;
      absorbs[at] = 1;
      if (steps.nextIs(at, "by")) {
        const Instruction& by = steps[at + 1];
        if (!argumentsPlain(by) || by.arguments.size() > 1 ||
            (by.arguments.size() == 1 && !by.arguments[0].is(ValueKind::string))) {
          return plan;
        }
        ++at;
      }
      continue;
    }
    return plan;
  }
  plan.pathsUnread = true;
  for (std::size_t at = 0; at < size; ++at) {
    if (absorbs[at] == 0 || !among(kReductions, steps[at].name.view())) continue;
    if (plan.reduceAt.empty()) plan.reduceAt.assign(size, 0);
    const std::string_view name = steps[at].name.view();
    plan.reduceAt[at] = name == "count" ? BulkPlan::kReduceCount
                        : name == "sum" ? BulkPlan::kReduceSum
                        : name == "mean" ? BulkPlan::kReduceMean
                        : name == "max" ? BulkPlan::kReduceMax
                                        : BulkPlan::kReduceMin;
  }
  // A merge point after each walk to vertices that an absorber follows,
  // unless the next step reduces or deduplicates at once anyway.
  bool absorberAhead = false;
  for (std::size_t at = size; at-- > 0;) {
    if (absorbs[at] != 0) absorberAhead = true;
    if (!absorberAhead || at + 1 >= size || !among(kVertexWalks, steps[at].name.view())) continue;
    const std::string_view next = steps[at + 1].name.view();
    if (among(kReductions, next) || next == "dedup") continue;
    if (plan.mergeAt.empty()) plan.mergeAt.assign(size, 0);
    plan.mergeAt[at + 1] = orderUnseenFrom(steps, at + 1) ? BulkPlan::kMergeById : BulkPlan::kMergeInOrder;
  }
  return plan;
}

void MergeTable::add(Traverser traverser) {
  const Value& element = traverser.element;
  if (releasing_ || traverser.carriesExtras()) {
    waiting_.push_back(std::move(traverser));
    return;
  }
  auto merge = [&](Traverser* found) {
    if (found != nullptr && !found->carriesExtras()) {
      found->bulk += traverser.bulk;
      return true;
    }
    return false;
  };
  if (element.is(ValueKind::vertex) || element.is(ValueKind::edge)) {
    IdHashMap& places = element.is(ValueKind::vertex) ? vertices_ : edges_;
    const std::uint64_t id = spreadId(element.is(ValueKind::vertex) ? element.vertex().id : element.edge().id);
    // Id 0 (no stored element) is no key of the map: such ones never merge.
    if (id != 0) {
      if (std::uint64_t* bulk = places.find(id)) {
        *bulk += traverser.bulk;
        return;
      }
      places.insert(id, traverser.bulk);
      traverser.bulk = 0;
    }
    waiting_.push_back(std::move(traverser));
    return;
  }
  if (auto found = values_.find(&element); found != values_.end() && merge(found->second)) return;
  Traverser& kept = waiting_.emplace_back(std::move(traverser));
  values_.emplace(&kept.element, &kept);
}

bool MergeTable::addToVertex(std::uint64_t vertex, std::uint64_t bulk) noexcept {
  if (releasing_ || vertex == 0) return false;
  std::uint64_t* merged = vertices_.find(spreadId(vertex));
  if (merged == nullptr) return false;
  *merged += bulk;
  return true;
}

bool MergeTable::holdsOnlyPlainVertices() const noexcept {
  return std::all_of(waiting_.begin(), waiting_.end(), [](const Traverser& traverser) {
    return !traverser.carriesExtras() && traverser.element.is(ValueKind::vertex) && traverser.element.vertex().id != 0;
  });
}

void MergeTable::sortById() {
  // Vertices by id first, then edges, then the rest in arrival order; no
  // two vertices or edges waiting stand on one element, so the order is
  // set by the ids alone. The keys are sorted, then the traversers moved
  // once each.
  struct Key {
    std::uint64_t kind;  // 0 vertex, 1 edge, 2 other
    std::uint64_t id;    // for others, the arrival position
    std::size_t at;
  };
  std::pmr::vector<Key> keys(waiting_.get_allocator().resource());
  keys.reserve(waiting_.size());
  for (std::size_t at = 0; at < waiting_.size(); ++at) {
    const Value& element = waiting_[at].element;
    if (element.is(ValueKind::vertex)) {
      keys.push_back({0, element.vertex().id, at});
    } else if (element.is(ValueKind::edge)) {
      keys.push_back({1, element.edge().id, at});
    } else {
      keys.push_back({2, at, at});
    }
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    return a.kind != b.kind ? a.kind < b.kind : a.id != b.id ? a.id < b.id : a.at < b.at;
  });
  std::pmr::deque<Traverser> sorted(waiting_.get_allocator().resource());
  for (const Key& key : keys) sorted.push_back(std::move(waiting_[key.at]));
  waiting_.swap(sorted);
}

void MergeTable::prefetchVertex(std::uint64_t vertex) const noexcept {
  if (vertex != 0) vertices_.prefetch(spreadId(vertex));
}

Traverser MergeTable::takeFirst() {
  if (byId_ && !releasing_) sortById();
  // Nothing merges into what waits any more.
  releasing_ = true;
  values_.clear();
  Traverser first = std::move(waiting_.front());
  waiting_.pop_front();
  // The bulk of one a few places on is fetched ahead (the look-ups come in
  // no order of the map's).
  constexpr std::size_t kAhead = 8;
  if (waiting_.size() > kAhead) {
    const Value& later = waiting_[kAhead].element;
    if (waiting_[kAhead].bulk == 0) {
      const bool vertex = later.is(ValueKind::vertex);
      (vertex ? vertices_ : edges_).prefetch(spreadId(vertex ? later.vertex().id : later.edge().id));
    }
  }
  if (first.bulk == 0) {
    const Value& element = first.element;
    IdHashMap& places = element.is(ValueKind::vertex) ? vertices_ : edges_;
    first.bulk = *places.find(spreadId(element.is(ValueKind::vertex) ? element.vertex().id : element.edge().id));
  }
  if (waiting_.empty()) {
    vertices_.clear(false);
    edges_.clear(false);
  }
  return first;
}

}  // namespace ostrel
