/*
 * Runs the workspace model against real folders in a temporary directory, with a fake opener in
 * place of the engine. A test makes workspaces on disk, lets the model list them and switches to
 * one; the switch opens its data folder through the engine model, and the assistant model follows
 * for the endpoint. Results arrive by callback, so tests wait for them before looking at the
 * model, its registry or the calls the fake engine recorded. Settings, opener and time are shared
 * by the whole fixture, so a second model built on them behaves like the next launch.
 */
#include "app/models/workspace_model.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/models/assistant_model.h"
#include "app/models/engine_model.h"
#include "app/platform/clock.h"
#include "app/platform/secret_store.h"
#include "kit/workspace/snapshots.h"
#include "tests/app/app_test_support.h"

namespace ostrel::app {
namespace {

using testing::FakeOpener;
using testing::waitUntil;

// Members are constructed in the order they are declared, not in the order of the initializer
// list. The settings, opener, clock and secrets must therefore stay above the engine, the
// assistant and the model, which take them in their constructors.
struct WorkspaceFixture : ::testing::Test {
  WorkspaceFixture()
      : engine(settings, opener.opener(), clock),
        assistant(settings, engine, &secrets),
        model(settings, engine, assistant, environment()) {
    engine.setServeOnLaunch(false);
  }
  WorkspaceModel::Environment environment() {
    WorkspaceModel::Environment e;
    // The app folder is only named here, not created; a first launch has to make it.
    e.defaultDataDirectory = dir.filePath(QStringLiteral("app"));
    e.reveal = [this](const QString& folder) { revealed.push_back(folder); };
    // Read anew at each call, so a test moves the model's time by changing the member.
    e.now = [this] { return now; };
    return e;
  }
  template <class Call>
  void wait(Call call) {
    // The call gets a callback that sets the flag. A failed ASSERT here leaves only this helper,
    // not the test, which is why tests check model.current() again after waiting.
    bool done = false;
    call([&] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }));
  }
  kit::Workspace make(const char* name, bool rag = false) {
    // The workspace is created on disk without the model, in a folder that bears its name;
    // openWorkspace then puts it on the model's list. It isn't switched to, so a test that needs
    // it open calls switchTo itself.
    auto made = kit::Workspace::create(name, dir.filePath(QLatin1String(name)).toStdString(), rag, "brain");
    EXPECT_TRUE(made);
    model.openWorkspace(dir.filePath(QLatin1String(name)));
    return *made;
  }

  QTemporaryDir dir;
  kit::MemorySettingsStore settings;
  FakeOpener opener;
  ManualClock clock;
  MemorySecretStore secrets;
  EngineModel engine;
  AssistantModel assistant;
  WorkspaceModel model;
  std::vector<QString> revealed;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::from_time_t(1700000000);
};

TEST_F(WorkspaceFixture, TheFirstLaunchMakesDefaultOverTheAppFolderAndOpensIt) {
  // The settings are empty, so there is no registry and no workspace to return to.
  wait([&](auto done) { model.openAtLaunch(done); });
  ASSERT_TRUE(model.current());
  EXPECT_EQ(model.current()->name(), "Default");
  EXPECT_TRUE(model.current()->manifest.ragEnabled);
  // Comparing the whole list also proves that only one folder was opened.
  EXPECT_EQ(opener.folders, (std::vector<std::string>{dir.filePath(QStringLiteral("app/data")).toStdString()}));
  ASSERT_EQ(model.registry().entries.size(), 1u);
  EXPECT_FALSE(model.registry().entries[0].bookmark);
  EXPECT_EQ(model.registry().currentID, model.current()->id());
  EXPECT_FALSE(model.problem());
}

