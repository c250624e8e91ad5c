#pragma once
// What rag_submit_concepts writes into the brain database: Section vertices
// linked from their Document, Concept vertices shared by every document
// that names them ("mentions" from a section), and "rag_related" edges
// between concepts that remember which documents asserted them. Also the
// document key and text hash every document tool computes.
//
// Every text that comes from a document, an argument or another vertex
// reaches a script as a quotedLiteral (or a pipe list built from escaped
// pieces); pids, hashes, pair keys and numbers are written as they are.
//
// Concept keys are compared decoded: the index (loadConceptIndex) holds
// keys and alias pieces percent-decoded, lookups use plain keys, and an
// aliases text is extended with escaped pieces (pipeSetEntry) and written
// without a second escape, so "O'Brien" or "100%" finds its Concept again.
//
// Thread safety: runs on the caller's thread; no state between calls.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/assistant/concept_index.h"
#include "engine/assistant/gremlin_literals.h"
#include "engine/base/error.h"
#include "engine/documents/document_json.h"

namespace ostrel {

inline constexpr std::size_t kConceptNameLimit = 100;
inline constexpr std::size_t kConceptKindLimit = 30;
inline constexpr std::size_t kRelationTypeLimit = 40;
inline constexpr std::size_t kExtractorLimit = 60;
inline constexpr std::size_t kMentionsPerSection = 12;

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);
// The document key: the first 16 bytes of SHA-256 of the path, in hex.
std::string documentPid(std::string_view path);

// A new Section; the texts are already Gremlin literals.
struct SectionWrite {
  std::string_view pid;
  std::int64_t sidx = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::string stitle, summary, facts, questions, swhen, swhere;
};

// A new "rag_related" edge; rtype and rassert are literals, rpair plain.
struct RelatedEdgeWrite {
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::string rtype;
  std::string rpair;
  std::string rassert;
};

Result<Json> setDocumentExtractor(NoteToolContext& context, std::int64_t documentId, std::string_view literal);
Result<Json> dropSection(NoteToolContext& context, std::string_view pid, std::int64_t sidx);
// The new Section's id; none when the answer holds none.
Result<std::optional<std::int64_t>> createSection(NoteToolContext& context, const SectionWrite& section);
Result<Json> linkDocumentSection(NoteToolContext& context, std::int64_t documentId, std::int64_t sectionId);
Result<Json> linkMention(NoteToolContext& context, std::int64_t sectionId, std::int64_t conceptId);

// The concept a name (or one of its aliases) stands for, created when the
// index knows none of them; none when the name's key is empty. Aliases the
// concept lacks join its "aliases"; the index is kept up to date.
Result<std::optional<std::int64_t>> upsertConcept(NoteToolContext& context, ConceptIndex& index,
                                                  std::string_view name, const std::vector<std::string_view>& aliases,
                                                  std::string_view kind);

Result<Json> findRelatedEdge(NoteToolContext& context, std::string_view rpair);
Result<Json> setRelatedAssertions(NoteToolContext& context, std::int64_t edgeId, std::string_view literal);
Result<Json> createRelatedEdge(NoteToolContext& context, const RelatedEdgeWrite& edge);

// The number of stored Sections of a document.
Result<std::int64_t> countDocumentSections(NoteToolContext& context, std::string_view pid);
Result<Json> markDocumentComplete(NoteToolContext& context, std::int64_t documentId, std::int64_t seconds);

// An integer answer, or an array's first element when it is an integer.
std::optional<std::int64_t> idFromAnswer(const Json& answer) noexcept;
// idFromAnswer, 0 when there is none.
std::int64_t countFromAnswer(const Json& answer) noexcept;

// The literal of a pipe list: each item percent-escaped with "|" as %7C.
std::string pipeListLiteral(const std::vector<std::string_view>& items);
// "<from>><to>"
std::string relationPairKey(std::int64_t from, std::int64_t to);
// "<pid>:<type>"
std::string assertionToken(std::string_view pid, std::string_view type);
// "<pipe text><item>|"
std::string appendPipeItem(std::string_view pipe, std::string_view item);
// The stored form of a relation type: at most 40 bytes, normalizeName,
// every byte but A-Z a-z 0-9 _ - as "_", "related" when nothing is left.
std::string relationTypeForm(std::string_view given);

}  // namespace ostrel
