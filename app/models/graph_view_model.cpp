/*
 * Holds the graph a view shows, with its points, zoom, selection and notes, and turns pointer and
 * key events into changes of them. A result enters through setResult and gets its points from a
 * remembered picture, a background layout or the live driver. Pointer positions are taken back to
 * graph coordinates through the inverse of canvasTransform. Layouts, expansions and note requests
 * answer later, so they carry generation numbers, and an answer that has been overtaken is not
 * applied. The graph is set before its points, because setPositions remembers both together.
 */
#include "app/models/graph_view_model.h"

#include <QFileInfo>
#include <QLocale>
#include <QThreadPool>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/models/engine_model.h"
#include "app/models/graph_palette.h"
#include "kit/documents/note.h"
#include "kit/documents/place_request.h"
#include "kit/graph/force_layout.h"

namespace ostrel::app {

namespace {

constexpr const char* kLayoutKey = "graph.layout";
constexpr const char* kEdgeLabelsKey = "graph.edgeLabels";
constexpr const char* kInspectorDockedKey = "graph.inspectorDocked";
const QPointF kCentre(GraphViewModel::kCentreX, GraphViewModel::kCentreY);
const kit::Size kArea{GraphViewModel::kAreaWidth, GraphViewModel::kAreaHeight};

// A missing key and a value of another type both give an empty string, so callers need only one
// fallback.
std::string textSetting(const kit::SettingsStore& settings, const char* key) {
  const auto value = settings.value(key);
  if (value)
    if (const auto* text = std::get_if<std::string>(&*value)) return *text;
  return {};
}

double clampScale(double scale) {
  return std::min(GraphViewModel::kMaxScale, std::max(GraphViewModel::kMinScale, scale));
}

// Runs `work` on the thread pool and hands its result to `apply` on the GUI
// thread, while `owner` lives.
template <class Work, class Apply>
void inBackground(QObject* owner, Work work, Apply apply) {
  // work runs on a pool thread and must own copies of what it reads, since the owner is not to be
  // touched there. The QPointer is made here and tested only in the queued call on the GUI thread.
  QThreadPool::globalInstance()->start([guard = QPointer<QObject>(owner), work = std::move(work),
                                        apply = std::move(apply)]() mutable {
    auto result = work();
    // Posted to the application object and not to owner, which may be gone when work ends. In that
    // case apply does not run, and neither does a done callback it carries.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [guard, apply = std::move(apply), result = std::move(result)]() mutable {
          if (guard) apply(std::move(result));
        },
        Qt::QueuedConnection);
  });
}

}  // namespace

// Without a model nothing is connected: a graph can still be drawn and laid out, but no notes are
// loaded and no label gets a slot.
GraphViewModel::GraphViewModel(kit::SettingsStore& settings, EngineModel* model, QObject* parent)
    : QObject(parent), settings_(settings), model_(model), driver_(nullptr, this) {
  if (model) {
    connect(model, &EngineModel::noteRevisionChanged, this, [this] { refreshNotes(); });
    // The legend says whether the graph can be expanded where we are now.
    connect(model, &EngineModel::targetChanged, this, &GraphViewModel::expandingChanged);
    connect(this, &GraphViewModel::selectionChanged, this, [this] { loadNotes(); });
    // Detached notes are joined again whenever the number of drawn vertices changes.
    connect(this, &GraphViewModel::graphChanged, this, [this] {
      // The flag is for the first graph, whose size could equal the counter's starting value. A
      // merge that only updates properties leaves the number as it was and asks for nothing.
      if (reattachedOnce_ && graph_.nodes().size() == reattachedForCount_) return;
      reattachedOnce_ = true;
      reattachedForCount_ = graph_.nodes().size();
      reattachNotes();
    });
  }
}

// The driver's callbacks capture this, so the run is stopped before the members they use are
// destroyed.
GraphViewModel::~GraphViewModel() { driver_.stop(); }

// ---------------------------------------------------------------- inputs

void GraphViewModel::setDatabase(QString database) {
  setDatabase(std::move(database), model_ ? model_->remoteTarget() : std::nullopt);
}

// The target is kept with the name, because the same name on another server is another database;
// fromAnotherTarget compares it with the model's later.
void GraphViewModel::setDatabase(QString database, std::optional<QUuid> target) {
  if (database == database_ && target == databaseTarget_) return;
  database_ = std::move(database);
  databaseTarget_ = target;
  emit changed();
}

// The name is withheld while the model points at another target, so note requests do not carry a
// name that belongs elsewhere. It returns when the model goes back to the first target.
QString GraphViewModel::database() const {
  if (fromAnotherTarget()) return {};
  return database_;
}

bool GraphViewModel::fromAnotherTarget() const {
  return model_ && !database_.isEmpty() && model_->remoteTarget() != databaseTarget_;
}

void GraphViewModel::setBadges(std::map<std::int64_t, std::int64_t> badges) {
  badges_ = std::move(badges);
  emit changed();
}

void GraphViewModel::setHighlight(std::set<std::int64_t> highlight) {
  highlight_ = std::move(highlight);
  emit changed();
}

// The same result again is ignored, which leaves points, zoom and selection as the user had them.
// hasResult_ lets the first result through even when it equals the default one, such as an empty
// graph.
void GraphViewModel::setResult(kit::GraphData result, QSizeF canvas) {
  if (hasResult_ && result == result_) return;
  result_ = std::move(result);
  hasResult_ = true;
  loadResult(canvas);
}

// ---------------------------------------------------------------- state

void GraphViewModel::setGraph(kit::GraphData graph, bool renewColors) {
  // memory_ is not updated here but in setPositions, which stores graph and points together.
  // Setting the points first would remember new points with the old graph.
  graph_ = std::move(graph);
  // The colours first: the legend is drawn from them on graphChanged.
  if (renewColors) renewColorMap();
  emit graphChanged();
  emit changed();
}

void GraphViewModel::setSelection(std::optional<GraphSelection> selection) {
  if (selection == selection_) return;
  selection_ = selection;
  emit selectionChanged();
  emit changed();
}

void GraphViewModel::setSearchText(QString text) {
  if (text == searchText_) return;
  searchText_ = std::move(text);
  emit changed();
}

void GraphViewModel::setPositions(GraphPositions positions) {
  positions_ = std::move(positions);
  if (memory_) {
    memory_->positions = positions_;
    memory_->graph = graph_;
  }
  emit changed();
}

void GraphViewModel::setScale(double scale) {
  scale_ = scale;
  // A new scale ends the fitted state; fitGraph sets the flag again after its own calls. Nothing
  // is clamped here, so callers bring the scale into range themselves.
  showsFit_ = false;
  if (memory_) memory_->scale = scale_;
  emit changed();
}

void GraphViewModel::setOffset(QPointF offset) {
  offset_ = offset;
  showsFit_ = false;
  if (memory_) memory_->offset = offset_;
  emit changed();
}

void GraphViewModel::setNoteCounts(std::map<std::int64_t, std::int64_t> counts) {
  noteCounts_ = std::move(counts);
  emit changed();
}