TEST_F(WorkspaceFixture, LaunchFallsBackToTheFirstAvailableWorkspaceByName) {
  // Made out of alphabetical order, so the order of items() can't simply be that of creation.
  make("beta");
  const auto alpha = make("Alpha");
  const auto gone = make("gone");
  ASSERT_EQ(model.items().size(), 3u);
  EXPECT_EQ(model.items()[0].name, QStringLiteral("Alpha"));
  EXPECT_EQ(model.items()[1].name, QStringLiteral("beta"));
  // The workspace used last disappears.
  kit::WorkspaceRegistry registry = model.registry();
  // The change is made in a copy and saved to the settings. The fixture's model keeps its own
  // registry; only a model built afterwards reads this one.
  registry.currentID = gone.id();
  registry.save(settings);
  ASSERT_TRUE(QDir(dir.filePath(QStringLiteral("gone"))).removeRecursively());
  WorkspaceModel launched(settings, engine, assistant, environment());
  wait([&](auto done) { launched.openAtLaunch(done); });
  ASSERT_TRUE(launched.current());
  EXPECT_EQ(launched.current()->id(), alpha.id());
  EXPECT_EQ(launched.problem(),
            QStringLiteral("The workspace you used last can't be found, so Alpha was opened instead."));
  // A workspace whose folder is gone stays on the list, marked as unavailable, instead of being
  // dropped.
  EXPECT_FALSE(launched.items()[2].isAvailable);
  EXPECT_EQ(launched.items()[2].name, QStringLiteral("gone"));
}

TEST_F(WorkspaceFixture, ASwitchThatFailsOpensThePreviousWorkspaceAgain) {
  const auto first = make("first");
  const auto second = make("second");
  wait([&](auto done) { model.switchTo(first.id(), done); });
  ASSERT_TRUE(model.current());
  // The opener refuses just this data folder, so the switch to second fails while going back to
  // first can still work.
  opener.failingFolders.insert(second.dataDirectory().string());
  bool done = false;
  model.switchTo(second.id(), [&] { done = true; });
  // Checked before any waiting: the switch has to be under way when switchTo returns, or the next
  // call wouldn't meet a running switch.
  EXPECT_TRUE(model.isSwitching());
  model.switchTo(first.id());  // ignored while switching
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_FALSE(model.isSwitching());
  ASSERT_TRUE(model.current());
  EXPECT_EQ(model.current()->id(), first.id());
  EXPECT_EQ(model.problem(), QStringLiteral("second couldn't be opened, so first was opened again."));
  // The registry goes back too, so the next launch won't try the workspace that failed.
  EXPECT_EQ(model.registry().currentID, first.id());
  model.setProblem(std::nullopt);
  // An unknown id is reported before switchTo returns, so nothing is waited for.
  model.switchTo(kit::Uuid::random());
  EXPECT_EQ(model.problem(), QStringLiteral("That workspace can't be found."));
}

TEST_F(WorkspaceFixture, CreateRefusesNamesThatLeaveTheParentFolder) {
  // The size is given apart from the text because "a\0b" holds a null character: read as a plain C
  // string it would end after "a" and pass as a good name. A null problem means that some message
  // is required but its wording isn't checked.
  const struct {
    const char* name;
    qsizetype size;
    const char* problem;
  } cases[] = {
      {"   ", 3, "Give the workspace a name."},
      {"..", 2, nullptr},
      {".", 1, nullptr},
      {"a/../../b", 8, nullptr},
      {"a\0b", 3, nullptr},
  };
  for (const auto& c : cases) {
    model.setProblem(std::nullopt);
    wait([&](auto done) { model.create(QString::fromUtf8(c.name, c.size), dir.filePath(QStringLiteral("parent")), false, done); });
    ASSERT_TRUE(model.problem()) << c.name;
    if (c.problem) {
      EXPECT_EQ(*model.problem(), QLatin1String(c.problem));
    }
    EXPECT_TRUE(model.registry().entries.empty());
  }
  // From inside "parent", the name a/../../b leads up to a folder b beside it, which must not have
  // been made.
  EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("b"))));
  // The spaces around the name are dropped, and the new workspace is opened at once.
  wait([&](auto done) { model.create(QStringLiteral("  Lab  "), dir.filePath(QStringLiteral("parent")), true, done); });
  ASSERT_TRUE(model.current());
  EXPECT_EQ(model.current()->name(), "Lab");
  EXPECT_TRUE(model.registry().entries[0].bookmark);
}

