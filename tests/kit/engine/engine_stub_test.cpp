// The engine bridge against a recording stub of the engine's C functions:
// which thread calls, in which order, copy before release, and how each
// answer and code maps to a result.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "kit/engine/engine.h"
#include "kit/engine/wait.h"
#include "tests/kit/engine/kit_test_support.h"
#include "tests/kit/engine/stub_api.h"

namespace ostrel::kit {
namespace {

using test::Stub;
using test::StubScript;

// Runs each test against an Engine wired to the stub's functions instead of the real engine's. The
// stub is one shared object: it holds the script for its answers and the record of calls, so
// open() has to reset it for each engine. A test that opens several engines closes and releases
// each one itself; TearDown sees to one that is still held.
class EngineStubTest : public ::testing::Test {
 protected:
  // The script is set twice. The first reset makes it hold while the engine opens; the second
  // keeps the script but drops the calls that opening made, such as init, so calls()[0] is the
  // first call the test itself causes.
  void open(StubScript script = {}) {
    Stub::instance().reset(script);
    auto opened = waitFor<std::shared_ptr<Engine>>(
        [&](auto done) { Engine::open(dir_ / "data", 1 << 20, std::move(done), Stub::api()); });
    ASSERT_TRUE(opened) << opened.error().describe();
    engine_ = *opened;
    Stub::instance().reset(script);
  }
  // Releasing an engine that is still open asserts in debug builds, so it is closed first. Tests
  // that have already reset engine_ skip this.
  void TearDown() override {
    if (engine_) waitForDone([&](auto done) { engine_->close(std::move(done)); });
  }
  // The database is always "people". The call blocks until the completion has run, so the stub's
  // record of it can be read straight after.
  Result<std::string> query(std::string script) {
    return waitFor<std::string>([&](auto done) { engine_->query(script, "people", std::move(done)); });
  }

  // Declared before engine_, so it is destroyed after it: members go in reverse order, and the
  // engine is released while its folder object still exists.
  test::TempDir dir_;
  std::shared_ptr<Engine> engine_;
};

// Six calls are queued without waiting for any of them. Jobs run first in, first out, so the last
// one completing means the other five have reached the stub.
TEST_F(EngineStubTest, EveryCallRunsOnTheEngineThreadInCallOrder) {
  open();
  std::promise<void> last;
  engine_->query("q1", "db", [](auto) {});
  engine_->queryReadOnly("q2", "db", [](auto) {});
  engine_->document("{}", "db", [](auto) {});
  engine_->execute("q3", "db", [](auto) {});
  engine_->adminCommand("list_databases", {}, [](auto) {});
  // The only completion that signals. It refers to a local promise, so the wait below must come
  // before the test returns.
  engine_->isServing([&](auto) { last.set_value(); });
  last.get_future().wait();
  const auto calls = Stub::instance().calls();
  std::vector<std::string> order;
  for (const auto& call : calls) {
    // Two checks make up the rule: no call runs on the test's thread, and each runs on the same
    // thread as the first.
    EXPECT_NE(call.thread, std::this_thread::get_id()) << call.function;
    EXPECT_EQ(call.thread, calls.front().thread) << call.function;
    // Releases fall between the calls, one after an answer that was text, and would blur the order
    // compared here. The next test looks at them.
    if (call.function != "free") order.push_back(call.function);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"query", "query_readonly", "document", "execute", "admin_command",
                                             "is_serving"}));
  // The engine's function takes the database first and the script second, the reverse of
  // Engine::query. Index 0 is safe to use because nothing can be released before the first query.
  EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"db", "q1"}));
}

// The answer holds a valid two-byte character, C3 A9, and a lone FF byte, which is never valid
// UTF-8. The first must come through untouched and the second must become EF BF BD, the
// replacement character U+FFFD.
TEST_F(EngineStubTest, AnswersAreCopiedThenReleasedOnceRepairingUtf8) {
  StubScript script;
  script.queryAnswer = "[\"caf\xC3\xA9\",\"\xFF\"]";
  open(script);
  EXPECT_EQ(query("g.V()"), Result<std::string>("[\"caf\xC3\xA9\",\"\xEF\xBF\xBD\"]"));
  const auto calls = Stub::instance().calls();
  // Exactly two calls: a second free, or none, fails here before the indexes below are used.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].function, "query");
  EXPECT_EQ(calls[1].function, "free");
  EXPECT_EQ(calls[1].thread, calls[0].thread);
  // The released text still has its FF byte, so the repair was made in the copy and the engine's
  // own buffer was not changed.
  EXPECT_EQ(Stub::instance().freedTexts(), (std::vector<std::string>{"[\"caf\xC3\xA9\",\"\xFF\"]"}));
}

