#pragma once
// What the place window derives from its request: its title and subtitle,
// the places grouped by document, the place shown for a selection, and the
// subject the place view's notes are about.

#include <QString>

#include <optional>
#include <vector>

#include "app/models/place_view_model.h"
#include "kit/documents/place_request.h"

namespace ostrel::app::PlaceWindowModel {

// One document of the sidebar: its header and its places, in request order.
struct Group {
  QString header;  // the documentTitle of the group's first place
  std::vector<std::size_t> places;  // indexes into request.places
};

QString title(const kit::PlaceRequest& request);
QString subtitle(const kit::PlaceRequest& request);
// Documents in the order of their first place.
std::vector<Group> groups(const kit::PlaceRequest& request);
// The first place whose id is `selection`, else the first place; none
// without places.
std::optional<std::size_t> shownPlace(const kit::PlaceRequest& request, const std::optional<QString>& selection);
std::optional<PlaceViewModel::Subject> subject(const kit::PlaceRequest& request);
// Whether the window lists its places in a sidebar.
inline bool hasSidebar(const kit::PlaceRequest& request) { return request.places.size() >= 2; }

}  // namespace ostrel::app::PlaceWindowModel
