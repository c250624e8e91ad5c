// GraphViewModel: transform and fit, hit tests and clicks, keys, zoom,
// drags, legend and search, caption priority, loading, growing, expanding,
// layout generations, the live driver, the inspector card and the menu.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <cmath>
#include <numbers>

#include "app/models/engine_model.h"
#include "app/models/graph_view_model.h"
#include "app/views/graph/graph_drawing.h"
#include "kit/graph/simple_layouts.h"
#include "tests/app/app_test_support.h"
#include "tests/app/graph_test_support.h"

namespace ostrel::app {
namespace {

using testing::chain;
using testing::E;
using testing::FakeOpener;
using testing::graphOf;
using testing::V;
using testing::waitUntil;

// Every click and drag test maps through this size. Its centre, (400, 300), is where the graph's
// reference centre (600, 400) lands while the offset is zero.
const QSizeF kCanvas(800, 600);

// The engine and settings come from a base class, so they are built before the model and destroyed
// after it. The model holds a raw pointer to that engine, which makes this order necessary.
struct GraphFixture : ::testing::Test, testing::FakeEngineOnData {
  std::unique_ptr<GraphViewModel> model;

  GraphFixture() {
    model = std::make_unique<GraphViewModel>(settings, engine.get());
    model->setDatabase("default");
  }
  // Loading starts work that ends later, so this waits until the counter of pending work is back
  // at zero and positions can be read. A failed ASSERT here returns from this helper only; the
  // calling test goes on.
  void load(const kit::GraphData& graph, QSizeF canvas = kCanvas) {
    model->setResult(graph, canvas);
    ASSERT_TRUE(waitUntil([&] { return model->pendingWork() == 0; }));
  }
  // Puts vertices exactly where a test wants them.
  void place(std::map<std::int64_t, QPointF> points) {
    // The map given to the model replaces the old one whole, so a vertex left out of the points
    // loses its position. Several tests use this to take a vertex off the canvas without unloading
    // it.
    GraphPositions positions;
    for (const auto& [id, p] : points) positions[id] = p;
    model->setPositions(positions);
  }
  // Sets only the committed zoom and pan. Tests call it after load, because loading fits the graph
  // and would leave a scale that makes their screen distances unpredictable.
  void reset(double scale = 1, QPointF offset = {}) {
    model->setScale(scale);
    model->setOffset(offset);
  }
  // Uses the scale and offset of the moment, so a point must be mapped again after a reset or a
  // pan. With scale 1 and no offset, (400, 400) in the graph becomes (200, 300) on the screen.
  QPointF onScreen(QPointF graphPoint) const { return model->canvasTransform(kCanvas).map(graphPoint); }
};

// ---------------------------------------------------------------- transform and fit

TEST_F(GraphFixture, TransformPutsTheReferenceCentreAtTheViewCentrePlusOffset) {
  // A point p maps to (p - (600, 400)) * scale + view centre + offset. The offset is in screen
  // points and is not scaled: (610, 400) gives 10 * 2 + 400 + 10 = 430 across and 300 - 20 = 280
  // down.
  reset(2, {10, -20});
  const auto t = model->canvasTransform(kCanvas);
  EXPECT_EQ(t.map(QPointF(600, 400)), QPointF(410, 280));
  EXPECT_EQ(t.map(QPointF(610, 400)), QPointF(430, 280));
}

TEST_F(GraphFixture, FitTable) {
  load(graphOf({{1, "a", "one"}, {2, "a", "two"}}));
  struct Case {
    std::vector<QPointF> points;
    QSizeF view;
    double scale;
    QPointF offset;
  };
  // Row two: one point at (100, 50) gets the top scale 2, so the offset is (500 * 2, 350 * 2) =
  // (1000, 700). Row three: a spread 800 wide is fitted as 960, leaving a margin, and the width
  // decides the scale. Row four: 10000 wide would need less than 0.1, so the scale stops there and
  // the offset is (-4400 * 0.1, 350 * 0.1).
  const Case cases[] = {
      {{{600, 400}}, {800, 600}, 2, {0, 0}},
      {{{100, 50}}, {800, 600}, 2, {1000, 700}},
      {{{200, 100}, {1000, 500}}, {1000, 700}, 1000.0 / 960, {0, (400 - 300) * 1000.0 / 960}},
      {{{0, 0}, {10000, 100}}, {1000, 500}, 0.1, {-440, 35}},
  };
  for (const auto& c : cases) {
    GraphPositions positions;
    // Points are given to ids 1 and 2, the two vertices loaded above, since a position without a
    // drawn vertex would not count in the fit.
    for (std::size_t i = 0; i < c.points.size(); ++i) positions[static_cast<std::int64_t>(i + 1)] = c.points[i];
    model->setPositions(positions);
    reset();
    model->fitGraph(c.view);
    EXPECT_NEAR(model->scale(), c.scale, 1e-9);
    EXPECT_NEAR(model->offset().x(), c.offset.x(), 1e-9);
    EXPECT_NEAR(model->offset().y(), c.offset.y(), 1e-9);
  }
  // A zero view or no positions leave the zoom and pan alone.
  reset(1.5, {3, 4});
  // One side of zero is enough to refuse the fit; dividing by such a view would give no usable
  // scale.
  model->fitGraph({0, 600});
  EXPECT_EQ(model->scale(), 1.5);
  model->setPositions({});
  model->fitGraph(kCanvas);
  EXPECT_EQ(model->offset(), QPointF(3, 4));
}

TEST_F(GraphFixture, FitAndExportCountDrawnVerticesOnly) {
  load(graphOf({{1, "a", "one"}}));
  // If 99 counted, the bounds would be about 9400 by 9600 and the scale would drop far below 2, so
  // the expected values are those of vertex 1 alone.
  place({{1, {600, 400}}, {99, {10000, 10000}}});  // 99 is not drawn
  reset();
  model->fitGraph(kCanvas);
  EXPECT_EQ(model->scale(), 2);
  EXPECT_EQ(model->offset(), QPointF(0, 0));
}

// ---------------------------------------------------------------- hit tests and clicks

TEST_F(GraphFixture, VertexHitTestTakesTheTopmostWithinNinePlusFourScreenPoints) {
  load(graphOf({{1, "a", "one"}, {2, "a", "two"}}));
  place({{1, {600, 400}}, {2, {605, 400}}});
  reset();
  // The point is 2 units from vertex 1 and 3 from vertex 2, both within reach. The nearer one
  // loses: drawing order decides, not distance.
  EXPECT_EQ(model->vertexAt(onScreen({602, 400}), kCanvas), 2) << "the later vertex is drawn on top";
  // Vertex 2 loses its position here, so the reach of vertex 1 can be measured without another
  // vertex answering.
  place({{1, {600, 400}}});
  struct Case {
    double scale;
    double reach;  // graph units
  };
  // The reach is 9 graph units plus 4 screen points, which are 4 / scale graph units: 9 + 4 / 2 =
  // 11, 9 + 4 / 0.5 = 17 and 9 + 4 / 1 = 13. Small vertices thus stay easy to hit when zoomed out.
  for (const auto& c : {Case{2, 11}, Case{0.5, 17}, Case{1, 13}}) {
    reset(c.scale);
    EXPECT_EQ(model->vertexAt(onScreen({600 + c.reach - 0.01, 400}), kCanvas), 1) << c.scale;
    EXPECT_FALSE(model->vertexAt(onScreen({600 + c.reach + 0.01, 400}), kCanvas).has_value()) << c.scale;
  }
}

TEST_F(GraphFixture, ClickSelectsVertexOrEdgeOrClears) {
  load(graphOf({{1, "a", "one"}, {2, "a", "two"}}, {{10, "knows", 1, 2}}));
  // The edge runs level from x 400 to 800 at y 400, so its middle is (600, 400), and at scale 1 a
  // vertical distance from it is the same in graph units and screen points.
  place({{1, {400, 400}}, {2, {800, 400}}});
  reset();
  model->clicked(onScreen({400, 400}), kCanvas, false);
  EXPECT_EQ(model->selection(), (GraphSelection{GraphSelection::Kind::node, 1}));
  EXPECT_TRUE(model->canvasFocused());
  model->clicked(onScreen({600, 415}), kCanvas, false);  // 15 points from the edge's middle
  EXPECT_EQ(model->selection(), (GraphSelection{GraphSelection::Kind::edge, 10}));
  model->clicked(onScreen({400, 400}), kCanvas, true);
  EXPECT_EQ(model->group(), (std::set<std::int64_t>{1}));
  // An edge is hit at 15 points but not at 16. A plain click that hits nothing clears the
  // selection and the group together, which is why the group was filled just before.
  model->clicked(onScreen({600, 416}), kCanvas, false);  // 16 points: nothing
  EXPECT_FALSE(model->selection().has_value());
  EXPECT_TRUE(model->group().empty());
}

TEST_F(GraphFixture, CtrlClickTogglesTheGroupAndNeverTheSelection) {
  load(graphOf({{1, "a", "one"}, {2, "a", "two"}}));
  place({{1, {400, 400}}, {2, {800, 400}}});
  reset();
  // Vertex 2 is selected first so that the last check can show that three clicks with Ctrl, one of
  // them on empty canvas, left it selected.
  model->clicked(onScreen({800, 400}), kCanvas, false);
  model->clicked(onScreen({400, 400}), kCanvas, true);
  EXPECT_EQ(model->group(), (std::set<std::int64_t>{1}));
  model->clicked(onScreen({400, 400}), kCanvas, true);
  EXPECT_TRUE(model->group().empty());
  model->clicked(onScreen({600, 100}), kCanvas, true);  // empty canvas
  EXPECT_TRUE(model->group().empty());
  EXPECT_EQ(model->selection(), (GraphSelection{GraphSelection::Kind::node, 2}));
}

TEST_F(GraphFixture, EscapeAndSelectAll) {
  load(graphOf({{1, "a", "one"}, {2, "a", "two"}}));
  // The return value tells the caller whether the key was used. False lets the key go on to
  // whoever handles it next, so it must not be true when nothing was cleared.
  EXPECT_FALSE(model->escapePressed()) << "nothing to clear: passed on";
  EXPECT_FALSE(model->selectAllPressed(Qt::NoModifier));
  // Ctrl must be the only modifier: with Shift added the key is refused and the group stays empty.
  EXPECT_FALSE(model->selectAllPressed(Qt::ControlModifier | Qt::ShiftModifier));
  EXPECT_TRUE(model->group().empty());
  EXPECT_TRUE(model->selectAllPressed(Qt::ControlModifier));
  EXPECT_EQ(model->group(), (std::set<std::int64_t>{1, 2}));
  EXPECT_TRUE(model->escapePressed());
  EXPECT_TRUE(model->group().empty());
  model->setSelection(GraphSelection{GraphSelection::Kind::node, 1});
  EXPECT_TRUE(model->escapePressed());
  EXPECT_FALSE(model->selection().has_value());
}

TEST_F(GraphFixture, ZoomStaysBetweenATenthAndFive) {
  struct Case {
    double from;
    bool in;
    double to;
  };
  // A step in multiplies by 1.25, as 0.1 to 0.125 shows. From 4.5 it would reach 5.625 and is held
  // at 5; a step out from 0.11 would pass below 0.1 and is held there.
  for (const auto& c : {Case{4.5, true, 5}, Case{5, true, 5}, Case{0.1, true, 0.125}, Case{0.11, false, 0.1}}) {
    reset(c.from);
    c.in ? model->zoomIn() : model->zoomOut();
    EXPECT_NEAR(model->scale(), c.to, 1e-12) << c.from;
  }
  reset(1);
  // During the gesture the factor is kept apart from the committed scale. Ending it multiplies the
  // two, applies the limits and puts the factor back to 1: 1 * 20 is held at 5, then 5 * 0.01 =
  // 0.05 is held at 0.1.
  model->magnifyChanged(3);
  EXPECT_EQ(model->gestureScale(), 3);
  model->magnifyEnded(20);
  EXPECT_EQ(model->scale(), 5);
  EXPECT_EQ(model->gestureScale(), 1);
  model->magnifyEnded(0.01);
  EXPECT_EQ(model->scale(), 0.1);
}

// ---------------------------------------------------------------- drags

TEST_F(GraphFixture, DragPansMovesAndDrawsAMarquee) {
  settings.setValue("graph.layout", std::string("grid"));  // no live layout
  load(graphOf({{1, "a", "one"}, {2, "a", "two"}, {3, "a", "three"}}));
  place({{1, {400, 400}}, {2, {800, 400}}, {3, {600, 200}}});
  reset();
  // Pan: committed at the end.
  model->dragChanged({10, 10}, {40, 30}, false, kCanvas);
  // The pan is the pointer's travel in screen points, (40, 30) - (10, 10). It stays in the gesture
  // offset until the drag ends, when it moves into the offset and the gesture offset is cleared.
  EXPECT_EQ(model->gestureOffset(), QPointF(30, 20));
  model->dragEnded(kCanvas);
  EXPECT_EQ(model->offset(), QPointF(30, 20));
  EXPECT_EQ(model->gestureOffset(), QPointF());
  reset();
  // A vertex follows the pointer.
  model->dragChanged(onScreen({400, 400}), onScreen({450, 420}), false, kCanvas);
  EXPECT_EQ(model->dragging(), 1);
  // The pointer moved by (50, 20), and at scale 1 the vertex moves by the same amount in graph
  // units.
  EXPECT_EQ(model->positions().at(1), QPointF(450, 420));
  model->dragEnded(kCanvas);
  EXPECT_TRUE(model->anchored().empty()) << "a single vertex is not pinned";
  // A group moves rigidly and is pinned.
  model->selectAllPressed(Qt::ControlModifier);
  // The pointer starts on vertex 1, which is in the group, so the whole group takes the same step
  // of (10, 20): vertex 2 goes from (800, 400) to (810, 420).
  model->dragChanged(onScreen({450, 420}), onScreen({460, 440}), false, kCanvas);
  EXPECT_EQ(model->positions().at(2), QPointF(810, 420));
  model->dragEnded(kCanvas);
  EXPECT_EQ(model->anchored(), (std::set<std::int64_t>{1, 2, 3}));
  // Shift on the empty canvas draws a marquee that adds to the group.
  model->escapePressed();
  // Vertex 1 now lies at (460, 440), inside the marquee from (300, 300) to (500, 500); the moved
  // vertices 2 and 3 lie outside. Escape had to empty the group first, or all three would still be
  // in it.
  model->dragChanged(onScreen({300, 300}), onScreen({500, 500}), true, kCanvas);
  ASSERT_TRUE(model->marquee().has_value());
  model->dragEnded(kCanvas);
  EXPECT_EQ(model->group(), (std::set<std::int64_t>{1}));
  EXPECT_FALSE(model->marquee().has_value());
  model->dragChanged(onScreen({0, 0}), onScreen({10, 10}), true, kCanvas);
  model->dragEnded(kCanvas);
  EXPECT_EQ(model->group(), (std::set<std::int64_t>{1})) << "a marquee that catches nothing changes nothing";
}

TEST_F(GraphFixture, VertexDragDrivesTheLiveLayoutAndKeepsWorkingAfterAModeChange) {
  // No layout is set in the settings, so the default force layout applies, and a chain of five is
  // small enough to run live.
  load(chain(5));
  ASSERT_TRUE(model->animatesLayout());
  reset();
  const auto at = model->positions().at(3);
  model->dragChanged(onScreen(at), onScreen(at + QPointF(30, 0)), false, kCanvas);
  EXPECT_TRUE(model->driver().ticking());
  // The held vertex reaches the pointer through the driver rather than at once, so the test waits
  // for the position. It must land on the target itself, not merely near it, though the layout's
  // forces pull on it.
  ASSERT_TRUE(waitUntil([&] { return std::abs(model->positions().at(3).x() - (at.x() + 30)) < 1e-6; }));
  model->dragEnded(kCanvas);
  // Switching the layout kind stops the driver; the next drag still works.
  model->setLayoutKind(kit::GraphLayoutKind::circular, kCanvas);
  EXPECT_FALSE(model->driver().ticking());
  ASSERT_TRUE(waitUntil([&] { return model->pendingWork() == 0; }));
  model->setLayoutKind(kit::GraphLayoutKind::force, kCanvas);
  ASSERT_TRUE(waitUntil([&] { return model->pendingWork() == 0; }));
  // The layout has run again since the first drag, so the position is read afresh; a stale point
  // could miss the vertex and start a pan instead.
  const auto again = model->positions().at(2);
  model->dragChanged(onScreen(again), onScreen(again + QPointF(0, 25)), false, kCanvas);
  EXPECT_TRUE(model->driver().ticking());
  ASSERT_TRUE(waitUntil([&] { return std::abs(model->positions().at(2).y() - (again.y() + 25)) < 1e-6; }));
  model->dragEnded(kCanvas);
}

// ---------------------------------------------------------------- drawing priorities

TEST_F(GraphFixture, CaptionPriorityOrder) {
  // 1 - 2 - 3, 4 alone, 5 - 6.
  load(graphOf({{1, "a", "one"}, {2, "a", "two"}, {3, "a", "three"}, {4, "a", "four"}, {5, "a", "five"},
                {6, "a", "six"}},
               {{10, "e", 1, 2}, {11, "e", 2, 3}, {12, "e", 5, 6}}));
  // Each vertex stands for one rule: 1 is hovered, 2 is its neighbour, 4 matches the search and 5
  // is selected. Vertices 3 and 6 have no special role and get 1, each having one edge. That 6 is
  // next to the selected vertex gives it nothing, since only neighbours of the hovered one are
  // raised.
  model->setSelection(GraphSelection{GraphSelection::Kind::node, 5});
  model->setSearchText("four");
  const auto priority = captionPriorities(*model, 1);
  EXPECT_EQ(priority, (std::vector<std::int64_t>{kCaptionHovered, kCaptionNeighbour, 1, kCaptionFocused,
                                                 kCaptionSelected, 1}));
  model->setSearchText("   ");
  EXPECT_FALSE(model->focus().active) << "blanks dim nothing";
  model->setHighlight({6});
  // The highlight is set before the search text, so this also shows that a later search does not
  // take the focus back: 4 would match, yet only 6 is in focus.
  model->setSearchText("four");
  EXPECT_EQ(model->focus().ids, (std::unordered_set<std::int64_t>{6})) << "the highlight replaces the search";
}

// ---------------------------------------------------------------- legend and search

TEST_F(GraphFixture, LegendListsSlottedOtherAndEdgeLabels) {
  // Ten labels get 1, 2, 3, 1, 2, 3, 1, 2, 3 and 1 vertices, 19 in all. With eight colour slots,
  // two labels must fall into the other list, and the sum of both lists proves that no vertex is
  // lost between them.
  std::vector<V> vertices;
  for (int i = 0; i < 10; ++i)
    for (int j = 0; j <= i % 3; ++j) vertices.push_back({i * 10 + j + 1, "L" + std::to_string(i), "x"});
  // Edge 503 leads to 999, which is not in the graph, yet it brings "c" to 2 and so to the front.
  // "a" and "b" have one edge each and are ordered by name.
  load(graphOf(vertices, {{500, "b", 1, 11}, {501, "a", 1, 21}, {502, "c", 11, 21}, {503, "c", 1, 999}}));
  const auto lists = model->legendLists();
  EXPECT_EQ(lists.slotted.size(), 8u);
  ASSERT_EQ(lists.other.size(), 2u);
  std::int64_t total = 0;
  for (const auto& entry : lists.slotted) total += entry.count;
  for (const auto& entry : lists.other) total += entry.count;
  EXPECT_EQ(total, static_cast<std::int64_t>(vertices.size()));
  EXPECT_EQ(lists.edges, (std::vector<kit::LabelCount>{{"c", 2}, {"a", 1}, {"b", 1}}))
      << "edges to undrawn vertices count too; equal counts by label";
}

TEST_F(GraphFixture, ReturnCentresOnTheFirstMatchAndSelectsIt) {
  load(graphOf({{1, "a", "alpha"}, {2, "a", "beta"}, {3, "a", "alphabet"}}));
  // Vertex 2 is left without a position on purpose, for the search at the end that matches it but
  // has nowhere to go.
  place({{1, {100, 100}}, {3, {200, 50}}});
  reset(2);
  model->setSearchText("alpha");
  EXPECT_EQ(model->searchMatches(), (std::vector<std::int64_t>{1, 3}));
  model->submitSearch();
  // Centring keeps the scale of 2 and sets the offset to ((600, 400) - (100, 100)) * 2 = (1000,
  // 600).
  EXPECT_EQ(model->offset(), QPointF(1000, 600));
  EXPECT_EQ(model->selection(), (GraphSelection{GraphSelection::Kind::node, 1}));
  model->setSelection(std::nullopt);
  model->setSearchText("beta");  // no position: nothing happens
  model->submitSearch();
  EXPECT_FALSE(model->selection().has_value());
}

// ---------------------------------------------------------------- loading, growing, expanding

TEST_F(GraphFixture, LoadingLaysOutFitsAndNamesColourSlots) {
  load(chain(4));
  EXPECT_EQ(model->positions().size(), 4u);
  EXPECT_EQ(model->labelSlot("person"), 0);
  // Slots 0 to 7 belong to labels of the graph; a label it doesn't know gets 8, the one after the
  // last.
  EXPECT_EQ(model->labelSlot("nobody"), 8);
  EXPECT_EQ(model->accessibleSummary(), "Graph of 4 vertices and 3 edges");
  EXPECT_EQ(model->accessibleHint(), "Labels: person 4");
  const auto positions = model->positions();
  // The graph is built anew but compares equal, so the model must decide by content, not by
  // identity. A reload here would throw away the user's arrangement whenever the same result is
  // set again.
  model->setResult(chain(4), kCanvas);  // equal: nothing reloads
  EXPECT_EQ(model->pendingWork(), 0);
  EXPECT_EQ(model->positions(), positions);
}

TEST_F(GraphFixture, LayoutGenerationsLetOnlyTheLatestRunApply) {
  load(chain(40));
  QSignalSpy pending(model.get(), &GraphViewModel::pendingWorkChanged);
  // The setting is written directly, not through the model. This model has made no choice of its
  // own, so each relayout takes the kind that the settings hold at that moment.
  settings.setValue("graph.layout", std::string("grid"));
  model->relayout(kCanvas);
  settings.setValue("graph.layout", std::string("circular"));
  model->relayout(kCanvas);
  // The first run is outdated but still counted until it ends. A flag would be cleared by
  // whichever run ended first, and a waiting caller would go on too early.
  EXPECT_EQ(model->pendingWork(), 2) << "a counter, not a flag";
  ASSERT_TRUE(waitUntil([&] { return model->pendingWork() == 0; }));
  // The layouts work in the reference space of 1200 by 800, not in canvas points. Vertex ids start
  // at 1 and the points at index 0, hence the id - 1 below.
  const auto circle = kit::SimpleLayouts::circle(40, {1200, 800});
  for (std::int64_t id = 1; id <= 40; ++id) {
    EXPECT_NEAR(model->positions().at(id).x(), circle[static_cast<std::size_t>(id - 1)].x, 1e-9);
    EXPECT_NEAR(model->positions().at(id).y(), circle[static_cast<std::size_t>(id - 1)].y, 1e-9);
  }
}

TEST_F(GraphFixture, GrowingPutsNewVerticesOnRingsAroundTheirAnchors) {
  settings.setValue("graph.layout", std::string("grid"));  // settle, not live
  // With this set, a new result that extends the graph keeps the old places and the selection
  // instead of starting over.
  model->setGrows(true);
  std::vector<V> vertices;
  for (std::int64_t i = 1; i <= 8; ++i) vertices.push_back({i, "a", "v"});
  load(graphOf(vertices));
  model->setSelection(GraphSelection{GraphSelection::Kind::node, 2});
  const auto before = model->positions();
  // The mean of the old positions serves as the centre for new vertices that have no link to an
  // old one.
  QPointF centroid;
  for (const auto& [id, p] : before) centroid += p;
  centroid /= static_cast<double>(before.size());
  auto grown = vertices;
  for (std::int64_t i = 21; i <= 25; ++i) grown.push_back({i, "b", "new"});
  // Capture the rings before the settle refines them.
  GraphPositions placed;
  // Only the first change that contains vertex 21 is copied, because later changes carry positions
  // the settle has already moved. The copy has to happen while setResult runs, as the check right
  // after it expects.
  auto conn = QObject::connect(model.get(), &GraphViewModel::changed, [&] {
    if (placed.empty() && model->positions().contains(21)) placed = model->positions();
  });
  // 21 and 22 touch the old vertex 7, one edge in each direction, so both go on a ring of 82 units
  // around it. 23, 24 and 25 are linked only to each other and go on a ring of 88 units around the
  // centroid.
  model->setResult(graphOf(grown, {{30, "e", 21, 7}, {31, "e", 7, 22}, {32, "e", 23, 24}, {33, "e", 24, 25}}),
                   kCanvas);
  QObject::disconnect(conn);
  ASSERT_FALSE(placed.empty());
  for (std::int64_t id : {21, 22})
    EXPECT_NEAR(std::hypot(placed.at(id).x() - before.at(7).x(), placed.at(id).y() - before.at(7).y()), 82, 1e-6);
  for (std::int64_t id : {23, 24, 25})
    EXPECT_NEAR(std::hypot(placed.at(id).x() - centroid.x(), placed.at(id).y() - centroid.y()), 88, 1e-6);
  ASSERT_TRUE(waitUntil([&] { return model->pendingWork() == 0; }));
  for (const auto& [id, p] : before)
    EXPECT_NEAR(std::hypot(model->positions().at(id).x() - p.x(), model->positions().at(id).y() - p.y()), 0, 20.0)
        << "the settle holds old vertices near their places: " << id;
  EXPECT_EQ(model->selection(), (GraphSelection{GraphSelection::Kind::node, 2})) << "growing keeps the selection";
}

TEST_F(GraphFixture, ExpansionIsOneAtATimeAndALateOneForAReplacedGraphIsDropped) {
  settings.setValue("graph.layout", std::string("grid"));
  // The callbacks are stored rather than answered, so the test decides when each expansion ends
  // and can let one arrive late.
  std::vector<std::pair<std::int64_t, std::function<void(std::optional<kit::GraphData>)>>> asked;
  model->setExpand([&](std::int64_t v, auto done) { asked.emplace_back(v, std::move(done)); });
  load(graphOf({{1, "a", "one"}, {2, "a", "two"}}));
  reset();
  model->doubleClicked(onScreen(model->positions().at(1)), kCanvas);
  model->doubleClicked(onScreen(model->positions().at(2)), kCanvas);
  ASSERT_EQ(asked.size(), 1u) << "a second expansion is dropped, not queued";
  EXPECT_EQ(model->expanding(), 1);
  // The answer repeats vertex 1 and adds vertex 3. Merging goes by id, so the graph grows from two
  // vertices to three, not four.
  asked[0].second(graphOf({{1, "a", "one"}, {3, "c", "three"}}, {{40, "e", 1, 3}}));
  ASSERT_TRUE(waitUntil([&] { return !model->expanding(); }));
  EXPECT_EQ(model->graph().nodes().size(), 3u);
  EXPECT_EQ(model->selection(), (GraphSelection{GraphSelection::Kind::node, 1}));
  // The merge starts a layout of its own. Waiting for it keeps vertex 2 still, so that the next
  // double click is aimed at its true place.
  ASSERT_TRUE(waitUntil([&] { return model->pendingWork() == 0; }));
  // An answer that comes after a new result was loaded does not merge.
  model->doubleClicked(onScreen(model->positions().at(2)), kCanvas);
  ASSERT_EQ(asked.size(), 2u);
  // Replacing the graph does not cancel the open expansion: it stays in the pending count until
  // its answer comes. Only then does the count reach zero, while the single vertex 7 shows that
  // the answer was not merged.
  model->setResult(graphOf({{7, "a", "seven"}}), kCanvas);
  ASSERT_TRUE(waitUntil([&] { return model->pendingWork() == 1; })) << "the expansion still waits";
  asked[1].second(graphOf({{2, "a", "two"}, {8, "c", "eight"}}, {{41, "e", 2, 8}}));
  EXPECT_FALSE(model->expanding().has_value());
  EXPECT_EQ(model->graph().nodes().size(), 1u);
  EXPECT_EQ(model->pendingWork(), 0);
}

TEST_F(GraphFixture, MemoryIsMirroredAndRestoredWithoutAFit) {
  auto memory = std::make_shared<GraphLayoutMemory>();
  model->setMemory(memory);
  load(chain(3));
  model->setScale(0.7);
  model->setOffset({5, 6});
  // The model writes to the shared memory as it changes, with no separate save step, so a view can
  // be dropped at any moment and rebuilt from it.
  EXPECT_EQ(memory->positions, model->positions());
  EXPECT_EQ(memory->scale, 0.7);
  ASSERT_TRUE(memory->graph.has_value());
  GraphViewModel again(settings, engine.get());
  // The memory must be set before the result, because setResult is where the equal graph is
  // recognised and its positions, scale and offset are taken over.
  again.setMemory(memory);
  again.setResult(chain(3), kCanvas);
  EXPECT_EQ(again.pendingWork(), 0) << "no layout runs";
  EXPECT_EQ(again.positions(), memory->positions);
  EXPECT_EQ(again.scale(), 0.7);
  EXPECT_EQ(again.offset(), QPointF(5, 6));
  // A memory without positions is not restored from.
  auto blank = std::make_shared<GraphLayoutMemory>();
  blank->graph = chain(2);
  GraphViewModel fresh(settings, engine.get());
  fresh.setMemory(blank);
  fresh.setResult(chain(3), kCanvas);
  EXPECT_EQ(fresh.graph().nodes().size(), 3u);
}

TEST_F(GraphFixture, WhenLayoutsAnimate) {
  struct Case {
    std::int64_t n;
    const char* kind;
    bool reduceMotion;
    bool animates;
  };
  // A layout animates only if it is the force kind, has 2 to 300 vertices and motion is not
  // reduced. The rows with 300 and 301, and with 2 and 1, stand on either side of the two limits.
  const Case cases[] = {{300, "force", false, true}, {2, "force", false, true},   {301, "force", false, false},
                        {1, "force", false, false},  {5, "circular", false, false}, {5, "force", true, false}};
  for (const auto& c : cases) {
    settings.setValue("graph.layout", std::string(c.kind));
    // A new model for each row, so that no earlier choice or graph carries over and the kind comes
    // from the settings.
    GraphViewModel m(settings, nullptr);
    m.setReduceMotion(c.reduceMotion);
    m.setResult(chain(c.n), kCanvas);
    EXPECT_EQ(m.animatesLayout(), c.animates) << c.n << " " << c.kind;
    m.driver().stop();
    ASSERT_TRUE(waitUntil([&] { return m.pendingWork() == 0; }));
  }
}

// A layout chosen in one view stays that view's when another view chooses
// another; a view that never chose starts with the last one chosen.
TEST_F(GraphFixture, ALayoutChosenInOneViewStaysInThatView) {
  load(chain(12));
  GraphViewModel other(settings, nullptr);
  other.setResult(chain(12), kCanvas);
  ASSERT_TRUE(waitUntil([&] { return other.pendingWork() == 0; }));
  other.driver().stop();
  model->setLayoutKind(kit::GraphLayoutKind::circular, kCanvas);
  // Both choices are written to the shared settings, so grid, the later one, is what they hold
  // from here on. The relayout below must still give a circle, from the model's own choice.
  other.setLayoutKind(kit::GraphLayoutKind::grid, kCanvas);
  ASSERT_TRUE(waitUntil([&] { return model->pendingWork() == 0 && other.pendingWork() == 0; }));
  EXPECT_EQ(model->layoutKind(), kit::GraphLayoutKind::circular);
  EXPECT_EQ(other.layoutKind(), kit::GraphLayoutKind::grid);
  model->relayout(kCanvas);
  ASSERT_TRUE(waitUntil([&] { return model->pendingWork() == 0; }));
  const auto circle = kit::SimpleLayouts::circle(12, {1200, 800});
  for (std::int64_t id = 1; id <= 12; ++id)
    EXPECT_NEAR(model->positions().at(id).x(), circle[static_cast<std::size_t>(id - 1)].x, 1e-9) << id;
  EXPECT_EQ(GraphViewModel(settings, nullptr).layoutKind(), kit::GraphLayoutKind::grid) << "a new view: the last chosen";
  // The view's memory keeps its choice for the view made again over it.
  auto memory = std::make_shared<GraphLayoutMemory>();
  model->setMemory(memory);
  model->setLayoutKind(kit::GraphLayoutKind::tree, kCanvas);
  ASSERT_TRUE(waitUntil([&] { return model->pendingWork() == 0; }));
  // The other view moves the shared setting to circular, so the tree found at the end can only
  // have come from the memory.
  other.setLayoutKind(kit::GraphLayoutKind::circular, kCanvas);
  ASSERT_TRUE(waitUntil([&] { return other.pendingWork() == 0; }));
  GraphViewModel again(settings, nullptr);
  again.setMemory(memory);
  EXPECT_EQ(again.layoutKind(), kit::GraphLayoutKind::tree);
}

// A graph too large to lay out at once shows spread from its first frame
// (no vertex on another's place), inside the canvas, before the layout
// computed in the background replaces it.
TEST_F(GraphFixture, ALargeGraphIsSpreadFromItsFirstFrame) {
  // Called directly because load would wait for the background layout, and the positions of the
  // first frame would be gone by then.
  model->setResult(chain(2000), kCanvas);
  ASSERT_EQ(model->positions().size(), 2000u) << "placed before any background work ends";
  std::set<std::pair<double, double>> distinct;
  const QRectF inside(QPointF(0, 0), kCanvas);
  const auto transform = model->canvasTransform(kCanvas);
  for (const auto& [id, p] : model->positions()) {
    // The set drops equal pairs, so a size of 2000 means that no two vertices share a place.
    distinct.insert({p.x(), p.y()});
    EXPECT_TRUE(inside.contains(transform.map(p))) << id;
  }
  EXPECT_EQ(distinct.size(), 2000u);
  ASSERT_TRUE(waitUntil([&] { return model->pendingWork() == 0; }));
  EXPECT_EQ(model->positions().size(), 2000u);
}

TEST_F(GraphFixture, SettingsAreSharedAndNamedInTheHelp) {
  EXPECT_EQ(model->layoutMenuHelp(), "Layout: Force Directed; edge labels: Automatic");
  model->setLayoutKind(kit::GraphLayoutKind::grid, kCanvas);
  model->setEdgeLabels(kit::EdgeLabelVisibility::hidden);
  GraphViewModel other(settings, nullptr);
  EXPECT_EQ(other.layoutMenuHelp(), "Layout: Grid; edge labels: Hidden");
  EXPECT_FALSE(other.inspectorDocked());
  // The other model already exists when the dock is toggled and still sees the change, so the
  // setting is read when asked for and not copied at construction.
  model->toggleInspectorDock();
  EXPECT_TRUE(other.inspectorDocked());
  ASSERT_TRUE(waitUntil([&] { return model->pendingWork() == 0; }));
}

// ---------------------------------------------------------------- live driver

TEST_F(GraphFixture, LiveFramesMoveOnlyDrawnVertices) {
  load(chain(3));
  model->startLiveLayout(kCanvas);
  ASSERT_TRUE(model->driver().onFrame);
  // The frame is fed in by hand, as the driver would do it. Vertex 77 is not in the graph; storing
  // its position would leave an entry that belongs to nothing drawn.
  model->driver().onFrame({{1, QPointF(1, 2)}, {77, QPointF(3, 4)}});
  EXPECT_EQ(model->positions().at(1), QPointF(1, 2));
  EXPECT_FALSE(model->positions().contains(77));
  model->driver().stop();
  EXPECT_FALSE(model->driver().ticking());
  EXPECT_FALSE(model->driver().layout().has_value());
}

TEST(LiveGraphDriver, StepsAreCappedAndTheTaskIsClearedOnEveryExit) {
  // The driver keeps a pointer to the clock, so the clock is declared first and destroyed last.
  // Time moves only when the test adds to it.
  ManualClock clock;
  LiveGraphDriver driver(&clock);
  int frames = 0, rests = 0;
  driver.onFrame = [&](const LiveGraphDriver::Frame& frame) {
    ++frames;
    EXPECT_EQ(frame.size(), 3u);
  };
  driver.onRest = [&] { ++rests; };
  const std::vector<kit::Point> points{{500, 400}, {600, 400}, {700, 400}};
  const std::vector<kit::LayoutEdge> edges{{0, 1}, {1, 2}};
  driver.start({1, 2, 3}, points, edges, 110, {});
  EXPECT_TRUE(driver.ticking());
  // A second layout with the same points, edges, size and spacing value acts as the yardstick: one
  // step of 0.05 s must give exactly the driver's points after its late tick.
  kit::LiveLayout reference(points, edges, {1200, 800}, 110);
  clock.current += std::chrono::milliseconds(200);
  driver.tick();
  reference.step(0.05);
  EXPECT_EQ(driver.layout()->points(), reference.points()) << "a late tick advances 0.05 s, not 0.2";
  EXPECT_EQ(frames, 1);
  // Run to rest: the task ends and says so, onRest runs once.
  for (int i = 0; i < 20000 && driver.ticking(); ++i) {
    clock.current += std::chrono::milliseconds(16);
    driver.tick();
  }
  EXPECT_FALSE(driver.ticking());
  EXPECT_EQ(rests, 1);
  ASSERT_TRUE(driver.layout()->isResting());
  // Holding wakes it; release and anchor do not start ticking.
  driver.hold({{2, QPointF(650, 300)}});
  EXPECT_TRUE(driver.ticking());
  EXPECT_EQ(driver.layout()->points()[1], (kit::Point{650, 300}));
  // Stopping also drops the layout, so release and anchor are called here with nothing to act on
  // and must neither fail nor start the ticking again.
  driver.stop();
  driver.release();
  driver.anchor({1});
  EXPECT_FALSE(driver.ticking());
  // A tick without a layout ends the task.
  driver.startTicking();
  driver.tick();
  EXPECT_FALSE(driver.ticking());
  // Hold without a layout still starts ticking, and the next tick clears it.
  driver.hold({{1, QPointF()}});
  EXPECT_TRUE(driver.ticking());
  driver.tick();
  EXPECT_FALSE(driver.ticking());
}

TEST_F(GraphFixture, SettleFitsOnlyForNewVerticesOutsideTheView) {
  settings.setValue("graph.layout", std::string("grid"));
  load(graphOf({{1, "a", "one"}, {2, "a", "two"}}));
  place({{1, {-5000, 400}}, {2, {600, 400}}});
  reset(1);
  bool done = false;
  // The first argument names the vertices that were there before. Vertex 1 maps to x = -5000 - 600
  // + 400 = -5200, far outside the canvas, but as a kept vertex it does not cause a fit, which
  // would move the view under the user.
  model->settle({1, 2}, kCanvas, [&] { done = true; });
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_EQ(model->scale(), 1) << "only kept vertices outside: no fit";
  place({{1, {600, 400}}});  // 2 has no point: it starts (and is checked) at the reference centre
  done = false;
  // Now 2 counts as new. The reference centre it starts from maps to (400, 300), well inside the
  // canvas, so there is again no reason to fit.
  model->settle({1}, kCanvas, [&] { done = true; });
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_EQ(model->scale(), 1);
}

// ---------------------------------------------------------------- inspector card and menu

TEST_F(GraphFixture, InspectorCardOfVerticesAndEdges) {
  auto graph = *kit::GraphData::fromJson(
      R"([{"id":1,"label":"person","name":"Alice","b":"1","B":"2","a":"3"},{"id":2,"label":"person","name":"Bob"},)"
      R"({"id":10,"label":"KNOWS","outV":1,"inV":2,"since":"2001"},{"id":11,"label":"KNOWS","outV":1,"inV":9}])");
  load(graph);
  model->setSelection(GraphSelection{GraphSelection::Kind::edge, 10});
  auto card = model->inspectorCard(QSizeF(1000, 600));
  EXPECT_EQ(card.title, QString::fromUtf8("KNOWS: Alice \u2192 Bob"));
  EXPECT_FALSE(card.markSlot.has_value());
  // The edge ends at vertex 9, which is not in the graph and has no name, so the title falls back
  // to the id.
  model->setSelection(GraphSelection{GraphSelection::Kind::edge, 11});
  EXPECT_EQ(model->inspectorCard(std::nullopt).title, QString::fromUtf8("KNOWS: Alice \u2192 9"));
  model->setSelection(GraphSelection{GraphSelection::Kind::node, 1});
  card = model->inspectorCard(std::nullopt);
  EXPECT_EQ(card.title, "person 1");
  EXPECT_EQ(card.markSlot, 0);
  std::vector<QString> keys;
  for (const auto& [key, value] : card.properties) keys.push_back(key);
  // Keys come in plain character order, capitals before small letters, so "B" and "b" stay two
  // separate properties. A fixed order also keeps two cards of the same vertex equal.
  EXPECT_EQ(keys, (std::vector<QString>{"B", "a", "b", "name"}));
  EXPECT_EQ(card, model->inspectorCard(std::nullopt));
  // Drops settle inside the canvas.
  EXPECT_EQ(GraphViewModel::droppedInspectorOffset({}, {5000, -5000}, QSizeF(1000, 600)), QPointF(880, -520));
  EXPECT_EQ(GraphViewModel::droppedInspectorOffset({}, {-50, 50}, QSizeF(1000, 600)), QPointF(0, 0));
  EXPECT_EQ(GraphViewModel::droppedInspectorOffset({}, {500, 0}, QSizeF(100, 600)), QPointF(0, 0));
  EXPECT_EQ(GraphViewModel::droppedInspectorOffset({}, {500, -500}, std::nullopt), QPointF(0, 0));
}

TEST_F(GraphFixture, ContextMenuEntriesFollowTheVertexUnderThePointer) {
  using A = GraphMenuEntry::Action;
  auto graph = *kit::GraphData::fromJson(
      R"([{"id":1,"label":"Document","dpath":"/tmp/x/report.PDF"},{"id":2,"label":"Section","title":"s"},)"
      R"({"id":3,"label":"Concept","name":"c"},{"id":4,"label":"Root","name":"r"},{"id":5,"label":"person","name":"p"},)"
      R"({"id":6,"label":"root","name":"lower"},{"id":7,"label":"Section","title":"alone"},)"
      R"({"id":20,"label":"has_section","outV":1,"inV":2}])");
  load(graph);
  place({{1, {100, 100}}, {2, {300, 100}}, {3, {500, 100}}, {4, {700, 100}}, {5, {900, 100}}, {6, {1100, 100}},
         {7, {1300, 100}}});
  // At half scale the last vertex, at x 1300, maps to (1300 - 600) * 0.5 + 400 = 750 and is still
  // on the canvas; at scale 1 it would be at 1100. Neighbours are 200 units apart, far beyond the
  // hit reach of 17.
  reset(0.5);
  auto actions = [&](std::int64_t id, bool finder) {
    // The right click sets the vertex the menu is about, and it stays set. The title checks after
    // each call depend on this: they ask for the entries again without another click.
    model->rightClicked(onScreen(model->positions().at(id)), kCanvas);
    std::vector<A> out;
    for (const auto& entry : model->contextMenuEntries(finder)) out.push_back(entry.action);
    return out;
  };
  // Section 2 has no path of its own; the file entries come from document 1 through the
  // has_section edge. Section 7 has no such edge and gets none of them. The flag passed in adds
  // the last entry.
  EXPECT_EQ(actions(2, true), (std::vector<A>{A::showPlaces, A::addNote, A::separator, A::open, A::reveal,
                                              A::openWith, A::separator, A::findLike}));
  EXPECT_EQ(model->contextMenuEntries(true)[0].title, "Show Page") << "a PDF in capitals";
  EXPECT_EQ(actions(3, false), (std::vector<A>{A::showPlaces, A::addNote, A::separator}));
  EXPECT_EQ(model->contextMenuEntries(false)[0].title, "Show Pages");
  EXPECT_EQ(actions(7, false), (std::vector<A>{A::showPlaces, A::addNote, A::separator}));
  EXPECT_EQ(model->contextMenuEntries(false)[0].title, "Show Section") << "its document, so its kind, unknown";
  EXPECT_EQ(actions(2, false)[3], A::open);
  EXPECT_EQ(model->contextMenuEntries(false)[4].title, "Show in Folder");
  EXPECT_EQ(actions(4, true), (std::vector<A>{A::addNote, A::separator, A::findLike}));
  EXPECT_EQ(actions(6, true), (std::vector<A>{A::findLike})) << "only \"Root\" exactly";
  EXPECT_EQ(actions(1, false), (std::vector<A>{A::open, A::reveal, A::openWith}));
  EXPECT_EQ(actions(5, false), (std::vector<A>{}));
  // This maps back to about (-198, -198) in the graph, far from every vertex, so the target of the
  // earlier clicks must be dropped and the menu left empty.
  model->rightClicked({1, 1}, kCanvas);  // the empty canvas
  EXPECT_TRUE(model->contextMenuEntries(true).empty());
}

}  // namespace
}  // namespace ostrel::app

