// What the desktop says is what is so: the finder shows only results of the
// database and target chosen now, the card under the pointer is the one
// highlighted, the canvas opens with every card in view, the new-workspace
// sheet refuses a name as it is typed, and the smaller texts (a document's
// id, where a server's password is, a taken database name, where a picture
// was saved) are true; opening Settings makes no database. The whole Desktop
// over the real engine, offscreen; a server is played by a fake peer.
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGraphicsView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QUndoStack>

#include <gtest/gtest.h>

#include <atomic>

#include "app/models/assistant_model.h"
#include "app/models/console_model.h"
#include "app/models/engine_model.h"
#include "app/models/graph_view_model.h"
#include "app/models/pattern_find_model.h"
#include "app/models/pattern_section_model.h"
#include "app/models/workspace_model.h"
#include "app/views/connections/connection_views.h"
#include "app/views/connections/workspace_views.h"
#include "app/views/console/console_view.h"
#include "app/views/console/gremlin_editor.h"
#include "app/views/databases/database_picker.h"
#include "app/views/databases/databases_view.h"
#include "app/views/databases/empty_database_prompt.h"
#include "app/views/documents/documents_view.h"
#include "app/views/find/pattern_canvas_view.h"
#include "app/views/find/pattern_find_view.h"
#include "app/views/find/pattern_list_editor.h"
#include "app/views/find/pattern_results_view.h"
#include "app/views/find/pattern_vertex_card.h"
#include "app/views/graph/graph_view.h"
#include "app/views/settings/settings_window.h"
#include "app/views/shared/desktop.h"
#include "app/views/shared/main_window.h"
#include "tests/app/app_test_support.h"
#include "tests/app/desktop_fixture.h"
#include "tests/app/surface_checks.h"

namespace ostrel::app {
namespace {

using testing::keepShot;
using testing::waitUntil;
using Section = MainWindow::Section;

// The fixture's memory store, counting reads: reading a locked keyring asks
// the user to unlock it, so a read is made only where the password is needed.
struct CountingSecretStore final : SecretStore {
  explicit CountingSecretStore(MemorySecretStore& memory) : memory(memory) {}
  void read(QString service, QString account,
            std::function<void(std::expected<std::optional<QString>, SecretError>)> done) override {
    ++reads;
    memory.read(std::move(service), std::move(account), std::move(done));
  }
  void write(QString service, QString account, QString secret,
             std::function<void(std::expected<void, SecretError>)> done) override {
    memory.write(std::move(service), std::move(account), std::move(secret), std::move(done));
  }
  void remove(QString service, QString account, std::function<void(std::expected<void, SecretError>)> done) override {
    memory.remove(std::move(service), std::move(account), std::move(done));
  }

  MemorySecretStore& memory;
  int reads = 0;
};

class DesktopTruths : public testing::DesktopFixture {
 public:
  void SetUp() override {
    secretStore = &counted;
    windowSize = QSize(1400, 900);
    launch(kitEngineOpener(), [](kit::RemoteOptions, kit::Completion<std::shared_ptr<RemoteTarget>> done) {
      done(std::shared_ptr<RemoteTarget>(std::make_shared<testing::QuietServer>()));
    });
  }

  void listDatabases() {
    bool listed = false;
    engine->refreshDatabases([&] { listed = true; });
    ASSERT_TRUE(waitUntil([&] { return listed; }));
  }

  // The Find section with a pattern of `cards` vertices in a chain (the
  // first of label `label`), its results searched for.
  FindView& findWithPattern(int cards, const QString& label) {
    bool installed = false;
    desktop->find().findVerticesLike(label, {}, QStringLiteral("default"), *engine, [&] { installed = true; });
    EXPECT_TRUE(waitUntil([&] { return installed && window().section() == Section::find; }));
    auto& find = section<FindView>(Section::find);
    for (int more = 1; more < cards; ++more) {
      const auto outline = desktop->find().prototype().outline();
      find.section().connectAnyEdge(outline.back().vertex->id);
    }
    return find;
  }

