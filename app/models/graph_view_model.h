#pragma once
// GraphViewModel: everything a graph view knows and does, apart from the
// widgets — the drawn graph and its vertex positions, zoom and pan, the
// selection and the multiple selection (group), pins, hover, search, the
// layout runs (full, live, settle), loading, growing and expanding, and the
// three settings every graph view shares ("graph.layout",
// "graph.edgeLabels", "graph.inspectorDocked").
//
// One model per view identity: an embedding view that shows a different
// run, session or layout memory makes a new one.
//
// GUI thread only. Full layouts and refinements run on the global thread
// pool on copied values; each carries a generation and only the latest one
// applies its points, and only to vertices still drawn. Graph coordinates:
// every layout fills 1200 x 800 units around the reference centre (600, 400),
// where a vertex without a position is drawn.

#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QMarginsF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QTransform>
#include <QUuid>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/models/live_graph_driver.h"
#include "kit/documents/note.h"
#include "kit/graph/edge_geometry.h"
#include "kit/graph/graph_data.h"
#include "kit/graph/simple_layouts.h"
#include "kit/workspace/settings_store.h"

namespace ostrel::app {

class EngineModel;

using GraphPositions = std::unordered_map<std::int64_t, QPointF>;

// What an embedding view keeps of a graph view's layout across rebuilds.
struct GraphLayoutMemory {
  std::optional<kit::GraphData> graph;
  GraphPositions positions;
  std::set<std::int64_t> anchored;
  double scale = 1;
  QPointF offset;
  // The layout chosen in the view, once one was.
  std::optional<kit::GraphLayoutKind> layout;
};

struct GraphSelection {
  enum class Kind { node, edge };
  Kind kind = Kind::node;
  std::int64_t id = 0;
  friend bool operator==(const GraphSelection&, const GraphSelection&) = default;
};

// The drawable part of a graph for one frame: positions by node order and
// the edges whose two ends are drawn.
struct DrawableGraph {
  std::unordered_map<std::int64_t, std::size_t> indexOf;  // vertex id -> node index
  std::vector<kit::Point> points;                         // per node; (600, 400) when unplaced
  std::vector<std::size_t> edges;                         // indexes into graph.edges()
  std::vector<kit::LayoutEdge> pairs;                     // per drawable edge: node indexes
};

// What the inspector card shows of the selection; compared by value so the
// card is rebuilt only when something shown changed.
struct InspectorCardData {
  QString title;
  std::optional<std::int64_t> markSlot;  // none for an edge
  std::vector<std::pair<QString, QString>> properties;  // by key, ascending
  std::optional<QString> file;
  bool docked = false;
  std::optional<QString> openNotice;
  std::optional<QSizeF> floatingIn;
  std::optional<std::vector<kit::Note>> notes;  // only for vertices that take notes
  friend bool operator==(const InspectorCardData&, const InspectorCardData&) = default;
};

// One entry of the canvas's context menu.
struct GraphMenuEntry {
  enum class Action {
    separator, showPlaces, addNote, markDone, reopenNote, editNote, deleteNote, open, reveal, openWith, findLike
  };
  Action action = Action::separator;
  QString title;
  friend bool operator==(const GraphMenuEntry&, const GraphMenuEntry&) = default;
};

class GraphViewModel : public QObject {
  Q_OBJECT

 public:
  static constexpr double kCentreX = 600;
  static constexpr double kCentreY = 400;
  static constexpr double kAreaWidth = 1200;
  static constexpr double kAreaHeight = 800;
  static constexpr double kNodeRadius = 9;
  static constexpr double kEdgeSpacing = 28;
  static constexpr double kMinScale = 0.1;
  static constexpr double kMaxScale = 5;
  static constexpr double kZoomStep = 1.25;
  static constexpr int kSettleIterations = 120;

  using ExpandFunction =
      std::function<void(std::int64_t vertex, std::function<void(std::optional<kit::GraphData>)> done)>;

  // `model` may be null (no label slots: every label draws as overflow; no notes).
  GraphViewModel(kit::SettingsStore& settings, EngineModel* model, QObject* parent = nullptr);
  ~GraphViewModel() override;

