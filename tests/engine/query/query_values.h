/*
 * Builds sample Values and compares them for the query tests. Text goes through the Gremlin parser
 * to become a Value, a Value goes through the JSON writer to become text, and a fixed list of
 * samples draws its inner storage from a memory resource chosen by the caller. The comparison
 * helpers call each other recursively: the one for Values picks a branch by kind and hands lists,
 * maps, steps and terms to helpers that come back to it for each nested Value. Parse and write
 * errors are recorded as non-fatal test failures, so the calling test runs on with a fallback
 * result.
 */
#pragma once
// Small builders shared by the query tests: Values from Gremlin literal text
// and the JSON text of a Value.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "engine/query/gremlin_parser.h"
#include "engine/query/symbolic_term.h"
#include "engine/query/value.h"
#include "engine/query/value_json.h"

namespace ostrel::test {

// The Value of one Gremlin argument literal: "['a':1, b:[2.5, 'x']]".
inline Value literal(std::string_view text, std::pmr::memory_resource* resource = std::pmr::get_default_resource()) {
  // The parser gets the same resource as the result, so the resource must outlive the returned
  // Value.
  GremlinParser parser(text, resource);
  auto value = parser.parseArgValue();
  if (!value) {
    ADD_FAILURE() << "literal '" << text << "' failed: " << errorName(value.error());
    // ADD_FAILURE does not leave the function, so a default Value stands in for the one that could
    // not be parsed.
    return Value();
  }
  return std::move(*value);
}

inline std::string json(const Value& value) {
  std::string out;
  // After a failed write the caller still gets `out` as the writer left it, and the recorded
  // failure marks the test as failed.
  auto written = writeValueJson(value, out);
  if (!written) ADD_FAILURE() << "writeValueJson failed: " << errorName(written.error());
  return out;
}

// One Value of every kind, with long strings so that every part is on the
// heap of `resource`.
inline std::vector<Value> oneOfEachKind(std::pmr::memory_resource* resource) {
  const std::string longText(30, 'q');
  // The outer vector uses the ordinary allocator. Only what the Values hold comes from `resource`,
  // which must therefore outlive the returned vector.
  std::vector<Value> values;
  values.push_back(Value::makeInt(1));
  values.push_back(Value::makeLong(2));
  values.push_back(Value::makeString(longText, resource));
  ValueList items(resource);
  items.push_back(Value::makeString(longText, resource));
  values.push_back(Value::makeList(std::move(items)));
  ValueList members(resource);
  members.push_back(Value::makeString(longText, resource));
  values.push_back(Value::makeSet(std::move(members)));
  ValueMap map(resource);
  map.put(longText, Value::makeString(longText, resource));
  values.push_back(Value::makeMap(std::move(map)));
  // Bytecode is easiest to get from the parser: an anonymous traversal literal becomes a Value
  // with its own steps and arguments.
  values.push_back(literal("__.out('" + longText + "').count()", resource));
  // The term is a comparison with two operands, variable first and literal second. The right
  // operand keeps its default kind and only has its literal set.
  SymbolicTerm term(resource);
  term.kind = SymbolicKind::binary_op;
  term.op = static_cast<std::uint8_t>(BinaryOp::gt);
  SymbolicTerm left(resource);
  left.kind = SymbolicKind::variable;
  left.name = ByteString(longText, resource);
  SymbolicTerm right(resource);
  right.literal = Value::makeString(longText, resource);
  term.operands.push_back(std::move(left));
  term.operands.push_back(std::move(right));
  values.push_back(Value::makeSymbolic(std::move(term)));
  VertexValue vertex(resource);
  vertex.id = 7;
  vertex.label = ByteString(longText, resource);
  vertex.properties.put(longText, Value::makeString(longText, resource));
  values.push_back(Value::makeVertex(std::move(vertex)));
  EdgeValue edge(resource);
  edge.id = 9;
  edge.label = ByteString(longText, resource);
  // Only this one of the two optional labels is filled. The out label stays empty, so a comparison
  // of two such edges meets both the present and the absent case.
  edge.inVLabel.emplace(longText, resource);
  edge.properties.put(longText, Value::makeDouble(0.5));
  values.push_back(Value::makeEdge(std::move(edge)));
  values.push_back(Value::makeBoolean(true));
  values.push_back(Value::makeDouble(3.5));
  values.push_back(Value::makeUuid(Uuid{1, 2, 3}, resource));
  values.push_back(Value());
  values.push_back(literal("within('" + longText + "', 2)", resource));
  PathValue path(resource);
  // A path keeps labels and objects in separate lists. This adds one label set holding one label,
  // to go with the single object pushed next.
  path.labels.emplace_back().push_back(ByteString(longText, resource));
  path.objects.push_back(Value::makeVertex(1, longText, resource));
  values.push_back(Value::makePath(std::move(path)));
  BulkSetValue bulk(resource);
  // One entry stands for three equal items: the value is stored once with its count.
  bulk.push_back(BulkSetEntry{Value::makeString(longText, resource), 3});
  values.push_back(Value::makeBulkSet(std::move(bulk)));
  values.push_back(Value::makeTraverser(TraverserValue{2, Value::makeString(longText, resource)}, resource));
  values.push_back(Value::makeVertexProperty(
      VertexPropertyValue{ByteString(longText, resource), Value::makeString(longText, resource), 4,
                          ByteString(longText, resource), Value()},
      resource));
  return values;
}

// Deep equality of two Values, every field of every kind compared.
inline bool sameValue(const Value& a, const Value& b);

// Compares by position, so order matters: [1, 2] and [2, 1] differ. The size check comes first
// because the loop indexes both lists by the length of the first.
inline bool sameList(const ValueList& a, const ValueList& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!sameValue(a[i], b[i])) return false;
  }
  return true;
}

