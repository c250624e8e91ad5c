#include "engine/host/admin_import_file.h"

#include "engine/base/log.h"

namespace ostrel {

// The GraphSON, APOC JSON and CSV loaders are not part of the engine yet:
// every request that reaches them is answered with the loader failure
// NotImplemented, after the same checks the loaders will run behind.
Result<void> runImportFile(Registry& registry, const AdminCommand& command, const AdminReplyChannel& reply) {
  auto service = registry.openService(command.dbName);
  if (!service) {
    logError("server_admin", "import_file: failed to open database '{}': {}", command.dbName,
             errorLogText(service.error()));
    return writeErrorStatusFrame(reply.sink, reply.requestId, "Failed to open database");
  }
  const std::string_view type = command.importType;
  if (type != "graphson" && type != "apoc" && type != "csv") {
    return writeErrorStatusFrame(reply.sink, reply.requestId, "unknown import_type; use csv, graphson, or apoc");
  }
  if (type == "csv") {
    if (!command.label) return writeErrorStatusFrame(reply.sink, reply.requestId, "csv import requires label");
    if (command.label->empty()) {
      return writeErrorStatusFrame(reply.sink, reply.requestId, "csv import label must not be empty");
    }
    if (!command.entityType) {
      return writeErrorStatusFrame(reply.sink, reply.requestId, "csv import requires entity_type");
    }
  }
  return writeErrorStatusFrame(reply.sink, reply.requestId, errorName(Error::NotImplemented));
}

}  // namespace ostrel
