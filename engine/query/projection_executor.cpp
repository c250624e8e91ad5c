// runProjection: the stage chain (one pull stage per non-terminal operator)
// and the terminals that turn the last stage's ids into results.
#include "engine/query/projection_executor.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "engine/base/id_hash_map.h"
#include "engine/base/log.h"
#include "engine/query/element_scan.h"
#include "engine/query/property_conversion.h"
#include "engine/query/query_config.h"
#include "engine/query/scan_pool.h"
#include "engine/query/result_sink.h"
#include "engine/query/step_analysis.h"

namespace ostrel {
namespace {

// One pull stage. Parameters point into the plan's step arguments, which
// outlive the run.
struct Stage {
  explicit Stage(PhysicalOpKind kind, std::pmr::memory_resource* resource)
      : kind(kind), ids(resource), seen(resource), heap(resource) {}

  PhysicalOpKind kind;
  Stage* previous = nullptr;

  // vertices_by_label, has_label
  std::string_view label;
  bool hasLabel = false;
  // property_eq (key, value); top_n (key)
  std::string_view key;
  const Value* value = nullptr;

  // Source with an explicit id list.
  bool hasIdList = false;
  std::pmr::vector<std::int64_t> ids;
  std::size_t cursor = 0;
  // Open storage iterator (source scan, index probe or adjacency).
  VertexIterator iterator;
  bool opened = false;

  // Index probe on the source, and the property_eq stage it answers.
  bool probe = false;
  std::string_view probeKey;
  PropertyValue probeValue;
  Stage* probeTarget = nullptr;
  bool fromIndex = false;
  // property_eq: the probe already satisfied it.
  bool satisfied = false;

  // adjacent_*: the input vertex and the direction open (0 out, 1 in).
  VertexId current = 0;
  int direction = 0;

  // dedup
  std::pmr::unordered_set<VertexId> seen;

  // limit / range
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  std::uint64_t passed = 0;

  // has_label: the labels of the ids it tests, read through one reader.
  std::unique_ptr<VertexLabelReader> labelReader;

  // top_n
  std::uint64_t n = 0;
  bool done = false;
  std::pmr::vector<TopNRow> heap;
  std::size_t emitted = 0;
};

// Releases every stage from the last back to the source: iterators closed,
// sets, heaps and owned strings freed.
void freeStageChain(Stage* last) noexcept {
  while (last != nullptr) {
    Stage* previous = last->previous;
    delete last;
    last = previous;
  }
}

// Owns the chain for one run; frees it on every way out.
class StageChain {
 public:
  StageChain() = default;
  StageChain(const StageChain&) = delete;
  StageChain& operator=(const StageChain&) = delete;
  ~StageChain() { freeStageChain(last_); }

  Stage& append(PhysicalOpKind kind, std::pmr::memory_resource* resource) {
    auto stage = std::make_unique<Stage>(kind, resource);
    stage->previous = last_;
    last_ = stage.release();
    return *last_;
  }
  Stage* last() const noexcept { return last_; }

 private:
  Stage* last_ = nullptr;
};

// Per-read memory on the stack for a stage's transient reads (a label, one
// property), released after each read so a stage that pulls its whole input
// (top_n) never accumulates it.
class ReadScratch {
 public:
  explicit ReadScratch(std::pmr::memory_resource* upstream) : arena_(buffer_, sizeof buffer_, upstream) {}
  std::pmr::memory_resource* resource() noexcept { return &arena_; }
  void reset() noexcept { arena_.release(); }

