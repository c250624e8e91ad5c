// The element scan (element_scan.h): the shape of a step list, the rows
// that drive the walk, and the aggregates computed as it goes.
#include "engine/query/element_scan.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "engine/base/env.h"
#include "engine/base/exact_sum.h"
#include "engine/base/log.h"
#include "engine/query/scan_pool.h"

#include "engine/interpreter/element_access.h"
#include "engine/query/property_conversion.h"
#include "engine/query/value_clone.h"

namespace ostrel {

ScanLimits::ScanLimits(const QueryConfig& config, GraphStore& store, Transaction& txn, bool edges)
    : config_(config), started_(config.clock->monotonicNanos()) {
  if (edges) {
    auto resumable = store.edgesAscending(txn, std::nullopt, 0);
    capped_ = !resumable && resumable.error() == Error::OperationUnsupported;
  } else {
    auto resumable = store.verticesAscending(txn, std::nullopt, 0);
    capped_ = !resumable && resumable.error() == Error::OperationUnsupported;
  }
}

Result<void> ScanLimits::checkTimeAndShutdown() const {
  if (config_.shutdownFlag != nullptr && (config_.shutdownFlag->load(std::memory_order_relaxed) & 1) != 0) {
    return fail(Error::ShuttingDown);
  }
  std::int64_t elapsed = config_.clock->monotonicNanos() - started_;
  if (elapsed > 0 && static_cast<std::uint64_t>(elapsed / 1'000'000) > config_.timeoutMs) {
    return fail(Error::TraversalTimeout);
  }
  return {};
}

namespace {

bool isNamed(const Instruction& step, std::string_view name) noexcept { return step.name.view() == name; }

bool noArguments(const Instruction& step) noexcept { return step.arguments.empty(); }

// A property key as has(), values() and by() read it: the tokens' names
// ("id", "label", "key", "value") read no property, and the empty key is
// left to the interpreter (no property carries it; a scan takes an empty
// key for none given).
bool plainPropertyKey(const Value& argument) noexcept {
  if (!argument.is(ValueKind::string)) return false;
  std::string_view key = argument.asString();
  return !key.empty() && key != "id" && key != "label" && key != "key" && key != "value";
}

enum class Aggregate : std::uint8_t { count, valuesCount, sum, mean, max, min, groupCount };

// has(k), has(k, test), or a vertex's edge count in one or both directions
// (of one edge label or all) tested by is(test).
struct Filter {
  bool degree = false;
  std::string_view key;        // a property filter's key
  const Value* test = nullptr; // none: has(k) alone
  bool out = false;            // a degree filter's directions
  bool in = false;
  std::string_view edgeLabel;  // empty: every label
};

constexpr std::size_t kMostFilters = 8;

struct Shape {
  bool edges = false;
  std::optional<std::string_view> label;
  std::array<Filter, kMostFilters> filters{};
  std::size_t filterCount = 0;
  Aggregate aggregate = Aggregate::count;
  std::string_view key;  // the aggregated key (values, groupCount)

