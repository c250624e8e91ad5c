// The explore section: sample sizes, captions, the reload key, label
// counts with counters of reads under way, picks and samples, and the
// widget's placeholders.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTreeWidget>

#include <limits>

#include "app/models/engine_model.h"
#include "app/models/explore_model.h"
#include "app/views/graph/explore_view.h"
#include "app/views/graph/graph_view.h"
#include "tests/app/app_test_support.h"

namespace ostrel::app {
namespace {

using testing::FakeOpener;
using testing::waitUntil;
using Kind = EngineModel::ElementKind;

// Follows the explore section from the engine's counts to what the user sees: labels are counted
// first, a pick then loads a sample graph, and the captions are worked out from both. The fixture
// scripts a database with 31 vertices and 1 edge and waits until it is open, so a test can build a
// model or a view straight away. Loads finish later, on the event loop, so the tests wait for the
// counters of labels and graphs to return to zero.
struct ExploreFixture : ::testing::Test {
  kit::MemorySettingsStore settings;
  ManualClock clock;
  FakeOpener opener;
  std::unique_ptr<EngineModel> engine;

  ExploreFixture() {
    settings.setValue("serveOnLaunch", false);
    auto& answers = opener.engine->answers;
    answers["g.V().count()"] = std::string("31");
    answers["g.E().count()"] = std::string("1");
    answers["g.V().groupCount().by(label)"] = std::string(R"({"Person":31})");
    answers["g.E().groupCount().by(label)"] = std::string(R"({"knows":1})");
    // The limit is 30, the sample size in force while none is stored. The reply has only two rows
    // against a count of 31, which keeps the size of the graph apart from the total used in
    // captions.
    answers["g.V().hasLabel('Person').limit(30).elementMap()"] =
        std::string(R"([{"id":1,"label":"Person","name":"Ada"},{"id":2,"label":"Person","name":"Bob"}])");
    engine = std::make_unique<EngineModel>(settings, opener.opener(), clock);
    bool opened = false;
    engine->open("/data", true, [&] { opened = true; });
    EXPECT_TRUE(waitUntil([&] { return opened; }));
  }
};

TEST(ExploreModelSizes, NearestListedSize) {
  struct Case {
    std::int64_t stored, shown;
  };
  // A tie goes to the smaller size: 650 is 350 away from both 300 and 1000 and gives 300, and 200
  // lies midway between 100 and 300 and gives 100. The smallest 64-bit value is included because a
  // plain subtraction to get its distance from 10 would overflow.
  const Case cases[] = {{40, 30},   {0, 10},     {-7, 10},    {5000, 1000}, {650, 300}, {200, 100},
                        {30, 30},   {1000, 1000}, {std::numeric_limits<std::int64_t>::min(), 10},
                        {std::numeric_limits<std::int64_t>::max(), 1000}};
  for (const auto& c : cases) EXPECT_EQ(ExploreModel::nearestSampleSize(c.stored), c.shown) << c.stored;
}

TEST_F(ExploreFixture, CountsCaptionsAndTitles) {
  // Titles group digits by the default locale, so it is fixed here to make 1000 read as 1,000 on
  // every machine.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  ExploreModel model(settings, *engine);
  EXPECT_EQ(model.database(), "default");
  // The parts are joined by #, with the chosen database first and the list of databases last, so a
  // change in either gives a new key.
  EXPECT_EQ(model.reloadKey(), "default#0#local#default,people");
  bool done = false;
  model.loadLabels([&] { done = true; });
  // The counter is already up when loadLabels returns, and it is back at zero once the callback
  // has run.
  EXPECT_EQ(model.loadingLabels(), 1);
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_EQ(model.loadingLabels(), 0);
  EXPECT_EQ(model.labels(), (std::vector<EngineModel::LabelCount>{{"Person", 31}}));
  EXPECT_EQ(model.slot("Person"), 0);
  EXPECT_EQ(model.caption(), "Pick a label");
  EXPECT_EQ(model.sampleSizeTitle(1000), "Up to 1,000 vertices (still)");
  EXPECT_EQ(model.sampleSizeTitle(300), "Up to 300 vertices");
  model.setSelected(ExploreModel::Pick{Kind::vertex, "Person"});
  // Setting the pick starts the load by itself, with no separate call.
  EXPECT_EQ(model.loadingGraph(), 1);
  ASSERT_TRUE(waitUntil([&] { return model.loadingGraph() == 0; }));
  ASSERT_TRUE(model.graph().has_value());
  EXPECT_EQ(model.graph()->nodes().size(), 2u);
  EXPECT_EQ(model.caption(), "A sample of Person");
  // A size of 30 could not hold all 31 vertices, but 50 can, so the caption changes from a sample
  // to all. The model reads the size from the store when asked, without a reload.
  settings.setValue("explore.sampleSize", std::int64_t{50});
  EXPECT_EQ(model.caption(), "All 31 vertices of Person");
  model.setSelected(ExploreModel::Pick{Kind::edge, "knows"});
  EXPECT_EQ(model.caption(), "All 1 edge of knows");
  EXPECT_EQ(model.sampleSizeTitle(10), "Up to 10 edges");
  // The edge pick started a load too, and waiting lets it end before the model is destroyed.
  ASSERT_TRUE(waitUntil([&] { return model.loadingGraph() == 0; }));
}

TEST_F(ExploreFixture, OverlappingLoadsAreCountedAndAVanishedPickIsDropped) {
  ExploreModel model(settings, *engine);
  model.loadLabels();
  model.loadLabels();
  EXPECT_EQ(model.loadingLabels(), 2) << "a counter: the first to finish does not clear it";
  ASSERT_TRUE(waitUntil([&] { return model.loadingLabels() == 0; }));
  model.setSelected(ExploreModel::Pick{Kind::vertex, "Person"});
  ASSERT_TRUE(waitUntil([&] { return model.loadingGraph() == 0; }));
  opener.engine->answers["g.V().count()"] = std::string("2");  // new totals: counted again
  opener.engine->answers["g.V().groupCount().by(label)"] = std::string(R"({"City":2})");
  opener.engine->calls.clear();
  model.reload();
  ASSERT_TRUE(waitUntil([&] { return model.loadingLabels() == 0 && model.loadingGraph() == 0; }));
  // Person is missing from the new counts, so the reload drops the pick and its graph, and the
  // caption returns to its starting text.
  EXPECT_FALSE(model.selected().has_value());
  EXPECT_FALSE(model.graph().has_value());
  EXPECT_EQ(model.caption(), "Pick a label");
}

TEST_F(ExploreFixture, ViewShowsLabelsAndTheSample) {
  ExploreView view(settings, *engine);
  view.resize(1000, 700);
  view.show();
  // A counter at zero could also mean that no load has begun, so the labels are checked as well.
  ASSERT_TRUE(waitUntil([&] { return view.model().loadingLabels() == 0 && !view.model().labels().empty(); }));
  // Headings and labels are rows on the same level: row 0 is the vertex heading, row 1 is Person
  // and row 2 is the edge heading. A heading has its text in column 0, a label its name in column
  // 1.
  EXPECT_EQ(view.labelList()->topLevelItem(0)->text(0), "Vertex labels");
  EXPECT_EQ(view.labelList()->topLevelItem(1)->text(1), "Person");
  EXPECT_EQ(view.labelList()->topLevelItem(2)->text(0), "Edge labels");
  EXPECT_EQ(view.detailState(), "pick");
  view.labelList()->setCurrentItem(view.labelList()->topLevelItem(1));
  ASSERT_TRUE(waitUntil([&] { return view.detailState() == "graph"; }));
  EXPECT_EQ(view.caption()->text(), "A sample of Person");
  ASSERT_TRUE(waitUntil([&] { return view.graphView().model().graph().nodes().size() == 2; }));
}

TEST_F(ExploreFixture, EmptyDatabaseShowsThePrompt) {
  // These replace the fixture's replies before the view exists, because the view loads the labels
  // without being asked.
  opener.engine->answers["g.V().count()"] = std::string("0");
  opener.engine->answers["g.E().count()"] = std::string("0");
  opener.engine->answers["g.V().groupCount().by(label)"] = std::string("{}");
  opener.engine->answers["g.E().groupCount().by(label)"] = std::string("{}");
  ExploreView view(settings, *engine);
  view.show();
  ASSERT_TRUE(waitUntil([&] { return view.model().loadingLabels() == 0 && view.listPlaceholder()->isVisible(); }));
  EXPECT_EQ(view.listPlaceholder()->text(), "No vertices\n\nThe database default has no vertices yet.");
  EXPECT_EQ(view.detailState(), "empty");
  EXPECT_EQ(view.labelList()->topLevelItemCount(), 1);
}

}  // namespace
}  // namespace ostrel::app
