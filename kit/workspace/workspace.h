// A workspace: a folder on a local disk that holds its own databases, with
// its identity and settings in "workspace.json" at its top (the manifest).
//
// The records are plain values without locks; every operation runs
// synchronously on the caller's thread (the app calls them from its main
// thread, which serialises all access to one workspace folder).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kit/workspace/uuid.h"

namespace ostrel::kit {

// The identity and settings of a workspace, as "workspace.json" holds them.
struct WorkspaceManifest {
  static constexpr std::int64_t kCurrentFormat = 1;

  std::int64_t format = kCurrentFormat;  // a loaded manifest keeps the number it was read with
  Uuid id;
  std::string name;
  bool ragEnabled = false;
  std::string brainDatabase;
  std::vector<std::string> dataSources;
  // Where the databases live, relative to the workspace folder: absent is
  // "data", "." is the folder itself. Never absolute, never climbing out of
  // the folder (a loaded manifest is refused otherwise).
  std::optional<std::string> dataPath;

  friend bool operator==(const WorkspaceManifest&, const WorkspaceManifest&) = default;
};

// "workspace.json" text: sorted keys, pretty-printed, "dataPath" left out when
// absent, the id upper-case.
std::string encodeManifest(const WorkspaceManifest& manifest);
// Reads a manifest in any member order and spacing; nothing when a required
// member is missing or of the wrong JSON type, or the id is not a UUID.
// Unknown members are ignored; "dataPath": null reads as absent.
std::optional<WorkspaceManifest> decodeManifest(std::string_view text);

// The failures of workspace operations; equality compares kind and payload.
struct WorkspaceError {
  enum class Kind {
    notAWorkspace,       // text: the folder's path
    newerFormat,         // format: the number read
    alreadyAWorkspace,   // text: the folder's path
    locationNotAllowed,  // text: a whole sentence for the user
    cannotWrite,         // text: the folder's path
    emptyName,
    invalidName,      // text: the trimmed name ("/" or NUL inside, or "." or "..")
    dataPathOutside,  // text: the manifest's dataPath, which leaves the workspace folder
    fileSystem,       // code: the file system's error; text: the path it concerned
  };
  Kind kind = Kind::notAWorkspace;
  std::string text;
  std::int64_t format = 0;
  std::error_code code;

  static WorkspaceError notAWorkspace(const std::filesystem::path& folder);
  static WorkspaceError newerFormat(std::int64_t format);
  static WorkspaceError alreadyAWorkspace(const std::filesystem::path& folder);
  static WorkspaceError locationNotAllowed(std::string reason);
  static WorkspaceError cannotWrite(const std::filesystem::path& folder);
  static WorkspaceError emptyName();
  static WorkspaceError invalidName(std::string name);
  static WorkspaceError dataPathOutside(std::string dataPath);
  static WorkspaceError fileSystem(std::error_code code, const std::filesystem::path& path);

  friend bool operator==(const WorkspaceError&, const WorkspaceError&) = default;
};

// What a folder holds, as far as making a workspace of it goes.
struct FolderContents {
  enum class Kind { databases, databasesInDataFolder, workspace, unrecognized };
  Kind kind = Kind::unrecognized;
  std::vector<std::string> names;  // sorted; the databases of the first two kinds

  friend bool operator==(const FolderContents&, const FolderContents&) = default;
};

// The two sentences of a refused location.
inline constexpr std::string_view kSyncedFolderReason =
    "A workspace can't live in a folder that iCloud Drive, Dropbox or a similar service syncs: the sync can "
    "damage a database while it is open. Choose a folder on this Mac that isn't synced.";
inline constexpr std::string_view kNetworkVolumeReason =
    "A workspace can't live on a network volume: the database needs a local disk. Choose a folder on this Mac.";

class Workspace {
 public:
  static constexpr std::string_view kDefaultBrainDatabase = "brain";
  static constexpr std::string_view kManifestFileName = "workspace.json";

  Workspace(WorkspaceManifest manifest, std::filesystem::path folder);