void GraphViewModel::beginWork() {
  ++pendingWork_;
  emit pendingWorkChanged();
}

void GraphViewModel::endWork() {
  // Work nests: the count is 2 while an expansion settles its new vertices, and the view is idle
  // only at 0. The test keeps an extra call from taking it below zero.
  if (pendingWork_ > 0) --pendingWork_;
  emit pendingWorkChanged();
}

// ---------------------------------------------------------------- settings

kit::GraphLayoutKind GraphViewModel::layoutKind() const {
  // A kind chosen in this view wins over the stored one, which is only a starting value. Stored
  // text that names no known kind counts as force.
  if (layout_) return *layout_;
  return kit::graphLayoutKindFromRawValue(textSetting(settings_, kLayoutKey)).value_or(kit::GraphLayoutKind::force);
}

void GraphViewModel::setLayoutKind(kit::GraphLayoutKind kind, QSizeF canvas) {
  // Compared before layout_ is written, because layoutKind would already give the new kind
  // afterwards. Choosing the present kind again stores it but moves nothing.
  const bool change = kind != layoutKind();
  layout_ = kind;
  if (memory_) memory_->layout = kind;
  settings_.setValue(kLayoutKey, std::string(kit::rawValue(kind)));  // what new views start with
  emit settingsChanged();
  if (change) relayout(canvas);
}

kit::EdgeLabelVisibility GraphViewModel::edgeLabels() const {
  return kit::edgeLabelVisibilityFromRawValue(textSetting(settings_, kEdgeLabelsKey))
      .value_or(kit::EdgeLabelVisibility::automatic);
}

void GraphViewModel::setEdgeLabels(kit::EdgeLabelVisibility visibility) {
  settings_.setValue(kEdgeLabelsKey, std::string(kit::rawValue(visibility)));
  emit settingsChanged();
  emit changed();
}

bool GraphViewModel::inspectorDocked() const {
  const auto value = settings_.value(kInspectorDockedKey);
  if (value)
    if (const auto* on = std::get_if<bool>(&*value)) return *on;
  return false;
}

void GraphViewModel::toggleInspectorDock() {
  settings_.setValue(kInspectorDockedKey, !inspectorDocked());
  emit settingsChanged();
}

QString GraphViewModel::layoutMenuHelp() const {
  return QStringLiteral("Layout: %1; edge labels: %2")
      .arg(QString::fromUtf8(kit::title(layoutKind())), QString::fromUtf8(kit::title(edgeLabels())));
}

// ---------------------------------------------------------------- derived values

std::optional<kit::GraphNode> GraphViewModel::selectedNode() const {
  // The kind is tested first, since the id of a selected edge could also be that of a vertex. A
  // selection whose vertex is no longer in the graph gives none.
  if (!selection_ || selection_->kind != GraphSelection::Kind::node) return std::nullopt;
  for (const auto& node : graph_.nodes())
    if (node.id == selection_->id) return node;
  return std::nullopt;
}

bool GraphViewModel::selectionTakesNotes() const {
  const auto node = selectedNode();
  return node && (node->label == "Section" || node->label == "Concept" || node->label == "Root");
}

std::int64_t GraphViewModel::labelSlot(const std::string& label) const {
  const auto it = colorMap_.find(label);
  // An unknown label gets 8, the first number past the palette, which is shown as a grey circle.
  return it == colorMap_.end() ? GraphPalette::paletteSize : it->second;
}

// At scale 0.5 the factor is 2 and cancels the shrinking; at scale 2 it stays 1, so labels grow
// with the graph.
double GraphViewModel::labelScale() const { return std::max(1.0 / (scale_ * gestureScale_), 1.0); }

// Turns ids into the indexes that layouts and edge geometry work with. points follows the order of
// the graph's nodes, while edges and pairs run in step, edges giving the place of each pair in
// graph_.edges(). With vertices 40 and 7 in that order, an edge from 7 to 40 becomes the pair {1,
// 0}.
DrawableGraph GraphViewModel::drawable() const {
  DrawableGraph drawn;
  const auto& nodes = graph_.nodes();
  drawn.indexOf.reserve(nodes.size());
  drawn.points.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    drawn.indexOf.emplace(nodes[i].id, i);
    const auto it = positions_.find(nodes[i].id);
    // A vertex without a point goes on the reference centre instead of being left out, so that the
    // indexes keep matching the nodes.
    const QPointF p = it == positions_.end() ? kCentre : it->second;
    drawn.points.push_back({p.x(), p.y()});
  }
  const auto& edges = graph_.edges();
  for (std::size_t e = 0; e < edges.size(); ++e) {
    const auto from = drawn.indexOf.find(edges[e].from);
    const auto to = drawn.indexOf.find(edges[e].to);
    // An edge with an end outside the graph has no index to point at and is skipped, so edges can
    // be shorter than graph_.edges().
    if (from == drawn.indexOf.end() || to == drawn.indexOf.end()) continue;
    drawn.edges.push_back(e);
    drawn.pairs.push_back({static_cast<std::int64_t>(from->second), static_cast<std::int64_t>(to->second)});
  }
  return drawn;
}

QPointF GraphViewModel::positionOf(std::int64_t id) const {
  const auto it = positions_.find(id);
  return it == positions_.end() ? kCentre : it->second;
}

std::unordered_set<std::int64_t> GraphViewModel::neighbourhood(std::optional<std::int64_t> hovered) const {
  std::unordered_set<std::int64_t> ids;
  if (!hovered) return ids;
  ids.insert(*hovered);
  for (const auto& edge : graph_.edges()) {
    if (edge.from == *hovered) ids.insert(edge.to);
    if (edge.to == *hovered) ids.insert(edge.from);
  }
  return ids;
}

GraphViewModel::Focus GraphViewModel::focus() const {
  Focus focus;
  // A highlight takes the place of the search. A search that matches nothing is still active, with
  // no ids, which callers must tell apart from having no search at all.
  if (!highlight_.empty()) {
    focus.ids.insert(highlight_.begin(), highlight_.end());
    focus.active = true;
    return focus;
  }
  const auto matches = searchMatches();
  focus.ids.insert(matches.begin(), matches.end());
  focus.active = !searchText_.trimmed().isEmpty();
  return focus;
}

std::vector<std::int64_t> GraphViewModel::searchMatches() const {
  return graph_.verticesMatching(searchText_.toStdString());
}

QString GraphViewModel::accessibleSummary() const {
  const QLocale locale;
  return QStringLiteral("Graph of %1 vertices and %2 edges")
      .arg(locale.toString(static_cast<qlonglong>(graph_.nodes().size())),
           locale.toString(static_cast<qlonglong>(graph_.edges().size())));
}

QString GraphViewModel::accessibleHint() const {
  QStringList entries;
  for (const auto& count : graph_.labelCounts())
    entries << QString::fromStdString(count.label) + QLatin1Char(' ') + QString::number(count.count);
  return QStringLiteral("Labels: ") + entries.join(QStringLiteral(", "));
}

