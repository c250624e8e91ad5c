#pragma once
// Opening and revealing the document files behind graph vertices, safely:
// only regular files (links resolved first) are opened or shown; programs
// and desktop entries are refused with a notice; a file outside the
// workspace's chosen folders is opened only after the user confirmed its
// full path; nothing is opened for a remote target (its paths name files on
// another machine). Launching goes through GIO with the file as one
// argument, never through a shell.

#include <QString>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace ostrel::app {

struct LaunchApplication {
  QString id;    // the desktop id, as GIO names it
  QString name;  // the display name
  friend bool operator==(const LaunchApplication&, const LaunchApplication&) = default;
};

// What the desktop does with files; GioFileLauncher is the real one.
class FileLauncher {
 public:
  virtual ~FileLauncher() = default;
  virtual std::expected<void, QString> openDefault(const QString& path) = 0;
  virtual std::expected<void, QString> openWith(const QString& applicationId, const QString& path) = 0;
  virtual void reveal(const QString& path) = 0;
  virtual std::vector<LaunchApplication> applications(const QString& path) = 0;
};

class GioFileLauncher final : public FileLauncher {
 public:
  std::expected<void, QString> openDefault(const QString& path) override;
  std::expected<void, QString> openWith(const QString& applicationId, const QString& path) override;
  // The file manager's ShowItems over D-Bus, else the containing folder.
  void reveal(const QString& path) override;
  std::vector<LaunchApplication> applications(const QString& path) override;
};

class GraphFileActions {
 public:
  struct Hooks {
    std::function<std::vector<QString>()> chosenFolders;  // the workspace's folders; none: every file is outside
    std::function<bool()> remoteTarget;                   // true while the target is a remote server
    std::function<bool(const QString& fullPath)> confirmOutside;  // asks the user; false declines
  };
  GraphFileActions(std::unique_ptr<FileLauncher> launcher, Hooks hooks);

  enum class Verdict { allowed, missing, refused, remote, declined };
  struct Check {
    Verdict verdict = Verdict::missing;
    QString resolved;                 // the canonical path when allowed
    std::optional<QString> notice;    // what the card shows; none clears it
  };
  // Checks a path before an open or a reveal (asks for confirmation when
  // the file lies outside the chosen folders).
  Check check(const QString& path) const;

  // Each gives the notice to show afterwards (none clears it).
  std::optional<QString> open(const QString& path, const QString& applicationId = {});
  std::optional<QString> reveal(const QString& path);
  std::vector<LaunchApplication> applications(const QString& path);

  static QString missingNotice(const QString& path);
  FileLauncher& launcher() { return *launcher_; }

 private:
  std::unique_ptr<FileLauncher> launcher_;
  Hooks hooks_;
};

}  // namespace ostrel::app