 private:
  alignas(std::max_align_t) char buffer_[512];
  std::pmr::monotonic_buffer_resource arena_;
};

bool stopRequested(const ProjectionContext& context) noexcept {
  return context.shutdownFlag != nullptr && (context.shutdownFlag->load(std::memory_order_relaxed) & 1) != 0;
}

// Counts one id read by a source or an expander; every 1024th id checks
// the shutdown flag and the time limit.
Result<void> noteScanned(ProjectionContext& context) {
  ++context.scanned;
  if (context.scanned % kProjectionCheckInterval != 0) return {};
  if (stopRequested(context)) return fail(Error::TraversalCancelled);
  std::int64_t elapsed = context.clock->monotonicNanos() - context.startNanos;
  constexpr std::uint64_t kNanosPerMilli = 1'000'000;
  if (elapsed > 0 && context.timeoutMs < UINT64_MAX / kNanosPerMilli &&
      static_cast<std::uint64_t>(elapsed) > context.timeoutMs * kNanosPerMilli) {
    return fail(Error::TraversalTimeout);
  }
  return {};
}

// property_eq on a value other than a string: numbers by value (whole
// numbers exactly, reals as doubles), booleans by truth; nothing else
// matches.
bool storedValueMatches(const PropertyValue& stored, const Value& value) noexcept {
  if (value.is(ValueKind::int_) || value.is(ValueKind::long_)) {
    std::int64_t number = value.asInteger();
    if (stored.isWholeNumber()) return stored.asInteger() == number;
    if (stored.isReal()) return stored.asReal() == static_cast<double>(number);
    return false;
  }
  if (value.is(ValueKind::double_)) {
    double number = value.asDouble();
    if (stored.isReal()) return stored.asReal() == number;
    if (stored.isWholeNumber()) return static_cast<double>(stored.asInteger()) == number;
    return false;
  }
  if (value.is(ValueKind::boolean)) {
    return stored.tag() == PropertyTag::boolean && stored.asBoolean() == value.asBoolean();
  }
  return false;
}

Result<bool> labelMatches(ProjectionContext& context, VertexId id, std::string_view label) {
  ReadScratch scratch(context.allocator);
  auto found = context.store->findVertexLabel(*context.txn, id, scratch.resource());
  if (!found) return fail(found.error());
  return found->has_value() && **found == label;
}

// has_label's test, through the stage's VertexLabelReader: a layout whose
// ids carry the label answers without reading the vertex's rows when the
// vertex is known to exist, as every vertex an adjacency stage hands on is
// (it checked, or the store trusts its adjacency).
Result<bool> stageLabelMatches(Stage& stage, ProjectionContext& context, VertexId id) {
  if (!stage.labelReader) {
    auto reader = context.store->vertexLabelReader(*context.txn);
    if (!reader) return fail(reader.error());
    stage.labelReader = std::move(*reader);
  }
  const PhysicalOpKind from = stage.previous != nullptr ? stage.previous->kind : PhysicalOpKind::vertices;
  const bool exists = from == PhysicalOpKind::adjacent_out || from == PhysicalOpKind::adjacent_in ||
                      from == PhysicalOpKind::adjacent_both;
  auto label = stage.labelReader->read(id, exists);
  if (!label) return fail(label.error());
  return label->has_value() && **label == stage.label;
}

Result<bool> nextStageRow(Stage& stage, ProjectionContext& context, VertexId& out);

Result<bool> nextSourceRow(Stage& stage, ProjectionContext& context, VertexId& out) {
  GraphStore& store = *context.store;
  Transaction& txn = *context.txn;
  if (stage.hasIdList) {
    // Ids in argument order, repeats kept; a negative id names no vertex.
    while (stage.cursor < stage.ids.size()) {
      std::int64_t id = stage.ids[stage.cursor++];
      if (auto checked = noteScanned(context); !checked) return fail(checked.error());
      if (id < 0) continue;
      auto exists = store.vertexExists(txn, static_cast<VertexId>(id));
      if (!exists) return fail(exists.error());
      if (!*exists) continue;
      out = static_cast<VertexId>(id);
      return true;
    }
    return false;
  }
  if (!stage.opened) {
    stage.opened = true;
    if (stage.probe) {
      auto probed = store.findVerticesByIndex(txn, stage.probeKey, static_cast<std::uint8_t>(PredicateKind::eq),
                                              stage.probeValue, nullptr, nullptr);
      if (probed) {
        stage.iterator = std::move(*probed);
        stage.fromIndex = true;
        stage.probeTarget->satisfied = true;
      } else if (!indexCannotAnswer(probed.error())) {
        return fail(probed.error());
      }
    }
    if (!stage.iterator) {
      auto scan = stage.hasLabel ? store.verticesWithLabel(txn, stage.label, nullptr) : store.allVertices(txn, nullptr);
      if (!scan) return fail(scan.error());
      stage.iterator = std::move(*scan);
    }
  }
  while (true) {
    VertexId id = 0;
    auto more = stage.iterator->next(id);
    if (!more) return fail(more.error());
    if (!*more) return false;
    if (auto checked = noteScanned(context); !checked) return fail(checked.error());
    if (stage.fromIndex && stage.hasLabel) {
      auto matches = labelMatches(context, id, stage.label);
      if (!matches) return fail(matches.error());
      if (!*matches) continue;
    }
    out = id;
    return true;
  }
}

Result<bool> nextAdjacentRow(Stage& stage, ProjectionContext& context, VertexId& out) {
  GraphStore& store = *context.store;
  Transaction& txn = *context.txn;
  std::string_view label = stage.hasLabel ? stage.label : std::string_view();
  while (true) {
    if (stage.iterator) {
      VertexId other = 0;
      auto more = stage.iterator->next(other);
      if (!more) return fail(more.error());
      if (*more) {
        if (auto checked = noteScanned(context); !checked) return fail(checked.error());
        if (context.checkReached) {
          auto exists = store.vertexExists(txn, other);
          if (!exists) return fail(exists.error());
          if (!*exists) continue;
        }
        out = other;
        return true;
      }
      stage.iterator.reset();
      if (stage.kind == PhysicalOpKind::adjacent_both && stage.direction == 0) {
        auto in = store.inEdges(txn, stage.current, label);
        if (!in) return fail(in.error());
        stage.iterator = std::move(*in);
        stage.direction = 1;
        continue;
      }
    }
    auto pulled = nextStageRow(*stage.previous, context, stage.current);
    if (!pulled) return pulled;
    if (!*pulled) return false;
    bool inward = stage.kind == PhysicalOpKind::adjacent_in;
    auto opened = inward ? store.inEdges(txn, stage.current, label) : store.outEdges(txn, stage.current, label);
    if (!opened) return fail(opened.error());
    stage.iterator = std::move(*opened);
    stage.direction = inward ? 1 : 0;
  }
}

// The key as the interpreter's order().by(key) sees the stored value after
// fromPropertyValue: whole numbers and vertex and edge ids as integers,
// floats and doubles as reals, strings without their header, symbolic
// bytes as a string, booleans, and null as null. Absent only without a
// stored value.
TopNKey sortKeyOf(const std::optional<PropertyValue>& stored, std::pmr::memory_resource* resource) {
  TopNKey key{TopNKey::absent, 0, 0, false, std::pmr::string(resource)};
  if (!stored) return key;
  if (stored->tag() == PropertyTag::string) {
    key.kind = TopNKey::string;
    key.string_.assign(stripStringHeader(stored->bytes()));
  } else if (stored->tag() == PropertyTag::symbolic) {
    key.kind = TopNKey::string;
    key.string_.assign(stored->bytes());
  } else if (stored->isWholeNumber()) {
    key.kind = TopNKey::integer;
    key.integer_ = stored->asInteger();
  } else if (stored->isId()) {
    key.kind = TopNKey::integer;
    key.integer_ = static_cast<std::int64_t>(stored->asId());
  } else if (stored->isReal()) {
    key.kind = TopNKey::real;
    key.real_ = stored->asReal();
  } else if (stored->tag() == PropertyTag::boolean) {
    key.kind = TopNKey::boolean;
    key.boolean_ = stored->asBoolean();
  } else {
    key.kind = TopNKey::null_;
  }
  return key;
}

// Pulls the whole input once and keeps the n rows that order first in a
// heap whose root orders last. Rows without the key are left out.
Result<void> fillTopN(Stage& stage, ProjectionContext& context) {
  stage.done = true;
  if (stage.n == 0) return {};
  auto reader = context.store->propertyReader(*context.txn, stage.key);
  if (!reader) return fail(reader.error());
  auto ordersLast = [](const TopNRow& a, const TopNRow& b) { return compareTopNRows(a, b); };
  ReadScratch scratch(context.allocator);
  std::uint64_t sequence = 0;
  while (true) {
    VertexId id = 0;
    auto pulled = nextStageRow(*stage.previous, context, id);
    if (!pulled) return fail(pulled.error());
    if (!*pulled) break;
    // Hot path: one property read per input row, in per-read memory.
    auto stored = (*reader)->read(id, scratch.resource());
    if (!stored) return fail(stored.error());
    // A vertex without the key has nothing to be ordered by: it is left out,
    // as order().by(key) leaves it out on the interpreter, so both executors
    // answer the same query alike.
    if (!*stored) {
      scratch.reset();
      continue;
    }
    TopNRow row{id, sortKeyOf(*stored, context.allocator), sequence++};
    stored->reset();
    scratch.reset();
    if (stage.heap.size() < stage.n) {
      stage.heap.push_back(std::move(row));
      std::push_heap(stage.heap.begin(), stage.heap.end(), ordersLast);
    } else if (compareTopNRows(row, stage.heap.front())) {
      std::pop_heap(stage.heap.begin(), stage.heap.end(), ordersLast);
      stage.heap.back() = std::move(row);
      std::push_heap(stage.heap.begin(), stage.heap.end(), ordersLast);
    }
  }
  std::sort(stage.heap.begin(), stage.heap.end(), ordersLast);
  return {};
}

Result<bool> nextStageRow(Stage& stage, ProjectionContext& context, VertexId& out) {
  switch (stage.kind) {
    case PhysicalOpKind::vertices:
    case PhysicalOpKind::vertices_by_label:
      return nextSourceRow(stage, context, out);
    case PhysicalOpKind::has_label:
      while (true) {
        auto pulled = nextStageRow(*stage.previous, context, out);
        if (!pulled || !*pulled) return pulled;
        auto matches = stageLabelMatches(stage, context, out);
        if (!matches) return fail(matches.error());
        if (*matches) return true;
      }
    case PhysicalOpKind::property_eq:
      while (true) {
        auto pulled = nextStageRow(*stage.previous, context, out);
        if (!pulled || !*pulled) return pulled;
        if (stage.satisfied) return true;
        if (stage.value->is(ValueKind::string)) {
          auto equal = context.store->vertexPropertyEquals(*context.txn, out, stage.key, stage.value->asString());
          if (!equal) return fail(equal.error());
          if (*equal) return true;
          continue;
        }
        ReadScratch scratch(context.allocator);
        auto stored = context.store->getVertexProperty(*context.txn, out, stage.key, scratch.resource());
        if (!stored) return fail(stored.error());
        if (*stored && storedValueMatches(**stored, *stage.value)) return true;
      }
    case PhysicalOpKind::adjacent_out:
    case PhysicalOpKind::adjacent_in:
    case PhysicalOpKind::adjacent_both:
      return nextAdjacentRow(stage, context, out);
    case PhysicalOpKind::dedup:
      while (true) {
        auto pulled = nextStageRow(*stage.previous, context, out);
        if (!pulled || !*pulled) return pulled;
        if (stage.seen.insert(out).second) return true;
      }
    case PhysicalOpKind::limit:
    case PhysicalOpKind::range:
      while (stage.passed < stage.hi) {
        auto pulled = nextStageRow(*stage.previous, context, out);
        if (!pulled || !*pulled) return pulled;
        if (++stage.passed > stage.lo) return true;
      }
      return false;
    case PhysicalOpKind::top_n:
      if (!stage.done) {
        if (auto filled = fillTopN(stage, context); !filled) return fail(filled.error());
      }
      if (stage.emitted >= stage.heap.size()) return false;
      out = stage.heap[stage.emitted++].id;
      return true;
    default:
      return fail(Error::PlannerOperatorUnsupported);
  }
}

bool canBeStage(PhysicalOpKind kind) noexcept {
  switch (kind) {
    case PhysicalOpKind::vertices:
    case PhysicalOpKind::vertices_by_label:
    case PhysicalOpKind::has_label:
    case PhysicalOpKind::property_eq:
    case PhysicalOpKind::adjacent_out:
    case PhysicalOpKind::adjacent_in:
    case PhysicalOpKind::adjacent_both:
    case PhysicalOpKind::dedup:
    case PhysicalOpKind::limit:
    case PhysicalOpKind::range:
    case PhysicalOpKind::top_n:
      return true;
    default:
      return false;
  }
}

bool isSourceKind(PhysicalOpKind kind) noexcept {
  return kind == PhysicalOpKind::vertices || kind == PhysicalOpKind::vertices_by_label;
}

std::optional<std::string_view> stringArgument(const PhysicalOp& op, std::size_t index) noexcept {
  auto arguments = op.arguments();
  if (index >= arguments.size() || !arguments[index].is(ValueKind::string)) return std::nullopt;
  return arguments[index].asString();
}

std::optional<std::uint64_t> countOf(const Value& value) noexcept {
  if (!value.is(ValueKind::int_) && !value.is(ValueKind::long_)) return std::nullopt;
  if (value.asInteger() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value.asInteger());
}

// Builds one stage for each of the first `stageCount` operators (the source
// first), taking each stage's parameters from its operator's arguments
// (top_n reads its n from the limit operator right after it), then links
// the source to the property_eq stage an index probe can answer.
Result<void> buildStages(StageChain& chain, std::span<const PhysicalOp> operators, std::size_t stageCount,
                         ProjectionContext& context) {
  if (stageCount == 0) return fail(Error::PlannerOperatorUnsupported);
  for (std::size_t index = 0; index < stageCount; ++index) {
    const PhysicalOp& op = operators[index];
    if (!canBeStage(op.kind) || isSourceKind(op.kind) != (index == 0)) return fail(Error::PlannerOperatorUnsupported);
    Stage& stage = chain.append(op.kind, context.allocator);
    auto arguments = op.arguments();
    switch (op.kind) {
      case PhysicalOpKind::vertices:
        if (!arguments.empty()) {
          stage.hasIdList = true;
          stage.ids.reserve(arguments.size());
          for (const Value& argument : arguments) {
            if (!argument.is(ValueKind::int_) && !argument.is(ValueKind::long_)) {
              return fail(Error::PlannerOperatorUnsupported);
            }
            stage.ids.push_back(argument.asInteger());
          }
        }
        break;
      case PhysicalOpKind::vertices_by_label:
      case PhysicalOpKind::has_label: {
        auto label = stringArgument(op, 0);
        if (!label) return fail(Error::PlannerOperatorUnsupported);
        stage.label = *label;
        stage.hasLabel = true;
        break;
      }
      case PhysicalOpKind::property_eq: {
        auto key = stringArgument(op, 0);
        if (!key || arguments.size() != 2) return fail(Error::PlannerOperatorUnsupported);
        stage.key = *key;
        stage.value = &arguments[1];
        break;
      }
      case PhysicalOpKind::adjacent_out:
      case PhysicalOpKind::adjacent_in:
      case PhysicalOpKind::adjacent_both:
        if (auto label = stringArgument(op, 0)) {
          if (label->empty()) {
            // No edge carries the empty label, which a store would read as
            // every label: the walk hands on nothing, as a limit of 0 does.
            stage.kind = PhysicalOpKind::limit;
            stage.hi = 0;
            break;
          }
          stage.label = *label;
          stage.hasLabel = true;
        }
        break;
      case PhysicalOpKind::limit: {
        auto n = arguments.size() == 1 ? countOf(arguments[0]) : std::nullopt;
        if (!n) return fail(Error::PlannerOperatorUnsupported);
        stage.hi = *n;
        break;
      }
      case PhysicalOpKind::range: {
        auto lo = arguments.size() == 2 ? countOf(arguments[0]) : std::nullopt;
        auto hi = arguments.size() == 2 ? countOf(arguments[1]) : std::nullopt;
        if (!lo || !hi) return fail(Error::PlannerOperatorUnsupported);
        stage.lo = *lo;
        stage.hi = *hi;
        break;
      }
      case PhysicalOpKind::top_n: {
        auto key = stringArgument(op, 0);
        // n is the argument of the limit the planner keeps right after top_n.
        std::optional<std::uint64_t> n;
        if (index + 1 < operators.size() && operators[index + 1].kind == PhysicalOpKind::limit &&
            operators[index + 1].arguments().size() == 1) {
          n = countOf(operators[index + 1].arguments()[0]);
        }
        if (!key || !n) return fail(Error::PlannerOperatorUnsupported);
        stage.key = *key;
        stage.n = *n;
        break;
      }
      default:
        break;
    }
  }

  // Index probe: a scan source followed by has_labels and a property_eq on
  // a string or boolean asks the property index first.
  Stage* source = chain.last();
  while (source->previous != nullptr) source = source->previous;
  if (source->hasIdList) return {};
  std::size_t probeAt = 1;
  while (probeAt < stageCount && operators[probeAt].kind == PhysicalOpKind::has_label) ++probeAt;
  if (probeAt >= stageCount || operators[probeAt].kind != PhysicalOpKind::property_eq) return {};
  const Value& value = operators[probeAt].arguments()[1];
  if (!value.is(ValueKind::string) && !value.is(ValueKind::boolean)) return {};
  auto lookup = toIndexLookupValue(value, context.allocator);
  if (!lookup) return {};
  Stage* target = chain.last();
  for (std::size_t index = stageCount - 1; index > probeAt; --index) target = target->previous;
  source->probe = true;
  source->probeKey = target->key;
  source->probeValue = std::move(*lookup);
  source->probeTarget = target;
  return {};
}

// A stored value as the interpreter's values() hands it on: a vertex id
// becomes that vertex (id and label; a vertex that is gone keeps its id
// with an empty label), a string stored with the header twice loses both,
// everything else as fromPropertyValue makes it.
Result<Value> resolveStored(ProjectionContext& context, const PropertyValue& stored,
                            std::pmr::memory_resource* resource) {
  if (stored.tag() == PropertyTag::vertex_id) {
    auto label = context.store->findVertexLabel(*context.txn, stored.asId(), resource);
    if (!label) return std::unexpected(label.error());
    std::string_view text = *label ? std::string_view(stripStringHeader(**label)) : std::string_view();
    return Value::makeVertex(stored.asId(), text, resource);
  }
  auto value = fromPropertyValue(stored, resource);
  if (!value) return std::unexpected(value.error());
  if (value->is(ValueKind::string) && value->asString().starts_with(kStoredStringHeader)) {
    return Value::makeString(stripStringHeader(value->asString()), resource);
  }
  return value;
}

// The trace of a values or valueMap run.
struct ProjectionStats {
  bool tracing = false;
  const Clock* clock = nullptr;
  std::uint64_t rows = 0;
  std::uint64_t propertyReads = 0;
  std::int64_t sourceNanos = 0;
  std::int64_t propertyNanos = 0;
  std::int64_t buildNanos = 0;
  std::int64_t sendNanos = 0;
  std::int64_t serializeStart = 0;
  std::int64_t transportStart = 0;

