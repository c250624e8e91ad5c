#pragma once
// Bulking: traversers that stand on the same element with the same needs go
// on as one traverser whose bulk says how many it stands for, so the work
// and the memory of a walk grow with the distinct elements it reaches, not
// with the ways that reach them.
//
// Where: a query's own step list is planned once (bulkPlanOf). A list whose
// steps all read no more than each traverser's element (navigation, has
// filters, values and the like: no path, label, sack, loop counter, side
// effect or nested traversal, and no step that counts traversers other than
// the closing reductions) gets a merge point after each step that walks to
// vertices, when a step further on absorbs the bulk: count, sum, mean, max,
// min, groupCount (by nothing or by a key) and dedup. Every step between a
// merge point and its absorber hands each traverser on with its bulk; the
// absorbers count, sum or group by it, and dedup hands on a bulk of 1, so no
// bulk outlives its absorber. In such a list no step reads a path either:
// steps record none (Run::recordsPaths).
//
// How: a traverser handed on to a merge point waits in that step's
// MergeTable, merged into the first one on an equal element in the order
// the worklist would have run them (the order they were handed on: what
// one turn pushes runs in its order, each carried on before the next turn's
// pushes arrive); a hop (out, in, both) handing on to a merge point adds
// its bulk by id to the one already waiting on the vertex it reaches,
// building no traverser for it (MergeTable::addToVertex). When the worklist
// runs dry the drain hands the waiting ones on
// in that order, kMergeBatch at a time, before any barrier after them. The order of what comes out is kept: a step after a merge point
// treats each element alike, so the later arrivals it drops would only
// have repeated what the first one brings, after it. Where nothing further
// on can tell the order (the walk ends in a count, sum or mean), the
// waiting ones go on by vertex id instead, so the next hop
// reads the adjacency rows in key order rather than all over the table.
// Sums are exact until answered (ExactSum): value times bulk, in any
// order, is what adding the value that many times one by one gives.
//
// A traverser handed to such a reduction enters it at once rather than
// waiting on the worklist (Run::pushAt), while the turn that hands it on
// has queued nothing else: the reduction sees the same inputs in the same
// order.
//
// OSTRELDB_NO_BULK set to anything but "" or "0" plans no merge point and
// keeps every path (to compare answers with bulking off); a search that
// goes on from first visits only then also runs its body through nested
// runs instead of walking its hop by ids (steps_repeat.cpp).

#include <cstdint>
#include <deque>
#include <memory_resource>
#include <unordered_map>

#include "engine/base/id_hash_map.h"
#include "engine/interpreter/traverser.h"
#include "engine/query/value_equality.h"

namespace ostrel {

class StepList;
class StepTable;

// A vertex waiting at a merge point as a hop swept over the adjacency
// sees it: its release position and bulk (Run::sweepMerged).
struct SweepSource {
  std::uint64_t vertex;
  std::uint64_t rank;
  std::uint64_t bulk;
};

// Traversers handed on from one merge point at a time.
inline constexpr std::size_t kMergeBatch = 1024;

struct BulkPlan {
  explicit BulkPlan(std::pmr::memory_resource* resource) noexcept : mergeAt(resource), reduceAt(resource) {}
  // No step of the list reads a path: steps need not record one.
  bool pathsUnread = false;
  // mergeAt[i] != 0: traversers arriving at step i merge there, released
  // in the order they first arrived (kMergeInOrder) or, where no step
  // further on can tell the order, by element id (kMergeById: the walks
  // that follow read the adjacency rows in key order). Empty when the list
  // has no merge point.
  static constexpr std::uint8_t kMergeInOrder = 1;
  static constexpr std::uint8_t kMergeById = 2;
  std::pmr::vector<std::uint8_t> mergeAt;
  // reduceAt[i] != 0: step i is a reduction over the whole stream (which
  // one: kReduceCount...), which a traverser handed to it may enter at
  // once instead of waiting its turn (Run::pushAt), and a number handed to
  // it without a traverser at all (Run::reduceNumberNow). Empty when there
  // is none.
  static constexpr std::uint8_t kReduceCount = 1;
  static constexpr std::uint8_t kReduceSum = 2;
  static constexpr std::uint8_t kReduceMean = 3;
  static constexpr std::uint8_t kReduceMax = 4;
  static constexpr std::uint8_t kReduceMin = 5;
  std::pmr::vector<std::uint8_t> reduceAt;

