#pragma once
// PlaceViewModel: one cited place of a read document and the notes about it
// — the place resolved into what to show, the notes about its section and
// about the vertex the place window was opened for, the note being written,
// and the texts and states of the place view's header.
//
// Lives on the GUI thread; made per place and never pointed at another.
// Notes load when start() runs, after each of its note actions, and
// whenever the engine model's note revision moves; a late answer never
// overwrites a newer one.

#include <QObject>
#include <QString>

class QPdfDocument;

#include <cstdint>
#include <optional>
#include <vector>

#include "app/models/note_draft.h"
#include "app/models/place_content.h"
#include "kit/documents/document_place.h"
#include "kit/documents/note.h"

namespace ostrel::app {

class EngineModel;
class FileActions;

class PlaceViewModel : public QObject {
  Q_OBJECT
 public:
  // The vertex the places were found for.
  struct Subject {
    std::int64_t id = 0;
    QString label;
    QString title;
    bool operator==(const Subject&) const = default;
  };

  PlaceViewModel(EngineModel& model, kit::DocumentPlace place, QString database, std::optional<Subject> subject,
                 FileActions& files, QObject* parent = nullptr);

  // Starts loading the content and the notes.
  void start();

  const kit::DocumentPlace& place() const { return place_; }
  const QString& database() const { return database_; }
  const std::optional<Subject>& subject() const { return subject_; }
  const std::optional<PlaceContent>& content() const { return content_; }
  const std::vector<kit::Note>& notes() const { return notes_; }
  const std::vector<kit::Note>& subjectNotes() const { return subjectNotes_; }
  bool showNotes() const { return showNotes_; }
  void setShowNotes(bool show);
  const std::optional<NoteDraft>& draft() const { return draft_; }

  // --- notes
  void loadNotes();
  void addSectionNote();
  void editSectionNote(const kit::Note& note);
  void addSubjectNote();
  void editSubjectNote(const kit::Note& note);
  void cancelDraft();
  // Writes the text for `draft`, reloads the lists, then clears the draft.
  void saveNote(QString text, NoteDraft draft);
  void toggleDone(const kit::Note& note);
  void removeNote(const kit::Note& note);

  // --- header
  // The section title, or "Section <n>".
  static QString sectionHeading(const kit::DocumentPlace& place);
  QString subtitle() const;
  // A PDF place's subtitle: "<title> · Page 5 of 12", then " (v)" when the
  // page's label is not its number.
  static QString pdfSubtitle(const QString& documentTitle, QPdfDocument& document, int pageIndex);
  bool changed() const;  // pdf or text whose file changed since it was read
  static QString changedWarning();
  bool showsNoteButtons() const;  // a section id and a database
  QString notesButtonTitle() const;
  QString notesButtonTooltip() const;
  bool showsNotesColumn() const;
  QString subjectListHeading() const;
  QString sectionListHeading() const;
  // Open and reveal: only for shown pdf or text content.
  bool canOpenFile() const;
  QString openButtonTitle() const;
  static QString openTitle(std::optional<QString> applicationName);
  // Open and reveal only regular files, never executables or desktop
  // entries, and outside the chosen folders only once confirmed; false
  // when refused or declined.
  bool openFile();
  bool revealFile();
  QString missingDescription() const;
  QString unreadableDescription() const;

 signals:
  void contentChanged();
  void notesChanged();
  void showNotesChanged();
  void draftChanged();

 private:
  NoteDraft sectionDraft() const;
  NoteDraft subjectDraft() const;
  void setDraft(std::optional<NoteDraft> draft);
  // Reloads the lists, then runs `after`.
  void reload(std::function<void()> after);

  EngineModel& model_;
  FileActions& files_;
  kit::DocumentPlace place_;
  QString database_;
  std::optional<Subject> subject_;
  std::optional<PlaceContent> content_;
  std::vector<kit::Note> notes_;
  std::vector<kit::Note> subjectNotes_;
  bool showNotes_ = true;
  std::optional<NoteDraft> draft_;
  std::uint64_t notesGeneration_ = 0;  // the latest load; older answers are dropped
};

}  // namespace ostrel::app
