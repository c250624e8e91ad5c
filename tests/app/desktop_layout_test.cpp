// Where things sit in the desktop and what its small texts say: Add
// Server's rows stay where they are while the host is typed, the finder's
// canvas leaves the results pane room to show its title and its graph,
// Settings over the welcome screen leaves the screen as it was, and the
// smaller things (a too-large answer's figures and advice, a document's id
// and where it was found, a hover that outlives its menu, a label's mark,
// a server's address on its card, why a launch opened on This Computer).
// The whole Desktop over the real engine, offscreen; a server is played by
// a fake peer.
#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QCursor>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSpinBox>
#include <QSplitter>
#include <QStyle>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "app/models/assistant_model.h"
#include "app/models/graph_palette.h"
#include "app/models/management_rules.h"
#include "app/models/pattern_find_model.h"
#include "app/models/pattern_section_model.h"
#include "app/views/connections/connection_views.h"
#include "app/views/console/console_view.h"
#include "app/views/console/result_table_view.h"
#include "app/views/databases/empty_database_prompt.h"
#include "app/views/documents/documents_view.h"
#include "app/views/find/pattern_canvas_view.h"
#include "app/views/find/pattern_find_view.h"
#include "app/views/find/pattern_list_editor.h"
#include "app/views/find/pattern_marks.h"
#include "app/views/find/pattern_results_view.h"
#include "app/views/find/pattern_vertex_card.h"
#include "app/views/graph/graph_canvas.h"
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

// A rectangle of `widget` in the coordinates of `root`.
QRect placeIn(const QWidget& root, const QWidget& widget) {
  return QRect(widget.mapTo(&root, QPoint(0, 0)), widget.size());
}

class DesktopLayout : public testing::DesktopFixture {
 public:
  void SetUp() override {
    windowSize = QSize(1280, 800);
    launch(kitEngineOpener(), [this](kit::RemoteOptions, kit::Completion<std::shared_ptr<RemoteTarget>> done) {
      if (!serverAnswers) return done(std::unexpected(kit::Error::connectionFailed("ConnectionRefused")));
      done(std::shared_ptr<RemoteTarget>(std::make_shared<testing::QuietServer>()));
    });
  }

  void listDatabases() {
    bool listed = false;
    engine->refreshDatabases([&] { listed = true; });
    ASSERT_TRUE(waitUntil([&] { return listed; }));
  }

  void loadSample() {
    bool loaded = false;
    engine->loadSampleGraph(QStringLiteral("default"), [&](kit::Result<void> done) {
      EXPECT_TRUE(done.has_value());
      loaded = true;
    });
    ASSERT_TRUE(waitUntil([&] { return loaded; }));
  }

  // The Find section with a chain of `cards` vertices, the first of `label`.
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

  SavedConnection saveLab() {
    const SavedConnection saved{QUuid::createUuid(), QStringLiteral("Lab"), QStringLiteral("127.0.0.1"), 8182,
                                QString(), QStringLiteral("default")};
    engine->saveConnection(saved, std::nullopt);
    return saved;
  }

  bool serverAnswers = true;
};

// --- Add Server

