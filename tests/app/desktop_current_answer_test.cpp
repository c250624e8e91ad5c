// What the window shows belongs to the workspace, the database and the
// connection on screen: the whole Desktop over the real engine, offscreen,
// with a real server in a process of its own where a server is involved.
// A workspace's answers go with it, Explore draws the chosen database's
// sample, a stopped query on a server does not hold up the next one, and
// the advice of a failure to reach a server follows the connection.
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

#include "app/models/console_model.h"
#include "app/models/engine_model.h"
#include "app/models/explore_model.h"
#include "app/models/workspace_model.h"
#include "app/views/connections/connection_views.h"
#include "app/views/console/console_view.h"
#include "app/views/console/result_table_view.h"
#include "app/views/databases/database_picker.h"
#include "app/views/graph/explore_view.h"
#include "app/views/graph/graph_view.h"
#include "app/views/shared/desktop.h"
#include "app/views/shared/main_window.h"
#include "tests/app/app_test_support.h"
#include "tests/app/desktop_fixture.h"
#include "tests/app/server_process.h"
#include "tests/app/surface_checks.h"

namespace ostrel::app {
namespace {

using testing::keepShot;
using testing::ServerProcess;
using testing::waitUntil;
using Section = MainWindow::Section;

// A statement the server works on until its 30 s limit: every simple path
// of six steps through twenty vertices that all know each other.
constexpr const char* kLongQuery = "g.V().out().out().out().out().out().out().simplePath().count()";

// The desktop's dials, made for real; every connection opened is kept,
// and every statement a server answered is noted once the app has it.
struct Dials {
  struct Noted final : RemoteTarget {
    Noted(std::shared_ptr<RemoteTarget> inner, Dials& dials) : inner(std::move(inner)), dials(dials) {}
    void query(std::string script, std::string database, kit::Completion<std::string> done) override {
      inner->query(script, std::move(database), [&dials = dials, script, done = std::move(done)](auto answer) mutable {
        done(std::move(answer));
        std::lock_guard lock(dials.mutex);
        dials.answered.insert(script);
      });
    }
    void adminCommand(std::string command, nlohmann::json arguments,
                      kit::Completion<std::optional<std::string>> done) override {
      inner->adminCommand(std::move(command), std::move(arguments), std::move(done));
    }
    void close(std::move_only_function<void()> done) override { inner->close(std::move(done)); }
    std::shared_ptr<RemoteTarget> inner;
    Dials& dials;
  };

  RemoteOpener opener() {
    return [this](kit::RemoteOptions options, kit::Completion<std::shared_ptr<RemoteTarget>> done) {
      ++made;
      kitRemoteOpener()(std::move(options), [this, done = std::move(done)](auto opened) mutable {
        if (!opened) return done(std::unexpected(opened.error()));
        done(std::shared_ptr<RemoteTarget>(std::make_shared<Noted>(std::move(*opened), *this)));
      });
    };
  }
  bool hasAnswered(const std::string& script) {
    std::lock_guard lock(mutex);
    return answered.contains(script);
  }

  std::atomic<int> made{0};
  std::mutex mutex;
  std::set<std::string> answered;
};

class DesktopCurrentAnswer : public testing::DesktopFixture {
 protected:
  void SetUp() override { launch(kitEngineOpener(), dials.opener()); }

  ConsoleView& console() { return *window().console(); }
  ConsoleModel& consoleModel() { return desktop->console(); }
  WorkspaceModel& workspaces() { return desktop->workspaces(); }

  // Types and runs it, sees the Run start at once, and waits for its end.
  void run(const QString& statement) {
    fill(statement);
    ASSERT_TRUE(waitUntil([&] { return consoleModel().canRun(); })) << consoleModel().whyNotRun().toStdString();
    pressRun();
    ASSERT_TRUE(consoleModel().running()) << statement.toStdString();
    ASSERT_TRUE(waitUntil([&] { return !consoleModel().running(); })) << statement.toStdString();
  }

  QString shownAnswer() {
    const StatementRun* shown = consoleModel().shownRun();
    return shown && shown->succeeded() ? QString::fromStdString(*shown->outcome.result) : QStringLiteral("<none>");
  }

  // Everything queued for the GUI thread before now has run.
  void settle() {
    bool reached = false;
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { reached = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(waitUntil([&] { return reached; }));
    QApplication::processEvents();
  }

  // The open workspace becomes the one named so, made inside the home
  // folder when there is none of that name yet.
  void useWorkspace(const QString& name) {
    if (workspaces().current() && QString::fromStdString(workspaces().current()->name()) == name) return;
    bool done = false;
    const auto known = std::ranges::find_if(workspaces().items(), [&](const WorkspaceItem& item) { return item.name == name; });
    if (known == workspaces().items().end())
      workspaces().create(name, home.path(), false, [&] { done = true; });
    else
      workspaces().switchTo(known->id, [&] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }));
    ASSERT_TRUE(workspaces().current().has_value());
    ASSERT_EQ(QString::fromStdString(workspaces().current()->name()), name);
    ASSERT_TRUE(waitUntil([&] { return engine->databases().contains(QStringLiteral("default")); }));
  }

