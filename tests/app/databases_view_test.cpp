// The Databases section: the sheets' rules as tables over a fake engine,
// and create, export, import, index, rename and delete end to end on the
// real engine in a temporary workspace.
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/models/database_flows.h"
#include "app/models/management_rules.h"
#include "app/views/databases/databases_view.h"
#include "app/views/shared/theme.h"
#include "tests/app/app_test_support.h"
#include "tests/app/surface_checks.h"

namespace ostrel::app {
namespace {

using testing::clippedTexts;
using testing::FakeOpener;
using testing::waitUntil;

// Opens a model over the fake engine and waits for the open to finish, so a test body starts with
// the database list in place. The model is declared last and so destroyed first, while the
// settings, clock and opener it was given still exist.
struct FakeFixture {
  kit::MemorySettingsStore settings;
  ManualClock clock;
  FakeOpener opener;
  std::unique_ptr<EngineModel> model;
  FakeFixture() {
    // Written before the model is constructed, so the setting is in place whenever the model first
    // reads it.
    settings.setValue("serveOnLaunch", false);
    model = std::make_unique<EngineModel>(settings, opener.opener(), clock);
    bool opened = false;
    model->open("/data", true, [&] { opened = true; });
    // EXPECT rather than ASSERT, because ASSERT returns from the function, which a constructor
    // doesn't allow. The wait also keeps the local flag alive until the callback has written to
    // it.
    EXPECT_TRUE(waitUntil([&] { return opened; }));
  }
};

TEST(DatabaseSheets, CreateSheetRulesAsATable) {
  FakeFixture f;  // lists "default" and "people"
  struct Case {
    QString name;
    QString caption;
    bool enabled;
  };
  // The rows pin the borders: 64 characters pass and 65 fail. 65 spaces break both the length and
  // the character rule, and the length message wins. "People" passes beside an existing "people",
  // so the comparison is case-sensitive. An accepted name leaves a caption of one space, not an
  // empty string.
  const Case cases[] = {
      {"", "Enter a name.", false},
      {"a b", "Use letters, digits, _ and - only.", false},
      {QString(64, 'a'), " ", true},
      {QString(65, 'a'), "Use 64 characters or fewer.", false},
      {QString(65, ' '), "Use 64 characters or fewer.", false},
      {"people", "A database called “people” exists already.", false},
      {"People", " ", true},
      {"new_db-2", " ", true},
  };
  CreateDatabaseSheet sheet(*f.model, [](QString) {}, [](DatabaseNotice) {});
  // One sheet serves all the rows, so each row also checks that the caption and button of the row
  // before it are replaced.
  for (const auto& c : cases) {
    sheet.nameField()->setText(c.name);
    EXPECT_EQ(sheet.problemLabel()->text(), c.caption) << c.name.toStdString();
    EXPECT_EQ(sheet.createButton()->isEnabled(), c.enabled) << c.name.toStdString();
  }
  // An empty name and a malformed one both disable the button, but only the malformed one is
  // coloured as an error. Clearing the field brings back the hint after the last row left a valid
  // name in it.
  sheet.nameField()->clear();
  EXPECT_NE(sheet.problemLabel()->palette().color(QPalette::WindowText), QColor(0xc6, 0x28, 0x28))
      << "the opening hint is grey";
  sheet.nameField()->setText("a b");
  EXPECT_EQ(sheet.problemLabel()->palette().color(QPalette::WindowText), QColor(0xc6, 0x28, 0x28));
}

TEST(DatabaseSheets, CreateRunsOnceAndReportsAFailureAfterClosing) {
  FakeFixture f;
  // The fake engine looks up its answer by command name, so only add_database is made to fail
  // here.
  f.opener.engine->adminAnswers["add_database"] =
      std::unexpected(kit::Error::adminFailed("The engine refused the name."));
  std::vector<DatabaseNotice> notices;
  // The test holds the sheet by pointer and deletes it itself, because result() is read after the
  // failure has closed the sheet.
  auto* sheet = new CreateDatabaseSheet(*f.model, [](QString) {}, [&](DatabaseNotice n) { notices.push_back(n); });
  sheet->nameField()->setText("fresh");
  sheet->create();
  // The second call comes while the first is still working and must do nothing. The count of
  // add_database calls below proves it: two requests would make it 2.
  sheet->create();
  // Still working right after create() returns: the engine's answer arrives later, through the
  // event loop, which is why the notice has to be waited for.
  EXPECT_TRUE(sheet->working());
  EXPECT_FALSE(sheet->createButton()->isEnabled());
  ASSERT_TRUE(waitUntil([&] { return notices.size() == 1; }));
  EXPECT_EQ(notices[0].title, "Couldn't create the database");
  EXPECT_EQ(notices[0].message, "The engine refused the name.");
  EXPECT_EQ(sheet->result(), QDialog::Rejected);
  int adds = 0;
  // starts_with gives a bool, which adds 1 for each matching entry of the engine's call log and 0
  // for the others.
  for (const auto& call : f.opener.engine->calls) adds += call.starts_with("admin add_database");
  EXPECT_EQ(adds, 1);
  delete sheet;
}

TEST(DatabaseSheets, RenameSheetRulesAsATable) {
  FakeFixture f;
  WorkspaceHooks hooks = localWorkspaceHooks(*f.model, {});
  // Only this hook is replaced; the rest stay as the local workspace sets them. It answers true
  // for the database being renamed, which is what makes the assistants note appear below.
  hooks.usedByAssistants = [](const QString& name) { return name == "people"; };
  RenameDatabaseSheet sheet(*f.model, hooks, "people", [](QString) {}, [](DatabaseNotice) {});
  EXPECT_EQ(sheet.nameField()->text(), "people");
  struct Case {
    QString name;
    QString caption;
    bool enabled;
  };
  // The sheet's own name is also in the list of databases, yet it gets "Enter a different name."
  // and not the message that it exists, so the unchanged name has to be tested first.
  const Case cases[] = {
      {"people", "Enter a different name.", false},
      {"default", "A database called “default” exists already.", false},
      {"", "Enter a name.", false},
      {"a.b", "Use letters, digits, _ and - only.", false},
      {"team", " ", true},
  };
  for (const auto& c : cases) {
    sheet.nameField()->setText(c.name);
    EXPECT_EQ(sheet.problemLabel()->text(), c.caption) << c.name.toStdString();
    EXPECT_EQ(sheet.renameButton()->isEnabled(), c.enabled) << c.name.toStdString();
  }
  // isHidden() and not isVisible(): the sheet is never shown, and a child of an unshown window is
  // never visible, whatever its own setting.
  EXPECT_FALSE(sheet.assistantsNote()->isHidden());
  EXPECT_EQ(sheet.writesNote()->text(),
            "Anything written to people while it is copied is lost: finish other work on it first.");
}

TEST(DatabaseSheets, DeleteSheetNeedsTheExactNameAndWarnsForTheBrain) {
  FakeFixture f;
  WorkspaceHooks hooks = localWorkspaceHooks(*f.model, {});
  hooks.isBrain = [](const QString& name) { return name == "brain"; };
  DeleteDatabaseSheet sheet(*f.model, hooks, "brain", [] {}, [](DatabaseNotice) {});
  // The typed text is compared as it stands: another case ("Brain") or a trailing space ("brain ")
  // keeps the button off. Unlike the index form's fields, this one isn't trimmed.
  const std::pair<const char*, bool> cases[] = {{"", false}, {"Brain", false}, {"brain ", false}, {"brain", true}};
  for (const auto& [typed, enabled] : cases) {
    sheet.nameField()->setText(typed);
    EXPECT_EQ(sheet.deleteButton()->isEnabled(), enabled) << typed;
  }
  EXPECT_FALSE(sheet.brainNote()->isHidden());
  EXPECT_EQ(sheet.explanation()->text(), "This removes the database and everything in it. A copy is saved in this "
                                         "workspace's backups folder first. Type the name to confirm.");
}

TEST(DatabaseTexts, FailureTextsElapsedTimesAndServerStatus) {
  EXPECT_EQ(databaseFailureText(kit::Error::adminFailed("Database not found")), "Database not found");
  EXPECT_EQ(databaseFailureText(kit::Error::indexBackfillRequired()),
            "The database already holds data, so the index needs to be built over it.");
  using kit::RenameError;
  // The error carries the original's counts before the copy's, while the sentence names the copy
  // first. So "2 vertices, 1 edges" is given first in the copyDiffers row and appears second in
  // its text.
  const std::pair<RenameError, const char*> renames[] = {
      {{RenameError::Kind::invalidName, "Enter a name.", {}, {}}, "Enter a name."},
      {{RenameError::Kind::missing, "a", {}, {}}, "There is no database called “a”."},
      {{RenameError::Kind::exists, "b", {}, {}}, "A database called “b” exists already."},
      {{RenameError::Kind::copyDiffers, {}, "2 vertices, 1 edges", "1 vertices, 0 edges"},
       "The copy (1 vertices, 0 edges) didn't match the original (2 vertices, 1 edges), so nothing was changed."},
  };
  // Index 0 selects the alternative of the failure that holds a RenameError, as opposed to an
  // error of the engine.
  for (const auto& [error, text] : renames)
    EXPECT_EQ(renameFailureText(kit::RenameFailure<kit::Error>(std::in_place_index<0>, error)), text);

  using namespace std::chrono_literals;
  // Negative spans become 0, and fractions are cut rather than rounded: 9.9 s reads "9 s". Minutes
  // appear from 60 s on, with the seconds kept even when they are 0: 75 s is 1 × 60 + 15, so "1
  // min 15 s".
  const std::pair<std::chrono::duration<double>, const char*> times[] = {
      {-3s, "0 s"}, {9.9s, "9 s"}, {59s, "59 s"}, {60s, "1 min 0 s"}, {75s, "1 min 15 s"}};
  for (const auto& [span, text] : times) EXPECT_EQ(elapsedText(span), text);

  using S = EngineModel::ServerState;
  // The flag after the port chooses between all interfaces and localhost. A failed state shows its
  // own message and nothing else, and the port is mentioned only while serving.
  const std::pair<EngineModel::ServerStatus, const char*> statuses[] = {
      {{S::serving, 9000, true, {}}, "Serving on all interfaces, port 9000"},
      {{S::serving, 8080, false, {}}, "Serving on localhost, port 8080"},
      {{S::failed, 0, false, "Port 8080 is already in use."}, "Port 8080 is already in use."},
      {{S::starting, 0, false, {}}, "Starting…"},
      {{S::stopped, 0, false, {}}, "Stopped"},
  };
  for (const auto& [status, text] : statuses) EXPECT_EQ(serverPaneStatusText(status), text);
}

TEST(DatabaseFlows, AFailedBackupDeletesNothingAndAFailedImportReportsOnlyTheFailure) {
  FakeFixture f;
  WorkspaceHooks hooks = localWorkspaceHooks(*f.model, {});
  // Stands in for the backup step and reports a failure at once. The delete must end there, since
  // going on would remove data that has no copy.
  hooks.snapshot = [](QString, std::function<void(WorkspaceHooks::Backup)> done) {
    done(std::unexpected(kit::Error::fileSystem("The backups folder is not writable.")));
  };
  std::optional<DatabaseNotice> notice;
  bool deleted = false;
  DatabaseFlows::deleteWithBackup(*f.model, hooks, "people", [&] { deleted = true; },
                                  [&](DatabaseNotice n) { notice = n; });
  ASSERT_TRUE(waitUntil([&] { return notice.has_value(); }));
  EXPECT_FALSE(deleted);
  EXPECT_EQ(notice->title, "Couldn't delete the database");
  EXPECT_EQ(notice->message, "The backups folder is not writable.");
  // The engine's log is checked as well as the callback: a delete could reach the engine without
  // the deleted callback ever running.
  for (const auto& call : f.opener.engine->calls) EXPECT_FALSE(call.starts_with("admin delete_database")) << call;

  // A copy was made, then the engine refused the import: the notice holds
  // the refusal alone, after the reload.
  QTemporaryDir folder;
  const QString file = folder.filePath("ok.ndjson");
  {
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write("{\"type\":\"V\",\"id\":1,\"label\":\"person\"}\n");
  }
  hooks.snapshot = [](QString, std::function<void(WorkspaceHooks::Backup)> done) {
    // Success with a path means a copy was written. The notice below names only the folder part of
    // it, "/backups".
    done(std::optional<QString>("/backups/people-20260101-000000.ndjson"));
  };
  f.opener.engine->adminAnswers["import_ndjson"] = std::unexpected(kit::Error::adminFailed("Import failed"));
  QStringList stages;
  int reloads = 0;
  // Emptied before each further flow, or the next wait would pass at once on the notice left by
  // the one before.
  notice.reset();
  // The flow reports through three callbacks: progress texts, a reload step and the final notice.
  // The reload step is handed a continuation to call when it is done; this one calls it
  // immediately and counts how often it was asked.
  DatabaseFlows::importFrom(
      *f.model, hooks, "people", file, [&](QString text) { stages << text; },
      [&](std::function<void()> reloaded) {
        ++reloads;
        reloaded();
      },
      [&](DatabaseNotice n) { notice = n; });
  ASSERT_TRUE(waitUntil([&] { return notice.has_value(); }));
  EXPECT_EQ(stages.size(), 3);
  EXPECT_EQ(stages.value(0), "Checking ok.ndjson…");
  EXPECT_EQ(stages.value(1), "Saving a copy of people before importing…");
  // Only the start and end are compared, which leaves the text inside the bracket before the
  // counts free. The end also covers the number forms: "1 vertex" is singular, "0 edges" plural.
  EXPECT_TRUE(stages.value(2).startsWith("Importing ok.ndjson (")) << stages.value(2).toStdString();
  EXPECT_TRUE(stages.value(2).endsWith(": 1 vertex and 0 edges) into people…")) << stages.value(2).toStdString();
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(notice->title, "Couldn't import");
  EXPECT_EQ(notice->message, "Import failed. A copy of people from before the import is in /backups.");
  EXPECT_EQ(notice->actionTitle, "Put Back as Before") << "the copy can undo what the import kept";

  // An unreadable file: the failure, after a reload.
  notice.reset();
  // The file doesn't exist, so there is nothing to import, yet the flow still asks for a reload:
  // the shared counter goes from 1 to 2.
  DatabaseFlows::importFrom(
      *f.model, hooks, "people", folder.filePath("missing.ndjson"), [](QString) {},
      [&](std::function<void()> reloaded) {
        ++reloads;
        reloaded();
      },
      [&](DatabaseNotice n) { notice = n; });
  ASSERT_TRUE(waitUntil([&] { return notice.has_value(); }));
  EXPECT_EQ(notice->title, "Couldn't import");
  EXPECT_EQ(reloads, 2);
}

// A server connection that answers every request immediately and ignores what was asked. Any admin
// command gets the same JSON array, so a request for the database list yields "default" and
// "sales".
struct StubRemote final : RemoteTarget {
  void query(std::string, std::string, kit::Completion<std::string> done) override { done(std::string("[0]")); }
  void adminCommand(std::string, nlohmann::json, kit::Completion<std::optional<std::string>> done) override {
    done(std::optional<std::string>{R"(["default","sales"])"});
  }
  void close(std::move_only_function<void()> done) override {
    // An empty std::move_only_function must not be called, so a close without a callback is
    // checked for first.
    if (done) done();
  }
};

TEST(DatabaseDetail, ARemoteTargetOffersNoFilesAndKeepsItsDefault) {
  kit::MemorySettingsStore settings;
  settings.setValue("serveOnLaunch", false);
  ManualClock clock;
  FakeOpener opener;
  // The last argument replaces the step that makes a remote connection. Whatever options it is
  // given, it hands back the stub, so connecting below opens no network connection.
  EngineModel model(settings, opener.opener(), clock, nullptr,
                    [](kit::RemoteOptions, kit::Completion<std::shared_ptr<RemoteTarget>> done) {
                      done(std::shared_ptr<RemoteTarget>(std::make_shared<StubRemote>()));
                    });
  bool opened = false;
  model.open("/data", false, [&] { opened = true; });
  ASSERT_TRUE(waitUntil([&] { return opened; }));
  DatabaseDialogs dialogs;
  {
    // Lives in its own block so that it is destroyed before the model switches to the remote
    // target. The model was opened with false here, and that alone separates this unprotected
    // "default" from the protected one in the next test.
    DatabaseDetail local(model, localWorkspaceHooks(model, {}), dialogs, "default");
    EXPECT_FALSE(local.isProtected()) << "a folder the app does not own";
  }
  const SavedConnection lab{QUuid::createUuid(), "Lab", "10.0.0.5", 8182, "", ""};
  bool saved = false;
  model.saveConnection(lab, std::nullopt, [&](auto) { saved = true; });
  ASSERT_TRUE(waitUntil([&] { return saved; }));
  bool connected = false;
  model.connectTo(lab, [&] { connected = true; });
  ASSERT_TRUE(waitUntil([&] { return connected; }));
  WorkspaceHooks hooks = localWorkspaceHooks(model, {});
  // Answers true for every name, so the hidden card below can only come from the target being
  // remote.
  hooks.isBrain = [](const QString&) { return true; };
  DatabaseDetail remote(model, hooks, dialogs, "default");
  EXPECT_EQ(remote.subtitle(), "On Lab");
  EXPECT_FALSE(remote.exportButton()->isEnabled());
  EXPECT_FALSE(remote.importButton()->isEnabled());
  EXPECT_FALSE(remote.renameButton()->isEnabled());
  EXPECT_EQ(remote.transferText()->text(), "Import and export read and write files on the machine that runs the "
                                           "server, so they're only available for this computer.");
  EXPECT_TRUE(remote.isProtected()) << "a server's default is always kept";
  EXPECT_TRUE(remote.brainCard()->isHidden()) << "a server's databases are never the Brain";
}

TEST(DatabaseDetail, BeforeTheFirstLoadAndTheDefaultOfTheAppsOwnFolder) {
  FakeFixture f;
  DatabaseDialogs dialogs;
  // Checked straight after construction, with no wait, so these are the values shown before any
  // totals have arrived. Unknown totals show a placeholder, while the index count already reads
  // "0".
  DatabaseDetail local(*f.model, localWorkspaceHooks(*f.model, {}), dialogs, "default");
  EXPECT_EQ(local.subtitle(), "On this computer");
  EXPECT_TRUE(local.exportButton()->isEnabled());
  EXPECT_TRUE(local.isProtected());
  EXPECT_EQ(local.deleteText()->text(),
            "The default database is the one the server opens with, so it can't be deleted.");
  // The expected text comes from the tile's own formatter for a missing value, so the test doesn't
  // fix which placeholder is used.
  EXPECT_EQ(local.verticesText(), StatTile::formatValue(std::nullopt, QLocale())) << "the tile's dash before the first load";
  EXPECT_EQ(local.indexCountText(), "0");
}

// ---------------------------------------------------------------- real engine

quint16 freeLoopbackPort() {
  // Listening on port 0 lets the system pick an unused port. The probe closes when it goes out of
  // scope on return, which releases the port for the server under test. 0 means that no port was
  // found, and the caller asserts against it.
  QTcpServer probe;
  if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
  return probe.serverPort();
}

// The real engine on a temporary workspace, with the file panels and the question answered from
// lists. The folder is the first member and so destroyed last: the model that has its data there
// goes before the files do.
struct RealFixture {
  QTemporaryDir folder;
  kit::MemorySettingsStore settings;
  SteadyClock clock;
  std::unique_ptr<EngineModel> model;
  QString backups;
  // One entry is used up per dialog, from the front. A test must add an answer before the click
  // that opens the dialog, because front() on an empty vector is undefined. std::nullopt stands
  // for a cancelled panel.
  std::vector<std::optional<QString>> exportAnswers, importAnswers;
  std::vector<bool> backfillAnswers;
  int backfillQuestions = 0;
  std::function<void()> duringQuestion;  // runs while the backfill question is up

