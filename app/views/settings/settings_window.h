#pragma once
// The settings window: opens at 560 x 520 and resizes; four tabs, each
// scrolling its pane — General (appearance and the open
// workspace), Server (ServerPane), and the assistant and document-folder
// panes, which their owners hand in (a placeholder stands in until then).

#include <QDialog>
#include <QWidget>

#include <functional>
#include <optional>

#include "app/models/engine_model.h"
#include "kit/workspace/settings_store.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QTabWidget;

namespace ostrel::app {

// What the General pane shows of the open workspace.
struct OpenWorkspaceInfo {
  QString name;
  QString folder;  // a plain file-system path
  std::function<void()> showInFileManager;
};

class GeneralSettings : public QWidget {
  Q_OBJECT
 public:
  explicit GeneralSettings(kit::SettingsStore& settings, QWidget* parent = nullptr);

  // None hides the Workspace section.
  void setWorkspace(std::optional<OpenWorkspaceInfo> workspace);
  // Shows the stored "appearance" again (the app's menu may have changed it).
  void reloadAppearance();

  QComboBox* appearanceField() const { return appearance_; }
  QGroupBox* workspaceSection() const { return workspace_; }
  QLabel* nameLabel() const { return name_; }
  QLabel* folderLabel() const { return folder_; }

 signals:
  // A choice was stored; the app applies it.
  void appearanceChosen();

 private:
  kit::SettingsStore& settings_;
  std::optional<OpenWorkspaceInfo> info_;
  QComboBox* appearance_;
  QGroupBox* workspace_;
  QLabel* name_;
  QLabel* folder_;
};

class SettingsWindow : public QDialog {
  Q_OBJECT
 public:
  // `assistantPane` and `foldersPane` may be null: a placeholder shows.
  SettingsWindow(EngineModel& engine, kit::SettingsStore& settings, std::function<void(QString folder)> reveal,
                 QWidget* assistantPane = nullptr, QWidget* foldersPane = nullptr, QWidget* parent = nullptr);

  QTabWidget* tabs() const { return tabs_; }
  GeneralSettings* general() const { return general_; }
  // Shows the window centred over `area` (global coordinates, the main
  // window's section), within the screen: a panel centred there (the
  // welcome) is then covered whole, with none of its text left at an edge.
  void showOver(const QRect& area);

 protected:
  // Its own edge: without a window manager's frame (Xvfb) the window still
  // reads as a window over the one behind it.
  void paintEvent(QPaintEvent* event) override;

 private:
  QTabWidget* tabs_;
  GeneralSettings* general_;
};

}  // namespace ostrel::app