namespace ostrel::app {
namespace {

TEST_F(GraphFixture, NoteRefreshDropsNoteVerticesDeletedElsewhere) {
  auto graph = *kit::GraphData::fromJson(
      R"([{"id":1,"label":"Concept","name":"c"},{"id":5,"label":"Note","ntext":"hello"},)"
      R"({"id":9,"label":"annotates","outV":5,"inV":1}])");
  load(graph);
  model->setSelection(GraphSelection{GraphSelection::Kind::node, 5});
  // The fake engine answers by the exact query text, so this string has to match what the refresh
  // sends for vertex 5. An empty list means that the vertex no longer exists.
  opener.engine->answers["g.V(5).elementMap()"] = std::string("[]");  // the note is gone
  bool done = false;
  model->refreshNotes([&] { done = true; });
  ASSERT_TRUE(waitUntil([&] { return done; }));
  // Dropping the note has to clean up everything that refers to it: the edge to vertex 1, its
  // position and the selection. Any one left over would point to a vertex that is gone.
  EXPECT_EQ(model->graph().nodes().size(), 1u);
  EXPECT_TRUE(model->graph().edges().empty());
  EXPECT_FALSE(model->positions().contains(5));
  EXPECT_FALSE(model->selection().has_value());
}

TEST_F(GraphFixture, OnlySectionsConceptsAndMemoryVerticesTakeNotes) {
  auto graph = *kit::GraphData::fromJson(
      R"([{"id":1,"label":"Concept","name":"c"},{"id":2,"label":"Person","name":"p"},{"id":3,"label":"Root","name":"r"}])");
  load(graph);
  // The card offers notes exactly when the selection takes them. Both are checked for each vertex
  // so that the two answers cannot drift apart.
  for (auto [id, takes] : std::vector<std::pair<std::int64_t, bool>>{{1, true}, {2, false}, {3, true}}) {
    model->setSelection(GraphSelection{GraphSelection::Kind::node, id});
    EXPECT_EQ(model->selectionTakesNotes(), takes) << id;
    EXPECT_EQ(model->inspectorCard(std::nullopt).notes.has_value(), takes) << id;
  }
}

}  // namespace
}  // namespace ostrel::app
