#pragma once
// The tools only the desktop server has: list_sources and query_source,
// which read the databases the user offers, and the seven rag_* document
// tools; plus the refusal of the five tools the desktop server does not
// offer. Every other tool name is left to the memory server.
//
// Thread safety: runs on the assistant server thread, one request at a
// time; throws std::bad_alloc when memory runs out.

#include <optional>
#include <string>
#include <string_view>

#include "engine/assistant/mcp_context.h"
#include "engine/base/error.h"
#include "engine/documents/document_json.h"

namespace ostrel {

// The tool result for a tool handled here, none for any other. Fails with
// OutOfMemory only.
Result<std::optional<std::string>> handleDesktopToolCall(const Json& id, const Json& request,
                                                         const DesktopContext& desktop);

// Runs one document tool (`name` is one of the seven rag_* names). Fails
// with GraphError after setting `lastGremlinError`, or another engine error.
Result<ToolAnswer> handleRagTool(const RagContext& rag, const Json& arguments, std::string_view name,
                                 std::string& lastGremlinError);

// True when a key or string anywhere in the value holds a NUL byte: such
// arguments are refused, since a script or a name must reach the engine
// and the activity observer as one C text.
bool holdsNulByte(const Json& value) noexcept;

// The refusal of arguments holding NUL bytes.
inline constexpr std::string_view kNulArgumentsMessage = "Arguments must not contain NUL bytes";

}  // namespace ostrel
