// EngineModel's notes, note counts and places, over the fake engine.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/models/engine_model.h"
#include "tests/app/app_test_support.h"

namespace ostrel::app {
namespace {

using testing::FakeOpener;
using testing::waitUntil;
namespace NoteScript = kit::NoteScript;

// Spells a note time as plain seconds, so that a test can build the very time the model's fixed
// wall clock returns.
kit::NoteTime at(double seconds) { return kit::NoteTime{std::chrono::duration<double>(seconds)}; }

// An opened model over the fake engine, with canned answers going in and a record of calls coming
// out. `model` is declared last so that it is destroyed first, while the settings, clock and
// opener it was built from still exist.
struct NotesFixture {
  kit::MemorySettingsStore settings;
  ManualClock clock;
  FakeOpener opener;
  std::unique_ptr<EngineModel> model;

  NotesFixture() {
    settings.setValue("serveOnLaunch", false);
    model = std::make_unique<EngineModel>(settings, opener.opener(), clock);
    // Scripts that carry a time are looked up by their full text. With the clock held at 500, a
    // test can build the same script as the model; a moving clock would give a text that matches
    // no canned answer.
    model->setWallClock([] { return at(500); });
    bool opened = false;
    model->open("/data", true, [&] { opened = true; });
    EXPECT_TRUE(waitUntil([&] { return opened; }));
    // Drops whatever opening recorded, so that tests can compare the whole list, or expect it
    // empty, and see just what they caused themselves.
    opener.engine->calls.clear();
  }
  // Keyed by the exact script text. A script without an entry is still answered, in a way that
  // delete, done and reattach take as success.
  std::map<std::string, kit::Result<std::string>>& answers() { return opener.engine->answers; }
  std::vector<std::string>& calls() { return opener.engine->calls; }

  // Turns a callback method into a plain return value. T cannot be deduced from the argument, so
  // callers name it. The check is an EXPECT because gtest's ASSERT macros return nothing and so do
  // not fit a function with a result.
  template <class T, class Call>
  T await(Call call) {
    std::optional<T> out;
    call([&](T value) { out = std::move(value); });
    EXPECT_TRUE(waitUntil([&] { return out.has_value(); }));
    return std::move(*out);
  }
};

// A note as a view would hold it before a change. Its text and its target's label differ from what
// the fake replies with, which shows whether a result came from the reply or from this note.
kit::Note shown(std::int64_t id, std::int64_t target) {
  kit::Note note;
  note.id = id;
  note.text = "old";
  note.target = kit::Note::Target{target, "Person"};
  return note;
}

TEST(EngineModelNotes, NotesOfAVertexAreOnlyNotesOldestFirstEachTargetingIt) {
  NotesFixture f;
  // Rows come out of order on purpose. Sorting by creation time puts 4 (100) first; 3 and 5 share
  // 200, so the lower id goes first. Row 6 is dropped for its label and row 7 because it has no
  // text.
  f.answers()[NoteScript::notes(9)] = std::string(
      R"([{"id":5,"label":"Note","ntext":"b","ncreated":200},)"
      R"({"id":3,"label":"Note","ntext":"c","ncreated":200},)"
      R"({"id":4,"label":"Note","ntext":"a","ncreated":100,"npid":"d"},)"
      R"({"id":6,"label":"Person","ntext":"not a note","ncreated":1},)"
      R"({"id":7,"label":"Note","ncreated":1}])");
  const auto notes = f.await<std::vector<kit::Note>>([&](auto done) { f.model->notes(9, "default", done); });
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].id, 4);
  EXPECT_EQ(notes[1].id, 3) << "the same instant orders by id";
  EXPECT_EQ(notes[2].id, 5);
  // The rows say nothing about a target: the id is the one asked for, and the label stays empty
  // because neither the call nor the reply gives it.
  for (const auto& note : notes) EXPECT_EQ(note.target, (kit::Note::Target{9, ""}));
  EXPECT_EQ(f.calls(), (std::vector<std::string>{"query default " + NoteScript::notes(9)}));

