#pragma once
// The text field in which Gremlin is written: a plain code editor with
// fixed-width text, lines 1.3 times the font's height, a caret in the
// accent colour, no automatic changes of what is typed, its own undo, and
// the selected text reported to the host so that the host can run only
// the selection. The host owns the text: setText replaces it only when it
// differs, so a host echoing the editor's own edits never disturbs the
// caret, the selection or the undo history. It draws no background of its
// own: what the host draws behind it shows through.

#include <QTextEdit>
#include <QTimer>

namespace ostrel::app {

class GremlinEditor : public QTextEdit {
  Q_OBJECT
 public:
  // Line height as a percentage of the font's.
  static constexpr int kLineHeightPercent = 130;

  explicit GremlinEditor(QWidget* parent = nullptr);

  QString text() const { return toPlainText(); }
  // Replaces the whole text when it differs from what is shown.
  void setText(const QString& text);
  // Replaces the whole text (and the undo history), in the editor's line
  // height.
  void setPlainText(const QString& text);
  QString selectedText() const { return selected_; }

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
  // The text as QTextEdit draws it, then the caret in the accent colour.
  void paintEvent(QPaintEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void readSelection();
  // Gives every paragraph the editor's line height, outside the undo
  // history.
  void applyLineHeight();
  // Shows the caret at once and restarts its blinking.
  void restartCaret();

  // The viewport area the caret takes.
  QRect caretArea() const;

  QString selected_;
  QTimer blink_;
  bool caretShown_ = false;
  QRect caretAt_;  // where the caret was last placed
};

}  // namespace ostrel::app
