// The desktop as the user meets it: the whole Desktop over the real engine,
// offscreen, each test driving one flow across the views it joins (the
// activity console's graph, the shared database choice, the connection
// editor, passwords and the access token, settings, kept state). Only a
// remote server is played by a fake peer.
#include <QApplication>
#include <QClipboard>
#include <QTableView>
#include <QToolButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QTimer>
#include <QWheelEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGroupBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTabWidget>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "app/models/activity_model.h"
#include "app/models/explore_model.h"
#include "app/models/graph_view_model.h"
#include "app/models/assistant_model.h"
#include "app/models/console_model.h"
#include "app/models/engine_model.h"
#include "app/models/pattern_section_model.h"
#include "app/models/workspace_model.h"
#include "app/views/connections/connection_views.h"
#include "app/views/console/activity_console.h"
#include "app/views/console/result_table_view.h"
#include "app/views/graph/graph_canvas.h"
#include "app/views/graph/graph_inspector_card.h"
#include "app/views/settings/assistant_pane.h"
#include "app/views/settings/server_pane.h"
#include "app/views/databases/databases_view.h"
#include "app/views/documents/place_window.h"
#include "app/views/find/pattern_vertex_card.h"
#include "app/views/graph/schema_browser.h"
#include "app/views/console/console_view.h"
#include "app/views/console/gremlin_editor.h"
#include "app/views/databases/database_picker.h"
#include "app/views/databases/empty_database_prompt.h"
#include "app/models/pattern_find_model.h"
#include "app/views/find/pattern_find_view.h"
#include "app/views/find/pattern_results_view.h"
#include "app/views/graph/explore_view.h"
#include "app/views/graph/graph_view.h"
#include "app/views/settings/settings_window.h"
#include "app/views/shared/desktop.h"
#include "app/views/shared/main_window.h"
#include "app/views/shared/theme.h"
#include "tests/app/app_test_support.h"
#include "tests/app/desktop_fixture.h"
#include "tests/app/surface_checks.h"

namespace ostrel::app {
namespace {

using testing::clippedTexts;
using testing::keepShot;
using testing::waitUntil;
using Section = MainWindow::Section;

// Servers the desktop dials: each answers a query with its answer in
// `answers` or an empty list, and lists the databases it was given.
struct FakeServers {
  // Replies the test lets go later, as a server's come over the network
  // after the app has moved on.
  using HeldReplies = std::vector<std::move_only_function<void()>>;
  // The flag and the queue are held by reference, so a test can set holdLists after a server was
  // dialled and still change how that server answers; the FakeServers object has to outlive its
  // servers. The database list and the answers are copied at the dial, so later changes to those
  // two reach only servers dialled afterwards.
  struct Server final : RemoteTarget {
    Server(std::string databases, std::map<std::string, std::string> answers, const bool& holdLists,
           HeldReplies& heldLists)
        : databases(std::move(databases)), answers(std::move(answers)), holdLists(holdLists), heldLists(heldLists) {}
    // The lookup is by the exact text of the script; the database name is ignored. A statement
    // that differs by one space gets the empty list. The answer comes inside the call, before
    // query returns.
    void query(std::string script, std::string, kit::Completion<std::string> done) override {
      const auto it = answers.find(script);
      done(it == answers.end() ? std::string("[]") : it->second);
    }
    // Whichever command is sent, the answer is the database list, because neither the command's
    // name nor its arguments are looked at. While holdLists is off the completion runs inside the
    // call.
    void adminCommand(std::string, nlohmann::json, kit::Completion<std::optional<std::string>> done) override {
      if (!holdLists) return done(std::optional<std::string>{databases});
      // The reply carries its own copy of the list and owns the completion, so it can run after
      // the server has been closed and destroyed, as when the engine is back on this computer. The
      // lambda is mutable because the captured completion would otherwise be const when called.
      heldLists.push_back([done = std::move(done), databases = databases]() mutable {
        done(std::optional<std::string>{databases});
      });
    }
    // Nothing is open to shut down, so the completion runs at once; an empty completion is
    // accepted.
    void close(std::move_only_function<void()> done) override {
      if (done) done();
    }
    std::string databases;
    std::map<std::string, std::string> answers;
    // Read at each admin command. A test can therefore connect with the list answered at once and
    // hold back only a list asked for later.
    const bool& holdLists;
    HeldReplies& heldLists;
  };
  // One entry for each dial, in order, noted before it is decided how the dial is answered. Dials
  // that are held or go out for real count too, so an unchanged size proves that nothing was sent.
  std::vector<kit::RemoteOptions> dials;
  // Text of a JSON array, as the admin command returns it. With one name in it the pickers have
  // only one database to settle on after connecting.
  std::string databases = R"(["remote_db"])";
  // Keyed by the exact script. It must be filled before the connection is made, since each server
  // takes a copy when it is dialled.
  std::map<std::string, std::string> answers;
  // While set, the servers keep their database lists in `heldLists` for
  // the test to let go.
  bool holdLists = false;
  // The test calls each reply once and then clears the list; nothing here runs or drops them by
  // itself.
  HeldReplies heldLists;
  // While set, dials wait in `held` for the test to answer them.
  bool hold = false;
  // Completions in the order of the dials. The engine stays in its connecting state until the test
  // calls one with a server.
  std::vector<kit::Completion<std::shared_ptr<RemoteTarget>>> held;
  // While set, dials go out for real.
  bool real = false;
  // The function returned keeps a pointer to this object, so the tests steer dials through the
  // fields after the desktop has been launched with it. The order of the branches matters: with
  // both real and hold set, the dial goes out for real.
  RemoteOpener opener() {
    return [this](kit::RemoteOptions options, kit::Completion<std::shared_ptr<RemoteTarget>> done) {
      // Copied first, because the real opener on the next line takes the options by move and would
      // leave nothing to record.
      dials.push_back(options);
      if (real) return kitRemoteOpener()(std::move(options), std::move(done));
      if (hold) return held.push_back(std::move(done));
      done(std::shared_ptr<RemoteTarget>(std::make_shared<Server>(databases, answers, holdLists, heldLists)));
    };
  }
};

// A port nothing listens on at the moment.
quint16 unusedPort() {
  // Port 0 lets the kernel choose. The number is read while the probe still listens, and the probe
  // closes when the function returns, so a server can then bind the port. The number is not
  // reserved in the meantime.
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

// Joins the real engine opener with the fake servers' opener: statements run on this computer
// reach a real engine, while each dial to a server lands in `servers`. Tests therefore wait for
// answers instead of expecting them at once.
class AssembledDesktop : public testing::DesktopFixture {
 protected:
  // The fake servers are a member, built before SetUp runs, so the opener's pointer to them is
  // valid from the launch on. Their fields can still be changed later by each test.
  void SetUp() override { launch(kitEngineOpener(), servers.opener()); }

  // Each call makes a new id, so two results are two separate connections even though host, port
  // and user are the same. Tests that use two of them rename the second to tell their messages
  // apart.
  SavedConnection savedServer() {
    SavedConnection saved{QUuid::createUuid(), QStringLiteral("Lab"), QStringLiteral("10.0.0.5"), 8182,
                          QStringLiteral("ada"), QStringLiteral("default")};
    // Set away from the TLS dial used for other hosts, so that a test can see whether editing the
    // connection keeps the choice. The fake opener itself does not look at it.
    saved.unencrypted = true;
    return saved;
  }

  FakeServers servers;
};

TEST_F(AssembledDesktop, TheActivityConsoleGrowsOneGraphViewThroughASession) {
  run(QStringLiteral("g.addV('person').property('name','ada').addV('person').property('name','bo')"));
  desktop->activity().setEnabled(true);
  // The steps have the same tool and database and differ only in the script. The test counts on
  // the console taking them as one session, which is what lets the second step reach the first
  // one's graph.
  auto step = [](std::string script) {
    return kit::MCPActivity::make("search", "default", std::move(script), false, {});
  };
  desktop->activity().receive(step("g.V().has('name','ada')"));
  ASSERT_TRUE(waitUntil([&] { return window().activityConsoleShown(); }));
  auto* console = window().findChild<ActivityConsole*>();
  ASSERT_NE(console, nullptr);
  // graphView() may give null or another kind of widget until the graph is made. qobject_cast
  // yields null for both, so this one wait covers both cases before the pointer is used below.
  ASSERT_TRUE(waitUntil([&] { return qobject_cast<GraphView*>(console->graphView()) != nullptr; }));
  auto* graph = qobject_cast<GraphView*>(console->graphView());
  // Two vertices were written, and only ada has the name asked for, so the first step draws one.
  // The second step asks for the label both share and brings the count to two.
  ASSERT_TRUE(waitUntil([&] { return graph->model().graph().nodes().size() == 1; }));

  // The next step of the same session reaches the same graph view, which
  // keeps the vertex it drew and adds the new one.
  desktop->activity().receive(step("g.V().hasLabel('person')"));
  ASSERT_TRUE(waitUntil([&] { return graph->model().graph().nodes().size() == 2; }))
      << "the session's graph view follows every step";
  EXPECT_EQ(console->graphView(), graph) << "made once a session";
}

TEST_F(AssembledDesktop, ADatabaseChosenInOneSectionIsEverySectionsAndNewOnesShowUp) {
  bool made = false;
  engine->createDatabase(QStringLiteral("people"), [&](auto) { made = true; });
  // The completion and the model's list are waited for together, so the picker steps that follow
  // do not depend on which of the two is updated first.
  ASSERT_TRUE(waitUntil([&] { return made && engine->databases().contains(QStringLiteral("people")); }));

  window().setSection(Section::explore);
  auto& explore = section<ExploreView>(Section::explore);
  DatabasePicker* picker = explore.databasePicker();
  ASSERT_TRUE(waitUntil([&] { return picker->findText(QStringLiteral("people")) >= 0; }));
  picker->setCurrentIndex(picker->findText(QStringLiteral("people")));
  // QComboBox sends activated only for a choice made by the user, not for setCurrentIndex. Without
  // this line the picker would show the new name but the choice would reach no model.
  emit picker->activated(picker->currentIndex());

  // The choice was made in Explore alone. The models and the pickers of the console and Find are
  // checked as well, since a model can follow the choice while its picker still shows the old
  // name.
  EXPECT_EQ(explore.model().database(), QStringLiteral("people"));
  EXPECT_EQ(desktop->console().database(), QStringLiteral("people"));
  EXPECT_EQ(window().console()->databasePicker()->currentText(), QStringLiteral("people"));
  auto& find = section<FindView>(Section::find);
  EXPECT_EQ(find.section().database(), QStringLiteral("people"));
  EXPECT_EQ(find.databasePicker()->currentText(), QStringLiteral("people"));

  // A database made behind the sections' backs (as an assistant does) is
  // offered as soon as a section with a picker shows.
  std::atomic<bool> written{false};  // set on the engine's thread
  // The call goes to the engine under the model, so the model is not told of it. Writing to a name
  // that does not exist yet makes the database, which is how the list gets out of date here.
  engine->localEngine()->query("g.addV('note')", "assistant_made", [&](auto) { written = true; });
  ASSERT_TRUE(waitUntil([&] { return written.load(); }));
  window().setSection(Section::find);
  // Showing Find has the list asked for again, and the answer comes later, so the name is polled
  // for. Explore's picker is then checked without a wait, because both are filled from the same
  // list.
  ASSERT_TRUE(waitUntil([&] { return find.databasePicker()->findText(QStringLiteral("assistant_made")) >= 0; }));
  window().setSection(Section::explore);
  EXPECT_GE(picker->findText(QStringLiteral("assistant_made")), 0);
}

TEST_F(AssembledDesktop, EditServerKeepsTheEncryptionChoiceAndTheStoredPassword) {
  const SavedConnection saved = savedServer();
  // Starts out set, so that the wait below cannot pass before the save has answered. Success
  // replaces it with an empty value; an error leaves it set, and the wait runs out.
  std::optional<QString> failure = QStringLiteral("not done");
  engine->saveConnection(saved, QStringLiteral("pw"), [&](auto f) { failure = f; });
  ASSERT_TRUE(waitUntil([&] { return !failure; }));

  // Connection > Edit Server opens the one connection editor.
  ConnectionEditor* editor = window().editConnection(saved);
  ASSERT_NE(editor, nullptr);
  EXPECT_TRUE(editor->unencryptedBox()->isChecked());
  EXPECT_NE(editor->testButton(), nullptr);
  editor->nameField()->setText(QStringLiteral("Lab 2"));
  editor->save();

  ASSERT_TRUE(waitUntil([&] { return engine->connections().front().name == QStringLiteral("Lab 2"); }));
  EXPECT_TRUE(engine->connections().front().unencrypted) << "no silent switch to TLS";
  // The password field was left untouched, which has to mean "keep the stored one" and not "store
  // an empty one". The account of the connection before the edit still finds the item, so renaming
  // does not move the password.
  const auto stored = secrets.items.find({SavedConnection::kPasswordService, saved.account()});
  ASSERT_NE(stored, secrets.items.end()) << "the password stays";
  EXPECT_EQ(stored->second, QStringLiteral("pw"));
}

// Back from a server, nothing is made in this computer's engine for the
// server's database: not by the way back, nor by the server's list that
// answers after it, nor by the server's answer still shown in the console
// (as a table, a graph or element lists), nor by a switch of appearance.
TEST_F(AssembledDesktop, UseThisComputerAfterAServerMakesNoDatabase) {
  const QString statement = QStringLiteral("g.V().valueMap(true)");
  // The row carries an id and a label, so the console can draw it as one vertex as well as show it
  // in a table. Other statements sent to this server get an empty list.
  servers.answers[statement.toStdString()] = R"([{"id":1,"label":"person","name":["ada"]}])";
  const SavedConnection saved = savedServer();
  engine->saveConnection(saved, QStringLiteral("pw"));
  engine->connectTo(saved);
  // The whole list is compared, not just searched for the name: while connected, this computer's
  // own databases must not be mixed in.
  ASSERT_TRUE(waitUntil([&] { return engine->databases() == QStringList{QStringLiteral("remote_db")}; }));
  // The pickers settle on the server's only database.
  ASSERT_TRUE(waitUntil([&] { return desktop->console().database() == QStringLiteral("remote_db"); }));
  run(statement);

  // A list asked of the server just before the way back answers after it,
  // as a server's reply does when it is still on the wire.
  servers.holdLists = true;
  engine->refreshDatabases();
  // The request reaches the fake server inside refreshDatabases and is parked there. Exactly one
  // parked list shows that the reply let go further down is the one asked for before the way back.
  ASSERT_EQ(servers.heldLists.size(), 1u);
  bool back = false;
  engine->useLocal([&] { back = true; });
  ASSERT_TRUE(waitUntil([&] { return back; }));
  // Run only after useLocal has finished, which makes these replies late. Handling events
  // afterwards lets anything they queued arrive before the list is checked.
  for (auto& reply : servers.heldLists) reply();
  servers.heldLists.clear();
  QApplication::processEvents();
  EXPECT_FALSE(engine->databases().contains(QStringLiteral("remote_db")))
      << "the server's late list is not this computer's: " << engine->databases().join(',').toStdString();
  ASSERT_TRUE(waitUntil([&] { return desktop->console().database() == QStringLiteral("default"); }));
  for (auto* action : window().findChildren<QAction*>())
    if (action->text() == QStringLiteral("Dark") && action->isCheckable()) action->trigger();
  window().setSection(Section::console);
  QApplication::processEvents();
  keepShot(window(), QStringLiteral("back-from-server-dark"));

  // Every way of showing the server's answer, the graph first.
  ConsoleView& console = *window().console();
  // The graph comes first because it is drawn from the answer kept by the console. Clicking the
  // real buttons makes each view ask for whatever it would ask for when a user opens it.
  QTest::mouseClick(console.resultViewButton(ResultView::graph), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] {
    auto* graph = qobject_cast<GraphView*>(console.graphView());
    return graph && graph->model().graph().nodes().size() == 1;
  })) << "the server's answer is still drawn";
  auto* graph = qobject_cast<GraphView*>(console.graphView());
  EXPECT_EQ(graph->model().database(), QString()) << "a graph of a server's answer reads nothing here";
  // It cannot be expanded here, and the legend says so instead of inviting
  // a double-click that would do nothing.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // earlier legends' labels
  // Read after the deferred deletes have been handled: a label given to deleteLater stays a child
  // of the view until then, and findChildren would still list its old text.
  QStringList legend;
  for (auto* label : graph->findChildren<QLabel*>()) legend << label->text();
  EXPECT_TRUE(legend.contains(QStringLiteral("Switch connection back to expand it")))
      << legend.join(" | ").toStdString();
  EXPECT_FALSE(legend.contains(QStringLiteral("Double-click a vertex to expand it")));
  // Called on the model directly, as there is no other sign of a double-click that does nothing.
  // expanding() is read right after the call, with no events handled in between, so a request just
  // sent would still show as under way.
  graph->model().expand(graph->model().graph().nodes().front().id, std::nullopt, true, QSizeF(400, 300));
  EXPECT_FALSE(graph->model().expanding()) << "nothing is asked of this computer for the server's vertex";
  keepShot(window(), QStringLiteral("back-from-server-graph"));
  // The three views left after the graph. Events are handled after each click so that a request
  // made by one view is on its way before the next view replaces it.
  for (const auto view : {ResultView::vertices, ResultView::edges, ResultView::table}) {
    QTest::mouseClick(console.resultViewButton(view), Qt::LeftButton);
    QApplication::processEvents();
  }

