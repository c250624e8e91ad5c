#pragma once
// ExploreView: the explore section — the labels of the current database at
// the left (vertex labels with their marks and counts, then edge labels),
// and a sample of the picked label drawn in a GraphView at the right, under
// a caption and the sample-size picker. The toolbar row holds the database
// picker, New Note (a note about nothing in particular) and Reload.

#include <QPointer>
#include <QWidget>

#include <memory>

#include "app/models/explore_model.h"
#include "app/views/documents/note_editor.h"

class QComboBox;
class QLabel;
class QPushButton;
class QStackedWidget;
class QTreeWidget;

namespace ostrel::app {

class GraphView;

class ExploreView : public QWidget {
  Q_OBJECT

 public:
  ExploreView(kit::SettingsStore& settings, EngineModel& engine, QWidget* parent = nullptr);
  ~ExploreView() override;

  ExploreModel& model() { return *model_; }
  GraphView& graphView() { return *graph_; }
  QTreeWidget* labelList() const { return list_; }
  QLabel* caption() const { return caption_; }
  QComboBox* sampleSizes() const { return sizes_; }
  QLabel* listPlaceholder() const { return listPlaceholder_; }
  QPushButton* newNoteButton() const { return newNote_; }
  class DatabasePicker* databasePicker() const { return databases_; }
  // What the detail area shows over an empty database.
  class EmptyDatabasePrompt* emptyPrompt() const { return empty_; }
  // The sheet for a note about nothing in particular, while it is shown.
  NoteEditorSheet* noteSheet() const { return noteSheet_; }
  void newStickyNote();
  class SchemaBrowser& schema() const { return *schema_; }
  // Which content the detail area shows: "loading", "graph", "pick" or "empty".
  QString detailState() const;

 signals:
  // The empty-database prompt's "Connect to a Server…".
  void connectRequested();

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void placeListPlaceholder();
  void update();
  void rebuildList();

  std::unique_ptr<ExploreModel> model_;
  EngineModel& engine_;
  class DatabasePicker* databases_ = nullptr;
  QPushButton* newNote_ = nullptr;
  QPointer<NoteEditorSheet> noteSheet_;
  class SchemaBrowser* schema_ = nullptr;  // the unfolded labels and their schemas
  QTreeWidget* list_ = nullptr;
  QLabel* listPlaceholder_ = nullptr;
  QLabel* caption_ = nullptr;
  QComboBox* sizes_ = nullptr;
  QStackedWidget* detail_ = nullptr;
  GraphView* graph_ = nullptr;
  QLabel* pick_ = nullptr;
  class EmptyDatabasePrompt* empty_ = nullptr;
  QWidget* loading_ = nullptr;
  bool rebuilding_ = false;
};

}  // namespace ostrel::app
