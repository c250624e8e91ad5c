#pragma once
// The long database actions of the Databases section, as sequences of
// model calls that report their stages and end in a notice: export, import
// (check off the GUI thread, backup copy, import, reload), deletion after a
// backup, and rename through a backup file.
//
// What they need of the open workspace comes through WorkspaceHooks, so the
// section works with whatever owns the workspace; localWorkspaceHooks()
// gives the plain form over one backups folder.

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

#include "app/models/engine_model.h"
#include "app/models/management_rules.h"

namespace ostrel::app {

struct WorkspaceHooks {
  // A backup of `database`: its file, or none when nothing was written (no
  // workspace, a remote target, an unlisted or empty database).
  using Backup = kit::Result<std::optional<QString>>;
  std::function<void(QString database, std::function<void(Backup)> done)> snapshot;
  std::function<void(QString from, QString to, std::function<void(EngineModel::RenameResult)> done)> rename;
  // The workspace's Brain database (its "ragDatabase" while knowledge is on).
  std::function<bool(const QString& database)> isBrain = [](const QString&) { return false; };
  // Whether assistants read or write the database.
  std::function<bool(const QString& database)> usedByAssistants = [](const QString&) { return false; };
  // What the Brain holds, counted again; none when it cannot be counted.
  struct BrainCounts {
    std::int64_t memoryNodes = 0;
    std::int64_t documents = 0;
    std::int64_t concepts = 0;
  };
  std::function<void(std::function<void(std::optional<BrainCounts>)> done)> brainCounts;
};

// Snapshots into `backupsFolder` (kept to the newest five per database) and
// renames through a file there. Without a folder, no backup is made and
// rename is refused.
WorkspaceHooks localWorkspaceHooks(EngineModel& model, QString backupsFolder);

// The hooks over the app's workspace and assistant models: backups and
// renames by the workspace model (which stops and restarts the assistant
// endpoint around a rename), the Brain of this computer's open workspace.
template <class Workspaces, class Assistant>
WorkspaceHooks workspaceModelHooks(Workspaces& workspaces, Assistant& assistant, EngineModel& engine) {
  WorkspaceHooks hooks;
  hooks.snapshot = [&workspaces](QString database, std::function<void(WorkspaceHooks::Backup)> done) {
    workspaces.snapshot(std::move(database), [done = std::move(done)](auto result) {
      if (!result) return done(std::unexpected(kit::Error::adminFailed(QString(result.error()).toStdString())));
      done(std::optional<QString>(*result));
    });
  };
  hooks.rename = [&workspaces](QString from, QString to, std::function<void(EngineModel::RenameResult)> done) {
    workspaces.renameDatabase(std::move(from), std::move(to), [done = std::move(done)](auto outcome) {
      if (outcome) return done({});
      done(std::unexpected(kit::RenameFailure<kit::Error>(
          std::in_place_index<1>, kit::Error::adminFailed(QString(outcome.error()).toStdString()))));
    });
  };
  hooks.isBrain = [&assistant, &engine](const QString& database) {
    const auto& workspace = assistant.workspace();
    return !engine.remoteTarget() && workspace && workspace->manifest.ragEnabled &&
           database == assistant.ragDatabase();
  };
  hooks.usedByAssistants = [&assistant](const QString& database) { return assistant.usesDatabase(database); };
  hooks.brainCounts = [&assistant](std::function<void(std::optional<WorkspaceHooks::BrainCounts>)> done) {
    assistant.refreshMemoryCounts([&assistant, done = std::move(done)] {
      const auto& counts = assistant.memoryCounts();
      if (!counts) return done(std::nullopt);
      done(WorkspaceHooks::BrainCounts{counts->memoryNodes, counts->documents, counts->concepts});
    });
  };
  return hooks;
}

// Whether the network server is serving `database` to other clients now;
// rename is not offered then (writes during the copy would be lost).
bool servedToOtherClients(const EngineModel& model, const QString& database);

class DatabaseFlows {
 public:
  using Stage = std::function<void(QString text)>;
  using Report = std::function<void(DatabaseNotice notice)>;

  // "Exporting <db> to <file>…", then "Exported" or "Couldn't export".
  static void exportTo(EngineModel& model, QString database, QString file, Stage stage, Report done);
  // The check of the file runs on a pool thread; a bad line stops the
  // import before anything is copied or written. `reload` runs after a
  // finished import or a failure past the check, before the notice.
  static void importFrom(EngineModel& model, const WorkspaceHooks& hooks, QString database, QString file,
                         Stage stage, std::function<void(std::function<void()> reloaded)> reload, Report done);
  // A backup first; a failed backup deletes nothing. `deleted` runs on success.
  static void deleteWithBackup(EngineModel& model, const WorkspaceHooks& hooks, QString database,
                               std::function<void()> deleted, Report failed);
  static void rename(const WorkspaceHooks& hooks, QString from, QString to, std::function<void(QString)> renamed,
                     Report failed);
};

}  // namespace ostrel::app
