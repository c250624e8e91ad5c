#pragma once
// FindSectionModel: the state and commands of the Find section. It loads
// what the pattern editors offer (vertex and edge labels of the chosen
// database, their schemas, the labels' colour slots), runs the pattern
// search and keeps its results, and provides the pattern commands (new,
// open, save, tidy), the edits of cards, link rows and conditions, the
// link suggestions and the canvas state. The pattern itself lives in
// FindModel. GUI thread only; widgets in app/views bind to it.
//
// Settings: "console.database" (shared with the other sections, default
// "default"), "find.limit" (100), "find.resultView" ("graph"),
// "find.editorStyle" ("list"), and "console.query" written by Open in
// Console.
//
// Late answers never land on newer state: every label or schema load
// carries the load generation it started in and applies nothing once a
// newer load has begun; a search uses the database it started with.
// Results are shown only for the database, target and workspace they were
// found in: choosing another database, target or workspace takes them away.
// An answer that comes after such a change is dropped when the target or
// workspace changed; one whose database alone was changed while it ran is
// shown, its title naming the database it was found in.

#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/models/engine_model.h"
#include "app/models/pattern_canvas.h"
#include "app/models/pattern_find_model.h"
#include "kit/graph/graph_data.h"
#include "kit/graph/label_schema.h"
#include "kit/patterns/prototype.h"

namespace ostrel::app {

class FindSectionModel : public QObject {
  Q_OBJECT

 public:
  enum class ResultView { graph, vertices, edges };
  enum class EditorStyle { list, canvas };

  // An edge to offer in a card's Connect menu.
  struct Suggestion {
    std::string edge;     // the new link's label
    std::string other;    // the new vertex's label
    bool inward = false;  // the new link runs from the new vertex to the card's
    friend bool operator==(const Suggestion&, const Suggestion&) = default;
  };

  static constexpr int kLimits[] = {30, 100, 300, 1000};
  static constexpr const char* kNotAPattern = "That file isn't a saved pattern.";

  FindSectionModel(EngineModel& engine, FindModel& find, kit::SettingsStore& settings, QObject* parent = nullptr);

  EngineModel& engine() const { return engine_; }
  FindModel& find() const { return find_; }

  // --- settings
  QString database() const { return database_; }
  void setDatabase(const QString& database);
  int limit() const { return limit_; }
  void setLimit(int limit);
  ResultView resultView() const { return resultView_; }
  void setResultView(ResultView view);
  EditorStyle editorStyle() const { return editorStyle_; }
  void setEditorStyle(EditorStyle style);
  static QString rawValue(ResultView view);
  static QString rawValue(EditorStyle style);

  // --- loading
  // Loads the labels now and again whenever the reload key changes.
  void start();
  // The chosen database, the data revision, the target ("local" or
  // "remote(<UUID>)") and the database names, joined by "#".
  QString reloadKey() const;
  void loadLabels();
  // A card's schema load: nothing for an empty label or one already known.
  void loadVertexSchema(const QString& label);
  const std::vector<EngineModel::LabelCount>& labels() const { return labels_; }
  const std::vector<EngineModel::LabelCount>& edgeLabels() const { return edgeLabels_; }
  const std::map<std::string, kit::LabelSchema>& schemas() const { return schemas_; }
  const std::map<std::string, kit::LabelSchema>& edgeSchemas() const { return edgeSchemas_; }
  const kit::ColorSlots& labelSlots() const { return slots_; }
  bool labelsLoaded() const { return labelsLoaded_; }
  // The colour slot of a label; 8 (no colour) for the empty label or an unknown one.
  int slot(const std::string& label) const;
  bool loading() const { return loadsRunning_ > 0; }

  // --- pattern commands
  void newPattern();
  // Reads a pattern file; on failure sets fileProblem and changes nothing.
  bool openPatternFile(const QString& path);
  struct SaveRequest {
    QString text;
    QString suggestedName;  // "<first label> pattern.json" or "pattern pattern.json"
  };
  std::optional<SaveRequest> savePattern() const;
  std::optional<QString> fileProblem() const { return fileProblem_; }
  void clearFileProblem();
  bool canTidy() const;
  void tidy();

