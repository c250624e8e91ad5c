#pragma once
// The records every request of the assistant server carries: how its tools
// reach the engine (the hook context and hooks of the brain database and of
// the offered data sources), what the desktop layer adds (the data-source
// list, the document-memory context) and the answer of one tool call.
//
// Ownership: the contexts borrow everything; the server state they point
// into (mcp_server.cpp) outlives every request.
//
// Thread safety: built before the server thread starts and only read after.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/host/engine_hooks.h"

namespace ostrel {

struct CentralConfig;
class MemoryCatalogue;

// One Gremlin door: the context a hook runs under and the hooks table; for
// the brain of a running server, its memory catalogue (none: the memory
// reads walk the brain each time).
struct BrainHooks {
  const HookContext* context = nullptr;
  const EngineHooks* hooks = &kEngineHooks;
  MemoryCatalogue* catalogue = nullptr;
};

// The desktop server's document memory.
struct RagContext {
  BrainHooks brain;  // writes allowed, reporting
  std::string_view brainDatabase;
  std::vector<std::string_view> folders;
  std::string_view workspaceName;
  // Memory nodes whose names hold one of these words read as documents.
  std::vector<std::string_view> documentWords;
};

// What the desktop layer adds in front of the memory server.
struct DesktopContext {
  std::vector<std::string_view> sources;  // offered databases, in order
  BrainHooks sourceHooks;                 // read-only, reporting
  const RagContext* rag = nullptr;
  // Enables list_sources, query_source and the refusal of the tools the
  // desktop server does not offer.
  bool desktopMode = false;
  // The program hosting the server, which its texts name; empty: they
  // name none.
  std::string_view hostName;
};

// The answer of one tool call: a short text (itself JSON, usually) and
// whether it reports a failure.
struct ToolAnswer {
  std::string text;
  bool isError = false;
};

// Everything the request handler receives besides the body.
struct McpRequestContext {
  BrainHooks brain;
  std::string_view brainDatabase;
  const DesktopContext* desktop = nullptr;
  // The memory server without the desktop layer runs logic_prove; the
  // solver may be started only where the host allows processes.
  bool mayStartProcesses = true;
  // The central peer of memory_share and memory_fetch; none here.
  CentralConfig* central = nullptr;
  // Held for the whole of every "tools/call": the tools' runs of several
  // scripts never interleave. None where one thread serves every request.
  std::mutex* toolCalls = nullptr;
};

}  // namespace ostrel
