/*
 * Compiles a script into steps, then either runs it for one request or tests it against capability
 * bits. runRequestScript parses, selects a database, fills a QueryConfig and lets executeQuery
 * feed the request's sink; it consults no capability bits itself, so a caller that needs that test
 * makes it separately. The two check functions meet in checkStepCapabilities, where scanSteps and
 * scanValue collect what the steps would do into one StepUse and the bits are compared only
 * afterwards.
 */
#include "engine/server/request_script.h"

#include <algorithm>
#include <memory_resource>
#include <new>
#include <span>

#include "engine/query/execute_query.h"
#include "engine/query/gremlin_parser.h"
#include "engine/query/query_config.h"
#include "engine/query/query_memory.h"
#include "engine/query/step_analysis.h"
#include "engine/storage/user_capabilities.h"

namespace ostrel {

Result<void> runRequestScript(const ScriptRequest& request) {
  // Everything the run builds lives until the last frame is written.
  QueryMemory memory;
  try {
    std::pmr::memory_resource* arena = memory.resource();
    auto bytecode = parseTraversal(request.script, arena);
    if (!bytecode) return fail(bytecode.error());
    DatabaseSelection selection(request.registry);
    if (auto selected = selection.switchDatabase(request.database); !selected) return selected;
    auto service = selection.current();
    if (!service) return fail(service.error());

    PagingState paging{};
    QueryConfig config;
    config.registry = &request.registry;
    config.service = service->get();
    config.allocator = arena;
    config.resultSink = &request.sink;
    config.paging = request.bookmark ? &paging : nullptr;
    config.shutdownFlag = request.cancel;
    // Writes from the network stay refused on a database the assistant reserves.
    config.writePolicyExempt = !request.serverFlag;
    auto ran = executeQuery(config, *bytecode, arena);
    if (!ran) return fail(memory.failure(ran.error()));
    // Flushing comes before the bookmark is filled in, so a failed flush returns with the caller's
    // bookmark as it was.
    if (auto flushed = request.sink.flush(); !flushed) return flushed;
    if (request.bookmark && paging.hasMore == 1) {
      request.bookmark->length = paging.bookmarkLength;
      // Only the first bookmarkLength bytes are overwritten, and copy_n checks no bounds: the
      // length has to fit the 64-byte array.
      std::copy_n(paging.bookmark.begin(), paging.bookmarkLength, request.bookmark->bytes.begin());
      request.bookmark->present = true;
    }
    return {};
  } catch (const std::bad_alloc&) {
    return fail(memory.failure(Error::OutOfMemory));
  }
}

namespace {

struct StepUse {
  bool writes = false;
  bool drops = false;
};

// Declared ahead because the two scans call each other: an argument may be bytecode, whose steps
// carry arguments again.
void scanSteps(std::span<const Instruction> steps, StepUse& use);

void scanValue(const Value& value, StepUse& use) {
  switch (value.kind()) {
    case ValueKind::bytecode:
      scanSteps(value.bytecode().steps, use);
      break;
    case ValueKind::predicate: {
      const PredicateValue& call = value.predicate();
      // A drop sets drops and leaves writes alone, so a list whose only mutating step is drop
      // needs the drop bit but not the add bit.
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
    // Nested and until steps are held apart from the arguments, so each needs its own descent.
    scanSteps(step.nested, use);
    scanSteps(step.until, use);
  }
}

}  // namespace

Result<void> checkStepCapabilities(std::span<const Instruction> steps, std::uint32_t capabilities) {
  const bool mayWrite = (capabilities & kCapabilityAddElements) != 0;
  const bool mayDrop = (capabilities & kCapabilityDrop) != 0;
  // With both bits set no outcome of the scan could refuse the list, so the walk is skipped.
  if (mayWrite && mayDrop) return {};
  // The whole list is searched the way containsMutatingStep searches it,
  // and drop told apart from the other writing steps.
  StepUse use;
  scanSteps(steps, use);
  if ((use.writes && !mayWrite) || (use.drops && !mayDrop)) return fail(Error::Unauthorized);
  return {};
}

Result<void> checkScriptCapabilities(std::string_view script, std::uint32_t capabilities) {
  if ((capabilities & kCapabilityAddElements) != 0 && (capabilities & kCapabilityDrop) != 0) return {};
  std::pmr::monotonic_buffer_resource arena;
  auto steps = parseTraversal(script, &arena);
  // Running out of memory says nothing about the steps, so it is reported instead of passing as
  // other parse errors do.
  if (!steps) return steps.error() == Error::OutOfMemory ? fail(Error::OutOfMemory) : Result<void>{};
  return checkStepCapabilities(steps->steps, capabilities);
}

}  // namespace ostrel