  // --- cards, link rows and conditions (ids looked up at the moment of the edit)
  void updateVertex(const kit::Uuid& id, const std::function<void(kit::Prototype::Vertex&)>& change);
  void updateLink(const kit::Uuid& id, const std::function<void(kit::Prototype::Link&)>& change);
  kit::Prototype::Condition vertexCondition(const kit::Uuid& vertex, const kit::Uuid& condition) const;
  kit::Prototype::Condition linkCondition(const kit::Uuid& link, const kit::Uuid& condition) const;
  void setVertexCondition(const kit::Uuid& vertex, const kit::Prototype::Condition& condition);
  void setLinkCondition(const kit::Uuid& link, const kit::Prototype::Condition& condition);
  void removeVertexCondition(const kit::Uuid& vertex, const kit::Uuid& condition);
  void removeLinkCondition(const kit::Uuid& link, const kit::Uuid& condition);
  void addVertexCondition(const kit::Uuid& vertex, kit::Prototype::Condition condition);
  void addLinkCondition(const kit::Uuid& link, kit::Prototype::Condition condition);
  void removeVertex(const kit::Uuid& id);
  void reverseLink(const kit::Uuid& id);
  std::optional<int> cardNumber(const kit::Uuid& id) const;
  std::vector<std::string> labelOptions(const std::string& current) const;
  std::vector<std::string> edgeLabelOptions(const std::string& current) const;
  static kit::Prototype::Condition placeholderCondition();

  // --- conditions
  static kit::Prototype::Condition newCondition(const kit::LabelSchema::Property& property);
  static kit::Prototype::Condition newOtherCondition();
  // Keeps the test when the new kind offers it, else "is".
  static void conditionKindChanged(kit::Prototype::ValueKind kind, kit::Prototype::Condition& condition);
  // The schema's properties that no present condition uses, in order.
  static std::vector<kit::LabelSchema::Property> offeredProperties(
      const std::vector<kit::LabelSchema::Property>& properties, const std::vector<kit::Prototype::Condition>& present);
  static QString valuePlaceholder(kit::Prototype::ValueKind kind, kit::Prototype::Test test);

  // --- link suggestions
  static std::vector<Suggestion> suggestions(const std::string& label,
                                             const std::vector<EngineModel::LabelCount>& edgeLabels,
                                             const std::map<std::string, kit::LabelSchema>& edgeSchemas);
  std::vector<Suggestion> suggestions(const std::string& label) const;
  void connect(const kit::Uuid& vertex, const Suggestion& suggestion);
  void connectAnyEdge(const kit::Uuid& vertex);

  // --- search and results
  std::expected<kit::Prototype::Compiled, kit::Prototype::CompileError> compiled() const;
  // Runs the compiled pattern on the database chosen now; `done` runs when
  // the search has ended (not when nothing could be compiled).
  void search(std::function<void()> done = {});
  void openInConsole();
  bool running() const { return running_; }
  const std::optional<QueryOutcome>& outcome() const { return outcome_; }
  const std::optional<kit::GraphData>& graph() const { return graph_; }
  const std::map<std::int64_t, int>& badges() const { return badges_; }
  std::optional<int> matchCount() const { return matchCount_; }
  // Goes up at the end of every search: the results graph starts afresh.
  int layoutGeneration() const { return layoutGeneration_; }
  QString resultsTitle() const;
  // The database the results shown were found in: the chosen one, except
  // for a search whose database was changed while it ran.
  QString resultsDatabase() const { return outcome_ ? outcome_->database : database_; }
  // Why the last search failed, as the console says it; empty when it did not.
  QString failureText() const;
  std::optional<int> hoveredCard() const { return hoveredCard_; }
  void setHoveredCard(std::optional<int> card);
  void cardEntered(const kit::Uuid& vertex);
  void cardLeft(const kit::Uuid& vertex);
  // The graph vertices that matched the card under the pointer.
  std::set<std::int64_t> highlighted() const;
  // No outcome yet, and the chosen database of the target has no vertex labels.
  bool showsEmptyDatabasePrompt() const;

