#include "engine/host/admin_import_file.h"

#include "engine/documents/file_import.h"
#include "engine/documents/import_progress.h"

namespace ostrel {

// Runs the GraphSON, APOC JSON or CSV import. Each committed batch is
// reported as a progress frame (a lost progress frame never stops the
// import); the final reply is the last string frame, which is all the C
// entry hands back.
Result<void> runImportFile(Registry& registry, const AdminCommand& command, const AdminReplyChannel& reply) {
  FileImportRequest request;
  request.databaseName = command.dbName;
  request.file = command.file;
  request.importType = command.importType;
  if (command.entityType) request.entityType = *command.entityType;
  if (command.label) request.label = *command.label;
  if (command.delimiter) request.delimiter = *command.delimiter;
  request.batchSize = command.batchSize;
  auto progress = [&reply](std::uint64_t records, std::uint64_t batches) {
    (void)writeImportProgressFrame(reply.sink, reply.requestId, records, batches);
  };
  auto text = runFileImport(registry, request, progress);
  if (!text) return fail(text.error());
  return writeStringReply(reply.sink, reply.requestId, *text);
}

}  // namespace ostrel
