#pragma once
// PlaceView: one cited place — a header with the section's title, the
// document's title and page, a warning when the file changed since it was
// read, and its actions; below it the place itself (the PDF page, the
// file's text, or a notice) beside the notes about the section and about
// the vertex the place window was opened for. The logic is PlaceViewModel's.

#include <QWidget>

#include <memory>

#include "app/models/place_view_model.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QSplitter;
class QVBoxLayout;

namespace ostrel::app {

class NoteEditorSheet;

class PlaceView : public QWidget {
  Q_OBJECT
 public:
  PlaceView(EngineModel& model, kit::DocumentPlace place, QString database,
            std::optional<PlaceViewModel::Subject> subject, FileActions& files, QWidget* parent = nullptr);

  PlaceViewModel& viewModel() { return *viewModel_; }
  QLabel* titleLabel() const { return title_; }
  QLabel* subtitleLabel() const { return subtitle_; }
  QLabel* changedLabel() const { return changed_; }
  QPushButton* notesButton() const { return notesButton_; }
  QPushButton* addNoteButton() const { return addNoteButton_; }
  QPushButton* openButton() const { return openButton_; }
  QPushButton* revealButton() const { return revealButton_; }
  // The widget in the content pane: a progress bar, the PDF or text view,
  // or the notice (object names "loading", "pdf", "text", "missing", "unreadable").
  QWidget* contentWidget() const { return content_; }
  // Null while the notes column is hidden.
  QScrollArea* notesColumn() const { return notesColumn_; }
  NoteEditorSheet* sheet() const { return sheet_; }

 private:
  void showContent();
  void showHeader();
  void showNotes();
  void showDraft();
  QWidget* notice(const QString& name, const QString& title, const QString& description);

  PlaceViewModel* viewModel_;
  QLabel* title_;
  QLabel* subtitle_;
  QLabel* changed_;
  QPushButton* notesButton_;
  QPushButton* addNoteButton_;
  QPushButton* openButton_;
  QPushButton* revealButton_;
  QSplitter* split_;
  QWidget* content_ = nullptr;
  QScrollArea* notesColumn_ = nullptr;
  NoteEditorSheet* sheet_ = nullptr;
};

}  // namespace ostrel::app
