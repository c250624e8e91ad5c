// The connection protocol: request text, the three checks, and the
// administration operations over a fake connection.
#include <gtest/gtest.h>

#include <deque>

#include "kit/engine/graph_connection.h"
#include "kit/engine/wait.h"

namespace ostrel::kit {
namespace {

using Json = nlohmann::json;

// A request is a single JSON object whose only key is the command name and whose value is the
// arguments object. The expected texts are compared byte for byte, so an added space or line break
// would fail here.
TEST(AdminRequest, IsOneCompactObjectNamedByTheCommand) {
  EXPECT_EQ(adminRequest("list_databases", Json::object()), R"({"list_databases":{}})");
  // Null arguments are sent as an empty object, so a command without arguments has one form on the
  // wire, whichever way the caller writes it.
  EXPECT_EQ(adminRequest("list_databases", nullptr), R"({"list_databases":{}})");
  EXPECT_EQ(adminRequest("add_database", Json{{"db_name", "a b\xC3\xA9"}}), "{\"add_database\":{\"db_name\":\"a b\xC3\xA9\"}}");
  // Ill-formed UTF-8 in a text is replaced, never a failure.
  EXPECT_EQ(adminRequest("x", Json{{"k", "\xFF"}}), "{\"x\":{\"k\":\"\xEF\xBF\xBD\"}}");
}

// Only the text "error" as status makes a failure. A reply that parses but has no status, a
// numeric status or no object at all still succeeds, and the rows with [1,2], {"result":3} and
// status 7 hold that rule.
TEST(AdminReply, ErrorStatusFailsEverythingElseSucceeds) {
  using R = Result<std::optional<std::string>>;
  // The value of a success is the "result" member written back as JSON text, so a string keeps its
  // quotes. No result member gives an empty optional, while a null one gives the text "null";
  // callers such as databases() depend on that difference.
  struct Case { std::string reply; R result; };
  const Case cases[] = {
      {R"({"status":"ok","message":"Database initialized"})", std::optional<std::string>()},
      {R"({"status":"ok","result":["a","b"]})", std::optional<std::string>(R"(["a","b"])")},
      {R"({"status":"ok","result":"text"})", std::optional<std::string>(R"("text")")},
      {R"({"status":"ok","result":null})", std::optional<std::string>("null")},
      {R"([1,2])", std::optional<std::string>()},
      {R"({"result":3})", std::optional<std::string>("3")},
      {R"({"status":7,"result":3})", std::optional<std::string>("3")},
      {R"({"status":"error","message":"Database not found"})", std::unexpected(Error::adminFailed("Database not found"))},
      {R"({"status":"error","message":5})", std::unexpected(Error::adminFailed("The engine rejected the command."))},
      {R"({"status":"error"})", std::unexpected(Error::adminFailed("The engine rejected the command."))},
      // An import's counts, and where a failed one stopped.
      {R"({"status":"ok","message":"Imported","vertices":2,"edges":1})",
       std::optional<std::string>(R"({"edges":1,"vertices":2})")},
      {R"({"status":"error","code":"MalformedImportLine","message":"m","line":5001,"reason":"invalid vertex id",)"
       R"("vertices":4000,"edges":0})",
       std::unexpected(Error::adminFailed(
           "The import stopped at line 5001 (invalid vertex id): a line isn't a vertex or edge record the import "
           "reads. Correct that line in the file. (MalformedImportLine) The 4000 vertices and 0 edges imported "
           "before it stay in the database."))},
      {R"({"status":"error","code":"MalformedImportLine","message":"m","line":2,"reason":"expected object",)"
       R"("vertices":0,"edges":0})",
       std::unexpected(Error::adminFailed(
           "The import stopped at line 2 (expected object): a line isn't a vertex or edge record the import reads. "
           "Correct that line in the file. (MalformedImportLine) Nothing was imported."))},
      {R"({"status":"error","code":"MapFull","message":"Import failed","line":0,"reason":"MapFull",)"
       R"("vertices":1,"edges":1})",
       std::unexpected(Error::adminFailed("The import stopped: MapFull. The 1 vertex and 1 edge imported before it "
                                          "stay in the database."))},
      // A stop for an error name: where on the line (the engine's words,
      // else the field the name is about), what happened, what to do and
      // the name; by the reply's code when the reason is the engine's words.
      {R"({"status":"error","code":"EmptyPropertyKey","message":"Import failed","line":2,)"
       R"("reason":"EmptyPropertyKey","vertices":0,"edges":0})",
       std::unexpected(Error::adminFailed(
           "The import stopped at line 2 (a key in field \"props\"): a property key is empty. Give every property a "
           "name of at least one character. (EmptyPropertyKey) Nothing was imported."))},
      {R"({"status":"error","code":"EmptyPropertyKey","message":"Import failed","line":7,)"
       R"("reason":"EmptyPropertyKey: the second key of \"props\"","vertices":0,"edges":0})",
       std::unexpected(Error::adminFailed(
           "The import stopped at line 7 (the second key of \"props\"): a property key is empty. Give every "
           "property a name of at least one character. (EmptyPropertyKey) Nothing was imported."))},
      {R"({"status":"error","code":"EmptyLabel","message":"Import failed","line":4,)"
       R"("reason":"empty label","vertices":3,"edges":0})",
       std::unexpected(Error::adminFailed(
           "The import stopped at line 4 (empty label): a vertex or edge label is empty. Give every vertex and edge "
           "a label of at least one character. (EmptyLabel) The 3 vertices and 0 edges imported before it stay in "
           "the database."))},
      {R"({"status":"error","code":"NoSpaceLeft","message":"Import failed","line":0,"reason":"NoSpaceLeft",)"
       R"("vertices":0,"edges":0})",
       std::unexpected(Error::adminFailed(
           "The import stopped: there is no room left on the disk or in the database's size limit. Free space on "
           "the disk, then try again. (NoSpaceLeft) Nothing was imported."))},
      // Without all four members the message stands.
      {R"({"status":"error","code":"MalformedImportLine","message":"m","line":3})",
       std::unexpected(Error::adminFailed("m"))},
      // A refusal's code that the message does not explain is explained
      // after it.
      {R"({"status":"error","code":"StandbyReadOnly","message":"Import failed"})",
       std::unexpected(Error::adminFailed("Import failed: this database takes no writes here. Read from it, or make "
                                          "the change where the database can be written. (StandbyReadOnly)"))},
      {R"({"status":"error","code":"IndexBackfillRequired","message":"IndexBackfillRequired: build it first"})",
       std::unexpected(Error::adminFailed("IndexBackfillRequired: build it first"))},
      {R"({"status":"error","code":"SomethingNew","message":"Import failed"})",
       std::unexpected(Error::adminFailed("Import failed"))},
  };
  // The reply is streamed into the failure message, because the rows have no names and the loop
  // would otherwise not tell which one broke.
  for (const auto& c : cases) EXPECT_EQ(adminReply(c.reply), c.result) << c.reply;
  // Text that isn't JSON has its own error kind, so a garbled reply can be told apart from a
  // command the engine turned down. The assertion on the next line ends the test before error() is
  // read from a success.
  auto bad = adminReply("not json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Error::Kind::badJson);
}

// A failed query arrives as ordinary answer text, so it has to be recognised by its form: the text
// must open with ["ERROR: in capitals and close with "]. What stands between them becomes the
// error's text, even when it is empty.
TEST(QueryAnswer, RecognisesOnlyTheWholeErrorArray) {
  using R = Result<std::string>;
  struct Case { std::string answer; R result; };
  // The near misses matter as much as the matches. An unclosed ["ERROR:x and a lower-case
  // ["error:x"] could be real data, so they pass through unchanged as successful answers.
  const Case cases[] = {
      {R"(["ERROR:DatabaseNotFound"])", std::unexpected(Error::queryFailed("DatabaseNotFound"))},
      {R"(["ERROR:"])", std::unexpected(Error::queryFailed(""))},
      {R"(["ERROR:x)", std::string(R"(["ERROR:x)")},
      {R"([1,2])", std::string("[1,2]")},
      {"0", std::string("0")},
      {R"(["error:x"])", std::string(R"(["error:x"])")},
  };
  for (const auto& c : cases) EXPECT_EQ(queryAnswer(c.answer), c.result) << c.answer;
}

// Document replies are judged more strictly than administration replies: without status "ok" they
// fail. So {"message":"x"} is an error with the text x here, while adminReply lets a reply without
// a status succeed.
TEST(DocumentReply, OkGivesTheMessageAsJson) {
  using R = Result<std::string>;
  struct Case { std::string reply; R result; };
  // The message is given as JSON text, so "stored" keeps its quotes and a missing message reads as
  // null. In a failure a message that isn't text leaves the error's text empty. An array and
  // unparsable text share the one error BadReply, with no separate kind for bad JSON.
  const Case cases[] = {
      {R"({"status":"ok","message":"stored"})", std::string(R"("stored")")},
      {R"({"status":"ok","message":{"id":1}})", std::string(R"({"id":1})")},
      {R"({"status":"ok"})", std::string("null")},
      {R"({"status":"error","message":"MissingId"})", std::unexpected(Error::documentFailed("MissingId"))},
      {R"({"status":"error","message":1})", std::unexpected(Error::documentFailed(""))},
      {R"({"message":"x"})", std::unexpected(Error::documentFailed("x"))},
      {R"([1])", std::unexpected(Error::documentFailed("BadReply"))},
      {"not json", std::unexpected(Error::documentFailed("BadReply"))},
  };
  for (const auto& c : cases) EXPECT_EQ(documentReply(c.reply), c.result) << c.reply;
}

// Answers administration commands with scripted replies and records the
// requests.
class FakeConnection : public GraphConnection {
 public:
  // Taken from the front, one for each administration command, so the script must follow the order
  // of the calls. A test has to supply at least as many replies as it sends commands, since
  // front() on an empty deque is undefined.
  std::deque<std::string> replies;
  // Holds the full request texts, oldest first, so back() is the request of the latest operation.
  std::vector<std::string> requests;

