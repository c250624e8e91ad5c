/*
 * Joins section vertices to the documents holding them and yields places with titles, byte ranges
 * and digests. DocumentPlace::places runs two chained queries and hands both answers to
 * placesFromAnswers, which pairs them by "pid", builds each place with make and sorts the result.
 * The same places can be written to JSON and read back. The SectionText functions then work on the
 * document's text with a place's byte offsets, finding its first content line or converting the
 * range to UTF-16 units.
 */
#include "kit/documents/document_place.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kit/engine/graph_connection.h"
#include "kit/graph/graph_strings.h"
#include "kit/text/text_forms.h"
#include "kit/text/unicode.h"
#include "kit/text/utf8.h"

namespace ostrel::kit {
namespace {

// The returned pointer refers into the map, so it is valid only while that map lives and the entry
// stays in place.
const std::string* property(const PropertyMap& map, std::string_view key) {
  auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : &it->second;
}

// Trailing slashes are dropped first, so "/a/b/" gives "b". The loop stops at one character, which
// lets "/" stand for itself instead of becoming empty.
std::string lastPathComponent(const std::string& path) {
  std::string_view view = path;
  while (view.size() > 1 && view.back() == '/') view.remove_suffix(1);
  const auto slash = view.rfind('/');
  if (slash == std::string_view::npos || view.size() == 1) return std::string(view);
  return std::string(view.substr(slash + 1));
}

}  // namespace

std::optional<std::int64_t> propertyNumber(std::string_view text) {
  // Integers are tried first because a double can't hold every 64-bit value: "9007199254740993"
  // stays exact here but would lose its last digit as a double. The fallback takes text such as
  // "12.9", giving 12.
  if (auto integer = parseDecimalInteger(text)) return integer;
  auto number = parseCDouble(text);
  if (!number) return std::nullopt;
  const double truncated = std::trunc(*number);
  // [-2^63, 2^63): both bounds are exact doubles.
  if (truncated < -9223372036854775808.0 || truncated >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(truncated);
}

std::string percentDecodedOrSame(std::string_view text) {
  auto decoded = percentDecoded(text);
  return decoded ? std::move(*decoded) : std::string(text);
}

std::string sha256Hex(std::string_view bytes) {
  // The buffer fits the largest digest OpenSSL supports; EVP_Digest sets length to the 32 bytes
  // SHA-256 uses.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Requires a non-empty path and a range whose end is not before its start; an empty range is
// accepted. sectionID and documentID stay unset here, and placesFromAnswers fills them in.
std::optional<DocumentPlace> DocumentPlace::make(const PropertyMap& section, const PropertyMap& document) {
  const std::string* dpath = property(document, "dpath");
  if (dpath == nullptr) return std::nullopt;
  DocumentPlace place;
  place.path = percentDecodedOrSame(*dpath);
  if (place.path.empty()) return std::nullopt;
  const std::string* startText = property(section, "start");
  const std::string* endText = property(section, "end");
  if (startText == nullptr || endText == nullptr) return std::nullopt;
  auto start = propertyNumber(*startText);
  auto end = propertyNumber(*endText);
  if (!start || !end || *end < *start) return std::nullopt;
  place.start = *start;
  place.end = *end;
  // The title is chosen in rising priority: the path's last component serves only when "dname" is
  // absent, and a "dtitle" that is non-empty after decoding replaces either.
  if (const std::string* dname = property(document, "dname"))
    place.documentTitle = percentDecodedOrSame(*dname);
  else
    place.documentTitle = lastPathComponent(place.path);
  if (const std::string* dtitle = property(document, "dtitle")) {
    std::string title = percentDecodedOrSame(*dtitle);
    if (!title.empty()) place.documentTitle = std::move(title);
  }
  if (const std::string* stitle = property(section, "stitle")) place.sectionTitle = percentDecodedOrSame(*stitle);
  // An unreadable index falls back to 0 instead of rejecting the place, unlike an unreadable start
  // or end.
  if (const std::string* sidx = property(section, "sidx")) place.sectionIndex = propertyNumber(*sidx).value_or(0);
  if (const std::string* hash = property(document, "hash")) place.hash = *hash;
  return place;
}

std::string DocumentPlace::id() const { return fmt::format("{}#{}", path, sectionIndex); }

bool DocumentPlace::isPDF() const {
  std::string extension = std::filesystem::path(path).extension().string();
  if (extension.empty()) return false;
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes of non-ASCII names have where char is signed.
  std::ranges::transform(extension, extension.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".pdf";
}

// A place without a stored digest matches any text. The comparison is exact, so the stored hash
// must be lower-case hex like sha256Hex's output.
bool DocumentPlace::matches(std::string_view text) const { return hash.empty() || sha256Hex(text) == hash; }

nlohmann::json DocumentPlace::toJson() const {
  nlohmann::json json{{"path", path},   {"documentTitle", documentTitle}, {"sectionTitle", sectionTitle},
                      {"sectionIndex", sectionIndex}, {"start", start}, {"end", end},
                      {"hash", hash},   {"documentID", documentID}};
  if (sectionID) json["sectionID"] = *sectionID;
  return json;
}

// Strict counterpart of toJson: all eight fixed fields must be present with the right type.
// "sectionID" may be missing, but if present it must be an integer, so an explicit null rejects
// the whole object.
std::optional<DocumentPlace> DocumentPlace::fromJson(const nlohmann::json& json) {
  if (!json.is_object()) return std::nullopt;
  DocumentPlace place;
  auto text = [&](const char* key, std::string& out) {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto integer = [&](const char* key, std::int64_t& out) {
    auto it = json.find(key);
    if (it == json.end() || !it->is_number_integer()) return false;
    // nlohmann::json counts unsigned values as integers too, so those above INT64_MAX are refused
    // here; get<std::int64_t> would otherwise turn 9223372036854775808 into a negative number.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = it->get<std::int64_t>();
    return true;
  };
  if (!text("path", place.path) || !text("documentTitle", place.documentTitle) ||
      !text("sectionTitle", place.sectionTitle) || !integer("sectionIndex", place.sectionIndex) ||
      !integer("start", place.start) || !integer("end", place.end) || !text("hash", place.hash) ||
      !text("documentID", place.documentID))
    return std::nullopt;
  if (json.contains("sectionID")) {
    std::int64_t id = 0;
    if (!integer("sectionID", id)) return std::nullopt;
    place.sectionID = id;
  }
  return place;
}

std::vector<DocumentPlace> DocumentPlace::placesFromAnswers(std::string_view sectionsJson, std::string_view documentsJson) {
  const auto sections = GraphData::fromJson(sectionsJson);
  const auto documents = GraphData::fromJson(documentsJson);
  // Holds pointers into the nodes of documents, which must therefore outlive the map. With
  // duplicate pids, try_emplace keeps the first document.
  std::map<std::string, const GraphNode*> byPid;
  if (documents) {
    for (const auto& node : documents->nodes()) {
      if (node.label != DocumentVocabulary::document) continue;
      if (const std::string* pid = property(node.properties, "pid")) byPid.try_emplace(*pid, &node);
    }
  }
  std::vector<DocumentPlace> places;
  if (sections) {
    for (const auto& node : sections->nodes()) {
      if (node.label != DocumentVocabulary::section) continue;
      const std::string* pid = property(node.properties, "pid");
      if (pid == nullptr) continue;
      auto document = byPid.find(*pid);
      // A section whose document isn't in the second answer is dropped, as is one that make()
      // refuses.
      if (document == byPid.end()) continue;
      auto place = make(node.properties, document->second->properties);
      if (!place) continue;
      place->sectionID = node.id;
      place->documentID = *pid;
      places.push_back(std::move(*place));
    }
  }
  // Paths are compared only when titles tie, and starts only when the paths are identical.
  // Sections of one file thus follow their order in the text.
  std::ranges::stable_sort(places, [](const DocumentPlace& a, const DocumentPlace& b) {
    if (const int order = compareLikeFileNames(a.documentTitle, b.documentTitle); order != 0) return order < 0;
    if (a.path == b.path) return a.start < b.start;
    return canonicallyLess(a.path, b.path);
  });
  return places;
}

// The completion runs once on each path: at once with an empty list for other labels, with the
// error if either query fails, or with the joined places.
void DocumentPlace::places(std::int64_t vertexId, std::string_view label, std::shared_ptr<GraphConnection> connection,
                           std::string database, std::int64_t limit, Completion<std::vector<DocumentPlace>> done) {
  std::string base;
  if (label == DocumentVocabulary::section)
    base = fmt::format("g.V({})", vertexId);
  else if (label == DocumentVocabulary::concept_)
    base = fmt::format("g.V({}).in('mentions').hasLabel('Section').limit({})", vertexId, limit);
  else
    return done(std::vector<DocumentPlace>{});
  GraphConnection& first = *connection;
  // For section 7 the queries are "g.V(7).elementMap()" and then
  // "g.V(7).in('has_section').dedup().elementMap()"; dedup gives one row for a document reached
  // from several sections. The callback holds the shared connection so that it still exists when
  // the second query is issued.
  first.query(base + ".elementMap()", database,
              [connection, database, base, done = std::move(done)](Result<std::string> sections) mutable {
                if (!sections) return done(std::unexpected(sections.error()));
                // The first answer is moved into the inner callback because both answers are
                // needed together for the join.
                connection->query(base + ".in('has_section').dedup().elementMap()", database,
                                  [sections = std::move(*sections), done = std::move(done)](Result<std::string> documents) mutable {
                                    if (!documents) return done(std::unexpected(documents.error()));
                                    done(placesFromAnswers(sections, *documents));
                                  });
              });
}

// --- SectionText ------------------------------------------------------------

namespace SectionText {

// Steps line by line from start while lines are blank or begin with '#'. For "# A\n\nBody" with
// range 0 to 9, it tries offsets 0 and 4 and returns 5. If no content line is found, the result is
// the smaller of start and the clipped end, which can be negative; firstLine clamps that to 0.
std::int64_t contentStart(std::string_view text, std::int64_t start, std::int64_t end) {
  const auto n = static_cast<std::int64_t>(text.size());
  const std::int64_t e = std::min(end, n);
  std::int64_t at = 0;
  if (start > 0) {
    if (e <= start) return std::min(start, e);
    at = start;
  } else {
    if (end < 0 || e <= 0) return std::min(start, e);
    at = 0;
  }
  while (at < e) {
    std::int64_t lineEnd = at;
    while (lineEnd < e && text[static_cast<std::size_t>(lineEnd)] != '\n') ++lineEnd;
    const std::string_view line = text.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(lineEnd - at));
    const bool blank = std::ranges::all_of(line, [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
    // An empty line counts as blank, since all_of holds for an empty range, so front() is reached
    // only when the line has a character.
    if (!blank && line.front() != '#') return at;
    at = lineEnd + 1;
  }
  return std::min(start, e);
}

std::string firstLine(std::string_view text, std::int64_t start, std::int64_t end, std::int64_t limit) {
  const std::int64_t c = std::max<std::int64_t>(contentStart(text, start, end), 0);
  const std::int64_t e = std::min(end, static_cast<std::int64_t>(text.size()));
  if (e <= c) return {};
  // A byte range can begin or end inside a character, so the text is repaired before it is split
  // into grapheme clusters.
  const std::string range = repairUtf8(text.substr(static_cast<std::size_t>(c), static_cast<std::size_t>(e - c)));
  // The first non-empty line; a carriage return before the line feed ends
  // it too (it is no part of the line).
  const auto clusters = graphemeClusters(range);
  std::size_t i = 0;
  auto endsLine = [](std::string_view cluster) { return cluster == "\n" || cluster == "\r\n"; };
  while (i < clusters.size() && endsLine(clusters[i])) ++i;
  if (i == clusters.size()) return {};
  std::string line;
  for (; i < clusters.size() && !endsLine(clusters[i]); ++i) line += clusters[i];
  // Reached when the section has only headings: contentStart then returns the start itself, and
  // the heading must not pass for content.
  if (line.starts_with('#')) return {};
  std::string cleaned;
  for (std::size_t at = 0; at < line.size();) {
    // The zero width space is three bytes in UTF-8. Matching bytewise can't hit the middle of
    // another character, because its first byte is a lead byte.
    if (line.compare(at, 3, "\u200B") == 0) {
      at += 3;
      continue;
    }
    cleaned += line[at++];
  }
  std::string trimmed(trimSpacesAndTabs(cleaned));
  // A negative limit must become 0 before the casts below, which would turn it into a huge size.
  if (limit < 0) limit = 0;
  const auto characters = graphemeClusters(trimmed);
  if (characters.size() <= static_cast<std::size_t>(limit)) return trimmed;
  std::string prefix;
  for (std::size_t k = 0; k < static_cast<std::size_t>(limit); ++k) prefix += characters[k];
  // With limit 8, "alpha beta gamma" is cut to "alpha be" and then to "alpha". A cut with no space
  // in it is kept as it is, even inside a word.
  if (const auto space = prefix.rfind(' '); space != std::string::npos) prefix.resize(space);
  return prefix;
}

std::optional<Utf16Range> utf16Range(std::string_view text, std::int64_t start, std::int64_t end) {
  const auto n = static_cast<std::int64_t>(text.size());
  if (start < 0 || end < start || end > n) return std::nullopt;
  // UTF-8 continuation bytes have the form 10xxxxxx. Offsets inside a character move back to its
  // lead byte: in "aéb" (4 bytes), range 2 to 4 becomes 1 to 4, giving location 1 and length 2.
  // Offsets equal to the text size are left alone, as there is no byte to read there.
  auto isContinuation = [&](std::int64_t at) { return (static_cast<unsigned char>(text[static_cast<std::size_t>(at)]) & 0xC0) == 0x80; };
  if (start > 0 && start < n)
    while (start > 0 && isContinuation(start)) --start;
  if (end > 0 && end < n)
    while (end > 0 && isContinuation(end)) --end;
  const std::size_t location = utf16Length(text.substr(0, static_cast<std::size_t>(start)));
  const std::size_t upToEnd = utf16Length(text.substr(0, static_cast<std::size_t>(end)));
  return Utf16Range{location, upToEnd - location};
}

}  // namespace SectionText
}  // namespace ostrel::kit
