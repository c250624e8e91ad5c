#pragma once
// Opening a file in the application the desktop chooses for it, and showing
// it in the file manager. The interface lets tests record what would be
// launched; DesktopFileLauncher asks GIO, handing the file as one argument
// (never through a shell), and reveals through the file manager's D-Bus
// service, else by opening the folder that holds the file.
//
// Callers decide what may be opened: see mayLaunchFile().

#include <QString>

#include <optional>

namespace ostrel::app {

class FileLauncher {
 public:
  virtual ~FileLauncher() = default;
  // The display name of the application that opens the file; none when
  // there is none.
  virtual std::optional<QString> applicationName(const QString& path) = 0;
  virtual void open(const QString& path) = 0;
  virtual void reveal(const QString& path) = 0;
};

class DesktopFileLauncher final : public FileLauncher {
 public:
  std::optional<QString> applicationName(const QString& path) override;
  void open(const QString& path) override;
  void reveal(const QString& path) override;
};

// Only regular files (after following links) are opened or revealed: never
// a folder, a device, an executable or a desktop entry.
bool mayLaunchFile(const QString& path);

}  // namespace ostrel::app