  void search(FindView& find) {
    bool searched = false;
    find.section().search([&] { searched = true; });
    ASSERT_TRUE(waitUntil([&] { return searched; }));
  }

  // The card with this number, as the list editor shows it.
  VertexCard* card(FindView& find, int number) {
    for (auto* shown : find.listEditor()->findChildren<VertexCard*>())
      if (shown->isVisible() && find.section().cardNumber(shown->vertex()) == number) return shown;
    return nullptr;
  }

  void enter(QWidget* widget) {
    QEnterEvent event(QPointF(5, 5), widget->mapTo(widget->window(), QPointF(5, 5)), widget->mapToGlobal(QPointF(5, 5)));
    QApplication::sendEvent(widget, &event);
  }

  CountingSecretStore counted{secrets};
};

// --- the finder

// Results are shown only under the database, target and workspace they
// were found in: choosing another database (wherever it is chosen), target
// or workspace takes them away, also when the answer comes after the
// switch. A search whose database alone was changed while it ran shows its
// answer under a title that names its database, and its graph reads there.
TEST_F(DesktopTruths, FindResultsAreShownOnlyWhereTheyWereFound) {
  write("g.addV('city').property('name','a').addV('city').property('name','b')", "default");
  write("g.addV('city').property('name','p')", "people");
  listDatabases();
  auto pick = [](DatabasePicker* picker) {
    picker->setCurrentIndex(picker->findText(QStringLiteral("people")));
    emit picker->activated(picker->currentIndex());
  };
  auto connect = [](DesktopTruths& self) {
    const SavedConnection saved{QUuid::createUuid(), QStringLiteral("Lab"), QStringLiteral("127.0.0.1"), 8182,
                                QString(), QStringLiteral("default")};
    self.engine->saveConnection(saved, std::nullopt);
    self.engine->connectTo(saved);
  };
  struct Case {
    const char* how;
    std::function<void(DesktopTruths&, FindView&)> change;
    bool whileTheSearchRuns;
    QString title;  // "Matches": nothing is shown
  };
  const QString taken = QStringLiteral("Matches");
  const std::vector<Case> cases = {
      {"the finder's own picker", [&](DesktopTruths&, FindView& find) { pick(find.databasePicker()); }, false, taken},
      {"the console's picker",
       [&](DesktopTruths& self, FindView&) { pick(self.window().console()->databasePicker()); }, false, taken},
      {"a database chosen while the search runs",
       [](DesktopTruths&, FindView& find) { find.section().setDatabase(QStringLiteral("people")); }, true,
       QStringLiteral("2 vertices in \u201Cdefault\u201D")},
      {"another target", [&](DesktopTruths& self, FindView&) { connect(self); }, false, taken},
      {"another target while the search runs", [&](DesktopTruths& self, FindView&) { connect(self); }, true, taken},
      {"another workspace (its own default)",
       [](DesktopTruths& self, FindView&) {
         bool switched = false;
         self.desktop->workspaces().create(QStringLiteral("Other"), self.home.path(), false, [&] { switched = true; });
         ASSERT_TRUE(waitUntil([&] { return switched; }));
         ASSERT_EQ(self.desktop->workspaces().current()->name(), "Other");
       },
       false, taken},
  };
  for (const auto& c : cases) {
    FindView& find = findWithPattern(1, QStringLiteral("city"));
    find.section().setDatabase(QStringLiteral("default"));
    ASSERT_TRUE(waitUntil([&] { return find.databasePicker()->currentText() == QStringLiteral("default"); }));
    if (c.whileTheSearchRuns) {
      // The answer is queued for the GUI thread; the change comes first.
      bool searched = false;
      find.section().search([&] { searched = true; });
      c.change(*this, find);
      ASSERT_TRUE(waitUntil([&] { return searched; })) << c.how;
    } else {
      search(find);
      ASSERT_TRUE(find.section().graph().has_value()) << c.how;
      EXPECT_EQ(find.section().resultsTitle(), QStringLiteral("2 vertices")) << c.how;
      c.change(*this, find);
    }
    ASSERT_TRUE(waitUntil([&] { return !find.section().running(); })) << c.how;
    EXPECT_EQ(find.section().resultsTitle(), c.title) << c.how;
    if (c.title != taken) {
      ASSERT_TRUE(waitUntil([&] { return find.databasePicker()->currentText() == QStringLiteral("people"); }));
      ASSERT_TRUE(waitUntil([&] { return find.results()->body() == PatternResultsPane::Body::graph; })) << c.how;
      auto* graph = find.results()->findChild<GraphView*>();
      ASSERT_NE(graph, nullptr);
      EXPECT_EQ(graph->model().database(), QStringLiteral("default")) << c.how << ": it reads where it was found";
      keepShot(find, QStringLiteral("find-answer-of-a-database-changed-while-it-ran"));
    } else {
      EXPECT_FALSE(find.section().outcome().has_value()) << c.how;
      EXPECT_FALSE(find.section().graph().has_value()) << c.how;
      EXPECT_NE(find.results()->body(), PatternResultsPane::Body::graph) << c.how;
      if (find.section().database() == QStringLiteral("people"))
        keepShot(find, QStringLiteral("find-after-another-database-was-chosen"));
    }
    if (engine->remoteTarget()) {
      bool back = false;
      engine->useLocal([&] { back = true; });
      ASSERT_TRUE(waitUntil([&] { return back; }));
    } else if (find.section().database() == QStringLiteral("people")) {
      search(find);
      EXPECT_EQ(find.section().resultsTitle(), QStringLiteral("1 vertex")) << c.how << ": Find searches people";
    }
  }
}

// The vertices of the card under the pointer stand out, and only while it
// is: a card that goes away under the pointer (removed, undone) hears no
// leave, and its number must not stay highlighted for the next search.
TEST_F(DesktopTruths, OnlyTheCardUnderThePointerIsHighlighted) {
  write("g.addV('city').property('name','a').as('a').addV('city').property('name','b').addE('road').from('a')",
        "default");
  struct Case {
    const char* how;
    std::function<void(DesktopTruths&, FindView&, VertexCard*)> takeAway;
  };
  const std::vector<Case> cases = {
      {"its remove button",
       [](DesktopTruths&, FindView&, VertexCard* second) {
         QToolButton* remove = nullptr;
         for (auto* button : second->findChildren<QToolButton*>())
           if (button->accessibleName() == QStringLiteral("Remove vertex")) remove = button;
         ASSERT_NE(remove, nullptr);
         QTest::mouseClick(remove, Qt::LeftButton);
       }},
      {"Undo", [](DesktopTruths& self, FindView&, VertexCard*) { self.window().undoAction()->trigger(); }},
  };
  for (const auto& c : cases) {
    FindView& find = findWithPattern(2, QStringLiteral("city"));
    ASSERT_TRUE(waitUntil([&] { return card(find, 2) != nullptr; })) << c.how;
    search(find);
    ASSERT_TRUE(waitUntil([&] { return find.results()->body() == PatternResultsPane::Body::graph; })) << c.how;
    auto* graph = find.results()->findChild<GraphView*>();
    ASSERT_NE(graph, nullptr);
    EXPECT_TRUE(graph->model().highlight().empty()) << c.how;

    enter(card(find, 2));
    EXPECT_FALSE(graph->model().highlight().empty()) << c.how << ": card 2's match stands out";
    c.takeAway(*this, find, card(find, 2));
    ASSERT_TRUE(waitUntil([&] { return desktop->find().prototype().vertices.size() == 1; })) << c.how;
    EXPECT_EQ(find.section().hoveredCard(), std::nullopt) << c.how << ": no card is under the pointer";

    // A second card again, and a search: nothing is under the pointer.
    find.section().connectAnyEdge(desktop->find().prototype().vertices.front().id);
    search(find);
    ASSERT_TRUE(waitUntil([&] { return find.results()->body() == PatternResultsPane::Body::graph; })) << c.how;
    graph = find.results()->findChild<GraphView*>();
    ASSERT_TRUE(waitUntil([&] { return graph != nullptr && !find.section().badges().empty(); })) << c.how;
    EXPECT_TRUE(graph->model().highlight().empty()) << c.how << ": nothing dimmed while the pointer is elsewhere";
    keepShot(find, QStringLiteral("find-no-card-under-the-pointer"));
  }
}

// Cards sit 400 points apart, wider than the editor pane's usual width:
// opening the canvas widens the pane as far as the results allow and zooms
// out when that is not enough, so that every card is in view.
TEST_F(DesktopTruths, TheCanvasOpensWithEveryCardInView) {
  struct Case {
    QSize window;
    int cards;
    bool actualSize;  // the pane alone makes room
  };
  const Case cases[] = {
      {{1400, 900}, 2, true},
      {{1100, 700}, 2, false},
      {{1400, 900}, 3, false},
  };
  for (const auto& c : cases) {
    window().resize(c.window);
    QApplication::processEvents();
    FindView& find = findWithPattern(c.cards, QStringLiteral("city"));
    find.section().setEditorStyle(FindSectionModel::EditorStyle::list);
    find.section().setCanvasScale(1);
    QTest::mouseClick(find.editorStylePicker()->button(static_cast<int>(FindSectionModel::EditorStyle::canvas)),
                      Qt::LeftButton);
    PatternCanvasView* canvas = find.canvas();
    auto inView = [&] {
      const QRect viewport = canvas->view()->viewport()->rect();
      const auto outline = desktop->find().prototype().outline();
      if (static_cast<int>(outline.size()) != c.cards) return false;
      for (const auto& entry : outline) {
        VertexCard* shown = canvas->card(entry.vertex->id);
        if (shown == nullptr) return false;
        const QRectF frame(canvas->cardPosition(entry.vertex->id), QSizeF(shown->size()));
        if (!viewport.contains(canvas->view()->mapFromScene(frame).boundingRect())) return false;
      }
      return true;
    };
    EXPECT_TRUE(waitUntil(inView)) << c.window.width() << " wide, " << c.cards << " cards";
    EXPECT_EQ(find.section().canvasScale() == 1, c.actualSize) << find.section().canvasScale();
    EXPECT_GE(find.section().canvasScale(), 0.25);
    // The results pane gave up room: what it shows still fits in it.
    if (find.results()->body() == PatternResultsPane::Body::emptyDatabase) {
      QWidget* prompt = find.results()->emptyDatabasePrompt();
      QApplication::processEvents();
      for (QWidget* part : prompt->findChildren<QWidget*>()) {
        if (!part->isVisible()) continue;
        const QRect at(part->mapTo(prompt, QPoint(0, 0)), part->size());
        EXPECT_TRUE(prompt->rect().contains(at)) << c.window.width() << ": " << part->metaObject()->className();
      }
    }
    keepShot(window(), QStringLiteral("canvas-opens-%1-cards-%2").arg(c.cards).arg(c.window.width()));
    find.section().setEditorStyle(FindSectionModel::EditorStyle::list);
  }

  // Back in the section with the pattern as it was left, the canvas keeps
  // the zoom the user chose, though cards are out of view at it.
  auto& find = section<FindView>(Section::find);
  auto settle = [] {
    for (int round = 0; round < 3; ++round) QApplication::processEvents();  // the queued fitting
  };
  find.section().setEditorStyle(FindSectionModel::EditorStyle::canvas);
  settle();
  find.section().setCanvasScale(2);
  window().setSection(Section::console);
  window().setSection(Section::find);
  settle();
  EXPECT_EQ(find.section().canvasScale(), 2);
}

// --- the new-workspace sheet

// The sheet judges the name with the rules the workspace model makes the
// folder by, while it is typed: a refused name never reaches the path
// preview, Create stays off, and pressing it anyway keeps the sheet open
// with what was typed.
TEST_F(DesktopTruths, ANewWorkspaceNameIsJudgedAsItIsTyped) {
  QTemporaryDir parent;
  ASSERT_TRUE(parent.isValid());
  // One level down, so that "../x" is a path of this test's own, whatever
  // the machine holds beside its temporary folder.
  const QString folder = QDir::cleanPath(parent.path()) + QStringLiteral("/workspaces");
  ASSERT_TRUE(QDir().mkpath(folder));
  QDir(folder).mkpath(QStringLiteral("Taken"));
  QFile manifest(QDir(folder).filePath(QStringLiteral("Taken/workspace.json")));
  ASSERT_TRUE(manifest.open(QIODevice::WriteOnly));
  manifest.close();

  auto* card = window().findChild<WorkspaceCardBase*>();
  ASSERT_NE(card, nullptr);
  QPointer<NewWorkspaceSheet> sheet = card->showNew();
  ASSERT_NE(sheet, nullptr);
  sheet->open();
  sheet->chooseLocation = [folder](QWidget*) { return std::optional<QString>(folder); };
  sheet->pickLocation();
  const QString invalid = WorkspaceModel::message(kit::WorkspaceError::invalidName({}));
  struct Case {
    QString name;
    QString caption;
    QString path;  // the preview's last part
    bool enabled;
  };
  const Case cases[] = {
      {"", "Give the workspace a name.", "…", false},
      {"   ", "Give the workspace a name.", "…", false},
      {"../x", invalid, "…", false},
      {"..", invalid, "…", false},
      {".", invalid, "…", false},
      {"a/b", invalid, "…", false},
      {"Taken", "There is a workspace in that folder already.", "Taken", false},
      {"  Research ", " ", "Research", true},
  };
  for (const auto& c : cases) {
    sheet->nameField()->setText(c.name);
    EXPECT_EQ(sheet->problemLabel()->text(), c.caption) << c.name.toStdString();
    EXPECT_EQ(sheet->pathLabel()->text(), folder + "/" + c.path) << c.name.toStdString();
    EXPECT_EQ(sheet->createButton()->isEnabled(), c.enabled) << c.name.toStdString();
  }

  sheet->nameField()->setText(QStringLiteral("../x"));
  keepShot(*sheet, QStringLiteral("new-workspace-refused-name"));
  sheet->create();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_FALSE(sheet.isNull()) << "refused in the sheet, which stays";
  EXPECT_TRUE(sheet->isVisible()) << "refused in the sheet, which stays";
  EXPECT_EQ(sheet->nameField()->text(), QStringLiteral("../x")) << "what was typed stays";
  EXPECT_FALSE(QFileInfo::exists(QDir(folder).filePath(QStringLiteral("../x")))) << "nothing made outside the folder";
  EXPECT_EQ(desktop->workspaces().items().size(), 1u);
  EXPECT_EQ(desktop->workspaces().problem(), std::nullopt);

  sheet->nameField()->setText(QStringLiteral("Research"));
  QTest::mouseClick(sheet->createButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] {
    const auto& current = desktop->workspaces().current();
    return current && current->name() == "Research" && !desktop->workspaces().isSwitching();
  }));
  EXPECT_TRUE(QFileInfo::exists(QDir(folder).filePath(QStringLiteral("Research/workspace.json"))));
}

