#pragma once
// The work of the C document entry (ostreldb_document): one document
// command on a database named per call. The exported C function wraps this
// with the engine handle's registry and hands back a malloc'd copy of the
// text.
//
// Thread safety: as the document executor; each call has its own
// selection.

#include <optional>
#include <string>
#include <string_view>

#include "engine/storage/registry.h"

namespace ostrel {

// The exact reply to the ops the entry refuses (use and query): no "code".
inline constexpr std::string_view kOpNotAllowedReply = "{\"status\":\"error\",\"message\":\"OpNotAllowed\"}\n";

// Parses the command, refuses use and query (kOpNotAllowedReply) without
// selecting anything, selects `database` (opening it, created when
// missing), runs the command and answers its reply: the ok reply, or the
// error reply of a parse or command failure. None when the database cannot
// be selected (logged at level error in scope "ffi" as
// "ostreldb_document switchDatabase failed: <error name>") or memory runs
// out.
std::optional<std::string> runDocumentEntry(Registry& registry, std::string_view database, std::string_view command);

}  // namespace ostrel