  // An unreadable reply and a failed query both end as an empty list, so a caller cannot tell them
  // from a vertex without notes.
  f.answers()[NoteScript::notes(9)] = std::string("not json");
  EXPECT_TRUE(f.await<std::vector<kit::Note>>([&](auto done) { f.model->notes(9, "default", done); }).empty());
  f.answers()[NoteScript::notes(9)] = std::unexpected(kit::Error::closed());
  EXPECT_TRUE(f.await<std::vector<kit::Note>>([&](auto done) { f.model->notes(9, "default", done); }).empty());
  EXPECT_EQ(f.model->noteRevision(), 0) << "reading changes nothing";
}

TEST(EngineModelNotes, UpdateKeepsTheShownTargetAndCountsOnlyARealChange) {
  NotesFixture f;
  QSignalSpy revisions(f.model.get(), &EngineModel::noteRevisionChanged);
  QSignalSpy invalidated(f.model.get(), &EngineModel::schemasInvalidated);
  auto update = [&](const QString& text) {
    return f.await<std::optional<kit::Note>>([&](auto done) { f.model->updateNote(shown(3, 9), text, "default", done); });
  };

  EXPECT_FALSE(update("  \n ").has_value()) << "a text that cleans to nothing";
  EXPECT_TRUE(f.calls().empty()) << "sends nothing";
  EXPECT_EQ(f.model->noteRevision(), 0);

  const auto script = *NoteScript::update(3, "new", at(500));
  // The reply has a row, but its id is 8, not 3. A non-empty answer is therefore not enough: the
  // updated note itself must come back.
  f.answers()[script] = std::string(R"([{"id":8,"label":"Note","ntext":"other"}])");
  EXPECT_FALSE(update("new").has_value()) << "the note was deleted meanwhile";
  EXPECT_EQ(f.model->noteRevision(), 0);
  EXPECT_EQ(invalidated.count(), 0);

  f.answers()[script] = std::string(R"([{"id":3,"label":"Note","ntext":"new","ncreated":100,"nupdated":500}])");
  const auto note = update("new");
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->text, "new");
  // The reply names no target, so both the id 9 and the label come from the note passed in.
  EXPECT_EQ(note->target, (kit::Note::Target{9, "Person"}));
  EXPECT_EQ(f.model->noteRevision(), 1);
  EXPECT_EQ(revisions.count(), 1);
  EXPECT_EQ(invalidated.count(), 1);
}

// The caller gets false from a failed call, yet the revision moves each time: 1 after done, 2
// after delete. Only the delete also invalidates the schemas.
TEST(EngineModelNotes, DoneAndDeleteCountEvenWhenTheEngineFails) {
  NotesFixture f;
  QSignalSpy invalidated(f.model.get(), &EngineModel::schemasInvalidated);
  f.answers()[NoteScript::setDone(3, true, at(500))] = std::unexpected(kit::Error::closed());
  f.answers()[NoteScript::remove(3)] = std::unexpected(kit::Error::closed());
  EXPECT_FALSE(f.await<bool>([&](auto done) { f.model->setNoteDone(shown(3, 9), true, "default", done); }));
  EXPECT_EQ(f.model->noteRevision(), 1);
  EXPECT_EQ(invalidated.count(), 0) << "marking done leaves the schemas";
  EXPECT_FALSE(f.await<bool>([&](auto done) { f.model->deleteNote(shown(3, 9), "default", done); }));
  EXPECT_EQ(f.model->noteRevision(), 2);
  EXPECT_EQ(invalidated.count(), 1);

  // Without the canned failures the same calls succeed and count once each, taking the revision
  // from 2 to 4.
  f.answers().clear();
  EXPECT_TRUE(f.await<bool>([&](auto done) { f.model->deleteNote(shown(3, 9), "default", done); }));
  EXPECT_TRUE(f.await<bool>([&](auto done) { f.model->setNoteDone(shown(3, 9), false, "default", done); }));
  EXPECT_EQ(f.model->noteRevision(), 4);
  EXPECT_FALSE(f.model->lastNoteTarget().has_value()) << "only views set the last target";
}

