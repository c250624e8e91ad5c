/*
 * Covers how a workspace comes to be on disk: looking at a folder, creating a new workspace, or
 * adopting what is already there, and the location rules that can forbid it. Tests build real
 * folders under a temporary root, then check both the returned value and what was or wasn't
 * written. Refusals must leave the disk as it was, so several cases look at the folder again after
 * an error. The sync, volume and mount tables work on plain strings and numbers and need no such
 * mounts on the machine.
 */
#include <gtest/gtest.h>

#include "kit/workspace/location_rules.h"
#include "kit/workspace/unicode_rules.h"
#include "kit/workspace/workspace.h"
#include "tests/kit/workspace/workspace_test_support.h"

namespace ostrel::kit {
namespace {
namespace fs = std::filesystem;
using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

// A folder counts as a database because it holds a data.mdb; these tests never need real contents.
// The parent folders don't exist yet, so writeFile has to make them.
void makeDatabase(const fs::path& folder) { writeFile(folder / "data.mdb", "x"); }

TEST(WorkspaceCreation, InspectTellsWhatAFolderHolds) {
  TempFolder root;
  makeDatabase(root / "plain" / "b");
  makeDatabase(root / "plain" / "A");
  makeDatabase(root / "plain" / ".hidden");
  fs::create_directories(root / "plain" / "not-a-db");
  makeDatabase(root / "standard" / "data" / "zeta");
  makeDatabase(root / "standard" / "data" / "alpha");
  makeDatabase(root / "both" / "db");
  writeFile(root / "both" / "workspace.json", "{}");
  makeDatabase(root / "one-database");

  struct Case {
    const char* folder;
    FolderContents expected;
  };
  // Names come back in byte order, with '.' before 'A' before 'b', and hidden folders are included
  // while "not-a-db" is dropped. A manifest outranks databases beside it, so "both" is a workspace
  // with no names listed. "one-database" is itself a database, but only its subfolders would
  // count, so it isn't recognised. A missing folder is no error either.
  const Case cases[] = {
      {"plain", {FolderContents::Kind::databases, {".hidden", "A", "b"}}},
      {"standard", {FolderContents::Kind::databasesInDataFolder, {"alpha", "zeta"}}},
      {"both", {FolderContents::Kind::workspace, {}}},
      {"one-database", {FolderContents::Kind::unrecognized, {}}},
      {"missing", {FolderContents::Kind::unrecognized, {}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Workspace::inspect(root / c.folder), c.expected) << c.folder;
}

TEST(WorkspaceCreation, CreateMakesTheFolderTheManifestAndData) {
  TempFolder root;
  fs::path folder = root / "parent" / "Research";
  // Neither "parent" nor "Research" exists, so create() has to make the whole path. The name loses
  // its surrounding spaces and newline before it is stored.
  auto workspace = Workspace::create("  Research \n", folder, true, "brain");
  ASSERT_TRUE(workspace.has_value());
  EXPECT_EQ(workspace->name(), "Research");
  EXPECT_TRUE(workspace->manifest.ragEnabled);
  EXPECT_TRUE(workspace->manifest.dataSources.empty());
  EXPECT_FALSE(workspace->manifest.dataPath.has_value());
  EXPECT_TRUE(fs::is_directory(folder / "data"));
  auto loaded = Workspace::load(folder);
  ASSERT_TRUE(loaded.has_value());
  // Comparing whole values shows that everything in the manifest survives being written and read
  // back.
  EXPECT_EQ(*loaded, *workspace);
  // The id is written upper-case.
  EXPECT_NE(readFile(folder / "workspace.json").find(workspace->id().upperString()), std::string::npos);

  auto again = Workspace::create("Other", folder, false, "brain");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), WorkspaceError::alreadyAWorkspace(folder));
  // The refused call must not have replaced the manifest already there.
  EXPECT_EQ(Workspace::load(folder)->name(), "Research");
}

TEST(WorkspaceCreation, CreateRefusesBadNamesAndSyncedFoldersBeforeTouchingTheDisk) {
  TempFolder root;
  struct Case {
    std::string name;
    fs::path folder;
    WorkspaceError error;
  };
  // The synced folders here don't exist, so they are recognised from the path alone, before any
  // folder is made.
  const Case cases[] = {
      {" \n", root / "a", WorkspaceError::emptyName()},
      {"x/y", root / "b", WorkspaceError::invalidName("x/y")},
      {"..", root / "c", WorkspaceError::invalidName("..")},
      {"Notes", root / "Library" / "CloudStorage" / "w",
       WorkspaceError::locationNotAllowed(std::string(kSyncedFolderReason))},
      {"Notes", root / "Dropbox", WorkspaceError::locationNotAllowed(std::string(kSyncedFolderReason))},
  };
  for (const Case& c : cases) {
    auto created = Workspace::create(c.name, c.folder, false, "brain");
    ASSERT_FALSE(created.has_value()) << c.name;
    EXPECT_EQ(created.error(), c.error) << c.name;
  }
  // Holds only if every check ran before the first write, parent folders included.
  EXPECT_TRUE(fs::is_empty(root.path())) << "nothing was created";
}

// The same refusals as create(), asked before anything is made: a form can
// say them while the name is typed.
TEST(WorkspaceCreation, CreationProblemSaysWhatCreateWouldRefuse) {
  TempFolder root;
  ASSERT_TRUE(Workspace::create("Taken", root / "Taken", false, "brain").has_value());
  struct Case {
    std::string name;
    fs::path parent;
    std::optional<WorkspaceError> problem;
  };
  // The name is trimmed before it is tested, so " .. " is reported as "..". Only the whole names
  // "." and ".." are refused, and "..x" is fine. The location judged is the parent with the name
  // added, which is why "Dropbox" fails under a parent that is allowed.
  const Case cases[] = {
      {"", root.path(), WorkspaceError::emptyName()},
      {" \t", root.path(), WorkspaceError::emptyName()},
      {"../x", root.path(), WorkspaceError::invalidName("../x")},
      {" .. ", root.path(), WorkspaceError::invalidName("..")},
      {".", root.path(), WorkspaceError::invalidName(".")},
      {"a/b", root.path(), WorkspaceError::invalidName("a/b")},
      {"Taken", root.path(), WorkspaceError::alreadyAWorkspace(root / "Taken")},
      {"Dropbox", root.path(), WorkspaceError::locationNotAllowed(std::string(kSyncedFolderReason))},
      {"Notes", root / "Dropbox", WorkspaceError::locationNotAllowed(std::string(kSyncedFolderReason))},
      {" Research ", root.path(), std::nullopt},
      {"..x", root.path(), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Workspace::creationProblem(c.name, c.parent), c.problem) << c.name;
    // create() takes the final folder where creationProblem() takes the parent, so the trimmed
    // name is added here to make both judge the same path. The name itself goes in untrimmed,
    // because create() trims it on its own.
    auto created = Workspace::create(c.name, c.parent / workspace_unicode::trimWhitespace(c.name), false, "brain");
    // Must stop the test on a mismatch, since error() below may only be read when creation failed.
    ASSERT_EQ(created.has_value(), !c.problem.has_value()) << c.name;
    if (c.problem) {
      EXPECT_EQ(created.error(), *c.problem) << c.name << ": create() says the same";
    }
  }
}

TEST(WorkspaceCreation, AdoptKeepsAReadableManifestAndReplacesAnUnreadableOne) {
  TempFolder root;
  auto existing = Workspace::create("Mine", root / "w", false, "brain");
  ASSERT_TRUE(existing.has_value());
  // Every argument differs from the stored manifest, so equality shows that a readable one wins
  // and the arguments are ignored.
  auto adopted = Workspace::adopt(root / "w", "Ignored", true, "rag", {"x"});
  ASSERT_TRUE(adopted.has_value());
  EXPECT_EQ(*adopted, *existing);

  // This text isn't valid JSON, so there is nothing to keep and the new manifest is built from the
  // arguments.
  writeFile(root / "broken" / "workspace.json", "{broken");
  auto fresh = Workspace::adopt(root / "broken", " As given ", true, "rag", {"sales"});
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->name(), " As given ") << "adopt neither trims nor tests the name";
  EXPECT_EQ(fresh->manifest.dataSources, std::vector<std::string>{"sales"});
  EXPECT_TRUE(fs::is_directory(root / "broken" / "data"));
  EXPECT_EQ(*Workspace::load(root / "broken"), *fresh);

