/*
 * Writes documents, sections, concepts and the edges between them as Gremlin scripts, which all
 * run through runGremlinChecked. Text reaches a script in two ways: arguments that are literals
 * bring their own quotes, while pid and rpair are set between apostrophes by the script template
 * and must hold none. upsertConcept is the centre: it looks a concept up in the caller's
 * ConceptIndex, extends or creates it, and records new keys there so that later calls find it. The
 * remaining helpers make the keys, digests and pipe lists the scripts store.
 */
#include "engine/assistant/knowledge_writes.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "engine/assistant/knowledge_queries.h"
#include "engine/assistant/note_targets.h"

namespace ostrel {
namespace {

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  unsigned int length = 0;
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size()) {
    // A failure of any digest step surfaces as bad_alloc, so a partly filled digest is never
    // returned.
    throw std::bad_alloc();
  }
  return digest;
}

std::string hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

// A text of blanks only gives the empty view. Otherwise a last non-blank byte must exist: for "
// ab " first is 2, last is 3 and the length is 2.
std::string_view trimLineBlanks(std::string_view text) noexcept {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

bool isTypeByte(unsigned char byte) noexcept {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
         byte == '_' || byte == '-';
}

// The concept's aliases text with `key` added (stored form).
void addAliasKey(std::string& aliases, std::string_view key) {
  const std::string entry = pipeSetEntry(key);
  // The list opens with a bar and each entry closes with one, so adding x and then y to an empty
  // text gives "|x|" and then "|x|y|".
  if (aliases.empty()) aliases.push_back('|');
  aliases.append(entry).push_back('|');
}

}  // namespace

std::string sha256Hex(std::string_view bytes) {
  const auto digest = sha256(bytes);
  return hex(digest.data(), digest.size());
}

std::string documentPid(std::string_view path) {
  const auto digest = sha256(path);
  // Half of the digest, 16 bytes, gives 32 hex digits. The same path bytes give the same pid, and
  // hex digits can stand between apostrophes without escaping.
  return hex(digest.data(), 16);
}

Result<Json> setDocumentExtractor(NoteToolContext& context, std::int64_t documentId, std::string_view literal) {
  return runGremlinChecked(context, fmt::format("g.V({}).property('extractor', {})", documentId, literal));
}

Result<Json> dropSection(NoteToolContext& context, std::string_view pid, std::int64_t sidx) {
  return runGremlinChecked(
      context, fmt::format("g.V().hasLabel('Section').has('pid', '{}').has('sidx', {}).drop()", pid, sidx));
}

Result<std::optional<std::int64_t>> createSection(NoteToolContext& context, const SectionWrite& section) {
  // The text fields are inserted as they are and must be complete literals, such as quotedLiteral
  // or pipeListLiteral make; only pid gets its apostrophes here. The closing id() makes the script
  // answer with the new vertex's id.
  auto answer = runGremlinChecked(
      context, fmt::format("g.addV('Section').property('pid', '{}').property('sidx', {}).property('start', {})"
                           ".property('end', {}).property('stitle', {}).property('summary', {})"
                           ".property('facts', {}).property('questions', {}).property('swhen', {})"
                           ".property('swhere', {}).id()",
                           section.pid, section.sidx, section.start, section.end, section.stitle, section.summary,
                           section.facts, section.questions, section.swhen, section.swhere));
  if (!answer) return fail(answer.error());
  // An answer without an integer gives an empty optional, not an error, so the caller has to check
  // for it before linking the section.
  return idFromAnswer(*answer);
}

Result<Json> linkDocumentSection(NoteToolContext& context, std::int64_t documentId, std::int64_t sectionId) {
  return runGremlinChecked(context, fmt::format("g.V({}).addE('has_section').to({})", documentId, sectionId));
}

Result<Json> linkMention(NoteToolContext& context, std::int64_t sectionId, std::int64_t conceptId) {
  return runGremlinChecked(context, fmt::format("g.V({}).addE('mentions').to({})", sectionId, conceptId));
}

