#pragma once
// Places in the documents the assistant has read: a Section vertex seen as
// the file it lies in, its titles, its byte range in the document's text and
// the digest of that text when it was read.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kit/engine/error.h"
#include "kit/graph/graph_data.h"

namespace ostrel::kit {

class GraphConnection;

// Document vocabulary written by the engine's document tools.
namespace DocumentVocabulary {
inline constexpr std::string_view document = "Document";
inline constexpr std::string_view section = "Section";
inline constexpr std::string_view concept_ = "Concept";
inline constexpr std::string_view hasSection = "has_section";
inline constexpr std::string_view mentions = "mentions";
}  // namespace DocumentVocabulary

struct DocumentPlace {
  std::string path;
  std::string documentTitle;
  std::string sectionTitle;
  std::int64_t sectionIndex = 0;
  std::int64_t start = 0;  // UTF-8 byte offsets into the document's text
  std::int64_t end = 0;    // exclusive
  std::string hash;        // SHA-256 of the text as read, lower-case hex; empty: none
  std::optional<std::int64_t> sectionID;
  std::string documentID;  // the document's "pid"

  DocumentPlace() = default;
  DocumentPlace(std::string path, std::string documentTitle, std::string sectionTitle, std::int64_t sectionIndex,
                std::int64_t start, std::int64_t end, std::string hash)
      : path(std::move(path)), documentTitle(std::move(documentTitle)), sectionTitle(std::move(sectionTitle)),
        sectionIndex(sectionIndex), start(start), end(end), hash(std::move(hash)) {}

  // A place from a Section's and its Document's properties; none when the
  // path, start or end is missing or unusable.
  static std::optional<DocumentPlace> make(const PropertyMap& section, const PropertyMap& document);

  // path + "#" + sectionIndex.
  std::string id() const;
  // The file-system path (places name files, never URLs).
  const std::string& url() const { return path; }
  bool isPDF() const;
  // Whether the document's current text is the one that was read.
  bool matches(std::string_view text) const;

  // The keyed form: every field by name, "sectionID" left out when absent.
  nlohmann::json toJson() const;
  static std::optional<DocumentPlace> fromJson(const nlohmann::json& json);

  friend bool operator==(const DocumentPlace&, const DocumentPlace&) = default;

  // The places of the documents that hold a Section vertex, or that hold
  // the sections (at most `limit`) mentioning a Concept vertex, ordered by
  // document title like a file browser, then path, then start. Any other
  // label gives an empty list without a query.
  static void places(std::int64_t vertexId, std::string_view label, std::shared_ptr<GraphConnection> connection,
                     std::string database, std::int64_t limit, Completion<std::vector<DocumentPlace>> done);
  // The ordering and joining of places() over its two answers.
  static std::vector<DocumentPlace> placesFromAnswers(std::string_view sectionsJson, std::string_view documentsJson);
};

// A property number: a decimal integer, else a C-locale double truncated
// toward zero when it is finite and fits 64 bits.
std::optional<std::int64_t> propertyNumber(std::string_view text);

// The percent-decoded text, or the text itself when it does not decode.
std::string percentDecodedOrSame(std::string_view text);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

struct Utf16Range {
  std::size_t location = 0;
  std::size_t length = 0;
  friend bool operator==(const Utf16Range&, const Utf16Range&) = default;
};

// Text functions over a document's text and a section's byte range.
namespace SectionText {
// Where the section's content starts: past blank lines and "#" headings.
std::int64_t contentStart(std::string_view text, std::int64_t start, std::int64_t end);
// The section's first content line, without zero width spaces, trimmed,
// and cut to `limit` characters (before the last space of the cut).
std::string firstLine(std::string_view text, std::int64_t start, std::int64_t end, std::int64_t limit);
// The byte range in UTF-16 code units; none when it lies outside the text.
std::optional<Utf16Range> utf16Range(std::string_view text, std::int64_t start, std::int64_t end);
}  // namespace SectionText

}  // namespace ostrel::kit
