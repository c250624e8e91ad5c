/*
 * Provides a modal sheet for writing one note, a list that shows notes as cards, and the drawing
 * of a small note marker. The sheet and the list store nothing themselves: what the user does goes
 * to the callbacks handed to their constructors, and the caller acts on it. In the sheet, each
 * edit runs textChanged(), which decides whether Save is enabled, and both the button and its
 * shortcut depend on that. The list makes its cards in the constructor, and each card keeps its
 * own copy of its note for the callbacks.
 */
#include "app/views/documents/note_editor.h"
#include "app/views/shared/theme.h"

#include <QDateTime>
#include <QFrame>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

namespace ostrel::app {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// The card background in makeCard() repeats these three numbers in its style sheet, so change both
// together.
QColor noteYellow() { return QColor(255, 204, 0); }

NoteEditorSheet::NoteEditorSheet(NoteDraft draft, std::function<void(QString)> save, std::function<void()> cancel,
                                 QWidget* parent)
    : QDialog(parent), draft_(std::move(draft)), save_(std::move(save)), cancel_(std::move(cancel)) {
  setModal(true);
  // Reads the member from here on: the parameter draft was moved from in the initializer list.
  setWindowTitle(draft_.sheetTitle());
  setMinimumWidth(420);
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(10);
  layout->setContentsMargins(16, 16, 16, 16);

  auto* title = new QLabel(draft_.sheetTitle(), this);
  title->setObjectName("title");
  title->setFont(scaledFont(font(), 1.15, true));
  layout->addWidget(title);

  // Without an about line no label is made, so the layout has no blank row or extra spacing.
  if (const QString about = draft_.aboutLine(); !about.isEmpty()) {
    auto* line = new QLabel(about, this);
    line->setObjectName("about");
    line->setTextFormat(Qt::PlainText);
    line->setWordWrap(true);
    // Leaves room for two lines: with a line spacing of 17 that is 17 * 2 + 2 = 36 pixels. Longer
    // text is cut off there.
    line->setMaximumHeight(line->fontMetrics().lineSpacing() * 2 + 2);
    setSecondaryText(line);
    layout->addWidget(line);
  }

  editor_ = new QPlainTextEdit(this);
  editor_->setObjectName("editor");
  editor_->setAccessibleName("Note text");
  editor_->setMinimumSize(380, 140);
  // Tab types a tab into the note instead of moving on to the next widget.
  editor_->setTabChangesFocus(false);
  editor_->setStyleSheet("QPlainTextEdit { border: 1px solid palette(mid); border-radius: 6px; }");
  editor_->setPlainText(draft_.startText());
  layout->addWidget(editor_, 1);

  // Always created, then shown or hidden by textChanged() as the text grows and shrinks.
  limitWarning_ = new QLabel(NoteText::storedLimitWarning(), this);
  limitWarning_->setObjectName("limitWarning");
  limitWarning_->setWordWrap(true);
  limitWarning_->setFont(scaledFont(font(), 0.85));
  layout->addWidget(limitWarning_);

  auto* caption = new QLabel(
      "Your notes are kept in this database, next to your documents. Your documents are never changed.", this);
  caption->setObjectName("caption");
  caption->setWordWrap(true);
  caption->setFont(scaledFont(font(), 0.85));
  setSecondaryText(caption);
  layout->addWidget(caption);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  cancelButton_ = new QPushButton("Cancel", this);
  // Push buttons in a dialog are auto-default, and such a button takes over as the default while
  // it has the focus. Turning this off leaves Save as the default.
  cancelButton_->setAutoDefault(false);
  saveButton_ = new QPushButton(draft_.saveTitle(), this);
  saveButton_->setDefault(true);
  buttons->addWidget(cancelButton_);
  buttons->addWidget(saveButton_);
  layout->addLayout(buttons);

  connect(cancelButton_, &QPushButton::clicked, this, [this] { reject(); });
  connect(saveButton_, &QPushButton::clicked, this, [this] {
    // Hands over the text without closing the sheet, which is left to the callback. An empty
    // std::function would throw when called, hence the test.
    if (saveButton_->isEnabled() && save_) save_(text());
  });
  // Return makes a new line in the editor; Ctrl+Return saves from anywhere.
  auto* saveKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this);
  // Goes through the button's click(), which does nothing while the button is disabled, so the key
  // can't save a text the button refuses.
  connect(saveKey, &QShortcut::activated, saveButton_, &QPushButton::click);
  connect(editor_, &QPlainTextEdit::textChanged, this, &NoteEditorSheet::textChanged);
  // The start text was set before the signal was connected, so Save and the warning are worked out
  // once here.
  textChanged();
}