  std::span<const Filter> filterList() const noexcept { return {filters.data(), filterCount}; }
};

// where(X([l]).count().is(test)), X one of outE, inE, bothE, out, in, both.
std::optional<Filter> degreeFilter(const Instruction& step) noexcept {
  if (!isNamed(step, "where") || step.arguments.size() != 1 || !step.arguments[0].is(ValueKind::bytecode)) {
    return std::nullopt;
  }
  const InstructionList& inner = step.arguments[0].bytecode().steps;
  if (inner.size() != 3 || !isNamed(inner[1], "count") || !noArguments(inner[1]) || !isNamed(inner[2], "is") ||
      inner[2].arguments.size() != 1) {
    return std::nullopt;
  }
  Filter filter;
  filter.degree = true;
  const std::string_view walk = inner[0].name.view();
  if (walk == "outE" || walk == "out") {
    filter.out = true;
  } else if (walk == "inE" || walk == "in") {
    filter.in = true;
  } else if (walk == "bothE" || walk == "both") {
    filter.out = filter.in = true;
  } else {
    return std::nullopt;
  }
  if (inner[0].arguments.size() > 1) return std::nullopt;
  if (inner[0].arguments.size() == 1) {
    if (!inner[0].arguments[0].is(ValueKind::string)) return std::nullopt;
    filter.edgeLabel = inner[0].arguments[0].asString();
    if (filter.edgeLabel.empty()) return std::nullopt;
  }
  filter.test = &inner[2].arguments[0];
  return filter;
}

// values(k) with exactly one plain key.
std::optional<std::string_view> singleValuesKey(const Instruction& step) noexcept {
  if (!isNamed(step, "values") || step.arguments.size() != 1 || !plainPropertyKey(step.arguments[0])) {
    return std::nullopt;
  }
  return step.arguments[0].asString();
}

// groupCount().by(k) or groupCount(by(k)) from `at` to the end, k a
// property key: k; none for other shapes. The key "id" reads no property,
// and the empty key, which no property carries, is left to the interpreter.
std::optional<std::string_view> groupsByKey(std::span<const Instruction> steps, std::size_t at) noexcept {
  auto propertyKey = [](const Value& argument) -> std::optional<std::string_view> {
    if (!argument.is(ValueKind::string) || argument.asString().empty() || argument.asString() == "id") {
      return std::nullopt;
    }
    return argument.asString();
  };
  if (at >= steps.size() || !isNamed(steps[at], "groupCount")) return std::nullopt;
  const Instruction& group = steps[at];
  if (steps.size() == at + 1 && group.arguments.size() == 1 && group.arguments[0].is(ValueKind::predicate)) {
    const PredicateValue& by = group.arguments[0].predicate();
    if (by.name.view() != "by" || by.arguments.size() != 1) return std::nullopt;
    return propertyKey(by.arguments[0]);
  }
  if (steps.size() != at + 2 || !noArguments(group) || !isNamed(steps[at + 1], "by") ||
      steps[at + 1].arguments.size() != 1) {
    return std::nullopt;
  }
  return propertyKey(steps[at + 1].arguments[0]);
}

std::optional<Shape> scanShape(std::span<const Instruction> steps) noexcept {
  if (steps.size() < 2 || !noArguments(steps[0])) return std::nullopt;
  Shape shape;
  if (isNamed(steps[0], "E")) {
    shape.edges = true;
  } else if (!isNamed(steps[0], "V")) {
    return std::nullopt;
  }
  std::size_t at = 1;
  if (isNamed(steps[1], "hasLabel") && steps[1].arguments.size() == 1 && steps[1].arguments[0].is(ValueKind::string)) {
    shape.label = steps[1].arguments[0].asString();
    at = 2;
  }
  for (; at < steps.size() && shape.filterCount < kMostFilters; ++at) {
    const Instruction& step = steps[at];
    if (isNamed(step, "has") && !step.arguments.empty() && step.arguments.size() <= 2 &&
        plainPropertyKey(step.arguments[0])) {
      Filter& filter = shape.filters[shape.filterCount++];
      filter.key = step.arguments[0].asString();
      if (step.arguments.size() == 2) filter.test = &step.arguments[1];
      continue;
    }
    if (auto degree = degreeFilter(step); degree && !shape.edges) {
      shape.filters[shape.filterCount++] = *degree;
      continue;
    }
    break;
  }
  const std::span<const Instruction> rest = steps.subspan(at);
  if (rest.size() == 1 && isNamed(rest[0], "count") && noArguments(rest[0])) {
    shape.aggregate = Aggregate::count;
    return shape;
  }
  if (rest.size() == 2 && noArguments(rest[1])) {
    if (auto key = singleValuesKey(rest[0])) {
      shape.key = *key;
      const std::string_view name = rest[1].name.view();
      if (name == "count") {
        shape.aggregate = Aggregate::valuesCount;
      } else if (name == "sum") {
        shape.aggregate = Aggregate::sum;
      } else if (name == "mean") {
        shape.aggregate = Aggregate::mean;
      } else if (name == "max") {
        shape.aggregate = Aggregate::max;
      } else if (name == "min") {
        shape.aggregate = Aggregate::min;
      } else {
        return std::nullopt;
      }
      return shape;
    }
  }
  if (!shape.edges) {
    if (auto key = groupsByKey(steps, at)) {
      shape.aggregate = Aggregate::groupCount;
      shape.key = *key;
      return shape;
    }
  }
  return std::nullopt;
}

ElementScanAnswer answerWith(Value value, std::pmr::memory_resource* resource) {
  ValueList values(resource);
  values.push_back(std::move(value));
  return ElementScanAnswer(std::move(values));
}

// The ids of a vertex or edge scan, one at a time.
class IdScan {
 public:
  Result<void> open(GraphStore& store, Transaction& txn, const Shape& shape) {
    if (shape.edges) {
      auto iterator = shape.label ? store.edgesWithLabel(txn, *shape.label, nullptr) : store.allEdges(txn, nullptr);
      if (!iterator) return fail(iterator.error());
      edges_ = std::move(*iterator);
    } else {
      auto iterator =
          shape.label ? store.verticesWithLabel(txn, *shape.label, nullptr) : store.allVertices(txn, nullptr);
      if (!iterator) return fail(iterator.error());
      vertices_ = std::move(*iterator);
    }
    return {};
  }

  Result<bool> next(std::uint64_t& id) {
    if (vertices_) return vertices_->next(id);
    auto more = edges_->next(edge_);
    if (more && *more) id = edge_.id;
    return more;
  }

 private:
  VertexIterator vertices_;
  EdgeIterator edges_;
  EdgeView edge_;
};

// The rows that drive a scan, in element id order: one key's column (the
// elements holding it, each with its value), or the vertices with edges
// and their edge counts, or every element of the source.
class Driver {
 public:
  enum class Mode : std::uint8_t { column, keyed, degrees, elements };

  Mode mode() const noexcept { return mode_; }
  bool descending() const noexcept { return descending_; }

  // With `descending`, the column walked backwards where the store can
  // (descending() says whether it was).
  Result<void> openColumn(GraphStore& store, Transaction& txn, const Shape& shape, std::string_view key,
                          bool descending = false, IdRange range = {}) {
    const ElementKind kind = shape.edges ? ElementKind::edge : ElementKind::vertex;
    for (const bool backwards : {true, false}) {
      if (backwards && !descending) continue;
      auto column = store.propertyColumn(txn, kind, key, shape.label, backwards, range);
      if (column) {
        column_ = std::move(*column);
        mode_ = Mode::column;
        descending_ = backwards;
        return {};
      }
      if (column.error() != Error::OperationUnsupported) return fail(column.error());
    }
    // No column: every element, its value read.
    if (auto opened = elements_.open(store, txn, shape); !opened) return opened;
    auto reader = shape.edges ? store.edgePropertyReader(txn, key) : store.propertyReader(txn, key);
    if (!reader) return fail(reader.error());
    reader_ = std::move(*reader);
    mode_ = Mode::keyed;
    return {};
  }

  Result<void> openDegrees(GraphStore& store, Transaction& txn, std::span<const DegreeCounter> counters,
                           IdRange range = {}) {
    auto walk = store.degreeWalk(txn, counters, range);
    if (!walk) return fail(walk.error());
    walk_ = std::move(*walk);
    mode_ = Mode::degrees;
    return {};
  }

  Result<void> openElements(GraphStore& store, Transaction& txn, const Shape& shape) {
    mode_ = Mode::elements;
    return elements_.open(store, txn, shape);
  }

