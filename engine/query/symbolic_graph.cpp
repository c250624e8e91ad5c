/*
 * Stores a symbolic expression as a tree of labelled vertices and builds the expression again from
 * such a tree. Writing goes top down: a node's vertex and properties come first, then each child's
 * subtree is written and linked by an edge whose label gives the child's place. Loading starts at
 * the root vertex, picks a reader by vertex label and follows those same edge labels. Both
 * directions recurse through a child() helper that adds one to the depth, and both work inside the
 * caller's transaction. Sorts are not part of a term, so they travel beside it in a SortMap that
 * writing reads and loading fills.
 */
#include "engine/query/symbolic_graph.h"

#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <unordered_set>

#include "engine/query/property_conversion.h"
#include "engine/query/symbolic_codec.h"

namespace ostrel {
namespace {

// These texts are the stored format, used by both the writer and the loader. Changing one makes
// trees already stored fail to load with UnknownSymbolicVertexLabel.
constexpr std::string_view kLitLabel = "SymbolicLit";
constexpr std::string_view kVarLabel = "SymbolicVar";
constexpr std::string_view kOpLabel = "SymbolicOp";
constexpr std::string_view kCallLabel = "SymbolicCall";

// Index 0 gives "arg_0". Writer and loader both build the label here, so argument order rests on
// the label and not on the order in which a store lists edges.
std::string argumentEdgeLabel(std::size_t index) { return "arg_" + std::to_string(index); }

// --- Writing ------------------------------------------------------------------------

class Exploder {
 public:
  Exploder(GraphStore& store, Transaction& txn, const SortMap& sorts) : store_(store), txn_(txn), sorts_(sorts) {}

  // Answers the id of the vertex written for `term`, after its whole subtree. The root has depth
  // 0, so depths 0 to 511 are written and a node at 512 fails; by then its ancestors are already
  // in the transaction.
  Result<VertexId> write(const SymbolicTerm& term, std::size_t depth) {
    if (depth >= kMaxSymbolicDepth) return fail(Error::NestingTooDeep);
    switch (term.kind) {
      case SymbolicKind::literal: return literal(term.literal);
      case SymbolicKind::variable: {
        auto vertex = store_.addVertex(txn_, kVarLabel);
        if (!vertex) return vertex;
        const std::string_view name = term.name.view();
        if (auto set = set_(*vertex, "name", PropertyValue::string(name)); !set) return fail(set.error());
        // A name missing from `sorts` is still given a sort property, holding the default, so a
        // written variable carries both properties.
        const std::string_view sort = smtSortOf(sorts_, name).value_or(kDefaultSmtSort);
        if (auto set = set_(*vertex, "sort", PropertyValue::string(sort)); !set) return fail(set.error());
        return vertex;
      }
      case SymbolicKind::unary_op:
      case SymbolicKind::binary_op: {
        const bool unary = term.kind == SymbolicKind::unary_op;
        const std::string_view op = unary ? unaryOpName(term.op) : binaryOpName(term.op);
        // An operator code outside the table has an empty name. Checking the name and the operand
        // count before addVertex means a malformed node adds no vertex of its own, and the count
        // also keeps the index into the edge name arrays below in range.
        if (op.empty() || term.operands.size() != (unary ? 1u : 2u)) return fail(Error::InvalidOperator);
        auto vertex = store_.addVertex(txn_, kOpLabel);
        if (!vertex) return vertex;
        if (auto set = set_(*vertex, "op", PropertyValue::string(op)); !set) return fail(set.error());
        if (auto set = set_(*vertex, "arity", PropertyValue::integer(unary ? 1 : 2)); !set) return fail(set.error());
        // Edge names by operand position. For a - b, operand 0 (a) goes under "left" and operand 1
        // (b) under "right", which keeps it distinct from b - a.
        static constexpr std::string_view kUnaryEdges[] = {"operand"};
        static constexpr std::string_view kBinaryEdges[] = {"left", "right"};
        for (std::size_t i = 0; i < term.operands.size(); ++i) {
          const std::string_view edge = unary ? kUnaryEdges[i] : kBinaryEdges[i];
          if (auto linked = child(*vertex, term.operands[i], edge, depth); !linked) return fail(linked.error());
        }
        return vertex;
      }
      case SymbolicKind::call: {
        auto vertex = store_.addVertex(txn_, kCallLabel);
        if (!vertex) return vertex;
        if (auto set = set_(*vertex, "name", PropertyValue::string(term.name.view())); !set) return fail(set.error());
        // The count tells the loader how many argument edges to ask for. A call without arguments
        // stores 0 and has no edges.
        auto count = PropertyValue::integer(static_cast<std::int64_t>(term.operands.size()));
        if (auto set = set_(*vertex, "arg_count", count); !set) return fail(set.error());
        for (std::size_t i = 0; i < term.operands.size(); ++i) {
          if (auto linked = child(*vertex, term.operands[i], argumentEdgeLabel(i), depth); !linked) {
            return fail(linked.error());
          }
        }
        return vertex;
      }
    }
    // Reached only when `kind` holds a value outside the enumerators, since each case above
    // returns.
    return fail(Error::InvalidSymbolicTag);
  }