// ---------------------------------------------------------------- transform and fit

QTransform GraphViewModel::canvasTransform(QSizeF canvas) const {
  // Qt applies these calls to a point in reverse: the reference centre goes to the origin, then
  // comes the scale, then the move to the middle of the canvas plus the offsets. Offsets are
  // therefore in canvas pixels at any zoom. On an 800 by 600 canvas with scale 2 and no offset, a
  // vertex 10 right of the centre lands on (420, 300).
  QTransform transform;
  transform.translate(canvas.width() / 2 + offset_.x() + gestureOffset_.x(),
                      canvas.height() / 2 + offset_.y() + gestureOffset_.y());
  const double s = scale_ * gestureScale_;
  transform.scale(s, s);
  transform.translate(-kCentreX, -kCentreY);
  return transform;
}

std::optional<QPointF> GraphViewModel::toGraph(QPointF point, QSizeF canvas) const {
  bool invertible = false;
  const auto inverse = canvasTransform(canvas).inverted(&invertible);
  // A combined scale of 0 has no inverse. Callers then leave the pointer event without a hit or a
  // move.
  if (!invertible) return std::nullopt;
  return inverse.map(point);
}

QMarginsF GraphViewModel::panelMargins(QSizeF canvas) const {
  // The panels' margins count only while they leave room to draw in. Across,
  // the toolbar's (right) is kept longest: its buttons are what a pointer
  // aims at, the legend only reads over a vertex.
  QMarginsF m = fitMargins_;
  // The second test sees the left margin already dropped. On a canvas 300 wide with margins 150
  // and 60, only 90 is left, less than 100, so left becomes 0; then 240 is free and right stays.
  if (canvas.width() - m.left() - m.right() < canvas.width() / 3) m.setLeft(0);
  if (canvas.width() - m.left() - m.right() < canvas.width() / 3) m.setRight(0);
  if (canvas.height() - m.top() - m.bottom() < canvas.height() / 3) m.setTop(0), m.setBottom(0);
  return m;
}

void GraphViewModel::fitGraph(QSizeF canvas) {
  // Only drawn vertices count: a point left behind by a removed vertex
  // must not stretch the picture.
  double minX = std::numeric_limits<double>::infinity(), minY = minX;
  double maxX = -minX, maxY = -minX;
  bool any = false;
  for (const auto& node : graph_.nodes()) {
    const auto it = positions_.find(node.id);
    if (it == positions_.end()) continue;
    any = true;
    minX = std::min(minX, it->second.x());
    maxX = std::max(maxX, it->second.x());
    minY = std::min(minY, it->second.y());
    maxY = std::max(maxY, it->second.y());
  }
  // Without a single point the bounds are still infinite, so scale and offset are left as they
  // were.
  if (!any) return;
  if (canvas.width() <= 0 || canvas.height() <= 0) return;
  const QMarginsF m = panelMargins(canvas);
  // The span counts as at least 1, and 160 or 120 graph units are added for space around it. A
  // span of 840 by 380 on a 500 by 250 canvas without margins gives 0.5 in both directions.
  const double sx = (canvas.width() - m.left() - m.right()) / (std::max(1.0, maxX - minX) + 160);
  const double sy = (canvas.height() - m.top() - m.bottom()) / (std::max(1.0, maxY - minY) + 120);
  double s = std::min(sx, sy);
  // One lone vertex on an 800 by 600 canvas would give about 4.9 and is held to 2. The floor of
  // 0.1 means that a very wide graph may not fit whole.
  s = s > 2 ? 2 : std::max(0.1, s);
  setScale(s);
  // Puts the middle of the bounds in the middle of the free area, not of the canvas: a right
  // margin of 60 alone shifts the picture 30 to the left.
  setOffset({(kCentreX - (minX + maxX) / 2) * s + (m.left() - m.right()) / 2,
             (kCentreY - (minY + maxY) / 2) * s + (m.top() - m.bottom()) / 2});
  // Set last, because setScale and setOffset have just cleared it.
  showsFit_ = true;
}

void GraphViewModel::zoomIn() { zoomBy(kZoomStep); }
void GraphViewModel::zoomOut() { zoomBy(1 / kZoomStep); }
void GraphViewModel::zoomBy(double factor) { setScale(clampScale(scale_ * factor)); }

// ---------------------------------------------------------------- layout runs

double GraphViewModel::layoutSpacing() const {
  std::int64_t longest = 0;
  // Measured as a QString, so a letter such as é counts once and not as its two UTF-8 bytes.
  for (const auto& edge : graph_.edges())
    longest = std::max<std::int64_t>(longest, QString::fromStdString(edge.label).size());
  return kit::ForceLayout::spacing(static_cast<std::int64_t>(graph_.nodes().size()), kArea, longest);
}

bool GraphViewModel::animatesLayout() const {
  const auto n = static_cast<std::int64_t>(graph_.nodes().size());
  return layoutKind() == kit::GraphLayoutKind::force && !reduceMotion_ && n > 1 && n <= kit::LiveLayout::kMaxNodes;
}

namespace {
struct Snapshot {
  std::vector<std::int64_t> ids;
  std::vector<kit::LayoutEdge> pairs;
  std::vector<kit::Point> points;
};
}  // namespace

// Computes every point anew on the thread pool. Anchors are given up, the live run is stopped, and
// the new generation voids computations still under way. endWork and done run even when this run
// is itself overtaken, so the work count returns to zero and no caller is left waiting.
void GraphViewModel::relayout(QSizeF canvas, std::function<void()> done) {
  driver_.stop();
  anchored_.clear();
  if (memory_) memory_->anchored.clear();
  const auto drawn = drawable();
  std::vector<std::int64_t> ids;
  for (const auto& node : graph_.nodes()) ids.push_back(node.id);
  const auto kind = layoutKind();
  const double spacing = layoutSpacing();
  const auto generation = ++layoutGeneration_;
  const auto n = static_cast<std::int64_t>(ids.size());
  // A graph too large to lay out within a frame or two is spread on a grid
  // at once, so its first frame shows every vertex apart rather than all on
  // the centre, and the computed layout replaces it when ready.
  if (n > kit::LiveLayout::kMaxNodes && kind != kit::GraphLayoutKind::grid &&
      std::ranges::any_of(ids, [&](std::int64_t id) { return !positions_.contains(id); })) {
    const auto spread = kit::SimpleLayouts::grid(n, kArea);
    GraphPositions first;
    first.reserve(ids.size());
    for (std::size_t i = 0; i < std::min(ids.size(), spread.size()); ++i) first[ids[i]] = {spread[i].x, spread[i].y};
    setPositions(std::move(first));
    fitGraph(canvas);
  }
  beginWork();
  inBackground(
      this,
      [kind, spacing, n, pairs = drawn.pairs] {
        return kit::layoutPositions(kind, n, pairs, kArea, spacing);
      },
      [this, generation, ids = std::move(ids), canvas, done = std::move(done)](std::vector<kit::Point> points) {
        if (generation == layoutGeneration_) {
          const auto drawnNow = drawable();
          GraphPositions next;
          // ids was taken at the start in the order of points, so the pairing holds even if the
          // graph has changed since. The map starts empty, and points of vertices no longer drawn
          // are not carried over.
          for (std::size_t i = 0; i < std::min(ids.size(), points.size()); ++i)
            if (drawnNow.indexOf.contains(ids[i])) next[ids[i]] = {points[i].x, points[i].y};
          setPositions(std::move(next));
          fitGraph(canvas);
        }
        endWork();
        if (done) done();
      });
}