  // Whatever ran on the way back, and whatever the views asked for, has
  // answered by now; list again.
  bool listed = false;
  engine->refreshDatabases([&] { listed = true; });
  ASSERT_TRUE(waitUntil([&] { return listed; }));
  EXPECT_FALSE(engine->databases().contains(QStringLiteral("remote_db"))) << engine->databases().join(',').toStdString();
  // The disk is checked besides the list: the data directory must not have gained an entry with
  // the server's database name, even one the list does not show.
  EXPECT_FALSE(QFileInfo::exists(QDir(engine->dataDirectory()).filePath(QStringLiteral("remote_db"))));
}

TEST_F(AssembledDesktop, WithoutASecretServiceThePasswordIsAskedWhenConnecting) {
  const SavedConnection saved = savedServer();
  // Saved while the store still works, so that the failure set on the next lines is first met when
  // connecting and not while saving.
  engine->saveConnection(saved, std::nullopt);
  secrets.failWith = QStringLiteral("No secret service is running.");
  // The kind decides the wording. For unavailable the app says that no password is kept; for
  // refused it says that the keyring stayed locked. A new kind of failure needs its own expected
  // sentence.
  secrets.failKind = SecretError::Kind::unavailable;
  const QString said = QStringLiteral("No secret service is running, so no password is kept for Lab.");

  // The dialog opens some time after connectTo, so it is polled for by its object name. It must
  // also be visible, because an answered prompt may still exist as a hidden child of the window.
  // Null means that none was made within the wait's bound.
  auto prompt = [&]() -> QInputDialog* {
    QInputDialog* found = nullptr;
    waitUntil([&] {
      found = window().findChild<QInputDialog*>(QStringLiteral("passwordPrompt"));
      return found != nullptr && found->isVisible();
    });
    return found;
  };
  engine->connectTo(saved);
  QInputDialog* first = prompt();
  ASSERT_NE(first, nullptr) << "asked, not failed";
  EXPECT_TRUE(first->labelText().startsWith(said)) << "the store's problem is said";
  first->setTextValue(QStringLiteral("typed"));
  first->accept();
  // The dial follows the accepted prompt later, so its arrival is waited for before the first
  // entry is read.
  ASSERT_TRUE(waitUntil([&] { return servers.dials.size() == 1; }));
  EXPECT_EQ(servers.dials[0].password, std::optional<std::string>("typed"));
  ASSERT_TRUE(waitUntil([&] { return engine->remoteState() == EngineModel::RemoteState::connected; }));

  bool back = false;
  // The session's password can only be seen at work on a second connection, so the app goes back
  // to this computer first and then dials again.
  engine->useLocal([&] { back = true; });
  ASSERT_TRUE(waitUntil([&] { return back; }));
  // The password the server took is kept for the session: asked no more.
  engine->connectTo(saved);
  // Nothing in the test answers a prompt here. If the app asked again, the connection would stay
  // unmade and this wait would run out.
  ASSERT_TRUE(waitUntil([&] { return engine->remoteState() == EngineModel::RemoteState::connected; }));
  ASSERT_EQ(servers.dials.size(), 2u);
  EXPECT_EQ(servers.dials[1].password, std::optional<std::string>("typed"));

  // Another server the store has no password for is asked for too, the
  // store's problem not said again.
  SavedConnection other = savedServer();
  // Same host and user as the first server but another id. That a prompt is expected again shows
  // that the session's password belongs to one connection, not to an address or a user name.
  other.name = QStringLiteral("Lab 2");
  engine->saveConnection(other, std::nullopt);
  engine->connectTo(other);
  QInputDialog* second = prompt();
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(second->labelText().contains(QStringLiteral("No secret service"))) << "said once";
  // Cancelling ends in the failed state, not in silence, and without a dial: the count stays at
  // the two made for the first server.
  second->reject();
  ASSERT_TRUE(waitUntil([&] { return engine->remoteState() == EngineModel::RemoteState::failed; }));
  // What the user did is said, and what is known of the password.
  EXPECT_EQ(engine->remoteMessage(), QStringLiteral("You cancelled the password prompt, so nothing was sent to Lab 2 "
                                                    "and it is not connected. No secret service is running, so no "
                                                    "password is kept for Lab 2. Choose Type Password… to type it."));
  EXPECT_EQ(servers.dials.size(), 2u) << "no dial without the password";
}

// Save waits for the secret store, which answers later as the desktop's
// does: a password it did not keep is said in the editor, where it was
// typed, and can be kept until the app quits.
TEST_F(AssembledDesktop, APasswordTheStoreDidNotKeepIsSaidWhereItWasTyped) {
  // One row is one way the store can fail together with the user's answer to it. `keep` chooses
  // the button pressed and with it everything expected afterwards: the password's place, the
  // placeholder, and whether connecting dials or asks.
  struct Case {
    const char* what;
    QString failure;
    SecretError::Kind kind;
    bool keep;
    QString said;  // what is known of the password, as every place says it
  };
  const std::vector<Case> cases = {
      {"no secret service, kept for the session", QStringLiteral("No secret service is running."),
       SecretError::Kind::unavailable, true,
       QStringLiteral("No secret service is running, so no password is kept for Lab.")},
      {"a keyring that refuses, not kept", QStringLiteral("The secret service refused access."),
       SecretError::Kind::refused, false,
       QStringLiteral("The secret service refused access to the password of Lab: its keyring stayed locked.")},
  };
  // The store's answer arrives through the event loop, after save has returned. An editor that
  // closed at once would have no place left to say that the password was not kept.
  secrets.completeLater = true;
  for (const auto& c : cases) {
    secrets.failWith = c.failure;
    secrets.failKind = c.kind;
    SavedConnection server = savedServer();
    // The editor is deleted when it closes. A QPointer then turns null by itself, which is what
    // the wait after the button press looks for; a plain pointer could not be tested.
    QPointer<ConnectionEditor> editor = window().editConnection(newConnection());
    editor->nameField()->setText(server.name);
    editor->hostField()->setText(server.host);
    editor->portField()->setValue(server.port);
    editor->userField()->setText(server.username);
    editor->unencryptedBox()->setChecked(true);
    editor->passwordField()->setText(QStringLiteral("typed"));
    // The new connection got its id inside the editor. It replaces the id made by savedServer,
    // which belongs to nothing saved, so that the lookups below ask about the connection the
    // editor stored.
    server.id = editor->draft().id;
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return editor && editor->keepButton()->isVisible(); })) << c.what << ": said, not closed";
    EXPECT_TRUE(editor->resultLabel()->isVisible()) << c.what;
    EXPECT_TRUE(editor->resultLabel()->text().startsWith(QStringLiteral("The connection is saved, but its password "
                                                                        "was not kept. ") + c.said))
        << editor->resultLabel()->text().toStdString();
    EXPECT_FALSE(editor->saveButton()->isVisible()) << c.what;
    // The check returns the texts that do not fit their widgets. They are joined into one string
    // and compared with an empty one so that a failure prints the cut texts.
    EXPECT_EQ(clippedTexts(*editor).join(" | ").toStdString(), "") << c.what;
    keepShot(*editor, QStringLiteral("password-not-kept"));
    // Read while the editor is still open: the connection is written before the question about its
    // password is answered, so it is there whichever button is pressed next.
    ASSERT_EQ(engine->connections().back().id, server.id) << c.what << ": the connection itself is saved";
    QTest::mouseClick(c.keep ? editor->keepButton() : editor->dontKeepButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return editor.isNull(); })) << c.what;
    // Keeping puts the password in the session's memory; not keeping leaves none anywhere. This
    // place decides below between a dial with "typed" and a new prompt.
    EXPECT_EQ(engine->passwordPlace(server.id),
              c.keep ? EngineModel::PasswordPlace::session : EngineModel::PasswordPlace::nowhere)
        << c.what;

    // Editing again says where the password is.
    QPointer<ConnectionEditor> again = window().editConnection(engine->connections().back());
    EXPECT_EQ(again->passwordField()->placeholderText(),
              c.keep ? QStringLiteral("Leave empty to use the kept one")
                     : QStringLiteral("Leave empty to keep the saved one, if any"))
        << c.what;
    // Closes without saving, so looking at the placeholder does not change the connection or where
    // its password is.
    again->reject();

    // Connecting uses the password kept for the session, or asks for it.
    const auto dials = servers.dials.size();
    // Uses the saved copy from the engine, not the local `server`, whose encryption choice and
    // database were not read back from the editor.
    engine->connectTo(engine->connections().back());
    if (c.keep) {
      ASSERT_TRUE(waitUntil([&] { return engine->remoteState() == EngineModel::RemoteState::connected; })) << c.what;
      // The dials of both rows go into one list, so the number is compared with the one taken just
      // before. The kept row adds exactly one dial, the other row none.
      ASSERT_EQ(servers.dials.size(), dials + 1);
      EXPECT_EQ(servers.dials.back().password, std::optional<std::string>("typed")) << c.what;
    } else {
      QInputDialog* prompt = nullptr;
      ASSERT_TRUE(waitUntil([&] {
        prompt = window().findChild<QInputDialog*>(QStringLiteral("passwordPrompt"));
        return prompt != nullptr && prompt->isVisible();
      })) << c.what;
      prompt->reject();
      ASSERT_TRUE(waitUntil([&] { return engine->remoteState() == EngineModel::RemoteState::failed; })) << c.what;
      EXPECT_EQ(servers.dials.size(), dials) << c.what;
    }
    bool back = false;
    // Both rows run on the same desktop. Going back to this computer clears the connection, so the
    // next row does not start from the state this one reached.
    engine->useLocal([&] { back = true; });
    ASSERT_TRUE(waitUntil([&] { return back; }));
  }
}

