#pragma once
// Opening a file in an application of the desktop, and showing it in the
// file manager. The interface lets tests record what would be launched;
// DesktopFileLauncher asks GIO, handing the file as one argument (never
// through a shell), and reveals through the file manager's D-Bus service,
// else by opening the folder that holds the file.
//
// What may be opened at all is FileActions' business (app/models/file_actions.h).

#include <QIcon>
#include <QString>

#include <expected>
#include <optional>
#include <vector>

namespace ostrel::app {

struct LaunchApplication {
  QString id;    // the desktop id, as GIO names it
  QString name;  // the display name
  QString icon = {};  // an icon theme name or an image file's path; empty for none
  friend bool operator==(const LaunchApplication&, const LaunchApplication&) = default;
};

// The application's icon for a menu: from its file when it names one, else
// from the icon theme; a null icon when there is none.
QIcon iconOf(const LaunchApplication& application);

class FileLauncher {
 public:
  virtual ~FileLauncher() = default;
  // The display name of the application that opens the file by default;
  // none when there is none.
  virtual std::optional<QString> applicationName(const QString& path) = 0;
  virtual std::expected<void, QString> openDefault(const QString& path) = 0;
  virtual std::expected<void, QString> openWith(const QString& applicationId, const QString& path) = 0;
  virtual void reveal(const QString& path) = 0;
  // Every application that opens files of this one's type.
  virtual std::vector<LaunchApplication> applications(const QString& path) = 0;
};

class DesktopFileLauncher final : public FileLauncher {
 public:
  std::optional<QString> applicationName(const QString& path) override;
  std::expected<void, QString> openDefault(const QString& path) override;
  std::expected<void, QString> openWith(const QString& applicationId, const QString& path) override;
  // Asks the file manager without waiting; on no answer opens the folder.
  void reveal(const QString& path) override;
  std::vector<LaunchApplication> applications(const QString& path) override;
};

// Only regular files (after following links) are opened or revealed: never
// a folder, a device, an executable or a desktop entry.
bool mayLaunchFile(const QString& path);

}  // namespace ostrel::app
