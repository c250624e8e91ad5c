/*
 * Supplies step functions for tests and the table that finds them by script name. Each function
 * reads its arguments and traverser from the StepCall, then either passes a traverser on, to the
 * next step or a chosen index, or leaves something in the query context: held traversers, counts,
 * lists, names or per-step state. Several of these also record a mark there, a position in the
 * traversal. The table and the clock are built on first use and then shared by every caller, so
 * time moved by one query stays moved for the next.
 */
#include "tests/engine/interpreter/test_steps.h"

#include "engine/interpreter/interpreter.h"
#include "engine/query/value_text.h"

namespace ostrel::test {
namespace {

// The fallback serves both a missing argument and one of another kind, so callers never see a kind
// error.
std::uint64_t numberArgument(StepCall& call, std::size_t at, std::uint64_t fallback) {
  if (call.arguments().size() <= at || !call.arguments()[at].is(ValueKind::int_)) return fallback;
  return static_cast<std::uint64_t>(call.arguments()[at].asInt());
}

Result<void> forkStep(StepCall& call) {
  // The copy has to be taken first, because the next line moves the traverser out of the call.
  // Without arguments both go to index 0.
  call.passOnAt(call.copy(), numberArgument(call, 0, 0));
  call.passOnAt(std::move(call.traverser()), numberArgument(call, 1, 0));
  return {};
}

Result<void> tickStep(StepCall& call) {
  testClock().advanceMillis(static_cast<std::int64_t>(numberArgument(call, 0, 1)));
  call.passOn();
  return {};
}

Result<void> spinStep(StepCall& call) {
  testClock().advanceMillis(1);
  // Passing on to its own index means the traverser never gets past this step, and every visit
  // costs exactly one millisecond.
  call.passOnAt(std::move(call.traverser()), call.index());
  return {};
}

Result<void> loopOnceStep(StepCall& call) {
  // The step's own index serves as loop id, so two loopOnce steps in one traversal keep separate
  // counters.
  auto loop = static_cast<std::uint32_t>(call.index());
  if (call.traverser().loopCounters().find(loop)) {
    call.passOn();
    return {};
  }
  const StepList* body = call.run().stepsOfArgument(call.arguments()[0]);
  Traverser entering = call.copy();
  // The counter is set before the body is entered, so that the check above finds it when the
  // traverser comes back and lets it out.
  entering.setLoopCounter(loop, 1);
  call.enterBody(std::move(entering), *body, call.index());
  return {};
}

Result<void> nestStep(StepCall& call) {
  const StepList* steps = call.run().stepsOfArgument(call.arguments()[0]);
  auto results = call.runNestedOnCopy(*steps);
  // A failed nested run ends the step before any result has been passed on.
  if (!results) return fail(results.error());
  for (Traverser& result : *results) call.passOn(std::move(result));
  return {};
}

Result<void> holdSampleStep(StepCall& call) {
  auto& sample = call.context().sample;
  // Each arrival overwrites the size, so the last one decides it.
  sample.size = numberArgument(call, 0, 0);
  sample.mark.record(call.positionAt(call.index() + 1));
  sample.held.push_back(std::move(call.traverser()));
  return {};
}

Result<void> holdTailStep(StepCall& call) {
  // An entry already at this position is kept, so arrivals at one position gather in one tail and
  // other positions get their own.
  auto& entry = call.context().tails.try_emplace(call.position(), call.resource()).first->second;
  if (!call.arguments().empty()) entry.size = numberArgument(call, 0, 0);
  entry.held.push_back(std::move(call.traverser()));
  return {};
}

std::pmr::string keyOf(StepCall& call) {
  // Elements that give the same text share a key.
  std::pmr::string key(call.resource());
  appendValueText(key, call.element());
  return key;
}

Result<void> groupCountStep(StepCall& call) {
  auto& group = call.context().groupCount;
  // Recorded before the seed check, so an empty seed still leaves its mark though it counts
  // nothing.
  group.mark.record(call.positionAt(call.index() + 1));
  if (call.isEmptySeed()) return {};
  auto [count, inserted] = group.counts.findOrInsert(keyOf(call));
  *count = Value::makeLong(inserted ? 1 : count->asLong() + 1);
  return {};
}

Result<void> groupStep(StepCall& call) {
  auto& group = call.context().group;
  group.mark.record(call.positionAt(call.index() + 1));
  if (!call.arguments().empty()) {
    const Value& argument = call.arguments()[0];
    if (argument.is(ValueKind::string)) group.reducer.emplace(argument.asString(), call.resource());
    // The span only points at the argument's steps, which must stay alive while the group reads
    // them. Arguments of other kinds change nothing.
    if (argument.is(ValueKind::bytecode)) group.valueSteps = std::span<const Instruction>(argument.bytecode().steps);
  }
  if (call.isEmptySeed()) return {};
  auto [members, inserted] = group.map.findOrInsert(keyOf(call));
  // Only a new key gets a fresh list; later elements join the one already there.
  if (inserted) *members = Value::makeList(ValueList(call.resource()));
  members->items().push_back(call.copyOf(call.element()));
  return {};
}

Result<void> treeStep(StepCall& call) {
  auto& tree = call.context().tree;
  tree.mark.record(call.position());
  if (!call.isEmptySeed()) tree.map.put(keyOf(call), Value::makeMap(ValueMap(call.resource())));
  return {};
}

Result<void> storeStep(StepCall& call) {
  std::string_view name = call.arguments()[0].asString();
  auto [list, inserted] = call.context().sideEffectLists.findOrInsert(name);
  if (inserted) *list = Value::makeList(ValueList(call.resource()));
  list->items().push_back(call.copyOf(call.element()));
  call.passOn();
  return {};
}

Result<void> capStep(StepCall& call) {
  auto& cap = call.context().cap;
  cap.mark.record(call.position());
  // Names from an earlier arrival are cleared, so a second one does not list them twice.
  cap.names.clear();
  for (const Value& argument : call.arguments()) cap.names.emplace_back(argument.asString(), call.resource());
  return {};
}

struct Arrivals : StepState {
  explicit Arrivals(std::pmr::memory_resource*) {}
  std::int64_t count = 0;
};

Result<void> perStepStep(StepCall& call) {
  auto& arrivals = call.context().stepState<Arrivals>(call.step());
  // Raised before it is handed on, so the first arrival gives 1.
  arrivals.count += 1;
  call.passOn(call.copyWith(Value::makeLong(arrivals.count)));
  return {};
}

Result<void> pathLengthStep(StepCall& call) {
  call.passOn(call.copyWith(Value::makeLong(static_cast<std::int64_t>(call.traverser().pathLength()))));
  return {};
}

}  // namespace

ManualClock& testClock() {
  static ManualClock clock;
  return clock;
}

const StepTable& testStepTable() {
  static const StepTable table = [] {
    StepTable built;
    built.add("fork", forkStep);
    built.add("tick", tickStep);
    built.add("spin", spinStep);
    built.add("loopOnce", loopOnceStep);
    built.add("nest", nestStep);
    built.add("holdSample", holdSampleStep);
    built.add("holdTail", holdTailStep);
    built.add("groupCountIt", groupCountStep);
    built.add("groupIt", groupStep);
    built.add("treeIt", treeStep);
    built.add("storeIt", storeStep);
    built.add("capIt", capStep);
    built.add("perStep", perStepStep);
    built.add("pathLength", pathLengthStep);
    registerStepFamilies(built);
    return built;
  }();
  return table;
}

}  // namespace ostrel::test