// --- the smaller texts

// A store that numbers documents shows that number as a document's "_id":
// finding by it finds the document, the chosen collection's first, else
// another collection's (whose JSON names its collection); the vertex id
// the table shows finds it too; a number of neither says so.
TEST_F(DesktopTruths, ADocumentIsFoundByTheIdItsJsonShows) {
  auto store = [&](const std::string& collection, const std::string& entity) {
    std::atomic<bool> stored{false};
    engine->localEngine()->document(R"({"op":"store","label":")" + collection + R"(","entity":)" + entity + "}",
                                    "default", [&](auto reply) {
                                      EXPECT_TRUE(reply.has_value());
                                      stored = true;
                                    });
    ASSERT_TRUE(waitUntil([&] { return stored.load(); }));
  };
  store("people", R"({"name":"Ann"})");
  store("people", R"({"name":"Bo"})");
  store("other", R"({"name":"Zed"})");
  listDatabases();
  window().setSection(Section::documents);
  auto& documents = section<DocumentsView>(Section::documents);
  QTest::mouseClick(documents.reloadButton(), Qt::LeftButton);  // written behind the browser's back
  ASSERT_TRUE(waitUntil([&] { return documents.browser().collections().size() == 2; }));

  // What the browser shows of a document: its vertex id in the table, its
  // "_id" in its JSON.
  struct Shown {
    QString number;
    QString vertexId;
  };
  auto shown = [&](const QString& collection, int rows, int row, const QString& name) {
    documents.browser().selectCollection(collection);
    EXPECT_TRUE(waitUntil([&] { return documents.table()->rowCount() == rows; })) << collection.toStdString();
    documents.table()->selectRow(row);
    EXPECT_TRUE(waitUntil([&] {
      return documents.browser().documentText() && documents.browser().documentText()->contains(name);
    })) << name.toStdString();
    const auto json = nlohmann::json::parse(documents.browser().documentText()->toStdString());
    EXPECT_EQ(json.value("_label", ""), collection.toStdString());
    return Shown{QString::number(json.at("_id").get<std::int64_t>()), documents.table()->item(row, 0)->text()};
  };
  const Shown ann = shown(QStringLiteral("people"), 2, 0, QStringLiteral("Ann"));
  const Shown bo = shown(QStringLiteral("people"), 2, 1, QStringLiteral("Bo"));
  const Shown zed = shown(QStringLiteral("other"), 1, 0, QStringLiteral("Zed"));
  ASSERT_TRUE(ann.number != zed.number && bo.number != zed.number) << "the store numbers documents once per database";

  struct Case {
    QString collection;  // the chosen one
    QString typed;
    QString found;  // a name in the document, or the failure
  };
  const Case cases[] = {
      {"people", bo.number, "\"Bo\""},
      {"people", QStringLiteral(" %1 ").arg(bo.number), "\"Bo\""},
      {"people", bo.vertexId, "\"Bo\""},
      {"people", ann.number, "\"Ann\""},
      {"other", bo.number, "\"Bo\""},
      {"other", zed.vertexId, "\"Zed\""},
      {"people", QStringLiteral("99"), "No document has the id 99"},
      {"people", zed.number, "\"Zed\""},  // its JSON says "_label": "other"
  };
  for (const auto& c : cases) {
    documents.browser().selectCollection(c.collection);
    documents.browser().select(std::nullopt);
    documents.findField()->setText(c.typed);
    QTest::keyClick(documents.findField(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] {
      return (documents.browser().documentText() && documents.browser().documentText()->contains(c.found)) ||
             documents.browser().problem() == c.found;
    })) << c.collection.toStdString() << " " << c.typed.toStdString() << ": "
        << documents.browser().problem().value_or(documents.browser().documentText().value_or("")).toStdString();
  }
  keepShot(window(), QStringLiteral("documents-found-by-id"));
}