void GraphViewModel::applyFrame(const LiveGraphDriver::Frame& frame) {
  // Frames move only vertices still drawn; a vertex removed while the run
  // goes on does not come back as a stray point.
  std::unordered_set<std::int64_t> drawn;
  for (const auto& node : graph_.nodes()) drawn.insert(node.id);
  GraphPositions next = positions_;
  for (const auto& [id, point] : frame)
    if (drawn.contains(id)) next[id] = point;
  // Goes through the whole map and not just the frame. erase gives the next valid iterator, so the
  // loop can go on after a removal.
  for (auto it = next.begin(); it != next.end();)
    it = drawn.contains(it->first) ? std::next(it) : next.erase(it);
  setPositions(std::move(next));
}

void GraphViewModel::startLiveLayout(QSizeF canvas) {
  ++layoutGeneration_;  // a relayout or settle still computing must not undo the run
  const auto drawn = drawable();
  std::vector<std::int64_t> ids;
  for (const auto& node : graph_.nodes()) ids.push_back(node.id);
  driver_.onFrame = [this](const LiveGraphDriver::Frame& frame) { applyFrame(frame); };
  // The view is fitted only when the run rests, and only if a vertex ended up outside; otherwise
  // the user's zoom and offset stay.
  driver_.onRest = [this, canvas] { fitIfOutside(canvas); };
  driver_.start(std::move(ids), drawn.points, drawn.pairs, layoutSpacing(), anchored_);
}

void GraphViewModel::fitIfOutside(QSizeF canvas) {
  // The area between the panels, less 20 pixels on each side, so a vertex whose centre is nearer
  // than that to the edge counts as outside.
  const QRectF visible = QRectF(QPointF(0, 0), canvas).marginsRemoved(panelMargins(canvas)).adjusted(20, 20, -20, -20);
  const auto transform = canvasTransform(canvas);
  for (const auto& node : graph_.nodes()) {
    const auto it = positions_.find(node.id);
    if (it == positions_.end()) continue;
    if (!visible.contains(transform.map(it->second))) {
      fitGraph(canvas);
      return;
    }
  }
}

// Refines the points on the thread pool, with the vertices in keeping passed as anchored. It
// serves where the live layout does not run, and a later layout or settle voids it through the
// shared generation.
void GraphViewModel::settle(std::set<std::int64_t> keeping, QSizeF canvas, std::function<void()> done) {
  const auto drawn = drawable();
  std::vector<std::int64_t> ids;
  std::unordered_set<std::int64_t> anchoredIndexes;
  for (std::size_t i = 0; i < graph_.nodes().size(); ++i) {
    ids.push_back(graph_.nodes()[i].id);
    if (keeping.contains(ids.back())) anchoredIndexes.insert(static_cast<std::int64_t>(i));
  }
  const auto generation = ++layoutGeneration_;
  beginWork();
  inBackground(
      this,
      [points = drawn.points, anchoredIndexes, pairs = drawn.pairs] {
        return kit::ForceLayout::refine(points, anchoredIndexes, pairs, kArea, kSettleIterations);
      },
      [this, generation, ids = std::move(ids), keeping = std::move(keeping), canvas,
       done = std::move(done)](std::vector<kit::Point> points) {
        if (generation == layoutGeneration_) {
          const auto drawnNow = drawable();
          GraphPositions next = positions_;
          for (std::size_t i = 0; i < std::min(ids.size(), points.size()); ++i)
            if (drawnNow.indexOf.contains(ids[i])) next[ids[i]] = {points[i].x, points[i].y};
          setPositions(std::move(next));
          const QRectF visible =
              QRectF(QPointF(0, 0), canvas).marginsRemoved(panelMargins(canvas)).adjusted(20, 20, -20, -20);
          const auto transform = canvasTransform(canvas);
          for (auto id : ids) {
            // Only new vertices are checked: an old one that the user had moved out of view is no
            // reason to change the zoom. One fit covers them all, hence the break.
            if (keeping.contains(id) || !drawnNow.indexOf.contains(id)) continue;
            // A new vertex without a point is drawn at the reference centre,
            // so that is where it is checked.
            if (!visible.contains(transform.map(positionOf(id)))) {
              fitGraph(canvas);
              break;
            }
          }
        }
        endWork();
        if (done) done();
      });
}

// ---------------------------------------------------------------- loading

void GraphViewModel::renewColorMap() {
  if (!model_) return;
  std::vector<std::string> labels;
  labels.reserve(graph_.nodes().size());
  for (const auto& node : graph_.nodes()) labels.push_back(node.label);
  colorMap_ = model_->assignLabelSlots(labels, database_);
}

// Takes one of three ways: grow the present graph, bring back the remembered picture, or start
// afresh with a full layout. The raised load generation makes a pending expansion drop its answer,
// which was meant for the old graph.
void GraphViewModel::loadResult(QSizeF canvas) {
  ++loadGeneration_;
  if (grows_ && !graph_.nodes().empty()) {
    std::unordered_set<std::int64_t> incoming;
    for (const auto& node : result_.nodes()) incoming.insert(node.id);
    // Growth requires that no present vertex would vanish: {1, 2} grows into {1, 2, 3}, but a
    // result of {2, 3} goes the other ways. Selection and anchors survive growth.
    const bool containsAll =
        std::ranges::all_of(graph_.nodes(), [&](const auto& node) { return incoming.contains(node.id); });
    if (containsAll) return growGraph(result_, canvas);
  }
  setSelection(std::nullopt);
  group_.clear();
  if (memory_ && memory_->graph && !memory_->positions.empty()) {
    // Neither a layout still computing nor a running animation may write over the points about to
    // be restored.
    ++layoutGeneration_;
    driver_.stop();
    auto memory = *memory_;  // the setters below write into it
    // Draws the remembered graph and not result_, so vertices added by expanding come back too.
    setGraph(*memory.graph, true);
    setPositions(memory.positions);
    anchored_ = memory.anchored;
    memory_->anchored = anchored_;
    setScale(memory.scale);
    setOffset(memory.offset);
    refreshNoteCounts();
    return;
  }
  driver_.stop();
  setGraph(result_, true);
  anchored_.clear();
  if (memory_) memory_->anchored.clear();
  refreshNoteCounts();
  relayout(canvas);
}