  // Completes at once with an empty array and records nothing, because the tests here only look at
  // administration commands.
  void query(std::string, std::string, Completion<std::string> done) override { done(std::string("[]")); }
  // Runs the real adminRequest and adminReply around the scripted text, so the operations
  // inherited from GraphConnection are tested together with the encoding and checks they rely on.
  // The completion runs before the call returns, on the calling thread.
  void adminCommand(std::string command, Json arguments, Completion<std::optional<std::string>> done) override {
    requests.push_back(adminRequest(command, arguments));
    // The reply is copied out before pop_front() destroys the element, and both happen before done
    // runs, so a completion that sends another command would get the next reply.
    std::string reply = replies.front();
    replies.pop_front();
    done(adminReply(reply));
  }
};

// Sorting, an absent result and two results of the wrong shape are checked in turn, each call
// using up one of the four replies.
TEST(AdministrationOperations, DatabasesAreSortedAndMayBeMissing) {
  FakeConnection fake;
  fake.replies = {R"({"status":"ok","result":["b","-x","A","a_1","0"]})", R"({"status":"ok"})",
                  R"({"status":"ok","result":null})", R"({"status":"ok","result":[1]})"};
  // waitFor hands over a completion and returns the result it was called with, which lets the test
  // read as a plain call.
  auto listed = waitFor<std::vector<std::string>>([&](auto done) { fake.databases(std::move(done)); });
  // The order is by byte value: '-' (2D) comes before '0' (30), then 'A' (41), then the lower-case
  // names. A sort that ignored case would put a_1 before A or depend on the locale.
  EXPECT_EQ(listed, (std::vector<std::string>{"-x", "0", "A", "a_1", "b"}));
  EXPECT_EQ(fake.requests.back(), R"({"list_databases":{}})");
  // A success without a result member counts as no databases, not as a failure.
  EXPECT_EQ(waitFor<std::vector<std::string>>([&](auto done) { fake.databases(std::move(done)); }),
            std::vector<std::string>());
  // A null result reaches the operation as the text "null" rather than as an empty optional, so it
  // is refused as a bad shape instead of read as an empty list.
  auto fromNull = waitFor<std::vector<std::string>>([&](auto done) { fake.databases(std::move(done)); });
  ASSERT_FALSE(fromNull);
  EXPECT_EQ(fromNull.error().kind(), Error::Kind::badShape);
  // An array alone isn't enough: its elements have to be text, and a single number fails the whole
  // listing.
  auto fromNumbers = waitFor<std::vector<std::string>>([&](auto done) { fake.databases(std::move(done)); });
  ASSERT_FALSE(fromNumbers);
  EXPECT_EQ(fromNumbers.error().kind(), Error::Kind::badShape);
}

// Unlike the database names, index entries keep the engine's order, and the first of several equal
// ones stays.
TEST(AdministrationOperations, IndexesDropRepeatsAndKeepOrder) {
  FakeConnection fake;
  // The third entry repeats the first but for the extra member x. Members the entry doesn't use
  // are ignored, so the two count as equal and one is dropped.
  fake.replies = {
      R"({"status":"ok","result":[{"element_type":"vertex","property_key":"name","x":1},)"
      R"({"element_type":"edge","property_key":"w"},{"element_type":"vertex","property_key":"name"}]})",
      R"({"status":"ok"})", R"({"status":"ok","result":[{"element_type":"vertex"}]})"};
  auto listed = waitFor<std::vector<IndexEntry>>([&](auto done) { fake.indexes("people", std::move(done)); });
  ASSERT_TRUE(listed);
  // Three entries become two. The vertex entry stays ahead of the edge entry, which a sort by
  // element type would reverse.
  EXPECT_EQ(*listed, (std::vector<IndexEntry>{{"vertex", "name"}, {"edge", "w"}}));
  EXPECT_EQ(listed->front().id(), "vertex.name");
  EXPECT_EQ(fake.requests.back(), R"({"list_indexes":{"db_name":"people"}})");
  EXPECT_EQ(waitFor<std::vector<IndexEntry>>([&](auto done) { fake.indexes("p", std::move(done)); }),
            std::vector<IndexEntry>());
  // One entry without its property_key fails the whole listing rather than being skipped.
  auto missing = waitFor<std::vector<IndexEntry>>([&](auto done) { fake.indexes("p", std::move(done)); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Error::Kind::badShape);
}

TEST(AdministrationOperations, ACountedImportGivesWhatItWroteOrWhereItStopped) {
  FakeConnection fake;
  fake.replies = {
      R"({"status":"ok","message":"Imported","vertices":5,"edges":7})",
      R"({"status":"ok","message":"Imported"})",
      R"({"status":"error","code":"MalformedImportLine","message":"m","line":9,"reason":"duplicate vertex id",)"
      R"("vertices":0,"edges":0})",
  };
  // Every call sends the same command and takes the next reply, so the three expectations below
  // must stay in the order of the replies.
  const auto import = [&] {
    return waitFor<ImportCounts>([&](auto done) { fake.importDatabaseCounted("a", "/tmp/x", std::move(done)); });
  };
  // The first count is vertices and the second is edges, the reverse of the sorted order in
  // adminReply's text. Different numbers, 5 and 7, would show a swap.
  EXPECT_EQ(import(), Result<ImportCounts>(ImportCounts{5, 7}));
  // Both sides are parsed before they are compared, so the order of the members in the request
  // doesn't matter.
  EXPECT_EQ(Json::parse(fake.requests.back()), Json::parse(R"({"import_ndjson":{"db_name":"a","file":"/tmp/x"}})"));
  // A success that reports no counts still succeeds, with zero for both.
  EXPECT_EQ(import(), Result<ImportCounts>(ImportCounts{0, 0}));
  // The text adminReply builds for a stopped import reaches the caller unchanged.
  EXPECT_EQ(import(), Result<ImportCounts>(std::unexpected(Error::adminFailed(
                          "The import stopped at line 9 (duplicate vertex id): a line isn't a vertex or edge record "
                          "the import reads. Correct that line in the file. (MalformedImportLine) Nothing was "
                          "imported."))));
}

TEST(AdministrationOperations, AddIndexSendsBackfillOnlyWhenAllowedAndMapsTheRefusal) {
  FakeConnection fake;
  // The last two replies both contain IndexBackfillRequired, but only the first of them is the
  // refusal. The other merely mentions the name at the end of another failure and carries no code.
  fake.replies = {
      R"({"status":"ok","message":"Index registered"})",
      R"({"status":"ok","message":"Index registered"})",
      R"({"status":"error","code":"IndexBackfillRequired","message":"IndexBackfillRequired: build it offline"})",
      R"({"status":"error","message":"Database not found IndexBackfillRequired"})",
  };
  const auto add = [&](bool allow) {
    return waitFor<void>([&](auto done) { fake.addIndex("p", "vertex", "", "name", allow, std::move(done)); });
  };
  EXPECT_TRUE(add(false));
  // Comparing the whole object shows that allow_backfill is left out when it isn't allowed, not
  // sent as false. The empty label, by contrast, is sent as it is.
  EXPECT_EQ(Json::parse(fake.requests.back()),
            Json::parse(R"({"add_index":{"db_name":"p","element_type":"vertex","label":"","property_key":"name"}})"));
  EXPECT_TRUE(add(true));
  // On a parsed value that isn't const, [] gives null for an absent key, so a missing flag fails
  // this comparison instead of throwing.
  EXPECT_EQ(Json::parse(fake.requests.back())["add_index"]["allow_backfill"], true);
  // The refusal gets an error of its own, which lets a caller tell it from other failures without
  // reading the message.
  EXPECT_EQ(add(false), Result<void>(std::unexpected(Error::indexBackfillRequired())));
  EXPECT_EQ(add(false), Result<void>(std::unexpected(Error::adminFailed("Database not found IndexBackfillRequired"))));
}

TEST(AdministrationOperations, CreateDeleteExportImportSendTheirCommand) {
  FakeConnection fake;
  // The replies match the four calls below in order: three successes, then a failed import without
  // a code, so its message stands alone.
  fake.replies = {R"({"status":"ok","message":"Database initialized"})", R"({"status":"ok","message":"Database deleted"})",
                  R"({"status":"ok","message":"Exported"})", R"({"status":"error","message":"Import failed"})"};
  EXPECT_TRUE(waitFor<void>([&](auto done) { fake.createDatabase("a", std::move(done)); }));
  EXPECT_TRUE(waitFor<void>([&](auto done) { fake.deleteDatabase("a", std::move(done)); }));
  // A path with a space and a letter outside ASCII must arrive as it is, with no shell or URL
  // quoting.
  EXPECT_TRUE(waitFor<void>([&](auto done) { fake.exportDatabase("a", "/tmp/a b\xC3\xA9.ndjson", std::move(done)); }));
  EXPECT_EQ(waitFor<void>([&](auto done) { fake.importDatabase("a", "/tmp/x", std::move(done)); }),
            Result<void>(std::unexpected(Error::adminFailed("Import failed"))));
  // Requests are read by position once all four calls have run, so sent[i] belongs to the i-th
  // call.
  const std::vector<Json> sent = {Json::parse(fake.requests[0]), Json::parse(fake.requests[1]),
                                  Json::parse(fake.requests[2]), Json::parse(fake.requests[3])};
  EXPECT_EQ(sent[0], Json::parse(R"({"add_database":{"db_name":"a"}})"));
  EXPECT_EQ(sent[1], Json::parse(R"({"delete_database":{"db_name":"a"}})"));
  EXPECT_EQ(sent[2], Json::parse("{\"export_file\":{\"db_name\":\"a\",\"file\":\"/tmp/a b\xC3\xA9.ndjson\"}}"));
  EXPECT_EQ(sent[3], Json::parse(R"({"import_ndjson":{"db_name":"a","file":"/tmp/x"}})"));
}

}  // namespace
}  // namespace ostrel::kit
