// Note scripts round-tripped through the real engine: create, update, done,
// counts, detach and reattach, delete.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kit/documents/note.h"
#include "kit/engine/engine.h"
#include "kit/engine/wait.h"
#include "tests/kit/engine/kit_test_support.h"

namespace ostrel::kit {
namespace {

// Runs the scripts that NoteScript builds against a real engine in a temporary directory and
// parses the answers back into notes. The engine works through callbacks, so the fixture waits for
// each answer and the tests read as plain sequences of steps. SetUp opens the engine that both
// tests reach through query, and TearDown closes it. Times are fixed numbers of seconds handed to
// the scripts, which makes the stored times and the order of notes predictable.
NoteTime at(double seconds) { return NoteTime(std::chrono::duration<double>(seconds)); }

class NoteEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = waitFor<std::shared_ptr<Engine>>([&](auto done) { Engine::open(dir_ / "data", 64ull << 20, std::move(done)); });
    ASSERT_TRUE(opened) << opened.error().describe();
    engine_ = *opened;
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when engine_ is still null.
    if (engine_) waitForDone([&](auto done) { engine_->close(std::move(done)); });
  }
  std::string query(const std::string& script) {
    auto answer = waitFor<std::string>([&](auto done) { engine_->query(script, "brain", std::move(done)); });
    // A failed query marks the test as failed but doesn't stop it; the caller goes on with an
    // empty answer.
    EXPECT_TRUE(answer) << script << ": " << answer.error().describe();
    return answer.value_or("");
  }
  std::int64_t addVertex(const std::string& script) {
    // Asking for the element map makes the answer carry the new vertex, and with it the id that
    // later scripts need.
    auto graph = GraphData::fromJson(query(script + ".elementMap()"));
    EXPECT_TRUE(graph && graph->nodes().size() == 1);
    return graph ? graph->nodes().front().id : -1;
  }
  // The notes of an element-map answer.
  std::vector<Note> notesOf(const std::string& answer) {
    // Vertices with another label, or whose properties don't make up a note, are left out, and an
    // answer that can't be parsed gives an empty list.
    std::vector<Note> notes;
    auto graph = GraphData::fromJson(answer);
    if (!graph) return notes;
    for (const auto& node : graph->nodes())
      if (node.label == Note::label)
        if (auto note = Note::fromProperties(node.id, node.properties)) notes.push_back(std::move(*note));
    return notes;
  }

  test::TempDir dir_;
  std::shared_ptr<Engine> engine_;
};

TEST_F(NoteEngineTest, CreateUpdateDoneCountAndDelete) {
  // The trailing underscore is needed because concept is a keyword since C++20.
  const auto concept_ = addVertex("g.addV('Concept').property('name', 'graphs')");
  // Pasted in unescaped, the quote after x would end the string literal, and drop() would run as a
  // step of the script. The outer spaces test the trimming.
  const std::string hostile = "  it's 5% \"done\" \\ x').drop().V().hasLabel(\"\n\u00e9t\u00e9  ";
  auto created = notesOf(query(*NoteScript::create(hostile, Note::Author::user, concept_, std::nullopt, at(100.7))));
  ASSERT_EQ(created.size(), 1u);
  const Note& note = created.front();
  EXPECT_EQ(note.text, *NoteScript::cleaned(hostile));
  // The title is the first line of the cleaned text, so it stops at the line break.
  EXPECT_EQ(note.title(), "it's 5% \"done\" \\ x').drop().V().hasLabel(\"");
  // Times are kept in whole seconds: 100.7 becomes 100.
  EXPECT_EQ(note.created, at(100));
  EXPECT_EQ(note.updated, at(100));
  EXPECT_FALSE(note.done);
  EXPECT_EQ(query("g.V().count()"), "2");  // nothing dropped, nothing else written

  auto listed = notesOf(query(NoteScript::notes(concept_)));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.front(), note);

  auto updated = notesOf(query(*NoteScript::update(note.id, "second\ntext", at(200))));
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated.front().text, "second\ntext");
  EXPECT_EQ(updated.front().created, at(100));
  EXPECT_EQ(updated.front().updated, at(200));

  // Being done is stored as a time, and setting it to false removes that time again.
  EXPECT_EQ(notesOf(query(NoteScript::setDone(note.id, true, at(300)))).front().done, at(300));
  EXPECT_FALSE(notesOf(query(NoteScript::setDone(note.id, false, at(301)))).front().done);

  // A second note on the same concept, one on another vertex.
  query(*NoteScript::create("two", Note::Author::assistant, concept_, std::nullopt, at(150)));
  const auto other = addVertex("g.addV('Concept').property('name', 'trees')");
  query(*NoteScript::create("three", Note::Author::user, other, std::nullopt, at(160)));
  const auto countsAnswer = query(NoteScript::counts());
  auto counts = nlohmann::json::parse(countsAnswer);
  ASSERT_TRUE(counts.is_object() || counts.is_array()) << countsAnswer;
  // The counts may come as a bare object or wrapped in a one-element array, so the wrapper is
  // taken off first.
  if (counts.is_array() && counts.size() == 1) counts = counts[0];
  // Grouped by id, the keys are the annotated vertices' ids.
  EXPECT_EQ(counts.value(std::to_string(concept_), 0), 2) << countsAnswer;
  EXPECT_EQ(counts.value(std::to_string(other), 0), 1) << countsAnswer;

  auto all = notesOf(query(NoteScript::allNotes()));
  // The first note was updated at 200, after the other two were created at 150 and 160, yet it
  // leads the list, so an update doesn't move a note.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id, note.id);  // oldest first
  EXPECT_EQ(all[1].text, "two");
  EXPECT_EQ(all[1].author, Note::Author::assistant);

  const std::int64_t ids[] = {note.id};
  auto targets = GraphData::fromJson(query(NoteScript::targets(ids)));
  ASSERT_TRUE(targets);
  EXPECT_EQ(targets->nodes().front().id, concept_);

  EXPECT_EQ(query(NoteScript::remove(note.id)), "[]");
  EXPECT_EQ(notesOf(query(NoteScript::notes(concept_))).size(), 1u);
  // Ids that name no note change nothing.
  EXPECT_EQ(query(NoteScript::remove(concept_)), "[]");
  EXPECT_EQ(query(NoteScript::setDone(concept_, true, at(1))), "[]");
  // Two concepts and the notes "two" and "three" are left.
  EXPECT_EQ(query("g.V().count()"), "4");
}