// Edit Server says what leaving the password empty does, also after a
// launch, from what saving and connecting found, without reading the secret
// store (which may ask to unlock a keyring) as it opens.
TEST_F(DesktopTruths, EditServerSaysWhereThePasswordIs) {
  struct Case {
    const char* what;
    std::optional<QString> saved;  // the password given on Save
    QString failure;               // the secret store's, from Save on
    SecretError::Kind kind;
    bool recordLost;  // saved by an app that kept no record of where it went
    bool connected;   // connected after the launch, which reads the password
    QString hint;
  };
  const QString kept = QStringLiteral("Leave empty to keep the saved one");
  const QString none = QStringLiteral("Leave empty to be asked when connecting");
  const std::vector<Case> cases = {
      {"a stored password", QStringLiteral("pw"), {}, SecretError::Kind::failed, false, false, kept},
      {"none given", std::nullopt, {}, SecretError::Kind::failed, false, false, none},
      {"no secret service", QStringLiteral("pw"), QStringLiteral("No secret service is running."),
       SecretError::Kind::unavailable, false, false, none},
      {"a keyring that stayed locked", QStringLiteral("pw"), QStringLiteral("The secret service refused access."),
       SecretError::Kind::refused, false, false, none},
      {"no record", QStringLiteral("pw"), {}, SecretError::Kind::failed, true, false,
       QStringLiteral("Leave empty to keep the saved one, if any")},
      {"no record, then a connect", QStringLiteral("pw"), {}, SecretError::Kind::failed, true, true, kept},
      // A store that gives none may hold one behind a locked keyring: the
      // editor does not say that none is kept.
      {"no record, then a connect that finds none", std::nullopt, {}, SecretError::Kind::failed, true, true,
       QStringLiteral("Leave empty to keep the saved one, if any")},
  };
  for (const auto& c : cases) {
    secrets.failWith = c.failure;
    secrets.failKind = c.kind;
    secrets.items.clear();
    const SavedConnection saved{QUuid::createUuid(), QStringLiteral("Lab"), QStringLiteral("10.0.0.5"), 8182,
                                QStringLiteral("ada"), QStringLiteral("default")};
    bool done = false;
    engine->saveConnection(saved, c.saved, [&](auto) { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; })) << c.what;
    if (c.recordLost) settings.removeValue("savedConnectionPasswordInStore");
    relaunch();
    if (c.connected) {
      bool connected = false;
      engine->connectTo(engine->connections().back(), [&] { connected = true; });
      // A connect that finds no password asks for it (no login goes out
      // without one); the prompt is cancelled here.
      ASSERT_TRUE(waitUntil([&] {
        for (auto* top : QApplication::topLevelWidgets())
          if (auto* prompt = qobject_cast<QInputDialog*>(top); prompt && prompt->isVisible()) prompt->reject();
        return connected;
      })) << c.what;
      bool back = false;
      engine->useLocal([&] { back = true; });
      ASSERT_TRUE(waitUntil([&] { return back; })) << c.what;
    }
    const int reads = counted.reads;
    QPointer<ConnectionEditor> editor = window().editConnection(engine->connections().back());
    ASSERT_NE(editor, nullptr);
    QApplication::processEvents();
    EXPECT_EQ(editor->passwordField()->placeholderText().toStdString(), c.hint.toStdString()) << c.what;
    EXPECT_EQ(counted.reads, reads) << c.what << ": opening the editor reads no secret";
    keepShot(*editor, QStringLiteral("edit-server-password-hint"));
    editor->reject();
    secrets.failWith.clear();
    engine->deleteConnection(engine->connections().back());
  }
}

