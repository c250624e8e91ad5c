#pragma once
// The text-in, text-out door to the query executor that the C functions
// ostreldb_query, ostreldb_query_readonly and ostreldb_execute and the
// assistant's hooks share: compile a script, select its database, run it
// and write the answer as JSON.
//
// Thread safety: no lock of its own; several calls may run at once on
// different threads (the registry and the services lock themselves).

#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/host/engine_handle.h"

namespace ostrel {

// The error answer: the JSON array holding the one string "ERROR:<name>";
// ["ERROR:unknown"] for a name that would not fit 128 bytes.
std::string formatErrorJson(std::string_view errorName);

// Runs `script` on `database` and answers its JSON text: the results (a
// list, or one bare value for a terminal aggregate or a profile), or the
// error answer of a compile or run failure. Fails, with no answer, when the
// database cannot be selected (a bad name; DatabaseNotFound for a missing
// one on a read-only call, which never creates a database) or memory runs
// out. Read-only calls refuse writing scripts with ReadOnlySession. A
// failed write commits nothing. Each failure is logged in scope "ffi".
Result<std::string> runQueryScript(EngineHandle& engine, std::string_view database, std::string_view script,
                                   bool readOnly);

// Runs `script` on `database` for its effects; the result is discarded.
// Missing databases are created unless `readOnly`.
Result<void> executeScript(EngineHandle& engine, std::string_view database, std::string_view script,
                           bool readOnly = false);

}  // namespace ostrel