TEST_F(NoteEngineTest, DetachedNotesAreReattachedToTheirSection) {
  // Run twice, this makes two vertices with the same properties but different ids, as when a
  // document is read in again.
  const std::string section = "g.addV('Section').property('pid', 'p1').property('sidx', 2).property('start', 10).property('end', 50)";
  const auto first = addVertex(section);
  auto sectionProperties = GraphData::fromJson(query("g.V(" + std::to_string(first) + ").elementMap()"))->nodes().front().properties;
  auto anchor = NoteAnchor::fromSection(sectionProperties, "abc123");
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->start, 10);
  auto note = notesOf(query(*NoteScript::create("pinned", Note::Author::user, first, anchor, at(5)))).front();
  EXPECT_EQ(note.anchor, anchor);
  EXPECT_TRUE(notesOf(query(NoteScript::detached())).empty());

  // An anchored note made without a target is detached at once.
  query(*NoteScript::create("loose", Note::Author::user, std::nullopt, anchor, at(6)));
  // A note without an anchor is never listed as detached.
  query(*NoteScript::create("plain", Note::Author::user, std::nullopt, std::nullopt, at(7)));
  // Only "loose" counts: "pinned" still has its section and "plain" has no anchor.
  EXPECT_EQ(notesOf(query(NoteScript::detached())).size(), 1u);

  // The section is read again: its vertex goes, a new one comes.
  query("g.V(" + std::to_string(first) + ").drop()");
  const auto second = addVertex(section);
  auto detached = notesOf(query(NoteScript::detached()));
  // Dropping the vertex took its edges along, so "pinned" has joined "loose".
  ASSERT_EQ(detached.size(), 2u);
  for (const auto& loose : detached) {
    ASSERT_TRUE(loose.anchor);
    // The lookup relies on the stored anchor alone, since the old vertex id no longer exists, and
    // it must find the new section.
    auto sections = GraphData::fromJson(query(NoteScript::section(*loose.anchor)));
    ASSERT_TRUE(sections);
    ASSERT_EQ(sections->nodes().front().id, second);
    query(NoteScript::reattach(loose.id, second));
  }
  EXPECT_TRUE(notesOf(query(NoteScript::detached())).empty());
  auto onSection = notesOf(query(NoteScript::notes(second)));
  ASSERT_EQ(onSection.size(), 2u);
  // Created at 5, "pinned" comes before "loose" from 6, and its anchor has come through the move
  // unchanged.
  EXPECT_EQ(onSection[0].text, "pinned");
  EXPECT_EQ(onSection[0].anchor->textHash, "abc123");
}

}  // namespace
}  // namespace ostrel::kit