TEST_F(WorkspaceFixture, OpenAdoptRenameRemoveAndTheirMessages) {
  // A folder of databases in "data" is offered, then adopted.
  const QString shelf = dir.filePath(QStringLiteral("shelf"));
  ASSERT_TRUE(QDir().mkpath(shelf + QStringLiteral("/data/people")));
  // An empty data.mdb is enough for the folder to count as holding a database.
  QFile(shelf + QStringLiteral("/data/people/data.mdb")).open(QIODevice::WriteOnly);
  model.openFolder(shelf);
  ASSERT_TRUE(model.pendingAdoption());
  model.adoptPending();
  EXPECT_FALSE(model.pendingAdoption());
  ASSERT_EQ(model.items().size(), 1u);
  // An adopted folder has no name of its own yet, so it takes that of the folder, with RAG off.
  EXPECT_EQ(model.items()[0].name, QStringLiteral("shelf"));
  EXPECT_FALSE(model.items()[0].ragEnabled);
  // Opening it again updates its entry.
  model.openFolder(shelf);
  EXPECT_EQ(model.registry().entries.size(), 1u);
  model.openFolder(dir.filePath(QStringLiteral("nothing")));
  EXPECT_EQ(model.problem(), QStringLiteral("That folder isn't a workspace and holds no databases. Choose a "
                                            "workspace folder, or use New Workspace."));
  const auto id = model.items()[0].id;
  model.rename(id, QStringLiteral("  "));
  EXPECT_EQ(model.problem(), QStringLiteral("Give the workspace a name."));
  model.rename(id, QStringLiteral("Shelf two"));
  EXPECT_EQ(model.items()[0].name, QStringLiteral("Shelf two"));
  wait([&](auto done) { model.switchTo(id, done); });
  // The workspace is open after the switch above, and an open one can't be removed; the refusal
  // leaves it in place for the next call.
  model.remove(id);
  EXPECT_EQ(model.problem(), QStringLiteral("Switch to another workspace first."));
  model.showInFinder(id);
  EXPECT_EQ(revealed, (std::vector<QString>{shelf}));
  EXPECT_EQ(WorkspaceModel::message(kit::WorkspaceError::notAWorkspace("/x")), QStringLiteral("/x isn't a workspace folder."));
  EXPECT_EQ(WorkspaceModel::message(kit::WorkspaceError::cannotWrite("/x")),
            QStringLiteral("Couldn't write a workspace file in /x. The folder may belong to another user or to a "
                           "running service."));
}

TEST_F(WorkspaceFixture, SnapshotsKeepFivePerDatabaseAndSkipEmptyOnes) {
  const auto ws = make("ws");
  wait([&](auto done) { model.switchTo(ws.id(), done); });
  ASSERT_TRUE(model.current());
  // With two vertices the database isn't empty, even though it has no edges.
  opener.engine->answers["g.V().count()"] = std::string("2");
  opener.engine->answers["g.E().count()"] = std::string("0");
  const QString backups = QString::fromStdString(model.current()->backupsDirectory().string());
  for (int i = 0; i < 6; ++i) {
    // Moves the time on by a second so that the six snapshots don't share one; afterwards five are
    // left.
    now += std::chrono::seconds(1);
    std::optional<WorkspaceModel::SnapshotResult> taken;
    model.snapshot(QStringLiteral("people"), [&](auto r) { taken = r; });
    ASSERT_TRUE(waitUntil([&] { return taken.has_value(); }));
    // Three layers: the outer optional tells that the callback ran, the result tells success or
    // error, and the inner optional holds the path, or nothing when no copy was made.
    ASSERT_TRUE(*taken && **taken) << (taken->has_value() ? "" : taken->error().toStdString());
    EXPECT_TRUE((**taken)->startsWith(backups + QStringLiteral("/people-")));
  }
  EXPECT_EQ(kit::Snapshots::existing("people", model.current()->backupsDirectory()).size(), 5u);
  std::optional<WorkspaceModel::SnapshotResult> none;
  model.snapshot(QStringLiteral("unlisted"), [&](auto r) { none = r; });
  // There is no wait here: for a database that isn't listed, the callback runs before snapshot
  // returns, with success and no path.
  ASSERT_TRUE(none && *none);
  EXPECT_FALSE(**none);
  opener.engine->answers["g.V().count()"] = std::string("0");
  none.reset();
  model.snapshot(QStringLiteral("people"), [&](auto r) { none = r; });
  ASSERT_TRUE(waitUntil([&] { return none.has_value(); }));
  EXPECT_FALSE(**none) << "an empty database is not copied";
}