TEST_F(EngineStubTest, AnswersMapToResultsOrErrors) {
  struct Case {
    std::string name;
    StubScript script;
    // Results of different types are all brought to Result<std::string>, so that one table can
    // hold every kind of call.
    std::function<Result<std::string>(Engine&)> run;
    Result<std::string> expected;
  };
  // Wraps a call that completes with text into the shape of Case::run. The inner lambda captures
  // the call by value because it outlives this function's parameter.
  const auto text = [](auto call) {
    return [call](Engine& engine) { return waitFor<std::string>([&](auto done) { call(engine, std::move(done)); }); };
  };
  const auto runQuery = text([](Engine& e, Completion<std::string> d) { e.query("s", "db", std::move(d)); });
  const auto runReadOnly = text([](Engine& e, Completion<std::string> d) { e.queryReadOnly("s", "db", std::move(d)); });
  const auto runDocument = text([](Engine& e, Completion<std::string> d) { e.document("{}", "db", std::move(d)); });
  // adminCommand completes with an optional text. A success without text would turn into "(none)",
  // which no case expects, so it can't pass for an answer.
  const auto runAdmin = [](Engine& engine) -> Result<std::string> {
    auto result = waitFor<std::optional<std::string>>(
        [&](auto done) { engine.adminCommand("list_databases", {}, std::move(done)); });
    if (!result) return std::unexpected(result.error());
    return result->value_or("(none)");
  };
  // execute has no value to give back, so success is written as "ok" to fit the table.
  const auto runExecute = [](Engine& engine) -> Result<std::string> {
    auto result = waitFor<void>([&](auto done) { engine.execute("s", "db", std::move(done)); });
    if (!result) return std::unexpected(result.error());
    return std::string("ok");
  };
  // Each script departs from the default answers in one field, so a failing case points at one
  // mapping.
  StubScript nullQuery, errorQuery, nullDocument, badDocument, errorDocument, nullAdmin, errorAdmin, noExecute;
  nullQuery.queryAnswer = std::nullopt;
  // A failed query still answers with text: an array whose entry starts with "ERROR:". The bridge
  // strips that prefix, which leaves DatabaseNotFound as the reason.
  errorQuery.queryAnswer = R"(["ERROR:DatabaseNotFound"])";
  nullDocument.documentAnswer = std::nullopt;
  badDocument.documentAnswer = "not json";
  // Documents and admin commands report failure in another form, an object with a status and a
  // message; the message becomes the error's text.
  errorDocument.documentAnswer = R"({"status":"error","message":"MissingId"})";
  nullAdmin.adminAnswer = std::nullopt;
  errorAdmin.adminAnswer = R"({"status":"error","message":"Database not found"})";
  noExecute.executeResult = false;
  // A null answer gives an empty reason for queries and documents but a fixed sentence for admin
  // commands. Text that isn't JSON, in answer to a document, becomes the reason BadReply. Both
  // query calls read the same scripted answer, so they must map it alike.
  const Case cases[] = {
      {"query", {}, runQuery, "[]"},
      {"query null", nullQuery, runQuery, std::unexpected(Error::queryFailed(""))},
      {"query error", errorQuery, runQuery, std::unexpected(Error::queryFailed("DatabaseNotFound"))},
      {"read-only null", nullQuery, runReadOnly, std::unexpected(Error::queryFailed(""))},
      {"read-only error", errorQuery, runReadOnly, std::unexpected(Error::queryFailed("DatabaseNotFound"))},
      {"document", {}, runDocument, "\"done\""},
      {"document null", nullDocument, runDocument, std::unexpected(Error::documentFailed(""))},
      {"document not json", badDocument, runDocument, std::unexpected(Error::documentFailed("BadReply"))},
      {"document error", errorDocument, runDocument, std::unexpected(Error::documentFailed("MissingId"))},
      {"admin", {}, runAdmin, R"(["b","a"])"},
      {"admin null", nullAdmin, runAdmin, std::unexpected(Error::adminFailed("The engine could not run the command."))},
      {"admin error", errorAdmin, runAdmin, std::unexpected(Error::adminFailed("Database not found"))},
      {"execute", {}, runExecute, "ok"},
      {"execute false", noExecute, runExecute, std::unexpected(Error::executeFailed())},
  };
  for (const auto& c : cases) {
    open(c.script);
    EXPECT_EQ(c.run(*engine_), c.expected) << c.name;
    // Close comes before the release on every pass; otherwise assigning the next engine in open()
    // would drop one that is still open.
    waitForDone([&](auto done) { engine_->close(std::move(done)); });
    engine_.reset();
  }
}

