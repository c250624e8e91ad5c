/*
 * Keeps the registry of known workspaces, opens one of them at a time in the engine and the
 * assistant, and takes snapshots around risky database changes. folderPath turns a registry entry
 * into a reachable folder, and refreshItems rebuilds the visible rows from that. openAtLaunch and
 * switchTo both go through activate, which sets current_ only once the engine reports open. The
 * engine and the assistant answer through callbacks, so multi-step work is a chain in which each
 * step starts in the completion of the one before.
 */
#include "app/models/workspace_model.h"

#include <QCollator>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include <algorithm>

#include "app/models/access_token.h"
#include "app/models/assistant_model.h"
#include "app/models/engine_model.h"
#include "app/models/gui_completion.h"
#include "app/platform/folder_bookmark.h"
#include "kit/workspace/snapshots.h"

namespace ostrel::app {
namespace {

QString fromPath(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }
std::filesystem::path toPath(const QString& path) { return std::filesystem::path(path.toStdString()); }

// cleanPath drops a trailing slash first, so “/data/Work/” gives “Work” and not an empty string.
QString lastComponent(const QString& path) {
  const QString cleaned = QDir::cleanPath(path);
  const auto slash = cleaned.lastIndexOf(QLatin1Char('/'));
  return slash < 0 ? cleaned : cleaned.mid(slash + 1);
}

// Opens the folder's parent in the file manager; the path is handed over as
// a URL, never through a shell.
void revealInFileManager(const QString& folder) {
  QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(QDir::cleanPath(folder)).absolutePath()));
}

}  // namespace

WorkspaceModel::WorkspaceModel(kit::SettingsStore& settings, EngineModel& engine, AssistantModel& assistant,
                               Environment environment, QObject* parent)
    : QObject(parent),
      settings_(settings),
      engine_(engine),
      assistant_(assistant),
      environment_(std::move(environment)),
      registry_(kit::WorkspaceRegistry::load(settings)) {
  // Only what the caller left unset is filled in. Later code calls reveal and now without checking
  // them, so both must be set here.
  if (environment_.defaultDataDirectory.isEmpty()) environment_.defaultDataDirectory = EngineModel::defaultDataDirectory();
  if (!environment_.reveal) environment_.reveal = revealInFileManager;
  if (!environment_.now) environment_.now = [] { return std::chrono::system_clock::now(); };
}

WorkspaceModel::~WorkspaceModel() = default;

// --- state

void WorkspaceModel::setProblem(std::optional<QString> problem) {
  // An unchanged value returns before the signal, as in the next three setters; reporting the same
  // problem twice emits once.
  if (problem_ == problem) return;
  problem_ = std::move(problem);
  emit problemChanged();
}

void WorkspaceModel::setItems(std::vector<WorkspaceItem> items) {
  if (items_ == items) return;
  items_ = std::move(items);
  emit itemsChanged();
}

void WorkspaceModel::setCurrent(std::optional<kit::Workspace> workspace) {
  if (current_ == workspace) return;
  current_ = std::move(workspace);
  emit currentChanged();
}

void WorkspaceModel::setSwitching(bool switching) {
  if (isSwitching_ == switching) return;
  isSwitching_ = switching;
  emit isSwitchingChanged();
}

void WorkspaceModel::setPendingAdoption(std::optional<Adoption> adoption) {
  // Not compared with the old value, so each call emits, even when nothing was pending.
  pendingAdoption_ = std::move(adoption);
  emit pendingAdoptionChanged();
}

void WorkspaceModel::saveRegistry() { registry_.save(settings_); }

std::chrono::system_clock::time_point WorkspaceModel::now() const { return environment_.now(); }

// --- launch, activation, switching

void WorkspaceModel::openAtLaunch(std::function<void()> done) {
  // If the default workspace can't be made, the registry stays empty and the code below reports
  // that nothing could be opened.
  if (registry_.entries.empty()) createDefaultWorkspace();
  refreshItems();
  // Points into items_, so the list must not be rebuilt before the chosen id has been used.
  const WorkspaceItem* usedLast = nullptr;
  if (registry_.currentID) {
    for (const auto& item : items_) {
      if (item.id == *registry_.currentID && item.isAvailable) usedLast = &item;
    }
  }
  const WorkspaceItem* chosen = usedLast;
  if (!chosen) {
    for (const auto& item : items_) {
      if (item.isAvailable) {
        chosen = &item;
        break;
      }
    }
  }
  const QString none = tr("No workspace could be opened.");
  if (!chosen) {
    setProblem(none);
    return finish(done);
  }
  auto loaded = workspace(chosen->id);
  if (!loaded) {
    setProblem(none);
    return finish(done);
  }
  // The notice is only for a last-used workspace that is still listed but unavailable. When its
  // entry is gone from the list, or none was recorded, another one opens without a message.
  if (!usedLast && registry_.currentID &&
      std::ranges::any_of(items_, [&](const WorkspaceItem& item) { return item.id == *registry_.currentID; })) {
    setProblem(tr("The workspace you used last can't be found, so %1 was opened instead.")
                   .arg(QString::fromStdString(loaded->name())));
  }
  activate(std::move(*loaded), std::move(done));
}