  SavedConnection serverAt(quint16 port) {
    SavedConnection saved{QUuid::createUuid(), QStringLiteral("Lab"), QStringLiteral("127.0.0.1"), port, QString(),
                          QStringLiteral("default")};
    engine->saveConnection(saved, std::nullopt);
    return saved;
  }

  void connectTo(const SavedConnection& saved) {
    engine->connectTo(saved);
    ASSERT_TRUE(waitUntil([&] { return engine->remoteState() != EngineModel::RemoteState::connecting; }));
    ASSERT_EQ(engine->remoteState(), EngineModel::RemoteState::connected) << engine->remoteMessage().toStdString();
    ASSERT_TRUE(waitUntil([&] { return engine->databases() == QStringList{QStringLiteral("default")}; }));
  }

  void loadSample(const QString& database) {
    std::optional<kit::Result<void>> loaded;
    engine->loadSampleGraph(database, [&](kit::Result<void> result) { loaded = std::move(result); });
    ASSERT_TRUE(waitUntil([&] { return loaded.has_value(); }));
    ASSERT_TRUE(loaded->has_value()) << loaded->error().describe();
  }

  // Twenty vertices on the current target's "default", each knowing every
  // other: what kLongQuery works on.
  void seedTwentyWhoKnowEachOther() {
    QString twenty = QStringLiteral("g");
    for (int i = 0; i < 20; ++i) twenty += QStringLiteral(".addV('n').property('i',%1)").arg(i);
    run(twenty);
    run(QStringLiteral("g.V().as('a').V().where(neq('a')).addE('knows').from('a').count()"));
    ASSERT_EQ(shownAnswer(), QStringLiteral("380"));
  }

  RemoteBanner& banner() { return *window().findChild<RemoteBanner*>(); }

  // Keeps a picture of the window (keepShot) and, with OSTREL_SCREEN_SHOTS
  // set to a folder (a walk under Xvfb), one of the whole screen as
  // ImageMagick's import takes it.
  void shot(const QString& name) {
    keepShot(window(), name);
    const QString folder = qEnvironmentVariable("OSTREL_SCREEN_SHOTS");
    if (folder.isEmpty()) return;
    QTest::qWait(300);  // painted and flushed to the display before it is taken
    QProcess::execute(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"),
                                                 QDir(folder).filePath(name + QStringLiteral(".png"))});
  }

  Dials dials;
};

// The answer of one workspace is never shown in another: each switch finds
// the console without an answer, and each run answers from the workspace
// that is open (Default holds the sample graph, Lab Work nothing).
TEST_F(DesktopCurrentAnswer, AWorkspacesAnswerStaysWithIt) {
  loadSample(QStringLiteral("default"));
  struct Step {
    const char* workspace;
    const char* statement;
    const char* status;  // how the status bar begins once it answered
    const char* answer;  // the shown answer, for a bare number
  };
  constexpr Step kSteps[] = {
      {"Default", "g.V().outE().inV().path()", "12 results", nullptr},
      {"Lab Work", "g.V().count()", "1 result", "0"},
      {"Default", "g.V().count()", "1 result", "8"},
      {"Lab Work", "g.E().count()", "1 result", "0"},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(std::string(step.workspace) + ": " + step.statement);
    useWorkspace(QString::fromLatin1(step.workspace));
    settle();
    EXPECT_TRUE(consoleModel().runs().empty()) << "nothing of the other workspace is shown";
    EXPECT_EQ(console().statusText(), QString()) << console().statusText().toStdString();
    EXPECT_TRUE(console().content() == ConsoleView::Content::start ||
                console().content() == ConsoleView::Content::emptyPrompt);
    if (step.workspace == std::string_view("Lab Work") && step.statement == std::string_view("g.V().count()"))
      shot(QStringLiteral("75-1-new-workspace-shows-no-old-answer"));
    run(QString::fromLatin1(step.statement));
    EXPECT_TRUE(console().statusText().startsWith(QString::fromLatin1(step.status))) << console().statusText().toStdString();
    EXPECT_TRUE(console().statusText().endsWith(QStringLiteral("on default")));
    if (step.answer) {
      EXPECT_EQ(shownAnswer(), QString::fromLatin1(step.answer));
    }
  }
  shot(QStringLiteral("75-1-each-workspace-its-own-answer"));
}