  RealFixture() {
    settings.setValue("serveOnLaunch", false);
    model = std::make_unique<EngineModel>(settings, kitEngineOpener(), clock);
    bool opened = false;
    model->open(folder.filePath("data"), true, [&] { opened = true; });
    EXPECT_TRUE(waitUntil([&] { return opened; }));
    backups = folder.filePath("backups");
  }
  // The callbacks capture this fixture, so it must outlive the view they are passed to. The tests
  // ensure that by declaring the fixture first.
  DatabaseDialogs dialogs() {
    DatabaseDialogs d;
    d.chooseExportFile = [this](QWidget*, QString) {
      auto answer = exportAnswers.front();
      exportAnswers.erase(exportAnswers.begin());
      return answer;
    };
    d.chooseImportFile = [this](QWidget*) {
      auto answer = importAnswers.front();
      importAnswers.erase(importAnswers.begin());
      return answer;
    };
    d.confirmBackfill = [this](QWidget*, QString) {
      ++backfillQuestions;
      // Runs before the answer is returned, so a test can look at the view's state while the
      // question is still open.
      if (duringQuestion) duringQuestion();
      const bool answer = backfillAnswers.front();
      backfillAnswers.erase(backfillAnswers.begin());
      return answer;
    };
    return d;
  }
  // Returns void because ASSERT needs that. A failed ASSERT ends this helper only, and the calling
  // test goes on.
  void run(const QString& statement, const QString& database) {
    std::optional<QueryOutcome> outcome;
    model->run(statement, database, false, [&](QueryOutcome o) { outcome = std::move(o); });
    ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }));
    ASSERT_TRUE(outcome->result.has_value());
  }
  // A folder that doesn't exist yet gives an empty list, so this also works before the first
  // backup is made.
  QStringList backupFiles(const QString& database) const {
    return QDir(backups).entryList({database + "-*.ndjson"}, QDir::Files);
  }
};