// Adopts the default data folder as a workspace. The old settings are read before the adoption,
// which needs their values, and migrated after it, since the migration needs the new id. Recording
// that id as currentID makes openAtLaunch treat the workspace as the one used last.
void WorkspaceModel::createDefaultWorkspace() {
  const auto folder = toPath(environment_.defaultDataDirectory);
  const auto legacy = legacyBrainSettings(folder / "data", settings_);
  auto made = kit::Workspace::adopt(folder, "Default", true, legacy.brainDatabase, legacy.dataSources);
  if (!made) return;
  migrateLegacySettings(made->id(), settings_);
  registry_.upsert({made->id(), made->folder().string(), std::nullopt});
  registry_.currentID = made->id();
  saveRegistry();
}

// Names are read from each workspace's own files on every refresh, since the registry holds just
// id, path and bookmark. An entry whose folder can't be found or loaded keeps its row, named after
// the last part of its stored path and marked unavailable, so the user can still see and remove
// it.
void WorkspaceModel::refreshItems() {
  std::vector<WorkspaceItem> rows;
  for (const auto& entry : registry_.entries) {
    const auto folder = folderPath(entry.id);
    std::optional<kit::Workspace> loaded;
    if (folder) {
      if (auto read = kit::Workspace::load(toPath(*folder))) loaded = std::move(*read);
    }
    if (loaded) {
      rows.push_back({entry.id, QString::fromStdString(loaded->name()), QDir::cleanPath(*folder), true,
                      loaded->manifest.ragEnabled});
    } else {
      const QString path = QString::fromStdString(entry.path);
      rows.push_back({entry.id, lastComponent(path), path, false, false});
    }
  }
  QCollator collator;
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  // Names that compare equal, such as “work” and “Work”, keep their registry order.
  std::ranges::stable_sort(rows, [&](const WorkspaceItem& a, const WorkspaceItem& b) {
    return collator.compare(a.name, b.name) < 0;
  });
  setItems(std::move(rows));
}

std::optional<kit::Workspace> WorkspaceModel::workspace(const kit::Uuid& id) {
  const auto folder = folderPath(id);
  if (!folder) return std::nullopt;
  auto loaded = kit::Workspace::load(toPath(*folder));
  if (!loaded) return std::nullopt;
  return std::move(*loaded);
}

// Tries the folder already accessed in this run, then the bookmark, then the stored path. The
// registry entry comes first of all, so a removed id gives nothing even if a path were still
// cached. The plain path is the fallback when there is no bookmark, or when it can't be resolved
// or accessed, and it counts only if it exists on disk.
std::optional<QString> WorkspaceModel::folderPath(const kit::Uuid& id) {
  const auto entry = registry_.entry(id);
  if (!entry) return std::nullopt;
  if (const auto it = accessed_.find(id.upperString()); it != accessed_.end()) return it->second;
  if (entry->bookmark) {
    if (const auto resolved = resolveBookmark(*entry->bookmark); resolved && startFolderAccess(*resolved)) {
      accessed_[id.upperString()] = *resolved;
      // The bookmark can lead to a folder that has moved, say from /a/Work to /b/Work. The entry
      // then takes the new path and a fresh bookmark, or keeps the old bookmark if none can be
      // made.
      if (resolved->toStdString() != entry->path) {
        registry_.upsert({id, resolved->toStdString(), makeBookmark(*resolved).value_or(*entry->bookmark)});
        saveRegistry();
      }
      return *resolved;
    }
  }
  const QString path = QString::fromStdString(entry->path);
  if (path.isEmpty() || !QFileInfo::exists(path)) return std::nullopt;
  return path;
}

