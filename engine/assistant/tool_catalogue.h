#pragma once
// The answer to "tools/list". The memory server lists its eighteen memory,
// federation and solver tools and then the three note tools; the desktop
// server rewrites that reply: it leaves out the five tools it does not
// offer, gives memory_save an "about" argument and appends the data-source
// and document tools. Each list is built anew per request.
//
// Thread safety: pure functions. They throw std::bad_alloc when memory runs
// out.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/documents/document_json.h"

namespace ostrel {

// The memory server's reply without the note tools.
std::string writeToolsList(const Json& id);
// The reply with the note tools appended to result.tools (byte for byte the
// reply when it has no result.tools).
Result<std::string> addNoteTools(std::string_view reply);
// The desktop rewrite of the memory server's reply.
Result<std::string> desktopToolsList(std::string_view reply, bool hasDocumentMemory, bool desktopMode);

// desktopToolsList(addNoteTools(writeToolsList(id))) in one pass, without
// writing and reading the intermediate texts.
std::string writeDesktopToolsList(const Json& id, bool hasDocumentMemory, bool desktopMode);

// Checks a tools/call's arguments against the input schema of the tool as
// the server lists it (the desktop list when `desktop`): the refusal text
// naming the first argument whose JSON type is not the one listed, with
// that type ("'body' must be a string", "'sections[0].index' must be an
// integer"); none when every given argument has its type. Arguments the
// schema does not name, and null for one that is not required, pass; the
// tool checks its required arguments itself. In arrays a string stands where an object
// is listed (a name, or an object as JSON text, as the tools read them).
// A tool the list does not hold passes.
std::optional<std::string> argumentTypeProblem(std::string_view tool, const Json& arguments, bool desktop,
                                               bool hasDocumentMemory, bool desktopMode);

// The five tools only a memory server without the desktop layer offers.
bool isPeerOnlyTool(std::string_view name) noexcept;
// {"sources":[...]}, minified.
std::string listSourcesJson(const std::vector<std::string_view>& sources);

}  // namespace ostrel
