// The schema browser over the recording fake: unfolding loads a label once,
// folding keeps it, the rows show shares, index marks and connections, and
// a reload loads every unfolded label again, one after another.
#include <QLabel>
#include <QToolButton>

#include <gtest/gtest.h>

#include "app/models/engine_model.h"
#include "app/views/graph/schema_browser.h"
#include "tests/app/app_test_support.h"

namespace ostrel::app {
namespace {

using testing::FakeOpener;
using testing::waitUntil;
using Kind = kit::LabelSchema::Kind;

// The fake finds its answer by this exact text, and samples() counts by it, so it must match the
// browser's query character for character, including the limit and the quotes.
constexpr const char* kPersonSample = R"(g.V().hasLabel('Person').limit(200).elementMap())";

// Members are destroyed in reverse order, so the browser goes first, then the engine, and only
// then the opener, clock and store that the engine was built from. The engine is a pointer because
// the settings and answers have to be in place before it is made.
struct SchemaFixture : ::testing::Test {
  kit::MemorySettingsStore settings;
  ManualClock clock;
  FakeOpener opener;
  std::unique_ptr<EngineModel> engine;
  SchemaBrowser browser;

  void SetUp() override {
    settings.setValue("serveOnLaunch", false);
    // The index on age is for edges only, so the age row of a Person vertex must show no mark.
    opener.engine->adminAnswers["list_indexes"] = std::optional<std::string>(
        R"([{"element_type":"vertex","property_key":"name"},{"element_type":"edge","property_key":"age"}])");
    opener.engine->answers[kPersonSample] = std::string(
        R"([{"id":1,"label":"Person","name":"a","age":3},{"id":2,"label":"Person","name":"b","age":"x"},)"
        R"({"id":3,"label":"Person","name":"c"},{"id":4,"label":"Person","name":"d","age":5}])");
    engine = std::make_unique<EngineModel>(settings, opener.opener(), clock);
    bool opened = false;
    engine->open("/data", true, [&] { opened = true; });
    ASSERT_TRUE(waitUntil([&] { return opened; }));
  }
  // Counts the recorded calls that equal this query on "default", which shows whether a label was
  // loaded again or served from what is kept.
  int samples(const std::string& script) const {
    return static_cast<int>(std::ranges::count(opener.engine->calls, "query default " + script));
  }
};

TEST_F(SchemaFixture, UnfoldingLoadsOnceAndShowsTheRows) {
  // The label's total of 12 differs from the four sampled vertices on purpose: the shares and the
  // sample line must use 4.
  SchemaRows rows(browser, Kind::vertex, "Person", 12);
  SchemaChevron chevron(browser, Kind::vertex, "Person", "default", *engine);
  EXPECT_EQ(chevron.accessibleName(), "Show properties of Person");
  chevron.click();
  EXPECT_EQ(chevron.accessibleName(), "Hide properties of Person");
  EXPECT_TRUE(browser.loading().contains("vertex:Person")) << "a busy line while loading";
  ASSERT_TRUE(waitUntil([&] { return browser.schemas().contains("vertex:Person"); }));
  EXPECT_TRUE(browser.loading().empty());
  EXPECT_EQ(browser.indexedKeys(), (std::set<QString>{"vertex.name", "edge.age"}));
  const QStringList texts = rows.texts();
  ASSERT_EQ(texts.size(), 3) << texts.join('|').toStdString();
  // Three of the four samples have an age, which makes 75%; two are integers and one is the text
  // "x", so both types are named. All four have a name, hence 100%.
  EXPECT_EQ(texts[0], "age int, string 75%");
  EXPECT_EQ(texts[1], QString::fromUtf8("name ⚡ string 100%")) << "indexed for vertices";
  EXPECT_EQ(texts[2], "From a sample of 4");
  EXPECT_EQ(rows.toolTips()[0], "3 of 4 sampled have age");

  chevron.click();
  EXPECT_FALSE(browser.expanded().contains("vertex:Person"));
  chevron.click();
  EXPECT_TRUE(browser.schemas().contains("vertex:Person")) << "folding keeps what was loaded";
  // Lets queued work run first, so that a second query still waiting in the event loop would be
  // counted.
  QApplication::processEvents();
  EXPECT_EQ(samples(kPersonSample), 1) << "no second query";
}

TEST_F(SchemaFixture, AnUnreadableLabelSaysSoAndIsTriedAgain) {
  const std::string ghost = R"(g.E().hasLabel('ghost').limit(200).elementMap())";
  opener.engine->answers[ghost] = std::unexpected(kit::Error::queryFailed("Boom"));
  SchemaRows rows(browser, Kind::edge, "ghost", 0);
  browser.toggle(Kind::edge, "ghost", "default", *engine);
  ASSERT_TRUE(waitUntil([&] { return browser.loading().empty(); }));
  EXPECT_EQ(rows.texts(), QStringList{"Could not read the properties"});
  EXPECT_EQ(samples(ghost), 1);
  // Two toggles are needed: the first only folds the label, and the second unfolds it and loads
  // again because the failure left no schema to reuse.
  browser.toggle(Kind::edge, "ghost", "default", *engine);
  browser.toggle(Kind::edge, "ghost", "default", *engine);
  ASSERT_TRUE(waitUntil([&] { return browser.loading().empty(); }));
  EXPECT_EQ(samples(ghost), 2) << "folding and unfolding tries again";
}

TEST_F(SchemaFixture, AQuickSecondPressFoldsWhileTheLoadCompletes) {
  browser.toggle(Kind::vertex, "Person", "default", *engine);
  // The second press comes before the first load has ended. It folds the label but doesn't cancel
  // the load, whose schema still arrives.
  browser.toggle(Kind::vertex, "Person", "default", *engine);
  EXPECT_TRUE(browser.expanded().empty());
  ASSERT_TRUE(waitUntil([&] { return browser.schemas().contains("vertex:Person"); }));
}

TEST_F(SchemaFixture, ReloadLoadsEveryUnfoldedLabelAgain) {
  const std::string knows = R"(g.E().hasLabel('KNOWS').limit(200).elementMap())";
  opener.engine->answers[knows] = std::string(R"([])");
  const std::string colon = R"(g.V().hasLabel('a:b').limit(200).elementMap())";
  opener.engine->answers[colon] = std::string(R"([{"id":9,"label":"a:b"}])");
  // A key is the kind, a colon and the label, split at the first colon, so "vertex:a:b" is the
  // vertex label "a:b". "nokind" has no colon and "thing:x" no known kind; neither may keep the
  // reload from finishing.
  browser.setExpanded({"vertex:Person", "edge:KNOWS", "vertex:a:b", "nokind", "thing:x"});
  bool done = false;
  browser.reload("default", *engine, [&] { done = true; });
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_EQ(samples(kPersonSample), 1);
  EXPECT_EQ(samples(knows), 1);
  EXPECT_EQ(samples(colon), 1) << "a label holding a colon stays whole";
  ASSERT_TRUE(browser.schemas().contains("vertex:a:b"));
  SchemaRows rows(browser, Kind::vertex, "a:b", 0);
  // The id and the label don't count as properties, so a vertex with nothing else gives "No
  // properties" and still counts in the sample.
  EXPECT_EQ(rows.texts(), (QStringList{"No properties", "From a sample of 1"}));
}

}  // namespace
}  // namespace ostrel::app
