// The graph view widget offscreen: clicks, Ctrl+click, double click, drags
// with the live driver, keys, the inspector dock, and image export (PNG by
// size, PDF rendered back with pdftoppm).
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QMimeData>
#include <QProcess>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QLineEdit>
#include <QScrollArea>
#include <QSignalSpy>
#include <QToolButton>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "app/models/engine_model.h"
#include "app/models/graph_palette.h"
#include "app/views/graph/graph_canvas.h"
#include "app/views/graph/graph_export.h"
#include "app/views/graph/graph_inspector_card.h"
#include "app/views/graph/graph_view.h"
#include "tests/app/app_test_support.h"
#include "tests/app/graph_test_support.h"

namespace ostrel::app {
namespace {

using testing::chain;
using testing::FakeOpener;
using testing::graphOf;
using testing::waitUntil;

// Drives the graph widget offscreen and judges it by the model's state, the pixels of a grabbed
// canvas and the exported files. A test hands graph data to show(), which waits until the model
// has no pending work. It then finds a vertex with screenOf(), sends mouse or key events to the
// canvas and reads the outcome back. The order matters, because a vertex has no screen point until
// the layout has placed it. ExportFixture builds on this and replaces the view's file chooser and
// failure message with recorders, so no dialog opens.
struct GraphViewFixture : ::testing::Test, testing::GraphViewHarness {
  GraphViewFixture() {
    view->resize(800, 600);
    view->show();
  }
  GraphViewModel& model() { return view->model(); }
  GraphCanvas& canvas() { return view->canvas(); }
  // Waits for the layout as well as handing over the data, since positions() is read straight
  // afterwards. A failed ASSERT leaves only this helper, so the test body still runs on after a
  // timeout.
  void show(const kit::GraphData& graph) {
    view->showGraph(graph);
    ASSERT_TRUE(waitUntil([&] { return model().pendingWork() == 0; }));
  }
  // Maps the vertex's model position through the current canvas transform and rounds to a whole
  // pixel. The result goes stale after a move, fit, zoom or resize, so ask again rather than keep
  // it. An id without a position makes at() throw.
  QPoint screenOf(std::int64_t id) {
    return model().canvasTransform(view->canvasSize()).map(model().positions().at(id)).toPoint();
  }
  // Pending events are delivered first so that queued layout and repaint work is in the grab. The
  // point is in widget coordinates, which match the image's pixels only at a device pixel ratio of
  // 1.
  QColor pixel(QPoint at) {
    QApplication::processEvents();
    return canvas().grab().toImage().pixelColor(at);
  }
  // Lets a test spell out a drag. The button that changed and the buttons held are separate: a
  // move passes NoButton with LeftButton still held, a release passes LeftButton with none held.
  // The handler has run by the time sendEvent returns.
  void send(QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons buttons,
            Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QMouseEvent event(type, QPointF(at), canvas().mapToGlobal(QPointF(at)), button, buttons, modifiers);
    QApplication::sendEvent(&canvas(), &event);
  }
};

// Sums the differences of the three channels and ignores alpha. For example (200, 100, 50) against
// (190, 110, 60) gives 30, which passes the default of 40.
bool near(QColor a, QColor b, int tolerance = 40) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) <= tolerance;
}

TEST_F(GraphViewFixture, VerticesAreDrawnInTheirLabelColour) {
  show(graphOf({{1, "person", "Ada"}, {2, "city", "Paris"}}, {{10, "lives", 1, 2}}));
  // The palette has a dark and a light variant of each slot. Asking the view which one it uses
  // lets the test pass under either theme.
  const bool dark = view->colors().dark;
  EXPECT_TRUE(near(pixel(screenOf(1)), GraphPalette::color(model().labelSlot("person"), dark)));
  EXPECT_TRUE(near(pixel(screenOf(2)), GraphPalette::color(model().labelSlot("city"), dark)));
  // The wording does not bend with the count: a single edge still reads "1 edges".
  EXPECT_EQ(canvas().accessibleName(), "Graph of 2 vertices and 1 edges");
}