// A file that turns bad after its check (here: between the check and the
// import) stops the import part way: the notice says where, why and what
// stayed, and puts the database back from the copy in one step.
TEST(DatabasesRealEngine, AnImportThatStopsPartWaySaysWhatItKeptAndPutsTheDatabaseBack) {
  RealFixture f;
  // One vertex from before the import, so there is something to copy and a known state to return
  // to: 1 vertex and 0 edges.
  f.run("g.addV('person').property('name','ada')", "default");
  const QString file = f.folder.filePath("many.ndjson");
  {
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    for (int id = 1; id <= 5000; ++id) out.write(QString("{\"type\":\"V\",\"id\":%1,\"label\":\"person\"}\n").arg(id).toUtf8());
  }
  WorkspaceHooks hooks = localWorkspaceHooks(*f.model, f.backups);
  hooks.snapshot = [snapshot = hooks.snapshot, file](QString database, std::function<void(WorkspaceHooks::Backup)> done) {
    snapshot(database, [file, done](WorkspaceHooks::Backup backup) {
      {
        // Closed (so written out) before the import may read it.
        QFile out(file);
        if (out.open(QIODevice::Append)) out.write("{\"type\":\"V\",\"id\":\"oops\",\"label\":\"person\"}\n");
      }
      done(backup);
    });
  };
  DatabasesView view(*f.model, hooks, f.dialogs());
  view.select("default");
  auto* detail = view.detail();
  ASSERT_NE(detail, nullptr);
  ASSERT_TRUE(waitUntil([&] { return detail->verticesText() == "1"; }));
  f.importAnswers = {file};
  detail->importButton()->click();
  ASSERT_TRUE(waitUntil([&] { return view.noticeCount() == 1; }));
  EXPECT_EQ(view.lastNotice()->title, "Couldn't import");
  EXPECT_EQ(view.lastNotice()->message,
            "The import stopped at line 5001 (invalid vertex id): a line isn't a vertex or edge record the import "
            "reads. Correct that line in the file. (MalformedImportLine) The 4000 vertices and 0 edges imported "
            "before it stay in the database. A copy of default from before the import is in " +
                QFileInfo(f.backups).absoluteFilePath() + ".");
  // Both spellings are accepted because digit grouping depends on the locale.
  ASSERT_TRUE(waitUntil([&] { return detail->verticesText() == "4,001" || detail->verticesText() == "4001"; }))
      << detail->verticesText().toStdString();
  ASSERT_EQ(view.lastNotice()->actionTitle, "Put Back as Before");
  ASSERT_TRUE(view.lastNotice()->action);
  // The action reports its outcome through the callback it is given. Passing that on to the view
  // raises the notice count to 2, which is the sign that the database has been put back.
  view.lastNotice()->action([&](DatabaseNotice next) { view.showNotice(next); });
  ASSERT_TRUE(waitUntil([&] { return view.noticeCount() == 2; }));
  EXPECT_EQ(view.lastNotice()->title, "Put back") << view.lastNotice()->message.toStdString();
  // The outer optional tells whether the callback has run, the inner one whether totals were
  // delivered. They are asked of the model directly, so the check doesn't depend on what the view
  // last loaded.
  std::optional<std::optional<EngineModel::Totals>> totals;
  f.model->totals("default", [&](auto t) { totals = t; });
  ASSERT_TRUE(waitUntil([&] { return totals.has_value(); }));
  EXPECT_EQ(*totals, (EngineModel::Totals{1, 0}));
}

