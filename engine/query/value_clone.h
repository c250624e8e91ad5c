#pragma once
// Deep copies of Values. A copy owns every part it holds, allocated from the
// resource it is given, so releasing the copy and releasing the source are
// independent. The one exception is a nested traversal: a `bytecode` Value
// copied into the resource its Bytecode already lives in shares that
// immutable Bytecode (its holders are counted); copied into any other
// resource, the Bytecode is copied too, so a copy never outlives the memory
// it refers to.
//
// Every function fails only with OutOfMemory, and then nothing of the copy
// stays allocated.

#include <memory_resource>
#include <span>

#include "engine/base/error.h"
#include "engine/query/value.h"

namespace ostrel {

Result<Value> cloneValue(const Value& value, std::pmr::memory_resource* resource);
Result<ValueMap> cloneValueMap(const ValueMap& map, std::pmr::memory_resource* resource);
Result<ValueList> cloneValueList(std::span<const Value> values, std::pmr::memory_resource* resource);

}  // namespace ostrel
