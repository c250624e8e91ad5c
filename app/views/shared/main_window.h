#pragma once
// The main window, "OstrelDB Desktop": a sidebar that chooses one of the
// window's sections and the chosen section's view beside it, the app's
// menus (server control, connections, appearance, About, Quit) and the same
// server actions in the tray menu where a tray exists. Thin: every fact it
// shows comes from the models.
//
// Sections: Console, Explore, Find (the "Query" group), Databases (the
// "Manage" group) and Documents (offered in the View menu). The console is
// built here; every other section starts as a named placeholder until its
// view is given with setSectionWidget(). The chosen section is kept under
// "main.section". Other parts of the app ask for a section by raising a
// boolean property on their model (followRequest()); the window shows the
// section and lowers the flag again.
//
// Closing the window asks to quit (quitRequested), or, while a tray icon
// shows, only hides the window; it closes for real only once allowClose()
// was called, after the engine has shut down. The window's size and
// position are kept when it closes or hides and come back with the next
// window.

#include <QMainWindow>

#include <array>
#include <optional>
#include <vector>

class QAction;
class QDialog;
class QLabel;
class QListWidget;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QUndoStack;
class QSystemTrayIcon;
class QVBoxLayout;

namespace ostrel::kit {
class SettingsStore;
}

namespace ostrel::app {

class ConnectionEditor;
class ConsoleModel;
class ConsoleView;
class EngineModel;
class GremlinEditor;

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  enum class Section { console, explore, find, documents, databases };
  static constexpr std::array<Section, 5> kSections = {Section::console, Section::explore, Section::find,
                                                       Section::documents, Section::databases};
  static constexpr const char* kSectionKey = "main.section";
  // "Console", "Explore", "Find", "Documents", "Databases".
  static QString sectionTitle(Section section);
  // The section of exactly one of those texts; none for any other.
  static std::optional<Section> sectionFromTitle(const QString& title);

  MainWindow(EngineModel& engine, ConsoleModel& console, kit::SettingsStore& settings, QWidget* parent = nullptr);

  static constexpr const char* kGeometryKey = "main.geometry";

  void allowClose() { closeAllowed_ = true; }
  // The tray icon with its menu, shown. Made at construction where the
  // desktop has a tray; the window then only hides when closed.
  void showTrayIcon();
  bool trayIconShown() const;
  // The tray icon's menu; none until the icon was made.
  QMenu* trayMenu() const;
  // Help > About OstrelDB Desktop: the About panel, shown (one at a time).
  QDialog* showAbout();
  // Ticks the View > Appearance entry of the stored "appearance" (the
  // settings window may have changed it).
  void refreshAppearance();
  // Keeps the window's size and position under "main.geometry"; the next
  // window built over these settings takes them back.
  void keepGeometry();

  // --- sections
  Section section() const { return section_; }
  void setSection(Section section);
  // Puts a section's view in place of its placeholder (the window owns it).
  // The console section is built here and is not replaced.
  void setSectionWidget(Section section, QWidget* widget);
  QWidget* sectionWidget(Section section) const;
  // Where the sections show, in global coordinates.
  QRect sectionArea() const;
  // Watches a boolean Q_PROPERTY with a NOTIFY signal on `model`: when it
  // becomes true the window shows `section` and sets it back to false. A
  // flag already raised when this is called counts as a request.
  void followRequest(QObject* model, const char* flag, Section section);
  // The same for a flag without a Q_PROPERTY: its change signal, its
  // reader and its setter, e.g. (&activity, &ActivityModel::wantsConsoleChanged,
  // &ActivityModel::wantsConsole, &ActivityModel::setWantsConsole, Section::console).
  template <class Model, class Signal>
  void followRequest(Model* model, Signal changed, bool (Model::*read)() const, void (Model::*lower)(bool),
                     Section section) {
    auto act = [this, model, read, lower, section] {
      if (!(model->*read)()) return;
      setSection(section);
      (model->*lower)(false);
    };
    connect(model, changed, this, act);
    act();
  }

  // --- the sidebar's cards and the banner above the sections
  void setConnectionCard(QWidget* card);
  void setWorkspaceCard(QWidget* card);
  void setRemoteBanner(QWidget* banner);

  // The activity console (see bindActivityConsole) takes the console's
  // place while shown; the console's own state stays as it was.
  void setActivityConsole(QWidget* activityConsole);
  void setActivityConsoleShown(bool shown);
  bool activityConsoleShown() const;

  // The window's Undo and Redo commands act on this stack (the pattern
  // finder's edits); a focused text field keeps its own undo.
  void setUndoStack(QUndoStack* stack);
  QAction* undoAction() const { return undo_; }
  QAction* redoAction() const { return redo_; }
  // Edit > Cut, Copy and Paste, on the focused field or table; enabled for
  // what the focused widget allows when the menu opens.
  QAction* cutAction() const { return cut_; }
  QAction* copyAction() const { return copy_; }
  QAction* pasteAction() const { return paste_; }
  void refreshClipboardCommands();

  // Connection > Add Server… and Edit Server: the connection editor of
  // Manage Connections, opened window-modal (the window deletes it).
  ConnectionEditor* editConnection(const struct SavedConnection& saved);

  ConsoleView* console() const { return consoleView_; }
  QListWidget* sidebar() const { return sidebar_; }
  GremlinEditor* editor() const;
  QPushButton* runButton() const;

 signals:
  void quitRequested();
  void sectionChanged(Section section);
  // Somewhere in the window the user asked to connect to a server.
  void connectionsRequested();
  // File > Settings… was chosen.
  void settingsRequested();
  // View > Appearance stored and applied a choice.
  void appearanceChosen();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void buildSidebar();
  void buildClipboardCommands();
  void restyleSidebar();
  void buildMenus(kit::SettingsStore& settings);
  void buildTray();
  void refreshStatus();
  void refreshConnections();
  void restoreStoredGeometry();
  void replaceSlot(QWidget*& slot, QWidget* widget, QVBoxLayout* layout, int position);

  EngineModel& engine_;
  ConsoleModel& console_;
  kit::SettingsStore& settings_;
  Section section_ = Section::console;
  QListWidget* sidebar_ = nullptr;
  QVBoxLayout* sidebarTop_ = nullptr;
  QWidget* connectionCard_ = nullptr;
  QWidget* workspaceCard_ = nullptr;
  QVBoxLayout* detail_ = nullptr;
  QWidget* remoteBanner_ = nullptr;
  QStackedWidget* sections_ = nullptr;
  std::array<QWidget*, 5> sectionWidgets_{};
  ConsoleView* consoleView_ = nullptr;
  QStackedWidget* consoleSection_ = nullptr;
  QWidget* activityConsole_ = nullptr;
  QLabel* engineLabel_ = nullptr;
  QLabel* serverLabel_ = nullptr;
  QLabel* targetLabel_ = nullptr;
  QAction* startServer_ = nullptr;
  QAction* stopServer_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  QAction* trayStatus_ = nullptr;
  QDialog* about_ = nullptr;
  QMenu* connectionMenu_ = nullptr;
  QMenu* editMenu_ = nullptr;
  QAction* undo_ = nullptr;
  QAction* redo_ = nullptr;
  QAction* clipboardSeparator_ = nullptr;
  QAction* cut_ = nullptr;
  QAction* copy_ = nullptr;
  QAction* paste_ = nullptr;
  std::vector<QAction*> appearanceActions_;  // in the order of kAppearanceOptions
  bool closeAllowed_ = false;
};

}  // namespace ostrel::app