// Loads the assistant, then opens the engine, and starts the assistant only after the engine is
// open. The caller must have shut down any workspace opened before; switchTo does so. done runs on
// failure too, so callers tell the outcome from current_.
void WorkspaceModel::activate(kit::Workspace workspace, std::function<void()> done) {
  assistant_.load(workspace);
  // Both values are read here because the callback below moves the workspace away.
  const QString data = fromPath(workspace.dataDirectory());
  const bool appOwnsData = !workspace.manifest.dataPath.has_value();
  engine_.open(data, appOwnsData, [this, workspace = std::move(workspace), done = std::move(done)]() mutable {
    // On failure current_ and the stored currentID stay as they were, so the next launch still
    // looks for the workspace that opened last.
    if (engine_.engineState() != EngineModel::EngineState::open) return finish(done);
    const auto id = workspace.id();
    setCurrent(std::move(workspace));
    registry_.currentID = id;
    saveRegistry();
    refreshItems();
    assistant_.startIfEnabled(std::move(done));
  });
}

// Stops the MCP service, then the server, then the engine, and only then clears the per-workspace
// state and activates the target. The target is loaded before anything stops, so a missing
// workspace leaves the current one running. A call during another switch, or for the workspace
// already open, does nothing but finish.
void WorkspaceModel::switchTo(const kit::Uuid& id, std::function<void()> done) {
  if ((current_ && current_->id() == id) || isSwitching_) return finish(done);
  auto target = workspace(id);
  if (!target) {
    setProblem(tr("That workspace can't be found."));
    return finish(done);
  }
  // Copied because current_ is cleared below, and this is what a failed switch goes back to.
  auto previous = current_;
  setSwitching(true);
  assistant_.stopMCP([this, target = std::move(*target), previous, done = std::move(done)]() mutable {
    engine_.stopServer([this, target = std::move(target), previous, done = std::move(done)]() mutable {
      engine_.shutdown([this, target = std::move(target), previous, done = std::move(done)]() mutable {
        engine_.resetWorkspaceState();
        setCurrent(std::nullopt);
        // Taken now, since the target is moved into activate and the failure message still needs
        // its name.
        const auto targetName = QString::fromStdString(target.name());
        activate(std::move(target), [this, targetName, previous, done = std::move(done)]() mutable {
          auto end = [this, done = std::move(done)] {
            setSwitching(false);
            finish(done);
          };
          // current_ was emptied before activate, so a value here can only mean that the target
          // opened.
          if (current_ || !previous) return end();
          setProblem(tr("%1 couldn't be opened, so %2 was opened again.")
                         .arg(targetName, QString::fromStdString(previous->name())));
          activate(*previous, std::move(end));
        });
      });
    });
  });
}

// --- creating, opening, adopting, renaming, removing

QString WorkspaceModel::message(const kit::WorkspaceError& error) {
  using Kind = kit::WorkspaceError::Kind;
  // What the text holds depends on the kind: a path or folder to be put into a sentence, or, for
  // locationNotAllowed, the whole message.
  const QString text = QString::fromStdString(error.text);
  switch (error.kind) {
    case Kind::notAWorkspace: return tr("%1 isn't a workspace folder.").arg(text);
    case Kind::newerFormat: return tr("This workspace was made by a newer version of the app.");
    case Kind::alreadyAWorkspace: return tr("There is a workspace in that folder already.");
    case Kind::locationNotAllowed: return text;
    case Kind::cannotWrite:
      return tr("Couldn't write a workspace file in %1. The folder may belong to another user or to a running "
                "service.")
          .arg(text);
    case Kind::emptyName: return tr("Give the workspace a name.");
    case Kind::invalidName:
      return tr("A workspace name can't be “.” or “..” or hold a slash or a NUL character: it names the workspace's folder.");
    case Kind::dataPathOutside:
      return tr("This workspace keeps its databases outside its folder (%1), so it isn't opened.").arg(text);
    case Kind::fileSystem:
      return tr("%1: %2").arg(text, QString::fromStdString(error.code.message()));
  }
  return text;
}

// Records a folder the user has just chosen. Caching its path in accessed_ lets folderPath return
// it for the rest of the run without resolving the new bookmark.
void WorkspaceModel::registerFolder(const kit::Workspace& workspace, const QString& folder) {
  const QString path = QDir::cleanPath(folder);
  accessed_[workspace.id().upperString()] = path;
  registry_.upsert({workspace.id(), path.toStdString(), makeBookmark(path)});
  saveRegistry();
  refreshItems();
}

std::optional<QString> WorkspaceModel::creationProblem(const QString& name,
                                                      const std::optional<QString>& parentFolder) {
  // Trimmed just as create does, so the name checked is the name used. Without a parent folder
  // only the name itself can be judged.
  const std::string typed = name.trimmed().toStdString();
  const auto problem = parentFolder ? kit::Workspace::creationProblem(typed, toPath(*parentFolder))
                                    : kit::workspaceNameProblem(typed);
  if (!problem) return std::nullopt;
  return message(*problem);
}