// A graph given to a view before it is shown (the console's Graph tab
// before it is chosen) is fitted to the size the view is shown at, not to
// the size a hidden widget starts with.
TEST_F(GraphViewFixture, AGraphGivenWhileHiddenIsFittedWhenShown) {
  // A second view is needed because the fixture's own is already shown by its constructor.
  GraphView hidden(settings, engine.get());
  hidden.model().setDatabase("default");
  hidden.showGraph(graphOf({{1, "person", "Ada"}, {2, "person", "Bob"}, {3, "city", "Paris"}}, {{10, "lives", 1, 3}}));
  // The layout has to finish while the view is still hidden, or the fit under test could come from
  // late layout work instead of from showing the view.
  ASSERT_TRUE(waitUntil([&] { return hidden.model().pendingWork() == 0; }));
  hidden.resize(800, 600);
  hidden.show();
  ASSERT_TRUE(waitUntil([&] { return hidden.canvasSize() == QSizeF(hidden.canvas().size()) && hidden.canvas().isVisible(); }));
  QApplication::processEvents();
  // Taken before the explicit fit below. If showing the view had already fitted the graph, fitting
  // again changes nothing and the two transforms are equal.
  const QTransform shown = hidden.model().canvasTransform(hidden.canvasSize());
  hidden.model().fitGraph(hidden.canvasSize());
  EXPECT_EQ(hidden.model().canvasTransform(hidden.canvasSize()), shown) << "already fitted to the shown size";
}

TEST_F(GraphViewFixture, ClickSelectsAndCtrlClickTogglesWithoutAContextMenu) {
  show(graphOf({{1, "person", "Ada"}, {2, "person", "Bob"}}));
  const QPoint a = screenOf(1);
  // The ring is probed 13 graph units from the centre, scaled to the view: at a scale of 1.5 that
  // is 19.5, rounded to 20 pixels. Screen y grows downwards, so the probe above the vertex
  // subtracts it.
  const int ring = static_cast<int>(std::lround(13 * model().scale()));
  const QPoint onRing(a.x(), a.y() - ring);
  // Sampled before the click, as the baseline that shows the ring was not there already.
  const QColor before = pixel(onRing);
  QTest::mouseClick(&canvas(), Qt::LeftButton, Qt::NoModifier, a);
  EXPECT_EQ(model().selection(), (GraphSelection{GraphSelection::Kind::node, 1}));
  EXPECT_NE(pixel(onRing), before) << "the selection ring is drawn";
  // The looser tolerance allows for the rounded probe point landing on the edge of the ring, where
  // its colour blends with what lies beneath.
  EXPECT_TRUE(near(pixel(onRing), view->colors().accent, 120));
  EXPECT_TRUE(view->inspector()->isVisible());
  EXPECT_EQ(view->inspector()->data().title, "person 1");

  QSignalSpy menus(&canvas(), &GraphCanvas::contextMenuRequested);
  QTest::mouseClick(&canvas(), Qt::LeftButton, Qt::ControlModifier, screenOf(2));
  // The group and the selection are separate state. Ctrl+click puts vertex 2 in the group without
  // pulling in the selected vertex 1.
  EXPECT_EQ(model().group(), (std::set<std::int64_t>{2}));
  EXPECT_EQ(model().selection(), (GraphSelection{GraphSelection::Kind::node, 1})) << "Ctrl+click leaves the selection";
  EXPECT_EQ(menus.count(), 0) << "Ctrl+click is never a secondary click";
}

