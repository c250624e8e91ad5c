// The note sheet, the notes list and the note marker, offscreen.
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

#include "app/views/documents/note_editor.h"
#include "tests/app/app_test_support.h"

namespace ostrel::app {
namespace {

// Builds the note draft, the editing sheet, the notes list and the painted marker directly, then
// checks them through accessors, named child widgets and pixels. noteWith supplies the notes: each
// gets the same fixed updated time and, when asked, a done time 100,000 seconds later, so results
// don't depend on the day of the run. The sheet and the list report clicks through callbacks that
// write into local variables, and the tests compare those variables afterwards.
kit::Note noteWith(std::int64_t id, std::string text, bool done = false,
                   kit::Note::Author author = kit::Note::Author::user) {
  kit::Note note;
  note.id = id;
  note.text = std::move(text);
  note.author = author;
  note.updated = kit::NoteTime{std::chrono::duration<double>(1'700'000'000)};
  if (done) note.done = kit::NoteTime{std::chrono::duration<double>(1'700'100'000)};
  return note;
}

TEST(NoteDraft, TitlesAndAboutLine) {
  NoteDraft fresh;
  EXPECT_EQ(fresh.sheetTitle(), "Add a Note");
  EXPECT_EQ(fresh.saveTitle(), "Add Note");
  EXPECT_EQ(fresh.startText(), "");
  EXPECT_NE(fresh.id, NoteDraft{}.id) << "every draft is a new identity";
  fresh.targetLabel = "Section";
  EXPECT_EQ(fresh.aboutLine(), "") << "no title, no About line";
  // The label is put in lower case inside the sentence: "Section" with "Pricing" gives About
  // section “Pricing”.
  fresh.targetTitle = "Pricing";
  EXPECT_EQ(fresh.aboutLine(), "About section \u201CPricing\u201D");

  // Holding a note in editing is what turns a draft into an edit: both titles change and the text
  // starts as the note's own.
  NoteDraft edit;
  edit.editing = noteWith(3, "kept text");
  EXPECT_EQ(edit.sheetTitle(), "Edit Note");
  EXPECT_EQ(edit.saveTitle(), "Save");
  EXPECT_EQ(edit.startText(), "kept text");
}

TEST(NoteEditorSheet, SaveIsEnabledOnlyForTextAndHandsItOverUnchanged) {
  std::vector<QString> saved;
  int cancels = 0;
  NoteDraft draft;
  draft.targetLabel = "Concept";
  draft.targetTitle = "Tiers";
  // The callbacks capture saved and cancels by reference, so both are declared before the sheet
  // and outlive it.
  NoteEditorSheet sheet(draft, [&](QString text) { saved.push_back(text); }, [&] { ++cancels; });
  sheet.show();
  EXPECT_EQ(sheet.findChild<QLabel*>("about")->text(), "About concept \u201CTiers\u201D");
  EXPECT_FALSE(sheet.saveButton()->isEnabled()) << "empty";
  // Spaces, tabs and newlines count as no text, even though the editor itself isn't empty.
  for (const char* blank : {" ", "\t\n  \n"}) {
    sheet.editor()->setPlainText(blank);
    EXPECT_FALSE(sheet.saveButton()->isEnabled()) << blank;
  }
  sheet.editor()->setPlainText("  a thought \n");
  ASSERT_TRUE(sheet.saveButton()->isEnabled());
  // Trimming only decides whether the button is enabled. The callback gets the leading spaces and
  // the trailing newline as typed.
  sheet.saveButton()->click();
  EXPECT_EQ(saved, (std::vector<QString>{"  a thought \n"}));
  EXPECT_TRUE(sheet.isVisible()) << "the owner closes the sheet";

  // Escape and the Cancel button reach the same callback, which makes two cancels, and neither
  // adds a second saved text.
  QTest::keyClick(&sheet, Qt::Key_Escape);
  sheet.cancelButton()->click();
  EXPECT_EQ(cancels, 2);
  EXPECT_EQ(saved.size(), 1u);
}

TEST(NoteEditorSheet, AnEditCannotBeEmptiedAndLongTextWarnsButSaves) {
  NoteDraft draft;
  draft.editing = noteWith(4, "old");
  std::optional<QString> saved;
  NoteEditorSheet sheet(draft, [&](QString text) { saved = text; }, [] {});
  sheet.show();
  EXPECT_EQ(sheet.text(), "old");
  EXPECT_EQ(sheet.saveButton()->text(), "Save");
  // This draft has no target, so the label doesn't exist at all, rather than being there with
  // empty text.
  EXPECT_TRUE(sheet.findChild<QLabel*>("about") == nullptr);
  EXPECT_TRUE(sheet.limitWarning()->isHidden());
  sheet.editor()->clear();
  EXPECT_FALSE(sheet.saveButton()->isEnabled());

  // One character over the 20,000 that NoteScript::cleaned keeps, the smallest length that has to
  // warn.
  const QString longText(20001, QChar('x'));
  sheet.editor()->setPlainText(longText);
  EXPECT_FALSE(sheet.limitWarning()->isHidden());
  EXPECT_TRUE(sheet.saveButton()->isEnabled());
  sheet.saveButton()->click();
  EXPECT_EQ(saved, longText) << "cut only where it is stored";
  EXPECT_EQ(kit::NoteScript::cleaned(longText.toStdString())->size(), 20000u);
  // This is 20,003 characters as typed but 20,000 once the trailing blanks are dropped, so the
  // warning has to measure the trimmed text.
  sheet.editor()->setPlainText(QString(20000, QChar('x')) + "   ");
  EXPECT_TRUE(sheet.limitWarning()->isHidden()) << "blanks around the text are not stored";
}

TEST(NotesList, EmptyCardsOrderDoneAndAuthor) {
  int adds = 0;
  // Empty functions stand for the actions this list doesn't offer; only adding is wired.
  NotesList empty("Notes", {}, [&] { ++adds; }, {}, {});
  EXPECT_NE(empty.emptyLine(), nullptr);
  empty.addButton()->click();
  EXPECT_EQ(adds, 1);

  std::vector<std::string> actions;
  // The returned lambda copies what, because that parameter is gone once record returns, while
  // actions stays a reference to the shared log. Clicking done on note 2 adds "done2".
  const auto record = [&](const char* what) {
    return [&, what](const kit::Note& note) { actions.push_back(what + std::to_string(note.id)); };
  };
  // The ids 5, 2 and 9 are in no sorted order, so the position checks below would fail if the list
  // sorted its cards by id.
  NotesList list("About <b>X</b>",
                 {noteWith(5, "open <i>note</i>"), noteWith(2, "done note", true),
                  noteWith(9, "from the assistant", false, kit::Note::Author::assistant)},
                 [] {}, record("edit"), record("remove"), record("done"));
  EXPECT_EQ(list.emptyLine(), nullptr);
  ASSERT_EQ(list.cards().size(), 3u);
  EXPECT_EQ(list.cards()[0]->objectName(), "note-5") << "the order given";
  EXPECT_EQ(list.cards()[1]->objectName(), "note-2");
  // A QLabel left on its default format would detect the tags and show X in bold. Plain text shows
  // them as typed, and the same goes for the note text below.
  EXPECT_EQ(list.findChild<QLabel*>("heading")->textFormat(), Qt::PlainText);

  // The object names repeat from card to card, so each search starts at one card and not at the
  // list.
  auto* openDone = list.cards()[0]->findChild<QToolButton*>("done");
  EXPECT_EQ(openDone->property("symbol").toString(), "circle");
  EXPECT_EQ(openDone->toolTip(), "Mark done");
  EXPECT_EQ(list.cards()[0]->findChild<QLabel*>("text")->textFormat(), Qt::PlainText);
  auto* closedDone = list.cards()[1]->findChild<QToolButton*>("done");
  EXPECT_EQ(closedDone->property("symbol").toString(), "checkmark.circle.fill");
  EXPECT_TRUE(closedDone->toolTip().startsWith("Done ")) << closedDone->toolTip().toStdString();
  EXPECT_TRUE(closedDone->toolTip().endsWith("; click to reopen"));
  EXPECT_EQ(closedDone->accessibleName(), "Reopen note");
  EXPECT_TRUE(list.cards()[1]->findChild<QLabel*>("text")->font().strikeOut());
  EXPECT_EQ(list.cards()[0]->findChild<QLabel*>("author"), nullptr);
  EXPECT_EQ(list.cards()[2]->findChild<QLabel*>("author")->text(), "by your assistant");
  // The expected date comes from the list's own formatter. The helper note can have any id and
  // text, since all notes from noteWith share one updated time.
  EXPECT_EQ(list.cards()[0]->findChild<QLabel*>("date")->text(), NotesList::shortDateTime(noteWith(5, "").updated));

  // Each click is on a different card, so the log also shows that a button passes the note of its
  // own card.
  closedDone->click();
  list.cards()[0]->findChild<QToolButton*>("edit")->click();
  list.cards()[2]->findChild<QToolButton*>("delete")->click();
  EXPECT_EQ(actions, (std::vector<std::string>{"done2", "edit5", "remove9"}));

  // The card sits on a pale yellow.
  list.resize(360, list.sizeHint().height());
  list.show();
  QCoreApplication::processEvents();
  const QImage card = list.cards()[0]->grab().toImage();
  // The sample lies four pixels in from the right edge at mid height. Only the relation between
  // the channels is tested, so the exact shade may change as long as it stays yellowish.
  const QColor inside = card.pixelColor(card.width() - 4, card.height() / 2);
  EXPECT_GT(inside.red(), inside.blue() + 10) << inside.name().toStdString();
  EXPECT_GT(inside.green(), inside.blue()) << inside.name().toStdString();

  // Without a done callback the card has no done button, but the strike-out remains because it
  // follows the note's state.
  NotesList noDone("Notes", {noteWith(2, "done note", true)}, [] {}, {}, {});
  EXPECT_EQ(noDone.cards()[0]->findChild<QToolButton*>("done"), nullptr);
  EXPECT_TRUE(noDone.cards()[0]->findChild<QLabel*>("text")->font().strikeOut());
}

TEST(NoteMarker, ASquareCentredOnThePointThatGrowsWithTheScale) {
  for (const double scale : {1.0, 2.0}) {
    QImage image(40, 40, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    drawNoteMarker(painter, 20, 20, scale);
    // Painting has to be finished before the pixels are read from the image.
    painter.end();
    // Half the side is 4 at scale 1 and 8 at scale 2. The samples stay 2 pixels away from the
    // edge, clear of any blending there. Column 14 must be white at scale 1 and yellow at scale 2,
    // so a marker that ignored the scale would fail.
    const int half = int(4 * scale);
    EXPECT_EQ(QColor(image.pixel(20, 20)), noteYellow());
    EXPECT_EQ(QColor(image.pixel(20 - half + 2, 20)), noteYellow()) << scale;
    EXPECT_EQ(image.pixel(20 - half - 2, 20), qRgb(255, 255, 255)) << scale;
    EXPECT_EQ(image.pixel(20, 20 + half + 2), qRgb(255, 255, 255)) << scale;
  }
}

}  // namespace
}  // namespace ostrel::app
