#pragma once
// The document memory as the memory tools see it: memory nodes found by
// name, concepts found by key or alias, the sections that mention a
// concept, and the desktop server's "about" links from a memory node to the
// concepts it concerns (memory_save with "about" replaces them,
// memory_context shows them with their sections).
//
// Concept keys and aliases are compared in decoded form: the index holds
// every stored key and alias percent-decoded, and a name is looked up by
// its conceptKey, so "O'Brien" or "100%" always finds the Concept stored
// for it. A "|" inside an alias is stored as %7C (pipeSetEntry).
//
// Thread safety: runs on the caller's thread; no state between calls.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/assistant/gremlin_literals.h"
#include "engine/assistant/mcp_context.h"
#include "engine/base/error.h"
#include "engine/documents/document_json.h"

namespace ostrel {

// Keys and aliases decoded; a later entry for the same text wins.
struct ConceptIndex {
  std::unordered_map<std::string, std::int64_t> byKey;
  std::unordered_map<std::int64_t, std::string> aliasesById;  // as stored
};

struct SectionRef {
  std::string path;
  std::int64_t index = 0;
  std::string title;
  std::string summary;
  std::int64_t start = 0;
  std::int64_t end = 0;
};

// The script runner of the document tools on the rag context's brain.
NoteToolContext ragToolContext(const RagContext& rag);

Result<std::optional<std::int64_t>> findRootByName(NoteToolContext& context, std::string_view name);
Result<ConceptIndex> loadConceptIndex(NoteToolContext& context);
// The stored (percent-escaped) "cname".
Result<std::optional<std::string>> conceptName(NoteToolContext& context, std::int64_t id);
// At most 12 sections that mention the concept, with their document path.
Result<std::vector<SectionRef>> conceptMentions(NoteToolContext& context, std::int64_t id);
Json writeSectionRef(const std::vector<SectionRef>& sections);

// After memory_save: replaces the node's about-links when the call gave
// "about"; none leaves memory_save's answer as it is.
Result<std::optional<ToolAnswer>> linkMemoryAbout(const RagContext& rag, const Json& arguments,
                                                  std::string_view saveAnswer);
// After memory_context: the answer with "about" (concepts and their
// sections) added; none on any failure or without links.
std::optional<std::string> memoryContextWithAbout(const RagContext& rag, const Json& arguments,
                                                  std::string_view contextAnswer);

// {"results": <answer>}
std::string resultsJson(std::string_view answer);

}  // namespace ostrel
