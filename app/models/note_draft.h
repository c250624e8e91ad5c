#pragma once
// NoteDraft: what a note about to be written or changed is about, handed by
// the view that opens the note editor to the editor and back to its own
// save handler; and the texts the editor derives from it.

#include <QMap>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <optional>

#include "kit/documents/note.h"

namespace ostrel::app {

struct NoteDraft {
  QUuid id = QUuid::createUuid();  // new with every draft: one sheet per draft
  std::optional<std::int64_t> targetID;
  QString targetLabel;
  QString targetTitle;
  QMap<QString, QString> targetProperties;  // what the owner needs when it saves
  std::optional<kit::Note> editing;         // absent for a new note

  // "Add a Note" or "Edit Note".
  QString sheetTitle() const;
  // "Add Note" or "Save".
  QString saveTitle() const;
  // About section “Pricing”: the label in lower case and the title between
  // typographic quotes; empty when the title is empty.
  QString aboutLine() const;
  // The text the editor starts with: the edited note's, else empty.
  QString startText() const;
};

namespace NoteText {
// Whether the text holds more than white space and line breaks.
bool canSave(const QString& text);
// Whether the stored form will be cut: the trimmed text is longer than the
// note scripts keep (20000 UTF-8 bytes).
bool passesStoredLimit(const QString& text);
// The editor's warning while passesStoredLimit holds.
QString storedLimitWarning();
}  // namespace NoteText

}  // namespace ostrel::app
