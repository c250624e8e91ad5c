/*
 * Exercises the workspace manifest from disk to memory and back. Tests put JSON text into a
 * temporary folder, read it through Workspace::load, then check the returned workspace or error as
 * well as what is left on disk. Renaming and saving go through the loaded object, and a second
 * load shows what was really written. The shared id and text builder give a valid starting
 * manifest, so a test changes just the member it is about.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "kit/workspace/workspace.h"
#include "tests/kit/workspace/workspace_test_support.h"

namespace ostrel::kit {
namespace {
namespace fs = std::filesystem;
using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

constexpr std::string_view kId = "0F3C2A4E-7B1D-4C8E-9A2F-5D6E7F809A1B";

// Both arguments are pasted in as raw JSON. `extra` follows the last member, so it has to begin
// with a comma, and `format` can be of another type: "1.5" gives a fraction and "\"1\"" a string.
// With the defaults the manifest is valid and has no dataPath.
std::string manifestText(std::string_view extra = "", std::string_view format = "1") {
  return std::string(R"({"name": "Research", "id": ")") + std::string(kId) +
         R"(", "format": )" + std::string(format) +
         R"(, "ragEnabled": true, "brainDatabase": "brain", "dataSources": ["sales"])" + std::string(extra) + "}";
}

TEST(WorkspaceManifest, LoadsAValidManifestAndSavesItWithSortedKeys) {
  TempFolder folder;
  writeFile(folder / "workspace.json", manifestText(R"(, "dataPath": "dbs", "color": "red")"));
  auto workspace = Workspace::load(folder.path());
  ASSERT_TRUE(workspace.has_value());
  EXPECT_EQ(workspace->name(), "Research");
  EXPECT_EQ(workspace->id().upperString(), kId);
  EXPECT_EQ(workspace->manifest.dataSources, std::vector<std::string>{"sales"});
  EXPECT_EQ(workspace->dataDirectory(), folder / "dbs");
  EXPECT_EQ(workspace->backupsDirectory(), folder / "backups");

  ASSERT_TRUE(workspace->save().has_value());
  std::string written = readFile(folder / "workspace.json");
  EXPECT_EQ(written.find("color"), std::string::npos) << "unknown members are not kept";
  std::vector<std::size_t> positions;
  // The search includes the quotes, so a short key such as id has to match a whole quoted word.
  // Presence is asserted per key because npos is the largest size_t: a missing ragEnabled would
  // otherwise still count as sorted.
  for (const char* key : {"brainDatabase", "dataPath", "dataSources", "format", "id", "name", "ragEnabled"}) {
    positions.push_back(written.find(std::string("\"") + key + "\""));
    ASSERT_NE(positions.back(), std::string::npos) << key;
  }
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
  EXPECT_NE(written.find('\n'), std::string::npos) << "pretty-printed";
  auto again = Workspace::load(folder.path());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *workspace);
}

TEST(WorkspaceManifest, RefusesDamagedManifests) {
  struct Case {
    const char* what;
    std::string text;
  };
  // Values are not coerced: ragEnabled given as 1 is refused, and so is a format written as text.
  // Leaving out dataSources is damage too, while a manifest without dataPath loads.
  const Case cases[] = {
      {"not JSON", "{nope"},
      {"an array", "[]"},
      {"dataSources missing", R"({"name":"a","id":")" + std::string(kId) +
                                  R"(","format":1,"ragEnabled":true,"brainDatabase":"brain"})"},
      {"format as a string", manifestText("", "\"1\"")},
      {"format as a fraction", manifestText("", "1.5")},
      {"id not a UUID", R"({"name":"a","id":"abc","format":1,"ragEnabled":true,"brainDatabase":"b","dataSources":[]})"},
      {"ragEnabled as a number", R"({"name":"a","id":")" + std::string(kId) +
                                     R"(","format":1,"ragEnabled":1,"brainDatabase":"b","dataSources":[]})"},
      {"a data source not a string", R"({"name":"a","id":")" + std::string(kId) +
                                          R"(","format":1,"ragEnabled":true,"brainDatabase":"b","dataSources":[1]})"},
      {"dataPath a number", manifestText(R"(, "dataPath": 3)")},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    writeFile(folder / "workspace.json", c.text);
    auto loaded = Workspace::load(folder.path());
    ASSERT_FALSE(loaded.has_value()) << c.what;
    // The different kinds of damage give the same error, which carries the folder's path and not
    // the path of the manifest in it.
    EXPECT_EQ(loaded.error(), WorkspaceError::notAWorkspace(folder.path())) << c.what;
    EXPECT_EQ(readFile(folder / "workspace.json"), c.text) << "nothing is written: " << c.what;
  }
  // A folder without a manifest is answered like one with a damaged manifest.
  TempFolder empty;
  EXPECT_EQ(Workspace::load(empty.path()).error(), WorkspaceError::notAWorkspace(empty.path()));
}

TEST(WorkspaceManifest, FormatNumbers) {
  TempFolder folder;
  // Format 1 loads in the other tests, so 2 is the first number refused. The error carries the
  // number found.
  writeFile(folder / "workspace.json", manifestText("", "2"));
  EXPECT_EQ(Workspace::load(folder.path()).error(), WorkspaceError::newerFormat(2));

  writeFile(folder / "workspace.json", manifestText("", "0"));
  auto old = Workspace::load(folder.path());
  ASSERT_TRUE(old.has_value());
  ASSERT_TRUE(old->save().has_value());
  // Saving keeps the older number 0 and does not raise it to 1.
  EXPECT_EQ(Workspace::load(folder.path())->manifest.format, 0);
}

TEST(WorkspaceManifest, DataPathNullReadsAsAbsentAndIsLeftOut) {
  TempFolder folder;
  writeFile(folder / "workspace.json", manifestText(R"(, "dataPath": null)"));
  auto workspace = Workspace::load(folder.path());
  ASSERT_TRUE(workspace.has_value());
  EXPECT_FALSE(workspace->manifest.dataPath.has_value());
  // Without a dataPath the data directory is `data` inside the workspace folder.
  EXPECT_EQ(workspace->dataDirectory(), folder / "data");
  ASSERT_TRUE(workspace->save().has_value());
  EXPECT_EQ(readFile(folder / "workspace.json").find("dataPath"), std::string::npos);
}

TEST(WorkspaceManifest, DataPathDotKeepsBackupsOutsideTheFolder) {
  TempFolder folder;
  // The `share` folder below this one does not exist yet, so the later check can tell that it was
  // made.
  TempFolder userData;
  ::setenv("XDG_DATA_HOME", (userData / "share").c_str(), 1);
  writeFile(folder / "workspace.json", manifestText(R"(, "dataPath": ".")"));
  auto workspace = Workspace::load(folder.path());
  ASSERT_TRUE(workspace.has_value());
  EXPECT_EQ(workspace->dataDirectory(), folder.path());
  // With "." the data directory is the workspace folder itself, so a `backups` folder there would
  // lie inside the data. The id as last component keeps workspaces apart.
  EXPECT_EQ(workspace->backupsDirectory(), userData / "share" / "OstrelDB" / "Backups" / kId);
  EXPECT_TRUE(fs::is_directory(userData / "share")) << "the user data directory is made when missing";
  EXPECT_FALSE(fs::exists(userData / "share" / "OstrelDB")) << "the backups folder itself is the caller's to make";
  ::unsetenv("XDG_DATA_HOME");
}

TEST(WorkspaceManifest, RefusesADataPathThatLeavesTheFolder) {
  TempFolder outside;
  TempFolder folder;
  fs::create_directories(folder / "inner");
  // One link leads out of the folder and the other stays within it, so the cases show that the
  // target of a link decides, not its name.
  fs::create_symlink(outside.path(), folder / "escape");
  fs::create_symlink(folder / "inner", folder / "alias");
  struct Case {
    std::string dataPath;
    bool allowed;
  };
  // In "inner/../../elsewhere" the first .. returns to the folder and the second leaves it.
  // "escape/db" is refused although db does not exist, while "not-yet-made/sub" is accepted: a
  // path need not exist, but it has to stay inside.
  const Case cases[] = {
      {"/etc", false},
      {"..", false},
      {"../elsewhere", false},
      {"inner/../../elsewhere", false},
      {"escape", false},
      {"escape/db", false},
      {"inner", true},
      {"inner/../inner", true},
      {"not-yet-made/sub", true},
      {"alias", true},
      {".", true},
  };
  for (const Case& c : cases) {
    // The path is inserted without JSON escaping, so the cases must not hold quotes or
    // backslashes.
    writeFile(folder / "workspace.json", manifestText(R"(, "dataPath": ")" + c.dataPath + "\""));
    auto loaded = Workspace::load(folder.path());
    if (c.allowed) {
      EXPECT_TRUE(loaded.has_value()) << c.dataPath;
    } else {
      ASSERT_FALSE(loaded.has_value()) << c.dataPath;
      // The error repeats the path as the manifest wrote it, not the resolved one.
      EXPECT_EQ(loaded.error(), WorkspaceError::dataPathOutside(c.dataPath));
    }
  }
  EXPECT_TRUE(fs::is_empty(outside.path())) << "nothing is created outside";
  EXPECT_FALSE(fs::exists(folder / "not-yet-made"));
}

TEST(WorkspaceManifest, RenameTrimsAndRefusesEmptyOrInvalidNames) {
  TempFolder folder;
  writeFile(folder / "workspace.json", manifestText());
  auto workspace = Workspace::load(folder.path());
  ASSERT_TRUE(workspace.has_value());

  // The no-break space and the newline at the end are trimmed like plain spaces. A successful
  // rename also saves, which the fresh load below confirms.
  ASSERT_TRUE(workspace->rename("  Field notes\u00A0\n").has_value());
  EXPECT_EQ(workspace->name(), "Field notes");
  EXPECT_EQ(Workspace::load(folder.path())->name(), "Field notes");

  struct Case {
    std::string name;
    WorkspaceError error;
  };
  // Names are checked after trimming, so " . " is reported as ".". The name with a NUL needs its
  // explicit length of 3, because a string built from the bare literal would stop after "a".
  const Case cases[] = {
      {" \n\t\u2003", WorkspaceError::emptyName()},
      {"a/b", WorkspaceError::invalidName("a/b")},
      {std::string("a\0b", 3), WorkspaceError::invalidName(std::string("a\0b", 3))},
      {" . ", WorkspaceError::invalidName(".")},
      {"..", WorkspaceError::invalidName("..")},
  };
  for (const Case& c : cases) {
    auto renamed = workspace->rename(c.name);
    ASSERT_FALSE(renamed.has_value());
    EXPECT_EQ(renamed.error(), c.error);
    EXPECT_EQ(workspace->name(), "Field notes");
  }
  EXPECT_EQ(Workspace::load(folder.path())->name(), "Field notes");
}

TEST(WorkspaceManifest, SaveFailureReportsTheFileSystemErrorAndLeavesNoTemporary) {
  TempFolder folder;
  writeFile(folder / "workspace.json", manifestText());
  auto workspace = Workspace::load(folder.path());
  ASSERT_TRUE(workspace.has_value());
  // A folder where the manifest should be: the rename over it fails.
  fs::remove(folder / "workspace.json");
  fs::create_directories(folder / "workspace.json" / "inside");
  auto renamed = workspace->rename("Other");
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().kind, WorkspaceError::Kind::fileSystem);
  // Unlike a refused name, a failed save comes after the name in memory has changed.
  EXPECT_EQ(workspace->name(), "Other") << "the record keeps the new name";
  // The one entry is the workspace.json folder itself; a leftover temporary file would make it
  // two.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1)
      << "no temporary file is left behind";
}

}  // namespace
}  // namespace ostrel::kit
