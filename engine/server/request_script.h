#pragma once
// Running one Gremlin script for a network request. The server does not
// know the query executor: it calls a RequestScriptRunner, which compiles
// the script, selects the named database on a selection of its own (never
// the connection's), runs it under the network limits (30 s, 500,000
// pending states, pages of 5000, the cancel flag) and streams every result
// value as one value frame through the request's ResultSink. The runner
// writes no error, end or page-pause frame: the caller does.
//
// runRequestScript is the engine's runner (the query executor provides
// it); tests hand the server a stub of their own.
//
// Thread safety: runs on a server worker; the request's fields belong to it
// for the call.

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/base/error.h"
#include "engine/query/bytecode.h"
#include "engine/query/result_sink.h"
#include "engine/storage/registry.h"

namespace ostrel {

// The paging bookmark a paused query leaves: at most 64 bytes.
struct ScriptBookmark {
  std::array<std::uint8_t, 64> bytes{};
  std::uint8_t length = 0;
  bool present = false;
};

struct ScriptRequest {
  Registry& registry;
  std::string_view database;
  std::string_view script;
  ResultSink& sink;
  // None: the query is never paged and no bookmark comes back.
  ScriptBookmark* bookmark = nullptr;
  // The connection's origin flag: writes to a database reserved for the
  // assistant are refused while it is set.
  bool serverFlag = true;
  // Bit 0 set: stop with ShuttingDown.
  const std::atomic<std::uint8_t>* cancel = nullptr;
};

// Success or the error of parsing, selecting the database or running.
using RequestScriptRunner = Result<void> (*)(const ScriptRequest& request);

// The engine's runner.
Result<void> runRequestScript(const ScriptRequest& request);

// Whether a connection with these capability bits may run the script:
// without bit 1 no step that writes, without bit 2 no drop, looking into
// every nested traversal. Unauthorized when refused; a script that does
// not parse passes (running it reports the parse error). Full rights skip
// the parse.
Result<void> checkScriptCapabilities(std::string_view script, std::uint32_t capabilities);

// The same test over a compiled step list (a script once parsed, or the
// bytecode a driver sent): Unauthorized when refused.
Result<void> checkStepCapabilities(std::span<const Instruction> steps, std::uint32_t capabilities);

}  // namespace ostrel
