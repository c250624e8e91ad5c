/*
 * Builds deep copies of query values by recursion over their structure, with the target memory
 * resource passed along at every level. copyValue is the hub: it switches on the kind and hands
 * containers, instructions and symbolic terms to helpers, which call back into it for the values
 * they hold. The helpers report failure by throwing, and the public clone functions at the end
 * each run one helper inside orOutOfMemory, which turns the throw into an error result.
 */
#include "engine/query/value_clone.h"

#include <new>

#include "engine/query/bytecode.h"
#include "engine/query/symbolic_term.h"
#include "engine/query/value_nodes.h"

namespace ostrel {
namespace {

// The copies below throw std::bad_alloc; the public functions turn it into
// OutOfMemory. Whatever was copied before the throw is released by the
// destructors of the partial copy.

using Resource = std::pmr::memory_resource;

Value copyValue(const Value& value, Resource* resource);

ByteString copyBytes(const ByteString& bytes, Resource* resource) { return ByteString(bytes.view(), resource); }

// Takes a span so that the same loop serves list and set members, instruction and predicate
// arguments and path objects. Order is kept, and an empty span gives an empty list tied to the
// resource.
ValueList copyList(std::span<const Value> values, Resource* resource) {
  ValueList copy(resource);
  copy.reserve(values.size());
  for (const Value& value : values) copy.push_back(copyValue(value, resource));
  return copy;
}

ValueMap copyMap(const ValueMap& map, Resource* resource) {
  ValueMap copy(resource);
  copy.reserve(map.size());
  for (const auto& entry : map) {
    Value key = copyValue(entry.key(), resource);
    copy.append(std::move(key), copyValue(entry.value(), resource));
  }
  return copy;
}

InstructionList copyInstructions(const InstructionList& instructions, Resource* resource);

Instruction copyInstruction(const Instruction& instruction, Resource* resource) {
  Instruction copy(instruction.name.view(), copyList(instruction.arguments, resource));
  copy.nested = copyInstructions(instruction.nested, resource);
  copy.until = copyInstructions(instruction.until, resource);
  // Copied as its own flag and not derived from the list, so an empty until list with the flag set
  // stays distinct from one without it.
  copy.hasUntil = instruction.hasUntil;
  copy.untilResolved = instruction.untilResolved;
  copy.position = instruction.position;
  return copy;
}

InstructionList copyInstructions(const InstructionList& instructions, Resource* resource) {
  InstructionList copy(resource);
  copy.reserve(instructions.size());
  for (const Instruction& instruction : instructions) copy.push_back(copyInstruction(instruction, resource));
  return copy;
}

// Copies unconditionally, even into the resource the source already uses; the choice to share is
// made only in copyValue. cloneBytecode therefore yields separate steps and sources each time.
Bytecode copyBytecode(const Bytecode& bytecode, Resource* resource) {
  Bytecode copy(resource);
  copy.steps = copyInstructions(bytecode.steps, resource);
  copy.sources = copyInstructions(bytecode.sources, resource);
  return copy;
}

// Fills literal, name and operands whatever the kind is, so the copy does not depend on which of
// them a kind uses. Operands recurse, one call level per level of the term.
SymbolicTerm copyTerm(const SymbolicTerm& term, Resource* resource) {
  SymbolicTerm copy(resource);
  copy.kind = term.kind;
  copy.op = term.op;
  copy.literal = copyValue(term.literal, resource);
  copy.name = copyBytes(term.name, resource);
  copy.operands.reserve(term.operands.size());
  for (const SymbolicTerm& operand : term.operands) copy.operands.push_back(copyTerm(operand, resource));
  return copy;
}

// The pointer test settles identical resources without a virtual call; is_equal covers distinct
// objects that can free each other's memory. Neither pointer may be null when they differ.
bool sameResource(Resource* a, Resource* b) noexcept { return a == b || a->is_equal(*b); }

Value copyValue(const Value& value, Resource* resource) {
  switch (value.kind()) {
    case ValueKind::int_:
    case ValueKind::long_:
    case ValueKind::boolean:
    case ValueKind::double_:
    case ValueKind::null_val:
      // These kinds hold plain scalars, so copying the bits is a full copy. A kind that owns
      // memory must not join this group, or two values would refer to the same storage.
      return detail::ValueAccess::bitwiseCopy(value);
    case ValueKind::string:
      return Value::makeString(value.asString(), resource);
    case ValueKind::list:
      return Value::makeList(copyList(value.items(), resource));
    case ValueKind::set:
      return Value::makeSet(copyList(value.items(), resource));
    case ValueKind::map:
      // A map entry has the kind map too, so the flag is tested first; without the test the copy
      // of an entry would come back as an ordinary map.
      if (value.isMapEntry()) return Value::makeMapEntry(copyMap(value.map(), resource));
      return Value::makeMap(copyMap(value.map(), resource));
    case ValueKind::bytecode:
      if (sameResource(value.resource(), resource)) return detail::ValueAccess::shareBytecode(value);
      return Value::makeBytecode(copyBytecode(value.bytecode(), resource));
    case ValueKind::symbolic:
      return Value::makeSymbolic(copyTerm(value.symbolic(), resource));
    case ValueKind::vertex: {
      const VertexValue& source = value.vertex();
      VertexValue copy(resource);
      copy.id = source.id;
      copy.label = copyBytes(source.label, resource);
      // Traversal elements mostly carry no properties: skip the map.
      if (!source.properties.empty()) copy.properties = copyMap(source.properties, resource);
      return Value::makeVertex(std::move(copy));
    }
    case ValueKind::edge: {
      const EdgeValue& source = value.edge();
      EdgeValue copy(resource);
      copy.id = source.id;
      copy.inV = source.inV;
      if (source.inVLabel) copy.inVLabel.emplace(source.inVLabel->view(), resource);
      copy.outV = source.outV;
      if (source.outVLabel) copy.outVLabel.emplace(source.outVLabel->view(), resource);
      copy.weight = source.weight;
      copy.label = copyBytes(source.label, resource);
      copy.timestamp = source.timestamp;
      // Traversal elements mostly carry no properties: skip the map.
      if (!source.properties.empty()) copy.properties = copyMap(source.properties, resource);
      copy.hasMoreProperties = source.hasMoreProperties;
      return Value::makeEdge(std::move(copy));
    }
    case ValueKind::uuid:
      return Value::makeUuid(value.uuid(), resource);
    case ValueKind::predicate: {
      const PredicateValue& source = value.predicate();
      PredicateValue copy(resource);
      copy.name = copyBytes(source.name, resource);
      copy.arguments = copyList(source.arguments, resource);
      copy.position = source.position;
      return Value::makePredicate(std::move(copy));
    }
    case ValueKind::path: {
      const PathValue& source = value.path();
      PathValue copy(resource);
      copy.labels.reserve(source.labels.size());
      for (const LabelSet& labels : source.labels) {
        // Every source set gets a set in the copy, empty ones included, so positions in labels
        // match the source.
        LabelSet& set = copy.labels.emplace_back();
        set.reserve(labels.size());
        for (const ByteString& label : labels) set.push_back(copyBytes(label, resource));
      }
      copy.objects = copyList(source.objects, resource);
      return Value::makePath(std::move(copy));
    }
    case ValueKind::bulk_set: {
      BulkSetValue copy(resource);
      copy.reserve(value.bulkSet().size());
      for (const BulkSetEntry& entry : value.bulkSet()) {
        // A repeated value is copied once with its count: an entry with count 1000 costs one
        // copyValue, not 1000.
        copy.push_back(BulkSetEntry{copyValue(entry.value, resource), entry.count});
      }
      return Value::makeBulkSet(std::move(copy));
    }
    case ValueKind::traverser: {
      const TraverserValue& source = value.traverser();
      return Value::makeTraverser(TraverserValue{source.bulk, copyValue(source.value, resource)}, resource);
    }
    case ValueKind::vertex_property: {
      const VertexPropertyValue& source = value.vertexProperty();
      // Braces fill the fields by position, so a change to the field order of VertexPropertyValue
      // must be mirrored here. The owner is copied as a full Value, bringing along whatever
      // properties it holds.
      VertexPropertyValue copy{copyBytes(source.key, resource), copyValue(source.value, resource),
                               source.elementId, copyBytes(source.elementLabel, resource),
                               copyValue(source.owner, resource), source.position};
      return Value::makeVertexProperty(std::move(copy), resource);
    }
  }
  return Value();  // unreachable: every kind is handled above
}

// Runs the lambda before returning, so the callers may capture by reference. Only std::bad_alloc
// is caught; any other exception passes through.
template <class F>
auto orOutOfMemory(F&& copy) -> Result<decltype(copy())> {
  try {
    return copy();
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace

Result<Value> cloneValue(const Value& value, std::pmr::memory_resource* resource) {
  return orOutOfMemory([&] { return copyValue(value, resource); });
}

Result<ValueMap> cloneValueMap(const ValueMap& map, std::pmr::memory_resource* resource) {
  return orOutOfMemory([&] { return copyMap(map, resource); });
}

Result<ValueList> cloneValueList(std::span<const Value> values, std::pmr::memory_resource* resource) {
  return orOutOfMemory([&] { return copyList(values, resource); });
}

Result<Bytecode> cloneBytecode(const Bytecode& bytecode, std::pmr::memory_resource* resource) {
  return orOutOfMemory([&] { return copyBytecode(bytecode, resource); });
}

Result<Instruction> cloneInstruction(const Instruction& instruction, std::pmr::memory_resource* resource) {
  return orOutOfMemory([&] { return copyInstruction(instruction, resource); });
}

Result<SymbolicTerm> cloneSymbolicTerm(const SymbolicTerm& term, std::pmr::memory_resource* resource) {
  return orOutOfMemory([&] { return copyTerm(term, resource); });
}

}  // namespace ostrel
