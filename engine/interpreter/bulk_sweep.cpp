// A hop out of a large merge point, taken in one pass over the adjacency.
//
// The traversers waiting at a merge point go on one by one, each walking
// its vertex's edges with a seek of its own; where they stand on a good
// part of the graph's vertices, those seeks land all over the adjacency
// table and cost far more than reading the table once. When the step at
// the merge point is a hop (out, in, both, of one label or all) and what
// it hands on waits at the next merge point, the hop is instead taken for
// all of them together: one scan of the adjacency rows in key order,
// adding each source's bulk to the vertex it reaches. What the next merge
// point then holds, and in which order, is what the walks one by one
// would have left there: a vertex waits in the order of its first
// arrival, the smallest (release position of its source, place of the
// edge in the source's walk), with the bulk of every way that reaches it.
// A scan row's place stands for the edge's place in its source's walk:
// a vertex's rows come in that order (out-edges before in-edges, each
// direction in key order), as adjacencyScan promises.

#include <algorithm>
#include <array>

#include "engine/base/log.h"
#include "engine/interpreter/element_access.h"
#include "engine/interpreter/id_adjacency.h"
#include "engine/interpreter/interpreter.h"
#include "engine/interpreter/step_dispatch.h"
#include "engine/query/step_analysis.h"

namespace ostrel {
namespace {

// Fewer waiting than this go on one by one: their seeks cost less than
// the scan.
constexpr std::size_t kLeastSwept = 4096;
// A seek per waiting vertex costs about as much as reading this many
// adjacency rows in a scan (both directions of each edge are rows).
constexpr std::uint64_t kRowsPerSeek = 32;
// A way's order is its source's release position, then its place in the
// scan, in one word.
constexpr unsigned kPlaceBits = 40;
constexpr std::uint64_t kMostSources = std::uint64_t{1} << (64 - kPlaceBits);

// The vertices the hop reaches, by id: open addressing with linear probing
// in the query's memory, each slot holding what the walks one by one would
// leave: the order of the first way in, that way's edge, every way's bulk.
// Hot path: once per row whose source waits.
class ReachedTable {
 public:
  struct Slot {
    VertexId vertex = 0;  // 0: free
    std::uint64_t order = 0;
    std::uint64_t bulk = 0;
    EdgeId edge = 0;
  };

  explicit ReachedTable(std::pmr::memory_resource* resource) : slots_(resource) { grow(1024); }

  void prefetch(VertexId vertex) const noexcept { __builtin_prefetch(&slots_[home(vertex)]); }

  // Throws std::bad_alloc.
  void reach(VertexId vertex, std::uint64_t order, std::uint64_t bulk, EdgeId edge) {
    if ((size_ + 1) * 2 > slots_.size()) grow(slots_.size() * 2);
    std::size_t at = home(vertex);
    while (slots_[at].vertex != 0 && slots_[at].vertex != vertex) at = (at + 1) & mask_;
    Slot& slot = slots_[at];
    if (slot.vertex == 0) {
      slot = {vertex, order, bulk, edge};
      ++size_;
      return;
    }
    slot.bulk += bulk;
    if (order < slot.order) {
      slot.order = order;
      slot.edge = edge;
    }
  }

  // The reached ones, in the order of their first way in. Throws
  // std::bad_alloc.
  std::pmr::vector<Slot> inOrder(std::pmr::memory_resource* resource) const {
    std::pmr::vector<Slot> reached(resource);
    reached.reserve(size_);
    for (const Slot& slot : slots_) {
      if (slot.vertex != 0) reached.push_back(slot);
    }
    std::sort(reached.begin(), reached.end(), [](const Slot& a, const Slot& b) { return a.order < b.order; });
    return reached;
  }

 private:
  std::size_t home(VertexId vertex) const noexcept {
    return static_cast<std::size_t>(spreadId(vertex)) & mask_;
  }

  void grow(std::size_t capacity) {
    std::pmr::vector<Slot> old = std::exchange(slots_, std::pmr::vector<Slot>(capacity, slots_.get_allocator()));
    mask_ = capacity - 1;
    size_ = 0;
    for (const Slot& slot : old) {
      if (slot.vertex != 0) reach(slot.vertex, slot.order, slot.bulk, slot.edge);
    }
  }

