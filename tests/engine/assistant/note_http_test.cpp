// The note tools through tools/call over the assistant server's HTTP
// transport, on loopback.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/assistant/note_targets.h"
#include "engine/assistant/note_tools.h"
#include "engine/documents/document_json.h"
#include "engine/host/include/ostreldb.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"
#include "tests/engine/assistant/tool_call_fixture.h"

namespace ostrel {
namespace {

// Drives the note tools end to end: a test sends tool calls through the fixture's call(), which
// hands back the answer and an error flag, and compares the printed answers. The query() helper
// goes round the tools, running scripts straight on the same brain database, both to plant
// concepts, sections and foreign vertices and to look at what a tool stored. Within a test the
// order matters, since later counts and ids build on the notes added before them. The closing
// tests need no server and call the title, ordering, integer and target helpers directly.
class NoteHttpTest : public test::ToolCallTest {
 protected:
  // Runs a script on the brain database; its JSON answer.
  Json query(std::string_view script) {
    // The C interface takes terminated strings, so the view is copied into a std::string first.
    // The answer belongs to the caller and is parsed before ostreldb_free releases it.
    char* out = ostreldb_query(engine_, "brain", std::string(script).c_str());
    EXPECT_NE(out, nullptr);
    // A null answer is read as the JSON text "null", so a failed query shows up as a failed
    // expectation instead of a crash in the parser.
    auto value = readJson(out != nullptr ? out : "null");
    ostreldb_free(out);
    return value ? *value : Json();
  }
};

TEST_F(NoteHttpTest, AddListDoneRoundTrip) {
  // A note standing alone; blanks and line ends never reach the text.
  auto added = call("note_add", {{"text", "\n  Buy milk\nand eggs  \n"}});
  EXPECT_FALSE(added.second);
  // The title is the first line with text on it, trimmed. Only the outer blanks go: the line end
  // between "milk" and "and eggs" is still in the listed text below.
  EXPECT_EQ(added.first["title"], "Buy milk");
  EXPECT_EQ(added.first["author"], "assistant");
  EXPECT_TRUE(added.first["attached_to"].is_null());
  EXPECT_EQ(added.first["truncated"], false);
  const std::int64_t first = added.first["id"].get<std::int64_t>();

  // A note about a memory node whose name holds quotes and a percent sign.
  const std::string name = "O'Brien's 100% \\ plan";
  // Saved first and asserted, because the note below can only attach to a memory node that exists.
  ASSERT_FALSE(call("memory_save", {{"name", name}, {"type", "Plan"}}).second);
  added = call("note_add", {{"text", "Ask about it's 50% 'budget'"}, {"about", {{"memory", name}}}});
  EXPECT_FALSE(added.second) << jsonText(added.first);
  // Comparing printed text checks the order of the keys as well as their values.
  EXPECT_EQ(jsonText(added.first["attached_to"]), jsonText(Json{{"kind", "memory"}, {"name", name}}));
  const std::int64_t second = added.first["id"].get<std::int64_t>();

  // Newest first (equal seconds: the greater id first), texts decoded.
  auto listed = call("note_list", Json::object());
  ASSERT_FALSE(listed.second);
  ASSERT_EQ(listed.first["count"], 2);
  // A reference into listed, so it must not be used once listed is assigned again further down.
  // The count is asserted first because both elements are indexed.
  const Json& notes = listed.first["notes"];
  EXPECT_EQ(notes[0]["id"], second);
  EXPECT_EQ(notes[0]["text"], "Ask about it's 50% 'budget'");
  EXPECT_EQ(jsonText(notes[0]["target"]), jsonText(Json{{"kind", "memory"}, {"name", name}}));
  EXPECT_EQ(notes[1]["id"], first);
  EXPECT_EQ(notes[1]["text"], "Buy milk\nand eggs");
  EXPECT_TRUE(notes[1]["target"].is_null());
  EXPECT_EQ(notes[1]["detached"], false);
  EXPECT_EQ(notes[1]["done"], false);
  // Filtering by target leaves only the second note, as the first is attached to nothing.
  EXPECT_EQ(call("note_list", {{"about", {{"memory", name}}}}).first["count"], 1);
  EXPECT_EQ(call("note_list", {{"limit", 1}}).first["count"], 1);

  // Done twice keeps the first time; reopening clears it.
  auto done = call("note_done", {{"id", first}});
  EXPECT_FALSE(done.second);
  ASSERT_TRUE(done.first.contains("done_at"));
  EXPECT_EQ(call("note_done", {{"id", first}}).first["done_at"], done.first["done_at"]);
  EXPECT_EQ(call("note_list", {{"status", "done"}}).first["notes"][0]["id"], first);
  EXPECT_EQ(call("note_list", {{"status", "open"}}).first["count"], 1);
  // Reopening answers with exactly these two fields; done_at is gone. The doubled braces are fmt's
  // escape for single ones.
  EXPECT_EQ(jsonText(call("note_done", {{"id", first}, {"done", false}}).first),
            fmt::format(R"({{"id":{},"done":false}})", first));
  EXPECT_EQ(call("note_list", {{"status", "open"}}).first["count"], 2);

  // A note on a vertex of another label lists as a plain vertex.
  const std::int64_t thing = firstInteger(query("g.addV('Thing').id()")).value_or(-1);
  // The annotates edge runs from the note to its target. It is drawn by script because note_add
  // accepts only concepts, sections and memories as targets.
  query(fmt::format("g.V({}).addE('annotates').to({})", first, thing));
  listed = call("note_list", {{"limit", 200}});
  for (const Json& note : listed.first["notes"]) {
    if (note["id"] == first && !note["target"].is_null()) {
      EXPECT_EQ(jsonText(note["target"]), jsonText(Json{{"kind", "vertex"}, {"label", "Thing"}, {"id", thing}}));
    }
  }
  // Not a note.
  EXPECT_EQ(jsonText(call("note_done", {{"id", thing}}).first), R"({"error":"That is not a note; nothing was changed"})");
}

TEST_F(NoteHttpTest, RefusalsWriteNothing) {
  // The views point at string literals, which outlive the table.
  struct Refusal {
    std::string_view tool;
    Json arguments;
    std::string_view message;
  };
  // Neither naming no target nor naming two is accepted, even when the second is blank, and a
  // negative index gets that same message. An index of the wrong type has its own message. For
  // limit, 2.0 is refused as no integer although it is whole, while 0, -1 and 201 are integers
  // outside 1 to 200.
  const Refusal kRefusals[] = {
      {"note_add", Json::object(), "Missing 'text' argument"},
      {"note_add", {{"text", 5}}, "'text' must be a string"},
      {"note_add", {{"text", " \r\n\t "}}, "The note is empty; nothing was written"},
      {"note_add", {{"text", "x"}, {"about", Json::object()}},
       "'about' must name exactly one target: concept, section ({path, index}) or memory"},
      {"note_add", {{"text", "x"}, {"about", {{"concept", "c"}, {"memory", ""}}}},
       "'about' must name exactly one target: concept, section ({path, index}) or memory"},
      {"note_add", {{"text", "x"}, {"about", {{"section", {{"path", "a.md"}, {"index", -1}}}}}},
       "'about' must name exactly one target: concept, section ({path, index}) or memory"},
      {"note_add", {{"text", "x"}, {"about", {{"section", {{"path", "a.md"}, {"index", 1.5}}}}}},
       "'about.section.index' must be an integer"},
      {"note_add", {{"text", "x"}, {"about", {{"section", {{"path", "a.md"}, {"index", "0"}}}}}},
       "'about.section.index' must be an integer"},
      {"note_add", {{"text", "x"}, {"about", {{"memory", "nobody's"}}}},
       "That memory node was not found; nothing was written"},
      {"note_add", {{"text", "x"}, {"about", {{"concept", "The Cat"}}}},
       "That concept was not found; nothing was written"},
      {"note_add", {{"text", "x"}, {"about", {{"section", {{"path", "it's.md"}, {"index", 0}}}}}},
       "That section was not found; nothing was written"},
      {"note_list", {{"limit", "5"}}, "'limit' must be an integer"},
      {"note_list", {{"limit", 2.0}}, "'limit' must be an integer"},
      {"note_list", {{"limit", 0}}, "'limit' must be an integer from 1 to 200"},
      {"note_list", {{"limit", -1}}, "'limit' must be an integer from 1 to 200"},
      {"note_list", {{"limit", 201}}, "'limit' must be an integer from 1 to 200"},
      {"note_list", {{"status", "Open"}}, "'status' must be open, done or all"},
      {"note_list", {{"about", {{"memory", "x"}}}}, "That memory node was not found"},
      {"note_done", Json::object(), "Missing 'id' argument"},
      {"note_done", {{"id", "1"}}, "'id' must be an integer, a note's id as note_add and note_list give it"},
      {"note_done", {{"id", 1}, {"done", "yes"}}, "'done' must be true or false"},
  };
  for (const Refusal& r : kRefusals) {
    auto answer = call(r.tool, r.arguments);
    EXPECT_TRUE(answer.second) << r.tool << " " << jsonText(r.arguments);
    EXPECT_EQ(jsonText(answer.first), jsonText(Json{{"error", std::string(r.message)}})) << jsonText(r.arguments);
  }
  // No call above may have created a vertex, so a count of zero covers all the refusals at once,
  // including the targets that were not found.
  EXPECT_EQ(firstInteger(query("g.V().count()")), 0);
  EXPECT_EQ(jsonText(call("note_list", Json::object()).first),
            R"({"count":0,"notes":[],"total":0,"offset":0,"next_offset":null})");
}

// Stored names, keys and aliases are percent-escaped, while tool arguments and answers carry plain
// text, so each lookup has to escape and each answer has to decode.
TEST_F(NoteHttpTest, ConceptsAndSectionsAsTargets) {
  // A concept found by its key, and one found through an alias holding "|".
  query("g.addV('Concept').property('ckey','cat').property('cname','The%20Cat').property('aliases','|')");
  // The bars separate entries, so a bar inside an alias is stored as %7C. "A|B" in lower case and
  // escaped becomes a%7Cb, the first entry, and "O'Brien" becomes o%27brien, the second.
  query("g.addV('Concept').property('ckey','pipes').property('cname','Pipes').property('aliases','|a%7Cb|o%27brien|')");
  // "The Cat" matches the key cat: letter case and the leading article do not count. The answer
  // gives the stored cname, decoded.
  auto added = call("note_add", {{"text", "About cats"}, {"about", {{"concept", "The Cat"}}}});
  EXPECT_EQ(jsonText(added.first["attached_to"]), R"({"kind":"concept","name":"The Cat"})");
  added = call("note_add", {{"text", "Pipes"}, {"about", {{"concept", "A|B"}}}});
  EXPECT_EQ(jsonText(added.first["attached_to"]), R"({"kind":"concept","name":"Pipes"})");
  added = call("note_add", {{"text", "Irish"}, {"about", {{"concept", "O'Brien"}}}});
  EXPECT_EQ(jsonText(added.first["attached_to"]), R"({"kind":"concept","name":"Pipes"})");

  // A section of a document whose path and pid hold an apostrophe.
  query("g.addV('Document').property('dpath','/docs/it%27s.md').property('pid','p1').property('hash','h1')");
  // The section belongs to the document through the shared pid p1, with no edge between them, and
  // the index asked for is matched against sidx.
  query("g.addV('Section').property('pid','p1').property('sidx',2).property('stitle','')"
        ".property('summary','Sum%20up').property('start',10).property('end',90)");
  added = call("note_add", {{"text", "Check"}, {"about", {{"section", {{"path", "/docs/it's.md"}, {"index", 2}}}}}});
  ASSERT_FALSE(added.second) << jsonText(added.first);
  EXPECT_EQ(jsonText(added.first["attached_to"]),
            R"({"kind":"section","path":"/docs/it's.md","index":2,"title":""})");
  const Json stored = query(fmt::format("g.V({}).elementMap()", added.first["id"].get<std::int64_t>()));
  const Json& note = *firstObject(stored);
  // The note keeps its own copy of the section's summary, range and document hash, the summary
  // still in its escaped form.
  EXPECT_EQ(note["nquote"], "Sum%20up");
  EXPECT_EQ(note["nstart"], 10);
  EXPECT_EQ(note["nend"], 90);
  EXPECT_EQ(note["nhash"], "h1");
  auto listed = call("note_list", {{"about", {{"section", {{"path", "/docs/it's.md"}, {"index", 2}}}}}});
  EXPECT_EQ(jsonText(listed.first["notes"][0]["target"]),
            R"({"kind":"section","path":"/docs/it's.md","index":2,"title":""})");
  // The section dropped: the note is detached.
  query("g.V().hasLabel('Section').drop()");
  // One result is enough, since the newest note comes first and that is the one about the section.
  listed = call("note_list", {{"limit", 1}});
  EXPECT_TRUE(listed.first["notes"][0]["target"].is_null());
  // A null target alone is ambiguous; detached tells a note that lost its target from one that
  // stood alone from the start, where it is false.
  EXPECT_EQ(listed.first["notes"][0]["detached"], true);
}

TEST(NoteTitleTest, FirstLineCutToEightyCharacters) {
  // A lone carriage return ends a line too, so "second" is not part of the title.
  EXPECT_EQ(noteTitle("\r\n  \n\t first \r second"), "first");
  EXPECT_EQ(noteTitle(std::string(80, 'a')), std::string(80, 'a'));
  // The ellipsis counts as one of the eighty characters: 81 letters become 79 letters and the
  // ellipsis, which takes three bytes.
  EXPECT_EQ(noteTitle(std::string(81, 'a')), std::string(79, 'a') + "\xE2\x80\xA6");
  std::string wide;
  for (int i = 0; i < 81; ++i) wide += "\xC3\xA9";
  // Length is counted in characters, not bytes. Each letter here has two bytes, so the 79 kept
  // ones are 158 bytes, and no letter is cut in half.
  EXPECT_EQ(noteTitle(wide), wide.substr(0, 158) + "\xE2\x80\xA6");
  EXPECT_EQ(noteTitle(" \n "), "");
}

TEST(NoteOrderTest, NewerFirstThenGreaterId) {
  // Time 9 leads, then the two with time 5, id 2 before id 1. An object without a time comes after
  // those with one, and the bare 7, no object at all, goes last.
  Json items = Json::array({Json{{"t.id", 1}, {"ncreated", 5}}, 7, Json{{"t.id", 2}, {"ncreated", 5}},
                            Json{{"t.id", 3}}, Json{{"t.id", 4}, {"ncreated", 9}}});
  sortNotes(items);
  EXPECT_EQ(jsonText(items),
            R"([{"t.id":4,"ncreated":9},{"t.id":2,"ncreated":5},{"t.id":1,"ncreated":5},{"t.id":3},7])");
}

TEST(NoteTargetTest, IntegersAndAbout) {
  // Underscores may separate digits but not lead them, as "_1" below shows.
  EXPECT_EQ(noteInteger(Json("1_000")), 1000);
  EXPECT_EQ(noteInteger(Json("-9223372036854775808")), INT64_MIN);
  // One past the greatest 64-bit value gives no result; it does not wrap round.
  EXPECT_EQ(noteInteger(Json("9223372036854775808")), std::nullopt);
  EXPECT_EQ(noteInteger(Json(2.0)), 2);
  EXPECT_EQ(noteInteger(Json(2.5)), std::nullopt);
  EXPECT_EQ(noteInteger(Json("_1")), std::nullopt);
  const Json nullValue;
  // A JSON null counts as no target given, which is not an error.
  EXPECT_FALSE(parseAboutTarget(&nullValue).target.has_value());
  EXPECT_FALSE(parseAboutTarget(&nullValue).bad);
  const Json blankMemory = {{"memory", "  "}};
  // A blank memory name is kept exactly as it came, whereas a blank concept is a bad target.
  EXPECT_EQ(parseAboutTarget(&blankMemory).target->text, "  ");
  const Json blankConcept = {{"concept", "  "}};
  EXPECT_TRUE(parseAboutTarget(&blankConcept).bad);
  // The bar, the quote and the percent sign are all escaped, so an entry can neither split the set
  // nor end a quoted script string.
  EXPECT_EQ(pipeSetEntry("a|b'%"), "a%7Cb%27%25");
  NoteTargetSummary summary;
  EXPECT_EQ(jsonText(writeNoteTarget(summary)), "null");
  summary.present = true;
  summary.kind = "memory";
  // Fields that were not filled in are left out of the object.
  EXPECT_EQ(jsonText(writeNoteTarget(summary)), R"({"kind":"memory"})");
}

}  // namespace
}  // namespace ostrel
