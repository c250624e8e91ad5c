/*
 * Turns a QTextEdit into a plain-text editor that paints its own blinking caret and reports text
 * and selection changes as signals. Every text change, typed or set by code, leaves through
 * textEdited, and setText ignores text equal to what is shown, which ends the loop when a host
 * echoes it back. Focus and cursor moves go through restartCaret, which shares the shown flag and
 * last caret rectangle with the blink timer and paintEvent.
 */
#include "app/views/console/gremlin_editor.h"

#include <QApplication>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QMimeData>
#include <QPainter>
#include <QTextBlockFormat>
#include <QTextCursor>

#include "app/views/shared/theme.h"

namespace ostrel::app {

GremlinEditor::GremlinEditor(QWidget* parent) : QTextEdit(parent) {
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(13);
  setFont(mono);
  setAcceptRichText(false);
  setUndoRedoEnabled(true);
  setTabChangesFocus(false);
  setLineWrapMode(QTextEdit::WidgetWidth);
  setAccessibleName(QStringLiteral("Gremlin query"));
  setViewportMargins(12, 12, 12, 12);
  setFrameShape(QFrame::NoFrame);
  followPalette(this, [](const QPalette& inherited, QPalette& own) {
    own.setColor(QPalette::Highlight, Theme::withOpacity(Theme::accent(inherited), 0.28));
    // The highlight is only 28% opaque, so selected text keeps the ordinary text colour.
    own.setColor(QPalette::HighlightedText, inherited.color(QPalette::Text));
    // No background: the host's shows through.
    own.setColor(QPalette::Base, Qt::transparent);
  });
  viewport()->setAutoFillBackground(false);
  // QTextEdit draws its caret in the text colour: this editor draws its own.
  setCursorWidth(0);
  // The flash time covers one on-off cycle, so the timer takes half: 1000 ms gives a toggle every
  // 500 ms. Zero or less falls back to 500, as a zero interval would fire without pause.
  const int flash = QApplication::cursorFlashTime();
  blink_.setInterval(flash > 0 ? flash / 2 : 500);
  connect(&blink_, &QTimer::timeout, this, [this] {
    caretShown_ = !caretShown_;
    viewport()->update(caretArea());
  });
  applyLineHeight();
  connect(this, &QTextEdit::textChanged, this, [this] { emit textEdited(toPlainText()); });
  connect(this, &QTextEdit::selectionChanged, this, &GremlinEditor::readSelection);
  connect(this, &QTextEdit::cursorPositionChanged, this, [this] {
    readSelection();
    restartCaret();
  });
}

void GremlinEditor::setText(const QString& text) {
  if (toPlainText() == text) return;
  setPlainText(text);
}

// Hides QTextEdit's non-virtual function of the same name, so a call through a QTextEdit pointer
// skips the line height.
void GremlinEditor::setPlainText(const QString& text) {
  QTextEdit::setPlainText(text);
  applyLineHeight();
}

void GremlinEditor::applyLineHeight() {
  // Paragraphs typed or pasted later take the format of the one they
  // split, so the whole text keeps it.
  QTextDocument* text = document();
  const bool undo = text->isUndoRedoEnabled();
  // Switching undo off also empties the undo stack, so call this only when the whole text is new;
  // after an ordinary edit it would cost the user their history.
  text->setUndoRedoEnabled(false);
  QTextBlockFormat format;
  format.setLineHeight(kLineHeightPercent, QTextBlockFormat::ProportionalHeight);
  QTextCursor all(text);
  all.select(QTextCursor::Document);
  all.mergeBlockFormat(format);
  text->setUndoRedoEnabled(undo);
}

void GremlinEditor::readSelection() {
  // QTextCursor gives paragraph separators (U+2029) for line breaks.
  QString selected = textCursor().selectedText();
  selected.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
  // Both cursor signals lead here for one change; comparing the text lets only the first emit.
  // Selecting an equal word elsewhere emits nothing either.
  if (selected == selected_) return;
  selected_ = selected;
  emit selectedTextChanged(selected_);
}

void GremlinEditor::restartCaret() {
  // Repaint where the caret stood and where it stands now.
  viewport()->update(caretArea());
  caretShown_ = hasFocus() && !isReadOnly();
  if (caretShown_) {
    blink_.start();
  } else {
    blink_.stop();
  }
  caretAt_ = cursorRect();
  viewport()->update(caretArea());
}

// With the caret at x 40, paintEvent fills pixels 40 and 41; this area spans at least 39 to 41,
// even when cursorRect has no width.
QRect GremlinEditor::caretArea() const { return caretAt_.adjusted(-1, 0, 2, 0); }

void GremlinEditor::focusInEvent(QFocusEvent* event) {
  QTextEdit::focusInEvent(event);
  restartCaret();
}

void GremlinEditor::focusOutEvent(QFocusEvent* event) {
  QTextEdit::focusOutEvent(event);
  restartCaret();
}

void GremlinEditor::paintEvent(QPaintEvent* event) {
  QTextEdit::paintEvent(event);
  if (!caretShown_ || isReadOnly() || textCursor().hasSelection()) return;
  QRect caret = cursorRect();
  caret.setWidth(2);
  // Scrolling moves the caret on screen without a cursor signal, so the place is recorded again
  // for the next blink's repaint.
  caretAt_ = cursorRect();
  QPainter painter(viewport());
  painter.fillRect(caret, Theme::accent(palette()));
}

bool GremlinEditor::event(QEvent* event) {
  if (event->type() == QEvent::ShortcutOverride) {
    const auto* key = static_cast<QKeyEvent*>(event);
    const bool control = key->modifiers() == Qt::ControlModifier;
    if (control && (key->key() == Qt::Key_K || key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
      // Left unaccepted and kept from QTextEdit, the key stays available to shortcuts. The
      // modifier must match exactly: Ctrl+Shift+K goes to QTextEdit.
      event->ignore();
      return true;
    }
  }
  return QTextEdit::event(event);
}

void GremlinEditor::insertFromMimeData(const QMimeData* source) {
  if (source && source->hasText()) insertPlainText(source->text());
}

}  // namespace ostrel::app