 private:
  Result<void> set_(VertexId vertex, std::string_view key, const PropertyValue& value) {
    return store_.setProperty(txn_, vertex, key, value);
  }

  // Settles the stored value and its type name before adding the vertex, so a literal of an
  // unsupported kind, null included, leaves no vertex behind.
  Result<VertexId> literal(const Value& value) {
    PropertyValue stored;
    std::string_view type;
    switch (value.kind()) {
      case ValueKind::int_:
        stored = PropertyValue::integer(value.asInt());
        type = "int";
        break;
      case ValueKind::long_:
        stored = PropertyValue::longValue(value.asLong());
        type = "long";
        break;
      case ValueKind::string:
        stored = PropertyValue::string(value.asString());
        type = "string";
        break;
      case ValueKind::boolean:
        stored = PropertyValue::boolean(value.asBoolean());
        type = "boolean";
        break;
      case ValueKind::double_:
        stored = PropertyValue::doubleValue(value.asDouble());
        type = "double";
        break;
      default: return fail(Error::UnsupportedLiteral);
    }
    auto vertex = store_.addVertex(txn_, kLitLabel);
    if (!vertex) return vertex;
    if (auto set = set_(*vertex, "value", stored); !set) return fail(set.error());
    // A label for readers of the graph: Loader::literal chooses the kind from the tag of "value"
    // and does not consult this property.
    if (auto set = set_(*vertex, "lit_type", PropertyValue::string(type)); !set) return fail(set.error());
    return vertex;
  }

  // Writes the child below `parent` and links it with an edge `label`.
  Result<void> child(VertexId parent, const SymbolicTerm& term, std::string_view label, std::size_t depth) {
    // The child's subtree is complete before the edge to it exists. If a step in between fails,
    // the vertices written so far stay unlinked in the transaction, which the caller has to abort.
    auto root = write(term, depth + 1);
    if (!root) return fail(root.error());
    auto edge = store_.addEdge(txn_, parent, *root, label, {});
    if (!edge) return fail(edge.error());
    return {};
  }

  GraphStore& store_;
  Transaction& txn_;
  const SortMap& sorts_;
};

// --- Reading ------------------------------------------------------------------------

class Loader {
 public:
  Loader(GraphStore& store, Transaction& txn, std::pmr::memory_resource* resource, SortMap& sorts)
      : store_(store), txn_(txn), resource_(resource), sorts_(sorts), visited_(resource) {}

  // Reads the subtree at `vertex`. The vertex is marked as visited before its children are
  // followed, so a cycle is caught on its first return. Marks are not removed on the way back up,
  // which is why a node shared by two parents fails too. A written x + x passes, because each x
  // got a vertex of its own.
  Result<SymbolicTerm> load(VertexId vertex, std::size_t depth) {
    if (depth >= kMaxSymbolicDepth) return fail(Error::NestingTooDeep);
    if (!visited_.insert(vertex).second) return fail(Error::SymbolicVertexRevisited);
    auto found = store_.getVertexLabel(txn_, vertex, resource_);
    if (!found) return fail(found.error());
    const std::string_view label = stripStringHeader(found->label);
    if (label == kLitLabel) return literal(vertex);
    if (label == kVarLabel) return variable(vertex);
    if (label == kOpLabel) return operation(vertex, depth);
    if (label == kCallLabel) return call(vertex, depth);
    return fail(Error::UnknownSymbolicVertexLabel);
  }

