#pragma once
// The id-adjacency shortcut: a traverser standing on a vertex whose
// remaining top-level steps are a chain of out(), in(), both(), dedup(),
// identity(), has('key') / has('key', test) on a stored property, and
// where(eq / neq('label')) or where(within / without('list')) (at most 32,
// at least one adjacency step) closed by count(), or by values('<key>')
// and sum(), mean(), min() or max(), is answered by walking vertex ids
// straight through the store: no traverser is built for the vertices in
// between. A has() reads each vertex's value once per run and step; a
// where() compares ids with the traverser's labelled element or the ids of
// the side-effect list; a dedup() shares its set with the dedup step. A
// where() whose name is neither a label on an element nor a list (for this
// traverser) sends it the general way. The answers equal the general
// way's; the interpreter takes the general way when profiling is on.
//
// With OSTRELDB_TRACE_SOURCE_SCAN set (to anything, empty included) each
// shortcut logs "id_adjacency kind=... scanned=... elapsed_ms=...".

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/base/error.h"
#include "engine/interpreter/step_dispatch.h"

namespace ostrel {

class Run;
struct PendingState;

enum class AdjacencyAggregate : std::uint8_t { sum = 0, mean = 1, min = 2, max = 3 };

struct IdAdjacencyAggregate {
  std::uint64_t stepIndex = 0;  // the closing aggregate step
  std::string_view key;
  AdjacencyAggregate kind = AdjacencyAggregate::sum;
};

// The index of the closing count() when steps[start..] have the count shape.
std::optional<std::uint64_t> matchIdAdjacencyCount(std::span<const Instruction> steps, std::uint64_t start) noexcept;
// The closing aggregate when steps[start..] have the values-aggregate shape.
std::optional<IdAdjacencyAggregate> matchIdAdjacencyAggregate(std::span<const Instruction> steps,
                                                              std::uint64_t start) noexcept;

// Answers the popped top-level state through the shortcut when its shape
// matches: adds to the closing step's accumulator and answers true; false
// (nothing done) when it does not match. Storage, timeout and shutdown
// errors end the run.
Result<bool> tryIdAdjacency(Run& run, PendingState& state);

// V(), or V() with one label, at the head of the top-level list and
// followed by a count chain of out(), in(), both() and identity() alone: in
// a read-only query the start vertices of a large walk (any size with
// OSTRELDB_SCAN_THREADS set) are cut by id into parts walked on the scan
// pool (ScanParts, element_scan.h), each part in a read transaction of its
// own on the query's snapshot, and the parts' path counts are added to the
// count. A chain with has(), where() or dedup() walks alone: the answers of
// those steps are kept per run. Answers true when it walked; false
// (nothing done) where the shape, the query or the store does not let the
// walk split. Storage, timeout and shutdown errors end the run.
Result<bool> trySplitCountWalk(StepCall& call, std::optional<std::string_view> label, std::uint64_t chainStart);

// Tests the vertices count walks left for later (a tail of has / dedup /
// identity read in id order) and adds those that pass to the count. The
// drain calls it before it releases anything, so every count is complete
// when it answers. Storage, timeout and shutdown errors end the run.
Result<void> flushDeferredWalks(Run& run);

// The statistics lines of the shortcuts and of V()'s filtered scans (scope
// "interpreter"), and the warning of a has() that found no index.
void logIdAdjacencyCountStats(std::uint64_t scanned, std::uint64_t result, std::uint64_t elapsedMs);
void logIdAdjacencyStats(std::string_view kind, std::uint64_t scanned, std::uint64_t elapsedMs);
void logSingleSourceScanStats(std::string_view label, std::uint64_t candidates, std::uint64_t propertyChecks,
                              std::uint64_t matched, std::uint64_t elapsedMs);
void logMultiSourceScanStats(std::string_view label, std::uint64_t candidates, std::uint64_t propertyChecks,
                             std::uint64_t matched, std::uint64_t elapsedMs);
void warnUnindexedHas(std::string_view key);

// True when OSTRELDB_TRACE_SOURCE_SCAN is set (to anything, empty too).
bool traceSourceScans() noexcept;

}  // namespace ostrel
