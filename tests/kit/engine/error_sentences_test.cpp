// Engine error names read as sentences: what happened, what to do, and the
// name after them; the engine's failure detail read apart.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kit/engine/error_sentences.h"

namespace ostrel::kit {
namespace {

// Compares whole sentences, so a change to the wording, the punctuation or the place of the
// position shows up here.
TEST(ErrorSentences, SayWhatHappenedWhatToDoAndTheName) {
  struct Case {
    std::string name;
    std::string detail;
    std::string sentence;
  };
  // A sentence is built as what happened, then a colon and the engine's words if there are any,
  // then the remedy, then the name in brackets. A detail with a position but no words, as for
  // TraversalTimeout, adds only "at position 3" inside the brackets. Figures in the engine's words
  // are grouped on the way, so 500000 reads 500,000.
  const Case cases[] = {
      {"NameTooLong", "",
       "A label or a property key is longer than the engine allows (128 characters, and no more than 500 bytes as "
       "UTF-8). Use a shorter name; long text belongs in a property value. (NameTooLong)"},
      // The engine's words go with what happened, its position with the name.
      {"UnexpectedToken", "UnexpectedToken at position 24: ')' after the end of the traversal",
       "The query isn't written as Gremlin reads it: ')' after the end of the traversal. Correct it where it goes "
       "wrong, then run it again. (UnexpectedToken at position 24)"},
      {"QueryResultTooLarge", "QueryResultTooLarge: the query held more than 500000 traversers or results at once",
       "The answer is larger than the engine lets one query hold: the query held more than 500,000 traversers or "
       "results at once. Narrow the query: filter with has() or hasLabel(), take part of the answer with limit(n), "
       "or ask for count() instead of the elements. (QueryResultTooLarge)"},
      {"TraversalTimeout", "TraversalTimeout at position 3",
       "The query ran longer than the engine's time limit. Narrow it with has() on an indexed property or with "
       "limit(n), or ask for count() instead of the elements. (TraversalTimeout at position 3)"},
      {"LmdbGetFailed", "",
       "The database's storage refused to read or write an entry. Try again; if it fails again, the database may "
       "be full or its files damaged: put it back from a copy. (LmdbGetFailed)"},
      // Names that read the same share their sentences.
      {"LmdbCursorFailed", "",
       "The engine couldn't read or write the database's files. Close any other program that has them open "
       "(another ostreldb, say); if it happens again, put the database back from a copy. (LmdbCursorFailed)"},
      {"MalformedRecord", "",
       "The engine couldn't read or write the database's files. Close any other program that has them open "
       "(another ostreldb, say); if it happens again, put the database back from a copy. (MalformedRecord)"},
      // A detail of another error (or of a longer name) is not this one's.
      {"NotFound", "NotFoundAnywhere: x",
       "An element the request names isn't in the database. Check the id with g.V(id) or g.E(id); it may have been "
       "removed. (NotFound)"},
      {"EmptyLabel", "NameTooLong: x",
       "A vertex or edge label is empty. Give every vertex and edge a label of at least one character. (EmptyLabel)"},
      // A name without an explanation.
      {"SomethingNew", "SomethingNew: what it says",
       "The engine couldn't do what was asked: what it says. Search for the code at the end to learn more. "
       "(SomethingNew)"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorSentence(c.name, c.detail), c.sentence) << c.name;
  // The third argument replaces the general opening used for a name without an explanation. It is
  // given in lower case and gets its capital when it starts the sentence.
  EXPECT_EQ(errorSentence("SomethingNew", "", "the statement failed"),
            "The statement failed. Search for the code at the end to learn more. (SomethingNew)");
}

TEST(ErrorSentences, ReadTheEnginesDetailAndTheLeadingName) {
  struct Case {
    std::string detail;
    std::string name;
    bool read;
    // Optional because 0 is a real position and must differ from having none.
    std::optional<std::size_t> position;
    std::string what;
  };
  // The name must be followed by the end, a colon or a position. "TraversalTimeouts: x" is refused
  // because the word goes on, and "at position x" because no number follows; then nothing at all
  // is read, not even the words after the colon. The bare name is read, with neither position nor
  // words.
  const Case cases[] = {
      {"UnexpectedToken at position 24: ')'", "UnexpectedToken", true, 24, "')'"},
      {"UnexpectedToken at position 0", "UnexpectedToken", true, 0, ""},
      {"TraversalTimeout: too long", "TraversalTimeout", true, std::nullopt, "too long"},
      {"TraversalTimeout", "TraversalTimeout", true, std::nullopt, ""},
      {"TraversalTimeouts: x", "TraversalTimeout", false, std::nullopt, ""},
      {"UnexpectedToken at position x: y", "UnexpectedToken", false, std::nullopt, ""},
      {"Other: x", "TraversalTimeout", false, std::nullopt, ""},
      {"x", "", false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto read = readFailureDetail(c.detail, c.name);
    // Fatal on a mismatch, so the fields below are looked at only when reading was expected and
    // succeeded.
    ASSERT_EQ(read.has_value(), c.read) << c.detail;
    if (!read) continue;
    EXPECT_EQ(read->position, c.position) << c.detail;
    EXPECT_EQ(read->what, c.what) << c.detail;
  }
  // The name is taken up to the colon, or is the whole text. Without a known name at the front the
  // result is empty rather than an error.
  EXPECT_EQ(leadingErrorName("EmptyPropertyKey: the second key"), "EmptyPropertyKey");
  EXPECT_EQ(leadingErrorName("NameTooLong"), "NameTooLong");
  EXPECT_EQ(leadingErrorName("invalid vertex id"), "");
  EXPECT_EQ(leadingErrorName("SomethingNew: x"), "") << "only names with an explanation";
  EXPECT_EQ(leadingErrorName(""), "");
  // Here the whole text must be a name: "EmptyPropertyKey: the second key" fails, though
  // leadingErrorName finds a name at its front.
  EXPECT_TRUE(isErrorName("ThreadSpawnFailed"));
  EXPECT_TRUE(isErrorName("NameTooLong"));
  EXPECT_FALSE(isErrorName("No document has the id 5"));
  EXPECT_FALSE(isErrorName("EmptyPropertyKey: the second key"));
  EXPECT_FALSE(isErrorName("token"));
  EXPECT_FALSE(isErrorName(""));
}

// Every clause can follow a colon and every remedy is a whole sentence,
// and every explained name is one the engine answers with.
TEST(ErrorSentences, EveryExplainedNameIsAnEngineNameAndReadsAsASentence) {
  // The included list calls OSTREL_ERROR once for each entry, and the macro keeps only the text
  // with a comma after it. The list so becomes the set's initialiser, and repeated texts fall
  // together.
  std::set<std::string> engineNames = {
#define OSTREL_ERROR(name, text) text,
#include "engine/base/error_names.inc"
#undef OSTREL_ERROR
  };
  // Guards the loop below, which would pass without checking anything if the list came out empty.
  ASSERT_GT(engineNames.size(), 300u);
  std::size_t explained = 0;
  for (const std::string& name : engineNames) {
    const auto explanation = explainErrorName(name);
    // An engine name may lack an explanation; it then gets the general sentence. The count after
    // the loop keeps this skip from hiding a table that has lost its entries.
    if (!explanation) continue;
    ++explained;
    // Fatal, because the next line reads the first character.
    ASSERT_FALSE(explanation->happened.empty()) << name;
    // The clause is set after a colon or gets its capital elsewhere, so it is kept in lower case
    // and without a full stop. The remedy stands by itself and needs both.
    EXPECT_TRUE(explanation->happened[0] >= 'a' && explanation->happened[0] <= 'z') << name;
    EXPECT_FALSE(explanation->happened.ends_with('.')) << name;
    EXPECT_TRUE(explanation->remedy.ends_with('.')) << name;
    EXPECT_TRUE(explanation->remedy[0] >= 'A' && explanation->remedy[0] <= 'Z') << name;
  }
  EXPECT_GT(explained, 200u);
  // And none of the table's names is misspelt or in two groups.
  std::set<std::string_view> seen;
  // The other direction: the loop above starts from the engine's names and would never meet a
  // misspelt one in the table.
  for (std::string_view name : explainedErrorNames()) {
    EXPECT_TRUE(engineNames.contains(std::string(name))) << name << " is not an engine error name";
    // insert reports false in second when the name was already there.
    EXPECT_TRUE(seen.insert(name).second) << name << " is in two groups";
  }
}

// A bound's figures read with digit grouping; figures that are part of a
// word, a decimal or a short number stay as they are.
TEST(ErrorSentences, GroupTheFiguresOfABound) {
  struct Case {
    std::string_view text;
    std::string_view grouped;
  };
  // Grouping starts at four digits, so 1000 becomes 1,000 and 128 stays. A point after the figures
  // matters only if a digit follows: "123456." ends a sentence and is grouped, while "12345.5" is
  // a decimal and is left alone, as are the digits after the point in 3.14159. A letter on either
  // side, as in L12345 or 12345x, also stops it.
  constexpr Case kCases[] = {
      {"more than 500000 traversers", "more than 500,000 traversers"},
      {"a time limit of 30000 ms", "a time limit of 30,000 ms"},
      {"more than 4096 MiB", "more than 4,096 MiB"},
      {"1000", "1,000"},
      {"1234567890", "1,234,567,890"},
      {"128 characters", "128 characters"},
      {"ends with 123456.", "ends with 123,456."},
      {"3.14159 and 12345.5", "3.14159 and 12345.5"},
      {"label L12345 and 12345x", "label L12345 and 12345x"},
      {"", ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(groupedFigures(c.text), c.grouped) << c.text;
}

// The heading over a failed query says what to do about that failure.
TEST(ErrorSentences, HeadASentenceWithWhatToDo) {
  struct Case {
    std::string_view name;
    std::string_view heading;
  };
  // Only some names have a heading of their own. A syntax error and an unknown name share "Fix the
  // query and run it again", so that one is the fallback too.
  constexpr Case kCases[] = {
      {"QueryResultTooLarge", "Narrow the query and run it again"},
      {"TraversalTimeout", "Narrow the query and run it again"},
      {"RequestBudgetExceeded", "Wait a moment, then run it again"},
      {"UnindexedScanBudgetExceeded", "Add an index, or narrow the query"},
      {"UnexpectedToken", "Fix the query and run it again"},
      {"SomethingNew", "Fix the query and run it again"},
  };
  for (const Case& c : kCases) EXPECT_EQ(failureHeading(c.name), c.heading) << c.name;
}

}  // namespace
}  // namespace ostrel::kit
