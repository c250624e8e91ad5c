// The sentences the app's models make of the kit's failures outside the
// console: what happened, what to do, and the engine's name after them.
#include <gtest/gtest.h>

#include "app/models/engine_model.h"
#include "app/models/management_rules.h"

namespace ostrel::app {
namespace {

TEST(UserSentences, EveryFailureReadsAsASentence) {
  struct Case {
    kit::Error error;
    QString sentence;
  };
  const Case cases[] = {
      {kit::Error::queryFailed("NameTooLong"),
       "A label or a property key is longer than the engine allows (128 characters, and no more than 500 bytes as "
       "UTF-8). Use a shorter name; long text belongs in a property value. (NameTooLong)"},
      {kit::Error::queryFailed(""), "The statement failed."},
      // A document refusal by name, in the engine's own words, or none.
      {kit::Error::documentFailed("DocumentVertexNotFound"),
       "There is no document with that id in this database. Check the id, and that the right database is chosen. "
       "(DocumentVertexNotFound)"},
      {kit::Error::documentFailed("No document has the id 5"), "No document has the id 5"},
      {kit::Error::documentFailed("BadReply"),
       "The document request failed. Search for the code at the end to learn more. (BadReply)"},
      {kit::Error::documentFailed(""), "The engine gave no answer about the document. Try again."},
      // Starting the server or the assistant endpoint.
      {kit::Error::serveFailed(3, "ListenFailed"),
       "The server couldn't start: another program already uses that port. Choose another port in Settings, or "
       "stop the other program. (ListenFailed)"},
      {kit::Error::serveFailed(4, "StartTimeout"),
       "The server couldn't start: it didn't answer within about 10 seconds. Try again; if it happens again, "
       "restart the app. (StartTimeout)"},
      {kit::Error::serveFailed(3, "AccessDenied"),
       "The server couldn't start: this computer didn't allow it the port or the workspace's files. Choose a port "
       "from 1024 up in Settings (lower ones are kept for the system), or check that you may write the workspace "
       "folder. (AccessDenied)"},
      {kit::Error::mcpFailed(3, "AddressNotAvailable"),
       "The assistant endpoint couldn't start: the address to listen on isn't one this computer has. Check this "
       "computer's network settings (its loopback address 127.0.0.1 among them), then start it again. "
       "(AddressNotAvailable)"},
      // A name without an explanation is still followed by the name, and
      // the engine's own sentence stands.
      {kit::Error::mcpFailed(3, "ThreadSpawnFailed"),
       "The assistant endpoint couldn't start. Try again; if it happens again, restart the app. (ThreadSpawnFailed)"},
      {kit::Error::mcpFailed(3, "token too short"), "The assistant endpoint couldn't start: token too short"},
      {kit::Error::serveFailed(2, ""), "The server couldn't start. Try again. (code 2)"},
      {kit::Error::executeFailed(),
       "The engine couldn't carry out the change, and nothing of it was kept. Try again. (executeFailed)"},
  };
  for (const auto& c : cases) EXPECT_EQ(EngineModel::describeForUser(c.error), c.sentence) << c.error.describe();
  // A connection that failed for a named reason.
  EXPECT_EQ(EngineModel::connectionFailureMessage(QStringLiteral("CertificateVerificationFailed"),
                                                  QStringLiteral("10.0.0.5"), 8182),
            "Couldn't connect to 10.0.0.5:8182: the encrypted connection couldn't be set up. Check that the server "
            "offers encryption and that its certificate is trusted on this computer. (CertificateVerificationFailed)");
  EXPECT_EQ(EngineModel::connectionFailureMessage(QStringLiteral("SomethingNew"), QStringLiteral("lab"), 8182),
            "Couldn't connect to lab:8182 (SomethingNew).");
  // The databases' notices read the same.
  EXPECT_EQ(databaseFailureText(kit::Error::queryFailed("InvalidDatabaseName")),
            "That isn't a name a database can have. Use at most 255 bytes, without / or \\ or control characters, "
            "and not \".\" or \"..\". (InvalidDatabaseName)");
}

}  // namespace
}  // namespace ostrel::app
