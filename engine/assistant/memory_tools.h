#pragma once
// The memory tools of the assistant server: the writes (memory_save,
// federation_save, memory_save_batch, memory_relate, memory_unrelate,
// memory_supersede, memory_forget, memory_relabel) and the reads
// (memory_edges, memory_search, federation_search, memory_list,
// memory_hottest, memory_context), and the read operations the engine's C
// memory readers share with them.
//
// Every text from an assistant goes into Gremlin through nameLiteral; every
// text an answer carries is JSON-escaped. A tool refuses a bad argument
// with an answer (isError true); it fails with an engine error only where
// the engine failed.
//
// Thread safety: runs on the caller's thread, keeps no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/assistant/mcp_context.h"
#include "engine/assistant/memory_store.h"
#include "engine/base/error.h"
#include "engine/base/system.h"
#include "engine/documents/document_json.h"

namespace ostrel {

// Creates the Root when no memory vertex carries the name, sets the type,
// replaces the body when one is given and not empty, counts the access.
Result<void> saveMemoryEntity(const Clock& clock, const BrainHooks& hooks, std::string_view database,
                              std::string_view name, std::string_view type, std::optional<std::string_view> body);

// The ".property(...)" steps of a relation's properties (none: the default
// weight). InvalidEdgeProperty for anything the tools do not write.
Result<std::string> edgePropertySteps(const Json* properties);
// Why a relation's properties (the argument at `where`, e.g. "properties")
// are not written, naming the key or value and the rule it breaks (a key
// that is not plain or is reserved, a weight that is no number of at least
// 0, a number out of range, a value of another kind); none when they are
// written.
std::optional<std::string> edgePropertyProblem(const Json* properties, std::string_view where);

// Replaces the edges source -relation-> target with one edge: true when
// such an edge stood before (their maps into `replaced` when given).
// EndpointNotFound when either is not a memory vertex.
Result<bool> relateEntities(const BrainHooks& hooks, std::string_view database, std::string_view source,
                            std::string_view target, std::string_view relation, const Json* properties,
                            Json* replaced = nullptr);
// True when such an edge existed and was dropped.
Result<bool> unrelateEntities(const BrainHooks& hooks, std::string_view database, std::string_view source,
                              std::string_view target, std::string_view relation);

// A page of a listing: the results from `offset`, at most `limit` of them.
struct MemoryPage {
  std::size_t offset = 0;
  std::size_t limit = 20;
};

// Which part of a body memory_context shows: at most `bodyLimit` bytes from
// `bodyOffset`, cut at a character boundary.
struct ContextPage {
  std::size_t bodyOffset = 0;
  std::size_t bodyLimit = 256 * 1024;
};

// The read operations; each answers compact JSON.
// memory_edges: a page of the edges between the memory and other memories
// (outgoing first), with the total and the next page's offset.
Result<std::string> memoryEdges(const BrainHooks& hooks, std::string_view database, std::string_view name,
                                std::optional<std::string_view> relation, std::optional<std::string_view> direction,
                                MemoryPage page = {0, 100});
// The peers' name search (federation_search, the C reader): memories whose
// name contains the query, ASCII letters folded, with their whole bodies.
Result<std::string> memorySearch(const BrainHooks& hooks, std::string_view database, std::string_view query);
// memory_search: memories holding every word of the query (any order,
// Unicode letters folded) in their name, type or body; the name equal to
// the query first, then those with every word in the name, then the rest.
// Each result has a body preview; the answer says the total and the next
// page's offset.
Result<std::string> memoryFind(const BrainHooks& hooks, std::string_view database, std::string_view query,
                               MemoryPage page);
// Every memory (of one type) with its whole body: the C reader.
Result<std::string> memoryList(const BrainHooks& hooks, std::string_view database,
                               std::optional<std::string_view> type);
// memory_list: a page of the memories (of one type) by name, with body
// previews.
Result<std::string> memoryListPage(const BrainHooks& hooks, std::string_view database,
                                   std::optional<std::string_view> type, MemoryPage page);
// memory_hottest: the page.limit hottest from page.offset, with the total
// and the next page's offset.
Result<std::string> memoryHottest(const Clock& clock, const BrainHooks& hooks, std::string_view database,
                                  MemoryPage page);
// The memory, a part of its body, its neighbours (previews, at most 50)
// and its edges (at most 200). NotFound when no memory has the name.
// Counts the access (a failure of that is only logged).
Result<std::string> memoryContext(const Clock& clock, const BrainHooks& hooks, std::string_view database,
                                  std::string_view name, ContextPage page = {});

// One memory tool by name, after the request's checks; none for a name
// that is not one of them.
Result<std::optional<ToolAnswer>> runMemoryTool(const Clock& clock, const BrainHooks& hooks,
                                                std::string_view database, std::string_view name,
                                                const Json& arguments);

}  // namespace ostrel