  // --- inputs
  void setExpand(ExpandFunction expand) { expand_ = std::move(expand); }
  // The database the shown graph came from, on the target it came from
  // (none: this computer; without one given, the current target). Reads
  // (notes, neighbours, schemas, places) name database(), which is empty
  // while another target is current: a database of the same name there is
  // not this graph's, and this computer's engine would make a database it
  // is asked about. So a switch of connection ends every read of a graph
  // shown before it, until its own target is current again.
  void setDatabase(QString database);
  void setDatabase(QString database, std::optional<QUuid> target);
  QString database() const;
  // True while the shown graph's database is on a target other than the
  // current one: nothing of it can be read or expanded until that target
  // is current again.
  bool fromAnotherTarget() const;
  // The name alone, for what is only named after it (an export's file).
  QString shownDatabase() const { return database_; }
  void setMemory(std::shared_ptr<GraphLayoutMemory> memory) {
    memory_ = std::move(memory);
    if (memory_ && memory_->layout) layout_ = memory_->layout;
  }
  void setBadges(std::map<std::int64_t, std::int64_t> badges);
  const std::map<std::int64_t, std::int64_t>& badges() const { return badges_; }
  void setHighlight(std::set<std::int64_t> highlight);
  const std::set<std::int64_t>& highlight() const { return highlight_; }
  void setGrows(bool grows) { grows_ = grows; }
  void setReduceMotion(bool on) { reduceMotion_ = on; }
  // A result equal to the shown one changes nothing; another one is loaded
  // for a canvas of this size.
  void setResult(kit::GraphData result, QSizeF canvas);
  const kit::GraphData& result() const { return result_; }

  // --- state
  const kit::GraphData& graph() const { return graph_; }
  const GraphPositions& positions() const { return positions_; }
  double scale() const { return scale_; }
  QPointF offset() const { return offset_; }
  QPointF gestureOffset() const { return gestureOffset_; }
  double gestureScale() const { return gestureScale_; }
  const std::optional<GraphSelection>& selection() const { return selection_; }
  const std::set<std::int64_t>& group() const { return group_; }
  const std::set<std::int64_t>& anchored() const { return anchored_; }
  std::optional<std::int64_t> hovered() const { return hovered_; }
  std::optional<std::int64_t> dragging() const { return dragging_; }
  std::optional<QRectF> marquee() const { return marquee_; }
  std::optional<std::int64_t> expanding() const { return expanding_; }
  std::optional<std::int64_t> menuNode() const { return menuNode_; }
  const QString& searchText() const { return searchText_; }
  const kit::ColorSlots& colorMap() const { return colorMap_; }
  const std::map<std::int64_t, std::int64_t>& noteCounts() const { return noteCounts_; }
  LiveGraphDriver& driver() { return driver_; }
  // Layouts, loads and expansions under way (a counter: several may overlap).
  int pendingWork() const { return pendingWork_; }
  bool canvasFocused() const { return canvasFocused_; }

  void setSelection(std::optional<GraphSelection> selection);
  void setSearchText(QString text);
  void setPositions(GraphPositions positions);
  void setScale(double scale);
  void setOffset(QPointF offset);
  void setNoteCounts(std::map<std::int64_t, std::int64_t> counts);
  void setCanvasFocused(bool on) { canvasFocused_ = on; }

  // --- settings shared by every graph view
  // The layout is the view's own once chosen in it (kept in its memory);
  // until then, the one last chosen in any view ("graph.layout").
  kit::GraphLayoutKind layoutKind() const;
  void setLayoutKind(kit::GraphLayoutKind kind, QSizeF canvas);
  kit::EdgeLabelVisibility edgeLabels() const;
  void setEdgeLabels(kit::EdgeLabelVisibility visibility);
  bool inspectorDocked() const;
  void toggleInspectorDock();
  // "Layout: <title>; edge labels: <title>"
  QString layoutMenuHelp() const;

