#pragma once
// The text field in which Gremlin is written: a plain code editor with
// fixed-width text at 1.3 times the line height, no automatic changes of
// what is typed, its own undo, a caret in the accent colour, and the
// selected text reported to the host so that the host can run only the
// selection. The host owns the text: setText replaces it only when it
// differs, so a host echoing the editor's own edits never disturbs the
// caret, the selection or the undo history.

#include <QBasicTimer>
#include <QTextEdit>

namespace ostrel::app {

class GremlinEditor : public QTextEdit {
  Q_OBJECT
 public:
  static constexpr int kLineHeightPercent = 130;
  static constexpr int kCaretWidth = 2;

  explicit GremlinEditor(QWidget* parent = nullptr);

  QString text() const { return toPlainText(); }
  // Replaces the whole text when it differs from what is shown.
  void setText(const QString& text);
  QString selectedText() const { return selected_; }
  // Where the caret is drawn, in viewport coordinates.
  QRect caretRect() const;

 signals:
  // After every edit, with the whole text.
  void textEdited(const QString& text);
  // When the selected text changes; empty without a selection.
  void selectedTextChanged(const QString& selected);

 protected:
  // Ctrl+K (the console's Clear) and Ctrl+Return (Run) go to the window's
  // shortcuts, not to the text.
  bool event(QEvent* event) override;
  // Pasted or dropped text arrives as plain text.
  void insertFromMimeData(const QMimeData* source) override;
  // The caret is drawn here, in the accent colour, over the text.
  void paintEvent(QPaintEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  void readSelection();
  // Every paragraph at 1.3 times the line height, outside the undo history.
  void applyLineHeight();
  void restartBlink();
  QString selected_;
  QBasicTimer blink_;
  bool caretOn_ = true;
  QRect drawnCaret_;
};

}  // namespace ostrel::app