Result<std::optional<std::int64_t>> upsertConcept(NoteToolContext& context, ConceptIndex& index,
                                                  std::string_view name, const std::vector<std::string_view>& aliases,
                                                  std::string_view kind) {
  // Cut first, so that the key and the stored name come from the same bytes.
  const std::string_view cut = truncateUtf8(name, kConceptNameLimit);
  const std::string key = conceptKey(cut);
  // A name of punctuation only, such as "?!", has an empty key: the call succeeds with none and
  // leaves graph and index alone.
  if (key.empty()) return std::optional<std::int64_t>();
  std::vector<std::string> aliasKeys;
  for (std::string_view alias : aliases) {
    std::string aliasKey = conceptKey(truncateUtf8(alias, kConceptNameLimit));
    // The concept's own key is no alias of itself. Repeated aliases may remain here; both branches
    // below filter them.
    if (!aliasKey.empty() && aliasKey != key) aliasKeys.push_back(std::move(aliasKey));
  }

  std::optional<std::int64_t> found;
  if (auto hit = index.byKey.find(key); hit != index.byKey.end()) found = hit->second;
  // The name's own key takes precedence; aliases are tried in the given order only when it is
  // unknown, and the first known one decides.
  for (std::size_t i = 0; !found && i < aliasKeys.size(); ++i) {
    if (auto hit = index.byKey.find(aliasKeys[i]); hit != index.byKey.end()) found = hit->second;
  }

  if (found) {
    const std::int64_t id = *found;
    std::string stored = index.aliasesById.contains(id) ? index.aliasesById[id] : std::string();
    bool changed = false;
    auto add = [&](const std::string& k) {
      // A key already in the index stays with the concept it points to, even another one, so no
      // key moves between concepts. This also skips an alias given twice, since the first round
      // has entered it.
      if (index.byKey.contains(k)) return;
      addAliasKey(stored, k);
      index.byKey[k] = id;
      changed = true;
    };
    // After a match through an alias the new name becomes an alias itself: with "car" known, the
    // name "Automobile" and the alias "Car" find that concept and add "automobile". Its stored
    // name and kind stay as they were.
    add(key);
    for (const std::string& aliasKey : aliasKeys) add(aliasKey);
    if (changed) {
      // The pieces are escaped already: the text is quoted, not escaped again.
      auto written =
          runGremlinChecked(context, fmt::format("g.V({}).property('aliases', {})", id, quoteGremlinString(stored)));
      if (!written) return fail(written.error());
      index.aliasesById[id] = std::move(stored);
    }
    return std::optional<std::int64_t>(id);
  }

  std::string stored;
  // Collected apart from the index because the keys need the new vertex's id, known only after the
  // script has run.
  std::vector<std::string> newKeys;
  for (const std::string& aliasKey : aliasKeys) {
    if (index.byKey.contains(aliasKey)) continue;
    bool seen = false;
    for (const std::string& k : newKeys) seen = seen || k == aliasKey;
    if (seen) continue;
    addAliasKey(stored, aliasKey);
    newKeys.push_back(aliasKey);
  }
  auto answer = runGremlinChecked(
      context, fmt::format("g.addV('Concept').property('ckey', {}).property('cname', {}).property('aliases', {})"
                           ".property('ckind', {}).id()",
                           quotedLiteral(key), quotedLiteral(trimLineBlanks(cut)), quoteGremlinString(stored),
                           quotedLiteral(truncateUtf8(kind, kConceptKindLimit))));
  if (!answer) return fail(answer.error());
  const auto id = idFromAnswer(*answer);
  // Without an id the index could not be filled, and a later call with the same name would create
  // the concept again, so this is an error.
  if (!id) return fail(Error::GraphError);
  // The name's key goes into the index but not into the aliases text, as the vertex holds it in
  // ckey.
  index.byKey[key] = *id;
  for (const std::string& k : newKeys) index.byKey[k] = *id;
  index.aliasesById[*id] = std::move(stored);
  return std::optional<std::int64_t>(*id);
}

