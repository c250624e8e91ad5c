/*
 * Checks that settings written to a JSON file come back with the same type and value, and that
 * content the store can't use reads as no value. The store tests work on a file in a temporary
 * folder; where a write matters, a second store on the same path shows what reached the disk. The
 * last test reads and writes the appearance choice through an in-memory store.
 */
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/models/appearance.h"
#include "app/platform/json_settings_store.h"

namespace ostrel::app {
namespace {

TEST(JsonSettingsStore, ValuesKeepTheirTypesAcrossARestart) {
  QTemporaryDir folder;
  // The "nested" folder doesn't exist yet, so the first write succeeds only if the store creates
  // it.
  const QString path = folder.filePath("nested/settings.json");
  const std::vector<std::pair<std::string, kit::SettingsValue>> values = {
      {"flag", true},
      {"off", false},
      {"port", std::int64_t{8181}},
      {"negative", std::int64_t{-3}},
      {"ratio", 0.25},
      {"name", std::string("O'Brien \"x\" ü")},
      {"book", kit::SettingsData{{0, 1, 2, 255}}},
      {"history", std::vector<std::string>{"g.V()", "g.E()"}},
      {"empty list", std::vector<std::string>{}},
  };
  {
    // The inner scope ends this store before the file is read again, as a restart would.
    JsonSettingsStore store(path);
    for (const auto& [key, value] : values) store.setValue(key, value);
    EXPECT_TRUE(store.lastWriteSucceeded());
  }
  JsonSettingsStore reread(path);
  for (const auto& [key, value] : values) {
    const auto read = reread.value(key);
    ASSERT_TRUE(read.has_value()) << key;
    EXPECT_EQ(*read, value) << key;
  }
  EXPECT_FALSE(reread.value("missing").has_value());
  reread.removeValue("flag");
  EXPECT_FALSE(JsonSettingsStore(path).value("flag").has_value());
}

TEST(JsonSettingsStore, AFileThatIsNotAnObjectReadsAsNoSettingsAndIsReplacedWhole) {
  QTemporaryDir folder;
  const QString path = folder.filePath("settings.json");
  // "[1,2]" is valid JSON but not an object; the third text breaks off after its key, and the last
  // leaves the file empty.
  for (const char* text : {"not json", "[1,2]", "{\"a\": ", ""}) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
    file.close();
    JsonSettingsStore store(path);
    EXPECT_FALSE(store.value("a").has_value()) << text;
    store.setValue("a", true);
    EXPECT_EQ(JsonSettingsStore(path).value("a"), kit::SettingsValue(true)) << text;
  }
}

TEST(JsonSettingsStore, ValuesOfUnknownShapeAreSkipped) {
  QTemporaryDir folder;
  const QString path = folder.filePath("settings.json");
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // One number among the strings is enough to lose the whole "mixed" list, while "kept" beside it
  // still reads as 7.
  file.write(R"({"mixed": ["a", 1], "object": {"x": 1}, "nothing": null, "kept": 7})");
  file.close();
  JsonSettingsStore store(path);
  EXPECT_FALSE(store.value("mixed").has_value());
  EXPECT_FALSE(store.value("object").has_value());
  EXPECT_FALSE(store.value("nothing").has_value());
  EXPECT_EQ(store.value("kept"), kit::SettingsValue(std::int64_t{7}));
}

TEST(Appearance, ReadsTheStoredChoiceAndFallsBackToSystem) {
  struct Case {
    std::optional<kit::SettingsValue> stored;
    AppearanceChoice expected;
  };
  // The match is exact: "Dark" with a capital falls back to system, and so does a value that isn't
  // a string.
  const Case cases[] = {
      {std::nullopt, AppearanceChoice::system},
      {std::string("light"), AppearanceChoice::light},
      {std::string("dark"), AppearanceChoice::dark},
      {std::string("Dark"), AppearanceChoice::system},
      {true, AppearanceChoice::system},
  };
  for (const auto& c : cases) {
    kit::MemorySettingsStore settings;
    if (c.stored) settings.setValue("appearance", *c.stored);
    EXPECT_EQ(readAppearance(settings), c.expected);
  }
  kit::MemorySettingsStore settings;
  writeAppearance(settings, AppearanceChoice::dark);
  EXPECT_EQ(settings.value("appearance"), kit::SettingsValue(std::string("dark")));
}

}  // namespace
}  // namespace ostrel::app
