/*
 * Keeps the state behind one place's view: the resolved content, two note lists, the draft being
 * written and the header texts derived from them. start() requests content and notes, and the
 * answers arrive through callbacks that store the result and emit a signal. Note actions go to the
 * engine model and then reload the lists, with a generation counter deciding which answers may
 * still be stored. Opening and revealing pass through the file actions' check before the launcher
 * is used.
 */
#include "app/models/place_view_model.h"

#include <QFileInfo>
#include <QPdfDocument>
#include <QPointer>

#include "app/models/engine_model.h"
#include "app/models/file_actions.h"

namespace ostrel::app {

// The model and file actions are held by reference and must outlive this object. A revision change
// reloads the notes even if start() has not run.
PlaceViewModel::PlaceViewModel(EngineModel& model, kit::DocumentPlace place, QString database,
                               std::optional<Subject> subject, FileActions& files, QObject* parent)
    : QObject(parent),
      model_(model),
      files_(files),
      place_(std::move(place)),
      database_(std::move(database)),
      subject_(std::move(subject)) {
  connect(&model_, &EngineModel::noteRevisionChanged, this, &PlaceViewModel::loadNotes);
}

void PlaceViewModel::start() {
  // Capturing this is sound because it is also passed as the context, and the callback is dropped
  // once that object is gone.
  loadPlaceContent(place_, model_.remoteTarget().has_value(), this, [this](PlaceContent content) {
    content_ = std::move(content);
    emit contentChanged();
  });
  loadNotes();
}

void PlaceViewModel::setShowNotes(bool show) {
  if (showNotes_ == show) return;
  showNotes_ = show;
  emit showNotesChanged();
}

void PlaceViewModel::loadNotes() { reload({}); }

// Each call takes a new generation. If load 5 starts while load 4 waits, the answers to 4 no
// longer match and leave the lists alone. `after` still runs for the outdated load, because
// saveNote relies on it to clear the draft; it is skipped only when this object is gone.
void PlaceViewModel::reload(std::function<void()> after) {
  const auto generation = ++notesGeneration_;
  if (database_.isEmpty()) {
    notes_.clear();
    subjectNotes_.clear();
    emit notesChanged();
    if (after) after();
    return;
  }
  // Subject notes after section notes; each list is replaced when its
  // answer comes, unless a newer load has started since.
  QPointer<PlaceViewModel> guard(this);
  auto subjectStep = [guard, generation, after = std::move(after)] {
    if (!guard) return;
    // Covers two cases: an outdated load, which must not touch the list, and a current load
    // without a subject, which empties it.
    if (generation != guard->notesGeneration_ || !guard->subject_) {
      if (generation == guard->notesGeneration_) {
        guard->subjectNotes_.clear();
        emit guard->notesChanged();
      }
      if (after) after();
      return;
    }
    guard->model_.notes(guard->subject_->id, guard->database_, [guard, generation, after](std::vector<kit::Note> notes) {
      if (!guard) return;
      if (generation == guard->notesGeneration_) {
        guard->subjectNotes_ = std::move(notes);
        emit guard->notesChanged();
      }
      if (after) after();
    });
  };
  // Without a section id there is nothing to ask for, so the section list is emptied and the
  // subject step runs directly.
  if (!place_.sectionID) {
    notes_.clear();
    emit notesChanged();
    return subjectStep();
  }
  model_.notes(*place_.sectionID, database_,
               [guard, generation, subjectStep = std::move(subjectStep)](std::vector<kit::Note> notes) {
                 if (!guard) return;
                 if (generation == guard->notesGeneration_) {
                   guard->notes_ = std::move(notes);
                   emit guard->notesChanged();
                 }
                 // Runs for outdated answers too, since the step checks the generation itself and
                 // has to pass control on to `after`.
                 subjectStep();
               });
}

NoteDraft PlaceViewModel::sectionDraft() const {
  NoteDraft draft;
  draft.targetID = place_.sectionID;
  draft.targetLabel = QStringLiteral("Section");
  draft.targetTitle = sectionHeading(place_);
  return draft;
}

NoteDraft PlaceViewModel::subjectDraft() const {
  NoteDraft draft;
  if (subject_) {
    draft.targetID = subject_->id;
    draft.targetLabel = subject_->label;
    draft.targetTitle = subject_->title;
  }
  return draft;
}

// Emits on each call, also when one draft replaces another or none was open.
void PlaceViewModel::setDraft(std::optional<NoteDraft> draft) {
  draft_ = std::move(draft);
  emit draftChanged();
}

void PlaceViewModel::addSectionNote() {
  if (!place_.sectionID) return;
  setDraft(sectionDraft());
}

void PlaceViewModel::editSectionNote(const kit::Note& note) {
  auto draft = sectionDraft();
  // The note stored here is what makes saveNote update it instead of adding a new one.
  draft.editing = note;
  setDraft(std::move(draft));
}

void PlaceViewModel::addSubjectNote() {
  if (!subject_) return;
  setDraft(subjectDraft());
}

void PlaceViewModel::editSubjectNote(const kit::Note& note) {
  if (!subject_) return;
  auto draft = subjectDraft();
  draft.editing = note;
  setDraft(std::move(draft));
}

void PlaceViewModel::cancelDraft() { setDraft(std::nullopt); }

// Chooses among three writes: update an existing note, add one to the subject, or add one to the
// section with an anchor. Editing is tested first because a draft from editSubjectNote also
// carries the subject's id and would otherwise be added as a second note.
void PlaceViewModel::saveNote(QString text, NoteDraft draft) {
  QPointer<PlaceViewModel> guard(this);
  // Accepts any arguments, so the same callback fits updateNote and both addNote calls. The draft
  // is cleared after the reload, so the editor state stays until the lists have been refreshed.
  auto finish = [guard](auto&&...) {
    if (!guard) return;
    guard->reload([guard] {
      if (guard) guard->setDraft(std::nullopt);
    });
  };
  if (draft.editing) return model_.updateNote(*draft.editing, std::move(text), database_, finish);
  if (subject_ && draft.targetID && *draft.targetID == subject_->id)
    return model_.addNote(std::move(text), subject_->id, subject_->label, std::nullopt, database_, finish);
  // The anchor records the document, section, offsets and hash, so the note carries its position
  // as well as the section id.
  const kit::NoteAnchor anchor{place_.documentID, place_.sectionIndex, place_.start,
                               place_.end,        place_.hash,         place_.sectionTitle};
  model_.addNote(std::move(text), place_.sectionID, QStringLiteral("Section"), anchor, database_, finish);
}

void PlaceViewModel::toggleDone(const kit::Note& note) {
  QPointer<PlaceViewModel> guard(this);
  // `done` is an optional: a value means the note is done, so the call asks for the opposite
  // state.
  model_.setNoteDone(note, !note.done.has_value(), database_, [guard](bool) {
    if (guard) guard->loadNotes();
  });
}

void PlaceViewModel::removeNote(const kit::Note& note) {
  QPointer<PlaceViewModel> guard(this);
  model_.deleteNote(note, database_, [guard](bool) {
    if (guard) guard->loadNotes();
  });
}

QString PlaceViewModel::sectionHeading(const kit::DocumentPlace& place) {
  if (!place.sectionTitle.empty()) return QString::fromStdString(place.sectionTitle);
  // The index counts from zero, so an untitled section at index 0 reads "Section 1".
  return QStringLiteral("Section %1").arg(place.sectionIndex + 1);
}

QString PlaceViewModel::subtitle() const {
  const QString title = QString::fromStdString(place_.documentTitle);
  // Until the content has arrived, and for places that are not PDFs, the subtitle is the document
  // title alone.
  if (!content_ || content_->kind != PlaceContent::Kind::pdf || !content_->document) return title;
  return pdfSubtitle(title, *content_->document, content_->pageIndex);
}

QString PlaceViewModel::pdfSubtitle(const QString& documentTitle, QPdfDocument& document, int pageIndex) {
  QString text =
      QStringLiteral("%1 \u00B7 Page %2 of %3").arg(documentTitle).arg(pageIndex + 1).arg(document.pageCount());
  // The label is looked up only for an index inside the document. At index 4 a label of "5"
  // repeats the number and is left out, while "v" is appended.
  if (pageIndex >= 0 && pageIndex < document.pageCount()) {
    const QString label = document.pageLabel(pageIndex);
    if (!label.isEmpty() && label != QString::number(pageIndex + 1)) text += QStringLiteral(" (%1)").arg(label);
  }
  return text;
}

// False while the content is still loading, so no warning shows before the comparison has been
// made.
bool PlaceViewModel::changed() const {
  return content_ && (content_->kind == PlaceContent::Kind::pdf || content_->kind == PlaceContent::Kind::text) &&
         content_->changed;
}

QString PlaceViewModel::changedWarning() {
  return QStringLiteral(
      "The file changed after it was read, so this may not be the right place. Ask your assistant to read it again.");
}

bool PlaceViewModel::showsNoteButtons() const { return place_.sectionID.has_value() && !database_.isEmpty(); }

QString PlaceViewModel::notesButtonTitle() const {
  if (notes_.empty()) return QStringLiteral("Notes");
  // Counts section notes only: three of them and two subject notes give "Notes (3)".
  return QStringLiteral("Notes (%1)").arg(notes_.size());
}

QString PlaceViewModel::notesButtonTooltip() const {
  return showNotes_ ? QStringLiteral("Hide the notes beside the page") : QStringLiteral("Show the notes beside the page");
}

// A subject is enough here even without a section id, unlike for the note buttons, because its
// notes fill a list of their own.
bool PlaceViewModel::showsNotesColumn() const {
  return showNotes_ && (place_.sectionID || subject_) && !database_.isEmpty();
}

QString PlaceViewModel::subjectListHeading() const {
  return subject_ ? QStringLiteral("About ") + subject_->title : QString();
}

// With a subject two lists are shown and need telling apart; without one the plain heading will
// do.
QString PlaceViewModel::sectionListHeading() const {
  return subject_ ? QStringLiteral("On this section") : QStringLiteral("Notes");
}

bool PlaceViewModel::canOpenFile() const {
  return content_ && (content_->kind == PlaceContent::Kind::pdf || content_->kind == PlaceContent::Kind::text);
}

QString PlaceViewModel::openTitle(std::optional<QString> applicationName) {
  if (!applicationName) return QStringLiteral("Open");
  // "Viewer.app" becomes "Open in Viewer". The name is taken by value because remove edits it in
  // place.
  return QStringLiteral("Open in ") + applicationName->remove(QStringLiteral(".app"), Qt::CaseSensitive);
}

QString PlaceViewModel::openButtonTitle() const {
  // The application is looked up only once there is content that can be opened.
  if (!canOpenFile()) return openTitle(std::nullopt);
  return openTitle(files_.applicationName(QString::fromStdString(place_.path)));
}

bool PlaceViewModel::openFile() {
  const QString path = QString::fromStdString(place_.path);
  if (!canOpenFile() || model_.remoteTarget()) return false;
  const auto checked = files_.check(path);
  if (checked.verdict != FileActions::Verdict::allowed) return false;
  // Opens the path that check resolved rather than the original one, so the verdict applies to
  // what is launched. An empty result from the launcher is reported as false.
  return files_.launcher().openDefault(checked.resolved).has_value();
}

bool PlaceViewModel::revealFile() {
  const QString path = QString::fromStdString(place_.path);
  if (!canOpenFile() || model_.remoteTarget()) return false;
  const auto checked = files_.check(path);
  if (checked.verdict != FileActions::Verdict::allowed) return false;
  // The launcher's reveal gives no result that is used here, so true means the request was allowed
  // and passed on.
  files_.launcher().reveal(checked.resolved);
  return true;
}

QString PlaceViewModel::missingDescription() const {
  const QFileInfo file(QString::fromStdString(place_.path));
  // QFileInfo splits the path as text, so this works for a file that is gone: "/docs/a.pdf" gives
  // "a.pdf is no longer at /docs".
  return file.fileName() + QStringLiteral(" is no longer at ") + file.path() +
         QStringLiteral(". Ask your assistant to read it again.");
}

QString PlaceViewModel::unreadableDescription() const {
  const QFileInfo file(QString::fromStdString(place_.path));
  return QStringLiteral("OstrelDB Desktop couldn't read ") + file.fileName() + QStringLiteral(".");
}

}  // namespace ostrel::app
