// Notes written through the note editor sheet, end to end over the real
// engine: from the graph view's inspector card and from the explore view's
// "New Note".
#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>

#include "app/views/graph/explore_view.h"
#include "app/views/graph/graph_inspector_card.h"
#include "app/views/graph/graph_view.h"
#include "app/views/documents/note_editor.h"
#include "tests/app/place_test_support.h"

namespace ostrel::app {
namespace {

using testing::RealEngine;
using testing::waitUntil;

// Asks for at most 10 vertices of the label and runs the event loop until the answer arrives. The
// flag is separate from the result because an empty optional can itself be the answer.
std::optional<kit::GraphData> sample(EngineModel& model, const QString& label) {
  std::optional<kit::GraphData> graph;
  bool answered = false;
  model.vertexSample(label, 10, "default", [&](auto g) {
    graph = std::move(g);
    answered = true;
  });
  // EXPECT and not ASSERT, since ASSERT needs a function that returns void.
  EXPECT_TRUE(waitUntil([&] { return answered; }));
  return graph;
}

// Saving is finished later, from the event loop, so callers wait for the sheet to go away. A
// failed ASSERT here leaves only this function, and the caller goes on.
void write(NoteEditorSheet& sheet, const QString& text) {
  sheet.editor()->setPlainText(text);
  ASSERT_TRUE(sheet.saveButton()->isEnabled());
  sheet.saveButton()->click();
}

TEST(GraphNotes, ANoteAddedFromTheCardIsDrawnBesideItsTargetAndListed) {
  RealEngine engine;
  // The trailing underscore is needed because `concept` is a keyword in C++20.
  const auto concept_ = engine.addVertex("Concept");
  const auto graph = sample(*engine.model, "Concept");
  ASSERT_TRUE(graph);

  GraphView view(engine.settings, engine.model.get());
  view.model().setDatabase("default");
  // Routes the view model's requests for a vertex's neighbours to the real engine, passing the
  // callback on.
  view.model().setExpand([&](std::int64_t vertex, auto done) {
    engine.model->expand(vertex, "default", false, std::move(done));
  });
  view.resize(900, 600);
  view.show();
  view.showGraph(*graph);
  view.model().setSelection(GraphSelection{GraphSelection::Kind::node, concept_});
  auto* add = view.inspector()->findChild<QToolButton*>("addNote");
  // The button may appear only once the event loop has run, so the lookup is repeated inside the
  // wait and `add` is taken from the try that succeeds.
  ASSERT_TRUE(waitUntil([&] { return (add = view.inspector()->findChild<QToolButton*>("addNote")) != nullptr; }));
  add->click();
  ASSERT_NE(view.noteSheet(), nullptr);
  EXPECT_EQ(view.noteSheet()->draft().targetID, concept_);
  EXPECT_EQ(view.noteSheet()->draft().targetLabel, "Concept");
  // A QPointer turns null when its object is deleted, which is how the test sees the sheet close
  // without touching a dead pointer.
  QPointer<NoteEditorSheet> sheet = view.noteSheet();
  write(*sheet, "Pricing depends on tiers");

  ASSERT_TRUE(waitUntil([&] { return sheet.isNull(); })) << "the sheet closes once saved";
  // The sheet's closing does not mean the card has its notes yet, so the list is awaited on its
  // own, as are the drawn vertex and the counts below.
  ASSERT_TRUE(waitUntil([&] { return view.model().selectedNotes().size() == 1; }));
  const kit::Note note = view.model().selectedNotes().front();
  EXPECT_EQ(note.text, "Pricing depends on tiers");
  ASSERT_TRUE(note.target);
  EXPECT_EQ(note.target->id, concept_);
  EXPECT_FALSE(note.anchor) << "only a section's note is anchored";
  EXPECT_TRUE(waitUntil([&] {
    return std::ranges::any_of(view.model().graph().nodes(), [&](const auto& n) { return n.id == note.id; });
  })) << "the note vertex is drawn";
  EXPECT_EQ(view.model().selection(), (GraphSelection{GraphSelection::Kind::node, concept_}))
      << "the target stays selected";
  // The wait comes first because at() throws when the vertex has no count yet.
  EXPECT_TRUE(waitUntil([&] { return view.model().noteCounts().contains(concept_); }));
  EXPECT_EQ(view.model().noteCounts().at(concept_), 1);

  // Editing from the card: the sheet starts with the note's text.
  ASSERT_TRUE(waitUntil([&] { return !view.inspector()->findChildren<QToolButton*>().isEmpty(); }));
  QToolButton* edit = nullptr;
  // The buttons are told apart by tooltip, which ends in an ellipsis character and not three dots.
  for (auto* button : view.inspector()->findChildren<QToolButton*>())
    if (button->toolTip() == QString::fromUtf8("Edit Note\u2026")) edit = button;
  ASSERT_NE(edit, nullptr);
  edit->click();
  ASSERT_NE(view.noteSheet(), nullptr);
  EXPECT_EQ(view.noteSheet()->text(), "Pricing depends on tiers");
  // The pointer went null with the first sheet and has to be set to the new one before it can be
  // watched.
  sheet = view.noteSheet();
  write(*sheet, "Pricing depends on three tiers");
  ASSERT_TRUE(waitUntil([&] { return sheet.isNull(); }));
  // The size is checked with the text: an edit that stored a second note would leave two.
  EXPECT_TRUE(waitUntil([&] {
    const auto& notes = view.model().selectedNotes();
    return notes.size() == 1 && notes.front().text == "Pricing depends on three tiers";
  }));
}

// The target is passed in directly, so vertex 42 need not exist in the engine. Without a last
// argument the editor opens on a new note about the vertex; with 42 it opens on that vertex's own
// text.
TEST(GraphNotes, ANoteAboutANoteVertexHasNoLabelOrTitle) {
  RealEngine engine;
  GraphView view(engine.settings, engine.model.get());
  kit::PropertyMap properties{{"ntext", "hello"}};
  view.openNoteEditor(42, "Note", properties, std::nullopt);
  ASSERT_NE(view.noteSheet(), nullptr);
  EXPECT_EQ(view.noteSheet()->draft().targetLabel, "");
  EXPECT_EQ(view.noteSheet()->draft().targetTitle, "");
  view.noteSheet()->cancelButton()->click();
  // The first sheet must be gone before the second is opened, or the checks below could read the
  // old one.
  EXPECT_TRUE(waitUntil([&] { return view.noteSheet() == nullptr; }));

  view.openNoteEditor(42, "Note", properties, 42);
  ASSERT_NE(view.noteSheet(), nullptr) << "a drawn note vertex is edited from its own properties";
  EXPECT_EQ(view.noteSheet()->text(), "hello");
}

TEST(ExploreNotes, NewNoteSavesAFreeNoteAndPicksTheNoteLabel) {
  RealEngine engine;
  engine.addVertex("Person");
  ExploreView view(engine.settings, *engine.model);
  view.resize(1000, 700);
  view.show();
  // The labels are loaded before the note is written, so the change of counts below comes from the
  // save.
  ASSERT_TRUE(waitUntil([&] { return !view.model().labels().empty(); }));
  view.newNoteButton()->click();
  ASSERT_NE(view.noteSheet(), nullptr);
  // Opened from the explore view, the draft has no target, which is what makes the note a free
  // one.
  EXPECT_FALSE(view.noteSheet()->draft().targetID);
  QPointer<NoteEditorSheet> sheet = view.noteSheet();
  write(*sheet, "Remember to load the archive");
  ASSERT_TRUE(waitUntil([&] { return sheet.isNull(); }));
  EXPECT_TRUE(waitUntil([&] {
    return std::ranges::any_of(view.model().labels(), [](const auto& c) { return c.label == "Note" && c.count == 1; });
  })) << "the label counts include the new note";
  // An ASSERT, since the next line reads through the optional.
  ASSERT_TRUE(view.model().selected());
  EXPECT_EQ(view.model().selected()->label, "Note");
  EXPECT_TRUE(waitUntil([&] { return view.model().graph() && view.model().graph()->nodes().size() == 1; }));

  // A note that cannot be stored closes the sheet and changes nothing.
  view.newNoteButton()->click();
  sheet = view.noteSheet();
  ASSERT_NE(sheet, nullptr);
  // Blank text keeps saving off, so write(), which asserts that the button is enabled, cannot be
  // used here.
  sheet->editor()->setPlainText("   ");
  EXPECT_FALSE(sheet->saveButton()->isEnabled());
  sheet->cancelButton()->click();
  EXPECT_TRUE(waitUntil([&] { return sheet.isNull(); }));
}

}  // namespace
}  // namespace ostrel::app