// Writes the new points into the same map it avoids, so a later ring also keeps clear of an
// earlier one. The size passed to ring grows with the number of vertices: 76 for one, 130 for ten.
void GraphViewModel::placeOnRing(const std::vector<std::int64_t>& ids, QPointF centre, GraphPositions& into) const {
  if (ids.empty()) return;
  std::vector<kit::Point> avoiding;
  avoiding.reserve(into.size());
  for (const auto& [id, point] : into) avoiding.push_back({point.x(), point.y()});
  const auto k = static_cast<std::int64_t>(ids.size());
  const auto points = kit::SimpleLayouts::ring({centre.x(), centre.y()}, k, 6.0 * k + 70, avoiding);
  for (std::size_t i = 0; i < std::min(ids.size(), points.size()); ++i) into[ids[i]] = {points[i].x, points[i].y};
}

// With the live layout done runs at once, while vertices are still moving; with settle it runs
// after the computed points are in.
void GraphViewModel::continuePlacement(std::set<std::int64_t> old, QSizeF canvas, std::function<void()> done) {
  if (animatesLayout()) {
    startLiveLayout(canvas);
    if (done) done();
    return;
  }
  settle(std::move(old), canvas, std::move(done));
}

// Old vertices start from their present points, and new ones are placed in rings around an old
// neighbour. If only edges or properties changed, no layout is started.
void GraphViewModel::growGraph(const kit::GraphData& result, QSizeF canvas) {
  std::set<std::int64_t> old;
  for (const auto& node : graph_.nodes()) old.insert(node.id);
  std::vector<std::int64_t> fresh;
  for (const auto& node : result.nodes())
    if (!old.contains(node.id)) fresh.push_back(node.id);

  QPointF centroid = kCentre;
  if (!positions_.empty()) {
    QPointF sum;
    for (const auto& [id, point] : positions_) sum += point;
    centroid = sum / static_cast<double>(positions_.size());
  }
  std::map<std::int64_t, std::vector<std::int64_t>> groups;  // anchor (-1: none) -> new vertices
  for (auto v : fresh) {
    std::int64_t anchor = -1;
    // The first edge in result order that joins v to an old vertex decides. With 1 old and the
    // edges 5 to 1 and 6 to 5, vertex 5 gets anchor 1, while 6, linked only to a new vertex, keeps
    // -1 and goes around the centroid.
    for (const auto& edge : result.edges()) {
      if (edge.from == v && old.contains(edge.to)) {
        anchor = edge.to;
        break;
      }
      if (edge.to == v && old.contains(edge.from)) {
        anchor = edge.from;
        break;
      }
    }
    groups[anchor].push_back(v);
  }
  GraphPositions next = positions_;
  // The group without an anchor first, then by anchor id.
  if (auto it = groups.find(-1); it != groups.end()) placeOnRing(it->second, centroid, next);
  for (const auto& [anchor, ids] : groups) {
    if (anchor == -1) continue;
    const auto at = next.find(anchor);
    placeOnRing(ids, at == next.end() ? centroid : at->second, next);
  }
  setGraph(result, true);
  setPositions(std::move(next));
  if (!fresh.empty()) continuePlacement(std::move(old), canvas, {});
}

void GraphViewModel::expand(std::int64_t vertex, std::optional<std::int64_t> around, bool select, QSizeF canvas) {
  expandThen(vertex, around, select, canvas, {});
}

// Asks expand_ for more of the graph at vertex, merges the answer and places what is new. One
// expansion runs at a time, and a request that cannot start still calls then, so note code that
// chains on it is not left waiting.
void GraphViewModel::expandThen(std::int64_t vertex, std::optional<std::int64_t> around, bool select, QSizeF canvas,
                                std::function<void()> then) {
  // Kept for the note methods, which expand without being given a canvas.
  lastCanvas_ = canvas;
  if (expanding_ || !expand_ || fromAnotherTarget()) {
    if (then) then();
    return;
  }
  expanding_ = vertex;
  emit expandingChanged();
  beginWork();
  const auto generation = loadGeneration_;
  // Undoes what was begun above, for a dropped answer and a finished placement alike. If
  // expanding_ stayed set, later expansions would be turned away.
  auto finish = [this, then = std::move(then)] {
    expanding_.reset();
    emit expandingChanged();
    endWork();
    if (then) then();
  };
  expand_(vertex, [guard = QPointer<GraphViewModel>(this), this, generation, vertex, around, select, canvas,
                   finish](std::optional<kit::GraphData> answer) {
    if (!guard) return;
    // An answer for a graph that was replaced meanwhile is dropped.
    if (!answer || generation != loadGeneration_) return finish();
    std::set<std::int64_t> old;
    for (const auto& node : graph_.nodes()) old.insert(node.id);
    std::vector<std::int64_t> fresh;
    for (const auto& node : answer->nodes())
      if (!old.contains(node.id)) fresh.push_back(node.id);
    // For a saved note, vertex is the note and around its target: the note is placed beside the
    // target, and the target is what gets selected.
    const std::int64_t centreVertex = around.value_or(vertex);
    const QPointF centre = positionOf(centreVertex);
    GraphPositions next = positions_;
    placeOnRing(fresh, centre, next);
    auto merged = graph_;
    merged.merge(*answer);
    setGraph(std::move(merged), true);
    setPositions(std::move(next));
    if (select) setSelection(GraphSelection{GraphSelection::Kind::node, centreVertex});
    continuePlacement(std::move(old), canvas, finish);
  });
}

// ---------------------------------------------------------------- interaction

std::optional<std::int64_t> GraphViewModel::vertexAt(QPointF point, QSizeF canvas) const {
  const auto p = toGraph(point, canvas);
  if (!p) return std::nullopt;
  // The 4 is in canvas pixels, so the extra reach feels the same at any zoom: 8 graph units at
  // scale 0.5, 2 at scale 2.
  const double r = kNodeRadius + 4 / scale_;
  const auto& nodes = graph_.nodes();
  // Searched from the back, so where two vertices overlap, the later one in the graph is hit.
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    const auto at = positions_.find(it->id);
    if (at == positions_.end()) continue;
    if (std::hypot(at->second.x() - p->x(), at->second.y() - p->y()) <= r) return it->id;
  }
  return std::nullopt;
}

std::optional<std::int64_t> GraphViewModel::edgeAt(QPointF point, QSizeF canvas) const {
  const auto p = toGraph(point, canvas);
  if (!p) return std::nullopt;
  const auto drawn = drawable();
  // An edge is hit near its label point, not along its line. curves is read in step with pairs, so
  // the index found must go through drawn.edges; with skipped edges it would not match
  // graph_.edges() directly.
  const auto curves = kit::EdgeGeometry::curves(drawn.pairs, drawn.points, kNodeRadius, kEdgeSpacing);
  std::optional<std::size_t> best;
  double bestDistance = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < curves.size(); ++i) {
    const double d = std::hypot(curves[i].labelPoint.x - p->x(), curves[i].labelPoint.y - p->y());
    if (d < bestDistance) {
      bestDistance = d;
      best = i;
    }
  }
  // 16 canvas pixels at any zoom, which is 32 graph units at scale 0.5.
  if (!best || bestDistance >= 16 / scale_) return std::nullopt;
  return graph_.edges()[drawn.edges[*best]].id;
}

