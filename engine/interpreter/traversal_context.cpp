/*
 * Manages the per-step state and held traversers of one run, and looks up its named side effects.
 * A new state goes into two tables: a map from Instruction address to state for lookup, and a
 * block list from which the destructor frees it. The side effect lookups go through sideEffects(),
 * so a nested run reads its parent's collections.
 */
#include "engine/interpreter/traversal_context.h"

#include <new>

namespace ostrel {

// Members take the parameter because resource_ is declared after the public ones and is still
// unset while they are built.
TraversalContext::TraversalContext(std::pmr::memory_resource* resource)
    : fold(resource),
      order(resource),
      sample(resource),
      tails(resource),
      groupCount(resource),
      group(resource),
      tree(resource),
      cap(resource),
      held(resource),
      gathered(resource),
      gatheredReady(resource),
      namedGroups(resource),
      sideEffectLists(resource),
      sideEffectMaps(resource),
      sideEffectSubgraphs(resource),
      profile(resource),
      resource_(resource),
      stepStates_(resource),
      stateBlocks_(resource) {}

TraversalContext::~TraversalContext() {
  for (const StateBlock& entry : stateBlocks_) {
    // The destructor is virtual, so the derived state is destroyed before its block is returned.
    entry.state->~StepState();
    resource_->deallocate(entry.block, entry.size, entry.alignment);
  }
}

void TraversalContext::adoptStepState(const Instruction& step, StepState* state, void* block, std::size_t size,
                                      std::size_t alignment) {
  try {
    // Reserving first means the push_back below cannot throw once the map holds the pointer.
    stateBlocks_.reserve(stateBlocks_.size() + 1);
    stepStates_.emplace(&step, state);
  } catch (...) {
    state->~StepState();
    resource_->deallocate(block, size, alignment);
    throw;
  }
  stateBlocks_.push_back(StateBlock{state, block, size, alignment});
}

void TraversalContext::hold(const StepPosition& position, Traverser traverser) {
  // An existing list is kept, so arrivals at one position accumulate in order.
  TraverserList& list = held.try_emplace(position).first->second;
  if (list.size() == list.capacity()) list.reserve(grownCapacity(list.size()));
  list.push_back(std::move(traverser));
}

const ValueList* TraversalContext::listSideEffect(std::string_view name) const noexcept {
  const Value* found = sideEffects().sideEffectLists.find(name);
  // A value of another kind gives null, just like a missing name.
  return found != nullptr && found->isListLike() ? &found->items() : nullptr;
}

const Subgraph* TraversalContext::subgraphSideEffect(std::string_view name) const noexcept {
  const auto& subgraphs = sideEffects().sideEffectSubgraphs;
  auto found = subgraphs.find(name);
  return found == subgraphs.end() ? nullptr : &found->second;
}

const ValueMap* TraversalContext::mapSideEffect(std::string_view name) const noexcept {
  const Value* found = sideEffects().sideEffectMaps.find(name);
  return found != nullptr && found->is(ValueKind::map) ? &found->map() : nullptr;
}

}  // namespace ostrel
