// EngineModel::addNote over the fake engine: the statement it sends and
// what a success, a blank text or an answer without a note changes.
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "app/models/engine_model.h"
#include "tests/app/app_test_support.h"

namespace ostrel::app {
namespace {

using testing::waitUntil;

// Adds notes through an EngineModel whose wall clock is fixed, so the time written into a
// statement is known beforehand. A test builds the same statement with NoteScript::create and now,
// and scripts the fake engine's answer under it. The constructor clears the calls made while
// opening, which leaves the log to addNote.
struct AddNoteFixture {
  kit::MemorySettingsStore settings;
  ManualClock clock;
  testing::FakeOpener opener;
  std::unique_ptr<EngineModel> model;
  const kit::NoteTime now{std::chrono::duration<double>(1000)};

  AddNoteFixture() {
    settings.setValue("serveOnLaunch", false);
    model = std::make_unique<EngineModel>(settings, opener.opener(), clock);
    model->setWallClock([this] { return now; });
    bool opened = false;
    model->open("/data", true, [&] { opened = true; });
    EXPECT_TRUE(waitUntil([&] { return opened; }));
    opener.engine->calls.clear();
  }
  // Waits for the callback and flattens two optionals: the outer one says that the callback ran,
  // the inner one whether there is a note. The label "Section" is passed even when there is no
  // target.
  std::optional<kit::Note> add(const QString& text, std::optional<std::int64_t> target,
                               std::optional<kit::NoteAnchor> anchor = std::nullopt) {
    std::optional<std::optional<kit::Note>> out;
    model->addNote(text, target, "Section", anchor, "default", [&](std::optional<kit::Note> note) { out = note; });
    EXPECT_TRUE(waitUntil([&] { return out.has_value(); }));
    return out.value_or(std::nullopt);
  }
};

TEST(EngineModelAddNote, ANewNoteComesBackWithItsTargetAndRaisesTheRevision) {
  AddNoteFixture f;
  QSignalSpy revisions(f.model.get(), &EngineModel::noteRevisionChanged);
  const kit::NoteAnchor anchor{"doc", 2, 10, 40, "abc", "Pricing"};
  // Built from "hello" although the test adds " hello ", so the answer is found only if the model
  // trims the text first. The answer holds the target's row and the note's row, and the note must
  // be taken from the second.
  const auto script = *kit::NoteScript::create("hello", kit::Note::Author::user, 7, anchor, f.now);
  f.opener.engine->answers[script] =
      std::string(R"([{"id":7,"label":"Section"},{"id":31,"label":"Note","ntext":"hello","ncreated":1000}])");
  const auto note = f.add(" hello ", 7, anchor);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->id, 31);
  EXPECT_EQ(note->target, (kit::Note::Target{7, "Section"}));
  EXPECT_EQ(f.opener.engine->calls, (std::vector<std::string>{"query default " + script}));
  EXPECT_EQ(revisions.count(), 1);
  EXPECT_EQ(f.model->lastNoteTarget(), 7);
}

TEST(EngineModelAddNote, BlankTextOrNoNoteInTheAnswerChangesNothing) {
  AddNoteFixture f;
  QSignalSpy revisions(f.model.get(), &EngineModel::noteRevisionChanged);
  EXPECT_FALSE(f.add(" \n\t", 7));
  EXPECT_TRUE(f.opener.engine->calls.empty()) << "nothing to write, nothing sent";
  EXPECT_FALSE(f.add("text", std::nullopt)) << "the fake answers [] without a note";
  // The third case is a failing query: the callback still runs, with no note, and neither the
  // revision nor the last target moves.
  f.opener.engine->answers[*kit::NoteScript::create("x", kit::Note::Author::user, 7, std::nullopt, f.now)] =
      std::unexpected(kit::Error::queryFailed("no"));
  EXPECT_FALSE(f.add("x", 7));
  EXPECT_EQ(revisions.count(), 0);
  EXPECT_FALSE(f.model->lastNoteTarget());
}

}  // namespace
}  // namespace ostrel::app
