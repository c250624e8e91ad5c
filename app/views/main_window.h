#pragma once
// The main window, "OstrelDB Desktop": a console (statement editor, Run,
// database picker, the answer as JSON), the history, and the app's menus
// (server control, appearance, About, Quit) with the same actions in the
// tray menu where a tray exists. Thin: every fact it shows comes from
// EngineModel or ConsoleModel.
//
// Closing the window asks to quit (quitRequested); it closes for real only
// once allowClose() was called, after the engine has shut down.

#include <QMainWindow>

class QComboBox;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QSystemTrayIcon;
class QAction;
class QMenu;

namespace ostrel::kit {
class SettingsStore;
}

namespace ostrel::app {

class ConsoleModel;
class EngineModel;

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  MainWindow(EngineModel& engine, ConsoleModel& console, kit::SettingsStore& settings, QWidget* parent = nullptr);

  void allowClose() { closeAllowed_ = true; }

  QPlainTextEdit* editor() const { return editor_; }
  QPlainTextEdit* output() const { return output_; }
  QPushButton* runButton() const { return runButton_; }

 signals:
  void quitRequested();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void buildMenus(kit::SettingsStore& settings);
  void buildTray();
  void refreshStatus();
  void refreshDatabases();
  void refreshHistory();
  void refreshConnections();

  EngineModel& engine_;
  ConsoleModel& console_;
  QPlainTextEdit* editor_ = nullptr;
  QPlainTextEdit* output_ = nullptr;
  QPushButton* runButton_ = nullptr;
  QComboBox* databasePicker_ = nullptr;
  QLabel* engineLabel_ = nullptr;
  QLabel* serverLabel_ = nullptr;
  QListWidget* historyList_ = nullptr;
  QAction* startServer_ = nullptr;
  QAction* stopServer_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  QAction* trayStatus_ = nullptr;
  QMenu* connectionMenu_ = nullptr;
  QLabel* targetLabel_ = nullptr;
  bool closeAllowed_ = false;
};

}  // namespace ostrel::app