// The assistant endpoint's settings say once, beside the token, when the
// token is not kept: no secret service (it changes at every launch), or a
// keyring whose prompt was cancelled at launch.
TEST_F(AssembledDesktop, TheAssistantPaneSaysWhenTheTokenIsNotKept) {
  // Each row gives the store's failure and the opening of the sentence expected beside the token.
  // The two differ in what they tell the user: a token that changes at each launch, or a stored
  // one that could not be read.
  struct Case {
    const char* what;
    QString failure;
    SecretError::Kind kind;
    QString said;
  };
  const std::vector<Case> cases = {
      {"no secret service", QStringLiteral("No secret service is running."), SecretError::Kind::unavailable,
       QStringLiteral("No secret service is running, so the access token is not kept: it changes at every launch")},
      {"a cancelled keyring prompt", QStringLiteral("The secret service refused access."), SecretError::Kind::refused,
       QStringLiteral("The secret service refused to give the stored access token (its keyring stayed locked)")},
  };
  for (const auto& c : cases) {
    secrets.failWith = c.failure;
    secrets.failKind = c.kind;
    secrets.completeLater = true;
    // The token is read at launch, so the failure has to be set before this call. The desktop is
    // made anew, which is why the settings window and the pane are looked up again in each round.
    relaunch();
    emit window().settingsRequested();
    SettingsWindow& settingsWindow = desktop->settingsWindow();
    auto* pane = settingsWindow.findChild<AssistantPaneBase*>();
    ASSERT_NE(pane, nullptr);
    settingsWindow.tabs()->setCurrentWidget(settingsWindow.tabs()->widget(2));
    // The store answers later, so the notice appears after the pane is already on show.
    // isVisibleTo asks about the label within its window and is also false while another tab hides
    // it, hence the switch to the tab first.
    ASSERT_TRUE(waitUntil([&] { return pane->noticeLabel()->isVisibleTo(&settingsWindow); })) << c.what;
    EXPECT_TRUE(pane->noticeLabel()->text().startsWith(c.said)) << pane->noticeLabel()->text().toStdString();
    QApplication::processEvents();
    EXPECT_EQ(clippedTexts(settingsWindow).join(" | ").toStdString(), "") << c.what;
    keepShot(settingsWindow, QStringLiteral("assistant-token-not-kept"));
  }
  // With a store that keeps it there is nothing to say.
  secrets.failWith.clear();
  relaunch();
  emit window().settingsRequested();
  auto* pane = desktop->settingsWindow().findChild<AssistantPaneBase*>();
  // The notice is hidden before the store has answered as well. Waiting for the token first makes
  // the next check one about the outcome and not about the moment before it.
  ASSERT_TRUE(waitUntil([&] { return !desktop->assistant().token().isEmpty(); }));
  EXPECT_TRUE(pane->noticeLabel()->isHidden());
}

// Another copy of the app serves without TLS unless it was given a
// certificate, and the app dials TLS to any host but this one: the failure
// says so and what to do, and the choice it names connects.
TEST_F(AssembledDesktop, AServerWithoutTlsIsSaidWithWhatToDo) {
  ASSERT_TRUE(engine->setPort(unusedPort()));
  // The app plays both parts: its engine serves on the free port, and the same engine model then
  // connects to that port as if to another machine.
  engine->startServer();
  ASSERT_TRUE(waitUntil([&] { return engine->serverState() == EngineModel::ServerState::serving; }));
  // From here on the dial goes through the real remote opener, so the failure text comes from a
  // TLS attempt against a server that does not speak it.
  servers.real = true;
  // 0.0.0.0 reaches this machine's server without being a loopback name,
  // as another machine's address would.
  SavedConnection lan{QUuid::createUuid(), QStringLiteral("Other Desktop"), QStringLiteral("0.0.0.0"), static_cast<quint16>(engine->port()),
                      QString(), QStringLiteral("default")};
  // The connection keeps its default encryption choice, unlike the one savedServer makes. That
  // leads to the encrypted dial the test needs to fail.
  engine->saveConnection(lan, std::nullopt);
  engine->connectTo(lan);
  ASSERT_TRUE(waitUntil([&] { return engine->remoteState() == EngineModel::RemoteState::failed; }));
  const QString said = engine->remoteMessage();
  EXPECT_TRUE(said.startsWith(QStringLiteral("0.0.0.0:%1 didn't answer the encrypted (TLS) connection").arg(lan.port)))
      << said.toStdString();
  EXPECT_TRUE(said.contains(QStringLiteral("“Connect without encryption”"))) << said.toStdString();
  EXPECT_TRUE(said.contains(QStringLiteral("certificate"))) << said.toStdString();
  // The model's message and the banner are checked separately: the advice helps only if it also
  // reaches the place the user reads, and in full.
  auto* banner = window().findChild<RemoteBanner*>();
  ASSERT_NE(banner, nullptr);
  EXPECT_TRUE(banner->text().contains(QStringLiteral("Connect without encryption"))) << banner->text().toStdString();
  QApplication::processEvents();
  EXPECT_EQ(clippedTexts(window()).join(" | ").toStdString(), "");
  keepShot(window(), QStringLiteral("no-tls-server"));

  // The test in the editor says the same.
  ConnectionEditor* editor = window().editConnection(lan);
  // Tries the values in the editor without saving them. It answers later, so the result is read
  // once testing() is false again.
  editor->test();
  ASSERT_TRUE(waitUntil([&] { return !editor->testing(); }));
  EXPECT_TRUE(editor->resultLabel()->text().contains(QStringLiteral("“Connect without encryption”")));
  // Chosen, it connects.
  editor->unencryptedBox()->setChecked(true);
  editor->save();
  ASSERT_TRUE(waitUntil([&] { return engine->connections().back().unencrypted; }));
  // The connection is taken from the engine again, because `lan` still holds the choice from
  // before the edit and would dial TLS once more.
  engine->connectTo(engine->connections().back());
  // Waits for the attempt to end, not for success. A failure is then reported at once with the
  // engine's message, instead of after the whole wait with no reason given.
  ASSERT_TRUE(waitUntil([&] { return engine->remoteState() != EngineModel::RemoteState::connecting; }));
  EXPECT_EQ(engine->remoteState(), EngineModel::RemoteState::connected) << engine->remoteMessage().toStdString();
  bool back = false;
  engine->useLocal([&] { back = true; });
  ASSERT_TRUE(waitUntil([&] { return back; }));
}

// The status menu offers Settings…, and the About panel says what the app is.
TEST_F(AssembledDesktop, TheStatusMenuOpensSettingsAndAboutSaysWhatTheAppIs) {
  window().showTrayIcon();
  QMenu* menu = window().trayMenu();
  ASSERT_NE(menu, nullptr);
  // Only visible entries are gathered, with a dash for each separator, so a single string
  // comparison covers the order, the grouping and the wording. A hidden entry may exist without
  // failing the test.
  QStringList items;
  for (QAction* action : menu->actions())
    if (action->isVisible()) items.append(action->isSeparator() ? QStringLiteral("—") : action->text());
  // The first entry is the server's status, which is taken from the engine instead of being
  // spelled out, so the comparison holds whatever the status says at this moment.
  EXPECT_EQ(items.join(QLatin1Char('|')).toStdString(),
            (engine->serverStatusText() +
             QStringLiteral("|—|Start Server|Settings…|Open OstrelDB Desktop|—|Quit OstrelDB Desktop"))
                .toStdString());
  // popup returns at once, whereas exec would wait for a choice. The menu must be exposed before
  // its texts are measured, since its size is settled only when it is shown.
  menu->popup(window().mapToGlobal(QPoint(40, 40)));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
  EXPECT_EQ(clippedTexts(*menu).join(" | ").toStdString(), "");
  keepShot(*menu, QStringLiteral("status-menu"));
  menu->hide();
  for (QAction* action : menu->actions())
    if (action->text() == QStringLiteral("Settings…")) action->trigger();
  ASSERT_TRUE(waitUntil([&] { return desktop->settingsWindow().isVisible(); }));

  QDialog* about = window().showAbout();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(about));
  EXPECT_EQ(about->windowTitle(), QStringLiteral("About OstrelDB Desktop"));
  auto text = [&](const char* name) { return about->findChild<QLabel*>(QLatin1String(name))->text(); };
  EXPECT_EQ(text("aboutName"), QStringLiteral("OstrelDB Desktop"));
  EXPECT_EQ(text("aboutTagline"), QStringLiteral("A graph database that lives on your computer,\nand serves your tools."));
  // The version is written out in full, so this line has to change together with the core's
  // version.
  EXPECT_EQ(text("aboutCore"), QStringLiteral("OstrelDB Core 3.0.2"));
  // In the system's fixed-width font: the one the app chose, whatever the
  // font configuration says of its pitch.
  EXPECT_EQ(about->findChild<QLabel*>(QStringLiteral("aboutCore"))->font().family(),
            QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
  EXPECT_EQ(clippedTexts(*about).join(" | ").toStdString(), "");
  keepShot(*about, QStringLiteral("about"));
  // The second call returns the dialog already open, seen by the same pointer. A new panel on each
  // call would pile up windows.
  EXPECT_EQ(window().showAbout(), about) << "one at a time";
  about->accept();
}

TEST_F(AssembledDesktop, TheFirstLaunchWritesNoTokenAndAStoreThatRefusesIsSaid) {
  // The token is there without any write: it is made for this session in memory. The store is
  // checked only after this wait, because before it nothing could have been written yet.
  ASSERT_TRUE(waitUntil([&] { return !desktop->assistant().token().isEmpty(); }));
  const std::pair<QString, QString> account{QStringLiteral("ostrel.desktop.secret"), QStringLiteral("mcp-token")};
  EXPECT_FALSE(secrets.items.contains(account)) << "nothing is written to the secret service unasked";

  // Asked for, the token is written; a store that refuses is said.
  secrets.failWith = QStringLiteral("The user refused to unlock the keyring.");
  bool renewed = false;
  // The completion runs even when the store refuses the write. The refusal is told only by the
  // notice, which must contain the store's own sentence.
  desktop->assistant().makeNewToken([&] { renewed = true; });
  ASSERT_TRUE(waitUntil([&] { return renewed; }));
  EXPECT_TRUE(desktop->assistant().skippedNotice().contains(secrets.failWith))
      << desktop->assistant().skippedNotice().toStdString();
}

