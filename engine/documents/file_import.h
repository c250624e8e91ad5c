#pragma once
// The body of the administration command "import_file": opens (or creates)
// the database, runs the GraphSON, APOC JSON or CSV loader on the file and
// turns the outcome into the command's final JSON status reply. The
// administration executor parses the request, calls runFileImport and
// writes the returned text as the final reply frame; progress reports go
// through `progress` while the load runs, before that reply.
//
// Replies:
//   database cannot be opened   {"status":"error","message":"Failed to open database"}
//   batch_size 0                {"status":"error","message":"InvalidNumber"}
//   unknown import_type         ..."unknown import_type; use csv, graphson, or apoc"
//   csv without label           ..."csv import requires label"
//   csv with an empty label     ..."csv import label must not be empty"
//   csv without entity_type     ..."csv import requires entity_type"
//   loader or header failure    ...the error's name, e.g. "FileNotFound"
//   records skipped             ..."Import failed: <n> record(s) were skipped"; when
//                               one was skipped for an empty label or key:
//                               {"status":"error","code":"EmptyPropertyKey",
//                               "message":"Import failed: ...","line":<n>,
//                               "detail":"EmptyPropertyKey: line <n>, field \"\" of
//                               properties"} for the first such in the file
//   success                     {"status":"ok","result":<ImportSummary JSON>}
// Records committed before a failure stay in the database.
//
// Thread safety: runs on the caller's thread (a server worker or the caller
// of the C interface); each batch holds the database's writer lock, so
// queries and other requests run between batches.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/base/system.h"
#include "engine/documents/import_progress.h"
#include "engine/storage/registry.h"

namespace ostrel {

// The arguments of one import_file command.
struct FileImportRequest {
  std::string_view databaseName;  // "db_name"; the executor has refused unsafe names
  std::string_view file;          // "file"; relative paths against the working directory
  std::string_view importType;    // "import_type": "graphson", "apoc" or "csv", byte for byte
  std::optional<std::string_view> entityType;  // "entity_type" (csv): "edge" loads edges
  std::optional<std::string_view> label;       // "label" (csv)
  std::optional<std::string_view> delimiter;   // "delimiter" (csv)
  std::optional<std::uint64_t> batchSize;      // "batch_size"; 10000 when absent
};

// The final reply text. Fails only with OutOfMemory, when no reply could be
// formatted; the caller then reports that error itself.
Result<std::string> runFileImport(Registry& registry, const FileImportRequest& request,
                                  const ImportProgressReporter& progress, const Clock& clock = systemClock());

}  // namespace ostrel