// The engine's detail of where and what rides with a failed query's error
// when it explains that error, and only then.
TEST_F(EngineStubTest, FailedQueriesCarryTheEnginesDetail) {
  struct Case {
    std::string detail;
    std::string expected;
  };
  // The detail is kept when it starts with the error's own name and says more than that. A detail
  // of another error is dropped, and so is the bare name, since it adds nothing to the reason.
  const Case cases[] = {
      {"DatabaseNotFound at position 2: somewhere", "DatabaseNotFound at position 2: somewhere"},
      {"OtherError at position 2: not this one", ""},
      {"DatabaseNotFound", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    StubScript script;
    script.queryAnswer = R"(["ERROR:DatabaseNotFound"])";
    script.lastErrorDetail = c.detail;
    open(script);
    auto answer = waitFor<std::string>([&](auto done) { engine_->query("s", "db", std::move(done)); });
    ASSERT_FALSE(answer) << c.detail;
    // The expected error is built without a detail, yet the first case must equal it: the detail
    // takes no part in equality and is compared on its own below.
    EXPECT_EQ(answer.error(), Error::queryFailed("DatabaseNotFound")) << c.detail;
    EXPECT_EQ(answer.error().detail(), c.expected) << c.detail;
    waitForDone([&](auto done) { engine_->close(std::move(done)); });
    engine_.reset();
  }
}

TEST_F(EngineStubTest, ServeCodesMapAndTheReasonIsReadRightAfterTheCall) {
  struct Case { int code; std::string reason; Result<void> expected; };
  // Codes 0 and 1 both count as success, and 5 has an error of its own. The reason is used for
  // code 3 alone: code 4 is scripted with "StartTimeout", yet its error must carry an empty
  // reason.
  const Case cases[] = {
      {0, "", {}},
      {1, "", {}},
      {2, "", std::unexpected(Error::serveFailed(2, ""))},
      {3, "AddressInUse", std::unexpected(Error::serveFailed(3, "AddressInUse"))},
      {4, "StartTimeout", std::unexpected(Error::serveFailed(4, ""))},
      {5, "", std::unexpected(Error::anotherEngineServing())},
      {7, "", std::unexpected(Error::serveFailed(7, ""))},
  };
  for (const auto& c : cases) {
    StubScript script;
    script.serveCode = c.code;
    script.serveError = c.reason;
    open(script);
    EXPECT_EQ(waitFor<void>([&](auto done) { engine_->serve(8182, "127.0.0.1", "people", std::move(done)); }),
              c.expected)
        << c.code;
    const auto calls = Stub::instance().calls();
    ASSERT_GE(calls.size(), 1u);
    // The stub records arguments as text, database first, then host and port. The port 8182
    // therefore shows as "8182", and a null pointer as "(null)".
    EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"people", "127.0.0.1", "8182", "(null)"}));
    // For code 3 the reason must be fetched by the very next call and on the same thread, so that
    // no other job can come between the failure and its reason.
    if (c.code == 3) {
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_EQ(calls[1].function, "serve_error");
      EXPECT_EQ(calls[1].thread, calls[0].thread);
    }
    waitForDone([&](auto done) { engine_->close(std::move(done)); });
    engine_.reset();
  }
}

TEST_F(EngineStubTest, StartMcpNamesTheWorkspaceRegistersTheExtractorThenStarts) {
  struct Case { int code; std::string reason; Result<void> expected; };
  const std::string token = "0123456789abcdef-secret";
  // Unlike serve, code 5 has no error of its own here and stays a plain mcpFailed.
  const Case cases[] = {
      {0, "", {}},
      {1, "", {}},
      {2, "", std::unexpected(Error::mcpFailed(2, ""))},
      {3, "NotImplemented", std::unexpected(Error::mcpFailed(3, "NotImplemented"))},
      // The token never reaches an error text, even when the engine's reason holds it.
      {3, "BadToken " + token, std::unexpected(Error::mcpFailed(3, "BadToken <token>"))},
      {5, "", std::unexpected(Error::mcpFailed(5, ""))},
  };
  for (const auto& c : cases) {
    StubScript script;
    script.mcpCode = c.code;
    script.mcpError = c.reason;
    open(script);
    McpStartOptions options;
    options.port = 8765;
    options.token = token;
    options.ragDatabase = "brain";
    // Several sources travel as one argument joined by line breaks: "a" and "b" arrive as "a\nb".
    options.sources = {"a", "b"};
    options.workspace = "Research";
    options.host = "OstrelDB Desktop";
    EXPECT_EQ(waitFor<void>([&](auto done) { engine_->startMCP(options, std::move(done)); }), c.expected) << c.code;
    const auto calls = Stub::instance().calls();
    // Workspace, extractor and host must all be set before the start call. The count is only a
    // lower bound, so calls that follow mcp_start are not checked.
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[0].function, "mcp_set_workspace");
    EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"Research"}));
    EXPECT_EQ(calls[1].function, "mcp_set_text_extractor");
    EXPECT_EQ(calls[2].function, "mcp_set_host");
    EXPECT_EQ(calls[2].arguments, (std::vector<std::string>{"OstrelDB Desktop"}));
    EXPECT_EQ(calls[3].function, "mcp_start");
    EXPECT_EQ(calls[3].arguments, (std::vector<std::string>{"brain", "a\nb", "", "8765", token}));
    waitForDone([&](auto done) { engine_->close(std::move(done)); });
    engine_.reset();
  }
  // A fresh engine with the default script. Stopping and asking each make a single call, and with
  // no text in the answer there is nothing to free.
  open();
  EXPECT_EQ(waitFor<bool>([&](auto done) { engine_->stopMCP(std::move(done)); }), Result<bool>(true));
  EXPECT_EQ(waitFor<bool>([&](auto done) { engine_->isMCPRunning(std::move(done)); }), Result<bool>(true));
  EXPECT_EQ(Stub::instance().functions(), (std::vector<std::string>{"mcp_stop", "mcp_is_running"}));
}