 private:
  // Two layers of result: a failure is a storage error, while an empty optional means the vertex
  // lacks the property. Callers with a default use this directly, the others go through
  // required().
  Result<std::optional<PropertyValue>> property(VertexId vertex, std::string_view key) {
    return store_.getVertexProperty(txn_, vertex, key, resource_);
  }

  // A required property of one tag family; its value, header-free for text.
  Result<PropertyValue> required(VertexId vertex, std::string_view key) {
    auto stored = property(vertex, key);
    if (!stored) return fail(stored.error());
    if (!*stored) return fail(Error::MissingProperty);
    return std::move(**stored);
  }
  // The returned view points into `holder`, so the caller must keep `holder` alive and unchanged
  // while using it. The value is moved there before the view is taken, because `stored` ends with
  // this call.
  Result<std::string_view> requiredText(VertexId vertex, std::string_view key, PropertyValue& holder) {
    auto stored = required(vertex, key);
    if (!stored) return fail(stored.error());
    if (stored->tag() != PropertyTag::string) return fail(Error::InvalidPropertyType);
    holder = std::move(*stored);
    return stripStringHeader(holder.bytes());
  }

  Result<SymbolicTerm> literal(VertexId vertex) {
    auto stored = required(vertex, "value");
    if (!stored) return fail(stored.error());
    SymbolicTerm term(resource_);
    term.kind = SymbolicKind::literal;
    switch (stored->tag()) {
      case PropertyTag::string: term.literal = Value::makeString(stripStringHeader(stored->bytes()), resource_); break;
      case PropertyTag::integer: {
        // A long literal read back as integer from a store that keeps
        // every whole number alike stays a long when 32 bits cannot hold it.
        const std::int64_t number = stored->asInteger();
        // 5 becomes an int, while 3000000000 is above 2147483647 and becomes a long. A value
        // tagged long_ stays long whatever its size.
        const bool fits = number >= std::numeric_limits<std::int32_t>::min() &&
                          number <= std::numeric_limits<std::int32_t>::max();
        term.literal = fits ? Value::makeInt(static_cast<std::int32_t>(number)) : Value::makeLong(number);
        break;
      }
      case PropertyTag::long_: term.literal = Value::makeLong(stored->asInteger()); break;
      case PropertyTag::float_:
      case PropertyTag::double_: term.literal = Value::makeDouble(stored->asReal()); break;
      case PropertyTag::boolean: term.literal = Value::makeBoolean(stored->asBoolean()); break;
      default: return fail(Error::UnsupportedLiteral);
    }
    return term;
  }

  Result<SymbolicTerm> variable(VertexId vertex) {
    PropertyValue holder;
    auto name = requiredText(vertex, "name", holder);
    if (!name) return fail(name.error());
    auto sort = property(vertex, "sort");
    if (!sort) return fail(sort.error());
    // The sort is optional on reading: a missing property, one that is not text, or an empty text
    // all give the default instead of an error.
    std::string_view sortText = kDefaultSmtSort;
    if (*sort && (*sort)->tag() == PropertyTag::string && !stripStringHeader((*sort)->bytes()).empty()) {
      sortText = stripStringHeader((*sort)->bytes());
    }
    // emplace leaves an existing entry alone, so the first sort recorded for a name wins,
    // including one the caller put in `sorts` beforehand. If x is read first as "Int" and later as
    // "Real", it stays "Int".
    sorts_.emplace(std::pmr::string(*name, resource_), std::pmr::string(sortText, resource_));
    SymbolicTerm term(resource_);
    term.kind = SymbolicKind::variable;
    term.name = ByteString(*name, resource_);
    return term;
  }