  std::int64_t now() const { return tracing ? clock->monotonicNanos() : 0; }
};

void logProjectionStats(const ProjectionStats& stats, PhysicalOpKind terminal, std::int64_t totalNanos,
                        const ResultSink* sink) {
  std::int64_t serialize = 0;
  std::int64_t transport = 0;
  if (sink != nullptr && sink->timing() != nullptr) {
    serialize = sink->timing()->encodingNanos - stats.serializeStart;
    transport = sink->timing()->transportNanos - stats.transportStart;
  }
  auto us = [](std::int64_t nanos) { return nanos / 1000; };
  logInfo("",
          "projection op={} rows={} property_reads={} total_us={} source_us={} property_us={} build_us={} "
          "send_us={} serialize_us={} transport_us={}",
          physicalOpName(terminal), stats.rows, stats.propertyReads, us(totalNanos), us(stats.sourceNanos),
          us(stats.propertyNanos), us(stats.buildNanos), us(stats.sendNanos), us(serialize), us(transport));
}

// Where the rows of a run go: frames through the sink, or one list.
class RowOutput {
 public:
  RowOutput(ResultSink* sink, std::pmr::memory_resource* resultResource, std::uint64_t rowLimit)
      : sink_(sink), rows_(resultResource), rowLimit_(rowLimit) {}

