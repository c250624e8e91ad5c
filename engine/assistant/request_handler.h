#pragma once
// The assistant server's JSON-RPC request handler: checks the envelope,
// runs the desktop layer when the server has one (tool-name reporting, the
// rewritten tool list and initialize reply, the desktop tools) and
// otherwise the memory server ("initialize", "ping", "tools/list",
// "tools/call" with the memory, note, solver and federation tools).
//
// A request without an id is a notification: it is handled (a tool call
// runs) but never answered.
//
// A body whose strings escape a lone surrogate ("\ud800" unpaired) is JSON
// the reader cannot hold: it runs nothing and is answered by its id, with
// -32602 "Invalid params: \"<path>\" holds a lone surrogate (\ud800),
// which is no character" naming the member (-32600 "Invalid Request" for a
// member outside "params"; id null when the id itself holds one).
//
// Thread safety: requests may be handled on several threads at once; tool
// calls take the context's toolCalls lock, so tools run one at a time. The
// tool name it reports lives in the calling thread's slot.

#include <optional>
#include <string>
#include <string_view>

#include "engine/assistant/mcp_context.h"
#include "engine/base/error.h"
#include "engine/documents/document_json.h"

namespace ostrel {

// The reply text, none when nothing is to be sent, or the engine error the
// request failed with (OutOfMemory, or a failure of a tool's operation that
// is not turned into an answer); the transport answers such a failure with
// handleHttpJsonRpc.
Result<std::optional<std::string>> handleMcpRequest(const McpRequestContext& context, std::string_view body);

// The answer for a request whose handler failed with `error`: -32700 for a
// body that is not JSON (one with a lone surrogate answered as above),
// -32600 for one that is not an object, nothing for a notification, a tool
// result {"error":"<name>"} for "tools/call", otherwise -32603 with the
// error's name. Empty when nothing is to be sent.
std::string handleHttpJsonRpc(std::string_view body, Error error);

}  // namespace ostrel
