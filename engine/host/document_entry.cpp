/*
 * Runs one document command in a fixed order: parse, refuse, select the database, execute.
 * Failures of the command itself come back as reply text, while an unselectable database or
 * exhausted memory gives none.
 */
#include "engine/host/document_entry.h"

#include <new>

#include "engine/base/log.h"
#include "engine/documents/document_command.h"
#include "engine/documents/document_executor.h"
#include "engine/documents/document_reply.h"

namespace ostrel {

std::optional<std::string> runDocumentEntry(Registry& registry, std::string_view database, std::string_view command) {
  try {
    std::string reply;
    auto parsed = parseDocumentCommand(command);
    if (!parsed) {
      formatDocumentError(parsed.error(), reply);
      return reply;
    }
    // A call names its database itself: switching it or running CQL text
    // through this entry is refused.
    if (parsed->op == DocumentOp::use || parsed->op == DocumentOp::query) return std::string(kOpNotAllowedReply);

    // Created only after the refusals, so a malformed or refused command never opens or creates a
    // database.
    DatabaseSelection selection(registry);
    if (auto switched = selection.switchDatabase(database); !switched) {
      logError("ffi", "ostreldb_document switchDatabase failed: {}", errorName(switched.error()));
      return std::nullopt;
    }
    if (auto done = executeDocumentCommand(*parsed, selection, reply); !done) {
      // Drops whatever the executor wrote before it failed, so the error reply stands alone.
      reply.clear();
      formatDocumentError(done.error(), reply);
    }
    return reply;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace ostrel
