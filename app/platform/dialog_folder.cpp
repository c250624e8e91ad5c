/*
 * Passes one folder from each finished dialog on to the next: the remember functions store it, and
 * start() checks it again on every call.
 */
#include "app/platform/dialog_folder.h"

#include <QDir>
#include <QFileInfo>

namespace ostrel::app::DialogFolder {
namespace {

QString& last() {
  static QString folder;
  return folder;
}

}  // namespace

QString start() {
  // A remembered folder that has since been deleted gives way to the home folder, but is used
  // again if it comes back.
  if (!last().isEmpty() && QFileInfo(last()).isDir()) return last();
  return QDir::homePath();
}

QString startWith(const QString& suggestedName) {
  if (suggestedName.isEmpty()) return start();
  if (suggestedName.contains(QLatin1Char('/'))) return suggestedName;
  return QDir(start()).filePath(suggestedName);
}

void rememberFile(const QString& chosenFile) {
  if (chosenFile.isEmpty()) return;
  last() = QFileInfo(chosenFile).absolutePath();
}

void rememberFolder(const QString& chosenFolder) {
  if (chosenFolder.isEmpty()) return;
  last() = QFileInfo(chosenFolder).absoluteFilePath();
}

}  // namespace ostrel::app::DialogFolder