TEST_F(GraphViewFixture, KeysClearAndSelectAll) {
  show(graphOf({{1, "person", "Ada"}, {2, "person", "Bob"}}));
  QTest::mouseClick(&canvas(), Qt::LeftButton, Qt::NoModifier, screenOf(1));
  // Qt reports focus only in an active window, which an offscreen run may not have, so the model's
  // own flag is accepted too.
  EXPECT_TRUE(canvas().hasFocus() || model().canvasFocused());
  QTest::keyClick(&canvas(), Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(model().group(), (std::set<std::int64_t>{1, 2}));
  // One Escape empties both the group and the selection, and the inspector hides because it has
  // nothing left to describe.
  QTest::keyClick(&canvas(), Qt::Key_Escape);
  EXPECT_TRUE(model().group().empty());
  EXPECT_FALSE(model().selection().has_value());
  EXPECT_FALSE(view->inspector()->isVisible());
}

TEST_F(GraphViewFixture, DoubleClickExpands) {
  std::vector<std::int64_t> asked;
  // Stands in for the database. It notes which vertex was asked for and answers at once, inside
  // the call, with a graph that repeats vertex 1 and adds vertex 3.
  model().setExpand([&](std::int64_t v, auto done) {
    asked.push_back(v);
    done(graphOf({{1, "person", "Ada"}, {3, "city", "Rome"}}, {{30, "lives", 1, 3}}));
  });
  show(graphOf({{1, "person", "Ada"}, {2, "person", "Bob"}}));
  QTest::mouseDClick(&canvas(), Qt::LeftButton, Qt::NoModifier, screenOf(1));
  EXPECT_EQ(asked, (std::vector<std::int64_t>{1}));
  ASSERT_TRUE(waitUntil([&] { return model().pendingWork() == 0; }));
  // The answer is merged by id: {1, 2} and {1, 3} make three vertices, not four.
  EXPECT_EQ(model().graph().nodes().size(), 3u);
  EXPECT_TRUE(model().positions().contains(3));
}

TEST_F(GraphViewFixture, DragMovesAVertexThroughTheLiveDriver) {
  // Stored before the graph is shown, so that the graph is laid out by the force layout, whose
  // driver the drag relies on.
  settings.setValue("graph.layout", std::string("force"));
  show(chain(4));
  const QPoint from = screenOf(2);
  const QPoint to = from + QPoint(40, 30);
  send(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
  // A short first move is enough to turn the press into a drag and set the driver ticking. The
  // test checks this before the longer move.
  send(QEvent::MouseMove, from + QPoint(5, 5), Qt::NoButton, Qt::LeftButton);
  EXPECT_TRUE(model().driver().ticking());
  send(QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
  // The vertex reaches the pointer through the driver's ticks rather than in the move handler, so
  // the test waits. Two pixels of slack cover rounding.
  ASSERT_TRUE(waitUntil([&] { return (screenOf(2) - to).manhattanLength() <= 2; }));
  EXPECT_TRUE(near(pixel(screenOf(2)), GraphPalette::color(0, view->colors().dark)));
  send(QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
  EXPECT_FALSE(model().dragging().has_value());
  EXPECT_FALSE(model().selection().has_value()) << "a drag is not a click";
}

TEST_F(GraphViewFixture, CtrlIDocksAndFloatsTheInspector) {
  show(graphOf({{1, "person", "Ada"}}));
  model().setSelection(GraphSelection{GraphSelection::Kind::node, 1});
  // The parent widget tells the two states apart: a floating card is a sibling of the canvas, a
  // docked one sits under another parent.
  EXPECT_EQ(view->inspector()->parentWidget(), canvas().parentWidget()) << "floating over the canvas";
  view->activateWindow();
  // Shortcuts act only in the active window. Setting it on the application as well covers
  // platforms with no window manager to grant the activation.
  QApplication::setActiveWindow(view.get());
  canvas().setFocus();
  QTest::keyClick(&canvas(), Qt::Key_I, Qt::ControlModifier);
  EXPECT_TRUE(model().inspectorDocked());
  EXPECT_NE(view->inspector()->parentWidget(), canvas().parentWidget()) << "docked in the column";
  // The view is 800 wide, so the canvas must be under 501: docking takes at least 300 pixels from
  // it.
  EXPECT_LT(canvas().width(), 800 - 299);
  QTest::keyClick(&canvas(), Qt::Key_I, Qt::ControlModifier);
  EXPECT_FALSE(model().inspectorDocked());
  EXPECT_EQ(view->inspector()->parentWidget(), canvas().parentWidget());
  // Closing the card clears the selection.
  QTest::mouseClick(view->inspector()->closeButton(), Qt::LeftButton);
  EXPECT_FALSE(model().selection().has_value());
}

// The legend, the search and the toolbar sit over the canvas: a fit keeps
// every vertex off them, at the view's size and beside a docked inspector,
// where the search leaves the top so as not to cover the legend.
TEST_F(GraphViewFixture, FitKeepsTheVerticesOffThePanelsAndTheSearchOffTheLegend) {
  std::vector<testing::V> vertices;
  for (std::int64_t id = 1; id <= 40; ++id) vertices.push_back({id, id % 2 ? "person" : "city", "v" + std::to_string(id)});
  settings.setValue("graph.layout", std::string("grid"));  // placed once: no live layout moves them after the fit
  show(graphOf(vertices));
  model().setSelection(GraphSelection{GraphSelection::Kind::node, 1});
  // The cases run in order on one view, and the dock is toggled only when its state differs. The
  // third case therefore stays docked and only narrows the view.
  struct Case {
    int width;
    bool docked;
  };
  for (const Case& c : {Case{800, false}, Case{900, true}, Case{700, true}}) {
    if (model().inspectorDocked() != c.docked) model().toggleInspectorDock();
    view->resize(c.width, 600);
    QApplication::processEvents();
    // The fit uses the size the view has recorded, so that has to catch up with the resized canvas
    // first.
    ASSERT_TRUE(waitUntil([&] { return view->canvasSize() == QSizeF(canvas().size()); }));
    model().fitGraph(view->canvasSize());
    const QWidget* search = view->searchField()->parentWidget();
    const QRect legend = view->legendPanel()->geometry();
    EXPECT_FALSE(search->geometry().intersects(legend)) << c.width << (c.docked ? " docked" : "");
    for (const QWidget* panel : std::initializer_list<const QWidget*>{view->legendPanel(), search, view->toolbarPanel()}) {
      // A hidden panel keeps its geometry but covers nothing.
      if (!panel->isVisible()) continue;
      for (std::int64_t id = 1; id <= 40; ++id) {
        // An 18 by 18 square centred on the vertex stands for its mark: a vertex at (100, 60)
        // covers (91, 51) to (109, 69).
        const QRectF mark(QPointF(screenOf(id)) - QPointF(9, 9), QSizeF(18, 18));
        EXPECT_FALSE(mark.intersects(QRectF(panel->geometry())))
            << "vertex " << id << " under " << panel->objectName().toStdString() << " at " << c.width;
      }
    }
  }
}

// A dense answer is drawn from sprites on whole pixels, its edges thin and
// its labels only where there is room: every one of 10,000 vertices still
// shows in its label colour where it lies.
TEST_F(GraphViewFixture, EveryVertexOfADenseAnswerIsDrawnInItsLabelColour) {
  constexpr std::int64_t kVertices = 10'000;
  const std::vector<std::string> labels = {"person", "city", "film", "book", "song"};
  std::vector<testing::V> vertices;
  std::vector<testing::E> edges;
  for (std::int64_t id = 1; id <= kVertices; ++id) {
    vertices.push_back({id, labels[static_cast<std::size_t>(id) % labels.size()], "v" + std::to_string(id)});
    // Links each vertex after the first from an earlier one, so the graph is connected and has no
    // loops onto the same vertex. For id 5, 39595 % 4 + 1 is 4, giving the edge 4 to 5. The id > 1
    // guard also avoids a modulo by zero.
    if (id > 1) edges.push_back({100'000 + id, id % 2 ? "knows" : "likes", (id * 7919) % (id - 1) + 1, id});
    // Even vertices get a second edge back to an earlier one, which makes 14,999 edges in all. The
    // two id bases lie far enough apart that edge ids never collide.
    if (id > 1 && id % 2 == 0) edges.push_back({200'000 + id, "knows", id, (id * 104'729) % (id - 1) + 1});
  }
  view->resize(1600, 1200);
  show(graphOf(vertices, edges));
  ASSERT_TRUE(waitUntil([&] { return view->canvasSize() == QSizeF(canvas().size()); }));
  // Fitted again because the layout may have finished before the canvas took its new size.
  model().fitGraph(view->canvasSize());
  QApplication::processEvents();
  const QImage frame = canvas().grab().toImage();
  const bool dark = view->colors().dark;
  std::int64_t missing = 0;
  for (std::int64_t id = 1; id <= kVertices; ++id) {
    const QColor colour =
        GraphPalette::color(model().labelSlot(labels[static_cast<std::size_t>(id) % labels.size()]), dark);
    // The mark may lie up to a pixel off the exact point (sprites on whole
    // pixels): a pixel of its colour within one of it.
    const QPoint at = screenOf(id);
    // The frame is shrunk by a pixel on each side so that the 3 by 3 probe below cannot read
    // outside the image.
    ASSERT_TRUE(frame.rect().adjusted(1, 1, -1, -1).contains(at)) << "vertex " << id << " off the canvas";
    bool found = false;
    for (int dx = -1; dx <= 1 && !found; ++dx)
      for (int dy = -1; dy <= 1 && !found; ++dy) found = near(frame.pixelColor(at + QPoint(dx, dy)), colour);
    // Every missing vertex is counted, but only the first five are reported, so a broken renderer
    // does not print thousands of failures.
    if (!found && ++missing <= 5) ADD_FAILURE() << "vertex " << id << " not drawn at " << at.x() << "," << at.y();
  }
  EXPECT_EQ(missing, 0);

  // The picture is kept while nothing changes and drawn anew once the model
  // changes (a search dims the vertices it does not match).
  EXPECT_EQ(canvas().grab().toImage(), frame);
  // The two frames are compared at the same pixel, which means something only if the search has
  // not resized the canvas.
  const QSize size = canvas().size();
  model().setSearchText("v77");
  QApplication::processEvents();
  ASSERT_EQ(canvas().size(), size);
  const QImage searched = canvas().grab().toImage();
  // Vertex 2 carries labels[2], since 2 % 5 is 2. Its name "v2" does not match "v77", so it is one
  // of those to be dimmed.
  const QColor colour = GraphPalette::color(model().labelSlot(labels[2]), dark);
  std::optional<QPoint> mark;
  // Finds where the sprite really landed in the first frame. Probing the exact point instead could
  // read the background and pass without any dimming.
  for (int dx = -1; dx <= 1 && !mark; ++dx)
    for (int dy = -1; dy <= 1 && !mark; ++dy)
      if (near(frame.pixelColor(screenOf(2) + QPoint(dx, dy)), colour)) mark = screenOf(2) + QPoint(dx, dy);
  ASSERT_TRUE(mark);
  EXPECT_FALSE(near(searched.pixelColor(*mark), colour)) << "vertex 2 dimmed by the search";
}

TEST_F(GraphViewFixture, SearchFieldCountsAndReturnCentres) {
  show(graphOf({{1, "person", "Ada"}, {2, "person", "Adam"}, {3, "person", "Bob"}}));
  QTest::keyClicks(view->searchField(), "ada");
  // Matching ignores case and accepts part of a name: "ada" finds Ada and Adam but not Bob.
  EXPECT_EQ(view->searchCount()->text(), "2");
  QTest::keyClick(view->searchField(), Qt::Key_Return);
  EXPECT_EQ(model().selection(), (GraphSelection{GraphSelection::Kind::node, 1}));
  // Return also moves the view so that the match lies at the centre, (400, 300) on a canvas of 800
  // by 600.
  EXPECT_EQ(screenOf(1), QPoint(static_cast<int>(view->canvasSize().width() / 2),
                                static_cast<int>(view->canvasSize().height() / 2)));
}

// ---------------------------------------------------------------- export

struct ExportFixture : GraphViewFixture {
  QTemporaryDir dir;
  // The file name the replaced chooser returns inside dir. Empty acts as a cancelled dialog.
  QString chosen;
  std::vector<QString> failures;
  int asked = 0;
  ExportFixture() {
    view->chooseSaveFile = [this](const QString& suggested, const QString&) {
      // Counted before the answer is decided, so a cancelled choice counts as asked too.
      ++asked;
      return chosen.isEmpty() ? QString() : dir.filePath(chosen.isEmpty() ? suggested : chosen);
    };
    // Keeps only the titles, which name the file that could not be saved.
    view->showFailure = [this](const QString& title, const QString&) { failures.push_back(title); };
  }
  // Replaces the layout's positions with fixed ones so that image sizes and pixels can be worked
  // out by hand. Call it after show(), whose layout would otherwise place the vertices itself.
  void placeAt(std::map<std::int64_t, QPointF> points) {
    GraphPositions positions;
    for (const auto& [id, p] : points) positions[id] = p;
    model().setPositions(positions);
  }
};

TEST_F(ExportFixture, PngIsTheWholeGraphAtTwoPixelsAPoint) {
  show(graphOf({{1, "person", "Ada"}, {2, "person", "Bob"}}));
  placeAt({{1, {100, 50}}, {2, {500, 250}}});
  model().setScale(3);  // the view's zoom plays no part
  chosen = "out.png";
  view->saveImage(false);
  QImage image(dir.filePath("out.png"));
  // The vertices span 400 by 200 points. Margins of 140 at each side and 40 above and below make
  // 680 by 280, doubled to 1360 by 560 pixels.
  EXPECT_EQ(image.size(), QSize(1360, 560));
  EXPECT_TRUE(failures.empty());
  // Vertex 1 sits at (140, 40) points: (280, 80) pixels.
  EXPECT_TRUE(near(image.pixelColor(280, 80), GraphPalette::color(0, view->colors().dark)));
  EXPECT_EQ(graphExportFileName("default", "png"), "default graph.png");
  EXPECT_EQ(graphExportFileName("", "pdf"), "graph.pdf");
  // Characters that cannot stand in a file name become hyphens. An empty database name drops the
  // prefix and its space.
  EXPECT_EQ(graphExportFileName("a/b:c", "png"), "a-b-c graph.png");
}

TEST_F(ExportFixture, CopyPutsOnePngOnTheClipboard) {
  show(graphOf({{1, "person", "Ada"}}));
  view->copyImage();
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->formats(), QStringList{"image/png"});
  QImage image;
  ASSERT_TRUE(image.loadFromData(data->data("image/png"), "PNG"));
  // A single vertex spans nothing, so only the margins remain: 280 by 80 points at two pixels a
  // point.
  EXPECT_EQ(image.size(), QSize(560, 160));
}

TEST_F(ExportFixture, NothingDrawnNothingAsked) {
  show(kit::GraphData{});
  // A marker text: if it is still there after copyImage(), the clipboard was not touched.
  QGuiApplication::clipboard()->setText("kept");
  view->copyImage();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "kept");
  view->saveImage(false);
  view->saveImage(true);
  // An empty graph is turned away before the chooser opens, for PNG and PDF alike.
  EXPECT_EQ(asked, 0);
}

TEST_F(ExportFixture, BitmapsAreCappedButPdfIsNot) {
  show(graphOf({{1, "person", "Ada"}, {2, "person", "Bob"}}));
  placeAt({{1, {0, 0}}, {2, {20000, 100}}});  // 40,560 pixels wide at 2x
  // At 2x this is 40,560 by 360 pixels, only about 58 MB, so it is the length of the side that
  // rules it out. The next case is ruled out by its total size.
  EXPECT_FALSE(graphImageFits({20280, 180}, 2));
  EXPECT_FALSE(graphImageFits({16000, 16000}, 2)) << "32,000 a side but 4 GB";
  EXPECT_TRUE(graphImageFits({1000, 1000}, 2));
  QGuiApplication::clipboard()->setText("kept");
  view->copyImage();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "kept");
  chosen = "big.png";
  view->saveImage(false);
  // The title carries the chosen name, so the refusal comes after the chooser, and no partial file
  // is left behind.
  EXPECT_EQ(failures, (std::vector<QString>{"Couldn't save big.png"}));
  EXPECT_FALSE(QFile::exists(dir.filePath("big.png")));
  chosen = "big.pdf";
  view->saveImage(true);
  // Still the one failure from the PNG: the same oversized graph saves as a PDF without complaint.
  EXPECT_EQ(failures.size(), 1u);
  EXPECT_TRUE(QFile::exists(dir.filePath("big.pdf")));
}

TEST_F(ExportFixture, PdfIsOneVectorPageOfThePictureSize) {
  const QString pdftoppm = QStandardPaths::findExecutable("pdftoppm");
  if (pdftoppm.isEmpty()) GTEST_SKIP() << "pdftoppm (poppler-utils) is not installed";
  show(graphOf({{1, "person", "Ada"}, {2, "person", "Bob"}}));
  placeAt({{1, {100, 50}}, {2, {500, 250}}});
  chosen = "out.pdf";
  view->saveImage(true);
  ASSERT_TRUE(failures.empty());
  QFile pdf(dir.filePath("out.pdf"));
  ASSERT_TRUE(pdf.open(QIODevice::ReadOnly));
  EXPECT_FALSE(pdf.readAll().contains("/Subtype /Image")) << "drawn as vectors, no bitmap";
  QProcess render;
  // At 72 dots per inch one pixel is one PDF point, so the page can be checked against the
  // picture's size in points. With -singlefile the output is page.png, with no page number in its
  // name.
  render.start(pdftoppm, {"-r", "72", "-png", "-singlefile", dir.filePath("out.pdf"), dir.filePath("page")});
  ASSERT_TRUE(render.waitForFinished(30000));
  ASSERT_EQ(render.exitCode(), 0) << render.readAllStandardError().toStdString();
  QImage page(dir.filePath("page.png"));
  EXPECT_EQ(page.size(), QSize(680, 280));
  EXPECT_TRUE(near(page.pixelColor(140, 40), GraphPalette::color(0, view->colors().dark)));
  // Vertex 2 lies 400 right of and 200 below vertex 1, which puts it at (540, 240) once the
  // margins are added.
  EXPECT_TRUE(near(page.pixelColor(540, 240), GraphPalette::color(0, view->colors().dark)));
}

}  // namespace
}  // namespace ostrel::app