TEST_F(AssembledDesktop, SettingsApplyTheAppearanceShowTheWorkspaceAndResize) {
  emit window().settingsRequested();
  SettingsWindow& settingsWindow = desktop->settingsWindow();
  ASSERT_TRUE(settingsWindow.isVisible());
  EXPECT_EQ(settingsWindow.size(), QSize(560, 520));
  EXPECT_LT(settingsWindow.minimumWidth(), 560) << "the window resizes";
  EXPECT_LT(settingsWindow.minimumHeight(), 520);

  // Every button of every tab gets at least the height it asks for.
  for (int tab = 0; tab < settingsWindow.tabs()->count(); ++tab) {
    // A tab's page gets its final layout when it is shown, so each is made current and its events
    // handled before any height is read.
    settingsWindow.tabs()->setCurrentIndex(tab);
    QApplication::processEvents();
    for (auto* button : settingsWindow.tabs()->widget(tab)->findChildren<QPushButton*>()) {
      // Buttons hidden in the present state are skipped, as the layout gives them no meaningful
      // height.
      if (!button->isVisibleTo(&settingsWindow)) continue;
      EXPECT_GE(button->height(), button->minimumSizeHint().height())
          << settingsWindow.tabs()->tabText(tab).toStdString() << ": " << button->text().toStdString();
    }
  }

  GeneralSettings* general = settingsWindow.general();
  EXPECT_FALSE(general->workspaceSection()->isHidden()) << "the open workspace is shown";
  EXPECT_EQ(general->nameLabel()->text(), QStringLiteral("Default"));
  EXPECT_EQ(general->folderLabel()->text(), home.filePath(QStringLiteral("Default")));

  // Finds the entry by its stored value, not by its wording, so a changed label does not matter.
  // As with the database pickers, activated is sent by hand because setCurrentIndex does not send
  // it.
  auto choose = [general](const char* raw) {
    const int index = general->appearanceField()->findData(QString::fromLatin1(raw));
    general->appearanceField()->setCurrentIndex(index);
    emit general->appearanceField()->activated(index);
  };
  // Chosen first to get a known reference: the window colour of the desktop's own palette, against
  // which the return from Dark is compared exactly.
  choose("system");
  const QColor system = QApplication::palette().color(QPalette::Window);
  const int dark = general->appearanceField()->findData(QStringLiteral("dark"));
  general->appearanceField()->setCurrentIndex(dark);
  emit general->appearanceField()->activated(dark);
  // Lightness runs from 0 to 255, so a window below 100 is clearly dark. The last check of the
  // test uses the same limit the other way round, to rule out that the reference itself was
  // already dark.
  EXPECT_LT(QApplication::palette().color(QPalette::Window).lightness(), 100) << "applied at once";
  QAction* darkTick = nullptr;
  // The appearance can be chosen in Settings and in the menu. The tick is looked up by its text to
  // show that a choice made in one place reaches the other.
  for (auto* action : window().findChildren<QAction*>())
    if (action->text() == QStringLiteral("Dark") && action->isCheckable()) darkTick = action;
  ASSERT_NE(darkTick, nullptr);
  EXPECT_TRUE(darkTick->isChecked()) << "the menu follows";

  choose("system");
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), system) << "the desktop's own palette again";
  EXPECT_GT(system.lightness(), 100) << "no dark palette left behind";
}

// A switch of appearance reaches every view made before it: each tab of
// Settings and the graph view's texts read on their background, and the
// graph view's legend, search box and zoom buttons take the window colour
// of the appearance in use (after Dark and back to Match System as well).
TEST_F(AssembledDesktop, EveryViewFollowsASwitchOfAppearance) {
  run(QStringLiteral("g.addV('city').property('name','a').addV('city').property('name','b')"));
  run(QStringLiteral("g.V().hasLabel('city')"));
  desktop->console().setResultView(ResultView::graph);
  ConsoleView* console = window().console();
  ASSERT_TRUE(waitUntil([&] { return console->content() == ConsoleView::Content::graph; }));
  auto* graph = console->findChild<GraphView*>();
  ASSERT_NE(graph, nullptr);
  ASSERT_TRUE(waitUntil([&] { return graph->model().graph().nodes().size() == 2; }));
  emit window().settingsRequested();
  SettingsWindow& settingsWindow = desktop->settingsWindow();
  GeneralSettings* general = settingsWindow.general();
  // Looks at what is painted, not at the palette: a panel whose style kept an old colour would
  // still have a new palette. For a panel 40 pixels high the sample is the pixel at (4, 20).
  auto panelColor = [](QWidget* panel) {
    const QImage shot = panel->grab().toImage();
    return shot.pixelColor(4, shot.height() / 2);  // inside the border, beside the content
  };
  // The order takes in a change to dark from a light appearance, back from dark to the system's,
  // and from there to light. The repeated pair at the end shows that a second round leaves nothing
  // behind either.
  for (const char* appearance : {"dark", "system", "light", "dark", "system"}) {
    SCOPED_TRACE(appearance);
    const int index = general->appearanceField()->findData(QString::fromLatin1(appearance));
    general->appearanceField()->setCurrentIndex(index);
    emit general->appearanceField()->activated(index);
    QApplication::processEvents();
    // Each tab is shown in turn after the switch, so pages that were hidden while the appearance
    // changed are checked as well.
    for (int tab = 0; tab < settingsWindow.tabs()->count(); ++tab) {
      settingsWindow.tabs()->setCurrentIndex(tab);
      QApplication::processEvents();
      EXPECT_EQ(testing::faintTexts(settingsWindow).join(" | ").toStdString(), "")
          << settingsWindow.tabs()->tabText(tab).toStdString();
    }
    EXPECT_EQ(testing::faintTexts(*graph).join(" | ").toStdString(), "") << "the legend's counts read";
    const QColor window = QApplication::palette().color(QPalette::Window);
    for (const char* name : {"graphLegendPanel", "graphSearch", "graphToolbar"}) {
      auto* panel = graph->findChild<QWidget*>(QString::fromLatin1(name));
      ASSERT_NE(panel, nullptr) << name;
      const QColor shown = panelColor(panel);
      // A difference below 16 in lightness passes. With a window at 239, a panel from 224 to 254
      // is accepted, while a panel left over from the dark appearance falls far outside.
      EXPECT_LT(std::abs(shown.lightness() - window.lightness()), 16)
          << name << " is " << shown.name().toStdString() << " on a window of " << window.name().toStdString();
    }
    settingsWindow.tabs()->setCurrentIndex(2);
    QApplication::processEvents();
    keepShot(settingsWindow, QStringLiteral("appearance-%1-settings").arg(QString::fromLatin1(appearance)));
    keepShot(*graph, QStringLiteral("appearance-%1-graph").arg(QString::fromLatin1(appearance)));
  }
}

TEST_F(AssembledDesktop, ConsoleResultsAndEachRunsLayoutAreKept) {
  run(QStringLiteral("g.addV('city').property('name','a').addV('city').property('name','b')"));
  // The semicolon makes two statements and so two runs. The result of the earlier write is
  // replaced, which is why two runs are expected and not three.
  run(QStringLiteral("g.V().hasLabel('city'); g.V().hasLabel('city').limit(1)"));
  ASSERT_EQ(desktop->console().runs().size(), 2u);
  desktop->console().setResultView(ResultView::graph);
  desktop->console().setShown(0);
  ConsoleView* console = window().console();
  ASSERT_TRUE(waitUntil([&] { return console->content() == ConsoleView::Content::graph; }));
  auto* first = console->findChild<GraphView*>();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(waitUntil([&] { return first->model().positions().size() == 2; }));
  // Places chosen by hand, as a user dragging the vertices would set them. The automatic layout is
  // not expected to give the same points, so finding them again later means they were kept and not
  // computed anew.
  first->model().setPositions({{first->model().graph().nodes()[0].id, QPointF(10, 20)},
                               {first->model().graph().nodes()[1].id, QPointF(300, 40)}});
  // Read back from the model, so that the final comparison is with what the model really took and
  // not with the literals above.
  const GraphPositions placed = first->model().positions();

  // Another run's chip, another section, and back. What is shown is the
  // second run's one vertex (a new view may take the old one's address).
  desktop->console().setShown(1);
  ASSERT_TRUE(waitUntil([&] {
    auto* shown = console->findChild<GraphView*>();
    return shown != nullptr && shown->isVisible() && shown->model().graph().nodes().size() == 1;
  }));
  window().setSection(Section::explore);
  window().setSection(Section::console);
  EXPECT_EQ(desktop->console().runs().size(), 2u) << "results survive leaving the section";
  desktop->console().setShown(0);
  ASSERT_TRUE(waitUntil([&] { return console->content() == ConsoleView::Content::graph; }));
  // The view is looked up again, because `first` may have been deleted when the other run was
  // shown.
  auto* again = console->findChild<GraphView*>();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->model().positions(), placed) << "the run's layout comes back";
}

// While a Run is under way the console keeps showing the latest finished
// run (its graph, its table) until the new answer is there: the start page
// never shows in between.
TEST_F(AssembledDesktop, ARunShowsTheLatestResultUntilItsOwnAnswers) {
  run(QStringLiteral("g.addV('city').property('name','a').addV('city').property('name','b')"));
  ConsoleView* console = window().console();
  for (const ResultView view : {ResultView::graph, ResultView::table}) {
    desktop->console().setResultView(view);
    run(QStringLiteral("g.V().hasLabel('city')"));
    // Filled from inside the model's signals, so it also catches a page that shows only for a
    // moment between the start of the run and its answer. A check after the run would miss it.
    std::vector<ConsoleView::Content> seen;
    // The connections end with this object. It is declared after `seen` and so destroyed before
    // it, which means no signal can write to the vector once it is gone, and each round has only
    // its own connections.
    QObject scope;
    for (auto signal : {&ConsoleModel::runsChanged, &ConsoleModel::runningChanged})
      QObject::connect(&desktop->console(), signal, &scope, [&] { seen.push_back(console->content()); });
    run(QStringLiteral("g.V().hasLabel('city').limit(1)"));
    // Without this an empty record would let the loop below pass without having checked anything.
    ASSERT_FALSE(seen.empty());
    for (const auto content : seen)
      EXPECT_TRUE(content != ConsoleView::Content::start && content != ConsoleView::Content::emptyPrompt)
          << resultViewText(view).toStdString() << ": " << static_cast<int>(content);
  }
}

// The first picture of a large answer (laid out in the background) is its
// spread over the whole canvas, fitted to the canvas the user sees, not to
// the size a new view has before it is laid out.
TEST_F(AssembledDesktop, ALargeAnswersFirstPictureFillsTheCanvas) {
  // Builds one statement of a thousand chained steps, g.addV('n').addV('n') and so on, so that all
  // the vertices are written by a single run.
  QString many = QStringLiteral("g");
  for (int i = 0; i < 1000; ++i) many += QStringLiteral(".addV('n')");
  run(many);
  desktop->console().setResultView(ResultView::graph);
  ConsoleView* console = window().console();
  // Watches the canvas from outside and keeps the first paint that has something to show. It
  // overrides only a virtual function and declares no signals or slots, so it needs no Q_OBJECT.
  struct FirstFrame : QObject {
    std::optional<QRectF> drawn;  // the vertices' extent on the canvas at its first paint
    QSizeF canvas;
    bool eventFilter(QObject* watched, QEvent* event) override {
      auto* canvasWidget = qobject_cast<GraphCanvas*>(watched);
      if (canvasWidget && event->type() == QEvent::Paint && !drawn) {
        GraphView* view = nullptr;
        // The canvas is a descendant of its graph view, so the parents are climbed until one is a
        // GraphView. The loop ends with null if none is, and such a paint is ignored.
        for (QWidget* up = canvasWidget; up != nullptr && view == nullptr; up = up->parentWidget())
          view = qobject_cast<GraphView*>(up);
        // The layout runs in the background, so early paints can come before any vertex has a
        // place. They are passed over and the next paint is looked at.
        if (view && !view->model().positions().empty()) {
          canvas = QSizeF(canvasWidget->size());
          const QTransform transform = view->model().canvasTransform(canvas);
          QRectF extent;
          // Each vertex counts as a tiny rectangle because QRectF's union ignores a null one, and
          // a bare point would be null. Vertices at (10, 10) and (50, 30) give an extent of 40.1
          // by 20.1 from (10, 10).
          for (const auto& [id, point] : view->model().positions())
            extent = extent.isNull() ? QRectF(transform.map(point), QSizeF(0.1, 0.1))
                                     : extent.united(QRectF(transform.map(point), QSizeF(0.1, 0.1)));
          drawn = extent;
        }
      }
      // The event is passed on, so the canvas still paints as usual; watching does not change what
      // is seen.
      return false;
    }
  } first;
  // The run's answer: the console has just made the new graph view.
  QObject::connect(&desktop->console(), &ConsoleModel::runsChanged, &first, [&] {
    // The signal also comes when there are no runs, and then there is no new canvas to watch. The
    // filter goes on inside the signal, before control returns to the event loop, so the canvas
    // cannot have painted unobserved after the answer came in.
    if (desktop->console().runs().empty()) return;
    if (auto* canvas = console->findChild<GraphCanvas*>()) canvas->installEventFilter(&first);
  });
  run(QStringLiteral("g.V()"));
  ASSERT_TRUE(waitUntil([&] { return first.drawn.has_value(); }));
  // Both directions are checked against half the canvas, and the containment after them stops a
  // picture that is merely too large from passing.
  EXPECT_GT(first.drawn->width(), first.canvas.width() / 2) << "spread across the canvas, not a small square";
  EXPECT_GT(first.drawn->height(), first.canvas.height() / 2);
  EXPECT_TRUE(QRectF(QPointF(0, 0), first.canvas).contains(*first.drawn)) << "and all of it in view";
}