  bool mergesAt(std::uint64_t index) const noexcept { return index < mergeAt.size() && mergeAt[index] != 0; }
  bool releasesById(std::uint64_t index) const noexcept {
    return index < mergeAt.size() && mergeAt[index] == kMergeById;
  }
  bool reducesAt(std::uint64_t index) const noexcept { return index < reduceAt.size() && reduceAt[index] != 0; }
  bool empty() const noexcept { return mergeAt.empty() && reduceAt.empty(); }
};

// An id with every bit stirred into the low ones (a bijection; 0 stays 0):
// the ids of one label differ in their low bits alone, which IdHashMap's
// hash leaves crowded into few runs.
inline std::uint64_t spreadId(std::uint64_t id) noexcept {
  id ^= id >> 33;
  id *= 0xFF51AFD7ED558CCDull;
  id ^= id >> 33;
  return id;
}

// Whether OSTRELDB_NO_BULK switches bulking off.
bool bulkingSwitchedOff() noexcept;

// The plan of a query's own list, resolved with `table`. Throws
// std::bad_alloc.
BulkPlan bulkPlanOf(std::pmr::memory_resource* resource, const StepList& steps, const StepTable& table);

// The traversers waiting at one merge point, in the order they first
// arrived. Throws std::bad_alloc.
class MergeTable {
 public:
  // `byId`: released by element id (vertices, then edges, then the rest)
  // rather than in the order they first arrived.
  MergeTable(std::pmr::memory_resource* resource, bool byId)
      : waiting_(resource), vertices_(resource), edges_(resource), values_(resource), byId_(byId) {}

  bool empty() const noexcept { return waiting_.empty(); }
  std::size_t size() const noexcept { return waiting_.size(); }
  // Whether one has been taken off (nothing merges any more).
  bool releasing() const noexcept { return releasing_; }
  // Whether every one waiting stands on a stored vertex and carries no
  // extras: they differ in their vertex and bulk alone.
  bool holdsOnlyPlainVertices() const noexcept;
  // Takes in `traverser` (arrivals come in the order the worklist would
  // have run them), merged into a waiting one on an equal element with the
  // same needs (neither carries labels, loop counters, a sack or a pending
  // edge), adding its bulk, or kept as the last.
  void add(Traverser traverser);
  // Adds `bulk` to the one waiting on vertex `vertex` without extras, as
  // add() would merge a traverser without extras standing there: false
  // (nothing done) when none waits there or nothing merges any more.
  bool addToVertex(std::uint64_t vertex, std::uint64_t bulk) noexcept;
  // Starts fetching the place addToVertex(vertex, ...) reads.
  void prefetchVertex(std::uint64_t vertex) const noexcept;
  // Takes the first waiting traverser off (the smallest id, by id). Once
  // one has been taken, later arrivals no longer merge with those still
  // waiting. Requires !empty().
  Traverser takeFirst();

 private:
  struct ValueHash {
    std::size_t operator()(const Value* value) const noexcept { return hashValue(*value); }
  };
  struct SameValue {
    bool operator()(const Value* a, const Value* b) const noexcept { return sameValue(*a, *b); }
  };

  // Deque: the entries stay where they are as more arrive.
  std::pmr::deque<Traverser> waiting_;
  // Vertex and edge ids -> the bulk merged so far of the one waiting on
  // that element, whose own bulk then reads 0 until it is taken off (one
  // look-up per arrival, in the map alone).
  IdHashMap vertices_;
  IdHashMap edges_;
  std::pmr::unordered_map<const Value*, Traverser*, ValueHash, SameValue> values_;
  void sortById();

  bool byId_;
  bool releasing_ = false;
};

}  // namespace ostrel