void GraphViewModel::clicked(QPointF point, QSizeF canvas, bool ctrl) {
  canvasFocused_ = true;
  // Ctrl changes the group and leaves the selection alone. On empty space it does nothing, so a
  // missed click does not lose the group.
  if (ctrl) {
    const auto hit = vertexAt(point, canvas);
    if (!hit) return;
    if (!group_.erase(*hit)) group_.insert(*hit);
    emit changed();
    return;
  }
  // Vertices are tried before edges, so a vertex lying over a label point takes the click.
  if (const auto hit = vertexAt(point, canvas)) return setSelection(GraphSelection{GraphSelection::Kind::node, *hit});
  if (const auto edge = edgeAt(point, canvas)) return setSelection(GraphSelection{GraphSelection::Kind::edge, *edge});
  group_.clear();
  setSelection(std::nullopt);
  // Needed for the cleared group, since setSelection is silent when nothing was selected.
  emit changed();
}

void GraphViewModel::doubleClicked(QPointF point, QSizeF canvas) {
  if (const auto hit = vertexAt(point, canvas)) expand(*hit, std::nullopt, true, canvas);
}

void GraphViewModel::hoverMoved(QPointF point, QSizeF canvas) {
  const auto hit = dragging_ ? std::nullopt : vertexAt(point, canvas);
  // Set before the early return, because hoverEnded clears hovered_ but leaves menuNode_. When the
  // pointer comes back over empty space, hovered_ is already none, yet the old menu vertex must
  // still go.
  menuNode_ = hit;
  if (hit == hovered_) return;
  hovered_ = hit;
  emit changed();
}

void GraphViewModel::hoverEnded() {
  if (!hovered_) return;
  // menuNode_ is kept, so menu entries still refer to their vertex after the pointer has left the
  // canvas.
  hovered_.reset();
  emit changed();
}

void GraphViewModel::rightClicked(QPointF point, QSizeF canvas) {
  const auto hit = vertexAt(point, canvas);
  if (hit == menuNode_) return;
  hovered_ = hit;
  menuNode_ = hit;
  emit changed();
}

bool GraphViewModel::escapePressed() {
  if (group_.empty() && !selection_) return false;
  group_.clear();
  setSelection(std::nullopt);
  emit changed();
  return true;
}

bool GraphViewModel::selectAllPressed(Qt::KeyboardModifiers modifiers) {
  // The keypad flag is taken out before comparing; another extra modifier, such as Shift, makes
  // the test fail.
  if ((modifiers & ~Qt::KeypadModifier) != Qt::ControlModifier) return false;
  for (const auto& node : graph_.nodes()) group_.insert(node.id);
  emit changed();
  return true;
}

void GraphViewModel::magnifyChanged(double magnification) {
  gestureScale_ = magnification;
  emit changed();
}

void GraphViewModel::magnifyEnded(double magnification) {
  // Reset first, because setScale signals a change and canvasTransform would count the gesture
  // twice: from scale 1, a magnification of 1.5 would show as 2.25.
  gestureScale_ = 1;
  setScale(clampScale(scale_ * magnification));
}

void GraphViewModel::dragChanged(QPointF start, QPointF current, bool shift, QSizeF canvas) {
  // The first event decides from the start point what the drag is: a vertex is moved, Shift on
  // empty space draws a marquee, and the rest pans. A gesture offset other than null marks a pan
  // under way, so the choice is not made again.
  if (!dragging_ && !marquee_ && gestureOffset_.isNull()) {
    canvasFocused_ = true;
    if (const auto hit = vertexAt(start, canvas)) {
      dragging_ = hit;
      groupStart_.clear();
      // Starting points are kept only when the grabbed vertex belongs to a group of two or more.
      // Otherwise groupStart_ stays empty, and the code below moves one vertex.
      if (group_.contains(*hit) && group_.size() > 1)
        for (auto id : group_)
          if (auto it = positions_.find(id); it != positions_.end()) groupStart_[id] = it->second;
      if (animatesLayout() && !driver_.ticking()) startLiveLayout(canvas);
    } else if (shift) {
      // The rectangle is empty but the optional is engaged, and that marks the marquee as begun.
      marquee_ = QRectF();
    }
  }
  if (!dragging_ && !marquee_) {
    gestureOffset_ = current - start;
    emit changed();
    return;
  }
  if (!dragging_) {
    marquee_ = QRectF(QPointF(std::min(start.x(), current.x()), std::min(start.y(), current.y())),
                      QSizeF(std::abs(current.x() - start.x()), std::abs(current.y() - start.y())));
    emit changed();
    return;
  }
  const auto p = toGraph(current, canvas);
  if (!p) return;
  if (!groupStart_.empty()) {
    const auto s = toGraph(start, canvas);
    if (!s) return;
    std::map<std::int64_t, QPointF> moved;
    // Counted from the starting points and not from the last event, so rounding does not add up.
    // If the pointer has gone (30, -10) in graph units, each member lies (30, -10) from where it
    // began.
    for (const auto& [id, point] : groupStart_) moved[id] = point + (*p - *s);
    // In an animated layout the move goes through the driver, whose frames would otherwise replace
    // a point written here.
    if (animatesLayout()) return driver_.hold(moved);
    GraphPositions next = positions_;
    for (const auto& [id, point] : moved) next[id] = point;
    return setPositions(std::move(next));
  }
  if (animatesLayout()) return driver_.hold({{*dragging_, *p}});
  GraphPositions next = positions_;
  next[*dragging_] = *p;
  setPositions(std::move(next));
}

void GraphViewModel::dragEnded(QSizeF canvas) {
  if (!marquee_ && !dragging_) {
    setOffset(offset_ + gestureOffset_);
  } else if (!marquee_) {
    // Only a moved group is anchored: in anchored_ for later runs, in the driver for the present
    // one. A single vertex is just released.
    if (!groupStart_.empty()) {
      std::set<std::int64_t> ids;
      for (const auto& [id, point] : groupStart_) ids.insert(id);
      anchored_.insert(ids.begin(), ids.end());
      if (memory_) memory_->anchored = anchored_;
      driver_.anchor(ids);
    }
    driver_.release();
  } else {
    // The marquee is in canvas coordinates, so the points are mapped to the canvas. It adds
    // vertices to the group and removes none.
    const auto transform = canvasTransform(canvas);
    for (const auto& node : graph_.nodes()) {
      const auto it = positions_.find(node.id);
      if (it != positions_.end() && marquee_->contains(transform.map(it->second))) group_.insert(node.id);
    }
  }
  gestureOffset_ = {};
  dragging_.reset();
  groupStart_.clear();
  marquee_.reset();
  emit changed();
}

// ---------------------------------------------------------------- legend and search

