/*
 * Checks the names of converted records and writes the records into the caller's transaction. The
 * name checks write nothing, so a record refused there can be passed over. Once a write has begun,
 * a store error is returned as an error rather than as a failed record, which makes the pass abort
 * the batch.
 */
#include "engine/documents/import_records.h"

#include <fmt/format.h>

#include <new>

#include "engine/base/names.h"

namespace ostrel {

Result<void> checkImportedNames(std::string_view label,
                                const std::vector<std::pair<std::string_view, PropertyValue>>& properties) {
  if (auto checked = checkName(label); !checked) return checked;
  for (const auto& [key, value] : properties) {
    if (auto checked = checkName(key); !checked) return checked;
  }
  return {};
}

bool refusesEmptyNames(const GraphStore& store) noexcept { return store.storageFormat() == StorageFormat::layoutB; }

bool refuseEmptyNames(const GraphStore& store, std::string_view label,
                      const std::vector<std::pair<std::string_view, PropertyValue>>& properties,
                      std::string_view labelMember, std::string_view propertiesMember, NameRefusal& refusal) {
  // Stores of another format are not checked here, whatever the names. The label comes first, so a
  // record with both an empty label and an empty key reports the label.
  if (!refusesEmptyNames(store)) return false;
  if (label.empty()) {
    refusal = NameRefusal{0, Error::EmptyLabel, fmt::format("\"{}\"", labelMember)};
    return true;
  }
  for (const auto& [key, value] : properties) {
    if (key.empty()) {
      refusal = NameRefusal{0, Error::EmptyPropertyKey, fmt::format("\"\" of {}", propertiesMember)};
      return true;
    }
  }
  return false;
}

Result<LineOutcome> writeImportedVertex(GraphStore& store, Transaction& txn, const ImportedVertex& vertex,
                                        IdMap& ids) {
  IdMap::iterator entry = ids.end();
  // A file id seen before keeps its first vertex in the map; the new vertex is still written, but
  // without an entry.
  if (vertex.fileId && !ids.contains(*vertex.fileId)) {
    try {
      // The map entry is allocated before the vertex is added. If memory runs out here, nothing
      // has been written and the record may count as failed.
      entry = ids.try_emplace(*vertex.fileId, VertexId{0}).first;
    } catch (const std::bad_alloc&) {
      return LineOutcome::failed;
    }
  }
  auto id = store.addVertex(txn, vertex.label);
  if (!id) {
    // Takes the placeholder out again, so the file id does not stay mapped to VertexId{0}.
    if (entry != ids.end()) ids.erase(entry);
    return fail(id.error());
  }
  if (entry != ids.end()) entry->second = *id;
  for (const auto& [key, value] : vertex.properties) {
    if (auto set = store.setProperty(txn, *id, key, value); !set) return fail(set.error());
  }
  return LineOutcome::loaded;
}

Result<LineOutcome> writeImportedEdge(GraphStore& store, Transaction& txn, const ImportedEdge& edge) {
  PropertyEntry entries[kMaxImportedEdgeProperties];
  std::size_t count = 0;
  for (const auto& [key, value] : edge.properties) {
    // The entries sit in a fixed array on the stack, so properties past kMaxImportedEdgeProperties
    // are not written. Each entry points at a value inside edge, which must stay unchanged until
    // addEdge returns.
    if (count == kMaxImportedEdgeProperties) break;
    entries[count++] = PropertyEntry{key, &value};
  }
  auto added = store.addEdge(txn, edge.out, edge.in, edge.label, {entries, count});
  if (!added) return fail(added.error());
  return LineOutcome::loaded;
}

std::optional<std::int64_t> truncateToInt64(double value) noexcept {
  // -2^63 is exact as a double; 2^63 is the first value past the range.
  if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

}  // namespace ostrel
