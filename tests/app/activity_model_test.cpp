/*
 * Drives the activity model with hand-made activities, a clock moved by hand, a sleeper that skips
 * or holds pauses and a fake engine with prepared answers. An activity arrives through receive()
 * or the captured observer, joins or starts a session, is drawn with read-only queries and then
 * stays on screen for a time asked of the sleeper. Drawing and waking go through the event loop,
 * so most tests wait for a condition before they look at the steps, the pauses asked for or the
 * engine's recorded calls. The last test searches source text instead.
 */
#include "app/models/activity_model.h"

#include <gtest/gtest.h>

#include <QFile>

#include "app/models/engine_model.h"
#include "app/platform/clock.h"
#include "tests/app/app_test_support.h"

namespace ostrel::app {
namespace {

using testing::FakeOpener;
using testing::waitUntil;
using namespace std::chrono_literals;

// Records each asked duration; answers at once (after advancing the clock)
// or holds the wake-up until released.
class RecordingSleeper final : public Sleeper {
 public:
  explicit RecordingSleeper(ManualClock& clock) : clock_(clock) {}
  void sleep(std::chrono::nanoseconds duration, QObject* context, std::function<void()> done) override {
    asked.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
    if (hold) {
      // The context is not used in this branch: the test itself calls the held wake-ups, in
      // whatever order it needs.
      held.push_back(std::move(done));
      return;
    }
    // The clock moves before the wake-up is queued, so the callback finds the pause already over.
    clock_.current += duration;
    // Queued rather than called directly, so a chain of steps does not nest one call inside the
    // next; Qt also drops the call if the context is destroyed first.
    QMetaObject::invokeMethod(context, std::move(done), Qt::QueuedConnection);
  }
  std::vector<std::chrono::milliseconds> asked;
  std::vector<std::function<void()>> held;
  bool hold = false;

 private:
  ManualClock& clock_;
};

// Members are built in the order declared: settings, opener and clock before the engine that takes
// them, and the clock before the sleeper. The model comes last and so is destroyed first, while
// all it was given, and the observer its callback assigns, still exist.
struct ActivityFixture : ::testing::Test {
  ActivityFixture() : engine(settings, opener.opener(), clock) {
    engine.open(QStringLiteral("/tmp/ostrel-activity"), true);
    // EXPECT is used because ASSERT contains a return that a constructor does not allow.
    EXPECT_TRUE(waitUntil([&] { return engine.hasEngine(); }));
    engine.setServeOnLaunch(false);
    // Has to be set before the model is made, which registers its observer only if it finds the
    // setting on.
    settings.setValue("viewActivity", true);
    model = std::make_unique<ActivityModel>(settings, engine, clock, sleeper,
                                            [this](kit::MCPActivity::Observer o) { observer = std::move(o); });
  }
  kit::MCPActivity activity(std::string script, std::string database = "brain") {
    return kit::MCPActivity::make("tool", std::move(database), std::move(script), false, {});
  }
  // False means that waitUntil gave up, so callers assert the result.
  bool idle() { return waitUntil([&] { return !model->playing(); }); }