// Settings read the brain's figures without making the brain: a fresh
// workspace's database list stays as it is, so the Databases section never
// lacks a database that exists.
TEST_F(DesktopTruths, OpeningSettingsMakesNoDatabase) {
  const QString brain = desktop->assistant().ragDatabase();
  ASSERT_FALSE(brain.isEmpty());
  ASSERT_FALSE(engine->databases().contains(brain));
  emit window().settingsRequested();
  SettingsWindow& settingsWindow = desktop->settingsWindow();
  for (int tab = 0; tab < settingsWindow.tabs()->count(); ++tab) {
    settingsWindow.tabs()->setCurrentIndex(tab);
    QApplication::processEvents();
  }
  ASSERT_TRUE(waitUntil([&] { return desktop->assistant().memoryCounts().has_value(); }));
  EXPECT_EQ(desktop->assistant().memoryCounts()->memoryNodes, 0);
  listDatabases();
  EXPECT_FALSE(engine->databases().contains(brain)) << engine->databases().join(',').toStdString();
  EXPECT_FALSE(QFileInfo::exists(QDir(engine->dataDirectory()).filePath(brain)));

  window().setSection(Section::databases);
  auto& databases = section<DatabasesView>(Section::databases);
  ASSERT_TRUE(waitUntil([&] { return !databases.rowTexts().isEmpty(); }));
  EXPECT_EQ(databases.rowTexts(), engine->databases()) << "the list shows what there is";
}

