/*
 * Builds the default function table over the engine's own symbols. Entries match the members of
 * EngineApi by position, so both lists must keep the same order: two entries of matching type,
 * such as query and queryReadOnly, could be swapped without a compile error.
 */
#include "kit/engine/engine_api.h"

namespace ostrel::kit {

const EngineApi& EngineApi::real() noexcept {
  // Static, so the returned reference stays valid for every Engine that keeps it.
  static constexpr EngineApi kReal{
      &ostreldb_init,
      &ostreldb_close,
      &ostreldb_free,
      &ostreldb_query,
      &ostreldb_query_readonly,
      &ostreldb_execute,
      &ostreldb_document,
      &ostreldb_admin_command,
      &ostreldb_serve,
      &ostreldb_stop_serving,
      &ostreldb_is_serving,
      &ostreldb_serve_error,
      &ostreldb_mcp_set_workspace,
      &ostreldb_mcp_set_text_extractor,
      &ostreldb_mcp_set_activity_observer,
      &ostreldb_mcp_start,
      &ostreldb_mcp_stop,
      &ostreldb_mcp_is_running,
      &ostreldb_mcp_error,
      &ostreldb_remote_open,
      &ostreldb_remote_query,
      &ostreldb_remote_admin,
      &ostreldb_remote_close,
      &ostreldb_remote_error,
      &ostreldb_last_error_detail,
      &ostreldb_mcp_set_host,
  };
  return kReal;
}

}  // namespace ostrel::kit