// A Run going on when the workspace changes ends, saying so; its answer,
// coming later, is not shown, and the next Run goes at once.
TEST_F(DesktopCurrentAnswer, ARunGoingOnWhenTheWorkspaceChangesEnds) {
  ServerProcess server;
  ASSERT_TRUE(server.start());
  const SavedConnection lab = serverAt(server.port());
  connectTo(lab);
  seedTwentyWhoKnowEachOther();
  fill(QString::fromLatin1(kLongQuery));
  pressRun();
  ASSERT_TRUE(consoleModel().running());

  useWorkspace(QStringLiteral("Lab Work"));
  EXPECT_FALSE(consoleModel().running());
  EXPECT_EQ(console().statusText(),
            QStringLiteral("The query on Lab was left when the workspace changed: its answer is not shown here."));
  shot(QStringLiteral("75-1-run-left-on-workspace-change"));

  run(QStringLiteral("g.V().count()"));
  EXPECT_EQ(shownAnswer(), QStringLiteral("20"));
  EXPECT_EQ(consoleModel().shownRun()->outcome.target, lab.id);
  EXPECT_FALSE(dials.hasAnswered(kLongQuery)) << "the next Run did not wait for the left one";
}

// Explore's picture is of the database chosen: a switch of the database box
// takes the previous sample away at once and draws the new one, either way.
TEST_F(DesktopCurrentAnswer, ExploreDrawsTheChosenDatabasesSample) {
  loadSample(QStringLiteral("default"));
  bool made = false;
  engine->createDatabase(QStringLiteral("people"), [&](auto) { made = true; });
  ASSERT_TRUE(waitUntil([&] { return made && engine->databases().contains(QStringLiteral("people")); }));
  QString forty = QStringLiteral("g");
  for (int i = 0; i < 40; ++i) forty += QStringLiteral(".addV('person').property('name','p%1')").arg(i);
  write(forty.toStdString(), "people");

  window().setSection(Section::explore);
  auto& explore = section<ExploreView>(Section::explore);
  ASSERT_TRUE(waitUntil([&] { return !explore.model().labels().empty(); }));
  explore.model().setSelected(ExploreModel::Pick{EngineModel::ElementKind::vertex, QStringLiteral("person")});
  GraphView& graph = explore.graphView();
  auto drawnNames = [&] {
    QStringList names;
    for (const auto& node : graph.model().graph().nodes()) {
      const auto name = node.properties.find("name");
      if (name != node.properties.end()) names << QString::fromStdString(name->second);
    }
    names.sort();
    return names;
  };
  ASSERT_TRUE(waitUntil([&] { return explore.detailState() == QStringLiteral("graph"); }));
  const QStringList samplePeople = drawnNames();
  ASSERT_EQ(samplePeople.size(), 4);

  struct Switch {
    const char* database;
    std::size_t drawn;    // the sample size is 30
    const char* caption;
  };
  constexpr Switch kSwitches[] = {
      {"people", 30, "A sample of person"},
      {"default", 4, "All 4 vertices of person"},
      {"people", 30, "A sample of person"},
  };
  DatabasePicker* picker = explore.databasePicker();
  for (const Switch& to : kSwitches) {
    SCOPED_TRACE(to.database);
    const QString database = QString::fromLatin1(to.database);
    ASSERT_TRUE(waitUntil([&] { return picker->findText(database) >= 0; }));
    picker->setCurrentIndex(picker->findText(database));
    emit picker->activated(picker->currentIndex());
    EXPECT_NE(explore.detailState(), QStringLiteral("graph")) << "the previous database's picture goes at once";
    ASSERT_TRUE(waitUntil([&] {
      return explore.detailState() == QStringLiteral("graph") && graph.model().graph().nodes().size() == to.drawn;
    })) << graph.model().graph().nodes().size();
    EXPECT_EQ(explore.caption()->text(), QString::fromLatin1(to.caption));
    EXPECT_EQ(graph.model().database(), database);
    const QStringList names = drawnNames();
    for (const QString& name : samplePeople)
      EXPECT_EQ(names.contains(name), database == QStringLiteral("default")) << name.toStdString();
    shot(QStringLiteral("75-2-explore-on-%1").arg(database));
  }
}

