/*
 * Runs the export, import, delete and rename of a database as chains of callbacks, each step
 * starting the next from its completion and the last one reporting a notice or a plain callback.
 * Import and delete take a copy through the workspace hooks first and go no further when that hook
 * reports an error; rename is handed to its hook whole. The engine model is held through a guarded
 * pointer across the waits, so a chain whose model is destroyed midway mostly ends without any
 * report. An import checks the file on a pool thread, then copies, writes and reloads, and a
 * failed write offers to restore the copy.
 */
#include "app/models/database_flows.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QThreadPool>

#include <chrono>

#include "app/models/engine_log.h"
#include "kit/workspace/knowledge.h"
#include "kit/workspace/ndjson_check.h"
#include "kit/workspace/snapshots.h"

namespace ostrel::app {
namespace {

// A free function has no class to supply the translation context, so it is named here. It must
// match the context the translations are filed under: when no entry is found, translate returns
// the source text unchanged.
QString tr(const char* text) { return QCoreApplication::translate("ManagementViews", text); }

// Leaves actionTitle and action at their defaults; a failed import that has a copy fills them in
// afterwards.
DatabaseNotice notice(QString title, QString message) {
  DatabaseNotice n;
  n.title = std::move(title);
  n.message = std::move(message);
  return n;
}

std::vector<std::string> toStd(const QStringList& names) {
  std::vector<std::string> out;
  for (const auto& name : names) out.push_back(name.toStdString());
  return out;
}

}  // namespace

// False whenever a remote connection is current or the server isn't serving. Otherwise
// DefaultDatabase::served picks one name from the current list, and only that database counts as
// served.
bool servedToOtherClients(const EngineModel& model, const QString& database) {
  if (model.remoteTarget() || model.serverState() != EngineModel::ServerState::serving) return false;
  return QString::fromStdString(kit::DefaultDatabase::served(toStd(model.databases()), model.appOwnsData())) ==
         database;
}

// The hooks may be kept longer than the model, so they hold a guarded pointer and their own copy
// of the folder path.
WorkspaceHooks localWorkspaceHooks(EngineModel& model, QString backupsFolder) {
  WorkspaceHooks hooks;
  QPointer<EngineModel> guard(&model);
  hooks.snapshot = [guard, backupsFolder](QString database, std::function<void(WorkspaceHooks::Backup)> done) {
    // An empty optional is a success without a copy, not an error: callers that test only for an
    // error carry on, and the import then offers no way back.
    if (!guard || backupsFolder.isEmpty() || guard->remoteTarget() || !guard->databases().contains(database))
      return done(std::optional<QString>{});
    guard->totals(database, [guard, backupsFolder, database, done](std::optional<EngineModel::Totals> totals) {
      if (!guard) return;
      // Only a known count of zero skips the copy. When the totals can't be had, the database is
      // treated as holding data and is exported.
      if (totals && totals->vertices == 0) return done(std::optional<QString>{});
      const std::filesystem::path folder = backupsFolder.toStdString();
      auto reserved = kit::Snapshots::reserve(database.toStdString(), folder, std::chrono::system_clock::now());
      if (!reserved) return done(std::unexpected(kit::Error::fileSystem(reserved.error().message())));
      const QString file = QString::fromStdString(reserved->string());
      guard->exportDatabase(database, file, [database, file, folder, done](kit::Result<void> exported) {
        if (!exported) return done(std::unexpected(exported.error()));
        // The order matters: the copy is exported, then sealed, and pruning comes last, so a
        // failed export or seal returns before older copies are touched.
        if (auto sealed = kit::Snapshots::seal(file.toStdString()); !sealed)
          return done(std::unexpected(kit::Error::fileSystem(sealed.error().message())));
        // A failed prune is reported as an error although the new copy is already written, which
        // also stops the import or deletion waiting on it.
        if (auto pruned = kit::Snapshots::prune(database.toStdString(), folder, kit::Snapshots::kKeepCount); !pruned)
          return done(std::unexpected(kit::Error::fileSystem(pruned.error().message())));
        done(std::optional<QString>{file});
      });
    });
  };
  // Reserves a file under the old name and passes its path to the engine with the rename. Failures
  // met before the engine is asked use alternative 1 of RenameFailure, the one built here from a
  // plain kit::Error.
  hooks.rename = [guard, backupsFolder](QString from, QString to, std::function<void(EngineModel::RenameResult)> done) {
    if (!guard || backupsFolder.isEmpty())
      return done(std::unexpected(kit::RenameFailure<kit::Error>(std::in_place_index<1>, kit::Error::closed())));
    const std::filesystem::path folder = backupsFolder.toStdString();
    auto reserved = kit::Snapshots::reserve(from.toStdString(), folder, std::chrono::system_clock::now());
    if (!reserved)
      return done(std::unexpected(kit::RenameFailure<kit::Error>(
          std::in_place_index<1>, kit::Error::fileSystem(reserved.error().message()))));
    guard->renameDatabase(from, to, QString::fromStdString(reserved->string()), std::move(done));
  };
  return hooks;
}

void DatabaseFlows::exportTo(EngineModel& model, QString database, QString file, Stage stage, Report done) {
  const QString fileName = QFileInfo(file).fileName();
  stage(tr("Exporting %1 to %2…").arg(database, fileName));
  model.exportDatabase(database, file, [database, fileName, done = std::move(done)](kit::Result<void> exported) {
    if (exported) return done(notice(tr("Exported"), tr("Wrote %1 to %2.").arg(database, fileName)));
    done(notice(tr("Couldn't export"), databaseFailureText(exported.error())));
  });
}

// The caller's reload must call the function it is given, since most notices are sent from inside
// it; one that drops it leaves the flow without a report.
void DatabaseFlows::importFrom(EngineModel& model, const WorkspaceHooks& hooks, QString database, QString file,
                               Stage stage, std::function<void(std::function<void()>)> reload, Report done) {
  const QString fileName = QFileInfo(file).fileName();
  QPointer<EngineModel> guard(&model);
  auto fail = [reload, done](kit::Error error) {
    reload([done, error] { done(notice(tr("Couldn't import"), databaseFailureText(error))); });
  };
  stage(tr("Checking %1…").arg(fileName));
  // Offered after an import that failed once it began: the database goes
  // back to the copy taken before it.
  // The detail is read again before the notice, as after the import.
  auto putBack = [guard, database, reload](QString copy) {
    // Builds the notice's action without running it: the restore starts only when the returned
    // function is called, with the report to use then.
    return [guard, database, copy, reload](std::function<void(DatabaseNotice)> report) {
      if (!guard) return;
      guard->restoreDatabase(database, copy, [database, copy, report, reload](kit::Result<void> restored) {
        reload([database, copy, report, restored] {
          if (restored)
            return report(notice(tr("Put back"), tr("%1 is as it was before the import, from %2.")
                                                     .arg(database, QFileInfo(copy).fileName())));
          report(notice(tr("Couldn't put the database back"),
                        databaseFailureText(restored.error()) +
                            tr(" The copy from before the import is still in %1.")
                                .arg(QFileInfo(copy).absolutePath())));
        });
      });
    };
  };
  // Captures the hooks by value, because the check ends after this method has returned and the
  // caller's reference may be gone.
  auto checked = [guard, hooks, database, file, fileName, stage, reload, done, fail,
                  putBack](std::expected<kit::NDJSONImportCheck, std::error_code> result) {
    if (!guard) return;
    if (!result) return fail(kit::Error::fileSystem(result.error().message()));
    if (result->problem) {
      // Nothing was copied or written: no reload.
      const QString problem = QString::fromStdString(result->problem->description());
      // A problem flagged overLineBound gets the notice without the advice to export again.
      if (result->problem->overLineBound)
        return done(notice(tr("Couldn't import"),
                           tr("%1 can't be imported: %2. Nothing was imported.").arg(fileName, problem)));
      return done(notice(tr("Couldn't import"),
                         tr("%1 can't be imported: %2. Nothing was imported. Export the database again with Export… "
                            "in the Databases section, and import that file.")
                             .arg(fileName, problem)));
    }
    stage(tr("Saving a copy of %1 before importing…").arg(database));
    // The engine reports nothing until the import ends (and holds the
    // database meanwhile): what it is writing is said from the check, the
    // file's own count of elements, never as progress.
    const QString elements = importCountsText(result->vertices, result->edges);
    hooks.snapshot(database, [guard, database, file, fileName, elements, stage, reload, done, fail,
                              putBack](WorkspaceHooks::Backup backup) {
      if (!guard) return;
      if (!backup) return fail(backup.error());
      const QFileInfo info(file);
      // The text starts with its own space because the message below joins %1 and %2 directly. If
      // the file has disappeared since the check, only the element counts are given.
      const QString size = info.exists() ? QStringLiteral(" (%1: %2)").arg(byteCountText(info.size()), elements)
                                         : QStringLiteral(" (%1)").arg(elements);
      stage(tr("Importing %1%2 into %3…").arg(fileName, size, database));
      // Started after the check and the copy, and read before the reload, so the time reported is
      // that of the import alone.
      const auto began = std::chrono::steady_clock::now();
      guard->importDatabase(database, file, [database, fileName, copy = *backup, reload, done, putBack,
                                             began](kit::Result<kit::ImportCounts> imported) {
        const auto took = std::chrono::steady_clock::now() - began;
        if (!imported) {
          return reload([database, copy, done, putBack, error = imported.error()] {
            DatabaseNotice failed = notice(tr("Couldn't import"), databaseFailureText(error));
            if (copy) {
              // Closes the failure text with a full stop if it lacks one, so "disk full" becomes
              // "disk full." before the note on the copy is added.
              if (!failed.message.endsWith('.')) failed.message += '.';
              failed.message += backupNote(database, *copy);
              failed.actionTitle = tr("Put Back as Before");
              failed.action = putBack(*copy);
            }
            done(std::move(failed));
          });
        }
        reload([database, fileName, copy, done, counts = *imported, took] {
          QString message = tr("Added %1 to %2: %3 in %4.")
                                .arg(fileName, database, importCountsText(counts.vertices, counts.edges),
                                     durationText(std::chrono::duration_cast<std::chrono::milliseconds>(took)));
          if (copy) message += backupNote(database, *copy);
          done(notice(tr("Imported"), message));
        });
      });
    });
  };
  // The check reads the whole file: never on the GUI thread.
  QThreadPool::globalInstance()->start([file, checked = std::move(checked)]() mutable {
    auto result = kit::NDJSONCheck::importCheck(file.toStdString(), kit::NDJSONCheck::kAppChunkSize);
    // Posted to the application object, so the guarded pointer is tested and the later steps start
    // on the main thread, not on the pool thread.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [checked = std::move(checked), result = std::move(result)]() mutable { checked(std::move(result)); },
        Qt::QueuedConnection);
  });
}

