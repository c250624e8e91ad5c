#include "app/views/gremlin_editor.h"

#include <QApplication>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QMimeData>
#include <QPainter>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>

#include "app/views/theme.h"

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
  QPalette colours = palette();
  colours.setColor(QPalette::Highlight, Theme::withOpacity(Theme::accent(colours), 0.28));
  colours.setColor(QPalette::HighlightedText, colours.color(QPalette::Text));
  setPalette(colours);
  // The text edit's own caret takes the text colour; ours is drawn instead.
  setCursorWidth(0);
  applyLineHeight();
  connect(this, &QTextEdit::textChanged, this, [this] { emit textEdited(toPlainText()); });
  connect(this, &QTextEdit::selectionChanged, this, &GremlinEditor::readSelection);
  connect(this, &QTextEdit::cursorPositionChanged, this, [this] {
    readSelection();
    restartBlink();
  });
}

void GremlinEditor::setText(const QString& text) {
  if (toPlainText() == text) return;
  setPlainText(text);
  applyLineHeight();
}

void GremlinEditor::applyLineHeight() {
  QTextDocument* text = document();
  const bool undo = text->isUndoRedoEnabled();
  text->setUndoRedoEnabled(false);
  QTextBlockFormat spacing;
  spacing.setLineHeight(kLineHeightPercent, QTextBlockFormat::ProportionalHeight);
  QTextCursor all(text);
  all.select(QTextCursor::Document);
  all.mergeBlockFormat(spacing);
  text->setUndoRedoEnabled(undo);
}

void GremlinEditor::readSelection() {
  // QTextCursor gives paragraph separators (U+2029) for line breaks.
  QString selected = textCursor().selectedText();
  selected.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
  if (selected == selected_) return;
  selected_ = selected;
  emit selectedTextChanged(selected_);
}

QRect GremlinEditor::caretRect() const {
  // The text edit's rectangle spans the whole line box; the caret covers
  // the glyphs' height at its top.
  const QRect line = cursorRect();
  return {line.left(), line.top(), kCaretWidth, std::min(line.height(), fontMetrics().height())};
}

void GremlinEditor::restartBlink() {
  caretOn_ = true;
  const int flash = QApplication::cursorFlashTime();
  if (hasFocus() && flash > 0) blink_.start(flash / 2, this);
  else blink_.stop();
  viewport()->update(drawnCaret_);
  viewport()->update(caretRect());
}

void GremlinEditor::focusInEvent(QFocusEvent* event) {
  QTextEdit::focusInEvent(event);
  restartBlink();
}

void GremlinEditor::focusOutEvent(QFocusEvent* event) {
  QTextEdit::focusOutEvent(event);
  blink_.stop();
  viewport()->update(drawnCaret_);
}

void GremlinEditor::timerEvent(QTimerEvent* event) {
  if (event->timerId() != blink_.timerId()) return QTextEdit::timerEvent(event);
  caretOn_ = !caretOn_;
  viewport()->update(caretRect());
}

void GremlinEditor::paintEvent(QPaintEvent* event) {
  QTextEdit::paintEvent(event);
  drawnCaret_ = {};
  if (!hasFocus() || !caretOn_ || isReadOnly()) return;
  drawnCaret_ = caretRect();
  QPainter painter(viewport());
  painter.fillRect(drawnCaret_, Theme::accent(palette()));
}

bool GremlinEditor::event(QEvent* event) {
  if (event->type() == QEvent::ShortcutOverride) {
    const auto* key = static_cast<QKeyEvent*>(event);
    const bool control = key->modifiers() == Qt::ControlModifier;
    if (control && (key->key() == Qt::Key_K || key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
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
