// Engine errors: equality, their textual form and the failure sentences.
#include <gtest/gtest.h>

#include "kit/engine/error.h"

namespace ostrel::kit {
namespace {

// Two errors are equal only if the case, the code and the text all agree. The last two checks give
// different cases the same values, so comparing values alone would not be enough.
TEST(EngineError, EqualityComparesCaseAndValues) {
  EXPECT_EQ(Error::serveFailed(4, ""), Error::serveFailed(4, ""));
  EXPECT_NE(Error::serveFailed(4, ""), Error::serveFailed(3, ""));
  EXPECT_NE(Error::serveFailed(3, "a"), Error::serveFailed(3, "b"));
  EXPECT_EQ(Error::closed(), Error::closed());
  EXPECT_NE(Error::closed(), Error::executeFailed());
  EXPECT_NE(Error::queryFailed("x"), Error::documentFailed("x"));
  EXPECT_NE(Error::serveFailed(3, "x"), Error::mcpFailed(3, "x"));
}

TEST(EngineError, TextualFormLabelsEachValue) {
  struct Case { Error error; std::string text; };
  const Case cases[] = {
      {Error::serveFailed(4, ""), R"(serveFailed(code: 4, reason: ""))"},
      {Error::mcpFailed(3, "AddressInUse"), R"(mcpFailed(code: 3, reason: "AddressInUse"))"},
      {Error::adminFailed("x"), R"(adminFailed(message: "x"))"},
      {Error::openFailed("/a b/c"), R"(openFailed(path: "/a b/c"))"},
      {Error::queryFailed("say \"hi\"\\\n"), R"(queryFailed(reason: "say \"hi\"\\\n"))"},
      {Error::connectionFailed(std::string("\x01", 1)), R"(connectionFailed(reason: "\u{1}"))"},
      {Error::documentFailed("BadReply"), R"(documentFailed(reason: "BadReply"))"},
      {Error::closed(), "closed"},
      {Error::executeFailed(), "executeFailed"},
      {Error::anotherEngineServing(), "anotherEngineServing"},
      {Error::indexBackfillRequired(), "indexBackfillRequired"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.describe(), c.text);
    // Holds for every case in the table. The file system error checked after the loop is the one
    // that doesn't come from the engine.
    EXPECT_TRUE(c.error.isEngineError());
  }
  EXPECT_FALSE(Error::fileSystem("No such file").isEngineError());
}

TEST(FailureMessage, SentencesForReadingADatabase) {
  // The full sentence for a failed open, with the engine's name for the error in brackets after
  // the database.
  const std::string open =
      "The engine could not open the database people (LmdbEnvOpenFailed). Another program may have its files open, "
      "or the files may be damaged.";
  struct Case { Error error; std::string sentence; };
  // The order of the checks matters. A reason containing "EnvOpen" anywhere, even as "xEnvOpenx",
  // means the files couldn't be opened, and this is tried first: "EnvOpen MapFull" gets that
  // sentence, not the one about size. "MapFull" or "MAP_FULL" comes next, then an empty reason,
  // then a name with an explanation, and last the reason as it stands. Errors with no sentence of
  // their own fall back to their textual form, while a file system error shows just the system's
  // words, without a full stop added.
  const Case cases[] = {
      {Error::queryFailed("LmdbEnvOpenFailed"), open},
      {Error::queryFailed("xEnvOpenx"),
       "The engine could not open the database people (xEnvOpenx). Another program may have its files open, or the "
       "files may be damaged."},
      {Error::queryFailed("MapFull"), "The database people is full for its size limit (MapFull)."},
      {Error::queryFailed("ConnectionLost MAP_FULL"),
       "The database people is full for its size limit (ConnectionLost MAP_FULL)."},
      {Error::queryFailed("EnvOpen MapFull"),
       "The engine could not open the database people (EnvOpen MapFull). Another program may have its files open, "
       "or the files may be damaged."},
      {Error::queryFailed(""),
       "The engine could not read the database people and gave no reason. Most often another program has its files "
       "open (a standalone ostreldb, for example, which can be a different engine version), or its files are "
       "damaged."},
      // A name with an explanation says what happened and what to do, then
      // the name; any other reason stands as the engine gave it.
      {Error::queryFailed("DatabaseNotFound"),
       "The engine could not read the database people: the database isn't there. Choose a database from the list; "
       "it may have been renamed or deleted. (DatabaseNotFound)"},
      {Error::queryFailed("SomethingNew"), "The engine could not read the database people: SomethingNew."},
      {Error::connectionFailed("ConnectionRefused"),
       "The server could not be reached (ConnectionRefused), so people can't be read."},
      {Error::closed(), "The engine is closed, so people can't be read."},
      {Error::executeFailed(), "The database people could not be read: executeFailed."},
      {Error::adminFailed("x"), "The database people could not be read: adminFailed(message: \"x\")."},
      {Error::fileSystem("Permission denied"), "The database people could not be read: Permission denied"},
  };
  // The second argument is the database's name, which is put into the sentence as it is.
  for (const auto& c : cases) EXPECT_EQ(FailureMessage::describe(c.error, "people"), c.sentence);
  // An empty name is not replaced by anything, which leaves two spaces in a row.
  EXPECT_EQ(FailureMessage::describe(Error::closed(), ""), "The engine is closed, so  can't be read.");
  // These sentences need only the name, as no Error lies behind them.
  EXPECT_EQ(FailureMessage::unknownDatabase("people"), "The database people is not in this workspace's data folder.");
  EXPECT_EQ(FailureMessage::unreadableAnswer("people"),
            "The engine answered for people but the answer was not a list of label counts.");
  // A constant rather than a function, since without a connection there is no database to name.
  EXPECT_EQ(FailureMessage::noConnection,
            "There is no connection to an engine. Open a workspace, or connect to a server.");
}

}  // namespace
}  // namespace ostrel::kit