  // A column's next rows of numbers (PropertyColumn::nextNumbers); 0 in
  // the other modes.
  Result<std::size_t> nextNumbers(std::span<std::uint64_t> elements, std::span<double> numbers) {
    if (mode_ != Mode::column) return std::size_t{0};
    return column_->nextNumbers(elements, numbers);
  }

  // The next row: its element, the column's value (column and keyed), the
  // counts (degrees). An element without the key (keyed) is passed over,
  // but still checked against the limits, as the interpreter meets it.
  Result<bool> next(std::uint64_t& element, PropertyValue& value, std::span<std::uint64_t> counts,
                    std::pmr::memory_resource* memory, ScanLimits& limits) {
    switch (mode_) {
      case Mode::column:
        return column_->next(element, value, memory);
      case Mode::degrees:
        return walk_->next(element, counts);
      case Mode::elements:
        return elements_.next(element);
      case Mode::keyed:
        break;
    }
    while (true) {
      auto more = elements_.next(element);
      if (!more || !*more) return more;
      auto stored = reader_->read(element, memory);
      if (!stored) return fail(stored.error());
      if (*stored) {
        value = std::move(**stored);
        return true;
      }
      if (auto checked = limits.check(); !checked) return fail(checked.error());
    }
  }

 private:
  Mode mode_ = Mode::elements;
  bool descending_ = false;
  std::unique_ptr<PropertyColumn> column_;
  std::unique_ptr<DegreeWalk> walk_;
  IdScan elements_;
  std::unique_ptr<PropertyReader> reader_;
};

// Whether a vertex with `count` edges passes a degree filter, as is()
// tests the count traversal's answer.
bool degreePasses(const Filter& filter, std::uint64_t count) {
  return matchesStored(toComparable(Value::makeLong(static_cast<std::int64_t>(count))), *filter.test);
}

// A vertex's edges in a degree filter's directions and label.
Result<std::uint64_t> countEdges(GraphStore& store, Transaction& txn, VertexId vertex, const Filter& filter) {
  std::uint64_t count = 0;
  for (int direction = 0; direction < 2; ++direction) {
    if ((direction == 0 && !filter.out) || (direction == 1 && !filter.in)) continue;
    auto edges = direction == 0 ? store.outEdges(txn, vertex, filter.edgeLabel)
                                : store.inEdges(txn, vertex, filter.edgeLabel);
    if (!edges) return fail(edges.error());
    VertexId other = 0;
    while (true) {
      auto more = (*edges)->next(other);
      if (!more) return fail(more.error());
      if (!*more) break;
      ++count;
    }
  }
  return count;
}

// The numbers of a sum, mean, max or min, kept on a shelf between
// queries: a scan over a million numbers would otherwise take (and fault
// in) fresh pages on every call. A buffer grown past the cap, or one the
// shelf has no room for, is let go after use; a buffer taken while the
// shelf is empty is a fresh one. The parts of a split scan each take one,
// on whichever thread; an aggregate that reduces as it goes takes none.
class NumberBuffer {
 public:
  explicit NumberBuffer(bool wanted) {
    if (!wanted) return;
    std::lock_guard lock(shelf().mutex);
    if (!shelf().buffers.empty()) {
      numbers_ = std::move(shelf().buffers.back());
      shelf().buffers.pop_back();
      shelf().kept -= numbers_.capacity();
    }
  }
  ~NumberBuffer() { giveBack(); }
  // Puts the buffer back on the shelf (or lets it go) before its owner
  // ends; the owner keeps an empty one.
  void giveBack() noexcept {
    std::vector<double> numbers = std::exchange(numbers_, {});
    numbers.clear();
    if (numbers.capacity() == 0 || numbers.capacity() > kKeptNumbers) return;
    std::lock_guard lock(shelf().mutex);
    if (shelf().kept + numbers.capacity() > kShelvedNumbers) return;
    try {
      shelf().buffers.push_back(std::move(numbers));
      shelf().kept += shelf().buffers.back().capacity();
    } catch (const std::bad_alloc&) {
      // Not kept: the next scan takes a fresh one.
    }
  }
  NumberBuffer(const NumberBuffer&) = delete;
  NumberBuffer& operator=(const NumberBuffer&) = delete;
  std::vector<double>& numbers() noexcept { return numbers_; }
  // Room for up to `count` numbers ahead, as far as a kept buffer goes:
  // grown by doubling, a buffer copies its numbers into fresh pages at
  // every step. Rounded up to a power of two, so that the shelf's buffers
  // fit parts of about the same size. Only a hint: without the memory the
  // buffer grows as it must.
  void reserve(std::uint64_t count) noexcept {
    try {
      numbers_.reserve(static_cast<std::size_t>(std::bit_ceil(std::min<std::uint64_t>(count, kKeptNumbers))));
    } catch (const std::exception&) {
      // Grows as it goes.
    }
  }

 private:
  static constexpr std::size_t kKeptNumbers = std::size_t{1} << 20;      // 8 MiB a buffer at most
  static constexpr std::size_t kShelvedNumbers = std::size_t{4} << 20;   // 32 MiB on the shelf at most
  struct Shelf {
    std::mutex mutex;
    std::vector<std::vector<double>> buffers;
    std::size_t kept = 0;  // the numbers the buffers on the shelf hold room for
  };
  static Shelf& shelf() {
    static Shelf kept;
    return kept;
  }
  std::vector<double> numbers_;
};

// The counts of one property's values, exactly as the interpreter counts
// them: each value as its key (29 and 29.0 one key, 29 and "29" two), a
// vertex with a null under the vertex itself, a vertex without the
// property not at all, and the map's keys in the order the interpreter
// first meets them, the scan's: a key comes before another when its first
// row in the scan does, and keeps the kind (and a double's sign) of that row.
class GroupCounts {
 public:
  // The rows are numbered from `firstRow` (a part of a split scan counts
  // past the parts before it).
  explicit GroupCounts(std::pmr::memory_resource* resource, std::uint64_t firstRow = 0)
      : resource_(resource), others_(resource), otherGroups_(resource), wholes_(resource), row_(firstRow) {}

