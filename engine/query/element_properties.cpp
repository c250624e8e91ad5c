/*
 * Descends recursively through a result's containers and fills the vertices it reaches in two
 * passes over the store: first the key names, then one value per key. One attacher serves the
 * whole call, so its name list and scratch memory are reused from vertex to vertex. The first
 * error ends the walk and passes up through every level unchanged.
 */
#include "engine/query/element_properties.h"

#include <new>
#include <string>
#include <vector>

#include "engine/query/property_conversion.h"

namespace ostrel {
namespace {

class PropertyAttacher {
 public:
  PropertyAttacher(GraphStore& store, Transaction& txn) noexcept : store_(store), txn_(txn) {}

  // Kinds without a case succeed untouched. A list holding one path of two vertices goes list,
  // path, then fill() twice.
  Result<void> visit(Value& value) {
    switch (value.kind()) {
      case ValueKind::vertex: return fill(value.vertex());
      case ValueKind::list:
      case ValueKind::set:
        for (Value& item : value.items()) {
          if (auto done = visit(item); !done) return done;
        }
        return {};
      case ValueKind::map:
        for (auto& entry : value.map()) {
          if (auto done = visit(entry.value()); !done) return done;
        }
        return {};
      case ValueKind::path:
        for (Value& object : value.path().objects) {
          if (auto done = visit(object); !done) return done;
        }
        return {};
      case ValueKind::bulk_set:
        for (BulkSetEntry& entry : value.bulkSet()) {
          if (auto done = visit(entry.value); !done) return done;
        }
        return {};
      case ValueKind::traverser: return visit(value.traverser().value);
      default: return {};
    }
  }

 private:
  Result<void> fill(VertexValue& vertex) {
    // A map that already has entries is kept as it is, never merged with the store.
    if (!vertex.properties.empty()) return {};
    auto keys = store_.vertexPropertyIterator(txn_, vertex.id);
    if (!keys) return keys.error() == Error::VertexNotFound ? Result<void>{} : fail(keys.error());
    // The iterator's names last only until its next step: copied before
    // any value is read.
    names_.clear();
    std::string_view name;
    while (true) {
      auto more = (*keys)->next(name);
      if (!more) return fail(more.error());
      if (!*more) break;
      names_.emplace_back(name);
    }
    // Converted values go to the map's own resource, because they must outlive scratch_, which is
    // emptied for every key.
    std::pmr::memory_resource* resource = vertex.properties.resource();
    vertex.properties.reserve(names_.size());
    for (const std::string& key : names_) {
      // The previous key's stored value has gone out of scope by now, so nothing in this loop
      // still reads the released memory.
      scratch_.release();
      auto stored = store_.getVertexProperty(txn_, vertex.id, key, &scratch_);
      if (!stored) return fail(stored.error());
      // A listed key without a value is skipped: three names with one such key give two entries.
      if (!*stored) continue;
      auto converted = fromPropertyValue(**stored, resource);
      if (!converted) return fail(converted.error());
      vertex.properties.put(key, std::move(*converted));
    }
    return {};
  }

  GraphStore& store_;
  Transaction& txn_;
  std::vector<std::string> names_;
  std::pmr::monotonic_buffer_resource scratch_;
};

}  // namespace

Result<void> attachVertexProperties(Value& result, GraphStore& store, Transaction& txn) {
  // Neither visit() nor fill() catches a failed allocation, so it becomes an error here. Vertices
  // filled before a failure stay filled.
  try {
    PropertyAttacher attacher(store, txn);
    return attacher.visit(result);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace ostrel