// The form keeps every row where it is while the host is typed: the choice
// to connect without encryption is disabled for a server on this machine,
// not taken away, so a click aimed at a field lands in it.
TEST_F(DesktopLayout, AddServerRowsStayWhereTheyAreWhileTheHostIsTyped) {
  QAction* add = nullptr;
  for (auto* action : window().findChildren<QAction*>())
    if (action->text() == QStringLiteral("Add Server…")) add = action;
  ASSERT_NE(add, nullptr);
  add->trigger();
  ConnectionEditor* editor = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    editor = window().findChild<ConnectionEditor*>();
    return editor != nullptr && editor->isVisible();
  }));
  QTest::keyClicks(editor->nameField(), QStringLiteral("Lab"));
  const std::vector<QWidget*> rows = {editor->nameField(), editor->hostField(), editor->portField(),
                                      editor->userField(), editor->unencryptedBox()};
  auto places = [&] {
    std::vector<QRect> at;
    for (QWidget* row : rows) at.push_back(row->isVisible() ? placeIn(*editor, *row) : QRect());
    return at;
  };
  const auto before = places();
  for (const QRect& at : before) ASSERT_TRUE(at.isValid()) << "every row shows before a host is typed";

  struct Case {
    QString host;
    bool choiceOffered;  // the encryption choice can be changed
  };
  const Case cases[] = {
      {"localhost", false}, {"127.0.0.1", false}, {"::1", false},  {"LocalHost", false},
      {"10.0.0.5", true},   {" localhost", true}, {"lab.example", true}, {"", false},
  };
  for (const Case& c : cases) {
    editor->hostField()->setFocus();
    editor->hostField()->selectAll();
    QTest::keyClick(editor->hostField(), Qt::Key_Backspace);
    QTest::keyClicks(editor->hostField(), c.host);
    QApplication::processEvents();
    EXPECT_EQ(editor->hostField()->text(), c.host);
    EXPECT_EQ(places(), before) << c.host.toStdString() << ": the rows stay where they were";
    EXPECT_TRUE(editor->unencryptedBox()->isVisible()) << c.host.toStdString();
    EXPECT_EQ(editor->unencryptedBox()->isEnabled(), c.choiceOffered) << c.host.toStdString();
    if (c.host == QStringLiteral("localhost")) keepShot(*editor, QStringLiteral("75-8-add-server-loopback"));
    if (c.host == QStringLiteral("10.0.0.5")) keepShot(*editor, QStringLiteral("75-8-add-server-remote"));
  }

  // A click aimed at Port after a loopback host lands in Port, and what is
  // typed there leaves the host as it was.
  QTest::keyClicks(editor->hostField(), QStringLiteral("localhost"));
  const QPoint port = before[2].center();
  QWidget* under = editor->childAt(port);
  ASSERT_NE(under, nullptr);
  QTest::mouseClick(under, Qt::LeftButton, {}, under->mapFrom(editor, port));
  EXPECT_TRUE(editor->portField()->hasFocus() || editor->portField()->isAncestorOf(QApplication::focusWidget()));
  editor->portField()->selectAll();
  QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("8182"));
  EXPECT_EQ(editor->hostField()->text(), QStringLiteral("localhost"));
  EXPECT_EQ(editor->portField()->value(), 8182);

  // A user name brings the login rows below it; the rows above stay.
  QTest::keyClicks(editor->userField(), QStringLiteral("ada"));
  QApplication::processEvents();
  const auto withLogin = places();
  for (std::size_t row = 0; row < 4; ++row) EXPECT_EQ(withLogin[row], before[row]) << row;
  editor->reject();
}

// --- the finder's canvas