  // Adds a part's counts (its rows numbered after those counted here).
  void absorb(const GroupCounts& part) {
    for (const auto& [number, counted] : part.wholes_) merge(wholes_[number], counted);
    for (std::size_t i = 0; i < part.others_.size(); ++i) {
      merge(otherGroup(part.others_[i].key()), part.otherGroups_[i]);
    }
  }

  Result<void> add(VertexId vertex, const PropertyValue& stored, std::pmr::memory_resource* scratch) {
    if (stored.tag() == PropertyTag::integer || stored.tag() == PropertyTag::long_) {
      Group& group = wholes_[stored.asInteger()];
      if (group.count++ == 0) group.firstRow = row_;
      ++row_;
      return {};
    }
    Value key;
    if (stored.tag() != PropertyTag::null_val) {
      auto value = fromPropertyValue(stored, scratch);
      if (!value) return fail(value.error());
      key = std::move(*value);
    } else {
      key = Value::makeVertex(vertex, {}, scratch);
    }
    try {
      Group& group = otherGroup(key);
      if (group.count++ == 0) {
        group.firstRow = row_;
        // 0.0 and -0.0 are one key, which shows the first row's sign.
        if (key.is(ValueKind::double_)) group.firstDouble = key.asDouble();
      }
      ++row_;
    } catch (const std::bad_alloc&) {
      return fail(Error::OutOfMemory);
    }
    return {};
  }

  Result<Value> answer() {
    try {
      struct Row {
        Group group;
        Value key;
      };
      std::pmr::vector<Row> rows(resource_);
      rows.reserve(others_.size() + wholes_.size());
      for (std::size_t i = 0; i < others_.size(); ++i) {
        const Value& key = others_[i].key();
        rows.push_back(Row{otherGroups_[i], key.is(ValueKind::double_) ? Value::makeDouble(otherGroups_[i].firstDouble)
                                                                        : cloneKey(key)});
      }
      // A whole number (a long, as a stored number reads) joins a double of
      // its value, under the kind of the row met first.
      for (const auto& [number, counted] : wholes_) {
        Value key = Value::makeLong(number);
        std::size_t at = others_.position(key);
        if (at == others_.size()) {
          rows.push_back(Row{counted, std::move(key)});
          continue;
        }
        if (counted.firstRow < rows[at].group.firstRow) rows[at].key = std::move(key);
        merge(rows[at].group, counted);
      }
      std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.group.firstRow < b.group.firstRow; });
      ValueMap map(resource_);
      map.reserve(rows.size());
      for (Row& row : rows) map.append(std::move(row.key), Value::makeLong(static_cast<std::int64_t>(row.group.count)));
      return Value::makeMap(std::move(map));
    } catch (const std::bad_alloc&) {
      return fail(Error::OutOfMemory);
    }
  }

 private:
  struct Group {
    std::uint64_t count = 0;
    std::uint64_t firstRow = UINT64_MAX;
    double firstDouble = 0;  // a double key's value in its first row
  };

  static void merge(Group& into, const Group& from) noexcept {
    into.count += from.count;
    if (from.firstRow < into.firstRow) {
      into.firstRow = from.firstRow;
      into.firstDouble = from.firstDouble;
    }
  }

  Value cloneKey(const Value& key) {
    auto copy = cloneValue(key, resource_);
    if (!copy) throw std::bad_alloc();
    return std::move(*copy);
  }

  // The group of a key other than a whole number, made when absent. Throws
  // std::bad_alloc.
  Group& otherGroup(const Value& key) {
    auto [slot, inserted] = others_.findOrInsert(key);
    if (inserted) {
      *slot = Value::makeLong(static_cast<std::int64_t>(otherGroups_.size()));
      otherGroups_.emplace_back();
    }
    return otherGroups_[static_cast<std::size_t>(slot->asLong())];
  }

  std::pmr::memory_resource* resource_;
  // Keys other than whole numbers, each holding its position in otherGroups_.
  ValueMap others_;
  std::pmr::vector<Group> otherGroups_;
  // Whole numbers are counted by value and become keys once at the end.
  std::pmr::unordered_map<std::int64_t, Group> wholes_;
  std::uint64_t row_ = 0;
};

// sum, mean, max and min as the interpreter reduces them. A sum is exact
// until answered (ExactSum), so each part of a split scan sums its own and
// the parts join in any order. Which of two equal extremes, or a NaN, max
// and min keep depends on the order the elements reach them, the scan's:
// a walk reduces its numbers as they come, with nothing kept; a part of a
// split scan collects them, to be reduced when every part before it has
// been. max and min over strings alone answer the greatest or least string.
class NumericAggregate {
 public:
  NumericAggregate(Aggregate aggregate, bool asTheyCome, std::pmr::memory_resource* resource)
      : aggregate_(aggregate),
        asTheyCome_(asTheyCome || sums(aggregate)),
        buffer_(!asTheyCome_),
        text_(resource),
        resource_(resource) {}

  // At most `count` numbers are to come (a part of a split scan, by its ids).
  void expect(std::uint64_t count) noexcept {
    if (!asTheyCome_) buffer_.reserve(count);
  }

  // A stored whole or real number, as aggregatedNumber() gives it.
  void addNumber(double number) {
    if (asTheyCome_) {
      reduce(number);
    } else {
      buffer_.numbers().push_back(number);
    }
  }