// The mouse wheel zooms the graph as the + and − buttons do: a notch away
// from the user is one step in, a notch towards the user one step out, a
// touchpad's finer turn a part of a step; the zoom keeps its bounds.
TEST_F(AssembledDesktop, TheMouseWheelZoomsTheGraph) {
  run(QStringLiteral("g.addV('city').property('name','a').addV('city').property('name','b')"));
  run(QStringLiteral("g.V().hasLabel('city')"));
  desktop->console().setResultView(ResultView::graph);
  ConsoleView* console = window().console();
  ASSERT_TRUE(waitUntil([&] { return console->content() == ConsoleView::Content::graph; }));
  auto* graph = console->findChild<GraphView*>();
  ASSERT_NE(graph, nullptr);
  ASSERT_TRUE(waitUntil([&] { return graph->model().graph().nodes().size() == 2; }));
  auto* canvas = graph->findChild<GraphCanvas*>();
  ASSERT_NE(canvas, nullptr);
  // A wheel's angle is given in eighths of a degree, and 120 of them, 15 degrees, are one notch of
  // a common mouse. The event is sent to the middle of the canvas and handled inside sendEvent, so
  // the scale can be read straight away.
  auto turn = [&](int eighths) {
    const QPointF at(canvas->width() / 2.0, canvas->height() / 2.0);
    QWheelEvent wheel(at, canvas->mapToGlobal(at), QPoint(), QPoint(0, eighths), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(canvas, &wheel);
  };
  struct Case {
    int eighths;
    double factor;
  };
  // The factor is the step raised to the turn divided by 120: one notch gives the step itself, one
  // notch back its inverse, and half a notch its square root. Two half turns thus zoom as far as
  // one whole notch.
  const Case cases[] = {{120, GraphViewModel::kZoomStep}, {-120, 1 / GraphViewModel::kZoomStep}, {60, std::sqrt(GraphViewModel::kZoomStep)}};
  for (const Case& c : cases) {
    // Back to 1 before each turn, so the scale afterwards is the factor itself and the rows do not
    // build on each other.
    graph->model().setScale(1);
    turn(c.eighths);
    EXPECT_NEAR(graph->model().scale(), c.factor, 1e-9) << c.eighths;
  }
  graph->model().setScale(GraphViewModel::kMaxScale);
  turn(120);
  EXPECT_EQ(graph->model().scale(), GraphViewModel::kMaxScale) << "no further than the buttons go";
}

TEST_F(AssembledDesktop, AnswersHoldingElementsInListsAndMapsDrawThem) {
  // ada -knows-> bo -knows-> cy: two paths of one edge, one of two.
  run(QStringLiteral("g.addV('person').property('name','ada').as('a').addV('person').property('name','bo').as('b')"
                     ".addV('person').property('name','cy').as('c')"
                     ".addE('knows').from('a').to('b').addE('knows').from('b').to('c')"));
  // The counts are of distinct elements in the drawing, not of the times an element occurs in the
  // answer.
  struct Case {
    QString statement;
    std::size_t vertices;
    std::size_t edges;
  };
  // In the first row bo ends one path and starts the other but is drawn once, so three vertices
  // and two edges remain. The third row holds only bo. The last returns ada and a list with bo;
  // the edge between them is expected although the statement returns only vertices.
  const Case cases[] = {
      {QStringLiteral("g.V().outE().inV().path()"), 3, 2},
      {QStringLiteral("g.V().has('name','ada').outE().inV().outE().inV().path()"), 3, 2},
      {QStringLiteral("g.V().has('name','ada').out().fold()"), 1, 0},
      {QStringLiteral("g.V().has('name','ada').project('who','next').by().by(out().fold())"), 2, 1},
  };
  ConsoleView* console = window().console();
  for (const Case& c : cases) {
    run(c.statement);
    ASSERT_EQ(desktop->console().runs().size(), 1u) << c.statement.toStdString();
    ASSERT_TRUE(desktop->console().runs()[0].succeeded()) << c.statement.toStdString();
    desktop->console().setResultView(ResultView::graph);
    ASSERT_TRUE(waitUntil([&] { return console->content() == ConsoleView::Content::graph; }))
        << c.statement.toStdString() << ": the graph view says there is nothing to draw";
    auto* view = console->findChild<GraphView*>();
    ASSERT_NE(view, nullptr);
    // The number of placed vertices is waited for, as the layout follows the answer. Only then are
    // the edges counted and the captions' properties looked at.
    ASSERT_TRUE(waitUntil([&] { return view->model().positions().size() == c.vertices; })) << c.statement.toStdString();
    EXPECT_EQ(view->model().graph().edges().size(), c.edges) << c.statement.toStdString();
    // The path's vertices come with their properties: captions, not ids.
    for (const auto& node : view->model().graph().nodes())
      EXPECT_EQ(node.properties.count("name"), 1u) << c.statement.toStdString() << ": vertex " << node.id;
  }
  keepShot(window(), QStringLiteral("console-path-graph"));
}

TEST_F(AssembledDesktop, TheWindowComesBackWhereItWasClosed) {
  window().setGeometry(120, 90, 900, 640);
  QApplication::processEvents();
  // Read after the events of the move have been handled, so it is the size the window really has
  // and not the one asked for.
  const QSize size = window().size();
  // Ending the desktop is what writes the geometry. The settings object stays, and the window made
  // below reads from it.
  TearDown();  // as Quit ends it
  ASSERT_TRUE(settings.value(MainWindow::kGeometryKey).has_value());

  // A new engine model over the same settings stands in for the next launch. The window needs only
  // the model and a console, so no whole desktop is launched.
  engine = std::make_unique<EngineModel>(settings, kitEngineOpener(), clock, &secrets, servers.opener());
  ConsoleModel console(*engine, settings);
  MainWindow next(*engine, console, settings);
  EXPECT_EQ(next.size(), size);
  engine.reset();
}

TEST_F(AssembledDesktop, ExploreOffersTheSampleOverAnEmptyDatabaseAndDrawsIt) {
  window().setSection(Section::explore);
  auto& explore = section<ExploreView>(Section::explore);
  // The empty state is reached once the labels have been asked for and none came back, so it has
  // to be waited for after the section is shown.
  ASSERT_TRUE(waitUntil([&] { return explore.detailState() == QStringLiteral("empty"); }));
  EmptyDatabasePrompt* prompt = explore.emptyPrompt();
  ASSERT_TRUE(prompt->isVisible());
  ASSERT_TRUE(prompt->sampleButton()->isVisible()) << "this computer's engine takes the sample";
  QTest::mouseClick(prompt->sampleButton(), Qt::LeftButton);
  // The click starts a write and then a new listing of labels. Labels that are no longer empty
  // show that both have ended.
  ASSERT_TRUE(waitUntil([&] { return !explore.model().labels().empty(); }));
  EXPECT_NE(explore.detailState(), QStringLiteral("empty"));
}

// Explore follows what the console wrote: the empty database's prompt goes
// and the new label is listed with its count, without Reload.
TEST_F(AssembledDesktop, ExploreShowsWhatTheConsoleWroteWithoutReload) {
  window().setSection(Section::explore);
  auto& explore = section<ExploreView>(Section::explore);
  ASSERT_TRUE(waitUntil([&] { return explore.detailState() == QStringLiteral("empty"); }));
  // One statement with six chained steps, named p0 to p5, so that the six vertices arrive in one
  // write and one count of 6 can be expected.
  QString six = QStringLiteral("g");
  for (int i = 0; i < 6; ++i) six += QStringLiteral(".addV('person').property('name','p%1')").arg(i);
  run(six);
  window().setSection(Section::explore);
  // The number of labels, the name and the count are tested in one condition, so a listing that
  // has the label but not yet its final count does not end the wait.
  ASSERT_TRUE(waitUntil([&] {
    const auto& labels = explore.model().labels();
    return labels.size() == 1 && labels[0].label == QStringLiteral("person") && labels[0].count == 6;
  })) << "the six vertices are counted";
  EXPECT_NE(explore.detailState(), QStringLiteral("empty"));
  EXPECT_FALSE(explore.emptyPrompt()->isVisible()) << "no sample offered over six vertices";
  keepShot(explore, QStringLiteral("explore-after-console-write"));
}

// An import the engine stops part way, then "Put Back as Before": the
// tiles count what the database holds again, not what the stopped import
// left, without choosing the database again.
TEST_F(AssembledDesktop, PutBackAsBeforeCountsTheDatabaseAgain) {
  write("g.addV('person').property('name','ada')", "default");
  const QString file = home.filePath(QStringLiteral("long-label.ndjson"));
  {
    // The block closes the file, and so flushes it, before the import reads it.
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    // The lines before the bad one are valid and many, so the import has already written some of
    // them when it stops. The bad line is number 2501, the number the message must name.
    for (int id = 1; id <= 2500; ++id)
      out.write(QStringLiteral("{\"type\":\"V\",\"id\":%1,\"label\":\"person\"}\n").arg(id).toUtf8());
    // A label longer than a name may be: only the engine refuses it.
    out.write(QStringLiteral("{\"type\":\"V\",\"id\":2501,\"label\":\"%1\"}\n").arg(QString(600, 'x')).toUtf8());
  }
  window().setSection(Section::databases);
  auto& databases = section<DatabasesView>(Section::databases);
  databases.select(QStringLiteral("default"));
  DatabaseDetail* detail = databases.detail();
  ASSERT_NE(detail, nullptr);
  // The count before the import. It is the value the tiles have to show again at the end, and the
  // waits in between tell "changed" from "restored" by it.
  ASSERT_TRUE(waitUntil([&] { return detail->verticesText() == QStringLiteral("1"); }));

  // The import panel and the notices, answered as the user would.
  auto visible = []<class Widget>(Widget*) -> Widget* {
    // The argument is not used; its type alone tells the lambda which kind of dialog to look for.
    // The search covers all top-level widgets because each dialog is a window of its own.
    for (auto* top : QApplication::topLevelWidgets())
      if (auto* found = qobject_cast<Widget*>(top); found && found->isVisible()) return found;
    return nullptr;
  };
  // The click on Import does not return while the file panel is open, so nothing after it could
  // answer the panel. This timer fires in the panel's own event loop, looks for it every 50 ms and
  // accepts it.
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&] {
    if (auto* panel = visible(static_cast<QFileDialog*>(nullptr))) {
      // Typed into the panel's name field, as a user would.
      if (auto* name = panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) name->setText(file);
      static_cast<QDialog*>(panel)->accept();  // public in QDialog
    }
  });
  answer.start(50);
  detail->importButton()->click();
  // Stopped as soon as the click is back, so that the timer cannot accept a later file panel.
  answer.stop();
  QMessageBox* notice = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    notice = visible(static_cast<QMessageBox*>(nullptr));
    return notice != nullptr && notice->windowTitle() == QStringLiteral("Couldn't import");
  }));
  EXPECT_TRUE(notice->informativeText().startsWith(
      QStringLiteral("The import stopped at line 2501 (field \"label\" or a key in field \"props\"): a label or a "
                     "property key is longer than the engine allows")))
      << "what happened, what to do and the name: " << notice->informativeText().toStdString();
  ASSERT_TRUE(waitUntil([&] { return detail->verticesText() != QStringLiteral("1"); }))
      << "the stopped import kept its first batches";
  QAbstractButton* putBack = nullptr;
  // The button is found by its text, which the user goes by as well. Without one of this name the
  // test ends before anything is clicked.
  for (auto* button : notice->buttons())
    if (button->text() == QStringLiteral("Put Back as Before")) putBack = button;
  ASSERT_NE(putBack, nullptr);
  putBack->click();
  // The next notice is recognised by its title, since the one just answered may still be among the
  // top-level widgets. It tells that the database has been put back, but the tiles may be counted
  // after it, hence the wait that follows.
  ASSERT_TRUE(waitUntil([&] {
    auto* next = visible(static_cast<QMessageBox*>(nullptr));
    return next != nullptr && next->windowTitle() == QStringLiteral("Put back");
  }));
  EXPECT_TRUE(waitUntil([&] { return detail->verticesText() == QStringLiteral("1"); }))
      << "the tiles show " << detail->verticesText().toStdString();
  keepShot(window(), QStringLiteral("databases-put-back"));
  visible(static_cast<QMessageBox*>(nullptr))->accept();
}

