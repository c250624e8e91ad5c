#pragma once
// The seven rag_* document tools of the desktop assistant server: the
// state of the brain, the listing of the chosen folders' documents against
// it, beginning a document, handing out its sections, taking the
// assistant's section reports back as Sections, Concepts and relations,
// searching, and forgetting a document again.
//
// The graph is the only state: every call reads what it needs through the
// brain's query hook and writes each change as its own script. A refusal
// (a missing argument, a document not begun) is an answer with isError
// set; a failed script ends the call with GraphError and the call's
// lastGremlinError saying why.
//
// Thread safety: runs on the assistant server thread, one call at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/assistant/gremlin_literals.h"
#include "engine/assistant/knowledge_queries.h"
#include "engine/assistant/mcp_context.h"
#include "engine/base/error.h"
#include "engine/base/system.h"
#include "engine/documents/document_json.h"

namespace ostrel {

inline constexpr std::int64_t kReadingSchema = 2;

// One document tool call.
struct RagCall {
  const RagContext& rag;
  const Json& arguments;  // an object
  NoteToolContext gremlin;
  const Clock& clock;
};

RagCall makeRagCall(const RagContext& rag, const Json& arguments, const Clock& clock);

// Runs one document tool with the given clock (`name` is one of the seven
// rag_* names; any other answers NotImplemented).
Result<ToolAnswer> runRagTool(const RagContext& rag, const Json& arguments, std::string_view name,
                              std::string& lastGremlinError, const Clock& clock);

// A memory node that reads as a document.
struct MemoryDocument {
  std::string name;
  std::string path;  // "memory:<name>"
  std::string pid;
  std::uint64_t size = 0;
  std::string hash;
};

// At most 2000 memory documents; none without document words.
Result<std::vector<MemoryDocument>> listMemoryDocuments(RagCall& call);
Result<std::optional<DocumentRecord>> findDocumentByPid(NoteToolContext& context, std::string_view pid);
// "new", "ingesting", "outdated", "ingested" or "changed" of a memory
// document against its stored Document.
std::string_view memoryDocumentStatus(const std::optional<DocumentRecord>& stored, std::string_view hash);

// The reading instructions of a begun document.
std::string_view readingInstructions(bool light) noexcept;

// The tools, each answering its refusals itself.
Result<ToolAnswer> ragStatus(RagCall& call);
Result<ToolAnswer> ragListDocuments(RagCall& call);
Result<ToolAnswer> ragBeginDocument(RagCall& call);
Result<ToolAnswer> ragReadSections(RagCall& call);
Result<ToolAnswer> ragSubmitConcepts(RagCall& call);
Result<ToolAnswer> ragSearch(RagCall& call);
Result<ToolAnswer> ragForgetDocument(RagCall& call);

// Takes a document's Sections, its assertion tokens and the concepts left
// without mentions, relations or memory links out of the graph; the
// Document vertex stays.
Result<void> dropDocumentGraph(RagCall& call, std::string_view pid);

}  // namespace ostrel
