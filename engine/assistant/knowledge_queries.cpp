/*
 * Turns graph answers into plain values and builds the short scripts that fetch them. The readers
 * give none for a missing or wrongly typed member instead of failing, and parseDocumentRecord
 * relies on that to fill its defaults. Only runEdgeEndpointsQuery runs a script; the other query
 * functions return text for the caller to run.
 */
#include "engine/assistant/knowledge_queries.h"

#include <fmt/format.h>

namespace ostrel {

std::optional<DocumentRecord> parseDocumentRecord(const Json& elementMap) {
  if (!elementMap.is_object()) return std::nullopt;
  const auto id = objectInteger(elementMap, "t.id");
  if (!id) return std::nullopt;
  DocumentRecord record;
  record.id = *id;
  record.hash = std::string(objectString(elementMap, "hash").value_or(""));
  record.status = std::string(objectString(elementMap, "status").value_or(""));
  record.sread = std::string(objectString(elementMap, "sread").value_or(""));
  record.nsections = objectInteger(elementMap, "nsections").value_or(0);
  record.size = objectInteger(elementMap, "size").value_or(0);
  record.modified = objectInteger(elementMap, "modified").value_or(0);
  // A vertex without this property counts as schema 1; markDocumentComplete writes 2.
  record.schema = objectInteger(elementMap, "schema").value_or(1);
  return record;
}

std::string errorText(std::string_view message, std::string_view detail) {
  return fmt::format("{} <- {}", message, detail);
}

Result<Json> runEdgeEndpointsQuery(NoteToolContext& context, std::int64_t edgeId) {
  return runGremlinChecked(context, fmt::format("g.E({}).bothV().id()", edgeId));
}

std::string continuesQuery(std::int64_t id) { return fmt::format("g.V({}).out('CONTINUES').id()", id); }
std::string chunkCountQuery(std::int64_t id) { return fmt::format("g.V({}).values('chunk_count')", id); }
std::string bodyQuery(std::int64_t id) { return fmt::format("g.V({}).values('body')", id); }
std::string memoryDocumentPath(std::string_view name) { return fmt::format("memory:{}", name); }

std::optional<std::string_view> objectString(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const Json* value = jsonMember(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  // The view points into the JSON value, which must stay alive and unchanged while it is used.
  return std::string_view(value->get_ref<const std::string&>());
}

std::optional<std::int64_t> objectInteger(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const Json* value = jsonMember(object, key);
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  // is_number_integer also holds for unsigned values; 9223372036854775808 would turn negative in
  // the conversion below, so it counts as no integer.
  if (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return value->get<std::int64_t>();
}

Result<std::optional<std::int64_t>> parseFirstInteger(std::string_view answer) {
  auto value = readJson(answer);
  if (!value) return fail(value.error());
  // An empty array is a valid answer without a value and gives none, not an error.
  const Json* first = value->is_array() ? (value->empty() ? nullptr : &value->front()) : &*value;
  if (first == nullptr || !first->is_number_integer()) return std::optional<std::int64_t>();
  if (first->is_number_unsigned() && first->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::optional<std::int64_t>();
  }
  return std::optional<std::int64_t>(first->get<std::int64_t>());
}

// The words must be lower-case already, since only the piece is folded. Each word counts once per
// piece however often it occurs: for "|Red%20Fox|red|" and the words red and fox, "Red Fox" wins
// with 2.
PieceMatch bestPieceMatch(std::string_view stored, const std::vector<std::string_view>& words) {
  PieceMatch best;
  std::size_t at = 0;
  while (at <= stored.size()) {
    // min turns "not found" into the text's end, so a last piece without a closing bar is read
    // too; `at` then passes the end and stops the loop.
    const auto bar = std::min(stored.find('|', at), stored.size());
    const auto piece = stored.substr(at, bar - at);
    at = bar + 1;
    if (piece.empty()) continue;
    // Decoding comes after the split, so an escaped bar (%7C) inside a piece does not divide it.
    std::string decoded = percentDecode(piece);
    std::string lower = decoded;
    for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    std::uint32_t count = 0;
    for (std::string_view word : words) {
      if (lower.find(word) != std::string::npos) ++count;
    }
    if (count > best.count) best = {std::move(decoded), count};
  }
  return best;
}

}  // namespace ostrel
