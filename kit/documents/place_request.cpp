/*
 * Converts a place request to JSON text and back, finds the file path behind a graph vertex, and
 * tells what kind of thing a path names. Reading JSON is all or nothing: one missing, mistyped or
 * unreadable part gives no request. The vertex lookup finds a Document node and leaves the label
 * test and the path to the label-based fileURL. Nothing is kept between calls, and fileKind asks
 * the file system anew each time.
 */
#include "kit/documents/place_request.h"

#include <sys/stat.h>

#include <algorithm>

#include <nlohmann/json.hpp>

namespace ostrel::kit {

std::string PlaceRequest::toJson() const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& place : places) list.push_back(place.toJson());
  nlohmann::json json{{"title", title}, {"places", std::move(list)}, {"database", database}, {"subjectLabel", subjectLabel}};
  if (subjectID) json["subjectID"] = *subjectID;
  // The replace handler turns ill-formed UTF-8 into the replacement character, where the default
  // handler would throw.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<PlaceRequest> PlaceRequest::fromJson(std::string_view text) {
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  PlaceRequest request;
  for (auto [key, out] : {std::pair{"title", &request.title}, std::pair{"database", &request.database},
                          std::pair{"subjectLabel", &request.subjectLabel}}) {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  auto places = json.find("places");
  if (places == json.end() || !places->is_array()) return std::nullopt;
  for (const auto& item : *places) {
    auto place = DocumentPlace::fromJson(item);
    if (!place) return std::nullopt;
    request.places.push_back(std::move(*place));
  }
  if (auto id = json.find("subjectID"); id != json.end()) {
    // The parser holds non-negative integers as unsigned, so 9223372036854775808 would turn
    // negative in the conversion below and is refused here. A null or 1.0 is refused too; only a
    // missing key leaves the subject empty.
    if (!id->is_number_integer() || (id->is_number_unsigned() && id->get<std::uint64_t>() > INT64_MAX)) return std::nullopt;
    request.subjectID = id->get<std::int64_t>();
  }
  return request;
}

namespace RAGDocumentLocation {

std::optional<std::string> fileURL(std::string_view label, const PropertyMap& properties) {
  if (label != DocumentVocabulary::document) return std::nullopt;
  auto dpath = properties.find("dpath");
  if (dpath == properties.end() || dpath->second.empty()) return std::nullopt;
  return percentDecodedOrSame(dpath->second);
}

std::optional<std::string> fileURL(std::int64_t vertexId, const GraphData& graph) {
  const auto& nodes = graph.nodes();
  auto node = std::ranges::find(nodes, vertexId, &GraphNode::id);
  if (node == nodes.end()) return std::nullopt;
  if (node->label == DocumentVocabulary::document) return fileURL(node->label, node->properties);
  if (node->label != DocumentVocabulary::section) return std::nullopt;
  const auto& edges = graph.edges();
  auto edge = std::ranges::find_if(
      edges, [&](const GraphEdge& e) { return e.label == DocumentVocabulary::hasSection && e.to == vertexId; });
  if (edge == edges.end()) return std::nullopt;
  auto document = std::ranges::find(nodes, edge->from, &GraphNode::id);
  if (document == nodes.end()) return std::nullopt;
  // The callee tests the label again, so an edge that starts at a node other than a Document gives
  // no path.
  return fileURL(document->label, document->properties);
}

FileKind fileKind(const std::string& path) {
  struct stat info {};
  // Any stat failure counts as missing, including a folder on the way that may not be searched.
  if (::stat(path.c_str(), &info) != 0) return FileKind::missing;
  if (S_ISDIR(info.st_mode)) return FileKind::directory;
  if (!S_ISREG(info.st_mode)) return FileKind::other;
  // One execute bit is enough, whoever it is for. This test precedes the suffix test, so an
  // executable .desktop file reports as executable.
  if ((info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return FileKind::executable;
  std::string lower = path;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.ends_with(".desktop")) return FileKind::desktopEntry;
  return FileKind::regular;
}

}  // namespace RAGDocumentLocation
}  // namespace ostrel::kit
