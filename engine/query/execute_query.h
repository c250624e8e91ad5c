#pragma once
// The door through which every compiled Gremlin query enters execution.
//
// executeQuery picks the executor: a script ending in explain, a query in
// legacy mode, one the physical planner rejects, and an id result with
// paging go to the legacy executor (the traversal interpreter inside one
// storage transaction); the rest runs on the planner path (the projection
// executor inside one read transaction).
//
// Memory: `resource` is the caller's arena for everything built during the
// run; the answer itself is cloned into config.allocator.
// Thread safety: any thread; runs on one database are ordered by its
// Service's lock (readers share it, a writer holds it alone).

#include <memory_resource>

#include "engine/base/error.h"
#include "engine/query/bytecode.h"
#include "engine/query/query_config.h"
#include "engine/query/value.h"

namespace ostrel {

// Runs `bytecode` as `config` says. Resets config.singleValue on entry.
// A null answer in streaming mode (every result went to the sink).
//
// Routing: a script ending in explain and the legacy mode run the legacy
// executor. Otherwise the query is planned (physical_plan.h; in a 4096-byte
// stack buffer, again in `resource` when that is too small). A rejected
// plan runs on the legacy executor in automatic mode and fails with
// PlannerOperatorUnsupported in forced-planner mode; an id result with
// paging likewise (PlannerPagingUnsupported when forced). An accepted plan
// runs on the projection executor under the Service's shared lock in one
// read transaction, committed after success and aborted after a failure;
// singleValue stays false there. With OSTRELDB_TRACE_PROJECTION set, each
// decision is logged ("planner_dispatch mode=... engine=...").
Result<Value> executeQuery(QueryConfig& config, const Bytecode& bytecode, std::pmr::memory_resource* resource);

// The interpreter road, in this order: environment overrides, explain,
// normalisation, read-only refusals (ReadOnlySession, StandbyReadOnly,
// PolicyReadOnly) before any lock, the Service's lock and one transaction
// (write for a mutating list, read otherwise), the storage shortcuts for
// common terminal aggregates, the interpreter run, commit, then the answer:
// one unwrapped value for a terminal aggregate or a profile, a list
// otherwise, {"data", "pagingState"} when a page stopped early, or frames
// in streaming mode. A read given the bookmark of an earlier page answers
// the page after it (NotFound when the answer no longer holds the
// bookmarked row). A failure aborts the transaction: a write that fails
// part-way leaves nothing behind.
Result<Value> runLegacyExecutor(QueryConfig& config, const Bytecode& bytecode, std::pmr::memory_resource* resource);

// The answer of a script whose last step is explain: one text row per step,
// the engine that would run it, and why. Reads nothing from storage.
Result<Value> explainQuery(QueryConfig& config, const Bytecode& bytecode, std::pmr::memory_resource* resource);

// The name of the last step that is neither "by" nor "as" when it is one of
// count (without a "local" argument), sum, mean, max, min, fold, groupCount,
// tree; empty otherwise.
std::string_view terminalAggregate(std::span<const Instruction> steps) noexcept;

}  // namespace ostrel
