/*
 * A plain-text query editor that reports its text and selection through signals. Typing and
 * setText both end in textChanged, which passes the whole text on, while readSelection filters
 * repeated selection reports.
 */
#include "app/views/gremlin_editor.h"

#include <QFontDatabase>
#include <QKeyEvent>
#include <QMimeData>
#include <QTextBlockFormat>
#include <QTextCursor>

#include "app/views/theme.h"

namespace ostrel::app {

GremlinEditor::GremlinEditor(QWidget* parent) : QPlainTextEdit(parent) {
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(13);
  setFont(mono);
  setUndoRedoEnabled(true);
  setTabChangesFocus(false);
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setAccessibleName(QStringLiteral("Gremlin query"));
  setViewportMargins(12, 12, 12, 12);
  setFrameShape(QFrame::NoFrame);
  QPalette colours = palette();
  colours.setColor(QPalette::Highlight, Theme::withOpacity(Theme::accent(colours), 0.28));
  // Selected text keeps its normal colour, since the highlight behind it is only a light tint.
  colours.setColor(QPalette::HighlightedText, colours.color(QPalette::Text));
  setPalette(colours);
  setCursorWidth(2);
  connect(this, &QPlainTextEdit::textChanged, this, [this] { emit textEdited(toPlainText()); });
  connect(this, &QPlainTextEdit::selectionChanged, this, &GremlinEditor::readSelection);
  connect(this, &QPlainTextEdit::cursorPositionChanged, this, &GremlinEditor::readSelection);
}

void GremlinEditor::setText(const QString& text) {
  // setPlainText resets the cursor and the undo history, so an owner echoing textEdited back must
  // not reach it.
  if (toPlainText() == text) return;
  setPlainText(text);
}

void GremlinEditor::readSelection() {
  // QTextCursor gives paragraph separators (U+2029) for line breaks.
  QString selected = textCursor().selectedText();
  selected.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
  // Two signals lead here, often for one change; only a different selection is reported.
  if (selected == selected_) return;
  selected_ = selected;
  emit selectedTextChanged(selected_);
}

bool GremlinEditor::event(QEvent* event) {
  if (event->type() == QEvent::ShortcutOverride) {
    const auto* key = static_cast<QKeyEvent*>(event);
    const bool control = key->modifiers() == Qt::ControlModifier;
    if (control && (key->key() == Qt::Key_K || key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
      // Left unaccepted, the key goes to the window's shortcut instead of the editor's own key
      // handling.
      event->ignore();
      return true;
    }
  }
  return QPlainTextEdit::event(event);
}

void GremlinEditor::insertFromMimeData(const QMimeData* source) {
  // Pasted or dropped formatting is discarded; data without text inserts nothing.
  if (source && source->hasText()) insertPlainText(source->text());
}

}  // namespace ostrel::app