// Entries are matched by position, not looked up by key. Two maps with the same entries stored in
// another order count as different, so a test also notices a changed entry order.
inline bool sameMap(const ValueMap& a, const ValueMap& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!sameValue(a[i].key(), b[i].key()) || !sameValue(a[i].value(), b[i].value())) return false;
  }
  return true;
}

// Steps must agree in name and arguments at each position. Arguments that are traversals
// themselves are compared through sameList and sameValue, which leads back here.
inline bool sameInstructions(const InstructionList& a, const InstructionList& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || !sameList(a[i].arguments, b[i].arguments)) return false;
  }
  return true;
}

// Compares the term's own fields before its operands, then recurses as deep as the term is nested.
// Operand order counts: x > 1 is not the same as 1 > x.
inline bool sameTerm(const SymbolicTerm& a, const SymbolicTerm& b) {
  if (a.kind != b.kind || a.op != b.op || a.name != b.name || !sameValue(a.literal, b.literal)) return false;
  if (a.operands.size() != b.operands.size()) return false;
  for (std::size_t i = 0; i < a.operands.size(); ++i) {
    if (!sameTerm(a.operands[i], b.operands[i])) return false;
  }
  return true;
}

inline bool sameValue(const Value& a, const Value& b) {
  // Kinds must match before any accessor runs, since the switch reads both sides by the kind of
  // `a`. An int 1 and a long 1 are therefore different.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::int_: return a.asInt() == b.asInt();
    case ValueKind::long_: return a.asLong() == b.asLong();
    case ValueKind::double_:
      // Comparing bits instead of numbers lets a NaN equal a NaN with the same bits, and keeps 0.0
      // apart from -0.0.
      return std::bit_cast<std::uint64_t>(a.asDouble()) == std::bit_cast<std::uint64_t>(b.asDouble());
    case ValueKind::boolean: return a.asBoolean() == b.asBoolean();
    case ValueKind::null_val: return true;
    case ValueKind::string: return a.asString() == b.asString();
    case ValueKind::list:
    // Sets share the list comparison, so two sets with the same members in a different order are
    // not the same.
    case ValueKind::set: return sameList(a.items(), b.items());
    case ValueKind::map: return sameMap(a.map(), b.map());
    case ValueKind::bytecode:
      return sameInstructions(a.bytecode().steps, b.bytecode().steps) &&
             sameInstructions(a.bytecode().sources, b.bytecode().sources);
    case ValueKind::symbolic: return sameTerm(a.symbolic(), b.symbolic());
    case ValueKind::vertex:
      return a.vertex().id == b.vertex().id && a.vertex().label == b.vertex().label &&
             sameMap(a.vertex().properties, b.vertex().properties);
    case ValueKind::edge: {
      const EdgeValue& x = a.edge();
      const EdgeValue& y = b.edge();
      auto sameLabel = [](const OptionalByteString& p, const OptionalByteString& q) {
        // Two absent labels are equal. The dereference happens only when both are present, because
        // the first test has already ruled out a mixed pair.
        return p.has_value() == q.has_value() && (!p || *p == *q);
      };
      return x.id == y.id && x.inV == y.inV && x.outV == y.outV && sameLabel(x.inVLabel, y.inVLabel) &&
             sameLabel(x.outVLabel, y.outVLabel) && x.weight == y.weight && x.label == y.label &&
             x.timestamp == y.timestamp && sameMap(x.properties, y.properties) &&
             x.hasMoreProperties == y.hasMoreProperties;
    }
    case ValueKind::uuid: return a.uuid() == b.uuid();
    case ValueKind::predicate:
      return a.predicate().name == b.predicate().name && sameList(a.predicate().arguments, b.predicate().arguments);
    case ValueKind::path: {
      // Both the number of label sets and the size of each set are checked before indexing, as the
      // loops run by the sizes of `a` alone.
      if (a.path().labels.size() != b.path().labels.size()) return false;
      for (std::size_t i = 0; i < a.path().labels.size(); ++i) {
        const LabelSet& p = a.path().labels[i];
        const LabelSet& q = b.path().labels[i];
        if (p.size() != q.size()) return false;
        for (std::size_t k = 0; k < p.size(); ++k) {
          if (p[k] != q[k]) return false;
        }
      }
      return sameList(a.path().objects, b.path().objects);
    }
    case ValueKind::bulk_set: {
      if (a.bulkSet().size() != b.bulkSet().size()) return false;
      for (std::size_t i = 0; i < a.bulkSet().size(); ++i) {
        if (a.bulkSet()[i].count != b.bulkSet()[i].count ||
            !sameValue(a.bulkSet()[i].value, b.bulkSet()[i].value)) {
          return false;
        }
      }
      return true;
    }
    case ValueKind::traverser:
      return a.traverser().bulk == b.traverser().bulk && sameValue(a.traverser().value, b.traverser().value);
    case ValueKind::vertex_property: {
      const VertexPropertyValue& x = a.vertexProperty();
      const VertexPropertyValue& y = b.vertexProperty();
      return x.key == y.key && sameValue(x.value, y.value) && x.elementId == y.elementId &&
             x.elementLabel == y.elementLabel;
    }
  }
  // Every case above returns, so this is reached only by a kind without a case. Such values count
  // as different.
  return false;
}

}  // namespace ostrel::test
