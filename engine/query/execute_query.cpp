// executeQuery: the choice between the planner path and the legacy
// executor, and the planner mode the environment selects.
#include "engine/query/execute_query.h"

#include <cstdlib>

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

Result<Value> executeQuery(QueryConfig& config, const Bytecode& bytecode, std::pmr::memory_resource* resource) {
  config.singleValue = false;
  if (!bytecode.steps.empty() && bytecode.steps.back().name.view() == "explain") {
    return runLegacyExecutor(config, bytecode, resource);
  }
  // The physical planner is not part of this engine yet: every query runs
  // on the legacy executor, and a query that demands the planner is
  // refused as one the planner cannot take.
  if (effectivePlannerMode(config.plannerMode) == PlannerMode::forcePlanner) {
    return fail(Error::PlannerOperatorUnsupported);
  }
  return runLegacyExecutor(config, bytecode, resource);
}

}  // namespace ostrel