// Opening the canvas takes room from the results only as far as their
// title and view picker allow: the title stays on its line beside the
// picker, the graph is fitted again into the narrower pane and keeps off
// its zoom controls, and List gives the results their width back.
TEST_F(DesktopLayout, TheCanvasLeavesTheResultsRoom) {
  write("g.addV('team').property('name','core').as('c').addV('team').property('name','web').as('w')"
        ".addV('person').property('name','Ada').addE('member_of').to('c')"
        ".addV('person').property('name','Linus').addE('member_of').to('c')"
        ".addV('person').property('name','Grace').addE('member_of').to('w')"
        ".addV('person').property('name','Barbara').addE('member_of').to('w')",
        "default");
  listDatabases();
  FindView& find = findWithPattern(2, QStringLiteral("person"));
  find.section().setEditorStyle(FindSectionModel::EditorStyle::list);
  search(find);
  ASSERT_TRUE(waitUntil([&] { return find.results()->body() == PatternResultsPane::Body::graph; }));
  ASSERT_EQ(find.section().resultsTitle(), QStringLiteral("4 matches \u00B7 6 vertices"));
  QApplication::processEvents();
  const int listWidth = find.results()->width();

  QTest::mouseClick(find.editorStylePicker()->button(static_cast<int>(FindSectionModel::EditorStyle::canvas)),
                    Qt::LeftButton);
  auto* graph = find.results()->findChild<GraphView*>();
  ASSERT_NE(graph, nullptr);
  QLabel* title = find.results()->title();
  QAbstractButton* graphButton = nullptr;
  for (auto* button : find.results()->findChildren<QAbstractButton*>())
    if (button->text() == QStringLiteral("Graph")) graphButton = button;
  ASSERT_NE(graphButton, nullptr);
  // What the pane shows once the canvas has its room: the title on one line
  // clear of the picker, every vertex inside the graph and off its toolbar.
  auto laidOut = [&] {
    QStringList wrong;
    const QRect titleAt = placeIn(*find.results(), *title);
    if (title->width() < title->sizeHint().width()) wrong << QStringLiteral("the title is cut");
    if (titleAt.right() >= placeIn(*find.results(), *graphButton).left())
      wrong << QStringLiteral("the title runs into Graph");
    const QRectF canvas(QPointF(0, 0), graph->canvasSize());
    const QRectF toolbar = QRectF(graph->toolbarPanel()->geometry());
    const double reach = GraphViewModel::kNodeRadius * graph->model().scale();
    const QTransform transform = graph->model().canvasTransform(graph->canvasSize());
    for (const auto& node : graph->model().graph().nodes()) {
      const QPointF at = transform.map(graph->model().positionOf(node.id));
      const QRectF mark(at - QPointF(reach, reach), QSizeF(2 * reach, 2 * reach));
      if (!canvas.contains(mark)) wrong << QStringLiteral("%1 is cut").arg(QString::fromStdString(node.caption()));
      if (toolbar.intersects(mark))
        wrong << QStringLiteral("%1 is under the zoom controls").arg(QString::fromStdString(node.caption()));
    }
    return wrong;
  };
  EXPECT_TRUE(waitUntil([&] {
    return find.canvas()->isVisible() && find.results()->width() < listWidth && laidOut().isEmpty();
  })) << laidOut().join(QStringLiteral("; ")).toStdString() << " (results " << find.results()->width() << " wide)";
  keepShot(window(), QStringLiteral("75-9-canvas-beside-results"));

  QTest::mouseClick(find.editorStylePicker()->button(static_cast<int>(FindSectionModel::EditorStyle::list)),
                    Qt::LeftButton);
  EXPECT_TRUE(waitUntil([&] { return find.results()->width() == listWidth; }))
      << find.results()->width() << " wide, was " << listWidth;
  EXPECT_TRUE(waitUntil([&] { return laidOut().isEmpty(); })) << laidOut().join(QStringLiteral("; ")).toStdString();
  keepShot(window(), QStringLiteral("75-9-list-gives-the-room-back"));
}

// --- the smaller things

// The picture of a label's mark, as `draw` paints it in a square of `size`.
QImage markPicture(int size, const std::function<void(QPainter&)>& draw) {
  QImage picture(size, size, QImage::Format_ARGB32_Premultiplied);
  picture.fill(Qt::transparent);
  QPainter painter(&picture);
  draw(painter);
  return picture;
}

