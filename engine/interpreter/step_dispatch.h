#pragma once
// How the interpreter finds and calls step handlers, and how a handler is
// written.
//
// Dispatch: a StepTable maps step names to handlers. Each step family (a
// group of related steps, one .cpp file in engine/interpreter) fills the
// table through one registration function, and registerStepFamilies (in
// step_dispatch.cpp) calls them all, in one list. When two families register
// the same name the first registration wins, as the first match of a table
// scan would; StepTable::duplicates() names the later ones so a test can
// keep the table free of them. A step list is resolved once per run into a
// StepList: every Instruction gets its handler then, so a loop turn calls a
// function pointer and compares no names. A name no family knows resolves
// to the unrecognised-step handler, which fails with UnrecognizedGremlinStep
// only when a traverser reaches the step.
//
// Writing a handler (the handing-on protocol):
//
//   Result<void> handler(StepCall& call);
//
// The handler gets the popped state (call.state(), owned by the handler for
// this turn; its traverser is call.traverser()), the step (call.step(),
// call.arguments(), call.index()), the list it runs in (call.steps(), for
// looking at neighbouring modulators such as `by`), and the run
// (call.run(): store, transaction, context, configuration, nested runs).
// It then does exactly one of these per output:
//   - pass on:       call.passOn() moves the popped traverser, unchanged, to
//                    the next step; call.passOn(t) hands on a traverser it
//                    built: call.copy(), call.copyWith(element) (same
//                    history, new element), call.extendTo(element) (the
//                    element also recorded in the path), or the popped one
//                    moved after changing it;
//   - pass several:  one passOn per output, in the order the step's rules
//                    give; they run in the order pushed (the loop turns
//                    each turn's pushes round on its stack);
//   - continue elsewhere: call.passOnAt(t, index) (past consumed modulators)
//                    or call.push(t, position);
//   - drop:          return without pushing;
//   - hold:          record into call.context() (a barrier group, or
//                    call.hold() for a held-traverser list) and push
//                    nothing; the barrier drain releases it when the
//                    worklist is empty;
//   - fail:          return fail(Error::X); the run is abandoned.
// A handler never appends to the results itself (toList is the one step
// that does, through call.finishNow). Every push, copy and allocation may
// throw std::bad_alloc: the loop turns it into OutOfMemory, so handlers
// need no allocation checks of their own. Writing steps need not check the
// transaction: the loop refuses a step whose name writes (isMutatingStepName)
// with ReadOnlySession when the run's transaction or configuration is
// read-only; call.requireWritable() is there for a step that writes under
// another name.
//
// Reading arguments: call.arguments() are the step's Values after the
// rewrite (step_analysis.h: bare tokens such as desc or local arrive as
// strings, Order.desc chains as their last name). Numbers that count
// (limit, range, times, sample) go through countArgument or
// integerArgument, which refuse NaN and out-of-range doubles with
// UnsupportedGremlinArgument. Modulators (`by`, `option`, ...) are the
// neighbouring steps: call.stepAt(call.index() + 1), call.nextStepIs("by");
// a step that consumes them continues past them with passOnAt.
//
// Per-step state (dedup sets, counters) lives in
// call.context().stepState<T>(call.step()), keyed by the Instruction, never
// by its index. Scans that can push one state per stored element call
// call.run().checkScanLimits(counter) before each element.
//
// Nested traversals: call.run().stepsOfArgument(argument) resolves an
// argument (nested bytecode, or a call-shaped predicate taken as a one-step
// traversal) into a StepList, once per query; call.runNestedOnCopy(list)
// runs it on a copy of the popped traverser with a fresh context and
// returns the finished traversers; call.run().runNested(list, traversers,
// context, startNanos) is the general form (a shared context, a fresh
// time window). A repeat sends a traverser into its body with
// call.enterBody(t, call.run().steps(call.step().nested), call.index()).
//
// Example, a filter that keeps numbers:
//
//   Result<void> isNumberStep(StepCall& call) {
//     if (!call.element().isNumber()) return {};  // drop
//     call.passOn();                              // unchanged, to index + 1
//     return {};
//   }
//   void registerNumberSteps(StepTable& table) { table.add("isNumber", isNumberStep); }
//
// Thread safety: the default table is built once, on first use, and never
// changes; a StepCall belongs to one turn of one run.

#include <cstdint>
#include <initializer_list>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/base/error.h"
#include "engine/interpreter/traversal_context.h"
#include "engine/interpreter/traverser.h"
#include "engine/query/bytecode.h"

namespace ostrel {

class Run;
class StepCall;

using StepHandler = Result<void> (*)(StepCall& call);

class StepTable {
 public:
  // Registers `handler` under `name`; a name already present keeps its
  // first handler (and is listed in duplicates()).
  void add(std::string_view name, StepHandler handler);
  void add(std::initializer_list<std::string_view> names, StepHandler handler);

  // The handler of `name`, or null.
  StepHandler find(std::string_view name) const noexcept;
  std::size_t size() const noexcept { return handlers_.size(); }
  const std::vector<std::string>& duplicates() const noexcept { return duplicates_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>()(text); }
  };
  std::unordered_map<std::string, StepHandler, Hash, std::equal_to<>> handlers_;
  std::vector<std::string> duplicates_;
};

