// The engine's life-cycle C functions: open, close, relabel, the last-error
// text and the memory readers.
#include <new>

#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/host/engine_handle.h"
#include "engine/host/include/ostreldb.h"
#include "engine/host/serving.h"

using namespace ostrel;

extern "C" const char* ostreldb_last_error(void) { return lastError(); }

extern "C" ostreldb_engine* ostreldb_init(const char* dataDirectory, uint64_t mapSize) {
  ignoreSigpipeOnce();
  if (dataDirectory == nullptr) {
    setLastError(Error::InvalidArgument);
    return nullptr;
  }
  try {
    auto handle = EngineHandle::open(dataDirectory, mapSize);
    if (!handle) {
      logError("ffi", "FFI Registry initialization failed: {}", errorName(handle.error()));
      setLastError(handle.error());
      return nullptr;
    }
    return handle->release()->toC();
  } catch (const std::bad_alloc&) {
    setLastError(Error::OutOfMemory);
    return nullptr;
  }
}

extern "C" void ostreldb_close(ostreldb_engine* engine) {
  if (engine == nullptr) return;
  // The assistant server runs tools on the databases: it stops first.
  (void)ostreldb_mcp_stop(engine);
  // A worker left running may still use the databases: keep them open.
  if (stopServingHandle(engine) == false) {
    logWarning("ffi", "ostreldb_close: the server did not shut down cleanly; leaving the databases open");
    return;
  }
  auto* handle = EngineHandle::fromC(engine);
  handle->closeDatabases();
  delete handle;
  logInfo("ffi", "FFI embedded graph environment shut down cleanly.");
}

extern "C" bool ostreldb_relabel_vertex(ostreldb_engine* engine, const char* database, uint64_t vertexId,
                                        const char* label) {
  if (engine == nullptr || database == nullptr || label == nullptr) return false;
  try {
    auto service = EngineHandle::fromC(engine)->registry().findService(database);
    if (!service) {
      setLastError(Error::DatabaseNotFound);
      return false;
    }
    if (auto relabelled = service->relabelVertex(vertexId, label); !relabelled) {
      setLastError(relabelled.error());
      return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    setLastError(Error::OutOfMemory);
    return false;
  }
}

namespace {

// The memory tools come with the assistant server; until then each reader
// fails as its tool would.
char* memoryReaderUnavailable(ostreldb_engine* engine, const char* name) {
  if (engine == nullptr) return nullptr;
  logError("ffi", "{} failed: {}", name, errorName(Error::NotImplemented));
  setLastError(Error::NotImplemented);
  return nullptr;
}

}  // namespace

extern "C" char* ostreldb_memory_context(ostreldb_engine* engine, const char*, const char*) {
  return memoryReaderUnavailable(engine, "ostreldb_memory_context");
}
extern "C" char* ostreldb_memory_hottest(ostreldb_engine* engine, const char*, uint32_t) {
  return memoryReaderUnavailable(engine, "ostreldb_memory_hottest");
}
extern "C" char* ostreldb_memory_list(ostreldb_engine* engine, const char*) {
  return memoryReaderUnavailable(engine, "ostreldb_memory_list");
}
extern "C" char* ostreldb_memory_search(ostreldb_engine* engine, const char*, const char*) {
  return memoryReaderUnavailable(engine, "ostreldb_memory_search");
}