void WorkspaceModel::create(QString name, QString parentFolder, bool ragEnabled, std::function<void()> done) {
  const QString trimmed = name.trimmed();
  // Checked before the name joins the path, so it can never leave the parent.
  if (const auto problem = creationProblem(trimmed, parentFolder)) {
    setProblem(*problem);
    return finish(done);
  }
  const QString folder = QDir(parentFolder).filePath(trimmed);
  auto made = kit::Workspace::create(trimmed.toStdString(), toPath(folder), ragEnabled,
                                     kit::Workspace::kDefaultBrainDatabase);
  if (!made) {
    setProblem(message(made.error()));
    return finish(done);
  }
  const QString path = QDir::cleanPath(folder);
  // accessed_ isn't filled here, unlike in registerFolder; the refresh below finds the folder
  // through folderPath.
  registry_.upsert({made->id(), path.toStdString(), makeBookmark(path)});
  saveRegistry();
  refreshItems();
  // If a switch is already running this returns at once, and the new workspace is listed but not
  // opened.
  switchTo(made->id(), std::move(done));
}

void WorkspaceModel::openFolder(QString folder) {
  const auto contents = kit::Workspace::inspect(toPath(folder));
  using Kind = kit::FolderContents::Kind;
  switch (contents.kind) {
    case Kind::workspace: return openWorkspace(folder);
    case Kind::unrecognized:
      setProblem(tr("That folder isn't a workspace and holds no databases. Choose a workspace folder, or use New "
                    "Workspace."));
      return;
    case Kind::databases:
    case Kind::databasesInDataFolder:
      // Only an offer is stored; the folder is not adopted until adoptPending is called.
      setPendingAdoption(Adoption{kit::Uuid::random(), QDir::cleanPath(folder), contents});
      return;
  }
}

void WorkspaceModel::openWorkspace(QString folder) {
  auto loaded = kit::Workspace::load(toPath(folder));
  if (!loaded) return setProblem(message(loaded.error()));
  registerFolder(*loaded, folder);
}

void WorkspaceModel::adoptPending() {
  if (!pendingAdoption_) return;
  // Copied before the offer is cleared. The offer is gone even if the adoption fails, and the user
  // has to choose the folder again.
  const Adoption offer = *pendingAdoption_;
  setPendingAdoption(std::nullopt);
  auto adopted =
      kit::Workspace::adoptDataFolder(toPath(offer.folder), lastComponent(offer.folder).toStdString(), offer.contents);
  if (!adopted) return setProblem(message(adopted.error()));
  registerFolder(*adopted, offer.folder);
}

void WorkspaceModel::cancelAdoption() { setPendingAdoption(std::nullopt); }

void WorkspaceModel::rename(const kit::Uuid& id, QString name) {
  // This is a separate copy read from disk, so when the workspace is also the open one, current_
  // has to be replaced below to show the new name.
  auto loaded = workspace(id);
  if (!loaded) return;
  if (auto renamed = loaded->rename(name.toStdString()); !renamed) return setProblem(message(renamed.error()));
  if (current_ && current_->id() == id) setCurrent(*loaded);
  refreshItems();
}

// Takes the workspace off the list without a call to delete its folder. The open one is refused,
// since the engine and the assistant are still using it.
void WorkspaceModel::remove(const kit::Uuid& id) {
  if (current_ && current_->id() == id) return setProblem(tr("Switch to another workspace first."));
  accessed_.erase(id.upperString());
  registry_.remove(id);
  saveRegistry();
  refreshItems();
}

void WorkspaceModel::showInFinder(const kit::Uuid& id) {
  if (const auto folder = folderPath(id)) environment_.reveal(*folder);
}

// --- database safeguards

QString WorkspaceModel::backupsFolder() const { return current_ ? fromPath(current_->backupsDirectory()) : QString(); }