  std::pmr::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace

// The label a sweepable hop at `index` follows (empty: every label), or
// none where the step is no such hop or what it hands on does not merge.
std::optional<std::string_view> Run::sweptHopLabel(std::uint64_t index) const {
  if (index + 1 >= top_.size() || context_.profiling || config_.paging != nullptr) return std::nullopt;
  const Instruction& step = top_[index];
  const std::string_view name = step.name.view();
  if (name != "out" && name != "in" && name != "both") return std::nullopt;
  if (step.arguments.size() > 1 || (step.arguments.size() == 1 && !step.arguments[0].is(ValueKind::string)) ||
      namesEmptyEdgeLabel(step)) {
    return std::nullopt;
  }
  if (!mergesAt(StepPosition{index + 1, &top_, 0, false})) return std::nullopt;
  return step.arguments.empty() ? std::string_view() : step.arguments[0].asString();
}

Result<bool> Run::sweepMerged(std::uint64_t index, MergeTable& table) {
  if (table.releasing() || table.size() < kLeastSwept || table.size() >= kMostSources) return false;
  const std::optional<std::string_view> label = sweptHopLabel(index);
  if (!label || !table.holdsOnlyPlainVertices()) return false;
  auto edges = store().edgeCount(txn_);
  if (!edges) return fail(edges.error());
  if (table.size() * kRowsPerSeek < 2 * *edges) return false;
  // Opened before anything is taken off: a store that cannot scan leaves
  // the table as it was, released one by one.
  auto scan = openHopScan(index, *label);
  if (!scan) return fail(scan.error());
  if (!*scan) return false;

  // The waiting ones in release order (by id where the plan says so); then
  // by vertex id, to be met as the scan meets their rows.
  std::pmr::vector<Traverser> released(resource_);
  released.reserve(table.size());
  std::pmr::vector<SweepSource> sources(resource_);
  sources.reserve(table.size());
  while (!table.empty()) {
    released.push_back(table.takeFirst());
    sources.push_back({released.back().element.vertex().id, released.size() - 1, released.back().bulk});
  }
  auto byVertex = [](const SweepSource& a, const SweepSource& b) { return a.vertex < b.vertex; };
  if (!std::is_sorted(sources.begin(), sources.end(), byVertex)) std::sort(sources.begin(), sources.end(), byVertex);
  return sweepHop(index, *scan, &sources, released);
}

Result<bool> Run::sweepEveryVertex(std::uint64_t index) {
  const std::optional<std::string_view> label = sweptHopLabel(index);
  if (!label || !store().capabilities().trustedAdjacency) return false;
  // A chain of hops closed by a count is walked by ids from each vertex,
  // each vertex's count below it remembered: no traverser at all.
  if (matchIdAdjacencyCount(top_.instructions(), index)) return false;
  auto vertices = store().vertexCount(txn_);
  if (!vertices) return fail(vertices.error());
  auto edges = store().edgeCount(txn_);
  if (!edges) return fail(edges.error());
  if (*vertices < kLeastSwept || *vertices * kRowsPerSeek < 2 * *edges) return false;
  // Every vertex, each a traverser of its own standing there as V() hands
  // them on (in id order, the scan's): none carries anything but its
  // vertex, so one empty one stands for them all.
  auto scan = openHopScan(index, *label);
  if (!scan) return fail(scan.error());
  if (!*scan) return false;
  std::pmr::vector<Traverser> released(resource_);
  released.push_back(Traverser::make(resource_, Value()));
  return sweepHop(index, *scan, nullptr, released);
}

Result<std::unique_ptr<ElementIterator<AdjacencyScanRow>>> Run::openHopScan(std::uint64_t index,
                                                                            std::string_view label) {
  const std::string_view name = top_[index].name.view();
  auto scan = store().adjacencyScan(txn_, name != "in", name != "out", label);
  if (!scan && scan.error() == Error::OperationUnsupported) return nullptr;
  return scan;
}

Result<bool> Run::sweepHop(std::uint64_t index, std::unique_ptr<ElementIterator<AdjacencyScanRow>>& scan,
                           const std::pmr::vector<SweepSource>* sources, const std::pmr::vector<Traverser>& released) {
  const StepPosition next{index + 1, &top_, 0, false};

  // The ways in, a few at a time: their slots are fetched together before
  // each is taken in, in scan order.
  ReachedTable reached(resource_);
  struct Way {
    VertexId target;
    std::uint64_t order;
    std::uint64_t bulk;
    EdgeId edge;
  };
  constexpr std::size_t kAhead = 16;
  std::array<Way, kAhead> ahead;
  std::size_t held = 0;
  auto takeIn = [&] {
    for (std::size_t at = 0; at < held; ++at) reached.reach(ahead[at].target, ahead[at].order, ahead[at].bulk, ahead[at].edge);
    held = 0;
  };
  AdjacencyScanRow row;
  std::uint64_t place = 0;
  std::size_t source = 0;
  while (true) {
    if (place % 4096 == 0) {
      if (auto checked = checkTimeAndShutdown(); !checked) return fail(checked.error());
    }
    auto more = scan->next(row);
    if (!more) return fail(more.error());
    if (!*more) break;
    ++place;
    // Every vertex: each of bulk 1, in the scan's own order.
    std::uint64_t rank = 0;
    std::uint64_t bulk = 1;
    if (sources != nullptr) {
      while (source < sources->size() && (*sources)[source].vertex < row.vertex) ++source;
      if (source == sources->size()) break;
      if ((*sources)[source].vertex != row.vertex) continue;
      rank = (*sources)[source].rank;
      bulk = (*sources)[source].bulk;
    }
    ahead[held++] = {row.edge.other, (rank << kPlaceBits) | place, bulk, row.edge.edge};
    reached.prefetch(row.edge.other);
    if (held == kAhead) takeIn();
  }
  takeIn();
  scan.reset();
  const std::pmr::vector<ReachedTable::Slot> inOrder = reached.inOrder(resource_);
  if (tracesScans()) {
    logInfo("interpreter", "hop_sweep step={} sources={} rows={} reached={}", index,
            sources != nullptr ? sources->size() : std::size_t{0}, place, inOrder.size());
  }
  const bool trusted = store().capabilities().trustedAdjacency;
  std::uint64_t loads = 0;
  for (const ReachedTable::Slot& vertex : inOrder) {
    if (++loads % 4096 == 0) {
      if (auto checked = checkTimeAndShutdown(); !checked) return fail(checked.error());
    }
    auto loaded = loadVertex(*this, vertex.vertex, trusted);
    if (!loaded) return fail(loaded.error());
    if (!*loaded) {
      logWarning("interpreter", "skipping dangling edge {}: target vertex {} does not exist", vertex.edge,
                 vertex.vertex);
      continue;
    }
    Traverser arrived = released[vertex.order >> kPlaceBits].withElement(std::move(**loaded));
    arrived.bulk = vertex.bulk;
    pushAt(std::move(arrived), next);
  }
  return true;
}

}  // namespace ostrel
