// ostreldb_admin_command: the administration executor on the caller's
// thread, with a reply buffer in place of a connection.
#include <new>

#include "engine/base/log.h"
#include "engine/host/admin_executor.h"
#include "engine/host/engine_handle.h"
#include "engine/host/include/ostreldb.h"
#include "engine/server/frame_sinks.h"
#include "engine/server/ostr_frame.h"

using namespace ostrel;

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
    char* copy = duplicateForC(*text);
    if (copy == nullptr) setLastError(Error::OutOfMemory);
    return copy;
  } catch (const std::bad_alloc&) {
    setLastError(Error::OutOfMemory);
    return nullptr;
  }
}
