#pragma once
// The note views shared by every view that shows notes: the sheet in which
// a note is written or changed, the list of the notes about one thing, and
// the mark drawn on vertices that have notes.
//
// None of them stores anything: the owner hands them notes and handlers,
// and decides what a save, an edit, a removal or a done mark does. All run
// on the GUI thread and call their handlers there.

#include <QColor>
#include <QDialog>
#include <QWidget>

#include <functional>
#include <vector>

#include "app/models/note_draft.h"
#include "kit/documents/note.h"

class QLabel;
class QPainter;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace ostrel::app {

// A modal sheet over the owner's window. It never closes itself: Cancel
// and Escape call `cancel`, the save button calls `save` with the text
// exactly as typed; the owner closes the sheet when it is done.
class NoteEditorSheet : public QDialog {
  Q_OBJECT
 public:
  NoteEditorSheet(NoteDraft draft, std::function<void(QString)> save, std::function<void()> cancel,
                  QWidget* parent = nullptr);

  const NoteDraft& draft() const { return draft_; }
  QString text() const;
  QPlainTextEdit* editor() const { return editor_; }
  QPushButton* saveButton() const { return saveButton_; }
  QPushButton* cancelButton() const { return cancelButton_; }
  // Shown while the text is longer than what is stored.
  QLabel* limitWarning() const { return limitWarning_; }

  void reject() override;  // Escape: the cancel handler, nothing else

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void textChanged();

  NoteDraft draft_;
  std::function<void(QString)> save_;
  std::function<void()> cancel_;
  QPlainTextEdit* editor_;
  QPushButton* saveButton_;
  QPushButton* cancelButton_;
  QLabel* limitWarning_;
};

// The notes about one thing under a heading, one card per note in the
// order given, and "Add Note". Without a toggleDone handler the cards have
// no done button.
class NotesList : public QWidget {
  Q_OBJECT
 public:
  using NoteAction = std::function<void(const kit::Note&)>;
  NotesList(QString heading, std::vector<kit::Note> notes, std::function<void()> add, NoteAction edit,
            NoteAction remove, NoteAction toggleDone = {}, QWidget* parent = nullptr);

  // The short date-and-time form the cards use.
  static QString shortDateTime(kit::NoteTime time);
  // The done button's tooltip for a note.
  static QString doneHelp(const kit::Note& note);

  QPushButton* addButton() const { return addButton_; }
  QLabel* emptyLine() const { return emptyLine_; }
  // The card widgets, in order; each has the object name "note-<id>".
  const std::vector<QWidget*>& cards() const { return cards_; }

 private:
  QWidget* makeCard(const kit::Note& note, const NoteAction& edit, const NoteAction& remove,
                    const NoteAction& toggleDone);

  QPushButton* addButton_;
  QLabel* emptyLine_ = nullptr;
  std::vector<QWidget*> cards_;
};

// The mark of a vertex with notes: a yellow square of side 8 * scale centred
// on (x, y), corner radius 1.5, outlined in black at 0.55 opacity with a
// 0.8 wide line.
void drawNoteMarker(QPainter& painter, double x, double y, double scale);

// The standard yellow of note cards and markers.
QColor noteYellow();

}  // namespace ostrel::app