  void add(const PropertyValue& stored) {
    if (std::optional<double> number = aggregatedNumber(stored)) {
      addNumber(*number);
      return;
    }
    const bool extreme = aggregate_ == Aggregate::max || aggregate_ == Aggregate::min;
    if (extreme && stored.tag() == PropertyTag::string) keepText(stripStringHeader(stored.bytes()));
  }

  // Goes on from where `earlier` ends (a split scan's running aggregate,
  // which has taken every part): its numbers (for max and min) come first
  // in the interpreter's order.
  void carry(NumericAggregate& earlier) {
    earlier.reduceCollected();
    sum_.add(earlier.sum_);
    count_ = earlier.count_;
    extreme_ = earlier.extreme_;
    if (earlier.hasText_) keepText(earlier.text_);
  }

  // Goes on with what `part` found (a part of a split scan, the one after
  // those taken so far): its sum joined, its collected numbers (max, min)
  // next in the interpreter's order. `part`'s buffer goes back to the
  // shelf for parts still to walk.
  void takeFrom(NumericAggregate& part) {
    sum_.add(part.sum_);
    count_ += part.count_;
    reduceInOrder(part.buffer_.numbers());
    part.buffer_.giveBack();
    if (part.hasText_) keepText(part.text_);
  }

  ElementScanAnswer answer() {
    reduceCollected();
    if (aggregate_ == Aggregate::sum) return answerWith(Value::makeDouble(sum_.value()), resource_);
    if (aggregate_ == Aggregate::mean) {
      // The mean of no number is none (a sum of none is 0).
      if (count_ == 0) return ElementScanAnswer(ValueList(resource_));
      return answerWith(Value::makeDouble(sum_.value() / static_cast<double>(count_)), resource_);
    }
    if (!extreme_ && hasText_) return answerWith(Value::makeString(text_, resource_), resource_);
    // Nothing seen: the interpreter answers nothing rather than a number.
    if (!extreme_) return ElementScanAnswer(ValueList(resource_));
    return answerWith(Value::makeDouble(*extreme_), resource_);
  }

 private:
  void reduceCollected() { reduceInOrder(buffer_.numbers()); }

  static bool sums(Aggregate aggregate) noexcept { return aggregate == Aggregate::sum || aggregate == Aggregate::mean; }

  // Collected numbers (max, min), first first.
  void reduceInOrder(std::vector<double>& numbers) {
    for (double number : numbers) reduce(number);
    numbers.clear();
  }

  // max and min over strings keep the greatest or least.
  void keepText(std::string_view text) {
    const int compared = hasText_ ? text.compare(text_) : 0;
    if (!hasText_ || (aggregate_ == Aggregate::max ? compared > 0 : compared < 0)) text_.assign(text);
    hasText_ = true;
  }

  // One number, in the interpreter's order.
  void reduce(double number) {
    ++count_;
    if (sums(aggregate_)) {
      sum_.add(number);
      return;
    }
    const bool max = aggregate_ == Aggregate::max;
    if (!extreme_ || (max ? number > *extreme_ : number < *extreme_)) extreme_ = number;
  }

  Aggregate aggregate_;
  bool asTheyCome_;
  ExactSum sum_;
  std::uint64_t count_ = 0;
  std::optional<double> extreme_;
  NumberBuffer buffer_;
  std::pmr::string text_;
  bool hasText_ = false;
  std::pmr::memory_resource* resource_;
};

// What every part of a scan shares: the shape and the choices made once.
struct ScanPlan {
  const Shape* shape = nullptr;
  std::span<const Filter> filters;
  const Filter* drivingFilter = nullptr;  // none: no property filter
  std::string_view drivingKey;            // empty: no column drives the walk
  std::array<DegreeCounter, 2 * kMostFilters> counters;
  std::array<std::size_t, kMostFilters> firstCounter{};
  std::size_t counterCount = 0;  // 0: no degree walk drives the walk
  bool numericAggregate = false;
  bool valued = false;
  bool aggregateFromColumn = false;
};

// What the walk over one part (or the whole) found.
struct Tally {
  std::uint64_t count = 0;
  std::optional<NumericAggregate> numeric;
  std::optional<GroupCounts> groups;
};

void startTally(Tally& tally, const ScanPlan& plan, bool asTheyCome, std::pmr::memory_resource* resource,
                std::uint64_t firstRow = 0) {
  if (plan.numericAggregate) tally.numeric.emplace(plan.shape->aggregate, asTheyCome, resource);
  if (plan.shape->aggregate == Aggregate::groupCount) tally.groups.emplace(resource, firstRow);
}

// Opens the driver of the walk over `range` in `txn`: the degree walk the
// plan chose, the driving key's column (backwards when asked and possible),
// or every element.
Result<void> openDriver(Driver& driver, GraphStore& store, Transaction& txn, const ScanPlan& plan, bool backwards,
                        IdRange range) {
  if (plan.counterCount > 0) {
    return driver.openDegrees(store, txn, std::span<const DegreeCounter>(plan.counters.data(), plan.counterCount),
                              range);
  }
  return plan.drivingKey.empty() ? driver.openElements(store, txn, *plan.shape)
                                 : driver.openColumn(store, txn, *plan.shape, plan.drivingKey, backwards, range);
}

// Rows of numbers a column hands out at once.
constexpr std::size_t kNumberBatch = 256;

