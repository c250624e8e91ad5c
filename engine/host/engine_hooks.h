#pragma once
// The door through which the assistant server runs Gremlin on the engine
// (its engine-hooks table), the process-wide activity observer it reports
// to, and the name of the tool a thread is serving.
//
// Thread safety: the hooks run on any thread, each call self-contained.
// The observer is one process-wide pointer; the tool name is per thread.

#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/host/engine_handle.h"
#include "engine/host/include/ostreldb.h"

namespace ostrel {

// What the assistant server hands each hook call.
struct HookContext {
  EngineHandle* engine = nullptr;
  // Writing scripts are refused and missing databases are not created.
  bool readOnly = true;
  // Report the call to the activity observer, when one is registered.
  bool reportActivity = false;
};

// Runs one script and answers its JSON text, allocated from `resource`:
// the result, or the error answer ["ERROR:<name>"] of a failure (a call that
// produced no answer at all names its reason the same way). OutOfMemory
// only when the answer cannot be allocated.
Result<std::pmr::string> hookQuery(const HookContext& context, std::pmr::memory_resource* resource,
                                   std::string_view database, std::string_view script);

// Runs one script for its effects (the write hook), creating a missing
// database: nothing on success, GraphError for a script that fails (the
// engine logs why), OutOfMemory; ReadOnlySession, without running or
// reporting anything, for a read-only context. Reported to the observer
// with writes = true.
Result<void> hookExecute(const HookContext& context, std::string_view database, std::string_view script);

// Registers an index on the vertex property `key` of `database`, filling
// it from the vertices already there: true once it is registered (or was),
// false while the database does not exist (nothing written to it so far),
// so the caller asks again after its next write. Refused with
// ReadOnlySession for a read-only context.
Result<bool> hookRegisterVertexIndex(const HookContext& context, std::string_view database, std::string_view key);

// The id of the last write committed to `database` (GraphStore::lastWriteId):
// none while the database does not exist. A caller that keeps what it read
// beside this id knows, by asking again, whether anything was written since.
Result<std::optional<std::uint64_t>> hookLastWriteId(const HookContext& context, std::string_view database);

// The engine-hooks table, in the order the assistant server calls it.
struct EngineHooks {
  decltype(&hookQuery) query = &hookQuery;
  decltype(&hookExecute) execute = &hookExecute;
  decltype(&hookRegisterVertexIndex) registerVertexIndex = &hookRegisterVertexIndex;
  decltype(&hookLastWriteId) lastWriteId = &hookLastWriteId;
};
inline constexpr EngineHooks kEngineHooks{};

// The registered observer, or null.
ostreldb_activity_observer activityObserver() noexcept;

// The tool the calling thread serves: set for one "tools/call" request (cut
// to 64 bytes), cleared when it ends; "" outside one.
void setCurrentToolName(std::string_view name) noexcept;
void clearCurrentToolName() noexcept;
std::string_view currentToolName() noexcept;

}  // namespace ostrel