TEST_F(AssembledDesktop, TheConnectionCardPulsesWhileConnecting) {
  auto* card = window().findChild<ConnectionCard*>();
  ASSERT_NE(card, nullptr);
  EXPECT_FALSE(card->status().pulsing);
  // The dial is kept open, so the connecting state lasts as long as the test needs to look at the
  // card. Answered at once, it would be over before anything could be checked.
  servers.hold = true;
  const SavedConnection saved = savedServer();
  engine->saveConnection(saved, QStringLiteral("pw"));
  engine->connectTo(saved);
  ASSERT_TRUE(waitUntil([&] { return servers.held.size() == 1; }));
  // The card's status and the dot are checked one after the other: the first is what the card
  // works out, the second what is seen.
  EXPECT_TRUE(card->status().pulsing);
  ASSERT_TRUE(card->statusDot()->isVisible());
  EXPECT_TRUE(card->statusDot()->dimmed()) << "the dot pulses while connecting";
  // Plays the server's answer by hand with the same kind of server the opener would have made,
  // bound to the same fields.
  servers.held[0](std::shared_ptr<RemoteTarget>(std::make_shared<FakeServers::Server>(
      servers.databases, servers.answers, servers.holdLists, servers.heldLists)));
  ASSERT_TRUE(waitUntil([&] { return engine->remoteState() == EngineModel::RemoteState::connected; }));
  EXPECT_FALSE(card->status().pulsing);
  EXPECT_FALSE(card->statusDot()->dimmed()) << "steady once connected";
}

TEST_F(AssembledDesktop, FindVerticesLikeThisSearchesTheSharedDatabase) {
  run(QStringLiteral("g.addV('city').property('name','a').addV('city').property('name','b')"));
  bool installed = false;
  desktop->find().findVerticesLike(QStringLiteral("city"), {}, QStringLiteral("default"), *engine,
                                   [&] { installed = true; });
  // Two things are waited for, the pattern being in place and the window having switched to Find;
  // the callback alone does not say that the section is showing.
  ASSERT_TRUE(waitUntil([&] { return installed && window().section() == Section::find; }));
  auto& find = section<FindView>(Section::find);
  bool searched = false;
  find.section().search([&] { searched = true; });
  ASSERT_TRUE(waitUntil([&] { return searched; }));
  ASSERT_TRUE(find.section().graph().has_value());
  // The search's callback tells that the data is there. The results pane may turn to its graph
  // later, so its body is waited for before the graph view is looked up.
  ASSERT_TRUE(waitUntil([&] { return find.results()->body() == PatternResultsPane::Body::graph; }));
  auto* graph = find.results()->findChild<GraphView*>();
  ASSERT_NE(graph, nullptr) << "the results are drawn by a graph view";
  // The graph knows where its vertices come from, which it needs to read more about them. The
  // graph of a server's answer shown on this computer has an empty name here instead.
  EXPECT_EQ(graph->model().database(), QStringLiteral("default"));
}

// Each search draws its own answer: a pattern changed between searches
// (a person, then a person who is connected to something) shows the second
// answer's vertices in the Graph tab, not the first's kept layout.
TEST_F(AssembledDesktop, EachFindSearchDrawsItsOwnAnswer) {
  run(QStringLiteral("g.addV('person').property('name','ada').as('a').addV('software').property('name','lop')"
                     ".addE('created').from('a').addV('person').property('name','bo')"));
  bool installed = false;
  desktop->find().findVerticesLike(QStringLiteral("person"), {}, QStringLiteral("default"), *engine,
                                   [&] { installed = true; });
  ASSERT_TRUE(waitUntil([&] { return installed && window().section() == Section::find; }));
  auto& find = section<FindView>(Section::find);
  // Both searches find two vertices, ada and bo first, then ada and lop. The counts cannot tell
  // the answers apart, so the sets of ids are compared.
  auto ids = [](const kit::GraphData& graph) {
    std::set<std::int64_t> all;
    for (const auto& node : graph.nodes()) all.insert(node.id);
    return all;
  };
  // More than one graph view may exist under the results while an old one waits to be deleted.
  // Only the visible one is what the user sees.
  auto shownGraph = [&]() -> GraphView* {
    for (auto* view : find.results()->findChildren<GraphView*>())
      if (view->isVisible()) return view;
    return nullptr;
  };
  auto search = [&] {
    bool searched = false;
    find.section().search([&] { searched = true; });
    ASSERT_TRUE(waitUntil([&] { return searched; }));
    ASSERT_TRUE(find.section().graph().has_value());
    ASSERT_TRUE(waitUntil([&] { return find.results()->body() == PatternResultsPane::Body::graph; }));
    // The body already says graph during the second search, so that alone would pass with the old
    // drawing. The wait ends only when the drawn ids are those of the section's new answer.
    ASSERT_TRUE(waitUntil([&] {
      auto* view = shownGraph();
      return view != nullptr && ids(view->model().graph()) == ids(*find.section().graph());
    })) << "the Graph tab shows this search's vertices";
  };
  search();
  EXPECT_EQ(ids(*find.section().graph()).size(), 2u) << "ada and bo";
  const QList<VertexCard*> cards = find.findChildren<VertexCard*>();
  ASSERT_FALSE(cards.empty());
  // Adds a second vertex to the pattern, joined to the first by an edge of any label and direction
  // or kind the section allows. Of the two persons only ada has an edge, so bo drops out and lop
  // comes in.
  find.section().connectAnyEdge(cards.front()->vertex());
  search();
  EXPECT_EQ(ids(*find.section().graph()).size(), 2u) << "ada and lop";
  EXPECT_EQ(shownGraph()->model().graph().edges().size(), 1u);
  keepShot(*find.results(), QStringLiteral("find-second-search"));
}

TEST_F(AssembledDesktop, HoveringAFindCardHighlightsItsMatchesInTheResultsGraph) {
  run(QStringLiteral("g.addV('city').property('name','a').as('a').addV('city').property('name','b')"
                     ".addE('road').from('a')"));
  bool installed = false;
  desktop->find().findVerticesLike(QStringLiteral("city"), {}, QStringLiteral("default"), *engine,
                                   [&] { installed = true; });
  ASSERT_TRUE(waitUntil([&] { return installed && window().section() == Section::find; }));
  auto& find = section<FindView>(Section::find);
  // A second card: a vertex the first is connected to (cards are numbered
  // only in a pattern of several vertices).
  auto cards = [&] {
    // Ordered by card number and built anew at each call, because connecting a vertex changes
    // which cards there are.
    std::map<int, VertexCard*> shown;  // by card number
    for (auto* card : find.findChildren<VertexCard*>())
      if (card->isVisible())
        if (const auto number = find.section().cardNumber(card->vertex())) shown[*number] = card;
    return shown;
  };
  ASSERT_TRUE(waitUntil([&] { return cards().size() == 1; }));
  find.section().connectAnyEdge(cards().begin()->second->vertex());
  ASSERT_TRUE(waitUntil([&] { return cards().size() == 2; }));
  bool searched = false;
  find.section().search([&] { searched = true; });
  ASSERT_TRUE(waitUntil([&] { return searched; }));
  ASSERT_TRUE(waitUntil([&] { return find.results()->body() == PatternResultsPane::Body::graph; }));
  auto* graph = find.results()->findChild<GraphView*>();
  ASSERT_NE(graph, nullptr);
  // Each badge ties a vertex id to the number of the card it matched. The road has one start and
  // one end, so two vertices carry a badge.
  ASSERT_EQ(find.section().badges().size(), 2u) << "the start and the end of the road";
  EXPECT_TRUE(graph->model().highlight().empty()) << "nothing under the pointer yet";

  // The pointer enters each card, as the window delivers it, and leaves.
  for (const auto& [number, card] : cards()) {
    // The badges go from vertex to card; here they are read the other way, to get the vertices one
    // card stands for. With one road that is a single id for each card.
    std::set<std::int64_t> matched;
    for (const auto& [id, badge] : find.section().badges())
      if (badge == number) matched.insert(id);
    ASSERT_EQ(matched.size(), 1u);
    // The event is built and sent by hand, since no real pointer moves on the offscreen platform.
    // It is handled within sendEvent, so the highlight can be compared without waiting.
    QEnterEvent enter(QPointF(5, 5), card->mapTo(card->window(), QPointF(5, 5)), card->mapToGlobal(QPointF(5, 5)));
    QApplication::sendEvent(card, &enter);
    EXPECT_EQ(graph->model().highlight(), matched) << "card " << number << "'s match stands out in the graph view";
    // Leaving must clear the highlight before the next card is entered; otherwise the second
    // card's check could pass or fail on what the first one left.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(card, &leave);
    EXPECT_TRUE(graph->model().highlight().empty());
  }
}

TEST_F(AssembledDesktop, TheBrainCardShowsWhatTheBrainHolds) {
  const std::string brain = desktop->assistant().ragDatabase().toStdString();
  // Three memory nodes, one of them without a name, so the count must not depend on that property.
  // With one document and two concepts from the next writes the database holds 3 + 1 + 2 = 6
  // vertices, the figure the vertices tile has to show.
  write("g.addV('Root').property('name','ada').addV('Root').property('name','bo').addV('Root')", brain);
  write("g.addV('Document').property('status','complete')", brain);
  write("g.addV('Concept').property('name','graphs').addV('Concept').property('name','trees')", brain);
  bool listed = false;
  engine->refreshDatabases([&] { listed = true; });
  ASSERT_TRUE(waitUntil([&] { return listed && engine->databases().contains(QString::fromStdString(brain)); }));

  window().setSection(Section::databases);
  auto& databases = section<DatabasesView>(Section::databases);
  databases.select(QString::fromStdString(brain));
  ASSERT_NE(databases.detail(), nullptr);
  DatabaseDetail& detail = *databases.detail();
  ASSERT_TRUE(waitUntil([&] { return detail.brainCard()->isVisible(); })) << "the workspace's Brain";
  // The card can be visible before its figures have been counted, so the texts are waited for on
  // their own.
  ASSERT_TRUE(waitUntil([&] { return !detail.brainCountTexts().isEmpty(); }));
  EXPECT_EQ(detail.brainCountTexts(), (QStringList{"3", "1", "2"})) << "memory nodes, documents, concepts";
  // Each figure is a stat tile with its caption.
  QStringList titles;
  for (auto* tile : detail.brainCard()->findChildren<StatTile*>()) titles.append(tile->title());
  EXPECT_EQ(titles, (QStringList{"Memory nodes", "Documents", "Concepts"}));
  EXPECT_EQ(detail.verticesText(), QStringLiteral("6"));

  // Another database has no Brain card.
  databases.select(QStringLiteral("default"));
  // The detail is fetched again after the selection, because it may be another object than the one
  // used above.
  ASSERT_NE(databases.detail(), nullptr);
  EXPECT_FALSE(databases.detail()->brainCard()->isVisible());
}

