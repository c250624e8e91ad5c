#pragma once
// QueryConfig: what every caller fills to run one compiled query (its
// limits, where results go, which database, which executor). Owned by the
// caller, usually on its stack, and passed by reference to executeQuery.
//
// Defaults are the ones every builder uses; the legacy executor may
// replace page size, timeout and pending-state cap from the environment
// (OSTRELDB_PAGE_SIZE, OSTRELDB_TRAVERSAL_TIMEOUT_MS,
// OSTRELDB_MAX_PENDING_STATES).

#include <atomic>
#include <cstdint>
#include <memory_resource>
#include <string_view>

#include "engine/base/system.h"
#include "engine/interpreter/interpreter.h"
#include "engine/storage/paging_state.h"

namespace ostrel {

class Registry;
class Service;
class ResultSink;

// Which executor runs a query.
enum class PlannerMode : std::uint8_t {
  // OSTRELDB_PLANNER_MODE decides: "old" is legacy, "planner" is
  // forcePlanner, anything else planner first with the legacy executor on
  // rejection.
  automatic = 0,
  legacy = 1,
  // Planner only; a rejected plan is an error.
  forcePlanner = 2,
};

// The mode a query runs in: `configured`, or for automatic the environment
// variable's choice (still automatic when it names neither).
PlannerMode effectivePlannerMode(PlannerMode configured) noexcept;

// "auto", "legacy" or "force_planner", as trace lines print a mode.
std::string_view plannerModeName(PlannerMode mode) noexcept;

struct QueryConfig {
  // Handed on to the interpreter; required in streaming mode.
  Registry* registry = nullptr;
  // The database the query reads and writes: its store, lock and flags.
  Service* service = nullptr;
  // Memory for everything handed back: the result value, the bookmark copy.
  std::pmr::memory_resource* allocator = std::pmr::new_delete_resource();
  // Times the query (start time, timeout, profile durations).
  const Clock* clock = &systemClock();
  // Set: streaming mode; every result value becomes one result frame and
  // the query answers null.
  ResultSink* resultSink = nullptr;
  // Set: paged results; zeroed by the caller before the first page.
  PagingState* paging = nullptr;
  std::uint64_t timeoutMs = 30000;
  std::uint64_t maxPendingStates = 500000;
  // Bit 0 set: stop with ShuttingDown.
  const std::atomic<std::uint8_t>* shutdownFlag = nullptr;
  std::uint32_t pageSize = 5000;
  PlannerMode plannerMode = PlannerMode::automatic;
  // A mutating traversal ignores the database's write-exclusive policy.
  bool writePolicyExempt = false;
  // A mutating traversal is refused with ReadOnlySession.
  bool readOnly = false;
  // False: steps that start a process (smtProve's solver) fail with
  // OperationUnsupported. The C query entries run without process starting.
  bool mayStartProcesses = true;
  // When set, fail() leaves its message here for the caller's answer.
  std::string* failMessage = nullptr;
  // When set, a failure that can say what and where it happened leaves
  // that sentence here (failure_detail.h), for callers that show it.
  std::string* failureDetail = nullptr;
  // Written by execution: true when the answer is one unwrapped value
  // (a terminal aggregate or a profile) rather than a list.
  bool singleValue = false;

  // The interpreter's view of this configuration over `store`.
  InterpreterConfig interpreterConfig(GraphStore* store) const noexcept {
    InterpreterConfig config;
    config.store = store;
    config.clock = clock;
    config.paging = paging;
    config.timeoutMs = timeoutMs;
    config.maxPendingStates = maxPendingStates;
    // Collected whole, the answer is bounded as the planner path bounds
    // its rows; a page or a stream of frames bounds itself.
    config.maxResults = resultSink == nullptr && paging == nullptr ? maxPendingStates : 0;
    config.shutdownFlag = shutdownFlag;
    config.pageSize = pageSize;
    config.readOnly = readOnly;
    config.mayStartProcesses = mayStartProcesses;
    config.failMessage = failMessage;
    config.failureDetail = failureDetail;
    return config;
  }
};

}  // namespace ostrel