Result<Json> findRelatedEdge(NoteToolContext& context, std::string_view rpair) {
  return runGremlinChecked(context,
                           fmt::format("g.E().hasLabel('rag_related').has('rpair', '{}').elementMap()", rpair));
}

Result<Json> setRelatedAssertions(NoteToolContext& context, std::int64_t edgeId, std::string_view literal) {
  return runGremlinChecked(context, fmt::format("g.E({}).property('rassert', {})", edgeId, literal));
}

Result<Json> createRelatedEdge(NoteToolContext& context, const RelatedEdgeWrite& edge) {
  // rpair must be the very text findRelatedEdge will search for, or the edge is not found again.
  // It gets its apostrophes here, while rtype and rassert must bring theirs.
  return runGremlinChecked(context, fmt::format("g.V({}).addE('rag_related').to({}).property('rtype', {})"
                                                ".property('rpair', '{}').property('rassert', {})",
                                                edge.from, edge.to, edge.rtype, edge.rpair, edge.rassert));
}

std::optional<std::int64_t> idFromAnswer(const Json& answer) noexcept {
  // Both [17] and a bare 17 give 17; an empty array gives none.
  const Json* first = answer.is_array() ? (answer.empty() ? nullptr : &answer.front()) : &answer;
  if (first == nullptr) return std::nullopt;
  return jsonInteger(*first);
}

// An answer without an integer counts as 0, so it cannot be told from a real count of zero.
std::int64_t countFromAnswer(const Json& answer) noexcept { return idFromAnswer(answer).value_or(0); }

Result<std::int64_t> countDocumentSections(NoteToolContext& context, std::string_view pid) {
  auto answer = runGremlinChecked(context, fmt::format("g.V().hasLabel('Section').has('pid', '{}').count()", pid));
  if (!answer) return fail(answer.error());
  return countFromAnswer(*answer);
}

Result<Json> markDocumentComplete(NoteToolContext& context, std::int64_t documentId, std::int64_t seconds) {
  // One script sets all three properties, so the status and its time and schema are sent together.
  return runGremlinChecked(context,
                           fmt::format("g.V({}).property('status', 'complete').property('ingested_at', {})"
                                       ".property('schema', 2)",
                                       documentId, seconds));
}

// An empty list gives '|' and the entries x and y give '|x|y|', the same form addAliasKey builds,
// with the apostrophes included. Nothing is escaped here beyond what pipeSetEntry does.
std::string pipeListLiteral(const std::vector<std::string_view>& items) {
  std::string literal = "'|";
  for (std::string_view item : items) {
    literal += pipeSetEntry(item);
    literal += '|';
  }
  literal += '\'';
  return literal;
}

// The direction counts: 3 to 7 gives "3>7", which differs from "7>3".
std::string relationPairKey(std::int64_t from, std::int64_t to) { return fmt::format("{}>{}", from, to); }

std::string assertionToken(std::string_view pid, std::string_view type) { return fmt::format("{}:{}", pid, type); }

// The list must already end in a bar: "|a|" and "b" give "|a|b|", but an empty list would give
// "b|" without the opening bar. The item is added unescaped.
std::string appendPipeItem(std::string_view pipe, std::string_view item) {
  std::string out(pipe);
  out += item;
  out += '|';
  return out;
}

std::string relationTypeForm(std::string_view given) {
  std::string type = normalizeName(truncateUtf8(given, kRelationTypeLimit));
  for (char& c : type) {
    // Works on bytes: "Part Of" becomes "part_of", and a two-byte UTF-8 letter becomes two
    // underscores. The result therefore holds no quote, bar or percent sign.
    if (!isTypeByte(static_cast<unsigned char>(c))) c = '_';
  }
  // A text that normalizes to nothing, such as "?!", still needs a type and gets the general one.
  return type.empty() ? std::string("related") : type;
}

}  // namespace ostrel
