/*
 * Checks the form of access tokens and how settings under global keys are read or carried over to
 * one workspace. The migration tests fill an in-memory store, run the migration and read the key
 * built by WorkspaceRegistry::settingsKey, then check that the global value is still there. Values
 * of the wrong kind or shape get as much attention as good ones, because they must leave the
 * workspace key as it was. The table-driven tests make a new store for each row, while the others
 * build up one store step by step, so there the order of the statements matters.
 */
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>

#include "app/models/access_token.h"
#include "kit/workspace/workspace_registry.h"

namespace ostrel::app {
namespace {

TEST(AccessToken, SixtyFourLowercaseHexDigitsFreshEachTime) {
  const auto first = makeAccessToken();
  const auto second = makeAccessToken();
  // Both optionals are dereferenced below, so the test has to stop here if either is empty.
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 64);
  for (const QChar c : *first) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << static_cast<int>(c.unicode());
  EXPECT_NE(*first, *second);
}

TEST(LegacySettings, BrainDatabaseAndSources) {
  QTemporaryDir folder;
  const std::filesystem::path data = folder.path().toStdString();
  kit::MemorySettingsStore settings;
  EXPECT_EQ(legacyBrainSettings(data, settings).brainDatabase, "brain");
  // The folder's presence alone changes the default from "brain" to "rag"; it is still empty.
  std::filesystem::create_directory(data / "rag");
  EXPECT_EQ(legacyBrainSettings(data, settings).brainDatabase, "rag");
  settings.setValue("ragDatabase", std::string(""));
  EXPECT_EQ(legacyBrainSettings(data, settings).brainDatabase, "rag") << "empty counts as absent";
  // No "notes" folder exists under the data path, so a stored name wins without a match on disk.
  settings.setValue("ragDatabase", std::string("notes"));
  EXPECT_EQ(legacyBrainSettings(data, settings).brainDatabase, "notes");
  EXPECT_TRUE(legacyBrainSettings(data, settings).dataSources.empty());
  settings.setValue("ragDataSources", std::vector<std::string>{"a", "b"});
  EXPECT_EQ(legacyBrainSettings(data, settings).dataSources, (std::vector<std::string>{"a", "b"}));
}

TEST(LegacySettings, TheEndpointSwitchMovesIntoTheWorkspaceOnlyWhenABool) {
  const auto workspace = *kit::Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");
  const auto key = kit::WorkspaceRegistry::settingsKey("mcpEnabled", workspace);
  kit::MemorySettingsStore settings;
  migrateLegacyEndpointSwitch(workspace, settings);
  EXPECT_FALSE(settings.value(key).has_value());
  // A string is not converted to a bool, whatever it says.
  settings.setValue("mcpEnabled", std::string("yes"));
  migrateLegacyEndpointSwitch(workspace, settings);
  EXPECT_FALSE(settings.value(key).has_value());
  settings.setValue("mcpEnabled", true);
  // The two earlier runs on this store moved nothing and must not keep this one from doing so.
  migrateLegacyEndpointSwitch(workspace, settings);
  EXPECT_EQ(settings.value(key), kit::SettingsValue(true));
  EXPECT_EQ(settings.value("mcpEnabled"), kit::SettingsValue(true)) << "the global key stays";
}

TEST(LegacySettings, FolderListsAreCopiedUnchangedOnlyWhenAnArray) {
  const auto workspace = *kit::Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");
  const auto key = kit::WorkspaceRegistry::settingsKey("folders", workspace);
  auto data = [](std::string_view text) { return kit::SettingsData{{text.begin(), text.end()}}; };
  // A JSON array counts whatever its elements are, even the 7 beside an object, and so does a
  // native string list; an object or broken JSON does not.
  const struct {
    std::optional<kit::SettingsValue> stored;
    bool copied;
  } cases[] = {
      {std::nullopt, false},
      {kit::SettingsValue(std::string("folders")), false},
      {kit::SettingsValue(true), false},
      {kit::SettingsValue(data(R"({"bookmark":"x"})")), false},
      {kit::SettingsValue(data("not json")), false},
      {kit::SettingsValue(data(R"([{"bookmark":"L2hvbWU=","detail":"Light"},7])")), true},
      {kit::SettingsValue(data("[]")), true},
      {kit::SettingsValue(std::vector<std::string>{"a"}), true},
  };
  for (const auto& c : cases) {
    kit::MemorySettingsStore settings;
    // The earlier value makes both outcomes visible: it survives a rejected list and is
    // overwritten by an accepted one.
    settings.setValue(key, std::string("before"));
    // Its element is a string, not an object with "data", so the bookmarks cannot supply a list
    // and the result depends on "ragFolders" alone.
    settings.setValue("ragFolderBookmarks", data(R"(["not a data value"])"));
    if (c.stored) settings.setValue("ragFolders", *c.stored);
    // Set in each row to show that a rejected folder list does not stop the switch from moving.
    settings.setValue("mcpEnabled", true);
    migrateLegacySettings(workspace, settings);
    EXPECT_EQ(settings.value(key), c.copied ? *c.stored : kit::SettingsValue(std::string("before")));
    EXPECT_EQ(settings.value(kit::WorkspaceRegistry::settingsKey("mcpEnabled", workspace)), kit::SettingsValue(true));
    EXPECT_EQ(settings.value("ragFolders"), c.stored) << "the global key stays";
  }
}

TEST(LegacySettings, BareBookmarksBecomeFullFoldersInOrderWhenNoFolderListIsStored) {
  const auto workspace = *kit::Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");
  const auto key = kit::WorkspaceRegistry::settingsKey("folders", workspace);
  auto data = [](std::string_view text) { return kit::SettingsData{{text.begin(), text.end()}}; };
  // Each "data" becomes a "bookmark" with detail "Full". One bad element rejects the whole list,
  // not just itself, whereas an empty array is valid and is written as "[]".
  const struct {
    std::optional<kit::SettingsValue> bookmarks;
    std::optional<std::string> folders;  // the JSON written, none when nothing is
  } cases[] = {
      {kit::SettingsValue(data(R"([{"data":"L2E="},{"data":"L2I="}])")),
       R"([{"bookmark":"L2E=","detail":"Full"},{"bookmark":"L2I=","detail":"Full"}])"},
      {kit::SettingsValue(data("[]")), "[]"},
      {std::nullopt, std::nullopt},
      {kit::SettingsValue(data(R"([{"data":"L2E="},"L2I="])")), std::nullopt},  // a string among them
      {kit::SettingsValue(data(R"([{"data":"not base64!"}])")), std::nullopt},
      {kit::SettingsValue(data(R"({"data":"L2E="})")), std::nullopt},
      {kit::SettingsValue(std::vector<std::string>{"L2E="}), std::nullopt},
  };
  for (const auto& c : cases) {
    kit::MemorySettingsStore settings;
    if (c.bookmarks) settings.setValue("ragFolderBookmarks", *c.bookmarks);
    migrateLegacySettings(workspace, settings);
    if (c.folders) {
      // The comparison is by bytes, so key order and the lack of spaces in the expected JSON
      // count.
      EXPECT_EQ(settings.value(key), kit::SettingsValue(data(*c.folders)));
    } else {
      EXPECT_FALSE(settings.value(key));
    }
    EXPECT_EQ(settings.value("ragFolderBookmarks"), c.bookmarks) << "the global key stays";
  }
  // A stored "ragFolders" wins over the bookmarks.
  kit::MemorySettingsStore settings;
  // The two lists hold different bookmarks, so the result shows which one was used.
  settings.setValue("ragFolders", data(R"([{"bookmark":"L2M=","detail":"Light"}])"));
  settings.setValue("ragFolderBookmarks", data(R"([{"data":"L2E="}])"));
  migrateLegacySettings(workspace, settings);
  EXPECT_EQ(settings.value(key), settings.value("ragFolders"));
}

}  // namespace
}  // namespace ostrel::app
