// The engine's life-cycle C functions: open, close, relabel, the last-error
// text and the memory readers.
#include <new>

#include "engine/assistant/memory_names.h"
#include "engine/assistant/memory_tools.h"
#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/host/engine_handle.h"
#include "engine/host/include/ostreldb.h"
#include "engine/host/serving.h"

using namespace ostrel;

// Functions here report failure as null or false, and most leave the reason through setLastError
// for this call to read. A null engine alone is turned away without setting it.
extern "C" const char* ostreldb_last_error(void) { return lastError(); }

extern "C" const char* ostreldb_last_error_detail(void) { return lastErrorDetail(); }

extern "C" bool ostreldb_set_log(int level, ostreldb_log_callback callback, void* context, int fd) {
  // The range is checked on the plain int, before the cast below turns it into a LogLevel. A level
  // outside it changes no log setting.
  if (level < OSTRELDB_LOG_INFO || level > OSTRELDB_LOG_ERROR) {
    setLastError(Error::InvalidArgument);
    return false;
  }
  // The cast is right only while both enumerations share their values; a mismatch stops the build.
  static_assert(static_cast<int>(LogLevel::info) == OSTRELDB_LOG_INFO &&
                static_cast<int>(LogLevel::warning) == OSTRELDB_LOG_WARNING &&
                static_cast<int>(LogLevel::error) == OSTRELDB_LOG_ERROR);
  setHostLog(static_cast<LogLevel>(level), callback, context, fd);
  return true;
}

extern "C" ostreldb_engine* ostreldb_init(const char* dataDirectory, uint64_t mapSize) {
  // Comes before any other work, so it takes effect even when the open then fails. Without it,
  // writing to a connection the peer has closed could end the host process.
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
    // Ownership leaves the smart pointer here: the caller holds the engine until ostreldb_close
    // deletes it.
    return handle->release()->toC();
  } catch (const std::bad_alloc&) {
    setLastError(Error::OutOfMemory);
    return nullptr;
  }
}

// Shuts down from the outside in: assistant server, network server, databases, then the handle
// itself. A null engine does nothing. After the early return the handle is neither closed nor
// deleted, so workers still running keep valid memory.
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
  // Must follow both stops, since tools and workers use these databases, and must precede the
  // delete, which ends the handle that owns the registry.
  handle->closeDatabases();
  delete handle;
  logInfo("ffi", "FFI embedded graph environment shut down cleanly.");
}

extern "C" bool ostreldb_relabel_vertex(ostreldb_engine* engine, const char* database, uint64_t vertexId,
                                        const char* label) {
  // Null arguments give false and leave the last error as it was, unlike the failures below.
  if (engine == nullptr || database == nullptr || label == nullptr) return false;
  try {
    auto service = EngineHandle::fromC(engine)->registry().findService(database);
    if (!service) {
      setLastError(Error::DatabaseNotFound);
      return false;
    }
    // The service's own error is passed on unchanged, so the caller can tell a failed relabel from
    // DatabaseNotFound above.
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

// One memory reader: the read operation of the assistant's memory tools on
// `database`, the answer as a C text; null with the last error set on a
// failure. Only memory_context writes (it counts the access).
template <class Read>
char* memoryReader(ostreldb_engine* engine, const char* database, const char* name, bool writes, Read read) {
  // A null engine returns without touching the last error; a null database sets InvalidArgument.
  if (engine == nullptr) return nullptr;
  if (database == nullptr) {
    setLastError(Error::InvalidArgument);
    return nullptr;
  }
  try {
    // The flag is inverted because the context holds read-only, not writes: memory_context passes
    // true and gets a writable context, the other readers a read-only one. The final false keeps
    // these calls from the activity observer.
    const HookContext context{EngineHandle::fromC(engine), !writes, false};
    // The hooks point at the local context, so they are valid only during the read call below and
    // must not be kept.
    const BrainHooks hooks{&context, &kEngineHooks};
    Result<std::string> text = read(hooks, std::string_view(database));
    if (!text) {
      logError("ffi", "{} failed: {}", name, errorName(text.error()));
      setLastError(text.error());
      return nullptr;
    }
    // The std::string dies with this scope, so the caller gets its own copy. A failed copy is
    // reported as OutOfMemory, like a thrown bad_alloc.
    char* copy = duplicateForC(*text);
    if (copy == nullptr) setLastError(Error::OutOfMemory);
    return copy;
  } catch (const std::bad_alloc&) {
    setLastError(Error::OutOfMemory);
    return nullptr;
  }
}

}  // namespace

extern "C" char* ostreldb_memory_context(ostreldb_engine* engine, const char* database, const char* entity) {
  // Checked before memoryReader because the lambda uses entity without a test. A null entity
  // therefore sets InvalidArgument even when the engine is null too.
  if (entity == nullptr) {
    setLastError(Error::InvalidArgument);
    return nullptr;
  }
  return memoryReader(engine, database, "ostreldb_memory_context", true, [&](const BrainHooks& hooks, std::string_view db) {
    auto stored = storedMemoryName(hooks, db, entity);  // in whichever Unicode form it is stored
    // The result type is spelled out because a lambda with no declared return type needs the same
    // type from each return.
    if (!stored) return Result<std::string>(fail(stored.error()));
    return memoryContext(systemClock(), hooks, db, *stored);
  });
}
extern "C" char* ostreldb_memory_hottest(ostreldb_engine* engine, const char* database, uint32_t count) {
  // The count goes on unchecked, zero included. Capturing by reference is fine here, as
  // memoryReader runs the lambda before it returns.
  return memoryReader(engine, database, "ostreldb_memory_hottest", false, [&](const BrainHooks& hooks, std::string_view db) {
    return memoryHottest(systemClock(), hooks, db, MemoryPage{0, count});
  });
}
extern "C" char* ostreldb_memory_list(ostreldb_engine* engine, const char* database) {
  return memoryReader(engine, database, "ostreldb_memory_list", false, [&](const BrainHooks& hooks, std::string_view db) {
    return memoryList(hooks, db, std::nullopt);
  });
}
extern "C" char* ostreldb_memory_search(ostreldb_engine* engine, const char* database, const char* text) {
  // Same early test as for entity: the lambda hands text straight to memorySearch. An empty string
  // is not null and goes through.
  if (text == nullptr) {
    setLastError(Error::InvalidArgument);
    return nullptr;
  }
  return memoryReader(engine, database, "ostreldb_memory_search", false, [&](const BrainHooks& hooks, std::string_view db) {
    return memorySearch(hooks, db, text);
  });
}