GraphViewModel::LegendLists GraphViewModel::legendLists() const {
  LegendLists lists;
  for (auto& count : graph_.labelCounts()) {
    const auto it = colorMap_.find(count.label);
    // A label missing from the map and one on the overflow slot both go to the other list, as
    // neither has a colour of its own.
    if (it != colorMap_.end() && it->second != GraphPalette::paletteSize) lists.slotted.push_back(count);
    else lists.other.push_back(count);
  }
  std::map<std::string, std::int64_t> edges;
  for (const auto& edge : graph_.edges()) ++edges[edge.label];
  for (const auto& [label, count] : edges) lists.edges.push_back({label, count});
  // The map yields labels in sorted order, and the stable sort keeps that order among equal
  // counts: B 2, A 2 and C 5 come out as C, A, B.
  std::ranges::stable_sort(lists.edges, [](const auto& a, const auto& b) { return a.count > b.count; });
  return lists;
}

void GraphViewModel::submitSearch() {
  const auto matches = searchMatches();
  centerOn(matches.empty() ? std::nullopt : std::optional(matches.front()));
}

void GraphViewModel::centerOn(std::optional<std::int64_t> vertex) {
  if (!vertex) return;
  const auto it = positions_.find(*vertex);
  if (it == positions_.end()) return;
  // Cancels the vertex's distance from the reference centre as canvasTransform scales it: 100 to
  // the right at scale 2 needs an offset of -200. The zoom stays as it is.
  setOffset({scale_ * (kCentreX - it->second.x()), scale_ * (kCentreY - it->second.y())});
  setSelection(GraphSelection{GraphSelection::Kind::node, *vertex});
}

// ---------------------------------------------------------------- context menu

std::optional<QString> GraphViewModel::menuFile() const {
  if (!menuNode_) return std::nullopt;
  const auto file = kit::RAGDocumentLocation::fileURL(*menuNode_, graph_);
  if (!file) return std::nullopt;
  return QString::fromStdString(*file);
}

// Builds the menu for menuNode_, the vertex last under the pointer. The entries for its label come
// first and end with their own separator, then those for its file, then the search. A note whose
// properties cannot be read gets no note entries.
std::vector<GraphMenuEntry> GraphViewModel::contextMenuEntries(bool hasFinder) const {
  using Action = GraphMenuEntry::Action;
  std::vector<GraphMenuEntry> entries;
  const kit::GraphNode* vertex = nullptr;
  if (menuNode_)
    for (const auto& node : graph_.nodes())
      if (node.id == *menuNode_) {
        vertex = &node;
        break;
      }
  const auto file = menuFile();
  if (vertex) {
    if (vertex->label == "Section" || vertex->label == "Concept") {
      // A section is a page only in a PDF; without its document in the graph
      // the file's kind is unknown, and "Section" is true of every kind.
      QString title = QStringLiteral("Show Pages");
      if (vertex->label == "Section")
        title = file && QFileInfo(*file).suffix().toLower() == QLatin1String("pdf") ? QStringLiteral("Show Page")
                                                                                     : QStringLiteral("Show Section");
      entries.push_back({Action::showPlaces, title});
      entries.push_back({Action::addNote, QStringLiteral("Add Note\u2026")});
      entries.push_back({Action::separator, {}});
    } else if (vertex->label == "Root") {
      entries.push_back({Action::addNote, QStringLiteral("Add Note\u2026")});
      entries.push_back({Action::separator, {}});
    } else if (vertex->label == kit::Note::label) {
      if (const auto note = kit::Note::fromProperties(vertex->id, vertex->properties)) {
        entries.push_back(note->done ? GraphMenuEntry{Action::reopenNote, QStringLiteral("Reopen Note")}
                                     : GraphMenuEntry{Action::markDone, QStringLiteral("Mark Done")});
        entries.push_back({Action::editNote, QStringLiteral("Edit Note\u2026")});
        entries.push_back({Action::deleteNote, QStringLiteral("Delete Note")});
        entries.push_back({Action::separator, {}});
      }
    }
  }
  if (file) {
    entries.push_back({Action::open, QStringLiteral("Open")});
    entries.push_back({Action::reveal, QStringLiteral("Show in Folder")});
    entries.push_back({Action::openWith, QStringLiteral("Open With")});
  }
  if (hasFinder && vertex) {
    if (file) entries.push_back({Action::separator, {}});
    entries.push_back({Action::findLike, QStringLiteral("Find Vertices Like This")});
  }
  return entries;
}

// ---------------------------------------------------------------- inspector card

InspectorCardData GraphViewModel::inspectorCard(std::optional<QSizeF> floatingIn) const {
  InspectorCardData card;
  card.docked = inspectorDocked();
  card.openNotice = openNotice_;
  card.floatingIn = floatingIn;
  if (!selection_) return card;
  auto addProperties = [&](const kit::PropertyMap& properties, bool note) {
    for (const auto& [key, value] : properties) {
      std::string text = value;
      // These note properties are shown decoded; a value that cannot be decoded is shown as it
      // stands.
      if (note && (key == "ntext" || key == "ntitle" || key == "nquote" || key == "npid"))
        text = kit::percentDecoded(value).value_or(value);
      card.properties.emplace_back(QString::fromStdString(key), QString::fromStdString(text));
    }
  };
  if (selection_->kind == GraphSelection::Kind::node) {
    const auto node = selectedNode();
    if (!node) return card;
    card.title = QString::fromStdString(node->label) + QLatin1Char(' ') + QString::number(node->id);
    card.markSlot = labelSlot(node->label);
    addProperties(node->properties, node->label == "Note");
    if (auto file = kit::RAGDocumentLocation::fileURL(node->id, graph_)) card.file = QString::fromStdString(*file);
    if (selectionTakesNotes()) card.notes = selectedNotes_;
    return card;
  }
  for (const auto& edge : graph_.edges()) {
    if (edge.id != selection_->id) continue;
    // Gives the caption of an edge's end, or the bare id when that vertex is not in the graph.
    auto end = [&](std::int64_t id) {
      for (const auto& node : graph_.nodes())
        if (node.id == id) return QString::fromStdString(node.caption());
      return QString::number(id);
    };
    card.title = QString::fromStdString(edge.label) + QStringLiteral(": ") + end(edge.from) +
                 QStringLiteral(" \u2192 ") + end(edge.to);
    addProperties(edge.properties, false);
    break;
  }
  return card;
}

QPointF GraphViewModel::droppedInspectorOffset(QPointF offset, QPointF translation, std::optional<QSizeF> floatingIn) {
  const double w = floatingIn ? floatingIn->width() : 0, h = floatingIn ? floatingIn->height() : 0;
  const double x = offset.x() + translation.x(), y = offset.y() + translation.y();
  // Together with the line below this keeps the card within reach: in an area of 400 by 300, x
  // stays between 0 and 280 and y between -220 and 0. Without an area both come out as 0.
  const double lower = h > 80 ? -(h - 80) : 0;
  return {std::min(std::max(0.0, w - 120), std::max(0.0, x)), std::max(lower, std::min(0.0, y))};
}

void GraphViewModel::setOpenNotice(std::optional<QString> notice) {
  if (notice == openNotice_) return;
  openNotice_ = std::move(notice);
  emit changed();
}

// ---------------------------------------------------------------- notes

