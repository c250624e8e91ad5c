// The legacy executor: one query through the traversal interpreter inside
// one storage transaction, with storage shortcuts for the aggregate shapes
// that storage can answer from its counters and scans.
#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <variant>

#include "engine/base/endian.h"
#include "engine/base/env.h"
#include "engine/base/log.h"
#include "engine/interpreter/element_access.h"
#include "engine/query/element_properties.h"
#include "engine/query/element_scan.h"
#include "engine/query/execute_query.h"
#include "engine/query/property_conversion.h"
#include "engine/query/result_sink.h"
#include "engine/query/step_analysis.h"
#include "engine/query/step_library.h"
#include "engine/query/value_clone.h"
#include "engine/query/value_text.h"
#include "engine/storage/service.h"

namespace ostrel {
namespace {

bool isNamed(const Instruction& step, std::string_view name) noexcept { return step.name.view() == name; }

bool noArguments(const Instruction& step) noexcept { return step.arguments.empty(); }

// hasLabel(s) with exactly one string argument: s; none otherwise.
std::optional<std::string_view> singleLabel(const Instruction& step) noexcept {
  if (!isNamed(step, "hasLabel") || step.arguments.size() != 1) return std::nullopt;
  if (!step.arguments[0].is(ValueKind::string)) return std::nullopt;
  return step.arguments[0].asString();
}

// groupCount().by(label) or groupCount(by(label)).
bool groupsByLabel(std::span<const Instruction> steps) noexcept {
  const Instruction& group = steps[1];
  if (steps.size() == 2 && group.arguments.size() == 1 && group.arguments[0].is(ValueKind::predicate)) {
    const PredicateValue& by = group.arguments[0].predicate();
    return by.name.view() == "by" && by.arguments.size() == 1 && isLabelToken(by.arguments[0]);
  }
  return steps.size() == 3 && noArguments(group) && isNamed(steps[2], "by") && steps[2].arguments.size() == 1 &&
         isLabelToken(steps[2].arguments[0]);
}

// The answer of a storage shortcut: none when the shape is not one it
// takes; otherwise the values the interpreter would have produced (one, or
// none for a max or min that met no number).
using ShortcutAnswer = std::optional<ValueList>;

ShortcutAnswer answerWith(Value value, std::pmr::memory_resource* resource) {
  ValueList values(resource);
  values.push_back(std::move(value));
  return ShortcutAnswer(std::move(values));
}

template <class Item>
Result<std::uint64_t> countIterator(ElementIteratorPtr<Item>& iterator) {
  std::uint64_t count = 0;
  Item item{};
  while (true) {
    auto more = iterator->next(item);
    if (!more) return std::unexpected(more.error());
    if (!*more) return count;
    ++count;
  }
}

// The vertices a V() or V().hasLabel(s) prefix reads, in scan order. With a
// label, the label of every vertex is the query's text, as the interpreter
// gives it; without one each vertex's stored label is read.
struct VertexScan {
  std::optional<std::string_view> label;
};

// values(k) with exactly one key. With more keys the interpreter hands on
// every key's value, so a shortcut reading only the first would be wrong.
std::optional<std::string_view> singleValuesKey(const Instruction& step) noexcept {
  if (!isNamed(step, "values") || step.arguments.size() != 1) return std::nullopt;
  if (!step.arguments[0].is(ValueKind::string)) return std::nullopt;
  return step.arguments[0].asString();
}

// `source`() without arguments (V or E), then hasLabel(s) or not: the scan
// and the index of the first step after it; none when the steps start
// otherwise.
std::optional<std::pair<VertexScan, std::size_t>> sourcePrefix(std::span<const Instruction> steps,
                                                                std::string_view source) noexcept {
  if (steps.empty() || !isNamed(steps[0], source) || !noArguments(steps[0])) return std::nullopt;
  if (steps.size() > 1) {
    if (auto label = singleLabel(steps[1])) return std::pair{VertexScan{label}, std::size_t{2}};
  }
  return std::pair{VertexScan{}, std::size_t{1}};
}

// The source prefix followed by exactly `middle` further steps and then the
// aggregate itself (without arguments). The scan and the index of the first
// step after the prefix; none for other shapes.
std::optional<std::pair<VertexScan, std::size_t>> aggregateShape(std::span<const Instruction> steps,
                                                                  std::string_view source, std::string_view terminal,
                                                                  std::size_t middle) {
  auto prefix = sourcePrefix(steps, source);
  if (!prefix || !isNamed(steps.back(), terminal) || !noArguments(steps.back())) return std::nullopt;
  if (steps.size() != prefix->second + middle + 1) return std::nullopt;
  return prefix;
}

std::optional<std::pair<VertexScan, std::size_t>> vertexPrefix(std::span<const Instruction> steps,
                                                                std::string_view terminal, std::size_t middle) {
  return aggregateShape(steps, "V", terminal, middle);
}

Result<VertexIterator> openScan(GraphStore& store, Transaction& txn, const VertexScan& scan) {
  return scan.label ? store.verticesWithLabel(txn, *scan.label, nullptr) : store.allVertices(txn, nullptr);
}

// The fold of a vertex scan: each vertex as the source step makes it (id
// and label, no properties), in the interpreter's order, the scan's.
Result<ShortcutAnswer> foldShortcut(GraphStore& store, Transaction& txn, const VertexScan& scan, ScanLimits& limits,
                                    std::pmr::memory_resource* resource) {
  if (auto started = limits.start(); !started) return std::unexpected(started.error());
  auto vertices = openScan(store, txn, scan);
  if (!vertices) return std::unexpected(vertices.error());
  ValueList folded(resource);
  RowScratch scratch(resource);
  VertexId id = 0;
  while (true) {
    auto more = (*vertices)->next(id);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (auto checked = limits.check(); !checked) return std::unexpected(checked.error());
    if (scan.label) {
      folded.push_back(Value::makeVertex(id, *scan.label, resource));
      continue;
    }
    {
      auto label = store.getVertexLabel(txn, id, scratch.resource());
      if (!label) return std::unexpected(label.error());
      folded.push_back(Value::makeVertex(id, stripStringHeader(label->label), resource));
    }
    scratch.reset();
  }
  return answerWith(Value::makeList(std::move(folded)), resource);
}

// A property key as has() and by() read it: the tokens' names ("id",
// "label", "key", "value") read no property.
bool plainPropertyKey(const Value& argument) noexcept {
  if (!argument.is(ValueKind::string)) return false;
  std::string_view key = argument.asString();
  return key != "id" && key != "label" && key != "key" && key != "value";
}

// Answers the aggregate shapes storage knows without a single traverser:
// totals, the edge total of one label, totals per label and the fold of the
// vertices from the store's counters and scans, and the filtered counts,
// value counts, group counts, sums, means, maxima and minima of vertices and
// edges through the element scan (element_scan.h), all exactly as the
// interpreter would answer them. None when the shape is not one of them.
Result<ShortcutAnswer> storageShortcut(GraphStore& store, Transaction& txn, std::span<const Instruction> steps,
                                       std::string_view terminal, const QueryConfig& config,
                                       std::pmr::memory_resource* resource) {
  if (steps.empty()) return ShortcutAnswer();
  const Instruction& first = steps[0];
  bool vertices = isNamed(first, "V") && noArguments(first);
  bool edges = isNamed(first, "E") && noArguments(first);

  if (terminal == "count") {
    if (!isNamed(steps.back(), "count") || !noArguments(steps.back())) return ShortcutAnswer();
    if (steps.size() == 1 || (steps.size() == 2 && vertices)) {
      auto count = store.vertexCount(txn);
      if (!count) return std::unexpected(count.error());
      return answerWith(Value::makeLong(static_cast<std::int64_t>(*count)), resource);
    }
    if (steps.size() == 2 && edges) {
      auto count = store.edgeCount(txn);
      if (!count) return std::unexpected(count.error());
      return answerWith(Value::makeLong(static_cast<std::int64_t>(*count)), resource);
    }
    if (steps.size() == 3 && edges) {
      if (auto label = singleLabel(steps[1])) {
        auto iterator = store.edgesWithLabel(txn, *label, nullptr);
        if (!iterator) return std::unexpected(iterator.error());
        auto count = countIterator(*iterator);
        if (!count) return std::unexpected(count.error());
        return answerWith(Value::makeLong(static_cast<std::int64_t>(*count)), resource);
      }
    }
    return answerByElementScan(store, txn, steps, config, resource);
  }

  if (terminal == "groupCount" && (vertices || edges) && steps.size() >= 2 && isNamed(steps[1], "groupCount") &&
      groupsByLabel(steps)) {
    auto counts = store.labelCounts(txn, vertices ? ElementKind::vertex : ElementKind::edge, resource);
    if (!counts) return std::unexpected(counts.error());
    ValueMap map(resource);
    for (const LabelCount& entry : *counts) {
      if (entry.count == 0) continue;  // the interpreter never meets such a label
      map.put(stripStringHeader(entry.label), Value::makeLong(static_cast<std::int64_t>(entry.count)));
    }
    return answerWith(Value::makeMap(std::move(map)), resource);
  }

  if (terminal == "groupCount" || terminal == "sum" || terminal == "mean" || terminal == "max" || terminal == "min") {
    return answerByElementScan(store, txn, steps, config, resource);
  }

  if (terminal == "fold") {
    auto prefix = vertexPrefix(steps, terminal, 0);
    if (!prefix) return ShortcutAnswer();
    ScanLimits limits(config, store, txn);
    return foldShortcut(store, txn, prefix->first, limits, resource);
  }

  return ShortcutAnswer();
}

// The tail of an ordered limit from `at` to the end: order(), by(key[,
// asc|desc]) (never shuffle), limit(n), then nothing or values(k).
struct OrderedLimit {
  const Value* key = nullptr;  // by()'s first argument
  bool descending = false;
  std::uint64_t n = 0;
  std::span<const Instruction> rest;  // values(k), or nothing
};

std::optional<OrderedLimit> orderedLimit(std::span<const Instruction> steps, std::size_t at) noexcept {
  if (steps.size() < at + 3 || !isNamed(steps[at], "order") || !noArguments(steps[at])) return std::nullopt;
  OrderedLimit tail;
  const Instruction& by = steps[at + 1];
  if (!isNamed(by, "by") || by.arguments.empty() || by.arguments.size() > 2) return std::nullopt;
  tail.key = &by.arguments[0];
  if (by.arguments.size() == 2) {
    const Value& token = by.arguments[1];
    if (!isOrderToken(token) || token.asString() == "shuffle") return std::nullopt;
    tail.descending = isDescendingToken(token);
  }
  const Instruction& limit = steps[at + 2];
  if (!isNamed(limit, "limit") || limit.arguments.size() != 1) return std::nullopt;
  const Value& count = limit.arguments[0];
  if (!count.is(ValueKind::int_) && !count.is(ValueKind::long_)) return std::nullopt;
  if (count.asInteger() < 0) return std::nullopt;
  tail.n = static_cast<std::uint64_t>(count.asInteger());
  tail.rest = steps.subspan(at + 3);
  if (!tail.rest.empty() && (tail.rest.size() != 1 || !singleValuesKey(tail.rest[0]))) return std::nullopt;
  return tail;
}

// order().by(outE(l).count()[, asc|desc]).limit(n) over V() or
// V().hasLabel(s), then nothing or values(k): the top n vertices by their
// edge count in one direction, the degrees from one walk over the adjacency
// (or a degree read off it per vertex) and a heap of n instead of a count
// traversal per vertex and a sort of all of them.
struct DegreeOrder {
  VertexScan scan;
  bool outward = true;
  std::string_view edgeLabel;  // empty: every label
  bool descending = false;
  std::uint64_t n = 0;
  std::span<const Instruction> rest;  // values(k), or nothing
};

// outE(), outE(l), inE() or inE(l) followed by count(), as a by() argument.
bool degreeKey(const Value& argument, DegreeOrder& shape) noexcept {
  if (!argument.is(ValueKind::bytecode)) return false;
  const InstructionList& steps = argument.bytecode().steps;
  if (steps.size() != 2 || !isNamed(steps[1], "count") || !noArguments(steps[1])) return false;
  const Instruction& edges = steps[0];
  if (!isNamed(edges, "outE") && !isNamed(edges, "inE")) return false;
  if (edges.arguments.size() > 1 || namesEmptyEdgeLabel(edges)) return false;
  if (edges.arguments.size() == 1) {
    if (!edges.arguments[0].is(ValueKind::string)) return false;
    shape.edgeLabel = edges.arguments[0].asString();
  }
  shape.outward = isNamed(edges, "outE");
  return true;
}

std::optional<DegreeOrder> degreeOrderShape(std::span<const Instruction> steps) noexcept {
  DegreeOrder shape;
  auto prefix = sourcePrefix(steps, "V");
  if (!prefix) return std::nullopt;
  shape.scan = prefix->first;
  auto tail = orderedLimit(steps, prefix->second);
  if (!tail || !degreeKey(*tail->key, shape)) return std::nullopt;
  shape.descending = tail->descending;
  shape.n = tail->n;
  shape.rest = tail->rest;
  return shape;
}

// The kept vertices of an ordered limit, in order, as the source step
// makes them (with a label prefix, the query's label), each then run
// through `rest` on the interpreter.
Result<ValueList> keptVerticesAnswer(GraphStore& store, Transaction& txn, const VertexScan& scan,
                                     std::span<const VertexId> kept, std::span<const Instruction> rest,
                                     const InterpreterConfig& interpreterConfig, std::int64_t startNanos,
                                     std::pmr::memory_resource* resource) {
  ValueList results(resource);
  TraversalContext context(resource);
  for (VertexId id : kept) {
    Value vertex;
    if (scan.label) {
      vertex = Value::makeVertex(id, *scan.label, resource);
    } else {
      auto label = store.getVertexLabel(txn, id, resource);
      if (!label) return std::unexpected(label.error());
      vertex = Value::makeVertex(id, stripStringHeader(label->label), resource);
    }
    if (rest.empty()) {
      results.push_back(std::move(vertex));
      continue;
    }
    TraverserList traversers(resource);
    traversers.push_back(Traverser::make(resource, std::move(vertex)));
    auto ran = interpretTraversal(interpreterConfig, resource, rest, traversers, startNanos, txn, context);
    if (!ran) return std::unexpected(ran.error());
    for (Traverser& traverser : traversers) results.push_back(std::move(traverser.element));
  }
  return results;
}

// The answer of a DegreeOrder, exactly as the interpreter gives it: its
// order() sorts stably the vertices in the order they reach it, the
// scan's, so of two vertices with the same degree the one scanned first
// comes first. values(k) then runs on
// the interpreter, one kept vertex after the other.
Result<ValueList> degreeOrderAnswer(GraphStore& store, Transaction& txn, const DegreeOrder& shape,
                                    const InterpreterConfig& interpreterConfig, ScanLimits& limits,
                                    std::int64_t startNanos, std::pmr::memory_resource* resource) {
  if (auto started = limits.start(); !started) return std::unexpected(started.error());
  struct Ranked {
    std::uint64_t degree;
    std::uint64_t row;
    VertexId id;
  };
  const bool descending = shape.descending;
  auto ordersBefore = [descending](const Ranked& a, const Ranked& b) {
    if (a.degree != b.degree) return descending ? a.degree > b.degree : a.degree < b.degree;
    return a.row < b.row;
  };
  std::pmr::vector<Ranked> heap(resource);  // its root orders last of the kept
  auto offerTo = [&](std::pmr::vector<Ranked>& kept, const Ranked& ranked) {
    if (kept.size() < shape.n) {
      kept.push_back(ranked);
      std::push_heap(kept.begin(), kept.end(), ordersBefore);
    } else if (ordersBefore(ranked, kept.front())) {
      std::pop_heap(kept.begin(), kept.end(), ordersBefore);
      kept.back() = ranked;
      std::push_heap(kept.begin(), kept.end(), ordersBefore);
    }
  };
  auto offer = [&](const Ranked& ranked) { offerTo(heap, ranked); };
  auto answer = [&]() -> Result<ValueList> {
    std::sort(heap.begin(), heap.end(), ordersBefore);
    std::pmr::vector<VertexId> kept(resource);
    kept.reserve(heap.size());
    for (const Ranked& ranked : heap) kept.push_back(ranked.id);
    return keptVerticesAnswer(store, txn, shape.scan, kept, shape.rest, interpreterConfig, startNanos, resource);
  };

  // Most edges first over every vertex: one pass over the adjacency instead
  // of a seek per vertex. The walk goes up the ids as the vertex scan does,
  // so a vertex's id stands for its row. It meets only vertices with edges,
  // and answers alone when the n kept all have a counted edge, since a
  // vertex without edges then orders after every one of them.
  if (!shape.scan.label && descending && shape.n > 0 && store.capabilities().trustedAdjacency) {
    DegreeCounter counter{shape.outward ? Direction::out : Direction::in, std::nullopt, std::nullopt};
    if (!shape.edgeLabel.empty()) counter.edgeLabel = shape.edgeLabel;
    auto walk = store.degreeWalk(txn, std::span<const DegreeCounter>(&counter, 1));
    if (!walk && walk.error() != Error::OperationUnsupported) return std::unexpected(walk.error());
    // A large walk is cut into parts by vertex id, each keeping a heap of
    // its own; ranked by id, the parts' heaps merge into the one heap the
    // single walk would have kept.
    std::optional<ScanParts> split;
    if (walk) {
      auto cut = ScanParts::cut(store, txn, ElementKind::vertex, std::nullopt, limits, "degree_order");
      if (!cut) return std::unexpected(cut.error());
      split = std::move(*cut);
    }
    if (split) {
      walk->reset();
      const std::size_t parts = split->count();
      LockedResource shared(resource);
      std::array<Unshared<std::optional<std::pmr::vector<Ranked>>>, ScanParts::kMostParts> heaps;
      Result<void> walked =
          split->walk([&](std::size_t p, std::size_t thread, const std::atomic<bool>& stop) -> Result<void> {
            std::pmr::vector<Ranked>& mine = heaps[p].value.emplace(&shared);
            auto partWalk =
                store.degreeWalk(split->txn(thread), std::span<const DegreeCounter>(&counter, 1), split->range(p));
            if (!partWalk) return fail(partWalk.error());
            ScanLimits partLimits = limits;
            VertexId id = 0;
            std::uint64_t degree = 0;
            for (std::uint64_t rows = 1;; ++rows) {
              auto more = (*partWalk)->next(id, std::span<std::uint64_t>(&degree, 1));
              if (!more) return fail(more.error());
              if (!*more || ((rows & 1023) == 0 && stop.load(std::memory_order_relaxed))) break;
              if (auto checked = partLimits.check(); !checked) return fail(checked.error());
              offerTo(mine, Ranked{degree, id, id});
            }
            return {};
          });
      split->end();
      if (!walked) return std::unexpected(walked.error());
      for (std::size_t p = 0; p < parts; ++p) {
        for (const Ranked& ranked : *heaps[p].value) offer(ranked);
      }
      if (heap.size() == shape.n && heap.front().degree > 0) return answer();
      heap.clear();
    } else if (walk) {
      VertexId id = 0;
      std::uint64_t degree = 0;
      while (true) {
        auto more = (*walk)->next(id, std::span<std::uint64_t>(&degree, 1));
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (auto checked = limits.check(); !checked) return std::unexpected(checked.error());
        offer(Ranked{degree, id, id});
      }
      if (heap.size() == shape.n && heap.front().degree > 0) return answer();
      heap.clear();
    }
  }

  auto vertices = openScan(store, txn, shape.scan);
  if (!vertices) return std::unexpected(vertices.error());
  std::uint64_t row = 0;
  VertexId id = 0;
  while (true) {
    auto more = (*vertices)->next(id);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (auto checked = limits.check(); !checked) return std::unexpected(checked.error());
    auto edges = shape.outward ? store.outEdges(txn, id, shape.edgeLabel) : store.inEdges(txn, id, shape.edgeLabel);
    if (!edges) return std::unexpected(edges.error());
    Ranked ranked{0, row++, id};
    VertexId other = 0;
    while (true) {
      auto next = (*edges)->next(other);
      if (!next) return std::unexpected(next.error());
      if (!*next) break;
      ++ranked.degree;
    }
    if (shape.n == 0) continue;
    offer(ranked);
  }
  return answer();
}

// has(k, test)... order().by(k2[, asc|desc]).limit(n) over V() or
// V().hasLabel(s), then nothing or values(k): each filter and the order key
// read by property readers walking with the scan, and a heap of n rows
// instead of a sort of every vertex that passed.
struct PropertyOrder {
  VertexScan scan;
  std::span<const Instruction> filters;  // has(k, test) steps
  std::string_view key;
  bool descending = false;
  std::uint64_t n = 0;
  std::span<const Instruction> rest;  // values(k), or nothing
};

std::optional<PropertyOrder> propertyOrderShape(std::span<const Instruction> steps) noexcept {
  PropertyOrder shape;
  auto prefix = sourcePrefix(steps, "V");
  if (!prefix) return std::nullopt;
  shape.scan = prefix->first;
  std::size_t at = prefix->second;
  std::size_t first = at;
  while (at < steps.size() && isNamed(steps[at], "has") && steps[at].arguments.size() == 2 &&
         plainPropertyKey(steps[at].arguments[0])) {
    ++at;
  }
  shape.filters = steps.subspan(first, at - first);
  auto tail = orderedLimit(steps, at);
  if (!tail || !plainPropertyKey(*tail->key)) return std::nullopt;
  shape.key = tail->key->asString();
  shape.descending = tail->descending;
  shape.n = tail->n;
  shape.rest = tail->rest;
  return shape;
}

// The answer of a PropertyOrder, exactly as the interpreter gives it: a
// vertex without a filter's key or the order key is left out, keys compare
// as order() compares them, and of two equal keys the vertex scanned first
// comes first (see degreeOrderAnswer).
Result<ValueList> propertyOrderAnswer(GraphStore& store, Transaction& txn, const PropertyOrder& shape,
                                      const InterpreterConfig& interpreterConfig, ScanLimits& limits,
                                      std::int64_t startNanos, std::pmr::memory_resource* resource) {
  if (auto started = limits.start(); !started) return std::unexpected(started.error());
  // The rows come from the column of the first filtered key (else of the
  // order key) where the store has one: it holds the vertices a vertex
  // without the key would be left out from anyway, in the scan's order, so
  // the place in the column orders as the place in the scan. Otherwise
  // every vertex of the scan, each key read.
  const std::string_view drivingKey = shape.filters.empty() ? shape.key : shape.filters[0].arguments[0].asString();
  std::unique_ptr<PropertyColumn> column;
  VertexIterator vertices;
  if (auto opened = store.propertyColumn(txn, ElementKind::vertex, drivingKey, shape.scan.label)) {
    column = std::move(*opened);
  } else if (opened.error() != Error::OperationUnsupported) {
    return std::unexpected(opened.error());
  } else {
    auto scan = openScan(store, txn, shape.scan);
    if (!scan) return std::unexpected(scan.error());
    vertices = std::move(*scan);
  }
  struct Ranked {
    Value key;
    std::uint64_t row;
    VertexId id;
  };
  const bool descending = shape.descending;
  auto ordersBefore = [descending](const Ranked& a, const Ranked& b) {
    int compared = compareOrderKey(a.key, b.key);
    if (compared != 0) return (compared < 0) != descending;
    return a.row < b.row;
  };
  // Keeps the row among the n first (its key copied with `memory`).
  auto offer = [&](std::pmr::vector<Ranked>& kept, Ranked ranked, std::pmr::memory_resource* memory) -> Result<void> {
    if (kept.size() < shape.n || ordersBefore(ranked, kept.front())) {
      auto owned = cloneValue(ranked.key, memory);
      if (!owned) return std::unexpected(owned.error());
      ranked.key = std::move(*owned);
      if (kept.size() < shape.n) {
        kept.push_back(std::move(ranked));
        std::push_heap(kept.begin(), kept.end(), ordersBefore);
      } else {
        std::pop_heap(kept.begin(), kept.end(), ordersBefore);
        kept.back() = std::move(ranked);
        std::push_heap(kept.begin(), kept.end(), ordersBefore);
      }
    }
    return {};
  };
  // The rows of the column (or of the scan) in `walked`, each filter's key
  // and the order key read in it, into the heap `kept`. A row of the column
  // ranks by its id, the column's order (so that the parts of a split walk
  // rank as one walk), a row of the scan by its place. With `stop`, the
  // walk ends early once another part has failed.
  auto walkRows = [&](Transaction& walked, PropertyColumn* column, VertexIterator* vertices,
                      std::pmr::vector<Ranked>& kept, std::pmr::memory_resource* memory, ScanLimits& walkLimits,
                      const std::atomic<bool>* stop) -> Result<void> {
    // With a column, the driving key's reader is never asked.
    std::pmr::vector<std::unique_ptr<PropertyReader>> filterReaders(memory);
    std::pmr::vector<StoredTest> filterTests(memory);
    for (std::size_t f = 0; f < shape.filters.size(); ++f) {
      filterTests.emplace_back(shape.filters[f].arguments[1]);
      if (column != nullptr && f == 0) {
        filterReaders.emplace_back();
        continue;
      }
      auto reader = store.propertyReader(walked, shape.filters[f].arguments[0].asString());
      if (!reader) return std::unexpected(reader.error());
      filterReaders.push_back(std::move(*reader));
    }
    const bool keyFromColumn = column != nullptr && shape.filters.empty();
    std::unique_ptr<PropertyReader> keyReader;
    if (!keyFromColumn) {
      auto reader = store.propertyReader(walked, shape.key);
      if (!reader) return std::unexpected(reader.error());
      keyReader = std::move(*reader);
    }
    RowScratch scratch(memory);
    std::uint64_t row = 0;
    VertexId id = 0;
    PropertyValue driving;
    while (true) {
      auto more = column != nullptr ? column->next(id, driving, scratch.resource()) : (*vertices)->next(id);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (auto checked = walkLimits.check(); !checked) return std::unexpected(checked.error());
      const std::uint64_t scanned = column != nullptr ? id : row;
      ++row;
      if (stop != nullptr && (row & 1023) == 0 && stop->load(std::memory_order_relaxed)) break;
      bool passes = true;
      for (std::size_t f = 0; f < filterReaders.size() && passes; ++f) {
        if (!filterReaders[f]) {
          passes = filterTests[f].matches(driving);
          continue;
        }
        auto stored = filterReaders[f]->read(id, scratch.resource());
        if (!stored) return std::unexpected(stored.error());
        passes = *stored && filterTests[f].matches(**stored);
      }
      if (!passes || shape.n == 0) {
        driving = PropertyValue();
        scratch.reset();
        continue;
      }
      {
        std::optional<PropertyValue> stored;
        if (keyFromColumn) {
          stored = std::move(driving);
        } else {
          auto read = keyReader->read(id, scratch.resource());
          if (!read) return std::unexpected(read.error());
          stored = std::move(*read);
        }
        if (!stored) {
          driving = PropertyValue();
          scratch.reset();
          continue;
        }
        auto key = fromPropertyValue(*stored, scratch.resource());
        if (!key) return std::unexpected(key.error());
        if (auto offered = offer(kept, Ranked{std::move(*key), scanned, id}, memory); !offered) return offered;
      }
      driving = PropertyValue();
      scratch.reset();
    }
    return {};
  };

  std::pmr::vector<Ranked> heap(resource);  // its root orders last of the kept
  // A large column is cut into parts by vertex id, each keeping a heap of
  // its own, merged into the one heap the single walk would have kept.
  std::optional<ScanParts> split;
  if (column && shape.n > 0) {
    auto cut = ScanParts::cut(store, txn, ElementKind::vertex, shape.scan.label, limits, "property_order");
    if (!cut) return std::unexpected(cut.error());
    split = std::move(*cut);
  }
  if (split) {
    column.reset();
    const std::size_t parts = split->count();
    LockedResource shared(resource);
    std::array<Unshared<std::optional<std::pmr::vector<Ranked>>>, ScanParts::kMostParts> heaps;
    Result<void> walked =
        split->walk([&](std::size_t p, std::size_t thread, const std::atomic<bool>& stop) -> Result<void> {
          std::pmr::vector<Ranked>& mine = heaps[p].value.emplace(&shared);
          auto partColumn = store.propertyColumn(split->txn(thread), ElementKind::vertex, drivingKey,
                                                 shape.scan.label, false, split->range(p));
          if (!partColumn) return fail(partColumn.error());
          ScanLimits partLimits = limits;
          return walkRows(split->txn(thread), partColumn->get(), nullptr, mine, &shared, partLimits, &stop);
        });
    split->end();
    if (!walked) return std::unexpected(walked.error());
    for (std::size_t p = 0; p < parts; ++p) {
      for (Ranked& ranked : *heaps[p].value) {
        if (auto offered = offer(heap, std::move(ranked), resource); !offered) {
          return std::unexpected(offered.error());
        }
      }
    }
  } else if (auto walked = walkRows(txn, column.get(), column ? nullptr : &vertices, heap, resource, limits, nullptr);
             !walked) {
    return std::unexpected(walked.error());
  }
  std::sort(heap.begin(), heap.end(), ordersBefore);
  std::pmr::vector<VertexId> kept(resource);
  kept.reserve(heap.size());
  for (const Ranked& ranked : heap) kept.push_back(ranked.id);
  return keptVerticesAnswer(store, txn, shape.scan, kept, shape.rest, interpreterConfig, startNanos, resource);
}

// The three limits the environment may override, read on every query so a
// changed variable takes effect with the next one.
void applyEnvironmentOverrides(QueryConfig& config) {
  config.pageSize = static_cast<std::uint32_t>(envNumber("OSTRELDB_PAGE_SIZE", config.pageSize, UINT32_MAX));
  config.timeoutMs = envNumber("OSTRELDB_TRAVERSAL_TIMEOUT_MS", config.timeoutMs);
  config.maxPendingStates = envNumber("OSTRELDB_MAX_PENDING_STATES", config.maxPendingStates);
}

// One map per step before the final profile: "step", "count", "durationNanos".
Value profileRows(std::span<const Instruction> steps, const TraversalContext& context,
                  std::pmr::memory_resource* resource) {
  ValueList rows(resource);
  for (std::size_t index = 0; index + 1 < steps.size(); ++index) {
    const ProfileEntry* entry = context.profileEntry(index);
    ValueMap row(resource);
    row.put("step", Value::makeString(steps[index].name.view(), resource));
    row.put("count", Value::makeLong(entry ? static_cast<std::int64_t>(entry->count) : 0));
    row.put("durationNanos", Value::makeLong(entry ? static_cast<std::int64_t>(entry->durationNanos) : 0));
    rows.push_back(Value::makeMap(std::move(row)));
  }
  return Value::makeList(std::move(rows));
}

// Holds the Service's lock the way the transaction needs it and releases it
// exactly once, early (after the commit) or at scope end.
class ServiceLockHold {
 public:
  ServiceLockHold(RwLock& lock, bool exclusive) : lock_(lock), exclusive_(exclusive) {
    if (exclusive_) {
      lock_.lock();
    } else {
      lock_.lock_shared();
    }
  }
  ~ServiceLockHold() { release(); }
  ServiceLockHold(const ServiceLockHold&) = delete;
  ServiceLockHold& operator=(const ServiceLockHold&) = delete;

