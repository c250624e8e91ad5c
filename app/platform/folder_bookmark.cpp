/*
 * Turns a folder path into bytes and back, checking only the path's form when saving and the
 * folder itself when resolving.
 */
#include "app/platform/folder_bookmark.h"

#include <QDir>
#include <QFileInfo>

namespace ostrel::app {

std::optional<Bookmark> makeBookmark(const QString& folder) {
  if (folder.isEmpty() || !QDir::isAbsolutePath(folder)) return std::nullopt;
  // Cleaning first makes "/data/a/../b/" and "/data/b" the same bookmark.
  const QByteArray bytes = QDir::cleanPath(folder).toUtf8();
  return Bookmark(bytes.begin(), bytes.end());
}

std::optional<QString> resolveBookmark(const Bookmark& bookmark) {
  if (bookmark.empty()) return std::nullopt;
  const QString path = QString::fromUtf8(reinterpret_cast<const char*>(bookmark.data()),
                                         static_cast<qsizetype>(bookmark.size()));
  // The form is checked before the disk, since a relative path would be looked up in the working
  // directory.
  if (!QDir::isAbsolutePath(path) || !startFolderAccess(path)) return std::nullopt;
  return QDir::cleanPath(path);
}

bool startFolderAccess(const QString& folder) {
  const QFileInfo info(folder);
  return info.isDir() && info.isReadable();
}

}  // namespace ostrel::app
