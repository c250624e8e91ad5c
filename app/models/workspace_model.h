#pragma once
// WorkspaceModel: the workspaces the user keeps (the registry in the
// settings under "workspaceRegistry"), the one open now, and the rows the
// workspace views list. It opens a workspace at launch, switches between
// them, adds, adopts, renames and removes them, and guards risky database
// changes with snapshots.
//
// Opening ("activating") a workspace: the assistant model loads it, the
// engine opens over its data folder (serving when the app serves on
// launch), the registry remembers it, and its assistant endpoint starts
// when enabled. Switching first stops the endpoint, the network server and
// the engine of the open workspace; when the new one does not open, the
// previous one is opened again.
//
// GUI thread only. The long operations are chains of engine-model and
// assistant-model completions; `done` runs at their end. Failures reach the
// user as the one text in problem(); the database safeguards answer with a
// sentence instead.

#include <QObject>
#include <QString>

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "kit/workspace/settings_store.h"
#include "kit/workspace/uuid.h"
#include "kit/workspace/workspace.h"
#include "kit/workspace/workspace_registry.h"

namespace ostrel::app {

class AssistantModel;
class EngineModel;

// One row of the workspace list.
struct WorkspaceItem {
  kit::Uuid id;
  QString name;  // the manifest's; for an unavailable workspace the folder's last name
  QString path;
  bool isAvailable = false;  // the folder was found and its workspace.json read
  bool ragEnabled = false;   // false for an unavailable workspace
  friend bool operator==(const WorkspaceItem&, const WorkspaceItem&) = default;
};

class WorkspaceModel : public QObject {
  Q_OBJECT

 public:
  // A folder of databases offered to become a workspace.
  struct Adoption {
    kit::Uuid id;  // new for each offer
    QString folder;
    kit::FolderContents contents;  // databases or databasesInDataFolder
    friend bool operator==(const Adoption&, const Adoption&) = default;
  };

  // What the model takes from its surroundings; tests replace each.
  struct Environment {
    // The folder of the first workspace ("Default"), made on a launch with
    // an empty registry; empty: EngineModel::defaultDataDirectory().
    QString defaultDataDirectory;
    // Shows a folder in the file manager; empty: the desktop's file manager.
    std::function<void(const QString& folder)> reveal;
    // The wall clock that names snapshots; empty: the system clock.
    std::function<std::chrono::system_clock::time_point()> now;
  };

  static constexpr int kSnapshotsKept = 5;

  // Reads the registry; opens nothing.
  WorkspaceModel(kit::SettingsStore& settings, EngineModel& engine, AssistantModel& assistant,
                 Environment environment = {}, QObject* parent = nullptr);
  ~WorkspaceModel() override;

  // --- state
  const std::vector<WorkspaceItem>& items() const { return items_; }
  const std::optional<kit::Workspace>& current() const { return current_; }
  bool isSwitching() const { return isSwitching_; }
  // The last message for the user; the views show it and clear it.
  const std::optional<QString>& problem() const { return problem_; }
  void setProblem(std::optional<QString> problem);
  const std::optional<Adoption>& pendingAdoption() const { return pendingAdoption_; }
  const kit::WorkspaceRegistry& registry() const { return registry_; }

  // --- launch, activation, switching
  // Opens the workspace used last, else the first available one by name
  // (making the workspace "Default" over the app's data folder when none is
  // registered). Each call repeats the launch.
  void openAtLaunch(std::function<void()> done = {});
  // Nothing while a switch runs or for the open workspace.
  void switchTo(const kit::Uuid& id, std::function<void()> done = {});
  void activate(kit::Workspace workspace, std::function<void()> done = {});
  void createDefaultWorkspace();
  // Reads every registered workspace.json again and sorts the rows by name.
  void refreshItems();
  std::optional<kit::Workspace> workspace(const kit::Uuid& id);
  // The workspace's folder: from its bookmark (the registry follows a moved
  // folder) or its stored path; none when nothing is there.
  std::optional<QString> folderPath(const kit::Uuid& id);

  // --- creating, opening, adopting, renaming, removing
  // Makes "<parent>/<name>" a new workspace and switches to it. The name is
  // trimmed; "/", NUL, "." and ".." are refused.
  void create(QString name, QString parentFolder, bool ragEnabled, std::function<void()> done = {});
  // Why create() would refuse this name inside this folder, in the words it
  // would use; without a folder only the name is judged. None when nothing
  // stands in the way. The new-workspace sheet asks it as the user types.
  static std::optional<QString> creationProblem(const QString& name, const std::optional<QString>& parentFolder);
  // A workspace folder is listed; a folder of databases is offered for
  // adoption (pendingAdoption); anything else is refused.
  void openFolder(QString folder);
  void openWorkspace(QString folder);
  void adoptPending();
  void cancelAdoption();
  void rename(const kit::Uuid& id, QString name);
  // Refused for the open workspace; leaves the folder and its databases.
  void remove(const kit::Uuid& id);
  void showInFinder(const kit::Uuid& id);
  static QString message(const kit::WorkspaceError& error);

  // --- database safeguards (this computer's engine, a workspace open)
  // An NDJSON copy of the database in the workspace's backups folder, the
  // newest five kept. None when no copy was needed or possible (no
  // workspace, a remote target, an unlisted or empty database).
  using SnapshotResult = std::expected<std::optional<QString>, QString>;
  void snapshot(QString database, std::function<void(SnapshotResult)> done);
  // Renames through an NDJSON file left in the backups folder; stops and
  // restarts the assistant endpoint around it when it serves the database.
  using Outcome = std::expected<void, QString>;
  void renameDatabase(QString from, QString to, std::function<void(Outcome)> done);
  // A snapshot of the brain database, then the assistant's knowledge reset.
  void resetKnowledge(std::function<void(Outcome)> done);

 signals:
  void itemsChanged();
  void currentChanged();
  void isSwitchingChanged();
  void problemChanged();
  void pendingAdoptionChanged();  // on every assignment

 private:
  void setItems(std::vector<WorkspaceItem> items);
  void setCurrent(std::optional<kit::Workspace> workspace);
  void setSwitching(bool switching);
  void setPendingAdoption(std::optional<Adoption> adoption);
  void saveRegistry();
  void registerFolder(const kit::Workspace& workspace, const QString& folder);
  QString backupsFolder() const;
  std::chrono::system_clock::time_point now() const;

  kit::SettingsStore& settings_;
  EngineModel& engine_;
  AssistantModel& assistant_;
  Environment environment_;
  kit::WorkspaceRegistry registry_;
  std::vector<WorkspaceItem> items_;
  std::optional<kit::Workspace> current_;
  bool isSwitching_ = false;
  std::optional<QString> problem_;
  std::map<std::string, QString> accessed_;  // upper-case id -> folder
  std::optional<Adoption> pendingAdoption_;
};

}  // namespace ostrel::app
