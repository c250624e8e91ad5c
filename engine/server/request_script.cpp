#include "engine/server/request_script.h"

#include <memory_resource>
#include <span>

#include "engine/query/gremlin_parser.h"
#include "engine/query/step_analysis.h"
#include "engine/storage/user_capabilities.h"

namespace ostrel {

// The query executor replaces this body with its own runner; until then
// OSTR queries answer NotImplemented.
Result<void> runRequestScript(const ScriptRequest&) { return fail(Error::NotImplemented); }

namespace {

struct StepUse {
  bool writes = false;
  bool drops = false;
};

void scanSteps(std::span<const Instruction> steps, StepUse& use);

void scanValue(const Value& value, StepUse& use) {
  switch (value.kind()) {
    case ValueKind::bytecode:
      scanSteps(value.bytecode().steps, use);
      break;
    case ValueKind::predicate: {
      const PredicateValue& call = value.predicate();
      if (isMutatingStepName(call.name.view())) (call.name == "drop" ? use.drops : use.writes) = true;
      for (const Value& argument : call.arguments) scanValue(argument, use);
      break;
    }
    case ValueKind::list:
    case ValueKind::set:
      for (const Value& item : value.items()) scanValue(item, use);
      break;
    case ValueKind::map:
      for (const auto& entry : value.map()) scanValue(entry.value(), use);
      break;
    default:
      break;
  }
}

void scanSteps(std::span<const Instruction> steps, StepUse& use) {
  for (const Instruction& step : steps) {
    if (isMutatingStepName(step.name.view())) (step.name == "drop" ? use.drops : use.writes) = true;
    for (const Value& argument : step.arguments) scanValue(argument, use);
    scanSteps(step.nested, use);
    scanSteps(step.until, use);
  }
}

}  // namespace

Result<void> checkScriptCapabilities(std::string_view script, std::uint32_t capabilities) {
  const bool mayWrite = (capabilities & kCapabilityAddElements) != 0;
  const bool mayDrop = (capabilities & kCapabilityDrop) != 0;
  if (mayWrite && mayDrop) return {};
  std::pmr::monotonic_buffer_resource arena;
  auto steps = parseTraversal(script, &arena);
  if (!steps) return steps.error() == Error::OutOfMemory ? fail(Error::OutOfMemory) : Result<void>{};
  // The whole list is searched the way containsMutatingStep searches it,
  // and drop told apart from the other writing steps.
  StepUse use;
  scanSteps(steps->steps, use);
  if ((use.writes && !mayWrite) || (use.drops && !mayDrop)) return fail(Error::Unauthorized);
  return {};
}

}  // namespace ostrel