  const Uuid& id() const { return manifest.id; }
  const std::string& name() const { return manifest.name; }
  const std::filesystem::path& folder() const { return folder_; }

  // Where the databases live: "data" below the folder, the folder itself for
  // dataPath ".", else the folder joined with dataPath. Creates nothing.
  std::filesystem::path dataDirectory() const;
  // "backups" below the folder; for dataPath "." outside it, in the user's
  // data directory ($XDG_DATA_HOME, else ~/.local/share; the temporary
  // directory when neither can be had) under "OstrelDB/Backups/<ID>".
  // Creates only that user data directory when it is missing.
  std::filesystem::path backupsDirectory() const;

  // Reads "workspace.json" of the folder. Fails with notAWorkspace (missing,
  // unreadable, undecodable), newerFormat, or dataPathOutside when dataPath
  // is absolute or leads out of the folder after resolving links.
  static std::expected<Workspace, WorkspaceError> load(const std::filesystem::path& folder);
  // Writes the manifest atomically; fails with fileSystem.
  std::expected<void, WorkspaceError> save() const;
  // Trims the name of white space and line breaks, refuses an empty or
  // invalid one (nothing changes then), sets it and saves. When saving fails
  // the record keeps the new name although the file holds the old one.
  std::expected<void, WorkspaceError> rename(std::string_view newName);

  // --- Making workspaces (never touching a folder's databases) ---

  // What the folder holds; never fails.
  static FolderContents inspect(const std::filesystem::path& folder);
  // Makes a new workspace in `folder` (created with its parents): manifest
  // and "data". Fails with emptyName, invalidName, locationNotAllowed,
  // alreadyAWorkspace or fileSystem.
  static std::expected<Workspace, WorkspaceError> create(std::string_view name, const std::filesystem::path& folder,
                                                         bool ragEnabled, std::string_view brainDatabase);
  // What would refuse create() for a workspace named `name` (as typed)
  // inside `parent`: the name rule, then where its folder would live, then
  // a workspace already there. Reads the disk but writes nothing, so a form
  // can ask it while the user types; nothing when create() would go ahead
  // (it can still fail writing the folder or its files).
  static std::optional<WorkspaceError> creationProblem(std::string_view name, const std::filesystem::path& parent);
  // The folder's workspace when it has a readable manifest (the arguments
  // are then ignored); otherwise writes a new manifest (name as given) and
  // creates "data". Fails with newerFormat, dataPathOutside or fileSystem;
  // no location check.
  static std::expected<Workspace, WorkspaceError> adopt(const std::filesystem::path& folder, std::string_view name,
                                                        bool ragEnabled, std::string_view brainDatabase,
                                                        const std::vector<std::string>& dataSources);
  // Makes a workspace of a folder of databases (`contents` as inspect gave
  // it): only "workspace.json" is written. Fails with emptyName,
  // invalidName, notAWorkspace, locationNotAllowed or cannotWrite.
  static std::expected<Workspace, WorkspaceError> adoptDataFolder(const std::filesystem::path& folder,
                                                                  std::string_view name,
                                                                  const FolderContents& contents);
  // Refuses synced folders and network volumes (locationNotAllowed). The
  // folder need not exist: its nearest existing parent is asked.
  static std::expected<void, WorkspaceError> checkLocation(const std::filesystem::path& folder);
  // True when the path holds one of the markers of synced folders.
  static bool isSyncedLocation(std::string_view path);

  // The brain database a first workspace takes over from the settings of
  // before workspaces: a non-empty setting unchanged, else "rag" when such
  // an entry exists in the data directory, else "brain".
  static std::string inheritedBrainDatabase(const std::optional<std::string>& setting,
                                            const std::filesystem::path& dataDirectory);

  WorkspaceManifest manifest;

  friend bool operator==(const Workspace&, const Workspace&) = default;

 private:
  std::filesystem::path folder_;
};

// The name rule shared by workspace operations: `trimmed` is already
// trimmed. emptyName for "", invalidName for "/" or NUL inside, "." or "..".
std::optional<WorkspaceError> workspaceNameProblem(std::string_view trimmed);

}  // namespace ostrel::kit