QString NoteEditorSheet::text() const { return editor_->toPlainText(); }

// The two checks are independent: passing the stored limit brings up the warning, while canSave()
// alone decides about the button.
void NoteEditorSheet::textChanged() {
  const QString current = text();
  saveButton_->setEnabled(NoteText::canSave(current));
  limitWarning_->setVisible(NoteText::passesStoredLimit(current));
}

// The Cancel button calls this, and so does QDialog on Escape and when the window is closed, so
// all three reach cancel_. The base class's reject() is not called, which leaves hiding the sheet
// to the callback.
void NoteEditorSheet::reject() {
  if (cancel_) cancel_();
}

void NoteEditorSheet::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Puts the cursor in the editor each time the sheet is shown, so typing can start at once.
  editor_->setFocus(Qt::OtherFocusReason);
}

NotesList::NotesList(QString heading, std::vector<kit::Note> notes, std::function<void()> add, NoteAction edit,
                     NoteAction remove, NoteAction toggleDone, QWidget* parent)
    : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(6);
  layout->setContentsMargins(0, 6, 0, 0);

  auto* header = new QHBoxLayout;
  auto* title = new QLabel(heading, this);
  title->setObjectName("heading");
  title->setTextFormat(Qt::PlainText);
  title->setWordWrap(true);
  QFont headingFont = font();
  headingFont.setWeight(QFont::DemiBold);
  title->setFont(headingFont);
  header->addWidget(title, 1);
  addButton_ = new QPushButton("+ Add Note", this);
  addButton_->setObjectName("addNote");
  addButton_->setText("Add Note");
  addButton_->setProperty("symbol", "plus");
  // The callback moves into the button's handler, and may be empty.
  connect(addButton_, &QPushButton::clicked, this, [add = std::move(add)] {
    if (add) add();
  });
  header->addWidget(addButton_);
  layout->addLayout(header);

  if (notes.empty()) {
    emptyLine_ = new QLabel("No notes yet. Add what you think, ask or want to remember about this.", this);
    emptyLine_->setObjectName("empty");
    emptyLine_->setWordWrap(true);
    emptyLine_->setFont(scaledFont(font(), 0.85));
    setSecondaryText(emptyLine_);
    layout->addWidget(emptyLine_);
  }
  // Cards appear in the order of the vector. cards_ only keeps pointers; the cards are children of
  // this widget, which deletes them.
  for (const auto& note : notes) {
    auto* card = makeCard(note, edit, remove, toggleDone);
    cards_.push_back(card);
    layout->addWidget(card);
  }
}

// Counts whole milliseconds since the epoch, dropping the rest (1,999 microseconds become 1 ms),
// and shows that moment in local time in the user's short format.
QString NotesList::shortDateTime(kit::NoteTime time) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  return QLocale().toString(QDateTime::fromMSecsSinceEpoch(ms).toLocalTime(), QLocale::ShortFormat);
}

QString NotesList::doneHelp(const kit::Note& note) {
  if (!note.done) return QStringLiteral("Mark done");
  // done holds the time of completion, so it may be read only after the check above.
  return QStringLiteral("Done %1; click to reopen").arg(shortDateTime(*note.done));
}

