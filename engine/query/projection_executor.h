#pragma once
// The projection executor: runs an accepted physical plan (physical_plan.h)
// without the traversal interpreter, as a chain of pull stages over 64-bit
// vertex ids (a source, then filters and expanders) ending in one terminal
// that turns the ids into results: the ids themselves, one property's
// values, property maps, a count or a sum.
//
// Results go out one by one as value frames through a ResultSink (the run
// then answers null), or come back as one Value: a list for id, values and
// valueMap, a bare long for count, a bare double for sum.
//
// Memory: the answer is built with context.resultResource; per-row values
// live in context.scratch, reset after every row. Every stage (iterators,
// id sets, the top_n heap) is released on every way out.
// Transactions: the caller begins the read transaction and commits or
// aborts it; the run only reads through context.store inside it.
// Thread safety: one run per context, on the calling thread; the only input
// from another thread is the shutdown flag.

#include <atomic>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>

#include "engine/base/error.h"
#include "engine/base/system.h"
#include "engine/query/physical_plan.h"
#include "engine/query/value.h"
#include "engine/storage/graph_store.h"

namespace ostrel {

class ResultSink;

// Ids read between two checks of the shutdown flag and the time limit.
inline constexpr std::uint64_t kProjectionCheckInterval = 1024;
// The sink's batching while a values or valueMap run streams rows.
inline constexpr std::uint64_t kProjectionSinkBytes = 65536;
inline constexpr std::uint64_t kProjectionSinkFrames = 500;

struct ProjectionContext {
  // Monotonic clock reading when the run began.
  std::int64_t startNanos = 0;
  GraphStore* store = nullptr;
  Transaction* txn = nullptr;
  // Memory of the answer.
  std::pmr::memory_resource* resultResource = std::pmr::get_default_resource();
  // Memory of the stages (id sets, the top_n heap, readers).
  std::pmr::memory_resource* allocator = std::pmr::get_default_resource();
  const Clock* clock = &systemClock();
  std::uint64_t timeoutMs = 30000;
  // Bit 0 set: stop.
  const std::atomic<std::uint8_t>* shutdownFlag = nullptr;
  // Ids read by sources and expanders so far; belongs to the run.
  std::uint64_t scanned = 0;
  // Per-row memory, reset after every row; null: the run makes its own.
  std::pmr::monotonic_buffer_resource* scratch = nullptr;
  // Set: every vertex an adjacency operator reaches is checked with
  // vertexExists and skipped when absent (stores whose adjacency can name
  // missing vertices).
  bool checkReached = true;
};

// Runs `operators` (an accepted plan). With a sink every result row is one
// frame and the answer is null. Without one, collecting more than `rowLimit`
// rows fails with QueryResultTooLarge. Errors: ShuttingDown (flag set at
// the start), TraversalCancelled and TraversalTimeout (checked every 1024
// ids), PlannerOperatorUnsupported (a plan it cannot run), CountOverflow,
// IdOutsideGraphBinaryLong (a negative id under id()), storage and sink
// errors unchanged, OutOfMemory.
// With OSTRELDB_TRACE_PROJECTION set, a values or valueMap run logs one
// line of its timings ("projection op=...").
Result<Value> runProjection(ProjectionContext& context, std::span<const PhysicalOp> operators, ResultSink* sink,
                            std::uint64_t rowLimit);

// The sort key of one top_n row.
struct TopNKey {
  enum Kind : std::uint8_t { absent = 0, boolean = 1, integer = 2, real = 3, string = 4, null_ = 5 };
  Kind kind = absent;
  std::int64_t integer_ = 0;
  double real_ = 0;
  bool boolean_ = false;
  std::pmr::string string_;
};

struct TopNRow {
  VertexId id = 0;
  TopNKey key;
  std::uint64_t sequence = 0;  // arrival order
};

// True when `a` orders before `b` (top_n itself never holds a row with an
// absent key), as the interpreter's order() ranks them: absent keys first,
// then numbers by value (integers and reals compared exactly; NaN after
// every other number), then the other kinds in the order of their value
// kinds: nulls, strings bytewise (a proper prefix first), booleans (false
// first); equal keys the earlier arrival first. Ascending only.
bool compareTopNRows(const TopNRow& a, const TopNRow& b) noexcept;

// The property value an index probe looks for: int as integer, long as
// long, string, boolean and double as themselves; none for other kinds.
std::optional<PropertyValue> toIndexLookupValue(const Value& value, PropertyValue::allocator_type allocator = {});

}  // namespace ostrel