  kit::MemorySettingsStore settings;
  FakeOpener opener;
  ManualClock clock;
  RecordingSleeper sleeper{clock};
  EngineModel engine;
  kit::MCPActivity::Observer observer;
  std::unique_ptr<ActivityModel> model;
};

TEST_F(ActivityFixture, TheFirstActivityStartsASessionAndThePlayerShowsIt) {
  ASSERT_TRUE(observer) << "registered because viewActivity is on";
  opener.engine->answers["g.V(1,2).elementMap()"] =
      std::string(R"([{"id":1,"label":"a"},{"id":2,"label":"b"}])");
  // Reported from another thread, as the assistant server does.
  std::thread([&] { observer(activity("g.V(1,2).property('x',1)")); }).join();
  ASSERT_TRUE(waitUntil([&] { return model->steps().size() == 1; }));
  EXPECT_TRUE(model->wantsConsole());
  EXPECT_EQ(model->database(), QStringLiteral("brain"));
  EXPECT_TRUE(model->playing());
  ASSERT_TRUE(idle());
  EXPECT_EQ(model->steps()[0].state, ActivityModel::Step::State::shown);
  ASSERT_TRUE(model->graph());
  EXPECT_EQ(model->graph()->nodes().size(), 2u);
  EXPECT_TRUE(model->highlight().empty()) << "emptied at the end";
  // Nothing waits behind the single step, and the clock stands still while it is drawn, so the
  // full 1100 ms is asked for.
  EXPECT_EQ(sleeper.asked, (std::vector<std::chrono::milliseconds>{1100ms}));
  // A writing script is never run again: only its ids are read, read-only.
  for (const auto& call : opener.engine->calls) EXPECT_NE(call.rfind("query ", 0), 0u) << call;
  EXPECT_EQ(model->steps()[0].drawn->highlight, (std::set<std::int64_t>{1, 2}));
}

TEST_F(ActivityFixture, SessionsFollowTheEightSecondRuleAndTheDatabase) {
  model->receive(activity("g.V(1)"));
  ASSERT_TRUE(idle());
  const auto first = model->sessionID();
  // Cleared by hand, so the later check shows that a new session sets it again.
  model->setWantsConsole(false);
  clock.current += 5s;
  model->receive(activity("g.V(2)"));
  EXPECT_EQ(model->steps().size(), 2u) << "5 s later joins";
  ASSERT_TRUE(idle());
  // Playing the last step has already moved the clock by 1.1 s, so the eight seconds run from the
  // end of playback; counted from its arrival, this would be 9.1 s and a new session.
  clock.current += 8s;
  model->receive(activity("g.V(3)"));
  EXPECT_EQ(model->steps().size(), 3u) << "exactly 8 s is not more than 8 s";
  ASSERT_TRUE(idle());
  clock.current += 9s;
  model->receive(activity("g.V(4)"));
  EXPECT_EQ(model->steps().size(), 1u) << "9 s later starts a new session";
  EXPECT_NE(model->sessionID(), first);
  EXPECT_TRUE(model->wantsConsole());
  // While playing, the time rule does not apply; another database always starts anew.
  sleeper.hold = true;
  model->receive(activity("g.V(5)"));
  clock.current += 30s;
  model->receive(activity("g.V(6)"));
  // Steps 4, 5 and 6 share one session despite the 30 s jump, because playback has not ended.
  EXPECT_EQ(model->steps().size(), 3u);
  model->receive(activity("g.V(7)", "people"));
  EXPECT_EQ(model->steps().size(), 1u);
  EXPECT_EQ(model->database(), QStringLiteral("people"));
}

TEST_F(ActivityFixture, ASessionHoldsAtMost300StepsAndOffDropsEverything) {
  sleeper.hold = true;
  for (int i = 0; i < 301; ++i) model->receive(activity("g.V(" + std::to_string(i) + ")"));
  EXPECT_EQ(model->steps().size(), 300u);
  model->setEnabled(false);
  EXPECT_EQ(settings.value("viewActivity"), kit::SettingsValue(false));
  // Turning the model off hands an empty function to the registration callback, which replaces the
  // captured observer.
  EXPECT_FALSE(observer);
  EXPECT_TRUE(model->steps().empty());
  EXPECT_FALSE(model->playing());
  // Goes past the observer to check that the model itself refuses activities while off.
  model->receive(activity("g.V(1)"));
  EXPECT_TRUE(model->steps().empty()) << "dropped while off";
  // With the key removed, a write by the next call would show up in the store.
  settings.removeValue("viewActivity");
  model->setEnabled(false);
  EXPECT_FALSE(settings.value("viewActivity")) << "the current value writes nothing";
}

TEST_F(ActivityFixture, ThePacingFollowsTheBacklogBehindEachStep) {
  // All 25 arrive before the event loop runs, so the first step is played with 24 behind it.
  for (int i = 0; i < 25; ++i) model->receive(activity("g.V(" + std::to_string(i + 1) + ")"));
  ASSERT_TRUE(idle());
  std::vector<std::chrono::milliseconds> expected;
  // Backlogs of 24 to 21 give four pauses of 250 ms, 20 to 9 give twelve of 600 ms, and 8 to 0
  // give nine of 1100 ms.
  for (int i = 0; i < 4; ++i) expected.push_back(250ms);
  for (int i = 0; i < 12; ++i) expected.push_back(600ms);
  for (int i = 0; i < 9; ++i) expected.push_back(1100ms);
  EXPECT_EQ(sleeper.asked, expected);
  EXPECT_EQ(model->currentStep(), nullptr);
  EXPECT_TRUE(model->canPlayAgain());
}

TEST_F(ActivityFixture, DrawingTimeCountsTowardsTheTimeOnScreen) {
  // A read that takes two seconds of the injected clock.
  opener.engine->beforeReadOnlyAnswer = [this] { clock.current += 2s; };
  // The script ends in names, not vertices, so the model reads the vertices before that step
  // instead, at most 60.
  opener.engine->answers["g.V(1).limit(60)"] = std::string(R"([{"id":1,"label":"a"}])");
  ActivityModel& slowModel = *model;
  slowModel.receive(activity("g.V(1).values('name')"));
  ASSERT_TRUE(idle());
  // Two seconds exceed the 1100 ms due, so the sleeper is not asked at all, not even for zero.
  EXPECT_TRUE(sleeper.asked.empty()) << "shown at once after a two-second drawing";
  EXPECT_EQ(slowModel.steps()[0].state, ActivityModel::Step::State::shown);
}

TEST_F(ActivityFixture, ShowStepAndPlayAgainReuseTheSnapshots) {
  for (int i = 1; i <= 5; ++i) {
    opener.engine->answers["g.V(" + std::to_string(i) + ").limit(60)"] =
        std::string(R"([{"id":)") + std::to_string(i) + R"(,"label":"a"}])";
    model->receive(activity("g.V(" + std::to_string(i) + ")"));
  }
  ASSERT_TRUE(idle());
  // Taken after all five steps are drawn, so an equal count at the end means that neither showing
  // a step nor playing again read anything.
  const auto calls = opener.engine->calls.size();
  model->showStep(QString::fromStdString(model->steps()[2].activity.id));
  EXPECT_EQ(model->steps()[1].state, ActivityModel::Step::State::shown);
  EXPECT_EQ(model->steps()[2].state, ActivityModel::Step::State::showing);
  // With the third of five steps showing, the two after it count as pending again.
  EXPECT_EQ(model->pendingCount(), 2);
  EXPECT_EQ(model->highlight(), (std::set<std::int64_t>{3}));
  model->showStep(QStringLiteral("no such step"));
  EXPECT_EQ(model->pendingCount(), 2);
  model->playAgain();
  EXPECT_TRUE(model->playing());
  EXPECT_FALSE(model->canPlayAgain());
  ASSERT_TRUE(idle());
  EXPECT_EQ(opener.engine->calls.size(), calls) << "played again without a query";
  EXPECT_EQ(model->graph()->nodes().size(), 5u);
}

TEST_F(ActivityFixture, AClearedSessionLeavesTheOldPlayerWithoutEffect) {
  sleeper.hold = true;
  model->receive(activity("g.V(1)"));
  // The first player must already be asleep before its session is replaced, or there would be no
  // old wake-up to release.
  ASSERT_TRUE(waitUntil([&] { return sleeper.held.size() == 1; }));
  model->receive(activity("g.V(2)", "other"));
  ASSERT_TRUE(waitUntil([&] { return sleeper.held.size() == 2; }));
  // If this wake-up still had an effect, it could mark the new session's step shown or end its
  // playback.
  sleeper.held[0]();  // the old player wakes up
  EXPECT_EQ(model->steps().size(), 1u);
  EXPECT_EQ(model->steps()[0].state, ActivityModel::Step::State::showing);
  EXPECT_TRUE(model->playing());
}

TEST_F(ActivityFixture, TouchesReadAtMost60IdsAndLaterStepsReadTheEdgesOfAddedVertices) {
  std::string script = "g.V(";
  for (int i = 1; i <= 75; ++i) script += (i > 1 ? "," : "") + std::to_string(i);
  script += ").drop()";
  std::optional<ActivityModel::Drawn> drawn;
  model->draw(activity(script), std::nullopt, [&](ActivityModel::Drawn d) { drawn = d; });
  ASSERT_TRUE(waitUntil([&] { return drawn.has_value(); }));
  std::string sixty = "readonly brain g.V(";
  // The script names 75 ids, but the expected read stops after the first 60.
  for (int i = 1; i <= 60; ++i) sixty += (i > 1 ? "," : "") + std::to_string(i);
  EXPECT_EQ(opener.engine->calls.back(), sixty + ").elementMap()");

  kit::GraphData shown = *kit::GraphData::fromJson(R"([{"id":1,"label":"a"}])");
  opener.engine->answers["g.V(2).limit(60)"] = std::string(R"([{"id":2,"label":"a"}])");
  // Vertex 1 is already on screen and vertex 2 is new, so a second read fetches the edges of 2,
  // which can link it to what is drawn.
  opener.engine->answers["g.V(2).bothE()"] =
      std::string(R"([{"id":9,"label":"knows","outV":1,"inV":2,"outVLabel":"a","inVLabel":"a"}])");
  // Emptied before each further draw, or the wait would end at once on the previous result.
  drawn.reset();
  model->draw(activity("g.V(2)"), shown, [&](ActivityModel::Drawn d) { drawn = d; });
  ASSERT_TRUE(waitUntil([&] { return drawn.has_value(); }));
  EXPECT_EQ(drawn->graph->nodes().size(), 2u);
  EXPECT_EQ(drawn->highlight, (std::set<std::int64_t>{2}));
  EXPECT_EQ(opener.engine->calls.back(), "readonly brain g.V(2).bothE()");

  drawn.reset();
  model->draw(activity("g.addV('x')"), shown, [&](ActivityModel::Drawn d) { drawn = d; });
  ASSERT_TRUE(waitUntil([&] { return drawn.has_value(); }));
  EXPECT_EQ(drawn->graph, shown) << "no ids: the graph on screen, unchanged";
  EXPECT_TRUE(drawn->highlight.empty());
}

TEST_F(ActivityFixture, ADrawnGraphNeverHoldsMoreThan300Vertices) {
  auto vertices = [](int from, int to) {
    std::string json = "[";
    for (int i = from; i <= to; ++i) json += std::string(i > from ? "," : "") + R"({"id":)" + std::to_string(i) + R"(,"label":"a"})";
    return json + "]";
  };
  // The fake answers by query text and does not apply limit(60), which lets 301 vertices through
  // to test the cap of 300.
  opener.engine->answers["g.V().hasLabel('a').limit(60)"] = vertices(1, 301);
  std::optional<ActivityModel::Drawn> drawn;
  model->draw(activity("g.V().hasLabel('a')"), std::nullopt, [&](ActivityModel::Drawn d) { drawn = d; });
  ASSERT_TRUE(waitUntil([&] { return drawn.has_value(); }));
  ASSERT_TRUE(drawn->graph);
  EXPECT_TRUE(drawn->graph->nodes().empty()) << "a first step too big for the cap shows an empty graph";
  EXPECT_TRUE(drawn->highlight.empty());

  // Over 299 drawn vertices, a step bringing two new ones and one known one.
  const auto shown = *kit::GraphData::fromJson(vertices(1, 299));
  // Vertices 300 and 301 would make 301 in all. Neither is added, although one alone would fit;
  // the known 299 is still highlighted.
  opener.engine->answers["g.V().hasLabel('b').limit(60)"] = vertices(299, 301);
  drawn.reset();
  model->draw(activity("g.V().hasLabel('b')"), shown, [&](ActivityModel::Drawn d) { drawn = d; });
  ASSERT_TRUE(waitUntil([&] { return drawn.has_value(); }));
  EXPECT_EQ(drawn->graph, shown);
  EXPECT_EQ(drawn->highlight, (std::set<std::int64_t>{299}));
}

TEST(ActivitySource, DrawingAndReplayingUseOnlyTheReadOnlyEntry) {
  // These files are read from the source tree at run time, so renaming one means changing its name
  // here as well.
  for (const char* file : {"activity_model.cpp", "step_player.cpp"}) {
    QFile source(QStringLiteral(OSTREL_SOURCE_DIR "/app/models/") + QLatin1String(file));
    ASSERT_TRUE(source.open(QIODevice::ReadOnly)) << file;
    const QString text = QString::fromUtf8(source.readAll());
    // Only these spellings are searched for; a call that runs scripts under another name has to be
    // added here to be caught.
    EXPECT_FALSE(text.contains(QStringLiteral("->query(")) || text.contains(QStringLiteral(".query(")) ||
                 text.contains(QStringLiteral("execute(")) || text.contains(QStringLiteral("engine_.run(")))
        << file;
  }
}

}  // namespace
}  // namespace ostrel::app
