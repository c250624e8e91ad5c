#pragma once
// memory_share and memory_fetch: the memory server's tools that publish to
// and search a central peer through the federation client. Without a peer
// both answer that none is configured, before their arguments are read.
//
// Thread safety: on the request thread; the peer's request counter moves.

#include <optional>
#include <string_view>

#include "engine/assistant/federation_client.h"
#include "engine/assistant/mcp_context.h"
#include "engine/base/error.h"
#include "engine/base/system.h"
#include "engine/documents/document_json.h"

namespace ostrel {

inline constexpr std::string_view kNoCentralMessage =
    "No central server configured; start with --central tcp://host:port";

// The tool's answer; none for a name that is neither tool.
Result<std::optional<ToolAnswer>> runFederationTool(const Clock& clock, const BrainHooks& hooks,
                                                    std::string_view database, CentralConfig* central,
                                                    std::string_view name, const Json& arguments);

}  // namespace ostrel