// The walk over the rows `driver` hands out in `txn`, into `tally`. With
// `stop`, the walk ends early (its tally unfinished) once another part
// of a split scan has failed.
Result<void> walkRows(GraphStore& store, Transaction& txn, const ScanPlan& plan, Driver& driver, ScanLimits& limits,
                      Tally& tally, std::pmr::memory_resource* resource, const std::atomic<bool>* stop = nullptr) {
  const Shape& shape = *plan.shape;
  const std::span<const Filter> filters = plan.filters;
  // Readers for the filtered keys after the driving one and for the
  // aggregated key when the column is another's.
  auto openReader = [&](std::string_view key) {
    return shape.edges ? store.edgePropertyReader(txn, key) : store.propertyReader(txn, key);
  };
  std::array<std::unique_ptr<PropertyReader>, kMostFilters> readers;
  std::array<std::optional<StoredTest>, kMostFilters> tests;
  for (std::size_t f = 0; f < filters.size(); ++f) {
    if (filters[f].degree) continue;
    if (filters[f].test != nullptr) tests[f].emplace(*filters[f].test);
    if (&filters[f] == plan.drivingFilter) continue;
    auto reader = openReader(filters[f].key);
    if (!reader) return fail(reader.error());
    readers[f] = std::move(*reader);
  }
  std::unique_ptr<PropertyReader> aggregateReader;
  if (plan.valued && !plan.aggregateFromColumn) {
    auto reader = openReader(shape.key);
    if (!reader) return fail(reader.error());
    aggregateReader = std::move(*reader);
  }

  // A column walked for a count, or for the count, sum, mean, max or min
  // of its own values, with no filter but its own (none, has(k), or an
  // ordering against a number): its rows of numbers come in batches and
  // are tested and added as numbers, as the row by row walk would; any
  // other row is walked row by row.
  const bool numberLane =
      driver.mode() == Driver::Mode::column && shape.aggregate != Aggregate::groupCount &&
      (!plan.valued || plan.aggregateFromColumn) &&
      (filters.empty() || (filters.size() == 1 && !filters[0].degree && (!tests[0] || tests[0]->ordersNumbers())));
  const StoredTest* drivingTest = !filters.empty() && tests[0] ? &*tests[0] : nullptr;
  std::array<std::uint64_t, kNumberBatch> batchElements;
  std::array<double, kNumberBatch> batchNumbers;

  RowScratch scratch(resource);
  std::uint64_t counted = 0;  // added to the tally once, at the end
  std::array<std::uint64_t, 2 * kMostFilters> counts{};
  std::uint64_t element = 0;
  std::uint64_t rows = 0;
  PropertyValue value;
  while (true) {
    if (numberLane) {
      auto taken = driver.nextNumbers(batchElements, batchNumbers);
      if (!taken) return fail(taken.error());
      bool stopped = false;
      for (std::size_t i = 0; i < *taken && !stopped; ++i) {
        if (auto checked = limits.check(); !checked) return fail(checked.error());
        stopped = stop != nullptr && (++rows & 1023) == 0 && stop->load(std::memory_order_relaxed);
        if (stopped || (drivingTest != nullptr && !drivingTest->matchesNumber(batchNumbers[i]))) continue;
        if (plan.numericAggregate) {
          tally.numeric->addNumber(batchNumbers[i]);
        } else {
          ++counted;
        }
      }
      if (stopped) break;
      if (*taken > 0) continue;
    }
    auto more = driver.next(element, value, std::span<std::uint64_t>(counts.data(), plan.counterCount),
                            scratch.resource(), limits);
    if (!more) return fail(more.error());
    if (!*more) break;
    if (auto checked = limits.check(); !checked) return fail(checked.error());
    if (stop != nullptr && (++rows & 1023) == 0 && stop->load(std::memory_order_relaxed)) break;
    bool kept = true;
    for (std::size_t f = 0; f < filters.size() && kept; ++f) {
      const Filter& filter = filters[f];
      if (filter.degree) {
        std::uint64_t edges = 0;
        if (driver.mode() == Driver::Mode::degrees) {
          edges = counts[plan.firstCounter[f]] + (filter.out && filter.in ? counts[plan.firstCounter[f] + 1] : 0);
        } else {
          auto counted = countEdges(store, txn, element, filter);
          if (!counted) return fail(counted.error());
          edges = *counted;
        }
        kept = degreePasses(filter, edges);
        continue;
      }
      if (&filter == plan.drivingFilter) {
        kept = !tests[f] || tests[f]->matches(value);
        continue;
      }
      auto stored = readers[f]->read(element, scratch.resource());
      if (!stored) return fail(stored.error());
      kept = *stored && (!tests[f] || tests[f]->matches(**stored));
    }
    if (kept) {
      if (!plan.valued) {
        ++counted;
      } else {
        const PropertyValue* aggregated = &value;
        std::optional<PropertyValue> read;
        if (!plan.aggregateFromColumn) {
          auto stored = aggregateReader->read(element, scratch.resource());
          if (!stored) return fail(stored.error());
          read = std::move(*stored);
          aggregated = read ? &*read : nullptr;
        }
        if (aggregated != nullptr) {
          if (shape.aggregate == Aggregate::valuesCount) {
            ++counted;
          } else if (tally.groups) {
            if (auto added = tally.groups->add(element, *aggregated, scratch.resource()); !added) {
              return fail(added.error());
            }
          } else {
            tally.numeric->add(*aggregated);
          }
        }
      }
    }
    // A value that took memory lets go of it before the memory goes;
    // a number is set in place by the next row.
    if (scratch.used()) {
      value = PropertyValue();
      scratch.reset();
    }
  }
  tally.count += counted;
  return {};
}

// The answer of a walk's tally (of the first part once the others are
// carried into it).
Result<ElementScanAnswer> tallyAnswer(Tally& tally, std::pmr::memory_resource* resource) {
  if (tally.numeric) return tally.numeric->answer();
  if (tally.groups) {
    auto map = tally.groups->answer();
    if (!map) return fail(map.error());
    return answerWith(std::move(*map), resource);
  }
  return answerWith(Value::makeLong(static_cast<std::int64_t>(tally.count)), resource);
}

