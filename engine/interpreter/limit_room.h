#pragma once
// How many more traversers a global limit step lets through: what a repeat
// whose leaving traversers all reach that limit reads to stop its passes
// as soon as enough have left (steps_repeat.cpp).

#include <cstdint>
#include <optional>

#include "engine/interpreter/traversal_context.h"
#include "engine/query/bytecode.h"

namespace ostrel {

// The arrivals the global limit(n) `step` still takes in `context` (0 when
// it is full); none when `step` is not a global limit with one count.
std::optional<std::uint64_t> limitRoomLeft(TraversalContext& context, const Instruction& step);

}  // namespace ostrel