TEST_F(EngineStubTest, OpenFailuresCarryThePlainPathOrTheFileSystemReason) {
  StubScript refusing;
  refusing.initFails = true;
  Stub::instance().reset(refusing);
  // The space checks that the path is reported as given, without quoting or escaping.
  const std::string path = dir_ / "with space";
  auto refused = waitFor<std::shared_ptr<Engine>>(
      [&](auto done) { Engine::open(path, 1 << 20, std::move(done), Stub::api()); });
  EXPECT_EQ(refused, Result<std::shared_ptr<Engine>>(std::unexpected(Error::openFailed(path))));
  // After a refused init there is no close call, as no engine was opened.
  EXPECT_EQ(Stub::instance().functions(), (std::vector<std::string>{"init"}));

  Stub::instance().reset();
  // A plain file stands where the data folder should be. Opening must fail on the file system's
  // word before the engine's functions are touched, hence the empty record of calls.
  const std::string file = dir_ / "file";
  { std::ofstream(file) << "x"; }
  auto overFile = waitFor<std::shared_ptr<Engine>>(
      [&](auto done) { Engine::open(file, 1 << 20, std::move(done), Stub::api()); });
  ASSERT_FALSE(overFile);
  EXPECT_EQ(overFile.error().kind(), Error::Kind::fileSystem);
  EXPECT_TRUE(Stub::instance().calls().empty());
}

TEST_F(EngineStubTest, CloseWaitsForEarlierJobsThenEveryCallFailsClosedWithoutTheEngine) {
  open();
  std::promise<Result<std::string>> early;
  // Queued just before the close and not waited for, so it is the job that close has to let
  // finish.
  engine_->query("g.V()", "db", [&](Result<std::string> result) { early.set_value(std::move(result)); });
  waitForDone([&](auto done) { engine_->close(std::move(done)); });
  // Close has completed by now, so this answer is already there; "[]" rather than closed shows
  // that the job ran.
  EXPECT_EQ(early.get_future().get(), Result<std::string>("[]"));
  // From here on each call still completes, with the closed error, whatever its result type.
  EXPECT_EQ(query("g.V()"), Result<std::string>(std::unexpected(Error::closed())));
  EXPECT_EQ(waitFor<bool>([&](auto done) { engine_->isServing(std::move(done)); }),
            Result<bool>(std::unexpected(Error::closed())));
  EXPECT_EQ(waitFor<void>([&](auto done) { engine_->createDatabase("x", std::move(done)); }),
            Result<void>(std::unexpected(Error::closed())));
  waitForDone([&](auto done) { engine_->close(std::move(done)); });  // a second close completes at once
  // Closing without a completion is allowed too, and on a closed engine it does nothing more.
  engine_->close();
  // The later query, isServing and createDatabase left no trace, and three requests to close made
  // one close call.
  EXPECT_EQ(Stub::instance().functions(), (std::vector<std::string>{"query", "free", "close"}));
  engine_.reset();
}

#ifndef NDEBUG
// Built only where NDEBUG is unset, because assert compiles to nothing otherwise. It stands
// outside the fixture, whose TearDown would close an engine properly.
TEST(EngineStubDeathTest, ReleasingAnOpenEngineAssertsInDebugBuilds) {
  // The engine has its own thread, and forking a process with running threads is unreliable. This
  // style runs the test program afresh for the dying child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto opened = waitFor<std::shared_ptr<Engine>>(
            [&](auto done) { Engine::open("/tmp", 1 << 20, std::move(done), Stub::api()); });
        opened->reset();
      },
      "released without close");
}
#endif

}  // namespace
}  // namespace ostrel::kit
