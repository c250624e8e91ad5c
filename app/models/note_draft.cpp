/*
 * Words the note editor by whether a note is being edited, and checks typed text by the rules of
 * kit::NoteScript.
 */
#include "app/models/note_draft.h"

#include <QLocale>

namespace ostrel::app {

QString NoteDraft::sheetTitle() const {
  return editing ? QStringLiteral("Edit Note") : QStringLiteral("Add a Note");
}

QString NoteDraft::saveTitle() const { return editing ? QStringLiteral("Save") : QStringLiteral("Add Note"); }

QString NoteDraft::aboutLine() const {
  if (targetTitle.isEmpty()) return {};
  // Both values go in with one arg call, so a title that itself holds %1 is shown as typed.
  return QStringLiteral("About %1 \u201C%2\u201D").arg(targetLabel.toLower(), targetTitle);
}

QString NoteDraft::startText() const { return editing ? QString::fromStdString(editing->text) : QString(); }

namespace NoteText {

bool canSave(const QString& text) { return kit::NoteScript::cleaned(text.toStdString()).has_value(); }

bool passesStoredLimit(const QString& text) {
  return static_cast<std::size_t>(text.trimmed().toUtf8().size()) > kit::NoteScript::maxTextBytes;
}

QString storedLimitWarning() {
  // Both %1 take the same number, grouped the English way as 20,000 whatever the system's locale.
  return QStringLiteral("This note is longer than %1 bytes; only the first %1 are kept.")
      .arg(QLocale(QLocale::English).toString(qulonglong(kit::NoteScript::maxTextBytes)));
}

}  // namespace NoteText
}  // namespace ostrel::app