  // --- derived values
  std::optional<kit::GraphNode> selectedNode() const;
  bool selectionTakesNotes() const;
  std::int64_t labelSlot(const std::string& label) const;
  double labelScale() const;
  DrawableGraph drawable() const;
  QPointF positionOf(std::int64_t id) const;
  // The hovered vertex and its neighbours along every edge; empty for none.
  std::unordered_set<std::int64_t> neighbourhood(std::optional<std::int64_t> hovered) const;
  struct Focus {
    std::unordered_set<std::int64_t> ids;
    bool active = false;
  };
  Focus focus() const;
  std::vector<std::int64_t> searchMatches() const;
  QString accessibleSummary() const;
  QString accessibleHint() const;

  // --- transform and fit
  QTransform canvasTransform(QSizeF canvas) const;
  // Centres the drawn vertices and zooms (0.1 .. 2) so they fit with room.
  void fitGraph(QSizeF canvas);
  // Whether the view is as the last fit left it (no zoom or pan since):
  // such a view is fitted again when its canvas changes size.
  bool showsFit() const { return showsFit_; }
  // The canvas's edges the view's panels cover (legend, search, toolbar, a
  // floating inspector): a fit places the vertices inside the rest.
  void setFitMargins(QMarginsF margins) { fitMargins_ = margins; }
  QMarginsF fitMargins() const { return fitMargins_; }
  // The margins a fit keeps to on this canvas: none along an axis where
  // they would leave less than a third of it.
  QMarginsF panelMargins(QSizeF canvas) const;
  void zoomIn();
  void zoomOut();
  // Zooms by `factor` within the same bounds, about the point the pinch
  // zooms about: a wheel's notch is one step of the buttons.
  void zoomBy(double factor);

  // --- layout runs
  double layoutSpacing() const;
  bool animatesLayout() const;
  void relayout(QSizeF canvas, std::function<void()> done = {});
  void startLiveLayout(QSizeF canvas);
  void settle(std::set<std::int64_t> keeping, QSizeF canvas, std::function<void()> done = {});
  void fitIfOutside(QSizeF canvas);

  // --- loading, growing, expanding
  void loadResult(QSizeF canvas);
  void growGraph(const kit::GraphData& result, QSizeF canvas);
  void expand(std::int64_t vertex, std::optional<std::int64_t> around, bool select, QSizeF canvas);

  // --- interaction (view coordinates, origin top left)
  std::optional<std::int64_t> vertexAt(QPointF point, QSizeF canvas) const;
  std::optional<std::int64_t> edgeAt(QPointF point, QSizeF canvas) const;
  // A primary click; with Ctrl it toggles the group membership instead.
  void clicked(QPointF point, QSizeF canvas, bool ctrl);
  void doubleClicked(QPointF point, QSizeF canvas);
  void hoverMoved(QPointF point, QSizeF canvas);
  void hoverEnded();
  void rightClicked(QPointF point, QSizeF canvas);
  bool escapePressed();
  // Ctrl+A exactly: every drawn vertex joins the group.
  bool selectAllPressed(Qt::KeyboardModifiers modifiers);
  void magnifyChanged(double magnification);
  void magnifyEnded(double magnification);
  void dragChanged(QPointF start, QPointF current, bool shift, QSizeF canvas);
  void dragEnded(QSizeF canvas);

  // --- legend and search
  struct LegendLists {
    std::vector<kit::LabelCount> slotted;
    std::vector<kit::LabelCount> other;
    std::vector<kit::LabelCount> edges;
  };
  LegendLists legendLists() const;
  // Return in the search field: centres on the first match and selects it.
  void submitSearch();
  void centerOn(std::optional<std::int64_t> vertex);

  // --- context menu, for menuNode and its document file
  std::optional<QString> menuFile() const;
  std::vector<GraphMenuEntry> contextMenuEntries(bool hasFinder) const;

  // --- inspector card
  InspectorCardData inspectorCard(std::optional<QSizeF> floatingIn) const;
  // Where a floating card rests after a header drag by `translation`: right
  // by at most W - 120, up by at most H - 80, never left of or below its
  // resting corner.
  static QPointF droppedInspectorOffset(QPointF offset, QPointF translation, std::optional<QSizeF> floatingIn);
  const std::optional<QString>& openNotice() const { return openNotice_; }
  void setOpenNotice(std::optional<QString> notice);

