/*
 * Runs document commands, given as JSON text, through runDocumentEntry and compares the replies,
 * which are single JSON lines ending in a line feed. Each test gets a fresh registry over its own
 * directory, and the whole set is repeated for each storage layout. Commands name their database
 * on every call, so no selection carries over from one call to the next. Refused and failed
 * commands still produce a reply; only a database that cannot be selected produces none, and then
 * the reason goes to the log.
 */
#include "engine/host/document_entry.h"

#include <gtest/gtest.h>

#include "engine/base/log.h"
#include "engine/base/system.h"
#include "tests/engine/documents/document_fixture.h"

namespace ostrel {
namespace {

class DocumentEntryTest : public ::testing::TestWithParam<StorageFormat> {
 protected:
  void SetUp() override { registry_ = test::makeDocumentRegistry(dir_ / "data", GetParam()); }
  // The sink set in the last test captures a local vector by reference, so it must not stay
  // installed for later tests.
  void TearDown() override { setLogSink(nullptr); }

  // A missing reply fails the test but does not stop it: the empty text returned instead lets the
  // caller's comparison run without reading an empty result.
  std::string run(std::string_view database, std::string_view command) {
    auto reply = runDocumentEntry(*registry_, database, command);
    EXPECT_TRUE(reply) << command;
    return reply.value_or("");
  }

  // Declared before the registry so that it is destroyed after it: the registry works on files
  // below this directory.
  test::TempDir dir_;
  std::unique_ptr<Registry> registry_;
};

TEST_P(DocumentEntryTest, UseAndQueryAreRefusedWithoutOpeningTheDatabase) {
  // An op written as the number 0 or the string "5" gets the same refusal as the two named ones.
  for (std::string_view command : {R"({"op":"use","database":"other"})", R"({"op":"query","query":"GET a WHERE b = 1"})",
                                   R"({"op":0})", R"({"op":"5"})"}) {
    EXPECT_EQ(run("fresh", command), "{\"status\":\"error\",\"message\":\"OpNotAllowed\"}\n");
  }
  // Neither the database of the call nor the one named inside the command may be open afterwards,
  // and no directory may have been created.
  EXPECT_EQ(registry_->findService("fresh"), nullptr);
  EXPECT_EQ(registry_->findService("other"), nullptr);
  EXPECT_FALSE(pathExists(dir_ / "data/fresh"));
}

TEST_P(DocumentEntryTest, ParseErrorsAnswerTheirName) {
  EXPECT_EQ(run("db", "{}"), "{\"status\":\"error\",\"code\":\"MissingField\",\"message\":\"MissingField\"}\n");
  EXPECT_EQ(run("db", R"({"op":"ls","op":"ls"})"),
            "{\"status\":\"error\",\"code\":\"DuplicateField\",\"message\":\"DuplicateField\"}\n");
  EXPECT_EQ(run("db", ""),
            "{\"status\":\"error\",\"code\":\"UnexpectedEndOfInput\",\"message\":\"UnexpectedEndOfInput\"}\n");
  // An unknown field is skipped together with its nested array and object, unlike a repeated
  // field, which is an error.
  EXPECT_EQ(run("db", R"({"op":"ls","other":[1,{"x":2}]})"), "{\"status\":\"ok\",\"message\":[]}\n");
}

TEST_P(DocumentEntryTest, EachCallSelectsItsOwnDatabase) {
  std::string stored = run("a", R"({"op":"store","label":"Person","entity":{"name":"Ada"}})");
  EXPECT_TRUE(stored.starts_with(R"({"status":"ok","message":)")) << stored;
  // The store into a must not show up in b; the listing of a after this shows that the entity is
  // still there.
  EXPECT_EQ(run("b", R"({"op":"ls"})"), "{\"status\":\"ok\",\"message\":[]}\n");
  std::string listed = run("a", R"({"op":"ls"})");
  EXPECT_NE(listed.find(R"("name":"Ada")"), std::string::npos) << listed;
  EXPECT_EQ(run("a", R"({"op":"database_info"})"),
            std::string(R"({"status":"ok","message":{"database":"a","id_format":")") +
                (GetParam() == StorageFormat::layoutB ? "label_counter_v1" : "legacy_integer") + "\"}}\n");
}

TEST_P(DocumentEntryTest, CommandErrorsAnswerTheirMessage) {
  // A populated database without the implicit indexes.
  auto service = registry_->openService("full");
  ASSERT_TRUE(service);
  {
    // The vertex is written straight to the graph, not by a document command, which leaves the
    // database populated without the document key index. The block ends the transaction before the
    // command runs.
    auto txn = (*service)->graph().beginWriteTxn();
    ASSERT_TRUE((*service)->graph().addVertex(*txn, "Plain"));
    ASSERT_TRUE(txn->commit());
  }
  EXPECT_EQ(run("full", R"({"op":"store","label":"Person","entity":{"name":"Ada"}})"),
            "{\"status\":\"error\",\"code\":\"ImplicitIndexBackfillRequired\",\"message\":\"ImplicitIndexBackfillRequired: "
            "document key index is missing on a populated database. Stop the server and run ostreldb-admin reindex-all "
            "or create-index before storing documents.\"}\n");
  // A key alone does not identify what to retrieve. The message here is just the code, while the
  // store error above adds an explanation after it.
  EXPECT_EQ(run("full", R"({"op":"retrieve","key":"k"})"),
            "{\"status\":\"error\",\"code\":\"MissingId\",\"message\":\"MissingId\"}\n");
}

TEST_P(DocumentEntryTest, ADatabaseThatCannotBeSelectedAnswersNothing) {
  std::vector<std::string> lines;
  setLogSink([&](LogLevel, std::string_view line) { lines.emplace_back(line); });
  // This calls the entry directly because run() would count the missing reply as a failure.
  EXPECT_FALSE(runDocumentEntry(*registry_, "../escape", R"({"op":"ls"})"));
  EXPECT_EQ(lines, (std::vector<std::string>{"error (ffi): ostreldb_document switchDatabase failed: InvalidDatabaseName"}));
  EXPECT_FALSE(pathExists(dir_ / "escape"));
}

INSTANTIATE_TEST_SUITE_P(Layouts, DocumentEntryTest, ::testing::ValuesIn(test::kDocumentLayouts), test::layoutName);

}  // namespace
}  // namespace ostrel
