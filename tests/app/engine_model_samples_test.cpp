// EngineModel's label samples, indexed keys and colour slotMap, over the fake.
#include <gtest/gtest.h>

#include "app/models/engine_model.h"
#include "tests/app/app_test_support.h"

namespace ostrel::app {
namespace {

using testing::FakeOpener;
using testing::waitUntil;

// Checks the model's answers by scripting a fake engine with canned replies and reading back the
// statements it recorded. The fixture opens a data folder before a test body runs and then clears
// the recorded calls, so what a test finds there comes from its own requests. Results arrive
// through callbacks, and sample() turns them into a plain return value by waiting until the
// callback has fired. Colour slots need no open engine, so that test builds its models directly
// over one shared settings store.
struct SampleFixture {
  kit::MemorySettingsStore settings;
  ManualClock clock;
  FakeOpener opener;
  std::unique_ptr<EngineModel> model;

  SampleFixture() {
    // The flag counts as true when nothing is stored, and opening would then start the server too.
    settings.setValue("serveOnLaunch", false);
    model = std::make_unique<EngineModel>(settings, opener.opener(), clock);
    bool opened = false;
    model->open("/data", true, [&] { opened = true; });
    EXPECT_TRUE(waitUntil([&] { return opened; }));
    opener.engine->calls.clear();
  }
  std::optional<kit::GraphData> sample(bool vertices, const QString& label, const QString& database = "default") {
    // The outer optional is set when the callback fires, the inner one is the answer, so a
    // callback that brings no graph still ends the wait.
    std::optional<std::optional<kit::GraphData>> out;
    auto done = [&](auto g) { out = std::move(g); };
    if (vertices)
      model->vertexSample(label, 25, database, done);
    else
      model->edgeSample(label, 25, database, done);
    EXPECT_TRUE(waitUntil([&] { return out.has_value(); }));
    return *out;
  }
};

TEST(EngineModelSamples, SamplesQuoteTheLabelAndCompleteTheGraph) {
  SampleFixture f;
  auto& answers = f.opener.engine->answers;
  // The key is the exact statement: a label with a single quote is put in double quotes, and 25 is
  // the limit that sample() passes.
  answers["g.V().hasLabel(\"O'Brien\").limit(25).elementMap()"] = std::string(R"([{"id":1,"label":"O'Brien","n":"a"}])");
  const auto vertices = f.sample(true, "O'Brien");
  ASSERT_TRUE(vertices.has_value());
  EXPECT_EQ(vertices->nodes().size(), 1u);

  answers["g.E().hasLabel('knows').limit(25)"] = std::string(R"([{"id":7,"label":"knows","outV":1,"inV":2}])");
  // The edge row names its ends only by the ids 1 and 2, so a second statement asks for both
  // vertices.
  answers["g.V(1,2).elementMap()"] = std::string(R"([{"id":1,"label":"p","n":"a"},{"id":2,"label":"p","n":"b"}])");
  f.opener.engine->calls.clear();
  const auto edges = f.sample(false, "knows");
  ASSERT_TRUE(edges.has_value());
  EXPECT_EQ(edges->nodes().size(), 2u);
  // The edge's own properties are asked for last. No reply is scripted for that statement, and the
  // sample still arrives with both nodes.
  EXPECT_EQ(f.opener.engine->calls,
            (std::vector<std::string>{"query default g.E().hasLabel('knows').limit(25)",
                                      "query default g.V(1,2).elementMap()", "query default g.E(7).elementMap()"}));

  // Cleared so that the empty list at the end shows both refusals happen before the engine is
  // reached.
  f.opener.engine->calls.clear();
  EXPECT_FALSE(f.sample(true, "it's \"x\"").has_value()) << "both quotes: no statement";
  EXPECT_FALSE(f.sample(true, "a", "unlisted").has_value());
  EXPECT_TRUE(f.opener.engine->calls.empty());
}

TEST(EngineModelSamples, IndexedKeysOfAListedDatabase) {
  SampleFixture f;
  f.opener.engine->adminAnswers["list_indexes"] =
      std::optional<std::string>(R"([{"element_type":"vertex","property_key":"name"}])");
  std::optional<std::set<QString>> keys;
  f.model->indexedKeys("unlisted", [&](auto k) { keys = std::move(k); });
  // No wait here: for an unlisted database the callback runs before indexedKeys returns.
  ASSERT_TRUE(keys.has_value());
  EXPECT_TRUE(keys->empty());
  keys.reset();
  f.model->indexedKeys("default", [&](auto k) { keys = std::move(k); });
  ASSERT_TRUE(waitUntil([&] { return keys.has_value(); }));
  // Element type and property are joined by a dot, so vertex and name give vertex.name.
  EXPECT_EQ(*keys, (std::set<QString>{"vertex.name"}));
  f.opener.engine->adminAnswers["list_indexes"] = std::unexpected(kit::Error::adminFailed("no"));
  // Emptied first, or the wait below would end at once on the previous answer.
  keys.reset();
  f.model->indexedKeys("default", [&](auto k) { keys = std::move(k); });
  ASSERT_TRUE(waitUntil([&] { return keys.has_value(); }));
  EXPECT_TRUE(keys->empty()) << "a failure gives the empty set";
}

TEST(EngineModelSamples, ColourSlotsAreStableAndStoredOnlyOnChange) {
  kit::MemorySettingsStore settings;
  ManualClock clock;
  FakeOpener opener;
  // Nine labels in reverse order. Slots follow the sorted names and not the position in the list,
  // so a gets 0, h gets 7 and i comes last.
  std::vector<std::string> labels{"i", "h", "g", "f", "e", "d", "c", "b", "a"};
  kit::ColorSlots first;
  {
    EngineModel model(settings, opener.opener(), clock);
    first = model.assignLabelSlots(labels, "db");
    EXPECT_EQ(first.at("a"), 0);
    EXPECT_EQ(first.at("h"), 7);
    EXPECT_EQ(first.at("i"), 8) << "the ninth label finds the palette full";
    // The marker replaces the stored slots behind the model's back. A needless write would
    // overwrite it, and the equal result shows that the model answers from memory.
    settings.setValue("labelSlotBook", std::string("marker"));
    EXPECT_EQ(model.assignLabelSlots(labels, "db"), first);
    EXPECT_EQ(settings.value("labelSlotBook"), kit::SettingsValue(std::string("marker"))) << "no change, no write";
    // A new database is a change, so the slots are written again over the marker, and the model
    // built below can read them.
    EXPECT_EQ(model.assignLabelSlots({"zz"}, "other").at("zz"), 0) << "each database has its own map";
  }
  EngineModel again(settings, opener.opener(), clock);
  // In a fresh map 0new would sort before a and take slot 0. The slots stored for db stay taken
  // even by labels absent from this call, so 0new gets 8, the same value as i.
  auto slotMap = again.assignLabelSlots({"0new", "a"}, "db");
  EXPECT_EQ(slotMap.at("a"), 0) << "a label keeps its slot across launches";
  EXPECT_EQ(slotMap.at("0new"), 8);
}

}  // namespace
}  // namespace ostrel::app