  // --- canvas state
  double canvasScale() const { return canvasScale_; }
  void setCanvasScale(double scale);
  double pinch() const { return pinch_; }
  void setPinch(double pinch);
  void finishPinch(double magnification);
  double effectiveScale() const { return canvasScale_ * pinch_; }
  void zoomIn() { setCanvasScale(canvas::clampScale(canvasScale_ * canvas::kZoomStep)); }
  void zoomOut() { setCanvasScale(canvas::clampScale(canvasScale_ / canvas::kZoomStep)); }
  void actualSize() { setCanvasScale(1); }
  void fitPattern(QSizeF viewSize);
  const canvas::Sizes& cardSizes() const { return cardSizes_; }
  void recordCardSize(const kit::Uuid& id, QSizeF size);
  const std::optional<canvas::Drag>& drag() const { return drag_; }
  // The drag's translation in view points; divided by the effective scale.
  void dragCard(const kit::Uuid& id, QSizeF viewTranslation);
  void endCardDrag();
  canvas::FrameMap cardFrames() const;
  std::optional<kit::Uuid> editingLink() const { return editingLink_; }
  void setEditingLink(std::optional<kit::Uuid> link);

 signals:
  void databaseChanged();
  void limitChanged();
  void resultViewChanged();
  void editorStyleChanged();
  void labelsChanged();   // labels, edge labels, slots, labelsLoaded
  void schemasChanged();  // schemas, edge schemas
  void resultsChanged();  // running, outcome, graph, badges, match count
  void hoveredCardChanged();
  void fileProblemChanged();
  void canvasChanged();  // scale, pinch, drag, sizes, editing link

 private:
  bool current(std::uint64_t generation) const { return generation == loadGeneration_; }
  void loadEdgeSchemas(std::uint64_t generation, QString database, std::size_t index);
  void loadPatternSchemas(std::uint64_t generation, QString database, std::vector<std::string> labels,
                          std::size_t index);
  void finishLoad();
  void reloadIfKeyChanged();
  void clearResults();
  void patternChanged();
  std::vector<kit::Uuid> outlineIds() const;

  EngineModel& engine_;
  FindModel& find_;
  kit::SettingsStore& settings_;

  QString database_;
  int limit_ = 100;
  ResultView resultView_ = ResultView::graph;
  EditorStyle editorStyle_ = EditorStyle::list;

  bool started_ = false;
  QString loadedKey_;
  std::uint64_t loadGeneration_ = 0;
  int loadsRunning_ = 0;
  std::vector<EngineModel::LabelCount> labels_;
  std::vector<EngineModel::LabelCount> edgeLabels_;
  std::map<std::string, kit::LabelSchema> schemas_;
  std::map<std::string, kit::LabelSchema> edgeSchemas_;
  kit::ColorSlots slots_;
  bool labelsLoaded_ = false;

  std::optional<QString> fileProblem_;

  bool running_ = false;
  std::optional<QueryOutcome> outcome_;
  std::optional<kit::GraphData> graph_;
  std::map<std::int64_t, int> badges_;
  std::optional<int> matchCount_;
  int layoutGeneration_ = 0;
  std::optional<int> hoveredCard_;
  // The vertex whose card the pointer entered last: a card that goes away
  // under the pointer (removed, undone) gets no leave event.
  std::optional<kit::Uuid> hoveredVertex_;
  std::vector<kit::Uuid> lastOutline_;

  double canvasScale_ = 1;
  double pinch_ = 1;
  canvas::Sizes cardSizes_ = canvas::makeSizes();
  std::optional<canvas::Drag> drag_;
  std::optional<kit::Uuid> editingLink_;
};

}  // namespace ostrel::app
