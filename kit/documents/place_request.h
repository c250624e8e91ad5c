#pragma once
// The value that opens a place window, and the file behind a Document or
// Section vertex of a drawn graph.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/documents/document_place.h"
#include "kit/graph/graph_data.h"

namespace ostrel::kit {

struct PlaceRequest {
  std::string title;
  std::vector<DocumentPlace> places;
  std::string database;
  std::optional<std::int64_t> subjectID;
  std::string subjectLabel;

  // The keyed form: "title", "places", "database", "subjectID" (left out
  // when absent), "subjectLabel".
  std::string toJson() const;
  static std::optional<PlaceRequest> fromJson(std::string_view json);

  friend bool operator==(const PlaceRequest&, const PlaceRequest&) = default;
};

// What a path names on disk. The app opens or reveals only regular files:
// never a directory, an executable or a desktop entry.
enum class FileKind : std::uint8_t { missing, regular, directory, executable, desktopEntry, other };

namespace RAGDocumentLocation {
// The file path (places name files, never URL texts) of a Document vertex ("dpath", percent-decoded when it decodes).
std::optional<std::string> fileURL(std::string_view label, const PropertyMap& properties);
// The path of a Document vertex of the graph, or of the Document that the
// first "has_section" edge into a Section vertex comes from.
std::optional<std::string> fileURL(std::int64_t vertexId, const GraphData& graph);
// What the path names, following symbolic links.
FileKind fileKind(const std::string& path);
}  // namespace RAGDocumentLocation

}  // namespace ostrel::kit