// Stop on a server, then a run there: the stopped statement still runs on
// the server, but the next one goes on a new connection and answers at
// once, without waiting for it.
TEST_F(DesktopCurrentAnswer, AfterStopTheNextQueryDoesNotWaitForTheStoppedOne) {
  ServerProcess server;
  ASSERT_TRUE(server.start());
  const SavedConnection lab = serverAt(server.port());
  connectTo(lab);
  seedTwentyWhoKnowEachOther();
  const int dialled = dials.made.load();

  fill(QString::fromLatin1(kLongQuery));
  pressRun();
  ASSERT_TRUE(consoleModel().running());
  QTest::mouseClick(console().stopButton(), Qt::LeftButton);
  EXPECT_FALSE(consoleModel().running());
  EXPECT_EQ(console().statusText(),
            QStringLiteral("Stopped: the statement that was running still finishes on Lab, but its answer is not shown."));
  shot(QStringLiteral("75-3-stopped-on-lab"));

  run(QStringLiteral("g.V().count()"));
  EXPECT_EQ(shownAnswer(), QStringLiteral("20"));
  EXPECT_FALSE(dials.hasAnswered(kLongQuery)) << "answered before the stopped statement ended";
  EXPECT_EQ(dials.made.load(), dialled + 1) << "on a connection of its own";
  EXPECT_EQ(engine->remoteState(), EngineModel::RemoteState::connected);
  EXPECT_TRUE(console().statusText().startsWith(QStringLiteral("1 result"))) << console().statusText().toStdString();
  shot(QStringLiteral("75-3-next-query-answers-at-once"));
}

// A Run stopped while its statement still waits for the connection to
// open sends nothing: the statement never reaches the server, and what
// runs next does not wait behind it.
TEST_F(DesktopCurrentAnswer, AStatementWaitingForTheConnectionIsNotSentOnceStopped) {
  ServerProcess server;
  ASSERT_TRUE(server.start());
  const SavedConnection lab = serverAt(server.port());
  ASSERT_TRUE(server.hold());
  engine->connectTo(lab);
  fill(QStringLiteral("g.addV('never')"));
  ASSERT_TRUE(waitUntil([&] { return consoleModel().canRun(); }));
  pressRun();
  ASSERT_TRUE(consoleModel().running());
  QTest::mouseClick(console().stopButton(), Qt::LeftButton);
  EXPECT_FALSE(consoleModel().running());

  server.release();
  ASSERT_TRUE(waitUntil([&] { return engine->remoteState() == EngineModel::RemoteState::connected; }))
      << engine->remoteMessage().toStdString();
  run(QStringLiteral("g.V().hasLabel('never').count()"));
  EXPECT_EQ(shownAnswer(), QStringLiteral("0"));
  EXPECT_FALSE(dials.hasAnswered("g.addV('never')"));
}

// The server goes away under a query and comes back; Reconnect finds it.
// The failure stays said, but its advice follows the connection: no
// "choose Reconnect" beside a connection that is back.
TEST_F(DesktopCurrentAnswer, AfterReconnectTheFailureAdviceIsGone) {
  ServerProcess server;
  ASSERT_TRUE(server.start());
  const SavedConnection lab = serverAt(server.port());
  connectTo(lab);
  ASSERT_TRUE(server.hold());
  fill(QStringLiteral("g.V().count()"));
  pressRun();
  ASSERT_TRUE(consoleModel().running());
  server.kill();
  ASSERT_TRUE(waitUntil([&] { return !consoleModel().running(); }));
  ASSERT_EQ(engine->remoteState(), EngineModel::RemoteState::lost);

  // What happened, with the client's reason (EndOfStream, or ReadFailed
  // when the kill meets the read first), then what to do.
  struct Said {
    const char* state;
    QString advice;
    QString hint;
  };
  const Said kSaid[] = {
      {"lost", QStringLiteral(". Run the query again, or choose Reconnect, to connect to it again."),
       QStringLiteral("Run it again to connect again")},
      {"back", QStringLiteral(". Lab is connected again: run the query again."), QStringLiteral("Connected to Lab again")},
  };
  for (const Said& said : kSaid) {
    SCOPED_TRACE(said.state);
    if (said.state == std::string_view("back")) {
      ASSERT_TRUE(server.start());
      QTest::mouseClick(banner().retryButton(), Qt::LeftButton);
      ASSERT_TRUE(waitUntil([&] { return engine->remoteState() == EngineModel::RemoteState::connected; }))
          << engine->remoteMessage().toStdString();
      settle();
    }
    EXPECT_EQ(console().content(), ConsoleView::Content::failure);
    const QString message = console().errorBanner()->message();
    EXPECT_TRUE(message.startsWith(QStringLiteral("The server closed the connection"))) << message.toStdString();
    EXPECT_TRUE(message.endsWith(said.advice)) << message.toStdString();
    EXPECT_EQ(console().failureHint(), said.hint);
    shot(QStringLiteral("75-4-failure-advice-%1").arg(QString::fromLatin1(said.state)));
  }
  EXPECT_FALSE(console().errorBanner()->message().contains(QStringLiteral("Reconnect")));
  EXPECT_FALSE(banner().isVisible()) << "no lost-connection banner beside the connected card";
  run(QStringLiteral("g.V().count()"));
  EXPECT_EQ(shownAnswer(), QStringLiteral("0"));
}

}  // namespace
}  // namespace ostrel::app