  writeFile(root / "newer" / "workspace.json",
            R"({"name":"n","id":"0F3C2A4E-7B1D-4C8E-9A2F-5D6E7F809A1B","format":7,"ragEnabled":true,)"
            R"("brainDatabase":"b","dataSources":[]})");
  // Kept to compare byte for byte: a manifest in a newer format is refused and must not be
  // rewritten, unlike the broken one above.
  std::string newer = readFile(root / "newer" / "workspace.json");
  EXPECT_EQ(Workspace::adopt(root / "newer", "n", false, "b", {}).error(), WorkspaceError::newerFormat(7));
  EXPECT_EQ(readFile(root / "newer" / "workspace.json"), newer);

  // The manifest parses and its format is accepted, but its data path climbs out of the workspace
  // folder. That has to be noticed before the data folder is made.
  writeFile(root / "hostile" / "workspace.json",
            R"({"name":"n","id":"0F3C2A4E-7B1D-4C8E-9A2F-5D6E7F809A1B","format":1,"ragEnabled":true,)"
            R"("brainDatabase":"b","dataSources":[],"dataPath":"../../x"})");
  EXPECT_EQ(Workspace::adopt(root / "hostile", "n", false, "b", {}).error(),
            WorkspaceError::dataPathOutside("../../x"));
  EXPECT_FALSE(fs::exists(root / "hostile" / "data"));
}

TEST(WorkspaceCreation, AdoptDataFolderWritesOnlyTheManifest) {
  TempFolder root;
  makeDatabase(root / "top" / "sales");
  makeDatabase(root / "standard" / "data" / "sales");

  // The databases lie directly in the folder, so the manifest records "." as its data path and
  // they stay where they are. The name is trimmed here, which adopt() doesn't do.
  auto top = Workspace::adoptDataFolder(root / "top", " Top ", Workspace::inspect(root / "top"));
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->name(), "Top");
  EXPECT_EQ(top->manifest.dataPath, ".");
  EXPECT_FALSE(top->manifest.ragEnabled);
  EXPECT_EQ(top->manifest.brainDatabase, "brain");
  EXPECT_EQ(top->dataDirectory(), root / "top");
  // The two entries are "sales" and the new manifest; a data folder would make three.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "top"), fs::directory_iterator()), 2);