// Each of the smaller things, as the user meets it: what the desktop shows
// against what it should.
TEST_F(DesktopLayout, TheSmallerThingsAreTrue) {
  struct Case {
    const char* what;
    std::function<void(DesktopLayout&)> act;
    std::function<QString(DesktopLayout&)> shown;
    QString expected;
  };
  // A document store numbers its documents per collection; a vertex id of
  // it is the collection's label part above that number: sixteen digits.
  auto store = [](DesktopLayout& self, const std::string& collection, int count) {
    std::atomic<int> stored{0};
    for (int i = 0; i < count; ++i)
      self.engine->localEngine()->document(
          R"({"op":"store","label":")" + collection + R"(","entity":{"n":)" + std::to_string(i) + R"(,"name":")" +
              collection + "-" + std::to_string(i) + "\"}}",
          "default",
          [&](auto reply) {
            EXPECT_TRUE(reply.has_value()) << reply.error().describe();
            ++stored;
          });
    ASSERT_TRUE(waitUntil([&] { return stored.load() == count; }));
  };
  auto documents = [](DesktopLayout& self) -> DocumentsView& {
    return self.section<DocumentsView>(Section::documents);
  };
  // Finds the typed text from `collection`; says the collection then chosen
  // and the "n" of the document selected in the table.
  auto findFrom = [&](const QString& collection, const QString& typed) {
    return [=](DesktopLayout& self) {
      DocumentsView& view = documents(self);
      view.browser().selectCollection(collection);
      ASSERT_TRUE(waitUntil([&] { return view.table()->rowCount() > 0; }));
      view.findField()->setText(typed);
      QTest::keyClick(view.findField(), Qt::Key_Return);
      ASSERT_TRUE(waitUntil([&] {
        return view.browser().selectedID().has_value() && !view.table()->selectionModel()->selectedRows().isEmpty();
      })) << typed.toStdString();
    };
  };
  auto chosenDocument = [&](DesktopLayout& self) {
    DocumentsView& view = documents(self);
    if (view.table()->selectionModel()->selectedRows().isEmpty()) return QStringLiteral("nothing selected");
    const int row = view.table()->selectionModel()->selectedRows().front().row();
    QString n;
    for (int column = 1; column < view.table()->columnCount(); ++column)
      if (view.table()->horizontalHeaderItem(column)->text() == QStringLiteral("n"))
        n = view.table()->item(row, column)->text();
    const auto* current = view.collectionList()->currentItem();
    return QStringLiteral("%1 #%2, %3").arg(current ? current->data(Qt::UserRole).toString() : QString(), n,
                                             view.rangeLabel()->text());
  };
  const QString narrow = QStringLiteral("Narrow the query and run it again");
  const std::vector<Case> cases = {
      {"a document's id, whole",
       [&](DesktopLayout& self) {
         store(self, "people", 60);
         store(self, "other", 3);
         self.listDatabases();
         self.window().setSection(Section::documents);
         QTest::mouseClick(documents(self).reloadButton(), Qt::LeftButton);
         ASSERT_TRUE(waitUntil([&] {
           const auto& listed = documents(self).browser().collections();
           return std::ranges::count_if(listed, [](const auto& c) { return c.name == "people" || c.name == "other"; }) == 2;
         }));
         documents(self).browser().selectCollection(QStringLiteral("people"));
         ASSERT_TRUE(waitUntil([&] { return documents(self).table()->rowCount() == 50; }));
         QApplication::processEvents();
       },
       [&](DesktopLayout& self) {
         QTableWidget* table = documents(self).table();
         const QString id = table->item(0, 0)->text();
         const int needed = QFontMetrics(table->item(0, 0)->font()).horizontalAdvance(id);
         EXPECT_GT(id.size(), 14) << id.toStdString();
         return table->columnWidth(0) >= needed + 6 ? QStringLiteral("shown whole")
                                                  : QStringLiteral("cut at %1 of %2 px").arg(table->columnWidth(0)).arg(needed);
       },
       "shown whole"},
      // The store numbers documents once per database: people 1 to 60, other 61 to 63.
      {"a document found by its number in another collection", findFrom("people", QStringLiteral("62")),
       chosenDocument, QStringLiteral("other #1, 1\u20133 of 3")},
      {"a document found on a later page", findFrom("other", QStringLiteral("56")), chosenDocument,
       QStringLiteral("people #55, 51\u201360 of 60")},
      {"a document found by key=value", findFrom("people", QStringLiteral("name=other-2")), chosenDocument,
       QStringLiteral("other #2, 1\u20133 of 3")},
      {"a too-large answer's bound",
       [](DesktopLayout& self) {
         QString vertices = QStringLiteral("g");
         for (int i = 0; i < 800; ++i) vertices += QStringLiteral(".addV('n')");
         self.run(vertices);
         self.run(QStringLiteral("g.V().as('a').V().as('b').select('a','b')"));
       },
       [](DesktopLayout& self) {
         const QString message = self.window().console()->errorBanner()->message();
         const auto at = message.indexOf(QStringLiteral("more than"));
         return message.mid(at, message.indexOf(QStringLiteral(" at once")) - at);
       },
       "more than 500,000 traversers or results"},
      {"what to do about it",
       [](DesktopLayout&) {}, [](DesktopLayout& self) { return self.window().console()->failureHint(); }, narrow},
      {"a query written wrong",
       [](DesktopLayout& self) { self.run(QStringLiteral("g.V().nothere()")); },
       [](DesktopLayout& self) { return self.window().console()->failureHint(); },
       "Fix the query and run it again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.act(*this);
    EXPECT_EQ(c.shown(*this).toStdString(), c.expected.toStdString()) << c.what;
  }
  keepShot(window(), QStringLiteral("75-11-document-found-selected"));
}

