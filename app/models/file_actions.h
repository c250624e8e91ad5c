#pragma once
// Opening and revealing the document files behind vertices and places,
// safely: only regular files (links resolved first) are opened or shown;
// programs and desktop entries are refused with a notice; a file outside
// the workspace's chosen folders is opened only after the user confirmed
// its full path; nothing is opened for a remote target (its paths name
// files on another machine). The launcher gets the resolved path.

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/platform/file_launcher.h"

namespace ostrel::app {

class FileActions {
 public:
  struct Hooks {
    std::function<std::vector<QString>()> chosenFolders;  // the workspace's folders; none: every file is outside
    std::function<bool()> remoteTarget;                   // true while the target is a remote server
    std::function<bool(const QString& fullPath)> confirmOutside;  // asks the user; none or false declines
  };
  FileActions(std::unique_ptr<FileLauncher> launcher, Hooks hooks);
  // Borrows a launcher that outlives this.
  FileActions(FileLauncher& launcher, Hooks hooks);

  enum class Verdict { allowed, missing, refused, remote, declined };
  struct Check {
    Verdict verdict = Verdict::missing;
    QString resolved;               // the canonical path when allowed
    std::optional<QString> notice;  // what the caller shows; none clears it
  };
  // Checks a path before an open or a reveal (asks for confirmation when
  // the file lies outside the chosen folders).
  Check check(const QString& path) const;

  // Each gives the notice to show afterwards (none clears it).
  std::optional<QString> open(const QString& path, const QString& applicationId = {});
  std::optional<QString> reveal(const QString& path);
  // Asks nothing of the user: names only, nothing is launched.
  std::vector<LaunchApplication> applications(const QString& path);
  std::optional<QString> applicationName(const QString& path);

  void setHooks(Hooks hooks) { hooks_ = std::move(hooks); }
  void setConfirmOutside(std::function<bool(const QString&)> confirm) { hooks_.confirmOutside = std::move(confirm); }

  static QString missingNotice(const QString& path);
  FileLauncher& launcher() { return *launcher_; }

 private:
  std::unique_ptr<FileLauncher> owned_;
  FileLauncher* launcher_;
  Hooks hooks_;
};

}  // namespace ostrel::app
