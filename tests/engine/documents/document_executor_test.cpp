/*
 * Runs document commands, written as JSON text, against real databases and checks the replies and
 * what was stored. A command goes together with a DatabaseSelection into the executor, which works
 * on the database selected there; "use" changes that selection for later commands. The
 * parameterised tests run once per storage layout and branch on layoutB() where document ids or
 * errors differ. The CQL trace sink is shared state outside the fixture, so it is cleared after
 * each test, and the last test builds a registry of its own.
 */
#include "engine/documents/document_executor.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/documents/cql_lexer.h"
#include "engine/documents/document_reply.h"
#include "tests/engine/documents/document_fixture.h"

namespace ostrel {
namespace {

using test::DocumentTest;

Json parse(std::string_view text) { return test::parseJson(text); }

class DocumentExecutorTest : public DocumentTest {
 protected:
  // A test may install a sink that writes to one of its local variables. Left in place, it would
  // be called in a later test after that variable is gone.
  void TearDown() override { setCqlTraceSink({}); }

  // The statement is placed in a JSON value and then serialised, so quotes and line breaks in it
  // are escaped properly; the UPSERT statements, which contain JSON themselves, depend on this.
  Json query(std::string_view statement) {
    Json command = {{"op", "query"}, {"query", std::string(statement)}};
    return ok(jsonText(command));
  }
  Error queryError(std::string_view statement) {
    Json command = {{"op", "query"}, {"query", std::string(statement)}};
    return error(jsonText(command));
  }
};

TEST_P(DocumentExecutorTest, EveryOpButUseAndServerInfoNeedsADatabase) {
  // This selection has had no database chosen, unlike the fixture's own. The loop runs nine of the
  // eleven ops; the other two are "use" and "server_info".
  DatabaseSelection fresh(*registry_);
  for (std::string_view command :
       {R"({"op":"store","entity":{}})", R"({"op":"store_many","entities":[]})", R"({"op":"retrieve","id":1})",
        R"({"op":"delete","id":1})", R"({"op":"query","query":"GET a WHERE b = 1"})", R"({"op":"ls"})",
        R"({"op":"register_index","property_key":"k"})", R"({"op":"is_index_registered","property_key":"k"})",
        R"({"op":"database_info"})"}) {
    std::string out;
    auto done = executeDocumentCommand(command, fresh, out, clock_);
    ASSERT_FALSE(done) << command;
    EXPECT_EQ(done.error(), Error::NoDatabaseSelected) << command;
    // A failed command leaves the output untouched, so a caller can still write an error reply
    // into it.
    EXPECT_TRUE(out.empty());
  }
  EXPECT_EQ(runDocumentCommand(R"({"op":"server_info"})", fresh),
            R"({"status":"ok","message":{"version":"unknown","features":["register_index_backfill",)"
            R"("register_index_optin_backfill","is_index_registered","index_numeric_normalized",)"
            R"("traversal_cancel_on_disconnect","store_many","document_label_counter_id","database_info"]}})"
            "\n");
  // The same failure seen through runDocumentCommand: here the error comes back as a complete
  // reply line and not as an Error value.
  EXPECT_EQ(runDocumentCommand(R"({"op":"database_info"})", fresh),
            "{\"status\":\"error\",\"code\":\"NoDatabaseSelected\",\"message\":\"NoDatabaseSelected\"}\n");
}

TEST_P(DocumentExecutorTest, UseSwitchesTheSelectionForTheCommandsThatFollow) {
  EXPECT_EQ(reply(R"({"op":"use","database":"other"})"), "{\"status\":\"ok\",\"message\":\"Database switched\"}\n");
  EXPECT_EQ(selection_->name(), "other");
  // Switching to a name that was not used before in this test is enough to have a service opened
  // for it.
  EXPECT_TRUE(registry_->findService("other"));
  EXPECT_EQ(reply(R"({"op":"database_info"})"),
            std::string(R"({"status":"ok","message":{"database":"other","id_format":")") +
                (layoutB() ? "label_counter_v1" : "legacy_integer") + "\"}}\n");
  // One document goes into "other", so "ls" lists one entry there and none after switching back to
  // "docs".
  store(parse(R"({"a":1})"));
  EXPECT_EQ(ok(R"({"op":"ls"})").size(), 1u);
  ok(R"({"op":"use","database":"docs"})");
  EXPECT_EQ(ok(R"({"op":"ls"})").size(), 0u);

  EXPECT_EQ(error(R"({"op":"use"})"), Error::MissingDatabaseName);
  EXPECT_EQ(error(R"({"op":"use","database":"../x"})"), Error::InvalidDatabaseName);
  // Neither refused "use" changed the selection, so later commands still go to "docs".
  EXPECT_EQ(selection_->name(), "docs");
}

TEST_P(DocumentExecutorTest, StoreChecksItsFields) {
  EXPECT_EQ(error(R"({"op":"store"})"), Error::MissingProperties);
  EXPECT_EQ(error(R"({"op":"store","entity":null})"), Error::MissingProperties);
  EXPECT_EQ(error(R"({"op":"store","entity":[1]})"), Error::InvalidRequest);
  EXPECT_EQ(error(R"({"op":"store","entity":"x"})"), Error::InvalidRequest);

  Json id = store(parse(R"({"name":"Ada"})"));
  if (layoutB()) {
    // Layout B names a document by its label and a number counted within that label, so the first
    // Person is 1.
    EXPECT_EQ(jsonText(id), R"({"_label":"Person","_id":1})");
    // When the command's id and the entity's own "_label" or "_id" both name the document, they
    // have to agree. Otherwise the store is refused and neither side wins.
    EXPECT_EQ(error(R"({"op":"store","id":{"_label":"Person","_id":1},"entity":{"_label":"Other"}})"),
              Error::DocumentLabelMismatch);
    EXPECT_EQ(error(R"({"op":"store","id":{"_label":"Person","_id":1},"entity":{"_id":2}})"),
              Error::DocumentIdMismatch);
    EXPECT_EQ(error(R"({"op":"store","id":{"_label":"Person"},"entity":{}})"), Error::MissingId);
    EXPECT_EQ(error(R"({"op":"store","entity":{"_id":1}})"), Error::MissingDocumentLabel);
    // For this error the message is a sentence of its own, while the code stays the plain error
    // name that clients can match.
    EXPECT_EQ(reply(R"({"op":"store","entity":{"_id":1}})"),
              "{\"status\":\"error\",\"code\":\"MissingDocumentLabel\",\"message\":\"Layout B document _id requires "
              "_label (the real vertex label).\"}\n");
    EXPECT_EQ(error(R"({"op":"store","entity":{"_label":5}})"), Error::InvalidDocumentLabel);
    EXPECT_EQ(error(R"({"op":"store","label":"Other","entity":{"_label":"Person","_id":1}})"),
              Error::DocumentLabelMismatch);
    // The entity's own "_label" and "_id" name the document as well.
    EXPECT_EQ(jsonText(ok(R"({"op":"store","entity":{"_label":"Person","_id":1,"age":36}})")), jsonText(id));
  } else {
    // Layout A names a document by its vertex id, a positive integer.
    ASSERT_TRUE(id.is_number_integer());
    EXPECT_GT(id.get<std::int64_t>(), 0);
    EXPECT_EQ(error(R"({"op":"store","id":"1","entity":{}})"), Error::InvalidDocumentId);
    EXPECT_EQ(error(R"({"op":"store","id":-1,"entity":{}})"), Error::InvalidDocumentId);
    // Only the age is sent, under the id of the stored document, so the reads below show whether
    // the existing name survives.
    Json again = {{"op", "store"}, {"id", id}, {"entity", {{"age", 36}}}};
    EXPECT_EQ(ok(jsonText(again)), id);
  }
  Json read = retrieve(id);
  // Storing to an existing id merges: the new age is added and the name that was not sent is kept.
  EXPECT_EQ(read["name"], "Ada");
  EXPECT_EQ(read["age"], 36);
  // The count is still one, so the update made no second vertex and the refused stores left
  // nothing behind.
  EXPECT_EQ(vertexCount(), 1u);
}

TEST_P(DocumentExecutorTest, StoreManyAnswersIdsInItemOrder) {
  Json ids = ok(R"({"op":"store_many","label":"Person","entities":[{"n":1},{"n":2},{"n":3}]})");
  ASSERT_EQ(ids.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(retrieve(ids[i])["n"], static_cast<int>(i + 1));
  if (layoutB()) {
    EXPECT_EQ(jsonText(ids), R"([{"_label":"Person","_id":1},{"_label":"Person","_id":2},{"_label":"Person","_id":3}])");
  } else {
    // Layout A: the vertex ids, positive integers, in item order.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      ASSERT_TRUE(ids[i].is_number_integer());
      // Each id must be greater than the one before it, and the first greater than 0. The exact
      // values are not fixed for this layout.
      EXPECT_GT(ids[i].get<std::int64_t>(), i == 0 ? 0 : ids[i - 1].get<std::int64_t>());
    }
  }
  EXPECT_EQ(jsonText(ok(R"({"op":"store_many","entities":[]})")), "[]");

  // With a key, items holding a stored key value update that document.
  Json keyed = ok(R"({"op":"store_many","label":"Person","key":"n","entities":[{"n":2,"x":"two"},{"n":4}]})");
  ASSERT_EQ(keyed.size(), 2u);
  // The item with n = 2 finds the second document and updates it, while n = 4 finds none and is
  // added. Three vertices therefore become four, not five.
  EXPECT_EQ(jsonText(keyed[0]), jsonText(ids[1]));
  EXPECT_EQ(retrieve(ids[1])["x"], "two");
  EXPECT_EQ(vertexCount(), 4u);

  // One bad item fails the batch before anything is stored.
  EXPECT_EQ(error(R"({"op":"store_many","entities":[{"n":9},5]})"), Error::InvalidRequest);
  EXPECT_EQ(error(R"({"op":"store_many","entities":{"n":9}})"), Error::InvalidRequest);
  EXPECT_EQ(error(R"({"op":"store_many"})"), Error::MissingProperties);
  if (layoutB()) {
    // In each of these batches the first item is acceptable on its own, so an implementation that
    // stored items while checking them would leave a vertex behind.
    EXPECT_EQ(error(R"({"op":"store_many","label":"Other","entities":[{"n":9},{"_label":"Person"}]})"),
              Error::DocumentLabelMismatch);
    EXPECT_EQ(error(R"({"op":"store_many","entities":[{"n":9},{"_label":7}]})"), Error::InvalidDocumentLabel);
    EXPECT_EQ(error(R"({"op":"store_many","entities":[{"n":9},{"_id":1}]})"), Error::MissingDocumentLabel);
    // Key and id can disagree in two ways. The value n = 1 belongs to document 1 while the item
    // says 3, which is an id mismatch. The value n = 77 belongs to no document, but document 3
    // exists and holds n = 3, which is a key mismatch.
    EXPECT_EQ(error(R"({"op":"store_many","key":"n","entities":[{"n":1,"_label":"Person","_id":3}]})"),
              Error::DocumentIdMismatch);
    EXPECT_EQ(error(R"({"op":"store_many","key":"n","entities":[{"n":77,"_label":"Person","_id":3}]})"),
              Error::DocumentKeyMismatch);
  }
  // The count is unchanged since the keyed batch, so none of the failed batches stored anything.
  EXPECT_EQ(vertexCount(), 4u);
}

TEST_P(DocumentExecutorTest, RetrieveByKeyAndValue) {
  store(parse(R"({"email":"ada@x","address":{"city":"Paris"}})"));
  Json found = ok(R"({"op":"retrieve","key":"email","value":"ada@x"})");
  EXPECT_EQ(found["address"]["city"], "Paris");  // children inline
  // A lookup by key that matches nothing is a success with null as its message. The CQL form of
  // the same lookup answers VertexNotFound instead.
  EXPECT_EQ(jsonText(ok(R"({"op":"retrieve","key":"email","value":"nobody"})")), "null");
  EXPECT_EQ(reply(R"({"op":"retrieve","key":"email","value":"nobody"})"), "{\"status\":\"ok\",\"message\":null}\n");
  // Key and value only work as a pair; one without the other counts as no id given.
  EXPECT_EQ(error(R"({"op":"retrieve","key":"email"})"), Error::MissingId);
  EXPECT_EQ(error(R"({"op":"retrieve","value":"x"})"), Error::MissingId);
  EXPECT_EQ(error(R"({"op":"retrieve","key":"email","value":[1]})"), Error::UnsupportedKeyValueType);
  EXPECT_EQ(error(R"({"op":"delete"})"), Error::MissingId);
}

TEST_P(DocumentExecutorTest, CqlGetWhereWithChildren) {
  Json id = store(parse(R"({"name":"Ada","age":42,"score":4.5,"address":{"city":"Paris"}})"));
  Json plain = query("GET Person WHERE name = 'Ada'");
  EXPECT_EQ(plain["age"], 42);
  // Without WITH children, a nested object is returned as a reference that carries its class,
  // built from the parent's label and the property name, but none of its own fields.
  EXPECT_FALSE(plain["address"].contains("city"));  // a reference
  EXPECT_EQ(plain["address"]["_class"], "Person:address");

  // The name after GET does not narrow the search: "x" finds the Person as well. Keywords work in
  // any case, and blanks around the statement are ignored.
  Json full = query("  get x where name = 'Ada' WITH children  \n");
  EXPECT_EQ(full["address"]["city"], "Paris");
  // Compared as text, so CQL with children and a plain retrieve must agree in key order as well as
  // in values.
  EXPECT_EQ(jsonText(full), jsonText(retrieve(id)));

  EXPECT_EQ(query("GET x WHERE age = 42")["name"], "Ada");
  EXPECT_EQ(query("GET x WHERE score = 4.5")["name"], "Ada");
  // A nested object is stored as a document of its own and can be found by its own fields, here
  // the address by its city. Words after a complete statement are ignored, and a keyword such as
  // "get" may serve as the name.
  EXPECT_EQ(query("GET x WHERE city = 'Paris' WITH CHILDREN and more")["city"], "Paris");
  EXPECT_EQ(query("GET get WHERE name = 'Ada' whatever")["age"], 42);

  struct Case {
    std::string_view statement;
    Error error;
  };
  // The second statement is given an explicit length of 6 because it contains a zero byte, which
  // would otherwise end the literal early; that byte counts as blank. A number such as 1.2.3
  // passes the lexer and is refused only when its value is read. Trailing words are ignored, but
  // WITH must be followed by children.
  const Case kCases[] = {
      {"", Error::EmptyQuery},
      {std::string_view(" \t\r\n\0 ", 6), Error::EmptyQuery},
      {"FETCH x WHERE a = 1", Error::SyntaxError},
      {"'x'", Error::SyntaxError},
      {"GET", Error::SyntaxError},
      {"GET x", Error::SyntaxError},
      {"GET x name = 'Ada'", Error::SyntaxError},
      {"GET x WHERE 'name' = 'Ada'", Error::SyntaxError},
      {"GET x WHERE name 'Ada'", Error::SyntaxError},
      {"GET x WHERE name = Ada", Error::SyntaxError},
      {"GET x WHERE name = -", Error::SyntaxError},
      {"GET x WHERE name = 1.2.3", Error::SyntaxError},
      {"GET x WHERE name = 'Ada' WITH", Error::SyntaxError},
      {"GET x WHERE name = 'Ada' WITH kids", Error::SyntaxError},
      {"GET x WHERE name = 'Bob'", Error::VertexNotFound},
      {"GET x WHERE age = 42.5", Error::VertexNotFound},
      {"UPSERT", Error::InvalidJson},
      {"UPSERT {\"a\":", Error::InvalidJson},
      {"UPSERT not json", Error::InvalidJson},
  };
  for (const auto& c : kCases) EXPECT_EQ(queryError(c.statement), c.error) << c.statement;
  EXPECT_EQ(error(R"({"op":"query"})"), Error::MissingQuery);
}

TEST_P(DocumentExecutorTest, CqlUpsertStoresADocument) {
  // An upsert answers with an empty object and not with the new id, so the document has to be
  // looked up to be checked.
  EXPECT_EQ(jsonText(query("UPSERT \n {\"_class\":\"Note\",\"text\":\"hi\"}")), "{}");
  Json found = query("GET n WHERE text = 'hi'");
  EXPECT_EQ(found["_class"], "Note");
  if (layoutB()) {
    // No label was given, so layout B takes it from "_class".
    EXPECT_EQ(found["_label"], "Note");
  }
  // The array is valid JSON but not an object, which gives a different error from the InvalidJson
  // of unreadable text.
  EXPECT_EQ(queryError("upsert [1]"), Error::InvalidEntity);
  EXPECT_EQ(vertexCount(), 1u);
}

TEST_P(DocumentExecutorTest, CqlGetDoesNotWaitForAWriter) {
  store(parse(R"({"name":"Ada"})"));
  // A write transaction held open: a lookup that needed one would wait here.
  auto writer = graph().beginWriteTxn();
  ASSERT_TRUE(writer);
  Json found;
  // The query runs on a second thread while this one keeps the write transaction open. Joining
  // before the abort proves that the read finished with the writer still active; if reads had to
  // wait for it, the test would hang here.
  std::thread reader([&] { found = query("GET x WHERE name = 'Ada'"); });
  reader.join();
  writer->abort();
  EXPECT_EQ(found["name"], "Ada");
}

TEST_P(DocumentExecutorTest, TheTokenTraceIsWrittenOnlyWhenSwitchedOn) {
  store(parse(R"({"name":"Ada"})"));
  std::vector<std::string> lines;
  setCqlTraceSink({});
  query("GET x WHERE name = 'Ada'");
  EXPECT_TRUE(lines.empty());

  setCqlTraceSink([&](std::string_view line) { lines.emplace_back(line); });
  // The comma is skipped by the lexer and does not break the statement. It sits at index 5, after
  // "GET", a space and "x", and its line appears between the tokens around it, so the trace
  // follows the order of reading.
  query("GET x, WHERE name = 'Ada'");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[CQL] Token: tag=get, slice='GET'",
                       "[CQL] Token: tag=identifier, slice='x'",
                       "[CQL] Unrecognized character: 0x2c (',') at index 5",
                       "[CQL] Token: tag=where, slice='WHERE'",
                       "[CQL] Token: tag=identifier, slice='name'",
                       "[CQL] Token: tag=equals, slice='='",
                       "[CQL] Token: tag=string_literal, slice='Ada'",
                       "[CQL] Token: tag=eof, slice=''",
                   }));
}