TEST(DatabasesRealEngine, CreateExportImportIndexRenameAndDelete) {
  RealFixture f;
  // Two vertices and one edge from ada to bob. The later counts build on these: 2 and 1 after one
  // import, 4 and 2 after two.
  f.run("g.addV('person').property('name','ada').as('a').addV('person').property('name','bob').addE('knows')"
        ".from('a')",
        "default");
  DatabasesView view(*f.model, localWorkspaceHooks(*f.model, f.backups), f.dialogs());
  ASSERT_TRUE(waitUntil([&] { return view.rowTexts().contains("default"); }));
  EXPECT_EQ(view.detail(), nullptr);

  // Create "people" through the sheet: it is selected.
  auto* create = view.showCreate();
  create->nameField()->setText("people");
  create->createButton()->click();
  ASSERT_TRUE(waitUntil([&] { return view.detail() && view.detail()->name() == "people"; }));
  EXPECT_EQ(view.selection(), QString("people"));

  // Export "default".
  view.select("default");
  ASSERT_NE(view.detail(), nullptr);
  auto* detail = view.detail();
  ASSERT_TRUE(waitUntil([&] { return detail->verticesText() == "2"; }));
  EXPECT_EQ(detail->edgesText(), "1");
  EXPECT_TRUE(detail->isProtected()) << "the app's own default database";
  EXPECT_FALSE(detail->deleteButton()->isEnabled());
  f.exportAnswers = {std::nullopt};
  detail->exportButton()->click();
  EXPECT_FALSE(detail->busy()) << "a cancelled panel changes nothing";
  EXPECT_EQ(view.noticeCount(), 0);
  const QString file = f.folder.filePath("graph.ndjson");
  f.exportAnswers = {file};
  detail->exportButton()->click();
  // The export finishes through the event loop, so the state right after the click is the working
  // one: busy, with an activity line and the other actions disabled.
  EXPECT_TRUE(detail->busy());
  EXPECT_TRUE(detail->activity()->activityText().startsWith("Exporting default to graph.ndjson…"));
  EXPECT_FALSE(detail->importButton()->isEnabled());
  ASSERT_TRUE(waitUntil([&] { return view.noticeCount() == 1; }));
  EXPECT_EQ(view.lastNotice()->title, "Exported");
  EXPECT_EQ(view.lastNotice()->message, "Wrote default to graph.ndjson.");
  EXPECT_FALSE(detail->busy());
  EXPECT_TRUE(detail->activity()->isHidden());

  // Import into the empty "people": no copy is made.
  view.select("people");
  // Fetched again after each change of selection, since the view's detail belongs to the selected
  // database.
  detail = view.detail();
  f.importAnswers = {file};
  detail->importButton()->click();
  EXPECT_EQ(detail->activity()->activityText(), "Checking graph.ndjson…") << "the check runs off the GUI thread";
  ASSERT_TRUE(waitUntil([&] { return view.noticeCount() == 2; }));
  EXPECT_EQ(view.lastNotice()->title, "Imported") << view.lastNotice()->message.toStdString();
  EXPECT_TRUE(view.lastNotice()->message.startsWith("Added graph.ndjson to people: 2 vertices and 1 edge in "))
      << view.lastNotice()->message.toStdString();
  EXPECT_TRUE(view.lastNotice()->message.endsWith(" s.")) << "the time it took";
  EXPECT_TRUE(view.lastNotice()->actionTitle.isEmpty());
  // No wait is needed: the flow reloads first and gives its notice afterwards, so the new count is
  // already shown when the notice appears.
  EXPECT_EQ(detail->verticesText(), "2") << "reloaded";
  EXPECT_TRUE(f.backupFiles("people").isEmpty());

  // Again: now a copy is kept first, and the notice says where.
  f.importAnswers = {file};
  detail->importButton()->click();
  ASSERT_TRUE(waitUntil([&] { return view.noticeCount() == 3; }));
  EXPECT_TRUE(view.lastNotice()->message.startsWith("Added graph.ndjson to people: 2 vertices and 1 edge in "));
  EXPECT_TRUE(view.lastNotice()->message.endsWith(" s. A copy of people from before the import is in " +
                                                  QFileInfo(f.backups).absoluteFilePath() + "."))
      << view.lastNotice()->message.toStdString();
  EXPECT_EQ(f.backupFiles("people").size(), 1);
  // Importing the same file twice adds its records again and doesn't merge them by id: 2 + 2
  // vertices.
  EXPECT_EQ(detail->verticesText(), "4");

  // A bad line stops the import before anything is copied or written.
  const QString bad = f.folder.filePath("bad.ndjson");
  qsizetype badLine = 0;
  {
    QFile out(bad);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    QFile in(file);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    const QByteArray good = in.readAll();
    badLine = good.count('\n') + 1;
    out.write(good);
    out.write("not json\n");
  }
  f.importAnswers = {bad};
  detail->importButton()->click();
  ASSERT_TRUE(waitUntil([&] { return view.noticeCount() == 4; }));
  EXPECT_EQ(view.lastNotice()->title, "Couldn't import");
  EXPECT_TRUE(view.lastNotice()->message.startsWith(QString("bad.ndjson can't be imported: line %1: ").arg(badLine)))
      << view.lastNotice()->message.toStdString();
  EXPECT_TRUE(view.lastNotice()->message.endsWith(
      ". Nothing was imported. Export the database again with Export… in the Databases section, and import that "
      "file."));
  EXPECT_EQ(f.backupFiles("people").size(), 1) << "no copy for a file that fails the check";
  std::optional<std::optional<EngineModel::Totals>> totals;
  f.model->totals("people", [&](auto t) { totals = t; });
  ASSERT_TRUE(waitUntil([&] { return totals.has_value(); }));
  // Unchanged from the second import. Had the good lines ahead of the bad one been imported, this
  // would be 6 and 3.
  EXPECT_EQ(*totals, (EngineModel::Totals{4, 2}));

  // An index over existing data asks first.
  EXPECT_FALSE(detail->addButton()->isEnabled());
  // The blanks around both values are deliberate: the index below is stored under "name", not "
  // name", so the form trims what was typed.
  detail->labelField()->setText("  person ");
  detail->propertyField()->setText(" ");
  EXPECT_FALSE(detail->addButton()->isEnabled()) << "blanks only";
  detail->propertyField()->setText(" name");
  EXPECT_TRUE(detail->addButton()->isEnabled());
  f.backfillAnswers = {false};
  // Asked before anything starts: no activity line counts while it waits.
  std::vector<std::pair<bool, bool>> whileAsked;  // busy, activity line shown
  f.duringQuestion = [&] { whileAsked.emplace_back(detail->busy(), detail->activity()->isVisibleTo(detail)); };
  detail->addButton()->click();
  ASSERT_TRUE(waitUntil([&] { return !detail->busy(); }));
  EXPECT_EQ(f.backfillQuestions, 1);
  EXPECT_EQ(whileAsked, (std::vector<std::pair<bool, bool>>{{false, false}}));
  EXPECT_EQ(detail->labelField()->text(), "  person ") << "declined: the form keeps its values";
  EXPECT_TRUE(detail->indexes().empty());
  EXPECT_EQ(view.noticeCount(), 4) << "declining reports nothing";
  // The declined form kept its values, so a second click asks again about the same index, and this
  // time the answer is yes.
  f.backfillAnswers = {true};
  detail->addButton()->click();
  ASSERT_TRUE(waitUntil([&] { return !detail->busy(); }));
  EXPECT_EQ(f.backfillQuestions, 2);
  EXPECT_EQ(whileAsked.size(), 2u);
  EXPECT_EQ(whileAsked.back(), std::make_pair(false, false));
  // The hook captures the detail, which the rename below replaces, so it is dropped before it
  // could be called with an old pointer.
  f.duringQuestion = {};
  ASSERT_EQ(detail->indexes().size(), 1u);
  EXPECT_EQ(detail->indexes()[0].elementType, "vertex");
  EXPECT_EQ(detail->indexes()[0].propertyKey, "name");
  EXPECT_EQ(detail->indexCountText(), "1");
  EXPECT_TRUE(detail->labelField()->text().isEmpty());
  EXPECT_EQ(view.noticeCount(), 4);

  // Rename "people" to "team": copied through a backup file, then selected.
  auto* rename = detail->showRename();
  rename->nameField()->setText("team");
  rename->show();
  rename->renameButton()->click();
  EXPECT_TRUE(rename->working());
  // Applies the pending layout now, so the picture and the check for clipped texts see the sheet's
  // final sizes with the activity line in place.
  rename->layout()->activate();
  testing::keepShot(*rename, QStringLiteral("rename-sheet-working"));
  EXPECT_EQ(clippedTexts(*rename).join(" | ").toStdString(), "") << "the activity is shown whole";
  EXPECT_FALSE(rename->cancelButton()->isEnabled());
  ASSERT_TRUE(waitUntil([&] { return view.selection() == QString("team") && view.detail(); }));
  EXPECT_FALSE(f.model->databases().contains("people"));
  // One copy is from the second import and one from the rename itself.
  EXPECT_EQ(f.backupFiles("people").size(), 2) << "the copy the rename went through stays";
  detail = view.detail();
  // The new detail loads on its own, so its values are waited for. They show that the rename
  // carried over the index as well as the 4 vertices.
  ASSERT_TRUE(waitUntil([&] { return detail->verticesText() == "4" && detail->indexes().size() == 1; }));

  // Delete "team": a backup first, then the database goes.
  auto* remove = view.showDelete("team");
  const QString withCopy = "This removes the database and everything in it. A copy is saved in this workspace's "
                           "backups folder first. Type the name to confirm.";
  EXPECT_EQ(remove->explanation()->text(), withCopy);
  remove->nameField()->setText("team");
  remove->deleteButton()->click();
  ASSERT_TRUE(waitUntil([&] { return !f.model->databases().contains("team"); }));
  // The name leaves the model's list and the view clears its selection as separate steps, so each
  // is waited for. A successful delete adds no notice: the count stays at 4.
  ASSERT_TRUE(waitUntil([&] { return !view.selection(); }));
  EXPECT_EQ(f.backupFiles("team").size(), 1);
  EXPECT_EQ(view.noticeCount(), 4);

  // An empty database is deleted without a backup.
  auto* again = view.showCreate();
  again->nameField()->setText("empty");
  again->createButton()->click();
  ASSERT_TRUE(waitUntil([&] { return f.model->databases().contains("empty"); }));
  auto* removeEmpty = view.showDelete("empty");
  // The sheet can promise no copy only once it knows the database is empty, so this text is waited
  // for and not read straight away.
  ASSERT_TRUE(waitUntil([&] {
    return removeEmpty->explanation()->text() ==
           "This removes the database. It holds nothing, so no copy is saved. Type the name to confirm.";
  })) << "says no copy is made, truthfully";
  removeEmpty->show();
  removeEmpty->layout()->activate();
  testing::keepShot(*removeEmpty, QStringLiteral("delete-empty-sheet"));
  removeEmpty->nameField()->setText("empty");
  removeEmpty->deleteButton()->click();
  ASSERT_TRUE(waitUntil([&] { return !f.model->databases().contains("empty"); }));
  EXPECT_TRUE(f.backupFiles("empty").isEmpty());
}

