#pragma once
// GraphView: the widget that shows a graph result — the canvas with the
// legend and the search field above it, the toolbar column at the bottom
// right, and the inspector card of the selection, floating at the bottom
// left or docked in a 300-point column at the right (Ctrl+I switches).
//
// Embedding: make one per view identity (a statement run, a session, a
// layout memory), set the inputs, then hand results to showGraph(). All
// logic lives in the GraphViewModel; this class only lays out and forwards.

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

#include "app/models/graph_view_model.h"
#include "app/views/graph/graph_drawing.h"
#include "app/views/documents/note_editor.h"
#include "kit/documents/place_request.h"

class QLabel;
class QLineEdit;
class QMenu;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace ostrel::app {

class EngineModel;
class GraphCanvas;
class GraphInspectorCard;

class GraphView : public QWidget {
  Q_OBJECT

 public:
  // `model` may be null (no slots, notes or expansion through the engine).
  GraphView(kit::SettingsStore& settings, EngineModel* model, QWidget* parent = nullptr);
  ~GraphView() override;

  GraphViewModel& model() { return *model_; }
  GraphCanvas& canvas() { return *canvas_; }
  QSizeF canvasSize() const;

  // Asks for the file to save an image to; empty for cancel. The default
  // shows a file dialog.
  std::function<QString(const QString& suggestedName, const QString& filter)> chooseSaveFile;
  // Shows a save failure; the default is a warning box.
  std::function<void(const QString& title, const QString& text)> showFailure;

  // Menus, built for the current state (tests read them).
  std::unique_ptr<QMenu> makeLayoutMenu();
  std::unique_ptr<QMenu> makeExportMenu();
  std::unique_ptr<QMenu> makeContextMenu();

  QWidget* legendPanel() const;
  QLineEdit* searchField() const { return searchField_; }
  QLabel* searchCount() const { return searchCount_; }
  QWidget* toolbarPanel() const;
  GraphInspectorCard* inspector() const { return inspector_; }
  // After Save as PNG or PDF: where the file was written, until closed.
  QLabel* savedNotice() const { return savedText_; }
  GraphColors colors() const { return GraphColors::from(palette()); }

  void copyImage();
  void saveImage(bool pdf);
  // Runs one context-menu action for menuNode and its file.
  void runMenuAction(GraphMenuEntry::Action action);
  // Whether "Find Vertices Like This" is offered (the window has a finder).
  void setOffersFind(bool on) { offersFind_ = on; }

  // The file actions: checks and launching (tests put a fake here).
  void setFileActions(std::shared_ptr<class FileActions> actions);
  FileActions& fileActions() { return *fileActions_; }
  void openFile(const QString& path, const QString& application = {});
  void revealFile(const QString& path);

  // The note editor sheet for a new note about the vertex (no note id) or
  // for the note to edit; it closes once the save is done or on cancel.
  // Every noteEditorRequested opens it.
  void openNoteEditor(std::int64_t vertex, const QString& label, const kit::PropertyMap& properties,
                      std::optional<std::int64_t> editingNote);
  NoteEditorSheet* noteSheet() const { return noteSheet_; }
  // Which labels of the legend show their property schema.
  class SchemaBrowser& schema() const { return *schema_; }

 signals:
  // The embedding window opens a place window for these places.
  void placesRequested(const kit::PlaceRequest& request);
  // The pattern finder installs a one-vertex pattern like this vertex.
  void findVerticesLikeRequested(const QString& label, const kit::PropertyMap& properties, const QString& database);
  // The note editor is asked for: a new note about the vertex (no note id)
  // or the note vertex to edit.
  void noteEditorRequested(std::int64_t vertex, const QString& label, const kit::PropertyMap& properties,
                           std::optional<std::int64_t> editingNote);

 public slots:
  // Shows a graph result (a new value is loaded; an equal one changes nothing).
  void showGraph(const kit::GraphData& result);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void buildOverlays();
  void placeOverlays();
  void rebuildLegend();
  void updateSearch();
  void updateInspector();

  std::unique_ptr<GraphViewModel> model_;
  QPointer<EngineModel> engine_;
  QWidget* area_ = nullptr;
  GraphCanvas* canvas_ = nullptr;
  QScrollArea* legend_ = nullptr;
  QVBoxLayout* legendRows_ = nullptr;
  QWidget* search_ = nullptr;
  QLineEdit* searchField_ = nullptr;
  QLabel* searchCount_ = nullptr;
  QToolButton* searchClear_ = nullptr;
  QWidget* toolbar_ = nullptr;
  QToolButton* layoutButton_ = nullptr;
  QWidget* saved_ = nullptr;
  QLabel* savedText_ = nullptr;
  QToolButton* savedClose_ = nullptr;
  GraphInspectorCard* inspector_ = nullptr;
  QScrollArea* dock_ = nullptr;
  QPointF inspectorOffset_;
  QPointF inspectorDrag_;
  bool fitWhenSized_ = false;
  bool offersFind_ = false;
  std::shared_ptr<FileActions> fileActions_;
  QPointer<NoteEditorSheet> noteSheet_;
  class SchemaBrowser* schema_ = nullptr;  // the legend's unfolded labels
  QString schemaDatabase_;                  // the database they were read from
};

}  // namespace ostrel::app