// The handlers capture note and the callbacks by value, because the references passed in end with
// the constructor while the card lives on. A callback therefore gets the note as it was when the
// card was made.
QWidget* NotesList::makeCard(const kit::Note& note, const NoteAction& edit, const NoteAction& remove,
                             const NoteAction& toggleDone) {
  auto* card = new QFrame(this);
  // The id ties the style to this one frame: note 7 is named "note-7" and styled by
  // "QFrame#note-7". A plain QFrame selector would also match the labels inside, since QLabel is a
  // QFrame. An alpha of 36 out of 255 is a tint of about 14 percent.
  card->setObjectName(QStringLiteral("note-%1").arg(note.id));
  card->setStyleSheet(QStringLiteral("QFrame#note-%1 { background: rgba(255, 204, 0, 36); border-radius: 6px; }")
                          .arg(note.id));
  auto* layout = new QVBoxLayout(card);
  layout->setSpacing(3);
  layout->setContentsMargins(7, 7, 7, 7);

  auto* first = new QHBoxLayout;
  first->setSpacing(6);
  // An empty toggleDone leaves the button out, so its handler can call without a test. Edit and
  // Delete are always there and test their callbacks when clicked.
  if (toggleDone) {
    auto* done = new QToolButton(card);
    done->setObjectName("done");
    done->setAutoRaise(true);
    done->setText(note.done ? QStringLiteral("\u2714") : QStringLiteral("\u25EF"));
    done->setProperty("symbol", note.done ? "checkmark.circle.fill" : "circle");
    done->setToolTip(doneHelp(note));
    done->setAccessibleName(note.done ? "Reopen note" : "Mark note done");
    connect(done, &QToolButton::clicked, card, [toggleDone, note] { toggleDone(note); });
    first->addWidget(done, 0, Qt::AlignTop);
  }
  auto* text = new QLabel(q(note.text), card);
  text->setObjectName("text");
  // The note's text is shown exactly as written; anything that looks like markup stays visible.
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  if (note.done) {
    QFont struck = text->font();
    struck.setStrikeOut(true);
    text->setFont(struck);
    setSecondaryText(text);
  }
  first->addWidget(text, 1);
  layout->addLayout(first);

  auto* second = new QHBoxLayout;
  second->setSpacing(8);
  auto* date = new QLabel(shortDateTime(note.updated), card);
  date->setObjectName("date");
  date->setFont(scaledFont(font(), 0.8));
  setSecondaryText(date);
  second->addWidget(date);
  // Only notes by the assistant name their author; others show just the date.
  if (note.author == kit::Note::Author::assistant) {
    auto* by = new QLabel("by your assistant", card);
    by->setObjectName("author");
    by->setFont(scaledFont(font(), 0.8));
    setSecondaryText(by);
    second->addWidget(by);
  }
  second->addStretch(1);
  auto* editButton = new QToolButton(card);
  editButton->setObjectName("edit");
  editButton->setAutoRaise(true);
  editButton->setText("Edit");
  connect(editButton, &QToolButton::clicked, card, [edit, note] {
    if (edit) edit(note);
  });
  auto* deleteButton = new QToolButton(card);
  deleteButton->setObjectName("delete");
  deleteButton->setAutoRaise(true);
  deleteButton->setText("Delete");
  // Changes a copy of the button's palette, so only the text colour differs and only on this
  // button.
  QPalette red = deleteButton->palette();
  red.setColor(QPalette::ButtonText, QColor(220, 40, 40));
  deleteButton->setPalette(red);
  connect(deleteButton, &QToolButton::clicked, card, [remove, note] {
    if (remove) remove(note);
  });
  second->addWidget(editButton);
  second->addWidget(deleteButton);
  layout->addLayout(second);
  return card;
}

// x and y are the centre of the square. At scale 2 the side is 16, and the corner lies 8 to the
// left and 8 above. The corner radius and the outline width don't grow with the scale.
void drawNoteMarker(QPainter& painter, double x, double y, double scale) {
  const double side = 8 * scale;
  QPainterPath path;
  path.addRoundedRect(QRectF(x - side / 2, y - side / 2, side, side), 1.5, 1.5);
  // Saved and restored around the drawing, so the caller's pen and render hints come back
  // unchanged.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.fillPath(path, noteYellow());
  // The alpha is 55 percent, rounded: 0.55 * 255 + 0.5 = 140.75, cut to 140.
  painter.setPen(QPen(QColor(0, 0, 0, int(0.55 * 255 + 0.5)), 0.8));
  painter.drawPath(path);
  painter.restore();
}

}  // namespace ostrel::app