TEST_P(DocumentExecutorTest, IndexRegistration) {
  EXPECT_EQ(error(R"({"op":"register_index"})"), Error::MissingProperties);
  EXPECT_EQ(error(R"({"op":"is_index_registered"})"), Error::MissingProperties);
  EXPECT_EQ(ok(R"({"op":"is_index_registered","property_key":"email"})"), false);
  // An empty database needs no backfill.
  EXPECT_EQ(ok(R"({"op":"register_index","property_key":"email"})"), "Index registered");
  EXPECT_EQ(ok(R"({"op":"is_index_registered","property_key":"email"})"), true);
  // An index registered without a label also answers for a single label, but vertices and edges
  // are kept apart, so the same key is still unregistered for edges.
  EXPECT_EQ(ok(R"({"op":"is_index_registered","property_key":"email","label":"Person"})"), true);
  EXPECT_EQ(ok(R"({"op":"is_index_registered","property_key":"email","element_type":"edge"})"), false);

  store(parse(R"({"name":"Ada"})"));
  // Once a document is stored, a new index would have to be filled from existing data, so it is
  // refused unless the command allows that. An explicit false is treated like leaving the member
  // out.
  EXPECT_EQ(error(R"({"op":"register_index","property_key":"name"})"), Error::IndexBackfillRequired);
  EXPECT_EQ(reply(R"({"op":"register_index","property_key":"name","allow_backfill":false})"),
            "{\"status\":\"error\",\"code\":\"IndexBackfillRequired\",\"message\":\"IndexBackfillRequired: database is "
            "populated. Stop the server and run ostreldb-admin create-index, or pass allow_backfill=true knowingly; "
            "the server will block during one backfill transaction.\"}\n");
  // The refusals registered nothing, so the later call with allow_backfill still has the work to
  // do.
  EXPECT_EQ(ok(R"({"op":"is_index_registered","property_key":"name"})"), false);
  EXPECT_EQ(ok(R"({"op":"register_index","property_key":"name","allow_backfill":true})"), "Index registered");
  EXPECT_EQ(ok(R"({"op":"is_index_registered","property_key":"name"})"), true);
  // The edge index needs no permission here, although a vertex is already stored.
  EXPECT_EQ(ok(R"({"op":"register_index","element_type":"edge","property_key":"w"})"), "Index registered");
  EXPECT_EQ(ok(R"({"op":"is_index_registered","element_type":"edge","property_key":"w"})"), true);
}