  // The memory a row value should be built in.
  std::pmr::memory_resource* rowResource(std::pmr::memory_resource* scratch) const noexcept {
    return sink_ != nullptr ? scratch : rows_.get_allocator().resource();
  }

  Result<void> emit(Value value) {
    if (sink_ != nullptr) return sink_->writeResultFrame(value);
    if (rows_.size() >= rowLimit_) return fail(Error::QueryResultTooLarge);
    rows_.push_back(std::move(value));
    return {};
  }

  Value finish() { return sink_ != nullptr ? Value::null() : Value::makeList(std::move(rows_)); }

 private:
  ResultSink* sink_;
  ValueList rows_;
  std::uint64_t rowLimit_;
};

// A single value answer (count, sum): one frame, or the value bare.
Result<Value> singleAnswer(Value value, ResultSink* sink) {
  if (sink == nullptr) return value;
  if (auto written = sink->writeResultFrame(value); !written) return std::unexpected(written.error());
  return Value::null();
}

// How many rows an adjacency stage hands on for one input vertex: its
// neighbours in the stage's direction and label, each checked as
// nextAdjacentRow checks it.
Result<std::uint64_t> adjacentRowCount(const Stage& stage, ProjectionContext& context, VertexId vertex) {
  GraphStore& store = *context.store;
  Transaction& txn = *context.txn;
  std::string_view label = stage.hasLabel ? stage.label : std::string_view();
  std::uint64_t rows = 0;
  for (int direction = 0; direction < 2; ++direction) {
    if (direction == 0 && stage.kind == PhysicalOpKind::adjacent_in) continue;
    if (direction == 1 && stage.kind == PhysicalOpKind::adjacent_out) continue;
    auto opened = direction == 0 ? store.outEdges(txn, vertex, label) : store.inEdges(txn, vertex, label);
    if (!opened) return fail(opened.error());
    VertexId other = 0;
    while (true) {
      auto more = (*opened)->next(other);
      if (!more) return fail(more.error());
      if (!*more) break;
      if (auto checked = noteScanned(context); !checked) return fail(checked.error());
      if (context.checkReached) {
        auto exists = store.vertexExists(txn, other);
        if (!exists) return fail(exists.error());
        if (!*exists) continue;
      }
      ++rows;
    }
  }
  return rows;
}

// The count of a source scan followed by two adjacency steps, from one
// walk over every vertex's edges: the paths through a vertex v are the ways
// the first step reaches v from the source (v's edges back towards the
// source's vertices) times the rows the second step hands on from v. None
// when the chain has another shape or the store cannot walk its degrees.
Result<std::optional<std::uint64_t>> twoStepPathCount(Stage& last, ProjectionContext& context) {
  auto isAdjacent = [](const Stage* stage) {
    return stage != nullptr && (stage->kind == PhysicalOpKind::adjacent_out ||
                                stage->kind == PhysicalOpKind::adjacent_in ||
                                stage->kind == PhysicalOpKind::adjacent_both);
  };
  Stage* middle = last.previous;
  if (context.checkReached || !isAdjacent(&last) || !isAdjacent(middle)) return std::nullopt;
  const Stage* source = middle->previous;
  if (source == nullptr || source->previous != nullptr || source->hasIdList || source->probe) return std::nullopt;
  if (source->kind != PhysicalOpKind::vertices && source->kind != PhysicalOpKind::vertices_by_label) {
    return std::nullopt;
  }
  // Counters [0, reaching) count the first step's ways into a vertex, the
  // rest the second step's rows out of it.
  std::array<DegreeCounter, 4> counters;
  std::size_t used = 0;
  auto add = [&](const Stage& step, bool backwards, std::optional<std::string_view> otherLabel) {
    std::optional<std::string_view> edgeLabel;
    if (step.hasLabel) edgeLabel = step.label;
    const bool out = step.kind == PhysicalOpKind::adjacent_out || step.kind == PhysicalOpKind::adjacent_both;
    const bool in = step.kind == PhysicalOpKind::adjacent_in || step.kind == PhysicalOpKind::adjacent_both;
    if (out) counters[used++] = {backwards ? Direction::in : Direction::out, edgeLabel, otherLabel};
    if (in) counters[used++] = {backwards ? Direction::out : Direction::in, edgeLabel, otherLabel};
  };
  std::optional<std::string_view> sourceLabel;
  if (source->hasLabel) sourceLabel = source->label;
  add(*middle, true, sourceLabel);
  const std::size_t reaching = used;
  add(last, false, std::nullopt);
  const std::span<const DegreeCounter> counted(counters.data(), used);
  auto walk = context.store->degreeWalk(*context.txn, counted);
  if (!walk) {
    if (walk.error() == Error::OperationUnsupported) return std::nullopt;
    return std::unexpected(walk.error());
  }
  // The paths through the vertices a walk meets, added to `paths`; a part
  // stops early, its count no answer, once `stop` says another part failed.
  auto walkPaths = [&](DegreeWalk& degrees, ProjectionContext& limits, std::uint64_t& paths,
                       const std::atomic<bool>* stop) -> Result<void> {
    std::array<std::uint64_t, 4> counts{};
    VertexId vertex = 0;
    // Added up here and into `paths` once: the parts' counts sit side by
    // side, and a write per row to a line another thread uses halves the walk.
    std::uint64_t found = paths;
    for (std::uint64_t rows = 1;; ++rows) {
      auto more = degrees.next(vertex, std::span<std::uint64_t>(counts.data(), used));
      if (!more) return fail(more.error());
      if (!*more) break;
      if (stop != nullptr && (rows & 1023) == 0 && stop->load(std::memory_order_relaxed)) break;
      if (auto checked = noteScanned(limits); !checked) return fail(checked.error());
      std::uint64_t into = 0, onward = 0;
      for (std::size_t c = 0; c < used; ++c) (c < reaching ? into : onward) += counts[c];
      std::uint64_t through = 0;
      if (__builtin_mul_overflow(into, onward, &through) || through > static_cast<std::uint64_t>(INT64_MAX) - found) {
        return fail(Error::CountOverflow);
      }
      found += through;
    }
    paths = found;
    return {};
  };

  // A large walk is cut by vertex id into parts walked on the scan pool,
  // each in a read transaction of its own on the run's snapshot; the
  // parts' path counts add up to the single walk's.
  QueryConfig limitsConfig;
  limitsConfig.clock = context.clock;
  limitsConfig.timeoutMs = context.timeoutMs;
  limitsConfig.shutdownFlag = context.shutdownFlag;
  ScanLimits limits(limitsConfig, *context.store, *context.txn);
  auto cut = ScanParts::cut(*context.store, *context.txn, ElementKind::vertex, std::nullopt, limits, "path_count");
  if (!cut) return std::unexpected(cut.error());
  if (*cut) {
    walk->reset();
    ScanParts& split = **cut;
    const std::size_t parts = split.count();
    std::array<std::uint64_t, ScanParts::kMostParts> partPaths{};
    std::array<std::uint64_t, ScanParts::kMostParts> partScanned{};
    Result<void> walked =
        split.walk([&](std::size_t p, std::size_t thread, const std::atomic<bool>& stop) -> Result<void> {
          ProjectionContext partLimits = context;
          partLimits.scanned = 0;
          auto degrees = context.store->degreeWalk(split.txn(thread), counted, split.range(p));
          if (!degrees) return fail(degrees.error());
          Result<void> result = walkPaths(**degrees, partLimits, partPaths[p], &stop);
          partScanned[p] = partLimits.scanned;
          return result;
        });
    split.end();
    if (!walked) return std::unexpected(walked.error());
    std::uint64_t paths = 0;
    for (std::size_t p = 0; p < parts; ++p) {
      if (partPaths[p] > static_cast<std::uint64_t>(INT64_MAX) - paths) return fail(Error::CountOverflow);
      paths += partPaths[p];
      context.scanned += partScanned[p];
    }
    return paths;
  }

  std::uint64_t paths = 0;
  if (auto walked = walkPaths(**walk, context, paths, nullptr); !walked) return std::unexpected(walked.error());
  return paths;
}

// At most this many vertices' row counts are remembered by one count.
constexpr std::size_t kRememberedRowCounts = std::size_t{1} << 20;

// The count of a chain with two adjacency steps or more, walked breadth
// first with bulks: each step's vertices are kept once each, with the
// number of paths that reach them, so every vertex is walked from once per
// step however many paths meet there (the work and memory grow with the
// distinct vertices, not the paths). What comes before the first adjacency
// step is pulled as usual; after it only adjacency steps, has_label,
// property_eq and dedup (every bulk becomes 1) may follow. None for any
// other chain. With `ends`, also the vertices the paths end on, each with
// the number of paths ending there.
using PathEnds = std::pmr::vector<std::pair<VertexId, std::uint64_t>>;
Result<std::optional<std::uint64_t>> bulkedPathCount(Stage& last, ProjectionContext& context,
                                                     PathEnds* ends = nullptr) {
  using Answer = std::optional<std::uint64_t>;
  auto isAdjacent = [](const Stage& stage) {
    return stage.kind == PhysicalOpKind::adjacent_out || stage.kind == PhysicalOpKind::adjacent_in ||
           stage.kind == PhysicalOpKind::adjacent_both;
  };
  std::vector<Stage*> walked;  // from the first adjacency step to the last stage
  std::size_t adjacent = 0;
  Stage* first = nullptr;
  for (Stage* stage = &last; stage != nullptr && stage->previous != nullptr; stage = stage->previous) {
    if (isAdjacent(*stage)) {
      ++adjacent;
      first = stage;
    }
  }
  if (adjacent < 2) return Answer();
  for (Stage* stage = &last;; stage = stage->previous) {
    switch (stage->kind) {
      case PhysicalOpKind::adjacent_out:
      case PhysicalOpKind::adjacent_in:
      case PhysicalOpKind::adjacent_both:
      case PhysicalOpKind::has_label:
      case PhysicalOpKind::property_eq:
      case PhysicalOpKind::dedup:
        break;
      default:
        return Answer();
    }
    walked.push_back(stage);
    if (stage == first) break;
  }
  std::reverse(walked.begin(), walked.end());

  // The vertices of one step with their paths; places: id -> index + 1.
  // Both in the query's memory, which counts them and keeps their blocks.
  struct Reached {
    explicit Reached(std::pmr::memory_resource* resource) : vertices(resource), places(resource) {}
    std::pmr::vector<std::pair<VertexId, std::uint64_t>> vertices;
    IdHashMap places;
    std::uint64_t zeroPlace = 0;  // id 0 is no key of the map
    // The key of `id`: every bit stirred into the low ones (a bijection, 0
    // stays 0), since the ids of one label differ in their low bits alone,
    // which the map's hash leaves crowded into few runs.
    static std::uint64_t keyOf(std::uint64_t id) noexcept {
      id ^= id >> 33;
      id *= 0xFF51AFD7ED558CCDull;
      id ^= id >> 33;
      return id;
    }
    // Starts fetching the place add(id, ...) reads first.
    void prefetch(VertexId id) const noexcept {
      if (id != 0) places.prefetch(keyOf(id));
    }
    Result<void> add(VertexId id, std::uint64_t paths) {
      std::uint64_t* place = id != 0 ? places.find(keyOf(id)) : (zeroPlace != 0 ? &zeroPlace : nullptr);
      if (place != nullptr) {
        std::uint64_t& kept = vertices[*place - 1].second;
        if (__builtin_add_overflow(kept, paths, &kept)) return fail(Error::CountOverflow);
        return {};
      }
      vertices.emplace_back(id, paths);
      if (id != 0) {
        places.insert(keyOf(id), vertices.size());
      } else {
        zeroPlace = vertices.size();
      }
      return {};
    }
  };
  Reached reached(context.allocator);
  VertexId id = 0;
  while (true) {
    auto pulled = nextStageRow(*first->previous, context, id);
    if (!pulled) return fail(pulled.error());
    if (!*pulled) break;
    if (auto added = reached.add(id, 1); !added) return fail(added.error());
  }
  GraphStore& store = *context.store;
  Transaction& txn = *context.txn;
  for (Stage* stage : walked) {
    if (isAdjacent(*stage)) {
      // In id order the adjacency rows are read front to back.
      std::sort(reached.vertices.begin(), reached.vertices.end());
      Reached next(context.allocator);
      std::string_view label = stage->hasLabel ? stage->label : std::string_view();
      // The places of the vertices reached come in no order and each misses
      // the cache: a few are read ahead and fetched together before each is
      // added, in the same order.
      constexpr std::size_t kAhead = 16;
      std::array<VertexId, kAhead> ahead;
      std::size_t held = 0;
      auto addHeld = [&](std::uint64_t paths) -> Result<void> {
        for (std::size_t at = 0; at < held; ++at) next.prefetch(ahead[at]);
        for (std::size_t at = 0; at < held; ++at) {
          if (auto added = next.add(ahead[at], paths); !added) return added;
        }
        held = 0;
        return {};
      };
      for (const auto& [vertex, paths] : reached.vertices) {
        for (int direction = 0; direction < 2; ++direction) {
          if (direction == 0 && stage->kind == PhysicalOpKind::adjacent_in) continue;
          if (direction == 1 && stage->kind == PhysicalOpKind::adjacent_out) continue;
          auto opened = direction == 0 ? store.outEdges(txn, vertex, label) : store.inEdges(txn, vertex, label);
          if (!opened) return fail(opened.error());
          VertexId other = 0;
          while (true) {
            auto more = (*opened)->next(other);
            if (!more) return fail(more.error());
            if (!*more) break;
            if (auto checked = noteScanned(context); !checked) return fail(checked.error());
            if (context.checkReached) {
              auto exists = store.vertexExists(txn, other);
              if (!exists) return fail(exists.error());
              if (!*exists) continue;
            }
            ahead[held++] = other;
            if (held == kAhead) {
              if (auto added = addHeld(paths); !added) return fail(added.error());
            }
          }
        }
        if (auto added = addHeld(paths); !added) return fail(added.error());
      }
      reached = std::move(next);
      continue;
    }
    if (stage->kind == PhysicalOpKind::dedup) {
      for (auto& entry : reached.vertices) entry.second = 1;
      continue;
    }
    // A filter: the vertices it keeps, in their order.
    Reached kept(context.allocator);
    for (const auto& [vertex, paths] : reached.vertices) {
      bool keep = false;
      if (stage->kind == PhysicalOpKind::has_label) {
        auto matches = labelMatches(context, vertex, stage->label);
        if (!matches) return fail(matches.error());
        keep = *matches;
      } else if (stage->value->is(ValueKind::string)) {
        auto equal = store.vertexPropertyEquals(txn, vertex, stage->key, stage->value->asString());
        if (!equal) return fail(equal.error());
        keep = *equal;
      } else {
        ReadScratch scratch(context.allocator);
        auto stored = store.getVertexProperty(txn, vertex, stage->key, scratch.resource());
        if (!stored) return fail(stored.error());
        keep = *stored && storedValueMatches(**stored, *stage->value);
      }
      if (keep) {
        if (auto added = kept.add(vertex, paths); !added) return fail(added.error());
      }
    }
    reached = std::move(kept);
  }
  std::uint64_t count = 0;
  for (const auto& entry : reached.vertices) {
    if (__builtin_add_overflow(count, entry.second, &count)) return fail(Error::CountOverflow);
  }
  if (ends != nullptr) *ends = std::move(reached.vertices);
  return Answer(count);
}

Result<Value> runCount(Stage& last, ProjectionContext& context, ResultSink* sink) {
  std::uint64_t count = 0;
  VertexId id = 0;

  const bool adjacentLast = last.previous != nullptr && (last.kind == PhysicalOpKind::adjacent_out ||
                                                         last.kind == PhysicalOpKind::adjacent_in ||
                                                         last.kind == PhysicalOpKind::adjacent_both);
  if (adjacentLast) {
    auto walked = twoStepPathCount(last, context);
    if (!walked) return std::unexpected(walked.error());
    if (*walked) return singleAnswer(Value::makeLong(static_cast<std::int64_t>(**walked)), sink);
  }
  {
    auto bulked = bulkedPathCount(last, context);
    if (!bulked) return std::unexpected(bulked.error());
    if (*bulked) {
      if (**bulked > static_cast<std::uint64_t>(INT64_MAX)) return fail(Error::CountOverflow);
      return singleAnswer(Value::makeLong(static_cast<std::int64_t>(**bulked)), sink);
    }
  }
  if (adjacentLast) {
    // Only the number of rows matters: each input vertex adds its neighbour
    // count, read once per vertex (a vertex reached by many paths, a hub's
    // neighbour, is not walked again for each).
    std::unordered_map<VertexId, std::uint64_t> remembered;
    while (true) {
      auto pulled = nextStageRow(*last.previous, context, id);
      if (!pulled) return std::unexpected(pulled.error());
      if (!*pulled) break;
      std::uint64_t rows = 0;
      if (auto known = remembered.find(id); known != remembered.end()) {
        rows = known->second;
      } else {
        auto counted = adjacentRowCount(last, context, id);
        if (!counted) return std::unexpected(counted.error());
        rows = *counted;
        if (remembered.size() < kRememberedRowCounts) remembered.emplace(id, rows);
      }
      if (rows > static_cast<std::uint64_t>(INT64_MAX) - count) return fail(Error::CountOverflow);
      count += rows;
    }
    return singleAnswer(Value::makeLong(static_cast<std::int64_t>(count)), sink);
  }
  while (true) {
    auto pulled = nextStageRow(last, context, id);
    if (!pulled) return std::unexpected(pulled.error());
    if (!*pulled) break;
    ++count;
  }
  if (count > static_cast<std::uint64_t>(INT64_MAX)) return fail(Error::CountOverflow);
  return singleAnswer(Value::makeLong(static_cast<std::int64_t>(count)), sink);
}

Result<Value> runSum(Stage& last, ProjectionContext& context, std::string_view key, ResultSink* sink) {
  auto reader = context.store->propertyReader(*context.txn, key);
  if (!reader) return std::unexpected(reader.error());
  ReadScratch scratch(context.allocator);
  // Exact until answered, as the interpreter's sum: the same in any order.
  ExactSum sum;
  // Paths of two hops or more: each vertex they end on read once, its
  // number taken as many times as paths end there.
  PathEnds ends(context.allocator);
  auto bulked = bulkedPathCount(last, context, &ends);
  if (!bulked) return std::unexpected(bulked.error());
  if (*bulked) {
    std::sort(ends.begin(), ends.end());
    for (const auto& [vertex, paths] : ends) {
      auto stored = (*reader)->read(vertex, scratch.resource());
      if (!stored) return std::unexpected(stored.error());
      if (*stored) {
        if (auto number = aggregatedNumber(**stored)) sum.add(*number, paths);
      }
      stored->reset();
      scratch.reset();
    }
    return singleAnswer(Value::makeDouble(sum.value()), sink);
  }
  VertexId id = 0;
  while (true) {
    auto pulled = nextStageRow(last, context, id);
    if (!pulled) return std::unexpected(pulled.error());
    if (!*pulled) break;
    auto stored = (*reader)->read(id, scratch.resource());
    if (!stored) return std::unexpected(stored.error());
    if (*stored) {
      if (auto number = aggregatedNumber(**stored)) sum.add(*number);
    }
    stored->reset();
    scratch.reset();
  }
  return singleAnswer(Value::makeDouble(sum.value()), sink);
}

Result<Value> runIds(Stage& last, ProjectionContext& context, RowOutput& output) {
  VertexId id = 0;
  while (true) {
    auto pulled = nextStageRow(last, context, id);
    if (!pulled) return std::unexpected(pulled.error());
    if (!*pulled) break;
    if (static_cast<std::int64_t>(id) < 0) return fail(Error::IdOutsideGraphBinaryLong);
    if (auto emitted = output.emit(Value::makeLong(static_cast<std::int64_t>(id))); !emitted) {
      return std::unexpected(emitted.error());
    }
  }
  return output.finish();
}

// values and valueMap: property reads per row, with the trace timings.
Result<Value> runProperties(Stage& last, ProjectionContext& context, const PhysicalOp& terminal, RowOutput& output,
                            ProjectionStats& stats) {
  GraphStore& store = *context.store;
  Transaction& txn = *context.txn;
  std::pmr::memory_resource* scratch = context.scratch;
  auto arguments = terminal.arguments();

  // One reader per key for the whole run.
  std::pmr::vector<std::unique_ptr<PropertyReader>> readers(context.allocator);
  for (const Value& argument : arguments) {
    if (!argument.is(ValueKind::string)) return fail(Error::PlannerOperatorUnsupported);
    auto reader = store.propertyReader(txn, argument.asString());
    if (!reader) return std::unexpected(reader.error());
    readers.push_back(std::move(*reader));
  }
  bool values = terminal.kind == PhysicalOpKind::values;
  if (values && readers.size() != 1) return fail(Error::PlannerOperatorUnsupported);

  VertexId id = 0;
  while (true) {
    std::int64_t began = stats.now();
    auto pulled = nextStageRow(last, context, id);
    std::int64_t pulledAt = stats.now();
    stats.sourceNanos += pulledAt - began;
    if (!pulled) return std::unexpected(pulled.error());
    if (!*pulled) break;

    // Hot path: everything made for this row lives in the scratch arena.
    std::pmr::memory_resource* rowMemory = output.rowResource(scratch);
    std::optional<Value> row;
    if (values) {
      auto stored = readers[0]->read(id, scratch);
      ++stats.propertyReads;
      std::int64_t readAt = stats.now();
      stats.propertyNanos += readAt - pulledAt;
      if (!stored) return std::unexpected(stored.error());
      if (*stored) {
        auto converted = resolveStored(context, **stored, rowMemory);
        if (!converted) return std::unexpected(converted.error());
        row.emplace(std::move(*converted));
      }
      stats.buildNanos += stats.now() - readAt;
    } else {
      ValueMap map(rowMemory);
      auto put = [&](std::string_view key, const PropertyValue& stored) -> Result<void> {
        std::int64_t buildBegan = stats.now();
        auto converted = resolveStored(context, stored, rowMemory);
        if (!converted) return std::unexpected(converted.error());
        ValueList one(rowMemory);
        one.push_back(std::move(*converted));
        map.put(key, Value::makeList(std::move(one)));
        stats.buildNanos += stats.now() - buildBegan;
        return {};
      };
      if (!readers.empty()) {
        for (std::size_t k = 0; k < readers.size(); ++k) {
          std::int64_t readBegan = stats.now();
          auto stored = readers[k]->read(id, scratch);
          ++stats.propertyReads;
          stats.propertyNanos += stats.now() - readBegan;
          if (!stored) return std::unexpected(stored.error());
          if (*stored) {
            if (auto added = put(arguments[k].asString(), **stored); !added) return std::unexpected(added.error());
          }
        }
      } else {
        auto keys = store.vertexPropertyIterator(txn, id);
        if (!keys) return std::unexpected(keys.error());
        while (true) {
          std::int64_t readBegan = stats.now();
          std::string_view key;
          auto more = (*keys)->next(key);
          if (!more) return std::unexpected(more.error());
          if (!*more) break;
          auto stored = store.getVertexProperty(txn, id, key, scratch);
          ++stats.propertyReads;
          stats.propertyNanos += stats.now() - readBegan;
          if (!stored) return std::unexpected(stored.error());
          if (*stored) {
            if (auto added = put(key, **stored); !added) return std::unexpected(added.error());
          }
        }
      }
      row.emplace(Value::makeMap(std::move(map)));
    }

    if (row) {
      std::int64_t sendBegan = stats.now();
      auto emitted = output.emit(std::move(*row));
      stats.sendNanos += stats.now() - sendBegan;
      if (!emitted) return std::unexpected(emitted.error());
      ++stats.rows;
    }
    row.reset();
    context.scratch->release();
  }
  return output.finish();
}

Result<Value> runStages(ProjectionContext& context, std::span<const PhysicalOp> operators, ResultSink* sink,
                        std::uint64_t rowLimit, ProjectionStats& stats) {
  const PhysicalOp& terminal = operators.back();
  std::size_t stageCount = operators.size() - 1;
  if (terminal.kind == PhysicalOpKind::sum) {
    if (stageCount == 0 || operators[stageCount - 1].kind != PhysicalOpKind::values) {
      return fail(Error::PlannerOperatorUnsupported);
    }
    --stageCount;  // the values step names the summed property
  }
  StageChain chain;
  if (auto built = buildStages(chain, operators, stageCount, context); !built) return std::unexpected(built.error());
  Stage& last = *chain.last();

  switch (terminal.kind) {
    case PhysicalOpKind::count:
      if (!terminal.arguments().empty()) break;
      return runCount(last, context, sink);
    case PhysicalOpKind::sum: {
      auto key = stringArgument(operators[stageCount], 0);
      if (!key) break;
      return runSum(last, context, *key, sink);
    }
    case PhysicalOpKind::id: {
      RowOutput output(sink, context.resultResource, rowLimit);
      return runIds(last, context, output);
    }
    case PhysicalOpKind::values:
    case PhysicalOpKind::value_map: {
      RowOutput output(sink, context.resultResource, rowLimit);
      if (sink == nullptr) return runProperties(last, context, terminal, output, stats);
      // Many small rows: batch them, then hand the sink back as it came.
      sink->setThresholds(kProjectionSinkBytes, kProjectionSinkFrames);
      auto ran = runProperties(last, context, terminal, output, stats);
      if (!ran) {
        // Frames already accepted stay sent: the run's own error is the
        // answer, a second one from this flush is not.
        (void)sink->flush();
        sink->setThresholds(0, 0);
        return ran;
      }
      auto flushed = sink->flush();
      if (!flushed) {
        sink->setThresholds(0, 0);
        return std::unexpected(flushed.error());
      }
      sink->resetBuffer();
      return ran;
    }
    default:
      break;
  }
  return fail(Error::PlannerOperatorUnsupported);
}

}  // namespace

bool compareTopNRows(const TopNRow& a, const TopNRow& b) noexcept {
  auto numeric = [](TopNKey::Kind kind) { return kind == TopNKey::integer || kind == TopNKey::real; };
  // Kinds rank as the interpreter's order() ranks them: numbers first, then
  // the other kinds by their value kind (null, strings, booleans as the
  // value kinds are numbered); a row without a key before all.
  auto rank = [&](TopNKey::Kind kind) {
    if (kind == TopNKey::absent) return -1;
    if (numeric(kind)) return 0;
    if (kind == TopNKey::null_) return static_cast<int>(ValueKind::null_val) + 1;
    return static_cast<int>(kind == TopNKey::string ? ValueKind::string : ValueKind::boolean) + 1;
  };
  const TopNKey& x = a.key;
  const TopNKey& y = b.key;
  if (numeric(x.kind) && numeric(y.kind)) {
    // long double holds every 64-bit integer exactly, so mixed pairs compare
    // by value. NaN orders after every number, so the order stays total.
    bool xNan = x.kind == TopNKey::real && std::isnan(x.real_);
    bool yNan = y.kind == TopNKey::real && std::isnan(y.real_);
    if (xNan != yNan) return yNan;
    if (!xNan) {
      long double p = x.kind == TopNKey::integer ? static_cast<long double>(x.integer_) : x.real_;
      long double q = y.kind == TopNKey::integer ? static_cast<long double>(y.integer_) : y.real_;
      if (p != q) return p < q;
    }
  } else if (x.kind != y.kind) {
    return rank(x.kind) < rank(y.kind);
  } else if (x.kind == TopNKey::string) {
    int order = std::string_view(x.string_).compare(y.string_);
    if (order != 0) return order < 0;
  } else if (x.kind == TopNKey::boolean) {
    if (x.boolean_ != y.boolean_) return !x.boolean_;
  }
  // Equal keys: the earlier arrival first. The interpreter's stable sort
  // meets the rows in the pull order; ties then keep the same rows in the
  // same order.
  return a.sequence < b.sequence;
}

std::optional<PropertyValue> toIndexLookupValue(const Value& value, PropertyValue::allocator_type allocator) {
  switch (value.kind()) {
    case ValueKind::int_:
      return PropertyValue::integer(value.asInteger());
    case ValueKind::long_:
      return PropertyValue::longValue(value.asInteger());
    case ValueKind::string:
      return PropertyValue::string(value.asString(), allocator);
    case ValueKind::boolean:
      return PropertyValue::boolean(value.asBoolean());
    case ValueKind::double_:
      return PropertyValue::doubleValue(value.asDouble());
    default:
      return std::nullopt;
  }
}

Result<Value> runProjection(ProjectionContext& context, std::span<const PhysicalOp> operators, ResultSink* sink,
                            std::uint64_t rowLimit) {
  if (stopRequested(context)) return fail(Error::ShuttingDown);
  if (operators.empty()) return fail(Error::PlannerOperatorUnsupported);
  try {
    // V().count() is the store's vertex counter: no scan.
    if (operators.size() == 2 && operators[0].kind == PhysicalOpKind::vertices && operators[0].arguments().empty() &&
        operators[1].kind == PhysicalOpKind::count) {
      auto count = context.store->vertexCount(*context.txn);
      if (!count) return std::unexpected(count.error());
      if (*count > static_cast<std::uint64_t>(INT64_MAX)) return fail(Error::CountOverflow);
      return singleAnswer(Value::makeLong(static_cast<std::int64_t>(*count)), sink);
    }

    // The caller gives no arena: one over a stack buffer, so resetting it
    // per row costs no allocation for ordinary rows.
    alignas(std::max_align_t) char scratchBuffer[2048];
    std::optional<std::pmr::monotonic_buffer_resource> ownScratch;
    if (context.scratch == nullptr) {
      context.scratch = &ownScratch.emplace(scratchBuffer, sizeof scratchBuffer, context.allocator);
    }
    struct ScratchRestore {
      ProjectionContext& context;
      std::pmr::monotonic_buffer_resource* own;
      ~ScratchRestore() {
        if (context.scratch == own) context.scratch = nullptr;
      }
    } restore{context, ownScratch ? &*ownScratch : nullptr};

    PhysicalOpKind terminal = operators.back().kind;
    ProjectionStats stats;
    stats.tracing = (terminal == PhysicalOpKind::values || terminal == PhysicalOpKind::value_map) &&
                    std::getenv("OSTRELDB_TRACE_PROJECTION") != nullptr;
    stats.clock = context.clock;
    if (stats.tracing && sink != nullptr && sink->timing() != nullptr) {
      stats.serializeStart = sink->timing()->encodingNanos;
      stats.transportStart = sink->timing()->transportNanos;
    }
    std::int64_t began = stats.now();
    auto answer = runStages(context, operators, sink, rowLimit, stats);
    if (stats.tracing) logProjectionStats(stats, terminal, stats.now() - began, sink);
    return answer;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace ostrel
