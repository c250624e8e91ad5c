#pragma once
// Small operations the document tools share: the Document record as read
// back from the graph, the wording of a failed Gremlin run, the Gremlin
// texts of a memory body's chunk rope, readers of JSON members and answers,
// and the best-matching piece of a stored pipe list.
//
// Thread safety: pure functions, except runEdgeEndpointsQuery, which runs
// a script through the context's hooks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/assistant/gremlin_literals.h"
#include "engine/base/error.h"
#include "engine/documents/document_json.h"

namespace ostrel {

// One Document vertex; texts as stored (still escaped where written so).
struct DocumentRecord {
  std::int64_t id = 0;
  std::string hash;
  std::string status;  // "ingesting" or "complete"
  std::int64_t nsections = 0;
  std::int64_t size = 0;
  std::int64_t modified = 0;
  std::int64_t schema = 1;
  std::string sread;
};

// None without an integer "t.id"; other members take their defaults.
std::optional<DocumentRecord> parseDocumentRecord(const Json& elementMap);

// "<message> <- <detail>".
std::string errorText(std::string_view message, std::string_view detail);

// The ids of an edge's two vertices, by the Gremlin run rule.
Result<Json> runEdgeEndpointsQuery(NoteToolContext& context, std::int64_t edgeId);

std::string continuesQuery(std::int64_t id);
std::string chunkCountQuery(std::int64_t id);
std::string bodyQuery(std::int64_t id);
// "memory:<name>"
std::string memoryDocumentPath(std::string_view name);

std::optional<std::string_view> objectString(const Json& object, std::string_view key);
std::optional<std::int64_t> objectInteger(const Json& object, std::string_view key);
// A bare integer, or an array's first element when it is one; fails with
// the JSON reader's error on text that is not JSON.
Result<std::optional<std::int64_t>> parseFirstInteger(std::string_view answer);

// The decoded piece of a "|" list holding the most query words (ASCII case
// ignored); ties keep the earlier piece, no match gives the empty text.
struct PieceMatch {
  std::string piece;
  std::uint32_t count = 0;
};
PieceMatch bestPieceMatch(std::string_view stored, const std::vector<std::string_view>& words);

}  // namespace ostrel