TEST_F(AssembledDesktop, TheLegendsSchemasFollowTheDataAndEmptyWithAnotherDatabase) {
  write("g.addV('person').property('name','ada')", "default");
  bool made = false;
  engine->createDatabase(QStringLiteral("other"), [&](auto) { made = true; });
  ASSERT_TRUE(waitUntil([&] { return made && engine->databases().contains(QStringLiteral("other")); }));

  window().setSection(Section::explore);
  auto& explore = section<ExploreView>(Section::explore);
  ASSERT_TRUE(waitUntil([&] { return !explore.model().labels().empty(); }));
  // Picking a label is what makes Explore draw its vertices; until then there is no graph whose
  // legend could be unfolded.
  explore.model().setSelected(ExploreModel::Pick{EngineModel::ElementKind::vertex, QStringLiteral("person")});
  GraphView& graph = explore.graphView();
  ASSERT_TRUE(waitUntil([&] { return graph.model().graph().nodes().size() == 1; }));

  // The user unfolds "person" in the legend.
  SchemaBrowser& legend = graph.schema();
  // Vertex and edge labels may have the same name, so the key is made from the kind as well as the
  // label.
  const QString person = SchemaBrowser::labelKey(SchemaBrowser::Kind::vertex, QStringLiteral("person"));
  legend.toggle(SchemaBrowser::Kind::vertex, QStringLiteral("person"), graph.model().database(), *engine);
  // Gives an empty list while the label's schema has not been loaded, so it can be polled from the
  // moment the label is unfolded.
  auto keys = [&] {
    QStringList names;
    if (const auto it = legend.schemas().find(person); it != legend.schemas().end())
      for (const auto& property : it->second.properties) names.append(QString::fromStdString(property.key));
    return names;
  };
  ASSERT_TRUE(waitUntil([&] { return keys() == QStringList{"name"}; })) << keys().join(',').toStdString();

  // Data written elsewhere (here the console) reaches the unfolded label.
  run(QStringLiteral("g.addV('person').property('name','bo').property('born',1990)"));
  // Nothing is folded, reloaded or chosen again in between: the write in the console alone has to
  // make the open label read its properties anew.
  ASSERT_TRUE(waitUntil([&] { return keys().contains(QStringLiteral("born")); })) << keys().join(',').toStdString();

  // Another database: the legend starts folded and empty.
  DatabasePicker* picker = explore.databasePicker();
  ASSERT_TRUE(waitUntil([&] { return picker->findText(QStringLiteral("other")) >= 0; }));
  picker->setCurrentIndex(picker->findText(QStringLiteral("other")));
  emit picker->activated(picker->currentIndex());
  ASSERT_TRUE(waitUntil([&] { return graph.model().database() == QStringLiteral("other"); }));
  // What was read and what was unfolded are kept apart, so both are checked. A label left unfolded
  // would show properties of the database that was left.
  EXPECT_TRUE(legend.schemas().empty());
  EXPECT_TRUE(legend.expanded().empty());
}

TEST_F(AssembledDesktop, ShowPageInExploreOpensThePlace) {
  const QString file = home.filePath(QStringLiteral("notes.md"));
  {
    QFile markdown(file);
    ASSERT_TRUE(markdown.open(QIODevice::WriteOnly));
    markdown.write("# Intro\nGraphs are everywhere.\n");
  }
  // The section runs from 0 to 31, which is the whole file: 8 characters with the heading's line
  // break and 23 with the sentence's. The document and its section share the pid and are joined by
  // has_section, and the document holds the path that the place window opens.
  write(fmt::format("g.addV('Document').property('pid','d1').property('dpath','{}').property('dname','notes.md')"
                    ".as('d').addV('Section').property('pid','d1').property('start',0).property('end',31)"
                    ".property('stitle','Intro').property('sidx',0).addE('has_section').from('d')",
                    file.toStdString()),
        "default");

  window().setSection(Section::explore);
  auto& explore = section<ExploreView>(Section::explore);
  ASSERT_TRUE(waitUntil([&] { return !explore.model().labels().empty(); }));
  explore.model().setSelected(ExploreModel::Pick{EngineModel::ElementKind::vertex, QStringLiteral("Section")});
  GraphView& graph = explore.graphView();
  ASSERT_TRUE(waitUntil([&] { return graph.model().graph().nodes().size() == 1; }));
  // Drawn is not yet placed. The right-click below needs the vertex's position, so the layout is
  // waited for too.
  ASSERT_TRUE(waitUntil([&] { return graph.model().positions().size() == 1; }));
  const std::int64_t section = graph.model().graph().nodes()[0].id;
  bool noted = false;
  // A note is put on the section before its window opens, so that there is something to show
  // beside the text. It is written later, hence the flag.
  engine->addNote(QStringLiteral("Check the figures of the intro against the appendix."), section,
                  QStringLiteral("Section"), std::nullopt, QStringLiteral("default"), [&](auto note) {
                    EXPECT_TRUE(note.has_value());
                    noted = true;
                  });
  ASSERT_TRUE(waitUntil([&] { return noted; }));

  // Right-click on the section's vertex, then its first entry.
  const QSizeF canvas = graph.canvasSize();
  // The position in the graph is mapped to the canvas with the same transform the view uses, so
  // the click falls on the vertex. The model then finds the vertex under that point, and menuNode
  // tells which.
  graph.model().rightClicked(graph.model().canvasTransform(canvas).map(graph.model().positions().at(section)), canvas);
  ASSERT_EQ(graph.model().menuNode(), std::optional(section));
  const auto entries = graph.model().contextMenuEntries(true);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front().action, GraphMenuEntry::Action::showPlaces);
  EXPECT_EQ(entries.front().title, QStringLiteral("Show Section")) << "a Markdown section has no pages";
  // Runs the entry as a choice from the menu would, without opening the menu, which would wait for
  // an answer.
  graph.runMenuAction(GraphMenuEntry::Action::showPlaces);

  PlaceWindow* opened = nullptr;
  // The place window is a top-level window of its own, not a child of the main window, so it is
  // looked for among all of them.
  ASSERT_TRUE(waitUntil([&] {
    for (auto* top : QApplication::topLevelWidgets())
      if (auto* place = qobject_cast<PlaceWindow*>(top); place && place->isVisible()) opened = place;
    return opened != nullptr;
  })) << "a place window opens";
  ASSERT_EQ(opened->request().places.size(), 1u);
  EXPECT_EQ(QString::fromStdString(opened->request().places[0].path), file);
  EXPECT_EQ(QString::fromStdString(opened->request().places[0].sectionTitle), QStringLiteral("Intro"));
  // The section's notes beside it, with their buttons whole.
  ASSERT_TRUE(waitUntil([&] {
    // The notes are read after the window opens. Tool buttons inside the panel show that a note
    // has been listed and not just the empty panel made.
    auto* notes = opened->findChild<QWidget*>(QStringLiteral("sectionNotes"));
    return notes != nullptr && notes->isVisible() && !notes->findChildren<QToolButton*>().isEmpty();
  }));
  QApplication::processEvents();
  keepShot(*opened, QStringLiteral("place-window-notes"));
  EXPECT_EQ(clippedTexts(*opened).join(" | ").toStdString(), "");
  opened->close();
}

TEST_F(AssembledDesktop, ClosingTheWindowWhileTheTrayIconShowsHidesIt) {
  int quits = 0;
  QObject scope;  // ends the connection with the test
  QObject::connect(&window(), &MainWindow::quitRequested, &scope, [&] { ++quits; });
  // Without a tray icon, closing the window is quitting.
  if (!window().trayIconShown()) {
    window().close();
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(window().isVisible()) << "the window stays until the engine has shut down";
  }
  window().showTrayIcon();
  ASSERT_TRUE(window().trayIconShown());
  // Counted anew, since the part without a tray icon may already have raised it to one.
  quits = 0;
  window().close();
  EXPECT_EQ(quits, 0) << "the app stays in the tray";
  EXPECT_FALSE(window().isVisible());
  window().show();
}

TEST_F(AssembledDesktop, ACancelledKeyringPromptIsSaidOnceAndNothingIsRotated) {
  // A first launch that kept its token and a server's password.
  bool renewed = false;
  desktop->assistant().makeNewToken([&] { renewed = true; });
  ASSERT_TRUE(waitUntil([&] { return renewed; }));
  const std::pair<QString, QString> account{QStringLiteral("ostrel.desktop.secret"), QStringLiteral("mcp-token")};
  ASSERT_TRUE(secrets.items.contains(account));
  // The value is remembered so that both later claims can be tested exactly: that the failed
  // launch does not write over it, and that a later launch finds it again.
  const QString kept = secrets.items.at(account);
  const SavedConnection saved = savedServer();
  engine->saveConnection(saved, QStringLiteral("pw"));

  // The next launch: the user cancels the keyring's unlock prompt.
  secrets.failWith = QStringLiteral("The secret service refused access.");
  relaunch();
  ASSERT_TRUE(waitUntil([&] { return !desktop->assistant().token().isEmpty(); }));
  // A launch that cannot read the store still needs a token, so it makes one for the session. It
  // must differ from the kept one, and it must not be stored in its place.
  EXPECT_NE(desktop->assistant().token(), kept) << "this session cannot know the kept token";
  EXPECT_TRUE(desktop->assistant().skippedNotice().contains(secrets.failWith)) << "said, not silent";
  EXPECT_EQ(secrets.items.at(account), kept) << "the kept token is never written over";

  // Connecting asks for the password, saying why once.
  auto prompt = [&]() -> QInputDialog* {
    QInputDialog* found = nullptr;
    waitUntil([&] {
      found = window().findChild<QInputDialog*>(QStringLiteral("passwordPrompt"));
      return found != nullptr && found->isVisible();
    });
    return found;
  };
  engine->connectTo(saved);
  QInputDialog* first = prompt();
  ASSERT_NE(first, nullptr) << "asked, not failed";
  // The store failed (it did not say how): the sentence every place says.
  EXPECT_TRUE(first->labelText().startsWith(
      QStringLiteral("The secret service failed, so the password of Lab can't be read or kept.")))
      << first->labelText().toStdString();
  first->setTextValue(QStringLiteral("typed"));
  first->accept();
  ASSERT_TRUE(waitUntil([&] { return engine->remoteState() == EngineModel::RemoteState::connected; }));
  ASSERT_FALSE(servers.dials.empty());
  // The typed password is used although "pw" is in the store, because the store cannot be read at
  // the moment.
  EXPECT_EQ(servers.dials.back().password, std::optional<std::string>("typed"));
  bool back = false;
  engine->useLocal([&] { back = true; });
  ASSERT_TRUE(waitUntil([&] { return back; }));
  // Kept for the session once the server took it; another server asks,
  // without the store's problem again.
  const auto dialled = servers.dials.size();
  engine->connectTo(saved);
  ASSERT_TRUE(waitUntil([&] { return engine->remoteState() == EngineModel::RemoteState::connected; }));
  // The number of dials is compared with the one taken just before. No prompt is answered here, so
  // the connection can only come from the password kept for the session.
  ASSERT_EQ(servers.dials.size(), dialled + 1);
  EXPECT_EQ(servers.dials.back().password, std::optional<std::string>("typed"));
  SavedConnection other = savedServer();
  other.name = QStringLiteral("Lab 2");
  engine->saveConnection(other, std::nullopt);
  engine->connectTo(other);
  QInputDialog* second = prompt();
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(second->labelText().contains(QStringLiteral("No secret service"))) << "said once";
  second->reject();
  ASSERT_TRUE(waitUntil([&] { return engine->remoteState() == EngineModel::RemoteState::failed; }));

  // Unlocked again, the next launch has the kept token back.
  secrets.failWith.clear();
  relaunch();
  ASSERT_TRUE(waitUntil([&] { return desktop->assistant().token() == kept; }));
  // Other things may have been skipped at launch and be told in the same notice, so it need not be
  // empty; it only must not speak of the store any more.
  EXPECT_TRUE(desktop->assistant().skippedNotice().isEmpty() ||
              !desktop->assistant().skippedNotice().contains(QStringLiteral("secret service")));
}

// --- the finished surface: no text cut, no empty glyph box, words of this
// platform (OSTREL_SHOTS=<folder> keeps a picture of each surface checked)

TEST_F(AssembledDesktop, TheConnectionCardShowsAServersWholeAddress) {
  SavedConnection saved = savedServer();
  saved.name = QStringLiteral("Lab");
  // A long name on purpose, with the port after it: this is the text that has to fit in the card's
  // width.
  saved.host = QStringLiteral("graph-lab.example.org");
  saved.port = 8091;
  engine->saveConnection(saved, QStringLiteral("pw"));
  engine->connectTo(saved);
  ASSERT_TRUE(waitUntil([&] { return engine->remoteState() == EngineModel::RemoteState::connected; }));
  auto* card = window().findChild<ConnectionCard*>();
  ASSERT_NE(card, nullptr);
  QApplication::processEvents();
  keepShot(*card, QStringLiteral("connection-card"));
  EXPECT_EQ(clippedTexts(*card).join(" | ").toStdString(), "") << "the address is shown whole";
  EXPECT_EQ(card->status().text, QStringLiteral("graph-lab.example.org:8091"));
}