// The scan cut into parts by element id, each walked on its own thread in
// a read transaction of its own on the caller's snapshot, and the parts'
// tallies merged in the scan's order: counts added; numbers collected per
// part and reduced as the single walk reduces them, so a floating sum is
// added in the same order and answers the same bits; group counts added
// with each key's place taken from its first row over the whole scan. None
// when the walk is not worth splitting or cannot be (a transaction that
// may write, a store that cannot cut its ids, no reader slot left, a
// snapshot that moved on).
Result<std::optional<ElementScanAnswer>> splitScan(GraphStore& store, Transaction& txn, const ScanPlan& plan,
                                                   const ScanLimits& limits, std::pmr::memory_resource* resource) {
  auto cut = ScanParts::cut(store, txn, plan.shape->edges ? ElementKind::edge : ElementKind::vertex,
                            plan.counterCount > 0 ? std::nullopt : plan.shape->label, limits, "element_scan");
  if (!cut) return fail(cut.error());
  if (!*cut) return std::nullopt;
  ScanParts& split = **cut;
  const std::size_t parts = split.count();

  LockedResource shared(resource);
  // A sum or a group count writes its part's tally at every row.
  std::array<Unshared<Tally>, ScanParts::kMostParts> tallies;
  // The first part's numbers are the first the interpreter reduces. The
  // parts of a sum, mean, max or min are handed out in order, and a
  // running aggregate takes each part's numbers as soon as the part and
  // all before it have ended, while the others are still walked; the
  // part's buffer goes back for the parts still to walk. One thread takes
  // at a time, outside the lock: a part that ends meanwhile is only
  // marked, and the taking thread finds it.
  std::optional<NumericAggregate> running;
  if (plan.numericAggregate) running.emplace(plan.shape->aggregate, true, &shared);
  std::mutex chainMutex;
  std::array<bool, ScanParts::kMostParts> ended{};
  std::size_t taken = 0;  // the parts before it are taken
  bool taking = false;
  auto partEnded = [&](std::size_t p) {
    std::unique_lock lock(chainMutex);
    ended[p] = true;
    if (taking) return;
    taking = true;
    while (taken < parts && ended[taken]) {
      const std::size_t next = taken;
      lock.unlock();
      // The part has ended and no other thread takes: its tally and the
      // running aggregate are this thread's until `taken` moves.
      running->takeFrom(*tallies[next].value.numeric);
      lock.lock();
      taken = next + 1;
    }
    taking = false;
  };
  Result<void> walked = split.walk(
      [&](std::size_t p, std::size_t thread, const std::atomic<bool>& stop) -> Result<void> {
        startTally(tallies[p].value, plan, false, &shared, static_cast<std::uint64_t>(p) << 56);
        // The last part's range is open at the end: it grows as it must.
        const IdRange range = split.range(p);
        if (plan.numericAggregate && range.to != UINT64_MAX) tallies[p].value.numeric->expect(range.to - range.from);
        ScanLimits partLimits = limits;
        Driver driver;
        if (auto opened = openDriver(driver, store, split.txn(thread), plan, false, range); !opened) {
          return opened;
        }
        auto walkedPart = walkRows(store, split.txn(thread), plan, driver, partLimits, tallies[p].value, &shared, &stop);
        if (walkedPart && plan.numericAggregate) partEnded(p);
        return walkedPart;
      });
  split.end();
  if (!walked) return fail(walked.error());

  Tally merged;
  startTally(merged, plan, false, resource);
  for (std::size_t p = 0; p < parts; ++p) {
    merged.count += tallies[p].value.count;
    if (merged.groups) merged.groups->absorb(*tallies[p].value.groups);
  }
  if (merged.numeric) {
    for (std::size_t p = taken; p < parts; ++p) running->takeFrom(*tallies[p].value.numeric);
    merged.numeric->carry(*running);
  }
  auto answer = tallyAnswer(merged, resource);
  if (!answer) return fail(answer.error());
  return std::optional<ElementScanAnswer>(std::move(*answer));
}

}  // namespace

void* LockedResource::do_allocate(std::size_t bytes, std::size_t alignment) {
  std::lock_guard lock(mutex_);
  return upstream_->allocate(bytes, alignment);
}

void LockedResource::do_deallocate(void* pointer, std::size_t bytes, std::size_t alignment) {
  std::lock_guard lock(mutex_);
  upstream_->deallocate(pointer, bytes, alignment);
}

Result<std::optional<ScanParts>> ScanParts::cut(GraphStore& store, Transaction& txn, ElementKind kind,
                                                std::optional<std::string_view> label, const ScanLimits& limits,
                                                std::string_view traced) {
  if (!txn.readOnly() || limits.capped()) return std::nullopt;
  const bool forced = std::getenv("OSTRELDB_SCAN_THREADS") != nullptr;
  std::size_t threads =
      forced ? static_cast<std::size_t>(envNumber("OSTRELDB_SCAN_THREADS", 1, ScanPool::kMostThreads, "query"))
             : ScanPool::threadsAvailable();
  if (threads < 2) return std::nullopt;
  auto split = store.splitIds(txn, kind, label, 1);
  if (!split) {
    if (split.error() == Error::OperationUnsupported) return std::nullopt;
    return fail(split.error());
  }
  if (!forced) threads = static_cast<std::size_t>(std::min<std::uint64_t>(threads, split->span / kLeastIdsPerThread));
  if (threads < 2) return std::nullopt;
  std::size_t parts = 4 * threads;
  if (!forced) parts = static_cast<std::size_t>(std::clamp<std::uint64_t>(split->span / kLeastIdsPerPart, threads, parts));
  split = store.splitIds(txn, kind, label, parts);
  if (!split) return fail(split.error());
  if (split->cuts.empty()) return std::nullopt;

  ScanParts cut;
  cut.caller_ = &txn;
  cut.count_ = split->cuts.size() + 1;
  cut.threads_ = 1 + cut.readers_.take(std::min(threads, cut.count_) - 1);
  if (cut.threads_ < 2) return std::nullopt;
  for (std::size_t p = 0; p < cut.count_; ++p) {
    cut.ranges_[p] = IdRange{p == 0 ? 0 : split->cuts[p - 1], p + 1 == cut.count_ ? UINT64_MAX : split->cuts[p]};
  }
  // Begun here on the caller's snapshot: reads run under the database's
  // shared lock, so no commit comes between, and the snapshot is checked
  // all the same. No reader slot left, or a snapshot moved on: the caller
  // walks alone.
  for (std::size_t t = 1; t < cut.threads_; ++t) {
    auto begun = store.beginReadTxn();
    if (!begun) return std::nullopt;
    cut.own_[t] = std::move(*begun);
    if (cut.own_[t].snapshot() != txn.snapshot()) return std::nullopt;
  }
  if (std::getenv("OSTRELDB_TRACE_SOURCE_SCAN") != nullptr) {
    try {
      logInfo("query", "{} parts={} threads={}", traced, cut.count_, cut.threads_);
    } catch (const std::bad_alloc&) {
      return fail(Error::OutOfMemory);
    }
  }
  return std::optional<ScanParts>(std::move(cut));
}