// A hover's dim ends when the pointer leaves through a menu, which Qt does
// not tell the hovered widget: from a graph vertex's menu straight to the
// finder, and from a pattern card's menu to the Find button.
TEST_F(DesktopLayout, AHoverEndsWhenThePointerLeavesThroughAMenu) {
  write("g.addV('city').property('name','a').as('a').addV('city').property('name','b').addE('road').from('a')",
        "default");
  listDatabases();
  run(QStringLiteral("g.V().hasLabel('city')"));
  ConsoleView& console = *window().console();
  QTest::mouseClick(console.resultViewButton(ResultView::graph), Qt::LeftButton);
  GraphView* graph = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    graph = qobject_cast<GraphView*>(console.graphView());
    return graph && !graph->model().positions().empty() && graph->canvas().isVisible();
  }));
  QApplication::processEvents();
  const auto vertex = graph->model().graph().nodes().front().id;
  const QSizeF size = graph->canvasSize();
  const QPoint on = graph->model().canvasTransform(size).map(graph->model().positionOf(vertex)).toPoint();
  QCursor::setPos(graph->canvas().mapToGlobal(on));
  QMouseEvent move(QEvent::MouseMove, QPointF(on), graph->canvas().mapToGlobal(QPointF(on)), Qt::NoButton,
                   Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(&graph->canvas(), &move);
  ASSERT_EQ(graph->model().hovered(), vertex);

  // Its menu's "Find Vertices Like This", the pointer going from the menu
  // to the finder it opens.
  QTimer choose;
  QObject::connect(&choose, &QTimer::timeout, [&] {
    for (auto* top : QApplication::topLevelWidgets())
      if (auto* menu = qobject_cast<QMenu*>(top); menu && menu->isVisible())
        for (QAction* action : menu->actions())
          if (action->text().startsWith(QStringLiteral("Find Vertices Like This"))) {
            QCursor::setPos(window().mapToGlobal(QPoint(window().width() - 100, window().height() / 2)));
            menu->hide();
            action->trigger();
          }
  });
  choose.start(20);
  QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, on, graph->canvas().mapToGlobal(on));
  QApplication::sendEvent(&graph->canvas(), &menuEvent);
  choose.stop();
  ASSERT_TRUE(waitUntil([&] { return window().section() == Section::find; }));
  EXPECT_TRUE(waitUntil([&] { return !graph->model().hovered().has_value(); }))
      << "the console's graph keeps no vertex dimmed around";

  // A pattern card's menu, closed with the pointer on the Find button.
  auto& find = section<FindView>(Section::find);
  bool searched = false;
  find.section().search([&] { searched = true; });
  ASSERT_TRUE(waitUntil([&] { return searched; }));
  VertexCard* card = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    for (auto* shown : find.listEditor()->findChildren<VertexCard*>())
      if (shown->isVisible()) card = shown;
    return card != nullptr;
  }));
  QCursor::setPos(card->mapToGlobal(QPoint(5, 5)));
  QEnterEvent enter(QPointF(5, 5), card->mapTo(card->window(), QPointF(5, 5)), card->mapToGlobal(QPointF(5, 5)));
  QApplication::sendEvent(card, &enter);
  ASSERT_EQ(find.section().hoveredCard(), 1);
  QMenu* menu = card->connectButton()->menu();
  menu->popup(card->connectButton()->mapToGlobal(QPoint(0, card->connectButton()->height())));
  ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
  QCursor::setPos(find.footer()->findButton()->mapToGlobal(find.footer()->findButton()->rect().center()));
  menu->hide();
  EXPECT_TRUE(waitUntil([&] { return !find.section().hoveredCard().has_value(); }))
      << "no card is under the pointer";
  keepShot(window(), QStringLiteral("75-11-no-hover-after-a-menu"));
}