namespace ostrel::app {
namespace {

TEST_F(GraphViewFixture, RightClickTargetsTheVertexUnderThePointer) {
  view->setOffersFind(true);
  show(graphOf({{1, "person", "Ada"}, {2, "Root", "memory"}}));
  QSignalSpy menus(&canvas(), &GraphCanvas::contextMenuRequested);
  // The menu itself would block; the request carries the point, the model the vertex.
  QObject::disconnect(&canvas(), &GraphCanvas::contextMenuRequested, view.get(), nullptr);
  QContextMenuEvent event(QContextMenuEvent::Mouse, screenOf(2), canvas().mapToGlobal(screenOf(2)));
  QApplication::sendEvent(&canvas(), &event);
  EXPECT_EQ(menus.count(), 1);
  EXPECT_EQ(model().menuNode(), 2);
  auto menu = view->makeContextMenu();
  QStringList titles;
  for (auto* action : menu->actions()) titles << (action->isSeparator() ? QStringLiteral("-") : action->text());
  EXPECT_EQ(titles, (QStringList{QString::fromUtf8("Add Note\u2026"), "-", "Find Vertices Like This"}));
  // A point in the corner, away from the vertices. This second request must clear the vertex
  // remembered from the first, or the menu would still offer its actions.
  QContextMenuEvent empty(QContextMenuEvent::Mouse, QPoint(2, 2), canvas().mapToGlobal(QPoint(2, 2)));
  QApplication::sendEvent(&canvas(), &empty);
  EXPECT_TRUE(view->makeContextMenu()->isEmpty());
}

TEST_F(GraphViewFixture, FloatingCardIsDraggedByItsHeaderAndSettlesInside) {
  show(graphOf({{1, "person", "Ada"}}));
  model().setSelection(GraphSelection{GraphSelection::Kind::node, 1});
  auto* card = view->inspector();
  const QRect rest = card->geometry();
  // Emits the card's signal directly, without mouse events. The offset is far larger than the
  // canvas, so the drop has to be limited.
  emit card->dragged(QPointF(5000, -5000));
  EXPECT_NE(card->geometry().topLeft(), rest.topLeft()) << "it follows the pointer freely";
  emit card->dropped(QPointF(5000, -5000));
  const QSizeF canvas = view->canvasSize();
  // A drop is limited to the canvas width less 120 and its height less 80. On a canvas of 800 by
  // 600, (5000, -5000) becomes (680, -520) from the resting place.
  EXPECT_EQ(card->geometry().left(), rest.left() + static_cast<int>(canvas.width() - 120));
  EXPECT_EQ(card->geometry().top(), rest.top() - static_cast<int>(canvas.height() - 80));
}

}  // namespace
}  // namespace ostrel::app
