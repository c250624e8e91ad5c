#pragma once
// The text field in which Gremlin is written: a plain code editor with
// fixed-width text, no automatic changes of what is typed, its own undo,
// and the selected text reported to the host so that the host can run only
// the selection. The host owns the text: setText replaces it only when it
// differs, so a host echoing the editor's own edits never disturbs the
// caret, the selection or the undo history.

#include <QPlainTextEdit>

namespace ostrel::app {

class GremlinEditor : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit GremlinEditor(QWidget* parent = nullptr);

  QString text() const { return toPlainText(); }
  // Replaces the whole text when it differs from what is shown.
  void setText(const QString& text);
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

 private:
  void readSelection();
  QString selected_;
};

}  // namespace ostrel::app
