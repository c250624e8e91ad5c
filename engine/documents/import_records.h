#pragma once
// The vertices and edges the JSON loaders read from a line, checked and
// converted completely before anything is written, and the writes
// themselves. A line that fails its checks therefore leaves nothing in the
// database; a write the store refuses after the checks passed ends the run.
//
// The views in these records point into the parsed line.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/log.h"
#include "engine/documents/import_pass.h"
#include "engine/storage/graph_store.h"
#include "engine/storage/property_value.h"

namespace ostrel {

struct ImportIdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// From the ids a file gives its vertices to the engine's vertex ids, for one
// run; the first vertex that names an id keeps it.
using IdMap = std::unordered_map<std::string, VertexId, ImportIdHash, std::equal_to<>>;

// Edges carry at most this many properties; the ones after are dropped.
inline constexpr std::size_t kMaxImportedEdgeProperties = 64;

struct ImportedVertex {
  std::string_view label;
  std::optional<std::string> fileId;  // the id text, when the line names one
  std::vector<std::pair<std::string_view, PropertyValue>> properties;
};

struct ImportedEdge {
  VertexId out = 0;
  VertexId in = 0;
  std::string_view label;
  std::vector<std::pair<std::string_view, PropertyValue>> properties;
};

// Adds the vertex and its properties, and enters its file id into `ids`
// unless the id is taken. failed (nothing written) when the map cannot
// grow; a store error otherwise ends the run.
Result<LineOutcome> writeImportedVertex(GraphStore& store, Transaction& txn, const ImportedVertex& vertex,
                                        IdMap& ids);
Result<LineOutcome> writeImportedEdge(GraphStore& store, Transaction& txn, const ImportedEdge& edge);

// Label and property-key checks of the store, made before writing.
Result<void> checkImportedNames(std::string_view label,
                                const std::vector<std::pair<std::string_view, PropertyValue>>& properties);

// Whether the store refuses empty names: layout B, whose name dictionaries
// cannot hold one (layout A stores an empty label or key).
bool refusesEmptyNames(const GraphStore& store) noexcept;

// The store's refusal of an empty label or key, made with the other name
// checks before anything is written, so the record is passed over whole:
// true, with `refusal` holding EmptyLabel and the field `"<labelMember>"`
// or EmptyPropertyKey and `"" of <propertiesMember>`, when the store
// refuses empty names and the record gives one.
bool refuseEmptyNames(const GraphStore& store, std::string_view label,
                      const std::vector<std::pair<std::string_view, PropertyValue>>& properties,
                      std::string_view labelMember, std::string_view propertiesMember, NameRefusal& refusal);

// A JSON number's integer part, truncated toward zero; none outside the
// signed 64-bit range.
std::optional<std::int64_t> truncateToInt64(double value) noexcept;

// The two passes of a JSON loader: `runPass(1, ids)` loads the vertices and
// fills the id map, `runPass(2, ids)` the edges; the summary adds both
// passes and times the whole run. The map lives for the run.
template <class RunPass>
Result<ImportSummary> loadInTwoPasses(const LoaderOptions& options, const std::string& path, std::string_view scope,
                                      std::string_view firstKind, std::string_view secondKind, RunPass&& runPass) {
  const std::int64_t start = options.clock->monotonicNanos();
  IdMap ids;
  logInfo(scope, "pass 1/2: {} \u2014 {}", firstKind, path);
  Result<PassCounters> first = runPass(1, ids);
  if (!first) return fail(first.error());
  logInfo(scope, "pass 2/2: {} \u2014 {}", secondKind, path);
  Result<PassCounters> second = runPass(2, ids);
  if (!second) return fail(second.error());
  ImportSummary summary;
  summary.totalRecords = first->records + second->records;
  summary.errors = first->errors + second->errors;
  summary.batches = first->batches + second->batches;
  // The earlier in the file of the two passes' first refusals.
  const NameRefusal& early = first->firstNameRefusal;
  const NameRefusal& late = second->firstNameRefusal;
  summary.firstNameRefusal = early.line != 0 && (late.line == 0 || early.line < late.line) ? early : late;
  summary.elapsedNanos = static_cast<std::uint64_t>(options.clock->monotonicNanos() - start);
  return summary;
}

}  // namespace ostrel
