#pragma once
// The engine's C functions the kit calls, as one table of function
// pointers. EngineApi::real() holds the engine's own symbols; tests hand
// the bridge a table of recording stubs instead. A table must outlive every
// Engine, RemoteConnection and activity registration made with it.

#include "engine/host/include/ostreldb.h"

namespace ostrel::kit {

struct EngineApi {
  decltype(&ostreldb_init) init;
  decltype(&ostreldb_close) close;
  decltype(&ostreldb_free) free;
  decltype(&ostreldb_query) query;
  decltype(&ostreldb_query_readonly) queryReadOnly;
  decltype(&ostreldb_execute) execute;
  decltype(&ostreldb_document) document;
  decltype(&ostreldb_admin_command) adminCommand;
  decltype(&ostreldb_serve) serve;
  decltype(&ostreldb_stop_serving) stopServing;
  decltype(&ostreldb_is_serving) isServing;
  decltype(&ostreldb_serve_error) serveError;
  decltype(&ostreldb_mcp_set_workspace) mcpSetWorkspace;
  decltype(&ostreldb_mcp_set_text_extractor) mcpSetTextExtractor;
  decltype(&ostreldb_mcp_set_activity_observer) mcpSetActivityObserver;
  decltype(&ostreldb_mcp_start) mcpStart;
  decltype(&ostreldb_mcp_stop) mcpStop;
  decltype(&ostreldb_mcp_is_running) mcpIsRunning;
  decltype(&ostreldb_mcp_error) mcpError;
  decltype(&ostreldb_remote_open) remoteOpen;
  decltype(&ostreldb_remote_query) remoteQuery;
  decltype(&ostreldb_remote_admin) remoteAdmin;
  decltype(&ostreldb_remote_close) remoteClose;
  decltype(&ostreldb_remote_error) remoteError;
  decltype(&ostreldb_last_error_detail) lastErrorDetail;
  decltype(&ostreldb_mcp_set_host) mcpSetHost;

  // The engine's own functions.
  static const EngineApi& real() noexcept;
};

}  // namespace ostrel::kit
