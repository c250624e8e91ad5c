// Stream steps that reshape the stream one traverser at a time without
// reducing it: inject, identity and __, a by that no step consumed, toList,
// iterate / none / discard, fail, and the until / emit that stand before a
// repeat.

#include "engine/interpreter/interpreter.h"
#include "engine/interpreter/step_dispatch.h"
#include "engine/query/step_library.h"

namespace ostrel {
namespace {

struct Injected : StepState {
  explicit Injected(std::pmr::memory_resource*) noexcept {}
  bool done = false;
};

// One new traverser per argument, in argument order. At the start of a run
// the synthetic start traverser is replaced: one traverser per argument
// (the last pushed, the last argument, runs first). Later in a traversal
// the values join the stream: every arriving traverser goes on, and the
// values are added once, with the first arrival.
Result<void> injectStep(StepCall& call) {
  const bool startsRun = call.index() == 0 && call.element().isNull() && call.traverser().pathLength() == 0;
  if (!startsRun) {
    Injected& injected = call.context().stepState<Injected>(call.step());
    call.passOn();
    if (injected.done) return {};
    injected.done = true;
  }
  for (const Value& argument : call.arguments()) {
    call.passOn(Traverser::make(call.resource(), call.copyOf(argument)));
  }
  return {};
}

Result<void> passThroughStep(StepCall& call) {
  call.passOn();
  return {};
}

Result<void> toListStep(StepCall& call) {
  call.finishNow(std::move(call.traverser()));
  return {};
}

Result<void> dropStep(StepCall&) { return {}; }

Result<void> failStep(StepCall& call) {
  std::span<const Value> arguments = call.arguments();
  std::string_view message = !arguments.empty() && arguments[0].is(ValueKind::string) ? arguments[0].asString()
                                                                                      : "(no message)";
  warnFailStep(message);
  if (std::string* out = call.run().config().failMessage; out != nullptr) out->assign(message);
  return fail(Error::GremlinFail);
}

// until / emit are modulators of repeat: read by it when they stand before
// it, passed on to it here; anywhere else they are unknown steps.
Result<void> repeatModulatorStep(StepCall& call) {
  if (!call.nextStepIs("repeat")) return unrecognizedStep(call);
  call.passOn();
  return {};
}

}  // namespace

void registerStreamSteps(StepTable& table) {
  table.add("inject", injectStep);
  table.add({"identity", "__", "by"}, passThroughStep);
  table.add("toList", toListStep);
  table.add({"iterate", "discard"}, dropStep);  // none(): steps_nested.cpp
  table.add("fail", failStep);
  table.add({"until", "emit"}, repeatModulatorStep);
}

}  // namespace ostrel