  // --- notes
  // Reads the note counts of the database again (the latest read wins).
  void refreshNoteCounts();
  // Counts and the notes of the selected vertex when it takes notes.
  void loadNotes(std::function<void()> done = {});
  // Joins detached notes to their sections again, then recounts.
  void reattachNotes();
  // After a note change: expands the last note target when drawn, reads the
  // drawn note vertices again (gone ones are removed), then loadNotes().
  void refreshNotes(std::function<void()> done = {});
  const std::vector<kit::Note>& selectedNotes() const { return selectedNotes_; }
  void setNoteDone(const kit::Note& note, std::function<void()> done = {});
  void deleteNote(const kit::Note& note, std::function<void()> done = {});
  // Saves the new text of an edited note and places its vertex beside the target.
  void saveEditedNote(const kit::Note& note, const QString& text, std::optional<std::int64_t> targetId,
                      std::function<void()> done = {});
  // Stores a new note about the vertex (pinned to the whole section for a
  // "Section"), draws it beside its target, which stays selected, then
  // loadNotes(). A note that is not stored changes nothing.
  void saveNewNote(const QString& text, std::int64_t targetId, const QString& targetLabel,
                   const kit::PropertyMap& targetProperties, std::function<void()> done = {});

 signals:
  // Something drawn changed: repaint.
  void changed();
  void selectionChanged();
  void graphChanged();
  void expandingChanged();
  void settingsChanged();
  void pendingWorkChanged();

 private:
  void setGraph(kit::GraphData graph, bool renewColors = false);
  void renewColorMap();
  void placeOnRing(const std::vector<std::int64_t>& ids, QPointF centre, GraphPositions& into) const;
  void continuePlacement(std::set<std::int64_t> old, QSizeF canvas, std::function<void()> done);
  void applyFrame(const LiveGraphDriver::Frame& frame);
  void removeVertices(const std::set<std::int64_t>& ids);
  void expandThen(std::int64_t vertex, std::optional<std::int64_t> around, bool select, QSizeF canvas,
                  std::function<void()> then);
  void beginWork();
  void endWork();
  std::optional<QPointF> toGraph(QPointF point, QSizeF canvas) const;

  kit::SettingsStore& settings_;
  QPointer<EngineModel> model_;
  LiveGraphDriver driver_;

  // inputs
  kit::GraphData result_;
  bool hasResult_ = false;
  ExpandFunction expand_;
  QString database_;
  std::optional<QUuid> databaseTarget_;
  std::shared_ptr<GraphLayoutMemory> memory_;
  std::optional<kit::GraphLayoutKind> layout_;
  QMarginsF fitMargins_;
  bool showsFit_ = false;
  std::map<std::int64_t, std::int64_t> badges_;
  std::set<std::int64_t> highlight_;
  bool grows_ = false;
  bool reduceMotion_ = false;

  // state
  kit::GraphData graph_;
  GraphPositions positions_;
  double scale_ = 1;
  QPointF offset_;
  QPointF gestureOffset_;
  double gestureScale_ = 1;
  std::optional<GraphSelection> selection_;
  std::set<std::int64_t> group_;
  std::map<std::int64_t, QPointF> groupStart_;
  std::set<std::int64_t> anchored_;
  std::optional<std::int64_t> hovered_;
  std::optional<std::int64_t> dragging_;
  std::optional<QRectF> marquee_;
  std::optional<std::int64_t> expanding_;
  std::optional<std::int64_t> menuNode_;
  QString searchText_;
  kit::ColorSlots colorMap_;
  std::map<std::int64_t, std::int64_t> noteCounts_;
  bool canvasFocused_ = false;
  std::optional<QString> openNotice_;
  std::vector<kit::Note> selectedNotes_;
  QSizeF lastCanvas_{800, 600};  // the canvas of the latest placement, for placements the view did not start
  std::size_t reattachedForCount_ = 0;
  bool reattachedOnce_ = false;

  // Generations: a late answer applies only when nothing newer started.
  std::uint64_t loadGeneration_ = 0;    // a new graph was loaded
  std::uint64_t layoutGeneration_ = 0;  // a relayout, settle or load replaced positions
  std::uint64_t notesGeneration_ = 0;   // the notes of the selected vertex
  std::uint64_t countsGeneration_ = 0;  // the note counts
  int pendingWork_ = 0;
};

}  // namespace ostrel::app