void ScanParts::end() noexcept {
  for (Transaction& own : own_) own.abort();
  readers_.giveBack();
}

namespace {

std::atomic<std::size_t>& extraReaders() {
  static std::atomic<std::size_t> taken = 0;
  return taken;
}

}  // namespace

std::size_t ScanParts::Readers::take(std::size_t wanted) noexcept {
  std::atomic<std::size_t>& taken = extraReaders();
  std::size_t before = taken.load(std::memory_order_relaxed);
  std::size_t got = 0;
  do {
    got = std::min(wanted, kMostExtraReaders - std::min(before, kMostExtraReaders));
  } while (got > 0 && !taken.compare_exchange_weak(before, before + got, std::memory_order_relaxed));
  taken_ += got;
  return got;
}

void ScanParts::Readers::giveBack() noexcept {
  if (taken_ > 0) extraReaders().fetch_sub(std::exchange(taken_, 0), std::memory_order_relaxed);
}

Result<ElementScanAnswer> answerByElementScan(GraphStore& store, Transaction& txn, std::span<const Instruction> steps,
                                              const QueryConfig& config, std::pmr::memory_resource* resource) {
  const std::optional<Shape> found = scanShape(steps);
  if (!found) return ElementScanAnswer();
  const Shape& shape = *found;
  ScanPlan plan;
  plan.shape = &shape;
  plan.filters = shape.filterList();
  const std::span<const Filter> filters = plan.filters;
  const bool degrees = std::any_of(filters.begin(), filters.end(), [](const Filter& f) { return f.degree; });
  // Counting edges through the adjacency is the interpreter's count only
  // where every adjacency row reaches a vertex.
  if (degrees && !store.capabilities().trustedAdjacency) return ElementScanAnswer();

  // The key whose column drives the walk: the first filtered key, else the
  // aggregated one.
  for (const Filter& filter : filters) {
    if (!filter.degree) {
      plan.drivingFilter = &filter;
      break;
    }
  }
  plan.drivingKey = plan.drivingFilter != nullptr ? plan.drivingFilter->key : shape.key;

  Driver driver;
  // A degree walk visits only the vertices with edges: it drives the scan
  // when a degree filter refuses a vertex without any.
  if (plan.drivingKey.empty() && !shape.label) {
    bool refusesBare = false;
    for (const Filter& filter : filters) refusesBare = refusesBare || !degreePasses(filter, 0);
    if (refusesBare) {
      for (std::size_t f = 0; f < filters.size(); ++f) {
        plan.firstCounter[f] = plan.counterCount;
        std::optional<std::string_view> edgeLabel;
        if (!filters[f].edgeLabel.empty()) edgeLabel = filters[f].edgeLabel;
        if (filters[f].out) plan.counters[plan.counterCount++] = {Direction::out, edgeLabel, std::nullopt};
        if (filters[f].in) plan.counters[plan.counterCount++] = {Direction::in, edgeLabel, std::nullopt};
      }
      auto opened = openDriver(driver, store, txn, plan, false, {});
      if (!opened && opened.error() != Error::OperationUnsupported) return fail(opened.error());
      if (!opened) plan.counterCount = 0;
    }
  }
  plan.numericAggregate = shape.aggregate == Aggregate::sum || shape.aggregate == Aggregate::mean ||
                          shape.aggregate == Aggregate::max || shape.aggregate == Aggregate::min;
  plan.valued = shape.aggregate != Aggregate::count;
  plan.aggregateFromColumn = plan.valued && shape.key == plan.drivingKey;
  // The walk goes the scan's way, the order the interpreter reduces in.
  if (driver.mode() != Driver::Mode::degrees) {
    if (auto opened = openDriver(driver, store, txn, plan, false, {}); !opened) return fail(opened.error());
  }

  ScanLimits limits(config, store, txn, shape.edges);
  if (auto started = limits.start(); !started) return fail(started.error());
  // A walk over a column or the adjacency can be cut by element id.
  if (driver.mode() == Driver::Mode::column || driver.mode() == Driver::Mode::degrees) {
    auto split = splitScan(store, txn, plan, limits, resource);
    if (!split) return fail(split.error());
    if (*split) return std::move(**split);
  }
  Tally tally;
  startTally(tally, plan, true, resource);
  if (auto walked = walkRows(store, txn, plan, driver, limits, tally, resource); !walked) return fail(walked.error());
  return tallyAnswer(tally, resource);
}

}  // namespace ostrel
