#pragma once
// The "import_file" command: loads a GraphSON, APOC JSON or CSV file into a
// database with one of the file loaders, on the administration executor's
// reply channel.
//
// Replies (after the database is opened, created when absent):
//   error "Failed to open database"
//   error "unknown import_type; use csv, graphson, or apoc"
//   error "csv import requires label" | "csv import label must not be empty" |
//         "csv import requires entity_type"
//   error <the loader's error name>
//
// Thread safety: as the executor.

#include "engine/base/error.h"
#include "engine/host/admin_command.h"
#include "engine/host/admin_executor.h"
#include "engine/storage/registry.h"

namespace ostrel {

Result<void> runImportFile(Registry& registry, const AdminCommand& command, const AdminReplyChannel& reply);

}  // namespace ostrel