  void release() noexcept {
    if (!held_) return;
    held_ = false;
    if (exclusive_) {
      lock_.unlock();
    } else {
      lock_.unlock_shared();
    }
  }

 private:
  RwLock& lock_;
  bool exclusive_;
  bool held_ = true;
};

// The bookmark the interpreter leaves when a page ends on an element: 'v'
// or 'e', then 'b', then the id as 8 bytes big-endian. None for a result
// that is no element.
constexpr std::size_t kElementBookmarkBytes = 10;

std::optional<std::array<std::uint8_t, kElementBookmarkBytes>> resultBookmark(const Value& value) noexcept {
  std::array<std::uint8_t, kElementBookmarkBytes> bookmark{};
  if (value.is(ValueKind::vertex)) {
    bookmark[0] = 'v';
    storeBig<std::uint64_t>(bookmark.data() + 2, value.vertex().id);
  } else if (value.is(ValueKind::edge)) {
    bookmark[0] = 'e';
    storeBig<std::uint64_t>(bookmark.data() + 2, value.edge().id);
  } else {
    return std::nullopt;
  }
  bookmark[1] = 'b';
  return bookmark;
}

// A bookmark for a page that ends on a row that is no element: this
// marker, 'b', then the row's position in the whole answer as 8 bytes
// big-endian. It has the size of a bare element bookmark and is told from
// one by its first byte.
constexpr std::uint8_t kPositionBookmark = 'p';

// Leaves in `paging` the bookmark of row `row` of the whole answer: the
// element's bookmark followed by the position, or the position bookmark
// when the row is no element.
void setRowBookmark(PagingState& paging, const Value& value, std::size_t row) noexcept {
  if (auto element = resultBookmark(value)) {
    std::copy(element->begin(), element->end(), paging.bookmark.begin());
    storeBig<std::uint64_t>(paging.bookmark.data() + kElementBookmarkBytes, row);
    paging.bookmarkLength = kElementBookmarkBytes + 8;
    return;
  }
  paging.bookmark[0] = kPositionBookmark;
  paging.bookmark[1] = 'b';
  storeBig<std::uint64_t>(paging.bookmark.data() + 2, row);
  paging.bookmarkLength = kElementBookmarkBytes;
}

// The row of the whole answer a bookmark names: a bare element bookmark
// (as the interpreter leaves it) ends the first page, which is the answer's
// first page-size rows; the bookmarks this executor leaves carry their
// row's position, after the element's bookmark or after the position
// marker. None when the bookmark is none of these, or the row there is not
// that element (the answer changed between pages).
std::optional<std::size_t> bookmarkedRow(const ValueList& results, const PagingState& paging,
                                         std::uint32_t pageSize) noexcept {
  std::string_view bookmark = paging.bookmarkBytes();
  std::uint64_t row = 0;
  if (bookmark.size() == kElementBookmarkBytes && paging.bookmark[0] == kPositionBookmark &&
      paging.bookmark[1] == 'b') {
    row = loadBig<std::uint64_t>(paging.bookmark.data() + 2);
    if (row >= results.size()) return std::nullopt;
    return static_cast<std::size_t>(row);
  }
  if (bookmark.size() == kElementBookmarkBytes) {
    if (pageSize == 0) return std::nullopt;
    row = pageSize - 1;
  } else if (bookmark.size() == kElementBookmarkBytes + 8) {
    row = loadBig<std::uint64_t>(bookmark.data() + kElementBookmarkBytes);
  } else {
    return std::nullopt;
  }
  if (row >= results.size()) return std::nullopt;
  auto element = resultBookmark(results[row]);
  if (!element || bookmark.substr(0, kElementBookmarkBytes) !=
                      std::string_view(reinterpret_cast<const char*>(element->data()), element->size())) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(row);
}

// Keeps, of the whole answer of a read traversal, the page after the row a
// bookmark names, and leaves the next bookmark: a full page stops with
// has_more set and the bookmark of its last row (see setRowBookmark), so
// every page a client is told there is more after can be resumed.
//
// The interpreter cannot resume itself: a scan restarted after the
// bookmarked key would give again the rows a nested or later scan gave
// before it (and some stores do not page their scans at all). The position keeps an element
// met several times (out() of many vertices) from being taken for an
// earlier meeting. A bookmark naming no row of the answer is NotFound
// rather than a page that would skip or repeat rows.
Result<void> cutResumedPage(ValueList& results, PagingState& paging, std::uint32_t pageSize) {
  auto named = bookmarkedRow(results, paging, pageSize);
  if (!named) return fail(Error::NotFound);
  const std::size_t first = *named + 1;
  std::size_t count = results.size() - first;
  paging.hasMore = 0;
  paging.bookmarkLength = 0;
  if (pageSize != 0 && count >= pageSize) {
    count = pageSize;
    paging.hasMore = 1;
    const std::size_t last = first + count - 1;
    setRowBookmark(paging, results[last], last);
  }
  results.erase(results.begin() + static_cast<std::ptrdiff_t>(first + count), results.end());
  results.erase(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(first));
  return {};
}

Result<Value> assembleAnswer(QueryConfig& config, ValueList results, bool singleValued, bool pageStopped) {
  if (config.resultSink != nullptr) {
    for (const Value& result : results) {
      auto copy = cloneValue(result, config.allocator);
      if (!copy) return std::unexpected(copy.error());
      if (auto written = config.resultSink->writeResultFrame(*copy); !written) return std::unexpected(written.error());
    }
    return Value::null();
  }
  Result<Value> answer = Value::null();
  if (singleValued && results.size() == 1) {
    config.singleValue = true;
    answer = cloneValue(results[0], config.allocator);
  } else {
    auto items = cloneValueList(results, config.allocator);
    if (!items) return std::unexpected(items.error());
    answer = Value::makeList(std::move(*items));
  }
  if (!answer || !pageStopped) return answer;
  ValueMap wrapper(config.allocator);
  wrapper.put("data", std::move(*answer));
  wrapper.put("pagingState", Value::makeString(config.paging->bookmarkBytes(), config.allocator));
  return Value::makeMap(std::move(wrapper));
}

}  // namespace

std::string_view terminalAggregate(std::span<const Instruction> steps) noexcept {
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    std::string_view name = step->name.view();
    if (name == "by" || name == "as") continue;
    if (name == "count") {
      for (const Value& argument : step->arguments) {
        if (argument.is(ValueKind::string) && argument.asString() == "local") return {};
      }
      return name;
    }
    if (name == "sum" || name == "mean" || name == "max" || name == "min" || name == "fold" ||
        name == "groupCount" || name == "tree") {
      return name;
    }
    return {};
  }
  return {};
}