// New Database says why a listed name can't be taken, as Rename does.
TEST_F(DesktopTruths, NewDatabaseSaysANameIsTaken) {
  window().setSection(Section::databases);
  auto& databases = section<DatabasesView>(Section::databases);
  QPointer<CreateDatabaseSheet> sheet = databases.showCreate();
  sheet->show();
  struct Case {
    QString name;
    QString caption;
    bool enabled;
  };
  const Case cases[] = {
      {"default", "A database called “default” exists already.", false},
      {"Default", " ", true},
      {"fresh", " ", true},
      {"a b", "Use letters, digits, _ and - only.", false},
  };
  for (const auto& c : cases) {
    sheet->nameField()->setText(c.name);
    EXPECT_EQ(sheet->problemLabel()->text(), c.caption) << c.name.toStdString();
    EXPECT_EQ(sheet->createButton()->isEnabled(), c.enabled) << c.name.toStdString();
  }
  sheet->nameField()->setText(QStringLiteral("default"));
  keepShot(*sheet, QStringLiteral("new-database-taken"));
  QTest::keyClick(sheet->nameField(), Qt::Key_Return);
  QApplication::processEvents();
  ASSERT_FALSE(sheet.isNull());
  EXPECT_TRUE(sheet->isVisible()) << "nothing is asked of the engine; the caption says why";
  EXPECT_FALSE(sheet->working());
  sheet->reject();
}