TEST(DatabasesRealEngine, RenameIsNotOfferedWhileTheServerServesTheDatabase) {
  RealFixture f;
  DatabasesView view(*f.model, localWorkspaceHooks(*f.model, f.backups), f.dialogs());
  ASSERT_TRUE(waitUntil([&] { return view.rowTexts().contains("default"); }));
  view.select("default");
  auto* detail = view.detail();
  ASSERT_NE(detail, nullptr);
  EXPECT_TRUE(detail->renameButton()->isEnabled());
  const quint16 port = freeLoopbackPort();
  ASSERT_NE(port, 0);
  // The port is set before the start, so the server listens on the free one just found.
  ASSERT_TRUE(f.model->setPort(port));
  bool started = false;
  f.model->startServer([&] { started = true; });
  ASSERT_TRUE(waitUntil([&] { return started; }));
  ASSERT_EQ(f.model->serverState(), EngineModel::ServerState::serving) << f.model->serverStatusText().toStdString();
  EXPECT_TRUE(servedToOtherClients(*f.model, "default"));
  // The same detail is used throughout, without selecting again: the button has to follow the
  // server's state by itself, going off when serving starts and on again after the stop.
  EXPECT_FALSE(detail->renameButton()->isEnabled());
  EXPECT_EQ(detail->renameButton()->toolTip(),
            "The server is serving this database to other clients. Stop the server to rename it.");
  bool stopped = false;
  f.model->stopServer([&] { stopped = true; });
  ASSERT_TRUE(waitUntil([&] { return stopped; }));
  EXPECT_TRUE(detail->renameButton()->isEnabled());
}

}  // namespace
}  // namespace ostrel::app
