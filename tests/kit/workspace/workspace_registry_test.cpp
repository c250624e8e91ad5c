/*
 * Covers the registry of known workspaces, which is stored as JSON bytes under one settings key,
 * and the UUID type its entries use. Tests fill an in-memory store or a registry, pass it through
 * save and load, and compare both the stored text and the reloaded value. Damaged input has its
 * own path: loading gives an empty registry, and the next save first keeps the bad value under a
 * second key.
 */
#include <gtest/gtest.h>

#include "kit/workspace/workspace_registry.h"

namespace ostrel::kit {
namespace {

const Uuid kFirst = *Uuid::parse("0F3C2A4E-7B1D-4C8E-9A2F-5D6E7F809A1B");
// Written in lower case on purpose, so that the tests can see ids come out in upper case.
const Uuid kSecond = *Uuid::parse("a1b2c3d4-0000-4000-8000-00000000000f");

SettingsData bytesOf(std::string_view text) {
  return SettingsData{std::vector<std::uint8_t>(text.begin(), text.end())};
}

// The key must already hold a SettingsData value: the optional is dereferenced unchecked, and
// std::get throws for another type.
std::string storedText(const SettingsStore& store) {
  auto value = store.value(WorkspaceRegistry::kStoreKey);
  const auto& bytes = std::get<SettingsData>(*value).bytes;
  return std::string(bytes.begin(), bytes.end());
}

TEST(WorkspaceRegistry, EmptyStoreLoadsEmptyAndSavesAnEmptyList) {
  MemorySettingsStore store;
  WorkspaceRegistry registry = WorkspaceRegistry::load(store);
  EXPECT_EQ(registry, WorkspaceRegistry{});
  registry.save(store);
  // An absent currentID is left out and not written as null.
  EXPECT_EQ(storedText(store), R"({"entries":[]})");
  EXPECT_FALSE(store.value(WorkspaceRegistry::kDamagedStoreKey).has_value());
}

TEST(WorkspaceRegistry, RoundTripsEntriesBookmarksAndTheCurrentId) {
  MemorySettingsStore store;
  WorkspaceRegistry registry;
  // The bytes 0xFF and 0x00 cannot stand in JSON text as they are, so the bookmark is stored as
  // base64: 2F 68 FF becomes "L2j/" and 00 78 becomes "AHg=".
  registry.upsert({kFirst, "/home/ann/Research", std::vector<std::uint8_t>{'/', 'h', 0xFF, 0x00, 'x'}});
  registry.upsert({kSecond, "/home/ann/Notes \u00e9", std::nullopt});
  registry.currentID = kSecond;
  registry.save(store);

  std::string text = storedText(store);
  // "Notes " is six characters long, so the search starts behind the space that belongs to the
  // path itself.
  EXPECT_EQ(text.find(' ', text.find("Notes") + 6), std::string::npos) << "compact: " << text;
  EXPECT_NE(text.find("\"0F3C2A4E-7B1D-4C8E-9A2F-5D6E7F809A1B\""), std::string::npos);
  EXPECT_NE(text.find("\"A1B2C3D4-0000-4000-8000-00000000000F\""), std::string::npos) << "ids upper-case";
  EXPECT_NE(text.find("\"bookmark\":\"L2j/AHg=\""), std::string::npos) << text;
  // The search starts at the second entry because the first one does have a bookmark.
  EXPECT_EQ(text.find("bookmark", text.find("Notes")), std::string::npos) << "no bookmark member when absent";
  EXPECT_EQ(WorkspaceRegistry::load(store), registry);
}

TEST(WorkspaceRegistry, ReadsMembersInAnyOrderWithNullsAndUnknownKeys) {
  MemorySettingsStore store;
  // A null counts as absent, unknown members are skipped, and the lower-case id equals kFirst, so
  // letter case does not matter when reading.
  store.setValue(WorkspaceRegistry::kStoreKey,
                 bytesOf(R"({"extra":1,"currentID":null,"entries":[{"path":"/w","bookmark":null,)"
                         R"("id":"0f3c2a4e-7b1d-4c8e-9a2f-5d6e7f809a1b","other":true}]})"));
  WorkspaceRegistry registry = WorkspaceRegistry::load(store);
  ASSERT_EQ(registry.entries.size(), 1u);
  EXPECT_EQ(registry.entries[0], (WorkspaceRegistry::Entry{kFirst, "/w", std::nullopt}));
  EXPECT_FALSE(registry.currentID.has_value());
}

TEST(WorkspaceRegistry, DamagedValuesLoadEmptyAndAreCopiedAsideBeforeTheFirstSave) {
  struct Case {
    const char* what;
    SettingsValue stored;
  };
  // One bad entry makes the whole value count as damaged. So does a value of the wrong settings
  // type, even when its text would be a valid registry.
  const Case cases[] = {
      {"not JSON", bytesOf("{not json")},
      {"no entries", bytesOf(R"({"currentID":"0F3C2A4E-7B1D-4C8E-9A2F-5D6E7F809A1B"})")},
      {"bad id", bytesOf(R"({"entries":[{"id":"nope","path":"/w"}]})")},
      {"bad bookmark", bytesOf(R"({"entries":[{"id":"0F3C2A4E-7B1D-4C8E-9A2F-5D6E7F809A1B","path":"/w",)"
                               R"("bookmark":"***"}]})")},
      {"a text instead of data", std::string(R"({"entries":[]})")},
      {"a number", std::int64_t{7}},
  };
  for (const Case& c : cases) {
    MemorySettingsStore store;
    store.setValue(WorkspaceRegistry::kStoreKey, c.stored);
    WorkspaceRegistry registry = WorkspaceRegistry::load(store);
    EXPECT_EQ(registry, WorkspaceRegistry{}) << c.what;
    EXPECT_FALSE(store.value(WorkspaceRegistry::kDamagedStoreKey).has_value()) << "loading writes nothing";

    registry.upsert({kFirst, "/w", std::nullopt});
    registry.save(store);
    // The copy equals the original value including its type, so the number 7 stays a number.
    EXPECT_EQ(store.value(WorkspaceRegistry::kDamagedStoreKey), c.stored) << c.what;
    EXPECT_EQ(WorkspaceRegistry::load(store), registry) << c.what;

    // A later save over a good value leaves the copy as it is.
    registry.save(store);
    EXPECT_EQ(store.value(WorkspaceRegistry::kDamagedStoreKey), c.stored) << c.what;
  }
}

TEST(WorkspaceRegistry, UpsertKeepsPositionsAndRemoveClearsTheCurrentId) {
  WorkspaceRegistry registry;
  registry.upsert({kFirst, "/a", std::nullopt});
  registry.upsert({kSecond, "/b", std::nullopt});
  // A known id replaces path and bookmark in place, so kFirst stays at index 0 and the size stays
  // 2.
  registry.upsert({kFirst, "/moved", std::vector<std::uint8_t>{1}});
  ASSERT_EQ(registry.entries.size(), 2u);
  EXPECT_EQ(registry.entries[0], (WorkspaceRegistry::Entry{kFirst, "/moved", std::vector<std::uint8_t>{1}}));
  EXPECT_EQ(registry.entries[1].id, kSecond);
  EXPECT_EQ(registry.entry(kSecond)->path, "/b");

  registry.currentID = kFirst;
  // Removing an entry that is not the current one leaves currentID alone.
  registry.remove(kSecond);
  EXPECT_EQ(registry.currentID, kFirst);
  registry.remove(kFirst);
  EXPECT_FALSE(registry.currentID.has_value());
  EXPECT_TRUE(registry.entries.empty());
  EXPECT_FALSE(registry.entry(kFirst).has_value());
}

TEST(WorkspaceRegistry, SettingsKey) {
  EXPECT_EQ(WorkspaceRegistry::settingsKey("mcpEnabled", kSecond),
            "workspace.A1B2C3D4-0000-4000-8000-00000000000F.mcpEnabled");
  // The name is appended as it is; a dot inside it is not escaped.
  EXPECT_EQ(WorkspaceRegistry::settingsKey("a.b", kFirst), "workspace.0F3C2A4E-7B1D-4C8E-9A2F-5D6E7F809A1B.a.b");
}

TEST(WorkspaceUuid, ParsesOnlyTheCanonicalForm) {
  EXPECT_TRUE(Uuid::parse("0f3c2a4e-7b1d-4c8e-9a2f-5d6e7f809a1b").has_value());
  // The last two texts have the right length of 36 and fail on one character: an underscore where
  // a hyphen belongs, and a G that is no hex digit.
  for (const char* text : {"", "0F3C2A4E7B1D4C8E9A2F5D6E7F809A1B", "0F3C2A4E-7B1D-4C8E-9A2F-5D6E7F809A1",
                           "{0F3C2A4E-7B1D-4C8E-9A2F-5D6E7F809A1}", "0F3C2A4E-7B1D-4C8E-9A2F_5D6E7F809A1B",
                           "0F3C2A4E-7B1D-4C8E-9A2G-5D6E7F809A1B"}) {
    EXPECT_FALSE(Uuid::parse(text).has_value()) << text;
  }
  Uuid a = Uuid::random();
  EXPECT_EQ(Uuid::parse(a.upperString()), a);
  EXPECT_NE(Uuid::random(), a);
  // Index 14 is the first digit of the third group: 8 digits, a hyphen, 4 digits and a hyphen come
  // before it.
  EXPECT_EQ(a.upperString()[14], '4') << "version 4";
}

}  // namespace
}  // namespace ostrel::kit