TEST_P(DocumentExecutorTest, ErrorRepliesNameTheError) {
  // Commands that cannot even be parsed still get a complete reply line ending in a newline, with
  // the error name as both code and message.
  EXPECT_EQ(reply("{}"), "{\"status\":\"error\",\"code\":\"MissingField\",\"message\":\"MissingField\"}\n");
  EXPECT_EQ(reply(R"({"op":"ls","op":"ls"})"),
            "{\"status\":\"error\",\"code\":\"DuplicateField\",\"message\":\"DuplicateField\"}\n");
  EXPECT_EQ(reply("not json"), "{\"status\":\"error\",\"code\":\"SyntaxError\",\"message\":\"SyntaxError\"}\n");
}

// Repeats each parameterised test for every entry of kDocumentLayouts, with the layout's name in
// the test name. Tests declared with plain TEST are not repeated.
INSTANTIATE_TEST_SUITE_P(Layouts, DocumentExecutorTest, ::testing::ValuesIn(test::kDocumentLayouts), test::layoutName);

// The store's own index registration, not a stand-in.
TEST(DocumentIndexes, TheStoreRegistersTheImplicitIndexesItself) {
  // Declared first and so destroyed last, after the selection and the registry that work on files
  // below it.
  test::TempDir dir;
  RegistrySettings settings;
  settings.rootPath = dir / "data";
  settings.defaultMapSize = 64ull << 20;
  // The registry gets its layout B opener explicitly, since this test does not use the fixture
  // that prepares one.
  settings.layoutBOpener = openLayoutB;
  auto registry = Registry::init(std::move(settings));
  DatabaseSelection selection(*registry);
  ASSERT_TRUE(selection.switchDatabase("docs"));
  // The entity's "_key" names "email" as its key property. No register_index command has been sent
  // at this point, so the indexes found below can only come from the store itself.
  ASSERT_EQ(runDocumentCommand(R"({"op":"store","label":"P","entity":{"_key":"email","email":"a@x"}})", selection),
            "{\"status\":\"ok\",\"message\":{\"_label\":\"P\",\"_id\":1}}\n");
  for (const char* key : {"_id", "_class", "email"}) {
    std::string command = std::string(R"({"op":"is_index_registered","property_key":")") + key + "\"}";
    EXPECT_EQ(runDocumentCommand(command, selection), "{\"status\":\"ok\",\"message\":true}\n") << key;
  }
  // Registering an index that already exists succeeds with the usual answer, and the lookup after
  // it shows that the entries are still usable.
  EXPECT_EQ(runDocumentCommand(R"({"op":"register_index","property_key":"email","allow_backfill":true})", selection),
            "{\"status\":\"ok\",\"message\":\"Index registered\"}\n");
  std::string found = runDocumentCommand(R"({"op":"retrieve","key":"email","value":"a@x"})", selection);
  EXPECT_NE(found.find(R"("email":"a@x")"), std::string::npos) << found;
}

}  // namespace
}  // namespace ostrel