TEST_F(WorkspaceFixture, ResettingKnowledgeSnapshotsTheBrainThenDropsDocuments) {
  const auto ws = make("ws", true);
  wait([&](auto done) { model.switchTo(ws.id(), done); });
  ASSERT_TRUE(model.current());
  std::optional<WorkspaceModel::Outcome> outcome;
  model.resetKnowledge([&](auto o) { outcome = o; });
  ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }));
  EXPECT_TRUE(*outcome);
  std::vector<std::string> executed;
  // rfind with position 0 tests for a prefix. The recorded calls aren't cleared after the switch,
  // so the count covers the whole test.
  for (const auto& call : opener.engine->calls)
    if (call.rfind("execute", 0) == 0) executed.push_back(call);
  EXPECT_EQ(executed.size(), 3u);
}

TEST_F(WorkspaceFixture, RenamingADatabaseTheEndpointServesStopsAndRestartsIt) {
  const auto ws = make("ws", true);
  // Stored under the workspace's id before the switch, because the endpoint is expected to be
  // running as soon as the switch is done.
  settings.setValue(kit::WorkspaceRegistry::settingsKey("mcpEnabled", ws.id()), true);
  opener.engine->adminAnswers["list_databases"] = std::optional<std::string>{R"(["brain","default","people"])"};
  opener.engine->adminAnswers["list_indexes"] = std::optional<std::string>{"[]"};
  wait([&](auto done) { model.switchTo(ws.id(), done); });
  ASSERT_EQ(assistant.mcpStatus().state, AssistantModel::MCPStatus::State::running);
  // The same name twice: renaming people to crowd changes the first entry and leaves the second,
  // giving crowd, people.
  assistant.setDataSources({QStringLiteral("people"), QStringLiteral("people")});
  // Drops the calls made while opening, so that the first one recorded belongs to the rename.
  opener.engine->calls.clear();
  std::optional<WorkspaceModel::Outcome> outcome;
  model.renameDatabase(QStringLiteral("people"), QStringLiteral("crowd"), [&](auto o) { outcome = o; });
  ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }));
  ASSERT_TRUE(*outcome) << outcome->error().toStdString();
  EXPECT_EQ(assistant.dataSources(), (QStringList{QStringLiteral("crowd"), QStringLiteral("people")}))
      << "only the first entry follows";
  EXPECT_EQ(assistant.mcpStatus().state, AssistantModel::MCPStatus::State::running);
  const auto& calls = opener.engine->calls;
  // The endpoint must stop before anything else touches the database and start only after the last
  // step.
  EXPECT_EQ(calls.front(), "stopMCP");
  EXPECT_EQ(calls.back().rfind("startMCP", 0), 0u);
  // Loaded from disk again to show that the new sources were saved in the manifest, not just kept
  // in memory.
  auto reloaded = kit::Workspace::load(ws.folder());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->manifest.dataSources, (std::vector<std::string>{"crowd", "people"}));
  // A name the engine refuses: the endpoint runs again and the caller hears why.
  outcome.reset();
  // The target name is already on the engine's list of databases.
  model.renameDatabase(QStringLiteral("crowd"), QStringLiteral("people"), [&](auto o) { outcome = o; });
  ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }));
  EXPECT_FALSE(*outcome);
  EXPECT_EQ(assistant.mcpStatus().state, AssistantModel::MCPStatus::State::running);
}

}  // namespace
}  // namespace ostrel::app
