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
// the synthetic start traverser is replaced: one traverser per argument.
// Later in a traversal the values join the stream once: every arriving
// traverser goes on, and at the top level the values go first, ahead of
// the first arrival; inside a nested traversal (concat(__.inject('c')),
// union(__.inject(1))) the arriving traverser goes first and the values
// follow it. One that opens the nested list of a run's start
// (g.union(__.inject(1))) replaces the synthetic start as at the top.
// When no traverser reaches the step, the run's drain feeds it an empty
// seed and the values are injected alone (g.V().values('x').inject(1)
// answers 1 where no vertex has x).
// A traverser on an injected value, which is the first entry of its path.
Traverser injectedTraverser(StepCall& call, const Value& value) {
  Traverser traverser = Traverser::make(call.resource(), call.copyOf(value));
  if (traverser.pathLength() == 0) traverser.extendPath();
  return traverser;
}

Result<void> injectStep(StepCall& call) {
  bool atStart = true;
  for (std::uint64_t before = 0; before < call.index() && atStart; ++before) {
    atStart = call.steps()[before].name == "__";
  }
  const bool startsRun = atStart && call.element().isNull() && call.traverser().pathLength() == 0;
  if (startsRun) {
    for (const Value& argument : call.arguments()) {
      call.passOn(injectedTraverser(call, argument));
    }
    return {};
  }
  Injected& injected = call.context().stepState<Injected>(call.step());
  const bool first = !injected.done;
  injected.done = true;
  auto injectValues = [&] {
    if (!first) return;
    for (const Value& argument : call.arguments()) call.passOn(injectedTraverser(call, argument));
  };
  if (call.isEmptySeed()) {
    injectValues();
    return {};
  }
  if (call.run().isNested()) {
    call.passOn();
    injectValues();
  } else {
    injectValues();
    call.passOn();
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

// until / emit / times are modulators of repeat: read by it when they
// stand before it (several may stack: emit().times(2).repeat(...)),
// passed on to it here; anywhere else they are unknown steps.
Result<void> repeatModulatorStep(StepCall& call) {
  std::uint64_t at = call.index() + 1;
  while (at < call.steps().size() && at <= call.index() + 3) {
    std::string_view name = call.steps()[at].name.view();
    if (name == "repeat") {
      call.passOn();
      return {};
    }
    if (name != "until" && name != "emit" && name != "times") break;
    ++at;
  }
  return unrecognizedStep(call);
}

}  // namespace

void registerStreamSteps(StepTable& table) {
  table.add("inject", injectStep);
  table.add({"identity", "__", "by"}, passThroughStep);
  table.add("toList", toListStep);
  table.add({"iterate", "discard"}, dropStep);  // none(): steps_nested.cpp
  table.add("fail", failStep);
  table.add({"until", "emit", "times"}, repeatModulatorStep);
}

}  // namespace ostrel
