/*
 * Lays out one cited place as a header above a splitter that holds the content and, when wanted, a
 * column of notes. The widgets keep no state of their own about the place: buttons and note cards
 * call the view model, and its signals lead back to the show methods, which read the model again
 * and rebuild their part. Content and notes are replaced as whole widgets, and both paths also
 * refresh the header. The sheet for writing a note is the exception, as it stays up for as long as
 * the draft keeps its id.
 */
#include "app/views/documents/place_view.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QVBoxLayout>

#include "app/views/documents/note_editor.h"
#include "app/views/documents/pdf_page_view.h"
#include "app/views/shared/theme.h"

namespace ostrel::app {

// Builds the fixed widgets, connects the view model, fills the panes from its initial state and
// only then starts it, so that no signal sent by start() is missed. The place is read back through
// the view model because the parameter has been moved from.
PlaceView::PlaceView(EngineModel& model, kit::DocumentPlace place, QString database,
                     std::optional<PlaceViewModel::Subject> subject, FileActions& files, QWidget* parent)
    : QWidget(parent),
      viewModel_(new PlaceViewModel(model, std::move(place), std::move(database), std::move(subject), files, this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* header = new QHBoxLayout;
  header->setContentsMargins(16, 10, 16, 10);
  header->setSpacing(12);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  title_ = new QLabel(PlaceViewModel::sectionHeading(viewModel_->place()), this);
  title_->setObjectName("title");
  // Plain text, so that a heading containing markup characters is shown as written; QLabel would
  // otherwise guess the format.
  title_->setTextFormat(Qt::PlainText);
  title_->setWordWrap(true);
  title_->setFont(scaledFont(font(), 1.15, true));
  // Room for two wrapped lines plus 4 pixels: a line spacing of 20 gives 44. It has to follow
  // setFont, since the metrics come from the label's current font.
  title_->setMaximumHeight(title_->fontMetrics().lineSpacing() * 2 + 4);
  subtitle_ = new QLabel(this);
  subtitle_->setObjectName("subtitle");
  subtitle_->setTextFormat(Qt::PlainText);
  setSecondaryText(subtitle_);
  changed_ = new QLabel(QStringLiteral("\u26A0 ") + PlaceViewModel::changedWarning(), this);
  changed_->setObjectName("changed");
  changed_->setWordWrap(true);
  changed_->setFont(scaledFont(font(), 0.85));
  setSecondaryText(changed_);
  titles->addWidget(title_);
  titles->addWidget(subtitle_);
  titles->addWidget(changed_);
  header->addLayout(titles, 1);

  notesButton_ = new QPushButton(this);
  notesButton_->setObjectName("notes");
  notesButton_->setProperty("symbol", "note.text");
  addNoteButton_ = new QPushButton("Add Note", this);
  addNoteButton_->setObjectName("addNote");
  addNoteButton_->setProperty("symbol", "plus");
  openButton_ = new QPushButton(this);
  openButton_->setObjectName("open");
  revealButton_ = new QPushButton("Show in Folder", this);
  revealButton_->setObjectName("reveal");
  for (auto* button : {notesButton_, addNoteButton_, openButton_, revealButton_}) header->addWidget(button);
  layout->addLayout(header);

  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  layout->addWidget(divider);

  split_ = new QSplitter(Qt::Horizontal, this);
  split_->setChildrenCollapsible(false);
  layout->addWidget(split_, 1);

  // Only flips the model's flag; the column itself changes when showNotesChanged arrives.
  connect(notesButton_, &QPushButton::clicked, this, [this] { viewModel_->setShowNotes(!viewModel_->showNotes()); });
  connect(addNoteButton_, &QPushButton::clicked, viewModel_, &PlaceViewModel::addSectionNote);
  connect(openButton_, &QPushButton::clicked, viewModel_, &PlaceViewModel::openFile);
  connect(revealButton_, &QPushButton::clicked, viewModel_, &PlaceViewModel::revealFile);
  connect(viewModel_, &PlaceViewModel::contentChanged, this, &PlaceView::showContent);
  connect(viewModel_, &PlaceViewModel::notesChanged, this, &PlaceView::showNotes);
  connect(viewModel_, &PlaceViewModel::showNotesChanged, this, &PlaceView::showNotes);
  connect(viewModel_, &PlaceViewModel::draftChanged, this, &PlaceView::showDraft);

  showContent();
  showNotes();
  viewModel_->start();
}

// Reads everything that can change in the header from the view model. The title is not touched, as
// it is set once in the constructor.
void PlaceView::showHeader() {
  subtitle_->setText(viewModel_->subtitle());
  changed_->setVisible(viewModel_->changed());
  const bool noteButtons = viewModel_->showsNoteButtons();
  notesButton_->setVisible(noteButtons);
  addNoteButton_->setVisible(noteButtons);
  notesButton_->setText(viewModel_->notesButtonTitle());
  notesButton_->setToolTip(viewModel_->notesButtonTooltip());
  openButton_->setText(viewModel_->openButtonTitle());
  openButton_->setEnabled(viewModel_->canOpenFile());
  revealButton_->setEnabled(viewModel_->canOpenFile());
}

// Builds a centred heading and text between two stretches. The box has no parent until the caller
// puts it in the splitter, which then owns it.
QWidget* PlaceView::notice(const QString& name, const QString& title, const QString& description) {
  auto* box = new QWidget;
  box->setObjectName(name);
  auto* layout = new QVBoxLayout(box);
  layout->addStretch(1);
  auto* heading = new QLabel(title, box);
  heading->setObjectName("noticeTitle");
  heading->setAlignment(Qt::AlignCenter);
  heading->setFont(scaledFont(font(), 1.3, true));
  auto* text = new QLabel(description, box);
  text->setObjectName("noticeText");
  text->setTextFormat(Qt::PlainText);
  text->setAlignment(Qt::AlignCenter);
  text->setWordWrap(true);
  setSecondaryText(text);
  layout->addWidget(heading);
  layout->addWidget(text);
  layout->addStretch(1);
  return box;
}

// Puts a new widget for the current content in the splitter's first pane. While the model has no
// content yet, that is a busy indicator.
void PlaceView::showContent() {
  QWidget* next = nullptr;
  const auto& content = viewModel_->content();
  if (!content) {
    auto* busy = new QProgressBar;
    // An empty range makes the bar show activity without a known end.
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    auto* frame = new QWidget;
    auto* layout = new QVBoxLayout(frame);
    layout->addStretch(1);
    layout->addWidget(busy, 0, Qt::AlignCenter);
    layout->addStretch(1);
    next = frame;
    next->setObjectName("loading");
  } else {
    // Each kind has to set next, because it is used straight after the switch.
    switch (content->kind) {
      case PlaceContent::Kind::pdf:
        next = new PdfPageView(content->document, content->pageIndex, content->snippet);
        next->setObjectName("pdf");
        break;
      case PlaceContent::Kind::text:
        next = new SectionTextView(content->text, content->range);
        next->setObjectName("text");
        break;
      case PlaceContent::Kind::missing:
        next = notice("missing", "File Not Found", viewModel_->missingDescription());
        break;
      case PlaceContent::Kind::unreadable:
        next = notice("unreadable", "Can't Open This File", viewModel_->unreadableDescription());
        break;
    }
  }
  next->setMinimumWidth(200);
  if (content_) {
    // The splitter gives the new widget the old one's place and size, and leaves the old one
    // without a parent, so it has to be deleted here.
    split_->replaceWidget(0, next);
    content_->deleteLater();
  } else {
    split_->insertWidget(0, next);
  }
  // The content pane takes the extra width when the window grows.
  split_->setStretchFactor(0, 1);
  content_ = next;
  showHeader();
}

// Rebuilds the column from the model's current notes instead of updating cards one by one. When
// the column is not wanted, notesColumn_ stays null.
void PlaceView::showNotes() {
  showHeader();
  if (notesColumn_) {
    // Hidden at once because deleteLater only takes effect back in the event loop. The delay also
    // matters when a button inside this column started the change, since its click may still be
    // being handled.
    notesColumn_->hide();
    notesColumn_->deleteLater();
    notesColumn_ = nullptr;
  }
  if (!viewModel_->showsNotesColumn()) return;
  notesColumn_ = new QScrollArea;
  notesColumn_->setObjectName("notesColumn");
  notesColumn_->setWidgetResizable(true);
  notesColumn_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  notesColumn_->setMinimumWidth(220);
  notesColumn_->setMaximumWidth(420);
  auto* column = new QWidget;
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(12, 12, 12, 12);
  layout->setSpacing(16);
  auto* model = viewModel_;
  // Removing and marking as done work the same for both lists; only adding and editing depend on
  // whether the note is about the subject or the section.
  const auto remove = [model](const kit::Note& note) { model->removeNote(note); };
  const auto toggle = [model](const kit::Note& note) { model->toggleDone(note); };
  if (model->subject()) {
    auto* list = new NotesList(
        model->subjectListHeading(), model->subjectNotes(), [model] { model->addSubjectNote(); },
        [model](const kit::Note& note) { model->editSubjectNote(note); }, remove, toggle, column);
    list->setObjectName("subjectNotes");
    layout->addWidget(list);
  }
  if (model->place().sectionID) {
    auto* list = new NotesList(
        model->sectionListHeading(), model->notes(), [model] { model->addSectionNote(); },
        [model](const kit::Note& note) { model->editSectionNote(note); }, remove, toggle, column);
    list->setObjectName("sectionNotes");
    layout->addWidget(list);
  }
  layout->addStretch(1);
  notesColumn_->setWidget(column);
  // Never narrower than its notes' rows (the buttons were cut at the
  // column's edge): they wrap their text, so only the rows set the width.
  notesColumn_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The rows' minimum width plus the scroll bar and the frame on both sides: 260 + 15 + 2 * 1 =
  // 277. The limits are then 277 and 420; if 447 were needed, both would be 447 and the width
  // fixed.
  const int needed = column->minimumSizeHint().width() + notesColumn_->verticalScrollBar()->sizeHint().width() +
                     2 * notesColumn_->frameWidth();
  notesColumn_->setMinimumWidth(std::max(220, needed));
  notesColumn_->setMaximumWidth(std::max(420, needed));
  split_->addWidget(notesColumn_);
  split_->setStretchFactor(1, 0);
  const int width = std::max(280, needed);
  if (split_->width() > 0) split_->setSizes({std::max(200, split_->width() - width), width});
}

// Brings the sheet in line with the model's draft. A sheet for another draft, or for none, is
// removed; one with the same id is left alone, so a repeated signal does not discard what has been
// typed.
void PlaceView::showDraft() {
  const auto& draft = viewModel_->draft();
  if (sheet_ && (!draft || draft->id != sheet_->draft().id)) {
    sheet_->hide();
    sheet_->deleteLater();
    sheet_ = nullptr;
  }
  if (!draft || sheet_) return;
  // A copy, because draft refers to the model's own value, which can change while the sheet is
  // open. Saving then passes on the draft the sheet was opened with.
  const NoteDraft shown = *draft;
  auto* model = viewModel_;
  // Neither handler closes the sheet. It goes away when this method next finds its draft gone or
  // replaced.
  sheet_ = new NoteEditorSheet(
      shown, [model, shown](QString text) { model->saveNote(std::move(text), shown); },
      [model] { model->cancelDraft(); }, this);
  sheet_->setWindowModality(Qt::WindowModal);
  sheet_->show();
}

}  // namespace ostrel::app
