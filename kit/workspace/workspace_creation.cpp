// Making workspaces on disk: create, adopt, adopt a folder of databases,
// inspect a folder, and the rules on where a workspace may live.
#include <algorithm>
#include <array>

#include "kit/workspace/location_rules.h"
#include "kit/workspace/unicode_rules.h"
#include "kit/workspace/workspace.h"

namespace ostrel::kit {
namespace fs = std::filesystem;
namespace {

// The slashes on both sides make a marker match whole folder names: "/home/me/Dropbox/ws" matches,
// "/home/me/Dropbox-old/ws" does not.
constexpr std::array<std::string_view, 6> kSyncMarkers = {
    "/Library/Mobile Documents/", "/Library/CloudStorage/", "/iCloud Drive/",
    "/Dropbox/",                  "/OneDrive/",             "/Google Drive/",
};

// Looks at the entry itself without following a final link, so a dangling link counts as existing
// and its name as taken.
bool entryExists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// The direct entries of a folder that hold a "data.mdb": its databases.
std::vector<std::string> databasesIn(const fs::path& folder) {
  // A folder that is missing or cannot be opened gives an empty list, which inspect relies on when
  // it tries "data". If listing fails midway, the names found so far are kept.
  std::vector<std::string> names;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return names;
  for (fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    if (entryExists(it->path() / "data.mdb")) names.push_back(it->path().filename().string());
  }
  // Directory order is arbitrary; sorting gives a stable result. Names are compared in composed
  // form but returned with the bytes they have on disk.
  std::sort(names.begin(), names.end(), [](const std::string& left, const std::string& right) {
    return workspace_unicode::lessInUnicodeOrder(left, right);
  });
  return names;
}

WorkspaceManifest newManifest(std::string name, bool ragEnabled, std::string brainDatabase,
                              std::vector<std::string> dataSources, std::optional<std::string> dataPath) {
  WorkspaceManifest manifest;
  manifest.format = WorkspaceManifest::kCurrentFormat;
  // A new identity is drawn on every call, so two manifests made for the same folder do not share
  // an ID.
  manifest.id = Uuid::random();
  manifest.name = std::move(name);
  manifest.ragEnabled = ragEnabled;
  manifest.brainDatabase = std::move(brainDatabase);
  manifest.dataSources = std::move(dataSources);
  manifest.dataPath = std::move(dataPath);
  return manifest;
}

std::expected<void, WorkspaceError> createFolder(const fs::path& folder) {
  std::error_code error;
  // The boolean result is ignored because it is false for a folder that already exists, which is
  // fine here; only the error code tells of failure.
  fs::create_directories(folder, error);
  if (error) return std::unexpected(WorkspaceError::fileSystem(error, folder));
  return {};
}

}  // namespace

bool Workspace::isSyncedLocation(std::string_view path) {
  std::string withSlash(path);
  // The added slash lets the synced folder itself match, not just places below it:
  // "/home/me/Dropbox" becomes "/home/me/Dropbox/".
  if (withSlash.empty() || withSlash.back() != '/') withSlash.push_back('/');
  return std::any_of(kSyncMarkers.begin(), kSyncMarkers.end(),
                     [&](std::string_view marker) { return withSlash.find(marker) != std::string::npos; });
}

// Tests the path's text first, which needs no disk access, and asks about the volume only when no
// marker matches.
std::expected<void, WorkspaceError> Workspace::checkLocation(const fs::path& folder) {
  if (isSyncedLocation(folder.string())) {
    return std::unexpected(WorkspaceError::locationNotAllowed(std::string(kSyncedFolderReason)));
  }
  std::error_code error;
  fs::path place = fs::absolute(folder, error);
  if (error) return {};  // no answer: allowed
  // Climbs to the nearest entry that exists, since a folder still to be made has no volume to ask
  // about. If only "/mnt/x" exists, "/mnt/x/new/ws" goes to "/mnt/x/new" and then "/mnt/x". The
  // root has a single component, which ends the climb.
  while (!entryExists(place) && std::distance(place.begin(), place.end()) >= 2) {
    fs::path parent = place.parent_path();
    if (parent == place) break;
    place = parent;
  }
  auto volume = volumeClassOf(place);
  if (!volume) return {};  // no answer: allowed
  switch (*volume) {
    case VolumeClass::local:
      return {};
    case VolumeClass::network:
      return std::unexpected(WorkspaceError::locationNotAllowed(std::string(kNetworkVolumeReason)));
    case VolumeClass::synced:
      return std::unexpected(WorkspaceError::locationNotAllowed(std::string(kSyncedFolderReason)));
  }
  return {};
}

FolderContents Workspace::inspect(const fs::path& folder) {
  // The manifest is looked for first, so a folder with both a manifest and databases is a
  // workspace. Databases directly in the folder likewise win over those in "data".
  if (entryExists(folder / kManifestFileName)) return {FolderContents::Kind::workspace, {}};
  if (auto names = databasesIn(folder); !names.empty()) {
    return {FolderContents::Kind::databases, std::move(names)};
  }
  if (auto names = databasesIn(folder / "data"); !names.empty()) {
    return {FolderContents::Kind::databasesInDataFolder, std::move(names)};
  }
  return {FolderContents::Kind::unrecognized, {}};
}

// The name and location checks come before anything is written. The manifest is saved last, so if
// making "data" fails, the folder has no manifest yet and create can be called again for it;
// folders already made are left in place.
std::expected<Workspace, WorkspaceError> Workspace::create(std::string_view name, const fs::path& folder,
                                                           bool ragEnabled, std::string_view brainDatabase) {
  std::string trimmed = workspace_unicode::trimWhitespace(name);
  if (auto problem = workspaceNameProblem(trimmed)) return std::unexpected(*problem);
  if (auto allowed = checkLocation(folder); !allowed) return std::unexpected(allowed.error());
  if (auto made = createFolder(folder); !made) return std::unexpected(made.error());
  if (entryExists(folder / kManifestFileName)) return std::unexpected(WorkspaceError::alreadyAWorkspace(folder));
  Workspace workspace(newManifest(std::move(trimmed), ragEnabled, std::string(brainDatabase), {}, std::nullopt),
                      folder);
  if (auto made = createFolder(workspace.dataDirectory()); !made) return std::unexpected(made.error());
  if (auto saved = workspace.save(); !saved) return std::unexpected(saved.error());
  return workspace;
}

std::optional<WorkspaceError> Workspace::creationProblem(std::string_view name, const fs::path& parent) {
  const std::string trimmed = workspace_unicode::trimWhitespace(name);
  // Must pass before the join below: a name starting with "/" would replace the parent in parent /
  // trimmed instead of extending it. The checks and their order follow create, and have to change
  // together with it for the form to show the error create would give.
  if (auto problem = workspaceNameProblem(trimmed)) return problem;
  const fs::path folder = parent / trimmed;
  if (auto allowed = checkLocation(folder); !allowed) return allowed.error();
  if (entryExists(folder / kManifestFileName)) return WorkspaceError::alreadyAWorkspace(folder);
  return std::nullopt;
}

std::expected<Workspace, WorkspaceError> Workspace::adopt(const fs::path& folder, std::string_view name,
                                                          bool ragEnabled, std::string_view brainDatabase,
                                                          const std::vector<std::string>& dataSources) {
  auto loaded = load(folder);
  if (loaded) return loaded;
  // A manifest we cannot take (newer, or a dataPath leading out of the
  // folder) is the user's: it is reported and never overwritten.
  if (loaded.error().kind == WorkspaceError::Kind::newerFormat ||
      loaded.error().kind == WorkspaceError::Kind::dataPathOutside) {
    return std::unexpected(loaded.error());
  }
  // Reached only for notAWorkspace, as load's other two errors have returned above. The name is
  // used without trimming or the name rule, and the absent dataPath puts the databases in "data".
  Workspace workspace(
      newManifest(std::string(name), ragEnabled, std::string(brainDatabase), dataSources, std::nullopt), folder);
  if (auto made = createFolder(workspace.dataDirectory()); !made) return std::unexpected(made.error());
  if (auto saved = workspace.save(); !saved) return std::unexpected(saved.error());
  return workspace;
}

std::expected<Workspace, WorkspaceError> Workspace::adoptDataFolder(const fs::path& folder, std::string_view name,
                                                                    const FolderContents& contents) {
  std::string trimmed = workspace_unicode::trimWhitespace(name);
  if (auto problem = workspaceNameProblem(trimmed)) return std::unexpected(*problem);
  std::optional<std::string> dataPath;
  // Relies on the kind the caller passes and does not look at the folder again. Databases directly
  // inside need dataPath "."; for those in "data" it stays absent, which already means that
  // folder. A folder that is already a workspace is refused here too, so its manifest is not
  // replaced.
  switch (contents.kind) {
    case FolderContents::Kind::databases:
      dataPath = ".";
      break;
    case FolderContents::Kind::databasesInDataFolder:
      break;
    default:
      return std::unexpected(WorkspaceError::notAWorkspace(folder));
  }
  if (auto allowed = checkLocation(folder); !allowed) return std::unexpected(allowed.error());
  Workspace workspace(
      newManifest(std::move(trimmed), false, std::string(kDefaultBrainDatabase), {}, std::move(dataPath)), folder);
  // No folder is created, since the databases are already there. The file system's own error code
  // is dropped in favour of cannotWrite, which carries the folder.
  if (!workspace.save()) return std::unexpected(WorkspaceError::cannotWrite(folder));
  return workspace;
}

}  // namespace ostrel::kit