Result<Value> runLegacyExecutor(QueryConfig& config, const Bytecode& bytecode, std::pmr::memory_resource* resource) {
  if (config.resultSink != nullptr && config.registry == nullptr) {
    logError("interpreter", "CRITICAL: Interpreter started with null registry in streaming mode");
    return fail(Error::RegistryMissing);
  }
  applyEnvironmentOverrides(config);
  if (!bytecode.steps.empty() && isNamed(bytecode.steps.back(), "explain")) {
    return explainQuery(config, bytecode, resource);
  }
  if (config.service == nullptr) return fail(Error::NoDatabaseSelected);
  Service& service = *config.service;

  try {
    auto normalised = analyzeStepList(resource, bytecode.steps, true);
    if (!normalised) return std::unexpected(normalised.error());
    std::span<const Instruction> steps = *normalised;

    std::string_view terminal = terminalAggregate(steps);
    bool profiling = !steps.empty() && isNamed(steps.back(), "profile");
    bool mutating = containsMutatingStep(steps);
    if (mutating) {
      if (config.readOnly) return fail(Error::ReadOnlySession);
      if (auto writable = service.checkWritable(); !writable) return std::unexpected(writable.error());
      if (service.policyReadOnly() && !config.writePolicyExempt) return fail(Error::PolicyReadOnly);
    }

    GraphStore& store = service.graph();
    ServiceLockHold lock(service.lock(), mutating);
    auto txn = mutating ? store.beginWriteTxn() : store.beginReadTxn();
    if (!txn) return std::unexpected(txn.error());

    ValueList results(resource);
    bool singleValued = false;
    ShortcutAnswer shortcut;
    if (!terminal.empty()) {
      auto answered = storageShortcut(store, *txn, steps, terminal, config, resource);
      if (!answered) return std::unexpected(answered.error());  // the transaction aborts as it goes
      shortcut = std::move(*answered);
    }

    // A page of the whole answer or a profile needs the interpreter's run.
    std::optional<DegreeOrder> degreeOrder;
    std::optional<PropertyOrder> propertyOrder;
    if (!shortcut && terminal.empty() && !profiling && !mutating &&
        (config.paging == nullptr || config.paging->bookmarkLength == 0)) {
      auto fitsPage = [&](std::uint64_t n) {
        return config.paging == nullptr || (config.pageSize != 0 && n < config.pageSize);
      };
      degreeOrder = degreeOrderShape(steps);
      if (degreeOrder && !fitsPage(degreeOrder->n)) degreeOrder.reset();
      if (!degreeOrder) propertyOrder = propertyOrderShape(steps);
      if (propertyOrder && !fitsPage(propertyOrder->n)) propertyOrder.reset();
    }

    TraversalContext context(resource);
    if (shortcut) {
      results = std::move(*shortcut);
      singleValued = true;
    } else if (degreeOrder || propertyOrder) {
      ScanLimits limits(config, store, *txn);
      InterpreterConfig interpreterConfig = config.interpreterConfig(&store);
      interpreterConfig.paging = nullptr;
      std::int64_t startNanos = config.clock->monotonicNanos();
      auto answered = degreeOrder ? degreeOrderAnswer(store, *txn, *degreeOrder, interpreterConfig, limits,
                                                      startNanos, resource)
                                  : propertyOrderAnswer(store, *txn, *propertyOrder, interpreterConfig, limits,
                                                        startNanos, resource);
      if (!answered) return std::unexpected(answered.error());
      results = std::move(*answered);
    } else {
      InterpreterConfig interpreterConfig = config.interpreterConfig(&store);
      // Aggregates and profiles consume their whole input in one call.
      if (!terminal.empty() || profiling) {
        interpreterConfig.paging = nullptr;
        singleValued = true;
      }
      // A later page: the whole answer, cut after the run (see cutResumedPage).
      const bool resuming = interpreterConfig.paging != nullptr && interpreterConfig.paging->bookmarkLength != 0 &&
                            !mutating;
      if (resuming) interpreterConfig.paging = nullptr;
      context.profiling = profiling;
      // profile() reports on the steps before it and passes its input on.
      std::span<const Instruction> run = profiling ? steps.first(steps.size() - 1) : steps;
      TraverserList traversers(resource);
      auto ran = interpretTraversal(interpreterConfig, resource, run, traversers, config.clock->monotonicNanos(),
                                    *txn, context);
      if (!ran) return std::unexpected(ran.error());
      if (profiling) {
        results.push_back(profileRows(steps, context, resource));
      } else {
        results.reserve(traversers.size());
        for (Traverser& traverser : traversers) results.push_back(std::move(traverser.element));
      }
      if (resuming) {
        if (auto cut = cutResumedPage(results, *config.paging, config.pageSize); !cut) {
          return std::unexpected(cut.error());
        }
      } else if (interpreterConfig.paging != nullptr && interpreterConfig.paging->hasMore == 1 && !results.empty()) {
        // The first page: the interpreter's bookmark names only an element
        // (none for any other row); one that carries the row's position
        // resumes after any row, whatever page size the next request asks.
        setRowBookmark(*interpreterConfig.paging, results.back(), results.size() - 1);
      }
    }

    // Streamed answers leave here: their vertices carry their properties,
    // read in this run's transaction (a write script's changes included).
    if (config.resultSink != nullptr) {
      for (Value& result : results) {
        if (auto attached = attachVertexProperties(result, store, *txn); !attached) {
          return std::unexpected(attached.error());
        }
      }
    }
    if (auto committed = txn->commit(); !committed) return std::unexpected(committed.error());
    lock.release();

    bool pageStopped = config.paging != nullptr && config.paging->hasMore == 1 && !singleValued;
    return assembleAnswer(config, std::move(results), singleValued, pageStopped);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace ostrel