  // Databases already under "data" are in the default place, so no data path is written.
  auto standard = Workspace::adoptDataFolder(root / "standard", "S", Workspace::inspect(root / "standard"));
  ASSERT_TRUE(standard.has_value());
  EXPECT_FALSE(standard->manifest.dataPath.has_value());
  EXPECT_EQ(standard->dataDirectory(), root / "standard" / "data");

  // The first adoption left a manifest in this folder, so inspect() now calls it a workspace and
  // there is no bare data folder left to adopt.
  EXPECT_EQ(Workspace::adoptDataFolder(root / "top", "T", Workspace::inspect(root / "top")).error(),
            WorkspaceError::notAWorkspace(root / "top"));
  // The blank name is the error reported, although this folder already holds a manifest.
  EXPECT_EQ(Workspace::adoptDataFolder(root / "top", "  ", FolderContents{}).error(), WorkspaceError::emptyName());
}

TEST(WorkspaceLocation, SyncMarkers) {
  struct Case {
    const char* path;
    bool synced;
  };
  // A marker must match a whole path component, including case and spaces: "dropbox" and
  // "GoogleDrive" are ordinary folders. The marker may be the folder itself or one above it, and a
  // trailing slash changes nothing. "GoogleDrive-x" is synced only because it lies under
  // Library/CloudStorage.
  constexpr Case kCases[] = {
      {"/home/ann/Dropbox", true},
      {"/home/ann/Dropbox/work", true},
      {"/home/ann/dropbox/work", false},
      {"/Users/ann/Library/Mobile Documents/com~apple~CloudDocs/w", true},
      {"/Users/ann/Library/CloudStorage/GoogleDrive-x/w", true},
      {"/home/ann/iCloud Drive/w", true},
      {"/home/ann/OneDrive", true},
      {"/home/ann/Google Drive/", true},
      {"/home/ann/GoogleDrive", false},
      {"/home/ann/work", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(Workspace::isSyncedLocation(c.path), c.synced) << c.path;
}

TEST(WorkspaceLocation, VolumeClassifier) {
  struct Case {
    std::uint64_t type;
    const char* mountType;
    VolumeClass expected;
  };
  // The rows with type 0x65735546 can't be told apart by number, so the mount type decides: sshfs
  // is network, rclone is synced, and a type on neither list, such as fuse.fuse-overlayfs, counts
  // as local.
  constexpr Case kCases[] = {
      {0xEF53, "ext4", VolumeClass::local},
      {0x9123683E, "btrfs", VolumeClass::local},
      {0x01021994, "tmpfs", VolumeClass::local},
      {0x6969, "nfs4", VolumeClass::network},
      {0xFF534D42, "cifs", VolumeClass::network},
      {0xFE534D42, "smb3", VolumeClass::network},
      {0x65735546, "fuse.sshfs", VolumeClass::network},
      {0x65735546, "fuse.rclone", VolumeClass::synced},
      {0x65735546, "fuse.google-drive-ocamlfuse", VolumeClass::synced},
      {0x65735546, "fuseblk", VolumeClass::local},
      {0x65735546, "fuse.fuse-overlayfs", VolumeClass::local},
      {0x65735546, "", VolumeClass::local},
  };
  for (const Case& c : kCases) EXPECT_EQ(classifyVolume(c.type, c.mountType), c.expected) << c.mountType;
}

TEST(WorkspaceLocation, MountTypeFromMountinfo) {
  // The third field holds the device as major:minor, and the file system type is the first field
  // after the lone hyphen. Optional fields such as shared:60 come before that hyphen on some lines
  // and not on others, so the type has no fixed column.
  constexpr std::string_view kMountinfo =
      "22 27 0:21 / /sys rw,relatime - sysfs sysfs rw\n"
      "27 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "95 27 0:52 / /home/ann/remote rw,nosuid,nodev,relatime shared:60 - fuse.sshfs ann@host:/ rw,user_id=1000\n"
      "96 27 0:53 / /home/ann/cloud rw - fuse.rclone drive: rw\n";
  EXPECT_EQ(mountTypeOf(kMountinfo, 0, 52), "fuse.sshfs");
  EXPECT_EQ(mountTypeOf(kMountinfo, 0, 53), "fuse.rclone");
  EXPECT_EQ(mountTypeOf(kMountinfo, 8, 1), "ext4");
  EXPECT_EQ(mountTypeOf(kMountinfo, 9, 9), std::nullopt);
  // Lines that don't parse, blank ones included, give no match and no failure.
  EXPECT_EQ(mountTypeOf("garbage line\n\n", 0, 52), std::nullopt);
}

TEST(WorkspaceLocation, ALocalFolderThatDoesNotExistYetIsAllowed) {
  TempFolder root;
  // Two levels are missing, so the answer can't come from the folder itself, and asking must not
  // create it, as the last check confirms.
  EXPECT_TRUE(Workspace::checkLocation(root / "not" / "yet").has_value());
  EXPECT_TRUE(volumeClassOf(root.path()).has_value());
  EXPECT_FALSE(fs::exists(root / "not"));
}

TEST(WorkspaceKnowledge, InheritedBrainDatabase) {
  TempFolder data;
  // A given name is returned as it stands, even if it is only spaces. Just an empty or absent one
  // falls through to the default.
  EXPECT_EQ(Workspace::inheritedBrainDatabase(std::string("  "), data.path()), "  ");
  EXPECT_EQ(Workspace::inheritedBrainDatabase(std::string("mind"), data.path()), "mind");
  EXPECT_EQ(Workspace::inheritedBrainDatabase(std::string(), data.path()), "brain");
  EXPECT_EQ(Workspace::inheritedBrainDatabase(std::nullopt, data.path()), "brain");
  // From here the folder's presence turns the fallback from "brain" to "rag".
  fs::create_directories(data / "rag");
  EXPECT_EQ(Workspace::inheritedBrainDatabase(std::string(), data.path()), "rag");
  EXPECT_EQ(Workspace::inheritedBrainDatabase(std::nullopt, data.path()), "rag");
}

}  // namespace
}  // namespace ostrel::kit
