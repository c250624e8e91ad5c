#pragma once
// What the iterating operations of a graph store hand back. An iterator is
// made inside one transaction and must be destroyed before that transaction
// ends. Items that hold text (an edge label, a property key, a property
// entry) point into the iterator and stay valid only until the next call of
// next() or the iterator's destruction, except where an operation says it
// hands back the caller's own text.
//
// Thread safety: one thread at a time per iterator and its transaction.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/base/error.h"
#include "engine/storage/property_value.h"

namespace ostrel {

using VertexId = std::uint64_t;
using EdgeId = std::uint64_t;

template <class Item>
class ElementIterator {
 public:
  virtual ~ElementIterator() = default;

  // Writes the next item into `item` and answers true; false at the end; or
  // an error. The caller stops at the first end or error. This is the form
  // for hot loops: nothing larger than a flag crosses the call.
  virtual Result<bool> next(Item& item) = 0;

  // The same as a value: the next item, none at the end, or an error.
  Result<std::optional<Item>> next() {
    Item item{};
    auto more = next(item);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::optional<Item>();
    return std::optional<Item>(std::move(item));
  }
};

template <class Item>
using ElementIteratorPtr = std::unique_ptr<ElementIterator<Item>>;

// What a lookup of a name that was never assigned returns.
template <class Item>
class EmptyIterator final : public ElementIterator<Item> {
 public:
  Result<bool> next(Item&) override { return false; }
};

template <class Item>
ElementIteratorPtr<Item> makeEmptyIterator() {
  return std::make_unique<EmptyIterator<Item>>();
}

// One edge as the edge scans and edge cursors yield it.
struct EdgeView {
  EdgeId id = 0;
  VertexId out = 0;  // the vertex the edge leaves
  VertexId in = 0;   // the vertex the edge enters
  double weight = 0;           // 0 where the layout keeps none
  bool weightIsProperty = false;  // `weight` is exactly the edge's "weight" property (a real)
  std::uint64_t timestamp = 0;  // 0 where the layout keeps none
  std::string_view label;
  bool hasProperties = false;  // only some layouts keep this flag
};

// One edge as seen from one of its ends (adjacentEdges).
struct AdjacentEdge {
  VertexId other = 0;
  EdgeId edge = 0;
  std::uint64_t weightBits = 0;  // the weight's 8 bytes as a word; 0 when none is kept
  bool weightIsProperty = false;  // the weight is exactly the edge's "weight" property (a real)
};

// A property by key. As an item of edgePropertyEntries the value lives in
// the iterator until the next call; as an argument of addEdge it is borrowed
// from the caller for the call.
struct PropertyEntry {
  std::string_view key;
  const PropertyValue* value = nullptr;
};

using VertexIterator = ElementIteratorPtr<VertexId>;
using EdgeIterator = ElementIteratorPtr<EdgeView>;
using AdjacencyCursor = ElementIteratorPtr<AdjacentEdge>;
using KeyIterator = ElementIteratorPtr<std::string_view>;
using PropertyEntryIterator = ElementIteratorPtr<PropertyEntry>;

}  // namespace ostrel