// Save as PNG and Save as PDF say where the picture went; a failed save
// says why and no confirmation stays behind.
TEST_F(DesktopTruths, SavingTheGraphAsAPictureSaysWhere) {
  window().setSection(Section::console);
  window().editor()->setPlainText(QStringLiteral("g.addV('city').property('name','a').as('a').addV('city')"
                                                 ".property('name','b').addE('road').from('a').select('a').bothE()"));
  window().editor()->setFocus();
  ASSERT_TRUE(waitUntil([&] { return desktop->console().canRun(); }));
  QTest::keyClick(window().editor(), Qt::Key_Return, Qt::ControlModifier);
  ASSERT_TRUE(waitUntil([&] { return !engine->history().isEmpty() && !desktop->console().running(); }));
  ConsoleView& console = *window().console();
  QTest::mouseClick(console.resultViewButton(ResultView::graph), Qt::LeftButton);
  GraphView* graph = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    graph = qobject_cast<GraphView*>(console.graphView());
    return graph && !graph->model().positions().empty();
  }));
  QTemporaryDir out;
  QString failure;
  graph->showFailure = [&](const QString&, const QString& text) { failure = text; };
  struct Case {
    bool pdf;
    QString path;
    bool saved;
  };
  const Case cases[] = {
      {false, out.filePath(QStringLiteral("roads.png")), true},
      {true, out.filePath(QStringLiteral("roads.pdf")), true},
      {false, out.filePath(QStringLiteral("missing/roads.png")), false},
  };
  for (const auto& c : cases) {
    failure.clear();
    graph->chooseSaveFile = [&](const QString&, const QString&) { return c.path; };
    graph->saveImage(c.pdf);
    QApplication::processEvents();
    const QFileInfo file(c.path);
    EXPECT_EQ(file.exists() && file.size() > 0, c.saved) << c.path.toStdString();
    EXPECT_EQ(graph->savedNotice()->isVisibleTo(graph), c.saved) << c.path.toStdString();
    if (c.saved) {
      EXPECT_EQ(graph->savedNotice()->text(),
                QStringLiteral("Saved “%1” in %2").arg(file.fileName(), QDir::toNativeSeparators(file.absolutePath())));
      EXPECT_TRUE(failure.isEmpty());
      keepShot(*graph, QStringLiteral("graph-picture-saved"));
    } else {
      EXPECT_FALSE(failure.isEmpty()) << "a failure is said";
    }
  }
}

}  // namespace
}  // namespace ostrel::app