// A label's mark is one shape and one colour wherever it shows: a pattern
// card draws the graph palette's mark of the slot the graph gives the label.
TEST_F(DesktopLayout, ALabelHasOneMark) {
  for (int slot = 0; slot <= 8; ++slot)
    for (const bool dark : {false, true}) {
      pattern::LabelMark mark(11);
      QPalette colours = mark.palette();
      colours.setColor(QPalette::Window, dark ? Qt::black : Qt::white);
      mark.setPalette(colours);
      mark.setSlot(slot);
      QImage card(11, 11, QImage::Format_ARGB32_Premultiplied);
      card.fill(Qt::transparent);
      mark.render(&card, QPoint(), QRegion(), QWidget::RenderFlags());
      const QImage palette = markPicture(11, [&](QPainter& p) { drawLabelMark(p, QPointF(0, 0), 11, slot, dark); });
      EXPECT_EQ(card, palette) << "slot " << slot << (dark ? " dark" : " light");
    }

  write("g.addV('person').property('name','ada').as('p').addV('city').property('name','x').addV('team')"
        ".property('name','blue').as('t').addE('member').from('p').to('t')",
        "default");
  listDatabases();
  FindView& find = findWithPattern(1, QStringLiteral("team"));
  search(find);
  ASSERT_TRUE(waitUntil([&] { return find.results()->body() == PatternResultsPane::Body::graph; }));
  auto* graph = find.results()->findChild<GraphView*>();
  ASSERT_NE(graph, nullptr);
  VertexCard* card = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    for (auto* shown : find.listEditor()->findChildren<VertexCard*>())
      if (shown->isVisible()) card = shown;
    return card != nullptr && card->labelMark()->slot() < 8;
  }));
  EXPECT_EQ(card->labelMark()->slot(), graph->model().labelSlot("team"));
  keepShot(window(), QStringLiteral("75-11-team-mark"));
}

// A launch opens on This Computer. When the app quit while working with a
// server, the next launch says so, and why, and offers to connect to it.
TEST_F(DesktopLayout, ALaunchSaysWhyItOpenedOnThisComputer) {
  struct Case {
    const char* what;
    bool answers;   // the server takes the connection
    bool backHere;  // the user went back to This Computer before quitting
    QString said;   // empty: the banner stays hidden
  };
  const Case cases[] = {
      {"a server that was not connected", false, false,
       "Opened on This Computer: Lab, the connection in use when the app quit, was not connected then."},
      {"a connected server", true, false,
       "Opened on This Computer, as every launch does: the app was connected to Lab when it quit, and connects "
       "to a server only when asked."},
      {"This Computer", true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    serverAnswers = c.answers;
    const SavedConnection lab = saveLab();
    bool tried = false;
    engine->connectTo(lab, [&] { tried = true; });
    ASSERT_TRUE(waitUntil([&] { return tried; }));
    if (c.backHere) {
      bool back = false;
      engine->useLocal([&] { back = true; });
      ASSERT_TRUE(waitUntil([&] { return back; }));
    }
    relaunch();
    auto* banner = window().findChild<RemoteBanner*>();
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(engine->remoteTarget(), std::nullopt) << "a launch dials no server";
    EXPECT_EQ(banner->isVisible(), !c.said.isEmpty());
    EXPECT_EQ(banner->text().toStdString(), c.said.toStdString());
    if (!c.said.isEmpty()) {
      EXPECT_EQ(banner->retryButton()->text(), QStringLiteral("Connect to Lab"));
      EXPECT_EQ(banner->useLocalButton()->text(), QStringLiteral("Dismiss"));
      if (!c.answers) keepShot(window(), QStringLiteral("75-11-launch-says-why"));
      if (c.answers) {
        // Connect to Lab connects, and the notice has done its work.
        serverAnswers = true;
        QTest::mouseClick(banner->retryButton(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] {
          return engine->remoteTarget() == lab.id && engine->remoteState() == EngineModel::RemoteState::connected;
        }));
        EXPECT_FALSE(banner->isVisible() && banner->state().kind == BannerCase::openedHere);
        // The card's address on one line.
        QLabel* address = nullptr;
        for (auto* label : window().findChildren<QLabel*>())
          if (label->isVisible() && label->text().contains(QStringLiteral("8182"))) address = label;
        ASSERT_NE(address, nullptr);
        QApplication::processEvents();
        EXPECT_LT(address->height(), 2 * address->fontMetrics().lineSpacing()) << "one line";
        keepShot(window(), QStringLiteral("75-11-lab-card-address"));
        bool back = false;
        engine->useLocal([&] { back = true; });
        ASSERT_TRUE(waitUntil([&] { return back; }));
      } else {
        QTest::mouseClick(banner->useLocalButton(), Qt::LeftButton);
        EXPECT_FALSE(banner->isVisible()) << "dismissed";
      }
    }
    engine->deleteConnection(lab);
  }
}