// Fills `table` with every step family, in the one list of families.
void registerStepFamilies(StepTable& table);

// The table of every family; built on first use.
const StepTable& defaultStepTable();

// What an unknown name resolves to: logs "Unrecognized Gremlin step '<name>'"
// and fails with UnrecognizedGremlinStep.
Result<void> unrecognizedStep(StepCall& call);

// A step list with every step's handler resolved. Made by Run::steps() and
// friends; borrows the Instructions.
class StepList {
 public:
  StepList(std::pmr::memory_resource* resource, std::span<const Instruction> instructions, const StepTable& table);

  std::span<const Instruction> instructions() const noexcept { return instructions_; }
  std::size_t size() const noexcept { return instructions_.size(); }
  bool empty() const noexcept { return instructions_.empty(); }
  const Instruction& operator[](std::size_t index) const noexcept { return instructions_[index]; }
  StepHandler handler(std::size_t index) const noexcept { return entries_[index].handler; }
  // The step writes to the graph (its name is a writing step's).
  bool writes(std::size_t index) const noexcept { return entries_[index].writes; }
  // True when step index + 1 exists and is named `name`.
  bool nextIs(std::size_t index, std::string_view name) const noexcept {
    return index + 1 < instructions_.size() && instructions_[index + 1].name == name;
  }

 private:
  struct Entry {
    StepHandler handler;
    bool writes;
  };
  std::span<const Instruction> instructions_;
  std::pmr::vector<Entry> entries_;
};

// One turn of the loop, as a handler sees it. See the protocol above.
class StepCall {
 public:
  StepCall(Run& run, PendingState& state) noexcept : run_(run), state_(state) {}
  StepCall(const StepCall&) = delete;
  StepCall& operator=(const StepCall&) = delete;

  Run& run() const noexcept { return run_; }
  TraversalContext& context() const noexcept;
  std::pmr::memory_resource* resource() const noexcept;

  // --- What the handler reads ----------------------------------------------
  PendingState& state() const noexcept { return state_; }
  Traverser& traverser() const noexcept { return state_.traverser; }
  const Value& element() const noexcept { return state_.traverser.element; }
  bool isEmptySeed() const noexcept { return state_.emptySeed; }
  std::uint64_t index() const noexcept { return state_.stepIndex; }
  const StepList& steps() const noexcept { return *state_.steps; }
  const Instruction& step() const noexcept { return (*state_.steps)[state_.stepIndex]; }
  std::span<const Value> arguments() const noexcept { return step().arguments; }
  // The step at `index` of this list, or null past its end.
  const Instruction* stepAt(std::uint64_t index) const noexcept {
    return index < steps().size() ? &steps()[index] : nullptr;
  }
  bool nextStepIs(std::string_view name) const noexcept { return steps().nextIs(state_.stepIndex, name); }
  // This step's place (index = this step), or another index of its list.
  StepPosition position() const noexcept { return positionAt(state_.stepIndex); }
  StepPosition positionAt(std::uint64_t index) const noexcept {
    return StepPosition{index, state_.steps, state_.parentStepIndex, state_.hasParent};
  }

  // --- Handing on (each push may throw std::bad_alloc) -----------------------
  // The popped traverser, unchanged, to the next step.
  void passOn() { passOnAt(std::move(state_.traverser), state_.stepIndex + 1); }
  void passOn(Traverser traverser) { passOnAt(std::move(traverser), state_.stepIndex + 1); }
  // To another index of the same list (past consumed modulators).
  void passOnAt(Traverser traverser, std::uint64_t index);
  // To any place.
  void push(Traverser traverser, const StepPosition& at);
  // Into a repeat body: index 0 of `body`, returning to the repeat at
  // `repeatIndex` of the top-level list when the body ends.
  void enterBody(Traverser traverser, const StepList& body, std::uint64_t repeatIndex);
  // Straight to the run's results, skipping the rest of the list (toList).
  void finishNow(Traverser traverser);
  // Holds the popped traverser in this step's held list
  // (context().held); the drain hands it on at index + 1.
  void hold();

  // --- Copies (throw std::bad_alloc) ------------------------------------------
  // A copy of the popped traverser (deep copy of its element).
  Traverser copy() const { return state_.traverser.clone(); }
  // A copy of the popped traverser standing on `element` (taken over).
  Traverser copyWith(Value element) const { return state_.traverser.withElement(std::move(element)); }
  // A copy of the popped traverser moved onto a new element (taken over)
  // that is recorded in its path: what the source and navigation steps hand
  // on. The synthetic null start traverser becomes a fresh traverser on
  // the element instead.
  Traverser extendTo(Value element) const;
  // A deep copy of any Value into the run's memory.
  Value copyOf(const Value& value) const;

  // --- Checks ---------------------------------------------------------------------
  // ReadOnlySession when the run may not write.
  Result<void> requireWritable() const;

  // --- Nested runs ------------------------------------------------------------------
  // Runs `steps` on a copy of the popped traverser with a fresh context;
  // the finished traversers in the order they finished.
  Result<TraverserList> runNestedOnCopy(const StepList& steps);

 private:
  Run& run_;
  PendingState& state_;
};

}  // namespace ostrel
