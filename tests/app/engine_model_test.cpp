// EngineModel over a recording fake engine: statements sent, their order,
// and the state that results.
#include <gtest/gtest.h>

#include "app/models/engine_model.h"
#include "tests/app/app_test_support.h"

namespace ostrel::app {
namespace {

using testing::FakeOpener;
using testing::waitUntil;
using Calls = std::vector<std::string>;

// Drives the model through opening, serving, running statements and shutting down, and compares
// the calls recorded by the fake engine with the state the model then reports. A test first
// scripts replies or failures in the opener, then calls open(), which waits for its callback, and
// after that starts the server or runs statements. The settings store and the clock stay within
// the test's reach, so it can check what was written. Where a request has nothing to do, the
// callback comes before the call returns, and the tests check it without waiting.
struct Fixture {
  kit::MemorySettingsStore settings;
  ManualClock clock;
  FakeOpener opener;
  std::unique_ptr<EngineModel> model;

  explicit Fixture(bool serveOnLaunch = false) {
    settings.setValue("serveOnLaunch", serveOnLaunch);
    model = std::make_unique<EngineModel>(settings, opener.opener(), clock);
  }
  void open(bool appOwns = true) {
    bool opened = false;
    model->open("/data/ws", appOwns, [&] { opened = true; });
    EXPECT_TRUE(waitUntil([&] { return opened; }));
  }
  void startServer() {
    bool done = false;
    model->startServer([&] { done = true; });
    EXPECT_TRUE(waitUntil([&] { return done; }));
  }
  // Runs against the database named default and returns the outcome once the callback has fired.
  // The history is left alone unless remember is true.
  QueryOutcome run(const QString& statement, bool remember = false) {
    std::optional<QueryOutcome> outcome;
    model->run(statement, "default", remember, [&](QueryOutcome o) { outcome = std::move(o); });
    EXPECT_TRUE(waitUntil([&] { return outcome.has_value(); }));
    return *outcome;
  }
  // This is the fake's live list. The fixture does not clear it, so it also holds the calls made
  // while opening, and later checks look at its end or compare sizes.
  Calls& calls() { return opener.engine->calls; }
};

TEST(EngineModelSettings, PortAndFlagsReadFromTheStore) {
  struct Case {
    std::optional<kit::SettingsValue> port;
    int expected;
  };
  // Ports from 1 to 65535 are accepted, both ends included. With 0, -1, 65536, a number stored as
  // text or no entry at all, the port is 8080.
  const Case cases[] = {{std::nullopt, 8080},          {std::int64_t{0}, 8080}, {std::int64_t{65536}, 8080},
                        {std::int64_t{-1}, 8080},      {std::int64_t{1}, 1},    {std::int64_t{65535}, 65535},
                        {std::string("9000"), 8080}};
  for (const auto& c : cases) {
    // A fresh store for each case, so that the case without a port really has none.
    kit::MemorySettingsStore settings;
    if (c.port) settings.setValue("serverPort", *c.port);
    ManualClock clock;
    FakeOpener opener;
    EngineModel model(settings, opener.opener(), clock);
    EXPECT_EQ(model.port(), c.expected);
    EXPECT_TRUE(model.serveOnLaunch());
    EXPECT_FALSE(model.allInterfaces());
    EXPECT_TRUE(opener.folders.empty()) << "creating the model opens nothing";
  }
  kit::MemorySettingsStore settings;
  settings.setValue("serveOnLaunch", std::string("no"));
  settings.setValue("serverAllInterfaces", true);
  ManualClock clock;
  FakeOpener opener;
  EngineModel model(settings, opener.opener(), clock);
  EXPECT_TRUE(model.serveOnLaunch()) << "a stored non-Bool gives true";
  EXPECT_TRUE(model.allInterfaces());
}

TEST(EngineModelSettings, PortZeroAndOutOfRangeAreRefusedAndAssignmentsAreWritten) {
  Fixture f;
  int changes = 0;
  QObject::connect(f.model.get(), &EngineModel::portChanged, [&] { ++changes; });
  EXPECT_FALSE(f.model->setPort(0));
  EXPECT_FALSE(f.model->setPort(70000));
  EXPECT_EQ(f.model->port(), 8080);
  // Nothing is stored after the two refusals, so the 8080 above is still the fallback and not a
  // saved value.
  EXPECT_FALSE(f.settings.value("serverPort").has_value());
  EXPECT_TRUE(f.model->setPort(8080));
  EXPECT_EQ(changes, 0) << "the same value refreshes no view";
  EXPECT_EQ(f.settings.value("serverPort"), kit::SettingsValue(std::int64_t{8080})) << "but is written";
  EXPECT_TRUE(f.model->setPort(9191));
  EXPECT_EQ(changes, 1);
  f.model->setServeOnLaunch(false);
  EXPECT_EQ(f.settings.value("serveOnLaunch"), kit::SettingsValue(false));
}

TEST(EngineModelLifeCycle, OpenListsDatabasesThenServesOnLaunch) {
  Fixture f(/*serveOnLaunch=*/true);
  f.open();
  EXPECT_EQ(f.opener.folders, std::vector<std::string>{"/data/ws"});
  EXPECT_EQ(f.model->engineState(), EngineModel::EngineState::open);
  EXPECT_EQ(f.model->dataDirectory(), "/data/ws");
  EXPECT_EQ(f.model->databases(), QStringList({"default", "people"}));
  // The databases are listed before the serve call, which has to name one of them. With all
  // interfaces off, the users are not asked for and the address is the loopback one.
  EXPECT_EQ(f.calls(), (Calls{"admin list_databases {}", "admin list_databases {}", "serve 8080 127.0.0.1 default"}));
  EXPECT_EQ(f.model->serverState(), EngineModel::ServerState::serving);
  EXPECT_EQ(f.model->serverStatusText(), "Serving on localhost:8080");

  f.model->open("/elsewhere", false);  // already open: nothing changes
  EXPECT_EQ(f.opener.folders.size(), 1u);
  // Still true although the second open passed false: an ignored open does not replace the
  // ownership given by the first.
  EXPECT_TRUE(f.model->appOwnsData());

  bool closed = false;
  f.model->shutdown([&] { closed = true; });
  EXPECT_TRUE(waitUntil([&] { return closed; }));
  // Close is the last call the engine gets. After it the model holds no engine, and the server
  // state has gone back to stopped.
  EXPECT_EQ(f.calls().back(), "close");
  EXPECT_FALSE(f.model->hasEngine());
  EXPECT_EQ(f.model->serverState(), EngineModel::ServerState::stopped);
  EXPECT_EQ(f.model->engineState(), EngineModel::EngineState::open) << "shutdown leaves the engine status";
}

TEST(EngineModelLifeCycle, AFailedOpenKeepsNoEngineAndSaysWhy) {
  // Serving on launch is on here, so the stopped state below shows that a failed open does not go
  // on to start the server.
  Fixture f(true);
  f.opener.failure = kit::Error::openFailed("/data/ws");
  // The callback fires for a failure as well, or the wait inside open() would fail the test.
  f.open();
  EXPECT_EQ(f.model->engineState(), EngineModel::EngineState::failed);
  EXPECT_TRUE(f.model->engineMessage().contains("/data/ws"));
  EXPECT_FALSE(f.model->hasEngine());
  EXPECT_TRUE(f.model->dataDirectory().isEmpty());
  EXPECT_EQ(f.model->serverState(), EngineModel::ServerState::stopped);
  bool closed = false;
  f.model->shutdown([&] { closed = true; });
  EXPECT_TRUE(closed) << "no engine: shutdown returns at once";
}

TEST(EngineModelServer, AllInterfacesOnlyWhenTheDatabaseHasUsers) {
  struct Case {
    std::optional<std::string> users;
    std::string bind;
    bool notice;
  };
  const Case cases[] = {
      {std::nullopt, "127.0.0.1", true},
      {R"([])", "127.0.0.1", true},
      {R"(["admin"])", "0.0.0.0", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.model->setAllInterfaces(true);
    if (c.users) f.opener.engine->adminAnswers["list_users"] = std::optional<std::string>{*c.users};
    f.open();
    f.startServer();
    EXPECT_EQ(f.calls().back(), "serve 8080 " + c.bind + " default");
    // The users are asked for directly before the serve call, so the address rests on the users at
    // the start of the server and not on a list read when the folder was opened.
    EXPECT_EQ(f.calls()[f.calls().size() - 2], R"(admin list_users {"db_name":"default"})");
    EXPECT_EQ(f.model->serverStatus().allInterfaces, c.bind == "0.0.0.0");
    EXPECT_EQ(!f.model->serverNotice().isEmpty(), c.notice);
    f.model->shutdown();
  }
}

TEST(EngineModelServer, APortInUseGivesThePortSentenceAndALaterStartSucceeds) {
  Fixture f;
  f.opener.engine->serveResult = std::unexpected(kit::Error::serveFailed(3, "AddressInUse"));
  f.open();
  f.startServer();
  EXPECT_EQ(f.model->serverState(), EngineModel::ServerState::failed);
  // The engine's error is not shown as it is: the status text becomes a sentence that names the
  // port and says what to do.
  EXPECT_EQ(f.model->serverStatusText(), "Port 8080 is already in use. Choose another port.");
  bool done = false;
  f.model->stopServer([&] { done = true; });
  // Checked without waiting, because there is no server to stop and the callback runs before
  // stopServer returns.
  EXPECT_TRUE(done);
  EXPECT_EQ(f.model->serverState(), EngineModel::ServerState::failed) << "stop does nothing unless serving";
  // An empty value stands for success. The failed start left the engine open, so a second start
  // needs no new open.
  f.opener.engine->serveResult = {};
  f.startServer();
  EXPECT_EQ(f.model->serverState(), EngineModel::ServerState::serving);
  // This changes the setting only. The status keeps the port the server was started with, so the
  // two now differ: 9000 and 8080.
  f.model->setPort(9000);
  EXPECT_EQ(f.model->serverStatus().port, 8080) << "a running server keeps its port";
  // Reset, since the earlier stop left it true and the wait would end at once.
  done = false;
  f.model->stopServer([&] { done = true; });
  EXPECT_TRUE(waitUntil([&] { return done; }));
  EXPECT_EQ(f.calls().back(), "stopServing");
  EXPECT_EQ(f.model->serverState(), EngineModel::ServerState::stopped);
}

TEST(EngineModelServer, AnAdoptedFolderServesTheFirstDatabaseWithoutDefault) {
  Fixture f;
  // There is no entry named default, and alpha stands second in the reply, so the database served
  // is the first by name and not by position.
  f.opener.engine->adminAnswers["list_databases"] = std::optional<std::string>{R"(["zeta","alpha"])"};
  f.open(/*appOwns=*/false);
  f.startServer();
  EXPECT_EQ(f.calls().back(), "serve 8080 127.0.0.1 alpha");
}

TEST(EngineModelRuns, StatementsAreTrimmedTimedAndRemembered) {
  Fixture f;
  f.opener.engine->answers["g.V().count()"] = std::string("3");
  f.open();
  f.clock.current += std::chrono::seconds(5);
  // The blanks and the line break around the statement are cut before it is sent, so the engine,
  // the outcome and the history all hold the same text.
  const auto outcome = f.run("  g.V().count()\n", /*remember=*/true);
  EXPECT_EQ(outcome.query, "g.V().count()");
  EXPECT_EQ(outcome.database, "default");
  ASSERT_TRUE(outcome.result.has_value());
  EXPECT_EQ(*outcome.result, "3");
  EXPECT_EQ(f.calls().back(), "query default g.V().count()");
  EXPECT_EQ(f.model->history(), QStringList{"g.V().count()"});
}

TEST(EngineModelRuns, WithoutAnEngineARunFailsClosedAndRemembersNothing) {
  Fixture f;
  // The folder was not opened, yet the callback still comes. It carries the closed error and a
  // zero duration, and the statement stays out of the history even though remember is true.
  const auto outcome = f.run("g.V()", true);
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error(), kit::Error::closed());
  EXPECT_EQ(outcome.duration.count(), 0);
  EXPECT_TRUE(f.model->history().isEmpty());
}

TEST(EngineModelRuns, AWriteLookingStatementInvalidatesSchemasEvenWhenItFails) {
  Fixture f;
  // The scripted failure shows that the signal depends on the text of the statement and not on its
  // result.
  f.opener.engine->answers["g.V(1).drop()"] = std::unexpected(kit::Error::queryFailed("NotFound"));
  f.open();
  QStringList invalidated;
  QObject::connect(f.model.get(), &EngineModel::schemasInvalidated,
                   [&](const QString& database) { invalidated.append(database); });
  const auto outcome = f.run("g.V(1).drop()");
  EXPECT_FALSE(outcome.result.has_value());
  // The word properties only resembles property, so this statement must not add a second entry to
  // the list.
  f.run("g.V().properties()");
  EXPECT_EQ(invalidated, QStringList{"default"});
}

TEST(EngineModelRuns, LooksLikeWrite) {
  struct Case {
    const char* text;
    bool write;
  };
  // The answer comes from the text alone. So addE inside a quoted value counts as a write, DROP in
  // capitals does not, and properties() is not taken for property().
  const Case cases[] = {
      {"g.V(1).property('age', 3)", true}, {"g.addV('person')", true},   {"g.V().has('n', 'addE')", true},
      {"g.V().properties()", false},       {"g.V().DROP()", false},      {"g.mergeV([name: 'x'])", false},
      {"g.V().sideEffect(x)", true},       {"g.V().drop()", true},
  };
  for (const auto& c : cases) EXPECT_EQ(EngineModel::looksLikeWrite(QString::fromUtf8(c.text)), c.write) << c.text;
}

TEST(EngineModelHistory, DedupesKeepsFiftyAndIsSaved) {
  Fixture f;
  // Fills the history to its limit, with g.V(49) as the newest entry and g.V(0) as the oldest.
  for (int i = 0; i < 50; ++i) f.model->remember(QString("g.V(%1)").arg(i));
  // Already present, so it moves to the front instead of being added: the size stays 50 and the
  // statement appears once.
  f.model->remember("g.V(10)");
  EXPECT_EQ(f.model->history().size(), 50);
  EXPECT_EQ(f.model->history().front(), "g.V(10)");
  EXPECT_EQ(f.model->history().count("g.V(10)"), 1);
  // A statement not yet in the full history pushes out the last entry, which is still g.V(0) after
  // the move above.
  f.model->remember("new");
  EXPECT_EQ(f.model->history().size(), 50);
  EXPECT_FALSE(f.model->history().contains("g.V(0)")) << "the oldest goes";
  // The saved list has the order of the one in memory, newest first, so a second model can load it
  // and compare equal.
  const auto saved = std::get<std::vector<std::string>>(*f.settings.value("consoleHistory"));
  ASSERT_EQ(saved.size(), 50u);
  EXPECT_EQ(saved.front(), "new");
  // A new model reads it back.
  EngineModel again(f.settings, f.opener.opener(), f.clock);
  EXPECT_EQ(again.history(), f.model->history());
}

TEST(EngineModelRuns, TotalsReadBareIntegersOfListedDatabasesOnly) {
  struct Case {
    std::string vertices, edges;
    std::optional<EngineModel::Totals> expected;
  };
  // Each reply must be a whole number and nothing else, though a leading plus is accepted and +7
  // reads as 7. A list, a decimal point, a leading blank or a lone minus sign leaves no totals at
  // all, even when the other count can be read.
  const Case cases[] = {
      {"12", "+7", EngineModel::Totals{12, 7}},
      {"[12]", "7", std::nullopt},
      {"12.0", "7", std::nullopt},
      {" 12", "7", std::nullopt},
      {"12", "-", std::nullopt},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.opener.engine->answers["g.V().count()"] = c.vertices;
    f.opener.engine->answers["g.E().count()"] = c.edges;
    f.open();
    // The outer optional tells that the callback has fired, the inner one whether both counts
    // could be read.
    std::optional<std::optional<EngineModel::Totals>> totals;
    f.model->totals("default", [&](auto t) { totals = t; });
    ASSERT_TRUE(waitUntil([&] { return totals.has_value(); }));
    EXPECT_EQ(*totals, c.expected) << c.vertices << " " << c.edges;
  }
  Fixture f;
  f.open();
  // Taken after open(), because the calls made while opening are already in the list.
  const auto before = f.calls().size();
  std::optional<std::optional<EngineModel::Totals>> totals;
  f.model->totals("missing", [&](auto t) { totals = t; });
  // No wait: an unlisted database is answered before totals() returns.
  ASSERT_TRUE(totals.has_value());
  EXPECT_FALSE(totals->has_value());
  EXPECT_EQ(f.calls().size(), before) << "no statement for an unlisted database";
}

}  // namespace
}  // namespace ostrel::app