  Result<SymbolicTerm> operation(VertexId vertex, std::size_t depth) {
    PropertyValue holder;
    auto op = requiredText(vertex, "op", holder);
    if (!op) return fail(op.error());
    auto arity = property(vertex, "arity");
    if (!arity) return fail(arity.error());
    // Anything but a whole number 1 is taken as binary, a missing arity included. The name is then
    // looked up among the operators of that arity only, so "not" without an arity fails with
    // InvalidOperator, while "add" without one loads.
    const bool unary = *arity && (*arity)->isWholeNumber() && (*arity)->asInteger() == 1;
    SymbolicTerm term(resource_);
    if (unary) {
      auto code = unaryOpByName(*op);
      if (!code) return fail(Error::InvalidOperator);
      term.kind = SymbolicKind::unary_op;
      term.op = static_cast<std::uint8_t>(*code);
      if (auto operand = child(vertex, "operand", Error::MissingOperand, depth, term); !operand) {
        return fail(operand.error());
      }
      return term;
    }
    auto code = binaryOpByName(*op);
    if (!code) return fail(Error::InvalidOperator);
    term.kind = SymbolicKind::binary_op;
    term.op = static_cast<std::uint8_t>(*code);
    // child() appends to the operands, so left has to be loaded before right for operand 0 to be
    // the left side.
    if (auto left = child(vertex, "left", Error::MissingLeftOperand, depth, term); !left) return fail(left.error());
    if (auto right = child(vertex, "right", Error::MissingRightOperand, depth, term); !right) {
      return fail(right.error());
    }
    return term;
  }

  Result<SymbolicTerm> call(VertexId vertex, std::size_t depth) {
    PropertyValue holder;
    auto name = requiredText(vertex, "name", holder);
    if (!name) return fail(name.error());
    auto count = required(vertex, "arg_count");
    if (!count) return fail(count.error());
    // A negative count is refused here; otherwise the loop below would not run and the call would
    // load as if it had no arguments.
    if (!count->isWholeNumber() || count->asInteger() < 0) return fail(Error::InvalidPropertyType);
    SymbolicTerm term(resource_);
    term.kind = SymbolicKind::call;
    term.name = ByteString(*name, resource_);
    // Every argument needs an edge of its own, so a large count ends at the
    // first missing one.
    for (std::int64_t i = 0; i < count->asInteger(); ++i) {
      const std::string label = argumentEdgeLabel(static_cast<std::size_t>(i));
      if (auto argument = child(vertex, label, Error::MissingCallArg, depth, term); !argument) {
        return fail(argument.error());
      }
    }
    return term;
  }

  // Loads the other end of the first out-edge `label` into `parent`'s
  // operands; `missing` when there is no such edge.
  Result<void> child(VertexId vertex, std::string_view label, Error missing, std::size_t depth,
                     SymbolicTerm& parent) {
    VertexId target = 0;
    {
      // The edge iterator lives only in this block, so it is released before load() recurses and a
      // deep tree does not hold one open per level. Only the first edge with the label is read;
      // further ones are ignored.
      auto edges = store_.outEdges(txn_, vertex, label);
      if (!edges) return fail(edges.error());
      auto more = (*edges)->next(target);
      if (!more) return fail(more.error());
      if (!*more) return fail(missing);
    }
    auto loaded = load(target, depth + 1);
    if (!loaded) return fail(loaded.error());
    parent.operands.push_back(std::move(*loaded));
    return {};
  }

  GraphStore& store_;
  Transaction& txn_;
  std::pmr::memory_resource* resource_;
  SortMap& sorts_;
  // Vertices reached so far in the whole load, not just on the current path. It belongs to one
  // Loader, so each call of loadSymbolicTerm starts with an empty set.
  std::pmr::unordered_set<VertexId> visited_;
};

}  // namespace

// The map's transparent comparison finds a string_view without building a key string, so nothing
// is allocated. The answer points into the map and holds only while that entry exists.
std::optional<std::string_view> smtSortOf(const SortMap& sorts, std::string_view name) noexcept {
  auto found = sorts.find(name);
  if (found == sorts.end()) return std::nullopt;
  return std::string_view(found->second);
}

Result<VertexId> explodeSymbolicTerm(GraphStore& store, Transaction& txn, const SymbolicTerm& term,
                                     const SortMap& sorts) {
  // Building labels and strings can throw; callers see that as an ordinary error. Vertices already
  // written remain in the transaction.
  try {
    return Exploder(store, txn, sorts).write(term, 0);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<SymbolicTerm> loadSymbolicTerm(GraphStore& store, Transaction& txn, VertexId root,
                                      std::pmr::memory_resource* resource, SortMap& sorts) {
  // On failure, sorts recorded before the error stay in `sorts`.
  try {
    return Loader(store, txn, resource, sorts).load(root, 0);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace ostrel