TEST_F(AssembledDesktop, PickersAreAsWideAsTheChosenName) {
  // Shown first with the short names only; a longer one comes later.
  window().setSection(Section::explore);
  auto& explore = section<ExploreView>(Section::explore);
  DatabasePicker* picker = explore.databasePicker();
  ASSERT_TRUE(waitUntil([&] { return picker->isVisible() && picker->findText(QStringLiteral("default")) >= 0; }));
  QApplication::processEvents();
  bool made = false;
  // Made after the picker was first laid out with short names, so the picker has to grow when the
  // longer name is chosen and not keep its first width.
  engine->createDatabase(QStringLiteral("remote_films_archive"), [&](auto) { made = true; });
  ASSERT_TRUE(waitUntil([&] { return made; }));
  ASSERT_TRUE(waitUntil([&] { return picker->findText(QStringLiteral("remote_films_archive")) >= 0; }));
  picker->setCurrentIndex(picker->findText(QStringLiteral("remote_films_archive")));
  emit picker->activated(picker->currentIndex());
  ASSERT_TRUE(waitUntil([&] { return explore.detailState() == QStringLiteral("empty"); }));
  QApplication::processEvents();
  keepShot(window(), QStringLiteral("explore-picker"));
  EXPECT_EQ(clippedTexts(explore).join(" | ").toStdString(), "");
  EXPECT_GE(picker->width(), picker->sizeHint().width());
  // The list's placeholder takes the height its wrapped text needs.
  QLabel* placeholder = explore.listPlaceholder();
  ASSERT_TRUE(placeholder->isVisible());
  // The height a wrapped text needs depends on its width, so it is asked for at the width the
  // label really has. A fixed height would cut the last line in a narrow list.
  EXPECT_GE(placeholder->height(), placeholder->heightForWidth(placeholder->width()));
}

TEST_F(AssembledDesktop, TheSidebarsGroupTitlesReadInEitherAppearance) {
  // Gives the lowest contrast among the group titles, as the ratio of the lighter to the darker
  // luminance with 0.05 added to each. The ratio runs from 1 to 21, the value for black on white,
  // so 21 is where the search for the least starts.
  auto headerContrast = [&] {
    QListWidget* sidebar = window().sidebar();
    const QColor base = sidebar->palette().color(QPalette::Base);
    double least = 21;
    for (int i = 0; i < sidebar->count(); ++i) {
      QListWidgetItem* item = sidebar->item(i);
      // Rows that carry a section or can be selected are entries the user clicks. What is left are
      // the titles, whose colour is set on the item and so does not follow the palette by itself.
      if (item->data(Qt::UserRole + 1).isValid() || (item->flags() & Qt::ItemIsSelectable)) continue;
      const QColor text = item->foreground().color();
      auto luminance = [](const QColor& c) {
        // Turns a stored colour value into linear light before the channels are weighted. A grey
        // of 0.5 becomes about 0.214, so on white the ratio is 1.05 / 0.264, about 4.0.
        auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
      };
      const double a = luminance(text) + 0.05, b = luminance(base) + 0.05;
      least = std::min(least, std::max(a, b) / std::min(a, b));
    }
    return least;
  };
  auto choose = [&](const QString& title) {
    for (auto* action : window().findChildren<QAction*>())
      if (action->text() == title && action->isCheckable()) action->trigger();
    // The switch posts further events while the first ones are handled; the second round takes
    // those before any colour is read.
    QApplication::processEvents();
    QApplication::processEvents();
  };
  choose(QStringLiteral("Light"));
  EXPECT_GE(headerContrast(), 3.0) << "light";
  choose(QStringLiteral("Dark"));
  keepShot(window(), QStringLiteral("sidebar-dark"));
  EXPECT_GE(headerContrast(), 3.0) << "\"Query\" and \"Manage\" legible in the dark";
  choose(QStringLiteral("Light"));
  EXPECT_GE(headerContrast(), 3.0) << "and back";
}

TEST_F(AssembledDesktop, EditMenuCutCopyAndPasteActOnTheFocusedEditorOrTable) {
  GremlinEditor* editor = window().editor();
  window().setSection(Section::console);
  editor->setPlainText(QStringLiteral("g.V().count()"));
  editor->setFocus();
  ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == editor; }));
  editor->selectAll();
  // The commands' states follow the focus and the selection. They are brought up to date by this
  // call, so it is repeated after each change that should turn a command on or off.
  window().refreshClipboardCommands();
  EXPECT_TRUE(window().copyAction()->isEnabled());
  EXPECT_TRUE(window().cutAction()->isEnabled());
  window().copyAction()->trigger();
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("g.V().count()"));
  window().cutAction()->trigger();
  EXPECT_TRUE(editor->toPlainText().isEmpty());
  window().refreshClipboardCommands();
  EXPECT_TRUE(window().pasteAction()->isEnabled());
  window().pasteAction()->trigger();
  // Pasted twice, which shows that pasting leaves the clipboard as it was; the editor then holds
  // the statement two times in a row.
  window().pasteAction()->trigger();
  EXPECT_EQ(editor->toPlainText(), QStringLiteral("g.V().count()g.V().count()"));

  // A result table: Copy takes its selected cells; nothing to cut or paste.
  run(QStringLiteral("g.inject(1, 2)"));
  QTableView* table = window().console()->resultTable()->tableView();
  ASSERT_TRUE(waitUntil([&] { return table->isVisible() && table->model()->rowCount() == 2; }));
  table->setFocus();
  // The focus decides which widget the commands act on. Until the table has it, Copy would still
  // go to the editor.
  ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == table; }));
  table->selectAll();
  window().refreshClipboardCommands();
  EXPECT_TRUE(window().copyAction()->isEnabled());
  EXPECT_FALSE(window().cutAction()->isEnabled());
  EXPECT_FALSE(window().pasteAction()->isEnabled());
  window().copyAction()->trigger();
  const QStringList rows = QApplication::clipboard()->text().split(QLatin1Char('\n'));
  ASSERT_EQ(rows.size(), 2) << "a line per row: " << rows.join('|').toStdString();
  // The cells as shown, row by row.
  for (int row = 0; row < 2; ++row) {
    QStringList cells;
    for (int column = 0; column < table->model()->columnCount(); ++column)
      cells.append(table->model()->index(row, column).data().toString());
    // Cells are joined by tabs and rows by line breaks, the form spreadsheets take. The expected
    // line is built from the model's own texts, so it holds for any number of columns.
    EXPECT_EQ(rows[row], cells.join(QLatin1Char('\t')));
  }
  // The set leaves the order open but not the content: each row is just its number, so the table
  // has no further column with text in it.
  EXPECT_EQ(QSet<QString>(rows.begin(), rows.end()), (QSet<QString>{"1", "2"}));
}

TEST_F(AssembledDesktop, TheServerTabNamesWhatReallyConnects) {
  ASSERT_TRUE(engine->setPort(testing::freePort())) << "not 8080, which the app itself may hold";
  emit window().settingsRequested();
  SettingsWindow& settingsWindow = desktop->settingsWindow();
  ServerPane* pane = settingsWindow.findChild<ServerPane*>();
  ASSERT_NE(pane, nullptr);
  settingsWindow.tabs()->setCurrentWidget(settingsWindow.tabs()->widget(1));
  engine->startServer();
  ASSERT_TRUE(waitUntil([&] { return engine->serverState() == EngineModel::ServerState::serving; }));
  // The address appears only while the server runs, and the pane learns of that after the engine
  // does, so the two are waited for one after the other.
  ASSERT_TRUE(waitUntil([&] { return pane->consoleAddress()->isVisibleTo(&settingsWindow); }));
  QApplication::processEvents();
  keepShot(settingsWindow, QStringLiteral("settings-server"));
  EXPECT_EQ(pane->consoleAddress()->text(), QStringLiteral("tcp://localhost:%1").arg(engine->port()));
  EXPECT_FALSE(pane->consoleAddress()->text().contains(QStringLiteral("ostr "))) << "no program that does not exist";
  EXPECT_EQ(clippedTexts(settingsWindow).join(" | ").toStdString(), "");
  bool stopped = false;
  QObject scope;  // ends the connection with the test
  // The flag is set from the signal, so the wait also proves that the stop was announced, which is
  // how views learn of it. `scope` is declared after the flag and ends the connection before the
  // flag goes.
  QObject::connect(engine.get(), &EngineModel::serverStatusChanged, &scope, [&] {
    stopped = engine->serverState() == EngineModel::ServerState::stopped;
  });
  engine->stopServer();
  ASSERT_TRUE(waitUntil([&] { return stopped; }));
}

TEST_F(AssembledDesktop, TheInspectorsDockButtonIsAPicture) {
  write("g.addV('city').property('name','a')", "default");
  window().setSection(Section::explore);
  auto& explore = section<ExploreView>(Section::explore);
  ASSERT_TRUE(waitUntil([&] { return !explore.model().labels().empty(); }));
  explore.model().setSelected(ExploreModel::Pick{EngineModel::ElementKind::vertex, QStringLiteral("city")});
  GraphView& graph = explore.graphView();
  ASSERT_TRUE(waitUntil([&] { return graph.model().graph().nodes().size() == 1; }));
  // Selecting the vertex in the model opens the inspector, as a click on it would. The inspector
  // does not exist before that, so it is tested for null in the wait.
  graph.model().setSelection(GraphSelection{GraphSelection::Kind::node, graph.model().graph().nodes()[0].id});
  ASSERT_TRUE(waitUntil([&] { return graph.inspector() != nullptr && graph.inspector()->isVisible(); }));
  QToolButton* dock = graph.inspector()->dockButton();
  EXPECT_TRUE(dock->text().isEmpty()) << "no symbol a font may lack";
  EXPECT_FALSE(dock->icon().isNull());
  EXPECT_FALSE(dock->toolTip().isEmpty());
  keepShot(graph, QStringLiteral("inspector-floating"));
  dock->click();
  ASSERT_TRUE(waitUntil([&] { return graph.model().inspectorDocked(); }));
  QApplication::processEvents();
  // The button is asked for again through the view, because docking may move the inspector's
  // content into a new card; the picture has to be there in both places.
  EXPECT_FALSE(graph.inspector()->dockButton()->icon().isNull());
  keepShot(graph, QStringLiteral("inspector-docked"));
}

// A failed statement points at its place: the engine's sentence, the line
// with a caret under the position, the step it does not know by name, and
// for a statement that ran on into the next line, how statements end.
TEST_F(AssembledDesktop, AFailedStatementShowsACaretUnderItsPlace) {
  // The caret is compared as a whole text, line and spaces included, so a shift by a single column
  // fails. The words need only occur somewhere in the banner.
  struct Case {
    QString statement;
    QString words;  // in the banner's message
    QString caret;  // the text under the banner
  };
  const Case cases[] = {
      {QStringLiteral("g.V().has('name', 'Ada')).out('knows')"), QStringLiteral("UnexpectedToken at position 24"),
       QStringLiteral("g.V().has('name', 'Ada')).out('knows')\n") + QString(24, ' ') + '^'},
      {QStringLiteral("g.V().outt('knows')"), QStringLiteral("'outt'"), QStringLiteral("g.V().outt('knows')\n      ^")},
      {QStringLiteral("g.V().count()\ng.E().count()\ng.V().limit(1)"),
       QStringLiteral("Line 2 was read as part of the statement before it: a line break alone doesn't end a "
                      "statement."),
       QStringLiteral("Line 2:\ng.E().count()\n^")},
  };
  // A vertex for the steps to reach: over an empty database a traversal
  // may end before its unknown step.
  run(QStringLiteral("g.addV('person').property('name','Ada')"));
  ConsoleView* console = window().console();
  for (const Case& c : cases) {
    window().editor()->setPlainText(c.statement);
    window().editor()->setFocus();
    // The run of the row before must have ended, and the new text must have reached the model,
    // before the shortcut can do anything.
    ASSERT_TRUE(waitUntil([&] { return desktop->console().canRun(); }));
    QTest::keyClick(window().editor(), Qt::Key_Return, Qt::ControlModifier);
    // A failure is already on show from the second row on. Comparing the run's statement with this
    // row's makes sure that the banner read below belongs to it and not to the row before.
    ASSERT_TRUE(waitUntil([&] {
      const auto& runs = desktop->console().runs();
      return !desktop->console().running() && runs.size() == 1 && runs[0].outcome.query == c.statement &&
             console->content() == ConsoleView::Content::failure;
    })) << c.statement.toStdString();
    EXPECT_TRUE(console->errorBanner()->message().contains(c.words))
        << c.statement.toStdString() << ": " << console->errorBanner()->message().toStdString();
    ASSERT_TRUE(console->failureCaret()->isVisible()) << c.statement.toStdString();
    EXPECT_EQ(console->failureCaret()->text(), c.caret) << c.statement.toStdString();
  }
}

}  // namespace
}  // namespace ostrel::app
