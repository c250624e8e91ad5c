// rag_search: the concepts whose keys or aliases hold the query's words,
// with the sections that mention them, their related concepts and the
// memory nodes about them; and the sections whose facts, questions or
// summary hold its terms. Reads only.
//
// Keys and alias pieces are compared decoded, so a key holding an
// apostrophe or a percent sign matches the query as typed.

#include <algorithm>
#include <array>
#include <map>
#include <variant>

#include <fmt/format.h>

#include "engine/assistant/concept_index.h"
#include "engine/assistant/document_tools.h"
#include "engine/assistant/knowledge_queries.h"
#include "engine/assistant/mcp_replies.h"
#include "engine/assistant/tool_arguments.h"

namespace ostrel {
namespace {

// Scores the stored concepts and sections against the query in memory: one query fetches all
// Concept vertices, another all Section vertices, and the ranking is done here. The query is first
// turned into a key, then split into tokens for the concepts and, without the stop words, into
// terms for the sections. Each list is sorted and cut to the limit on its own, so a reply can hold
// up to 'limit' of both. Concepts are expanded by conceptResult only after the cut.
constexpr std::int64_t kDefaultLimit = 6;
constexpr std::int64_t kMaxLimit = 20;
// The apostrophe and the hyphen split words too, so "well-known" gives two tokens.
constexpr std::string_view kSeparators = " \t\n,;:.!?()[]{}/-_\"'";
constexpr std::string_view kHint =
    "Read a section's text with rag_read_sections {path, from: index, count: 1} after rag_begin_document.";

// Applied to the section terms only; concept scoring uses the full token list, since a name may
// contain such a word. The array size has to be changed along with the list: a size too large
// would add empty entries.
constexpr std::array<std::string_view, 45> kStopWords = {
    "the",  "and",   "for",   "with",  "what", "who",   "whom",  "when",   "where", "why",  "how",  "did",
    "does", "was",   "were",  "are",   "about", "his",  "her",   "from",   "that",  "this", "have", "has",
    "into", "over",  "any",   "all",   "which", "there", "their", "you",   "your",  "can",  "could", "would",
    "should", "tell", "say",  "said",  "not",  "but",   "out",   "its",    "than"};

bool isStopWord(std::string_view word) noexcept {
  return std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end();
}

// Pieces under two bytes are dropped: "king's gate" gives "king" and "gate" but not "s". The
// results are views into 'key', which must outlive them.
std::vector<std::string_view> tokensOf(std::string_view key) {
  std::vector<std::string_view> tokens;
  std::size_t at = 0;
  while (at < key.size()) {
    const auto end = std::min(key.find_first_of(kSeparators, at), key.size());
    if (end - at >= 2) tokens.push_back(key.substr(at, end - at));
    at = end + 1;
  }
  return tokens;
}

bool contains(std::string_view text, std::string_view part) noexcept { return text.find(part) != std::string_view::npos; }

// The decoded pieces of a stored pipe list, each between pipes.
std::string decodedPipeSet(std::string_view stored) {
  // The list is split before decoding, so a pipe that appears only through decoding cannot shift
  // the split. The real pipes are put back: "|king%27s|gate|" becomes "|king's|gate|", which lets
  // the caller search for a whole alias with its pipes.
  std::string out;
  std::size_t at = 0;
  while (at <= stored.size()) {
    const auto bar = std::min(stored.find('|', at), stored.size());
    out += percentDecode(stored.substr(at, bar - at));
    if (bar < stored.size()) out += '|';
    at = bar + 1;
  }
  return out;
}

std::vector<std::string> pipePieces(std::string_view stored) {
  std::vector<std::string> pieces;
  std::size_t at = 0;
  while (at <= stored.size()) {
    const auto bar = std::min(stored.find('|', at), stored.size());
    // Empty pieces are skipped, so the outer pipes add nothing: "|a|b|" gives two pieces. They are
    // returned as stored, without decoding.
    if (bar > at) pieces.emplace_back(stored.substr(at, bar - at));
    at = bar + 1;
  }
  return pieces;
}

// A concept that scored above zero. The decoded key also serves as the tie-break in sorting and as
// the name when none is stored.
struct ConceptHit {
  std::int64_t id = 0;
  std::string name;
  std::string key;  // decoded
  std::string aliases;  // as stored
  std::uint32_t score = 0;
};

struct SectionHit {
  std::string path;
  std::int64_t index = 0;
  std::string summary;
  // Points at a string literal ("summary", "facts" or "questions"), so it needs no owner.
  std::string_view matchedIn;
  std::string matched;
  std::uint32_t score = 0;
};

// Expands one hit with its mentions, at most 10 related edges and at most 20 memory nodes. Each
// edge takes up to three queries and each node two, which is why ragSearch cuts its list first. A
// failed query fails the whole search; an incomplete edge or node is just left out.
Result<Json> conceptResult(RagCall& call, const ConceptHit& hit) {
  auto sections = conceptMentions(call.gremlin, hit.id);
  if (!sections) return fail(sections.error());

  Json related = Json::array();
  auto edges = runGremlinChecked(call.gremlin, fmt::format("g.V({}).bothE('rag_related').limit(10).id()", hit.id));
  if (!edges) return fail(edges.error());
  if (edges->is_array()) {
    for (const Json& edgeValue : *edges) {
      const auto edge = jsonInteger(edgeValue);
      if (!edge) continue;
      auto ends = runEdgeEndpointsQuery(call.gremlin, *edge);
      if (!ends) return fail(ends.error());
      if (!ends->is_array() || ends->empty()) continue;
      std::optional<std::int64_t> other;
      for (const Json& end : *ends) {
        // bothE returns edges in either direction, so the neighbour is whichever end is not the
        // hit itself. An edge from the concept to itself leaves 'other' empty and is skipped.
        if (const auto id = jsonInteger(end); id && *id != hit.id) other = *id;
      }
      if (!other) continue;
      auto map = runGremlinChecked(call.gremlin, fmt::format("g.E({}).elementMap()", *edge));
      if (!map) return fail(map.error());
      if (!map->is_array() || map->empty() || !map->front().is_object()) continue;
      const Json& object = map->front();
      // The number of pieces in the list is the number of assertions: "|x|y|" counts as 2.
      const auto assertions = pipePieces(objectString(object, "rassert").value_or("")).size();
      auto name = conceptName(call.gremlin, *other);
      if (!name) return fail(name.error());
      if (!*name) continue;
      Json entry = Json::object();
      entry["name"] = percentDecode(**name);
      entry["relation"] = std::string(objectString(object, "rtype").value_or("related"));
      entry["assertions"] = assertions;
      related.push_back(std::move(entry));
    }
  }

  Json aliases = Json::array();
  for (std::string& piece : pipePieces(hit.aliases)) aliases.push_back(std::move(piece));

  Json memory = Json::array();
  auto roots = runGremlinChecked(
      call.gremlin, fmt::format("g.V({}).in('about').hasLabel('Root').id().dedup().limit(20)", hit.id));
  if (!roots) return fail(roots.error());
  if (roots->is_array()) {
    for (const Json& rootValue : *roots) {
      const auto root = jsonInteger(rootValue);
      if (!root) continue;
      auto name = runGremlinChecked(call.gremlin, fmt::format("g.V({}).values('name')", *root));
      if (!name) return fail(name.error());
      if (!name->is_array() || name->empty() || !name->front().is_string()) continue;
      auto type = runGremlinChecked(call.gremlin, fmt::format("g.V({}).values('type')", *root));
      if (!type) return fail(type.error());
      Json entry = Json::object();
      entry["name"] = name->front();
      // A node without a type is still listed, with an empty string; one without a name was
      // skipped above.
      entry["type"] = type->is_array() && !type->empty() && type->front().is_string() ? type->front() : Json("");
      memory.push_back(std::move(entry));
    }
  }

  Json result = Json::object();
  result["name"] = hit.name;
  result["aliases"] = std::move(aliases);
  result["sections"] = writeSectionRef(*sections);
  result["related"] = std::move(related);
  result["memory"] = std::move(memory);
  return result;
}

}  // namespace

Result<ToolAnswer> ragSearch(RagCall& call) {
  const auto query = objectString(call.arguments, "query");
  if (!query) return toolErrorText("Missing 'query' argument");
  // 1 to 20, as the tool's description says; a number outside is refused,
  // not taken as the nearest.
  const auto taken = wholeNumberArgument(call.arguments, "limit", kDefaultLimit, 1, kMaxLimit);
  if (const auto* refusal = std::get_if<std::string>(&taken)) return toolErrorText(*refusal);
  const std::int64_t limit = std::get<std::int64_t>(taken);
  const std::string key = conceptKey(*query);
  if (key.empty()) return toolErrorText("The query is empty");
  // The tokens and terms are views into 'key', so it has to stay alive and unchanged until the
  // section scoring is done.
  const std::vector<std::string_view> tokens = tokensOf(key);
  std::vector<std::string_view> terms;
  for (std::string_view token : tokens) {
    if (!isStopWord(token)) terms.push_back(token);
  }

  std::vector<ConceptHit> hits;
  auto concepts = runGremlinChecked(call.gremlin, "g.V().hasLabel('Concept').elementMap()");
  if (!concepts) return fail(concepts.error());
  if (concepts->is_array()) {
    // With its pipes the key matches only a complete alias: "|gate|" is not found in "|red gate|".
    const std::string wrappedKey = fmt::format("|{}|", key);
    for (const Json& element : *concepts) {
      const auto id = objectInteger(element, "t.id");
      const auto storedKey = objectString(element, "ckey");
      if (!id || !storedKey) continue;
      ConceptHit hit;
      hit.id = *id;
      hit.key = percentDecode(*storedKey);
      hit.aliases = std::string(objectString(element, "aliases").value_or(""));
      const std::string aliases = decodedPipeSet(hit.aliases);
      std::uint32_t score = 0;
      // A full match on the key or an alias gives 100, a key that merely contains the query 40,
      // and each token adds 8 for the key and 5 for the aliases. For the query "red gate" and no
      // aliases, the key "red gate" scores 116, "old red gate" 56 and "gate" 8.
      if (hit.key == key || contains(aliases, wrappedKey)) {
        score = 100;
      } else if (contains(hit.key, key)) {
        score = 40;
      }
      for (std::string_view token : tokens) {
        if (contains(hit.key, token)) score += 8;
        if (contains(aliases, token)) score += 5;
      }
      if (score == 0) continue;
      hit.score = score;
      const auto name = objectString(element, "cname");
      hit.name = name ? percentDecode(*name) : hit.key;
      hits.push_back(std::move(hit));
    }
  }
  std::stable_sort(hits.begin(), hits.end(), [](const ConceptHit& a, const ConceptHit& b) {
    if (a.score != b.score) return a.score > b.score;
    // Equal scores are ordered by key, so the cut does not depend on the order in which the graph
    // returned the concepts.
    return a.key < b.key;
  });
  if (hits.size() > static_cast<std::size_t>(limit)) hits.resize(static_cast<std::size_t>(limit));

  Json conceptResults = Json::array();
  for (const ConceptHit& hit : hits) {
    auto result = conceptResult(call, hit);
    if (!result) return fail(result.error());
    conceptResults.push_back(std::move(*result));
  }

  std::vector<SectionHit> sectionHits;
  // A query of stop words alone has no terms and gives an empty section list; its concepts have
  // been searched all the same.
  if (!terms.empty()) {
    auto sections = runGremlinChecked(call.gremlin, "g.V().hasLabel('Section').elementMap()");
    if (!sections) return fail(sections.error());
    // Remembers each path found by document id, so sections of one document share a single lookup.
    // std::less<> allows the search by string_view without building a string.
    std::map<std::string, std::string, std::less<>> paths;
    if (sections->is_array()) {
      for (const Json& element : *sections) {
        const auto pid = objectString(element, "pid");
        if (!pid) continue;
        const std::string_view facts = objectString(element, "facts").value_or("");
        const std::string_view questions = objectString(element, "questions").value_or("");
        std::string summary = percentDecode(objectString(element, "summary").value_or(""));
        std::string lower = summary;
        // Lowers ASCII letters only; the copy is for matching, and the reply keeps the summary's
        // own spelling.
        for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        PieceMatch f = bestPieceMatch(facts, terms);
        PieceMatch q = bestPieceMatch(questions, terms);
        std::uint32_t s = 0;
        for (std::string_view term : terms) s += contains(lower, term) ? 1 : 0;
        // Matches in facts and questions weigh 4 each and in the summary 2. With counts of 2, 1
        // and 1 the score is 8 + 4 + 2 = 14.
        std::uint32_t score = 4 * f.count + 4 * q.count + 2 * s;
        if (score == 0) continue;
        // The whole query found inside the best fact earns 10 more, for queries of at least two
        // terms. This has to come before f.piece is moved away below.
        if (terms.size() >= 2 && !f.piece.empty()) {
          std::string factLower = f.piece;
          for (char& c : factLower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
          if (contains(factLower, key)) score += 10;
        }
        SectionHit hit;
        hit.matchedIn = "summary";
        hit.matched = summary;
        // The field with the highest count is shown as the match. The comparisons are strict, so a
        // tie stays with the summary first, then the facts: counts of 1, 2 and 2 give "facts".
        std::uint32_t best = s;
        if (f.count > best) {
          hit.matchedIn = "facts";
          hit.matched = std::move(f.piece);
          best = f.count;
        }
        if (q.count > best) {
          hit.matchedIn = "questions";
          hit.matched = std::move(q.piece);
        }
        auto known = paths.find(*pid);
        if (known == paths.end()) {
          auto path = runGremlinChecked(
              call.gremlin, fmt::format("g.V().hasLabel('Document').has('pid', {}).values('dpath')", quotedLiteral(*pid)));
          if (!path) return fail(path.error());
          // A section whose document has no stored path is left out, as the caller would have
          // nothing to pass to rag_read_sections.
          if (!path->is_array() || path->empty() || !path->front().is_string()) continue;
          known = paths.emplace(std::string(*pid), percentDecode(path->front().get_ref<const std::string&>())).first;
        }
        hit.path = known->second;
        hit.index = objectInteger(element, "sidx").value_or(0);
        hit.summary = std::move(summary);
        hit.score = score;
        sectionHits.push_back(std::move(hit));
      }
    }
    // Sections with equal scores keep the order in which the graph returned them.
    std::stable_sort(sectionHits.begin(), sectionHits.end(),
                     [](const SectionHit& a, const SectionHit& b) { return a.score > b.score; });
    if (sectionHits.size() > static_cast<std::size_t>(limit)) sectionHits.resize(static_cast<std::size_t>(limit));
  }

  Json sectionResults = Json::array();
  for (SectionHit& hit : sectionHits) {
    Json entry = Json::object();
    entry["path"] = std::move(hit.path);
    entry["index"] = hit.index;
    entry["summary"] = std::move(hit.summary);
    entry["matched_in"] = std::string(hit.matchedIn);
    entry["matched"] = std::move(hit.matched);
    entry["score"] = hit.score;
    sectionResults.push_back(std::move(entry));
  }
  Json reply = Json::object();
  reply["concepts"] = std::move(conceptResults);
  reply["sections"] = std::move(sectionResults);
  reply["hint"] = std::string(kHint);
  return ToolAnswer{jsonText(reply), false};
}

}  // namespace ostrel
