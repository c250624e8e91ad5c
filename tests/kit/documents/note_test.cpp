// Notes read from their vertices, and the texts of the note scripts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kit/documents/note.h"

namespace ostrel::kit {
namespace {

// Checks how notes are built from vertex properties and from JSON, and the exact Gremlin text of
// the scripts that write and read them. The Note tests hand property maps with percent-encoded
// text to Note::fromProperties and compare the decoded fields. The NoteScript tests compare whole
// strings, which pins the order of steps and the quoting. Encoding ties the two halves together:
// what a script stores through encode has to come back when the vertex is read. Times are given in
// seconds through at, so fractions show where a script cuts them to whole seconds.
NoteTime at(double seconds) { return NoteTime(std::chrono::duration<double>(seconds)); }

TEST(Note, ReadsOnlyText) {
  // %27, %20 and %25 decode to an apostrophe, a space and a percent sign.
  auto note = Note::fromProperties(7, PropertyMap{{"ntext", "it%27s%205%25"}});
  ASSERT_TRUE(note);
  EXPECT_EQ(note->id, 7);
  EXPECT_EQ(note->text, "it's 5%");
  EXPECT_EQ(note->author, Note::Author::user);
  EXPECT_EQ(note->created, at(0));
  EXPECT_EQ(note->updated, at(0));
  EXPECT_FALSE(note->target);
  EXPECT_FALSE(note->anchor);
  EXPECT_FALSE(note->done);
  // Having no target is not enough to be detached: the note must also hold an anchor, as in the
  // Anchors test.
  EXPECT_FALSE(note->isDetached());
  // A percent sign without two hex digits after it is kept as it stands.
  EXPECT_EQ(Note::fromProperties(1, PropertyMap{{"ntext", "100%"}})->text, "100%");
  // Empty text still makes a note, while a missing ntext makes none, whatever else the vertex
  // holds.
  EXPECT_EQ(Note::fromProperties(1, PropertyMap{{"ntext", ""}})->text, "");
  EXPECT_FALSE(Note::fromProperties(1, PropertyMap{{"ntitle", "x"}}));
}

TEST(Note, TimesAuthorsAndDone) {
  auto note = Note::fromProperties(1, PropertyMap{{"ntext", "x"}, {"ncreated", "2.5"}, {"nauthor", "Assistant"}});
  EXPECT_EQ(note->created, at(2.5));
  // Without nupdated the creation time stands in for it.
  EXPECT_EQ(note->updated, at(2.5));
  // Author names are matched by case, and an unknown one reads as user.
  EXPECT_EQ(note->author, Note::Author::user);
  EXPECT_EQ(Note::fromProperties(1, PropertyMap{{"ntext", "x"}, {"nauthor", "assistant"}})->author, Note::Author::assistant);
  // A leading space makes the number unreadable, so the time falls back to 0 instead of 3.
  EXPECT_EQ(Note::fromProperties(1, PropertyMap{{"ntext", "x"}, {"ncreated", " 3"}})->created, at(0));
  // Only a positive number counts as done. The 0 that setDone writes to reopen a note therefore
  // reads as open.
  for (const char* open : {"0", "-3", "abc", "nan"})
    EXPECT_FALSE(Note::fromProperties(1, PropertyMap{{"ntext", "x"}, {"ndone", open}})->done) << open;
  EXPECT_EQ(Note::fromProperties(1, PropertyMap{{"ntext", "x"}, {"ndone", "1"}})->done, at(1));
}

TEST(Note, Anchors) {
  PropertyMap properties{{"ntext", "x"}, {"npid", "doc%201"}, {"nsidx", "2"}, {"nstart", "10"},
                         {"nhash", "AB%20"}, {"nquote", "caf%C3%A9"}};
  auto note = Note::fromProperties(1, properties);
  ASSERT_TRUE(note->anchor);
  // npid and nquote are decoded but nhash is taken raw, so its %20 stays. The missing nend becomes
  // 0.
  EXPECT_EQ(*note->anchor, (NoteAnchor{"doc 1", 2, 10, 0, "AB%20", "caf\u00e9"}));
  EXPECT_TRUE(note->isDetached());
  // The section index must be a plain integer. "2.0" is not rounded to 2 but costs the note its
  // whole anchor, as does an empty npid below.
  properties["nsidx"] = "2.0";
  EXPECT_FALSE(Note::fromProperties(1, properties)->anchor);
  properties["nsidx"] = "2";
  properties["npid"] = "";
  EXPECT_FALSE(Note::fromProperties(1, properties)->anchor);

  // Section vertices use their own property names, and pid is copied without decoding. An
  // unreadable end gives 0, and a summary that is present but empty still wins over stitle.
  PropertyMap section{{"pid", "p%201"}, {"sidx", "3"}, {"start", "5"}, {"end", "x"}, {"summary", ""}, {"stitle", "Intro"}};
  EXPECT_EQ(NoteAnchor::fromSection(section, "h"), (NoteAnchor{"p%201", 3, 5, 0, "h", ""}));
  section.erase("summary");
  EXPECT_EQ(NoteAnchor::fromSection(section, "")->quote, "Intro");
  // Quotes are cut to 200 characters.
  section["stitle"] = std::string(250, 'q');
  EXPECT_EQ(NoteAnchor::fromSection(section, "")->quote, std::string(200, 'q'));
  section["sidx"] = "";
  EXPECT_FALSE(NoteAnchor::fromSection(section, ""));
}

TEST(Note, JsonFormLeavesOutAbsentOptionals) {
  Note note{5, "hello", Note::Author::assistant, at(1.5), at(2), std::nullopt, std::nullopt, std::nullopt};
  auto json = note.toJson();
  EXPECT_FALSE(json.contains("target"));
  EXPECT_FALSE(json.contains("done"));
  EXPECT_EQ(Note::fromJson(json), note);
  note.target = Note::Target{3, "Concept"};
  note.anchor = NoteAnchor{"p", 1, 2, 3, "h", "q"};
  note.done = at(9);
  EXPECT_EQ(Note::fromJson(note.toJson()), note);
  // This json dates from before the target, anchor and done were set, so the author is its one
  // fault. JSON input is stricter than vertex properties, where an unknown author reads as user.
  json["author"] = "robot";
  EXPECT_FALSE(Note::fromJson(json));
}

TEST(NoteScript, Titles) {
  // The title is the first line with content, trimmed. U+2028 and U+2029 end a line too, and
  // U+3000 is trimmed like a space. At most 80 characters remain: 81 become 79 and an ellipsis.
  const std::pair<std::string, std::string> cases[] = {
      {"\r\n  Hello \nworld", "Hello"},
      {" \n\t\n\u2028 ", ""},
      {std::string(80, 'a'), std::string(80, 'a')},
      {std::string(81, 'a'), std::string(79, 'a') + "\u2026"},
      {"\u3000first\u3000\u2029second", "first"},
  };
  for (const auto& [text, title] : cases) EXPECT_EQ(NoteScript::title(text), title) << text;
  std::string accented;
  // Each round adds one visible character made of two code points and three bytes. Length is
  // counted in visible characters, so 79 of them stay whole, and the ellipsis adds three bytes:
  // 240 in all.
  for (int i = 0; i < 81; ++i) accented += "e\u0301";
  const auto title = NoteScript::title(accented);
  EXPECT_EQ(title.size(), 79 * 3 + 3u);
}

TEST(NoteScript, CleaningAndEncoding) {
  EXPECT_FALSE(NoteScript::cleaned(" \n\t\r\n "));
  EXPECT_EQ(NoteScript::cleaned("  Hi\n"), "Hi");
  EXPECT_EQ(NoteScript::cleaned(std::string(20001, 'a'))->size(), 20000u);
  // The limit is 20000 bytes. The two-byte letter would end at 20001, so it is dropped whole
  // instead of being split.
  EXPECT_EQ(NoteScript::cleaned(std::string(19999, 'a') + "\u00e9"), std::string(19999, 'a'));
  EXPECT_EQ(NoteScript::encode("abc"), "abc");
  // Quotes and backslashes are encoded, so text cannot end the single-quoted Gremlin string it is
  // put into.
  EXPECT_EQ(NoteScript::encode("a b'c\\d%"), "a%20b%27c%5Cd%25");
  EXPECT_EQ(NoteScript::encode("~._-"), "~._-");
  EXPECT_EQ(NoteScript::encode("\u00e9\n\""), "%C3%A9%0A%22");
  EXPECT_EQ(NoteScript::encode(""), "");
  EXPECT_EQ(NoteScript::decode(NoteScript::encode("x').drop() \"% \u00e9")), "x').drop() \"% \u00e9");
}

TEST(NoteScript, Texts) {
  EXPECT_EQ(NoteScript::create("  Hi  ", Note::Author::user, std::nullopt, std::nullopt, at(5.9)),
            "g.addV('Note').property('ntext','Hi').property('ntitle','Hi').property('nauthor','user')"
            ".property('ncreated',5).property('nupdated',5).elementMap()");
  EXPECT_FALSE(NoteScript::create(" \n", Note::Author::user, 1, std::nullopt, at(0)));
  // With a target the script starts at that vertex and adds the edge in the same traversal. Times
  // are cut toward zero, so -1.5 gives -1, and an empty hash is still written.
  EXPECT_EQ(NoteScript::create("it's", Note::Author::assistant, 42,
                               NoteAnchor{"doc 1", 2, 3, 4, "", std::string(250, 'q')}, at(-1.5)),
            "g.V(42).as('t').addV('Note').property('ntext','it%27s').property('ntitle','it%27s')"
            ".property('nauthor','assistant').property('ncreated',-1).property('nupdated',-1)"
            ".property('npid','doc%201').property('nsidx',2).property('nstart',3).property('nend',4)"
            ".property('nhash','').property('nquote','" + std::string(200, 'q') + "')"
            ".as('n').addE('annotates').from('n').to('t').select('n').elementMap()");
  // The title is derived again from the new text, and ncreated is left alone.
  EXPECT_EQ(NoteScript::update(9, "a\nb", at(7)),
            "g.V(9).hasLabel('Note').property('ntext','a%0Ab').property('ntitle','a').property('nupdated',7).elementMap()");
  EXPECT_FALSE(NoteScript::update(9, "\t", at(7)));
  EXPECT_EQ(NoteScript::setDone(9, true, at(8.2)), "g.V(9).hasLabel('Note').property('ndone',8).elementMap()");
  EXPECT_EQ(NoteScript::setDone(9, false, at(8.2)), "g.V(9).hasLabel('Note').property('ndone',0).elementMap()");
  // The label check keeps an id that belongs to another kind of vertex from being dropped.
  EXPECT_EQ(NoteScript::remove(-3), "g.V(-3).hasLabel('Note').drop()");
  EXPECT_EQ(NoteScript::notes(4), "g.V(4).in('annotates').hasLabel('Note').order().by('ncreated').elementMap()");
  const std::int64_t ids[] = {3, 1, 2};
  EXPECT_EQ(NoteScript::targets(ids), "g.V(3,1,2).out('annotates').elementMap()");
  EXPECT_EQ(NoteScript::targets({}), "g.V().out('annotates').elementMap()");
  EXPECT_EQ(NoteScript::section(NoteAnchor{"p'1", 4, 0, 0, "", ""}),
            "g.V().hasLabel('Section').has('pid','p%271').has('sidx',4).elementMap()");
  EXPECT_EQ(NoteScript::reattach(1, 2), "g.V(1).as('n').V(2).addE('annotates').from('n')");
  EXPECT_EQ(NoteScript::allNotes(), "g.V().hasLabel('Note').order().by('ncreated').elementMap()");
  // The same rule as isDetached, put as a query: no outgoing edge, but a stored npid.
  EXPECT_EQ(NoteScript::detached(), "g.V().hasLabel('Note').where(__.not(__.out('annotates'))).has('npid').elementMap()");
  EXPECT_EQ(NoteScript::counts(), "g.V().hasLabel('Note').out('annotates').groupCount().by(id)");
}

}  // namespace
}  // namespace ostrel::kit