// Notes 1 (no anchor) and 4 (not a note) are passed over. Notes 2 and 3 have their sections looked
// up; docA gives only a Document row, while docB also gives Section 40, so just note 3 is joined.
TEST(EngineModelNotes, ReattachJoinsOnlyAnchoredNotesWhoseSectionExists) {
  NotesFixture f;
  f.answers()[NoteScript::detached()] = std::string(
      R"([{"id":1,"label":"Note","ntext":"free"},)"
      R"({"id":2,"label":"Note","ntext":"gone","npid":"docA","nsidx":4},)"
      R"({"id":3,"label":"Note","ntext":"back","npid":"docB","nsidx":0},)"
      R"({"id":4,"label":"Other","ntext":"x","npid":"docB","nsidx":0}])");
  // Document and section index must repeat the rows' `npid` and `nsidx`, since the lookup script
  // is built from them. The rows lack the other fields, which are zero or empty here.
  kit::NoteAnchor gone{"docA", 4, 0, 0, "", ""};
  kit::NoteAnchor back{"docB", 0, 0, 0, "", ""};
  f.answers()[NoteScript::section(gone)] = std::string(R"([{"id":30,"label":"Document"}])");
  f.answers()[NoteScript::section(back)] = std::string(R"([{"id":31,"label":"Document"},{"id":40,"label":"Section"}])");
  EXPECT_EQ(f.await<int>([&](auto done) { f.model->reattachDetachedNotes("default", done); }), 1);
  // Comparing the whole list also fixes the order: both sections are looked up before the first
  // join is sent.
  EXPECT_EQ(f.calls(), (std::vector<std::string>{
                           "query default " + NoteScript::detached(),
                           "query default " + NoteScript::section(gone),
                           "query default " + NoteScript::section(back),
                           "query default " + NoteScript::reattach(3, 40),
                       }));
  EXPECT_EQ(f.model->noteRevision(), 0);

  // The lookups still succeed and only the final step fails, so the count drops from 1 to 0.
  f.answers()[NoteScript::reattach(3, 40)] = std::unexpected(kit::Error::closed());
  EXPECT_EQ(f.await<int>([&](auto done) { f.model->reattachDetachedNotes("default", done); }), 0)
      << "an unanswered reattach is not counted";
}

TEST(EngineModelNotes, NoteCountsReadObjectsAndTheirFirstArrayElement) {
  using Counts = std::map<std::int64_t, std::int64_t>;
  const struct {
    std::string answer;
    Counts counts;
  } cases[] = {
      {R"({"v12":3,"15":1,"x1":4})", {{12, 3}, {15, 1}}},
      {R"([{"v12":3,"15":1}])", {{12, 3}, {15, 1}}},
      {R"({"+7":2.9,"-3":1,"vv1":1,"v":2,"8":"3","9":1e300,"+-4":1})", {{7, 2}, {-3, 1}}},
      {R"([])", {}},
      {R"([1,2])", {}},
      {R"(12)", {}},
      {R"(nope)", {}},
  };
  // A key may have one leading "v" and one sign: "v12" is 12 and "+7" is 7, while "x1", "vv1", "v"
  // and "+-4" are skipped. The value 2.9 is cut to 2; the string "3" and 1e300, far beyond 64
  // bits, are skipped without losing the other entries.
  for (const auto& c : cases) EXPECT_EQ(EngineModel::noteCountsFromAnswer(c.answer), c.counts) << c.answer;

  NotesFixture f;
  f.answers()[NoteScript::counts()] = std::string(R"({"v12":3})");
  EXPECT_EQ(f.await<Counts>([&](auto done) { f.model->noteCounts("default", done); }), (Counts{{12, 3}}));
  f.answers()[NoteScript::counts()] = std::unexpected(kit::Error::closed());
  EXPECT_TRUE(f.await<Counts>([&](auto done) { f.model->noteCounts("default", done); }).empty());
}

TEST(EngineModelNotes, PlacesAreEmptyOnAnyFailure) {
  NotesFixture f;
  using Places = std::vector<kit::DocumentPlace>;
  EXPECT_TRUE(f.await<Places>([&](auto done) { f.model->places(5, "Person", "default", done); }).empty());
  EXPECT_TRUE(f.await<Places>([&](auto done) { f.model->places(5, "Concept", "default", done); }).empty());
  // An ASSERT, because `front()` on an empty vector below would be undefined.
  ASSERT_FALSE(f.calls().empty());
  EXPECT_NE(f.calls().front().find("60"), std::string::npos) << "at most 60 places are asked for";
}

}  // namespace
}  // namespace ostrel::app
