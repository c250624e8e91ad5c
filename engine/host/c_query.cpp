// The C query functions (ostreldb_query, ostreldb_query_readonly,
// ostreldb_execute, ostreldb_document), the assistant's engine hooks and
// the activity observer they report to.
#include <atomic>
#include <cstring>
#include <new>

#include "engine/base/log.h"
#include "engine/base/names.h"
#include "engine/host/document_entry.h"
#include "engine/host/engine_hooks.h"
#include "engine/host/include/ostreldb.h"
#include "engine/host/query_entry.h"
#include "engine/query/gremlin_parser.h"
#include "engine/query/step_analysis.h"
#include "engine/storage/registry.h"
#include "engine/storage/service.h"

using namespace ostrel;

// The bounds the C interface states for names are the ones writes check.
static_assert(kMaxNameCodePoints == OSTRELDB_MAX_NAME_CHARACTERS);
static_assert(kMaxNameBytes == OSTRELDB_MAX_NAME_BYTES);

namespace {

std::atomic<ostreldb_activity_observer> gActivityObserver{nullptr};

constexpr std::size_t kToolNameBytes = 64;
thread_local char tToolName[kToolNameBytes + 1] = {};

// The answer as a C text, or null with the reason in the last-error text.
char* answerForC(Result<std::string> answer) {
  if (!answer) {
    setLastError(answer.error());
    return nullptr;
  }
  char* text = duplicateForC(*answer);
  if (text == nullptr) setLastError(Error::OutOfMemory);
  return text;
}

char* queryForC(ostreldb_engine* engine, const char* database, const char* script, bool readOnly) {
  if (engine == nullptr) return nullptr;
  if (database == nullptr || script == nullptr) {
    setLastError(Error::InvalidArgument);
    return nullptr;
  }
  return answerForC(runQueryScript(*EngineHandle::fromC(engine), database, script, readOnly));
}

void reportActivity(const HookContext& context, const std::string& database, const std::string& script,
                    bool writes) {
  if (!context.reportActivity) return;
  ostreldb_activity_observer observer = activityObserver();
  if (observer == nullptr) return;
  std::string tool(currentToolName());
  observer(tool.c_str(), database.c_str(), script.c_str(), writes);
}

}  // namespace

namespace ostrel {

ostreldb_activity_observer activityObserver() noexcept { return gActivityObserver.load(std::memory_order_acquire); }

void setCurrentToolName(std::string_view name) noexcept {
  std::size_t length = std::min(name.size(), kToolNameBytes);
  std::memcpy(tToolName, name.data(), length);
  tToolName[length] = '\0';
}

void clearCurrentToolName() noexcept { tToolName[0] = '\0'; }

std::string_view currentToolName() noexcept { return tToolName; }

Result<bool> hookRegisterVertexIndex(const HookContext& context, std::string_view database, std::string_view key) {
  if (context.engine == nullptr) return fail(Error::InvalidArgument);
  if (context.readOnly) return fail(Error::ReadOnlySession);
  try {
    // A database on disk is opened; one never written is not made.
    auto service = context.engine->registry().openService(database, std::nullopt, false);
    if (!service) {
      if (service.error() == Error::DatabaseNotFound) return false;
      return fail(service.error());
    }
    if (auto registered = (*service)->registerIndex("vertex", "", key, true); !registered) {
      return fail(registered.error());
    }
    return true;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<std::optional<std::uint64_t>> hookLastWriteId(const HookContext& context, std::string_view database) {
  if (context.engine == nullptr) return fail(Error::InvalidArgument);
  try {
    auto service = context.engine->registry().openService(database, std::nullopt, false);
    if (!service) {
      if (service.error() == Error::DatabaseNotFound) return std::optional<std::uint64_t>();
      return fail(service.error());
    }
    auto id = (*service)->graph().lastWriteId();
    if (!id) return fail(id.error());
    return std::optional<std::uint64_t>(*id);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<std::pmr::string> hookQuery(const HookContext& context, std::pmr::memory_resource* resource,
                                   std::string_view database, std::string_view script) {
  try {
    std::string databaseText(database);
    std::string scriptText(script);
    // A script run through the query hook may write too (a write whose
    // result the caller reads): reported as the write it is.
    if (context.reportActivity && !context.readOnly && activityObserver() != nullptr) {
      std::pmr::monotonic_buffer_resource arena;
      auto bytecode = parseTraversal(scriptText, &arena);
      reportActivity(context, databaseText, scriptText, bytecode && containsMutatingStep(bytecode->steps));
    } else {
      reportActivity(context, databaseText, scriptText, false);
    }
    Result<std::string> answer =
        context.engine == nullptr ? fail(Error::InvalidArgument)
                                  : runQueryScript(*context.engine, databaseText, scriptText, context.readOnly);
    // The caller sees why a call produced no answer, never an empty result.
    std::string text = answer ? std::move(*answer) : formatErrorJson(errorName(answer.error()));
    return std::pmr::string(text, resource);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<void> hookExecute(const HookContext& context, std::string_view database, std::string_view script) {
  // A read-only context runs no writes and reports none.
  if (context.readOnly) return fail(Error::ReadOnlySession);
  try {
    std::string databaseText(database);
    std::string scriptText(script);
    reportActivity(context, databaseText, scriptText, true);
    if (context.engine == nullptr) return fail(Error::InvalidArgument);
    // The engine has logged why a script failed; the tool sees GraphError.
    auto done = executeScript(*context.engine, databaseText, scriptText, false);
    if (!done && done.error() != Error::OutOfMemory) return fail(Error::GraphError);
    return done;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace ostrel

extern "C" char* ostreldb_query(ostreldb_engine* engine, const char* database, const char* script) {
  return queryForC(engine, database, script, false);
}

extern "C" char* ostreldb_query_readonly(ostreldb_engine* engine, const char* database, const char* script) {
  return queryForC(engine, database, script, true);
}

extern "C" bool ostreldb_execute(ostreldb_engine* engine, const char* database, const char* script) {
  if (engine == nullptr) return false;
  if (database == nullptr || script == nullptr) {
    setLastError(Error::InvalidArgument);
    return false;
  }
  auto done = executeScript(*EngineHandle::fromC(engine), database, script);
  if (!done) {
    setLastError(done.error());
    return false;
  }
  // Said for a host's own calls only: the assistant's writes, which run
  // through the hooks, would say it for every tool call.
  logInfo("ffi", "FFI transaction completed successfully.");
  return true;
}

extern "C" char* ostreldb_document(ostreldb_engine* engine, const char* database, const char* command) {
  if (engine == nullptr) return nullptr;
  if (database == nullptr || command == nullptr) {
    setLastError(Error::InvalidArgument);
    return nullptr;
  }
  try {
    auto reply = runDocumentEntry(EngineHandle::fromC(engine)->registry(), database, command);
    if (!reply) {
      // The entry logged why; the database could not be selected.
      setLastError(Error::NoDatabaseSelected);
      return nullptr;
    }
    return answerForC(std::move(*reply));
  } catch (const std::bad_alloc&) {
    setLastError(Error::OutOfMemory);
    return nullptr;
  }
}

extern "C" void ostreldb_mcp_set_activity_observer(ostreldb_activity_observer observer) {
  gActivityObserver.store(observer, std::memory_order_release);
}
