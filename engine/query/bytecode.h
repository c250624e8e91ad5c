#pragma once
// Bytecode: one compiled traversal, an ordered list of steps. Each step is an
// Instruction: a name and its argument Values. Nested traversals, predicates,
// lists and maps are argument Values; a nested traversal is a `bytecode`
// Value holding a Bytecode of the same form.
//
// Ownership: a Bytecode owns its Instructions, which own their names and
// arguments, all from the resource it was made with. Once placed in a
// `bytecode` Value it is shared and never changed again.

#include <cstdint>
#include <memory_resource>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/query/byte_string.h"
#include "engine/query/value.h"

namespace ostrel {

// Where a step or predicate was written: the byte offset of its name in
// the script text, counted from 0. Steps that did not come from a text (a
// bytecode request, a step the rewrite made up) carry kNoScriptPosition.
inline constexpr std::uint32_t kNoScriptPosition = UINT32_MAX;

struct Instruction;
using InstructionList = std::pmr::vector<Instruction>;

struct Instruction {
  explicit Instruction(std::pmr::memory_resource* resource) noexcept
      : arguments(resource), nested(resource), until(resource) {}
  Instruction(std::string_view name, ValueList arguments)
      : name(name, arguments.get_allocator().resource()),
        arguments(std::move(arguments)),
        nested(this->arguments.get_allocator().resource()),
        until(this->arguments.get_allocator().resource()) {}

  ByteString name;
  ValueList arguments;
  // Filled only by rewriteStepList (step_analysis.h), never by the parser:
  // the body of a `repeat` (and of a step that already carried one), and
  // the condition list of an `until`.
  InstructionList nested;
  InstructionList until;
  bool hasUntil = false;       // `until` holds a condition list
  bool untilResolved = false;  // the rewrite has looked for that list
  // Where the step's name stands in the script; kept by copies and by the
  // rewrite, so a failure can point at it.
  std::uint32_t position = kNoScriptPosition;
};

struct Bytecode {
  explicit Bytecode(std::pmr::memory_resource* resource) noexcept : steps(resource), sources(resource) {}

  std::pmr::memory_resource* resource() const noexcept { return steps.get_allocator().resource(); }

  // The traversal's steps, in order.
  InstructionList steps;
  // Source instructions (withSack, withSideEffect and the like); the
  // parser leaves them empty.
  InstructionList sources;
};

// A copy of every step, name and argument into `resource`; arguments are
// copied as cloneValue copies them (value_clone.h). Fails only with
// OutOfMemory.
Result<Bytecode> cloneBytecode(const Bytecode& bytecode, std::pmr::memory_resource* resource);
Result<Instruction> cloneInstruction(const Instruction& instruction, std::pmr::memory_resource* resource);

}  // namespace ostrel
