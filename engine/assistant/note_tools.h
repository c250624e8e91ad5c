#pragma once
// The note tools of the assistant server: note_add writes a Note vertex for
// the user (tied by an "annotates" edge to a concept, a document section or
// a memory node), note_list lists notes newest first with their targets,
// note_done ticks a note off or opens it again.
//
// Note texts and titles are stored URL-encoded (urlEncode) and read back
// with percentDecode; every other text reaches a script through the
// literal builders. Refusals are answers with isError set and write
// nothing.
//
// Thread safety: runs on the caller's thread, keeps no state.

#include <string_view>

#include "engine/assistant/gremlin_literals.h"
#include "engine/assistant/mcp_context.h"
#include "engine/base/error.h"
#include "engine/base/system.h"
#include "engine/documents/document_json.h"

namespace ostrel {

// One note tool. Fails with GraphError (a script failed, or note_add's
// script gave no element map of the new note) or OutOfMemory.
Result<ToolAnswer> handleNoteTool(const Clock& clock, NoteToolContext& context, std::string_view name,
                                  const Json& arguments);

// handleNoteTool for the request handler: GraphError becomes
// {"error":"GraphError","detail":...}, any other error but OutOfMemory
// {"error":"<name>"}.
Result<ToolAnswer> runNoteTool(const Clock& clock, const BrainHooks& hooks, std::string_view database,
                               std::string_view name, const Json& arguments);

// {"error":"<message>"}, isError true.
ToolAnswer writeErrorObject(std::string_view message);

// Newer first: objects before anything else, then the greater "ncreated",
// then the greater "t.id".
bool noteNewerFirst(const Json& a, const Json& b);
void sortNotes(Json& items);

// The title of a note: its first line with content, trimmed, at most 80
// characters (79 and "…" when longer).
std::string noteTitle(std::string_view text);

}  // namespace ostrel
