#pragma once
// The first two levels of the stored-documents browser, read from engine
// answers: collections (vertex labels with their counts) and one page of a
// collection's documents as short summaries; and the text of one document.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::kit {

struct DocumentCollection {
  std::string name;  // a vertex label; also the identity
  std::int64_t count = 0;

  const std::string& id() const { return name; }

  // From the answer to "g.V().groupCount().by(label)": by count
  // descending, then name ascending.
  static std::vector<DocumentCollection> collections(std::string_view groupCountJson);

  friend bool operator==(const DocumentCollection&, const DocumentCollection&) = default;
};

struct DocumentSummary {
  struct Field {
    std::string key;
    std::string text;
    friend bool operator==(const Field&, const Field&) = default;
  };

  std::int64_t id = 0;
  std::vector<Field> fields;  // ascending by key, hidden keys left out

  std::optional<std::string> text(std::string_view key) const;

  // From an elementMap() answer over a collection's vertices, by id.
  static std::vector<DocumentSummary> summaries(std::string_view elementMapJson);

  friend bool operator==(const DocumentSummary&, const DocumentSummary&) = default;
};

namespace DocumentText {
// Pretty-printed with sorted keys; the input itself when it is not JSON.
std::string pretty(std::string_view json);
// Whether an answer for one document means there is none: blank, "{}" or
// "null" (white space around allowed).
bool isMissing(std::string_view answer);
}  // namespace DocumentText

}  // namespace ostrel::kit
