// ostreldb_admin_command: the administration executor on the caller's
// thread, with a reply buffer in place of a connection.
#include <new>

#include "engine/base/log.h"
#include "engine/documents/document_json.h"
#include "engine/host/admin_executor.h"
#include "engine/host/engine_handle.h"
#include "engine/host/include/ostreldb.h"
#include "engine/server/frame_sinks.h"
#include "engine/server/ostr_frame.h"

using namespace ostrel;

namespace {

// A refusal that says where ("detail" beside its "code": an import stopped
// or passed over a line for an empty name) leaves the name and the
// sentence in the last-error texts, as a query's failure does.
void noteRefusalDetail(std::string_view reply) {
  auto root = readJson(reply);
  if (!root) return;
  const Json* code = jsonMember(*root, "code");
  const Json* detail = jsonMember(*root, "detail");
  if (code == nullptr || detail == nullptr || !code->is_string() || !detail->is_string()) return;
  setLastError(code->get_ref<const std::string&>());
  setLastErrorDetail(detail->get_ref<const std::string&>());
}

}  // namespace

extern "C" char* ostreldb_admin_command(ostreldb_engine* engine, const char* commandJson) {
  if (engine == nullptr) return nullptr;
  try {
    // The executor writes exactly the frames it would send a client; the
    // reply is the text of the last one (earlier ones report progress).
    std::string frames;
    ConnectionFrameSink sink(frames, false);
    const AdminReplyChannel reply{sink, RequestId{}};
    auto ran = executeAdminCommand(EngineHandle::fromC(engine)->registry(), commandJson ? commandJson : "", reply);
    if (!ran) {
      logError("ffi", "ostreldb_admin_command failed: {}", errorName(ran.error()));
      setLastError(ran.error());
      return nullptr;
    }
    auto text = lastStringReplyText(frames);
    if (!text) return nullptr;
    noteRefusalDetail(*text);
    char* copy = duplicateForC(*text);
    if (copy == nullptr) setLastError(Error::OutOfMemory);
    return copy;
  } catch (const std::bad_alloc&) {
    setLastError(Error::OutOfMemory);
    return nullptr;
  }
}