// Exactly one of deleted and failed is called when the chain completes; neither is if the model
// goes away before the copy is done.
void DatabaseFlows::deleteWithBackup(EngineModel& model, const WorkspaceHooks& hooks, QString database,
                                     std::function<void()> deleted, Report failed) {
  QPointer<EngineModel> guard(&model);
  auto report = [failed](const kit::Error& error) {
    failed(notice(tr("Couldn't delete the database"), databaseFailureText(error)));
  };
  hooks.snapshot(database, [guard, database, deleted, report](WorkspaceHooks::Backup backup) {
    if (!guard) return;
    if (!backup) return report(backup.error());  // no backup, no deletion
    guard->deleteDatabase(database, [deleted, report](kit::Result<void> result) {
      if (!result) return report(result.error());
      deleted();
    });
  });
}

// Takes no model, as the hook carries its own guard and makes the copy. On success the caller is
// handed the new name it asked for.
void DatabaseFlows::rename(const WorkspaceHooks& hooks, QString from, QString to, std::function<void(QString)> renamed,
                           Report failed) {
  hooks.rename(from, to, [to, renamed, failed](EngineModel::RenameResult result) {
    if (result) return renamed(to);
    failed(notice(tr("Couldn't rename the database"), renameFailureText(result.error())));
  });
}

}  // namespace ostrel::app
