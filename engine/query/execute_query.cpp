// executeQuery: the choice between the planner path and the legacy
// executor, the planner mode the environment selects, and the planner path
// itself (the projection executor inside one read transaction).
#include "engine/query/execute_query.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "engine/base/log.h"
#include "engine/query/element_scan.h"
#include "engine/query/physical_plan.h"
#include "engine/query/projection_executor.h"
#include "engine/query/result_sink.h"
#include "engine/query/unbuilt_forms.h"
#include "engine/storage/service.h"

namespace ostrel {

PlannerMode effectivePlannerMode(PlannerMode configured) noexcept {
  if (configured != PlannerMode::automatic) return configured;
  const char* chosen = std::getenv("OSTRELDB_PLANNER_MODE");
  if (chosen == nullptr) return PlannerMode::automatic;
  std::string_view text(chosen);
  if (text == "old") return PlannerMode::legacy;
  if (text == "planner") return PlannerMode::forcePlanner;
  return PlannerMode::automatic;
}

std::string_view plannerModeName(PlannerMode mode) noexcept {
  switch (mode) {
    case PlannerMode::legacy:
      return "legacy";
    case PlannerMode::forcePlanner:
      return "force_planner";
    case PlannerMode::automatic:
      break;
  }
  return "auto";
}

namespace {

bool tracingProjection() noexcept { return std::getenv("OSTRELDB_TRACE_PROJECTION") != nullptr; }

// One trace line "planner_dispatch mode=<mode> engine=<engine> <key>=<value>"
// when tracing is on. Formatting allocates: a failed allocation is
// OutOfMemory, as everywhere else in the query path, not an exception.
Result<void> traceDispatch(PlannerMode mode, std::string_view engine, std::string_view key, std::string_view value) {
  if (!tracingProjection()) return {};
  try {
    logInfo("interpreter", "planner_dispatch mode={} engine={} {}={}", plannerModeName(mode), engine, key, value);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return {};
}

// A sum, or a count after a filter or values(), over a vertex source with
// no walk, whose equality filters test numbers (the projection executor
// asks an index only for a string or a boolean): the projection executor
// reads each key per vertex (and keeps every number of a sum), the element
// scan walks the first key's column as one pass (a sum backwards, keeping
// nothing).
bool scansOneColumn(const PhysicalPlan& plan) noexcept {
  if (plan.operators.empty()) return false;
  const PhysicalOpKind terminal = plan.operators.back().kind;
  if (terminal != PhysicalOpKind::sum && terminal != PhysicalOpKind::count) return false;
  bool readsAKey = false;
  for (const PhysicalOp& op : plan.operators) {
    switch (op.kind) {
      case PhysicalOpKind::vertices:
        if (!op.arguments().empty()) return false;  // a list of ids is no scan
        break;
      case PhysicalOpKind::property_eq: {
        const std::span<const Value> arguments = op.arguments();
        if (arguments.size() != 2) return false;
        const Value& tested = arguments[1];
        if (!tested.is(ValueKind::int_) && !tested.is(ValueKind::long_) && !tested.is(ValueKind::double_)) {
          return false;
        }
        readsAKey = true;
        break;
      }
      case PhysicalOpKind::values:
        readsAKey = true;
        break;
      case PhysicalOpKind::vertices_by_label:
      case PhysicalOpKind::has_label:
      case PhysicalOpKind::sum:
      case PhysicalOpKind::count:
        break;
      default:
        return false;
    }
  }
  return readsAKey;
}

// The planner path: the projection executor inside one read transaction
// under the Service's shared lock; commit after success, abort after a
// failure.
Result<Value> runPlannerPath(QueryConfig& config, const PhysicalPlan& plan, std::span<const Instruction> steps) {
  if (config.service == nullptr) return fail(Error::NoDatabaseSelected);
  Service& service = *config.service;
  GraphStore& store = service.graph();
  std::shared_lock lock(service.lock());
  auto txn = store.beginReadTxn();
  if (!txn) return std::unexpected(txn.error());

  alignas(std::max_align_t) char scratchBuffer[2048];
  std::pmr::monotonic_buffer_resource scratch(scratchBuffer, sizeof scratchBuffer, config.allocator);
  ProjectionContext context;
  context.startNanos = config.clock->monotonicNanos();
  context.store = &store;
  context.txn = &*txn;
  context.resultResource = config.allocator;
  context.allocator = config.allocator;
  context.clock = config.clock;
  context.timeoutMs = config.timeoutMs;
  context.shutdownFlag = config.shutdownFlag;
  context.scratch = &scratch;
  context.checkReached = !store.capabilities().trustedAdjacency;

  if (scansOneColumn(plan)) {
    auto scanned = answerByElementScan(store, *txn, steps, config, config.allocator);
    if (!scanned) {
      txn->abort();
      return std::unexpected(scanned.error());
    }
    if (*scanned && (*scanned)->size() == 1) {
      if (auto committed = txn->commit(); !committed) return std::unexpected(committed.error());
      Value aggregate = std::move((**scanned)[0]);
      if (config.resultSink == nullptr) return aggregate;
      if (auto written = config.resultSink->writeResultFrame(aggregate); !written) {
        return std::unexpected(written.error());
      }
      return Value::null();
    }
  }

  auto answer = runProjection(context, plan.operators, config.resultSink, config.maxPendingStates);
  scratch.release();
  if (!answer) {
    txn->abort();
    return answer;
  }
  if (auto committed = txn->commit(); !committed) return std::unexpected(committed.error());
  return answer;
}

}  // namespace

Result<Value> executeQuery(QueryConfig& config, const Bytecode& bytecode, std::pmr::memory_resource* resource) {
  config.singleValue = false;
  // What the engine does not build is refused before either executor runs
  // (or writes) anything.
  if (auto refused = refuseUnbuiltForms(bytecode, config.failureDetail); !refused) return fail(refused.error());
  if (!bytecode.steps.empty() && bytecode.steps.back().name.view() == "explain") {
    return runLegacyExecutor(config, bytecode, resource);
  }
  PlannerMode mode = effectivePlannerMode(config.plannerMode);
  if (mode == PlannerMode::legacy) return runLegacyExecutor(config, bytecode, resource);

  // Ordinary plans fit the stack buffer; a larger one is planned again in
  // the caller's memory.
  alignas(std::max_align_t) char planBuffer[4096];
  std::pmr::monotonic_buffer_resource planMemory(planBuffer, sizeof planBuffer, std::pmr::null_memory_resource());
  auto plan = planTraversal(&planMemory, bytecode.steps, bytecode.sources.size());
  if (!plan) plan = planTraversal(resource, bytecode.steps, bytecode.sources.size());
  if (!plan) return std::unexpected(plan.error());

  bool forced = mode == PlannerMode::forcePlanner;
  if (plan->rejection) {
    if (auto traced = traceDispatch(mode, "legacy", "reason", *plan->rejection); !traced) return fail(traced.error());
    if (forced) return fail(Error::PlannerOperatorUnsupported);
    return runLegacyExecutor(config, bytecode, resource);
  }
  const PhysicalOp& terminal = plan->operators.back();
  if (terminal.kind == PhysicalOpKind::id && config.paging != nullptr) {
    // The projection executor has no bookmark to resume an id result from.
    if (auto traced = traceDispatch(mode, "legacy", "reason", "id_paging"); !traced) return fail(traced.error());
    if (forced) return fail(Error::PlannerPagingUnsupported);
    return runLegacyExecutor(config, bytecode, resource);
  }
  if (auto traced = traceDispatch(mode, "planner", "terminal", physicalOpName(terminal.kind)); !traced) {
    return fail(traced.error());
  }
  return runPlannerPath(config, *plan, bytecode.steps);
}

}  // namespace ostrel
