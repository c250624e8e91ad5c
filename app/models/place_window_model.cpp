/*
 * Derives what the window shows from a kit::PlaceRequest, without keeping state between calls.
 * groups and shownPlace both answer with indexes into request.places, so a result holds only while
 * that list is unchanged.
 */
#include "app/models/place_window_model.h"

#include <map>

namespace ostrel::app::PlaceWindowModel {

// A request with one place is headed by that document's title, and the request's own title moves
// down to the subtitle.
QString title(const kit::PlaceRequest& request) {
  if (request.places.size() == 1) return QString::fromStdString(request.places.front().documentTitle);
  return QString::fromStdString(request.title);
}

QString subtitle(const kit::PlaceRequest& request) {
  if (request.places.size() == 1) return QString::fromStdString(request.title);
  return QStringLiteral("%1 sections").arg(request.places.size());
}

std::vector<Group> groups(const kit::PlaceRequest& request) {
  std::vector<Group> out;
  std::map<std::string, std::size_t> byPath;
  for (std::size_t i = 0; i < request.places.size(); ++i) {
    const auto& place = request.places[i];
    // out.size() is the index a new group would get; for a known path emplace changes nothing and
    // yields the earlier index. Paths a, b, a give the groups {0, 2} and {1}.
    auto [it, added] = byPath.emplace(place.path, out.size());
    if (added) out.push_back(Group{QString::fromStdString(place.documentTitle), {}});
    out[it->second].places.push_back(i);
  }
  return out;
}

std::optional<std::size_t> shownPlace(const kit::PlaceRequest& request, const std::optional<QString>& selection) {
  if (request.places.empty()) return std::nullopt;
  if (selection) {
    const std::string id = selection->toStdString();
    for (std::size_t i = 0; i < request.places.size(); ++i)
      if (request.places[i].id() == id) return i;
  }
  return 0;
}

std::optional<PlaceViewModel::Subject> subject(const kit::PlaceRequest& request) {
  if (!request.subjectID) return std::nullopt;
  return PlaceViewModel::Subject{*request.subjectID, QString::fromStdString(request.subjectLabel),
                                 QString::fromStdString(request.title)};
}

}  // namespace ostrel::app::PlaceWindowModel