// Ends in one of three ways: a path when a snapshot was written, an empty optional when there was
// nothing to back up, or an error text. No open workspace, a remote target, and an unknown or
// empty database all count as nothing to back up, so callers must not take the empty result for a
// failure.
void WorkspaceModel::snapshot(QString database, std::function<void(SnapshotResult)> done) {
  if (!current_ || engine_.remoteTarget() || !engine_.databases().contains(database))
    return done(std::optional<QString>());
  const QString backups = backupsFolder();
  engine_.totals(database, [this, database, backups, done = std::move(done)](auto totals) {
    // Only a count known to be zero skips the export; if the totals can't be read, the snapshot is
    // still attempted.
    if (totals && totals->vertices == 0) return done(std::optional<QString>());
    const auto name = database.toStdString();
    auto file = kit::Snapshots::reserve(name, toPath(backups), now());
    if (!file) return done(std::unexpected(QString::fromStdString(file.error().message())));
    const QString path = fromPath(*file);
    engine_.exportDatabase(database, path, [name, path, backups, done](kit::Result<void> exported) {
      if (!exported) {
        std::error_code ignored;
        // Removes the reserved file, so that a failed export doesn't leave a partial snapshot
        // among the good ones.
        std::filesystem::remove(toPath(path), ignored);
        return done(std::unexpected(EngineModel::describeForUser(exported.error())));
      }
      [[maybe_unused]] auto sealed = kit::Snapshots::seal(toPath(path));
      // Old snapshots are pruned only after the new one has been exported, so a failed export
      // doesn't cost an earlier backup.
      if (auto pruned = kit::Snapshots::prune(name, toPath(backups), kSnapshotsKept); !pruned)
        return done(std::unexpected(QString::fromStdString(pruned.error().message())));
      done(std::optional<QString>(path));
    });
  });
}

// Works on the local engine only. The engine gets a reserved snapshot file along with the two
// names. If the running MCP service uses the database, it is stopped first and started again
// whether the rename succeeds or fails, and done is called only after that restart.
void WorkspaceModel::renameDatabase(QString from, QString to, std::function<void(Outcome)> done) {
  if (!current_ || engine_.remoteTarget())
    return done(std::unexpected(EngineModel::describeForUser(kit::Error::closed())));
  // Decided before the service is stopped, because its state afterwards no longer tells whether it
  // had been running.
  const bool stop = assistant_.usesDatabase(from) &&
                    assistant_.mcpStatus().state == AssistantModel::MCPStatus::State::running;
  const QString backups = backupsFolder();
  auto work = [this, from, to, backups, stop, done = std::move(done)]() mutable {
    auto fail = [this, stop, done](QString text) {
      // Each failure inside work goes through here, so that a stopped service is brought back
      // before the error is reported.
      if (!stop) return done(std::unexpected(text));
      assistant_.startMCP([done, text] { done(std::unexpected(text)); });
    };
    auto file = kit::Snapshots::reserve(from.toStdString(), toPath(backups), now());
    if (!file) return fail(QString::fromStdString(file.error().message()));
    engine_.renameDatabase(from, to, fromPath(*file),
                           [this, from, to, backups, stop, fail, done](EngineModel::RenameResult renamed) {
                             if (!renamed) {
                               const auto& failure = renamed.error();
                               if (const auto* engineError = std::get_if<kit::Error>(&failure))
                                 return fail(EngineModel::describeForUser(*engineError));
                               // The failure must be a RenameError if it isn't a kit::Error;
                               // std::get would throw for anything else.
                               const auto& refusal = std::get<kit::RenameError>(failure);
                               using Kind = kit::RenameError::Kind;
                               switch (refusal.kind) {
                                 case Kind::invalidName: return fail(QString::fromStdString(refusal.text));
                                 case Kind::missing:
                                   return fail(tr("There is no database “%1”.").arg(QString::fromStdString(refusal.text)));
                                 case Kind::exists:
                                   return fail(tr("A database “%1” exists already.").arg(QString::fromStdString(refusal.text)));
                                 case Kind::copyDiffers:
                                   return fail(tr("The copy differs from the original (%1, copy %2), so nothing was "
                                                  "renamed.")
                                                   .arg(QString::fromStdString(refusal.original),
                                                        QString::fromStdString(refusal.copy)));
                               }
                               return fail(QString());
                             }
                             // The rename is already done, so a failed prune is ignored instead of
                             // being reported as a failed rename.
                             [[maybe_unused]] auto pruned =
                                 kit::Snapshots::prune(from.toStdString(), toPath(backups), kSnapshotsKept);
                             // Must come before the restart, so that the assistant knows the new
                             // name when the service starts.
                             assistant_.databaseRenamed(from, to);
                             if (!stop) return done({});
                             assistant_.startMCP([done] { done({}); });
                           });
  };
  if (!stop) return work();
  assistant_.stopMCP(std::move(work));
}

void WorkspaceModel::resetKnowledge(std::function<void(Outcome)> done) {
  // A failed snapshot stops the reset, so the knowledge isn't cleared without its backup. An empty
  // result lets it go on, since there was nothing to save.
  snapshot(assistant_.ragDatabase(), [this, done = std::move(done)](SnapshotResult taken) mutable {
    if (!taken) return done(std::unexpected(taken.error()));
    assistant_.resetKnowledge(std::move(done));
  });
}

}  // namespace ostrel::app