// --- Settings over the welcome screen

// Opening Settings leaves the welcome screen behind it as it was: the same
// content, every text and button in place.
TEST_F(DesktopLayout, SettingsOverTheWelcomeLeaveItAsItWas) {
  window().setSection(Section::console);
  ConsoleView& console = *window().console();
  ASSERT_TRUE(waitUntil([&] { return console.content() == ConsoleView::Content::emptyPrompt; }));
  auto* prompt = console.findChild<EmptyDatabasePrompt*>();
  ASSERT_NE(prompt, nullptr);
  QApplication::processEvents();
  auto placesOf = [&] {
    std::map<QString, QRect> at;
    for (auto* part : prompt->findChildren<QWidget*>())
      if (part->isVisible()) at[QString::fromLatin1(part->metaObject()->className()) + part->objectName() +
                                (qobject_cast<QLabel*>(part) ? qobject_cast<QLabel*>(part)->text()
                                 : qobject_cast<QAbstractButton*>(part) ? qobject_cast<QAbstractButton*>(part)->text()
                                                                        : QString())] = placeIn(window(), *part);
    return at;
  };
  const auto before = placesOf();
  const QImage shown = window().grab().toImage();
  keepShot(window(), QStringLiteral("75-10-welcome-before-settings"));

  emit window().settingsRequested();
  SettingsWindow& settingsWindow = desktop->settingsWindow();
  ASSERT_TRUE(waitUntil([&] { return settingsWindow.isVisible(); }));
  for (int round = 0; round < 5; ++round) QApplication::processEvents();
  ASSERT_TRUE(waitUntil([&] { return desktop->assistant().memoryCounts().has_value(); }));
  for (int round = 0; round < 5; ++round) QApplication::processEvents();

  EXPECT_EQ(console.content(), ConsoleView::Content::emptyPrompt);
  EXPECT_TRUE(prompt->isVisible());
  const auto after = placesOf();
  for (const auto& [part, at] : before) {
    const auto now = after.find(part);
    EXPECT_TRUE(now != after.end() && now->second == at)
        << part.toStdString() << " was at " << at.x() << "," << at.y() << " " << at.width() << "x" << at.height();
  }
  EXPECT_EQ(after.size(), before.size());

  // Over the welcome, Settings covers each of its texts and buttons whole
  // or not at all: no sliver of them shows at its edge.
  const QRect over = settingsWindow.frameGeometry();
  for (auto* part : prompt->findChildren<QWidget*>()) {
    if (!part->isVisible()) continue;
    QRect shownPart = part->rect();
    // A label's text, where the label is wider than it (a centred heading).
    if (auto* label = qobject_cast<QLabel*>(part); label && !label->wordWrap())
      shownPart = QStyle::alignedRect(label->layoutDirection(), label->alignment(),
                                      label->fontMetrics().size(0, label->text()), label->contentsRect());
    const QRect at(part->mapToGlobal(shownPart.topLeft()), shownPart.size());
    EXPECT_TRUE(over.contains(at) || !over.intersects(at))
        << part->metaObject()->className() << " at " << at.x() << "," << at.y() << " " << at.width() << "x"
        << at.height() << " under Settings at " << over.x() << "," << over.y() << " " << over.width() << "x"
        << over.height();
  }
  // Its edge tells it from the window behind.
  const QImage settingsShown = settingsWindow.grab().toImage();
  const QColor edge = settingsWindow.palette().color(QPalette::Dark);
  for (const QPoint at : {QPoint(0, settingsShown.height() / 2), QPoint(settingsShown.width() / 2, 0),
                          QPoint(settingsShown.width() - 1, settingsShown.height() / 2)})
    EXPECT_EQ(settingsShown.pixelColor(at).rgb(), edge.rgb()) << at.x() << "," << at.y();
  keepShot(window(), QStringLiteral("75-10-welcome-behind-settings"));
  keepShot(settingsWindow, QStringLiteral("75-10-settings"));
  settingsWindow.close();
}

}  // namespace
}  // namespace ostrel::app