void GraphViewModel::loadNotes(std::function<void()> done) {
  if (!model_) {
    if (done) done();
    return;
  }
  // Two counters, because refreshNoteCounts also asks for counts: a newer request for counts must
  // not void a list of notes still on its way.
  const auto generation = ++notesGeneration_;
  const auto counted = ++countsGeneration_;
  const auto node = selectionTakesNotes() ? selectedNode() : std::nullopt;
  model_->noteCounts(database(), [guard = QPointer<GraphViewModel>(this), this, generation, counted, node,
                                 done = std::move(done)](auto counts) mutable {
    if (!guard) return;
    if (counted == countsGeneration_) setNoteCounts(std::move(counts));
    if (!node || !model_) {
      // The selection takes no notes, so the previous vertex's list is emptied, unless a newer
      // load has begun.
      if (generation == notesGeneration_) selectedNotes_.clear(), emit changed();
      if (done) done();
      return;
    }
    model_->notes(node->id, database(), [guard, this, generation, done = std::move(done)](auto notes) {
      if (!guard) return;
      if (generation == notesGeneration_) {
        selectedNotes_ = std::move(notes);
        emit changed();
      }
      if (done) done();
    });
  });
}

void GraphViewModel::reattachNotes() {
  if (!model_) return;
  model_->reattachDetachedNotes(database(), [guard = QPointer<GraphViewModel>(this)](int) {
    if (guard) guard->refreshNoteCounts();
  });
}

void GraphViewModel::removeVertices(const std::set<std::int64_t>& ids) {
  if (ids.empty()) return;
  auto graph = graph_;
  graph.removeVertices({ids.begin(), ids.end()});
  setGraph(std::move(graph));
  // setGraph leaves the points alone, so those of the removed vertices are erased here. This also
  // brings the remembered graph up to date.
  GraphPositions next = positions_;
  for (auto id : ids) next.erase(id);
  setPositions(std::move(next));
  if (selection_ && selection_->kind == GraphSelection::Kind::node && ids.contains(selection_->id))
    setSelection(std::nullopt);
}

// Brings the drawn notes in line with the database after a change. The last note's target is
// expanded first if it is drawn, then the drawn notes are read again, and loadNotes comes last.
void GraphViewModel::refreshNotes(std::function<void()> done) {
  if (!model_) return;
  auto guard = QPointer<GraphViewModel>(this);
  auto reread = [guard, this, done = std::move(done)]() mutable {
    if (!guard || !model_) return;
    // The ids are gathered here and not before the expansion, so a note it has just brought in is
    // read too.
    std::vector<std::int64_t> notes;
    for (const auto& node : graph_.nodes())
      if (node.label == kit::Note::label) notes.push_back(node.id);
    const auto generation = loadGeneration_;
    model_->refreshVertices(notes, database(), [guard, this, generation, done = std::move(done)](auto refreshed) mutable {
      if (!guard) return;
      if (refreshed && generation == loadGeneration_) {
        if (refreshed->graph) {
          auto merged = graph_;
          merged.merge(*refreshed->graph);
          setGraph(std::move(merged));
        }
        removeVertices(refreshed->missing);
      }
      loadNotes(std::move(done));
    });
  };
  const auto target = model_->lastNoteTarget();
  const bool drawn = target && std::ranges::any_of(graph_.nodes(), [&](const auto& n) { return n.id == *target; });
  if (drawn && expand_ && !expanding_) {
    // The expansion places a new note vertex beside its target first.
    expandThen(*target, std::nullopt, false, lastCanvas_, std::move(reread));
  } else {
    reread();
  }
}

void GraphViewModel::setNoteDone(const kit::Note& note, std::function<void()> done) {
  if (!model_) return;
  // Sends the opposite of the note's present state. The notes are loaded again whatever the
  // answer.
  model_->setNoteDone(note, !note.done.has_value(), database(),
                      [guard = QPointer<GraphViewModel>(this), done = std::move(done)](bool) mutable {
                        if (guard) guard->loadNotes(std::move(done));
                      });
}

void GraphViewModel::deleteNote(const kit::Note& note, std::function<void()> done) {
  if (!model_) return;
  model_->deleteNote(note, database(),
                     [guard = QPointer<GraphViewModel>(this), id = note.id, done = std::move(done)](bool ok) mutable {
                       if (!guard) return;
                       // The vertex goes only if the delete succeeded, while the notes are read
                       // again either way, so the list shows what is stored.
                       if (ok) guard->removeVertices({id});
                       guard->loadNotes(std::move(done));
                     });
}

void GraphViewModel::saveEditedNote(const kit::Note& note, const QString& text, std::optional<std::int64_t> targetId,
                                    std::function<void()> done) {
  if (!model_) return;
  model_->updateNote(note, text, database(),
                     [guard = QPointer<GraphViewModel>(this), this, id = note.id, targetId,
                      done = std::move(done)](std::optional<kit::Note> updated) mutable {
                       if (!guard) return;
                       // Expanding a note that is not drawn would bring it into the graph, so for
                       // such a note only the list is loaded again.
                       const bool drawn =
                           std::ranges::any_of(graph_.nodes(), [&](const auto& n) { return n.id == id; });
                       auto finish = [guard, done = std::move(done)]() mutable {
                         if (guard) guard->loadNotes(std::move(done));
                       };
                       if (updated && drawn && !expanding_ && expand_)
                         expandThen(id, targetId, true, lastCanvas_, std::move(finish));
                       else
                         finish();
                     });
}

void GraphViewModel::saveNewNote(const QString& text, std::int64_t targetId, const QString& targetLabel,
                                 const kit::PropertyMap& targetProperties, std::function<void()> done) {
  if (!model_) return;
  std::optional<kit::NoteAnchor> anchor;
  // Only a Section supplies an anchor, made from its properties; a note on another label is added
  // without one.
  if (targetLabel == QLatin1String("Section")) anchor = kit::NoteAnchor::fromSection(targetProperties, "");
  model_->addNote(text, targetId, targetLabel, std::move(anchor), database(),
                  [guard = QPointer<GraphViewModel>(this), this, targetId,
                   done = std::move(done)](std::optional<kit::Note> note) mutable {
                    if (!guard) return;
                    auto finish = [guard, done = std::move(done)]() mutable {
                      if (guard) guard->loadNotes(std::move(done));
                    };
                    // Expanding the new note brings its vertex in and places it around the target.
                    // While another expansion runs, only the list and the counts are loaded.
                    if (note && !expanding_ && expand_)
                      expandThen(note->id, targetId, true, lastCanvas_, std::move(finish));
                    else
                      finish();
                  });
}

void GraphViewModel::refreshNoteCounts() {
  if (!model_) return;
  // Shares its counter with loadNotes, so the request made last decides the counts, in whatever
  // order the answers come.
  const auto generation = ++countsGeneration_;
  model_->noteCounts(database(), [guard = QPointer<GraphViewModel>(this), this, generation](auto counts) {
    if (!guard || generation != countsGeneration_) return;
    setNoteCounts(std::move(counts));
  });
}

}  // namespace ostrel::app
