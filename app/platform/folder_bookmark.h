#pragma once
// Folders the user chose, kept as bookmarks beside their paths. On Linux a
// bookmark is the folder's absolute path as UTF-8 bytes, and resolving it
// means that a readable folder is found there; access to a folder needs no
// grant, so "starting access" only checks that it can be read.

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace ostrel::app {

using Bookmark = std::vector<std::uint8_t>;

// None for a path that is empty or not absolute.
std::optional<Bookmark> makeBookmark(const QString& folder);
// The folder's path (cleaned: no trailing "/") when it is an existing,
// readable folder; none otherwise.
std::optional<QString> resolveBookmark(const Bookmark& bookmark);
// True when the folder exists and can be read.
bool startFolderAccess(const QString& folder);

}  // namespace ostrel::app
